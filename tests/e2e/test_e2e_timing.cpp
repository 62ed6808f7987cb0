// SPDX-License-Identifier: Apache-2.0
// Behaviour measured in hundreds of seconds, through the sped-up clock:
// checkpoint timing, preference changes, network suspension and network reports.
#include <gtest/gtest.h>

#include <thread>

#include "client/slot.h"
#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Action;
using clientsim::Outcome;
using clientsim::ScriptStep;

namespace {

class Timing : public E2E {
protected:
    double scale() const override { return 100; }

    // Elapsed seconds of every checkpoint snapshot the driver took, in order.
    std::vector<double> snapshots_taken() const {
        std::vector<double> v;
        for (const auto& l : tool_runs()) {
            size_t at = l.find(" take orvex_");
            if (at != std::string::npos) v.push_back(atof(l.c_str() + at + 12));
        }
        return v;
    }

    std::string preferences_file(const APP_INIT_DATA& aid) {
        std::string path = root + "/prefs_" + std::to_string(files_++) + ".xml";
        EXPECT_EQ(clientsim::write_init_data(path, aid), 0);
        return path;
    }

    ScriptStep reread(double at, const APP_INIT_DATA& aid) {
        ScriptStep s = ScriptStep::control(at, Action::reread);
        s.text = preferences_file(aid);
        return s;
    }

    int files_ = 0;
};

TEST_F(Timing, CheckpointsWaitForIntervalOffsetAndPreference) {
    JobSpec j;
    j.min_checkpoint = 60;
    job(j);
    guest("sleep 3600\n");
    auto o = options();
    // Early in the run the volunteer raises the period to 120 s.
    APP_INIT_DATA later = o.slot.init_data;
    later.checkpoint_period = 120;
    o.script = {reread(150, later)};
    // Two checkpoints, however long a loaded host takes for them; then the client asks
    // the task to quit.
    auto r = run_requesting(o, Action::quit, [&] {
        std::string l = log();
        size_t first = l.find("Checkpoint completed.");
        return first != std::string::npos && l.find("Checkpoint completed.", first + 1) != std::string::npos;
    });
    ASSERT_EQ(r.outcome, Outcome::temporary_exit);
    std::string l = log();
    double offset = logged_number(l, "Feature: Checkpoint interval offset (");
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, 599);
    // The first pass sets the interval from the preferences; the change raises it.
    // (On a slow host the change may already be in place at the first pass.)
    const std::string raised =
        "Setting checkpoint interval to 120 seconds. (Higher value of (Preference: 120 seconds) or "
        "(Vbox_job.xml: 60 seconds))";
    const std::string initial =
        "Setting checkpoint interval to 60 seconds. (Higher value of (Preference: 0 seconds) or "
        "(Vbox_job.xml: 60 seconds))";
    EXPECT_TRUE(contains(l, raised)) << l;
    if (contains(l, initial)) { EXPECT_TRUE(in_order(l, {initial, "Preference change detected", raised})); }
    bool raised_first = l.find("Setting checkpoint interval to 120") < l.find("Creating new snapshot for VM.");

    auto takes = snapshots_taken();
    ASSERT_GE(takes.size(), 2u) << l;
    // Only the first checkpoint of the execution carries the offset. How soon after
    // that they come is the loop's and the countdown's unit tests' matter: here the
    // countdown runs on timer ticks, which a loaded host delays without bound against
    // the sped-up clock.
    EXPECT_GE(takes[0], (raised_first ? 120 : 60) + offset);
    for (size_t i = 1; i < takes.size(); i++) EXPECT_GE(takes[i] - takes[i - 1], 120);
    // Each older snapshot goes once the newer one is there.
    size_t deletes = 0;
    for (const auto& t : tool_runs())
        if (contains(t, "snapshot \"") && contains(t, "\" delete ")) deletes++;
    EXPECT_GE(deletes, takes.size() - 1);
}

