// SPDX-License-Identifier: Apache-2.0
// Fault injection through the state folder, and several tools at once on one state.
#include "sim/test_vboxmanage_util.h"

using vbmtest::alive;
using vbmtest::eventually;
using vbmtest::exists;
using vbmtest::Home;
using vbmtest::Result;
using vbmtest::slurp;
using vbmtest::spit;

TEST(VBoxManageFaults, FailCodesPrintTheirNamesAndCountDown) {
    struct Case {
        // May be a number or a symbolic name; the two are interchangeable, as 0x80bb0007 and
        // VBOX_E_INVALID_OBJECT_STATE in the first two rows show.
        const char* code;
        // Matched against the command's words, with * for the rest, so "startvm *" fits "startvm
        // m".
        const char* pattern;
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {"0x80bb0007", "startvm *", {"startvm", "m"}, "already locked by a session (or being locked or unlocked)"},
        {"VBOX_E_INVALID_OBJECT_STATE", "modifyvm *", {"modifyvm", "m", "--memory", "1"},
         "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {"0x80080005", "showvminfo *", {"showvminfo", "m"},
         "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)"},
        {"RPC_S_SERVER_UNAVAILABLE", "snapshot m restorecurrent", {"snapshot", "m", "restorecurrent"},
         "RPC_S_SERVER_UNAVAILABLE (0x800706ba)"},
        {"VBOX_E_OBJECT_NOT_FOUND", "showvminfo *", {"showvminfo", "m", "--machinereadable"},
         "Could not find a registered machine named 'm'"},
        {"0x80004005", "list hostinfo", {"list", "hostinfo"}, "Details: code NS_ERROR_FAILURE (0x80004005)"},
    };
    for (const auto& c : cases) {
        // A new Home for each row keeps a leftover fault count or a changed machine from reaching
        // the next row.
        Home h;
        ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
        // The number after the code is how many matching calls fail. For the first row the line
        // reads "fail 0x80bb0007 2 startvm *": the two calls in the loop fail and the third goes
        // through.
        h.faults(std::string("# two failures, then normal\nfail ") + c.code + " 2 " + c.pattern + "\n");
        for (int i = 0; i < 2; i++) {
            Result r = h.run(c.args);
            EXPECT_EQ(r.status, 1) << c.code;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << c.code << "\n" << r.err;
            EXPECT_EQ(r.err.rfind("VBoxManage: error: ", 0), 0u);
        }
        Result ok = h.run(c.args);
        // Checks for the absence of the injected text and not for status 0, because a command may
        // still be refused on its own account: restorecurrent has no snapshot to go back to here.
        EXPECT_EQ(ok.err.find(c.text), std::string::npos) << c.code << ok.err;
    }
}

TEST(VBoxManageFaults, MediumAndStartFailureForms) {
    Home h;
    h.make_vm("m", "sleep 1000\n");
    // Both faults have a count of 1, so each is used up by its first matching command; the
    // repeated showhdinfo below therefore succeeds.
    h.faults("fail UUID_MISMATCH 1 showhdinfo *\nfail NS_ERROR_FAILURE 1 startvm *\n");
    Result hd = h.run({"showhdinfo", h.slot + "/m.vdi"});
    EXPECT_EQ(hd.status, 1);
    EXPECT_NE(hd.err.find("of the medium '" + h.slot + "/m.vdi' does not match the value {"), std::string::npos)
        << hd.err;
    EXPECT_NE(hd.err.find("stored in the media registry ('" + h.home + "/VirtualBox.xml')"), std::string::npos);
    EXPECT_NE(hd.err.find("(0x80004005)"), std::string::npos);
    EXPECT_EQ(h.run({"showhdinfo", h.slot + "/m.vdi"}).status, 0);

    Result st = h.run({"startvm", "m", "--type", "headless"});
    EXPECT_EQ(st.status, 1);
    // Compares the whole of stderr, so an extra or reordered line fails as well.
    EXPECT_EQ(st.err,
              "VBoxManage: error: The virtual machine 'm' has terminated unexpectedly during startup with exit code 1 "
              "(0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
              "interface IMachine\n");
    EXPECT_EQ(h.state("m"), "poweroff");
}

TEST(VBoxManageFaults, FailWithoutCountAndNonMatchingCommands) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    h.faults("fail 0x80bb0001 showvminfo other*\n");
    // "showvminfo m" does not fit the pattern "showvminfo other*", so the fault leaves this
    // command alone.
    EXPECT_EQ(h.run({"showvminfo", "m"}).status, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(h.run({"showvminfo", "other", "--machinereadable"}).status, 1);
    // A failed command changes nothing.
    h.faults("fail 0x80bb0007 modifyvm *\n");
    EXPECT_EQ(h.run({"modifyvm", "m", "--memory", "999"}).status, 1);
    h.faults("");
    // 128 is the value from creation, so the refused 999 did not reach the settings file.
    EXPECT_EQ(h.info("m", "memory"), "128");
}

