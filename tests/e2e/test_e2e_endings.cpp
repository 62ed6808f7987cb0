// SPDX-License-Identifier: Apache-2.0
// A driver killed while it carries out an ending, started again in the same
// slot, ends the way the first one decided: the same exit file, no new machine,
// nothing left registered or running. Random kills over whole jobs lose nothing.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Action;
using clientsim::Outcome;
using clientsim::ScriptStep;

namespace {

const char* const RECORD = "/vbox_exit_decision";

class Killed : public E2E {
protected:
    // A tool run of this home whose arguments hold every word of `pattern` but "*".
    bool tool_running(const std::string& pattern) const {
        std::vector<std::string> words;
        for (const auto& w : split(pattern, ' '))
            if (!w.empty() && w != "*") words.push_back(w[w.size() - 1] == '*' ? w.substr(0, w.size() - 1) : w);
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find("VBoxManage") == std::string::npos) continue;
            bool all = true;
            for (const auto& w : words) all = all && cmd.find(w) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    // Hanging, not passing by: still there a moment later.
    bool tool_hanging(const std::string& pattern) const {
        if (!tool_running(pattern)) return false;
        real_sleep(0.2);
        return tool_running(pattern);
    }
    void kill_tools() const {
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home))
            if (slurp("/proc/" + std::to_string(p) + "/cmdline").find("VBoxManage") != std::string::npos)
                kill(p, SIGKILL);
    }
};

struct EndingStep {
    const char* name;
    double scale;
    std::function<void(JobSpec&)> job;
    const char* guest;
    const char* faults;        // besides the hang
    // A client request once the loop supervises the machine, or none.
    std::optional<Action> request;
    const char* hang;          // the step: a tool run that hangs ...
    const char* marker;        // ... or a log line, killed at once
    bool kept;                 // the ending keeps the machine (saved or powered off)
    const char* exit_file;     // what the first execution would have written
    bool temporary;
};

void PrintTo(const EndingStep& s, std::ostream* os) { *os << s.name; }

const auto kNoJob = [](JobSpec&) {};
const char* const kCompletionGuest = "heartbeat every 10\nsleep 5\ncomplete 3 notice all done\nsleep 3600\n";
const char* const kCompletionFile = "3\nall done\n\nnotice\n";
const char* const kReleasedGuestPowersOff = "heartbeat every 10\nawait go\npoweroff\n";
const auto kDuration = [](JobSpec& j) { j.job_duration = 30; };
const auto kHeartbeat = [](JobSpec& j) {
    j.heartbeat = "hb";
    j.heartbeat_interval = 20;
};
const char* const kHeartbeatGuest = "file heartbeat hb\nheartbeat every 10\nsleep 100\nheartbeat stop\nsleep 3600\n";
const auto kSavestate = [](JobSpec& j) { j.extra = "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n"; };
const auto kTempexit = [](JobSpec& j) { j.tempexit = "later"; };
// Asks for its temporary exit once the loop supervises it: on a loaded host the whole
// scenario could otherwise be over, completion included, before the loop's first pass.
const char* const kTempexitGuest =
    "file tempexit later\nheartbeat every 10\nbusy 0.1\nawait go\nsleep 15\ntempexit 60 notice come back\nsleep 5\n"
    "complete 0\nsleep 3600\n";
const std::string kExecFailed = std::to_string(-148) + "\n";  // ERR_EXEC

