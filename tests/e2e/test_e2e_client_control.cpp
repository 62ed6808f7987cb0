// SPDX-License-Identifier: Apache-2.0
// The client's requests (suspend, resume, quit, abort, a vanished client), the
// guest's heartbeat and temporary-exit files, and a task started again after a quit.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Action;
using clientsim::Outcome;
using clientsim::ScriptStep;

namespace {

class ClientControl : public E2E {
protected:
    // The request comes once the client has seen CPU time of the running machine.
    clientsim::RunResult run_requesting_after_cpu_reading(const clientsim::ClientSimOptions& o, Action a) {
        return run_requesting(o, a, [&] {
            const std::string ev = slurp(o.events_file), key = "\"current_cpu_time\":";
            for (size_t at = ev.find(key); at != std::string::npos; at = ev.find(key, at + 1))
                if (atof(ev.c_str() + at + key.size()) > 0) return true;
            return false;
        });
    }
};

// Marks where each execution begins in a log that restarts append to. It has to equal the driver's
// start line, version included, or `execution_log` finds no execution at all.
const char* kStart = "vmherd (7.7.26187): starting";

// The part of a log that the n-th execution (from 1) wrote.
std::string execution_log(const std::string& log, int n) {
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        // With n = 2 the first pass finds the first start line and steps one character past it, so
        // the second pass finds the next one instead of the same one again.
        at = log.find(kStart, at);
        // Fewer than n executions in the log give an empty text, not an error.
        if (at == std::string::npos) return "";
        if (i + 1 < n) at += 1;
    }
    // Searching from `at + 1` skips this execution's own start line. The last execution has no
    // following one and runs to the end of the log.
    size_t end = log.find(kStart, at + 1);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Runs count from 1. The order of the events is kept, so `front()` and `back()` are the first and
// last of that run's reports.
std::vector<clientsim::Event> statuses_of_run(const clientsim::RunResult& r, int run) {
    std::vector<clientsim::Event> v;
    for (const auto& e : events_of(r, "status"))
        if (e.run == run) v.push_back(e);
    return v;
}

TEST_F(ClientControl, SuspendPausesOnceAndStopsTheClock) {
    JobSpec j;
    j.job_duration = 150;
    job(j);
    guest("heartbeat every 10\nsleep 3600\n");
    auto o = options();
    // Suspended once the loop runs (a loaded host may still be making the machine at
    // any fixed time), for 60 s of the job's clock from the pause on.
    clientsim::RunResult r;
    std::thread t([&] { r = run(o); });
    bool paused = request_when_supervised(Action::suspend) &&
                  eventually([&] { return tool_runs_matching("\" pause") == 1; }, kStuck);
    if (paused) real_sleep(60 / clock_scale_);
    bool resumed = paused && request_when([] { return true; }, Action::resume);
    t.join();
    ASSERT_TRUE(resumed) << log();
    ASSERT_EQ(r.outcome, Outcome::finished);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(tool_runs_matching("\" pause"), 1u);
    EXPECT_EQ(tool_runs_matching("\" resume"), 1u);

    // No status goes out while suspended, and the 60 s suspended do not count as
    // elapsed time (fraction x duration). What does count across the gap is the
    // running time around the pause (the pause itself takes as long as the host
    // makes it), so the bound leaves out only what was surely suspended: at least
    // half of the 60 s.
    auto st = statuses_of_run(r, 1);
    double gap = 0, before = 0, after = 0;
    for (size_t i = 1; i < st.size(); i++) {
        if (st[i].t - st[i - 1].t > gap) {
            gap = st[i].t - st[i - 1].t;
            before = st[i - 1].num("fraction_done");
            after = st[i].num("fraction_done");
        }
    }
    EXPECT_GT(gap, 50);
    EXPECT_GE(after, before);
    EXPECT_LE((after - before) * 150, gap - 30) << "gap " << gap;
    EXPECT_TRUE(machines().empty());
}

TEST_F(ClientControl, QuitPowersOffOrSavesTheMachine) {
    struct Case {
        bool savestate;
        const char* state;
    };
    for (Case c : {Case{false, "poweroff"}, Case{true, "saved"}}) {
        SCOPED_TRACE(c.state);
        fresh_scenario();
        JobSpec j;
        if (c.savestate) j.extra = "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n";
        job(j);
        guest("busy 0.3\nsleep 3600\n");
        auto o = options();
        // After a CPU reading (every tenth pass) of the running machine.
        auto r = run_requesting_after_cpu_reading(o, Action::quit);
        EXPECT_EQ(r.outcome, Outcome::temporary_exit);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.exit_files.temporary_exit);
        EXPECT_EQ(r.exit_files.temporary_delay, 86400);
        EXPECT_FALSE(r.exit_files.temporary_has_reason);
        EXPECT_FALSE(r.exit_files.temporary_notice);
        auto ms = machines();
        ASSERT_EQ(ms.size(), 1u);  // kept for the next start
        EXPECT_EQ(ms[0].get("state"), c.state);
        EXPECT_TRUE(medium_registered("/vm_image.vdi"));
        EXPECT_EQ(ms[0].snaps.size(), c.savestate ? 1u : 0u);
        if (c.savestate) {
            std::string snap = ms[0].snapshot_names()[0];
            double at = snapshot_elapsed(snap);
            EXPECT_GT(at, 0) << snap;
            // The snapshot is named after the whole seconds of the recorded time.
            EXPECT_EQ(static_cast<long>(checkpoint_value("elapsed_time")), static_cast<long>(at));
            EXPECT_GT(checkpoint_value("cpu_time"), 0);
        }
        EXPECT_TRUE(machine_processes().empty());
    }
}

