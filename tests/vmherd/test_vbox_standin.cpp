// SPDX-License-Identifier: Apache-2.0
// A machine's whole life against the VirtualBox stand-in (bin/VBoxManage): create,
// start, pause, resume, snapshot, power off, restore, start again and remove, with
// every command checked as "vbox_replay.txt" records it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "api.h"
#include "command.h"
#include "error_numbers.h"
#include "init_data.h"
#include "slot_file_names.h"
#include "test_vbox_fixture.h"
#include "util.h"
#include "floppyio.h"
#include "vbox_vboxmanage.h"

using std::string;
using std::vector;
using vboxtest::lines_of;
using vboxtest::slurp;
using vboxtest::write_text;

namespace {

// Runs the controller through real child processes of the simulated VBoxManage in a work directory
// made for the test, then compares flags, files, log text and the recorded commands with what a
// machine's life should leave behind. SetUp prepares the guest script, the job settings and a
// private VirtualBox home; each test adds its faults and then calls initialize() before run().
// Flags such as online follow from poll(), so tests poll before they read them. The helpers info()
// and current_snapshot_uuid() ask the tool past the controller and so leave no line in the replay
// file.
class VboxStandIn : public testing::Test {
protected:
    testfiles::WorkDir dir{"vbox_standin"};
    string slot, old_home;
    ORVEX_SCALED_CLOCK clock{20};
    // The tools' time-outs pass only when a test moves this clock.
    ORVEX_MANUAL_CLOCK tool_clock;
    drivertest::FakeRuntime rt;
    vboxtest::DirectoryRunner runner{ORVEX_BIN_DIR, tool_clock};
    // Members are built in the order declared, so rt, runner and the clocks exist before vm takes
    // them and outlive it at destruction. Keep vm last among them.
    vboxmanage::VBOX_VM vm{rt, runner, clock};
    const string N = "orvex_fedcba9876543210";

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(string(ORVEX_BIN_DIR) + "/VBoxManage"))
            << "the stand-in is built with the sim targets";
        ASSERT_FALSE(dir.path().empty());
        slot = dir.path();
        // The process now works inside the slot, which is why TearDown has to lead it back.
        ASSERT_TRUE(dir.enter());
        const char* h = getenv("VBOX_USER_HOME");
        // Copied into a string at once, since the pointer from getenv may not survive the setenv
        // below. Empty stands for no earlier value.
        old_home = h ? h : "";
        // The home lies inside the slot, so machines registered by one test are not seen by
        // another or by a VirtualBox installed on the host. The simulated tool also finds its
        // faults there.
        setenv("VBOX_USER_HOME", (slot + "/vbhome").c_str(), 1);
        std::filesystem::create_directories(slot + "/vbhome");
        // This is the data that vm.initialize() will read, so it must be in place before a test
        // calls it.
        vboxtest::set_init_data(rt.next_init_data, slot, 1);

        // The guest: stays up until it is powered off.
        write_text(slot + "/vm_image.vdi", "log guest started\nheartbeat every 1\nsleep 100000\n");
        // The machine's shared folder points at this directory, and the guest's files appear in
        // it.
        std::filesystem::create_directories(slot + "/shared");
        vm.vm_master_name = N;
        vm.vm_master_description = "result_7";
        vm.vm_cpu_count = "1";
        vm.job.memory_size_mb = 256;
        vm.job.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        vm.job.enable_shared_directory = true;
    }

    void TearDown() override {
        // A test that stopped early may have left its machine running. The check for a positive id
        // matters: kill() with 0 would hit the test's own process group.
        if (vm.vm_pid > 0 && process_exists(vm.vm_pid)) kill(vm.vm_pid, SIGKILL);
        if (old_home.empty()) {
            unsetenv("VBOX_USER_HOME");
        } else {
            setenv("VBOX_USER_HOME", old_home.c_str(), 1);
        }
        if (!dir.leave()) ADD_FAILURE() << "chdir back";
    }

    // One key="value" entry of the machine-readable machine information.
    string info(const string& key) {
        Command c("VBoxManage");
        c.arg("-q").arg("showvminfo").value(N).arg("--machinereadable");
        RUN_RESULT r = runner.run(c, 20);
        // "?" means the tool gave no complete answer, while "none" below means it answered without
        // a usable entry for the key.
        if (r.outcome != RUN_OUTCOME::EXITED) return "?";
        // The leading line break ties the key to the start of a line, so a longer name that merely
        // ends in the same letters does not match.
        const string k = "\n" + key + "=\"";
        // A line break is put before the output so that an entry on its first line can match too.
        // Positions found here are therefore one higher than in r.output.
        size_t p = ("\n" + r.output).find(k);
        if (p == string::npos) return "none";
        // The -1 undoes that shift. For VMState="paused" as first line, k has 10 characters and p
        // is 0, so b is 9, the "p"; the closing quote is at 15 and the value is 6 characters long.
        size_t b = p + k.size() - 1;
        size_t e = r.output.find('"', b);
        return e == string::npos ? "none" : r.output.substr(b, e - b);
    }
    string state() { return info("VMState"); }

    // Lines are appended, so several faults can be set in one test. The directory is made here
    // because the tool may not have run yet. A fault must be set before the command it is meant
    // for.
    void fault(const string& line) {
        std::filesystem::create_directories(slot + "/vbhome/sim");
        std::ofstream(slot + "/vbhome/sim/faults", std::ios::app) << line << "\n";
    }

    vector<string> replay() { return lines_of(slurp(slot + "/vbox_replay.txt")); }

    string current_snapshot_uuid() {
        Command c("VBoxManage");
        c.arg("-q").arg("snapshot").value(N).arg("list");
        RUN_RESULT r = runner.run(c, 20);
        if (r.outcome != RUN_OUTCOME::EXITED) return "";
        vector<string> uuids = vboxoutput::stale_snapshots(r.output, true);
        // Anything but exactly one snapshot gives "", as does a tool that did not finish, so a
        // non-empty result also proves that there is just one.
        return uuids.size() == 1 ? uuids[0] : "";
    }
};

