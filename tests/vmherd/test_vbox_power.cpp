// SPDX-License-Identifier: Apache-2.0
// Power control and state polling against the scripted tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"
#include "error_numbers.h"
#include "test_vbox_fixture.h"

using std::string;
using std::vector;
using testing::HasSubstr;
using testing::Not;

namespace {

// Drives vm's power methods against canned tool answers and checks return codes, flags, stderr
// text, recorded commands and requested sleeps. A test queues answers with state() or script(),
// presets the flags or process id that an earlier run would have left, then calls a method such as
// poll, start, stop or poweroff. Answers for one command are used up in the order they were
// queued, so the order of the setup calls decides what each poll sees. A command with no answer
// queued counts as a success. Where a signal or a priority matters, a real child process plays the
// machine.
class VboxPower : public vboxtest::SlotFixture {
protected:
    void state(const string& s, int count = -1) {
        // The text has the shape of the tool's machine-readable output, from which poll takes the
        // VMState value. A positive count limits how many queries get this answer before the next
        // one queued takes over; the default -1 keeps it for the rest of the test.
        script("showvminfo", "name=\"" + vm.vm_master_name + "\"\nVMState=\"" + s + "\"\n", count);
    }
    // The controller looks for the machine's log at this path below the slot, so a test that
    // writes here decides which process id and guest lines it finds.
    string log_path() { return slot + "/" + vm.vm_master_name + "/Logs/VBox.log"; }
};

// Five answers are queued for five polls, one each, so adding or dropping a poll shifts every
// later expectation.
TEST_F(VboxPower, PollSetsFlagsAndLogsStateChanges) {
    // The last logged state starts as "poweroff", so the first poll of a powered-off
    // machine logs no change.
    state("poweroff", 1);
    state("paused", 1);
    state("saved", 1);
    state("saved", 1);
    state("deletingsnapshotlivepaused", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poll(true).code, 0);
    string first = testing::internal::GetCapturedStderr();
    EXPECT_THAT(first, HasSubstr("VM is no longer is a running state. It is in 'poweroff'."));
    EXPECT_THAT(first, Not(HasSubstr("state change")));

    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_TRUE(vm.online && vm.suspended);
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_FALSE(vm.online || vm.suspended || vm.saving || vm.restoring || vm.crashed);
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("VM state change detected. (old = 'poweroff', new = 'paused')"));
    EXPECT_THAT(out, HasSubstr("VM state change detected. (old = 'paused', new = 'saved')"));
    // "saved" twice: the second poll logs the no-longer-running line, not a change.
    size_t a = out.find("It is in 'saved'.");
    // Searching from a + 1 demands a second occurrence. If the first search found nothing, a + 1
    // wraps to 0 and this search fails as well.
    EXPECT_NE(out.find("It is in 'saved'.", a + 1), string::npos);
    // Equal first and last positions mean the text occurs once; the check for the paused to saved
    // line above rules out that both are npos.
    EXPECT_EQ(out.find("new = 'saved'"), out.rfind("new = 'saved'"));
    // poll(false) logs nothing.
    EXPECT_THAT(out, Not(HasSubstr("deletingsnapshotlivepaused")));
    EXPECT_TRUE(replay().empty());  // state queries are not traced
}

TEST_F(VboxPower, PollWithoutStateKeepsFlags) {
    // Both flags start out true, so a poll that cleared them on unusable output would be noticed.
    vm.online = true;
    vm.suspended = true;
    for (const char* output :
         {"", "VBoxManage: error: Could not find a registered machine named 'x'\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
          "\x01\x02\xff binary"}) {
        // Removes the answer of the previous round, so each output is tested alone.
        clear_script();
        script("showvminfo", output);
        testing::internal::CaptureStderr();
        // The second output carries a code of its own, 0x80bb0001, yet poll gives ERR_EXEC for it
        // just as for empty and binary output.
        EXPECT_EQ(vm.poll(true).code, ERR_EXEC);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(vm.online && vm.suspended);
    }
}

TEST_F(VboxPower, PollRefreshesLogAndCopiesGuestLines) {
    state("running");
    vboxtest::write_text(log_path(), "00:00:01.5 VMMDev: Guest Log: VERR_NO_MEMORY hello\n");
    testing::internal::CaptureStderr();
    // With false the state lines stay out of stderr, but guest lines from the machine log are
    // still copied there. The same poll loads the log text that diagnose() searches below.
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Guest Log: VERR_NO_MEMORY"));
    EXPECT_TRUE(vm.diagnose().host_out_of_memory);
}

