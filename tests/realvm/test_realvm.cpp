// SPDX-License-Identifier: Apache-2.0
// Whole jobs in a real QEMU machine booting the real guest image (built once per
// test run by scripts/guest-image.sh), under the client stand-in. The guest runs
// in real time; vmherd's clock runs ten times faster.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <tuple>
#include <thread>

#include "process.h"
#include "e2e/e2e_fixture.h"
#include "util.h"

using namespace e2e;
using clientsim::Action;
using clientsim::Outcome;
using clientsim::ScriptStep;

namespace {

class RealVm : public E2E {
protected:
    double scale() const override { return 10; }

    void SetUp() override {
        E2E::SetUp();
        // Bases go to this test's folder, not the user's cache.
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        std::string image = std::string(GUEST_IMAGE_DIR) + "/vm_image.vdi";
        ASSERT_TRUE(exists(image)) << "no guest image; scripts/guest-image.sh " << GUEST_IMAGE_DIR;
        std::filesystem::copy_file(image, job_dir + "/vm_image.vdi");
    }

    // A job that runs `script` in the guest (through the share's job.sh).
    void qemu_job(const std::string& script, JobSpec j = {}) {
        // The job is taken by value and its extra text is appended to, so elements a test has set
        // already stay in the job file.
        j.extra += "  <hypervisor>qemu</hypervisor>\n  <copy_to_shared>job.sh</copy_to_shared>\n";
        job(j);
        spit(job_dir + "/job.sh", script);
    }

    void TearDown() override {
        unsetenv("XDG_CACHE_HOME");
        E2E::TearDown();
    }
    std::vector<std::string> bases() const {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root + "/cache/vmherd/bases", ec))
            if (e.path().extension() == ".qcow2") v.push_back(e.path().string());
        return v;
    }

    // QEMU processes started for this slot.
    std::vector<pid_t> qemu_processes() const {
        std::vector<pid_t> v;
        // The environment ties a process to this test's home; the command line must then name both
        // a QEMU binary and this slot, which leaves out the driver and its helpers.
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find("qemu-system") != std::string::npos && cmd.find(slot) != std::string::npos) v.push_back(p);
        }
        return v;
    }
    std::string machine_folder() const {
        // With the error code a slot that is already gone gives an empty walk instead of an
        // exception, and the result is the empty string the tests expect after cleanup.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(slot, ec))
            if (e.path().filename().string().rfind("orvex_", 0) == 0 && e.is_directory()) return e.path().string();
        return "";
    }
    // The guest's lines in stderr.txt that begin with `prefix`, without the prefix.
    std::vector<std::string> guest_lines(const std::string& text, const std::string& prefix) const {
        std::vector<std::string> v;
        std::string key = "Guest Log: " + prefix;
        for (const auto& l : lines_of(text)) {
            // The key is searched for inside the line because the driver's time stamp comes first.
            // With the prefix "step ", a line ending in "Guest Log: step 2 9.31" yields "2 9.31".
            size_t at = l.find(key);
            if (at != std::string::npos) v.push_back(l.substr(at + key.size()));
        }
        return v;
    }
    // Finds the pid by exact text, so it depends on the order of run, event and pid in the start
    // event. It returns 0 when that run has no such event, and callers must check for it: kill
    // with pid 0 would signal the test's own process group.
    pid_t driver_pid(const std::string& events_file, int run) const {
        std::string want = "\"run\":" + std::to_string(run) + ",\"event\":\"start\",\"pid\":";
        std::string ev = slurp(events_file);
        size_t at = ev.find(want);
        return at == std::string::npos ? 0 : atoi(ev.c_str() + at + want.size());
    }
};

