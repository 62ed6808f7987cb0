// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "parse.h"
#include "str_util.h"
#include "util.h"

namespace {

// A parser over a temporary stream holding `text` (NUL bytes included).
struct Doc {
    // Owned here and closed in the destructor; mf reads through the same stream.
    FILE* f;
    MIOFILE mf;
    // Points at the mf of this same object, which is declared first and is therefore constructed
    // before xp and destroyed after it.
    XML_PARSER xp{&mf};
    explicit Doc(const std::string& text) : f(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), f);
        // Besides returning to the start, the rewind is needed because C requires repositioning
        // between writing to a stream and reading from it.
        std::rewind(f);
        mf.init_file(f);
    }
    ~Doc() { std::fclose(f); }
    // Reads the first item; the readers are then called on it.
    void start() { ASSERT_FALSE(xp.get_item()); }
    // Doesn't tell tags from text: both <b> and the text b come back as "b". A test that cares
    // about the difference has to look at item_is_tag.
    std::string next() { return xp.get_item() ? std::string("<stop>") : std::string(xp.current_item); }
};

// Collects items until get_item reports a stop, marking tags with T: and text with D:. The result
// shows what was read before the stop but not the reason for it, so an unfinished tag and a plain
// end of input look alike.
std::vector<std::string> items(const std::string& text) {
    Doc d(text);
    std::vector<std::string> out;
    while (!d.xp.get_item()) out.push_back(std::string(d.xp.item_is_tag ? "T:" : "D:") + d.xp.current_item);
    return out;
}

using V = std::vector<std::string>;

