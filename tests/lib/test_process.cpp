// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "error_numbers.h"
#include "util.h"

namespace {

// Test fixtures only: a small shell script is the easiest process with children.
Command sh(const std::string& script) {
    // The whole script travels as one argument of -c, so quoting, redirections, `$!` and `&` in it
    // are the shell's business and are not touched by Command.
    Command c("sh");
    c.arg("-c").value(script);
    return c;
}

// True while the process runs (a zombie whose parent is gone counts as ended).
bool alive(pid_t pid) {
    // Signal 0 delivers nothing; the call merely asks whether the pid can be signalled, and a
    // zombie still answers with 0. That is why the state letter is read as well.
    if (kill(pid, 0) != 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may contain ')' and blanks itself, so the last ')'
    // marks its end. In "12 (a) b) Z 1" the state letter Z is two characters after it. If the
    // process vanishes before the read, the text is empty and it counts as running until the next
    // poll.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Polls every 20 ms. The time is counted in sleeps and not read from a clock, so the real wait may
// be somewhat longer than `seconds`; the check after the loop covers the last sleep.
bool ends_within(pid_t pid, double seconds) {
    for (double t = 0; t < seconds; t += 0.02) {
        if (!alive(pid)) return true;
        usleep(20000);
    }
    return !alive(pid);
}

TEST(Command, ArgvKeepsEachArgumentWhole) {
    Command c("printf");
    // printf reuses its format until the arguments run out: five arguments follow "%s|", so five
    // bars are printed. The two empty ones account for the last two bars, and would be missed if
    // empty arguments were dropped. An unexpanded $HOME shows that no shell is involved.
    c.value("%s|").value("a b").value("$HOME").value("\"q\" `x`;").arg("").value("");
    EXPECT_EQ(c.argv(), (std::vector<std::string>{"printf", "%s|", "a b", "$HOME", "\"q\" `x`;", "", ""}));

    CommandResult r;
    ASSERT_EQ(run_command(c, 10, r), 0);
    EXPECT_EQ(r.output, "a b|$HOME|\"q\" `x`;|||");
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 0);
}

TEST(RunCommand, OutputOfBothStreamsInOrder) {
    CommandResult r;
    // The order can be relied on because both streams end up in the same place; read from two
    // separate pipes, the relative order of the lines would be lost.
    ASSERT_EQ(run_command(sh("echo one; echo two >&2; echo three; echo four >&2"), 10, r), 0);
    EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunCommand, LargeOutputIsReadWhole) {
    CommandResult r;
    // More than a Linux pipe holds by default (64 KiB), so the child blocks in write unless its
    // output is drained while it runs. Waiting for the exit first and reading afterwards would
    // hang until the time-out.
    ASSERT_EQ(run_command(Command("head").arg("-c").arg("300000").value("/dev/zero"), 10, r), 0);
    EXPECT_EQ(r.output.size(), 300000u);
}

TEST(RunCommand, ExitStatusIsNotAFailure) {
    CommandResult r;
    // The return value tells whether the command could be run and waited for. The tool's own exit
    // code 3 is found in wait_status, and the output is kept. A limit of 0 does not cut the
    // command short.
    ASSERT_EQ(run_command(sh("echo bad; exit 3"), 0, r), 0);
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 3);
    EXPECT_EQ(r.output, "bad\n");
}

TEST(RunCommand, MissingProgram) {
    CommandResult r;
    // When the program cannot be started, the return value is the general ERR_EXEC, the errno
    // behind it is in spawn_error, and wait_status stays at -1 because no child has left a status.
    EXPECT_EQ(run_command(Command("orvex-no-such-program-here"), 5, r), ERR_EXEC);
    EXPECT_EQ(r.spawn_error, ENOENT);
    EXPECT_EQ(r.wait_status, -1);
}

// Both ways of noticing the child's end: its process descriptor, and the slices
// of a kernel without one.
class RunCommandBothWays : public ::testing::TestWithParam<bool> {
protected:
    // The switch applies to the whole process and not to one child, so TearDown must turn it on
    // again or later tests would run with the setting of the last parameter.
    void SetUp() override { set_process_descriptors_enabled(GetParam()); }
    void TearDown() override { set_process_descriptors_enabled(true); }
};

// The lambda turns the parameter into the last part of the test name, so a failure shows which way
// of waiting it belongs to.
INSTANTIATE_TEST_SUITE_P(Waits, RunCommandBothWays, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "slices"; });

