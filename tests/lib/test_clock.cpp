// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "util.h"

namespace {

// Reads the system time with gettimeofday(), past any installed clock, so a test can compare
// dtime() with the time that really went by.
double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Puts the real clock back whatever a test installed.
class ClockTest : public ::testing::Test {
protected:
    // The two variables go as well as the clock: a scale or start left behind would steer the next
    // orvex_clock_from_env() call in this process.
    void TearDown() override {
        orvex_set_clock(nullptr);
        unsetenv("ORVEX_TEST_CLOCK_SCALE");
        unsetenv("ORVEX_TEST_CLOCK_START");
    }
};

TEST_F(ClockTest, ManualClockDrivesDtimeAndSleep) {
    ORVEX_MANUAL_CLOCK clock(1000);
    orvex_set_clock(&clock);
    EXPECT_EQ(dtime(), 1000);
    EXPECT_EQ(dtime(), 1000) << "stands still";
    clock.advance(2.5);
    EXPECT_EQ(dtime(), 1002.5);

    // The clock moves by the time slept instead of waiting: 1002.5 + 600 + 0.25 = 1602.75, with
    // under 0.1 s of real time spent. The -3 neither moves it nor appears in sleeps().
    double t0 = real_now();
    orvex_sleep(600);
    orvex_sleep(0.25);
    orvex_sleep(-3);  // refused before it reaches the clock
    EXPECT_LT(real_now() - t0, 0.1);
    EXPECT_EQ(dtime(), 1602.75);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{600, 0.25}));
    clock.clear_sleeps();
    EXPECT_TRUE(clock.sleeps().empty());

    orvex_set_clock(nullptr);
    EXPECT_NEAR(dtime(), real_now(), 0.5);
}

TEST_F(ClockTest, ScaledClockRunsFast) {
    ORVEX_SCALED_CLOCK clock(50);
    orvex_set_clock(&clock);
    double r0 = real_now(), t0 = dtime();
    orvex_sleep(10);  // 0.2 s of real time
    // The tolerance of 0.5 is in fast seconds, about 10 ms of real time at scale 50. It has to
    // cover the gaps between reading the two clocks.
    double real = real_now() - r0, fast = dtime() - t0;
    EXPECT_GE(real, 0.19);
    EXPECT_LT(real, 0.5);
    EXPECT_NEAR(fast, real * 50, 0.5);
    EXPECT_GE(fast, 9.9);
}

TEST_F(ClockTest, ScaledClocksWithOneOriginAgree) {
    double origin = real_now() - 2;
    ORVEX_SCALED_CLOCK a(10, origin), b(10, origin);
    // Two real seconds after the origin, a clock at scale 10 has covered 20, hence origin + 20.
    EXPECT_NEAR(a.now(), origin + 20, 0.3);
    EXPECT_NEAR(a.now(), b.now(), 0.05);
}

TEST_F(ClockTest, FromEnvironment) {
    struct Case {
        const char* value;
        bool installs;
    } cases[] = {{nullptr, false}, {"", false}, {"1", false}, {"0.5", false}, {"-5", false},
                 {"fast", false},  {"20x", false}, {"nan", false}, {"20", true}};
    for (const auto& c : cases) {
        orvex_set_clock(nullptr);
        // Cleared on each turn because the checks below ask whether this very call exported a
        // start.
        unsetenv("ORVEX_TEST_CLOCK_START");
        if (c.value) {
            setenv("ORVEX_TEST_CLOCK_SCALE", c.value, 1);
        } else {
            unsetenv("ORVEX_TEST_CLOCK_SCALE");
        }
        orvex_clock_from_env();
        double r0 = real_now(), t0 = dtime();
        usleep(100000);
        double fast = dtime() - t0, real = real_now() - r0;
        if (c.installs) {
            EXPECT_NEAR(fast, real * 20, 0.3) << c.value;
            EXPECT_NE(getenv("ORVEX_TEST_CLOCK_START"), nullptr) << "exported for children";
        } else {
            EXPECT_NEAR(fast, real, 0.02) << (c.value ? c.value : "(unset)");
            EXPECT_EQ(getenv("ORVEX_TEST_CLOCK_START"), nullptr);
        }
    }
}

TEST_F(ClockTest, FromEnvironmentSharesTheOrigin) {
    // A parent process started the fast time line one real second ago.
    std::string origin = std::to_string(real_now() - 1);
    setenv("ORVEX_TEST_CLOCK_SCALE", "10", 1);
    setenv("ORVEX_TEST_CLOCK_START", origin.c_str(), 1);
    orvex_clock_from_env();
    // The origin lies one real second back, so the fast line stands at origin + 10, which is
    // real_now() - 1 + 10. A start already in the environment is kept as it was, or processes
    // would drift onto different time lines.
    EXPECT_NEAR(dtime(), real_now() + 9, 0.3);
    EXPECT_EQ(std::string(getenv("ORVEX_TEST_CLOCK_START")), origin);
}

}  // namespace

namespace {

TEST_F(ClockTest, InstallingWhileOtherThreadsReadIsSafe) {
    ORVEX_MANUAL_CLOCK manual(100);
    ORVEX_SCALED_CLOCK scaled(1000);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++) {
        readers.emplace_back([&] {
            while (!stop) {
                double t = dtime();
                // The manual clock starts at 100 and the others run in epoch seconds, so a reading
                // outside these bounds belongs to none of them. The negated form also counts a NaN
                // as bad.
                if (!(t >= 100 && t < 4e9)) bad++;
                orvex_sleep(0.0001);
            }
        });
    }
    for (int i = 0; i < 200; i++) {
        // Turns through no clock, manual and scaled. The cast gives the conditional a common
        // pointer type, which two unrelated clock classes lack.
        orvex_set_clock(i % 3 == 0 ? nullptr : i % 3 == 1 ? static_cast<ORVEX_CLOCK*>(&manual) : &scaled);
        usleep(100);
    }
    orvex_set_clock(nullptr);
    stop = true;
    // The readers use locals of this test by reference, so they must end before those go out of
    // scope and before the sleeps are read.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(manual.sleeps().size(), 0u) << "sleeps went through the installed clock";
}

}  // namespace