TEST_F(VboxStandIn, WholeLife) {
    // Each option switched on here adds commands to the expected list below: network and port
    // forwarding, remote desktop and the floppy controller with its image.
    vm.job.enable_network = true;
    vm.job.pf_guest_port = 80;
    vm.job.enable_remotedesktop = true;
    vm.job.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    // Replaces the guest script from SetUp with one that also echoes the floppy text, and must be
    // written before the machine starts.
    write_text(slot + "/vm_image.vdi",
               "log guest started\nfloppy-echo echoed\nheartbeat every 1\nsleep 100000\n");
    // Capturing starts before initialize() and ends after cleanup(), so the check for "Error in"
    // covers the whole life.
    testing::internal::CaptureStderr();

    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 0)) << vm.virtualbox_version;
    string msg;
    EXPECT_TRUE(vm.is_system_ready(msg)) << msg;

    // First run: nothing registered; the stand-in, like VirtualBox, knows the image as
    // soon as it is asked about it, so the unattached image is closed before creation.
    ASSERT_EQ(vm.run(false).code, 0);
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm.vm_pid));
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_TRUE(vm.online);

    // The guest takes the text from the floppy image and sends it back.
    string text = "context for the guest";
    EXPECT_EQ(vm.write_floppy(text), 0);
    string answer;
    // The guest answers in its own time, so the text is asked for up to 200 times, half a second
    // apart on the controller's clock, and the loop ends as soon as it matches.
    for (int i = 0; i < 200 && answer != text; i++) {
        clock.sleep(0.5);
        answer = vm.floppy->receive();
    }
    EXPECT_EQ(answer, text);
    // The guest also leaves the text in the shared directory, which shows that both ways out of
    // the machine work.
    EXPECT_EQ(slurp(slot + "/shared/echoed"), text);

    ASSERT_EQ(vm.pause().code, 0);
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(state(), "paused");
    ASSERT_EQ(vm.resume().code, 0);
    EXPECT_EQ(vm.poll(true).code, 0);
    EXPECT_FALSE(vm.suspended);

    // The client suspends the network and gives it back while the machine runs.
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(vm.network_suspended);
    // Read from the tool itself, so the flag and the machine's real setting are checked
    // separately.
    EXPECT_EQ(info("cableconnected1"), "off");
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_EQ(info("cableconnected1"), "on");

    // The elapsed time names the snapshot without its fraction: 600.4 becomes orvex_600 in the
    // list below. The machine is paused for the snapshot and resumed after it, hence "running" on
    // the next line.
    ASSERT_EQ(vm.create_snapshot(600.4).code, 0);
    EXPECT_EQ(state(), "running");
    // Has to be read now, because cleanup() deletes the snapshot and the expected delete command
    // needs its id.
    const string uuid = current_snapshot_uuid();
    EXPECT_FALSE(uuid.empty());

    ASSERT_EQ(vm.poweroff(), 0);
    // poweroff() has updated the flag itself; no poll by the test lies in between.
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(state(), "poweroff");

    // The task starts again: registered, restore the snapshot, start.
    ASSERT_EQ(vm.run(true).code, 0);
    EXPECT_EQ(vm.poll(false).code, 0);
    EXPECT_TRUE(vm.online);  // running, or still restoring the saved state

    // The machine is up again at this point, so cleanup() has to power it off before it can take
    // the snapshot, controllers, registration and images apart.
    vm.cleanup();
    string log = testing::internal::GetCapturedStderr();
    // This query is recorded as well and accounts for the last line of the expected list.
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(slot + "/" + N + "/" + N + ".vbox"));
    EXPECT_FALSE(std::filesystem::exists(slot + "/vm_image.vdi"));

    EXPECT_THAT(log, testing::HasSubstr("Guest Log: guest started"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("Error in")));

    // The guest additions path depends on the installation, so it is taken from the controller. An
    // empty one would still match the list, which is why it is checked after the comparison.
    const string ga = vm.virtualbox_guest_additions;
    const string M = "\"" + N + "\"";
    // Built after the run, because the two host ports and the snapshot id are known only then.
    // Blanks at the end of a line are part of the recorded text and must stay. State queries made
    // by poll() are not recorded and so do not appear.
    vector<string> expected = {
        "--version ",
        "list systemproperties",
        "list hostinfo ",
        "showvminfo " + M + " --machinereadable ",
        "showhdinfo \"" + slot + "/vm_image.vdi\" ",
        "showhdinfo \"" + slot + "/vm_image.vdi\" ",
        "closemedium disk \"" + slot + "/vm_image.vdi\" ",
        "closemedium floppy \"" + slot + "/floppy.img\" ",
        "createvm --name " + M + " --basefolder \"" + slot + "\" --ostype \"Linux26\" --register",
        "modifyvm " + M + " --description \"result_7\" ",
        "modifyvm " + M + " --memory 256 ",
        "modifyvm " + M + " --cpus 1 ",
        "modifyvm " + M + " --acpi on --ioapic on ",
        "modifyvm " + M + " --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        "modifyvm " + M + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        "modifyvm " + M + " --cableconnected1 on ",
        "modifyvm " + M + " --usb off ",
        "modifyvm " + M + " --uart1 off --uart2 off ",
        "modifyvm " + M + " --audio none ",
        "modifyvm " + M + " --clipboard disabled ",
        "modifyvm " + M + " --draganddrop disabled ",
        "storagectl " + M + " --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" ",
        "storagectl " + M + " --name \"Floppy Controller\" --add floppy ",
        "storageattach " + M + " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type "
        "hdd --setuuid \"\" --medium \"" + slot + "/vm_image.vdi\" ",
        "storageattach " + M + " --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
        "dvddrive --medium \"" + ga + "\" ",
        "storageattach " + M + " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
            slot + "/floppy.img\" ",
        "bandwidthctl " + M + " add \"" + N + "_net\" --type network --limit 1024G ",
        "modifyvm " + M + " --natpf1 \",tcp,127.0.0.1," + std::to_string(vm.job.pf_host_port) + ",,80\" ",
        "list extpacks",
        "modifyvm " + M + " --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype "
        "null --vrdeport " + std::to_string(vm.rd_host_port) + " --vrdeaddress 127.0.0.1 ",
        "sharedfolder add " + M + " --name \"shared\" --hostpath \"" + slot + "/shared\"",
        "startvm " + M + " --type headless",
        "controlvm " + M + " pause",
        "controlvm " + M + " resume",
        "controlvm " + M + " setlinkstate1 off ",
        "controlvm " + M + " setlinkstate1 on ",
        "controlvm " + M + " pause",
        "snapshot " + M + " take orvex_600",
        "controlvm " + M + " resume",
        "snapshot " + M + " list ",
        "controlvm " + M + " poweroff",
        "showvminfo " + M + " --machinereadable ",
        "snapshot " + M + " restorecurrent ",
        "startvm " + M + " --type headless",
        "controlvm " + M + " poweroff",
        "snapshot " + M + " list ",
        "snapshot " + M + " delete \"" + uuid + "\" ",
        "bandwidthctl " + M + " remove \"" + N + "_net\" ",
        "storagectl " + M + " --name \"Hard Disk Controller\" --remove ",
        "storagectl " + M + " --name \"Floppy Controller\" --remove ",
        "unregistervm " + M + " --delete ",
        "closemedium disk \"" + slot + "/vm_image.vdi\" --delete ",
        "closemedium floppy \"" + slot + "/floppy.img\" --delete ",
        "showvminfo " + M + " --machinereadable ",
    };
    for (auto& e : expected) e = "VBoxManage -q " + e;
    // Whole lists are compared, so a command that is missing, added or moved fails the test, even
    // if the machine ends up the same.
    EXPECT_EQ(lines_of(slurp(slot + "/vbox_replay.txt")), expected);
    EXPECT_FALSE(ga.empty());
    // Keeps the full trace with the tool's output at a place outside the slot for reading after a
    // failure.
    if (HasFailure()) write_text("/tmp/standin_trace.txt", slurp(slot + "/vbox_trace.txt"));
}