TEST_P(RunCommandBothWays, TimeoutKillsTheWholeGroup) {
    CommandResult r;
    double t0 = monotonic_time();
    // The grandchild's id comes first, then the command hangs.
    EXPECT_EQ(run_command(sh("sleep 30 & echo $!; sleep 30"), 0.5, r), ERR_TIMEOUT);
    double took = monotonic_time() - t0;
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(took, 0.5);
    // Far below the 30 s of both sleeps, so a return within this bound means the command was
    // killed and did not run out.
    EXPECT_LT(took, 3);
    pid_t grandchild = atoi(r.output.c_str());
    // atoi gives 0 when the shell printed no pid, and kill(0, ...) addresses the caller's own
    // process group. The assertion stops the test before that value is used.
    ASSERT_GT(grandchild, 0) << r.output;
    // The grandchild is not a child of this process, so waitpid cannot be used on it; polling has
    // to show that it is gone or a zombie.
    EXPECT_TRUE(ends_within(grandchild, 2));
}

TEST_P(RunCommandBothWays, HelperHoldingThePipeDoesNotBlock) {
    // The tool ends at once but leaves a process behind that keeps its output open,
    // as a started machine process does.
    CommandResult r;
    double t0 = monotonic_time();
    ASSERT_EQ(run_command(sh("sleep 5 & echo $!; echo done; exit 4"), 10, r), 0);
    // The helper holds the write end for 5 s. Returning within 2 s shows that the run ends with
    // the tool's exit and does not wait for end of file on the pipe.
    EXPECT_LT(monotonic_time() - t0, 2);
    pid_t helper = atoi(r.output.c_str());
    // The newline in front of "done" is the one that ends the pid line, so this also checks that
    // the pid was printed on a line before it.
    EXPECT_NE(r.output.find("\ndone\n"), std::string::npos) << r.output;
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 4) << r.wait_status;
    // Must come before the kill below: with a pid of 0, SIGKILL would go to the test's own process
    // group.
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(alive(helper)) << "not the tool's group to end";
    kill(helper, SIGKILL);
}

TEST_P(RunCommandBothWays, OutputClosedBeforeTheExit) {
    // End of file first, the exit later: the exit status is still waited for.
    CommandResult r;
    // An exec with redirections alone changes the shell's own descriptors. Both copies of the
    // write end are closed before the sleep starts, so the reader sees end of file about 0.2 s
    // ahead of exit code 7.
    ASSERT_EQ(run_command(sh("echo out; exec >&- 2>&-; sleep 0.2; exit 7"), 10, r), 0);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 7) << r.wait_status;
}

// Job time may run fast under test; a tool's time-out is real time all the same.
TEST(RunCommand, TimeOutsRunOnTheRealClockUnderAFastTestClock) {
    ORVEX_SCALED_CLOCK fast(50);
    // The clock is installed by address for the whole process, and has to be taken out again
    // before `fast` leaves its scope.
    orvex_set_clock(&fast);
    CommandResult r;
    // 2 s of time-out would be 0.04 s of real time on the test clock.
    int slow = run_command(sh("sleep 0.3; echo done"), 2, r);
    // `r` is used again for the hung command, so this output is copied before it is replaced.
    std::string slow_output = r.output;
    double t0 = monotonic_time();
    int hung = run_command(Command("sleep").arg("30"), 0.4, r);
    double hung_took = monotonic_time() - t0;

    ChildProcess c;
    ASSERT_EQ(c.spawn(Command("sleep").arg("30")), 0);
    t0 = monotonic_time();
    WaitResult w = c.wait(0.3);
    double wait_took = monotonic_time() - t0;
    std::string out;
    t0 = monotonic_time();
    // The sleep writes nothing and keeps its output open, so this read can end only by its time
    // limit, which is reported as false.
    bool read = c.read_output(out, 0.3);
    double read_took = monotonic_time() - t0;
    orvex_set_clock(nullptr);

    EXPECT_EQ(slow, 0);
    EXPECT_EQ(slow_output, "done\n");
    EXPECT_EQ(hung, ERR_TIMEOUT);
    // The lower bounds are the real check: at 50 times the speed, 0.4 s on the test clock would be
    // over after 0.008 s of real time, and 0.3 s after 0.006 s.
    EXPECT_GE(hung_took, 0.4);
    EXPECT_LT(hung_took, 3);
    EXPECT_EQ(w.outcome, WaitOutcome::timed_out);
    EXPECT_GE(wait_took, 0.3);
    EXPECT_FALSE(read);
    EXPECT_GE(read_took, 0.3);
}

