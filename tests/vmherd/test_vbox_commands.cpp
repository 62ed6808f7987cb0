// SPDX-License-Identifier: Apache-2.0
// Every operation's command lines as "vbox_replay.txt" records them, for a default job
// and for a job with every option on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_vbox_fixture.h"

using std::string;
using std::vector;

namespace {

class VboxCommands : public vboxtest::ToolSlotFixture {
protected:
    const string N = "orvex_0123456789abcdef";

    void SetUp() override {
        // Has to run first: it fills in `slot` and creates the directory that script() appends to,
        // and the lines below use both.
        ToolSlotFixture::SetUp();
        vboxtest::write_text(slot + "/GA.iso", "iso");
        script("--version", "5.2.8r121009\n");
        script("list hostinfo", "Host Information:\n\nProcessor count: 4\n");
        script("list extpacks",
               "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
               "VRDE Module:  VBoxVRDP\n");
        // Names the file written above, so the path the tool reports really exists in the slot
        // directory.
        script("list systemproperties", "Default Guest Additions ISO:     " + slot + "/GA.iso\n");
        script("list bridgedifs", "Name:            eth0\nGUID: 1\n");
        script("showvminfo", "name=\"" + N + "\"\nVMState=\"poweroff\"\n");
        // Two snapshots, with the star on the current one, bbb. Cleaning up after a new snapshot
        // is expected to delete just aaa, while removing the machine deletes bbb and then aaa.
        script("snapshot " + N + " list",
               "   Name: orvex_600 (UUID: aaa)\n      Name: orvex_1200 (UUID: bbb) *\n");
        // The stale machine has no snapshots, so its removal lists them once and sends no delete.
        script("snapshot 77-old list", "This machine does not have any snapshots\n");
        // The identifier in brackets, not the name "old", is what deregister_stale_vm() must use
        // to address the machine holding the image.
        script("showhdinfo", "UUID: 1\nIn use by VMs:   old (UUID: 77-old)\n");
        // Answers both traffic queries, whatever their pattern, so a count of 10 is what the byte
        // getters can read.
        script("debugvm", "<Counter c=\"10\" unit=\"bytes\" name=\"/Devices/e1000#0/X\"/>\n");
        // start() is expected to take the process id from this log, which is how vm_pid becomes
        // 4242 without a real machine.
        vboxtest::write_text(slot + "/" + N + "/Logs/VBox.log",
                             "00:00:00.019783 Process ID: 4242\n");
    }

    void all_options() {
        vm.job.enable_isocontextualization = true;
        vm.job.enable_cache_disk = true;
        vm.job.enable_network = true;
        vm.job.network_bridged_mode = true;
        vm.job.enable_floppyio = true;
        vm.job.enable_remotedesktop = true;
        vm.job.enable_shared_directory = true;
        vm.job.enable_scratch_directory = true;
        vm.job.pf_guest_port = 80;
        VBOX_PORT_FORWARD pf;
        pf.host_port = 8080;
        pf.guest_port = 8000;
        pf.is_remote = true;
        vm.job.port_forwards.push_back(pf);
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        vm.floppy_image_filename = "floppy.img";
        vm.virtualbox_guest_additions = slot + "/GA.iso";
        vm.scratch_directory = slot + "/project/scratch";
        vm.headless = false;
        strcpy(rt.next_init_data.host_info.p_features, "fpu vmx hypervisor");
    }

