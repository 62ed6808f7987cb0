// SPDX-License-Identifier: Apache-2.0
// What the abstract controller does itself: run's decisions, cleanup, the log
// readers and tests, guest log copying, the log dump and the floppy operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api.h"
#include "process.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "test_vbox_fixture.h"

using std::string;
using testing::_;
using testing::HasSubstr;
using testing::InSequence;
using testing::Invoke;
using testing::Return;

namespace {

// Stands in for a concrete controller: the operations that would reach a hypervisor become gmock
// methods, while run and cleanup are still the real ones from VBOX_BASE. A test scripts what each
// operation answers and checks what the base class decides from it. Every method carries override,
// so a changed signature in the base breaks the build here instead of leaving a mock that is never
// called.
class MockVM : public VBOX_BASE {
public:
    explicit MockVM(VMHERD_RUNTIME& rt, ORVEX_CLOCK& clock = program_clock()) : VBOX_BASE(rt, clock) {}
    MOCK_METHOD(int, initialize, (), (override));
    MOCK_METHOD(int, create_vm, (), (override));
    MOCK_METHOD(int, register_vm, (), (override));
    MOCK_METHOD(int, deregister_vm, (bool), (override));
    MOCK_METHOD(int, deregister_stale_vm, (), (override));
    MOCK_METHOD(MACHINE_RESULT, poll, (bool), (override));
    MOCK_METHOD(int, start, (), (override));
    MOCK_METHOD(int, stop, (), (override));
    MOCK_METHOD(int, poweroff, (), (override));
    MOCK_METHOD(MACHINE_RESULT, pause, (), (override));
    MOCK_METHOD(MACHINE_RESULT, resume, (), (override));
    MOCK_METHOD(MACHINE_RESULT, create_snapshot, (double), (override));
    MOCK_METHOD(int, cleanup_snapshots, (bool), (override));
    MOCK_METHOD(int, restore_snapshot, (), (override));
    MOCK_METHOD(int, is_registered, (), (override));
    MOCK_METHOD(bool, is_system_ready, (string&), (override));
    MOCK_METHOD(bool, is_vm_machine_configuration_available, (), (override));
    MOCK_METHOD(bool, is_disk_image_registered, (), (override));
    MOCK_METHOD(MACHINE_RESULT, get_vm_network_bytes_sent, (double&), (override));
    MOCK_METHOD(MACHINE_RESULT, get_vm_network_bytes_received, (double&), (override));
    MOCK_METHOD(int, get_vm_process_id, (), (override));
    MOCK_METHOD(MACHINE_RESULT, get_vm_exit_code, (unsigned long&), (override));
    MOCK_METHOD(double, get_vm_cpu_time, (), (override));
    MOCK_METHOD(int, set_network_access, (bool), (override));
    MOCK_METHOD(int, set_cpu_usage, (int), (override));
    MOCK_METHOD(MACHINE_RESULT, set_network_usage, (int), (override));
    MOCK_METHOD(void, lower_vm_process_priority, (), (override));
    MOCK_METHOD(void, reset_vm_process_priority, (), (override));
};

// StrictMock turns any call without an expectation into a failure. Operations a test does not
// mention are therefore asserted not to happen, and adding a call to run means extending the tests
// that reach it. rt and clock are declared before vm because vm's constructor takes them by
// reference, and members are built in declaration order.
class VboxRun : public testing::Test {
protected:
    testfiles::WorkDir work{"vbox_run"};
    drivertest::FakeRuntime rt;
    ORVEX_MANUAL_CLOCK clock;
    testing::StrictMock<MockVM> vm{rt, clock};
    std::string dir;
    // The marker file is written by relative path but looked up under dir, so the two agree only
    // once the work directory has been entered.
    void SetUp() override {
        ASSERT_FALSE(work.path().empty());
        dir = work.path();
        ASSERT_TRUE(work.enter());
        vm.vm_master_name = "orvex_m";
    }
    void TearDown() override {
        EXPECT_TRUE(work.leave());
    }
    // poll(false) finding the machine up or down.
    auto finds_online(bool up) {
        // Up or down is reported through vm.online; the result is ok in both cases and only says
        // that the query worked.
        return Invoke([this, up](bool) {
            vm.online = up;
            return MACHINE_RESULT::ok();
        });
    }
    // An earlier execution created the machine to its end.
    void creation_finished() { std::ofstream("vbox_machine_created"); }
    bool marked_created() const { return std::filesystem::exists(dir + "/vbox_machine_created"); }
    // Sets up the shortest way to the start decision: marker present, machine registered, and a
    // poll that leaves vm.online as it was. The caller adds what should come after.
    void registered_and_down() {
        creation_finished();
        EXPECT_CALL(vm, is_registered()).WillOnce(Return(0));
        EXPECT_CALL(vm, poll(false)).WillOnce(Return(MACHINE_RESULT::ok()));
    }
};

// The expectations end at is_registered, so this also shows that nothing is created, registered or
// started when the state could not be found out.
TEST_F(VboxRun, TimeOutWhileAskingMeansRetryLater) {
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_TIMEOUT));
    EXPECT_EQ(vm.run(false).code, ERR_VM_RETRY_LATER);
}

