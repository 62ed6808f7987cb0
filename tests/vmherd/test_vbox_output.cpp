// SPDX-License-Identifier: Apache-2.0
// Parsers of the management tool's output and of VBox.log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_runtime.h"
#include "vbox_vboxmanage.h"

using namespace vboxoutput;
using std::string;
using std::vector;

// Feeds fixed texts to the vboxoutput parsers, with no tool, runner or slot directory involved.
// Larger sets of inputs sit in tables whose loops print the input on a mismatch. Parsers that can
// miss return a bool and hand the value back through a reference, and some checks pin what that
// reference holds after a miss. The guest log reader also carries a time stamp from call to call.
// The closing test covers the version comparison of VBOX_VM.
TEST(VboxOutput, ResultCode) {
    struct Case {
        string output;
        // Unsigned, because codes such as 0x80BB0007 do not fit a positive int; the loop casts
        // them to the signed value result_code returns. The RPC text outranks a code in
        // parentheses, the first of two codes wins, and "(0x)" without digits counts as 0. The
        // last row passes its length of 9 so that the leading zero byte does not end the string.
        unsigned int expected;
    } cases[] = {
        {"", 0},
        {"Waiting for VM to power on...\nVM has been successfully started.\n", 0},
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "SessionMachine\n",
         0x80BB0007u},
        {"worked, but says (0xdead) somewhere", 0xDEADu},
        {"RPC_S_SERVER_UNAVAILABLE and code E_FAIL (0x80004005)", 0x800706BAu},
        {"RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
        {"error (0x80080005", 0x80080005u},  // no closing parenthesis: rest is the number
        {"(0x80bb0004) then (0x80bb0007)", 0x80BB0004u},
        {"(0x)", 0},
        {"(0xzz)", 0},
        {string("\0\xff(0x1f)\x01", 9), 0x1Fu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_code(c.output), static_cast<int>(c.expected)) << c.output;
    }
}

