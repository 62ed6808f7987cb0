// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "driver_fakes.h"
#include "error_numbers.h"
#include "vboxcheckpoint.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;
using std::vector;
using Kind = EXIT_DECISION::Kind;

namespace {

// The outcome is what the loop acts on; the code is only carried along, as
// PauseAndResumeBranchOnTheOutcomeNotTheCode checks. The literal is above the largest int, hence
// the cast.
const MACHINE_RESULT LOCKED =
    MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, static_cast<int>(0x80BB0007u));
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

// Drives loop_pass by hand, one pass at a time, on a machine that is already online. Unlike the
// launch tests, the log grows over the passes, so a test can count lines over its whole run.
class Loop : public DriverFixture {
public:
    LOOP_STATE ls;
    string log;

    void SetUp() override {
        DriverFixture::SetUp();
        vm.online = true;
        // Takes its starting values from st as it is now. A test that changes such a value
        // afterwards, like starting_cpu_time, has to call loop_init again.
        loop_init(st, ls);
    }
    EXIT_DECISION pass() {
        capture();
        EXIT_DECISION d = loop_pass(vm, rt, st, ls);
        log += captured();
        return d;
    }
    // Runs passes until one ends the process or `n` have run.
    EXIT_DECISION passes(int n) {
        for (int i = 0; i < n; i++) {
            EXIT_DECISION d = pass();
            if (d.ends()) return d;
        }
        return EXIT_DECISION::proceed();
    }
};

