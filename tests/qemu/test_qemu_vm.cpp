// SPDX-License-Identifier: Apache-2.0
// The QEMU controller's operations against the QMP peer, and its failure rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <unistd.h>

#include "error_numbers.h"
#include "qemu/qemu_fixture.h"

using namespace qemutest;
using nlohmann::json;

namespace {

class QemuVm : public QemuFixture {};

// Discovery runs against the program folder in different conditions: complete, without qemu-img,
// and with a set-uid (04755) or set-gid (02755) machine program. A new controller is made after
// each change, so that no result found earlier can answer for the new condition.
TEST_F(QemuVm, DiscoveryNamesTheVersionAndWhatIsMissing) {
    std::string out = logged([&] { EXPECT_EQ(vm->initialize(), 0); });
    EXPECT_EQ(vm->hypervisor_display(), "QEMU (Version: 7.2.22)");
    EXPECT_EQ(vm->accel(), qemu::ACCEL::TCG);
    EXPECT_EQ(occurrences(out, "Hardware acceleration not available; using emulation (slow)."), 1u);

    std::filesystem::remove(slot + "/qemubin/qemu-img");
    auto v = make_vm();
    out = logged([&] { EXPECT_EQ(v->initialize(), ERR_NOT_FOUND); });
    EXPECT_TRUE(has(out, "The QEMU program 'qemu-img' was not found in " + slot + "/qemubin")) << out;

    // qemu-img is put back before the mode bits are tried; while it is missing, ERR_NOT_FOUND
    // could come first and hide the refusal under test.
    spit(slot + "/qemubin/qemu-img", "");
    for (mode_t mode : {04755, 02755}) {
        ASSERT_EQ(chmod((slot + "/qemubin/qemu-system-x86_64").c_str(), mode), 0);
        auto w = make_vm();
        out = logged([&] { EXPECT_EQ(w->initialize(), ERR_EXEC); });
        EXPECT_TRUE(has(out, "ERROR: The QEMU program '" + slot + "/qemubin/qemu-system-x86_64' is set-uid or set-gid"))
            << out;
    }
}

TEST_F(QemuVm, CreationWritesTheMachineFromTheJob) {
    ASSERT_EQ(vm->initialize(), 0);
    EXPECT_EQ(vm->is_registered(), ERR_NOT_FOUND);
    vm->job.enable_floppyio = true;
    vm->floppy_image_filename = "vm_floppy_3.img";
    vm->job.enable_network = true;
    vm->job.pf_guest_port = 80;
    VBOX_PORT_FORWARD remote;
    remote.host_port = 20022;
    remote.guest_port = 22;
    remote.is_remote = true;
    vm->job.port_forwards.push_back(remote);
    vm->job.enable_remotedesktop = true;
    ASSERT_EQ(vm->create_vm(), 0);
    // The job named a guest port and no host port. create_vm picks the host port and writes it
    // into the job, where later starts and the client find it.
    EXPECT_NE(vm->job.pf_host_port, 0);
    EXPECT_EQ(vm->is_registered(), 0);
    EXPECT_TRUE(vm->is_vm_machine_configuration_available());

    // The VDI is converted once; the machine runs from the copy in its folder.
    ASSERT_EQ(runner.count("convert"), 1u);
    // qemu-img takes its output file as the last argument, so the end of the last command run is
    // the copy the machine will use.
    EXPECT_EQ(runner.runs.back().argv().back(), folder("vm_image.qcow2"));
    EXPECT_TRUE(testfiles::exists(folder("vm_image.qcow2")));

    std::string args = joined(vm->configured_arguments());
    // The space that ends many of these texts closes the argument: "-m 256 " does not match "-m
    // 2560". Texts without it stop where a part follows that the test does not fix, such as the
    // display number after the VNC address.
    for (const std::string& want : std::vector<std::string>{
             "-accel tcg ", "-m 256 ", "-smp 2 ", "-device pvpanic ",
          "file=" + folder("vm_image.qcow2") + ",if=none,format=qcow2,id=drive0,node-name=disk0 ",
          std::string("-device virtio-blk-pci,drive=drive0,bootindex=0 "),
          "file=" + slot + "/vm_floppy_3.img,if=floppy,format=raw,readonly=on ",
          "local,path=" + slot + "/shared,mount_tag=shared,security_model=mapped-file,fmode=0600,dmode=0700,",
          std::string("-vga std -vnc 127.0.0.1:"), std::string(",password=on "), "file,id=serial0,append=on,path=" + folder("serial.log")}) {
        EXPECT_TRUE(has(args, want)) << want << "\n" << args;
    }
    // The member holds the TCP port, while QEMU's -vnc takes a display number, which is the port
    // minus 5900. A port below 5900 would have no display.
    EXPECT_GE(vm->rd_host_port, 5900);
    // The network and its host ports are the start's business.
    EXPECT_FALSE(has(args, "-netdev")) << args;
}

// With network access the guest goes out through passt, which maps nothing of
// the host's loopback; without, user networking lets nothing out. Forwards stay.
TEST_F(QemuVm, TheNetworkNeverReachesTheHostsLoopback) {
    // The user and group the test runs under, in the form passt's --runas takes; the helper is to
    // keep running as the caller.
    const std::string uid = std::to_string(getuid()) + ":" + std::to_string(getgid());
    // Each row gives the job's wish for a network, whether passt is installed and whether it
    // fails, then texts that the QEMU command must have and must lack. An empty helper_has also
    // skips the part that follows the helper's life, and a null note means that no message is
    // looked for.
    struct Case {
        const char* name;
        bool network, passt, helper_fails;
        std::vector<std::string> qemu_has, qemu_lacks, helper_has;
        const char* note;
    } cases[] = {
        {"network on", true, true, false,
         {"-netdev stream,id=net0,server=off,addr.type=unix,addr.path=" + folder("passt.sock") + " ",
          "-device virtio-net-pci,netdev=net0 "},
         {"user,", "hostfwd"},
         {"--no-map-gw ", "--one-off ", "--runas " + uid + " ", "--socket " + folder("passt.sock") + " ",
          "--pid " + folder("passt.pid") + " ", "--udp-ports none ", "--tcp-ports 20022:22 --tcp-ports 127.0.0.1/"},
         nullptr},
        {"network off", false, true, false, {"-netdev user,id=net0,restrict=on "}, {"stream", "hostfwd"}, {}, nullptr},
        // Without passt, or when it refuses an offline host, the guest stays in: a
        // loopback open to it is not the fallback, and the forwards still work.
        {"passt refuses", true, true, true, {"user,id=net0,restrict=on,hostfwd=tcp::20022-:22,hostfwd=tcp:127.0.0.1:"},
         {"restrict=off", "stream"}, {}, "network helper (passt) did not start"},
        {"no passt", true, false, false, {"user,id=net0,restrict=on,hostfwd=tcp::20022-:22,hostfwd=tcp:127.0.0.1:"},
         {"restrict=off"}, {}, "'passt' was not found"},  // last: it removes passt
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.passt) std::filesystem::remove(slot + "/qemubin/passt");
        launcher.helper_fails = c.helper_fails;
        auto v = make_vm();
        v->job.enable_network = c.network;
        v->job.pf_guest_port = 80;
        VBOX_PORT_FORWARD remote;
        remote.host_port = 20022;
        remote.guest_port = 22;
        remote.is_remote = true;
        v->job.port_forwards.push_back(remote);
        // The list of launches runs on across the rows, so the count before this start marks where
        // its own launches begin.
        size_t launches = launcher.launches.size();
        std::string out = logged([&] {
            ASSERT_EQ(v->initialize(), 0);
            ASSERT_EQ(v->create_vm(), 0);
            ASSERT_EQ(v->start(), 0);
        });
        std::string qemu = joined(launcher.launches.back().argv());
        for (const auto& w : c.qemu_has) EXPECT_TRUE(has(qemu, w)) << w << "\n" << qemu;
        for (const auto& w : c.qemu_lacks) EXPECT_FALSE(has(qemu, w)) << w << "\n" << qemu;
        // The helper is launched first, because QEMU connects to its socket as a client
        // (server=off). With network and passt a start therefore adds two launches, the helper at
        // index `launches` and QEMU last. A helper that fails is recorded too, so the row where
        // passt refuses also counts two.
        ASSERT_EQ(launcher.launches.size(), launches + (c.network && c.passt ? 2 : 1));
        if (c.note) {
            EXPECT_TRUE(has(out, c.note)) << out;
        }
        if (!c.helper_has.empty()) {
            std::string h = joined(launcher.launches[launches].argv());
            for (const auto& w : c.helper_has) EXPECT_TRUE(has(h, w)) << w << "\n" << h;
            EXPECT_TRUE(has(h, " 127.0.0.1/" + std::to_string(v->job.pf_host_port) + ":80 ")) << h;
            // Supervised: its end is noticed once; it goes with the machine.
            pid_t p = launcher.helper.pid();
            ASSERT_EQ(v->network_helper_pid(), p);
            ASSERT_EQ(v->poll(false).code, 0);
            // Two polls follow the helper's end: the first has to report it, the second has to
            // stay silent, or a long-running task would repeat the message at every poll. Neither
            // poll fails, since the machine itself still runs.
            out = logged([&] {
                launcher.helper.kill_and_reap();
                ASSERT_EQ(v->poll(false).code, 0);
                ASSERT_EQ(v->poll(false).code, 0);
            });
            EXPECT_EQ(occurrences(out, "network helper (passt) has ended"), 1u) << out;
            ASSERT_EQ(v->poweroff(), 0);
            ASSERT_EQ(v->start(), 0);  // the next start brings it back
            EXPECT_GT(v->network_helper_pid(), 0);
        }
        ASSERT_EQ(v->poweroff(), 0);
        EXPECT_EQ(v->network_helper_pid(), 0);
        EXPECT_FALSE(testfiles::exists(folder("passt.pid")));
        // Without its media argument the removal keeps the slot's image, which the next row needs
        // to create its machine from.
        v->deregister_vm(false);
    }
}

