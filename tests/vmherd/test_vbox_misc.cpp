// SPDX-License-Identifier: Apache-2.0
// Discovery and host checks, registration queries, snapshots and throttles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error_numbers.h"
#include "test_vbox_fixture.h"

using std::string;
using std::vector;
using testing::HasSubstr;
using testing::Not;

namespace {

// Runs the controller, VBOX_VM, on tool answers scripted in memory and checks three results: the
// return code, the text logged on stderr and the command lines left in vbox_replay.txt. A test
// scripts an answer, makes the call through logged() when the log matters, then compares out and
// replay(). Answers and replay lines pile up within a test, so several tests clear them between
// rounds or give an answer a count of 1. The discovery tests add a layer that also takes over
// three environment variables.
class VboxMisc : public vboxtest::SlotFixture {
protected:
    const string N = "orvex_0123456789abcdef";
    string out;
    // Returns what f returns and leaves the stderr text in out, which the next call overwrites, so
    // out must be checked before calling again. f has to return a value because r holds it;
    // TimeOutsReachTheRunner wraps its void calls in a lambda that returns 0. Google Test allows
    // one stderr capture at a time, so calls must not be nested.
    template <class F>
    auto logged(F f) {
        testing::internal::CaptureStderr();
        auto r = f();
        out = testing::internal::GetCapturedStderr();
        return r;
    }
};

// --- discovery

class VboxDiscovery : public VboxMisc {
protected:
    string saved_home, saved_user_home, saved_xdg;
    // The base SetUp must run first: it fills slot, from which HOME is built below.
    void SetUp() override {
        VboxMisc::SetUp();
        // An unset variable is remembered as a text of the single byte 1, which keeps it apart
        // from one that was set but empty. put() in TearDown turns that marker back into unsetenv.
        auto keep = [](const char* n) {
            const char* v = getenv(n);
            return v ? string(v) : string("\x01");
        };
        saved_home = keep("HOME");
        saved_user_home = keep("VBOX_USER_HOME");
        saved_xdg = keep("XDG_CONFIG_HOME");
        // This default lets initialize() get past its version query; a test that needs another
        // version answer calls clear_script() first.
        script("--version", "6.1.38r153438\n");
        // HOME points into the slot directory so that a VirtualBox folder in the real home cannot
        // change the result. The folder is not created, so .VirtualBox below it is absent until a
        // test makes it.
        setenv("HOME", (slot + "/home").c_str(), 1);
        unsetenv("VBOX_USER_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }
    // The variables belong to the whole process, and initialize() may itself export
    // VBOX_USER_HOME, so without this step later tests would inherit the changes.
    void TearDown() override {
        auto put = [](const char* n, const string& v) {
            if (v == "\x01") {
                unsetenv(n);
            } else {
                setenv(n, v.c_str(), 1);
            }
        };
        put("HOME", saved_home);
        put("VBOX_USER_HOME", saved_user_home);
        put("XDG_CONFIG_HOME", saved_xdg);
        VboxMisc::TearDown();
    }
};

// Settings accumulate, and each round adds one that outranks those already there: .config under
// HOME, then XDG_CONFIG_HOME, then a .VirtualBox folder that exists under HOME, then
// VBOX_USER_HOME.
TEST_F(VboxDiscovery, HomeDirectory) {
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, slot + "/home/.config/VirtualBox");
    // A location worked out from HOME is used but not exported.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);

    setenv("XDG_CONFIG_HOME", (slot + "/xdg").c_str(), 1);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, slot + "/xdg/VirtualBox");

    std::filesystem::create_directories(slot + "/home/.VirtualBox");
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, slot + "/home/.VirtualBox");

    setenv("VBOX_USER_HOME", (slot + "/vbhome").c_str(), 1);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, slot + "/vbhome");
    EXPECT_EQ(string(getenv("VBOX_USER_HOME")), slot + "/vbhome");
    EXPECT_EQ(vm.scratch_directory, slot + "/project/scratch");
    // The scripted 6.1.38r153438 loses its revision suffix.
    EXPECT_EQ(vm.virtualbox_version, "6.1.38");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: 6.1.38)");
}