TEST(XmlParser, ItemsOfTheDialect) {
    struct Case {
        std::string in;
        V out;
    } cases[] = {
        {"<r>\n  <!-- c -->\n\t<a>1</a>\r\n<!--x--></r>", {"T:r", "T:a", "D:1", "T:/a", "T:/r"}},
        {"</job><job/><job a=\"1\" />", {"T:/job", "T:job/", "T:job/"}},
        {"<a href=\"x/y\">", {"T:a/"}},
        {"< job>", {"T:"}},
        {"<a>  two words \n</a>", {"T:a", "D:two words", "T:/a"}},
        {"<![CDATA[  x<y&amp;  ]]><b>", {"D:x<y&amp;", "T:b"}},
        {"<![CDATA[]]><b>", {"D:", "T:b"}},
        {"<a>\xff\xfe</a>", {"T:a", "D:\xff\xfe", "T:/a"}},
        {"<!---->", {}},
        {"<a>tail text", {"T:a"}},           // text with no '<' after it is lost
        {"<a>x<b", {"T:a", "D:x"}},          // unfinished tag
        {"<a><!-- never closed", {"T:a"}},   // unfinished comment
        {std::string("<a>x\0</a>", 9), {"T:a"}},  // NUL ends the input
        {std::string("<a\0>", 4), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(items(c.in), c.out) << c.in;
}

TEST(XmlParser, AttributeText) {
    struct Case {
        std::string in;
        int attr_len;
        std::string tag, attr;
    } cases[] = {
        {"<venue name=\"home\">", 256, "venue", "name=\"home\""},
        {"<a href=\"x/y\">", 256, "a/", "href=\"xy\""},
        {"<v  a=\"1\"\tb>", 256, "v", " a=\"1\"\tb"},  // only the first blank is dropped
        {"<venue name=\"home\">", 5, "venue", "name"},  // cut silently
        {"<plain>", 256, "plain", ""},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        // The 'z' fill makes the <plain> row meaningful: the empty result has to be written by
        // get_item. The length includes the terminator, so a buffer of 5 keeps the four characters
        // "name".
        std::vector<char> attr(c.attr_len, 'z');
        ASSERT_FALSE(d.xp.get_item(attr.data(), c.attr_len)) << c.in;
        EXPECT_TRUE(d.xp.item_is_tag);
        EXPECT_EQ(d.xp.current_item, c.tag);
        EXPECT_EQ(attr.data(), c.attr) << c.in;
    }
}

// Two limits are at work. Up to 4095 characters an item is accepted and 4096 make get_item stop,
// yet an accepted item is cut without notice to its first 246 characters in current_item. A
// 300-character tag therefore succeeds but comes back shortened.
TEST(XmlParser, ItemLimits) {
    struct Case {
        std::string in;
        bool stop;
        size_t kept;
    } cases[] = {
        {std::string(4095, 'x') + "<", false, 246},
        {std::string(4096, 'x') + "<", true, 0},
        {"<" + std::string(300, 't') + ">", false, 246},
        {"<" + std::string(4095, 't') + ">", false, 246},
        {"<" + std::string(4096, 't') + ">", true, 0},
        {"<" + std::string(100000, 't') + ">", true, 0},
        {std::string(100000, 'x'), true, 0},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.xp.get_item(), c.stop) << c.in.size();
        if (!c.stop) {
            // The comparison gives 1 for a tag and 0 for text, so the expected prefix starts
            // behind the opening bracket.
            EXPECT_EQ(std::string(d.xp.current_item), c.in.substr(c.in[0] == '<', c.kept));
        }
    }
}

// An overlong CDATA section costs one stop and is read through to its "]]>". The <b> inside it
// must not surface as a tag, so the next item is the element behind the section.
TEST(XmlParser, CdataTooLongIsConsumedAsOneOverflow) {
    Doc d("<![CDATA[" + std::string(5000, 'c') + "<b>]]><after/>");
    EXPECT_TRUE(d.xp.get_item());
    EXPECT_EQ(d.next(), "after/");
}

// The lone '<' runs into the end of input, and item_is_tag still holds the value from <a>. Callers
// therefore have to test the result of get_item before they trust the flag.
TEST(XmlParser, ItemIsTagKeptOnStop) {
    Doc d("<a><");
    d.start();
    EXPECT_TRUE(d.xp.get_item());
    EXPECT_TRUE(d.xp.item_is_tag);
}

// The parser takes nothing from the stream beyond the '>' of a tag, so line reads on the same
// MIOFILE carry on right behind it. That is why the first fgets returns just the newline after
// <a>.
TEST(XmlParser, SharesTheStreamWithDirectReads) {
    Doc d("<a>\nline one\n<b>2</b>");
    d.start();
    char line[64];
    ASSERT_NE(d.mf.fgets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "\n");
    ASSERT_NE(d.mf.fgets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "line one\n");
    EXPECT_EQ(d.next(), "b");
    // Text pushes its '<' back into the stream itself.
    EXPECT_EQ(d.next(), "2");
    EXPECT_EQ(d.mf._getc(), '<');
}

TEST(Miofile, ReadsAndWritesTheStream) {
    FILE* f = std::tmpfile();
    MIOFILE mf;
    EXPECT_EQ(mf.file, nullptr);
    EXPECT_EQ(mf._getc(), EOF);  // unbound: nothing to read
    mf.init_file(f);
    mf.printf("<n>%d</n>%c", 7, '\xff');
    std::rewind(f);
    char buf[16];
    // A size of 5 leaves room for four characters and the terminator, so the read ends before the
    // '<' of the end tag.
    ASSERT_EQ(mf.fgets(buf, 5), buf);
    EXPECT_STREQ(buf, "<n>7");
    EXPECT_EQ(mf._getc(), '<');
    mf._ungetc('#');
    EXPECT_EQ(mf._getc(), '#');
    // Passes over '/', 'n' and '>', the rest of the end tag, to reach the 0xFF byte.
    for (int i = 0; i < 3; i++) (void)mf._getc();
    // The byte has to come back as an unsigned value; as a negative char it could be mistaken for
    // EOF.
    EXPECT_EQ(mf._getc(), 255);
    EXPECT_EQ(mf._getc(), EOF);
    std::fclose(f);
}

// parse_start wants the named start tag as the first real item, after an optional XML declaration
// and comments. Text or another tag in front fails even if the right tag follows, and so does the
// self-closing form.
TEST(XmlParser, ParseStart) {
    struct Case {
        std::string in;
        bool ok;
    } cases[] = {
        {"<job>", true},
        {"<!-- note --><job>", true},
        {"<?xml version=\"1.0\"?><job>", true},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<job>", true},
        {"text<job>", false},
        {"<?xml version=\"1.0\"?>text<job>", false},
        {"<other><job>", false},
        {"<job/>", false},
        {"", false},
        {"<?xml?>", false},
        {"<" + std::string(300, 'j') + ">", false},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.xp.parse_start("job"), c.ok) << c.in;
        // current_item is emptied on success and failure alike, so a caller has to fetch the next
        // item before examining it.
        EXPECT_STREQ(d.xp.current_item, "");
    }
}