TEST_F(ClientControl, RestartAfterQuitContinuesWithTheSameMachine) {
    struct Case {
        bool savestate;
        bool restored;  // the checkpoint held CPU time, so the snapshot comes back
    };
    for (Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.savestate ? "saved state" : "powered off");
        fresh_scenario();
        JobSpec j;
        j.job_duration = 150;
        j.extra =
            "  <enable_network>1</enable_network>\n  <pf_guest_port>80</pf_guest_port>\n"
            "  <enable_remotedesktop>1</enable_remotedesktop>\n";
        if (c.savestate) j.extra += "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n";
        job(j);
        guest("busy 0.5\nheartbeat every 5\nsleep 3600\n");
        auto o = options();
        o.max_restarts = 1;
        o.max_restart_delay = 1;
        auto r = run_requesting_after_cpu_reading(o, Action::quit);
        ASSERT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.runs, 2);
        EXPECT_EQ(r.exit_status, 0);

        std::string first = execution_log(log(), 1), second = execution_log(log(), 2);
        EXPECT_TRUE(contains(first, "Create VM."));
        EXPECT_FALSE(contains(second, "Create VM.")) << second;
        EXPECT_EQ(contains(second, "Restore from previously saved snapshot."), c.restored) << second;

        // The same forwarded ports in both executions.
        std::vector<std::string> urls, desks;
        for (const auto& e : events_of(r, "graphics")) {
            if (e.has("web_graphics_url")) urls.push_back(e.str("web_graphics_url"));
            if (e.has("remote_desktop_addr")) desks.push_back(e.str("remote_desktop_addr"));
        }
        ASSERT_GE(urls.size(), 2u);
        ASSERT_GE(desks.size(), 2u);
        EXPECT_EQ(urls.front(), urls.back());
        EXPECT_EQ(desks.front(), desks.back());
        EXPECT_NE(urls.front().find("http://localhost:"), std::string::npos) << urls.front();

        // Elapsed and CPU time go on from the checkpoint of the first execution.
        auto s1 = statuses_of_run(r, 1), s2 = statuses_of_run(r, 2);
        ASSERT_FALSE(s1.empty());
        ASSERT_GE(s2.size(), 2u);
        double f1 = s1.back().num("fraction_done"), f2 = s2[1].num("fraction_done");
        double cpu1 = s1.back().num("current_cpu_time"), cpu2 = s2.front().num("current_cpu_time");
        if (c.restored) {
            EXPECT_GT(cpu1, 0);
            EXPECT_GE(cpu2, cpu1);
            EXPECT_GE(f2 * 150 + 2, f1 * 150);
        } else {
            // Only the launch's checkpoint exists: what ran after it is lost.
            EXPECT_EQ(cpu2, 0);
            EXPECT_LT(f2 * 150, 5);
        }
        EXPECT_TRUE(machines().empty());
        EXPECT_TRUE(machine_processes().empty());
    }
}

// Unlike a quit, an abort is final: the job ends with 194, and both the machine and its disk are
// unregistered.
TEST_F(ClientControl, AbortFinishes194AndCleansUp) {
    job(JobSpec{});
    guest("sleep 3600\n");
    auto o = options();
    o.script = {ScriptStep::control(50, Action::abort)};
    auto r = run(o);
    EXPECT_EQ(r.outcome, Outcome::finished);
    EXPECT_EQ(r.exit_status, 194);
    EXPECT_EQ(r.exit_files.finish_status, 194);
    EXPECT_TRUE(machines().empty());
    EXPECT_FALSE(medium_registered("/vm_image.vdi"));
    // The order matters as well as the presence: power off, then removal, then the hypervisor log
    // in the final output.
    EXPECT_TRUE(in_order(log(), {"Powering off VM.", "Removing VM from VirtualBox.", "    Hypervisor System Log:"}));
    EXPECT_TRUE(machine_processes().empty());
}

