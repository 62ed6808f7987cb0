// SPDX-License-Identifier: Apache-2.0
#include "procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_files.h"
#include "util.h"

namespace {

const char* PS_HEADER = "  PID  PPID    RSS      VSZ PAGEIN      TIME COMMAND\n";

// find_children is a separate step that needs the complete table, since a child may be listed
// before its parent. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
PROC_MAP table_from_ps(const std::string& body) {
    PROC_MAP t;
    EXPECT_EQ(procinfo_parse_ps(PS_HEADER + body, t), 0);
    find_children(t);
    return t;
}

// The table is taken by value: procinfo_app marks the entries it has counted, and a copy lets the
// tests ask for several trees of one table without seeing those marks.
double tree_time(PROC_MAP t, int pid) {
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, t, nullptr);
    return total.user_time + total.kernel_time;
}

TEST(ProcinfoPs, ParsesTheListersColumns) {
    PROC_MAP t = table_from_ps(
        "    1     0   5000  2400000    12   1:02.50 launchd\n"
        "  300     1    100      200     0   0:00.01 VBox Headless (x)\n");
    ASSERT_EQ(t.size(), 2u);
    const PROCINFO& p = t.at(1);
    EXPECT_EQ(p.parentid, 0);
    // The lister gives sizes in KiB and the table holds bytes.
    EXPECT_EQ(p.working_set_size, 5000 * 1024.);
    EXPECT_EQ(p.swap_size, 2400000 * 1024.);
    EXPECT_EQ(p.page_fault_count, 12u);
    // "1:02.50" is 1 * 60 + 2.5 = 62.5 s. The lister has one time for both kinds, so it all goes
    // to user_time and kernel_time stays 0.
    EXPECT_DOUBLE_EQ(p.user_time, 62.5);
    EXPECT_EQ(p.kernel_time, 0);
    EXPECT_STREQ(p.command, "launchd");
    // The command is the rest of the line, blanks and parentheses included.
    EXPECT_STREQ(t.at(300).command, "VBox Headless (x)");
    EXPECT_EQ(t.at(1).children, std::vector<int>{300});
}

TEST(ProcinfoPs, StopsAtTheFirstBadLine) {
    // A bad line ends the reading but keeps what came before it. In the third case pid 6 has no
    // command, so the good line of pid 7 is not reached and 5 alone remains.
    struct Case {
        const char* body;
        std::vector<int> pids;
    } cases[] = {
        {"", {}},
        {"   5     1  1 1 0 0:01.00 a\n   6     1  1 1 0 0:01.00 b", {5, 6}},  // last line without newline
        {"   5     1  1 1 0 0:01.00 a\n   6     1  1 1 0 0:01.00\n   7 1 1 1 0 0:01.00 c\n", {5}},
        {"   5     1  1 1 0 0:01.00 a\n   x     1  1 1 0 0:01.00 b\n   7 1 1 1 0 0:01.00 c\n", {5}},
        {"   5     1  1 1 0 1.00 a\n", {}},  // time without minutes
        {"   5     1  1 1 0 0:01.00 first\n   5     1  1 1 0 0:09.00 second\n", {5}},
    };
    for (const auto& c : cases) {
        // The helper also expects a return value of 0, so a bad line in the body is not reported
        // as an error.
        PROC_MAP t = table_from_ps(c.body);
        std::vector<int> pids;
        for (const auto& [pid, p] : t) pids.push_back(pid);
        EXPECT_EQ(pids, c.pids) << c.body;
    }
    PROC_MAP t = table_from_ps("   5     1  1 1 0 0:01.00 first\n   5     1  1 1 0 0:09.00 second\n");
    EXPECT_STREQ(t.at(5).command, "first") << "a pid seen twice keeps its first entry";

    PROC_MAP empty;
    // The header must be there as a complete line: empty input and a header without its newline
    // are both errors, unlike a header with nothing after it.
    EXPECT_EQ(procinfo_parse_ps("", empty), ERR_GETS);
    EXPECT_EQ(procinfo_parse_ps("  PID  PPID", empty), ERR_GETS);
}

