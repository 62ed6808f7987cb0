// SPDX-License-Identifier: Apache-2.0
// Whole-job scenarios: the built vmherd in a temporary slot under the client
// stand-in, against the VirtualBox stand-in in a temporary VBOX_USER_HOME, with
// time sped up through ORVEX_TEST_CLOCK_SCALE in every process.
#pragma once

#include "test_files.h"
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/channels.h"
#include "client/client_sim.h"
#include "util.h"

using testfiles::alive;
using testfiles::eventually;
using testfiles::slurp;
using testfiles::spit;
using testfiles::exists;
using testfiles::lines_of;

namespace e2e {

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        v.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return v;
        b = e + 1;
    }
}

inline void real_sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Every live process (other than this one) whose environment holds `entry`.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string env = slurp(std::string("/proc/") + e->d_name + "/environ");
        for (const auto& var : split(env, '\0')) {
            if (var == entry) {
                if (alive(pid)) found.push_back(pid);
                break;
            }
        }
    }
    closedir(d);
    return found;
}

// A machine as the stand-in records it under $VBOX_USER_HOME/sim/machines.
struct MachineRecord {
    std::map<std::string, std::string> kv;          // uuid, name, state, pid, currentsnap, cpucap, cable ...
    std::vector<std::vector<std::string>> snaps;    // uuid, name, description, parent, time, online, pos
    std::vector<std::vector<std::string>> atts;     // controller, port, device, type, medium
    std::vector<std::vector<std::string>> bw;       // name, type, limit
    std::vector<std::string> natpf;
    std::vector<std::string> settings;              // "key\tvalue"

    std::string get(const std::string& k) const {
        auto it = kv.find(k);
        return it == kv.end() ? "" : it->second;
    }
    std::vector<std::string> snapshot_names() const {
        std::vector<std::string> v;
        for (const auto& s : snaps) v.push_back(s.size() > 1 ? s[1] : "");
        return v;
    }
    std::string setting(const std::string& k) const {
        for (const auto& s : settings) {
            auto p = split(s, '\t');
            if (p.size() == 2 && p[0] == k) return p[1];
        }
        return "";
    }
};

inline MachineRecord parse_machine(const std::string& text) {
    MachineRecord m;
    for (const auto& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (k == "snap") m.snaps.push_back(split(v, '\t'));
        else if (k == "att") m.atts.push_back(split(v, '\t'));
        else if (k == "bw") m.bw.push_back(split(v, '\t'));
        else if (k == "natpf") m.natpf.push_back(v);
        else if (k == "setting") m.settings.push_back(v);
        else m.kv[k] = v;
    }
    return m;
}

// The pieces of a vbox_job.xml most scenarios share; `extra` adds raw elements.
struct JobSpec {
    bool shared = true;
    std::string completion = "completion";
    std::string progress;
    std::string heartbeat;
    double heartbeat_interval = 0;
    std::string tempexit;
    double job_duration = 0;
    double min_checkpoint = 0;
    std::string extra;

    std::string xml() const {
        std::string x = "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n";
        auto el = [&](const std::string& k, const std::string& v) { x += "  <" + k + ">" + v + "</" + k + ">\n"; };
        auto num = [](double d) {
            char b[64];
            snprintf(b, sizeof b, "%g", d);
            return std::string(b);
        };
        if (shared) el("enable_shared_directory", "1");
        if (!completion.empty()) el("completion_trigger_file", completion);
        if (!progress.empty()) el("fraction_done_filename", progress);
        if (!heartbeat.empty()) el("heartbeat_filename", heartbeat);
        if (heartbeat_interval > 0) el("minimum_heartbeat_interval", num(heartbeat_interval));
        if (!tempexit.empty()) el("temporary_exit_trigger_file", tempexit);
        if (job_duration > 0) el("job_duration", num(job_duration));
        if (min_checkpoint > 0) el("minimum_checkpoint_interval", num(min_checkpoint));
        x += extra;
        x += "</vbox_job>\n";
        return x;
    }
};

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

