// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "filenames.h"
#include "test_files.h"

namespace {

class ResolveFilename : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
    }
    std::string put(const char* name, const std::string& text) {
        std::string p = dir + "/" + name;
        testfiles::spit(p, text);
        return p;
    }
    // Both forms must agree; returns the buffer form.
    std::string resolve(const std::string& name, int len = 1024) {
        // Filled with a visible character, so a result written without its terminator would show
        // up as trailing '#'.
        std::string buf(len, '#');
        EXPECT_EQ(orvex_resolve_filename(name.c_str(), buf.data(), len), 0);
        std::string s;
        EXPECT_EQ(orvex_resolve_filename_s(name.c_str(), s), 0);
        std::string out(buf.c_str());
        // Only a full-size buffer can be compared, because the string form is not cut.
        if (len >= 1024) {
            EXPECT_EQ(out, s);
        }
        return out;
    }
    testfiles::TempDir tmp{"resolve"};
    std::string dir;
};

}  // namespace

TEST_F(ResolveFilename, Cases) {
    // An element below a first line of other text does not count, nor does an unclosed one. Blanks
    // around the path are trimmed and entities are decoded.
    struct Case {
        const char* name;
        const char* content;
        const char* want;  // null: the name itself
    };
    const Case cases[] = {
        {"plain", "just data\n<soft_link>no</soft_link>\n", nullptr},
        {"link", "<soft_link>  ../../projects/x/vbox_job.xml  </soft_link>\n",
         "../../projects/x/vbox_job.xml"},
        {"entity", "<soft_link>a&amp;b</soft_link>", "a&b"},
        {"empty", "", nullptr},
        {"unclosed", "<soft_link>abc", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = put(c.name, c.content);
        EXPECT_EQ(resolve(p), c.want ? c.want : p);
    }
}

TEST_F(ResolveFilename, MissingFileResolvesToItself) {
    std::string p = dir + "/absent";
    EXPECT_EQ(resolve(p), p);
}

TEST_F(ResolveFilename, SymlinkIsUsedAsItIs) {
    // The target holds a soft_link that would resolve to "elsewhere" if the symbolic link were
    // followed and read.
    std::string target = put("target", "<soft_link>elsewhere</soft_link>\n");
    std::string link = dir + "/sym";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(resolve(link), link);
}

TEST_F(ResolveFilename, ResultIsCutToBuffer) {
    std::string p = put("link", "<soft_link>abcdefghij</soft_link>\n");
    // Five bytes hold four characters and the terminator, so "abcdefghij" becomes "abcd".
    EXPECT_EQ(resolve(p, 5), "abcd");
}

TEST(ResolveFilenameArgs, NullName) {
    char buf[8] = "keep";
    // A null name is refused before either output is touched.
    EXPECT_EQ(orvex_resolve_filename(nullptr, buf, sizeof buf), ERR_NULL_POINTER);
    EXPECT_STREQ(buf, "keep");
    std::string s = "keep";
    EXPECT_EQ(orvex_resolve_filename_s(nullptr, s), ERR_NULL_POINTER);
    EXPECT_EQ(s, "keep");
}
