// SPDX-License-Identifier: Apache-2.0
// The stand-in's machine process: power control, the guest scenario, snapshots, statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "sim/test_vboxmanage_util.h"

using vbmtest::alive;
using vbmtest::eventually;
using vbmtest::exists;
using vbmtest::Home;
using vbmtest::proc_state;
using vbmtest::Result;
using vbmtest::slurp;
using vbmtest::spit;

namespace {

// Starts machines whose guest follows a small text scenario, and watches them from outside through
// the shared folder, the machine's log, /proc, loopback sockets and later tool calls. A scenario
// line such as "write mark1 one" leaves a file that serves as a signal, so tests wait for that
// file before they act. Guest time runs 20 times faster than real time, except in the CPU test,
// which sets the scale to 1; the sleeps in the scenarios are chosen to leave room for the commands
// in between. The three helpers at the top measure CPU time, find a port and read from one.
double proc_cpu_seconds(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are counted from the last parenthesis.
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    // Skipping the parenthesis and the space puts the stream at the third field, which is why the
    // loop below starts counting at 3.
    std::istringstream in(s.substr(p + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
        // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks a second,
        // 150 and 50 add up to 2.0 seconds.
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Binds to port 0 on loopback, so that the system picks an unused port, and asks the socket which
// one it got. Returns 0 on failure, so callers must test for that before using the number.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return 0;
    }
    // The socket must be closed before the number is handed out, or the machine process could not
    // listen on that port.
    close(fd);
    return ntohs(sa.sin_port);
}

// Connects to the loopback port and returns what the peer sends until it closes.
std::string fetch(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    } else {
        // Keeps a failed connection apart from a peer that accepts and closes without sending,
        // which gives an empty string. The tests rely on that difference.
        got = "<refused>";
    }
    close(fd);
    return got;
}

}  // namespace

TEST(VBoxManagePower, ForwardedPortsListenWhileRunning) {
    Home h;
    h.make_vm("m", "sleep 100000\n");
    int port = free_port(), rdp = free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(h.run({"modifyvm", "m", "--natpf1", ",tcp,127.0.0.1," + std::to_string(port) + ",,80"}).status, 0);
    ASSERT_EQ(h.run({"modifyvm", "m", "--vrde", "on", "--vrdeport", std::to_string(rdp), "--vrdeaddress",
                     "127.0.0.1"})
                  .status,
              0);
    EXPECT_EQ(fetch(port), "<refused>");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    std::string got;
    // The lambda stores each answer in got, so a failure message shows the last thing that was
    // received.
    ASSERT_TRUE(eventually([&] { return (got = fetch(port)).find("guest port 80\n") != std::string::npos; })) << got;
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    // An empty answer means that the remote display port accepted the connection and closed it
    // without data; a port with no listener would give "<refused>".
    EXPECT_EQ(fetch(rdp), "");
    EXPECT_NE(h.vm_log("m").find("NAT: set redirect TCP host port " + std::to_string(port) + " => guest port 80\n"),
              std::string::npos);
    ASSERT_EQ(h.run({"controlvm", "m", "poweroff"}).status, 0);
    EXPECT_EQ(fetch(port), "<refused>");
}