// An empty handler is needed: an ignored signal would not interrupt a system call, and the default
// action of SIGALRM would end the test program.
void on_alarm(int) {}

TEST(RunCommand, ReadsSurviveSignals) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &old);
    // The pairs are interval and first expiry in seconds and microseconds: a signal every 10 ms,
    // so about 30 of them arrive during the 0.3 s sleep. All zeros in `off` disarm the timer.
    struct itimerval every = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    CommandResult r;
    int rc = run_command(sh("echo early; sleep 0.3; echo late"), 10, r);
    // The timer stops before the old handler returns; in the other order a late SIGALRM could meet
    // the default action and end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.output, "early\nlate\n");
}

TEST(RunCommand, Options) {
    // The pid in the name keeps test programs running at the same time out of each other's
    // directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex_cmd_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    SpawnOptions in_dir;
    in_dir.cwd = dir.string();
    CommandResult r;
    ASSERT_EQ(run_command(Command("pwd"), 5, r, in_dir), 0);
    EXPECT_EQ(r.output, dir.string() + "\n");

    SpawnOptions env;
    // The map is laid over the inherited environment: HOME is replaced, a new variable is added,
    // and PATH, which is not in the map, still has the parent's value. printenv prints the values
    // in the order of its arguments.
    env.env["ORVEX_CMD_TEST"] = "value with blanks";
    env.env["HOME"] = "/nowhere";
    ASSERT_EQ(run_command(Command("printenv").arg("ORVEX_CMD_TEST").arg("HOME").arg("PATH"), 5, r, env), 0);
    EXPECT_EQ(r.output, std::string("value with blanks\n/nowhere\n") + getenv("PATH") + "\n");

    SpawnOptions to_file;
    to_file.capture_output = false;
    to_file.output_file = (dir / "out.txt").string();
    ASSERT_EQ(run_command(sh("echo a; echo b >&2"), 5, r, to_file), 0);
    ASSERT_EQ(run_command(sh("echo c"), 5, r, to_file), 0);
    // `r` still held the printenv output before these two runs, so an empty string also shows that
    // a run clears what an earlier one left there.
    EXPECT_EQ(r.output, "");
    std::ifstream f(to_file.output_file);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "a\nb\nc\n") << "appended, both streams";

    // Standard input is /dev/null: a reader sees end of file instead of hanging.
    ASSERT_EQ(run_command(Command("cat"), 5, r), 0);
    EXPECT_EQ(r.output, "");

    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ErrorsOfTheStart) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex_spawn_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the spawn. The file is created without execute permission, which is what gives EACCES below.
    std::ofstream(dir / "plain") << "not a program\n";
    SpawnOptions nowhere;
    nowhere.cwd = (dir / "missing").string();
    SpawnOptions unwritable;
    unwritable.capture_output = false;
    unwritable.output_file = (dir / "missing" / "out.txt").string();
    struct Case {
        Command cmd;
        SpawnOptions opts;
        int err;
    } cases[] = {
        {Command("orvex-no-such-program-here"), {}, ENOENT},
        {Command((dir / "plain").string()), {}, EACCES},
        {Command("true"), nowhere, ENOENT},
        {Command("true"), unwritable, ENOENT},
    };
    // spawn returns the errno of whichever step failed, be it the program, the working directory
    // or the output file. After a failure the object must not claim a running child.
    for (const auto& c : cases) {
        ChildProcess child;
        EXPECT_EQ(child.spawn(c.cmd, c.opts), c.err) << c.cmd.rendered();
        EXPECT_FALSE(child.running());
    }
    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, SearchesThePathLikeExecvp) {
    // A file of the name that may not be run is passed over for one further on.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex_path_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "printf") << "not a program\n";
    // A copy and not the pointer from getenv, because the setenv below may invalidate that pointer
    // before PATH is put back.
    std::string old_path = getenv("PATH");
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    CommandResult r;
    int rc = run_command(Command("printf").value("found"), 5, r);
    setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.output, "found");
}