TEST(ProcinfoPs, LongCommandIsCut) {
    PROC_MAP t = table_from_ps("   5 1 1 1 0 0:01.00 " + std::string(400, 'c') + "\n");
    EXPECT_EQ(std::string(t.at(5).command), std::string(255, 'c'));
}

// 100 with children 101 and 102, 103 under 101, 2 s each; 200 is unrelated.
const char* TREE =
    "  100     1   1000   9000  0   0:02.00 vm\n"
    "  101   100   4000   1000  0   0:02.00 a\n"
    "  102   100   3000   8000  0   0:02.00 b\n"
    "  103   101   2000   9500  0   0:02.00 c\n"
    "  200     1    500    500  0   0:05.00 other\n";

TEST(ProcinfoTree, SumsCpuTimeOfDescendants) {
    // Each process has 2 s. The tree of 100 has four of them, 8 s; 101 counts itself and 103, 4 s;
    // an unknown pid gives 0.
    PROC_MAP t = table_from_ps(TREE);
    EXPECT_EQ(t.at(100).children, (std::vector<int>{101, 102}));
    EXPECT_DOUBLE_EQ(tree_time(t, 100), 8);
    EXPECT_DOUBLE_EQ(tree_time(t, 101), 4);
    EXPECT_DOUBLE_EQ(tree_time(t, 103), 2);
    EXPECT_DOUBLE_EQ(tree_time(t, 999), 0);
}

TEST(ProcinfoTree, MemoryIsOwnPlusLargestDescendant) {
    // Memory is not added up over the tree: the working sets sum to 10000 KiB, yet the result is
    // the largest, 4000. The two maxima are found independently and come from different processes.
    PROC_MAP t = table_from_ps(TREE);
    PROCINFO total;
    total.pid = 100;
    procinfo_app(total, nullptr, t, nullptr);
    EXPECT_EQ(total.working_set_size, 4000 * 1024.);  // 1000 own, then raised to 101's
    EXPECT_EQ(total.swap_size, 9500 * 1024.);         // 9000 own, then raised to 103's
}

TEST(ProcinfoTree, ListOfPidsAddsTrees) {
    PROC_MAP t = table_from_ps(TREE);
    PROCINFO total;
    // The pid in `total` names the first tree and the list adds more: 2 s of 102 and 5 s of 200
    // make 7. The scanned marks show which entries were counted; 101 belongs to neither tree.
    total.pid = 102;
    std::vector<int> pids = {200};
    procinfo_app(total, &pids, t, nullptr);
    EXPECT_DOUBLE_EQ(total.user_time, 7);
    EXPECT_TRUE(t.at(102).scanned);
    EXPECT_FALSE(t.at(101).scanned);
}

TEST(ProcinfoTree, SelfParentedProcessIsNotItsOwnChild) {
    // Pid 0 names itself as parent. Listed as its own child, it would lead the walk over the tree
    // back to itself; the right sum is 3 + 1 = 4 s.
    PROC_MAP t = table_from_ps("    0     0  1 1 0 0:03.00 kernel_task\n    1     0  1 1 0 0:01.00 init\n");
    EXPECT_EQ(t.at(0).children, std::vector<int>{1});
    EXPECT_DOUBLE_EQ(tree_time(t, 0), 4);
}

class ProcDir : public testfiles::TempDir {
public:
    ProcDir() : TempDir("orvex_proc") {}
    // `entry` stands for a PID directory. The temporary stream is closed at the end of the
    // statement, so the file is complete when the module reads it.
    void add(const std::string& entry, const std::string& stat) const {
        std::filesystem::create_directories(*this / entry);
        std::ofstream(*this / entry + "/stat") << stat;
    }
};