// Runs one reader on the first element of `in`; returns the result and what
// get_item reads afterwards.
template <class F>
std::pair<bool, std::string> read_first(const std::string& in, F reader) {
    Doc d(in);
    // The readers work on the item already fetched, so the start tag has to be read before one is
    // called.
    if (d.xp.get_item()) return {false, "<no item>"};
    bool r = reader(d.xp);
    return {r, d.next()};
}

// Numbers follow the C prefix rules: 010 is octal and gives 8, 0x1A gives 26, and 08 fails because
// 8 is no octal digit. An empty element reads as 0, while a self-closing one fails. The whole text
// has to be numeric apart from surrounding blanks.
TEST(XmlParser, IntReader) {
    struct Case {
        std::string in;
        bool ok;
        int value;
        // Shows how far a reader got. After the failed <a>12abc</a> the text is used up and "/a"
        // comes next; in <a>1<b> the wrong tag has been consumed too, so nothing is left.
        std::string after;
    } cases[] = {
        {"<a>  12  </a><z/>", true, 12, "z/"},
        {"<a>010</a><z/>", true, 8, "z/"},
        {"<a>0x1A</a><z/>", true, 26, "z/"},
        {"<a>-7</a><z/>", true, -7, "z/"},
        {"<a></a><z/>", true, 0, "z/"},
        {"<a><![CDATA[ 5 ]]></a><z/>", true, 5, "z/"},
        {"<a>08</a>", false, 99, "/a"},
        {"<a>12abc</a>", false, 99, "/a"},
        {"<a>2147483648</a>", false, 99, "/a"},  // beyond 32 bits
        {"<a>99999999999999999999</a>", false, 99, "/a"},
        {"<a/><z/>", false, 99, "z/"},
        {"<a>1<b>", false, 99, "<stop>"},
        {"<a>1 2<!-- -->3</a>", false, 99, "3"},
        {"<a><b>1</b>", false, 99, "1"},
        {"<a>1", false, 99, "<stop>"},
        // The 256-character buffer overflows on the 256th character, which is consumed;
        // the rest of the text is the next item.
        {"<a>" + std::string(300, '1') + "</a>", false, 99, std::string(44, '1')},
        {"<b>1</b>", false, 99, "1"},  // other name: nothing read
    };
    for (const auto& c : cases) {
        // The failing rows expect this same 99, which checks that parse_int leaves its target
        // alone unless it succeeds.
        int x = 99;
        auto [ok, after] = read_first(c.in, [&](XML_PARSER& xp) { return xp.parse_int("a", x); });
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(x, c.value) << c.in;
        EXPECT_EQ(after, c.after) << c.in;
    }
}

