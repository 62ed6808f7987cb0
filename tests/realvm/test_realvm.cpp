// Whole jobs in a real QEMU machine booting the real guest image (built once per
// test run by scripts/guest-image.sh), under the client stand-in. The guest runs
// in real time; vmherd's clock runs ten times faster.
#include <gtest/gtest.h>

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

}  // namespace