    // Runs `op` and compares what it sent with `expected` (each given without the
    // "VBoxManage -q " prefix, "SLOT" for the slot directory).
    void expect(const char* what, const std::function<void()>& op, vector<string> expected) {
        // Without this, lines of earlier operations would still be in the file and count as sent
        // by `op`.
        clear_replay();
        testing::internal::CaptureStderr();
        op();
        // The text is dropped, but the call is needed: it ends the capture, and GoogleTest allows
        // just one stderr capture at a time.
        testing::internal::GetCapturedStderr();
        sent(what, std::move(expected));
    }
    // Compares what was sent since the last clear_replay().
    void sent(const char* what, vector<string> expected) {
        // Rewrites each entry in place, so the failure message shows full command lines with the
        // real slot path.
        for (auto& e : expected) e = line(e);
        // Compares whole vectors, so an extra, missing or reordered command fails, as does a
        // difference in spacing such as the trailing blank many commands carry. An empty list
        // demands that nothing was recorded.
        EXPECT_EQ(replay(), expected) << what;
    }
};

TEST_F(VboxCommands, DefaultJob) {
    vm.virtualbox_version.clear();
    expect("initialize", [&] { EXPECT_EQ(vm.initialize(), 0); },
           {"--version ", "list systemproperties"});
    EXPECT_EQ(vm.virtualbox_version, "5.2.8");
    EXPECT_EQ(vm.virtualbox_guest_additions, slot + "/GA.iso");
    vm.virtualbox_guest_additions.clear();

    string msg;
    expect("is_system_ready", [&] { EXPECT_TRUE(vm.is_system_ready(msg)); }, {"list hostinfo "});
    expect("is_extpack_installed", [&] { EXPECT_TRUE(vm.is_extpack_installed()); },
           {"list extpacks"});
    string iface;
    expect("get_default_network_interface",
           [&] { EXPECT_EQ(vm.get_default_network_interface(iface), 0); }, {"list bridgedifs"});
    EXPECT_EQ(iface, "eth0");

    expect("create_vm", [&] { EXPECT_EQ(vm.create_vm(), 0); },
           {"createvm --name \"" + N + "\" --basefolder \"SLOT\" --ostype \"Linux26\" --register",
            "modifyvm \"" + N + "\" --description \"job result_1\" ",
            "modifyvm \"" + N + "\" --memory 512 ",
            "modifyvm \"" + N + "\" --cpus 2 ",
            "modifyvm \"" + N + "\" --acpi on --ioapic on ",
            "modifyvm \"" + N + "\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
            "modifyvm \"" + N + "\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
            "modifyvm \"" + N + "\" --cableconnected1 off ",
            "modifyvm \"" + N + "\" --usb off ",
            "modifyvm \"" + N + "\" --uart1 off --uart2 off ",
            "modifyvm \"" + N + "\" --audio none ",
            "modifyvm \"" + N + "\" --clipboard disabled ",
            "modifyvm \"" + N + "\" --draganddrop disabled ",
            "storagectl \"" + N + "\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
            "\"PIIX4\" ",
            "storageattach \"" + N + "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type hdd --setuuid \"\" --medium \"SLOT/vm_image.vdi\" ",
            "bandwidthctl \"" + N + "\" add \"" + N + "_net\" --type network --limit 1024G "});

    expect("is_registered", [&] { EXPECT_EQ(vm.is_registered(), 0); },
           {"showvminfo \"" + N + "\" --machinereadable "});
    expect("register_vm", [&] { EXPECT_EQ(vm.register_vm(), 0); },
           {"registervm \"SLOT/" + N + "/" + N + ".vbox\" "});
    expect("is_disk_image_registered", [&] { EXPECT_TRUE(vm.is_disk_image_registered()); },
           {"showhdinfo \"SLOT/vm_image.vdi\" "});

    expect("poll", [&] { EXPECT_EQ(vm.poll(true).code, 0); }, {});
    expect("start", [&] { EXPECT_EQ(vm.start(), 0); }, {"startvm \"" + N + "\" --type headless"});
    EXPECT_EQ(vm.vm_pid, 4242);
    vm.vm_pid = 0;  // no real process behind it
    vm.online = true;
    expect("pause", [&] { EXPECT_EQ(vm.pause().code, 0); }, {"controlvm \"" + N + "\" pause"});
    expect("resume", [&] { EXPECT_EQ(vm.resume().code, 0); }, {"controlvm \"" + N + "\" resume"});
    expect("create_snapshot", [&] { EXPECT_EQ(vm.create_snapshot(3599.9).code, 0); },
           {"controlvm \"" + N + "\" pause", "snapshot \"" + N + "\" take orvex_3599",
            "controlvm \"" + N + "\" resume", "snapshot \"" + N + "\" list ",
            "snapshot \"" + N + "\" delete \"aaa\" "});
    expect("restore_snapshot", [&] { EXPECT_EQ(vm.restore_snapshot(), 0); },
           {"snapshot \"" + N + "\" restorecurrent "});
    expect("set_network_access(false)", [&] { EXPECT_EQ(vm.set_network_access(false), 0); },
           {"controlvm \"" + N + "\" setlinkstate1 off "});
    EXPECT_TRUE(vm.network_suspended);
    expect("set_network_access(true)", [&] { EXPECT_EQ(vm.set_network_access(true), 0); },
           {"controlvm \"" + N + "\" setlinkstate1 on "});
    EXPECT_FALSE(vm.network_suspended);
    expect("set_cpu_usage", [&] { EXPECT_EQ(vm.set_cpu_usage(100), 0); },
           {"controlvm \"" + N + "\" cpuexecutioncap 100 "});
    expect("set_network_usage(512)", [&] { EXPECT_EQ(vm.set_network_usage(512).code, 0); },
           {"bandwidthctl \"" + N + "\" set \"" + N + "_net\" --limit 512K "});
    expect("set_network_usage(0)", [&] { EXPECT_EQ(vm.set_network_usage(0).code, 0); },
           {"bandwidthctl \"" + N + "\" set \"" + N + "_net\" --limit 1024G "});
    double bytes = -1;
    expect("bytes sent", [&] { EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes).code, 0); },
           {"debugvm \"" + N + "\" statistics --pattern \"/Devices/*/TransmitBytes\" "});
    EXPECT_EQ(bytes, 10);
    expect("bytes received", [&] { EXPECT_EQ(vm.get_vm_network_bytes_received(bytes).code, 0); },
           {"debugvm \"" + N + "\" statistics --pattern \"/Devices/*/ReceiveBytes\" "});
    vm.online = true;
    expect("stop", [&] { EXPECT_EQ(vm.stop(), 0); }, {"controlvm \"" + N + "\" savestate"});
    vm.online = true;
    expect("poweroff", [&] { EXPECT_EQ(vm.poweroff(), 0); }, {"controlvm \"" + N + "\" poweroff"});

    expect("deregister_vm(true)", [&] { EXPECT_EQ(vm.deregister_vm(true), 0); },
           {"snapshot \"" + N + "\" list ", "snapshot \"" + N + "\" delete \"bbb\" ",
            "snapshot \"" + N + "\" delete \"aaa\" ",
            "bandwidthctl \"" + N + "\" remove \"" + N + "_net\" ",
            "storagectl \"" + N + "\" --name \"Hard Disk Controller\" --remove ",
            "unregistervm \"" + N + "\" --delete ",
            "closemedium disk \"SLOT/vm_image.vdi\" --delete "});
    // The image is held by a machine of an earlier task: removed by its identifier,
    // media closed but kept.
    expect("deregister_stale_vm", [&] { EXPECT_EQ(vm.deregister_stale_vm(), 0); },
           {"showhdinfo \"SLOT/vm_image.vdi\" ", "snapshot \"77-old\" list ",
            "bandwidthctl \"77-old\" remove \"77-old_net\" ",
            "storagectl \"77-old\" --name \"Hard Disk Controller\" --remove ",
            "unregistervm \"77-old\" --delete ", "closemedium disk \"SLOT/vm_image.vdi\" "});
    // Removing another machine leaves this one's name alone.
    EXPECT_EQ(vm.vm_master_name, N);
}

