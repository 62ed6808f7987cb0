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

// Runs vmherd_launch against the fakes and keeps the decision and the log for the test to examine.
// The log is replaced at every launch, so a table case sees only its own lines.
class Launch : public DriverFixture {
public:
    string log;
    EXIT_DECISION launch() {
        capture();
        EXIT_DECISION d = vmherd_launch(vm, rt, st);
        log = captured();
        return d;
    }
    // Compares exactly, which works because the clock records the very values passed to sleep and
    // the tests ask for whole seconds.
    bool slept(double s) const {
        for (double x : clock.sleeps()) {
            if (x == s) return true;
        }
        return false;
    }
    bool checkpoint_written() const { return std::filesystem::exists("vbox_checkpoint.xml"); }
};

// Maps each failure of the run call to the way the launch ends. A finish writes a checkpoint and
// sends no report; a temporary exit sleeps 5 seconds, reports the process ID and writes no
// checkpoint.
TEST_F(Launch, ResultsOfRun) {
    const char* cleanup_reason = "VM environment needed to be cleaned up.";
    using O = MACHINE_OUTCOME;
    struct Case {
        MACHINE_RESULT rc;
        Kind kind;
        // Holds the exit status when kind is FINISH and the delay in seconds when it is
        // TEMPORARY_EXIT; 86400 is one day.
        int code;
        const char* reason;
        vector<string> calls_after_run;
        const char* note;
    } cases[] = {
        {MACHINE_RESULT::of(O::SERVICE_CRASHED, static_cast<int>(0x800706BAu)), Kind::FINISH,
         ERR_EXEC, "", {},
         "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
         "critical\n    operation and this job cannot be recovered.\n"},
        {MACHINE_RESULT::of(O::SESSION_BUSY, static_cast<int>(0x80BB0007u)),
         Kind::TEMPORARY_EXIT, 86400, cleanup_reason, {},
         "   NOTE: VM session lock error encountered.\n    ORVEX will be notified that it "
         "needs to clean up the environment.\n    This might be a temporary problem and so this "
         "job will be rescheduled for another time.\n"},
        {MACHINE_RESULT::of(O::ALREADY_RUNNING, ERR_PROCESS_NOT_EXITED), Kind::TEMPORARY_EXIT,
         86400, cleanup_reason, {},
         "   NOTE: VM was already running.\n    ORVEX will be notified"},
        {MACHINE_RESULT::of(O::NEEDS_NEWER_CLIENT, ERR_INVALID_PARAM), Kind::TEMPORARY_EXIT,
         86400,
         "Please upgrade ORVEX to the latest version.", {}, ""},
        {MACHINE_RESULT::of(O::RETRY_LATER, ERR_VM_RETRY_LATER), Kind::TEMPORARY_EXIT, 86400,
         cleanup_reason, {},
         "    ORVEX will be notified that it needs to clean up the environment.\n    This is a "
         "temporary problem and so this job will be rescheduled for another time.\n"},
        {MACHINE_RESULT::failed(ERR_FOPEN), Kind::FINISH, ERR_FOPEN, "",
         {"cleanup", "dump_logs(true)"}, ""},
    };
    for (const auto& c : cases) {
        vm.calls.clear();
        rt.aux_reports.clear();
        clock.clear_sleeps();
        // The cases share one slot. The first case finishes and writes a checkpoint, so without
        // this removal the second, which must not write one, would find the file and fail.
        std::filesystem::remove("vbox_checkpoint.xml");
        vm.run_rc = c.rc;
        // A nonzero ID is needed for the temporary exits to have a process to report.
        vm.vm_pid = 321;
        st.elapsed_time = 50;
        st.starting_cpu_time = 0;
        EXIT_DECISION d = launch();
        SCOPED_TRACE(std::to_string(c.rc.code));
        EXPECT_EQ(d.kind, c.kind);
        vector<string> expected{"run"};
        expected.insert(expected.end(), c.calls_after_run.begin(), c.calls_after_run.end());
        // The whole call list is compared, so any extra call to the machine fails the case, such
        // as a cleanup on a temporary exit.
        EXPECT_EQ(vm.calls, expected);
        if (c.kind == Kind::FINISH) {
            EXPECT_EQ(d.code, c.code);
            ASSERT_TRUE(checkpoint_written());
            VBOX_CHECKPOINT cp;
            ASSERT_EQ(cp.parse(), 0);
            EXPECT_EQ(cp.elapsed_time, 50);
            EXPECT_TRUE(rt.aux_reports.empty());
        } else {
            EXPECT_EQ(d.delay, c.code);
            EXPECT_TRUE(d.has_reason);
            EXPECT_EQ(d.reason, c.reason);
            EXPECT_FALSE(d.is_notice);
            EXPECT_TRUE(slept(5.0));
            EXPECT_FALSE(checkpoint_written());
            ASSERT_EQ(rt.aux_reports.size(), 1u);
            EXPECT_EQ(rt.aux_reports[0].pid, 321);
        }
        // A note has to start on a fresh line. An empty note is a stronger demand than it looks:
        // the log must then be empty altogether.
        if (*c.note) {
            EXPECT_NE(log.find(string("\n") + c.note), string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << log;
        }
    }
}

// Takes the same path as the RETRY_LATER case above, but with process ID 0, which stands for no
// process: the decision is unchanged and the report is left out.
TEST_F(Launch, TemporaryPathWithoutPidSendsNoReport) {
    vm.run_rc = MACHINE_RESULT::of(MACHINE_OUTCOME::RETRY_LATER, ERR_VM_RETRY_LATER);
    vm.vm_pid = 0;
    EXPECT_EQ(launch().kind, Kind::TEMPORARY_EXIT);
    EXPECT_TRUE(rt.aux_reports.empty());
}

// Here the run call itself goes through but the machine is not online at the end of the wait. What
// the driver has found out about the cause decides between finishing and trying again later, and
// which note is logged.
TEST_F(Launch, MachineNotOnline) {
    struct Case {
        const char* label;
        std::function<void(FakeVM&)> flag;
        bool reaches_online;
        Kind kind;
        int code;
        const char* reason;
        vector<string> tail;  // calls after the wait
        const char* note;
    } cases[] = {
        {"extensions disabled", [](FakeVM& v) { v.found.extensions_disabled = true; }, false, Kind::FINISH,
         ERR_EXEC, "", {"cleanup"},
         "   NOTE: ORVEX has detected that your computer's processor supports hardware "
         "acceleration for\n"},
        {"extensions not supported", [](FakeVM& v) { v.found.extensions_not_supported = true; }, false,
         Kind::FINISH, VM_LAUNCH_FAILED_CODE, "", {"cleanup"},
         "    Please report this issue to the project so that it can be addresssed.\n"},
        {"extensions in use", [](FakeVM& v) { v.found.extensions_in_use = true; }, false,
         Kind::TEMPORARY_EXIT, 86400, "Forign VM Hypervisor locked hardware acceleration features.",
         {}, "    for virtual machines feature in exclusive mode.\n"},
        {"host out of memory", [](FakeVM& v) { v.found.host_out_of_memory = true; }, false, Kind::TEMPORARY_EXIT,
         86400, "VM Hypervisor was unable to allocate enough memory to start VM.", {},
         "enough memory to start the configured virtual machine.\n"},
        {"never online", [](FakeVM&) {}, false, Kind::TEMPORARY_EXIT, 86400,
         "VM Hypervisor failed to enter an online state in a timely fashion.",
         {"dump_logs(true)"},
         "   NOTE: VM failed to enter an online state within the timeout period.\n"},
        {"online, then gone", [](FakeVM&) {}, true, Kind::FINISH, VM_LAUNCH_FAILED_CODE, "",
         {"cleanup"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vm.calls.clear();
        // A finding left set by the previous case could decide this one, so all four are cleared
        // before the case sets its own.
        vm.found.extensions_disabled = vm.found.extensions_not_supported = vm.found.extensions_in_use = vm.found.host_out_of_memory = false;
        c.flag(vm);
        vm.online = false;
        bool once = c.reaches_online;
        // Online only at the first look of the wait, off again at the final poll(true).
        vm.on_poll = [&once](FakeVM& v) {
            // The fake has already recorded the poll when it calls this hook, so the last entry
            // tells which kind of poll is under way. In the last case the machine is online for
            // poll(false), which ends the wait, and offline for the poll(true) that follows.
            v.online = once && v.calls.back() == "poll(false)";
            if (v.calls.back() == "poll(true)") once = false;
        };
        clock.clear_sleeps();
        double t0 = dtime();
        EXIT_DECISION d = launch();
        EXPECT_EQ(d.kind, c.kind);
        if (c.kind == Kind::FINISH) {
            EXPECT_EQ(d.code, c.code);
            EXPECT_NE(d.code, 0);  // a machine that never ran is no success
        } else {
            EXPECT_EQ(d.delay, c.code);
            EXPECT_EQ(d.reason, c.reason);
            EXPECT_TRUE(slept(5.0));
        }
        // Takes one call more than the expected tail, so that the poll(true) before it is checked
        // too: for {"cleanup"} these are the last two calls. The cast keeps the iterator
        // arithmetic signed.
        vector<string> tail(vm.calls.end() - static_cast<long>(c.tail.size()) - 1, vm.calls.end());
        vector<string> expected{"poll(true)"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(tail, expected);
        // The floppy is written only for a machine that came up;
        // SlowBootAcceptedAndEndpointsPublished shows the other side.
        EXPECT_EQ(vm.count("write_floppy"), 0);
        if (!c.reaches_online) {
            // The wait lasted past its 300 s deadline, in one-second steps.
            EXPECT_GT(dtime() - t0, 300);
            // The upper limit leaves room for the last one-second step and for the 5-second sleep
            // of a temporary exit, about 306 seconds together.
            EXPECT_LT(dtime() - t0, 310);
        }
        if (*c.note) {
            EXPECT_NE(log.find(c.note), string::npos) << log;
        }
    }
}

// The table above matches only the opening of this note; this test covers its end, where the link
// and the name of the error stand.
TEST_F(Launch, DisabledExtensionsNoteNamesTheArticle) {
    vm.found.extensions_disabled = true;
    launch();
    EXPECT_NE(log.find(string("    More information can be found here: ") +
                       VM_EXTENSIONS_INFO_URL + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"),
              string::npos)
        << log;
}

// The machine comes online after 200 seconds, within the 300-second deadline, so the launch must
// go on and publish the process ID, both ports and a first checkpoint.
TEST_F(Launch, SlowBootAcceptedAndEndpointsPublished) {
    double t0 = dtime();
    vm.on_poll = [t0](FakeVM& v) { v.online = dtime() >= t0 + 200; };
    vm.job.enable_floppyio = true;
    vm.job.pf_host_port = 8080;
    vm.rd_host_port = 5901;
    vm.vm_pid = 99;
    st.starting_cpu_time = 12;
    st.elapsed_time = 40;
    st.fraction_done = 0.25;
    EXIT_DECISION d = launch();
    ASSERT_EQ(d.kind, Kind::CONTINUE) << log;
    // The run asks for a restore here, with 12 seconds of CPU time on record. ResultsOfRun expects
    // a plain run with elapsed time 50 and CPU time 0, so elapsed time alone does not bring a
    // restore about.
    EXPECT_EQ(vm.calls.front(), "run(restore)");
    vector<string> tail(vm.calls.end() - 3, vm.calls.end());
    // Order matters in this list: the state is polled once more after the priority is lowered, and
    // the floppy is written only after that poll.
    EXPECT_EQ(tail, (vector<string>{"lower_priority", "poll(true)", "write_floppy"}));
    ASSERT_EQ(rt.aux_reports.size(), 1u);
    EXPECT_EQ(rt.aux_reports[0].cpu, 12);
    // No new CPU time has been measured yet, so the current and the checkpointed value are both
    // the starting 12.
    EXPECT_EQ(rt.aux_reports[0].checkpoint_cpu, 12);
    EXPECT_EQ(rt.aux_reports[0].fraction, 0.25);
    EXPECT_EQ(rt.aux_reports[0].pid, 99);
    EXPECT_EQ(rt.urls, vector<string>{"http://localhost:8080"});
    EXPECT_EQ(rt.addrs, vector<string>{"localhost:5901"});
    EXPECT_NE(log.find("Reporting VM Process ID to ORVEX.\n"), string::npos);
    EXPECT_NE(log.find("Detected: Web Application Enabled (http://localhost:8080)\n"),
              string::npos);
    EXPECT_NE(log.find("Detected: Remote Desktop Enabled (localhost:5901)\n"), string::npos);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 40);
    EXPECT_EQ(cp.cpu_time, 12);
    EXPECT_EQ(cp.webapi_port, 8080);
    EXPECT_EQ(cp.remote_desktop_port, 5901);
    // The launch leaves this flag raised, and the loop reads the preferences when it finds it set,
    // so the first pass starts with current settings.
    EXPECT_EQ(rt.flags.reread_init_data_file, 1);
}

TEST_F(Launch, RestoringMachineIsWaitedFor) {
    int polls = 0;
    vm.on_poll = [&polls](FakeVM& v) {
        // Online from the first poll but restoring for three: the counter gives 1, 2, 3 and then
        // 4, which is no longer below 4. Being online is thus not enough to end the wait; four
        // polls with three one-second sleeps between them are expected.
        v.online = true;
        v.restoring = ++polls < 4;
    };
    ASSERT_EQ(launch().kind, Kind::CONTINUE);
    EXPECT_EQ(vm.count("poll(false)"), 4);
    EXPECT_EQ(clock.sleeps(), vector<double>(3, 1.0));
}

// Port 0 means there is nothing to report. A file named graphics_app in the slot also holds back
// the web address, even with port 8080 set.
TEST_F(Launch, EndpointReports) {
    struct Case {
        int pf, rd;
        bool graphics_app;
        size_t urls, addrs;
    } cases[] = {{0, 0, false, 0, 0}, {8080, 0, true, 0, 0}, {8080, 0, false, 1, 0},
                 {0, 3389, false, 0, 1}};
    for (const auto& c : cases) {
        // A new runtime for each case lets the counts start from zero.
        FakeRuntime r;
        vm.job.pf_host_port = c.pf;
        vm.rd_host_port = c.rd;
        // Without the removal, the file made for the second case would hide the address that the
        // third expects.
        std::filesystem::remove("graphics_app");
        if (c.graphics_app) write_text("graphics_app", "");
        report_web_graphics_url(vm, r);
        report_remote_desktop_info(vm, r);
        EXPECT_EQ(r.urls.size(), c.urls) << c.pf << " " << c.graphics_app;
        EXPECT_EQ(r.addrs.size(), c.addrs) << c.rd;
    }
}

}  // namespace