// With the marker present, a settings file is enough to register the machine again. Neither the
// disk image query nor create_vm may be called.
TEST_F(VboxRun, SettingsFileInSlotIsRegisteredOnly) {
    creation_finished();
    // While s is in scope the expectations must be met in the order written. Without it gmock
    // would accept the same calls in any order.
    InSequence s;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(true));
    EXPECT_CALL(vm, register_vm()).WillOnce(Return(0));
    EXPECT_CALL(vm, poll(false)).WillOnce(Return(MACHINE_RESULT::ok()));
    EXPECT_CALL(vm, start()).WillOnce(Return(0));
    EXPECT_EQ(vm.run(false).code, 0);
    EXPECT_EQ(vm.vm_master_name, "orvex_m");
}

// There is no settings file, but the disk image is still registered, and that is what calls for
// deregister_stale_vm before create_vm.
TEST_F(VboxRun, StaleMachineRemovedBeforeCreation) {
    InSequence s;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(false));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(true));
    EXPECT_CALL(vm, deregister_stale_vm()).WillOnce(Return(0));
    EXPECT_CALL(vm, create_vm()).WillOnce(Return(0));
    EXPECT_CALL(vm, poll(false)).WillOnce(Return(MACHINE_RESULT::ok()));
    EXPECT_CALL(vm, start()).WillOnce(Return(0));
    EXPECT_EQ(vm.run(false).code, 0);
    // create_vm is a mock and writes nothing, so the marker can only come from run itself after
    // the creation succeeded.
    EXPECT_TRUE(marked_created());
}

// A task killed while creating leaves a registered machine lacking disks or folders.
TEST_F(VboxRun, MachineOfAnUnfinishedCreationIsRemovedAndCreatedAgain) {
    InSequence s;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(0));
    // No marker was written in this test, which is what makes the registered machine count as
    // unfinished. It may still be up, so it is polled and powered off before it is deregistered;
    // from there run takes the same path as for an unregistered machine.
    EXPECT_CALL(vm, poll(false)).WillOnce(finds_online(true));
    EXPECT_CALL(vm, poweroff()).WillOnce(Return(0));
    EXPECT_CALL(vm, deregister_vm(false)).WillOnce(Return(0));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(false));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(false));
    EXPECT_CALL(vm, create_vm()).WillOnce(Return(0));
    // The mocked poweroff does not touch vm.online, which is still true from the first poll. This
    // second poll has to set it to false for run to go straight on to start.
    EXPECT_CALL(vm, poll(false)).WillOnce(finds_online(false));
    EXPECT_CALL(vm, start()).WillOnce(Return(0));
    EXPECT_EQ(vm.run(false).code, 0);
    EXPECT_TRUE(marked_created());
}

