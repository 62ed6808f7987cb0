// SPDX-License-Identifier: Apache-2.0
// The command runner: results from the printed text, the retry schedule, notes,
// trace and replay files, the time-out and a tool that cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "error_numbers.h"
#include "test_vbox_fixture.h"

using std::string;
using std::vector;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// One pause command through the controller's runner, on either fixture.
template <class Fixture>
class PauseRunner : public Fixture {
protected:
    Command cmd() {
        Command c = vbm_command();
        c.arg("controlvm").value("orvex_x").arg("pause");
        return c;
    }
    int run(string& out, bool log_error, bool retry, double timeout = 45) {
        return this->vm.vbm_popen(cmd(), out, "pause VM", log_error, retry, timeout, true);
    }
};

// The retry schedule, notes and files, on answers given in memory.
class VboxRunner : public PauseRunner<vboxtest::SlotFixture> {};

// The runner takes its result from the number in brackets; a bare "(0x80bb0007)" in a later test
// has the same effect as this full text.
const char* kLocked =
    "VBoxManage: error: The machine 'orvex_x' is already locked for a session\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "SessionMachine\n";

// The locked-session code is retried although retry is false: six attempts with five delays
// between them, 1 + 2 + 4 + 8 + 16 = 31 s in all.
TEST_F(VboxRunner, SessionLockedRetriesWithDoublingDelayAndNotes) {
    script("controlvm", kLocked);
    string out;
    testing::internal::CaptureStderr();
    int rc = run(out, true, false);
    string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, static_cast<int>(0x80BB0007u));
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(replay().size(), 6u);
    const string notes =
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. ORVEX cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    // out holds the text of the last attempt alone, with the notes added once after the retries
    // are used up.
    EXPECT_EQ(out, string(kLocked) + notes);
    // The logged output includes the notes, so they must be added before the error is logged. The
    // code is printed as a signed decimal: 0x80BB0007 - 2^32 = -2135228409.
    EXPECT_THAT(log, HasSubstr("Error in pause VM for VM: -2135228409\nCommand:\n"
                               "VBoxManage -q controlvm \"orvex_x\" pause\nOutput:\n" +
                               string(kLocked) + notes));
    // One error line for the whole call.
    EXPECT_EQ(log.find("Error in"), log.rfind("Error in"));
}

// The second code that is retried without being asked for. It follows the same doubling schedule
// but carries a note of its own.
TEST_F(VboxRunner, ServiceUnreachableNote) {
    script("controlvm", "error (0x80080005)\n");
    string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, true, false), static_cast<int>(0x80080005u));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(out,
              "error (0x80080005)\n\nNotes:\n\n"
              "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
              "be reinstalled.\n\n");
}

TEST_F(VboxRunner, OtherFailureRetriedOnlyWhenAsked) {
    script("controlvm", "code E_FAIL (0x80004005)\n");
    string out;
    testing::internal::CaptureStderr();
    // With retry false, an ordinary failure is final after one attempt.
    EXPECT_EQ(run(out, true, false), static_cast<int>(0x80004005u));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(replay().size(), 1u);
    EXPECT_EQ(out, "code E_FAIL (0x80004005)\n");  // no notes

    // With retry true the same failure gets five more attempts, but at a constant delay of one
    // second. The first call left no sleeps behind, so the list below belongs to this call.
    EXPECT_EQ(run(out, false, true), static_cast<int>(0x80004005u));
    string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 1, 1, 1, 1}));
    // One attempt from the first call and six from the second.
    EXPECT_EQ(replay().size(), 7u);
    // The first call logged its error line, the second (log_error off) did not.
    EXPECT_EQ(log.find("Error in"), log.rfind("Error in"));
}

// Both kinds of failure share the five retries. Two ordinary failures wait 1 s each; the locked
// session first appears on the third attempt, where the delay is already doubled to 2, then goes
// on to 4 and 8.
TEST_F(VboxRunner, TransientCodeAfterOtherFailuresContinuesFromCurrentDelay) {
    script("controlvm", "(0x80004005)", 2);
    script("controlvm", "(0x80bb0007)");
    string out;
    EXPECT_EQ(run(out, false, true), static_cast<int>(0x80BB0007u));
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 1, 2, 4, 8}));
}