// A /proc/PID/stat line with the fields this module reads; the others are fillers.
std::string stat_line(int pid, const std::string& comm, int ppid, unsigned long majflt,
                      unsigned long utime, unsigned long stime, unsigned long vsize, long rss) {
    // The fillers keep the values at their places in the kernel's format: counted from 1, majflt
    // is field 12, utime 14, stime 15, vsize 23 and rss 24. Dropping or adding a filler shifts
    // everything after it.
    return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194304 55 0 " +
           std::to_string(majflt) + " 0 " + std::to_string(utime) + " " + std::to_string(stime) +
           " 0 0 20 0 1 0 12345678901 " + std::to_string(vsize) + " " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcinfoProc, ParsesStatLines) {
    // Times in the file are clock ticks and rss is in pages, while vsize is already in bytes. Both
    // units are asked from the system, so the expected values hold on any machine.
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    PROCINFO p;
    // The name contains a ')' of its own, so a parser that stops at the first one would read the
    // following fields wrongly.
    ASSERT_TRUE(procinfo_parse_stat(stat_line(42, "odd (name) x", 7, 3, 150, 50, 123456789, 10), p));
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.parentid, 7);
    EXPECT_STREQ(p.command, "odd (name) x");
    EXPECT_EQ(p.page_fault_count, 3u);
    // 150 + 50 = 200 ticks, which is 2 s at 100 ticks per second; user and system time are stored
    // together in user_time.
    EXPECT_DOUBLE_EQ(p.user_time, 200 / hz);
    EXPECT_EQ(p.kernel_time, 0);
    EXPECT_EQ(p.swap_size, 123456789.);
    EXPECT_EQ(p.working_set_size, 10 * page);

    // In turn: nothing, no name, a name without its ')', too few fields, and a first field that is
    // not a number.
    for (const char* bad : {"", "42", "42 (cut", "42 (x) S 1 2 3", "x (y) S 1 1 1 0 -1 0 0 0 0 0 0 0"}) {
        EXPECT_FALSE(procinfo_parse_stat(bad, p)) << bad;
    }
}

TEST(ProcinfoProc, ReadsATreeOfStatFiles) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcDir d;
    // Ticks are written as multiples of hz, so each of the four processes has 2 s whatever the
    // tick rate, split differently between user and system time.
    d.add("100", stat_line(100, "vm", 1, 0, 2 * static_cast<unsigned long>(hz), 0, 1, 1));
    d.add("101", stat_line(101, "a", 100, 0, static_cast<unsigned long>(hz), static_cast<unsigned long>(hz), 1, 1));
    d.add("102", stat_line(102, "b", 100, 0, 0, 2 * static_cast<unsigned long>(hz), 1, 1));
    d.add("103", stat_line(103, "c", 101, 0, 2 * static_cast<unsigned long>(hz), 0, 1, 1));
    d.add("104", "garbage");
    // The name is not a number and must be passed over. Its line claims pid 100 with another time,
    // so taking it could spoil the sum of 8 s.
    d.add("self", stat_line(100, "vm", 1, 0, 999, 0, 1, 1));
    std::filesystem::create_directories(d.path() + "/105");  // ended before its stat was read
    PROC_MAP t;
    ASSERT_EQ(procinfo_read_proc(d.path().c_str(), t), 0);
    find_children(t);
    std::vector<int> pids;
    for (const auto& [pid, p] : t) pids.push_back(pid);
    EXPECT_EQ(pids, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_DOUBLE_EQ(tree_time(t, 100), 8);

    PROC_MAP none;
    EXPECT_EQ(procinfo_read_proc((d.path() + "/missing").c_str(), none), ERR_FOPEN);
}

