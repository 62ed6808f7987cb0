// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "parse.h"

namespace {

TEST(TagHelpers, ParseStr) {
    struct Case {
        const char* text;
        const char* tag;
        bool ok;
        std::string out;
    } cases[] = {
        {"<soft_link>../../projects/x/file</soft_link>", "<soft_link>", true, "../../projects/x/file"},
        {"<a>  x &amp; y  </a>", "<a>", true, "x & y"},
        {"junk<a>\n v\n</a><a>second</a>", "<a>", true, "v"},
        {"<a></a>", "<a>", true, ""},
        {"<b>x</b>", "<a>", false, "-"},
        {"<a>no end", "<a>", false, "-"},
        {"<a", "<a", false, "-"},  // no '>' after the start
    };
    for (const auto& c : cases) {
        char buf[64] = "-";
        EXPECT_EQ(parse_str(c.text, c.tag, buf, sizeof buf), c.ok) << c.text;
        EXPECT_EQ(buf, c.out) << c.text;
        std::string s = "-";
        EXPECT_EQ(parse_str(c.text, c.tag, s), c.ok) << c.text;
        // The "-" set before each call must survive a failed parse, whereas an empty element
        // succeeds and replaces it with "".
        EXPECT_EQ(s, c.out) << c.text;
    }
}

TEST(TagHelpers, ParseStrCutsToLength) {
    char buf[5];
    ASSERT_TRUE(parse_str("<a>abcdefgh</a>", "<a>", buf, sizeof buf));
    EXPECT_STREQ(buf, "abcd");
    std::string s;
    ASSERT_TRUE(parse_str(("<a>" + std::string(2000, 'k') + "</a>").c_str(), "<a>", s));
    // The string overload has a limit too: 2000 characters come back as the first 1023.
    EXPECT_EQ(s, std::string(1023, 'k'));
}

TEST(TagHelpers, ParseBool) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<b/>", true, true},
        {"<b />", true, true},
        {"<b>1</b>", true, true},
        {"<b>7 and anything</b>", true, true},
        {"<b>0</b>", true, false},
        {"<b>junk</b>", true, false},
        {"<b>99999999999999999999</b>", false, false},
        {"<bb>1</bb>", false, false},
        {"<heartbeat/>", false, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite value proves that a success really writes. In the failing
        // rows b starts as true and must still be true afterwards.
        bool b = !c.value;
        bool want = c.ok ? c.value : b;
        EXPECT_EQ(parse_bool(c.text, "b", b), c.ok) << c.text;
        EXPECT_EQ(b, want) << c.text;
    }
}

TEST(TagHelpers, ParseAttr) {
    struct Case {
        const char* text;
        int len;
        std::string out;
    } cases[] = {
        {"name=\"home\" x=\"1\"", 64, "home"},
        {"x=\"1\" name=\"work\"", 64, "work"},
        {"name=home", 64, ""},
        {"name=\"open", 64, ""},
        {"other=\"1\"", 64, ""},
        {"name=\"home\"", 3, "ho"},
    };
    for (const auto& c : cases) {
        char buf[64] = "-";
        // A missing, unquoted or unclosed value shows up as an empty buffer, not as the old "-".
        // The length counts the terminator, so 3 turns "home" into "ho".
        parse_attr(c.text, "name", buf, c.len);
        EXPECT_EQ(buf, c.out) << c.text;
    }
}

TEST(TagHelpers, Strcatdup) {
    char* p = nullptr;
    // A null pointer is a valid start. The call updates p itself, so after the last append only
    // the current p is freed.
    ASSERT_EQ(strcatdup(p, "ab"), 0);
    ASSERT_EQ(strcatdup(p, ""), 0);
    ASSERT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    std::free(p);
}

// Owns a temporary file that is filled and then rewound, so reading starts at the first byte.
// Closing it also deletes it; a copy would close the same handle twice.
struct Stream {
    FILE* f = std::tmpfile();
    explicit Stream(const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f);
        std::rewind(f);
    }
    ~Stream() { std::fclose(f); }
};

TEST(TagHelpers, DupElement) {
    const std::string long_line(600, 'L');
    struct Case {
        std::string in;
        int rc;
        std::string out;
        std::string rest;
    } cases[] = {
        {"  <pref>1</pref>\n  <n>project_preferences</n>\n</project_preferences>\nafter\n", 0,
         "<project_preferences>\n  <pref>1</pref>\n  <n>project_preferences</n>\n</project_preferences>\n",
         "after\n"},
        {"lost</project_preferences>\n", 0, "<project_preferences>\n</project_preferences>\n", ""},
        {long_line + "\n</project_preferences>", 0,
         "<project_preferences>\n" + long_line + "\n</project_preferences>\n", ""},
        {"  <pref>1</pref>\n", ERR_XML_SYNTAX, "untouched", ""},
        {"", ERR_XML_SYNTAX, "untouched", ""},
    };
    for (const auto& c : cases) {
        Stream s(c.in);
        // A local array as the starting value makes failure visible: on a syntax error the pointer
        // must still lead here, and only a replaced pointer is heap memory to free.
        char untouched[] = "untouched";
        char* out = untouched;
        EXPECT_EQ(dup_element(s.f, "project_preferences", &out), c.rc) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
        char rest[64] = "";
        // The stream must stand just after the line with the closing tag, so "after" is still
        // there to read. At end of file fgets stores nothing usable, hence the explicit empty
        // string.
        if (!std::fgets(rest, sizeof rest, s.f)) rest[0] = 0;
        EXPECT_EQ(rest, c.rest);
        if (out != untouched) std::free(out);
    }
}

}  // namespace