TEST_F(VboxRun, SettingsOfAnUnfinishedCreationAreReplaced) {
    std::filesystem::create_directories(dir + "/orvex_m");
    std::ofstream(dir + "/orvex_m/orvex_m.vbox") << "half a machine";
    InSequence s;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    // The same answer leads to register_vm when the marker exists. Here the marker is missing, so
    // the settings are not trusted and run goes on towards a new creation.
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(true));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(false));
    // The check sits inside the mocked call because only there can it show that the old file was
    // gone before creation began; a check after run would not tell the order.
    EXPECT_CALL(vm, create_vm()).WillOnce(Invoke([this] {
        // createvm would refuse to overwrite an existing settings file
        EXPECT_FALSE(std::filesystem::exists(dir + "/orvex_m/orvex_m.vbox"));
        return 0;
    }));
    EXPECT_CALL(vm, poll(false)).WillOnce(Return(MACHINE_RESULT::ok()));
    EXPECT_CALL(vm, start()).WillOnce(Return(0));
    EXPECT_EQ(vm.run(false).code, 0);
}

// -5 is an arbitrary code that must come back unchanged. As create_vm and start have no
// expectation, calling either after the failed removal fails the test.
TEST_F(VboxRun, FailedStaleRemovalStopsEverything) {
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(false));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(true));
    EXPECT_CALL(vm, deregister_stale_vm()).WillOnce(Return(-5));
    EXPECT_EQ(vm.run(false).code, -5);
}

TEST_F(VboxRun, CreationFailurePassedUp) {
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(false));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(false));
    EXPECT_CALL(vm, create_vm()).WillOnce(Return(ERR_INVALID_PARAM));
    EXPECT_EQ(vm.run(false).code, ERR_INVALID_PARAM);
}

// With register_only set, run ends after a successful creation without polling or starting, and
// reports that through ERR_FOPEN and not through 0.
TEST_F(VboxRun, RegisterOnlyStopsAfterRegistration) {
    vm.register_only = true;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(ERR_NOT_FOUND));
    EXPECT_CALL(vm, is_vm_machine_configuration_available()).WillOnce(Return(false));
    EXPECT_CALL(vm, is_disk_image_registered()).WillOnce(Return(false));
    EXPECT_CALL(vm, create_vm()).WillOnce(Return(0));
    EXPECT_EQ(vm.run(false).code, ERR_FOPEN);
}

// The true passed to run is what asks for the snapshot; the tests that pass false expect no
// restore_snapshot. A poweroff result of 0 is enough to continue, with no second poll, and the 7
// from start becomes the result of run.
TEST_F(VboxRun, RunningMachinePoweredOffBeforeRestoreAndStart) {
    creation_finished();
    InSequence s;
    EXPECT_CALL(vm, is_registered()).WillOnce(Return(0));
    EXPECT_CALL(vm, poll(false)).WillOnce(finds_online(true));
    EXPECT_CALL(vm, poweroff()).WillOnce(Return(0));
    EXPECT_CALL(vm, restore_snapshot()).WillOnce(Return(0));
    EXPECT_CALL(vm, start()).WillOnce(Return(7));
    EXPECT_EQ(vm.run(true).code, 7);
}

// A machine that is up and cannot be powered off is left alone, whether its creation
// ran to its end or not.
TEST_F(VboxRun, RunningMachineThatWillNotStop) {
    // The order false, true matters: the marker file stays in the work directory, so the round
    // without it has to come first.
    for (bool finished : {false, true}) {
        if (finished) creation_finished();
        EXPECT_CALL(vm, is_registered()).WillOnce(Return(0));
        EXPECT_CALL(vm, poll(false)).WillOnce(finds_online(true));
        EXPECT_CALL(vm, poweroff()).WillOnce(Return(ERR_KILL));
        // The code from poweroff is not passed up as it is: ERR_KILL goes in and
        // ERR_PROCESS_NOT_EXITED comes out.
        EXPECT_EQ(vm.run(true).code, ERR_PROCESS_NOT_EXITED) << finished;
        // A refused poweroff must neither write the marker nor remove it, otherwise the next
        // execution would judge the machine wrongly.
        EXPECT_EQ(marked_created(), finished);
        // Checks this round's calls now and drops its expectations, so that the next round is
        // judged on its own.
        testing::Mock::VerifyAndClearExpectations(&vm);
    }
}

