// SPDX-License-Identifier: Apache-2.0
// Start-up and the ways out. Whatever ends the process runs in a forked child;
// the child reports a failed check through its exit status.
#include "api.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <string>
#include <thread>

#include "api/runtime_fixture.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime.h"
#include "util.h"

namespace fs = std::filesystem;

namespace {

// A clock that stands still and notes each wait in "sleeps.txt", for children
// that do not come back.
struct NotingClock : ORVEX_CLOCK {
    // Standing still means a wait in the runtime costs the test no real time: sleep() returns at
    // once and leaves its length in the file as evidence.
    double now() override { return 1.7e9; }
    void sleep(double s) override {
        // The file is opened and closed for each wait because the child leaves through _exit(),
        // which does not flush stdio buffers; a stream kept open would lose its lines. The
        // relative name puts it in the slot directory, which the forked child inherits as its
        // current directory.
        FILE* f = fopen("sleeps.txt", "a");
        fprintf(f, "%g\n", s);
        fclose(f);
    }
};

// For use in a forked child, where a failed gtest check would not reach the parent. Give each
// check in a body its own code, distinct from the status the test expects, so that the exit status
// names the check that failed. The do/while makes the macro one statement, usable in an unbraced
// if.
#define CHILD_CHECK(cond, code) \
    do {                        \
        if (!(cond)) _exit(code); \
    } while (0)

// The options of a task that watches the flags itself. Tests in which the runtime must act on
// requests, or send status by its own timer, set direct_process_action or send_status_msgs on the
// returned copy.
ORVEX_OPTIONS vmherd_options() {
    ORVEX_OPTIONS opt{};
    opt.main_program = 1;
    opt.check_heartbeat = 1;
    opt.handle_process_control = 1;
    return opt;
}

// The values are picked to be recognisable later. Key -1 selects the mapped file, 60.9 must become
// a countdown of 60 (cut, not rounded to 61), and the 12 s of CPU time come back as 1.200000e+01
// in a status report.
const char* kInitData =
    "<app_init_data>\n"
    "<shm_key>-1</shm_key>\n"
    "<checkpoint_period>60.9</checkpoint_period>\n"
    "<wu_cpu_time>12</wu_cpu_time>\n"
    "</app_init_data>\n";

// A child's standard error ends up in the slot's stderr.txt, out of sight of the test's own
// output, so tests of live runtimes pass that log through here even when the exit status was the
// expected one.
void no_sanitizer_report(const std::string& log) {
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

TEST(MsgPrefix, TimeAndPid) {
    char buf[64];
    EXPECT_EQ(orvex_msg_prefix(buf, sizeof(buf)), buf);
    std::string text = buf;
    // This has to be an ASSERT: the checks below index up to position 7 and call substr(8), which
    // throws on a string shorter than 8.
    ASSERT_GE(text.size(), 9u) << text;
    for (size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(isdigit((unsigned char)text[i])) << text;
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
    EXPECT_EQ(text.substr(8), " (" + std::to_string(getpid()) + "):");

    char small[6];
    // Filled with a non-zero byte so that the terminator must come from the call itself. Six bytes
    // hold five characters and the terminator, so "12:34:56 (789):" would be cut to "12:34".
    memset(small, 'z', sizeof(small));
    orvex_msg_prefix(small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(buf, 5)) << "cut and terminated";
}

TEST(MsgPrefix, TakesTheProgramClock) {
    // The driver's lines are stamped by dtime(); under a test clock the runtime's
    // must follow it, or stderr.txt runs backwards.
    ORVEX_MANUAL_CLOCK clock(static_cast<double>(time(nullptr)) + 5000);
    // The clock is 5000 s ahead of real time, so a prefix stamped from the system clock shows a
    // different hour and minute and fails the comparison.
    orvex_set_clock(&clock);
    char buf[64];
    orvex_msg_prefix(buf, sizeof(buf));
    // The clock is a local object, so it is unhooked before the ASSERT below, which may return
    // from the test early and would leave the runtime with a dangling pointer.
    orvex_set_clock(nullptr);
    time_t t = static_cast<time_t>(clock.now());
    struct tm tm;
    ASSERT_NE(localtime_r(&t, &tm), nullptr);
    char want[16];
    strftime(want, sizeof(want), "%H:%M:%S", &tm);
    EXPECT_EQ(std::string(buf).substr(0, 8), want);
}

TEST(VersionMarker, PresentInTheExecutable) {
    EXPECT_STREQ(api_version, "API_VERSION_7.7.0");
    EXPECT_NE(slurp("/proc/self/exe").find("API_VERSION_7.7.0"), std::string::npos);
}

// Each case gets its own slot and child because start-up fills global state that a second case
// would inherit. Two things are told apart: whether the init data could be read, which decides the
// countdown (60 from the file, 300 without it), and whether the channels could be mapped, which
// decides standalone mode. A 4096-byte file thus gives standalone mode, yet a countdown of 60.
TEST(InitOptions, InitDataChannelsAndCountdown) {
    struct Case {
        const char* name;
        const char* init_data;  // null: no file
        long mmap_size;         // 0: no file
        bool standalone;
        const char* message;
        int countdown;
    } cases[] = {
        {"no init data", nullptr, 8192, true, "Can't open init data file - running in standalone mode\n", 300},
        {"garbage", "<nonsense/>", 8192, true, "Can't parse init data file - running in standalone mode\n", 300},
        {"truncated", "<app_init_data><shm_key>-1</shm_", 8192, true, "Can't parse init data file", 300},
        {"mapped file", kInitData, 8192, false, nullptr, 60},
        {"short mapped file", kInitData, 4096, true, "Can't set up shared mem: -1. Will run in standalone mode.\n", 60},
        {"no mapped file", kInitData, 0, true, "Can't set up shared mem: -1.", 60},
        // No shm_key means key 0: a System V segment, never the file.
        {"key 0", "<app_init_data></app_init_data>", 8192, true, "Can't set up shared mem: -1.", 300},
    };
    for (const auto& c : cases) {
        SlotDir slot;
        if (c.init_data) spit(INIT_DATA_FILE, c.init_data);
        if (c.mmap_size) spit(MMAPPED_FILE_NAME, std::string(c.mmap_size, '\0'));
        int st = run_in_child([&] {
            ORVEX_OPTIONS opt = vmherd_options();
            CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
            CHILD_CHECK(orvex_is_standalone() == c.standalone, 11);
            CHILD_CHECK((orvex_rt::app_client_shm != nullptr) == !c.standalone, 12);
            // The caller asked for heartbeat checks, but start-up must turn them off in standalone
            // mode: with no client to send heartbeats, the runtime would otherwise give up on one
            // that does not exist.
            CHILD_CHECK(orvex_rt::options.check_heartbeat == !c.standalone, 13);
            CHILD_CHECK(orvex_rt::time_until_checkpoint == c.countdown, 14);
            CHILD_CHECK(orvex_rt::fraction_done == -1, 15);
            CHILD_CHECK(orvex_rt::heartbeat_giveup_count == 300, 16);
            CHILD_CHECK(fs::exists(LOCKFILE) && orvex_rt::file_lock.locked, 17);
            CHILD_CHECK(diagnostics_is_initialized(), 18);
        });
        // Status 0 means the body ran to its end; 10 to 18 name the check that failed, and a value
        // below -1000 means a signal killed the child.
        EXPECT_EQ(exit_code(st), 0) << c.name;
        std::string log = slurp("stderr.txt");
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        } else {
            // A start with working channels must write nothing at all, so the whole log is
            // compared rather than searched.
            EXPECT_EQ(log, "") << c.name;
        }
    }
}

// The CPU time of earlier runs is taken over once, at start-up, into three variables. Later
// reloads of the init data must leave that base alone, or time already counted would shift under a
// running task.
TEST(InitOptions, WuCpuTimeSeedsTheCpuTimes) {
    SlotDir slot;
    spit(INIT_DATA_FILE, kInitData);
    spit(MMAPPED_FILE_NAME, std::string(8192, '\0'));
    int st = run_in_child([] {
        ORVEX_OPTIONS opt = vmherd_options();
        CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
        CHILD_CHECK(orvex_rt::initial_wu_cpu_time == 12, 11);
        CHILD_CHECK(orvex_rt::last_checkpoint_cpu_time == 12, 12);
        CHILD_CHECK(orvex_rt::last_wu_cpu_time == 12, 13);
        APP_INIT_DATA copy;
        CHILD_CHECK(orvex_get_init_data(copy) == 0 && copy.shm_key == -1, 14);
        // A reload changes the record, not the CPU time base.
        spit(INIT_DATA_FILE, "<app_init_data><wu_cpu_time>99</wu_cpu_time></app_init_data>");
        CHILD_CHECK(orvex_parse_init_data_file() == 0, 15);
        CHILD_CHECK(orvex_get_init_data_p(&copy) == 0 && copy.wu_cpu_time == 99, 16);
        CHILD_CHECK(orvex_rt::initial_wu_cpu_time == 12, 17);
        fs::remove(INIT_DATA_FILE);
        CHILD_CHECK(orvex_parse_init_data_file() == ERR_FOPEN, 18);
        // After a failed reload the record holds defaults, not the previous values: the period is
        // 300 again, neither the 60.9 of the first file nor anything from the second.
        CHILD_CHECK(orvex_get_init_data(copy) == 0 && copy.checkpoint_period == 300, 19);
    });
    EXPECT_EQ(exit_code(st), 0);
}

// Between the two starts everything needed for a client connection appears: valid init data beside
// a large enough mapped file. The mode must still not change, while the new data is read all the
// same, which the countdown shows by being 60 instead of 300.
TEST(InitOptions, StandaloneStaysStandaloneOnASecondStart) {
    SlotDir slot;
    spit(MMAPPED_FILE_NAME, std::string(8192, '\0'));
    int st = run_in_child([] {
        ORVEX_OPTIONS opt = vmherd_options();
        CHILD_CHECK(orvex_init_options_general(opt) == 0 && orvex_is_standalone(), 10);
        spit(INIT_DATA_FILE, kInitData);
        CHILD_CHECK(orvex_init_options_general(opt) == 0 && orvex_is_standalone(), 11);
        CHILD_CHECK(orvex_rt::app_client_shm == nullptr, 12);
        CHILD_CHECK(orvex_rt::time_until_checkpoint == 60, 13);
    });
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_NE(slurp("stderr.txt").find("): Standalone mode, so not using shared memory.\n"),
              std::string::npos);
}

TEST(InitOptions, LockHeldByAnotherInstance) {
    SlotDir slot;
    // The parent plays the other instance. The lock is taken before the fork and stays held to the
    // end of the test, so all three children below start against it.
    FILE_LOCK held;
    ASSERT_EQ(held.lock(LOCKFILE), 0);
    int st = run_in_child([] {
        // Static, so that the clock outlives this lambda's frame for any part of the runtime that
        // still holds the pointer while the process ends.
        static NotingClock clock;
        orvex_set_clock(&clock);
        ORVEX_OPTIONS opt = vmherd_options();
        (void)orvex_init_options_general(opt);
        _exit(50);  // the temporary exit should have ended the process
    });
    // A temporary exit ends with status 0; 50 would show that start-up returned to its caller
    // instead.
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(slurp("sleeps.txt"), "35\n") << "one retry after 35 s";
    EXPECT_EQ(slurp(TEMPORARY_EXIT_FILE),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    std::string log = slurp("stderr.txt");
    EXPECT_NE(log.find("): Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(LOCKFILE)) << "the other instance's lock file stays";

    // Without a way to leave, start-up fails rather than run beside the other.
    fs::remove(TEMPORARY_EXIT_FILE);
    // A directory under the exit file's name cannot be replaced by a regular file, so the
    // temporary exit fails and returns. The file left by the first child has to be removed
    // beforehand, since no directory can be created over it.
    fs::create_directory(TEMPORARY_EXIT_FILE);
    st = run_in_child([] {
        static ORVEX_MANUAL_CLOCK clock;
        orvex_set_clock(&clock);
        ORVEX_OPTIONS opt = vmherd_options();
        CHILD_CHECK(orvex_init_options_general(opt) == ERR_FCNTL, 10);
    });
    EXPECT_EQ(exit_code(st), 0);

    // Only the main program takes the lock.
    st = run_in_child([] {
        ORVEX_OPTIONS opt = vmherd_options();
        // The lock is still held by the parent here, so a successful start proves that this
        // program did not try to take it.
        opt.main_program = 0;
        CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
    });
    EXPECT_EQ(exit_code(st), 0);
}

// The finish file holds the status, then the message, then a line that is "notice" or empty.
// Without a message, the status line stands alone.
TEST(Exit, FinishFileAndStatus) {
    struct Case {
        int status;
        const char* msg;
        bool notice;
        const char* file;
    } cases[] = {
        {0, nullptr, false, "0\n"},
        {3, "guest failed", false, "3\nguest failed\n\n"},
        {-185, "please update", true, "-185\nplease update\nnotice\n"},
    };
    for (const auto& c : cases) {
        SlotDir slot;  // no init data: standalone still writes the file
        int st = run_in_child([&] {
            static NotingClock clock;
            orvex_set_clock(&clock);
            ORVEX_OPTIONS opt = vmherd_options();
            CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
            CHILD_CHECK(fs::exists(LOCKFILE), 11);
            orvex_finish_message(c.status, c.msg, c.notice);
        });
        // The system passes on only the low eight bits of an exit status: -185 & 0xff is 71. The
        // finish file is where the full value survives.
        EXPECT_EQ(exit_code(st), c.status & 0xff);
        EXPECT_EQ(slurp("sleeps.txt"), "2\n") << "time for the timer's last report";
        EXPECT_EQ(slurp(FINISH_CALLED_FILE), c.file);
        EXPECT_FALSE(fs::exists(LOCKFILE)) << "the lock file goes at exit";
        EXPECT_NE(slurp("stderr.txt").find("): called orvex_finish(" + std::to_string(c.status) + ")\n"),
                  std::string::npos);
    }
}

TEST(Exit, FinishSkipsExitHandlersAndNonMainProgramsFile) {
    SlotDir slot;
    int st = run_in_child([] {
        static ORVEX_MANUAL_CLOCK clock;
        orvex_set_clock(&clock);
        ORVEX_OPTIONS opt = vmherd_options();
        opt.main_program = 0;
        CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
        // If orvex_finish() ran the exit handlers, this one would turn the status into 60 and the
        // check for 7 would fail.
        std::atexit([] { _exit(60); });  // exit handlers must not run
        orvex_finish(7);
    });
    EXPECT_EQ(exit_code(st), 7);
    EXPECT_FALSE(fs::exists(FINISH_CALLED_FILE)) << "only the main program writes it";
}

// Unlike the finish file, this one has no empty line when notice is false. A null reason drops the
// notice line as well, so the third case writes just the delay although it asks for a notice.
TEST(Exit, TemporaryExitFile) {
    struct Case {
        int delay;
        const char* reason;
        bool notice;
        const char* file;
    } cases[] = {
        {600, "reason", false, "600\nreason\n"},
        {60, "VM crashed", true, "60\nVM crashed\nnotice\n"},
        {86400, nullptr, true, "86400\n"},
    };
    for (const auto& c : cases) {
        SlotDir slot;
        int st = run_in_child([&] {
            ORVEX_OPTIONS opt = vmherd_options();
            CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
            (void)orvex_temporary_exit(c.delay, c.reason, c.notice);
            _exit(50);
        });
        EXPECT_EQ(exit_code(st), 0);
        EXPECT_EQ(slurp(TEMPORARY_EXIT_FILE), c.file);
        EXPECT_FALSE(fs::exists(LOCKFILE));
    }
}

TEST(Exit, ExitFilesAreWholeOrAbsentToAReader) {
    SlotDir slot;
    // Long enough to take several writes, so a file written in place is seen cut.
    const std::string a(200000, 'a'), b(150000, 'b');
    // The two versions differ in status, letter and length, so a mixture of old and new content
    // matches neither string and is counted as torn, just like a short read.
    const std::string finish_a = "3\n" + a + "\n\n", finish_b = "4\n" + b + "\nnotice\n";
    const std::string temp_a = "60\n" + a + "\n", temp_b = "70\n" + b + "\nnotice\n";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string f = slurp(FINISH_CALLED_FILE), t = slurp(TEMPORARY_EXIT_FILE);
            // An empty result is accepted because the reader may look before the first write has
            // put a file there.
            if (!f.empty() && f != finish_a && f != finish_b) torn++;
            if (!t.empty() && t != temp_a && t != temp_b) torn++;
        }
    });
    int failures = 0;
    for (int i = 0; i < 60; i++) {
        // Even rounds write version a, odd rounds version b. The last round is 59, so both files
        // must end as version b, which the final comparisons rely on. Each failed write adds 1 to
        // the sum.
        failures += orvex_rt::write_finish_file(i % 2 ? 4 : 3, i % 2 ? b.c_str() : a.c_str(), i % 2) != 0;
        failures += orvex_rt::write_temporary_exit_file(i % 2 ? 70 : 60, i % 2 ? b.c_str() : a.c_str(),
                                              i % 2) != 0;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn.load(), 0) << "a reader saw a partial exit file";
    EXPECT_EQ(slurp(FINISH_CALLED_FILE), finish_b);
    EXPECT_EQ(slurp(TEMPORARY_EXIT_FILE), temp_b);
}

TEST(Exit, ExitFileThatCannotBeWrittenLeavesNone) {
    // A full disk, as the file-size limit makes it: writes fail part-way.
    SlotDir slot;
    int st = run_in_child([] {
        // Going over the file-size limit raises SIGXFSZ, which kills the process by default. With
        // the signal ignored, the write fails with an error the runtime can report. The limit is
        // set in the child because a lowered hard limit cannot normally be raised again.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0, 10);
        const std::string reason(4096, 'r');
        CHILD_CHECK(orvex_rt::write_finish_file(3, reason.c_str(), false) == ERR_FWRITE, 11);
        CHILD_CHECK(orvex_rt::write_temporary_exit_file(600, reason.c_str(), true) == ERR_FWRITE, 12);
        ORVEX_OPTIONS opt = vmherd_options();
        CHILD_CHECK(orvex_init_options_general(opt) == 0, 13);
        CHILD_CHECK(orvex_temporary_exit(600, reason.c_str(), false) == ERR_FWRITE, 14);
    });
    EXPECT_EQ(exit_code(st), 0);
    for (const char* name : {FINISH_CALLED_FILE, TEMPORARY_EXIT_FILE}) {
        EXPECT_FALSE(fs::exists(name)) << name;
        // Neither name may remain: a cut file under the final name would be read as a real exit
        // request, and a leftover temporary file would clutter the slot.
        EXPECT_FALSE(fs::exists(std::string(name) + ".tmp")) << name;
    }
}

TEST(Exit, TemporaryExitThatCannotWriteItsFileReturns) {
    SlotDir slot;
    fs::create_directory(TEMPORARY_EXIT_FILE);
    int st = run_in_child([] {
        static ORVEX_MANUAL_CLOCK clock;
        orvex_set_clock(&clock);
        ORVEX_OPTIONS opt = vmherd_options();
        CHILD_CHECK(orvex_init_options_general(opt) == 0, 10);
        CHILD_CHECK(orvex_temporary_exit(600, "r", false) == ERR_RENAME, 11);
        // A failed temporary exit must not have begun its clean-up, because the process carries on
        // and still needs its slot lock.
        CHILD_CHECK(fs::exists(LOCKFILE), 12);
        _exit(77);
    });
    EXPECT_EQ(exit_code(st), 77) << "the process goes on";
}

// The requests are set straight in the globals, without start-up. The section is entered twice, so
// the first end must ignore a pending request and the second acts on it. With
// direct_process_action on, quit and a dead client end with 0 and abort with 194; 77 means the
// child ran past all three calls.
TEST(Exit, EndOfCriticalSectionActsOnRequests) {
    struct Case {
        const char* name;
        bool direct;
        int quit, abort, no_heartbeat;
        int expect;
    } cases[] = {
        {"quit", true, 1, 0, 0, 0},
        {"abort", true, 0, 1, 0, 194},
        {"dead client", true, 0, 0, 1, 0},
        {"nothing asked", true, 0, 0, 0, 77},
        {"flags only", false, 1, 1, 1, 77},
    };
    for (const auto& c : cases) {
        SlotDir slot;
        int st = run_in_child([&] {
            orvex_rt::options.direct_process_action = c.direct;
            orvex_rt::in_critical_section = 2;
            orvex_status.quit_request = c.quit;
            orvex_status.abort_request = c.abort;
            orvex_status.no_heartbeat = c.no_heartbeat;
            orvex_end_critical_section();
            CHILD_CHECK(orvex_rt::in_critical_section == 1, 10);  // still inside
            orvex_end_critical_section();
            orvex_end_critical_section();
            CHILD_CHECK(orvex_rt::in_critical_section == 0, 11);  // never negative
            _exit(77);
        });
        EXPECT_EQ(exit_code(st), c.expect) << c.name;
    }
}

// A suspend that arrives inside a critical section is only noted in suspend_request. Leaving the
// section makes it take effect, and that call returns once the other thread has delivered the
// resume. The helper thread waits for the suspended flag first, so the resume cannot overtake the
// suspend.
TEST(Exit, DeferredSuspendHoldsTheWorkingThreadUntilResume) {
    ORVEX_MANUAL_CLOCK clock;
    orvex_set_clock(&clock);
    orvex_rt::reset();
    orvex_rt::options.direct_process_action = 1;
    orvex_rt::in_critical_section = 1;
    (void)orvex_rt::handle_process_control_msg("<suspend/>");
    ASSERT_TRUE(orvex_rt::suspend_request);
    std::thread client([] {
        while (!orvex_status.suspended) std::this_thread::yield();
        (void)orvex_rt::handle_process_control_msg("<resume/>");
    });
    orvex_end_critical_section();
    client.join();
    EXPECT_EQ(orvex_status.suspended, 0);
    EXPECT_FALSE(orvex_rt::suspend_request);
    orvex_set_clock(nullptr);
}

TEST(MultiProcess, ExitEndsTheTasksChildProcesses) {
    SlotDir slot;
    // Orphans come back to this process, so their fate can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int st = run_in_child([] {
        pid_t worker = fork();
        if (worker == 0) {
            for (;;) pause();
        }
        // The worker's number goes through a file because the exit status is the child's only
        // other result. It has to be written before orvex_exit(), which does not return.
        spit("worker.pid", std::to_string(worker));
        orvex_rt::options.multi_process = 1;
        orvex_exit(9);
    });
    EXPECT_EQ(exit_code(st), 9);
    pid_t worker = std::stoi(slurp("worker.pid"));
    int wst = 0;
    // This wait works because the orphaned worker has become a child of this process. The status
    // then tells a SIGTERM from any other end.
    ASSERT_EQ(waitpid(worker, &wst, 0), worker);
    EXPECT_TRUE(WIFSIGNALED(wst) && WTERMSIG(wst) == SIGTERM) << wst;
}