// The tree alone, found through each thread's children list.
TEST(ProcinfoProc, ReadsOnlyTheTreeThroughChildrenLists) {
    ProcDir d;
    // Lays out PID/task/TID/children with a list of pids separated by blanks. The lists are kept
    // per thread, so those of all threads of a process are needed to find its children.
    auto children = [&](const std::string& pid, const std::string& tid, const std::string& list) {
        std::filesystem::create_directories(d.path() + "/" + pid + "/task/" + tid);
        std::ofstream(d.path() + "/" + pid + "/task/" + tid + "/children") << list;
    };
    d.add("100", stat_line(100, "vm", 1, 0, 100, 0, 1, 1));
    children("100", "100", "101 ");
    children("100", "120", "102 105 ");  // a child started by another thread; 105 has ended
    d.add("101", stat_line(101, "a", 100, 0, 50, 0, 1, 1));
    children("101", "101", "103 ");
    d.add("102", stat_line(102, "b", 100, 0, 25, 0, 1, 1));
    children("102", "102", "");
    d.add("103", stat_line(103, "c", 101, 0, 5, 0, 1, 1));
    children("103", "103", "");
    d.add("200", stat_line(200, "other", 1, 0, 999, 0, 1, 1));  // not in the tree
    children("200", "200", "");

    PROC_MAP t;
    ASSERT_EQ(procinfo_read_tree(d.path().c_str(), 100, t), 0);
    std::vector<int> pids;
    for (const auto& [pid, p] : t) pids.push_back(pid);
    EXPECT_EQ(pids, (std::vector<int>{100, 101, 102, 103}));
    find_children(t);
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    // 100 + 50 + 25 + 5 = 180 ticks; the 999 of the unrelated process would show at once.
    EXPECT_DOUBLE_EQ(tree_time(t, 100), 180 / hz);

    PROC_MAP none;
    // A root that does not exist and a root without children lists give different errors, so a
    // caller can tell a missing process from a missing kernel feature. A child that has ended,
    // like 105 above, is no error.
    EXPECT_EQ(procinfo_read_tree(d.path().c_str(), 999, none), ERR_NOT_FOUND);
    d.add("300", stat_line(300, "old kernel", 1, 0, 1, 0, 1, 1));  // no children lists
    EXPECT_EQ(procinfo_read_tree(d.path().c_str(), 300, none), ERR_FOPEN);
}

// Live processes: a child that burns CPU and a grandchild that does the same.
double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn(double seconds) {
    // volatile keeps the compiler from removing the loop's work. The limit is the total CPU time
    // of the process and not an amount on top of it.
    volatile double x = 0;
    while (cpu_seconds() < seconds) x = x + 1;
}

// The child forks on its own schedule, so this polls for up to about 2 s. -1 means that no
// descendant appeared.
pid_t grandchild_of(pid_t child) {
    for (int i = 0; i < 200; i++) {
        std::vector<int> d;
        get_descendants(child, d);
        if (!d.empty()) return d[0];
        usleep(10000);
    }
    return -1;
}

class LiveTree : public ::testing::Test {
protected:
    void SetUp() override {
        child_ = fork();
        if (child_ == 0) {
            // Neither process may leave this block: returning would run the rest of the test
            // program a second time. pause() comes back after a handled signal, hence the endless
            // loops.
            if (fork() == 0) {
                burn(0.3);
                for (;;) pause();
            }
            burn(0.3);
            for (;;) pause();
        }
        // A failed assertion here skips the test body but not TearDown, which is why the pids
        // start at -1 and are checked there before any signal is sent.
        ASSERT_GT(child_, 0);
        grandchild_ = grandchild_of(child_);
        ASSERT_GT(grandchild_, 0);
    }
    void TearDown() override {
        if (grandchild_ > 0) kill(grandchild_, SIGKILL);
        // A test that has reaped the child itself sets child_ to -1; the pid may be in use again
        // by then and must not be signalled.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            int st;
            waitpid(child_, &st, 0);
        }
        orvex_set_clock(nullptr);
    }
    // The state letter stands two characters after the last ')': 'T' in "42 (x) T 1". A process
    // without a readable stat file gives '?'.
    static char state_of(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t close = s.rfind(')');
        return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
    }
    // The grandchild cannot be waited for from here, so a missing stat file, a zombie or a dead
    // state counts as gone.
    static bool gone_within(pid_t pid, double seconds) {
        for (double t = 0; t < seconds; t += 0.01) {
            char st = state_of(pid);
            if (st == '?' || st == 'Z' || st == 'X') return true;
            usleep(10000);
        }
        return false;
    }
    pid_t child_ = -1, grandchild_ = -1;
};