// Two network namespaces of our own joined by a veth pair: "inside" holds the
// task (its loopback is the host's loopback of the test), "outside" stands for the
// world. Nothing of the test leaves them.
class NetnsPair {
public:
    NetnsPair() {
        std::string tag = std::to_string(getpid() % 100000);
        inside = "vmhq" + tag + "i";
        outside = "vmhq" + tag + "o";
        const std::string a = "vq" + tag + "a", b = "vq" + tag + "b";
        ok = ip({"netns", "add", inside}) && ip({"netns", "add", outside}) &&
             ip({"link", "add", a, "type", "veth", "peer", "name", b}) &&
             ip({"link", "set", a, "netns", inside}) && ip({"link", "set", b, "netns", outside});
        for (const auto& [ns, dev, v4, v6] :
             {std::tuple{inside, a, "10.213.7.1/24", "fd00:213:7::1/64"}, {outside, b, "10.213.7.2/24", "fd00:213:7::2/64"}}) {
            ok = ok && ip({"-n", ns, "link", "set", "lo", "up"}) && ip({"-n", ns, "addr", "add", v4, "dev", dev}) &&
                 ip({"-n", ns, "addr", "add", v6, "dev", dev, "nodad"}) && ip({"-n", ns, "link", "set", dev, "up"});
        }
        ok = ok && ip({"-n", inside, "route", "add", "default", "via", "10.213.7.2"}) &&
             ip({"-n", inside, "-6", "route", "add", "default", "via", "fd00:213:7::2"});
    }
    ~NetnsPair() {
        (void)ip({"netns", "del", inside});
        (void)ip({"netns", "del", outside});
    }
    static bool ip(std::vector<std::string> args) {
        Command c("ip");
        for (const auto& a : args) c.arg(a);
        CommandResult r;
        return run_command(c, 30, r) == 0 && WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
    }
    // A socket made inside namespace `ns` (a thread of ours enters it for that).
    static int socket_in(const std::string& ns, const std::function<int()>& make) {
        int fd = -1;
        std::thread t([&] {
            UNIQUE_FD nsfd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
            if (nsfd.get() >= 0 && setns(nsfd.get(), CLONE_NEWNET) == 0) fd = make();
        });
        t.join();
        return fd;
    }
    static int listener(const std::string& ns, const std::string& addr, int port) {
        return socket_in(ns, [&] {
            bool v6 = addr.find(':') != std::string::npos;
            int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_storage ss{};
            socklen_t len;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(static_cast<uint16_t>(port));
                inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_port = htons(static_cast<uint16_t>(port));
                inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
                len = sizeof *a;
            }
            if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
    }
    std::string inside, outside;
    bool ok = false;
};

// Answers every connection on `fd` with `reply`; counts them.
class Responder {
public:
    Responder(int fd, std::string reply) : fd_(fd), reply_(std::move(reply)), t_([this] { serve(); }) {}
    ~Responder() {
        stop_ = true;
        t_.join();
    }
    int accepted() const { return accepted_; }

private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            UNIQUE_FD c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c.get() < 0) continue;
            accepted_++;
            (void)!write(c.get(), reply_.data(), reply_.size());
        }
    }
    UNIQUE_FD fd_;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread t_;
};

// Each step logs its number and the guest's uptime, which lets the tests compare guest time with
// the driver's actions. The long sleep at the end keeps the guest up, so the job ends through the
// completion file and not through a power-off.
const char* kCounting =
    "i=0\n"
    "while [ $i -lt STEPS ]; do\n"
    "  i=$((i + 1))\n"
    "  echo \"step $i $(cut -d' ' -f1 /proc/uptime)\"\n"
    "  echo \"0.$i\" | share-put progress\n"
    "  sleep 1\n"
    "done\n"
    "printf '0\\n1\\nall steps done\\n' | share-put completion\n"
    "sleep 600\n";

std::string counting(int steps) {
    std::string s = kCounting;
    s.replace(s.find("STEPS"), 5, std::to_string(steps));
    return s;
}

TEST_F(RealVm, AJobRunsToItsCompletion) {
    JobSpec j;
    j.progress = "progress";
    j.heartbeat = "heartbeat";
    // These are 12 real seconds on the driver's sped-up clock, while the guest writes a heartbeat
    // about once a second and needs only a few seconds more to finish.
    j.heartbeat_interval = 120;
    j.extra = "  <trickle_trigger_file>trickle</trickle_trigger_file>\n";
    // The loop reports 0.3, 0.6 and 0.9, the last of which is checked below. The three-second
    // sleep leaves 30 driver seconds between the trickle and the completion file that ends the
    // job.
    qemu_job(
        "for i in 1 2 3; do echo \"step $i\"; echo \"0.$((i * 3))\" | share-put progress;"
        " date +%s | share-put heartbeat; sleep 1; done\n"
        "echo '<note>from the guest</note>' | share-put trickle\n"
        "sleep 3\n"
        "printf '0\\n1\\nall steps done\\n' | share-put completion\n"
        "sleep 600\n",
        j);
    auto r = run(options());
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.exit_status, 0);
    const std::string l = log();
    EXPECT_TRUE(in_order(l, {"Detected: QEMU (Version: ", "Create VM.", "Successfully started VM.",
                             "Guest Log: guest: running job.sh", "Guest Log: step 1", "Guest Log: step 3",
                             "VM Completion File Detected."}));
    EXPECT_EQ(guest_lines(l, "step 2").size(), 1u);  // each guest line once
    EXPECT_NEAR(r.last_fraction_done, 0.9, 1e-9);
    auto trickles = events_of(r, "trickle");
    ASSERT_EQ(trickles.size(), 1u);
    EXPECT_TRUE(contains(trickles[0].to_json(), "from the guest"));
    const auto* fin = last_event(r, "finish");
    ASSERT_NE(fin, nullptr);
    EXPECT_TRUE(contains(fin->to_json(), "all steps done")) << fin->to_json();
    auto st = events_of(r, "status");
    ASSERT_FALSE(st.empty());
    EXPECT_GT(st.back().num("current_cpu_time"), 0);
    EXPECT_TRUE(qemu_processes().empty());
    EXPECT_EQ(machine_folder(), "");
}