TEST(VBoxManageFaults, HostAndInstallationFaults) {
    Home h;
    h.faults("version 4.2.0r12345\nno-extpack\nno-additions\nno-bridgedifs\nhostinfo-warning kernel\n"
             "hostinfo-warning libxml\n");
    EXPECT_EQ(h.run({"--version"}).out, "4.2.0r12345\n");
    EXPECT_EQ(h.run({"list", "extpacks"}).out, "Extension Packs: 0\n");
    Result sp = h.run({"list", "systemproperties"});
    // The label stays without a value when there is no additions image, so a reader must cope with
    // the line ending right after the colon.
    EXPECT_NE(sp.out.find("\nDefault Guest Additions ISO:\n"), std::string::npos) << sp.out;
    EXPECT_EQ(h.run({"list", "bridgedifs"}).out, "");
    Result hi = h.run({"list", "hostinfo"});
    EXPECT_EQ(hi.status, 0);
    EXPECT_EQ(hi.out.rfind("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n", 0), 0u);
    EXPECT_NE(hi.out.find("Processor count: "), std::string::npos);
    // The two warnings travel on different streams: the kernel module text leads stdout, while the
    // libxml text goes to stderr.
    EXPECT_NE(hi.err.find("Warning: program compiled against libxml 212 using older 209"), std::string::npos);

    // This set replaces the one above, so no-additions is no longer in force and the path given
    // here is shown.
    h.faults("hostinfo-nocount\nhostinfo-warning modules\nadditions /opt/none.iso\n");
    hi = h.run({"list", "hostinfo"});
    EXPECT_EQ(hi.out.find("Processor count:"), std::string::npos);
    EXPECT_NE(hi.out.find("WARNING: The VirtualBox kernel modules are not loaded."), std::string::npos);
    EXPECT_NE(h.run({"list", "systemproperties"}).out.find("Default Guest Additions ISO:     /opt/none.iso\n"),
              std::string::npos);
    h.faults("hostinfo-empty\n");
    hi = h.run({"list", "hostinfo"});
    EXPECT_EQ(hi.out + hi.err, "");
    // The fault file holds a backslash and an n after the arrow; the tool turns them into a line
    // break, so the output is "garbage" and a newline.
    h.faults("output list hostinfo => garbage\\n\n");
    EXPECT_EQ(h.run({"list", "hostinfo"}).out, "garbage\n");
}

