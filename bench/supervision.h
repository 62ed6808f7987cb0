// SPDX-License-Identifier: Apache-2.0
// What the two supervision benchmarks share: the floor program run beside vmherd,
// per-thread CPU time and wake-ups from /proc, peak memory, the client's status
// events, and the lines that print the figures alike for both controllers.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void sleep_for(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Starts `args` (the program is args[0]); 0 when it cannot.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argp.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", args[0].c_str());
        return 0;
    }
    return pid;
}

// The floor program, running until this is stopped or destroyed.
class Floor {
public:
    explicit Floor(const std::string& bin_dir) : pid_(spawn({bin_dir + "/bench_floor"})) {}
    ~Floor() { stop(); }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

// Counts events that arrive on a descriptor (owned; -1: not ok()), read on a thread
// of its own since the kernel merges or drops events left unread; `events_in` says
// how many one read holds.
class EventCounter {
public:
    using Counting = std::function<long(const char* buf, size_t len)>;
    EventCounter(int fd, Counting events_in) : fd_(fd), events_in_(std::move(events_in)) {
        if (fd_ >= 0) reader_ = std::thread([this] { read_events(); });
    }
    ~EventCounter() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    EventCounter(const EventCounter&) = delete;
    EventCounter& operator=(const EventCounter&) = delete;
    bool ok() const { return fd_ >= 0; }
    long count() const { return count_; }

private:
    void read_events() {
        alignas(8) char buf[8192];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t len = read(fd_, buf, sizeof buf);
            if (len > 0) count_ += events_in_(buf, static_cast<size_t>(len));
        }
    }

    int fd_;
    Counting events_in_;
    std::atomic<bool> done_{false};
    std::atomic<long> count_{0};
    std::thread reader_;
};

// utime + stime from a stat file of /proc, in seconds; -1 when it is gone.
inline double stat_cpu(const std::string& stat_path) {
    std::string s = slurp(stat_path);
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One process (all its threads, ended ones too; not its children), in the ticks
// that vmherd reads the machine in.
inline double process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// Run time of one thread in seconds: the scheduler's nanosecond count where the
// kernel keeps one; else utime + stime, in ticks of 10 ms, too coarse for a window
// in which the whole process runs some 60 ms.
inline double task_cpu(const std::string& task_dir) {
    std::string ns = slurp(task_dir + "/schedstat");
    if (!ns.empty()) return static_cast<double>(strtoull(ns.c_str(), nullptr, 10)) / 1e9;
    return stat_cpu(task_dir + "/stat");
}

// Context switches of one thread (voluntary and not): its wake-ups.
inline long task_switches(const std::string& task_dir) {
    std::istringstream in(slurp(task_dir + "/status"));
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += atol(line.c_str() + line.find(':') + 1);
    }
    return n;
}

// CPU time and wake-ups of every thread of a process, by thread id.
struct ThreadFigures {
    pid_t tid;
    double cpu;
    long switches;
};
inline std::vector<ThreadFigures> thread_figures(pid_t pid) {
    std::vector<ThreadFigures> v;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return v;
    while (dirent* e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        std::string task = dir + "/" + e->d_name;
        if (tid > 0) v.push_back({tid, task_cpu(task), task_switches(task)});
    }
    closedir(d);
    return v;
}

// What changed over the window, thread by thread (threads that began in it count whole).
inline std::vector<ThreadFigures> change(const std::vector<ThreadFigures>& before,
                                         const std::vector<ThreadFigures>& after) {
    std::vector<ThreadFigures> d;
    for (const auto& t : after) {
        ThreadFigures x = t;
        for (const auto& b : before)
            if (b.tid == t.tid) x.cpu -= b.cpu, x.switches -= b.switches;
        d.push_back(x);
    }
    return d;
}

inline double cpu_sum(const std::vector<ThreadFigures>& v) {
    double t = 0;
    for (const auto& x : v) t += x.cpu;
    return t;
}

// vmherd and the floor program over one window, thread by thread.
struct Window {
    pid_t vmherd = 0, floor = 0;
    std::vector<ThreadFigures> vmherd_threads, floor_threads;
    double start = 0, wall = 0;

