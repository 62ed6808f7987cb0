// SPDX-License-Identifier: Apache-2.0
// The stand-in's configuration commands: output formats, streams, exit codes, state.
#include "sim/test_vboxmanage_util.h"

using vbmtest::exists;
using vbmtest::Home;
using vbmtest::Result;
using vbmtest::slurp;
using vbmtest::spit;

TEST(VBoxManageConfig, CreateRegistersAndWritesSettingsFile) {
    Home h;
    Result r = h.run({"createvm", "--name", "m1", "--basefolder", h.slot, "--ostype", "Linux26_64", "--register"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(h.slot + "/m1/m1.vbox"));
    EXPECT_NE(r.out.find("Virtual machine 'm1' is created and registered.\nUUID: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Settings file: '" + h.slot + "/m1/m1.vbox'\n"), std::string::npos);
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(h.info("m1", "name"), "m1");
    EXPECT_EQ(h.info("m1", "VMState"), "poweroff");
    EXPECT_EQ(h.info("m1", "CfgFile"), h.slot + "/m1/m1.vbox");
    EXPECT_EQ(h.info("m1", "LogFldr"), h.slot + "/m1/Logs");
    Result l = h.run({"list", "vms"});
    EXPECT_NE(l.out.find("\"m1\" {"), std::string::npos);

    // A second machine on the same settings file is refused.
    Result again = h.run({"createvm", "--name", "m1", "--basefolder", h.slot, "--register"});
    // The same name and base folder lead to the same path, m1/m1.vbox, so the refusal is a file
    // error with status 1 and not a syntax error with status 2.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
}

// The way the machine is addressed picks the wording: plain text gives "named 'nosuch'", while
// text in UUID form gives "with UUID {...}". The detail and context lines after it are the same
// for the four commands.
TEST(VBoxManageConfig, UnknownMachineErrorHasTheRealShape) {
    Home h;
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"showvminfo", "nosuch", "--machinereadable"}, "VBoxManage: error: Could not find a registered machine named 'nosuch'\n"},
        {{"showvminfo", "99c6a563-deea-4673-81e3-860a818a6d72"},
         "VBoxManage: error: Could not find a registered machine with UUID {99c6a563-deea-4673-81e3-860a818a6d72}\n"},
        {{"startvm", "nosuch"}, "VBoxManage: error: Could not find a registered machine named 'nosuch'\n"},
        {{"modifyvm", "nosuch", "--memory", "1"}, "VBoxManage: error: Could not find a registered machine named 'nosuch'\n"},
    };
    for (const auto& c : cases) {
        Result r = h.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // rfind with start position 0 can match at the very beginning and nowhere else, so this is
        // a prefix test: the result is 0 or npos.
        EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
                             "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("VBoxManage: error: Context: \"FindMachine("), std::string::npos);
    }
}

// The last entry is an empty argument list, which stands for the bare tool name. It has to print
// usage and exit 0 just like the three spelled-out forms.
TEST(VBoxManageConfig, HelpInEveryFormPrintsUsage) {
    Home h;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}, {}}) {
        Result r = h.run(args);
        // Printing the whole vector instead of args[0] matters here, because the empty list has no
        // first element to read.
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_NE(r.out.find("Usage: VBoxManage [-q|--nologo] <command> [<options>]"), std::string::npos)
            << testing::PrintToString(args);
    }
}