TEST_F(VboxRunner, SuccessOnThirdAttempt) {
    script("controlvm", kLocked, 2);
    script("controlvm", "0%...100%\n");
    string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, true, false), 0);
    string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sleeps(), (vector<double>{1, 2}));
    EXPECT_EQ(out, "0%...100%\n");
    // Failures that a retry overcomes leave no error line, even with log_error on. They can be
    // seen only in the trace and replay files.
    EXPECT_EQ(log, "");
    const string l = line("controlvm \"orvex_x\" pause");
    EXPECT_THAT(replay(), ElementsAre(l, l, l));

    const string trace = vboxtest::slurp(slot + "/vbox_trace.txt");
    // One trace entry: a timestamp, a number in brackets, the command and the exit code, whose
    // optional minus sign is part of the captured group.
    const std::regex entry(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): \n"
        "Command: VBoxManage -q controlvm \"orvex_x\" pause\nExit Code: (-?\\d+)\nOutput:\n");
    vector<string> codes;
    // A default-constructed sregex_iterator marks the end. Each match adds one exit code, so the
    // list shows the attempts in order.
    for (std::sregex_iterator it(trace.begin(), trace.end(), entry), end; it != end; ++it) {
        codes.push_back((*it)[1]);
    }
    EXPECT_EQ(codes, (vector<string>{"-2135228409", "-2135228409", "0"}));
    EXPECT_THAT(trace, testing::EndsWith("Exit Code: 0\nOutput:\n0%...100%\n\n"));
}

TEST_F(VboxRunner, NoTraceWhenNotAsked) {
    string out;
    // The last argument is false, so neither file may even be created.
    EXPECT_EQ(vm.vbm_popen(cmd(), out, "VM state", false, false, 45, false), 0);
    EXPECT_FALSE(std::filesystem::exists(slot + "/vbox_trace.txt"));
    EXPECT_FALSE(std::filesystem::exists(slot + "/vbox_replay.txt"));
}

TEST_F(VboxRunner, OutcomesOfTheRunner) {
    Command c = vbm_command();
    c.arg("showvminfo").value("x");
    // The old text shows that the runner replaces out, also when the tool printed nothing.
    string out = "stale";
    RUN_RESULT r;
    // Killed at the time-out: ERR_TIMEOUT whatever it printed, which is kept.
    r.outcome = RUN_OUTCOME::TIMED_OUT;
    r.exit_status = -1;
    // The text contains a code that would otherwise be the result and lead to retries. The
    // time-out has to win over it.
    r.output = "0%...(0x80bb0007)";
    runner.answer("showvminfo", r, 1);
    EXPECT_EQ(vm.vbm_popen_raw(c, out, 7), ERR_TIMEOUT);
    EXPECT_EQ(out, "0%...(0x80bb0007)");

    // Not started: the errno is logged.
    r.outcome = RUN_OUTCOME::NOT_STARTED;
    // This number must turn up in the log line, while the caller gets ERR_FOPEN and an empty out.
    r.spawn_error = 13;
    r.output.clear();
    runner.answer("showvminfo", r, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.vbm_popen_raw(c, out, 45), ERR_FOPEN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("vbm_popen popen failed! (13)."));
    EXPECT_EQ(out, "");

    ASSERT_EQ(runner.calls.size(), 2u);
    // The time-out given to vbm_popen_raw reaches the runner as it is.
    EXPECT_EQ(runner.calls[0].timeout, 7);
    EXPECT_EQ(runner.calls[0].argv, (vector<string>{"VBoxManage", "-q", "showvminfo", "x"}));
}