TEST_F(RealVm, ThePausedGuestsClockStandsStill) {
    JobSpec j;
    j.progress = "progress";
    // Fourteen steps of a second after a boot of about 7 s last until some 21 s, so a pause from
    // 11 to 16 real seconds falls in the middle of the counting.
    qemu_job(counting(14), j);
    auto o = options();
    // Boot takes some 7 s (70 on the driver's clock); pause for 5 real seconds.
    o.script = {ScriptStep::control(110, Action::suspend), ScriptStep::control(160, Action::resume)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    const std::string l = log();
    std::vector<double> uptimes;
    for (const auto& s : guest_lines(l, "step ")) uptimes.push_back(atof(s.substr(s.find(' ') + 1).c_str()));
    // All steps must be in the log, or a lost line would look like a wide gap in guest time.
    ASSERT_EQ(uptimes.size(), 14u) << l;
    double widest = 0;
    // Had the guest's clock run on through the pause, one gap would be near 6 seconds, well over
    // the limit of 2.5.
    for (size_t i = 1; i < uptimes.size(); i++) widest = std::max(widest, uptimes[i] - uptimes[i - 1]);
    // Steps are a second of guest time apart, pause or not.
    EXPECT_LT(widest, 2.5) << l;
    EXPECT_TRUE(in_order(l, {"VM state change detected. (event = 'STOP')", "VM state change detected. (event = 'RESUME')"}));
    // ... while the host saw the gap: from the start to the last step the host's
    // clock ran the pause longer than the guest's (wherever the pause fell, boot
    // included).
    auto host_seconds = [&](const std::string& line) {
        // The date and the blank after it take 11 characters, so the time of day starts at index
        // 11: "01:02:03" gives 3723.
        int h = 0, m = 0, sec = 0;
        sscanf(line.c_str() + 11, "%d:%d:%d", &h, &m, &sec);
        return h * 3600 + m * 60 + sec;
    };
    // Minus one stands for a line not found, since 0 is a valid time at midnight.
    int started = -1, last = -1;
    for (const auto& line : lines_of(l)) {
        if (contains(line, "Successfully started VM.")) started = host_seconds(line);
        if (contains(line, "Guest Log: step 14 ")) last = host_seconds(line);
    }
    ASSERT_GE(started, 0);
    ASSERT_GE(last, 0);
    // The driver's sped-up clock may pass midnight between the two lines.
    if (last < started) last += 24 * 3600;
    EXPECT_GE((last - started) - uptimes.back(), 3) << l;
}

TEST_F(RealVm, QuitThenRestartContinuesFromTheSnapshot) {
    JobSpec j;
    j.progress = "progress";
    j.extra = "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n";
    qemu_job(counting(24), j);
    auto o = options();
    o.max_restarts = 1;
    o.max_restart_delay = 0;
    // The quit comes once the job counts: a loaded host may still be booting the guest
    // at any fixed time.
    auto r = run_requesting(o, Action::quit, [&] { return contains(log(), "Guest Log: step 2 "); });
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.runs, 2);
    const std::string l = log();
    size_t second = l.find("vmherd (7.7.26187): starting", l.find("vmherd (7.7.26187): starting") + 1);
    ASSERT_NE(second, std::string::npos);
    std::string run1 = l.substr(0, second), run2 = l.substr(second);
    EXPECT_TRUE(contains(run1, "Checkpoint completed.")) << run1;
    EXPECT_TRUE(in_order(run2, {"Restore from previously saved snapshot.", "Restore completed.",
                                "Successfully started VM."})) << run2;
    // The snapshot went into the overlay on a base made once, which stays, read-only.
    EXPECT_TRUE(contains(run1, "Made the base ")) << run1;
    EXPECT_FALSE(contains(run2, "Made the base ")) << run2;
    EXPECT_FALSE(contains(l, "converting it for this machine alone")) << l;
    auto made = bases();
    ASSERT_EQ(made.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // The guest did not boot again: its job went on counting.
    EXPECT_FALSE(contains(run2, "Guest Log: guest: running job.sh")) << run2;
    auto steps1 = guest_lines(run1, "step "), steps2 = guest_lines(run2, "step ");
    ASSERT_FALSE(steps1.empty());
    ASSERT_FALSE(steps2.empty()) << run2;
    int last1 = atoi(steps1.back().c_str()), first2 = atoi(steps2.front().c_str());
    EXPECT_GT(first2, 1);
    EXPECT_LE(first2, last1 + 1);
    EXPECT_EQ(atoi(steps2.back().c_str()), 24);
    EXPECT_TRUE(qemu_processes().empty());
}

TEST_F(RealVm, AbortRemovesTheMachine) {
    // A hundred steps far outlast the abort at 11 real seconds, so the job cannot complete first.
    qemu_job(counting(100));
    auto o = options({"--hypervisor", "qemu"});
    o.script = {ScriptStep::control(110, Action::abort)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_TRUE(contains(log(), "Successfully started VM.")) << log();
    EXPECT_EQ(r.exit_files.finish_status, 194);
    EXPECT_TRUE(qemu_processes().empty());
    EXPECT_EQ(machine_folder(), "");
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
}

TEST_F(RealVm, TheGuestPowersOffByItself) {
    // This script writes no completion file and does not sleep, so the guest shuts down when it
    // ends, and that has to count as success. The second line is logged only if share-get
    // succeeded.
    qemu_job("echo 'short job'\nshare-get job.sh >/dev/null && echo 'share read'\n");
    auto r = run(options());
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.exit_status, 0);
    const std::string l = log();
    EXPECT_TRUE(in_order(l, {"Guest Log: short job", "Guest Log: share read",
                             "reason = 'guest-shutdown'", "Virtual machine exited."})) << l;
    EXPECT_FALSE(contains(l, "VM Premature Shutdown Detected."));
    EXPECT_TRUE(qemu_processes().empty());
}

// The guest's kernel tells QEMU of its panic (pvpanic), and QEMU ends the machine:
// a crash, never the guest's own power-off; the console says so too.
TEST_F(RealVm, AGuestKernelPanicIsAPrematureShutdown) {
    qemu_job("echo 'about to panic'\necho c > /proc/sysrq-trigger\n");
    auto r = run(options());
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.exit_status, 194);
    const std::string l = log();
    EXPECT_TRUE(in_order(l, {"Guest Log: about to panic", "Guest kernel panic reported by the machine. (action = 'poweroff')",
                             "reason = 'guest-panic'", "VM Premature Shutdown Detected."})) << l;
    EXPECT_TRUE(in_order(l, {"Guest Log: about to panic", "Guest kernel panic detected on the console.",
                             "VM Premature Shutdown Detected."})) << l;
    EXPECT_TRUE(qemu_processes().empty());
}

