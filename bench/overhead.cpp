// What watching costs: vmherd supervises a steady job in real time (no clock
// scaling) under the client stand-in against the VirtualBox stand-in, and this
// program reports vmherd's own CPU time beside the floor program's in the same
// window, vmherd's peak memory, the tool runs per minute, and the CPU time vmherd
// reports against what the machine process really used.
// Usage: bench_overhead [SECONDS [VMHERD]]   (default 60 s, and the vmherd built beside it;
// another build's vmherd compares two versions under the same floor)
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_for(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// utime + stime from a stat file of /proc, in seconds; -1 when it is gone.
double stat_cpu(const std::string& stat_path) {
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

// One process, not its children, in the ticks that vmherd reads the machine in.
double process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// Run time of one thread in seconds: the scheduler's nanosecond count where the
// kernel keeps one; else utime + stime, in ticks of 10 ms, too coarse for a window
// in which the whole process runs some 60 ms.
double task_cpu(const std::string& task_dir) {
    std::string ns = slurp(task_dir + "/schedstat");
    if (!ns.empty()) return static_cast<double>(strtoull(ns.c_str(), nullptr, 10)) / 1e9;
    return stat_cpu(task_dir + "/stat");
}

// Context switches of one thread (voluntary and not): its wake-ups.
long task_switches(const std::string& task_dir) {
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
std::vector<ThreadFigures> thread_figures(pid_t pid) {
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
std::vector<ThreadFigures> change(const std::vector<ThreadFigures>& before, const std::vector<ThreadFigures>& after) {
    std::vector<ThreadFigures> d;
    for (const auto& t : after) {
        ThreadFigures x = t;
        for (const auto& b : before)
            if (b.tid == t.tid) x.cpu -= b.cpu, x.switches -= b.switches;
        d.push_back(x);
    }
    return d;
}

double cpu_sum(const std::vector<ThreadFigures>& v) {
    double t = 0;
    for (const auto& x : v) t += x.cpu;
    return t;
}

// A "Vm...:  N kB" line of /proc/PID/status, in kB; -1 when absent.
long status_kb(pid_t pid, const std::string& key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return atol(line.c_str() + key.size() + 1);
    return -1;
}

size_t line_count(const std::string& path) {
    std::string t = slurp(path);
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
}

// The process whose command line holds `name` and whose environment holds `env`.
pid_t find_process(const std::string& name, const std::string& env) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + e->d_name;
        if (slurp(base + "/cmdline").find(name) == std::string::npos) continue;
        std::string envs = slurp(base + "/environ");
        if (envs.find(env + '\0') == std::string::npos && envs.find('\0' + env) == std::string::npos) continue;
        found = pid;
        break;
    }
    closedir(d);
    return found;
}

// Every stand-in command opens its state lock once: counting the opens counts the
// tool runs, also those the driver keeps out of its replay file (the state polls).
// A thread reads the events as they come, since inotify merges unread repeats.
class ToolRunCounter {
public:
    explicit ToolRunCounter(const std::string& lock_file) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, lock_file.c_str(), IN_OPEN) < 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) reader_ = std::thread([this] { read_events(); });
    }
    ~ToolRunCounter() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    ToolRunCounter(const ToolRunCounter&) = delete;
    ToolRunCounter& operator=(const ToolRunCounter&) = delete;
    bool ok() const { return fd_ >= 0; }
    long count() const { return count_; }