TEST(MultiProcess, SuspendAndResumeReachTheChildProcesses) {
    orvex_rt::reset();
    orvex_rt::options.direct_process_action = 1;
    orvex_rt::options.multi_process = 1;
    pid_t worker = fork();
    if (worker == 0) {
        for (;;) pause();
    }
    int wst = 0;
    (void)orvex_rt::handle_process_control_msg("<suspend/>");
    EXPECT_EQ(orvex_status.suspended, 1);
    // WUNTRACED makes waitpid() return for a stopped child too; without it the call would wait for
    // an end that does not come. WCONTINUED below does the same for the resume.
    ASSERT_EQ(waitpid(worker, &wst, WUNTRACED), worker);
    EXPECT_TRUE(WIFSTOPPED(wst));
    (void)orvex_rt::handle_process_control_msg("<resume/>");
    EXPECT_EQ(orvex_status.suspended, 0);
    ASSERT_EQ(waitpid(worker, &wst, WCONTINUED), worker);
    EXPECT_TRUE(WIFCONTINUED(wst));
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    // This test runs in the gtest process itself, so the options it changed have to be put back
    // for the tests that follow.
    orvex_rt::reset();
}

// The whole runtime in a child: timer thread, SIGALRM, mapped channels, with
// time running fast. `client` plays the client on the parent's mapping.
struct LiveRun {
    // Declared first, so it is built before the constructor body writes its files, which therefore
    // land in the new directory, and destroyed after the destructor body has ended the child.
    SlotDir slot;
    SHM_CHANNELS* shm = nullptr;
    // Positive while there is a child to kill and reap. client() sets it back to -1 once it has
    // reaped the child, so the destructor cannot signal a number that may have been reused.
    pid_t pid = -1;