TEST(VBoxManageFaults, MachineStartFaults) {
    {
        Home h;
        h.make_vm("m", "write ran 1\nsleep 1000\n");
        h.faults("stay-starting\n");
        // startvm reports success although the machine goes no further than "starting"; a caller
        // has to look at the state to learn that.
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        ASSERT_TRUE(eventually([&] { return h.vm_pid("m") > 0; }));
        // Something that must not happen can be checked only after giving it time, so this is a
        // fixed wait and not a poll.
        vbmtest::real_wait(0.3);
        EXPECT_EQ(h.state("m"), "starting");
        EXPECT_FALSE(exists(h.slot + "/shared/ran"));
        EXPECT_EQ(h.run({"controlvm", "m", "poweroff"}).status, 0);
        EXPECT_EQ(h.state("m"), "poweroff");
        // From a saved state the machine is "restoring" until it runs.
        ASSERT_EQ(h.run({"snapshot", "m", "take", "s1"}).status, 0);
        // The fault is lifted for one start, because the machine must really run before savestate
        // can give it a saved state to restore from.
        h.faults("");
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        ASSERT_EQ(h.run({"controlvm", "m", "savestate"}).status, 0);
        h.faults("stay-starting\n");
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        vbmtest::real_wait(0.2);
        EXPECT_EQ(h.state("m"), "restoring");
        EXPECT_EQ(h.run({"controlvm", "m", "poweroff"}).status, 0);
    }
    {
        Home h;
        h.make_vm("m", "write ran 1\nsleep 1000\n");
        h.faults("no-pid\n");
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/ran"); }));
        // The machine runs normally and its guest writes the file; the missing part is the log
        // line from which the process ID could be read.
        EXPECT_EQ(h.vm_log("m").find("Process ID: "), std::string::npos);
        EXPECT_EQ(h.state("m"), "running");
    }
    struct Case {
        const char* key;
        const char* verr;
    } hw[] = {{"disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED"},
              {"unsupported", "VERR_VMX_NO_VMX"},
              {"inuse", "VERR_VMX_IN_VMX_ROOT_MODE"},
              {"nomem", "VERR_NO_MEMORY"}};
    for (const auto& c : hw) {
        Home h;
        h.make_vm("m", "write ran 1\nsleep 1000\n");
        h.faults(std::string("hwvirt ") + c.key + "\n");
        Result r = h.run({"startvm", "m", "--type", "headless"});
        // The start command succeeds even though power-up fails. The failure shows afterwards, in
        // the state and in the machine's log.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(eventually([&] { return h.state("m") == "poweroff"; })) << c.key;
        std::string log = h.vm_log("m");
        EXPECT_NE(log.find("Process ID: "), std::string::npos);
        EXPECT_NE(log.find(std::string("Power up failed (vrc=") + c.verr + ", rc=NS_ERROR_FAILURE (0X80004005))"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(exists(h.slot + "/shared/ran"));
    }
}

TEST(VBoxManageFaults, LogLinesAppearWhileRunning) {
    Home h;
    h.make_vm("m", "sleep 100000\n");
    // The number after @ sets when a line is logged. The first line leaves the machine running,
    // and "then aborted" makes the second one end it, so the checks below follow that order.
    h.faults("vboxlog EXIT_OUT_OF_MEMORY @2\nvboxlog VMSetError: rc=VERR_EM_NO_MEMORY @40 then aborted\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_TRUE(eventually([&] { return h.vm_log("m").find("EXIT_OUT_OF_MEMORY") != std::string::npos; }));
    EXPECT_EQ(h.state("m"), "running");
    ASSERT_TRUE(eventually([&] { return h.state("m") == "aborted"; }));
    EXPECT_NE(h.vm_log("m").find(" VMSetError: rc=VERR_EM_NO_MEMORY\n"), std::string::npos);
}

TEST(VBoxManageFaults, HangingToolHoldsNoLock) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    h.faults("hang 3600 showvminfo *\n");
    std::thread slow([&] {
        // The hang of 3600 seconds far outlasts the limit of 1.0, so this call ends by being
        // killed.
        Result r = h.run({"showvminfo", "m"}, 1.0);
        EXPECT_EQ(r.status, -1);  // killed for the time-out
    });
    // Gives the other thread time to start its tool, so that the listing below overlaps with the
    // hang.
    vbmtest::real_wait(0.2);
    Result other = h.run({"list", "vms"}, 5);
    EXPECT_EQ(other.status, 0);
    // The thread uses h by reference, so it must be joined before h goes out of scope; destroying
    // a joinable std::thread would also end the whole program.
    slow.join();
}

// Twelve threads each change the one settings file of m and the one shared registry. If a tool
// wrote back an outdated copy, another tool's rule or machine would be missing at the end.
TEST(VBoxManageFaults, ConcurrentToolsDoNotLoseChanges) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    constexpr int kN = 12;
    std::vector<std::thread> ts;
    for (int i = 0; i < kN; i++) {
        // i is captured by value because the loop goes on changing it while the threads run; h is
        // shared on purpose.
        ts.emplace_back([&h, i] {
            std::string port = std::to_string(9000 + i);
            EXPECT_EQ(h.run({"modifyvm", "m", "--natpf1", ",tcp,127.0.0.1," + port + ",," + port}).status, 0);
            EXPECT_EQ(h.run({"createvm", "--name", "n" + std::to_string(i), "--basefolder", h.slot, "--register"})
                          .status,
                      0);
        });
    }
    for (auto& t : ts) t.join();
    Result info = h.run({"showvminfo", "m", "--machinereadable"});
    for (int i = 0; i < kN; i++) {
        std::string port = std::to_string(9000 + i);
        EXPECT_NE(info.out.find("tcp_" + port + "_" + port + ",tcp,127.0.0.1," + port + ",," + port), std::string::npos);
    }
    std::string vms = h.run({"list", "vms"}).out;
    for (int i = 0; i < kN; i++) EXPECT_NE(vms.find("\"n" + std::to_string(i) + "\" {"), std::string::npos);
}

TEST(VBoxManageFaults, StateThatCannotBeSavedFailsTheCommand) {
    Home h;
    // The state folder does not exist until something creates it, so the test makes it itself
    // before running the first command.
    ASSERT_EQ(mkdir(h.sim().c_str(), 0775), 0);
    // A folder in the registry's place: the registry cannot be replaced.
    ASSERT_EQ(mkdir((h.sim() + "/registry").c_str(), 0775), 0);
    // An entry inside keeps the folder from being empty, so it cannot be replaced by a rename or
    // removed with a plain rmdir.
    ASSERT_EQ(mkdir((h.sim() + "/registry/x").c_str(), 0775), 0);
    Result r = h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Details: code VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos) << r.err;
}