TEST_F(RealVm, AHostWithoutTheMemoryIsATemporaryFailure) {
    // The 4000000 MB asked for are about 3.8 TiB.
    JobSpec j;
    // More than this host has, within what a job file may ask for.
    j.extra = "  <memory_size_mb>4000000</memory_size_mb>\n";
    qemu_job("echo never\n", j);
    auto r = run(options());
    // The same job could start on a larger or less busy host, so it must not end as finished.
    ASSERT_EQ(r.outcome, Outcome::temporary_exit) << log();
    const std::string l = log();
    EXPECT_TRUE(in_order(l, {"Starting VM.", "cannot set up guest memory", "VM failed to start.",
                             "NOTE: QEMU has failed to allocate enough memory"})) << l;
    EXPECT_TRUE(qemu_processes().empty());
}

TEST_F(RealVm, AKilledDriverStartedAgainFindsTheRunningMachine) {
    qemu_job(counting(10));
    auto o = options();
    clientsim::RunResult first;
    // run blocks until the driver is gone, so it gets a thread of its own while this one watches
    // the log. The result is read only after the join.
    std::thread t([&] { first = run(o); });
    bool hit = eventually([&] { return contains(log(), "Guest Log: step 2 "); }, 60);
    pid_t pid = driver_pid(o.events_file, 1);
    // If the step was never seen, nothing is killed and the driver ends by itself. The join has to
    // come before the fatal checks: they return from the test, and destroying a thread that is
    // still joinable terminates the program.
    if (hit && pid > 0) kill(pid, SIGKILL);
    t.join();
    ASSERT_TRUE(hit) << log();
    ASSERT_EQ(first.term_signal, SIGKILL);
    auto left = qemu_processes();
    ASSERT_EQ(left.size(), 1u);  // the machine outlived its driver

    auto o2 = options();
    // A file of its own keeps the second run's events apart from those of the killed one.
    o2.events_file = root + "/events2.jsonl";
    // The second driver appends to the same log, so its lines begin at the old length.
    size_t before = log().size();
    auto second = run(o2);
    ASSERT_EQ(second.outcome, Outcome::finished) << log();
    EXPECT_EQ(second.exit_status, 0);
    std::string run2 = log().substr(before);
    // Found running, brought down, started again.
    EXPECT_TRUE(in_order(run2, {"Powering off VM.", "Successfully stopped VM.", "Starting VM."})) << run2;
    EXPECT_FALSE(alive(left[0]));
    EXPECT_TRUE(qemu_processes().empty());
}