TEST_F(VboxRunner, TimeOutIsNotRetried) {
    RUN_RESULT r;
    r.outcome = RUN_OUTCOME::TIMED_OUT;
    runner.answer("controlvm", r);
    string out;
    testing::internal::CaptureStderr();
    // Retries are asked for and still not made: a tool that hung once could hold the caller for
    // the full time-out on each further attempt. -182 in the log is the value of ERR_TIMEOUT.
    EXPECT_EQ(run(out, true, true, 1), ERR_TIMEOUT);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error in pause VM for VM: -182\n"));
    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].timeout, 1);
    EXPECT_TRUE(clock.sleeps().empty());
}

// The production runner against the scripted tool binary: what reaches the tool,
// exit status, a tool that cannot be started and one that hangs.
class VboxToolRunner : public PauseRunner<vboxtest::ToolSlotFixture> {};

TEST_F(VboxToolRunner, ExitStatusIsNotUsed) {
    script("controlvm", "@exit=1;VBoxManage: error: no code printed\n");
    string out;
    // The tool exits with 1 but prints no code, and the call counts as a success.
    EXPECT_EQ(run(out, true, false), 0);
    script("showvminfo", "@exit=0;(0x1234)");
    Command c = vbm_command();
    c.arg("showvminfo").value("x");
    // The reverse case: exit status 0, yet the printed code becomes the result.
    EXPECT_EQ(vm.vbm_popen_raw(c, out, 45), 0x1234);
    // Running the command directly proves that the tool did exit with 1, so the 0 above comes from
    // the text alone.
    RUN_RESULT r = spawn.run(cmd(), 45);
    EXPECT_EQ(r.outcome, RUN_OUTCOME::EXITED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "VBoxManage: error: no code printed\n");
}

TEST_F(VboxToolRunner, ArgumentsReachTheToolUnchanged) {
    Command c = vbm_command();
    // A space, a quote, a variable, a semicolon and backticks would all be changed by a shell. The
    // empty value must arrive as an argument of its own and not vanish.
    c.arg("modifyvm").value("a b\"c $HOME;`x`").arg("--description").value("");
    string out;
    EXPECT_EQ(vm.vbm_popen(c, out, "x", true, true, 45, true), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], (vector<string>{"-q", "modifyvm", "a b\"c $HOME;`x`", "--description",
                                          ""}));
}

TEST_F(VboxToolRunner, ToolThatCannotBeStarted) {
    // No directory of that name exists in the slot, so the search for the program finds nothing.
    setenv("PATH", (slot + "/nothing-here").c_str(), 1);
    string out = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, true, false), ERR_FOPEN);
    string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_THAT(log, HasSubstr("vbm_popen popen failed! ("));
    // -108 is the value of ERR_FOPEN; the caller's error line follows the runner's own message.
    EXPECT_THAT(log, HasSubstr("Error in pause VM for VM: -108\n"));
}

// Only the runner's clock says when the time-out has passed: moved past it once the
// tool runs, the tool is killed long before its own sleep would end.
TEST_F(VboxToolRunner, HungToolIsKilledAtTheTimeOut) {
    script("controlvm", "@fork;@sleep=30;never printed");
    const string child_file = fake_dir + "/child";
    std::atomic<bool> over{false};
    std::thread mover([&] {
        // The tool has forked and is past its start once its child's id is written whole.
        for (string text; !over && (text = vboxtest::slurp(child_file)).find('\n') == string::npos;) {
            usleep(5000);
        }
        tool_clock.advance(46);
    });
    string out;
    testing::internal::CaptureStderr();
    int rc = run(out, true, true, 45);
    string log = testing::internal::GetCapturedStderr();
    over = true;
    mover.join();
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_EQ(replay().size(), 1u);  // not retried, though retries were asked for
    // The tool's own child went with it (dead, whenever its new parent reaps it).
    int child = std::stoi(vboxtest::slurp(child_file));
    for (int i = 0; i < 200 && testfiles::alive(child); i++) usleep(10000);
    EXPECT_FALSE(testfiles::alive(child));
    EXPECT_THAT(log, HasSubstr("Error in pause VM for VM: -182\n"));
}

}  // namespace
