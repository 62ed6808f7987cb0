// SPDX-License-Identifier: Apache-2.0
// Machines that fail to launch, never come online, or go down while the job runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Action;
using clientsim::Outcome;
using clientsim::ScriptStep;

namespace {

// Faults injected into the hypervisor or steps in the guest script make a machine fail at a chosen
// point, and tables state how the task must end. Launch failures go through run_each, failures of
// a running machine through the loop at the end, and both hand their results to check. A run ends
// in one of two ways: a finish with a code, or a temporary exit with a reason. The number of
// machines left tells whether the driver cleaned up or kept the machine for a later attempt.
class MachineFailures : public E2E {};

// Either the code or the reason counts, depending on the finish flag; the other one is a
// placeholder that check does not look at.
struct Expect {
    bool finish;          // finish with `code`, else a temporary exit of 86400 s with `reason`
    int code;
    const char* reason;
    const char* log_line;
    int machines_left;    // -1: not checked
    bool dump;            // the hypervisor's logs are copied into the task's log
};

void check(const clientsim::RunResult& r, const Expect& x, const std::string& log, size_t machines) {
    if (x.finish) {
        EXPECT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_files.finish_status, x.code);
        // A process's exit status keeps only the low byte, so a code of -148 shows as 108 and -108
        // as 148, while 194 and 205 are unchanged. The finish file above carries the full value.
        EXPECT_EQ(r.exit_status, x.code & 0xff);
    } else {
        EXPECT_EQ(r.outcome, Outcome::temporary_exit);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.exit_files.temporary_delay, 86400);
        EXPECT_EQ(r.exit_files.temporary_reason, x.reason);
        EXPECT_FALSE(r.exit_files.temporary_notice);
    }
    EXPECT_TRUE(contains(log, x.log_line)) << log;
    if (x.machines_left >= 0) { EXPECT_EQ(machines, static_cast<size_t>(x.machines_left)); }
    // This is compared in both directions, so a dump that is not expected fails as well as one
    // that is missing.
    EXPECT_EQ(contains(log, "    Hypervisor System Log:"), x.dump);
}

struct LaunchCase {
    const char* name;
    const char* faults;
    const char* os_name;          // empty: the usual 32-bit guest
    std::vector<std::string> args;
    double recorded_cpu;          // > 0: a checkpoint file asks for a restore
    bool quit_early;
    Expect x;
};

class LaunchFailures : public E2E {
protected:
    void run_each(const LaunchCase* cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const LaunchCase& c = cases[i];
            SCOPED_TRACE(c.name);
            fresh_scenario();
            use_scale(100);
            JobSpec j;
            if (*c.os_name) j.extra = std::string("  <os_name>") + c.os_name + "</os_name>\n";
            job(j);
            guest("sleep 3600\n");
            faults(c.faults);
            auto o = options(c.args);
            if (c.quit_early) o.script = {ScriptStep::control(1, Action::quit)};
            clientsim::ClientSim sim(o);
            std::string err;
            // A failed ASSERT returns from run_each, so the remaining rows are skipped. The
            // EXPECTs in check let the loop go on.
            ASSERT_EQ(sim.prepare(err), 0) << err;
            // The checkpoint must be written between prepare and run, so that the driver finds it
            // at its start. A value of 5 is written as 5.000000, next to a fixed elapsed time of
            // 100 s.
            if (c.recorded_cpu > 0) {
                char text[512];
                snprintf(text, sizeof text,
                         "<vbox_checkpoint>\n    <elapsed_time>100.000000</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
                         "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
                         "</vbox_checkpoint>\n",
                         c.recorded_cpu);
                spit(slot + "/vbox_checkpoint.xml", text);
            }
            auto r = sim.run();
            std::string l = log();
            check(r, c.x, l, machines().size());
            // The quit request arrives 1 s into the run, and the machine must then never be
            // started.
            if (c.quit_early) { EXPECT_EQ(tool_runs_matching("startvm"), 0u); }
            // Every finish path records the progress it started from.
            if (c.x.finish) { EXPECT_GE(checkpoint_value("elapsed_time"), 0); }
            // A restore that fails must not lose the CPU time already recorded: the 5 written
            // above has to be read back as 5.
            if (c.x.finish && c.recorded_cpu > 0) { EXPECT_EQ(checkpoint_value("cpu_time"), c.recorded_cpu); }
        }
    }
};