TEST(XmlParser, WiderNumericReaders) {
    {
        long x = 1;
        EXPECT_TRUE(read_first("<a>-9223372036854775808</a>", [&](XML_PARSER& xp) { return xp.parse_long("a", x); }).first);
        EXPECT_EQ(x, LONG_MIN);
        // One above the largest 64-bit signed value, so it has to be refused.
        EXPECT_FALSE(read_first("<a>9223372036854775808</a>", [&](XML_PARSER& xp) { return xp.parse_long("a", x); }).first);
    }
    {
        unsigned long x = 1;
        EXPECT_TRUE(read_first("<a>0xFFFFFFFF</a>", [&](XML_PARSER& xp) { return xp.parse_ulong("a", x); }).first);
        EXPECT_EQ(x, 0xFFFFFFFFul);
    }
    {
        unsigned long long x = 1;
        EXPECT_TRUE(read_first("<a>18446744073709551615</a>", [&](XML_PARSER& xp) { return xp.parse_ulonglong("a", x); }).first);
        EXPECT_EQ(x, ~0ull);
        EXPECT_FALSE(read_first("<a>18446744073709551616</a>", [&](XML_PARSER& xp) { return xp.parse_ulonglong("a", x); }).first);
        // Wrapping would have turned the refused number into 0; x still holds the result of the
        // read before it.
        EXPECT_EQ(x, ~0ull);
    }
    struct Case {
        std::string in;
        bool ok;
        double value;
    } cases[] = {
        {"<a>1.5e3</a>", true, 1500}, {"<a> -0.25 </a>", true, -0.25}, {"<a></a>", true, 0},
        {"<a>1e999</a>", false, 7},   {"<a>1.5x</a>", false, 7},       {"<a/>", false, 7},
    };
    for (const auto& c : cases) {
        // No succeeding row yields 7, so finding it afterwards means that nothing was stored. That
        // covers 1e999, which is too large for a double.
        double x = 7;
        EXPECT_EQ(read_first(c.in, [&](XML_PARSER& xp) { return xp.parse_double("a", x); }).first, c.ok) << c.in;
        EXPECT_EQ(x, c.value) << c.in;
    }
}

// A self-closing element means true, and otherwise the text is read as an integer with any
// non-zero value true, so 0x10 counts. Unlike parse_int, the reader rejects an empty pair of tags,
// though it still consumes the end tag. The word "true" isn't accepted.
TEST(XmlParser, BoolReader) {
    struct Case {
        std::string in;
        bool ok;
        bool value;
        std::string after;
    } cases[] = {
        {"<a/><z/>", true, true, "z/"},
        {"<a /><z/>", true, true, "z/"},
        {"<a>1</a><z/>", true, true, "z/"},
        {"<a> 0x10 </a><z/>", true, true, "z/"},
        {"<a>0</a><z/>", true, false, "z/"},
        {"<a>true</a>", false, true, "/a"},
        {"<a></a><z/>", false, true, "z/"},  // end tag consumed
        {"<a>1</b><z/>", false, true, "z/"},
        {"<a>1", false, true, "<stop>"},
        {"<ab>1</ab>", false, true, "1"},
    };
    for (const auto& c : cases) {
        // Failing rows keep this initial true, which is what their value column expects.
        bool b = true;
        if (c.ok && c.value) b = false;  // so a stored true is visible
        auto [ok, after] = read_first(c.in, [&](XML_PARSER& xp) { return xp.parse_bool("a", b); });
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(b, c.value) << c.in;
        EXPECT_EQ(after, c.after) << c.in;
    }
}