const EndingStep kSteps[] = {
    {"CompletionAtPoweroff", 50, kNoJob, kCompletionGuest, "", {}, "controlvm * poweroff", "", false, kCompletionFile, false},
    {"CompletionAtSnapshotList", 50, kNoJob, kCompletionGuest, "", {}, "snapshot * list", "", false, kCompletionFile, false},
    {"CompletionAtStorageRemoval", 50, kNoJob, kCompletionGuest, "", {}, "storagectl * --remove", "", false, kCompletionFile, false},
    {"CompletionAtUnregister", 50, kNoJob, kCompletionGuest, "", {}, "unregistervm *", "", false, kCompletionFile, false},
    {"CompletionAtDiskDeletion", 50, kNoJob, kCompletionGuest, "", {}, "closemedium disk * --delete", "", false, kCompletionFile, false},
    {"CompletionInTheFinishWait", 10, kNoJob, kCompletionGuest, "", {}, "", "called orvex_finish", false, kCompletionFile, false},
    {"AbortAtPoweroff", 50, kNoJob, "heartbeat every 10\nsleep 3600\n", "", Action::abort, "controlvm * poweroff", "", false, "194\n", false},
    {"AbortAtUnregister", 50, kNoJob, "heartbeat every 10\nsleep 3600\n", "", Action::abort, "unregistervm *", "", false, "194\n", false},
    {"AbortAtDiskDeletion", 50, kNoJob, "heartbeat every 10\nsleep 3600\n", "", Action::abort, "closemedium disk * --delete", "", false, "194\n", false},
    {"DurationAtPoweroff", 50, kDuration, "heartbeat every 10\nsleep 3600\n", "", {}, "controlvm * poweroff", "", false, "0\n", false},
    {"DurationAtUnregister", 50, kDuration, "heartbeat every 10\nsleep 3600\n", "", {}, "unregistervm *", "", false, "0\n", false},
    {"DurationAtDiskDeletion", 50, kDuration, "heartbeat every 10\nsleep 3600\n", "", {}, "closemedium disk * --delete", "", false, "0\n", false},
    {"HeartbeatLostAtPoweroff", 150, kHeartbeat, kHeartbeatGuest, "", {}, "controlvm * poweroff", "", false, "194\n", false},
    {"HeartbeatLostAtDiskDeletion", 150, kHeartbeat, kHeartbeatGuest, "", {}, "closemedium disk * --delete", "", false, "194\n", false},
    {"MachineExitedAtUnregister", 50, kNoJob, kReleasedGuestPowersOff, "", {}, "unregistervm *", "", false, "0\n", false},
    {"MachineExitedAtDiskDeletion", 50, kNoJob, kReleasedGuestPowersOff, "", {}, "closemedium disk * --delete", "", false, "0\n", false},
    {"NotOnlineAtUnregister", 150, kNoJob, "sleep 3600\n", "hwvirt disabled\n", {}, "unregistervm *", "", false, kExecFailed.c_str(), false},
    {"NotOnlineAtDiskDeletion", 150, kNoJob, "sleep 3600\n", "hwvirt disabled\n", {}, "closemedium disk * --delete", "", false, kExecFailed.c_str(), false},
    {"QuitAtSavestate", 50, kSavestate, "heartbeat every 10\nbusy 0.1\nsleep 150\ncomplete 0\nsleep 3600\n", "", Action::quit, "controlvm * savestate", "", true, "86400\n", true},
    {"TemporaryExitAtSnapshot", 50, kTempexit, kTempexitGuest, "", {}, "snapshot * take *", "", true, "60\ncome back\n\nnotice\n", true},
    {"TemporaryExitAtPoweroff", 50, kTempexit, kTempexitGuest, "", {}, "controlvm * poweroff", "", true, "60\ncome back\n\nnotice\n", true},
};

class KilledInAnEnding : public Killed, public testing::WithParamInterface<EndingStep> {
protected:
    double scale() const override { return GetParam().scale; }
};