TEST_F(VboxRun, RestoreFailurePassedUp) {
    registered_and_down();
    // The constant does not fit a signed int; the cast makes it negative (-2147023174). A result
    // of this kind has to survive the way through run without being altered.
    EXPECT_CALL(vm, restore_snapshot()).WillOnce(Return(static_cast<int>(0x800706BAu)));
    EXPECT_EQ(vm.run(true).code, static_cast<int>(0x800706BAu));
}

// Round 0 sets quit_request, round 1 no_heartbeat. The machine is still queried and polled, but
// start has no expectation, so either flag must stop run before it.
TEST_F(VboxRun, QuitOrLostClientBeforeStart) {
    for (int which = 0; which < 2; which++) {
        (which ? rt.flags.no_heartbeat : rt.flags.quit_request) = 1;
        registered_and_down();
        EXPECT_EQ(vm.run(false).code, ERR_VM_RETRY_LATER);
        testing::Mock::VerifyAndClearExpectations(&vm);
        // Both flags are cleared so that the second round proves its own flag and does not pass
        // because of the one left from the first.
        rt.flags.quit_request = 0;
        rt.flags.no_heartbeat = 0;
    }
}

TEST_F(VboxRun, CleanupIgnoresFailuresAndWaits) {
    InSequence s;
    // The state is refreshed first, so a machine started since the last poll is seen.
    EXPECT_CALL(vm, poll(false)).WillOnce(Return(MACHINE_RESULT::failed(ERR_EXEC)));
    // The poll before this failed and the poweroff fails too, yet deregister_vm must still be
    // called: cleanup carries on through each error.
    EXPECT_CALL(vm, poweroff()).WillOnce(Return(-1));
    EXPECT_CALL(vm, deregister_vm(true)).WillOnce(Return(0));
    creation_finished();
    vm.cleanup();
    EXPECT_FALSE(marked_created());
    // The manual clock keeps a list of the waits asked for. Exactly one, of 5, is expected, so an
    // added or dropped wait shows here.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{5}));
}

// These tests work on real files below the slot directory that the shared fixture supplies,
// together with vm, rt and runner.
class VboxLogs : public vboxtest::SlotFixture {
protected:
    // Built from vm_master_name at each call, so a test that changed the name would get a
    // different path from then on.
    string vm_log_path() { return slot + "/" + vm.vm_master_name + "/Logs/VBox.log"; }
};