// A signal mask field of /proc/self/status as the child printed it.
unsigned long long status_mask(const std::string& text, const std::string& field) {
    // A line reads "SigBlk:", a tab and 16 hex digits; the 2 in the offset skips colon and tab. A
    // field that is missing gives all bits set, so that a comparison with 0 fails instead of
    // passing by accident.
    size_t at = text.find(field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
}

// SIGTERM blocked and SIGINT ignored in this thread while it lives: both would
// outlive an exec unless the spawn resets them.
class OddSignalState {
public:
    // The blocked mask belongs to the calling thread, the ignored SIGINT to the whole process.
    // Both old values are saved here, and the object must be destroyed on the thread that made it
    // to restore the right mask.
    OddSignalState() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ign, &old_int_);
    }
    ~OddSignalState() {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
    }
    // A copy would restore the saved state a second time, possibly over a later change.
    OddSignalState(const OddSignalState&) = delete;
    OddSignalState& operator=(const OddSignalState&) = delete;

private:
    sigset_t old_mask_;
    struct sigaction old_int_ = {};
};

TEST(ChildProcess, ChildStateIsClean) {
    // The child has neither the blocked nor the ignored signal, and its standard
    // input is /dev/null; asked to, it keeps what is ignored (never what is blocked).
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    for (bool defaults : {true, false}) {
        SCOPED_TRACE(defaults ? "default signals" : "ignored ones kept");
        SpawnOptions o;
        o.default_signals = defaults;
        CommandResult r;
        int rc;
        {
            // A child inherits mask and ignored signals when it is created, so the odd state has
            // to last for the run; the inner scope ends it before the checks.
            OddSignalState odd;
            rc = run_command(sh("grep -E '^Sig(Blk|Ign):' /proc/self/status; readlink /proc/self/fd/0"), 5, r, o);
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(status_mask(r.output, "SigBlk"), 0u) << r.output;
        EXPECT_EQ(status_mask(r.output, "SigIgn") & bit(SIGINT), defaults ? 0u : bit(SIGINT)) << r.output;
        EXPECT_NE(r.output.find("/dev/null\n"), std::string::npos) << r.output;
    }
}

TEST(ChildProcess, StartsWithDefaultSignalHandling) {
    ChildProcess term, intr;
    {
        // Were the state inherited, SIGTERM would stay pending and SIGINT be ignored; both sleeps
        // would then outlast the 5 s waits below and exited() would be false.
        OddSignalState odd;
        ASSERT_EQ(term.spawn(Command("sleep").arg("30")), 0);
        ASSERT_EQ(intr.spawn(Command("sleep").arg("30")), 0);
    }

    kill(term.pid(), SIGTERM);
    kill(intr.pid(), SIGINT);
    WaitResult w = term.wait(5);
    ASSERT_TRUE(w.exited());
    ASSERT_TRUE(WIFSIGNALED(w.status)) << w.status;
    EXPECT_EQ(WTERMSIG(w.status), SIGTERM);
    w = intr.wait(5);
    ASSERT_TRUE(w.exited());
    ASSERT_TRUE(WIFSIGNALED(w.status)) << w.status;
    EXPECT_EQ(WTERMSIG(w.status), SIGINT);
}

TEST(ChildProcess, DestructorKillsAndReaps) {
    pid_t pid;
    {
        ChildProcess c;
        ASSERT_EQ(c.spawn(Command("sleep").arg("30")), 0);
        pid = c.pid();
        EXPECT_TRUE(c.running());
    }
    errno = 0;
    // Signal 0 still succeeds on a zombie, so a failure with ESRCH shows that the destructor
    // collected the child as well as killing it.
    EXPECT_EQ(kill(pid, 0), -1) << "reaped, not a zombie";
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, WaitOutcomes) {
    for (bool pidfd : {true, false}) {
        SCOPED_TRACE(pidfd ? "pidfd" : "slices");
        set_process_descriptors_enabled(pidfd);
        // Nothing was spawned here, so even the wait without a limit has to return at once.
        ChildProcess never;
        EXPECT_EQ(never.wait().outcome, WaitOutcome::not_running);
        EXPECT_EQ(never.wait(0.1).outcome, WaitOutcome::not_running);

        ChildProcess slow;
        ASSERT_EQ(slow.spawn(Command("sleep").arg("30")), 0);
        EXPECT_EQ(slow.process_fd() >= 0, pidfd);
        EXPECT_EQ(slow.wait(0.1).outcome, WaitOutcome::timed_out);
        EXPECT_TRUE(slow.running());

        ChildProcess quick;
        ASSERT_EQ(quick.spawn(sh("sleep 0.1; exit 3")), 0);
        WaitResult w = quick.wait(10);
        ASSERT_EQ(w.outcome, WaitOutcome::exited);
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 3) << w.status;
        EXPECT_EQ(quick.wait().outcome, WaitOutcome::not_running) << "reaped once";

        // Reaped by someone else: nothing to wait for, with or without a limit.
        for (double timeout : {0.0, 5.0}) {
            ChildProcess other;
            ASSERT_EQ(other.spawn(Command("true")), 0);
            // This waitpid blocks until `true` has ended and takes its status, so the object still
            // believes in a child that the kernel no longer knows.
            ASSERT_EQ(waitpid(other.pid(), nullptr, 0), other.pid());
            EXPECT_EQ(other.wait(timeout).outcome, WaitOutcome::not_running) << timeout;
        }
    }
    // This test does not use the parameterised fixture, so it turns the descriptors on again
    // itself.
    set_process_descriptors_enabled(true);
}