    LiveRun() {
        spit(INIT_DATA_FILE, kInitData);
        void* p = nullptr;
        EXPECT_EQ(create_shmem_mmap(MMAPPED_FILE_NAME, 8192, &p), 0);
        shm = static_cast<SHM_CHANNELS*>(p);
    }
    ~LiveRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        (void)detach_shmem_mmap(shm, 8192);
    }
    // clock_scale is runtime seconds per real second: at 200, a 30 s heartbeat timeout passes in
    // 0.15 s. The files and the parent's mapping exist before the fork, so the child finds its
    // channels ready. A body that returns gives 50.
    void start(ORVEX_OPTIONS opt, void (*body)(), double clock_scale = 200) {
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            static ORVEX_SCALED_CLOCK fast(clock_scale);
            orvex_set_clock(&fast);
            CHILD_CHECK(orvex_init_options(&opt) == 0, 10);
            body();
            _exit(50);
        }
    }
    // Plays the client until the child ends (or 20 s pass); returns its exit code.
    // `steps_per_ms` > 1 looks more often, for a message that follows the previous
    // one closely on a one-slot channel.
    template <class F>
    int client(F&& each_ms, int steps_per_ms = 1) {
        for (int step = 0; step < 20000 * steps_per_ms; step++) {
            // Nominal time, counted in steps rather than measured. With steps_per_ms of 10 each
            // value is seen ten times in a row, so a callback that sends on one exact ms would
            // then send repeatedly.
            const int ms = step / steps_per_ms;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                each_ms(ms);  // what the child sent just before it ended
                return exit_code(status);
            }
            each_ms(ms);
            usleep(1000 / steps_per_ms);
        }
        // Cannot be mistaken for a result of exit_code(), which gives 0 to 255 for an exit and
        // less than -1000 for a signal. The child is left for the destructor to kill.
        return -1;
    }
};