// A missing file is not an error for the first three readers, which return 0; only the trace log
// reader answers ERR_NOT_FOUND. None of them may clear the caller's string.
TEST_F(VboxLogs, ReadersLeaveTextAloneWhenFileMissing) {
    string log = "before";
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(vm.get_startup_log(log, false, 0), 0);
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(vm.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(log, "before");
}

TEST_F(VboxLogs, TailReadDropsPartialFirstLine) {
    string big(20000, 'a');
    // Puts a line feed at 99, 199 and so on up to 19999, giving 200 lines of 100 bytes. With the
    // 17 bytes of the last line the file has 20017, so the tail begins at 11825. The next line
    // feed is at 11899, and the log returned starts at 11900 and is 8117 bytes long.
    for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    const string content = big + "cut-off last line";
    vboxtest::write_text(vm_log_path(), content);
    string log;
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    // The 8192 bytes start mid-line; everything up to the first line feed goes.
    EXPECT_EQ(log, content.substr(content.find('\n', content.size() - 8192) + 1));
    EXPECT_LT(log.size(), 8192u);
    // With false as the second argument the limit of 10 has no effect and the whole file is
    // returned.
    EXPECT_EQ(vm.get_vm_log(log, false, 10), 0);
    EXPECT_EQ(log.size(), big.size() + 17);

    // A file shorter than the limit is read from its beginning, so its first line is complete and
    // must not be dropped as a partial one.
    vboxtest::write_text(vm_log_path(), "00:00:00.1 short log\nsecond\n");
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(log, "00:00:00.1 short log\nsecond\n");
}

TEST_F(VboxLogs, TraceAndServiceLogs) {
    // The service log is looked for in this directory, whereas the trace log lies directly in the
    // slot.
    vm.virtualbox_home_directory = slot + "/home";
    vboxtest::write_text(slot + "/home/VBoxSVC.log", "svc\n");
    vboxtest::write_text(slot + "/vbox_trace.txt", "trace\n");
    string a, b;
    EXPECT_EQ(vm.get_system_log(a, true, 8192), 0);
    EXPECT_EQ(vm.get_trace_log(b, true, 8192), 0);
    EXPECT_EQ(a, "svc\n");
    EXPECT_EQ(b, "trace\n");
}

// Each text must set exactly its own answer. The lower-case entry shows that the match depends on
// case, and the empty one that an ordinary line sets nothing.
TEST_F(VboxLogs, LoggedFailureTests) {
    struct Case {
        const char* text;
        int which;  // index of the test that answers true, -1 none
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", 0}, {"VERR_SVM_DISABLED", 0},
        {"VERR_VMX_MSR_VMXON_DISABLED", 0},     {"VERR_VMX_MSR_SMX_VMXON_DISABLED", 0},
        {"VERR_VMX_MSR_VMX_DISABLED", 0},       {"VERR_VMX_MSR_ALL_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_LOCKING_FAILED", 0},     {"VERR_VMX_IN_VMX_ROOT_MODE", 1},
        {"VERR_SVM_IN_USE", 1},                 {"VERR_VMX_NO_VMX", 2},
        {"VERR_SVM_NO_SVM", 2},
        {"VERR_EM_NO_MEMORY", 3},               {"VERR_NO_MEMORY", 3},
        {"EXIT_OUT_OF_MEMORY", 4},              {"verr_svm_in_use", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        // diagnose works on the text held in vm_log, so no log file is needed here.
        vm.vm_log = string("00:00:01.1 something: ") + c.text + " happened\n";
        const MACHINE_DIAGNOSIS d = vm.diagnose();
        // The order has to follow the numbers used for which in the table; a new diagnosis field
        // needs an entry here and a higher bound in the loop below.
        bool answers[] = {d.extensions_disabled, d.extensions_in_use, d.extensions_not_supported,
                          d.host_out_of_memory, d.guest_job_out_of_memory};
        for (int i = 0; i < 5; i++) EXPECT_EQ(answers[i], i == c.which) << c.text << " test " << i;
    }
}

TEST_F(VboxLogs, GuestLinesCopiedOnceWithPercentIntact) {
    vboxtest::write_text(vm_log_path(),
                         "00:00:00.1 VMMDev: Guest Log: first 50%s done\n"
                         "00:00:00.1 VMMDev: Guest Log: same stamp\n"
                         "00:00:00.2 Console: not a guest line\n"
                         "00:00:01.0 VMMDev: Guest Log: unfinished");
    testing::internal::CaptureStderr();
    // Of the four lines only the first is copied. The second repeats its time stamp, the third is
    // not from the guest, and the fourth has no line feed yet. The second call must add nothing,
    // and the regular expression has to match the whole output, so a repeated line would fail it.
    // The %s in the text must come out literally, not be taken as a format.
    vm.dump_vmguestlog_entries();
    vm.dump_vmguestlog_entries();
    string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, testing::MatchesRegex("[0-9-]+ [0-9:]+ \\([0-9]+\\): Guest Log: first "
                                           "50%s done\n"));
    // Completes the pending line. It must now appear once and in full, which shows that the
    // earlier calls did not mark the unfinished part as copied.
    std::ofstream(vm_log_path(), std::ios::app) << " now\n";
    testing::internal::CaptureStderr();
    vm.dump_vmguestlog_entries();
    out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("): Guest Log: unfinished now\n"));
    EXPECT_THAT(out, testing::Not(HasSubstr("first")));
}