TEST_F(VboxCommands, EveryOptionOn) {
    all_options();
    vm.vm_cpu_count = "1";

    clear_replay();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    // The two ports are chosen during creation.
    sent("create_vm",
           {"createvm --name \"" + N + "\" --basefolder \"SLOT\" --ostype \"Linux26\" --register",
            "modifyvm \"" + N + "\" --description \"job result_1\" ",
            "modifyvm \"" + N + "\" --memory 512 ",
            "modifyvm \"" + N + "\" --cpus 1 ",
            "modifyvm \"" + N + "\" --acpi on --ioapic on ",
            "modifyvm \"" + N + "\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
            "modifyvm \"" + N + "\" --nic1 bridged --cableconnected1 off ",
            "list bridgedifs",
            "modifyvm \"" + N + "\" --bridgeadapter1 \"eth0\" ",
            "modifyvm \"" + N + "\" --cableconnected1 on ",
            "modifyvm \"" + N + "\" --usb off ",
            "modifyvm \"" + N + "\" --uart1 off --uart2 off ",
            "modifyvm \"" + N + "\" --audio none ",
            "modifyvm \"" + N + "\" --clipboard disabled ",
            "modifyvm \"" + N + "\" --draganddrop disabled ",
            "modifyvm \"" + N + "\" --hwvirtex off ",
            "storagectl \"" + N + "\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
            "\"IntelAHCI\" --hostiocache off --portcount 3",
            "storagectl \"" + N + "\" --name \"Floppy Controller\" --add floppy ",
            "storageattach \"" + N + "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type dvddrive --medium \"SLOT/vm_isocontext.iso\" ",
            "storageattach \"" + N + "\" --storagectl \"Hard Disk Controller\" --port 2 --device 0 "
            "--type dvddrive --medium \"SLOT/GA.iso\" ",
            "storageattach \"" + N + "\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
            "--type hdd --setuuid \"\" --medium \"SLOT/vm_cache.vdi\" ",
            "storageattach \"" + N + "\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
            "--medium \"SLOT/floppy.img\" ",
            "bandwidthctl \"" + N + "\" add \"" + N + "_net\" --type network --limit 1024G ",
            "modifyvm \"" + N + "\" --natpf1 \",tcp,,8080,,8000\" ",
            "modifyvm \"" + N + "\" --natpf1 \",tcp,127.0.0.1," + std::to_string(vm.job.pf_host_port) +
                ",,80\" ",
            "list extpacks",
            "modifyvm \"" + N + "\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
            "--vrdeauthtype null --vrdeport " + std::to_string(vm.rd_host_port) +
                " --vrdeaddress 127.0.0.1 ",
            "sharedfolder add \"" + N + "\" --name \"shared\" --hostpath \"SLOT/shared\"",
            "sharedfolder add \"" + N + "\" --name \"scratch\" --hostpath \"SLOT/project/scratch\""});
    EXPECT_GT(vm.job.pf_host_port, 0);
    EXPECT_GT(vm.rd_host_port, 0);
    ASSERT_EQ(vm.job.port_forwards.size(), 2u);
    EXPECT_EQ(vm.job.port_forwards[1].host_port, vm.job.pf_host_port);
    EXPECT_EQ(vm.job.port_forwards[1].guest_port, 80);
    EXPECT_TRUE(vm.floppy != nullptr);
    EXPECT_TRUE(std::filesystem::exists(slot + "/floppy.img"));

    expect("start", [&] { EXPECT_EQ(vm.start(), 0); }, {"startvm \"" + N + "\""});
    vm.vm_pid = 0;

    vm.job.disable_automatic_checkpoints = true;
    expect("create_snapshot", [&] { EXPECT_EQ(vm.create_snapshot(60).code, 0); }, {});
    expect("restore_snapshot", [&] { EXPECT_EQ(vm.restore_snapshot(), 0); }, {});
    expect("cleanup_snapshots", [&] { EXPECT_EQ(vm.cleanup_snapshots(false), 0); },
           {"snapshot \"" + N + "\" list ", "snapshot \"" + N + "\" delete \"aaa\" "});

    // Removing the machine; `close` follows each closemedium (deleting the media or not).
    auto deregister_lines = [&](const string& close) -> vector<string> {
        return {"snapshot \"" + N + "\" list ", "snapshot \"" + N + "\" delete \"bbb\" ",
                "snapshot \"" + N + "\" delete \"aaa\" ",
                "bandwidthctl \"" + N + "\" remove \"" + N + "_net\" ",
                "storagectl \"" + N + "\" --name \"Hard Disk Controller\" --remove ",
                "storagectl \"" + N + "\" --name \"Floppy Controller\" --remove ",
                "unregistervm \"" + N + "\" --delete ",
                "closemedium dvd \"SLOT/vm_isocontext.iso\" " + close,
                "closemedium disk \"SLOT/vm_cache.vdi\" " + close,
                "closemedium floppy \"SLOT/floppy.img\" " + close};
    };
    expect("deregister_vm(false)", [&] { EXPECT_EQ(vm.deregister_vm(false), 0); },
           deregister_lines(""));
    expect("deregister_vm(true)", [&] { EXPECT_EQ(vm.deregister_vm(true), 0); },
           deregister_lines("--delete "));

    // The image is unknown, so the cache disk is asked about next.
    clear_script();
    script("showhdinfo " + slot + "/vm_image.vdi",
           "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    script("showhdinfo " + slot + "/vm_cache.vdi", "UUID: 5\n");
    expect("is_disk_image_registered", [&] { EXPECT_TRUE(vm.is_disk_image_registered()); },
           {"showhdinfo \"SLOT/vm_image.vdi\" ", "showhdinfo \"SLOT/vm_cache.vdi\" "});
    // With ISO contextualisation the cache disk is the medium looked at; unused, nothing closes.
    expect("deregister_stale_vm", [&] { EXPECT_EQ(vm.deregister_stale_vm(), 0); },
           {"showhdinfo \"SLOT/vm_cache.vdi\" "});
}

}  // namespace
