// SPDX-License-Identifier: Apache-2.0
// The QEMU controller in a temporary slot: qemu-img answered in memory, the
// launcher starting a stand-in process and a QMP peer in its place, a fast clock.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "qemu/qmp_peer.h"
#include "qemu_vm.h"
#include "test_files.h"
#include "util.h"
#include "vmherd/driver_fakes.h"

namespace qemutest {

using testfiles::slurp;
using testfiles::spit;

// qemu-img and --version as QEMU answers them; convert copies its source, create
// makes its file.
class FakeRunner : public COMMAND_RUNNER {
public:
    std::vector<Command> runs;
    std::string fail_word;  // a run whose arguments hold this exits 1
    RUN_RESULT run(const Command& c, double) override {
        runs.push_back(c);
        RUN_RESULT r;
        r.outcome = RUN_OUTCOME::EXITED;
        r.exit_status = 0;
        auto a = c.argv();
        if (!fail_word.empty() && c.rendered().find(fail_word) != std::string::npos) {
            r.exit_status = 1;
            r.output = "qemu-img: Could not open '" + a.back() + "': No such file or directory";
            return r;
        }
        if (a.size() > 1 && a[1] == "--version") r.output = "QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)\n";
        if (a.size() > 1 && a[1] == "create") spit(a.back(), "an overlay");
        if (a.size() > 1 && a[1] == "convert") {
            std::error_code ec;
            std::filesystem::copy_file(a[a.size() - 2], a.back(), ec);
            if (ec) r.exit_status = 1;
        }
        return r;
    }
    size_t count(const std::string& word) const {
        size_t n = 0;
        for (const auto& c : runs) n += c.rendered().find(word) != std::string::npos;
        return n;
    }
};

// Starts a process that stands for QEMU (it names the machine folder on its
// command line, as QEMU does) and the QMP peer on the machine's socket.
class FakeLauncher : public qemu::MACHINE_LAUNCHER {
public:
    std::vector<Command> launches;
    std::string fail_text;  // written to the log, and the launch exits 1
    bool fails_after_ready = false;
    std::unique_ptr<qmptest::QmpPeer> peer;
    ChildProcess machine;
    ChildProcess helper;  // the network helper, when one is launched
    bool helper_fails = false;  // it exits 1 as passt does on a host without a network

    // The first match wins. The bound i + 1 keeps an option in last place from reading past the
    // end; it yields an empty string.
    static std::string value_after(const Command& c, const std::string& opt) {
        auto a = c.argv();
        for (size_t i = 0; i + 1 < a.size(); i++)
            if (a[i] == opt) return a[i + 1];
        return "";
    }

    // Runs first at every launch: what else happens on the host as QEMU starts.
    std::function<void(const Command&)> on_launch;