private:
    void read_events() {
        alignas(inotify_event) char buf[4096];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t len = read(fd_, buf, sizeof buf);
            for (char* q = buf; len > 0 && q < buf + len;) {
                auto* e = reinterpret_cast<inotify_event*>(q);
                if (e->mask & IN_OPEN) count_++;
                q += sizeof(inotify_event) + e->len;
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<long> count_{0};
    std::thread reader_;
};

// The last status event's current CPU time and how many status events there are.
struct Reported {
    double cpu = -1;
    size_t events = 0;
};
Reported last_reported(const std::string& events_file) {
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    if (seconds <= 0) seconds = 60;
    const std::string bin = ORVEX_BIN_DIR;
    const std::string vmherd_bin = argc > 2 ? argv[2] : bin + "/vmherd";

    std::string tmpl = (std::filesystem::temp_directory_path() / "vmherd-overhead-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    const std::string root = tmpl, slot = root + "/slot", home = root + "/virtualbox", job = root + "/job";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(job);
    spit(job + "/vbox_job.xml",
         "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>512</memory_size_mb>\n"
         "  <enable_shared_directory>1</enable_shared_directory>\n"
         "  <fraction_done_filename>progress</fraction_done_filename>\n"
         "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
         "  <completion_trigger_file>completion</completion_trigger_file>\n</vbox_job>\n");
    // A steady guest: a quarter of a core, a heartbeat, progress now and then.
    spit(job + "/vm_image.vdi", "heartbeat every 10\nbusy 0.25\nramp 0 0.99 86400 30\nsleep 86400\n");

    setenv("VBOX_USER_HOME", home.c_str(), 1);
    setenv("PATH", (bin + ":" + (getenv("PATH") ? getenv("PATH") : "")).c_str(), 1);
    unsetenv("ORVEX_TEST_CLOCK_SCALE");
    unsetenv("ORVEX_TEST_CLOCK_START");

    const std::string events = root + "/events.jsonl", client = bin + "/orvex-client-sim";
    std::vector<std::string> args = {client,   "--slot",   slot,           "--template", job,
                                     "--events", events,  "--no-live",    "--task-output",
                                     root + "/task.out", "--",   vmherd_bin};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t client_pid = 0;
    if (posix_spawn(&client_pid, client.c_str(), nullptr, nullptr, argp.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", client.c_str());
        return 3;
    }

    // The floor program runs through the same window, so both figures see one host load.
    const std::string floor_bin = bin + "/bench_floor";
    char* floor_argv[] = {const_cast<char*>(floor_bin.c_str()), nullptr};
    pid_t floor_pid = 0;
    if (posix_spawn(&floor_pid, floor_bin.c_str(), nullptr, nullptr, floor_argv, environ) != 0) {
        fprintf(stderr, "cannot start %s\n", floor_bin.c_str());
        floor_pid = 0;
    }

    auto stop = [&](int status) {
        if (floor_pid > 0) {
            kill(floor_pid, SIGKILL);
            waitpid(floor_pid, nullptr, 0);
        }
        kill(client_pid, SIGTERM);
        waitpid(client_pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(home + "/sim", ec);  // ends the machine process
        sleep_for(0.5);
        std::filesystem::remove_all(root, ec);
        return status;
    };

    // Steady state: the loop has run its first passes.
    double deadline = now() + 120;
    while (slurp(slot + "/stderr.txt").find("Setting checkpoint interval to") == std::string::npos) {
        if (now() > deadline) {
            fprintf(stderr, "vmherd did not reach its monitoring loop\n");
            return stop(1);
        }
        sleep_for(0.1);
    }
    sleep_for(3);
    const std::string env = "VBOX_USER_HOME=" + home;
    // vmherd's pid from the client's start event (the client's own command line names vmherd too).
    std::string ev = slurp(events);
    const std::string start_key = "\"event\":\"start\",\"pid\":";
    size_t at = ev.find(start_key);
    pid_t vmherd = at == std::string::npos ? 0 : atoi(ev.c_str() + at + start_key.size());
    pid_t machine = find_process("vbox-sim-vm", env);
    if (vmherd <= 0 || machine <= 0) {
        fprintf(stderr, "cannot find vmherd (%d) or the machine process (%d)\n", vmherd, machine);
        return stop(1);
    }

    ToolRunCounter opens(home + "/sim/lock");
    if (!opens.ok()) {
        fprintf(stderr, "cannot watch the stand-in's lock file\n");
        return stop(1);
    }
    if (floor_pid <= 0) return stop(1);
    auto threads0 = thread_figures(vmherd), floor0 = thread_figures(floor_pid);
    double t0 = now();
    size_t runs0 = line_count(slot + "/vbox_replay.txt");
    Reported rep0 = last_reported(events);
    sleep_for(seconds);
    // End on a fresh CPU reading (every tenth pass), then read the machine at once.
    Reported rep1 = last_reported(events);
    double wait_until = now() + 15;
    for (double last = rep1.cpu; now() < wait_until; sleep_for(0.01)) {
        rep1 = last_reported(events);
        if (rep1.cpu != last) break;
    }
    double machine_cpu = process_cpu(machine);
    auto threads = change(threads0, thread_figures(vmherd));
    auto floor = change(floor0, thread_figures(floor_pid));
    double t1 = now();
    size_t runs1 = line_count(slot + "/vbox_replay.txt");
    long tool_runs = opens.count();
    long hwm = status_kb(vmherd, "VmHWM");

    double wall = t1 - t0;
    double own = cpu_sum(threads), floor_cpu = cpu_sum(floor);
    double replay_per_min = static_cast<double>(runs1 - runs0) / wall * 60;
    double runs_per_min = static_cast<double>(tool_runs) / wall * 60;
    double passes_per_min = static_cast<double>(rep1.events - rep0.events) / wall * 60;
    double diff = machine_cpu > 0 ? (rep1.cpu - machine_cpu) / machine_cpu * 100 : 0;

    auto show_threads = [&](const std::vector<ThreadFigures>& v, pid_t main_tid) {
        for (const auto& t : v) {
            printf("  thread %-8d %s   %.3f s, %.1f wake-ups a second\n", t.tid,
                   t.tid == main_tid ? "(main) " : "(other)", t.cpu, static_cast<double>(t.switches) / wall);
        }
    };
    printf("window                      %.1f s of real time, steady job (guest busy 25%% of a core)\n", wall);
    printf("vmherd own CPU              %.3f s = %.3f%% of one core\n", own, own / wall * 100);
    show_threads(threads, vmherd);
    printf("floor program, same window  %.3f s = %.3f%% of one core (a 0.1 s sleeper thread, a 10 Hz\n"
           "                            interval timer, a pass once a second)\n",
           floor_cpu, floor_cpu / wall * 100);
    show_threads(floor, floor_pid);
    printf("vmherd / floor              %.2f (target <= 0.9)\n", floor_cpu > 0 ? own / floor_cpu : 0.0);
    printf("vmherd peak resident (HWM)  %ld kB = %.2f MB (target <= 4.5 MB)\n", hwm, static_cast<double>(hwm) / 1024);
    printf("tool runs                   %.1f per minute in all, %.1f per minute in vbox_replay.txt;\n"
           "                            %.1f passes (status reports) per minute (target: one run per pass)\n",
           runs_per_min, replay_per_min, passes_per_min);
    printf("reported CPU time           %.3f s (last status event)\n", rep1.cpu);
    printf("machine process CPU time    %.3f s (/proc, same moment)\n", machine_cpu);
    printf("reported vs real            %+.2f%% (target within 0.5%%)\n", diff);
    return stop(0);
}