// Entities are decoded in ordinary text but left as they are in CDATA, so "&amp;" survives there.
// Blanks around the text are trimmed, and a self-closing element gives an empty string. Both
// string readers run over the same table and have to consume the same amount of input.
TEST(XmlParser, StringReaders) {
    struct Case {
        std::string in;
        bool ok;
        std::string value;
        std::string after;
    } cases[] = {
        {"<a>bread &amp; butter</a><z/>", true, "bread & butter", "z/"},
        {"<a><![CDATA[a &amp; b]]></a><z/>", true, "a &amp; b", "z/"},
        {"<a>  spaced\n</a><z/>", true, "spaced", "z/"},
        {"<a></a><z/>", true, "", "z/"},
        {"<a/><z/>", true, "", "z/"},
        {"<a />", true, "", "<stop>"},
        {"<a>x<b>", false, "-", "<stop>"},
        {"<a><b>", false, "-", "<stop>"},
        {"<a>x y<!-- -->z</a>", false, "-", "/a"},
        {"<a>open", false, "-", "<stop>"},
        {"<b>x</b>", false, "-", "x"},
    };
    for (const auto& c : cases) {
        // The "-" differs from an empty result, so the failing rows show that parse_string didn't
        // touch its target.
        std::string s = "-";
        auto [ok, after] = read_first(c.in, [&](XML_PARSER& xp) { return xp.parse_string("a", s); });
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(s, c.value) << c.in;
        EXPECT_EQ(after, c.after) << c.in;

        char buf[64] = "-";
        auto [ok2, after2] = read_first(c.in, [&](XML_PARSER& xp) { return xp.parse_str("a", buf, sizeof buf); });
        EXPECT_EQ(ok2, c.ok) << c.in;
        // The buffer is compared on success only; its contents after a failed parse_str aren't
        // specified here.
        if (c.ok) {
            EXPECT_EQ(buf, c.value) << c.in;
        }
        EXPECT_EQ(after2, c.after) << c.in;
    }
}

TEST(XmlParser, StringReaderLimits) {
    const std::string big(100000, 'q');
    char small[8];
    // The size counts the terminator: seven characters fit into 8 and eight are refused rather
    // than cut.
    EXPECT_TRUE(read_first("<a>1234567</a>", [&](XML_PARSER& xp) { return xp.parse_str("a", small, 8); }).first);
    EXPECT_STREQ(small, "1234567");
    EXPECT_FALSE(read_first("<a>12345678</a>", [&](XML_PARSER& xp) { return xp.parse_str("a", small, 8); }).first);

    std::string s;
    // Far beyond the 4096 characters at which get_item stops, so parse_string works with a larger
    // limit of its own. The 262144 characters further down exceed that one.
    EXPECT_TRUE(read_first("<a>" + big + "</a>", [&](XML_PARSER& xp) { return xp.parse_string("a", s); }).first);
    EXPECT_EQ(s, big);
    s = "kept";
    EXPECT_FALSE(read_first("<a>" + std::string(262144, 'q') + "</a>", [&](XML_PARSER& xp) {
                     return xp.parse_string("a", s);
                 }).first);
    EXPECT_EQ(s, "kept");
}