// A port taken between two starts (another program bound it) is chosen again,
// kept for the next start, and is what the client is told.
// A listening socket on 127.0.0.1:port, as another program holds it.
UNIQUE_FD listen_on(int port) {
    UNIQUE_FD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    EXPECT_EQ(listen(fd.get(), 1), 0);
    return fd;
}

TEST_F(QemuVm, TakenPortsAreChosenAgainAtEachStart) {
    vm->job.enable_network = true;
    vm->job.pf_guest_port = 80;
    vm->job.enable_remotedesktop = true;
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    ASSERT_EQ(vm->start(), 0);
    ASSERT_EQ(vm->poweroff(), 0);
    // Copied now, because the next start overwrites both members with its new choice.
    const int rd = vm->rd_host_port, web = vm->job.pf_host_port;
    ASSERT_GE(rd, 5900);
    // The machine is off, so both ports can be bound. The sockets stay open to the end of the
    // test, which keeps the old ports unusable for the later controller as well.
    UNIQUE_FD squat_rd = listen_on(rd), squat_web = listen_on(web);

    std::string out = logged([&] { ASSERT_EQ(vm->start(), 0); });
    EXPECT_NE(vm->rd_host_port, rd);
    EXPECT_NE(vm->job.pf_host_port, web);
    EXPECT_TRUE(has(out, "The remote desktop's port " + std::to_string(rd) + " is in use; using port " +
                             std::to_string(vm->rd_host_port)))
        << out;
    EXPECT_TRUE(has(out, "Host port " + std::to_string(web) + " is in use")) << out;
    std::string qemu = joined(launcher.launches.back().argv());
    // The argument must follow the new port: 5901, for example, becomes display 1. A stale
    // argument would send QEMU to the taken port while the client is told another one.
    EXPECT_TRUE(has(qemu, "-vnc 127.0.0.1:" + std::to_string(vm->rd_host_port - 5900) + ",password=on ")) << qemu;
    // QEMU is the last launch of a start and the helper the one before it, hence the index two
    // from the end.
    std::string helper = joined(launcher.launches[launcher.launches.size() - 2].argv());
    EXPECT_TRUE(has(helper, "127.0.0.1/" + std::to_string(vm->job.pf_host_port) + ":80 ")) << helper;
    ASSERT_EQ(vm->poweroff(), 0);

    // Recorded: a vmherd started again finds the new ports, and keeps them while free.
    auto again = make_vm();
    ASSERT_EQ(again->initialize(), 0);
    // register_vm takes up the existing machine instead of creating one, so the ports this
    // controller starts with come from what the earlier one recorded.
    ASSERT_EQ(again->register_vm(), 0);
    ASSERT_EQ(again->start(), 0);
    EXPECT_EQ(again->rd_host_port, vm->rd_host_port);
    EXPECT_EQ(again->job.pf_host_port, vm->job.pf_host_port);
    ASSERT_EQ(again->poweroff(), 0);
}

TEST_F(QemuVm, AFailedConversionFailsTheCreation) {
    ASSERT_EQ(vm->initialize(), 0);
    // Makes the runner fail the command that holds this word, here the conversion of the image. A
    // creation that fails must leave nothing that is_registered would take for a machine, as the
    // last check shows.
    runner.fail_word = "convert";
    std::string out = logged([&] { EXPECT_EQ(vm->create_vm(), ERR_EXEC); });
    EXPECT_TRUE(has(out, "Error in storage attach (fixed disk) for VM")) << out;
    EXPECT_EQ(vm->is_registered(), ERR_NOT_FOUND);
}

TEST_F(QemuVm, StartsDetachedAndFollowsTheStateOverOneConnection) {
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    ASSERT_EQ(vm->start(), 0);
    auto argv = launcher.launches.back().argv();
    std::string cmd = joined(argv);
    // The sandbox refuses a fork, so QEMU is not told to daemonize.
    EXPECT_TRUE(has(cmd, "-sandbox on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny ")) << cmd;
    EXPECT_FALSE(has(cmd, "-daemonize")) << cmd;
    EXPECT_TRUE(has(cmd, "-pidfile " + folder("qemu.pid")));
    EXPECT_TRUE(has(cmd, "-qmp unix:" + folder("qmp.sock") + ",server=on,wait=off"));
    EXPECT_FALSE(has(cmd, " -S "));
    // As QEMU does not fork itself into the background, the process that was launched is the
    // machine, and its pid is the one to watch and to signal.
    EXPECT_EQ(vm->vm_pid, launcher.machine.pid());

    struct Step {
        const char* status;
        bool online, suspended, crashed;
    } steps[] = {{"running", 1, 0, 0}, {"paused", 1, 1, 0}, {"running", 1, 0, 0},
                 {"internal-error", 0, 0, 1}};
    std::string out = logged([&] {
        for (const auto& s : steps) {
            // Changes what the peer answers to query-status; the controller learns of it at the
            // next poll and logs the old and the new state. The first step is also a change, from
            // 'poweroff' to 'running'.
            peer().set_status(s.status);
            EXPECT_EQ(vm->poll(true).code, 0);
            EXPECT_EQ(vm->online, s.online) << s.status;
            EXPECT_EQ(vm->suspended, s.suspended) << s.status;
            EXPECT_EQ(vm->crashed, s.crashed) << s.status;
        }
        // An event leaves the reported status as it was, so this checks that the poll also logs
        // events that arrived in between and not just a difference in status.
        peer().event("POWERDOWN");
        EXPECT_EQ(vm->poll(true).code, 0);
    });
    EXPECT_TRUE(has(out, "VM state change detected. (old = 'poweroff', new = 'running')")) << out;
    EXPECT_TRUE(has(out, "VM state change detected. (old = 'running', new = 'paused')"));
    EXPECT_TRUE(has(out, "VM state change detected. (event = 'POWERDOWN')"));
    // Four steps and the poll after the event make five polls, with one query-status each. All of
    // them share one connection; a controller that connected again at each poll would fail here.
    EXPECT_EQ(peer().connections(), 1);
    EXPECT_EQ(peer().count("query-status"), 5);  // a poll is one round trip
}

TEST_F(QemuVm, PauseAndResumeAreStopAndCont) {
    bring_up(*vm);
    ASSERT_EQ(vm->pause().code, 0);
    // No poll lies in between: pause and resume set the flag themselves once the command has
    // succeeded.
    EXPECT_TRUE(vm->suspended);
    ASSERT_EQ(vm->resume().code, 0);
    EXPECT_FALSE(vm->suspended);
    EXPECT_EQ(peer().count("stop"), 1);
    EXPECT_EQ(peer().count("cont"), 1);
    // Refuses the next "stop" once. The result must then carry both the outcome SESSION_BUSY, on
    // which the driver can decide to try later, and the code ERR_EXEC.
    peer().fail("stop", "Cannot stop", 1);
    std::string out = logged([&] {
        EXPECT_EQ(vm->pause(), MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, ERR_EXEC));
    });
    EXPECT_TRUE(has(out, "Error in pause VM for VM: GenericError: Cannot stop")) << out;
    // The guest still runs after a refused stop, so the flag must not claim otherwise.
    EXPECT_FALSE(vm->suspended);
}