    Window(pid_t vmherd_pid, pid_t floor_pid)
        : vmherd(vmherd_pid),
          floor(floor_pid),
          vmherd_threads(thread_figures(vmherd_pid)),
          floor_threads(thread_figures(floor_pid)),
          start(now()) {}
    void end() {
        vmherd_threads = change(vmherd_threads, thread_figures(vmherd));
        floor_threads = change(floor_threads, thread_figures(floor));
        wall = now() - start;
    }
};

// A "Vm...:  N kB" line of /proc/PID/status, in kB; -1 when absent.
inline long status_kb(pid_t pid, const std::string& key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return atol(line.c_str() + key.size() + 1);
    return -1;
}

// Waits for vmherd's monitoring loop in the slot, then a few passes more.
inline bool wait_for_loop(const std::string& slot, double timeout) {
    double deadline = now() + timeout;
    while (slurp(slot + "/stderr.txt").find("Setting checkpoint interval to") == std::string::npos) {
        if (now() > deadline) {
            fprintf(stderr, "vmherd did not reach its monitoring loop\n");
            return false;
        }
        sleep_for(0.1);
    }
    sleep_for(3);
    return true;
}

// vmherd's pid from the client's start event (the client's own command line names vmherd too).
inline pid_t vmherd_pid(const std::string& events_file) {
    std::string ev = slurp(events_file);
    const std::string start_key = "\"event\":\"start\",\"pid\":";
    size_t at = ev.find(start_key);
    return at == std::string::npos ? 0 : atoi(ev.c_str() + at + start_key.size());
}

// The last status event's current CPU time and how many status events there are.
struct Reported {
    double cpu = -1;
    size_t events = 0;
};
inline Reported last_reported(const std::string& events_file) {
    Reported r;
    std::istringstream in(slurp(events_file));
    std::string line;
    const std::string key = "\"current_cpu_time\":";
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"status\"") == std::string::npos) continue;
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        r.cpu = atof(line.c_str() + at + key.size());
        r.events++;
    }
    return r;
}

// Ends on a fresh CPU reading (vmherd reports one every tenth pass), so that the
// machine's own figure read right after is of the same moment.
inline Reported fresh_report(const std::string& events_file) {
    Reported r = last_reported(events_file);
    double wait_until = now() + 15;
    for (double last = r.cpu; now() < wait_until; sleep_for(0.01)) {
        r = last_reported(events_file);
        if (r.cpu != last) break;
    }
    return r;
}

inline void print_threads(const std::vector<ThreadFigures>& v, pid_t main_tid, double wall) {
    for (const auto& t : v) {
        printf("  thread %-8d %s   %.3f s, %.1f wake-ups a second\n", t.tid,
               t.tid == main_tid ? "(main) " : "(other)", t.cpu, static_cast<double>(t.switches) / wall);
    }
}

// vmherd's own CPU, the floor's, and their ratio against `target`; then peak memory.
inline void print_cpu_and_memory(const Window& w, double target, double rss_target_mb) {
    double own = cpu_sum(w.vmherd_threads), floor_cpu = cpu_sum(w.floor_threads);
    long hwm = status_kb(w.vmherd, "VmHWM");
    printf("vmherd own CPU              %.3f s = %.3f%% of one core\n", own, own / w.wall * 100);
    print_threads(w.vmherd_threads, w.vmherd, w.wall);
    printf("floor program, same window  %.3f s = %.3f%% of one core (a 0.1 s sleeper thread, a 10 Hz\n"
           "                            interval timer, a pass once a second)\n",
           floor_cpu, floor_cpu / w.wall * 100);
    print_threads(w.floor_threads, w.floor, w.wall);
    printf("vmherd / floor              %.2f (target <= %.1f)\n", floor_cpu > 0 ? own / floor_cpu : 0.0, target);
    printf("vmherd peak resident (HWM)  %ld kB = %.2f MB (target <= %.1f MB)\n", hwm, static_cast<double>(hwm) / 1024,
           rss_target_mb);
}

// The CPU time vmherd reported against the machine process's own at the same moment.
inline void print_accounting(double reported, const char* machine_label, double machine_cpu) {
    double diff = machine_cpu > 0 ? (reported - machine_cpu) / machine_cpu * 100 : 0;
    printf("reported CPU time           %.3f s (last status event)\n", reported);
    printf("%-28s%.3f s (/proc, same moment)\n", machine_label, machine_cpu);
    printf("reported vs real            %+.2f%% (target within 0.5%%)\n", diff);
}

}  // namespace bench