void wait_forever() {
    // pause() returns after each handled signal, such as the interval timer's SIGALRM, so it has
    // to be called again.
    for (;;) pause();
}

TEST(LiveRuntime, SilentClientEndsARuntimeThatActsItself) {
    LiveRun run;
    ORVEX_OPTIONS opt = vmherd_options();
    opt.direct_process_action = 1;
    run.start(opt, wait_forever);
    EXPECT_EQ(run.client([](int) {}), 0);
    std::string log = slurp("stderr.txt");
    EXPECT_NE(log.find("No heartbeat from client for 30 sec - exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("timer handler: client dead, exiting"), std::string::npos);
    EXPECT_FALSE(fs::exists(LOCKFILE));
    no_sanitizer_report(log);
}

TEST(LiveRuntime, AbortWhileHeartbeatsArrive) {
    LiveRun run;
    ORVEX_OPTIONS opt = vmherd_options();
    opt.direct_process_action = 1;
    run.start(opt, wait_forever);
    SHM_CHANNELS* shm = run.shm;
    // At the scale of 200, a heartbeat every 20 ms is one every 4 runtime seconds, well within the
    // 30 s limit. The abort comes after 80 runtime seconds, long past the point where a silent
    // client would have ended the run.
    int code = run.client([shm](int ms) {
        if (ms % 20 == 0) (void)shm->heartbeat.send_msg("<heartbeat/>");
        if (ms == 400) (void)shm->process_control_request.send_msg("<abort/>");
    });
    EXPECT_EQ(code, 194);
    std::string log = slurp("stderr.txt");
    EXPECT_EQ(log.find("No heartbeat"), std::string::npos) << "heartbeats kept it alive: " << log;
    EXPECT_NE(log.find("Crashed executable name: "), std::string::npos) << log;
    no_sanitizer_report(log);
}

// 20, plus 1 when a signal cut the working thread's sleep short, plus 2 when the
// 10 Hz interval timer is armed.
void report_wake_ups() {
    struct itimerval t = {};
    CHILD_CHECK(getitimer(ITIMER_REAL, &t) == 0, 10);
    bool armed = t.it_interval.tv_sec != 0 || t.it_interval.tv_usec != 0;
    // 0.3 s of real time, which is three periods of a 10 Hz timer, so an armed one is bound to
    // interrupt the sleep.
    struct timespec pause_for = {0, 300000000};
    bool cut = nanosleep(&pause_for, nullptr) != 0;
    _exit(20 + (cut ? 1 : 0) + (armed ? 2 : 0));
}

// The timer thread's decision to end the process, made while the working thread
// waits for a signal that no interval timer would bring.
void exit_decided_by_the_timer_thread() {
    std::thread([] {
        usleep(100000);
        orvex_rt::exit_from_timer_thread(33);
    }).detach();
    for (;;) pause();
}

// Code 20 means no timer and an undisturbed sleep; 23 is 20 + 1 + 2, a timer that is armed and did
// cut the sleep. The two cases with 33 show that an exit decided on another thread gets through in
// both modes, with or without the periodic signal.
TEST(LiveRuntime, TenHertzSignalOnlyForARuntimeThatActsItself) {
    struct Case {
        bool direct;
        void (*body)();
        int code;
    } cases[] = {
        {false, report_wake_ups, 20},
        {true, report_wake_ups, 23},
        {false, exit_decided_by_the_timer_thread, 33},
        {true, exit_decided_by_the_timer_thread, 33},
    };
    for (const auto& c : cases) {
        LiveRun run;
        ORVEX_OPTIONS opt = vmherd_options();
        opt.direct_process_action = c.direct;
        run.start(opt, c.body);
        SHM_CHANNELS* shm = run.shm;
        int code = run.client([shm](int ms) {
            if (ms % 20 == 0) (void)shm->heartbeat.send_msg("<heartbeat/>");
        });
        EXPECT_EQ(code, c.code) << "direct_process_action " << c.direct;
        // The other body leaves by a plain _exit(), which skips the runtime's clean-up, so its
        // lock file says nothing.
        if (c.code == 33) {
            EXPECT_FALSE(fs::exists(LOCKFILE)) << "left through the runtime's exit";
        }
        no_sanitizer_report(slurp("stderr.txt"));
    }
}

void vmherd_like_loop() {
    // Like the job driver: act on the flags, report status, leave through the runtime.
    for (;;) {
        if (orvex_status.suspended) (void)orvex_report_app_status(1, 0, 0.25);
        if (orvex_status.quit_request) (void)orvex_temporary_exit(86400, nullptr, false);
        if (orvex_status.no_heartbeat) orvex_finish(55);
        usleep(1000);
    }
}

TEST(LiveRuntime, FlagsOnlyRuntimeLeavesItToTheTask) {
    LiveRun run;
    run.start(vmherd_options(), vmherd_like_loop);
    SHM_CHANNELS* shm = run.shm;
    std::string status;
    int code = run.client([&](int ms) {
        if (ms % 20 == 0) (void)shm->heartbeat.send_msg("<heartbeat/>");
        if (ms == 100) (void)shm->process_control_request.send_msg("<suspend/>");
        char buf[1024];
        // get_msg() comes first in the condition so that the slot is emptied on every step, even
        // after a report was kept. The test for an empty status then lets the quit go out once, in
        // answer to the first report.
        if (shm->app_status.get_msg(buf) && status.empty()) {
            status = buf;
            (void)shm->process_control_request.send_msg("<quit/>");
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find("<fraction_done>2.500000e-01</fraction_done>"), std::string::npos) << status;
    EXPECT_EQ(slurp(TEMPORARY_EXIT_FILE), "86400\n");
    EXPECT_FALSE(fs::exists(LOCKFILE));
    no_sanitizer_report(slurp("stderr.txt"));
}

TEST(LiveRuntime, FlagsOnlyRuntimeReportsADeadClient) {
    LiveRun run;
    run.start(vmherd_options(), vmherd_like_loop);
    // No heartbeat is sent at all. The 55 comes from the task's own loop seeing the flag; a
    // runtime acting by itself would have ended with 0.
    EXPECT_EQ(run.client([](int) {}), 55);
    EXPECT_EQ(slurp(FINISH_CALLED_FILE), "55\n");
    no_sanitizer_report(slurp("stderr.txt"));
}

void report_forever() {
    // The report carries a counter, so the client sees whether this thread runs.
    for (int i = 1;; i++) {
        (void)orvex_report_app_status(i, 0, 0.5);
        if (orvex_status.quit_request) (void)orvex_temporary_exit(1, nullptr, false);
        usleep(1000);
    }
}

TEST(LiveRuntime, SuspendedTaskThatActsItselfStopsWorking) {
    LiveRun run;
    ORVEX_OPTIONS opt = vmherd_options();
    opt.direct_process_action = 1;
    run.start(opt, report_forever);
    SHM_CHANNELS* shm = run.shm;
    int reports_while_suspended = 0, reports_after_resume = 0;
    int code = run.client([&](int ms) {
        if (ms % 20 == 0) (void)shm->heartbeat.send_msg("<heartbeat/>");
        if (ms == 100) (void)shm->process_control_request.send_msg("<suspend/>");
        if (ms == 700) (void)shm->process_control_request.send_msg("<resume/>");
        if (ms == 1200) (void)shm->process_control_request.send_msg("<quit/>");
        char buf[1024];
        // Reading on every step keeps the one-slot channel free, so silence between 400 and 700 ms
        // means the working thread stopped, not that its reports found the slot full. The second
        // window starts 200 ms after the resume to give the thread time to wake.
        if (shm->app_status.get_msg(buf)) {
            // The first 0.3 s after the suspend let the SIGALRM land.
            if (ms > 400 && ms < 700) reports_while_suspended++;
            if (ms > 900 && ms < 1200) reports_after_resume++;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reports_while_suspended, 0);
    EXPECT_GT(reports_after_resume, 0);
    no_sanitizer_report(slurp("stderr.txt"));
}

void finish_soon() {
    // 4 runtime seconds at the scale of 20, enough for the timer to send regular reports before
    // the finish.
    usleep(200000);
    orvex_finish(0);
}

TEST(LiveRuntime, TimerReportsOnItsOwnAndOnceMoreAtTheFinish) {
    LiveRun run;
    ORVEX_OPTIONS opt = vmherd_options();
    opt.send_status_msgs = 1;
    // The finish's report goes out on the tick after `finishing` is set, and is lost if
    // the regular report before it still fills the one-slot channel: a slower clock
    // gives the client a tick of 5 ms rather than 0.5 ms to take that one.
    run.start(opt, finish_soon, 20);
    SHM_CHANNELS* shm = run.shm;
    std::string first, last;
    int code = run.client([&](int ms) {
        if (ms % 20 == 0) (void)shm->heartbeat.send_msg("<heartbeat/>");
        char buf[1024];
        if (shm->app_status.get_msg(buf)) {
            if (first.empty()) first = buf;
            // Overwritten by each report, so it ends up with the one sent just before the exit,
            // which client() still collects in its extra call after reaping the child.
            last = buf;
        }
    }, 10);  // the finish's report comes one tick after a regular one
    EXPECT_EQ(code, 0);
    EXPECT_NE(first.find("<checkpoint_cpu_time>1.200000e+01</checkpoint_cpu_time>\n"),
              std::string::npos) << first;
    EXPECT_EQ(first.find("<fraction_done>"), std::string::npos) << "progress unknown at first";
    // The task never reported any progress; the 1 comes from the finish itself.
    EXPECT_NE(last.find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos) << last;
    EXPECT_EQ(slurp(FINISH_CALLED_FILE), "0\n");
}

}  // namespace