TEST_F(Timing, ThrottlesFollowThePreferencesAndTheirChange) {
    use_scale(25);  // the change must come after the machine is up
    job(JobSpec{});
    guest("sleep 3600\n");
    auto o = options();
    o.slot.init_data.global_prefs.cpu_usage_limit = 75.9;
    o.slot.init_data.global_prefs.max_bytes_sec_down = 0;
    o.slot.init_data.global_prefs.max_bytes_sec_up = 10240;
    APP_INIT_DATA later = o.slot.init_data;
    later.global_prefs.cpu_usage_limit = 0.4;            // below 1: one percent
    later.global_prefs.max_bytes_sec_down = 204800;      // the smaller non-zero limit
    later.global_prefs.max_bytes_sec_up = 409600;
    o.script = {reread(120, later), ScriptStep::control(180, Action::quit)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::temporary_exit);
    EXPECT_TRUE(in_order(log(), {"Setting CPU throttle for VM. (75%)", "Setting network throttle for VM. (10KB)",
                                 "Preference change detected", "Setting CPU throttle for VM. (1%)",
                                 "Setting network throttle for VM. (200KB)"}));
    auto ms = machines();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].get("cpucap"), "1");
    ASSERT_EQ(ms[0].bw.size(), 1u);
    EXPECT_EQ(ms[0].bw[0].size(), 3u);
    EXPECT_EQ(ms[0].bw[0].back(), "200K");
}

TEST_F(Timing, NetworkSuspensionFollowsTheClient) {
    use_scale(25);
    JobSpec j;
    j.extra = "  <enable_network>1</enable_network>\n";
    job(j);
    guest("sleep 3600\n");
    auto o = options();
    o.script = {ScriptStep::control(150, Action::network_suspend), ScriptStep::control(200, Action::network_resume),
                ScriptStep::control(250, Action::quit)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::temporary_exit);
    std::vector<std::string> link;
    for (const auto& l : tool_runs())
        if (contains(l, "setlinkstate1")) link.push_back(contains(l, "setlinkstate1 on") ? "on" : "off");
    EXPECT_EQ(link, (std::vector<std::string>{"off", "on"})) << slurp(slot + "/vbox_replay.txt") << log();
    EXPECT_TRUE(in_order(log(), {"Disabling network access for VM.", "Enabling network access for VM."}));
}

TEST_F(Timing, NetworkUseIsReportedEvery600Passes) {
    JobSpec j;
    j.extra = "  <enable_network>1</enable_network>\n";
    job(j);
    guest("net 5000 7000\nsleep 100000\n");
    auto o = options();
    o.slot.init_data.global_prefs.daily_xfer_limit_mb = 100;
    o.timeout = 0;
    // Passes, not seconds, count here: stop the task once the report is out.
    clientsim::RunResult r;
    std::thread t([&] { r = run(o); });
    bool reported = eventually([&] { return contains(slurp(o.events_file), "\"bytes_sent\":5000"); }, kStuck);
    real_sleep(0.5);
    clientsim::ClientSim::request_stop();
    t.join();
    ASSERT_TRUE(reported);

    size_t passes_before = 0;
    std::vector<clientsim::Event> with_bytes;
    for (const auto& e : events_of(r, "status")) {
        if (e.num("bytes_sent") != 0 || e.num("bytes_received") != 0) {
            with_bytes.push_back(e);
        } else if (with_bytes.empty()) {
            passes_before++;
        }
    }
    ASSERT_EQ(with_bytes.size(), 1u);
    EXPECT_EQ(with_bytes[0].num("bytes_sent"), 5000);
    EXPECT_EQ(with_bytes[0].num("bytes_received"), 7000);
    EXPECT_GT(with_bytes[0].num("other_pid"), 0);
    // The totals were read on the 600th pass, both of them, and not before. A pass
    // takes at least a second, so not before 600 s from the start; and one status
    // goes out per pass (the first is the launch's), so not after 602 statuses. The
    // status channel holds one message and a loaded host makes the client miss some,
    // which only lowers that count. The exact pass is pinned by the loop's unit tests.
    const auto* start = last_event(r, "start");
    ASSERT_NE(start, nullptr);
    EXPECT_GE(with_bytes[0].t - start->t, 600);
    EXPECT_LE(passes_before, 602u);
    EXPECT_EQ(tool_runs_matching("debugvm"), 2u);
}

}  // namespace