TEST_F(VboxLogs, PollsOneReadGivesWhatTheTwoTailReadsGive) {
    // Sizes around the two tails (8 KiB for the failure checks, 16 KiB for the guest's
    // lines), with no NUL byte, or one that cuts one of the two views and not the other.
    struct Case {
        size_t size;
        long nul_at;  // -1: none
    } cases[] = {{300, -1},   {8000, -1},   {8300, -1},     {12000, -1},    {16384, -1},
                 {20000, -1}, {12000, 1000}, {20000, 6000}, {20000, 15000}, {20000, 19990}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, NUL at " << c.nul_at);
        string content;
        for (int i = 0; content.size() < c.size; i++) {
            char line[96];
            snprintf(line, sizeof(line), "00:%02d:%02d.%06d %s line %d\n", i / 60 % 60, i % 60, i,
                     i % 3 ? "VMMDev: Guest Log:" : "Console:", i);
            content += line;
        }
        // Cuts the text to the exact size, which can leave the last line unfinished.
        content.resize(c.size);
        // In 20000 bytes the tails start at 11808 and 3616, so a NUL at 6000 lies in the longer
        // one only and one at 15000 in both. In 12000 bytes the longer tail is the whole file, and
        // a NUL at 1000 is outside the shorter one, which starts at 3808.
        if (c.nul_at >= 0) content[static_cast<size_t>(c.nul_at)] = '\0';
        vboxtest::write_text(vm_log_path(), content);

        // Everything after the time stamp the log line starts with.
        auto lines_logged = [] {
            // Fetching the captured text also ends the capture, so each call needs its own
            // CaptureStderr before it. The prefix is cut off because its time may differ between
            // the two runs compared.
            std::istringstream in(testing::internal::GetCapturedStderr());
            string all, l;
            while (std::getline(in, l)) all += l.substr(l.find("): ") + 3) + "\n";
            return all;
        };
        // Two new objects per case: a controller remembers which guest lines it has copied, so a
        // reused one could skip lines of the next case.
        vboxmanage::VBOX_VM separate{rt, runner}, once{rt, runner};
        separate.vm_master_name = once.vm_master_name = vm.vm_master_name;
        string failure_view;
        ASSERT_EQ(separate.get_vm_log(failure_view, true, 8192), 0);
        testing::internal::CaptureStderr();
        separate.dump_vmguestlog_entries();
        string guest_lines = lines_logged();

        testing::internal::CaptureStderr();
        once.refresh_vm_log();
        EXPECT_EQ(lines_logged(), guest_lines);
        EXPECT_EQ(once.vm_log, failure_view);
        // Two empty results would also be equal; this and the next check make sure the comparison
        // had something to compare.
        EXPECT_FALSE(guest_lines.empty());
        EXPECT_FALSE(failure_view.empty());
    }
}

TEST_F(VboxLogs, RefreshReadsTheLogOnlyWhenItChanged) {
    const string path = vm_log_path();
    vboxtest::write_text(path, "00:00:01.0 VMMDev: Guest Log: one\n");
    auto refresh = [&] {
        testing::internal::CaptureStderr();
        vm.refresh_vm_log();
        std::istringstream in(testing::internal::GetCapturedStderr());
        string all, l;
        while (std::getline(in, l)) all += l.substr(l.find("): ") + 3) + "\n";
        return all;
    };
    EXPECT_EQ(refresh(), "Guest Log: one\n");
    EXPECT_EQ(vm.vm_log, "00:00:01.0 VMMDev: Guest Log: one\n");

    // A text the log does not hold shows whether the next refresh read it.
    auto unread_marker = [&] { vm.vm_log = "not read"; };
    // The log has not changed since the last refresh, so the marker must survive and no guest line
    // may be logged again.
    unread_marker();
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(vm.vm_log, "not read");

    std::ofstream(path, std::ios::app) << "00:00:02.0 VMMDev: Guest Log: two\n";
    EXPECT_EQ(refresh(), "Guest Log: two\n");
    EXPECT_THAT(vm.vm_log, HasSubstr("two"));

    // Same size and modification time, other content: a replaced file (new inode) and
    // one rewritten in place (its change time moves) are both read again.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Taken before either change and put back after it, so that size and modification time cannot
    // give the change away.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    const string same_size = "00:00:03.0 VMMDev: Guest Log: AAA\n00:00:04.0 VMMDev: Guest Log: BBB\n";
    // The first two log lines have 34 bytes each, 68 together, and the new text must be just as
    // long or the size alone would cause the read.
    ASSERT_EQ(same_size.size(), static_cast<size_t>(before.st_size));
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "rewritten");
        unread_marker();
        string text = same_size;
        // The file already holds the AAA text from the replaced round. Other letters of the same
        // length make a read distinguishable from the old content.
        if (!replace) text.replace(text.find("AAA"), 3, "CCC");
        if (replace) {
            // Writing a second file and renaming it over the log gives the path a new inode.
            vboxtest::write_text(path + ".new", text);
            std::filesystem::rename(path + ".new", path);
        } else {
            usleep(20000);  // past the file system's coarse clock tick for the change time
            // Opened for reading and writing, the file is not truncated and keeps its inode; as
            // the text has the same length, it overwrites all of the old one.
            std::fstream(path, std::ios::in | std::ios::out) << text;
        }
        // Restores access and modification time only. The change time cannot be set this way and
        // moves on, which is what the in-place case relies on.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        refresh();
        EXPECT_EQ(vm.vm_log, text);
    }

    std::filesystem::remove(path);
    unread_marker();
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(vm.vm_log, "not read");  // a missing log leaves the last text, as before
}

