// SPDX-License-Identifier: Apache-2.0
// A scripted controller, a recording runtime and a slot fixture for the job
// driver's tests: every call the driver makes is recorded in order.
#pragma once

#include "fake_runtime.h"
#include "test_files.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "guest_files.h"
#include "slot_file_names.h"
#include "util.h"
#include "vmherd.h"

namespace drivertest {

using testfiles::slurp;

// Test doubles here let a test script what the controller answers and then check which operations
// the driver asked for. DriverFixture puts a FakeVM and a FakeRuntime into a fresh working
// directory and installs a manual clock. The test sets result codes, flags or hooks on them, runs
// driver code, then examines the recorded calls. Log text goes another way: capture() must come
// before the code that logs, and captured() afterwards returns the messages without their
// prefixes. The clock and working directory are process-wide, so the teardown puts both back.
inline void write_text(const std::string& path, const std::string& text) {
    auto parent = std::filesystem::path(path).parent_path();
    // A bare name such as "a.txt" has an empty parent path, which create_directories cannot make.
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v) {
        if (x == s) return true;
    }
    return false;
}

// The message parts of captured vboxlog_msg lines ("DATE TIME (PID): MSG").
inline std::string log_messages(const std::string& captured) {
    std::string out;
    std::stringstream ss(captured);
    std::string line;
    while (std::getline(ss, line)) {
        // The cut is at the first "): ", so "D T (42): a): b" becomes "a): b". Lines without a
        // prefix are kept whole, and every line comes out ending in a newline.
        auto p = line.find("): ");
        out += (p == std::string::npos ? line : line.substr(p + 3)) + "\n";
    }
    return out;
}

class FakeVM : public MACHINE {
public:
    // The driver takes its runtime apart from the controller; a fake controller
    // needs one only for the scratch directory.
    explicit FakeVM(VMHERD_RUNTIME& rt = idle_runtime()) : rt(rt) {}
    VMHERD_RUNTIME& rt;
    std::vector<std::string> calls;
    int initialize_rc = 0;
    bool system_ready = true;
    std::string system_ready_message;
    std::string version, version_display;
    MACHINE_RESULT run_rc;
    MACHINE_RESULT poll_rc;
    MACHINE_RESULT pause_rc;
    MACHINE_RESULT resume_rc;
    MACHINE_RESULT snapshot_rc;
    unsigned long exit_code_value = 0;
    double cpu_time = 0;
    double net_sent = 0, net_received = 0;
    MACHINE_RESULT net_rc;
    MACHINE_DIAGNOSIS found;
    // Runs at each poll; may change online/suspended or advance the clock.
    std::function<void(FakeVM&)> on_poll;
    // Runs at each recorded call, before it takes effect.
    std::function<void(const std::string&)> on_call;
    int registered_rc = 0;  // is_registered()
    std::vector<std::string> floppy_texts;

    // The hook sees calls without the current entry. Overrides note first and read their result
    // fields afterwards, so a hook that sets pause_rc on "pause" changes that same call.
    void note(const std::string& s) {
        if (on_call) on_call(s);
        calls.push_back(s);
    }
    // Compares whole entries: count("run") leaves out "run(restore)".
    int count(const std::string& s) const {
        int n = 0;
        for (const auto& c : calls) n += c == s;
        return n;
    }

