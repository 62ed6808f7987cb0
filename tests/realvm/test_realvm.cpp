// Whole jobs in a real QEMU machine booting the real guest image (built once per
// test run by scripts/guest-image.sh), under the client stand-in. The guest runs
// in real time; vmherd's clock runs ten times faster.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "e2e/e2e_fixture.h"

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
        std::string image = std::string(GUEST_IMAGE_DIR) + "/vm_image.vdi";
        ASSERT_TRUE(exists(image)) << "no guest image; scripts/guest-image.sh " << GUEST_IMAGE_DIR;
        std::filesystem::copy_file(image, job_dir + "/vm_image.vdi");
    }

    // A job that runs `script` in the guest (through the share's job.sh).
    void qemu_job(const std::string& script, JobSpec j = {}) {
        j.extra += "  <hypervisor>qemu</hypervisor>\n  <copy_to_shared>job.sh</copy_to_shared>\n";
        job(j);
        spit(job_dir + "/job.sh", script);
    }

    // QEMU processes started for this slot.
    std::vector<pid_t> qemu_processes() const {
        std::vector<pid_t> v;
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find("qemu-system") != std::string::npos && cmd.find(slot) != std::string::npos) v.push_back(p);
        }
        return v;
    }
    std::string machine_folder() const {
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
            size_t at = l.find(key);
            if (at != std::string::npos) v.push_back(l.substr(at + key.size()));
        }
        return v;
    }
    pid_t driver_pid(const std::string& events_file, int run) const {
        std::string want = "\"run\":" + std::to_string(run) + ",\"event\":\"start\",\"pid\":";
        std::string ev = slurp(events_file);
        size_t at = ev.find(want);
        return at == std::string::npos ? 0 : atoi(ev.c_str() + at + want.size());
    }
};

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
    j.heartbeat_interval = 120;
    j.extra = "  <trickle_trigger_file>trickle</trickle_trigger_file>\n";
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
    qemu_job(counting(14), j);
    auto o = options();
    // Boot takes some 7 s (70 on the driver's clock); pause for 5 real seconds.
    o.script = {ScriptStep::control(110, Action::suspend), ScriptStep::control(160, Action::resume)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    const std::string l = log();
    std::vector<double> uptimes;
    for (const auto& s : guest_lines(l, "step ")) uptimes.push_back(atof(s.substr(s.find(' ') + 1).c_str()));
    ASSERT_EQ(uptimes.size(), 14u) << l;
    double widest = 0;
    for (size_t i = 1; i < uptimes.size(); i++) widest = std::max(widest, uptimes[i] - uptimes[i - 1]);
    // Steps are a second of guest time apart, pause or not.
    EXPECT_LT(widest, 2.5) << l;
    EXPECT_TRUE(in_order(l, {"VM state change detected. (event = 'STOP')", "VM state change detected. (event = 'RESUME')"}));
    // ... while the host saw the gap: from the start to the last step the host's
    // clock ran the pause longer than the guest's (wherever the pause fell, boot
    // included).
    auto host_seconds = [&](const std::string& line) {
        int h = 0, m = 0, sec = 0;
        sscanf(line.c_str() + 11, "%d:%d:%d", &h, &m, &sec);
        return h * 3600 + m * 60 + sec;
    };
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
    o.script = {ScriptStep::control(170, Action::quit)};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << log();
    EXPECT_EQ(r.runs, 2);
    const std::string l = log();
    size_t second = l.find("vmherd (7.7.26187): starting", l.find("vmherd (7.7.26187): starting") + 1);
    ASSERT_NE(second, std::string::npos);
    std::string run1 = l.substr(0, second), run2 = l.substr(second);
    EXPECT_TRUE(contains(run1, "Checkpoint completed.")) << run1;
    EXPECT_TRUE(in_order(run2, {"Restore from previously saved snapshot.", "Restore completed.",
                                "Successfully started VM."})) << run2;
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

TEST_F(RealVm, AHostWithoutTheMemoryIsATemporaryFailure) {
    JobSpec j;
    // More than this host has, within what a job file may ask for.
    j.extra = "  <memory_size_mb>4000000</memory_size_mb>\n";
    qemu_job("echo never\n", j);
    auto r = run(options());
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
    std::thread t([&] { first = run(o); });
    bool hit = eventually([&] { return contains(log(), "Guest Log: step 2 "); }, 60);
    pid_t pid = driver_pid(o.events_file, 1);
    if (hit && pid > 0) kill(pid, SIGKILL);
    t.join();
    ASSERT_TRUE(hit) << log();
    ASSERT_EQ(first.term_signal, SIGKILL);
    auto left = qemu_processes();
    ASSERT_EQ(left.size(), 1u);  // the machine outlived its driver

    auto o2 = options();
    o2.events_file = root + "/events2.jsonl";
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
    EXPECT_LT(guest_lines(l, "y").size(), 400u);
    EXPECT_TRUE(qemu_processes().empty());
    for (const auto& e : std::filesystem::recursive_directory_iterator(slot + "/shared"))
        EXPECT_FALSE(contains(e.path().string(), ".virtfs_metadata")) << e.path();
}

}  // namespace