TEST_F(VboxLogs, DumpHypervisorLogs) {
    testing::internal::CaptureStderr();
    // With false and no log files present, not even a heading is printed.
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    vboxtest::write_text(vm_log_path(), "vm log\n");
    vboxtest::write_text(slot + "/vbox_trace.txt", "trace\n");
    testing::internal::CaptureStderr();
    // With true, all four headings appear, including those of the system and startup logs, which
    // have no file here.
    vm.dump_hypervisor_logs(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\nvm log\n\n"
              "    VM Startup Log:\n\n\n    VM Trace Log:\n\ntrace\n");
}

TEST_F(VboxLogs, DumpShowsExitCodeOfOwnChild) {
    ChildProcess child;
    ASSERT_EQ(child.spawn(Command("false")), 0);
    // The process is a child of the test itself, so its wait status can be collected through the
    // pid alone.
    vm.vm_pid = child.pid();
    // Wait for it to end without reaping it.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(vm.vm_pid), &info, WEXITED | WNOWAIT), 0);
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(false);
    // The number is the raw wait status, not the exit code: false exits with 1, which is held in
    // the second byte, hence 1 * 256 = 0x100.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 256 (0x100)\n\n");
    child.release();
}

TEST_F(VboxLogs, MachineConfigurationAvailable) {
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    // The machine name is used twice, for the directory and for the file. The content "x" is no
    // valid configuration, so only the file's presence counts.
    vboxtest::write_text(slot + "/" + vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "x");
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

TEST_F(VboxLogs, SlotAndScratchDirectories) {
    string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    // Compared in canonical form because the same directory may be spelled differently, for
    // example through a symbolic link. The scratch path below is compared as plain text.
    EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(slot));
    EXPECT_TRUE(vm.get_scratch_directory(dir));
    EXPECT_EQ(dir, slot + "/project/scratch");
}

TEST_F(VboxLogs, FloppyOperations) {
    string data = "untouched";
    // write_floppy answers 1 while no floppy object exists, and still does when there is one but
    // the job does not enable it. Only with both does it return 0.
    EXPECT_EQ(vm.write_floppy(data), 1);
    vm.floppy = std::make_unique<FloppyIONS::FloppyIO>("floppy.img", 0);
    EXPECT_EQ(vm.write_floppy(data), 1);  // not enabled in the job
    vm.job.enable_floppyio = true;
    string msg = "hello guest";
    EXPECT_EQ(vm.write_floppy(msg), 0);
    // Opens the same image from the guest's side, without creating or resetting it, so that the
    // message just written is still there to be received. The answer then goes back through the
    // same file to vm.floppy.
    FloppyIONS::FloppyIO guest("floppy.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_NO_RESET |
                                                 FloppyIONS::F_GUEST_SIDE);
    EXPECT_EQ(guest.receive(), "hello guest");
    guest.send("hello host");
    EXPECT_EQ(vm.floppy->receive(), "hello host");
}

}  // namespace