TEST_F(VboxPower, PollReportsVanishedMachineProcess) {
    state("running");
    ChildProcess child;
    ASSERT_EQ(child.spawn(Command("true")), 0);
    vm.vm_pid = child.pid();
    // The child must be reaped before the poll: an exited process that nobody has waited for still
    // holds its id and would look alive.
    ASSERT_TRUE(child.wait().exited());
    vm.vm_pid_valid = true;
    testing::internal::CaptureStderr();
    // A vanished process is reported in the log only; the poll itself still succeeds because the
    // state query did.
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Status Report: virtualbox/vboxheadless is no longer running."));
}

TEST_F(VboxPower, StartWaitsForProcessId) {
    // The log is in place before start() runs, so the process id is found at the first look.
    vboxtest::write_text(log_path(), "00:00:00.01 Executable: x\n00:00:00.01 Process ID: 31337\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), 0);
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Starting VM. (orvex_0123456789abcdef, slot#3)"));
    EXPECT_THAT(out, HasSubstr("Successfully started VM. (PID = '31337')"));
    EXPECT_EQ(vm.vm_pid, 31337);
    EXPECT_TRUE(vm.vm_pid_valid);
    // One second is slept even though the id was there from the beginning.
    EXPECT_EQ(clock.sleeps(), (vector<double>{1}));
}

// The start command succeeds here, but no machine log exists, so start() waits for an id that does
// not come and gives up after 46 sleeps of one second.
TEST_F(VboxPower, StartWithoutProcessIdTimesOut) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("VM failed to start."));
    EXPECT_EQ(clock.sleeps(), vector<double>(46, 1));
    EXPECT_FALSE(vm.vm_pid_valid);
}

TEST_F(VboxPower, StartFailureIsNotRetried) {
    script("startvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    testing::internal::CaptureStderr();
    // The code is returned as a signed 32-bit number: 0x80004005 is 2147500037, and less 2^32 that
    // is -2147467259, the number in the log line below.
    EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u));
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Error in start VM for VM: -2147467259"));
    EXPECT_THAT(out, HasSubstr("VM failed to start."));
    EXPECT_EQ(replay().size(), 1u);
    // No sleep at all shows that neither a retry nor the wait for a process id took place.
    EXPECT_TRUE(clock.sleeps().empty());
}

// The online flag is still false, so stop() reports success without asking the tool for anything.
TEST_F(VboxPower, StopOfOfflineMachineSendsNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.stop(), 0);
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Stopping VM."));
    EXPECT_THAT(out, Not(HasSubstr("Successfully")));
    EXPECT_TRUE(replay().empty());
}

TEST_F(VboxPower, StopWaitsWhileSaving) {
    // Without this flag stop() would return at once, as for an offline machine.
    vm.online = true;
    state("saving", 3);
    state("saved");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Successfully stopped VM."));
    // Three polls answer "saving" and each is followed by one second of sleep; the fourth answers
    // "saved" and ends the wait. A machine that is saving thus counts as still up.
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 1, 1}));
}

// The parameter tells whether the poweroff command itself fails (true) or succeeds without effect
// (false).
class VboxKillTest : public VboxPower, public testing::WithParamInterface<bool> {};

// A machine that stays up for 300 s after the command (or whose command failed) is
// killed by its process id.
TEST_P(VboxKillTest, MachineThatStaysUpIsKilled) {
    bool command_fails = GetParam();
    // Ten seconds pass for each second slept, so the 300 s wait takes 30 polls, not 300.
    clock.stretch = 10;
    if (command_fails) script("controlvm", "code E_FAIL (0x80004005)\n");
    // Queued without a limit, so however often the controller polls, the machine looks up.
    state("running");
    ChildProcess child;
    ASSERT_EQ(child.spawn(Command("sleep").arg("60")), 0);
    vm.vm_pid = child.pid();
    vm.online = true;
    testing::internal::CaptureStderr();
    // The result is 0 even when the command failed, because killing the process reached the goal.
    EXPECT_EQ(vm.poweroff(), 0);
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("VM did not power off when requested."));
    EXPECT_THAT(out, HasSubstr("VM was successfully terminated."));
    WaitResult w = child.wait();
    ASSERT_TRUE(w.exited());
    // exited() also holds for a child ended by a signal, so the raw wait status is needed to tell
    // which signal it was.
    ASSERT_TRUE(WIFSIGNALED(w.status));
    EXPECT_EQ(WTERMSIG(w.status), SIGKILL);
    vector<double> sleeps = clock.sleeps();
    if (command_fails) {
        // After a failed command there is nothing to wait for, so the kill follows without a
        // sleep.
        EXPECT_TRUE(sleeps.empty());
    } else {
        // 300 s at 10 s a sleep gives 30; one more is allowed for the check at the limit.
        EXPECT_GE(sleeps.size(), 30u);
        EXPECT_LE(sleeps.size(), 31u);
        EXPECT_EQ(sleeps, vector<double>(sleeps.size(), 1.0));
    }
}
INSTANTIATE_TEST_SUITE_P(VboxPower, VboxKillTest, testing::Bool());