// The client's suspension meets a machine that will not stop: the driver gives the
// task up for later, as it does when VirtualBox's session is locked.
TEST_F(QemuVm, RefusedPauseReschedulesTheTask) {
    bring_up(*vm);
    VMHERD_STATE st;
    rt.get_init_data(st.aid);
    LOOP_STATE ls;
    loop_init(st, ls);
    // This is the client's request to suspend. One pass of the driver's loop turns it into a
    // pause, which the peer refuses.
    rt.flags.suspended = 1;
    peer().fail("stop", "Cannot stop", 1);
    EXIT_DECISION d;
    std::string out = logged([&] { d = loop_pass(*vm, rt, st, ls); });
    EXPECT_EQ(d.kind, EXIT_DECISION::Kind::TEMPORARY_EXIT);
    // A temporary exit hands the task back with a delay in seconds; 86400 is one day. The job is
    // not failed, but its machine is powered off first, so that nothing goes on running without a
    // driver.
    EXPECT_EQ(d.delay, 86400);
    EXPECT_EQ(d.reason, "VM job unmanageable, restarting later.");
    EXPECT_TRUE(has(out, "ERROR: VM task failed to pause, rescheduling task for a later time."))
        << out;
    EXPECT_TRUE(has(out, "Powering off VM.")) << out;
    EXPECT_FALSE(vm->online);
    EXPECT_FALSE(vm->suspended);
}

TEST_F(QemuVm, CheckpointsKeepOnlyTheNewestSnapshot) {
    bring_up(*vm);
    ASSERT_EQ(vm->create_snapshot(30.7).code, 0);
    ASSERT_EQ(vm->create_snapshot(60).code, 0);
    // The older snapshot goes once the newer one is saved, so the disk image does not grow by one
    // full machine state at each checkpoint.
    EXPECT_EQ(peer().snapshots(), std::vector<std::string>{"orvex_60"});
    json save;
    // The loop keeps the last match, so `save` ends up with the arguments of the second
    // checkpoint.
    for (const auto& r : peer().requests())
        if (r["execute"] == "snapshot-save") save = r["arguments"];
    // "disk0" is the node name given to the disk on QEMU's command line. The machine state and the
    // disk state must name the same node for one tag to bring both back.
    EXPECT_EQ(save["vmstate"], "disk0");
    EXPECT_EQ(save["devices"], json::array({"disk0"}));
    EXPECT_EQ(peer().count("job-dismiss"), 3);  // two saves and one delete, each dismissed
}

