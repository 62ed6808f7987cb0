// SPDX-License-Identifier: Apache-2.0
// What the controller reads of the host and of QEMU's texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qemu_host.h"

using namespace qemu;

// Flags count as whole words on the "flags" line alone. The third text has "vmx-like svmx" on its
// model name line, which a plain search for "vmx" or "svm" would take for support. The spacing
// before the colon differs between the texts, so it must not matter either.
TEST(QemuHost, AccelerationNeedsTheDeviceAndTheProcessorsFlags) {
    const std::string vmx = "processor\t: 0\nflags\t\t: fpu vmx sse2\n";
    const std::string svm = "flags : fpu svm\n";
    const std::string none = "flags\t: fpu sse2 hypervisor\nmodel name : vmx-like svmx\n";
    struct Case {
        // A forced choice wins over what the host offers: KVM is returned even with neither device
        // nor flags, and TCG even with both. AUTO alone looks at the other two columns.
        ACCEL forced;
        bool kvm;
        std::string cpuinfo;
        ACCEL want;
    } cases[] = {
        {ACCEL::AUTO, true, vmx, ACCEL::KVM},  {ACCEL::AUTO, true, svm, ACCEL::KVM},
        {ACCEL::AUTO, true, none, ACCEL::TCG},  // nested KVM: the device without the flags
        {ACCEL::AUTO, false, vmx, ACCEL::TCG}, {ACCEL::KVM, false, none, ACCEL::KVM},
        {ACCEL::TCG, true, vmx, ACCEL::TCG},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_accel(c.forced, c.kvm, c.cpuinfo), c.want) << c.cpuinfo << c.kvm;
    }
    ACCEL a = ACCEL::AUTO;
    EXPECT_TRUE(parse_accel("kvm", a));
    EXPECT_EQ(a, ACCEL::KVM);
    EXPECT_FALSE(parse_accel("KVM", a));
    EXPECT_FALSE(parse_accel("", a));
}

TEST(QemuHost, VersionFromTheVersionText) {
    std::string v;
    EXPECT_TRUE(parse_version("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)\nCopyright", v));
    EXPECT_EQ(v, "7.2.22");
    EXPECT_TRUE(parse_version("QEMU emulator version 8.1.0\n", v));
    EXPECT_EQ(v, "8.1.0");
    for (const char* bad : {"", "QEMU emulator version 7.2", "version .1.2", "QEMU emulator 7.2.1"}) {
        // A text that does not parse must leave the caller's string as it was, which a preset
        // value makes visible.
        std::string w = "kept";
        EXPECT_FALSE(parse_version(bad, w)) << bad;
        EXPECT_EQ(w, "kept");
    }
}

// One state may set two flags: "paused" is online and suspended, "prelaunch" online and restoring.
// QEMU reports "prelaunch" for a machine started with -S that has not run yet. A state that is not
// recognised, the empty one included, sets "other" and leaves online false.
TEST(QemuHost, RunStatesAsFlags) {
    struct Case {
        const char* state;
        bool online, suspended, saving, restoring, crashed, other;
    } cases[] = {
        {"running", 1, 0, 0, 0, 0, 0},         {"paused", 1, 1, 0, 0, 0, 0},
        {"save-vm", 1, 0, 1, 0, 0, 0},         {"restore-vm", 1, 0, 0, 1, 0, 0},
        {"prelaunch", 1, 0, 0, 1, 0, 0},       {"internal-error", 0, 0, 0, 0, 1, 0},
        {"guest-panicked", 0, 0, 0, 0, 1, 0},  {"shutdown", 0, 0, 0, 0, 0, 1},
        {"", 0, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        MACHINE_STATE_FLAGS f = state_flags(c.state);
        EXPECT_EQ(f.online, c.online) << c.state;
        EXPECT_EQ(f.suspended, c.suspended) << c.state;
        EXPECT_EQ(f.saving, c.saving) << c.state;
        EXPECT_EQ(f.restoring, c.restoring) << c.state;
        EXPECT_EQ(f.crashed, c.crashed) << c.state;
        EXPECT_EQ(f.other, c.other) << c.state;
    }
}

TEST(QemuHost, FailuresInQemusOwnWords) {
    const std::string oom = "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory";
    const std::string nokvm = "Could not access KVM kernel module: No such file or directory\n"
                              "qemu-system-x86_64: -accel kvm: failed to initialize kvm: No such file or directory";
    // Shares "failed to initialize kvm" with the text before it, so that phrase cannot decide. The
    // reason after it does: a busy device means in use, not unavailable.
    const std::string busy = "qemu-system-x86_64: -accel kvm: failed to initialize kvm: Device or resource busy";
    const std::string internal = "KVM internal error. Suberror: 1\nemulation failure";
    EXPECT_TRUE(logged_host_out_of_memory(oom));
    EXPECT_FALSE(logged_host_out_of_memory(nokvm));
    EXPECT_TRUE(logged_accel_unavailable(nokvm));
    EXPECT_FALSE(logged_accel_unavailable(busy));
    EXPECT_TRUE(logged_accel_in_use(busy));
    EXPECT_TRUE(logged_accel_failed(internal));
    EXPECT_FALSE(logged_accel_failed(oom));
    EXPECT_TRUE(snapshot_blocked_by_share(
        "Migration is disabled when VirtFS export path '/slot/shared' is mounted in the guest using mount_tag 'shared'"));
    // A refusal for another reason must not match, because the controller tries again for a
    // mounted share and gives up at once for anything else.
    EXPECT_FALSE(snapshot_blocked_by_share("Device 'floppy0' is writable but does not support snapshots"));
}

TEST(QemuHost, ProgramsInTheGivenFolderOrOnThePath) {
    // Folders are tried in the order of the path, and one that does not exist is passed over: /bin
    // comes before /usr/bin, so its copy is the answer.
    EXPECT_EQ(find_program("sh", "", "/nonexistent:/bin:/usr/bin"), "/bin/sh");
    EXPECT_EQ(find_program("sh", "/nonexistent", "/bin"), "");  // a folder given is the only place
    EXPECT_EQ(find_program("no-such-program-here", "", "/bin:/usr/bin"), "");
    EXPECT_EQ(find_program("bin", "", "/"), "");  // a folder is no program
}

// The end of a process is told by the kernel, a zombie's too; one that runs on is
// waited for no longer than asked.
TEST(QemuHost, WaitingForAProcessToEnd) {
    pid_t ends = fork();
    ASSERT_GE(ends, 0);
    // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
    // from the test program, which would otherwise run twice.
    if (ends == 0) _exit(0);
    // The 600 seconds are an upper bound; the call returns as soon as the process has ended.
    EXPECT_TRUE(wait_process_end(ends, 600));  // not reaped: a zombie has ended
    ASSERT_EQ(waitpid(ends, nullptr, 0), ends);
    EXPECT_TRUE(wait_process_end(ends, 600)) << "gone already";

    pid_t runs = fork();
    ASSERT_GE(runs, 0);
    if (runs == 0) {
        pause();
        _exit(0);
    }
    // The child sits in pause(), so the wait has to run out and answer false. The kill below then
    // ends the same process, and the answer changes to true.
    EXPECT_FALSE(wait_process_end(runs, 0.2));
    ASSERT_EQ(kill(runs, SIGKILL), 0);
    EXPECT_TRUE(wait_process_end(runs, 600));
    ASSERT_EQ(waitpid(runs, nullptr, 0), runs);
}