TEST_P(KilledInAnEnding, StartedAgainEndsAsDecided) {
    const EndingStep& s = GetParam();
    JobSpec j;
    s.job(j);
    job(j);
    guest(s.guest);
    std::string hang = s.hang;
    faults(std::string(s.faults) + (hang.empty() ? "" : "hang 3600 " + hang + "\n"));

    auto o = options();
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    const bool asked = !s.request || request_when_supervised(*s.request);
    const bool released = !contains(s.guest, "await go") || release_guest_when_supervised();
    bool hit = asked && released && eventually([&] { return hang.empty() ? contains(log(), s.marker) : tool_hanging(hang); }, kStuck);
    pid_t pid = driver_pid(o.events_file, 1);
    if (hit && pid > 0) kill(pid, SIGKILL);
    t.join();
    // The hang goes before the tools: the killed driver's guard cleans up at once, and a
    // tool of its that read the old faults is running by now, so it is among those killed.
    faults(s.faults);
    kill_tools();
    ASSERT_TRUE(asked && released) << "the loop never ran: " << s.name << "\n" << log();
    ASSERT_TRUE(hit) << "never reached: " << s.name << "\n" << log();
    ASSERT_EQ(first.term_signal, SIGKILL) << log();
    EXPECT_TRUE(exists(slot + RECORD)) << "the decision was not recorded before the step";
    expect_whole_checkpoint();

    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
    auto second = run(o2);
    if (s.temporary) {
        EXPECT_EQ(second.outcome, Outcome::temporary_exit) << log();
        EXPECT_EQ(second.exit_files.temporary_raw, s.exit_file) << log();
    } else {
        EXPECT_EQ(second.outcome, Outcome::finished) << log();
        EXPECT_EQ(second.exit_files.finish_raw, s.exit_file) << log();
    }
    EXPECT_TRUE(contains(log(), "decided before the restart")) << log();
    EXPECT_FALSE(exists(slot + RECORD)) << "the record outlived the exit file";
    EXPECT_EQ(tool_runs_matching("createvm "), 1u);
    EXPECT_TRUE(machine_processes().empty());
    if (s.kept) {
        auto ms = machines();
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_NE(ms[0].get("state"), "running");
        // Decided once: the next start runs the job on to its end on the same machine.
        auto o3 = options();
        o3.events_file = root + "/events3.jsonl";
        // Killed before its snapshot, a guest starts over and asks again.
        o3.max_restarts = 2;
        o3.max_restart_delay = 1;
        auto third = run(o3);
        EXPECT_EQ(third.outcome, Outcome::finished) << log();
        EXPECT_EQ(third.exit_status, 0);
        EXPECT_EQ(tool_runs_matching("createvm "), 1u);
    }
    EXPECT_TRUE(machines().empty());
    EXPECT_FALSE(medium_registered("/vm_image.vdi"));
    EXPECT_TRUE(machine_processes().empty());
    // The killed driver's guard saw the new driver take the slot and ended.
    EXPECT_TRUE(eventually([&] { return guards().empty(); }, 60));
}

INSTANTIATE_TEST_SUITE_P(At, KilledInAnEnding, testing::ValuesIn(kSteps),
                         [](const testing::TestParamInfo<EndingStep>& i) { return std::string(i.param.name); });

class KilledAtTheEnd : public Killed {
protected:
    double scale() const override { return 10; }
};

// The wait for the last uploads' answers comes after the decision: a kill there
// still ends as the guest said.
TEST_F(KilledAtTheEnd, WhileWaitingForTheLastUploadEndsAsDecided) {
    JobSpec j;
    j.extra = "  <intermediate_upload_file>result.txt</intermediate_upload_file>\n";
    job(j);
    guest("heartbeat every 10\nsleep 5\nupload result.txt 42\ncomplete 3 notice all done\nsleep 3600\n");
    auto o = options();
    // The request for the upload is never taken, so no answer comes.
    ScriptStep hold = ScriptStep::control(0, Action::hold);
    hold.channel = clientsim::Channel::trickle_up;
    o.script = {hold};
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    bool hit = eventually([&] { return contains(log(), "Waiting up to 60 seconds for the intermediate file uploads."); }, 60);
    pid_t pid = driver_pid(o.events_file, 1);
    if (hit && pid > 0) kill(pid, SIGKILL);
    t.join();
    ASSERT_TRUE(hit) << log();
    ASSERT_EQ(first.term_signal, SIGKILL) << log();
    EXPECT_TRUE(in_order(log(), {"VM Completion File Detected.", "Reporting an intermediate file. (result.txt)",
                                 "Removing VM from VirtualBox.", "Waiting up to 60 seconds"}));
    EXPECT_TRUE(exists(slot + RECORD));
    EXPECT_TRUE(machines().empty());

    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
    auto second = run(o2);
    EXPECT_EQ(second.outcome, Outcome::finished) << log();
    EXPECT_EQ(second.exit_files.finish_raw, kCompletionFile) << log();
    EXPECT_TRUE(contains(log(), "Carrying out the finish (3) decided before the restart.")) << log();
    EXPECT_FALSE(exists(slot + RECORD));
    EXPECT_TRUE(machine_processes().empty());
    EXPECT_TRUE(eventually([&] { return guards().empty(); }, 12));
}

// Kill times drawn once from a fixed seed, uniform over a whole job.
struct RandomKill {
    const char* name;
    bool automatic_checkpoints;
    unsigned seed;
};

void PrintTo(const RandomKill& k, std::ostream* os) { *os << k.name; }