TEST_F(LiveTree, CpuTimeAndDescendants) {
    // Each burns 0.3 s of CPU, then idles.
    double t = 0;
    // Two processes with 0.3 s each make 0.6; 0.58 leaves room for times rounded to clock ticks.
    // The loop gives up after about 5 s of sleeps.
    for (int i = 0; i < 500 && t < 0.58; i++) {
        usleep(10000);
        t = process_tree_cpu_time(child_);
    }
    EXPECT_GE(t, 0.58);
    EXPECT_LT(t, 0.9);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(-5), 0);

    std::vector<int> mine;
    get_descendants(getpid(), mine);
    EXPECT_EQ(mine, (std::vector<int>{child_, grandchild_})) << "pre-order";
}

TEST_F(LiveTree, SuspendAndResume) {
    // Signals arrive asynchronously: give the state a moment to change.
    auto becomes = [](pid_t pid, bool stopped) {
        for (int i = 0; i < 200; i++) {
            if ((state_of(pid) == 'T') == stopped) return true;
            usleep(5000);
        }
        return false;
    };
    // The argument means resume: false stops the descendants, true lets them go on.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(becomes(child_, true));
    EXPECT_TRUE(becomes(grandchild_, true));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(becomes(child_, false));
    EXPECT_TRUE(becomes(grandchild_, false));
}

TEST_F(LiveTree, KillDescendantsWithoutWaiting) {
    ORVEX_MANUAL_CLOCK clock;
    orvex_set_clock(&clock);
    // With 0 there is no task to wait for: the descendants get their SIGTERM and no sleep is asked
    // of the clock.
    kill_descendants(0);
    EXPECT_TRUE(clock.sleeps().empty());
    int st;
    ASSERT_EQ(waitpid(child_, &st, 0), child_);
    child_ = -1;
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_TRUE(gone_within(grandchild_, 2));
}

// Records each wait and lets a little real time pass, so a signalled process can end.
class ShortWaitClock : public ORVEX_CLOCK {
public:
    double now() override { return t_; }
    // A wait of one second moves the reported time by a full second but costs 20 ms, which is
    // enough for a signalled process to act.
    void sleep(double s) override {
        sleeps.push_back(s);
        t_ += s;
        usleep(20000);
    }
    std::vector<double> sleeps;

private:
    double t_ = 1.7e9;
};

TEST_F(LiveTree, KillDescendantsWaitsForTheTask) {
    ShortWaitClock clock;
    orvex_set_clock(&clock);
    std::vector<int> d = {child_};
    EXPECT_TRUE(any_process_exists(d)) << "running child of ours";
    kill_descendants(child_);
    // The task ended on its SIGTERM and was reaped by the checks before ten waits passed.
    EXPECT_FALSE(any_process_exists(d));
    EXPECT_GE(clock.sleeps.size(), 1u);
    EXPECT_LT(clock.sleeps.size(), 10u);
    // Signal 0 would still succeed on a zombie, so the failure shows that the child has been
    // collected. child_ is then cleared for TearDown.
    EXPECT_EQ(kill(child_, 0), -1);
    child_ = -1;
}

TEST_F(LiveTree, KillDescendantsGivesUpAfterTenWaits) {
    // A task that ignores SIGTERM: ten one-second waits, then every descendant gets SIGTERM.
    kill(child_, SIGSTOP);  // stopped: SIGTERM stays pending, the process stays
    ORVEX_MANUAL_CLOCK clock;
    orvex_set_clock(&clock);
    kill_descendants(child_);
    // Compares number and length at once: neither an early end nor a different step would give ten
    // entries of 1.0.
    EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 1.0));
    EXPECT_TRUE(gone_within(grandchild_, 2)) << "SIGTERM after the waits";
    kill(child_, SIGCONT);  // its pending SIGTERM ends it now
    int st;
    ASSERT_EQ(waitpid(child_, &st, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(AnyProcessExists, OnlyOurOwnChildren) {
    std::vector<int> none = {1};  // exists, but is not our child
    // Process 1 is there but was not started by this test, so a plain check for existence would
    // give the wrong answer.
    EXPECT_FALSE(any_process_exists(none));
    std::vector<int> empty;
    EXPECT_FALSE(any_process_exists(empty));
}

}  // namespace