TEST_F(VboxDiscovery, SandboxUsesProjectFolderEvenWithUserHome) {
    // The project folder must exist, because the system resolves project/.. through it when the
    // virtualbox folder is looked up.
    std::filesystem::create_directories(slot + "/project");
    setenv("VBOX_USER_HOME", (slot + "/vbhome").c_str(), 1);
    rt.next_init_data.using_sandbox = true;
    EXPECT_EQ(vm.initialize(), 0);
    // The path is compared as text with the /../ still in it; the is_directory check finds the
    // same folder under its resolved name.
    const string expected = slot + "/project/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, expected);
    EXPECT_EQ(string(getenv("VBOX_USER_HOME")), expected);
    EXPECT_TRUE(std::filesystem::is_directory(slot + "/virtualbox"));

    // Without a sandbox the same folder is the fallback once HOME is missing. VBOX_USER_HOME must
    // be unset again because the first initialize() exported it, and a set value takes precedence.
    rt.next_init_data.using_sandbox = false;
    unsetenv("HOME");
    unsetenv("VBOX_USER_HOME");
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, expected);
}

TEST_F(VboxDiscovery, VersionFailureEndsInitialize) {
    clear_script();
    script("--version", "(0x80080005)");
    // This answers a query that must not come: the loop below accepts just version queries in the
    // replay, however often the query was repeated.
    script("list systemproperties", "Default Guest Additions ISO: /x\n");
    EXPECT_EQ(logged([&] { return vm.initialize(); }), static_cast<int>(0x80080005u));
    for (const string& l : replay()) EXPECT_EQ(l, line("--version "));
    EXPECT_EQ(vm.virtualbox_version, "5.2.8");  // untouched

    clear_script();
    // Unreadable text from a command that succeeded is not an error: initialize() returns 0 and
    // the version becomes Unknown.
    script("--version", "garbage\n");
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "Unknown");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: Unknown)");
}

TEST_F(VboxDiscovery, MissingToolSaysWhereItLooked) {
    const string saved_path = getenv("PATH") ? getenv("PATH") : "";
    // The runner answers from memory, so PATH matters here for the message alone. Two folders show
    // that the whole list is quoted.
    const string nowhere = slot + "/no-tool-here:" + slot + "/nor-here";
    setenv("PATH", nowhere.c_str(), 1);
    // What the spawning runner gives for a program that is not there.
    clear_script();
    RUN_RESULT not_started;
    not_started.outcome = RUN_OUTCOME::NOT_STARTED;
    // ENOENT is 2 on Linux, the number expected in the popen message below.
    not_started.spawn_error = ENOENT;
    runner.answer("", not_started);
    int rc = logged([&] { return vm.initialize(); });
    // The base TearDown restores PATH just for the tool fixture, so this test has to do it itself.
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("vbm_popen popen failed! (2)."), string::npos) << out;
    EXPECT_NE(out.find("VBoxManage was not found: searched PATH (" + nowhere +
                       ") and the VirtualBox install directory (none on this host)."),
              string::npos)
        << out;

    // A tool that is there but fails says nothing of the kind.
    clear_script();
    script("--version", "(0x80080005)");
    EXPECT_NE(logged([&] { return vm.initialize(); }), 0);
    EXPECT_EQ(out.find("was not found"), string::npos) << out;
}