TEST(ChildProcess, Move) {
    ChildProcess a;
    ASSERT_EQ(a.spawn(Command("sleep").arg("30")), 0);
    // Kept to show that the move hands over this very descriptor. The source must give up pid and
    // descriptor, or its destructor would kill a child that now belongs to `b`.
    int pidfd = a.process_fd();
    ChildProcess b(std::move(a));
    EXPECT_FALSE(a.running());
    EXPECT_EQ(a.process_fd(), -1);
    EXPECT_TRUE(b.running());
    EXPECT_EQ(b.process_fd(), pidfd);
    pid_t pid = b.pid();
    ChildProcess c;
    ASSERT_EQ(c.spawn(Command("true")), 0);
    c = std::move(b);  // the finished child of c is reaped, pid moves over
    EXPECT_EQ(c.pid(), pid);
    c.kill_and_reap();
    EXPECT_FALSE(c.running());
    EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ChildProcess, ReadOutputAndRelease) {
    ChildProcess c;
    ASSERT_EQ(c.spawn(sh("echo hi; sleep 30")), 0);
    std::string out;
    // The shell's sleep keeps the pipe open, so the limit ends the read; what arrived until then
    // is still delivered in `out`.
    EXPECT_FALSE(c.read_output(out, 0.3)) << "time-out, no end of file";
    EXPECT_EQ(out, "hi\n");

    // After release() the caller has the duty to end and reap the child, which the last lines of
    // this block do.
    pid_t pid = c.release();
    EXPECT_FALSE(c.running());
    EXPECT_EQ(c.output_fd(), -1);
    EXPECT_EQ(c.process_fd(), -1);
    EXPECT_TRUE(alive(pid)) << "a released child is not killed";
    // The negative pid addresses the child's process group, which reaches the shell and the sleep
    // it started.
    kill(-pid, SIGKILL);
    int st;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);

    ChildProcess d;
    ASSERT_EQ(d.spawn(sh("echo bye")), 0);
    out.clear();
    EXPECT_TRUE(d.read_output(out));
    EXPECT_EQ(out, "bye\n");
    WaitResult w = d.wait();
    ASSERT_TRUE(w.exited());
    EXPECT_TRUE(WIFEXITED(w.status));
}

TEST(ChildProcess, OwnProcessGroupOrSession) {
    ChildProcess own, shared, session;
    ASSERT_EQ(own.spawn(Command("sleep").arg("30")), 0);
    SpawnOptions o;
    o.new_process_group = false;
    ASSERT_EQ(shared.spawn(Command("sleep").arg("30"), o), 0);
    SpawnOptions detached;
    detached.new_session = true;
    ASSERT_EQ(session.spawn(Command("sleep").arg("30"), detached), 0);
    // By default the child leads a group of its own but stays in the test's session. Without a new
    // group it shares the test's; with a new session it leads both session and group.
    EXPECT_EQ(getpgid(own.pid()), own.pid());
    EXPECT_EQ(getsid(own.pid()), getsid(0));
    EXPECT_EQ(getpgid(shared.pid()), getpgrp());
    EXPECT_EQ(getsid(session.pid()), session.pid());
    EXPECT_EQ(getpgid(session.pid()), session.pid());
    // Its own group, so the kill reaches the child's children too.
    pid_t pid = session.pid();
    session.kill_and_reap();
    EXPECT_EQ(kill(pid, 0), -1);
}