TEST_F(LaunchFailures, ResultsOfTheLaunchEndAsTheirTableSays) {
    const char* cleaned = "VM environment needed to be cleaned up.";
    // The rows cover a start that fails, a restore that fails, a configuration that is refused, a
    // quit and a run that only registers the machine. The failed restore is the only one of the
    // first four that finishes the task; the others may be tried again later.
    const LaunchCase cases[] = {
        {"session locked", "fail 0x80bb0007 startvm *\n", "", {}, 0, false,
         {false, 0, cleaned, "   NOTE: VM session lock error encountered.\n", 1, false}},
        {"service crashed during restore", "fail RPC_S_SERVER_UNAVAILABLE snapshot * restorecurrent\n", "", {}, 5,
         false,
         {true, -148, "", "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n",
          1, false}},
        {"64-bit guest without acceleration", "", "Ubuntu_64", {}, 0, false,
         {false, 0, "Please upgrade ORVEX to the latest version.",
          "ERROR: Invalid configuration.  VM type requires acceleration but the current", -1, false}},
        {"quit before the start", "", "", {}, 0, true,
         {false, 0, cleaned, "    This is a temporary problem and so this job will be rescheduled for another time.\n",
          1, false}},
        {"register only", "", "", {"--register_only"}, 0, false, {true, -108, "", "Hypervisor System Log:", 0, true}},
    };
    run_each(cases, std::size(cases));
}

TEST_F(LaunchFailures, MachineNotOnlineEndsAsItsTableSays) {
    // Acceleration that is disabled or not supported finishes the task and removes the machine.
    // Acceleration held by another hypervisor, or a lack of memory, can pass, so those rows expect
    // a temporary exit with the machine still registered.
    const LaunchCase cases[] = {
        {"acceleration disabled", "hwvirt disabled\n", "", {}, 0, false,
         {true, -148, "", "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", 0, false}},
        {"acceleration not supported", "hwvirt unsupported\n", "", {}, 0, false,
         {true, -148, "", "but your processor does not support the required feature.", 0, false}},
        {"acceleration in use", "hwvirt inuse\n", "", {}, 0, false,
         {false, 0, "Forign VM Hypervisor locked hardware acceleration features.",
          "another hypervisor has locked the hardware acceleration", 1, false}},
        {"host out of memory at start", "hwvirt nomem\n", "", {}, 0, false,
         {false, 0, "VM Hypervisor was unable to allocate enough memory to start VM.",
          "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n", 1, false}},
    };
    run_each(cases, std::size(cases));
}

TEST_F(MachineFailures, NeverOnlineDumpsTheHypervisorLogs) {
    use_scale(100);
    job(JobSpec{});
    guest("sleep 3600\n");
    // The machine goes down at once, before the driver ever sees it up, and the
    // log names no known cause.
    faults("vboxlog Power-on self test halted @0 then poweroff\n");
    auto r = run();
    check(r, {false, 0, "VM Hypervisor failed to enter an online state in a timely fashion.",
              "   NOTE: VM failed to enter an online state within the timeout period.\n", 1, true},
          log(), machines().size());
    EXPECT_TRUE(in_order(log(), {"NOTE: VM failed to enter an online state", "VM Execution Log:",
                                 "Power-on self test halted"}));
    // The wait lasts 300 s of the task's time.
    const auto* end = last_event(r, "exit");
    ASSERT_NE(end, nullptr);
    // The machine was down from the start, so reaching 300 shows that the driver waits out the
    // whole timeout and does not give up at the first sight of a stopped machine.
    EXPECT_GE(end->t, 300);
}