// Suspended, saving and restoring come on top of online, while crashed and other stand alone. A
// name outside the known ones, even one differing in case or by a trailing space, ends up as
// other.
TEST(VboxOutput, StateTable) {
    struct Case {
        string state;
        bool online, suspended, saving, restoring, crashed, other;
    } cases[] = {
        {"running", 1, 0, 0, 0, 0, 0},
        {"starting", 1, 0, 0, 0, 0, 0},
        {"stopping", 1, 0, 0, 0, 0, 0},
        {"livesnapshotting", 1, 0, 0, 0, 0, 0},
        {"deletingsnapshotlive", 1, 0, 0, 0, 0, 0},
        {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0, 0},
        {"paused", 1, 1, 0, 0, 0, 0},
        {"saving", 1, 0, 1, 0, 0, 0},
        {"restoring", 1, 0, 0, 1, 0, 0},
        {"aborted", 0, 0, 0, 0, 1, 0},
        {"gurumeditation", 0, 0, 0, 0, 1, 0},
        {"poweroff", 0, 0, 0, 0, 0, 1},
        {"saved", 0, 0, 0, 0, 0, 1},
        {"", 0, 0, 0, 0, 0, 1},
        {"Running", 0, 0, 0, 0, 0, 1},  // names are matched exactly
        {"paused ", 0, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        VBOX_STATE_FLAGS f = state_flags(parse_vm_state(c.state));
        EXPECT_EQ(f.online, c.online) << c.state;
        EXPECT_EQ(f.suspended, c.suspended) << c.state;
        EXPECT_EQ(f.saving, c.saving) << c.state;
        EXPECT_EQ(f.restoring, c.restoring) << c.state;
        EXPECT_EQ(f.crashed, c.crashed) << c.state;
        EXPECT_EQ(f.other, c.other) << c.state;
    }
}

TEST(VboxOutput, VmState) {
    string s;
    // The key has to match up to its opening quote, which keeps VMStateChangeTime apart from
    // VMState.
    EXPECT_TRUE(vm_state("name=\"x\"\nVMState=\"paused\"\nVMStateChangeTime=\"t\"\n", s));
    EXPECT_EQ(s, "paused");
    EXPECT_TRUE(vm_state("VMState=\"runn", s));  // cut short: to the end
    EXPECT_EQ(s, "runn");
    // The human-readable "State:" form is not accepted, and a miss must leave the caller's string
    // alone.
    s = "kept";
    EXPECT_FALSE(vm_state("State: running (since ...)\n", s));
    EXPECT_FALSE(vm_state("", s));
    EXPECT_EQ(s, "kept");
}

// Leading line feeds are skipped and anything after the third number is dropped, so 26r117224
// gives 26. Two numbers are too few, and a warning line ahead of the version is a miss. A number
// too large for int is held at 2147483647.
TEST(VboxOutput, Version) {
    struct Case {
        string output;
        bool ok;
        int major, minor, release;
    } cases[] = {
        {"5.1.26r117224\n", true, 5, 1, 26},
        {"7.2.12_Ubuntur174389\r\n", true, 7, 2, 12},
        {"\n4.3.0\n", true, 4, 3, 0},
        {"5.1\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"WARNING: The vboxdrv kernel module is not loaded.\n6.1.38r153438\n", false, 0, 0, 0},
        {"99999999999.1.2", true, 2147483647, 1, 2},
    };
    for (const auto& c : cases) {
        int a = 0, b = 0, r = 0;
        EXPECT_EQ(version(c.output, a, b, r), c.ok) << c.output;
        // After a miss the three numbers are not checked, so callers have no promise about them.
        if (c.ok) {
            EXPECT_EQ(a, c.major);
            EXPECT_EQ(b, c.minor);
            EXPECT_EQ(r, c.release);
        }
    }
}

TEST(VboxOutput, HostInfo) {
    // Empty output sets both flags, since it has no processor count either.
    VBOX_HOSTINFO_FINDINGS f = hostinfo("");
    EXPECT_TRUE(f.empty);
    EXPECT_TRUE(f.no_processor_count);
    f = hostinfo("Host Information:\n\nProcessor count: 8\n");
    EXPECT_FALSE(f.empty || f.no_processor_count || f.kernel_modules || f.incompatible_deps);
    f = hostinfo("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                 "Processor count: 8\n");
    EXPECT_TRUE(f.kernel_modules);
    // The kernel module warning comes in two wordings, and both must be recognised.
    EXPECT_TRUE(hostinfo("WARNING: The VirtualBox kernel modules are not loaded.").kernel_modules);
    f = hostinfo("Warning: program compiled against libxml 2.9 using older 2.7\n");
    EXPECT_TRUE(f.incompatible_deps);
    // Without the "using older" part the line does not report a mismatch.
    EXPECT_FALSE(hostinfo("Warning: program compiled against libxml 2.9\n").incompatible_deps);
}

TEST(VboxOutput, ListsAndLabels) {
    EXPECT_TRUE(extpack_listed("Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module: "
                               "VBoxVRDP\n"));
    EXPECT_FALSE(extpack_listed("Extension Packs: 0\n"));

    string path = "untouched";
    EXPECT_FALSE(guest_additions("Default machine folder: /x\n", path));
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(guest_additions(
        "Default Guest Additions ISO:     /usr/share/VBoxGuestAdditions.iso  \nNext: x\n", path));
    EXPECT_EQ(path, "/usr/share/VBoxGuestAdditions.iso");
    // A label with nothing after it still counts as found and gives an empty path, unlike the
    // missing label above, which leaves path untouched.
    EXPECT_TRUE(guest_additions("Default Guest Additions ISO:", path));
    EXPECT_EQ(path, "");

    string iface;
    // The first of two interfaces is taken, and the colon and parentheses inside its name are
    // kept.
    EXPECT_TRUE(first_bridged_interface("Name:            en0: Wi-Fi (AirPort)\nGUID: x\n"
                                        "Name:            en1\n",
                                        iface));
    EXPECT_EQ(iface, "en0: Wi-Fi (AirPort)");
    EXPECT_FALSE(first_bridged_interface("", iface));
}

TEST(VboxOutput, Media) {
    EXPECT_TRUE(medium_known(0, "UUID: 1\nLocation: /x.vdi\n"));
    // A failing code decides even when the text holds a UUID; the three checks below show the
    // reverse, where the text decides although the code is 0.
    EXPECT_FALSE(medium_known(static_cast<int>(0x80bb0004u), "UUID: 1"));
    EXPECT_FALSE(medium_known(0, "code VBOX_E_FILE_ERROR"));
    EXPECT_FALSE(medium_known(0, "code VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_FALSE(medium_known(0, "UUID {a} of the medium does not match the value {b} stored"));

    string uuid;
    // The machine's UUID comes first and the one of its snapshot, 22, is ignored.
    EXPECT_TRUE(first_uuid("In use by VMs:   orvex_x (UUID: 9d0a-11) [s (UUID: 22)]\n", uuid));
    EXPECT_EQ(uuid, "9d0a-11");
    EXPECT_TRUE(first_uuid("(UUID: abc", uuid));
    EXPECT_EQ(uuid, "abc");
    // The image's own UUID line has no opening parenthesis, so it is not mistaken for a machine.
    EXPECT_FALSE(first_uuid("UUID: 1\nState: created\n", uuid));
}

TEST(VboxOutput, StaleSnapshots) {
    const string three =
        "   Name: orvex_600 (UUID: aaa)\n"
        "   Description:\n"
        "      Name: orvex_1200 (UUID: bbb)\n"
        "         Name: orvex_1800 (UUID: ccc) *\n";
    // The list is walked from the bottom, so children come before their parents. With false the
    // current snapshot, marked by a star, is left out: ccc is skipped, then bbb and aaa follow.
    EXPECT_EQ(stale_snapshots(three, false), (vector<string>{"bbb", "aaa"}));
    EXPECT_EQ(stale_snapshots(three, true), (vector<string>{"ccc", "bbb", "aaa"}));
    // The first line is walked too; a missing final line feed changes nothing.
    EXPECT_EQ(stale_snapshots("   Name: a (UUID: 1)", true), (vector<string>{"1"}));
    EXPECT_TRUE(stale_snapshots("This machine does not have any snapshots\n", true).empty());
    EXPECT_TRUE(stale_snapshots("", true).empty());
    EXPECT_TRUE(stale_snapshots("\n\n\n", false).empty());
    // The walk stops at the "no snapshots" line; what lies below it was already taken.
    EXPECT_EQ(stale_snapshots("does not have any snapshots\n   Name: z (UUID: 9)\n", true),
              (vector<string>{"9"}));
    // Without a closing parenthesis the UUID runs to the end of the line.
    EXPECT_EQ(stale_snapshots("   Name: cut (UUID: 77\n", true), (vector<string>{"77"}));
}

TEST(VboxOutput, StatisticsSum) {
    const string two =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
        "<Counter c=\"234\" unit=\"bytes\" vis=\"used\" name=\"/Devices/PCNet0/TransmitBytes\" "
        "desc=\"Info about it\"/>\n</Statistics>\n";
    EXPECT_DOUBLE_EQ(statistics_sum(two), 1234);
    EXPECT_DOUBLE_EQ(statistics_sum("<Statistics>\n</Statistics>\n"), 0);
    EXPECT_DOUBLE_EQ(statistics_sum(""), 0);
    // A value cut off before its closing quote still counts.
    EXPECT_DOUBLE_EQ(statistics_sum("c=\"12"), 12);
    // Values that are not finite are skipped; a single nan would otherwise turn the whole sum into
    // nan.
    EXPECT_DOUBLE_EQ(statistics_sum("c=\"nan\" c=\"inf\" c=\"5\""), 5);
}

// An ID must be a positive number that fits an int. Unlike version(), which holds 99999999999 at
// the int limit, process_id refuses it. In the failing rows pid must still be 0 afterwards.
TEST(VboxOutput, ProcessId) {
    struct Case {
        string log;
        bool ok;
        int pid;
    } cases[] = {
        {"00:00:00.019783 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
         "00:00:00.019783 Process ID: 7561\n00:00:00.019783 Package type: X\n",
         true, 7561},
        {"Process ID: 42", true, 42},
        {"Process ID:    \n", false, 0},
        {"Process ID: 0\n", false, 0},
        {"Process ID: -1\n", false, 0},
        {"Process ID: 99999999999\n", false, 0},
        {"Process ID: abc\n", false, 0},
        {"no such line\n", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        int pid = 0;
        EXPECT_EQ(process_id(c.log, pid), c.ok) << c.log;
        EXPECT_EQ(pid, c.pid) << c.log;
    }
}

TEST(VboxOutput, TrimTail) {
    string short_log = "first line\nsecond\n";
    trim_tail(short_log, 8192);
    EXPECT_EQ(short_log, "first line\nsecond\n");

    // At 8192 - 115 = 8077 characters the text already counts as cut at the front, so the partial
    // first line goes: the line feed at index 10 and the 10 characters before it, 11 in all.
    string full(8192 - 115, 'x');
    full[10] = '\n';
    trim_tail(full, 8192);
    EXPECT_EQ(full.size(), 8192u - 115 - 11);

    // With no line feed there is no complete line to keep, so nothing remains.
    string no_break(9000, 'y');
    trim_tail(no_break, 8192);
    EXPECT_EQ(no_break, "");

    string tiny = "ab\ncd";  // a buffer below 115 bytes always counts as cut
    trim_tail(tiny, 100);
    EXPECT_EQ(tiny, "cd");
}

TEST(VboxOutput, GuestLogLines) {
    // Two of the six lines are returned at first. The others have no "Guest Log:", repeat the
    // previous stamp, have no stamp, or lack their final line feed. The percent signs show that
    // the text is not used as a format.
    const string log =
        "00:00:00.277267 Console: Machine state changed to 'Running'\n"
        "00:00:00.281612 VMMDev: Guest Log: BIOS: VirtualBox 5.2.22\n"
        "00:00:00.281612 VMMDev: Guest Log: same stamp\n"
        "00:00:01.000000 VMMDev: Guest Log: 100% done %s\n"
        "garbage VMMDev: Guest Log: no stamp\n"
        "00:00:02.5 VMMDev: Guest Log: not yet complete";
    VBOX_LOG_TIME last;
    EXPECT_EQ(new_guest_log_lines(log, last),
              (vector<string>{"Guest Log: BIOS: VirtualBox 5.2.22", "Guest Log: 100% done %s"}));
    EXPECT_EQ(last.seconds, 1);
    EXPECT_EQ(last.fraction, 0);
    // last now holds the newest stamp returned, so reading the same log again yields nothing.
    EXPECT_TRUE(new_guest_log_lines(log, last).empty());
    // The line feed completes the last line, which was held back without moving last, so it is
    // returned now.
    EXPECT_EQ(new_guest_log_lines(log + "\n", last),
              (vector<string>{"Guest Log: not yet complete"}));
    EXPECT_EQ(last.seconds, 2);
    // The digits after the point are read as a plain number, so .5 gives 5.
    EXPECT_EQ(last.fraction, 5);

    // The larger units are compared first: 59 minutes and 59 seconds do not outweigh the 1 in
    // front.
    VBOX_LOG_TIME later_time{1, 0, 0, 0};
    EXPECT_TRUE(new_guest_log_lines("00:59:59.999 Guest Log: older\n", later_time).empty());
}

// At most one folder is put in front of the path. When both flags are set, /usr/bin/ wins and
// /usr/local/bin/ is left out.
TEST(VboxOutput, SearchPath) {
    EXPECT_EQ(search_path("/bin", false, false), "/bin");
    EXPECT_EQ(search_path("/bin", true, false), "/usr/local/bin/:/bin");
    EXPECT_EQ(search_path("/bin", false, true), "/usr/bin/:/bin");
    EXPECT_EQ(search_path("/bin", true, true), "/usr/bin/:/bin");
    EXPECT_EQ(search_path("", true, false), "/usr/local/bin/:");
}


TEST(VboxBase, VersionNewer) {
    vboxmanage::VBOX_VM vm{drivertest::idle_runtime()};
    vm.virtualbox_version = "5.1.26";
    // Newer is meant strictly, so the same version gives false.
    EXPECT_FALSE(vm.is_virtualbox_version_newer(5, 1, 26));
    EXPECT_TRUE(vm.is_virtualbox_version_newer(5, 1, 25));
    // The major number decides first; the larger 3 and 99 do not matter.
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 99));
    EXPECT_FALSE(vm.is_virtualbox_version_newer(5, 2, 0));
    EXPECT_FALSE(vm.is_virtualbox_version_newer(6, 0, 0));
    vm.virtualbox_version = "Unknown";
    EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0));
    // Unknown is not treated as 0.0.0, which would be newer than -1.-1.-1; no comparison with it
    // succeeds.
    EXPECT_FALSE(vm.is_virtualbox_version_newer(-1, -1, -1));
}