    int initialize() override {
        note("initialize");
        return initialize_rc;
    }
    std::string hypervisor_version() const override { return version; }
    std::string hypervisor_display() const override { return version_display; }
    bool get_scratch_directory(std::string& dir) override {
        APP_INIT_DATA aid;
        rt.get_init_data(aid);
        dir = std::string(aid.project_dir) + "/scratch";
        return true;
    }
    bool get_slot_directory(std::string& dir) override {
        char buf[4096];
        dir = getcwd(buf, sizeof buf) ? buf : "";
        return !dir.empty();
    }
    MACHINE_RESULT poll(bool log_state) override {
        note(log_state ? "poll(true)" : "poll(false)");
        if (on_poll) on_poll(*this);
        return poll_rc;
    }
    int stop() override {
        note("stop");
        return 0;
    }
    int poweroff() override {
        note("poweroff");
        return 0;
    }
    MACHINE_RESULT pause() override {
        note("pause");
        if (pause_rc.is_ok()) suspended = true;
        return pause_rc;
    }
    MACHINE_RESULT resume() override {
        note("resume");
        if (resume_rc.is_ok()) suspended = false;
        return resume_rc;
    }
    MACHINE_RESULT create_snapshot(double elapsed) override {
        note("snapshot(" + std::to_string(static_cast<long>(elapsed)) + ")");
        return snapshot_rc;
    }
    MACHINE_RESULT run(bool restore) override {
        note(restore ? "run(restore)" : "run");
        return run_rc;
    }
    void cleanup() override { note("cleanup"); }
    void dump_hypervisor_logs(bool errors) override {
        note(errors ? "dump_logs(true)" : "dump_logs(false)");
    }
    int is_registered() override { return registered_rc; }
    bool is_system_ready(std::string& message) override {
        note("is_system_ready");
        message = system_ready_message;
        return system_ready;
    }
    MACHINE_DIAGNOSIS diagnose() override { return found; }
    MACHINE_RESULT get_vm_network_bytes_sent(double& b) override {
        note("net_sent");
        b = net_sent;
        return net_rc;
    }
    MACHINE_RESULT get_vm_network_bytes_received(double& b) override {
        note("net_received");
        b = net_received;
        return net_rc;
    }
    MACHINE_RESULT get_vm_exit_code(unsigned long& code) override {
        code = exit_code_value;
        return MACHINE_RESULT::ok();
    }
    double get_vm_cpu_time() override {
        note("cpu_time");
        return cpu_time;
    }
    int set_network_access(bool enabled) override {
        note(enabled ? "network(on)" : "network(off)");
        network_suspended = !enabled;
        return 0;
    }
    int set_cpu_usage(int percent) override {
        note("cpu_usage(" + std::to_string(percent) + ")");
        return 0;
    }
    MACHINE_RESULT set_network_usage(int kb) override {
        note("network_usage(" + std::to_string(kb) + ")");
        return MACHINE_RESULT::ok();
    }
    int write_floppy(std::string& data) override {
        note("write_floppy");
        floppy_texts.push_back(data);
        return 0;
    }
    void lower_vm_process_priority() override { note("lower_priority"); }
    void reset_vm_process_priority() override { note("reset_priority"); }
    // The guard's side: the driver only hands the words on; the guard's own tests
    // use the shared controller.
    std::vector<std::string> guard_identity() override {
        note("guard_identity");
        return {"name=" + vm_master_name};
    }
    bool adopt_guard_identity(const std::vector<std::string>&) override {
        ADD_FAILURE() << "the driver adopted a guard identity";
        return false;
    }
    std::string guard_home() const override {
        ADD_FAILURE() << "the driver asked for the guard's home";
        return "";
    }
    bool is_vm_machine_configuration_available() override {
        ADD_FAILURE() << "the driver asked for the machine's settings";
        return false;
    }
    int remove_orphaned_machine() override {
        ADD_FAILURE() << "the driver removed an orphaned machine";
        return 0;
    }
};

// A fresh slot as the working directory, a manual clock and the runtime's init data.
class DriverFixture : public ::testing::Test {
public:
    // Members are destroyed in reverse order, so the directory goes last. rt must stay ahead of
    // vm, whose constructor takes it by reference.
    testfiles::WorkDir dir{"vmherd_driver"};
    std::string slot;
    ORVEX_MANUAL_CLOCK clock{1.7e9};
    FakeRuntime rt;
    FakeVM vm{rt};
    VMHERD_STATE st;

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        slot = dir.path();
        // Must precede the relative "shared" below, which would otherwise be created in the
        // directory the tests were started from.
        ASSERT_TRUE(dir.enter());
        // Installs a pointer to a member of this fixture, so TearDown() has to clear it before the
        // object dies.
        orvex_set_clock(&clock);
        rt.next_init_data.clear();
        snprintf(rt.next_init_data.project_dir, sizeof(rt.next_init_data.project_dir),
                 "%s/project", slot.c_str());
        // The driver state starts with the same data that the runtime hands out on a re-read, so a
        // test sees a difference only after changing next_init_data.
        st.aid = rt.next_init_data;
        std::filesystem::create_directories("shared");
        forget_guest_file_notes();
    }

    void TearDown() override {
        // Comes before the assertion, which returns on failure and would leave the clock pointer
        // dangling for the next test.
        orvex_set_clock(nullptr);
        ASSERT_TRUE(dir.leave());
    }

    void capture() { testing::internal::CaptureStderr(); }
    // Ends the capture, so each call needs its own capture() first.
    std::string captured() { return log_messages(testing::internal::GetCapturedStderr()); }
};

}  // namespace drivertest
