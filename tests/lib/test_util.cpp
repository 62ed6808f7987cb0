// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "error_numbers.h"
#include "test_files.h"

namespace {

class TempDir : public testfiles::TempDir {
public:
    TempDir() : testfiles::TempDir("orvex_util") {}
    std::string file(const std::string& name, const std::string& content) const {
        std::string p = *this / name;
        testfiles::spit(p, content);
        return p;
    }
};

TEST(ReadFile, LimitsHeadAndTail) {
    TempDir dir;
    std::string path = dir.file("ten", "0123456789");
    struct Case {
        unsigned long limit;
        bool from_end;
        const char* expect;
    } cases[] = {
        {0, false, "0123456789"}, {0, true, "0123456789"}, {4, false, "0123"},
        {4, true, "6789"},        {10, true, "0123456789"}, {50, true, "0123456789"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        // A limit of 0 means the whole file. Otherwise from_end picks which end is kept: 4 gives
        // "0123" or "6789", and 50 is more than the ten bytes, so all of them come back.
        ASSERT_EQ(read_file_string(path.c_str(), out, c.limit, c.from_end), 0);
        EXPECT_EQ(out, c.expect) << "limit " << c.limit << " from_end " << c.from_end;
    }
}

TEST(ReadFile, MissingFile) {
    TempDir dir;
    std::string out = "stale";
    EXPECT_EQ(read_file_string((dir.path() + "/none").c_str(), out), ERR_NOT_FOUND);
    // A failed read still clears the string, so old content can't pass for file content.
    EXPECT_EQ(out, "");
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc((dir.path() + "/none").c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    out = "stale";
    EXPECT_EQ(read_file_bytes((dir.path() + "/none").c_str(), out), ERR_NOT_FOUND);
    EXPECT_EQ(out, "");
}

TEST(ReadFile, NulByteEndsTheStringOnly) {
    TempDir dir;
    // The explicit length keeps the bytes after the NUL; without it the string would end at "ab".
    const std::string content("ab\0cd", 5);
    std::string path = dir.file("nul", content);
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf, 5), content);
    // The buffer has one byte more than the file, holding a terminator that is not part of the
    // content.
    EXPECT_EQ(buf[5], 0);
    free(buf);
    std::string out;
    ASSERT_EQ(read_file_string(path.c_str(), out), 0);
    EXPECT_EQ(out, "ab");
    ASSERT_EQ(read_file_bytes(path.c_str(), out), 0);
    EXPECT_EQ(out, content);
    ASSERT_EQ(read_file_bytes(path.c_str(), out, 4, true), 0);
    // The last 4 of 5 bytes begin at index 1: 'b', NUL, 'c', 'd'.
    EXPECT_EQ(out, content.substr(1));
}

TEST(ReadFile, EmptyFile) {
    TempDir dir;
    std::string path = dir.file("empty", "");
    std::string out = "stale";
    // Asking for the last 4 bytes of an empty file is a success with no bytes, not an error.
    ASSERT_EQ(read_file_string(path.c_str(), out, 4, true), 0);
    EXPECT_EQ(out, "");
}

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

TEST(Sleep, KeepsItsDeadline) {
    for (double s : {0.5, 1.2}) {
        double t0 = monotonic_time();
        orvex_sleep(s);
        double took = monotonic_time() - t0;
        EXPECT_GE(took, s) << "a pass is a whole second, not a little less";
        EXPECT_LT(took, s + 0.1);
    }
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the process, and
// an ignored signal would not interrupt a sleep.
void on_alarm(int) {}

TEST(Sleep, SignalMidSleepStillSleepsToTheDeadline) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: every sleeping call returns early
    sigaction(SIGALRM, &sa, &old);
    // A single signal mid-sleep, then a stream of them.
    struct itimerval once = {{0, 0}, {0, 150000}}, every = {{0, 30000}, {0, 30000}}, off = {};
    double took[2];
    int i = 0;
    // The first timer fires once at 150 ms, halfway through the 0.3 s; the second fires every 30
    // ms, about ten times. Returning at a signal would miss the lower bound, and starting the full
    // sleep again would miss the upper one.
    for (const itimerval* t : {&once, &every}) {
        setitimer(ITIMER_REAL, t, nullptr);
        double t0 = monotonic_time();
        orvex_sleep(0.3);
        took[i++] = monotonic_time() - t0;
        // Disarmed before the old handler returns, or a late alarm would meet the default action.
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    sigaction(SIGALRM, &old, nullptr);
    for (double t : took) {
        EXPECT_GE(t, 0.3);
        EXPECT_LT(t, 0.45);
    }
}

TEST(Sleep, ZeroAndInvalidReturnAtOnce) {
    for (double s : {0.0, -1.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        double t0 = real_now();
        orvex_sleep(s);
        EXPECT_LT(real_now() - t0, 0.05) << s;
    }
}

TEST(Dtime, IsTheWallClock) {
    double t = dtime();
    // time() drops the fraction, so a difference of nearly a second is normal.
    EXPECT_NEAR(t, static_cast<double>(time(nullptr)), 1.5);
    bool fraction = false;
    // One reading may fall on a whole second, so up to five are tried.
    for (int i = 0; i < 5 && !fraction; i++) fraction = dtime() != std::floor(dtime());
    EXPECT_TRUE(fraction) << "microseconds are kept";
}

// Gives the pid of a child that has ended and been waited for, so not even a zombie is left under
// that number.
pid_t reaped_child() {
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(Processes, KillAndProbe) {
    pid_t gone = reaped_child();
    EXPECT_FALSE(process_exists(gone));
    // A process that is already gone counts as killed.
    EXPECT_EQ(kill_program(gone), 0);

    pid_t pid = fork();
    if (pid == 0) {
        // Keeps the child alive until the signal comes, so the probe below finds it.
        pause();
        _exit(0);
    }
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    int status = 0;
    // Reaps the child and gets the status that tells a death by signal from a normal exit.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));  // exists even when we may not signal it
}

TEST(Processes, GroupIdsAreRefused) {
    // 0 would hit our own process group, -1 every process we may signal.
    EXPECT_EQ(kill_program(0), ERR_KILL);
    EXPECT_EQ(kill_program(-1), ERR_KILL);
}

TEST(Numbers, IsFinite) {
    EXPECT_TRUE(orvex_is_finite(0));
    EXPECT_TRUE(orvex_is_finite(-1e308));
    // The smallest subnormal is tiny but still finite.
    EXPECT_TRUE(orvex_is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(orvex_is_finite(std::nan("")));
    EXPECT_FALSE(orvex_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(orvex_is_finite(-std::numeric_limits<double>::infinity()));
}

}  // namespace