// One pass per case, each set up so that a single condition ends the job. The table fixes the
// decision and the exact calls made on the machine, including their order.
TEST_F(Loop, ExitPaths) {
    struct Case {
        const char* label;
        std::function<void(Loop&)> setup;
        Kind kind;
        // Which of the two it is follows from kind: "completion file" finishes with status 4,
        // "temporary-exit file" asks for a delay of 120 seconds.
        int code;  // finish status or delay
        bool has_reason;
        const char* reason;
        vector<string> calls;  // after poll(true)
        // An empty string is found in any log, so cases with "" say nothing about the log.
        const char* log_line;
    };
    const Case cases[] = {
        {"poll fails", [](Loop& t) { t.vm.poll_rc = MACHINE_RESULT::failed(ERR_EXEC); }, Kind::TEMPORARY_EXIT, 86400,
         true, UNMANAGEABLE, {"reset_priority", "poweroff"},
         "ERROR: Vmherd lost communication with VirtualBox, rescheduling task for a later time.\n"},
        {"quit", [](Loop& t) { t.rt.flags.quit_request = 1; }, Kind::TEMPORARY_EXIT, 86400, false,
         "", {"reset_priority", "poweroff"}, ""},
        {"lost client, saved state",
         [](Loop& t) {
             t.rt.flags.no_heartbeat = 1;
             // With saved states enabled the machine is snapshotted and stopped; the "quit" case,
             // without them, just powers it off. The number in snapshot(300) is the elapsed time.
             t.vm.job.enable_vm_savestate_usage = true;
             t.st.elapsed_time = 300;
         },
         Kind::TEMPORARY_EXIT, 86400, false, "", {"reset_priority", "cpu_time", "snapshot(300)", "stop"}, ""},
        {"abort", [](Loop& t) { t.rt.flags.abort_request = 1; }, Kind::FINISH, 194, false, "",
         {"reset_priority", "cleanup", "dump_logs(true)"}, ""},
        {"guest heartbeat missing",
         [](Loop& t) {
             t.vm.job.heartbeat_filename = "hb";
             // The loop state was initialised at elapsed time 0, so 600 makes the first heartbeat
             // check due, and no file "hb" exists.
             t.st.elapsed_time = 600;
         },
         Kind::FINISH, 194, false, "", {"reset_priority", "cleanup", "dump_logs(true)"},
         "VM Heartbeat file specified, but missing.\n"},
        {"completion file",
         [](Loop& t) {
             t.vm.job.completion_trigger_file = "done";
             write_text("shared/done", "4\n");
         },
         Kind::FINISH, 4, false, "", {"reset_priority", "cleanup"},
         "VM Completion File Detected.\n"},
        {"temporary-exit file",
         [](Loop& t) {
             t.vm.job.temporary_exit_trigger_file = "later";
             write_text("shared/later", "120\n");
             // The value returns in the expected call snapshot(9): the elapsed time must be handed
             // to the snapshot before the machine is powered off.
             t.st.elapsed_time = 9;
         },
         Kind::TEMPORARY_EXIT, 120, false, "", {"reset_priority", "cpu_time", "snapshot(9)", "poweroff"},
         "VM Temporary Exit File Detected.\n"},
        {"down, host out of memory",
         [](Loop& t) {
             t.vm.online = false;
             t.vm.found.host_out_of_memory = true;
         },
         Kind::TEMPORARY_EXIT, 86400, true, "VM Hypervisor was unable to allocate enough memory.",
         {"reset_priority", "poweroff"},
         "NOTE: VirtualBox has failed to allocate enough memory to continue.\n  This might be a "
         "temporary problem and so this job will be rescheduled for another time.\n"},
        {"down after crash",
         [](Loop& t) {
             t.vm.online = false;
             t.vm.crashed = true;
             // After a crash the guest's own exit code becomes the job's status.
             t.vm.exit_code_value = 3;
         },
         Kind::FINISH, 3, false, "", {"cleanup", "dump_logs(true)"},
         "VM Premature Shutdown Detected.\n"},
        {"down before duration",
         [](Loop& t) {
             t.vm.online = false;
             t.vm.job.job_duration = 100;
             // Going down at 50 of 100 seconds counts as a premature shutdown with status 194. The
             // "down when done" case sets no duration and finishes with 0.
             t.st.elapsed_time = 50;
         },
         Kind::FINISH, 194, false, "", {"cleanup", "dump_logs(true)"},
         "VM Premature Shutdown Detected.\n"},
        {"down when done", [](Loop& t) { t.vm.online = false; }, Kind::FINISH, 0, false, "",
         {"cleanup", "dump_logs(false)"}, "Virtual machine exited.\n"},
        {"guest out of memory", [](Loop& t) { t.vm.found.guest_job_out_of_memory = true; }, Kind::FINISH, 205, false,
         "", {"reset_priority", "dump_logs(true)", "poweroff"},
         "ERROR: VM reports there is not enough memory to finish the task.\n"},
        {"resume locked",
         [](Loop& t) {
             t.vm.suspended = true;
             t.vm.resume_rc = LOCKED;
         },
         Kind::TEMPORARY_EXIT, 86400, true, UNMANAGEABLE, {"resume", "poweroff"},
         "ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
        {"pause locked",
         [](Loop& t) {
             t.rt.flags.suspended = 1;
             t.vm.pause_rc = LOCKED;
         },
         Kind::TEMPORARY_EXIT, 86400, true, UNMANAGEABLE, {"pause", "poweroff"},
         "ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
        {"snapshot fails",
         [](Loop& t) {
             t.rt.checkpoint_due = true;
             // Lets the due checkpoint happen in this very pass instead of after an interval, so
             // the failing snapshot is reached.
             t.vm.job.disable_automatic_checkpoints = true;
             t.vm.snapshot_rc = MACHINE_RESULT::failed(ERR_EXEC);
             t.st.elapsed_time = 10;
         },
         Kind::TEMPORARY_EXIT, 86400, true, UNMANAGEABLE, {"snapshot(10)", "poweroff"},
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-148)\n"},
        {"duration reached",
         [](Loop& t) {
             t.vm.job.job_duration = 100;
             // Just past the duration of 100, so the pass finishes with success even though the
             // machine is still online.
             t.st.elapsed_time = 100.5;
         },
         Kind::FINISH, 0, false, "", {"cleanup"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fakes are rebuilt in place: each field returns to its default while the object keeps
        // its address, so the fixture's members can go on being used. What SetUp had set is lost,
        // which is why online is set again.
        vm.~FakeVM();
        new (&vm) FakeVM(rt);
        vm.online = true;
        rt.~FakeRuntime();
        new (&rt) FakeRuntime();
        st = VMHERD_STATE();
        std::filesystem::remove("shared/done");
        // Has to run after st is reset and before setup. The heartbeat case depends on this order,
        // as its elapsed time must move on from the loop state's starting point.
        loop_init(st, ls);
        c.setup(*this);
        log.clear();
        EXIT_DECISION d = pass();
        EXPECT_EQ(d.kind, c.kind);
        if (c.kind == Kind::FINISH) {
            EXPECT_EQ(d.code, c.code);
        } else {
            EXPECT_EQ(d.delay, c.code);
            EXPECT_EQ(d.has_reason, c.has_reason);
            EXPECT_EQ(d.reason, c.reason);
            EXPECT_FALSE(d.is_notice);
        }
        vector<string> expected{"poll(true)"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        // Compares the complete list, so a missing, additional or misplaced call fails the case.
        EXPECT_EQ(vm.calls, expected);
        EXPECT_NE(log.find(c.log_line), string::npos) << log;
    }
}

// The pause and resume branches go by the outcome, whatever code a hypervisor gives:
// a QEMU machine that will not stop over QMP reports ERR_EXEC, VirtualBox 0x80BB0007.
TEST_F(Loop, PauseAndResumeBranchOnTheOutcomeNotTheCode) {
    struct Case {
        const char* label;
        bool resuming;
        MACHINE_RESULT result;
        bool ends;
    } cases[] = {
        {"pause busy, VirtualBox's code", false, LOCKED, true},
        {"pause busy, QEMU's code", false,
         MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, ERR_EXEC), true},
        {"pause failed otherwise", false, MACHINE_RESULT::failed(static_cast<int>(0x80BB0007u)),
         false},
        {"resume busy, QEMU's code", true,
         MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, ERR_EXEC), true},
        {"resume failed otherwise", true, MACHINE_RESULT::failed(ERR_EXEC), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vm.~FakeVM();
        new (&vm) FakeVM(rt);
        vm.online = true;
        // The machine's state and the client's wish are set against each other: a suspended
        // machine with no suspension asked for leads to resume, a running one with the flag raised
        // leads to pause. The flag is written both ways because rt is not rebuilt between these
        // cases.
        vm.suspended = c.resuming;
        rt.flags.suspended = c.resuming ? 0 : 1;
        (c.resuming ? vm.resume_rc : vm.pause_rc) = c.result;
        loop_init(st, ls);
        log.clear();
        EXIT_DECISION d = pass();
        const char* word = c.resuming ? "resume" : "pause";
        const string message =
            string("ERROR: VM task failed to ") + word + ", rescheduling task for a later time.\n";
        // Any failure other than a busy session must leave no trace in the decision: no power-off
        // and no message about rescheduling.
        if (!c.ends) {
            EXPECT_FALSE(d.ends());
            EXPECT_EQ(vm.count("poweroff"), 0);
            EXPECT_EQ(log.find(message), string::npos) << log;
            continue;
        }
        EXPECT_EQ(d.kind, Kind::TEMPORARY_EXIT);
        EXPECT_EQ(d.delay, 86400);
        EXPECT_EQ(d.reason, UNMANAGEABLE);
        EXPECT_EQ(vm.calls, (vector<string>{"poll(true)", word, "poweroff"}));
        EXPECT_NE(log.find(message), string::npos) << log;
    }
}

TEST_F(Loop, SavedStateOnQuitRecordsCheckpoint) {
    rt.flags.quit_request = 1;
    vm.job.enable_vm_savestate_usage = true;
    st.elapsed_time = 700;
    // Differs from the elapsed time on purpose of the check below: the checkpoint must hold 700
    // and 650 in their own fields, not one value twice.
    ls.job_cpu_time = 650;
    ASSERT_EQ(pass().kind, Kind::TEMPORARY_EXIT);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 700);
    EXPECT_EQ(cp.cpu_time, 650);
    EXPECT_EQ(rt.calls, vector<string>{"checkpoint_completed"});
}

// The first pass reports 3599/3600 and then counts its second, so the elapsed time reaches the
// duration and the later reports stand at 1, never above it.
TEST_F(Loop, DurationReachedWritesOutputForDataFormat) {
    vm.job.job_duration = 3600;
    vm.job.enable_cern_dataformat = true;
    st.elapsed_time = 3599;
    vector<double> fractions;
    // Ten is only an upper limit; the job has to end within it, and passes() stops at the ending
    // pass.
    EXIT_DECISION d = passes(10);
    for (const auto& r : rt.reports) fractions.push_back(r.fraction);
    EXPECT_EQ(d.kind, Kind::FINISH);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(fractions, (vector<double>{3599.0 / 3600, 1, 1}));
    // This file is expected with enable_cern_dataformat set, as a result for the finished job.
    EXPECT_EQ(slurp("output"), "Work Unit completed!\n");
}

// With no file yet, 0.001 is reported as a placeholder. After that the guest's number is taken,
// and a value above 1, here 3, is cut to 1.
TEST_F(Loop, ProgressFromFileOrPlaceholder) {
    vm.job.fraction_done_filename = "progress";
    passes(2);
    write_text("shared/progress", "0.25\n");
    passes(1);
    write_text("shared/progress", "3\n");
    passes(1);
    ASSERT_EQ(rt.reports.size(), 4u);
    EXPECT_EQ(rt.reports[0].fraction, 0.001);
    EXPECT_EQ(rt.reports[1].fraction, 0.001);
    EXPECT_EQ(rt.reports[2].fraction, 0.25);
    EXPECT_EQ(rt.reports[3].fraction, 1);
}

TEST_F(Loop, ProgressNeverDropsOnAReadThatFindsNoNumber) {
    // The guest rewrites its file; a pass may find it empty, half-written or gone.
    vm.job.fraction_done_filename = "progress";
    // Each step is one pass. Before any number was seen the placeholder 0.001 stands; after
    // "0.417" an empty file repeats 0.417, and after "0.438" so do a blank line and a missing file
    // with 0.438.
    const struct {
        const char* content;  // nullptr: no file
        double reported;
    } steps[] = {
        {"", 0.001},       {"no number yet\n", 0.001}, {"0.417\n", 0.417}, {"", 0.417},
        {"0.438\n", 0.438}, {"\n", 0.438},             {nullptr, 0.438},  {"0.5\n", 0.5},
    };
    for (const auto& s : steps) {
        // An empty string leaves an empty file behind, while nullptr takes the file away; the two
        // are separate cases for the reader.
        if (s.content) write_text("shared/progress", s.content);
        else std::filesystem::remove("shared/progress");
        passes(1);
    }
    // The indexing below needs one report per step, so a wrong count must stop the test here.
    ASSERT_EQ(rt.reports.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(rt.reports[i].fraction, steps[i].reported) << "pass " << i;
    }
}

TEST_F(Loop, CpuTimeEveryTenthPass) {
    st.starting_cpu_time = 100;
    // SetUp has already initialised the loop state with the old starting CPU time, so it is done
    // again for the 100 to count.
    loop_init(st, ls);
    vm.cpu_time = 7;
    vm.job.trickle_trigger_files = {"t"};
    write_text("shared/t", "x");
    passes(9);
    // Reading the CPU time and looking for trickle files share the same rhythm: nothing in nine
    // passes, both in the tenth.
    EXPECT_EQ(vm.count("cpu_time"), 0);
    EXPECT_EQ(rt.trickles.size(), 0u);
    passes(1);
    EXPECT_EQ(vm.count("cpu_time"), 1);
    EXPECT_EQ(rt.trickles.size(), 1u);
    ASSERT_EQ(rt.reports.size(), 10u);
    EXPECT_EQ(rt.reports[8].cpu, 100);
    // The machine's own 7 seconds are added to the 100 from earlier runs. The checkpointed value
    // stays at 100 because no checkpoint has been taken.
    EXPECT_EQ(rt.reports[9].cpu, 107);
    EXPECT_EQ(rt.reports[9].checkpoint_cpu, 100);
}

// While suspended, the machine is paused once and not again on later passes, no time is counted,
// nothing is reported and the due checkpoint waits.
TEST_F(Loop, SuspendAndResume) {
    rt.checkpoint_due = true;
    vm.job.disable_automatic_checkpoints = true;
    st.elapsed_time = 20;
    rt.flags.suspended = 1;
    passes(3);
    EXPECT_EQ(vm.count("pause"), 1);
    EXPECT_EQ(st.elapsed_time, 20);
    EXPECT_TRUE(rt.reports.empty());
    EXPECT_EQ(vm.count("snapshot(20)"), 0);
    // Each paused pass still takes its second.
    EXPECT_EQ(clock.sleeps(), vector<double>(3, 1.0));

    // A failed resume (other than a locked session) is ignored, but the paused
    // machine's second does not count.
    rt.flags.suspended = 0;
    vm.resume_rc = MACHINE_RESULT::failed(ERR_EXEC);
    EXPECT_FALSE(passes(1).ends());
    EXPECT_EQ(st.elapsed_time, 20);
    vm.resume_rc = MACHINE_RESULT::ok();
    passes(1);
    // The failed resume is tried again on the next pass, which makes two calls; only the second
    // pass counts its second, from 20 to 21.
    EXPECT_EQ(vm.count("resume"), 2);
    EXPECT_EQ(st.elapsed_time, 21);
    EXPECT_EQ(rt.reports.size(), 2u);
    EXPECT_EQ(vm.count("snapshot(20)"), 1);
}

TEST_F(Loop, SuspensionDuringSleepKeepsSecondUncounted) {
    vm.on_poll = [](FakeVM&) {};
    // Raises the suspend flag inside the sleep, after the pass has done its work but before its
    // second is counted. That second must then be dropped.
    struct SuspendingClock : ORVEX_MANUAL_CLOCK {
        FakeRuntime* r = nullptr;
        void sleep(double s) override {
            ORVEX_MANUAL_CLOCK::sleep(s);
            r->flags.suspended = 1;
        }
    } c;
    c.r = &rt;
    orvex_set_clock(&c);
    passes(1);
    // The clock c lives on this test's stack, so the fixture's clock has to be put back before c
    // goes away.
    orvex_set_clock(&clock);
    EXPECT_EQ(st.elapsed_time, 0);
}

TEST_F(Loop, PacingOfSlowPasses) {
    // A pass is filled up to one second: one that takes 0.25 sleeps 0.75. A pass of 2.5 seconds
    // does not sleep and counts in full. A jump of 75 seconds or a clock that runs back by 5 is
    // not taken as work; the pass sleeps and counts one second.
    struct Case {
        double pass_takes;
        vector<double> sleeps;
        double elapsed_gain;
    } cases[] = {{0, {1}, 1}, {0.25, {0.75}, 1}, {2.5, {}, 2.5}, {75, {1}, 1}, {-5, {1}, 1}};
    for (const auto& c : cases) {
        double took = c.pass_takes;
        vm.on_poll = [this, took](FakeVM&) { clock.advance(took); };
        clock.clear_sleeps();
        // The state carries over from case to case, so the gain is measured as a difference.
        double before = st.elapsed_time;
        int iteration = ls.loop_iteration;
        passes(1);
        EXPECT_EQ(clock.sleeps(), c.sleeps) << took;
        EXPECT_DOUBLE_EQ(st.elapsed_time - before, c.elapsed_gain) << took;
        EXPECT_EQ(ls.loop_iteration, iteration + 1);
    }
}

// The interval is the higher of preference and job file, max(300, 600) = 600, and the random
// offset of 250 is added for the first checkpoint only: it falls at 850. The preference of 900
// then raises the interval, so the next falls at 850 + 900 = 1750, and a third would lie beyond
// the 2000 passes.
TEST_F(Loop, CheckpointTimingWithOffsetAndPreferenceChange) {
    vm.job.minimum_checkpoint_interval = 600;
    st.random_checkpoint_offset = 250;
    rt.flags.reread_init_data_file = 1;
    rt.next_init_data.checkpoint_period = 300;
    vector<double> taken;
    for (int i = 0; i < 2000; i++) {
        // The client asks as early as 100, so the time of the first checkpoint is set by the
        // interval and offset alone.
        if (st.elapsed_time == 100) rt.checkpoint_due = true;
        if (st.elapsed_time == 900) {
            // A preference change raises the interval for the next checkpoint.
            rt.next_init_data.checkpoint_period = 900;
            rt.flags.reread_init_data_file = 1;
        }
        size_t before = rt.calls.size();
        ASSERT_FALSE(pass().ends());
        // The size check is needed because the last entry may still be the completion recorded by
        // an earlier pass.
        if (rt.calls.size() > before && rt.calls.back() == "checkpoint_completed") {
            // The pass has already counted its own second, so a checkpoint taken at 850 is seen
            // here at 851.
            taken.push_back(st.elapsed_time - 1);
            rt.checkpoint_due = true;
        }
    }
    EXPECT_EQ(taken, (vector<double>{850, 1750}));
    EXPECT_EQ(st.random_checkpoint_offset, 0);
    EXPECT_EQ(ls.checkpoint_interval, 900);
    EXPECT_EQ(rt.flags.reread_init_data_file, 0);
    // The preferences are read once for each time the flag was raised, not on every pass.
    EXPECT_EQ(rt.count("parse_init_data"), 2);
    EXPECT_NE(log.find("Preference change detected\nSetting checkpoint interval to 600 seconds. "
                       "(Higher value of (Preference: 300 seconds) or (Vbox_job.xml: 600 "
                       "seconds))\n"),
              string::npos);
    EXPECT_NE(log.find("Setting checkpoint interval to 900 seconds. (Higher value of "
                       "(Preference: 900 seconds) or (Vbox_job.xml: 600 seconds))\n"),
              string::npos);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 1750);
}

// With an interval of 600 and an offset of 500 a checkpoint would have to wait until 1100. When
// automatic checkpoints are disabled, the request at 5 seconds is answered in the same pass.
TEST_F(Loop, AutomaticCheckpointsDisabledAnswerAtOnce) {
    vm.job.disable_automatic_checkpoints = true;
    st.random_checkpoint_offset = 500;
    ls.checkpoint_interval = 600;
    st.elapsed_time = 5;
    rt.checkpoint_due = true;
    passes(1);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 5);
    EXPECT_EQ(rt.count("checkpoint_completed"), 1);
}

TEST_F(Loop, StatusReportEvery6000Seconds) {
    // Counts over the log of all passes so far, so the expected numbers are running totals.
    auto reports = [this] {
        int n = 0;
        for (size_t p = log.find("Status Report: CPU Time"); p != string::npos;
             p = log.find("Status Report: CPU Time", p + 1)) {
            n++;
        }
        return n;
    };
    st.elapsed_time = 5999;
    vm.job.job_duration = 0;
    st.aid.global_prefs.daily_xfer_limit_mb = 10;
    passes(1);
    EXPECT_EQ(reports(), 0);
    // The first pass ran at 5999 and counted a second, so this one runs at 6000 and reports.
    passes(1);
    EXPECT_EQ(reports(), 1);
    EXPECT_NE(log.find("Status Report: Elapsed Time: '6000.000000'\nStatus Report: CPU Time: "
                       "'0.000000'\nStatus Report: Network Bytes Sent (Total): '0.000000'\n"
                       "Status Report: Network Bytes Received (Total): '0.000000'\n"),
              string::npos)
        << log;
    EXPECT_EQ(log.find("Job Duration"), string::npos);
    // These passes run at 6001 to 11999, all short of the next report at 12000.
    passes(5999);
    EXPECT_EQ(reports(), 1);
    passes(1);
    EXPECT_EQ(reports(), 2);
}

TEST_F(Loop, TrickleGraphicsAndNetworkSuspension) {
    st.trickle_period = 3;
    vm.job.enable_graphics_support = true;
    vm.job.enable_network = true;
    passes(3);
    EXPECT_EQ(rt.trickles.size(), 0u);
    // Passes run at elapsed times 0, 1, 2 and 3, so the fourth is the first to reach the trickle
    // period of 3.
    passes(1);
    ASSERT_EQ(rt.trickles.size(), 1u);
    EXPECT_EQ(rt.trickles[0].text, "<cpu_time>3.000000</cpu_time>");
    EXPECT_EQ(rt.count("graphics_status"), 4);

    rt.flags.network_suspended = 1;
    passes(2);
    // Two passes with the flag raised give one call: the network is switched when the wish
    // changes, not on every pass.
    EXPECT_EQ(vm.count("network(off)"), 1);
    rt.flags.network_suspended = 0;
    passes(2);
    EXPECT_EQ(vm.count("network(on)"), 1);
}

// The totals are read on every 600th pass and reported when either has changed since the last
// successful report.
TEST_F(Loop, NetworkUseEvery600Passes) {
    vm.job.enable_network = true;
    vm.vm_pid = 55;
    st.aid.global_prefs.daily_xfer_limit_mb = 100;
    vm.net_sent = 1000;
    passes(599);
    EXPECT_EQ(vm.count("net_sent"), 0);
    passes(1);
    EXPECT_EQ(vm.count("net_sent"), 1);
    ASSERT_EQ(rt.aux_reports.size(), 1u);
    EXPECT_EQ(rt.aux_reports[0].pid, 55);
    EXPECT_EQ(rt.aux_reports[0].sent, 1000);
    EXPECT_EQ(rt.aux_reports[0].received, 0);

    // A change of the received total alone is reported too; a failed report is retried.
    vm.net_received = 2000;
    rt.aux_rc = ERR_WRITE;
    passes(600);
    // The fake records the attempt even though it returns an error, so the failed report is the
    // second entry.
    EXPECT_EQ(rt.aux_reports.size(), 2u);
    rt.aux_rc = 0;
    // The retry comes on the very next pass and does not wait for the next reading in 600 passes.
    passes(1);
    ASSERT_EQ(rt.aux_reports.size(), 3u);
    EXPECT_EQ(rt.aux_reports[2].received, 2000);
    passes(10);
    EXPECT_EQ(rt.aux_reports.size(), 3u);

    // Unchanged totals send nothing.
    passes(600);
    // 1811 passes have run by now, with readings at 600, 1200 and 1800. The retry therefore used
    // the totals it had and did not read them again.
    EXPECT_EQ(vm.count("net_sent"), 3);
    EXPECT_EQ(rt.aux_reports.size(), 3u);
}

TEST_F(Loop, NetworkTimerStandsStillWhilePaused) {
    vm.job.enable_network = true;
    st.aid.global_prefs.daily_xfer_limit_mb = 100;
    vm.net_sent = 1;
    rt.flags.suspended = 1;
    passes(700);
    EXPECT_EQ(vm.count("net_sent"), 0);
    rt.flags.suspended = 0;
    passes(1);  // resumes the machine
    // The resuming pass already counts as the first of the 600, so 599 more bring the reading. Had
    // the 700 paused passes counted, it would have come earlier.
    passes(599);
    EXPECT_EQ(vm.count("net_sent"), 1);
}

// A CPU limit of 0 means none and becomes 100; fractions are cut off, 55.7 to 55, but 0.5 is
// raised to 1. Network limits go from bytes to units of 1024, so 2048 gives 2. If both directions
// are limited the lower one applies, and if one is 0 the other does.
TEST(Throttles, FromPreferences) {
    struct Case {
        double cpu, down, up;
        vector<string> calls;
    } cases[] = {
        {0, 0, 0, {"cpu_usage(100)"}},
        {0.5, 0, 0, {"cpu_usage(1)"}},
        {55.7, 2048, 0, {"cpu_usage(55)", "network_usage(2)"}},
        {100, 0, 4096, {"cpu_usage(100)", "network_usage(4)"}},
        {100, 8192, 4096, {"cpu_usage(100)", "network_usage(4)"}},
        {100, 4096, 8192, {"cpu_usage(100)", "network_usage(4)"}},
        {100, 1000, 0, {"cpu_usage(100)", "network_usage(0)"}},
    };
    for (const auto& c : cases) {
        // A new machine for each case, so its call list holds the throttle calls of that case
        // alone.
        FakeVM vm;
        APP_INIT_DATA aid;
        aid.global_prefs.cpu_usage_limit = c.cpu;
        aid.global_prefs.max_bytes_sec_down = c.down;
        aid.global_prefs.max_bytes_sec_up = c.up;
        set_throttles(aid, vm);
        EXPECT_EQ(vm.calls, c.calls) << c.cpu << " " << c.down << " " << c.up;
    }
}

}  // namespace