TEST_F(VboxDiscovery, GuestAdditions) {
    // The starting value makes it visible that a failure empties the path: the tool names an ISO
    // that is not on disk.
    string path = "x";
    script("list systemproperties", "Default Guest Additions ISO:     " + slot + "/none.iso\n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
    clear_script();
    vboxtest::write_text(slot + "/ga.iso", "iso");
    // Now the named file exists. The padding after the label is dropped, and the missing line feed
    // at the end does no harm.
    script("list systemproperties", "Default Guest Additions ISO:     " + slot + "/ga.iso");
    EXPECT_EQ(vm.get_guest_additions(path), 0);
    EXPECT_EQ(path, slot + "/ga.iso");
    clear_script();
    script("list systemproperties", "Default machine folder: /x\n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
}

// A processor count is needed but not sufficient: a kernel module warning, a libxml2 mismatch or a
// result code makes the host not ready even when the count is present. In the last row the code
// (0x80004005) gives false without a warning and leaves the caller's message as it was.
TEST_F(VboxMisc, SystemReadiness) {
    struct Case {
        string output;
        bool ready;
        vector<string> logs;
        string message;
    } cases[] = {
        {"Host Information:\nProcessor count: 4\n", true, {}, "unchanged"},
        {"",
         false,
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
          "WARNING: Communication with VM Hypervisor failed."},
         "Communication with VM Hypervisor failed."},
        {"VBoxManage: error: something\n",
         false,
         {"WARNING: Communication with VM Hypervisor failed."},
         "Communication with VM Hypervisor failed."},
        {"WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 4\n",
         false,
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."},
         "Please update/recompile VirtualBox kernel drivers."},
        {"Warning: program compiled against libxml2 2.9.1 using older 2.7.6\nProcessor count: 4\n",
         false,
         {"WARNING: VirtualBox incompatible dependencies detected."},
         "Please update/reinstall VirtualBox"},
        {"Processor count: 4\n(0x80004005)\n", false, {}, "unchanged"},
    };
    for (const auto& c : cases) {
        clear_script();
        script("list hostinfo", c.output);
        string message = "unchanged";
        EXPECT_EQ(logged([&] { return vm.is_system_ready(message); }), c.ready) << c.output;
        EXPECT_EQ(message, c.message) << c.output;
        // The text is pinned between the end of the log prefix and the line feed. Without the line
        // feed, "Hypervisor failed." would also be found inside the longer "Hypervisor failed.
        // (Possibly Out of Memory)." line.
        for (const string& l : c.logs) EXPECT_THAT(out, HasSubstr("): " + l + "\n")) << c.output;
        if (c.logs.empty()) {
            EXPECT_THAT(out, Not(HasSubstr("WARNING"))) << c.output;
        }
    }
}

TEST_F(VboxMisc, ExtensionPackNeedsBothTextsAndSuccess) {
    // Each answer has a count of 1, so it is used up before the next is added. The first lacks
    // VBoxVRDP, the second has both texts but also an error code, and the third has both texts and
    // no error.
    script("list extpacks", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", 1);
    EXPECT_FALSE(vm.is_extpack_installed());
    script("list extpacks",
           "Oracle VM VirtualBox Extension Pack\nVBoxVRDP\nVBoxManage: error: (0x80004005)\n", 1);
    EXPECT_FALSE(vm.is_extpack_installed());
    script("list extpacks", "Oracle VM VirtualBox Extension Pack\nVRDE Module: VBoxVRDP\n", 1);
    EXPECT_TRUE(vm.is_extpack_installed());
}

TEST_F(VboxMisc, DefaultNetworkInterface) {
    string iface = "x";
    script("list bridgedifs", "", 1);
    EXPECT_EQ(vm.get_default_network_interface(iface), ERR_NOT_FOUND);
    // A Name line with nothing after the label counts as no interface. In the next answer the
    // second colon belongs to the name, giving "en0: Ethernet".
    script("list bridgedifs", "Name:   \nGUID: 1\n", 1);
    EXPECT_EQ(vm.get_default_network_interface(iface), ERR_NOT_FOUND);
    script("list bridgedifs", "Name:            en0: Ethernet\n", 1);
    EXPECT_EQ(vm.get_default_network_interface(iface), 0);
    EXPECT_EQ(iface, "en0: Ethernet");
}

// --- registration

TEST_F(VboxMisc, IsRegistered) {
    script("showvminfo",
           "VBoxManage: error: Could not find a registered machine named '" + N +
               "'\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
           1);
    // An unknown machine is an expected answer, so its code becomes ERR_NOT_FOUND and nothing is
    // logged.
    EXPECT_EQ(logged([&] { return vm.is_registered(); }), ERR_NOT_FOUND);
    EXPECT_EQ(out, "");
    script("showvminfo", "name=\"" + N + "\"\nVMState=\"poweroff\"\n", 1);
    EXPECT_EQ(logged([&] { return vm.is_registered(); }), 0);
    EXPECT_EQ(out, "");
    // Success without the name entry: logged, and still taken as registered.
    script("showvminfo", "name=\"other\"\n", 1);
    EXPECT_EQ(logged([&] { return vm.is_registered(); }), 0);
    EXPECT_THAT(out, HasSubstr("Error in registration for VM: 0\nArguments:\nVBoxManage -q "
                               "showvminfo \"" + N + "\" --machinereadable \nOutput:\nname=\"other\"\n"));
    script("showvminfo", "(0x80004005)", 1);
    EXPECT_EQ(logged([&] { return vm.is_registered(); }), static_cast<int>(0x80004005u));
    // The log prints the code as a signed number: 0x80004005 is 2147500037, and less 4294967296
    // that is -2147467259.
    EXPECT_THAT(out, HasSubstr("Error in registration for VM: -2147467259"));
    EXPECT_EQ(replay().size(), 4u);  // never retried
}

TEST_F(VboxMisc, DiskImageRegistration) {
    // Each text means the image is unknown to VirtualBox. The last two carry no code in
    // parentheses, so the wording alone has to decide.
    for (const char* unknown : {"code VBOX_E_FILE_ERROR (0x80bb0004)\n",
                                "code VBOX_E_OBJECT_NOT_FOUND\n",
                                "UUID {a} of the medium does not match the value {b} stored\n"}) {
        clear_script();
        script("showhdinfo", unknown);
        EXPECT_FALSE(vm.is_disk_image_registered()) << unknown;
    }
}

TEST_F(VboxMisc, StaleImageWithoutMachineIsClosed) {
    vm.job.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    // This output has no "(UUID: ...)" of a machine using the image, so there is no machine to
    // remove and the media are closed directly.
    script("showhdinfo", "UUID: 1\nState: created\n");
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_EQ(replay(), (vector<string>{line("showhdinfo \"SLOT/vm_image.vdi\" "),
                                        line("closemedium disk \"SLOT/vm_image.vdi\" "),
                                        line("closemedium floppy \"SLOT/floppy.img\" ")}));
    EXPECT_EQ(vm.vm_master_name, N);

    clear_replay();
    clear_script();
    // A bare code without the VBOX_E name is a real failure here: it is returned, logged and
    // retried.
    script("showhdinfo", "(0x80bb0004)");
    EXPECT_EQ(logged([&] { return vm.deregister_stale_vm(); }), static_cast<int>(0x80bb0004u));
    EXPECT_THAT(out, HasSubstr("Error in get HDD info for VM"));
    EXPECT_EQ(replay().size(), 6u);  // retried, nothing closed
}

TEST_F(VboxMisc, RegisterVm) {
    // No answer is scripted, and the command still counts as successful. The settings file is
    // expected in a folder named after the machine, inside the slot directory.
    EXPECT_EQ(logged([&] { return vm.register_vm(); }), 0);
    EXPECT_THAT(out, HasSubstr("Register VM. (" + N + ", slot#3)"));
    EXPECT_EQ(replay(), (vector<string>{line("registervm \"SLOT/" + N + "/" + N + ".vbox\" ")}));
}

TEST_F(VboxMisc, DeregisterWith420SkipsBandwidthGroup) {
    // 4.2.0 is the last version in the throttle table below that does without bandwidthctl, so
    // removing the machine must not use it either. The snapshot answer keeps deletions out of the
    // four commands counted.
    vm.virtualbox_version = "4.2.0";
    script("snapshot", "This machine does not have any snapshots\n");
    EXPECT_EQ(logged([&] { return vm.deregister_vm(true); }), 0);
    EXPECT_THAT(out, HasSubstr("Deregistering VM. (" + N + ", slot#3)"));
    for (const string& l : replay()) EXPECT_EQ(l.find("bandwidthctl"), string::npos);
    EXPECT_EQ(replay().size(), 4u);
}

// --- snapshots

TEST_F(VboxMisc, SnapshotTakeFailureLeavesMachinePaused) {
    // The match covers the command that takes the snapshot. Its failure ends create_snapshot
    // before the resume command, so no resume may show up in the replay.
    script("snapshot", "(0x80004005)");
    EXPECT_EQ(logged([&] { return vm.create_snapshot(120).code; }), static_cast<int>(0x80004005u));
    for (const string& l : replay()) EXPECT_EQ(l.find("resume"), string::npos);
    EXPECT_THAT(out, Not(HasSubstr("Checkpoint completed.")));
}

TEST_F(VboxMisc, SnapshotCleanupStopsAtFailedDeletion) {
    // The star marks the current snapshot, which cleanup_snapshots(false) keeps. The walk goes
    // from the bottom up, so 2 is deleted first, and its failure means 1 is not tried.
    script("list", "   Name: a (UUID: 1)\n   Name: b (UUID: 2)\n   Name: c (UUID: 3) *\n");
    script("delete", "(0x80004005)");
    EXPECT_EQ(logged([&] { return vm.cleanup_snapshots(false); }), static_cast<int>(0x80004005u));
    EXPECT_EQ(replay(), (vector<string>{line("snapshot \"" + N + "\" list "),
                                        line("snapshot \"" + N + "\" delete \"2\" ")}));
    EXPECT_THAT(out, HasSubstr("Error in delete stale snapshot for VM"));
    // While removing the machine the failures are not logged.
    EXPECT_EQ(logged([&] { return vm.cleanup_snapshots(true); }), static_cast<int>(0x80004005u));
    EXPECT_THAT(out, Not(HasSubstr("Error in")));
}

TEST_F(VboxMisc, SnapshotCreateAndRestoreMessages) {
    // The single listed snapshot is the current one, so nothing is stale and the deletion message
    // must be absent.
    script("list", "   Name: orvex_60 (UUID: 1) *\n");
    EXPECT_EQ(logged([&] { return vm.create_snapshot(60.5).code; }), 0);
    EXPECT_THAT(out, HasSubstr("Creating new snapshot for VM."));
    EXPECT_THAT(out, HasSubstr("Checkpoint completed."));
    EXPECT_THAT(out, Not(HasSubstr("Deleting stale snapshot.")));
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(logged([&] { return vm.restore_snapshot(); }), 0);
    EXPECT_THAT(out, HasSubstr("Restore from previously saved snapshot."));
    EXPECT_THAT(out, HasSubstr("Restore completed."));
    // This text has no number in parentheses; it is translated to 0x800706BA. The restore above
    // succeeded because no answer was scripted for it yet.
    script("restorecurrent", "RPC_S_SERVER_UNAVAILABLE");
    EXPECT_EQ(logged([&] { return vm.restore_snapshot(); }), static_cast<int>(0x800706BAu));
    EXPECT_THAT(out, Not(HasSubstr("Restore completed.")));
}

// --- throttles

TEST_F(VboxMisc, NetworkThrottleByVersion) {
    // A limit of 0 means unlimited: it goes out as 0 with modifyvm but as 1024G with bandwidthctl,
    // and both log 1024GB. The change of command lies between 4.2.0 and 4.2.1, and an Unknown
    // version takes the older form.
    struct Case {
        const char* version;
        int kb;
        const char* command;
        const char* log;
    } cases[] = {
        {"4.2.0", 0, "modifyvm \"N\" --nicspeed1 0 ", "(1024GB)"},
        {"4.2.0", 64, "modifyvm \"N\" --nicspeed1 64 ", "(64KB)"},
        {"4.3.0", 0, "bandwidthctl \"N\" set \"N_net\" --limit 1024G ", "(1024GB)"},
        {"4.2.1", 512, "bandwidthctl \"N\" set \"N_net\" --limit 512K ", "(512KB)"},
        {"5.0.0", 512, "bandwidthctl \"N\" set \"N_net\" --limit 512K ", "(512KB)"},
        {"Unknown", 8, "modifyvm \"N\" --nicspeed1 8 ", "(8KB)"},
    };
    // The short name lets the table hold literal commands; the bandwidth group is the machine name
    // plus "_net".
    vm.vm_master_name = "N";
    for (const auto& c : cases) {
        clear_replay();
        vm.virtualbox_version = c.version;
        EXPECT_EQ(logged([&] { return vm.set_network_usage(c.kb).code; }), 0);
        EXPECT_EQ(replay(), (vector<string>{line(c.command)})) << c.version;
        EXPECT_THAT(out, HasSubstr(string("Setting network throttle for VM. ") + c.log));
    }
}

TEST_F(VboxMisc, CpuThrottleAndNetworkAccess) {
    EXPECT_EQ(logged([&] { return vm.set_cpu_usage(42); }), 0);
    EXPECT_THAT(out, HasSubstr("Setting CPU throttle for VM. (42%)"));
    script("setlinkstate1", "(0x80004005)");
    EXPECT_NE(logged([&] { return vm.set_network_access(false); }), 0);
    EXPECT_TRUE(vm.network_suspended);  // follows the request even on failure
    EXPECT_THAT(out, HasSubstr("Disabling network access for VM."));
    EXPECT_NE(logged([&] { return vm.set_network_access(true); }), 0);
    EXPECT_FALSE(vm.network_suspended);
}

TEST_F(VboxMisc, NetworkCounters) {
    // Both counters are added up, 1000 + 234 = 1234.
    script("TransmitBytes", "<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" name=\"a\"/>\n"
                            "<Counter c=\"234\" unit=\"bytes\" name=\"b\"/>\n</Statistics>\n");
    script("ReceiveBytes", "VBoxManage: error: Machine 'N' is not currently running (0x80bb0002)");
    double sent = -1, received = 77;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent).code, 0);
    EXPECT_EQ(sent, 1234);
    EXPECT_EQ(logged([&] { return vm.get_vm_network_bytes_received(received).code; }),
              static_cast<int>(0x80bb0002u));
    // A failed query leaves the caller's number alone.
    EXPECT_EQ(received, 77);
    clear_script();
    // Empty output without an error is a valid total of 0 and replaces the 1234 from before.
    script("TransmitBytes", "");
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent).code, 0);
    EXPECT_EQ(sent, 0);
}

}  // namespace

