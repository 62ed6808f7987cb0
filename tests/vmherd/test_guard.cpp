// SPDX-License-Identifier: Apache-2.0
// The guard's look at a slot whose vmherd is gone, the identity it is started
// with, and what it does to an orphaned machine through the controller.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver_fakes.h"
#include "filesys.h"
#include "guard.h"
#include "slot_file_names.h"
#include "vbox_common.h"

using namespace drivertest;
using std::string;
using std::vector;

namespace {

// Another process holding the slot's lock as a vmherd does, until destroyed.
class LockHolder {
public:
    explicit LockHolder(const string& path) {
        int ready[2], done[2];
        if (pipe(ready) || pipe(done)) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            FILE_LOCK lock;
            char c = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(done[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        release_ = done[1];
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~LockHolder() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST(GuardCheck, WhatTheSlotSays) {
    testfiles::WorkDir dir{"vmherd_guard"};
    const string slot = dir.path() + "/slot";
    std::filesystem::create_directories(slot);
    GUARD_SLOT s;
    ASSERT_TRUE(s.capture(slot));

    EXPECT_EQ(guard_check(s, true), GUARD_VERDICT::WAIT);
    // The killed vmherd's lock file stays behind, unlocked.
    write_text(slot + "/" + LOCKFILE, "");
    EXPECT_EQ(guard_check(s, true), GUARD_VERDICT::WAIT);
    {
        LockHolder other(slot + "/" + LOCKFILE);
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(guard_check(s, true), GUARD_VERDICT::NEW_OWNER);
        // A new vmherd may be cleaning up: the machine is its business.
        EXPECT_EQ(guard_check(s, false), GUARD_VERDICT::NEW_OWNER);
    }
    // Looking took no lock: a vmherd gets it.
    FILE_LOCK mine;
    EXPECT_EQ(mine.lock((slot + "/" + LOCKFILE).c_str()), 0);
    (void)mine.unlock((slot + "/" + LOCKFILE).c_str());

    // Emptied by the client: the machine's files are gone.
    EXPECT_EQ(guard_check(s, false), GUARD_VERDICT::SLOT_GONE);
    // Deleted, or deleted and made again for another task (the inode number may
    // come back; this task's machine files do not).
    std::filesystem::remove_all(slot);
    EXPECT_EQ(guard_check(s, true), GUARD_VERDICT::SLOT_GONE);
    std::filesystem::create_directories(slot);
    EXPECT_EQ(guard_check(s, false), GUARD_VERDICT::SLOT_GONE);
    GUARD_SLOT gone;
    EXPECT_FALSE(gone.capture(dir.path() + "/never"));
}

// A guard starts before the machine is made: a vmherd killed before that leaves
// the slot's media to the next one, until the slot is emptied or deleted.
TEST(GuardCheck, AMachineNeverMadeIsGoneOnlyWithTheSlot) {
    testfiles::WorkDir dir{"vmherd_guard"};
    const string slot = dir.path() + "/slot";
    std::filesystem::create_directories(slot);
    write_text(slot + "/" + LOCKFILE, "");
    GUARD_SLOT s;
    ASSERT_TRUE(s.capture(slot));
    EXPECT_EQ(guard_check(s, false), GUARD_VERDICT::WAIT);
    std::filesystem::remove(slot + "/" + LOCKFILE);  // emptied by the client
    EXPECT_EQ(guard_check(s, false), GUARD_VERDICT::SLOT_GONE);

    write_text(slot + "/" + LOCKFILE, "");
    GUARD_SLOT made;
    ASSERT_TRUE(made.capture(slot));
    EXPECT_EQ(guard_check(made, true), GUARD_VERDICT::WAIT);  // made after the guard started
    EXPECT_EQ(guard_check(made, false), GUARD_VERDICT::SLOT_GONE);
}

TEST(GuardLog, GoesWhereTheUserFindsItNeverTheWorkingDirectory) {
    struct Case {
        const char* hypervisor_home;
        const char* xdg;
        const char* home;
        const char* want;
    } cases[] = {
        {"/home/v/.config/VirtualBox", "/x/state", "/home/v", "/home/v/.config/VirtualBox/vmherd_guard.log"},
        {"", "/x/state", "/home/v", "/x/state/vmherd/vmherd_guard.log"},
        {"", "/x/state/", "/home/v", "/x/state/vmherd/vmherd_guard.log"},
        {"", nullptr, "/home/v", "/home/v/.local/state/vmherd/vmherd_guard.log"},
        {"", "", "/root", "/root/.local/state/vmherd/vmherd_guard.log"},
        {"", "state", "/home/v", "/home/v/.local/state/vmherd/vmherd_guard.log"},  // relative: ignored
        {"relative/home", nullptr, "/home/v", "/home/v/.local/state/vmherd/vmherd_guard.log"},
        {"", nullptr, "/", ""},
        {"", nullptr, "//", ""},
        {"", nullptr, nullptr, ""},
        {"", nullptr, ".", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(string(c.hypervisor_home) + " | " + (c.xdg ? c.xdg : "(unset)") + " | " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(guard_log_path(c.hypervisor_home, c.xdg, c.home), c.want);
    }
}

// The shared controller's identity and removal steps, with every tool call recorded.
class RecordingBase : public VBOX_BASE {
public:
    RecordingBase() : VBOX_BASE(drivertest::idle_runtime()) {}
    vector<string> calls;
    int initialize() override { return 0; }
    bool is_system_ready(string&) override { return true; }
    int is_registered() override { return 0; }
    MACHINE_RESULT poll(bool log_state) override {
        calls.push_back(log_state ? "poll(true)" : "poll(false)");
        return MACHINE_RESULT::ok();
    }
    MACHINE_RESULT pause() override { return MACHINE_RESULT::ok(); }
    MACHINE_RESULT resume() override { return MACHINE_RESULT::ok(); }
    int stop() override { return 0; }
    int poweroff() override {
        calls.push_back("poweroff");
        return 0;
    }
    MACHINE_RESULT create_snapshot(double) override { return MACHINE_RESULT::ok(); }
    int set_cpu_usage(int) override { return 0; }
    MACHINE_RESULT set_network_usage(int) override { return MACHINE_RESULT::ok(); }
    int set_network_access(bool) override { return 0; }
    void lower_vm_process_priority() override {}
    void reset_vm_process_priority() override {}
    double get_vm_cpu_time() override { return 0; }
    MACHINE_RESULT get_vm_network_bytes_sent(double&) override { return MACHINE_RESULT::ok(); }
    MACHINE_RESULT get_vm_network_bytes_received(double&) override { return MACHINE_RESULT::ok(); }
    MACHINE_RESULT get_vm_exit_code(unsigned long& code) override {
        code = 0;
        return MACHINE_RESULT::ok();
    }
    int create_vm() override { return 0; }
    int register_vm() override { return 0; }
    int deregister_vm(bool media) override {
        calls.push_back(media ? "deregister(true)" : "deregister(false)");
        return 0;
    }
    int deregister_stale_vm() override { return 0; }
    int start() override { return 0; }
    int cleanup_snapshots(bool) override { return 0; }
    int restore_snapshot() override { return 0; }
    bool is_disk_image_registered() override { return false; }
    int get_vm_process_id() override { return 0; }
};

TEST(GuardIdentity, RoundTripsThroughTheCommandLine) {
    RecordingBase a;
    a.vm_master_name = "orvex_0123456789abcdef";
    a.slot_directory = "/var/lib/client/slots/3";
    a.virtualbox_home_directory = "/home/v/.config/VirtualBox";
    a.virtualbox_version = "7.0.14";
    a.vm_pid = 4242;
    a.image_filename = "vm_image_2.vdi";
    a.floppy_image_filename = "vm_floppy_3.img";
    a.iso_image_filename = "vm_isocontext.iso";
    a.cache_disk_filename = "vm_cache.vdi";
    a.job.enable_floppyio = true;
    a.job.enable_cache_disk = true;
    RecordingBase b;
    ASSERT_TRUE(b.adopt_guard_identity(a.guard_identity()));
    EXPECT_EQ(b.vm_master_name, a.vm_master_name);
    string slot;
    ASSERT_TRUE(b.get_slot_directory(slot));
    EXPECT_EQ(slot, a.slot_directory);
    EXPECT_EQ(b.virtualbox_home_directory, a.virtualbox_home_directory);
    EXPECT_TRUE(b.is_virtualbox_version_newer(4, 2, 0));
    EXPECT_EQ(b.vm_pid, 4242);
    EXPECT_EQ(b.image_filename, a.image_filename);
    EXPECT_EQ(b.floppy_image_filename, a.floppy_image_filename);
    EXPECT_EQ(b.iso_image_filename, a.iso_image_filename);
    EXPECT_EQ(b.cache_disk_filename, a.cache_disk_filename);
    EXPECT_TRUE(b.job.enable_floppyio);
    EXPECT_FALSE(b.job.enable_isocontextualization);
    EXPECT_TRUE(b.job.enable_cache_disk);

    const vector<vector<string>> refused = {
        {"name=orvex_x", "slot=/s", "colour=red"},
        {"slot=/s"},  // no machine: nothing to guard
        {"name=orvex_x"},
        {"name=orvex_x", "slot"},
    };
    for (const auto& words : refused) {
        RecordingBase c;
        EXPECT_FALSE(c.adopt_guard_identity(words)) << testing::PrintToString(words);
    }
}

TEST(GuardRemoval, PowersOffThenRemovesWithMedia) {
    for (bool online : {true, false}) {
        SCOPED_TRACE(online ? "running" : "already down");
        RecordingBase vm;
        ASSERT_TRUE(vm.adopt_guard_identity({"name=orvex_x", "slot=/gone"}));
        vm.online = online;
        EXPECT_EQ(vm.remove_orphaned_machine(), 0);
        vector<string> expected{"poll(false)"};
        if (online) expected.push_back("poweroff");
        expected.push_back("deregister(true)");
        EXPECT_EQ(vm.calls, expected);
    }
}

}  // namespace
