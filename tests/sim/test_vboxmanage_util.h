// SPDX-License-Identifier: Apache-2.0
// Runs the built VirtualBox stand-in as a process in a private VBOX_USER_HOME.
#pragma once

#include "test_files.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Each run() call spawns one command, collects its output and reaps it before returning, so a test
// sees finished commands in order. Home first makes a scratch root holding a user home and a slot
// folder; make_vm() then registers a machine there through a chain of run() calls. After that
// info() and state() ask the command again for live values, while vm_log() and vm_pid() read the
// log file under the slot. State passes between commands through those folders, so one Home must
// outlive every command that shares a machine.
extern char** environ;

namespace vbmtest {

using testfiles::alive;
using testfiles::eventually;
using testfiles::exists;
using testfiles::proc_state;
using testfiles::slurp;
using testfiles::spit;

struct Result {
    int status = -1;  // exit code, or -1 when killed / not started
    std::string out, err;
};

inline void real_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class Home {
    // Removed last; with the state folder goes any machine process left behind.
    testfiles::TempDir dir_{"vbmtest"};

public:
    Home() : root(dir_.path()), home(root + "/home"), slot(root + "/slot") {
        // A constructor cannot use ASSERT_, which returns a value expression, so this pairs
        // EXPECT_ with a plain return. Without the return an empty root would turn the paths into
        // "/home" and "/slot".
        EXPECT_FALSE(root.empty());
        if (root.empty()) return;
        mkdir(home.c_str(), 0775);
        mkdir(slot.c_str(), 0775);
        mkdir((slot + "/shared").c_str(), 0775);
    }

    // Initialised in declaration order after dir_: root comes from dir_, then home and slot from
    // root. Reordering them would read strings not yet constructed.
    std::string root, home, slot;
    // Entries replace inherited variables of the same name in each later run(), so a test can
    // change them between commands.
    std::map<std::string, std::string> env = {{"ORVEX_TEST_CLOCK_SCALE", "20"}};

    std::string sim() const { return home + "/sim"; }
    void faults(const std::string& text) const {
        // The result is ignored because the folder may already exist; a second call simply
        // replaces the earlier fault text.
        mkdir(sim().c_str(), 0775);
        spit(sim() + "/faults", text);
    }

    // Runs VBoxManage -q ARGS; `timeout` in real seconds kills it (status -1).
    Result run(const std::vector<std::string>& args, double timeout = 30) const {
        Result r;
        std::vector<std::string> argv_s = {std::string(ORVEX_BIN_DIR) + "/VBoxManage", "-q"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into argv_s, which must not grow or change from here until the spawn.
        // The same holds for env_s and envp below.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; e++) {
            std::string kv = *e;
            std::string k = kv.substr(0, kv.find('='));
            // Dropping inherited copies leaves one definition of each name set here.
            // ORVEX_TEST_CLOCK_START reaches the child only if the test puts it in env.
            if (k == "VBOX_USER_HOME" || env.count(k) || k == "ORVEX_TEST_CLOCK_START") continue;
            env_s.push_back(kv);
        }
        env_s.push_back("VBOX_USER_HOME=" + home);
        for (const auto& kv : env) env_s.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        int po[2], pe[2];
        // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2
        // lose that flag and survive.
        if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) return r;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, po[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, slot.c_str());
        pid_t pid = -1;
        int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write ends, or the reads below would never see end of file and
        // each run would last until the timeout.
        close(po[1]);
        close(pe[1]);
        if (e != 0) {
            close(po[0]);
            close(pe[0]);
            return r;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        bool killed = false;
        struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
        int open_fds = 2;
        // Both pipes are drained together, so a child filling one cannot block while the parent
        // waits on the other. The loop ends when both reach end of file, which also needs any
        // descendant that inherited them to close its copies.
        while (open_fds > 0) {
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (ms <= 0) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            // An interrupted poll goes round again with the remaining time worked out afresh.
            if (poll(fds, 2, ms) < 0) continue;
            for (int i = 0; i < 2; i++) {
                // poll() ignores an entry with fd -1. POLLHUP must be accepted too: a closed,
                // empty pipe may report only that, and the read is what finds the end.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open_fds--;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) close(f.fd);
        int st = 0;
        waitpid(pid, &st, 0);
        // A normal exit with code 3 gives 3, while death by any signal gives -1, as a timeout
        // does.
        r.status = !killed && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // Creates a registered machine with the scenario on port 0 and the "shared" folder.
    void make_vm(const std::string& name, const std::string& scenario, bool floppy = false) const {
        spit(slot + "/" + name + ".vdi", scenario);
        // A failed ASSERT_ leaves only make_vm(), not the calling test. The order matters: the
        // machine must be registered before the controller is added, and the controller before a
        // medium is attached.
        ASSERT_EQ(run({"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64", "--register"}).status, 0);
        ASSERT_EQ(run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"})
                      .status,
                  0);
        ASSERT_EQ(run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                       "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + name + ".vdi"})
                      .status,
                  0);
        ASSERT_EQ(run({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot + "/shared"}).status, 0);
        if (floppy) {
            std::string img(28672, '\0');
            spit(slot + "/floppy.img", img);
            ASSERT_EQ(run({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
            ASSERT_EQ(run({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                           "--medium", slot + "/floppy.img"})
                          .status,
                      0);
        }
    }

    // The value of KEY="..." (or KEY=N) in machine-readable info.
    std::string info(const std::string& name, const std::string& key) const {
        Result r = run({"showvminfo", name, "--machinereadable"});
        // The newline and "=" anchor the whole key: "VMState" matches neither "OldVMState=" nor
        // "VMStateChangeTime=". The newline put before the output lets its first line match too.
        std::string needle = "\n" + key + "=";
        std::string text = "\n" + r.out;
        size_t p = text.find(needle);
        if (p == std::string::npos) return "";
        p += needle.size();
        size_t e = text.find('\n', p);
        std::string v = text.substr(p, e - p);
        // VMState="running" yields running, and an unquoted number stays as it is. An empty quoted
        // value looks the same as a missing key.
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }

    std::string state(const std::string& name) const { return info(name, "VMState"); }

    std::string vm_log(const std::string& name) const { return slurp(slot + "/" + name + "/Logs/VBox.log"); }

    pid_t vm_pid(const std::string& name) const {
        std::string log = vm_log(name);
        size_t p = log.find("Process ID: ");
        // The 12 skips the length of "Process ID: ", and atol stops at the first non-digit. Check
        // for 0 before signalling, since kill() takes pid 0 as the caller's own process group.
        return p == std::string::npos ? 0 : static_cast<pid_t>(atol(log.c_str() + p + 12));
    }
};

}  // namespace vbmtest
