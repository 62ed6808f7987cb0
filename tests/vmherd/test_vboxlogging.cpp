// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util.h"
#include "vboxlogging.h"

namespace {

class VboxlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        orvex_set_clock(&clock_);
    }
    // Undoes SetUp(). The clock must be unhooked before clock_ is destroyed with the fixture, and
    // tzset() makes the C library take up the restored TZ.
    void TearDown() override {
        orvex_set_clock(nullptr);
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // 2023-11-14 22:13:20 UTC
    ORVEX_MANUAL_CLOCK clock_{1700000000.75};
    // Tells an unset TZ from an empty one, so that TearDown() restores the right state.
    bool had_tz_ = false;
    std::string old_tz_;
};

std::string prefix() {
    return "2023-11-14 22:13:20 (" + std::to_string(getpid()) + "): ";
}

TEST_F(VboxlogTest, LineHasTimeStampPidMessageAndLineFeed) {
    testing::internal::CaptureStderr();
    int n = vboxlog_msg("Error in %s for VM: %d", "create", -2135228409);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, prefix() + "Error in create for VM: -2135228409\n");
    // The return value counts the message alone, without the prefix or the line feed.
    EXPECT_EQ(n, static_cast<int>(std::string("Error in create for VM: -2135228409").size()));
}

TEST_F(VboxlogTest, MultiLineMessageIsPrefixedOnItsFirstLineOnly) {
    testing::internal::CaptureStderr();
    int n = vboxlog_msg("Command:\n%s\nOutput:\n%s", "VBoxManage -q list vms", "");
    std::string out = testing::internal::GetCapturedStderr();
    const std::string msg = "Command:\nVBoxManage -q list vms\nOutput:\n";
    EXPECT_EQ(out, prefix() + msg + "\n");
    EXPECT_EQ(n, static_cast<int>(msg.size()));
}

TEST_F(VboxlogTest, NullFormatWritesNothing) {
    // Through a pointer: the format check would reject a null literal.
    int (*log)(const char*, ...) = vboxlog_msg;
    testing::internal::CaptureStderr();
    int n = log(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(n, 0);
}

}  // namespace
