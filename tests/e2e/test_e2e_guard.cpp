// SPDX-License-Identifier: Apache-2.0
// No machine outlives its task: a killed driver's guard removes the machine once
// the slot is gone, leaves it to a driver started again, and ends with the
// driver's own exits.
#include <gtest/gtest.h>

#include <thread>

#include "process.h"
#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Outcome;

namespace {

class Guard : public E2E {
protected:
    std::string guard_log() const { return slurp(home + "/vmherd_guard.log"); }

    // Runs the job until the loop supervises the machine, then kills the driver.
    void kill_while_running(clientsim::RunResult& first) {
        auto o = options();
        std::thread t([&] { first = run(o); });
        bool running = eventually([&] { return contains(log(), "Setting checkpoint interval to"); }, kStuck);
        pid_t pid = driver_pid(o.events_file, 1);
        if (running && pid > 0) kill(pid, SIGKILL);
        t.join();
        ASSERT_TRUE(running) << log();
        ASSERT_EQ(first.term_signal, SIGKILL);
    }
};

TEST_F(Guard, RemovesTheMachineOfADeletedSlot) {
    JobSpec j;
    j.extra = "  <enable_floppyio>1</enable_floppyio>\n";
    job(j);
    guest("heartbeat every 10\nbusy 0.2\nsleep 3600\n");
    clientsim::RunResult first;
    kill_while_running(first);
    ASSERT_EQ(guards().size(), 1u);
    ASSERT_EQ(machines().size(), 1u);
    std::string name = machines()[0].get("name");

    // A second task of this VirtualBox: its machine is not the guard's business.
    std::string other_home_slot = root + "/other";
    std::filesystem::create_directories(other_home_slot);
    Command create("VBoxManage");
    create.args({"-q", "createvm", "--name", "orvex_other", "--basefolder", other_home_slot, "--register"});
    CommandResult made;
    ASSERT_EQ(run_command(create, 30, made), 0);
    ASSERT_EQ(machines().size(), 2u) << made.output;

    std::filesystem::remove_all(slot);
    EXPECT_TRUE(eventually([&] { return machines().size() == 1; }, 60)) << guard_log();
    EXPECT_TRUE(eventually([&] { return guards().empty(); }, 60));
    auto left = machines();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get("name"), "orvex_other");
    EXPECT_FALSE(medium_registered("/vm_image.vdi")) << ::testing::PrintToString(media());
    EXPECT_FALSE(medium_registered(".img")) << ::testing::PrintToString(media());
    EXPECT_TRUE(machine_processes().empty());
    EXPECT_TRUE(in_order(guard_log(), {"Guard: vmherd", "removing VM '" + name + "'",
                                       "Deregistering VM. (" + name,
                                       "Guard: VM '" + name + "' powered off and removed"}));
}

// The guard is there before the machine may be: a driver killed while the
// machine starts leaves it to the guard.
TEST_F(Guard, GuardsTheMachineFromItsStart) {
    JobSpec j;
    job(j);
    guest("heartbeat every 10\nsleep 3600\n");
    faults("hang 3600 startvm *\n");  // the start is under way for as long as we look
    auto o = options();
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    bool starting = eventually([&] { return contains(log(), "Starting VM."); }, 60);
    std::vector<pid_t> gs = guards();
    pid_t pid = driver_pid(o.events_file, 1);
    if (starting && pid > 0) kill(pid, SIGKILL);
    t.join();
    ASSERT_TRUE(starting) << log();
    ASSERT_EQ(first.term_signal, SIGKILL);
    EXPECT_EQ(gs.size(), 1u);
    EXPECT_TRUE(in_order(log(), {"Started the VM's guard.", "Create VM.", "Starting VM."})) << log();
    ASSERT_EQ(machines().size(), 1u);

    std::filesystem::remove_all(slot);
    EXPECT_TRUE(eventually([&] { return machines().empty(); }, 30)) << guard_log();
    EXPECT_TRUE(eventually([&] { return guards().empty(); }, 10));
    EXPECT_TRUE(contains(guard_log(), "removed with its media")) << guard_log();
}

TEST_F(Guard, LeavesTheMachineToADriverStartedAgain) {
    JobSpec j;
    j.job_duration = 200;
    job(j);
    guest("heartbeat every 10\nbusy 0.2\nsleep 3600\n");
    clientsim::RunResult first;
    kill_while_running(first);
    std::vector<pid_t> old_guards = guards();
    ASSERT_EQ(old_guards.size(), 1u);

    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
    auto second = run(o2);
    EXPECT_EQ(second.outcome, Outcome::finished) << log();
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(tool_runs_matching("createvm "), 1u);
    // The second driver's own guard ended with it; neither touched the machine.
    EXPECT_TRUE(eventually([&] { return guards().empty(); }, 60));
    EXPECT_FALSE(alive(old_guards[0]));
    EXPECT_FALSE(exists(home + "/vmherd_guard.log")) << guard_log();
    EXPECT_TRUE(machines().empty());
    EXPECT_TRUE(machine_processes().empty());
}

TEST_F(Guard, WaitsWhileTheSlotStaysAndHoldsNothingOfTheTask) {
    JobSpec j;
    job(j);
    guest("heartbeat every 10\nsleep 3600\n");
    clientsim::RunResult first;
    kill_while_running(first);
    auto gs = guards();
    ASSERT_EQ(gs.size(), 1u);
    std::string fd_dir = "/proc/" + std::to_string(gs[0]) + "/fd";
    // Its descriptors: /dev/null three times and the link to the driver; nothing in the slot.
    size_t fds = 0;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        EXPECT_EQ(target.find(slot), std::string::npos) << target;
        fds++;
    }
    EXPECT_LE(fds, 5u);  // the inotify descriptor besides
    // Its own session, not the driver's, so a client that ends the task's group spares it.
    EXPECT_EQ(getsid(gs[0]), gs[0]);
    real_sleep(1);
    EXPECT_EQ(machines().size(), 1u);
    EXPECT_TRUE(alive(gs[0]));
    EXPECT_FALSE(exists(home + "/vmherd_guard.log"));
}

}  // namespace
