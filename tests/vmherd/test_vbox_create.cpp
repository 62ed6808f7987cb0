// SPDX-License-Identifier: Apache-2.0
// Creation's decisions: hardware acceleration, storage layouts, ports, floppy channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_vbox_fixture.h"

using std::string;
using std::vector;
using testing::HasSubstr;
using testing::Not;

namespace {

// Checks the choices create_vm() makes from the job, the host's features and the versions, using
// the in-memory tool. create() runs it and keeps the task's log in `out`; sent() and
// sent_containing() then search the replay file for the commands that resulted. The replay file
// grows with each creation, so tests that create more than once clear it in between. Tool calls
// succeed unless a test scripts an error.
class VboxCreate : public vboxtest::SlotFixture {
protected:
    string out;  // the task's log of the last create()
    int create() {
        testing::internal::CaptureStderr();
        int rc = vm.create_vm();
        out = testing::internal::GetCapturedStderr();
        return rc;
    }
    // Needs a whole line to match, trailing blank included, so it also shows that no further
    // option follows.
    bool sent(const string& text) {
        vector<string> r = replay();
        return std::find(r.begin(), r.end(), line(text)) != r.end();
    }
    // Matches any part of a line, which suits checks that a kind of command was never sent.
    bool sent_containing(const string& text) {
        for (const string& l : replay()) {
            if (l.find(text) != string::npos) return true;
        }
        return false;
    }
};

TEST_F(VboxCreate, HardwareAcceleration) {
    struct Case {
        const char* features;
        int major, minor, release;
        const char* cpus;
        bool extensions_disabled;
        const char* os;
        int result;
        bool hwvirtex_off;
        const char* message;
    } cases[] = {
        {"fpu vmx", 7, 4, 0, "2", false, "Linux26", 0, false, nullptr},
        {"fpu svm", 7, 4, 0, "2", false, "Linux26_64", 0, false, nullptr},
        {"fpu sse2", 7, 4, 0, "2", false, "Linux26", 0, true,
         "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
         "acceleration support."},
        {"fpu sse2", 7, 4, 0, "2", false, "Linux26_64", ERR_INVALID_PARAM, false,
         "ERROR: Invalid configuration.  VM type requires acceleration but the current "
         "configuration cannot support it."},
        {"vmx hypervisor", 7, 4, 0, "2", false, "Linux26", 0, true,
         "Running under Hypervisor. Disabling VirtualBox hardware acceleration support."},
        {"vmx", 7, 4, 0, "2", true, "Linux26", 0, true,
         "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
         "acceleration support."},
        {"vmx", 7, 2, 16, "2", true, "Linux26", 0, false, nullptr},  // old client: flag unread
        {"vmx", 7, 2, 16, "1", false, "Linux26", 0, true,
         "NOTE: Upgrading to ORVEX 7.2.16 or better may re-enable hardware acceleration."},
        {"vmx", 7, 2, 17, "1", false, "Linux26", 0, false, nullptr},
        {"vmx", 6, 9, 99, "1", false, "Ubuntu_64", ERR_INVALID_PARAM, false,
         "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
         "support."},
    };
    for (const auto& c : cases) {
        clear_replay();
        strcpy(rt.next_init_data.host_info.p_features, c.features);
        rt.next_init_data.major_version = c.major;
        rt.next_init_data.minor_version = c.minor;
        rt.next_init_data.release = c.release;
        rt.next_init_data.vm_extensions_disabled = c.extensions_disabled;
        vm.vm_cpu_count = c.cpus;
        vm.job.os_name = c.os;
        string what = string(c.features) + " " + c.cpus + " " + c.os;
        EXPECT_EQ(create(), c.result) << what;
        EXPECT_EQ(sent("modifyvm \"orvex_0123456789abcdef\" --hwvirtex off "), c.hwvirtex_off)
            << what;
        if (c.message) {
            EXPECT_THAT(out, HasSubstr(c.message)) << what;
        }
        // A refused configuration sends no storage command.
        EXPECT_EQ(sent_containing("storagectl"), c.result == 0) << what;
    }
}

TEST_F(VboxCreate, StorageLayouts) {
    struct Case {
        const char* type;
        const char* model;
        bool iso;
        const char* version;
        const char* controller;  // expected tail of the storagectl line
        const char* final_type;
    } cases[] = {
        {"ide", "PIIX4", false, "5.2.8", "--add \"ide\" --controller \"PIIX4\" ", "ide"},
        {"ide", "PIIX4", true, "5.2.8",
         "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3", "sata"},
        {"ide", "ICH6", true, "5.2.8", "--add \"ide\" --controller \"ICH6\" ", "ide"},
        {"SAS", "LsiLogicSas", false, "5.2.8",
         "--add \"SAS\" --controller \"LsiLogicSas\" --hostiocache off ", "SAS"},
        {"scsi", "BusLogic", false, "5.2.8",
         "--add \"scsi\" --controller \"BusLogic\" --hostiocache off ", "scsi"},
        {"sata", "IntelAHCI", false, "4.3.0",
         "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3", "sata"},
        {"SATA", "IntelAHCI", false, "4.3.1",
         "--add \"SATA\" --controller \"IntelAHCI\" --hostiocache off --portcount 3", "SATA"},
        {"Sata", "IntelAHCI", false, "5.2.8", "--add \"Sata\" --controller \"IntelAHCI\" ",
         "Sata"},
    };
    for (const auto& c : cases) {
        clear_replay();
        vm.job.vm_disk_controller_type = c.type;
        vm.job.vm_disk_controller_model = c.model;
        vm.job.enable_isocontextualization = c.iso;
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.virtualbox_version = c.version;
        EXPECT_EQ(create(), 0) << c.type;
        EXPECT_TRUE(sent(string("storagectl \"orvex_0123456789abcdef\" --name \"Hard Disk "
                                "Controller\" ") +
                         c.controller))
            << c.type << " " << c.model;
        EXPECT_EQ(vm.job.vm_disk_controller_type, c.final_type);
        // With an ISO image the job's disk is not attached.
        EXPECT_EQ(sent_containing("vm_image.vdi"), !c.iso);
        EXPECT_EQ(sent_containing("--type dvddrive --medium \"" + slot + "/vm_isocontext.iso\""),
                  c.iso);
    }
}

TEST_F(VboxCreate, BandwidthGroupOnlyAfter420) {
    // The last version without bandwidth groups. Creation still succeeds and just leaves the
    // command out.
    vm.virtualbox_version = "4.2.0";
    EXPECT_EQ(create(), 0);
    EXPECT_FALSE(sent_containing("bandwidthctl"));
    clear_replay();
    vm.virtualbox_version = "4.2.1";
    EXPECT_EQ(create(), 0);
    EXPECT_TRUE(sent_containing("bandwidthctl"));
}

TEST_F(VboxCreate, NoPortForwardsWithoutNetwork) {
    vm.job.pf_guest_port = 80;
    VBOX_PORT_FORWARD pf;
    pf.host_port = 2222;
    pf.guest_port = 22;
    vm.job.port_forwards.push_back(pf);
    EXPECT_EQ(create(), 0);
    EXPECT_FALSE(sent_containing("--natpf1"));
    EXPECT_EQ(vm.job.pf_host_port, 0);
    EXPECT_TRUE(sent("modifyvm \"orvex_0123456789abcdef\" --cableconnected1 off "));
}

TEST_F(VboxCreate, GivenWebPortKeptAndLogged) {
    vm.job.enable_network = true;
    vm.job.pf_guest_port = 80;
    vm.job.pf_host_port = 12345;
    EXPECT_EQ(create(), 0);
    EXPECT_TRUE(sent("modifyvm \"orvex_0123456789abcdef\" --natpf1 \",tcp,127.0.0.1,12345,,80\" "));
    EXPECT_THAT(out, HasSubstr("forwarding host port 12345 to guest port 80"));
}

TEST_F(VboxCreate, RemoteDesktopWithoutExtensionPack) {
    vm.job.enable_remotedesktop = true;
    vm.rd_host_port = 4000;
    script("list extpacks", "Extension Packs: 0\n");
    EXPECT_EQ(create(), 0);
    EXPECT_THAT(out, HasSubstr("Required extension pack not installed, remote desktop not enabled."));
    EXPECT_FALSE(sent_containing("--vrde"));
    EXPECT_EQ(vm.rd_host_port, 4000);
}

TEST_F(VboxCreate, FloppyImageThatCannotBeCreated) {
    vm.job.enable_floppyio = true;
    vm.job.enable_shared_directory = true;
    vm.floppy_image_filename = "missing-dir/floppy.img";
    EXPECT_EQ(create(), ERR_FWRITE);
    EXPECT_THAT(out, HasSubstr("Creating virtual floppy image failed."));
    EXPECT_THAT(out, HasSubstr("Error Code '-3' Error Message '"));
    ASSERT_TRUE(vm.floppy != nullptr);
    EXPECT_FALSE(sent_containing("bandwidthctl"));
    EXPECT_FALSE(sent_containing("sharedfolder"));
    EXPECT_FALSE(sent_containing("Floppy Controller\" --port"));
}

TEST_F(VboxCreate, FirstRequiredFailureEndsCreation) {
    script("--memory", "VBoxManage: error: Details: code E_INVALIDARG (0x80070057)\n");
    // The tool's code is returned as a signed int: 0x80070057 becomes -2147024809, the number in
    // the log message checked below.
    EXPECT_EQ(create(), static_cast<int>(0x80070057u));
    vector<string> r = replay();
    ASSERT_FALSE(r.empty());
    // The last recorded line is still the memory step, so nothing after it was sent.
    EXPECT_EQ(r.back(), line("modifyvm \"orvex_0123456789abcdef\" --memory 512 "));
    EXPECT_EQ(r.size(), 2u + 6u);  // create, description, then six tries of the memory step
    EXPECT_THAT(out, HasSubstr("Error in modifymem for VM: -2147024809"));
}

TEST_F(VboxCreate, IgnoredCommandsMayFail) {
    script("--usb", "VBoxManage: error: (0x80004005)\n");
    script("--description", "VBoxManage: error: (0x80004005)\n");
    // Neither failure may change the result or be logged as an error. The bandwidth command comes
    // late in the sequence, so finding it shows that creation carried on past both.
    EXPECT_EQ(create(), 0);
    EXPECT_THAT(out, Not(HasSubstr("Error in")));
    EXPECT_TRUE(sent_containing("bandwidthctl"));
}

}  // namespace