TEST_F(ClientControl, VanishedClientEndsTemporarilyAndKeepsTheMachine) {
    job(JobSpec{});
    guest("sleep 3600\n");
    auto o = options();
    // The client vanishes once the loop runs (a loaded host may still be making the
    // machine at any fixed time).
    ScriptStep vanish = ScriptStep::control(0, Action::heartbeat_off);
    vanish.when = [&] { return supervised(); };
    o.script = {vanish};
    auto r = run(o);
    EXPECT_EQ(r.outcome, Outcome::temporary_exit);
    EXPECT_EQ(r.exit_files.temporary_delay, 86400);
    EXPECT_FALSE(r.exit_files.temporary_has_reason);
    auto ms = machines();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].get("state"), "poweroff");
    // The runtime waits 30 s without a heartbeat before it gives up.
    const auto* off = last_event(r, "script");
    const auto* end = last_event(r, "exit");
    ASSERT_NE(off, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_GE(end->t - off->t, 30);
}

TEST_F(ClientControl, GuestHeartbeatMissingOrStaleFinishes194) {
    struct Case {
        const char* name;
        const char* scenario;
        const char* line;
    };
    // The first guest has no heartbeat command, so the file does not exist at the first look. The
    // second stops after about 300 s, so at 600 s its file exists but is much older than the 60 s
    // interval.
    const Case cases[] = {
        {"never written", "sleep 3600\n", "VM Heartbeat file specified, but missing.\n"},
        {"stops", "heartbeat every 10\nsleep 300\nheartbeat stop\nsleep 3600\n",
         "VM Heartbeat file specified, but missing heartbeat."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_scenario();
        // At this scale 600 s of job time pass in about 6 s of real time.
        use_scale(100);  // the first look comes after 600 s
        JobSpec j;
        j.heartbeat = "hb";
        j.heartbeat_interval = 60;
        job(j);
        // The guest must be given the same file name as the job, here `hb`, or the stale case
        // would turn into the missing one.
        guest(std::string("file heartbeat hb\n") + c.scenario);
        auto r = run();
        EXPECT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_status, 194);
        std::string l = log();
        EXPECT_TRUE(contains(l, "Detected: Heartbeat check (file: 'hb' every 60.000000 seconds)"));
        EXPECT_TRUE(in_order(l, {c.line, "Removing VM from VirtualBox.", "    Hypervisor System Log:"}));
        EXPECT_TRUE(machines().empty());
    }
}

TEST_F(ClientControl, TemporaryExitFileAsTheGuestWroteIt) {
    struct Case {
        const char* name;
        const char* line;
        int delay;
        bool notice;
        const char* reason;
    };
    // The two requests differ in the word `notice`: with it the text reaches the client as a
    // reason, without it the text stays out of the exit file.
    const Case cases[] = {
        {"notice", "tempexit 3600 notice back soon", 3600, true, "back soon\n"},
        {"silent", "tempexit 1200 only logged", 1200, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_scenario();
        JobSpec j;
        j.tempexit = "tmpx";
        job(j);
        guest(std::string("file tempexit tmpx\nsleep 30\n") + c.line + "\nsleep 3600\n");
        auto r = run();
        EXPECT_EQ(r.outcome, Outcome::temporary_exit);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.exit_files.temporary_delay, c.delay);
        EXPECT_EQ(r.exit_files.temporary_notice, c.notice);
        // Compared with `c.notice` on purpose, since a reason is passed on exactly when the guest
        // asked for a notice.
        EXPECT_EQ(r.exit_files.temporary_has_reason, c.notice);
        EXPECT_EQ(r.exit_files.temporary_reason, c.reason);
        // The request is used up: its file is gone from the shared directory by the time the
        // driver has exited.
        EXPECT_FALSE(exists(slot + "/shared/tmpx"));
        std::string l = log();
        // The snapshot comes before the power off, so it captures the guest while it is still
        // running.
        EXPECT_TRUE(in_order(l, {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: ",
                                 "Creating new snapshot for VM.", "Powering off VM."}));
        auto ms = machines();
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].get("state"), "poweroff");
        ASSERT_EQ(ms[0].snaps.size(), 1u);
        double at = snapshot_elapsed(ms[0].snapshot_names()[0]);
        EXPECT_GT(at, 0);
        // The checkpoint and the snapshot must describe the same moment, compared in whole seconds
        // as the name holds no finer value.
        EXPECT_EQ(static_cast<long>(checkpoint_value("elapsed_time")), static_cast<long>(at));
    }
}

}  // namespace