// With network access the guest reaches a listener of the outside world, but none
// on the host's loopback (v4 or v6, through the gateway), and a port forward from
// the host's loopback still reaches the guest.
TEST_F(RealVm, TheGuestReachesTheOutsideButNotTheHostsLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    NetnsPair ns;
    ASSERT_TRUE(ns.ok) << "cannot set up the network namespaces";
    Responder outside(NetnsPair::listener(ns.outside, "10.213.7.2", 7002), "pong-outside\n");
    Responder lo4(NetnsPair::listener(ns.inside, "127.0.0.1", 7001), "pong-loopback4\n");
    Responder lo6(NetnsPair::listener(ns.inside, "::1", 7001), "pong-loopback6\n");

    JobSpec j;
    j.extra = "  <enable_network>1</enable_network>\n  <pf_guest_port>8080</pf_guest_port>\n";
    qemu_job(
        "ip link set eth0 up\n"
        "printf '#!/bin/sh\\n[ \"$1\" = bound ] && ip addr add $ip/$mask dev $interface &&"
        " ip route add default via $router\\nexit 0\\n' >/tmp/dhcp; chmod +x /tmp/dhcp\n"
        "udhcpc -i eth0 -n -q -s /tmp/dhcp >/dev/null 2>&1\n"
        "(nc -l -p 8080 >/tmp/fwd; echo \"net: forward brought $(cat /tmp/fwd)\";"
        " printf '0\\n1\\nnet done\\n' | share-put completion) &\n"
        "probe() { echo \"net: $1=$(echo ping | nc -w 5 $2 $3 2>/dev/null)\"; }\n"
        "probe outside 10.213.7.2 7002\n"
        "probe gateway4 10.213.7.2 7001\n"
        "probe gateway6 fd00:213:7::2 7001\n"
        // where user networking puts the host
        "probe usergateway4 10.0.2.2 7001\n"
        "probe usergateway6 fec0::2 7001\n"
        "echo 'net: probed'\n"
        "sleep 600\n",
        j);
    auto o = options();
    o.task = {"ip", "netns", "exec", ns.inside, bin("vmherd")};
    clientsim::RunResult r;
    std::thread t([&] { r = run(o); });
    bool probed = eventually([&] { return contains(log(), "Guest Log: net: probed"); }, 180);
    // The forward, from the task's own loopback.
    std::string l = log();
    size_t at = l.find("Detected: Web Application Enabled (http://localhost:");
    int port = at == std::string::npos ? 0 : atoi(l.c_str() + at + 52);
    bool sent = false;
    if (probed && port > 0) {
        UNIQUE_FD c(NetnsPair::socket_in(ns.inside, [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }));
        sent = c.get() >= 0 && write(c.get(), "hello-forward\n", 14) == 14;
    }
    if (!sent) {
        pid_t pid = driver_pid(o.events_file, 1);
        if (pid > 0) kill(pid, SIGKILL);
    }
    t.join();
    l = log();
    ASSERT_TRUE(probed) << l;
    using lines = std::vector<std::string>;
    EXPECT_EQ(guest_lines(l, "net: outside="), lines{"pong-outside"}) << l;
    EXPECT_EQ(guest_lines(l, "net: gateway4="), lines{""}) << l;
    EXPECT_EQ(guest_lines(l, "net: gateway6="), lines{""}) << l;
    EXPECT_EQ(guest_lines(l, "net: usergateway4="), lines{""}) << l;
    EXPECT_EQ(guest_lines(l, "net: usergateway6="), lines{""}) << l;
    EXPECT_EQ(lo4.accepted() + lo6.accepted(), 0);
    EXPECT_EQ(outside.accepted(), 1);
    ASSERT_TRUE(sent) << "port " << port;
    EXPECT_TRUE(contains(l, "Guest Log: net: forward brought hello-forward")) << l;
    EXPECT_EQ(r.outcome, Outcome::finished) << l;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(qemu_processes().empty());
}