TEST_F(MachineFailures, AlreadyRunningAndUnstoppable) {
    job(JobSpec{});
    guest("heartbeat every 10\nsleep 3600\n");
    // A first execution dies (killed by the client) and leaves its machine running.
    auto o = options();
    o.timeout = 0;
    clientsim::RunResult first;
    // The run blocks until its driver ends, so it needs its own thread while this one watches for
    // the machine and then asks for the stop.
    std::thread t([&] { first = run(o); });
    const bool up = eventually([&] {
        auto m = machines();
        return m.size() == 1 && m[0].get("state") == "running";
    }, kStuck);
    clientsim::ClientSim::request_stop();
    t.join();
    // This is asserted only after the join, because leaving the test with a joinable thread would
    // terminate the whole program.
    ASSERT_TRUE(up);
    ASSERT_EQ(first.outcome, Outcome::stopped);
    ASSERT_EQ(machines().size(), 1u);
    ASSERT_EQ(machines()[0].get("state"), "running");
    // The next one can neither power it off nor find its process to kill.
    faults("fail 0x80bb0007 controlvm * poweroff\n");
    // The lines with the process ID are taken out of each VBox.log in the slot. Files are
    // rewritten in place and none is added or removed, so the directory walk is not disturbed.
    for (const auto& e : std::filesystem::recursive_directory_iterator(slot)) {
        if (e.path().filename() != "VBox.log") continue;
        std::string kept;
        for (const auto& line : lines_of(slurp(e.path().string())))
            if (!contains(line, "Process ID:")) kept += line + "\n";
        spit(e.path().string(), kept);
    }
    // There is no fresh_scenario before this run: it has to meet the same slot and the machine
    // that the first one left running.
    auto r = run();
    check(r, {false, 0, "VM environment needed to be cleaned up.", "   NOTE: VM was already running.\n", 1, false},
          log(), machines().size());
}

struct LoopCase {
    const char* name;
    const char* scenario;
    const char* faults;
    double job_duration;
    Expect x;
};

TEST_F(MachineFailures, MachineGoingDownWhileTheJobRuns) {
    // The same power-off has two meanings: without a duration it is the guest's normal end and
    // gives 0, but before a duration of 3600 s it is premature and gives 194. A crash gives 194
    // even without a duration. Both memory rows keep the machine, but only the guest's own
    // shortage finishes the task, with 205.
    const LoopCase cases[] = {
        {"powers off, no duration", "await go\npoweroff\n", "", 0, {true, 0, "", "Virtual machine exited.", 0, false}},
        {"powers off before the duration", "await go\npoweroff\n", "", 3600,
         {true, 194, "", "VM Premature Shutdown Detected.", 0, true}},
        {"crashes", "await go\ncrash\n", "", 0, {true, 194, "", "VM Premature Shutdown Detected.", 0, true}},
        {"guest out of memory", "await go\noom\nsleep 3600\n", "", 0,
         {true, 205, "", "ERROR: VM reports there is not enough memory to finish the task.", 1, true}},
        {"host out of memory", "sleep 3600\n", "vboxlog VERR_NO_MEMORY @30 then aborted\n", 0,
         {false, 0, "VM Hypervisor was unable to allocate enough memory.",
          "NOTE: VirtualBox has failed to allocate enough memory to continue.", 1, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_scenario();
        JobSpec j;
        j.job_duration = c.job_duration;
        job(j);
        guest(std::string("heartbeat every 10\n") + c.scenario);
        faults(c.faults);
        // The guest goes down once the loop watches it: a loaded host may still be
        // launching the machine after any fixed time.
        auto r = contains(c.scenario, "await go") ? run_releasing_guest(options()) : run();
        check(r, c.x, log(), machines().size());
        EXPECT_TRUE(machine_processes().empty());
        // A machine that is kept must still be stopped, or the next attempt would find it already
        // running.
        if (c.x.machines_left == 1) { EXPECT_NE(machines()[0].get("state"), "running"); }
    }
}

}  // namespace