namespace {

// Commands that may run long (start, snapshots) go without a time-out; the rest get 45 s.
TEST_F(VboxMisc, TimeOutsReachTheRunner) {
    // The log holds the "Process ID:" line that vboxoutput::process_id reads, and it is in place
    // before vm.start() runs.
    vboxtest::write_text(slot + "/" + N + "/Logs/VBox.log", "00:00:00.01 Process ID: 4242\n");
    // The listed snapshot is the current one, so no delete command joins the expected sequence.
    script("snapshot " + N + " list", "   Name: orvex_1 (UUID: 1) *\n");
    // An expected time-out of 0 means no limit. The snapshot row reads as pause, take, resume,
    // state query and list, so its first and last snapshot commands are both unlimited while the
    // short ones between them get 45 s.
    struct Case {
        const char* label;
        std::function<void()> call;
        vector<std::pair<string, double>> expected;  // first words after "-q", time-out
    } cases[] = {
        {"start", [&] { (void)vm.start(); }, {{"startvm", 0}}},
        {"poll", [&] { (void)vm.poll(false); }, {{"showvminfo", 45}}},
        {"snapshot",
         [&] { (void)vm.create_snapshot(1); },
         {{"controlvm", 45}, {"snapshot", 0}, {"controlvm", 45}, {"showvminfo", 45},
          {"snapshot", 0}}},
        {"restore", [&] { (void)vm.restore_snapshot(); }, {{"snapshot", 0}}},
        {"throttle", [&] { (void)vm.set_cpu_usage(50); }, {{"controlvm", 45}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Calls add up in the runner, so each row starts from an empty list.
        runner.calls.clear();
        (void)logged([&] {
            c.call();
            return 0;
        });
        vector<std::pair<string, double>> got;
        // argv holds the program, then -q, then the command word at index 2. at() throws on a
        // shorter vector, which fails the test instead of reading past the end.
        for (const auto& call : runner.calls) got.emplace_back(call.argv.at(2), call.timeout);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
