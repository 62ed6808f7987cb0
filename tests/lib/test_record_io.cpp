// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "record_io.h"
#include "records_doc.h"

TEST(RecordIo, DoubleTextReadsBackExactly) {
    for (double x : {0.0, 0.1, 1.0 / 3, 1e-300, 5e10, -2.5, 1.7e9 + 0.123456789, 123456789012.0}) {
        std::string s = xml_double_text(x);
        // Exact equality, with no tolerance: the text must carry enough digits, up to 17
        // significant ones, to give the same double back.
        EXPECT_EQ(strtod(s.c_str(), nullptr), x) << s;
    }
    EXPECT_EQ(xml_double_text(0.5), "0.5");
    EXPECT_EQ(xml_double_text(300), "300");
    EXPECT_TRUE(std::isinf(strtod(xml_double_text(INFINITY).c_str(), nullptr)));
}

TEST(RecordIo, EscapeText) {
    EXPECT_EQ(xml_escape_text("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
    EXPECT_EQ(xml_escape_text(""), "");
}

TEST(RecordIo, CopyCut) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Three characters and the terminator fill the four bytes, so "abcdef" is cut to "abc".
    copy_cut(buf, "abcdef", sizeof buf);
    EXPECT_STREQ(buf, "abc");
    copy_cut(buf, "z", sizeof buf);
    EXPECT_STREQ(buf, "z");
    copy_cut(buf, "q", 0);  // no room: untouched
    EXPECT_STREQ(buf, "z");
}

TEST(RecordIo, OuterWhiteSpaceBecomesReferences) {
    EXPECT_EQ(xml_escape_text(" a b\n"), "&#32;a b&#10;");
    EXPECT_EQ(xml_escape_text("\t"), "&#9;");
}

TEST(RecordIo, PercentageIsTheOneThatReadsBack) {
    // 0.07 * 100 is 7.000000000000001 in binary; the reader's 7 / 100 gives 0.07 again.
    for (double pct : {7.0, 29.0, 55.0, 50.0, 33.3}) {
        double fraction = pct / 100;
        std::string text = capture([&](MIOFILE& f) { xml_write_pct(f, "p", fraction); });
        EXPECT_EQ(text, "<p>" + xml_double_text(pct) + "</p>\n");
    }
    std::string nan_text = capture([&](MIOFILE& f) { xml_write_pct(f, "p", NAN); });
    // Comparing just the opening tag leaves the spelling of NaN open.
    EXPECT_EQ(nan_text.substr(0, 3), "<p>");
}