// kill() with process id 0 signals the caller's whole process group, which here would include the
// test itself. The controller must give ERR_KILL instead.
TEST_F(VboxPower, UnknownProcessIdIsNeverSignalled) {
    script("controlvm", "code E_FAIL (0x80004005)\n");
    vm.online = true;
    vm.vm_pid = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.stop(), ERR_KILL);
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("VM did not stop when requested."));
    EXPECT_THAT(out, HasSubstr("VM was NOT successfully terminated."));
}

TEST_F(VboxPower, PauseAndResumeLeaveTheFlagToThePoll) {
    // One refusal, then no answer left, so the second attempt succeeds. That is why the pause
    // command appears twice in the replay below.
    script("controlvm", "(0x80bb0007)", 1);
    EXPECT_EQ(vm.pause().code, 0);  // retried past the locked session
    EXPECT_FALSE(vm.suspended);
    state("paused", 1);
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume().code, 0);
    // The command has succeeded, but the flag changes only when the next poll reads "running".
    EXPECT_TRUE(vm.suspended);
    state("running", 1);
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(replay(), (vector<string>{line("controlvm \"" + vm.vm_master_name + "\" pause"),
                                        line("controlvm \"" + vm.vm_master_name + "\" pause"),
                                        line("controlvm \"" + vm.vm_master_name + "\" resume")}));
    clear_script();
    script("controlvm", "(0x80004005)");
    vm.suspended = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.resume().code, static_cast<int>(0x80004005u));
    testing::internal::GetCapturedStderr();
    // A failed resume must not clear the flag either.
    EXPECT_TRUE(vm.suspended);
}

// VirtualBox's codes stay in this controller: the driver sees their outcomes.
TEST_F(VboxPower, ToolCodesBecomeOutcomes) {
    using O = MACHINE_OUTCOME;
    // The tool's own codes and the controller's ERR_ numbers go through one mapping; a code
    // without an outcome of its own, such as 0x80004005 or ERR_FOPEN, becomes FAILED.
    struct Case {
        int code;
        O outcome;
    } cases[] = {
        {0, O::OK},
        {static_cast<int>(0x80BB0007u), O::SESSION_BUSY},
        {static_cast<int>(0x800706BAu), O::SERVICE_CRASHED},
        {ERR_INVALID_PARAM, O::NEEDS_NEWER_CLIENT},
        {ERR_PROCESS_NOT_EXITED, O::ALREADY_RUNNING},
        {ERR_VM_RETRY_LATER, O::RETRY_LATER},
        {static_cast<int>(0x80004005u), O::FAILED},
        {ERR_FOPEN, O::FAILED},
    };
    for (const auto& c : cases) {
        // The comparison covers the code too, so the original number must survive next to the
        // outcome.
        EXPECT_EQ(vm.result_of(c.code), MACHINE_RESULT::of(c.outcome, c.code)) << c.code;
    }
    // A pause the locked session refuses to the end is busy, not a bare failure.
    script("controlvm", "(0x80bb0007)");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.pause().outcome, O::SESSION_BUSY);
    testing::internal::GetCapturedStderr();
}

TEST_F(VboxPower, PriorityFollowsPauseAndResume) {
    ChildProcess child;
    ASSERT_EQ(child.spawn(Command("sleep").arg("60")), 0);
    vm.vm_pid = child.pid();
    EXPECT_EQ(vm.resume().code, 0);
    // resume() lowers the priority of the machine's process to nice 10, and pause() tries to set
    // it back to 0.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm.vm_pid)), 10);
    EXPECT_EQ(vm.pause().code, 0);
    // Back to 0 needs privileges; without them the nice value stays where it was.
    int p = getpriority(PRIO_PROCESS, static_cast<id_t>(vm.vm_pid));
    // A nice value left at 10 is accepted only when the test does not run as root.
    EXPECT_TRUE(p == 0 || (p == 10 && geteuid() != 0));
}

TEST_F(VboxPower, CpuTimeNeverDecreases) {
    // The test's own process plays the machine, so its CPU use can be read and driven from here.
    vm.vm_pid = getpid();
    vm.current_cpu_time = 1e9;
    // The stored 1e9 s is far more than this process has used, so the larger, earlier value must
    // be returned.
    EXPECT_EQ(vm.get_vm_cpu_time(), 1e9);
    vm.current_cpu_time = 0;
    // volatile keeps the compiler from dropping the loop, which is there to use up measurable CPU
    // time.
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + i;
    double t = vm.get_vm_cpu_time();
    EXPECT_GT(t, 0);
    EXPECT_EQ(vm.current_cpu_time, t);
    vm.vm_pid = 0;
    // With no process to ask, the last known time is returned rather than 0.
    EXPECT_EQ(vm.get_vm_cpu_time(), t);
}

}  // namespace
