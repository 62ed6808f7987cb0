// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "process.h"
#include "error_numbers.h"
#include "exit_note.h"
#include "slot_dir_fixture.h"
#include "usage.h"

using namespace slot_test;
using std::string;
using std::vector;

namespace {

TEST(ExitNote, SaysHowItEndedAndWhereTheLogIs) {
    struct Case {
        EXIT_DECISION d;
        const char* line;
    } cases[] = {
        {EXIT_DECISION::finish(ERR_FOPEN),
         "vmherd: finished with -108 (fopen() failed), exit status 148; log: /s/stderr.txt"},
        {EXIT_DECISION::finish(0), "vmherd: finished with 0 (success), exit status 0; log: /s/stderr.txt"},
        {EXIT_DECISION::finish_message(3, "bad input\n", true),
         "vmherd: finished with 3 (the guest's or the machine's exit code), exit status 3; log: /s/stderr.txt"},
        {EXIT_DECISION::temporary(86400, "Detection of VM Hypervisor failed.", false),
         "vmherd: temporary exit: to be started again in 86400 s (Detection of VM Hypervisor "
         "failed.); log: /s/stderr.txt"},
        {EXIT_DECISION::temporary(60, nullptr, false),
         "vmherd: temporary exit: to be started again in 60 s (no reason given); log: /s/stderr.txt"},
        {EXIT_DECISION::plain_return(197), "vmherd: exited with status 197; log: /s/stderr.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_line(c.d, "/s/stderr.txt"), c.line);
}

TEST(ExitNote, ATypoOfAnOptionIsNamedOthersAreNot) {
    struct Case {
        const char* arg;
        const char* nearest;
    } cases[] = {
        {"--hypervisr", "--hypervisor"},  {"--qemu_dir", "--qemu-dir"},
        {"--nthread", "--nthreads"},      {"--memory-size-mb", "--memory_size_mb"},
        {"--hypervisor=qemu", "--hypervisor"},  // a form vmherd does not read
        {"--hypervisor", ""},             {"--accel", ""},
        {"--client-option", ""},          {"-h", ""},
        {"qemu", ""},                     {"--", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_option(c.arg), c.nearest) << c.arg;
}

// vmherd started by hand on a terminal, in a folder that is no slot: the stand-in
// VBoxManage answers, the missing job file ends it with -108.
class ByHand : public SlotDirTest {
protected:
    vector<string> env_{"PATH=" + string(ORVEX_BIN_DIR) + ":/usr/bin:/bin",
                        "VBOX_USER_HOME=" + std::filesystem::absolute("vbox").string()};
    vector<string> args_{string(ORVEX_BIN_DIR) + "/vmherd", "--hypervisr", "qemu"};

    void SetUp() override {
        SlotDirTest::SetUp();
        std::filesystem::create_directory("vbox");
    }

    // Runs vmherd with a pseudo-terminal as its standard streams; returns what
    // the terminal showed and the wait status.
    string run_on_terminal(int& wait_status) {
        vector<char*> argv, envp;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        string seen;
        char buf[4096];
        for (;;) {
            // A guard against a hang only: the loop ends when vmherd closes the terminal.
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        close(master);
        waitpid(pid, &wait_status, 0);
        return seen;
    }
};

TEST_F(ByHand, OnATerminalItSaysHowItEnded) {
    int status = 0;
    string seen = run_on_terminal(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 148);  // -108 modulo 256
    string dir = std::filesystem::current_path().string();
    EXPECT_EQ(seen,
              "vmherd: WARNING: Unknown option '--hypervisr' is ignored; did you mean "
              "'--hypervisor'?\r\n"
              "vmherd: finished with -108 (fopen() failed), exit status 148; log: " + dir +
                  "/stderr.txt\r\n");
    string log = slurp("stderr.txt");
    EXPECT_NE(log.find("WARNING: Unknown option '--hypervisr' is ignored; did you mean "
                       "'--hypervisor'?\n"),
              string::npos)
        << log;
}

TEST_F(ByHand, WithoutATerminalItPrintsNothing) {
    Command c(args_[0]);
    for (size_t i = 1; i < args_.size(); i++) c.arg(args_[i]);
    SpawnOptions o;
    for (const string& e : env_) o.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    CommandResult r;
    ASSERT_EQ(run_command(c, 120, r, o), 0);
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 148);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(slurp("stderr.txt").find("did you mean '--hypervisor'?"), string::npos);
}

}  // namespace