const RandomKill kRandomKills[] = {
    {"Snapshots1", true, 11},    {"Snapshots2", true, 12},    {"Snapshots3", true, 13},
    {"Snapshots4", true, 14},    {"Snapshots5", true, 15},    {"NoSnapshots1", false, 21},
    {"NoSnapshots2", false, 22}, {"NoSnapshots3", false, 23}, {"NoSnapshots4", false, 24},
};

class KilledAtRandom : public Killed, public testing::WithParamInterface<RandomKill> {
protected:
    // Slow enough that the ending (clean-up wait and finish wait, 7 s of job time)
    // is a fifth of the job's real time.
    double scale() const override { return 10; }
};

TEST_P(KilledAtRandom, EveryJobCompletesWithItsOwnResult) {
    const RandomKill& k = GetParam();
    // The job's own result, and a duration the completion always comes before: the
    // reported fraction then tells the elapsed time of every pass.
    const int code = static_cast<int>(k.seed);
    const double duration = 100000, interval = 5;
    JobSpec j;
    j.job_duration = duration;
    j.min_checkpoint = interval;
    if (!k.automatic_checkpoints) j.extra = "  <disable_automatic_checkpoints>1</disable_automatic_checkpoints>\n";
    job(j);
    guest("heartbeat every 10\nbusy 0.1\nsleep 25\ncomplete " + std::to_string(code) + " notice job " +
          std::to_string(code) + "\nsleep 3600\n");

    std::mt19937 rng(k.seed);
    // The whole job is some 3.5 s of real time at this clock: start-up, 25 s of guest
    // time, the clean-up and the finish.
    double kill_after = std::uniform_real_distribution<double>(0.0, 3.6 * slowdown())(rng);

    auto o = options();
    o.slot.init_data.checkpoint_period = interval;
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    real_sleep(kill_after);
    pid_t pid = driver_pid(o.events_file, 1);
    if (pid > 0) kill(pid, SIGKILL);
    t.join();
    kill_tools();
    expect_whole_checkpoint();

    // Elapsed time the first execution reached, and what its checkpoint kept.
    double reached = 0;
    for (const auto& e : events_of(first, "status"))
        if (e.has("fraction_done")) reached = std::max(reached, e.num("fraction_done") * duration);
    double kept = std::max(0.0, checkpoint_value("elapsed_time"));
    const bool ended_in_first = contains(log(), "VM Completion File Detected.");
    if (first.outcome != Outcome::finished && reached > 0) {
        std::string first_log = log();
        double offset = logged_number(first_log, "Feature: Checkpoint interval offset (");
        // The first checkpoint comes after the interval and the offset; each later one
        // an interval after the pass that took the one before ended. That pass counts
        // its snapshot's own duration, which a loaded host stretches: the interval
        // runs from the first elapsed time reported after the kept checkpoint.
        double after_kept = reached;
        for (const auto& e : events_of(first, "status")) {
            double at = e.has("fraction_done") ? e.num("fraction_done") * duration : 0;
            if (at > kept) after_kept = std::min(after_kept, at);
        }
        // A pass is a second, a status report a tenth of a second.
        bool checkpointed = contains(first_log, "Checkpoint completed.") || kept > 0;
        double allowed = interval + (checkpointed ? 0 : std::max(0.0, offset)) + 3;
        EXPECT_LE(reached - after_kept, allowed)
            << "killed after " << kill_after << " s, checkpoint at " << kept << " s\n" << first_log;
    }

    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
    o2.slot.init_data.checkpoint_period = interval;
    o2.max_restarts = 2;
    o2.max_restart_delay = 1;
    auto second = first.outcome == Outcome::finished ? first : run(o2);
    EXPECT_EQ(second.outcome, Outcome::finished) << "killed after " << kill_after << " s\n" << log();
    EXPECT_EQ(second.exit_files.finish_raw,
              std::to_string(code) + "\njob " + std::to_string(code) + "\n\nnotice\n")
        << "killed after " << kill_after << " s\n" << log();
    expect_whole_checkpoint();
    // Killed in its ending, the job is not run again on a new machine.
    if (ended_in_first) {
        EXPECT_EQ(tool_runs_matching("createvm "), 1u) << log();
    }
    EXPECT_TRUE(machines().empty());
    EXPECT_TRUE(machine_processes().empty());
}

INSTANTIATE_TEST_SUITE_P(Seeded, KilledAtRandom, testing::ValuesIn(kRandomKills),
                         [](const testing::TestParamInfo<RandomKill>& i) { return std::string(i.param.name); });

}  // namespace