class E2E : public testing::Test {
protected:
    static std::string bin(const std::string& name) { return std::string(ORVEX_BIN_DIR) + "/" + name; }

    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vmherd-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        slot = root + "/slot";
        home = root + "/home";
        job_dir = root + "/job";
        std::filesystem::create_directories(home + "/sim");
        std::filesystem::create_directories(job_dir);
        saved_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (std::string(ORVEX_BIN_DIR) + ":" + saved_path).c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        use_scale(scale());
    }

    void TearDown() override {
        kill_leftovers();
        orvex_set_clock(nullptr);
        unsetenv("ORVEX_TEST_CLOCK_SCALE");
        unsetenv("ORVEX_TEST_CLOCK_START");
        unsetenv("VBOX_USER_HOME");
        setenv("PATH", saved_path.c_str(), 1);
        std::error_code ec;
        if (getenv("E2E_KEEP")) fprintf(stderr, "e2e: kept %s\n", root.c_str());
        else std::filesystem::remove_all(root, ec);
    }

    // How much faster than real time every process of the scenario runs.
    virtual double scale() const { return 50; }

    // Sanitized programs run several times slower; at the same clock scale the
    // scenarios' client steps would overtake the driver.
    static double slowdown() { return testfiles::slowdown(); }

    void use_scale(double s) {
        s /= slowdown();
        clock_scale_ = s;
        setenv("ORVEX_TEST_CLOCK_SCALE", std::to_string(s).c_str(), 1);
        unsetenv("ORVEX_TEST_CLOCK_START");
        orvex_clock_from_env();
    }

    // Ends whatever the scenario left running under this home: machine processes,
    // a killed driver's tool runs.
    void kill_leftovers() {
        for (int round = 0; round < 3; round++) {
            auto pids = processes_with_env("VBOX_USER_HOME=" + home);
            if (pids.empty()) return;
            for (pid_t p : pids) kill(p, SIGKILL);
            eventually([&] { return processes_with_env("VBOX_USER_HOME=" + home).empty(); }, 2);
        }
    }

    std::vector<pid_t> machine_processes() const {
        std::vector<pid_t> v;
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home)) {
            std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find("vbox-sim-vm") != std::string::npos) v.push_back(p);
        }
        return v;
    }

    // The job description and the guest's scenario (the disk image) of the slot.
    void job(const JobSpec& j) { spit(job_dir + "/vbox_job.xml", j.xml()); }
    void guest(const std::string& scenario, const std::string& image = "vm_image.vdi") {
        spit(job_dir + "/" + image, scenario);
    }
    void faults(const std::string& text) { spit(home + "/sim/faults", text); }

    clientsim::ClientSimOptions options(std::vector<std::string> args = {}) {
        clientsim::ClientSimOptions o;
        o.slot.dir = slot;
        o.slot.template_dir = job_dir;
        o.task = {bin("vmherd")};
        o.task.insert(o.task.end(), args.begin(), args.end());
        o.task_output = root + "/task.out";
        o.events_file = root + "/events.jsonl";
        o.live = clientsim::ClientSimOptions::Live::off;
        // A stuck scenario fails with its log instead of hanging: a guard, in real time,
        // below ctest's own.
        o.timeout = kStuck * slowdown() * clock_scale_;
        return o;
    }

    clientsim::RunResult run(const clientsim::ClientSimOptions& o) {
        clientsim::ClientSim sim(o);
        clientsim::RunResult r = sim.run();
        if (r.outcome == clientsim::Outcome::failed) ADD_FAILURE() << "client stand-in: " << r.error;
        return r;
    }
    clientsim::RunResult run() { return run(options()); }
    // A run with one request of the test's own, sent once `ready` holds.
    template <class F>
    clientsim::RunResult run_requesting(const clientsim::ClientSimOptions& o, clientsim::Action a, F ready) {
        clientsim::RunResult r;
        std::thread t([&] { r = run(o); });
        bool asked = request_when(ready, a);
        t.join();
        EXPECT_TRUE(asked) << "never ready for the request\n" << log();
        return r;
    }

    std::string log() const { return slurp(slot + "/stderr.txt"); }

    // A control request (quit, abort ...) sent beside the stand-in once the loop
    // supervises the machine. A step of the stand-in's script comes at a fixed time
    // instead, which a loaded host may reach while the machine is still being made.
    // False when the loop never started or the request could not be left.
    bool request_when_supervised(clientsim::Action a) {
        return request_when([&] { return supervised(); }, a);
    }
    // The loop has begun its passes over the running machine.
    bool supervised() const { return contains(log(), "Setting checkpoint interval to"); }
    // A guest's "await go" step ends once the loop supervises the machine: what the
    // guest does next, the loop sees happen. False when the loop never started.
    bool release_guest_when_supervised() {
        if (!eventually([&] { return supervised(); }, kStuck)) return false;
        spit(slot + "/shared/go", "");
        return true;
    }
    clientsim::RunResult run_releasing_guest(const clientsim::ClientSimOptions& o) {
        clientsim::RunResult r;
        std::thread t([&] { r = run(o); });
        bool released = release_guest_when_supervised();
        t.join();
        EXPECT_TRUE(released) << "the loop never ran\n" << log();
        return r;
    }
    // The same once `ready` holds.
    template <class F>
    bool request_when(F ready, clientsim::Action a) {
        if (!eventually(ready, kStuck)) return false;
        clientsim::ChannelBlock block;
        if (block.open_file(slot + "/orvex_mmap_file") != 0) return false;
        return eventually(
            [&] { return block.send(clientsim::Channel::process_control_request, clientsim::control_text(a)); }, kStuck);
    }
    std::string shared(const std::string& name) const { return slurp(slot + "/shared/" + name); }

    // The stand-in's registered machines.
    std::vector<MachineRecord> machines() const {
        std::vector<MachineRecord> v;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(home + "/sim/machines", ec))
            v.push_back(parse_machine(slurp(e.path().string())));
        return v;
    }
    // Registered media: "type path" per medium.
    std::vector<std::string> media() const {
        std::vector<std::string> v;
        for (const auto& line : lines_of(slurp(home + "/sim/registry"))) {
            auto p = split(line, '\t');
            if (p.size() == 3 && p[0].rfind("medium", 0) == 0) v.push_back(p[1] + " " + p[2]);
        }
        return v;
    }
    bool medium_registered(const std::string& file) const {
        for (const auto& m : media())
            if (m.size() >= file.size() && m.compare(m.size() - file.size(), file.size(), file) == 0) return true;
        return false;
    }

    // A number of the slot's checkpoint file, -1 when absent.
    double checkpoint_value(const std::string& tag) const {
        std::string t = slurp(slot + "/vbox_checkpoint.xml");
        size_t at = t.find("<" + tag + ">");
        return at == std::string::npos ? -1 : atof(t.c_str() + at + tag.size() + 2);
    }

    // Tool runs the driver made, as recorded in the slot's replay file.
    std::vector<std::string> tool_runs() const { return lines_of(slurp(slot + "/vbox_replay.txt")); }
    size_t tool_runs_matching(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : tool_runs())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }

    // The driver's pid, from the client's "start" event of `run`.
    pid_t driver_pid(const std::string& events_file, int run) const {
        std::string want = "\"run\":" + std::to_string(run) + ",\"event\":\"start\",\"pid\":";
        std::string ev = slurp(events_file);
        size_t at = ev.find(want);
        return at == std::string::npos ? 0 : atoi(ev.c_str() + at + want.size());
    }

    // The guard processes of this scenario's VirtualBox home.
    std::vector<pid_t> guards() const {
        std::vector<pid_t> v;
        for (pid_t p : processes_with_env("VBOX_USER_HOME=" + home))
            if (contains(slurp("/proc/" + std::to_string(p) + "/cmdline"), "--guard")) v.push_back(p);
        return v;
    }

    // A checkpoint file is either absent or whole.
    void expect_whole_checkpoint() const {
        std::string path = slot + "/vbox_checkpoint.xml";
        if (!exists(path)) return;
        std::string t = slurp(path);
        EXPECT_EQ(t.rfind("<vbox_checkpoint>\n", 0), 0u) << t;
        EXPECT_TRUE(contains(t, "</remote_desktop_port>\n</vbox_checkpoint>\n")) << t;
    }

    // For each case of a table: a scenario of its own, as if a new test began.
    void fresh_scenario() {
        TearDown();
        SetUp();
    }

    // Real seconds (before the slowdown) after which a scenario counts as stuck.
    static constexpr double kStuck = 240;

    std::string root, slot, home, job_dir, saved_path;
    double clock_scale_ = 1;
};