// A snapshot job is followed by its events: one query-jobs once it has ended, not
// one every few milliseconds while it runs.
TEST_F(QemuVm, ASnapshotJobIsWaitedForByItsEvents) {
    bring_up(*vm);
    peer().hold_jobs();
    // The release comes from another thread because create_snapshot blocks this one. It waits
    // until the save has been requested, since releasing earlier would leave no job to hold.
    std::thread release([&] {
        while (peer().count("snapshot-save") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the controller waits meanwhile
        peer().release_jobs();
    });
    // The clock stands still: only the job's event can end the wait.
    ORVEX_MANUAL_CLOCK still;
    clock.stand_in(&still);
    int rc = vm->create_snapshot(30).code;
    clock.stand_in(nullptr);
    release.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(peer().count("query-jobs"), 1);
    EXPECT_EQ(peer().count("job-dismiss"), 1);
    EXPECT_EQ(peer().snapshots(), std::vector<std::string>{"orvex_30"});
}

// A job whose end went unheard is found by one query-jobs after a quiet while; a
// lost connection or a job that never ends fails the snapshot, in bounded time.
TEST_F(QemuVm, ASnapshotJobEndingUnheardLostOrNeverIsSettled) {
    bring_up(*vm);
    // Jobs now end without an event, so the controller has to ask by itself in order to notice.
    peer().quiet_jobs();
    ASSERT_EQ(vm->create_snapshot(30).code, 0);
    EXPECT_EQ(peer().snapshots(), std::vector<std::string>{"orvex_30"});

    peer().hold_jobs();
    // The count already stands at one from the first snapshot, so reaching two means that the
    // second save is under way when the connection is dropped.
    std::thread lose([&] {
        while (peer().count("snapshot-save") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peer().drop();
    });
    std::string out = logged([&] { EXPECT_EQ(vm->create_snapshot(60).code, ERR_EXEC); });
    lose.join();
    EXPECT_TRUE(has(out, "Error in create new snapshot for VM: " + std::to_string(ERR_EXEC) + "\nOutput:\nconnection closed"))
        << out;

    ASSERT_EQ(vm->poll(false).code, 0);  // connects again
    // Time on this clock runs 20000 times as fast, so a minute of waiting passes in 3 ms. The peer
    // still holds its jobs, and ERR_TIMEOUT comes without a long test.
    ORVEX_SCALED_CLOCK fast{20000};
    clock.stand_in(&fast);
    out = logged([&] { EXPECT_EQ(vm->create_snapshot(90).code, ERR_TIMEOUT); });
    clock.stand_in(nullptr);
    EXPECT_TRUE(has(out, "the snapshot job did not end")) << out;
    qemu::MACHINE_CONFIG recorded;
    std::string error;
    // Reads the file itself instead of asking the controller, because the file is what a restarted
    // driver goes by. Of the three snapshots only the first succeeded, so it must still be the
    // current one.
    ASSERT_TRUE(qemu::parse_machine_config(slurp(folder("machine.json")), recorded, error)) << error;
    EXPECT_EQ(recorded.current, "orvex_30") << "a failed checkpoint is not the one to go back to";
}

TEST_F(QemuVm, AMountedShareDelaysASnapshotForTenSecondsAtMost) {
    bring_up(*vm);
    const std::string blocked =
        "Migration is disabled when VirtFS export path '" + slot + "/shared' is mounted in the guest using mount_tag 'shared'";
    // The next three snapshot jobs fail with this text and the fourth works, hence the count of
    // four below.
    peer().fail_job(blocked, 3);
    double t0 = clock.now();
    ASSERT_EQ(vm->create_snapshot(100).code, 0);
    EXPECT_EQ(peer().count("snapshot-save"), 4);
    EXPECT_LT(clock.now() - t0, 8);

    // More failures than ten seconds of attempts can use up, so this call can end only by giving
    // up. The bounds of 10 and 20 seconds show that it neither stops early nor goes on much
    // longer.
    peer().fail_job(blocked, 1000);
    t0 = clock.now();
    std::string out = logged([&] { EXPECT_NE(vm->create_snapshot(200).code, 0); });
    EXPECT_GE(clock.now() - t0, 10);
    EXPECT_LT(clock.now() - t0, 20);
    EXPECT_TRUE(has(out, "Error in create new snapshot for VM")) << out;
    // A failed save must not cost the earlier checkpoint: the old snapshot may be deleted only
    // after the new one exists.
    EXPECT_EQ(peer().snapshots(), std::vector<std::string>{"orvex_100"});

    // Any other refusal is final at once.
    peer().clear_failures();
    peer().fail_job("Device 'floppy0' is writable but does not support snapshots", 1);
    int before = peer().count("snapshot-save");
    EXPECT_NE(vm->create_snapshot(300).code, 0);
    EXPECT_EQ(peer().count("snapshot-save"), before + 1);
}

TEST_F(QemuVm, StopSavesTheStateAndTheNextStartRunsOnFromIt) {
    bring_up(*vm);
    ASSERT_EQ(vm->stop(), 0);
    // The state saved at a stop has a tag of its own, apart from the checkpoints' tags, so the
    // next start can tell it from a snapshot to go back to.
    EXPECT_EQ(peer().snapshots(), std::vector<std::string>{qemu::QEMU_SAVED_STATE});
    EXPECT_EQ(peer().count("quit"), 1);
    EXPECT_FALSE(launcher.machine.running());
    // The process is gone, but the controller ended it, so this poll must report a machine that is
    // off and not one that crashed.
    ASSERT_EQ(vm->poll(false).code, 0);
    EXPECT_FALSE(vm->online);
    EXPECT_FALSE(vm->crashed);

    // The next start comes up paused and loads the saved state (here the fresh
    // peer has none: see the next tests for a load that works).
    (void)vm->start();
    // With -S the guest's processors do not run until "cont". Otherwise the guest would boot and
    // write to its disk before the saved state is loaded.
    EXPECT_TRUE(has(joined(launcher.launches.back().argv()), " -S "));
    json load;
    for (const auto& r : peer().requests())
        if (r["execute"] == "snapshot-load") load = r["arguments"];
    EXPECT_EQ(load["tag"], qemu::QEMU_SAVED_STATE);
}

TEST_F(QemuVm, RestoreLoadsTheCurrentSnapshotAndAFailedLoadLeavesNoMachine) {
    bring_up(*vm);
    ASSERT_EQ(vm->create_snapshot(40).code, 0);
    ASSERT_EQ(vm->poweroff(), 0);
    // Succeeds with no machine running: it settles what the next start has to load, and the
    // snapshot-load request goes out from there.
    ASSERT_EQ(vm->restore_snapshot(), 0);
    // The new process's peer does not know the snapshot: the load fails.
    std::string out = logged([&] { EXPECT_NE(vm->start(), 0); });
    // Both halves matter: the failure is named, and the start must not also report success for a
    // process that came up without its state.
    EXPECT_TRUE(has(out, "Error in restore current snapshot for VM")) << out;
    EXPECT_FALSE(has(out, "Successfully started VM."));
    json load;
    for (const auto& r : peer().requests())
        if (r["execute"] == "snapshot-load") load = r["arguments"];
    // Paused in the middle of its state, the machine is ended, never left hanging.
    EXPECT_EQ(load["tag"], "orvex_40");
    EXPECT_EQ(peer().count("cont"), 0);
    EXPECT_EQ(peer().count("quit"), 1);
    EXPECT_FALSE(launcher.machine.running());
}

TEST_F(QemuVm, ASuccessfulLoadContinuesAndUsesUpTheSavedState) {
    bring_up(*vm);
    ASSERT_EQ(vm->stop(), 0);
    FakeLauncher& l = launcher;
    auto* v = vm.get();
    std::string out;
    // The disk keeps the saved state across processes: seed the new process's
    // peer with it before the controller connects.
    struct Preload : qemu::MACHINE_LAUNCHER {
        // The launcher that does the work; this wrapper adds the stored state after each launch
        // and passes the inner result on unchanged.
        FakeLauncher& inner;
        explicit Preload(FakeLauncher& i) : inner(i) {}
        RUN_RESULT launch(const Command& c, const std::string& log, const std::string& ready, double t) override {
            RUN_RESULT r = inner.launch(c, log, ready, t);
            // A save on the fresh peer stands for the state on the disk.
            if (inner.peer) {
                std::string e;
                // Takes the socket's path out of the -qmp value, "unix:<path>,server=on,wait=off".
                // Five characters are skipped for "unix:", and the length is the comma's position
                // less those five: for "unix:/s/q,server=on" the comma is at 9, which leaves the
                // four characters "/s/q".
                auto ch = qemu::UNIX_QMP_CONNECTOR().connect(
                    FakeLauncher::value_after(c, "-qmp").substr(5, FakeLauncher::value_after(c, "-qmp").find(',') - 5), 5, e);
                if (ch) {
                    // Saves under the tag the controller will look for, then dismisses the job, so
                    // that the controller does not meet a finished job it never started.
                    qemu::qmp::SNAPSHOT_SAVE save;
                    save.job_id = "seed";
                    save.tag = qemu::QEMU_SAVED_STATE;
                    qemu::qmp::EMPTY_REPLY rep;
                    (void)ch->call(save, rep, e, 5);
                    (void)ch->call(qemu::qmp::JOB_DISMISS{"seed"}, rep, e, 5);
                }
            }
            return r;
        }
    } preload(l);
    auto v2 = std::make_unique<qemu::QEMU_VM>(rt, settings(), runner, preload, connector, clock);
    // The same machine name leads this controller to the folder the first one wrote, where it
    // learns that a saved state is waiting.
    v2->vm_master_name = v->vm_master_name;
    ASSERT_EQ(v2->initialize(), 0);
    ASSERT_EQ(v2->is_registered(), 0);
    out = logged([&] { ASSERT_EQ(v2->start(), 0); });
    EXPECT_EQ(peer().count("snapshot-load"), 1);
    // The machine was started paused for the load, so exactly one "cont" is needed to set it
    // running; without it the guest would hang in its restored state.
    EXPECT_EQ(peer().count("cont"), 1);
    EXPECT_TRUE(peer().snapshots().empty()) << "the saved state is deleted once used";
    ASSERT_EQ(v2->poll(false).code, 0);
    EXPECT_TRUE(v2->online);
    EXPECT_FALSE(v2->restoring);
    EXPECT_TRUE(has(out, "Successfully started VM.")) << out;
}

TEST_F(QemuVm, PowerOffQuitsAndKillsAMachineThatWillNotGo) {
    bring_up(*vm);
    std::string out = logged([&] { EXPECT_EQ(vm->poweroff(), 0); });
    EXPECT_TRUE(has(out, "Successfully stopped VM.")) << out;
    EXPECT_FALSE(launcher.machine.running());

    ASSERT_EQ(vm->start(), 0);
    ASSERT_EQ(vm->poll(false).code, 0);
    // The peer leaves "quit" unanswered from here on, which forces poweroff to fall back to
    // killing the process. It must still return 0, because the machine does end.
    peer().hang("quit");
    pid_t pid = launcher.machine.pid();
    out = logged([&] { EXPECT_EQ(vm->poweroff(), 0); });
    EXPECT_TRUE(has(out, "VM did not power off when requested.")) << out;
    EXPECT_TRUE(has(out, "VM was successfully terminated."));
    bool ended = false;
    // A killed process does not disappear at once, so its state is polled, for at most 200 times 5
    // ms, one second in all. 'Z' is a zombie, and 0 stands for a process that is no longer there.
    for (int i = 0; i < 200 && !ended; i++) {
        char st = testfiles::proc_state(pid);
        ended = st == 'Z' || st == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
}

TEST_F(QemuVm, AVanishedMachineIsACrashAndTheGuestsPowerOffIsNot) {
    bring_up(*vm);
    // The connection and the process go without a SHUTDOWN event. That missing event is what makes
    // this a crash, in contrast to the second half of the test.
    peer().drop();
    launcher.end_machine();
    ASSERT_EQ(vm->poll(true).code, 0);
    EXPECT_FALSE(vm->online);
    EXPECT_TRUE(vm->crashed);
    ASSERT_EQ(vm->poll(false).code, 0);  // the clean-up polls again: still a crash
    EXPECT_TRUE(vm->crashed);

    ASSERT_EQ(vm->start(), 0);
    ASSERT_EQ(vm->poll(false).code, 0);
    // The crash belongs to the earlier run; a start has to clear it, or the clean power-off below
    // would be reported as a crash too.
    EXPECT_FALSE(vm->crashed);
    // QEMU's last words come just before it closes the socket and ends.
    peer().event("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}});
    // Leaves the event time to get through before the connection is cut, as the test is about an
    // event that was delivered and must still be read afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer().drop();
    launcher.end_machine();
    std::string out = logged([&] { ASSERT_EQ(vm->poll(true).code, 0); });
    EXPECT_FALSE(vm->online);
    EXPECT_FALSE(vm->crashed);
    EXPECT_TRUE(has(out, "It is in 'poweroff'")) << out;
}

// A panic is a crash however it shows: on the console (with -no-reboot the kernel's
// reboot looks like a reset to QEMU) or as QEMU's GUEST_PANICKED, whatever the
// SHUTDOWN that follows says; and only for the start that panicked.
TEST_F(QemuVm, AGuestPanicIsACrash) {
    // `console` is appended to the serial log and `reason` goes into the SHUTDOWN event. `note` is
    // the message expected when `crash` is true; the clean row leaves it empty and checks instead
    // that the log does not speak of a panic.
    struct Case {
        const char* name;
        std::string console;
        json panicked;  // the GUEST_PANICKED event's data; null: none
        const char* reason;
        bool crash;
        std::string note;
    } cases[] = {
        {"console", "[    1.2] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n"
                    "[    1.3] ---[ end Kernel panic - not syncing: Attempted to kill init! ]---\n",
         nullptr, "guest-reset", true,
         "Guest kernel panic detected on the console. (Kernel panic - not syncing: Attempted to kill init! "
         "exitcode=0x00000100)\n"},
        {"event, QEMU ends it", "", {{"action", "poweroff"}}, "guest-panic", true,
         "Guest kernel panic reported by the machine. (action = 'poweroff')\n"},
        {"event, the guest reboots", "", {{"action", "run"}}, "guest-reset", true,
         "Guest kernel panic reported by the machine. (action = 'run')\n"},
        {"clean power-off", "guest: all done\n", nullptr, "guest-shutdown", false, ""},
    };
    bring_up(*vm);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row uses the machine brought up above; each row ends its machine, so the later
        // ones start a new one.
        if (!launcher.machine.running()) {
            ASSERT_EQ(vm->start(), 0);
            ASSERT_EQ(vm->poll(false).code, 0);
        }
        // Appended, as QEMU does with append=on: the first row's panic lines are still in the file
        // when the last row runs. That row stays clean only because reading goes on from where the
        // earlier run stopped.
        std::ofstream(folder("serial.log"), std::ios::app) << c.console;
        if (!c.panicked.is_null()) peer().event("GUEST_PANICKED", c.panicked);
        peer().event("SHUTDOWN", {{"guest", true}, {"reason", c.reason}});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer().drop();
        launcher.end_machine();
        std::string out = logged([&] { ASSERT_EQ(vm->poll(true).code, 0); });
        EXPECT_FALSE(vm->online);
        EXPECT_EQ(vm->crashed, c.crash);
        if (c.crash) {
            // Two console lines hold the words "Kernel panic", the panic itself and its end
            // marker, yet the message comes once and quotes the first of them with its exit code.
            EXPECT_EQ(occurrences(out, c.note), 1u) << out;
        } else {
            EXPECT_FALSE(has(out, "panic")) << out;
        }
    }
}

TEST_F(QemuVm, AHungMonitorIsLostCommunication) {
    bring_up(*vm);
    // The connection stays open but the query gets no answer. This must come back as an error of
    // the poll, not as a crash or a power-off, because the state of the machine is unknown.
    peer().hang("query-status");
    std::string out = logged([&] { EXPECT_EQ(vm->poll(false).code, ERR_EXEC); });
    EXPECT_TRUE(has(out, "QMP does not answer")) << out;
}

TEST_F(QemuVm, ARestartedDriverFindsTheRunningMachineAndItsGuestLinesOnce) {
    bring_up(*vm);
    // The last piece has no newline yet, so it may be half a line. It is held back, and the
    // recorded position must stay in front of it.
    testfiles::spit(folder("serial.log"), "guest: one\nguest: two\npartial");
    std::string out = logged([&] { ASSERT_EQ(vm->poll(false).code, 0); });
    EXPECT_EQ(occurrences(out, "Guest Log: guest: one\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "Guest Log: guest: two\n"), 1u);
    EXPECT_FALSE(has(out, "partial"));

    vm.reset();  // the driver dies; the machine goes on
    auto v = make_vm();
    ASSERT_EQ(v->initialize(), 0);
    ASSERT_EQ(v->is_registered(), 0);
    // Completes the held-back piece to "partial line". The new controller has none of the old
    // one's memory, so it can log the whole line only if the recorded position was the start of
    // "partial".
    std::ofstream(folder("serial.log"), std::ios::app) << " line\n";
    out = logged([&] { ASSERT_EQ(v->poll(false).code, 0); });
    EXPECT_TRUE(v->online);
    // This controller did not launch the process; it has to find the pid from what the machine
    // left behind, or it could not signal the machine later.
    EXPECT_EQ(v->vm_pid, launcher.machine.pid());
    EXPECT_FALSE(has(out, "guest: one"));
    EXPECT_EQ(occurrences(out, "Guest Log: partial line\n"), 1u) << out;
    // One connection for each of the two controllers: the second has to open its own, and the
    // running machine has to accept it after the first is gone.
    EXPECT_EQ(peer().connections(), 2);
}

TEST_F(QemuVm, RemovalEndsTheMachineAndDeletesTheMediaWhenAsked) {
    bring_up(*vm);
    vm->deregister_vm(false);
    EXPECT_FALSE(launcher.machine.running());
    EXPECT_FALSE(testfiles::exists(folder()));
    EXPECT_TRUE(testfiles::exists(slot + "/vm_image.vdi"));

    // Works because the removal above kept the slot's image; the same controller can create the
    // machine again. With true, the image goes as well.
    ASSERT_EQ(vm->create_vm(), 0);
    vm->deregister_vm(true);
    EXPECT_FALSE(testfiles::exists(folder()));
    EXPECT_FALSE(testfiles::exists(slot + "/vm_image.vdi"));
}

// Taken between the check and QEMU's bind (another task's QEMU choosing at the same
// moment): the start chooses again and goes on; only a port taken every time makes
// the task wait for later.
TEST_F(QemuVm, APortTakenAsQemuBindsIsChosenAgainWithinTheStart) {
    vm->job.enable_remotedesktop = true;
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    const std::string busy = "qemu-system-x86_64: -vnc 127.0.0.1:0: Failed to find an available port: "
                             "Address already in use";
    // Holds the listening sockets open. If they closed when the hook returned, the ports would be
    // free again, and the second attempt could choose the same one.
    std::vector<UNIQUE_FD> squats;
    std::vector<int> taken;
    auto take_the_chosen_port = [&](const Command&) {
        taken.push_back(vm->rd_host_port);
        squats.push_back(listen_on(vm->rd_host_port));
    };
    launcher.on_launch = [&](const Command& c) {
        // This line must come before the next one. At the first launch `squats` is empty, so the
        // launch fails with the busy text and then the port is taken; at the second it is filled,
        // the text is empty and the launch works. In the other order the first launch would
        // succeed.
        launcher.fail_text = squats.empty() ? busy : "";
        if (squats.empty()) take_the_chosen_port(c);
    };
    std::string out = logged([&] { ASSERT_EQ(vm->start(), 0); });
    ASSERT_EQ(launcher.launches.size(), 2u);
    ASSERT_EQ(taken.size(), 1u);
    // A retry with the same port would fail again, so the second attempt must have chosen another
    // and put it on the command line.
    EXPECT_NE(vm->rd_host_port, taken[0]);
    EXPECT_TRUE(has(joined(launcher.launches[1].argv()),
                    "-vnc 127.0.0.1:" + std::to_string(vm->rd_host_port - 5900) + ",password=on "));
    EXPECT_TRUE(has(out, "choosing its ports again.")) << out;
    EXPECT_FALSE(has(out, "VM failed to start.")) << out;
    ASSERT_EQ(vm->poweroff(), 0);

    // Taken at every try: a bounded number of starts, then a later start of the task.
    launcher.launches.clear();
    launcher.on_launch = [&](const Command& c) {
        launcher.fail_text = busy;
        take_the_chosen_port(c);
    };
    // Here each attempt loses its port. The code tells the caller that a later start may work, so
    // the task waits and is not failed.
    out = logged([&] { EXPECT_EQ(vm->start(), ERR_VM_RETRY_LATER); });
    EXPECT_EQ(launcher.launches.size(), static_cast<size_t>(qemu::START_ATTEMPTS_FOR_PORTS));
    EXPECT_TRUE(has(out, "VM failed to start.")) << out;
    EXPECT_TRUE(has(out, "Something else on this host holds an address the VM needs")) << out;
    // The hook captures this test's local variables by reference, so it is taken off the launcher,
    // which outlives them.
    launcher.on_launch = nullptr;
    launcher.fail_text.clear();
}

TEST_F(QemuVm, StartFailuresReadQemusLog) {
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    // `after_ready` separates a QEMU that fails before it reports ready from one that reports
    // ready and then ends. The out-of-memory text appears with both, since the diagnosis must not
    // depend on when the process died.
    struct Case {
        const char* text;
        int rc;
        bool oom, accel, after_ready;
    } cases[] = {
        {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory",
         ERR_VM_RETRY_LATER, true, false, false},
        {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory",
         ERR_VM_RETRY_LATER, true, false, true},
        {"Could not access KVM kernel module: No such file or directory", ERR_EXEC, false, true, false},
        {"qemu-system-x86_64: -drive file=x: Could not open 'x'", ERR_EXEC, false, false, true},
        // Another program took a port after it was chosen: the machine and job wait.
        {"qemu-system-x86_64: -vnc 127.0.0.1:0: Failed to find an available port: Address already in use",
         ERR_VM_RETRY_LATER, false, false, false},
    };
    // One controller goes through all rows, so each diagnosis has to come from the latest start:
    // the out-of-memory flag set by the first two rows must be false again in the third.
    for (const auto& c : cases) {
        launcher.fail_text = c.text;
        launcher.fails_after_ready = c.after_ready;
        std::string out = logged([&] { EXPECT_EQ(vm->start(), c.rc) << c.text; });
        EXPECT_TRUE(has(out, "VM failed to start.")) << out;
        // This wording belongs to the case where the launch looked successful and the process was
        // then found gone; for an earlier failure it must be absent.
        EXPECT_EQ(has(out, "VM failed to start: the machine is not running."), c.after_ready) << out;
        EXPECT_EQ(vm->diagnose().host_out_of_memory, c.oom) << c.text;
        EXPECT_EQ(vm->diagnose().extensions_disabled, c.accel) << c.text;
        std::string sys;
        vm->get_system_log(sys);
        EXPECT_TRUE(has(sys, c.text)) << sys;  // the log dump carries QEMU's words
    }
}

TEST_F(QemuVm, EverythingOfTheMachineIsTheOwnersOnlyWhateverTheUmask) {
    // With a mask of 0 the system takes no permission bits away, so the modes checked below are
    // those the code asks for itself. The mask belongs to the whole process and is put back once
    // the files exist.
    mode_t old_mask = umask(0);
    vm->job.enable_floppyio = true;
    vm->floppy_image_filename = "vm_floppy_3.img";
    vm->job.enable_remotedesktop = true;
    bring_up(*vm);
    testfiles::spit(folder("serial.log"), "guest: up\n");
    ASSERT_EQ(vm->poll(false).code, 0);  // writes serial.offset
    ASSERT_EQ(vm->create_snapshot(1).code, 0);
    umask(old_mask);

    struct stat st;
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
        names.push_back(e.path().filename().string());
        // lstat looks at the entry itself and does not follow a link to some other file's mode.
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        // 07077 covers the set-uid, set-gid and sticky bits and everything for group and others.
        // The owner's bits stay free, since files, sockets and logs differ there.
        EXPECT_EQ(st.st_mode & 07077, 0u) << e.path() << " " << std::oct << (st.st_mode & 07777);
    }
    // Makes sure that the loop above really met these files; an absent file would have passed the
    // mode check unseen.
    for (const char* want : {"machine.json", "vm_image.qcow2", "qemu.log", "serial.log", "serial.offset",
                             "qemu.pid", "qmp.sock", "vnc.password"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    ASSERT_EQ(stat((slot + "/vm_floppy_3.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The remote desktop's password is the one QEMU was given, new at each start.
    auto password_given = [&] {
        std::string p;
        for (const json& r : peer().requests())
            if (r.value("execute", "") == "set_password") p = r["arguments"]["password"];
        return p;
    };
    std::string first = password_given();
    // VNC's password authentication uses at most eight characters, so a longer password would add
    // nothing.
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(slurp(folder("vnc.password")), first + "\n");
    ASSERT_EQ(vm->poweroff(), 0);
    ASSERT_EQ(vm->start(), 0);
    // The new start has a new peer, so this reads the password of that start. The comparison after
    // it shows that the file was rewritten too; a stale file would lock the user out.
    EXPECT_NE(password_given(), first);
    EXPECT_EQ(slurp(folder("vnc.password")), password_given() + "\n");
}

TEST_F(QemuVm, RemovalTakesTheSharesModeMetadataAndNothingElse) {
    vm->job.enable_scratch_directory = true;
    bring_up(*vm);
    // Stands for a folder outside the share. It gets metadata of the same name and is reached
    // through a link inside the share, so a removal that walked through links would delete it.
    testfiles::TempDir elsewhere{"qemu_outside"};
    std::filesystem::create_directories(elsewhere.path() + "/.virtfs_metadata");
    // The same tree is laid in the share and in the scratch folder, so that the checks differ by
    // the folder's role alone: the metadata must go from the first and stay in the second.
    for (const std::string& d : {slot + "/shared", vm->scratch_directory}) {
        ASSERT_FALSE(d.empty());
        std::filesystem::create_directories(d + "/.virtfs_metadata");
        std::filesystem::create_directories(d + "/sub/.virtfs_metadata");
        spit(d + "/.virtfs_metadata/job.sh", "virtfs.mode=0100755\n");
        spit(d + "/sub/.virtfs_metadata/out", "virtfs.mode=0100600\n");
        spit(d + "/.virtfs_metadata_root", "virtfs.mode=040755\n");
        spit(d + "/sub/out", "the job's");
        std::filesystem::create_directory_symlink(elsewhere.path(), d + "/link");
    }
    ASSERT_EQ(vm->deregister_vm(false), 0);
    const std::string d = slot + "/shared";
    EXPECT_FALSE(testfiles::exists(d + "/.virtfs_metadata"));
    EXPECT_FALSE(testfiles::exists(d + "/sub/.virtfs_metadata"));
    EXPECT_FALSE(testfiles::exists(d + "/.virtfs_metadata_root"));
    EXPECT_EQ(slurp(d + "/sub/out"), "the job's");
    // The project's scratch folder outlives the task, with the modes its guests gave.
    EXPECT_TRUE(testfiles::exists(vm->scratch_directory + "/sub/.virtfs_metadata/out"));
    EXPECT_TRUE(testfiles::exists(elsewhere.path() + "/.virtfs_metadata")) << "a link is not followed";
}

TEST_F(QemuVm, TheConsoleMovesPastALineWithoutAnEnd) {
    bring_up(*vm);
    // One line of 400000 bytes, longer than six passes of 65536: a reader that waits for a newline
    // before it moves on would never get past it. Seven passes, so four polls, reach the lines
    // behind it.
    std::string text(400000, 'x');
    for (int i = 1; i <= 21; i++) text += "\nline " + std::to_string(i);
    testfiles::spit(folder("serial.log"), text + "\n");
    // 64 KiB a pass, two passes a poll: ten polls are more than enough.
    std::string out = logged([&] {
        for (int i = 0; i < 10; i++) ASSERT_EQ(vm->poll(false).code, 0);
    });
    for (int i = 1; i <= 21; i++) EXPECT_EQ(occurrences(out, "Guest Log: line " + std::to_string(i) + "\n"), 1u) << i;
    // A driver started again goes on where this one stopped.
    vm.reset();
    // The file is written anew with its old content in front, so a position counted in bytes still
    // points to the same place and "after" is the one new line.
    testfiles::spit(folder("serial.log"), slurp(folder("serial.log")) + "after\n");
    auto v = make_vm();
    ASSERT_EQ(v->initialize(), 0);
    ASSERT_EQ(v->is_registered(), 0);
    out = logged([&] { ASSERT_EQ(v->poll(false).code, 0); });
    EXPECT_FALSE(has(out, "line 21")) << out;
    EXPECT_TRUE(has(out, "Guest Log: after\n")) << out;
}

// A pass reads qemu.log again only when it changed; whatever QEMU writes while the
// machine runs still reaches the diagnosis, also a rewrite to the same size.
TEST_F(QemuVm, PollsFollowQemusLogAsItChanges) {
    bring_up(*vm);
    const std::string log = folder("qemu.log");
    const std::string oom = "qemu-system-x86_64: Cannot allocate memory\n";
    std::string first = testfiles::slurp(log) + "qemu-system-x86_64: warning: one\n";
    testfiles::spit(log, first);
    ASSERT_EQ(vm->poll(false).code, 0);
    std::string sys;
    vm->get_system_log(sys);
    EXPECT_TRUE(has(sys, "warning: one")) << sys;
    EXPECT_FALSE(vm->diagnose().host_out_of_memory);

    ASSERT_EQ(vm->poll(false).code, 0);  // unchanged: the same tail
    vm->get_system_log(sys);
    EXPECT_TRUE(has(sys, "warning: one")) << sys;

    std::ofstream(log, std::ios::app) << oom;
    ASSERT_EQ(vm->poll(false).code, 0);
    EXPECT_TRUE(vm->diagnose().host_out_of_memory);

    // Rewritten to the same size a moment later: the new words count, the old ones not.
    std::string same = testfiles::slurp(log);
    // Both texts are 22 characters long, so the size of the file cannot give the change away.
    same.replace(same.find("Cannot allocate memory"), 22, "Could allocate plenty!");
    testfiles::spit(log, same);
    // Leaves the access time alone and sets the modification time five seconds ahead. Two writes
    // in quick succession may get the same time stamp, and with an equal size nothing would then
    // show that the file had changed.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), later, 0), 0);
    ASSERT_EQ(vm->poll(false).code, 0);
    // The flag follows the log's present content, so it has to go back to false when the words
    // that raised it are gone.
    EXPECT_FALSE(vm->diagnose().host_out_of_memory);
    vm->get_system_log(sys);
    EXPECT_TRUE(has(sys, "Could allocate plenty!")) << sys;
}

TEST_F(QemuVm, NetworkLinkAndWhatUserNetworkingCannotDo) {
    bring_up(*vm);
    ASSERT_EQ(vm->set_network_access(false), 0);
    EXPECT_TRUE(vm->network_suspended);
    ASSERT_EQ(vm->set_network_access(true), 0);
    // Ends up with the last request, the one that brings the link up again; "net0" is the id the
    // network device was given on the command line.
    json last;
    for (const auto& r : peer().requests())
        if (r["execute"] == "set_link") last = r["arguments"];
    EXPECT_EQ(last, json({{"name", "net0"}, {"up", true}}));

    // Starts at a value other than zero, to show that the failed calls set it to zero and a caller
    // does not add up a stale number.
    double bytes = 5;
    std::string out = logged([&] {
        EXPECT_NE(vm->set_network_usage(100).code, 0);
        EXPECT_NE(vm->set_network_usage(200).code, 0);
        EXPECT_NE(vm->get_vm_network_bytes_sent(bytes).code, 0);
        EXPECT_NE(vm->get_vm_network_bytes_received(bytes).code, 0);
    });
    EXPECT_EQ(bytes, 0);
    // Two throttle calls fail but leave one message, and so do the two byte counters: the notice
    // is given once per controller, not at each call.
    EXPECT_EQ(occurrences(out, "Network throttle is not available"), 1u) << out;
    EXPECT_EQ(occurrences(out, "Network byte counters are not available"), 1u) << out;
}

TEST_F(QemuVm, EachTaskCapsItsMachineInAGroupOfItsOwn) {
    // Lays out a version 1 cgroup tree as plain files. A quota of -1 is the kernel's value for no
    // limit.
    std::filesystem::create_directories(slot + "/cgroup/cpu");
    testfiles::spit(slot + "/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
    // Two tasks of one result name (so one machine name) in slots 3 and 4.
    bring_up(*vm);
    // Set before make_vm, so that the second controller belongs to slot 4. Slot number and process
    // id are what keep the two group names apart, as the machine names are equal.
    rt.next_init_data.slot = 4;
    auto other = make_vm();
    other->vm_master_name = "orvex_0123456789abcdef";
    other->slot_directory = slot + "/slot4";
    std::filesystem::create_directories(other->slot_directory + "/shared");
    std::filesystem::copy_file(slot + "/vm_image.vdi", other->slot_directory + "/vm_image.vdi");
    ASSERT_EQ(other->initialize(), 0);
    ASSERT_EQ(other->create_vm(), 0);
    const std::string pid = std::to_string(getpid());
    const std::string mine = slot + "/cgroup/cpu/vmherd-orvex_0123456789abcdef-3-" + pid;
    const std::string theirs = slot + "/cgroup/cpu/vmherd-orvex_0123456789abcdef-4-" + pid;
    // A real cgroup folder brings its files along; these stand-ins need them made.
    for (const auto& g : {mine, theirs}) {
        std::filesystem::create_directories(g);
        testfiles::spit(g + "/cpu.cfs_quota_us", "-1\n");
    }
    // The second machine was never started; it borrows a live pid, because a cap needs a process
    // to put into its group.
    other->vm_pid = vm->vm_pid;
    std::string out = logged([&] {
        EXPECT_EQ(vm->set_cpu_usage(50), 0);
        EXPECT_EQ(other->set_cpu_usage(80), 0);
    });
    EXPECT_TRUE(has(out, "CPU throttle: cgroup v1 cpu.cfs_quota_us (" + mine + ")")) << out;
    // The quota is the CPU time allowed in each period, over all processors: 50 % of 100000 for 2
    // vCPUs gives 100000, and 80 % gives 160000.
    EXPECT_EQ(testfiles::slurp(mine + "/cpu.cfs_quota_us"), "100000");  // 50 % of each of 2 vCPUs
    EXPECT_EQ(testfiles::slurp(mine + "/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(testfiles::slurp(mine + "/cgroup.procs"), std::to_string(vm->vm_pid));
    EXPECT_EQ(testfiles::slurp(theirs + "/cpu.cfs_quota_us"), "160000");

    // A driver started again for the task keeps its group; its guard removes it.
    auto again = make_vm();
    ASSERT_EQ(again->register_vm(), 0);
    // The slot in the start data is 4 by now, yet the name must still be the one for slot 3. It
    // has to come from the machine's record; a name worked out afresh would leave the old group
    // behind.
    EXPECT_EQ(again->cap_group(), vm->cap_group());
    auto guard = make_vm();
    // The guard has no registered machine to read; it takes the identity handed over by the
    // controller. Its removal must then hit the group of slot 3 and leave that of slot 4, which
    // has the same machine name.
    ASSERT_TRUE(guard->adopt_guard_identity(vm->guard_identity()));
    EXPECT_EQ(guard->cap_group(), "vmherd-orvex_0123456789abcdef-3-" + pid);
    (void)guard->remove_orphaned_machine();
    EXPECT_FALSE(testfiles::exists(mine));
    EXPECT_TRUE(testfiles::exists(theirs));
    other->deregister_vm(false);
    EXPECT_FALSE(testfiles::exists(theirs));

    // Someone else's folder of that name is not taken.
    auto third = make_vm();
    rt.next_init_data.slot = 5;
    const std::string foreign = slot + "/cgroup/cpu/" + third->cap_group();
    std::filesystem::create_directories(foreign);
    testfiles::spit(foreign + "/cpu.cfs_quota_us", "-1\n");
    // Giving a folder to another owner needs root's privilege, so the test stops here for an
    // ordinary user. The owner is the one thing that marks this folder as someone else's.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    third->vm_pid = getpid();
    out = logged([&] { EXPECT_EQ(third->set_cpu_usage(50), 0); });
    EXPECT_TRUE(has(out, "SIGSTOP/SIGCONT duty cycle")) << out;
    // The quota must be untouched: on finding a foreign owner the controller falls back to signals
    // before it writes anything.
    EXPECT_EQ(testfiles::slurp(foreign + "/cpu.cfs_quota_us"), "-1\n");
    third->cpu_cap().remove();
}

// A VDI as qemu-img makes it, `seed` telling its bytes.
void make_real_vdi(const std::string& path, int seed) {
    std::string raw = path + ".raw";
    // Fills the first 64 KiB with one letter, so that images differ by seed: seed 1 gives 'b',
    // seed 2 gives 'c'. The truncate below then extends the file to 1 MiB, and the added part
    // reads as zeros.
    testfiles::spit(raw, std::string(65536, static_cast<char>('a' + seed)));
    ASSERT_EQ(truncate(raw.c_str(), 1 << 20), 0);
    std::filesystem::remove(path);
    Command c("qemu-img");
    c.args({"convert", "-f", "raw", "-O", "vdi", raw, path});
    // The real runner, not the fixture's recording one, so this conversion really happens and does
    // not count among the runs the tests check.
    SPAWN_RUNNER r;
    ASSERT_EQ(r.run(c, 60).exit_status, 0);
    std::filesystem::remove(raw);
}

TEST_F(QemuVm, ASecondMachineFromTheImageIsAnOverlayOnTheSameBase) {
    make_real_vdi(slot + "/vm_image.vdi", 1);
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    auto other = make_vm();
    other->vm_master_name = "orvex_fedcba9876543210";
    ASSERT_EQ(other->initialize(), 0);
    ASSERT_EQ(other->create_vm(), 0);
    // Two machines, one conversion: the second creation has to find the base the first one made.
    EXPECT_EQ(runner.count(" convert "), 1u);
    std::vector<Command> overlays;
    for (const auto& c : runner.runs) {
        if (c.argv().size() > 1 && c.argv()[1] == "create") overlays.push_back(c);
    }
    ASSERT_EQ(overlays.size(), 2u);
    // In these commands the last argument is the new overlay and the one before it the base it
    // rests on.
    const std::string base = overlays[0].argv()[overlays[0].argv().size() - 2];
    // Searching backwards from position 0 can match at the very start only, so this tests the
    // prefix: the base must lie in the shared folder and not in either machine's own.
    EXPECT_EQ(base.rfind(slot + "/bases/", 0), 0u) << base;
    EXPECT_EQ(overlays[1].argv()[overlays[1].argv().size() - 2], base);
    EXPECT_EQ(overlays[0].argv().back(), folder("vm_image.qcow2"));
    EXPECT_EQ(overlays[1].argv().back(), slot + "/orvex_fedcba9876543210/vm_image.qcow2");
    EXPECT_TRUE(has(joined(vm->configured_arguments()),
                    "file=" + folder("vm_image.qcow2") + ",if=none,format=qcow2,id=drive0,node-name=disk0 "));

    // Removal with media takes the slot's image, never the shared base.
    vm->deregister_vm(true);
    other->deregister_vm(true);
    EXPECT_FALSE(testfiles::exists(slot + "/vm_image.vdi"));
    EXPECT_TRUE(testfiles::exists(base));
}

TEST_F(QemuVm, ADamagedBaseIsMadeAgainBeforeARestartedDriverBoots) {
    make_real_vdi(slot + "/vm_image.vdi", 2);
    ASSERT_EQ(vm->initialize(), 0);
    ASSERT_EQ(vm->create_vm(), 0);
    std::string base;
    for (const auto& e : std::filesystem::directory_iterator(slot + "/bases")) {
        if (e.path().extension() == ".qcow2") base = e.path().string();
    }
    ASSERT_FALSE(base.empty());
    // Only the mode changes here; the content is as it was. A base that is writable counts as
    // damaged all the same, because overlays depend on its never changing.
    ASSERT_EQ(chmod(base.c_str(), 0644), 0);  // written to since it was made

    auto again = make_vm();
    ASSERT_EQ(again->initialize(), 0);
    ASSERT_EQ(again->register_vm(), 0);
    size_t launches = launcher.launches.size();
    std::string out = logged([&] { EXPECT_EQ(again->start(), 0); });
    EXPECT_TRUE(has(out, "is not usable (writable); making it again.")) << out;
    // One conversion made the base and the second replaced it before the launch; the new one must
    // be read-only again, mode 0400.
    EXPECT_EQ(runner.count(" convert "), 2u);
    EXPECT_EQ(launcher.launches.size(), launches + 1);
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // One that cannot be made again is not booted.
    again->deregister_vm(false);
    auto third = make_vm();
    ASSERT_EQ(third->initialize(), 0);
    ASSERT_EQ(third->create_vm(), 0);
    ASSERT_EQ(chmod(base.c_str(), 0644), 0);
    // The replacement now fails as well. The count of launches must not move, since an overlay on
    // a doubtful base would show the guest a broken disk.
    runner.fail_word = " convert ";
    launches = launcher.launches.size();
    out = logged([&] { EXPECT_NE(make_vm()->start(), 0); });
    EXPECT_EQ(launcher.launches.size(), launches);
    EXPECT_TRUE(has(out, "VM failed to start.")) << out;
}

TEST_F(QemuVm, TheCleanUpWaitsForQemuToBeGoneNotAFixedTime) {
    bring_up(*vm);
    pid_t pid = vm->vm_pid;
    // Drops the sleeps recorded while the machine came up, so that the longest one measured below
    // belongs to the clean-up.
    clock.forget_sleeps();
    vm->cleanup();
    EXPECT_FALSE(launcher.machine.running());
    char state = testfiles::proc_state(pid);
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
    EXPECT_FALSE(testfiles::exists(folder()));
    // A clean-up that slept for a fixed time would show up as one long sleep; waiting for the
    // process itself needs none of a second or more.
    EXPECT_LT(clock.longest_sleep(), 1.0);
}

TEST_F(QemuVm, CpuCapByDutyCycleKeepsAClientPauseApart) {
    bring_up(*vm);
    pid_t pid = vm->vm_pid;
    std::string out = logged([&] { EXPECT_EQ(vm->set_cpu_usage(30), 0); });
    EXPECT_TRUE(has(out, "SIGSTOP/SIGCONT duty cycle")) << out;
    // Samples the process every 2 ms and reports whether it was ever found in state 'T', stopped
    // by a signal. It uses the real clock, because the signals act on a real process.
    auto seen_stopped = [&](double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (testfiles::proc_state(pid) == 'T') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    EXPECT_TRUE(seen_stopped(1.0));
    ASSERT_EQ(vm->pause().code, 0);  // the client's suspend: the cycle leaves the process alone
    // Gives the running cycle time to wind down, so that a last stop still in progress is not
    // taken for a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(seen_stopped(0.4));
    EXPECT_TRUE(vm->suspended);
    // The cap was not lifted by the pause: once the client resumes, the cycle must start again by
    // itself, without another set_cpu_usage.
    ASSERT_EQ(vm->resume().code, 0);
    EXPECT_TRUE(seen_stopped(1.0));
    // A cap of 100 % needs no stopping, so the cycle has to end and leave the process running.
    ASSERT_EQ(vm->set_cpu_usage(100), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(seen_stopped(0.4));
}

}  // namespace

namespace {

TEST(SpawnLauncher, AMachineThatEndsBeforeItIsReadyFailedAndInheritsNothingOfOurs) {
    testfiles::TempDir d{"qemu_launcher"};
    const std::string log = d.path() + "/qemu.log", ready = d.path() + "/qemu.pid";
    // A descriptor left inheritable, as a careless parent may hand one to vmherd.
    int leaked = open((d.path() + "/leaked-marker").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);
    qemu::SPAWN_LAUNCHER launcher;
    // "ls" plays the machine and lists its own open descriptors into the log, which shows exactly
    // what a launched process inherits.
    Command fds("ls");
    fds.args({"-l", "/proc/self/fd/"});
    RUN_RESULT r = launcher.launch(fds, log, ready, 60);
    close(leaked);
    EXPECT_EQ(r.outcome, RUN_OUTCOME::EXITED);
    EXPECT_NE(r.exit_status, 0) << "gone without its pid file: not started";
    const std::string listing = slurp(log);
    // Standard input is /dev/null, so the machine cannot read from the terminal or pipe that
    // vmherd itself was given.
    EXPECT_TRUE(has(listing, "0 -> /dev/null")) << listing;
    EXPECT_FALSE(has(listing, "leaked-marker")) << listing;

    Command fails("false");
    r = launcher.launch(fails, log, ready, 60);
    EXPECT_EQ(r.outcome, RUN_OUTCOME::EXITED);
    // The program's own exit status is passed on, so a caller can tell a failure of the program
    // from a time-out.
    EXPECT_EQ(r.exit_status, 1);
}

// The launcher's time-out runs on its clock: moved past it while the machine has
// not said it is ready, the machine is killed; real time alone would let it end first.
TEST(SpawnLauncher, AMachineNeverReadyIsKilledAtTheTimeOut) {
    testfiles::TempDir d{"qemu_launcher"};
    const std::string log = d.path() + "/qemu.log", ready = d.path() + "/qemu.pid";
    const std::string started = d.path() + "/started";
    ORVEX_MANUAL_CLOCK clock;
    qemu::SPAWN_LAUNCHER launcher(clock);
    // Lets the mover thread finish when launch returns before the shell has written its file;
    // without it the join below could wait for ever.
    std::atomic<bool> over{false};
    std::thread mover([&] {
        while (!over && slurp(started).find('\n') == std::string::npos) usleep(5000);
        // One second past the limit of 60 given to launch. It comes after the pid is in the file,
        // so that there is a real process to kill.
        clock.advance(61);
    });
    Command never("sh");
    // The shell writes its pid and then becomes "sleep" through exec, which keeps the pid: the
    // number in the file is that of the process the launcher has to kill.
    never.arg("-c").value("echo $$ > '" + started + "'; exec sleep 30");
    RUN_RESULT r = launcher.launch(never, log, ready, 60);
    over = true;
    mover.join();
    EXPECT_EQ(r.outcome, RUN_OUTCOME::TIMED_OUT);
    pid_t pid = atoi(slurp(started).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testfiles::alive(pid)) << "killed and reaped";
}

}  // namespace