// Skipping runs to the end tag that matches the current element. In the first row the inner </x>
// closes the nested <x> and must not end the skip. An </x> inside a comment or CDATA doesn't count
// either, and a self-closing or end tag leaves the input where it is.
TEST(XmlParser, SkipUnexpected) {
    struct Case {
        std::string in;
        std::string after;
    } cases[] = {
        {"<x><y>1</y><x>2</x></x><next/>", "next/"},
        {"<x><!-- </x> --><![CDATA[</x>]]>text</y></x><next/>", "next/"},
        {"<x attr=\"1\"><y/><" + std::string(400, 'l') + "></x><next/>", "next/"},
        {"<x><y><z>", "<stop>"},
        {"<x/><next/>", "next/"},  // nothing to skip
        {"</x><next/>", "next/"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        d.start();
        // Passes the parser's own current_item, as REC::parse does, so the name may change while
        // the skip reads on.
        d.xp.skip_unexpected(d.xp.current_item, false, "test");
        EXPECT_EQ(d.next(), c.after) << c.in;
    }
}

TEST(XmlParser, SkipUnexpectedDeepNestingIsBounded) {
    std::string in;
    // None of the 200000 levels is closed, so the skip has to follow the nesting down to the end
    // of input and still return.
    for (int i = 0; i < 200000; i++) in += "<d>";
    Doc d(in);
    d.start();
    d.xp.skip_unexpected(d.xp.current_item, false, "test");
    EXPECT_TRUE(d.xp.get_item());
}

TEST(XmlParser, SkipUnexpectedVerboseLine) {
    // A fixed time makes the timestamp at the start of the logged line predictable.
    ORVEX_MANUAL_CLOCK clock(1425564429);
    orvex_set_clock(&clock);
    std::string expected = std::string(time_to_string(1425564429)) + ": Unrecognized XML tag '<x>' in rec; skipping\n";
    Doc d("<x>1</x>");
    d.start();
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("x", true, "rec");
    std::string got = testing::internal::GetCapturedStderr();
    // Clears the global clock while the local object it points to still exists, so later tests
    // don't use a dead one.
    orvex_set_clock(nullptr);
    EXPECT_EQ(got, expected);
}

// A record parser written in the calling order every record of the system uses.
struct REC {
    int n = -1;
    std::string name;
    bool flag = false;
    double d = 0;
    int parse(XML_PARSER& xp) {
        while (!xp.get_item()) {
            // Text between elements, such as line breaks or "stray text", is ignored and never
            // reaches the readers.
            if (!xp.item_is_tag) continue;
            // This is the only way to a result of 0; input that ends before </rec> leaves the loop
            // and yields -112.
            if (xp.item_matches("/rec")) return 0;
            // A reader whose name doesn't match returns false without reading anything, which is
            // what lets the calls be chained on one item.
            if (xp.parse_int("n", n)) continue;
            if (xp.parse_string("name", name)) continue;
            if (xp.parse_bool("flag", flag)) continue;
            if (xp.parse_double("d", d)) continue;
            // Unknown elements have to be skipped whole. Stepping over just the tag of <extra>
            // would let its inner <n>9</n> overwrite n.
            xp.skip_unexpected(xp.current_item, false, "REC::parse");
        }
        return -112;
    }
};

TEST(XmlParser, RecordLoop) {
    Doc d("<?xml version=\"1.0\"?>\n<rec>\n  <n>3</n>\n  stray text\n  <extra><n>9</n></extra>\n"
          "  <!-- <n>8</n> -->\n  <name>a &lt; b</name>\n  <flag/>\n  <d>2.5</d>\n</rec>\n");
    // Consumes the <rec> tag, so REC::parse begins inside the element.
    ASSERT_TRUE(d.xp.parse_start("rec"));
    REC r;
    EXPECT_EQ(r.parse(d.xp), 0);
    // Neither the 9 inside <extra> nor the 8 inside the comment got through.
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(r.name, "a < b");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.d, 2.5);

    Doc cut("<rec><n>3</n><name>x</name>");
    ASSERT_TRUE(cut.xp.parse_start("rec"));
    REC r2;
    EXPECT_EQ(r2.parse(cut.xp), -112);
}

// Decoding is a single pass, so "&amp;lt;" becomes "&lt;" and no further. Names are
// case-sensitive, and unknown or incomplete ones stay as text. A numeric reference keeps the low 8
// bits: 321 - 256 and -191 + 256 are both 65, 'A'. The long row of nines is one less than a
// multiple of 256, hence 0xFF. With a ';' present everything up to it is dropped; without one,
// just the digits are.
TEST(XmlUnescape, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&LT; & x &am", "&LT; & x &am"},
        {"&#65;&#66;", "AB"},
        {"&#321;", "A"},   // low 8 bits
        {"&#-191;", "A"},  // as atoi reads it
        {"&#65 up to; rest", "A rest"},
        {"&#65", "A"},
        {"&#65x", "Ax"},
        {"&#99999999999999999999999;z", "\xff""z"},  // low 8 bits of the whole number, no overflow
        {"a&#0;b", "a"},
        {"a&#x41;b", "a"},
        {"&#", ""},
        {"\xff&amp;\xa0", "\xff&\xa0"},
    };
    for (const auto& c : cases) {
        // The char pointer form edits in place, so it gets a writable, terminated copy.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
        // A reference worth 0 ends the text in the string form as well: "a&#0;b" becomes "a" with
        // length 1.
        EXPECT_EQ(s, c.out) << c.in;
    }
}

}  // namespace