    RUN_RESULT launch(const Command& c, const std::string& log_path, const std::string&, double) override {
        launches.push_back(c);
        if (on_launch) on_launch(c);
        RUN_RESULT r;
        r.outcome = RUN_OUTCOME::EXITED;
        std::string pidfile = value_after(c, "-pidfile");
        if (!fail_text.empty()) {
            std::ofstream(log_path, std::ios::app) << fail_text << "\n";
            r.exit_status = 1;
            // Or it wrote its pid file and ended before its monitor answered.
            if (fails_after_ready) {
                spit(pidfile, "999999999\n");
                r.exit_status = 0;
            }
            return r;
        }
        if (c.argv()[0].find("passt") != std::string::npos) return launch_helper(c);
        std::string folder = pidfile.substr(0, pidfile.rfind('/'));
        std::string qmp = value_after(c, "-qmp");
        qmp = qmp.substr(5, qmp.find(',') - 5);
        spit(folder + "/serial.log", slurp(folder + "/serial.log"));
        Command stand_in("tail");
        stand_in.args({"-f", folder + "/serial.log"});
        SpawnOptions o;
        o.capture_output = false;
        o.output_file = "/dev/null";  // the console is the test's to read
        if (machine.spawn(stand_in, o) != 0) {
            r.exit_status = 1;
            return r;
        }
        // QEMU writes its pid file itself, once it runs: wait for the exec likewise.
        for (int i = 0; i < 400; i++) {
            if (slurp("/proc/" + std::to_string(machine.pid()) + "/cmdline").find(folder) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        spit(pidfile, std::to_string(machine.pid()) + "\n");
        peer.reset();
        peer = std::make_unique<qmptest::QmpPeer>(qmp);
        bool paused = false;
        for (const auto& a : c.argv()) paused |= a == "-S";
        peer->set_status(paused ? "prelaunch" : "running");
        peer->on_quit = [this] { end_machine(); };
        r.exit_status = 0;
        return r;
    }
    // Stands for passt: a process naming the machine folder, its pid in the pid file.
    RUN_RESULT launch_helper(const Command& c) {
        RUN_RESULT r;
        r.outcome = RUN_OUTCOME::EXITED;
        r.exit_status = 1;
        if (helper_fails) return r;
        std::string log = value_after(c, "--log-file");
        spit(log, "");
        Command stand_in("tail");
        stand_in.args({"-f", log});
        SpawnOptions o;
        o.capture_output = false;
        if (helper.running()) helper.kill_and_reap();
        r.exit_status = helper.spawn(stand_in, o) == 0 ? 0 : 1;
        for (int i = 0; i < 400 && r.exit_status == 0; i++) {
            if (slurp("/proc/" + std::to_string(helper.pid()) + "/cmdline").find(log) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (r.exit_status == 0) spit(value_after(c, "--pid"), std::to_string(helper.pid()) + "\n");
        return r;
    }
    void end_machine() {
        if (machine.running()) machine.kill_and_reap();
    }
    ~FakeLauncher() override {
        peer.reset();
        end_machine();
        if (helper.running()) helper.kill_and_reap();
    }
};

// Time fifty times faster than real, keeping the longest single sleep asked for;
// for a while a test may put another clock in its place.
class FastClock : public ORVEX_CLOCK {
public:
    double now() override { return current().now(); }
    void sleep(double seconds) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            longest_ = std::max(longest_, seconds);
        }
        current().sleep(seconds);
    }
    // nullptr: the fast time again.
    void stand_in(ORVEX_CLOCK* other) { other_ = other; }
    double longest_sleep() {
        std::lock_guard<std::mutex> g(mu_);
        return longest_;
    }
    void forget_sleeps() {
        std::lock_guard<std::mutex> g(mu_);
        longest_ = 0;
    }

private:
    ORVEX_CLOCK& current() {
        ORVEX_CLOCK* o = other_;
        return o ? *o : inner_;
    }
    ORVEX_SCALED_CLOCK inner_{50};
    std::atomic<ORVEX_CLOCK*> other_{nullptr};
    std::mutex mu_;
    double longest_ = 0;
};

class QemuFixture : public ::testing::Test {
protected:
    testfiles::WorkDir dir{"qemu_test"};
    std::string slot;
    FastClock clock;
    drivertest::FakeRuntime rt;
    FakeRunner runner;
    FakeLauncher launcher;
    qemu::UNIX_QMP_CONNECTOR connector{clock};
    // Declared last, so it is destroyed before the fakes it was built with.
    std::unique_ptr<qemu::QEMU_VM> vm;

    qemu::QEMU_SETTINGS settings() const {
        qemu::QEMU_SETTINGS s;
        s.qemu_dir = slot + "/qemubin";
        s.cgroup_root = slot + "/cgroup";
        s.kvm_device = slot + "/no-kvm";
        s.cpuinfo = slot + "/cpuinfo";
        s.base_cache_dir = slot + "/bases";
        return s;
    }

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        slot = dir.path();
        ASSERT_TRUE(dir.enter());
        std::filesystem::create_directories(slot + "/qemubin");
        std::filesystem::create_directories(slot + "/shared");
        for (const char* p : {"qemu-system-x86_64", "qemu-img", "passt"}) {
            spit(slot + "/qemubin/" + p, "");
            chmod((slot + "/qemubin/" + p).c_str(), 0755);
        }
        spit(slot + "/cpuinfo", "processor\t: 0\nflags\t\t: fpu sse2 hypervisor\n");
        spit(slot + "/vm_image.vdi", "a disk");
        rt.next_init_data.slot = 3;
        snprintf(rt.next_init_data.project_dir, sizeof rt.next_init_data.project_dir, "%s/project",
                 slot.c_str());
        vm = make_vm();
    }

    std::unique_ptr<qemu::QEMU_VM> make_vm() {
        auto v = std::make_unique<qemu::QEMU_VM>(rt, settings(), runner, launcher, connector, clock);
        v->vm_master_name = "orvex_0123456789abcdef";
        v->vm_cpu_count = "2";
        v->job.memory_size_mb = 256;
        v->image_filename = "vm_image.vdi";
        v->job.enable_shared_directory = true;
        return v;
    }

    void TearDown() override {
        vm.reset();
        launcher.peer.reset();
        launcher.end_machine();
        EXPECT_TRUE(dir.leave());
    }

    // initialize + create_vm + start, each expected to succeed.
    void bring_up(qemu::QEMU_VM& v) {
        ASSERT_EQ(v.initialize(), 0);
        ASSERT_EQ(v.create_vm(), 0);
        ASSERT_EQ(v.start(), 0);
        ASSERT_EQ(v.poll(false).code, 0);
        ASSERT_TRUE(v.online);
    }

    // The name repeats vm_master_name from make_vm(), and the two must change together.
    std::string folder(const std::string& file = "") const {
        return slot + "/orvex_0123456789abcdef" + (file.empty() ? "" : "/" + file);
    }
    // Valid only after a launch that got as far as making a peer. The next launch replaces the
    // peer, so a reference must not be kept across it.
    qmptest::QmpPeer& peer() { return *launcher.peer; }
    // Every argument of the machine's command line, joined by blanks.
    static std::string joined(const std::vector<std::string>& v) {
        std::string s;
        for (const auto& a : v) s += a + " ";
        return s;
    }
};

// Captures what the controller logs while `f` runs.
template <class F>
std::string logged(F f) {
    // GoogleTest allows one stderr capture at a time, so calls of logged() must not be nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

inline bool has(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}
inline size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

}  // namespace qemutest
