#include "command.h"

#include <gtest/gtest.h>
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

#include "error_numbers.h"
#include "util.h"

namespace {

// Test fixtures only: a small shell script is the easiest process with children.
Command sh(const std::string& script) {
    Command c("sh");
    c.arg("-c").value(script);
    return c;
}

// True while the process runs (a zombie whose parent is gone counts as ended).
bool alive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool ends_within(pid_t pid, double seconds) {
    for (double t = 0; t < seconds; t += 0.02) {
        if (!alive(pid)) return true;
        usleep(20000);
    }
    return !alive(pid);
}

TEST(Command, Rendering) {
    struct Case {
        Command cmd;
        const char* rendered;
        const char* args;
    } cases[] = {
        {Command("VBoxManage").arg("-q").arg("showvminfo").value("NAME").arg("--machinereadable"),
         "VBoxManage -q showvminfo \"NAME\" --machinereadable",
         "-q showvminfo \"NAME\" --machinereadable"},
        {Command("VBoxManage").args({"-q", "list", "vms"}), "VBoxManage -q list vms", "-q list vms"},
        {Command("VBoxManage").arg("showvminfo").value("vm").arg("--machinereadable").trailing_blank(),
         "VBoxManage showvminfo \"vm\" --machinereadable ", "showvminfo \"vm\" --machinereadable "},
        {Command("tool").arg("--description").value(""), "tool --description \"\"", "--description \"\""},
        {Command("tool"), "tool", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cmd.rendered(), c.rendered);
        EXPECT_EQ(c.cmd.rendered_args(), c.args);
    }
}

TEST(Command, ArgvKeepsEachArgumentWhole) {
    Command c("printf");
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
    ASSERT_EQ(run_command(sh("echo one; echo two >&2; echo three; echo four >&2"), 10, r), 0);
    EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunCommand, LargeOutputIsReadWhole) {
    CommandResult r;
    ASSERT_EQ(run_command(Command("head").arg("-c").arg("300000").value("/dev/zero"), 10, r), 0);
    EXPECT_EQ(r.output.size(), 300000u);
}

TEST(RunCommand, ExitStatusIsNotAFailure) {
    CommandResult r;
    ASSERT_EQ(run_command(sh("echo bad; exit 3"), 0, r), 0);
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 3);
    EXPECT_EQ(r.output, "bad\n");
}

TEST(RunCommand, MissingProgram) {
    CommandResult r;
    EXPECT_EQ(run_command(Command("orvex-no-such-program-here"), 5, r), ERR_EXEC);
    EXPECT_EQ(r.spawn_error, ENOENT);
    EXPECT_EQ(r.wait_status, -1);
}

TEST(RunCommand, TimeoutKillsTheWholeGroup) {
    CommandResult r;
    double t0 = dtime();
    // The grandchild's id comes first, then the command hangs.
    EXPECT_EQ(run_command(sh("sleep 30 & echo $!; sleep 30"), 0.5, r), ERR_TIMEOUT);
    double took = dtime() - t0;
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3);
    pid_t grandchild = atoi(r.output.c_str());
    ASSERT_GT(grandchild, 0) << r.output;
    EXPECT_TRUE(ends_within(grandchild, 2));
}

TEST(RunCommand, HelperHoldingThePipeDoesNotBlock) {
    // The tool ends at once but leaves a process behind that keeps its output open.
    CommandResult r;
    double t0 = dtime();
    ASSERT_EQ(run_command(sh("sleep 5 & echo $!; echo done"), 0, r), 0);
    EXPECT_LT(dtime() - t0, 2);
    pid_t helper = atoi(r.output.c_str());
    EXPECT_NE(r.output.find("\ndone\n"), std::string::npos) << r.output;
    if (helper > 0) kill(helper, SIGKILL);
}

void on_alarm(int) {}

TEST(RunCommand, ReadsSurviveSignals) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &old);
    struct itimerval every = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    CommandResult r;
    int rc = run_command(sh("echo early; sleep 0.3; echo late"), 10, r);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.output, "early\nlate\n");
}

TEST(RunCommand, Options) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex_cmd_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    SpawnOptions in_dir;
    in_dir.cwd = dir.string();
    CommandResult r;
    ASSERT_EQ(run_command(Command("pwd"), 5, r, in_dir), 0);
    EXPECT_EQ(r.output, dir.string() + "\n");

    SpawnOptions env;
    env.env["ORVEX_CMD_TEST"] = "value with blanks";
    env.env["HOME"] = "/nowhere";
    ASSERT_EQ(run_command(Command("printenv").arg("ORVEX_CMD_TEST").arg("HOME").arg("PATH"), 5, r, env), 0);
    EXPECT_EQ(r.output, std::string("value with blanks\n/nowhere\n") + getenv("PATH") + "\n");

    SpawnOptions to_file;
    to_file.capture_output = false;
    to_file.output_file = (dir / "out.txt").string();
    ASSERT_EQ(run_command(sh("echo a; echo b >&2"), 5, r, to_file), 0);
    ASSERT_EQ(run_command(sh("echo c"), 5, r, to_file), 0);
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

TEST(ChildProcess, StartsWithDefaultSignalHandling) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign = {}, old_int = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);

    ChildProcess term, intr;
    ASSERT_EQ(term.spawn(Command("sleep").arg("30")), 0);
    ASSERT_EQ(intr.spawn(Command("sleep").arg("30")), 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGINT, &old_int, nullptr);

    kill(term.pid(), SIGTERM);
    kill(intr.pid(), SIGINT);
    int st = term.wait(dtime() + 5);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    st = intr.wait(dtime() + 5);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGINT);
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
    EXPECT_EQ(kill(pid, 0), -1) << "reaped, not a zombie";
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, WaitWithDeadlineAndMove) {
    ChildProcess a;
    ASSERT_EQ(a.spawn(Command("sleep").arg("30")), 0);
    EXPECT_EQ(a.wait(dtime() + 0.1), -2);
    EXPECT_TRUE(a.running());
    int st;
    EXPECT_FALSE(a.poll(st));

    ChildProcess b(std::move(a));
    EXPECT_FALSE(a.running());
    EXPECT_TRUE(b.running());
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
    EXPECT_FALSE(c.read_output(out, dtime() + 0.3)) << "deadline, no end of file";
    EXPECT_EQ(out, "hi\n");

    pid_t pid = c.release();
    EXPECT_FALSE(c.running());
    EXPECT_EQ(c.output_fd(), -1);
    EXPECT_TRUE(alive(pid)) << "a released child is not killed";
    kill(-pid, SIGKILL);
    int st;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);

    ChildProcess d;
    ASSERT_EQ(d.spawn(sh("echo bye")), 0);
    out.clear();
    EXPECT_TRUE(d.read_output(out));
    EXPECT_EQ(out, "bye\n");
    st = d.wait();
    EXPECT_TRUE(WIFEXITED(st));
}

TEST(ChildProcess, OwnProcessGroup) {
    ChildProcess own, shared;
    ASSERT_EQ(own.spawn(Command("sleep").arg("30")), 0);
    SpawnOptions o;
    o.new_process_group = false;
    ASSERT_EQ(shared.spawn(Command("sleep").arg("30"), o), 0);
    EXPECT_EQ(getpgid(own.pid()), own.pid());
    EXPECT_EQ(getpgid(shared.pid()), getpgrp());
}

}  // namespace
