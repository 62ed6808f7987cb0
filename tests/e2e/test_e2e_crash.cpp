// SPDX-License-Identifier: Apache-2.0
// A driver killed at any point and started again in the same slot carries on;
// several tasks share one VirtualBox without stepping on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Outcome;

namespace {

// Runs real driver processes and interrupts or restarts them, then checks that the job still ends
// normally. The kill tests stop a driver at a chosen tool run or log line, clear what hangs, and
// start a second one in the same slot, which must go on from the checkpoint. The parallel test
// gives eight tasks their own slots but one VirtualBox, and looks for names, ports or snapshots
// that got mixed up.
class Crash : public E2E {
protected:
    double scale() const override { return 50; }
};

// Exactly one of `hang` and `marker` is set; an empty `hang` selects the marker.
struct KillPoint {
    const char* name;
    const char* hang;    // a tool run that hangs, so the kill comes exactly there; or empty
    const char* marker;  // without a hang: kill as soon as this text is in the log
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

// A hang stops the driver at the start of a command, so the step before it is complete: hanging
// `modifyvm` is the moment just after `createvm`.
const KillPoint kKillPoints[] = {
    {"JustAfterCreatevm", "modifyvm *", ""},
    {"AfterTheStorageController", "storageattach *", ""},
    {"AfterTheDiskIsAttached", "storageattach *VBoxGuestAdditions*", ""},
    {"AtTheStartOfTheMachine", "startvm *", ""},
    {"WhileRunning", "", "Setting checkpoint interval to"},
    {"BeforeTheSnapshot", "snapshot * take *", ""},
    {"AfterTheSnapshotBeforeTheCheckpointFile", "snapshot * list*", ""},
    {"RightAfterACheckpoint", "", "Checkpoint completed."},
};

class KilledDriver : public Crash, public testing::WithParamInterface<KillPoint> {
protected:
    double scale() const override { return 100; }

    // A tool run of this home whose command line holds `word`, hanging.
    bool tool_running(const std::string& word) const {
        // The environment variable limits the search to processes of this test's VirtualBox home,
        // leaving those of other homes alone.
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            // The arguments in this file are separated by NUL bytes, not spaces, so `word` has to
            // be a single argument or part of one.
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find("VBoxManage") != std::string::npos && cmd.find(word) != std::string::npos) return true;
        }
        return false;
    }
    // A hanging tool can outlive the killed driver, so it has to be ended separately.
    void kill_tools() const {
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home))
            if (slurp("/proc/" + std::to_string(p) + "/cmdline").find("VBoxManage") != std::string::npos)
                kill(p, SIGKILL);
    }
};

TEST_P(KilledDriver, StartedAgainCarriesOn) {
    const KillPoint& k = GetParam();
    JobSpec j;
    j.job_duration = 900;
    j.min_checkpoint = 30;
    j.heartbeat = "heartbeat";
    job(j);
    guest("heartbeat every 10\nbusy 0.2\nsleep 3600\n");
    std::string hang = k.hang;
    if (!hang.empty()) faults("hang 3600 " + hang + "\n");

    auto o = options();
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    std::string verb = hang.substr(0, hang.find(' '));
    bool hit = eventually([&] { return hang.empty() ? contains(log(), k.marker) : tool_running(verb); }, kStuck);
    pid_t pid = driver_pid(o.events_file, 1);
    if (hit && pid > 0) kill(pid, SIGKILL);
    t.join();
    // The hang goes first: a tool that read it is running by now and gets killed.
    faults("");
    kill_tools();
    ASSERT_TRUE(hit) << "never reached: " << k.name << "\n" << log();
    ASSERT_EQ(first.outcome, Outcome::no_exit_file);
    ASSERT_EQ(first.term_signal, SIGKILL);
    expect_whole_checkpoint();
    double recorded_elapsed = std::max(0.0, checkpoint_value("elapsed_time"));
    double recorded_cpu = std::max(0.0, checkpoint_value("cpu_time"));

    // The second start finishes the job, from the recorded progress.
    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
    auto second = run(o2);
    EXPECT_EQ(second.outcome, Outcome::finished);
    EXPECT_EQ(second.exit_status, 0) << log();
    auto st = events_of(second, "status");
    ASSERT_FALSE(st.empty());
    EXPECT_DOUBLE_EQ(st.front().num("current_cpu_time"), recorded_cpu);  // the launch report
    if (st.size() > 1) { EXPECT_GE(st[1].num("fraction_done") * 900 + 1e-3, recorded_elapsed); }
    EXPECT_TRUE(machines().empty());
    EXPECT_FALSE(medium_registered("/vm_image.vdi"));
    EXPECT_TRUE(machine_processes().empty());
}