TEST(VBoxManagePower, LifecycleCreateStartPauseSnapshotPoweroffRestoreStartDelete) {
    Home h;
    // Scaled clock 20x: "sleep 2" is 0.1 s of real time.
    h.make_vm("m", "progress 0.1\nsleep 2\nprogress 0.5\nwrite mark1 one\nsleep 40\nwrite mark2 two\nsleep 1000\n");
    // Walks one machine through its whole life, so the later steps depend on the earlier ones. The
    // scenario's marker files show how far the guest has come.
    Result s = h.run({"startvm", "m", "--type", "headless"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "Waiting for VM \"m\" to power on...\nVM \"m\" has been successfully started.\n");
    EXPECT_EQ(h.state("m"), "running");
    pid_t pid = h.vm_pid("m");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(h.run({"list", "runningvms"}).out.find("\"m\" {"), 0u);

    // A started machine is locked for configuration and unregistration.
    Result locked = h.run({"modifyvm", "m", "--memory", "64"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("is already locked for a session (or being unlocked)"), std::string::npos);
    EXPECT_NE(locked.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);
    EXPECT_EQ(h.run({"unregistervm", "m"}).status, 1);
    EXPECT_EQ(h.run({"startvm", "m"}).status, 1);

    // Waiting for mark1 places the snapshot inside the 40-second sleep, which is 2 seconds of real
    // time: after mark1 and before mark2.
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/mark1"); }));
    Result p = h.run({"controlvm", "m", "pause"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_EQ(h.state("m"), "paused");
    // T is the state that /proc shows for a stopped process, so pausing really halts the machine
    // process and does not merely change a label.
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
    EXPECT_EQ(h.run({"controlvm", "m", "pause"}).status, 1);

    Result t = h.run({"snapshot", "m", "take", "orvex_60"});
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.out.rfind("Snapshot taken. UUID: ", 0), 0u);
    EXPECT_EQ(t.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    EXPECT_EQ(h.run({"controlvm", "m", "resume"}).status, 0);
    EXPECT_EQ(h.state("m"), "running");
    EXPECT_NE(proc_state(pid), 'T');

    Result off = h.run({"controlvm", "m", "poweroff"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "");
    EXPECT_NE(off.err.find("100%"), std::string::npos);
    EXPECT_EQ(h.state("m"), "poweroff");
    EXPECT_FALSE(alive(pid));
    // The machine was powered off within the 40-second sleep, so the file that follows it must not
    // exist yet. Otherwise its later appearance would prove nothing about the restored run.
    EXPECT_FALSE(exists(h.slot + "/shared/mark2"));
    Result notrun = h.run({"controlvm", "m", "pause"});
    EXPECT_EQ(notrun.status, 1);
    EXPECT_EQ(notrun.err, "VBoxManage: error: Machine 'm' is not currently running.\n");

    Result rs = h.run({"snapshot", "m", "restorecurrent"});
    ASSERT_EQ(rs.status, 0);
    EXPECT_EQ(rs.out.rfind("Restoring snapshot 'orvex_60' (", 0), 0u);
    // The snapshot was taken of a live machine, so restoring it gives "saved", from which the next
    // start resumes. A snapshot taken while powered off restores to "poweroff" instead.
    EXPECT_EQ(h.state("m"), "saved");

    // The restored machine continues after mark1: mark2 appears, progress stays 0.5.
    spit(h.slot + "/shared/progress", "x\n");
    ASSERT_EQ(h.run({"startvm", "m", "--type", "headless"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/mark2"); }));
    // The x written above has survived, so the "progress 0.5" line before the snapshot was not run
    // a second time.
    EXPECT_EQ(slurp(h.slot + "/shared/progress"), "x\n");
    // The second start moves the earlier log aside as VBox.log.1 and does not append to it.
    EXPECT_TRUE(exists(h.slot + "/m/Logs/VBox.log.1"));
    pid_t pid2 = h.vm_pid("m");
    EXPECT_NE(pid2, pid);
    ASSERT_EQ(h.run({"controlvm", "m", "poweroff"}).status, 0);
    EXPECT_FALSE(alive(pid2));

    ASSERT_EQ(h.run({"storagectl", "m", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    ASSERT_EQ(h.run({"unregistervm", "m", "--delete"}).status, 0);
    EXPECT_FALSE(exists(h.slot + "/m"));
    EXPECT_TRUE(exists(h.slot + "/m.vdi"));  // detached first, so kept
}

TEST(VBoxManagePower, GuestWritesSignalFilesAndLogLines) {
    Home h;
    // The two "file" lines come first because they rename the signal files that later lines write:
    // completion becomes done.txt and progress becomes frac. The backslash and n in the upload
    // line reach the guest as two characters and become a line break in the file.
    h.make_vm("m",
              "# a comment\n"
              "file completion done.txt\n"
              "file progress frac\n"
              "heartbeat every 1\n"
              "log job started 50% done\n"
              "progress 0.25\n"
              "trickle trick_a <x>1</x>\n"
              "upload result.dat payload\\nline2\n"
              "tempexit 3600 notice come back later\n"
              "complete 3 all done\n"
              "oom\n"
              "sleep 1000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    std::string sh = h.slot + "/shared/";
    // The completion file is written after the other signal files, so waiting for it covers them
    // too.
    ASSERT_TRUE(eventually([&] { return exists(sh + "done.txt"); }));
    EXPECT_EQ(slurp(sh + "frac"), "0.25\n");
    EXPECT_EQ(slurp(sh + "trick_a"), "<x>1</x>");
    EXPECT_EQ(slurp(sh + "result.dat"), "payload\nline2");
    // The file has three lines: the delay of 3600, a 1 because the scenario says "notice", and the
    // message. The completion file below is laid out the same way, with 0 where no notice was
    // asked for.
    EXPECT_EQ(slurp(sh + "temporary_exit"), "3600\n1\ncome back later\n");
    EXPECT_EQ(slurp(sh + "done.txt"), "3\n0\nall done\n");
    EXPECT_TRUE(exists(sh + "heartbeat"));
    // The oom line follows the completion line in the scenario, so seeing done.txt does not yet
    // mean that this entry is in the log.
    ASSERT_TRUE(eventually([&] { return h.vm_log("m").find("EXIT_OUT_OF_MEMORY") != std::string::npos; }));
    std::string log = h.vm_log("m");
    EXPECT_NE(log.find(" VMMDev: Guest Log: job started 50% done\n"), std::string::npos);
    EXPECT_NE(log.find("Process ID: " + std::to_string(h.vm_pid("m")) + "\n"), std::string::npos);

    // Every line has an HH:MM:SS.ffffff stamp; guest lines' stamps strictly increase.
    std::istringstream in(log);
    std::string line, last;
    while (std::getline(in, line)) {
        // The stamp takes 15 characters, as in 00:00:01.123456, and the space after it is the
        // sixteenth; line[15] below is in range because of this check.
        ASSERT_GE(line.size(), 16u);
        int hh, mm, ss, us;
        ASSERT_EQ(sscanf(line.c_str(), "%d:%d:%d.%d ", &hh, &mm, &ss, &us), 4) << line;
        EXPECT_EQ(line[15], ' ');
        if (line.find("Guest Log:") != std::string::npos) {
            // The stamps have a fixed width, so comparing them as text gives the order in time.
            // last starts empty, and the first guest line therefore passes.
            EXPECT_GT(line.substr(0, 15), last);
            last = line.substr(0, 15);
        }
    }

    // The heartbeat keeps being renewed.
    struct stat st1, st2;
    ASSERT_EQ(stat((sh + "heartbeat").c_str(), &st1), 0);
    ASSERT_TRUE(eventually([&] {
        // Seconds alone would be too coarse: one guest second is 0.05 seconds of real time, so two
        // beats often fall within the same second.
        return stat((sh + "heartbeat").c_str(), &st2) == 0 &&
               (st2.st_mtim.tv_sec != st1.st_mtim.tv_sec || st2.st_mtim.tv_nsec != st1.st_mtim.tv_nsec);
    }));
}

TEST(VBoxManagePower, HeartbeatStopsAndOddScenariosDoNotHang) {
    Home h;
    // The odd lines, such as a sleep of nan, a negative sleep and an unknown verb, must not hold
    // the guest up. The file "stopped" near the end shows that it got past them.
    h.make_vm("m", "heartbeat every 1\nsleep 2\nheartbeat stop\nsleep nan\nbusy nan\nsleep -3\nbogus verb\n"
                   "vboxlog raw line\nwrite ../escaped x\nwrite /tmp/escaped x\nlog two\\nlines\n"
                   "write stopped x\nsleep 100000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    std::string hb = h.slot + "/shared/heartbeat";
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/stopped"); }));
    struct stat st1, st2;
    ASSERT_EQ(stat(hb.c_str(), &st1), 0);
    // A heartbeat of one per guest second would have renewed the file about six times in this
    // wait, so an unchanged time stamp means that it has stopped.
    vbmtest::real_wait(0.3);  // 6 guest seconds
    ASSERT_EQ(stat(hb.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
    std::string log = h.vm_log("m");
    EXPECT_NE(log.find(" VMMDev: Guest Log: guest: unknown command 'bogus'\n"), std::string::npos);
    EXPECT_NE(log.find(" raw line\n"), std::string::npos);
    // A line break inside the logged text makes two log entries, and the second gets a stamp and
    // prefix of its own.
    EXPECT_NE(log.find(" VMMDev: Guest Log: two\n"), std::string::npos);
    EXPECT_NE(log.find(" VMMDev: Guest Log: lines\n"), std::string::npos);
    // A path that leads out of the shared folder is refused with a log line, and the guest carries
    // on with the next command.
    EXPECT_NE(log.find("guest: cannot write shared/../escaped"), std::string::npos);
    EXPECT_FALSE(exists(h.slot + "/escaped"));
    EXPECT_EQ(h.state("m"), "running");
}

TEST(VBoxManagePower, RampMovesProgressAndResumesWithinTheRamp) {
    Home h;
    // Going from 0.2 to 0.6 in 40 seconds with a step each 10 seconds makes four steps of 0.1:
    // 0.3, 0.4, 0.5 and 0.6.
    h.make_vm("m", "ramp 0.2 0.6 40 10\nwrite done x\nsleep 1000\n");  // 2 s real, a step each 0.5 s
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    std::string prog = h.slot + "/shared/progress";
    ASSERT_TRUE(eventually([&] { return slurp(prog) == "0.3\n"; }));
    // Saved mid-ramp, the restarted guest goes on from there, not from 0.2.
    ASSERT_EQ(h.run({"controlvm", "m", "savestate"}).status, 0);
    // Emptying the file means that whatever appears in it next was written by the restarted guest
    // and is not left over from the first run.
    spit(prog, "");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_TRUE(eventually([&] { return !slurp(prog).empty(); }));
    EXPECT_NE(slurp(prog), "0.2\n");
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/done"); }));
    EXPECT_EQ(slurp(prog), "0.6\n");
}

TEST(VBoxManagePower, GuestEndsDecideTheState) {
    // Pairs a guest scenario with the state it must leave behind. Running off the end of the
    // scenario counts as a normal power-off, while a crash leaves "aborted".
    struct Case {
        const char* scenario;
        const char* state;
    } cases[] = {
        {"log bye\npoweroff\nsleep 1000\n", "poweroff"},
        {"log bye\n", "poweroff"},  // end of the scenario
        {"crash\n", "aborted"},
    };
    for (const auto& c : cases) {
        Home h;
        h.make_vm("m", c.scenario);
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        pid_t pid = h.vm_pid("m");
        EXPECT_TRUE(eventually([&] { return h.state("m") == c.state; })) << c.scenario << h.state("m");
        // The state is written as the machine process ends, a moment before it is gone.
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.scenario;
    }
}

TEST(VBoxManagePower, KilledMachineProcessLeavesAborted) {
    Home h;
    h.make_vm("m", "sleep 1000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    pid_t pid = h.vm_pid("m");
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the machine process has no chance to record how it ended;
    // "aborted" has to be concluded from the process being gone.
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return h.state("m") == "aborted"; }));
    // An aborted machine is not stuck: it can be started again without any repair in between.
    EXPECT_EQ(h.run({"startvm", "m"}).status, 0);
    EXPECT_EQ(h.state("m"), "running");
}

TEST(VBoxManagePower, GuestTimeStandsStillWhilePaused) {
    Home h;
    h.make_vm("m", "sleep 20\nwrite after x\nsleep 1000\n");  // 1 s of real time
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_EQ(h.run({"controlvm", "m", "pause"}).status, 0);
    // Longer than the one real second that the sleep takes. If guest time ran on during the pause,
    // the file would be there soon after the resume.
    vbmtest::real_wait(1.5);
    ASSERT_EQ(h.run({"controlvm", "m", "resume"}).status, 0);
    vbmtest::real_wait(0.2);
    EXPECT_FALSE(exists(h.slot + "/shared/after"));
    // Most of the sleep is still to come after the resume, so the wait needs a limit well above
    // one second.
    EXPECT_TRUE(eventually([&] { return exists(h.slot + "/shared/after"); }, 5));
}

TEST(VBoxManagePower, AwaitHoldsTheGuestUntilTheHostLeavesTheFile) {
    Home h;
    h.make_vm("m", "write before x\nawait go\nwrite after x\nsleep 1000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/before"); }));
    // The guest has passed "before" and now stands at the await line; nothing moves it on until
    // the file "go" is created below.
    EXPECT_FALSE(exists(h.slot + "/shared/after"));
    spit(h.slot + "/shared/go", "");
    EXPECT_TRUE(eventually([&] { return exists(h.slot + "/shared/after"); }));
}

TEST(VBoxManagePower, SavestateKeepsThePosition) {
    Home h;
    h.make_vm("m", "write a 1\nsleep 30\nwrite b 2\nsleep 1000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/a"); }));
    pid_t pid = h.vm_pid("m");
    Result s = h.run({"controlvm", "m", "savestate"});
    ASSERT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(h.state("m"), "saved");
    EXPECT_FALSE(alive(pid));
    // The state must be saved within the 30-second sleep, 1.5 seconds of real time. If b were
    // already there, the check after the restart would pass without showing anything.
    ASSERT_FALSE(exists(h.slot + "/shared/b"));
    // Removing a turns it into a detector: it would come back if the guest began again at the
    // first line.
    unlink((h.slot + "/shared/a").c_str());
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/b"); }));
    EXPECT_FALSE(exists(h.slot + "/shared/a"));  // not run again from the top
}

TEST(VBoxManagePower, MachineProcessEndsWhenStateFolderOrSettingsFileGoes) {
    struct Case {
        const char* name;
        // A plain function pointer is enough here, because the lambdas in the table capture
        // nothing and get the Home as an argument.
        void (*remove)(const Home& h);
    };
    const Case cases[] = {
        {"state folder", [](const Home& h) { ASSERT_EQ(rename(h.sim().c_str(), (h.home + "/gone").c_str()), 0); }},
        {"settings file", [](const Home& h) { ASSERT_EQ(unlink((h.slot + "/m/m.vbox").c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        // 100000 guest seconds are about 83 minutes of real time, so a process that ends within
        // the 5-second wait did not simply reach the end of its scenario.
        h.make_vm("m", "sleep 100000\n");
        ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
        pid_t pid = h.vm_pid("m");
        ASSERT_TRUE(alive(pid));
        std::string svc = slurp(h.home + "/VBoxSVC.log");
        EXPECT_NE(svc.find("VM process " + std::to_string(pid) + " started"), std::string::npos) << svc;
        // An ASSERT inside the lambda leaves just the lambda; this wrapper passes the failure on,
        // so that the test stops when the removal did not work.
        ASSERT_NO_FATAL_FAILURE(c.remove(h));
        EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5));
    }
}

TEST(VBoxManagePower, BusyBurnsRealCpuWithinTheCap) {
    Home h;
    // At the usual scale guest time and real time differ, and the CPU amounts below are measured
    // in real seconds.
    h.env["ORVEX_TEST_CLOCK_SCALE"] = "1";
    h.make_vm("m", "busy 1\nsleep 100000\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    pid_t pid = h.vm_pid("m");
    // It burns real CPU: as fast as a loaded host lets it, so the wait is for the amount.
    double c0 = proc_cpu_seconds(pid);
    EXPECT_TRUE(eventually([&] { return proc_cpu_seconds(pid) - c0 > 0.2; }));
    ASSERT_EQ(h.run({"controlvm", "m", "cpuexecutioncap", "20"}).status, 0);
    EXPECT_EQ(h.info("m", "cpuexecutioncap"), "20");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the machine rereads its limits
    // The baseline is taken anew after the pause, so CPU time used before the cap took effect is
    // not counted.
    c0 = proc_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double capped = proc_cpu_seconds(pid) - c0;
    // A cap of 20 percent allows about 0.2 seconds of CPU time in one second. The upper bound
    // leaves room for timing noise, and the lower one shows that the machine is slowed and not
    // stopped.
    EXPECT_LT(capped, 0.45);
    EXPECT_GT(capped, 0.02);
    EXPECT_EQ(h.run({"controlvm", "m", "cpuexecutioncap", "0"}).status, 1);
}

TEST(VBoxManagePower, FloppyEchoReadsTheGuestSide) {
    Home h;
    h.make_vm("m", "floppy-echo ctx.txt 100\nsleep 1000\n", true);
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    // Host side: text in the first area, control byte 28670 set.
    std::string img(28672, '\0');
    std::string msg = "ORVEX_USERID=42\nORVEX_HOSTID=7\n";
    img.replace(0, msg.size(), msg);
    img[28670] = 1;
    spit(h.slot + "/floppy.img", img);
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/ctx.txt"); }));
    EXPECT_EQ(slurp(h.slot + "/shared/ctx.txt"), msg);
    std::string back = slurp(h.slot + "/floppy.img");
    ASSERT_EQ(back.size(), 28672u);
    // The guest clears the host's control byte once it has read the text, and sets its own at
    // 28671 to show that an answer is waiting in the second area.
    EXPECT_EQ(back[28670], 0);
    EXPECT_EQ(back[28671], 1);
    EXPECT_EQ(back.substr(14335, msg.size()), msg);
    // A zero byte right after the echoed text marks where it ends within the larger area.
    EXPECT_EQ(back[14335 + msg.size()], 0);
}

TEST(VBoxManagePower, SnapshotTreeListingAndDeletion) {
    Home h;
    h.make_vm("m", "sleep 1000\n");
    Result none = h.run({"snapshot", "m", "list"});
    EXPECT_EQ(none.status, 1);
    // Having no snapshots is reported on stdout with status 1 and an empty stderr, so a caller
    // cannot rely on stderr to explain this failure.
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(h.run({"snapshot", "m", "restorecurrent"}).out, "This machine does not have any snapshots\n");

    std::vector<std::string> uuids;
    for (const char* n : {"orvex_1", "orvex_2", "orvex_3"}) {
        Result t = h.run({"snapshot", "m", "take", n, "--description", std::string("d ") + n});
        ASSERT_EQ(t.status, 0);
        // Cuts the 36 characters of the UUID out of the reply. They are kept in the order of
        // creation, so uuids[1] belongs to orvex_2.
        uuids.push_back(t.out.substr(strlen("Snapshot taken. UUID: "), 36));
    }
    Result l = h.run({"snapshot", "m", "list"});
    ASSERT_EQ(l.status, 0);
    // A new snapshot becomes the child of the current one, so three in a row form a chain,
    // indented by three more spaces per level. The star marks the current snapshot.
    EXPECT_EQ(l.out, "   Name: orvex_1 (UUID: " + uuids[0] + ")\n   Description: d orvex_1\n" +
                         "      Name: orvex_2 (UUID: " + uuids[1] + ")\n      Description: d orvex_2\n" +
                         "         Name: orvex_3 (UUID: " + uuids[2] + ") *\n         Description: d orvex_3\n");
    Result mr = h.run({"snapshot", "m", "list", "--machinereadable"});
    // The key spells out the path through the tree: the root has no suffix, its first child has
    // -1, and that child's first child has -1-1.
    EXPECT_NE(mr.out.find("SnapshotName-1-1=\"orvex_3\"\n"), std::string::npos) << mr.out;
    EXPECT_NE(mr.out.find("CurrentSnapshotNode=\"SnapshotName-1-1\"\n"), std::string::npos);
    EXPECT_NE(mr.out.find("CurrentSnapshotUUID=\"" + uuids[2] + "\"\n"), std::string::npos);

    // The medium names the machine and its snapshots.
    Result hd = h.run({"showhdinfo", h.slot + "/m.vdi"});
    EXPECT_NE(hd.out.find(" [orvex_1 (UUID: " + uuids[0] + ")]"), std::string::npos);

    Result d = h.run({"snapshot", "m", "delete", uuids[1]});
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "Deleting snapshot 'orvex_2' (" + uuids[1] + ")\n");
    l = h.run({"snapshot", "m", "list"});
    // Deleting the middle snapshot moves its child up a level: orvex_3 now hangs under orvex_1 and
    // is still the current one.
    EXPECT_EQ(l.out, "   Name: orvex_1 (UUID: " + uuids[0] + ")\n   Description: d orvex_1\n" +
                         "      Name: orvex_3 (UUID: " + uuids[2] + ") *\n      Description: d orvex_3\n");
    Result bad = h.run({"snapshot", "m", "delete", uuids[1]});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    // An offline snapshot restores to "poweroff".
    EXPECT_EQ(h.run({"snapshot", "m", "restore", "orvex_1"}).status, 0);
    EXPECT_EQ(h.state("m"), "poweroff");
    // Restoring also moves the star, so the next snapshot taken would become a child of orvex_1.
    // The later snapshot is not needed for this.
    EXPECT_NE(h.run({"snapshot", "m", "list"}).out.find("orvex_1 (UUID: " + uuids[0] + ") *"), std::string::npos);
}

TEST(VBoxManagePower, StatisticsCountGuestTrafficWhileConnected) {
    Home h;
    // The two numbers are bytes sent and received. The 40-second sleep between the net lines, 2
    // seconds of real time, is the window for unplugging the cable.
    h.make_vm("m", "net 1000 234\nwrite n1 x\nsleep 40\nnet 5 5\nwrite n2 x\nsleep 1000\n");
    std::string pat = "/Devices/*/TransmitBytes";
    Result off = h.run({"debugvm", "m", "statistics", "--pattern", pat});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "VBoxManage: error: Machine 'm' is not currently running.\n");
    ASSERT_EQ(h.run({"startvm", "m"}).status, 0);
    // n1 is written after the first net line, so by now that traffic has been counted with the
    // cable connected.
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/n1"); }));
    ASSERT_EQ(h.run({"controlvm", "m", "setlinkstate1", "off"}).status, 0);
    EXPECT_EQ(h.info("m", "cableconnected1"), "off");
    ASSERT_TRUE(eventually([&] { return exists(h.slot + "/shared/n2"); }));
    Result tx = h.run({"debugvm", "m", "statistics", "--pattern", pat});
    ASSERT_EQ(tx.status, 0);
    // The total is still 1000 and not 1005, because the second net line ran while the link was
    // off. For the same reason the received count below is 234 and not 239.
    EXPECT_EQ(tx.out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
                      "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
                      "</Statistics>\n");
    Result rx = h.run({"debugvm", "m", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_NE(rx.out.find("<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>"),
              std::string::npos);
}