inline std::vector<clientsim::Event> events_of(const clientsim::RunResult& r, const std::string& type) {
    std::vector<clientsim::Event> v;
    for (const auto& e : r.events)
        if (e.type == type) v.push_back(e);
    return v;
}

inline const clientsim::Event* last_event(const clientsim::RunResult& r, const std::string& type) {
    const clientsim::Event* last = nullptr;
    for (const auto& e : r.events)
        if (e.type == type) last = &e;
    return last;
}

// Each text appears in `hay`, in this order.
inline ::testing::AssertionResult in_order(const std::string& hay, const std::vector<std::string>& texts) {
    size_t pos = 0;
    for (const auto& t : texts) {
        size_t at = hay.find(t, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << t << "\" missing (in this order) from:\n" << hay;
        pos = at + t.size();
    }
    return ::testing::AssertionSuccess();
}

// The number logged after `prefix` (first occurrence), or -1.
inline double logged_number(const std::string& log, const std::string& prefix) {
    size_t at = log.find(prefix);
    if (at == std::string::npos) return -1;
    return atof(log.c_str() + at + prefix.size());
}

// Elapsed seconds of a checkpoint snapshot "orvex_N", or -1.
inline double snapshot_elapsed(const std::string& name) {
    if (name.rfind("orvex_", 0) != 0) return -1;
    return atof(name.c_str() + 6);
}

}  // namespace e2e
