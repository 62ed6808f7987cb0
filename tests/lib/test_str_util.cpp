// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "str_util.h"

namespace {

TEST(StrUtil, StripWhitespace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \n", "a b"},
        {"   ", ""},
        {"", ""},
        {"\t\n\v\f\r x \r\f\v\n\t", "x"},
        {"x\xa0", "x\xa0"},
        {"\xa0x", "\xa0x"},
        {"inner  space", "inner  space"},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        // This overload edits in place, so it gets a writable, terminated copy; the std::string
        // overload must then agree with it.
        strip_whitespace(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(StrUtil, StrcpyOverlap) {
    char buf[] = "abcdef";
    // Source and destination share one array: "def" and its terminator move down by three bytes.
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ(buf, "def");
    char cut[] = "keep<drop>rest";
    strcpy_overlap(cut + 4, cut + 10);
    EXPECT_STREQ(cut, "keeprest");
}

class TimeToString : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(TimeToString, Formats) {
    struct Case {
        double t;
        const char* text;
    } cases[] = {
        {0, "---"},
        {1425564429, "05-Mar-2015 14:07:09"},
        {1425564429.999, "05-Mar-2015 14:07:09"},
        {1, "01-Jan-1970 00:00:01"},
        {NAN, "---"},
        {INFINITY, "---"},
        {1e300, "---"},
    };
    for (const auto& c : cases) EXPECT_STREQ(time_to_string(c.t), c.text) << c.t;
}

}  // namespace