// Puts `fd` on number `target` of this process for the object's life, then puts
// back whatever was there.
class OnNumber {
public:
    // Saves the old descriptor on a free number from 100 up, away from the small targets and
    // closed on exec. The result is -1 if the target was not open, and the destructor then just
    // closes the target. The save must precede the dup2, which overwrites the target.
    OnNumber(int fd, int target) : target_(target), saved_(fcntl(target, F_DUPFD_CLOEXEC, 100)) {
        ok_ = dup2(fd, target) == target;
    }
    ~OnNumber() {
        if (saved_ >= 0) {
            dup2(saved_, target_);
            close(saved_);
        } else {
            close(target_);
        }
    }
    OnNumber(const OnNumber&) = delete;
    OnNumber& operator=(const OnNumber&) = delete;
    bool ok() const { return ok_; }

private:
    int target_;
    int saved_;
    bool ok_ = false;
};

// Reads until end of file or an error. It blocks as long as some write end of the pipe is open, so
// callers close their own first.
std::string read_all(UNIQUE_FD& fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Passed descriptors land on 3, 4, ... in their order, also when their own numbers
// are those targets the other way round; with the others closed nothing else of
// ours (not close-on-exec) reaches the child.
TEST(ChildProcess, PassedDescriptors) {
    for (bool close_others : {true, false}) {
        SCOPED_TRACE(close_others ? "others closed" : "others inherited");
        UNIQUE_FD a_read, a_write, b_read, b_write;
        ASSERT_EQ(make_cloexec_pipe(a_read, a_write), 0);
        ASSERT_EQ(make_cloexec_pipe(b_read, b_write), 0);
        UNIQUE_FD stray(open("/dev/null", O_RDONLY));  // inherited unless closed
        ASSERT_TRUE(stray);
        const std::string stray_at = "/proc/self/fd/" + std::to_string(stray.get());
        int rc;
        {
            // One of the pipe ends may already be on number 3 or 4. It is displaced for this block
            // and put back at its end, which is why the pipes are read after it.
            OnNumber a_on_4(a_write.get(), 4), b_on_3(b_write.get(), 3);
            ASSERT_TRUE(a_on_4.ok() && b_on_3.ok());
            SpawnOptions o;
            // The child gets 4 on its 3 and 3 on its 4. Copying one after the other would
            // overwrite 3 before it was read, and both lines would arrive in the first pipe.
            o.pass_fds = {4, 3};
            o.close_other_fds = close_others;
            CommandResult r;
            rc = run_command(sh("echo to-a >&3; echo to-b >&4; [ -e " + stray_at + " ] && echo stray; true"),
                             10, r, o);
            EXPECT_EQ(r.output, close_others ? "" : "stray\n");
        }
        ASSERT_EQ(rc, 0);
        // The parent's write ends have to go before read_all, which would otherwise wait for an
        // end of file that does not come.
        a_write.reset();
        b_write.reset();
        EXPECT_EQ(read_all(a_read), "to-a\n");
        EXPECT_EQ(read_all(b_read), "to-b\n");
    }
}

// A time-out on a clock other than the real one: the hung tool is killed once that
// clock passes its deadline, which real time would not reach before the tool ends.
TEST(RunCommand, TimeOutOnTheClockItIsGiven) {
    std::filesystem::path started =
        std::filesystem::temp_directory_path() / ("orvex_started_" + std::to_string(getpid()));
    // A file left behind under the same name would let the clock jump before the tool has started.
    std::filesystem::remove(started);
    ORVEX_MANUAL_CLOCK clock(100);
    std::thread mover([&] {
        while (!std::filesystem::exists(started)) usleep(5000);
        clock.advance(1000);
    });
    CommandResult r;
    // exec puts the sleep in the shell's place. The clock moves by 1000 against a limit of 999, so
    // the deadline passes within moments; without that the sleep would end normally after 30 s.
    int rc = run_command(sh("touch '" + started.string() + "'; exec sleep 30"), 999, r, {}, clock);
    // The thread uses `started` and `clock` by reference, so it has to finish before they are
    // touched or destroyed.
    mover.join();
    std::filesystem::remove(started);
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_TRUE(r.timed_out);
}

}  // namespace