INSTANTIATE_TEST_SUITE_P(At, KilledDriver, testing::ValuesIn(kKillPoints),
                         [](const testing::TestParamInfo<KillPoint>& i) { return std::string(i.param.name); });

TEST_F(Crash, EightTasksShareOneVirtualBox) {
    use_scale(20);
    constexpr int kTasks = 8;
    JobSpec j;
    j.tempexit = "tmpx";
    j.extra = "  <enable_network>1</enable_network>\n  <pf_guest_port>80</pf_guest_port>\n";
    job(j);
    // Each guest asks for one temporary exit (snapshot, power off, restart,
    // restore) and then completes.
    guest("heartbeat every 10\nbusy 0.1\nsleep 40\nfile tempexit tmpx\ntempexit 1\nsleep 40\ncomplete 0\nsleep 3600\n");

    // Sized before the threads start, so each writes to its own element without a lock and none of
    // them moves.
    std::vector<clientsim::RunResult> results(kTasks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTasks; i++) {
        // Slot, events file, output and result name differ per task; the VirtualBox home stays
        // common to all.
        auto o = options();
        o.slot.dir = root + "/slot" + std::to_string(i);
        o.events_file = root + "/events" + std::to_string(i) + ".jsonl";
        o.task_output = root + "/task" + std::to_string(i) + ".out";
        snprintf(o.slot.init_data.result_name, sizeof o.slot.init_data.result_name, "parallel_wu_%d_0", i);
        o.slot.init_data.slot = i;
        o.max_restarts = 1;
        o.max_restart_delay = 1;
        // `o` and `i` are copied because they change or vanish before the thread is done;
        // `results` outlives the joins and is taken by reference.
        threads.emplace_back([this, o, i, &results] { results[i] = run(o); });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> names, urls;
    for (int i = 0; i < kTasks; i++) {
        SCOPED_TRACE("task " + std::to_string(i));
        const auto& r = results[i];
        std::string s = root + "/slot" + std::to_string(i);
        EXPECT_EQ(r.outcome, Outcome::finished) << slurp(s + "/stderr.txt");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.runs, 2);
        std::string replay = slurp(s + "/vbox_replay.txt");
        size_t at = replay.find("createvm --name \"");
        ASSERT_NE(at, std::string::npos);
        // 17 is the length of the searched text up to and including its quote, so the name runs
        // from there to the next quote.
        std::string name = replay.substr(at + 17, replay.find('"', at + 17) - at - 17);
        names.insert(name);
        // Its snapshot was taken on, and restored to, its own machine.
        EXPECT_TRUE(contains(replay, "snapshot \"" + name + "\" take orvex_"));
        EXPECT_TRUE(contains(replay, "snapshot \"" + name + "\" restorecurrent"));
        // Later events overwrite earlier ones, leaving the last URL the task reported.
        std::string url;
        for (const auto& e : events_of(r, "graphics"))
            if (e.has("web_graphics_url")) url = e.str("web_graphics_url");
        EXPECT_FALSE(url.empty());
        urls.insert(url);
    }
    // A set drops duplicates, so eight entries mean that no two tasks shared a machine name, and
    // likewise a URL below.
    EXPECT_EQ(names.size(), static_cast<size_t>(kTasks));
    EXPECT_EQ(urls.size(), static_cast<size_t>(kTasks));
    EXPECT_TRUE(machines().empty());
    EXPECT_TRUE(machine_processes().empty());
}

}  // namespace