// A hung query is killed at its time-out and nothing is created on the unknown answer.
TEST_F(VboxStandIn, HungToolMeansRetryLater) {
    // Shorter than the time-out in real time: only the runner's clock can end it first.
    fault("hang 30 showvminfo *");
    // The time-out passes once the query hangs, not before: earlier tools must not be cut.
    const string hanging = slot + "/vbhome/sim/hanging";
    // Lets the thread end even if no query ever hangs; without it, join() would then wait for
    // good.
    std::atomic<bool> over{false};
    std::thread mover([&] {
        while (!over && !std::filesystem::exists(hanging)) usleep(5000);
        // 3600 s is far past the query's time-out, so one step is enough.
        tool_clock.advance(3600);
    });
    testing::internal::CaptureStderr();
    int init = vm.initialize();
    // When initialize() fails the run is skipped, but the test does not stop here: returning while
    // the thread is still joinable would end the whole program.
    int run = init == 0 ? vm.run(false).code : init;
    testing::internal::GetCapturedStderr();
    over = true;
    mover.join();
    // The first fatal check comes after join() for that reason.
    ASSERT_EQ(init, 0);
    EXPECT_EQ(run, ERR_VM_RETRY_LATER);
    EXPECT_THAT(slurp(hanging), testing::HasSubstr("showvminfo"));
    vector<string> r = replay();
    ASSERT_FALSE(r.empty());
    // The hung query is the last command recorded, so no createvm followed it.
    EXPECT_EQ(r.back(), "VBoxManage -q showvminfo \"" + N + "\" --machinereadable ");
    EXPECT_FALSE(std::filesystem::exists(slot + "/" + N));
}