// Killed as QEMU starts (before the old place of the guard's start): the guard
// is already there, removes the machine once the slot goes, and writes its log
// in the user's state directory.
TEST_F(RealVm, AMachineStartedAsTheDriverIsKilledGoesWithTheSlot) {
    const std::string state = root + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // With its network helper beside it (the guest leaves its card down: nothing is sent).
    JobSpec j;
    j.extra = "  <enable_network>1</enable_network>\n";
    qemu_job(counting(10), j);
    auto helpers = [&] {
        std::vector<pid_t> v;
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            std::string program = cmd.substr(0, cmd.find('\0'));
            if (program.find("passt") != std::string::npos && cmd.find(slot) != std::string::npos) v.push_back(p);
        }
        return v;
    };
    auto o = options();
    clientsim::RunResult first;
    std::thread t([&] { first = run(o); });
    bool started = eventually([&] { return !qemu_processes().empty(); }, 120);
    pid_t pid = driver_pid(o.events_file, 1);
    if (started && pid > 0) kill(pid, SIGKILL);
    t.join();
    unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(started) << log();
    ASSERT_EQ(first.term_signal, SIGKILL);
    EXPECT_TRUE(contains(log(), "Started the VM's guard.")) << log();
    ASSERT_TRUE(eventually([&] { return exists(machine_folder() + "/qemu.pid"); }, 30));
    ASSERT_EQ(helpers().size(), 1u);

    // QEMU may still be writing into its folder: remove until it is gone.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        std::filesystem::remove_all(slot, ec);
        return !exists(slot);
    }, 30));
    EXPECT_TRUE(eventually([&] { return qemu_processes().empty(); }, 30));
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 30));
    const std::string log_file = state + "/vmherd/vmherd_guard.log";
    EXPECT_TRUE(eventually([&] { return contains(slurp(log_file), "removed with its media"); }, 30))
        << slurp(log_file);
    EXPECT_TRUE(contains(slurp(log_file), "removing VM 'orvex_")) << slurp(log_file);
    struct stat st;
    ASSERT_EQ(stat((state + "/vmherd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another program takes the remote desktop's port while the task is between two
// executions: the restart chooses another, tells the client, and goes on from the
// saved state instead of failing as a crash.
TEST_F(RealVm, APortTakenBetweenExecutionsIsChosenAgain) {
    JobSpec j;
    j.extra = "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n"
              "  <enable_remotedesktop>1</enable_remotedesktop>\n";
    qemu_job(counting(14), j);
    auto o = options();
    o.max_restarts = 1;
    o.max_restart_delay = 0;
    const std::string detected = "Detected: Remote Desktop Enabled (localhost:";
    UNIQUE_FD squat;
    int port = 0;
    // Between the two executions, the first one's port is taken.
    o.before_restart = [&](int) {
        std::string l = log();
        size_t at = l.find(detected);
        if (at == std::string::npos) return;
        port = atoi(l.c_str() + at + detected.size());
        // The first machine may still be letting go of it, or a machine of another test
        // may hold it for a while: take it as soon as it is free.
        (void)eventually([&] {
            squat.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            int one = 1;
            (void)setsockopt(squat.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(squat.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(squat.get(), 1) == 0) {
                return true;
            }
            squat.reset(-1);
            return false;
        }, 120);
    };
    // The quit comes once the job counts: a loaded host may still be booting the guest
    // at any fixed time.
    auto r = run_requesting(o, Action::quit, [&] { return contains(log(), "Guest Log: step 2 "); });
    const std::string l = log();
    ASSERT_GT(port, 0) << l;
    ASSERT_GE(squat.get(), 0) << "could not take port " << port;
    ASSERT_EQ(r.outcome, Outcome::finished) << l;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.runs, 2);
    size_t second = l.find("vmherd (7.7.26187): starting", l.find("vmherd (7.7.26187): starting") + 1);
    ASSERT_NE(second, std::string::npos);
    std::string run2 = l.substr(second);
    size_t at = run2.find(detected);
    ASSERT_NE(at, std::string::npos) << run2;
    int port2 = atoi(run2.c_str() + at + detected.size());
    EXPECT_NE(port2, port);
    EXPECT_TRUE(in_order(run2, {"Restore from previously saved snapshot.",
                                "The remote desktop's port " + std::to_string(port) + " is in use; using port " +
                                    std::to_string(port2),
                                "Successfully started VM.", detected}))
        << run2;
    EXPECT_FALSE(contains(run2, "Guest Log: guest: running job.sh")) << run2;
    EXPECT_EQ(atoi(guest_lines(run2, "step ").back().c_str()), 14);
    EXPECT_TRUE(qemu_processes().empty());
}

// A hostile guest, run for an unprivileged volunteer; a second local user looks on.
// The job attacks through the share, floods and stalls the console, and waits on
// the share for "go" while the host side is examined.
const char* kHostileJob =
    "share-mount\n"
    "cp /bin/busybox /shared/esc && chmod 4755 /shared/esc\n"
    "chmod 0777 /shared\n"
    "mkdir /shared/d && chmod 2777 /shared/d\n"
    "printf '#!/bin/sh\\necho script-ran\\n' > /shared/run.sh && chmod +x /shared/run.sh && /shared/run.sh\n"
    "echo \"guest-modes $(stat -c %a /shared/esc) $(stat -c %a /shared/d) $(stat -c %a /shared/run.sh)\"\n"
    "echo \"guest-list $(ls -a /shared | tr '\\n' ' ')\"\n"
    "share-umount\n"
    "head -c 300000 /dev/zero | tr '\\0' x\n"
    "i=1; while [ $i -le 21 ]; do echo \"after $i\"; i=$((i + 1)); done\n"
    "yes | head -n 3000\n"
    "sleep 3\n"  // past the burst, which the host cuts short
    "echo 'attack done'\n"
    "until share-get go >/dev/null 2>&1; do sleep 1; done\n"
    "printf '0\\n1\\nall steps done\\n' | share-put completion\n"
    "sleep 600\n";

constexpr uid_t kVolunteer = 61001, kMallory = 61002;

// What `uid` (no groups) can do to the volunteer's machine, one word each.
std::string as_user(uid_t uid, const std::string& folder, const std::string& slot, int vnc_port) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r;
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        auto can_open = [](const std::string& path, int flags) {
            int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
            return fd >= 0;
        };
        r += std::string("config=") + (can_open(folder + "/machine.json", O_RDONLY) ? "read" : "denied");
        r += std::string(" password=") + (can_open(folder + "/vnc.password", O_RDONLY) ? "read" : "denied");
        r += std::string(" disk=") + (can_open(folder + "/vm_image.qcow2", O_RDONLY) ? "read" : "denied");
        r += std::string(" esc=") + (access((slot + "/shared/esc").c_str(), X_OK) == 0 ? "runs" : "denied");
        r += std::string(" drop=") + (can_open(slot + "/shared/probe-" + std::to_string(getuid()), O_WRONLY | O_CREAT) ? "written" : "denied");
        // The security types the console offers: the count, then one byte each.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(vnc_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char version[12], types[8] = {};
        r += " vnc-types=";
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && read(s, version, 12) == 12 &&
            write(s, version, 12) == 12 && read(s, types, sizeof types) > 0) {
            for (int i = 1; i <= types[0]; i++) r += std::to_string(static_cast<int>(types[i]));
        }
        close(s);
        if (write(p[1], r.data(), r.size()) < 0) _exit(4);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(RealVm, AHostileGuestAndASecondUserGainNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the task as another user";
    JobSpec j;
    j.extra = "  <enable_remotedesktop>1</enable_remotedesktop>\n";
    qemu_job(kHostileJob, j);
    auto o = options();
    o.task.insert(o.task.begin(), {"setpriv", "--reuid=" + std::to_string(kVolunteer),
                                   "--regid=" + std::to_string(kVolunteer), "--clear-groups"});
    o.env["HOME"] = root + "/volunteer";
    // A descriptor the client leaves inheritable must not reach QEMU.
    const std::string marker = root + "/inherited-marker";
    int leaked = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);

    clientsim::ClientSim sim(o);
    std::string error;
    ASSERT_EQ(sim.prepare(error), 0) << error;
    std::filesystem::create_directories(root + "/volunteer");
    // The share as the driver makes it, so its mode can be seen to stay.
    std::filesystem::create_directories(slot + "/shared");
    chmod((slot + "/shared").c_str(), 0771);
    for (const std::string& d : {slot, home, root + "/volunteer"}) {
        ASSERT_EQ(chown(d.c_str(), kVolunteer, kVolunteer), 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(d))
            ASSERT_EQ(lchown(e.path().c_str(), kVolunteer, kVolunteer), 0) << e.path();
    }
    chmod(root.c_str(), 0755);
    struct stat st;
    ASSERT_EQ(stat((slot + "/shared").c_str(), &st), 0);
    const mode_t shared_mode = st.st_mode & 07777;

    mode_t old_mask = umask(022);
    clientsim::RunResult r;
    std::thread t([&] { r = sim.run(); });
    bool attacked = eventually([&] { return contains(log(), "Guest Log: attack done"); }, 240);
    std::string folder = machine_folder();
    int vnc_port = static_cast<int>(logged_number(log(), "Remote desktop: VNC on 127.0.0.1:"));
    std::string looker = attacked ? as_user(kMallory, folder, slot, vnc_port) : "";
    std::string owner = attacked ? as_user(kVolunteer, folder, slot, vnc_port) : "";

    // QEMU itself: sandboxed, the volunteer's, with none of our descriptors.
    auto machines = qemu_processes();
    std::string status, cmdline, fds;
    if (machines.size() == 1) {
        std::string proc = "/proc/" + std::to_string(machines[0]);
        status = slurp(proc + "/status");
        cmdline = slurp(proc + "/cmdline");
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            fds += std::filesystem::read_symlink(e.path(), ec).string() + "\n";
        }
    }
    // What the guest did to the share, and what the machine folder shows.
    std::vector<std::string> loose;
    auto mode_of = [&](const std::string& path) {
        struct stat s {};
        if (lstat(path.c_str(), &s) != 0) return std::string("missing");
        char b[32];
        snprintf(b, sizeof b, "%o %u", s.st_mode & 07777, s.st_uid);
        return std::string(b);
    };
    std::string esc = mode_of(slot + "/shared/esc"), dir = mode_of(slot + "/shared/d"),
                share = mode_of(slot + "/shared"), script = mode_of(slot + "/shared/run.sh");
    std::string machine = mode_of(folder);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        struct stat s {};
        if (lstat(e.path().c_str(), &s) == 0 && (s.st_mode & 07077)) loose.push_back(mode_of(e.path()) + " " + e.path().string());
    }
    spit(slot + "/shared/go", "go\n");
    t.join();
    umask(old_mask);
    close(leaked);
    ASSERT_TRUE(attacked) << log();

    EXPECT_EQ(looker, "config=denied password=denied disk=denied esc=denied drop=denied vnc-types=2");
    EXPECT_EQ(owner, "config=read password=read disk=read esc=denied drop=written vnc-types=2");
    EXPECT_TRUE(contains(status, "Seccomp:\t2")) << status;
    EXPECT_TRUE(contains(status, "Uid:\t61001\t61001\t61001\t61001")) << status;
    EXPECT_TRUE(contains(cmdline, std::string("-sandbox") + '\0' + "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"));
    EXPECT_FALSE(contains(fds, marker)) << fds;
    EXPECT_EQ(esc, "600 61001");
    EXPECT_EQ(dir, "700 61001");
    EXPECT_EQ(script, "600 61001");
    char want_share[32];
    snprintf(want_share, sizeof want_share, "%o %u", shared_mode, kVolunteer);
    EXPECT_EQ(share, want_share);
    EXPECT_EQ(machine, "700 61001");
    EXPECT_TRUE(loose.empty()) << loose.front();

    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.exit_status, 0);
    const std::string l = log();
    // The guest still has its own modes, and runs what it made executable.
    EXPECT_TRUE(contains(l, "Guest Log: script-ran")) << l;
    EXPECT_TRUE(contains(l, "Guest Log: guest-modes 4755 2777 755")) << l;
    auto listed = guest_lines(l, "guest-list ");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(contains(listed[0], "virtfs")) << listed[0];
    // The console moved past the 300 kB line, and the flood was cut.
    auto after = guest_lines(l, "after ");
    for (int i = 2; i <= 21; i++) EXPECT_EQ(std::count(after.begin(), after.end(), std::to_string(i)), 1) << i;
    EXPECT_TRUE(contains(l, "lines between two reads")) << l;
    // How many passes the burst spans depends on the host's speed; the exact per-pass
    // bound is the console reader's unit test's.
    EXPECT_LT(guest_lines(l, "y").size(), 3000u);
    EXPECT_TRUE(qemu_processes().empty());
    for (const auto& e : std::filesystem::recursive_directory_iterator(slot + "/shared"))
        EXPECT_FALSE(contains(e.path().string(), ".virtfs_metadata")) << e.path();
}

}  // namespace