TEST(VBoxManageConfig, SyntaxErrorsExitTwo) {
    Home h;
    // The machine must exist, otherwise the modifyvm cases could fail with status 1 for an unknown
    // machine before their syntax fault is what decides the outcome.
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    // The cases are, in order: an unknown command, an unknown option, a bad switch value, an
    // option without its value, a missing machine name, and a limit with an unknown unit letter.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"frobnicate"}, {"modifyvm", "m", "--nosuchoption", "1"}, {"modifyvm", "m", "--acpi", "maybe"},
             {"modifyvm", "m", "--memory"}, {"createvm", "--basefolder", h.slot}, {"bandwidthctl", "m", "add", "g", "--type", "network", "--limit", "12Q"}}) {
        Result r = h.run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_NE(r.err.find("VBoxManage: error: "), std::string::npos);
    }
    // Nothing of a refused modifyvm is applied.
    EXPECT_EQ(h.run({"modifyvm", "m", "--memory", "512", "--acpi", "maybe"}).status, 2);
    // The valid --memory 512 stands before the bad --acpi value, so seeing the untouched 128 shows
    // that options take effect together or not at all.
    EXPECT_EQ(h.info("m", "memory"), "128");
}

TEST(VBoxManageConfig, SettingsAreRecordedAndShown) {
    Home h;
    h.make_vm("m", "sleep 1\n");
    // The order of this table counts. The group must be added before its limit is set, and the
    // cable goes off before it goes on, so that the readback shows the later command winning.
    const std::vector<std::vector<std::string>> cmds = {
        {"modifyvm", "m", "--description", "a \"quoted\" \\ text"},
        {"modifyvm", "m", "--memory", "2048"},
        {"modifyvm", "m", "--cpus", "2"},
        {"modifyvm", "m", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", "m", "--cableconnected1", "on"},
        {"modifyvm", "m", "--natpf1", ",tcp,127.0.0.1,8080,,80"},
        {"modifyvm", "m", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default", "--vrdeauthtype",
         "null", "--vrdeport", "5000", "--vrdeaddress", "127.0.0.1"},
        {"bandwidthctl", "m", "add", "m_net", "--type", "network", "--limit", "1024G"},
        {"bandwidthctl", "m", "set", "m_net", "--limit", "512K"},
    };
    for (const auto& c : cmds) {
        Result r = h.run(c);
        // Indexing c[2] relies on the commands in the table having at least three words; a shorter
        // entry would read past the end of its vector.
        ASSERT_EQ(r.status, 0) << c[2] << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_EQ(h.info("m", "memory"), "2048");
    EXPECT_EQ(h.info("m", "cpus"), "2");
    EXPECT_EQ(h.info("m", "cableconnected1"), "on");
    // The rule was given with an empty name, so a name is built from protocol, host port and guest
    // port: tcp, 8080 and 80 become tcp_8080_80.
    EXPECT_EQ(h.info("m", "Forwarding(0)"), "tcp_8080_80,tcp,127.0.0.1,8080,,80");
    EXPECT_EQ(h.info("m", "vrdeaddress"), "127.0.0.1");
    // The set command replaced 1024G with 512K, and the limit is shown with the unit it was given
    // in.
    EXPECT_EQ(h.info("m", "BandwidthGroup0"), "m_net,network,512K");
    EXPECT_EQ(h.info("m", "SharedFolderPathMachineMapping1"), h.slot + "/shared");
    Result full = h.run({"showvminfo", "m", "--machinereadable"});
    EXPECT_NE(full.out.find("description=\"a \\\"quoted\\\" \\\\ text\"\n"), std::string::npos) << full.out;
    // This key is itself printed in quotes. It joins the controller's name, the port and the
    // device, so port 0 and device 0 give the ending -0-0.
    EXPECT_NE(full.out.find("\"Hard Disk Controller-0-0\"=\"" + h.slot + "/m.vdi\"\n"), std::string::npos);

    // Duplicates and missing groups are API errors.
    EXPECT_NE(h.run({"modifyvm", "m", "--natpf1", ",tcp,127.0.0.1,8080,,80"}).err.find("already exists"),
              std::string::npos);
    Result nog = h.run({"bandwidthctl", "m", "set", "nope", "--limit", "1K"});
    EXPECT_EQ(nog.status, 1);
    EXPECT_NE(nog.err.find("(0x80bb0001)"), std::string::npos);
    EXPECT_EQ(h.run({"bandwidthctl", "m", "remove", "m_net"}).status, 0);
    // A key that is absent from the output reads back as an empty string, which is how a removed
    // group or forwarding rule is recognised.
    EXPECT_EQ(h.info("m", "BandwidthGroup0"), "");
    // Deletion goes by rule name, so the generated name has to be predictable for callers that
    // left it out when adding.
    EXPECT_EQ(h.run({"modifyvm", "m", "--natpf1", "delete", "tcp_8080_80"}).status, 0);
    EXPECT_EQ(h.info("m", "Forwarding(0)"), "");
}

// Follows one disk through its life: refused without a controller, attached, protected while in
// use, detached, closed and deleted. The steps build on each other, so a new check has to go where
// the disk is in the right state.
TEST(VBoxManageConfig, StorageControllersAndAttachments) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    // A small text file serves as the disk; attaching it does not call for a real disk image.
    spit(h.slot + "/disk.vdi", "sleep 1\n");
    Result noctl = h.run({"storageattach", "m", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                          "--type", "hdd", "--medium", h.slot + "/disk.vdi"});
    EXPECT_EQ(noctl.status, 1);
    EXPECT_NE(noctl.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    ASSERT_EQ(h.run({"storagectl", "m", "--name", "Hard Disk Controller", "--add", "SATA", "--controller", "IntelAHCI",
                     "--hostiocache", "off", "--portcount", "3"})
                  .status,
              0);
    // A second controller with the same name is refused, whatever its other options. The bus type
    // is accepted in upper case above and in lower case for m2 below.
    EXPECT_EQ(h.run({"storagectl", "m", "--name", "Hard Disk Controller", "--add", "sata"}).status, 1);
    Result missing = h.run({"storageattach", "m", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                            "--type", "hdd", "--medium", h.slot + "/nothere.vdi"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Could not find file for the medium '" + h.slot + "/nothere.vdi' (VERR_FILE_NOT_FOUND)"),
              std::string::npos);
    EXPECT_NE(missing.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
    ASSERT_EQ(h.run({"storageattach", "m", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                     "--type", "hdd", "--setuuid", "", "--medium", h.slot + "/disk.vdi"})
                  .status,
              0);
    EXPECT_EQ(h.info("m", "storagecontrollertype0"), "IntelAHCI");
    // The quotes belong to the key being looked up, since the tool prints this key in quotes.
    EXPECT_EQ(h.info("m", "\"Hard Disk Controller-0-0\""), h.slot + "/disk.vdi");

    // The medium is registered and names its user.
    Result hd = h.run({"showhdinfo", h.slot + "/disk.vdi"});
    ASSERT_EQ(hd.status, 0);
    std::string uuid = h.info("m", "UUID");
    EXPECT_NE(hd.out.find("In use by VMs:  m (UUID: " + uuid + ")\n"), std::string::npos) << hd.out;
    EXPECT_NE(hd.out.find("Location:       " + h.slot + "/disk.vdi\n"), std::string::npos);
    // Still attached: it cannot be closed; a second machine cannot take the same disk.
    Result busy = h.run({"closemedium", "disk", h.slot + "/disk.vdi"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos);
    ASSERT_EQ(h.run({"createvm", "--name", "m2", "--basefolder", h.slot, "--register"}).status, 0);
    // The second machine gets its own controller first, so that the refusal that follows comes
    // from the disk being in use and not from a missing controller.
    ASSERT_EQ(h.run({"storagectl", "m2", "--name", "Hard Disk Controller", "--add", "ide"}).status, 0);
    EXPECT_EQ(h.run({"storageattach", "m2", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                     "--type", "hdd", "--medium", h.slot + "/disk.vdi"})
                  .status,
              1);

    // Removing the controller detaches; then the medium closes, with --delete removing the file.
    ASSERT_EQ(h.run({"storagectl", "m", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    Result hd2 = h.run({"showhdinfo", h.slot + "/disk.vdi"});
    // The user line is the part that carries "(UUID: ", so its absence anywhere in the output
    // shows that no machine holds the disk any more.
    EXPECT_EQ(hd2.out.find("(UUID: "), std::string::npos);
    Result del = h.run({"closemedium", "disk", h.slot + "/disk.vdi", "--delete"});
    EXPECT_EQ(del.status, 0);
    // Progress is written to stderr even on success, so text on stderr alone must not be read as a
    // failure.
    EXPECT_NE(del.err.find("100%"), std::string::npos);
    EXPECT_FALSE(exists(h.slot + "/disk.vdi"));
    Result gone = h.run({"showhdinfo", h.slot + "/disk.vdi"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("VBOX_E_FILE_ERROR"), std::string::npos);
}

// Takes a machine out of the registry and back in, then out for good. The settings file is what
// carries the machine across the gap, so its UUID and memory must come back unchanged.
TEST(VBoxManageConfig, UnregisterKeepsOrDeletesAndRegisterRestores) {
    Home h;
    h.make_vm("m", "sleep 1\n");
    // 777 differs from the 128 that a machine has when no memory is set, so reading it back later
    // proves that the file was used.
    ASSERT_EQ(h.run({"modifyvm", "m", "--memory", "777"}).status, 0);
    std::string uuid = h.info("m", "UUID");
    Result u = h.run({"unregistervm", "m"});
    ASSERT_EQ(u.status, 0);
    EXPECT_EQ(u.out + u.err, "");
    EXPECT_EQ(h.run({"showvminfo", "m"}).status, 1);
    EXPECT_TRUE(exists(h.slot + "/m/m.vbox"));

    Result reg = h.run({"registervm", h.slot + "/m/m.vbox"});
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_EQ(reg.out, "");
    // The UUID comes from the settings file; a freshly made one would break anything that still
    // refers to the machine by its old UUID.
    EXPECT_EQ(h.info("m", "UUID"), uuid);
    EXPECT_EQ(h.info("m", "memory"), "777");
    EXPECT_EQ(h.run({"registervm", h.slot + "/m/m.vbox"}).status, 1);
    EXPECT_EQ(h.run({"registervm", h.slot + "/none/none.vbox"}).status, 1);

    // --delete removes the settings, logs and the attached hard disk (not the floppy).
    Result d = h.run({"unregistervm", "m", "--delete"});
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("0%...10%"), std::string::npos);
    EXPECT_FALSE(exists(h.slot + "/m/m.vbox"));
    EXPECT_FALSE(exists(h.slot + "/m"));
    // The disk lies beside the machine's folder, not in it, so its removal shows that --delete
    // follows attachments as well as clearing the folder.
    EXPECT_FALSE(exists(h.slot + "/m.vdi"));
    EXPECT_EQ(h.run({"list", "vms"}).out, "");
}

TEST(VBoxManageConfig, SharedFolderNeedsAnExistingHostPath) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "m", "--basefolder", h.slot, "--register"}).status, 0);
    Result r = h.run({"sharedfolder", "add", "m", "--name", "scratch", "--hostpath", h.root + "/nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not exist on the host"), std::string::npos);
    EXPECT_EQ(h.run({"sharedfolder", "add", "m", "--name", "shared", "--hostpath", h.slot + "/shared"}).status, 0);
    // The path is valid this time; it is the folder name "shared", already taken by the command
    // before, that is refused.
    EXPECT_EQ(h.run({"sharedfolder", "add", "m", "--name", "shared", "--hostpath", h.slot + "/shared"}).status, 1);
}

TEST(VBoxManageConfig, HostListsHaveTheTextsTheProgramReads) {
    Home h;
    Result v = h.run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "7.0.14r161095\n");

    Result hi = h.run({"list", "hostinfo"});
    EXPECT_EQ(hi.out.rfind("Host Information:\n\nHost time: ", 0), 0u);
    EXPECT_NE(hi.out.find("\nProcessor count: "), std::string::npos);
    EXPECT_EQ(hi.err, "");

    Result ep = h.run({"list", "extpacks"});
    EXPECT_NE(ep.out.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"), std::string::npos);
    EXPECT_NE(ep.out.find("VRDE Module:  VBoxVRDP\n"), std::string::npos);

    Result sp = h.run({"list", "systemproperties"});
    // The path printed must lead to a file that is really there, so the test checks both the text
    // and the file.
    std::string iso = h.sim() + "/VBoxGuestAdditions.iso";
    EXPECT_NE(sp.out.find("Default Guest Additions ISO:     " + iso + "\n"), std::string::npos) << sp.out;
    EXPECT_TRUE(exists(iso));

    Result bi = h.run({"list", "bridgedifs"});
    EXPECT_EQ(bi.out.rfind("Name:            eth0\n", 0), 0u);
}

// Damages the registry, a settings file and the fault list together, then checks that the intact
// machine can still be listed and queried.
TEST(VBoxManageConfig, DamagedStateFilesAreSurvived) {
    Home h;
    ASSERT_EQ(h.run({"createvm", "--name", "good", "--basefolder", h.slot, "--register"}).status, 0);
    std::string reg = slurp(h.sim() + "/registry");
    // The good content stays in front and the damage follows it: a machine line without fields,
    // one with a bad UUID and a missing file, a bare medium line, and control bytes.
    spit(h.sim() + "/registry", reg + "machine\nmachine x\t/nonexistent/x.vbox\nmedium\n\x01\x02garbage\n");
    mkdir((h.slot + "/bad").c_str(), 0775);
    // The explicit length is needed because the text begins with zero bytes; built from the
    // pointer alone, the string would end at once and the file would be empty. The count of 22 is
    // 21 characters plus the literal's own final zero.
    spit(h.slot + "/bad/bad.vbox", std::string("\0\0name\tstate running\n", 22));
    h.faults("fail\nhang\noutput no arrow\nvboxlog\nfail 0x 3\n");
    EXPECT_EQ(h.run({"registervm", h.slot + "/bad/bad.vbox"}).status, 1);
    Result l = h.run({"list", "vms"});
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find("\"good\" {"), std::string::npos);
    EXPECT_EQ(h.info("good", "VMState"), "poweroff");
}

TEST(VBoxManageConfig, MachinesAreAddressedByUuidToo) {
    Home h;
    h.make_vm("stale", "sleep 1\n");
    std::string uuid = h.info("stale", "UUID");
    // A UUID in text form has 32 hex digits and 4 hyphens, hence 36.
    ASSERT_EQ(uuid.size(), 36u);
    Result hd = h.run({"showhdinfo", h.slot + "/stale.vdi"});
    ASSERT_NE(hd.out.find("In use by VMs:  stale (UUID: " + uuid + ")"), std::string::npos);
    // The UUID is accepted with braces here and without them below. Finding the name line at
    // position 0 means that it opens the output.
    EXPECT_EQ(h.run({"showvminfo", "{" + uuid + "}", "--machinereadable"}).out.find("name=\"stale\"\n"), 0u);
    // Removing the controller detaches the disk, so the --delete on the next command no longer
    // reaches the disk file.
    EXPECT_EQ(h.run({"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"}).status, 0);
    EXPECT_EQ(h.run({"unregistervm", uuid, "--delete"}).status, 0);
    EXPECT_TRUE(exists(h.slot + "/stale.vdi"));
    EXPECT_EQ(h.run({"closemedium", "disk", h.slot + "/stale.vdi"}).status, 0);
    EXPECT_TRUE(exists(h.slot + "/stale.vdi"));
    // Closing the medium without --delete drops its registry entry but leaves the file, so both
    // halves are checked.
    EXPECT_EQ(slurp(h.sim() + "/registry").find("stale.vdi"), std::string::npos);
}