TEST_F(VboxStandIn, DisabledExtensionsFoundInMachineLog) {
    // The simulated host now has its hardware virtualization switched off, which shows up only in
    // the machine's log.
    fault("hwvirt disabled");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false).code, 0);  // the tool reports the start as a success
    // Each round polls first and then looks at the flag. The return code is tested too, since a
    // failed poll leaves the flags as they were and an old "offline" would end the loop too soon.
    for (int i = 0; i < 100 && (vm.poll(false).code != 0 || vm.online); i++) clock.sleep(0.5);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(vm.diagnose().extensions_disabled) << vm.vm_log;
    // One cause in the log must not set off the diagnosis of another.
    EXPECT_FALSE(vm.diagnose().host_out_of_memory);
    vm.cleanup();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
}

// No process id in the log: start gives up, and cleanup still finds the machine up
// (its flags predate the start), powers it off and removes it.
TEST_F(VboxStandIn, StartWithoutProcessIdThenCleanup) {
    fault("no-pid");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false).code, ERR_TIMEOUT);
    // The controller has given up, yet the machine runs, and this is the condition cleanup() has
    // to deal with.
    EXPECT_EQ(state(), "running");
    vm.cleanup();
    string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("VM failed to start."));
    // Shows that cleanup() stopped the machine in the regular way before removing it.
    EXPECT_THAT(log, testing::HasSubstr("Successfully stopped VM."));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
}

TEST_F(VboxStandIn, LockedSessionRetriedAndGuestOutOfMemory) {
    // This guest reports that it is out of memory and then stays up, so the message has to be
    // found while the machine is still running.
    write_text(slot + "/vm_image.vdi", "oom\nsleep 100000\n");
    // The first two start commands are refused with the locked-session code, the third goes
    // through.
    fault("fail VBOX_E_INVALID_OBJECT_STATE 2 startvm *");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false).code, 0);
    // diagnose() works on the log text that poll() loads, so each round has to poll before the
    // condition is looked at again.
    for (int i = 0; i < 100 && !vm.diagnose().guest_job_out_of_memory; i++) {
        (void)vm.poll(false);
        clock.sleep(0.5);
    }
    EXPECT_TRUE(vm.diagnose().guest_job_out_of_memory);
    vm.cleanup();
    string log = testing::internal::GetCapturedStderr();
    // Refusals that a later attempt makes good leave no error line.
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("Error in start VM")));
    int starts = 0;
    // The comparison counts as 1 when the line is a start command, so the sum is the number of
    // attempts: two refused and one accepted make 3.
    for (const string& l : replay()) starts += l == "VBoxManage -q startvm \"" + N + "\" --type headless";
    EXPECT_EQ(starts, 3);
}

}  // namespace
