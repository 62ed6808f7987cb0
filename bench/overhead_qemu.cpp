// What watching a real machine costs: vmherd supervises a steady job in a QEMU
// guest (the image of scripts/guest-image.sh) in real time under the client
// stand-in. Reports vmherd's own CPU time (a pass is one QMP round trip and spawns
// nothing), its peak memory, and the CPU time it reported against QEMU's own.
// Usage: bench_overhead_qemu IMAGE_DIR [SECONDS]   (default 60)
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// utime + stime of /proc/PID/stat in seconds (all threads, ended ones too); -1 when gone.
double process_cpu(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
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

// Run time of every thread of `pid` in seconds, from the scheduler's nanoseconds.
double threads_cpu(pid_t pid) {
    double t = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (atoi(e->d_name) <= 0) continue;
        t += static_cast<double>(strtoull(slurp(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10)) / 1e9;
    }
    closedir(d);
    return t;
}

// What a bare wake-up from a 0.1 s sleep costs here, in seconds of CPU.
double bare_wakeup_cost() {
    const timespec tenth{0, 100'000'000};
    nanosleep(&tenth, nullptr);
    auto self = [] { return static_cast<double>(strtoull(slurp("/proc/thread-self/schedstat").c_str(), nullptr, 10)) / 1e9; };
    double before = self();
    const int wakes = 20;
    for (int i = 0; i < wakes; i++) nanosleep(&tenth, nullptr);
    return (self() - before) / wakes;
}

long status_kb(pid_t pid, const std::string& key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return atol(line.c_str() + key.size() + 1);
    return -1;
}

// The last status event's current CPU time.
double last_reported(const std::string& events_file) {
    double cpu = -1;
    std::istringstream in(slurp(events_file));
    std::string line;
    const std::string key = "\"current_cpu_time\":";
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"status\"") == std::string::npos) continue;
        size_t at = line.find(key);
        if (at != std::string::npos) cpu = atof(line.c_str() + at + key.size());
    }
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IMAGE_DIR [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string image = std::string(argv[1]) + "/vm_image.vdi";
    double seconds = argc > 2 ? atof(argv[2]) : 60;
    if (seconds <= 0) seconds = 60;
    const std::string bin = ORVEX_BIN_DIR;

    std::string tmpl = (std::filesystem::temp_directory_path() / "vmherd-qemu-overhead-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    const std::string root = tmpl, slot = root + "/slot", job = root + "/job";
    std::filesystem::create_directories(job);
    std::error_code ec;
    std::filesystem::copy_file(image, job + "/vm_image.vdi", ec);
    if (ec) {
        fprintf(stderr, "no guest image at %s\n", image.c_str());
        return 3;
    }
    spit(job + "/vbox_job.xml",
         "<vbox_job>\n  <os_name>Linux26_64</os_name>\n  <memory_size_mb>128</memory_size_mb>\n"
         "  <hypervisor>qemu</hypervisor>\n  <enable_shared_directory>1</enable_shared_directory>\n"
         "  <copy_to_shared>job.sh</copy_to_shared>\n"
         "  <fraction_done_filename>progress</fraction_done_filename>\n"
         "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
         "  <completion_trigger_file>completion</completion_trigger_file>\n</vbox_job>\n");
    // A steady guest: a heartbeat every ten seconds, some work in between.
    spit(job + "/job.sh",
         "n=0\nwhile true; do\n  n=$((n + 1))\n  date +%s | share-put heartbeat\n"
         "  echo \"0.$((n % 100))\" | share-put progress\n"
         "  i=0; while [ $i -lt 3000 ]; do i=$((i + 1)); done\n  sleep 10\ndone\n");
    unsetenv("ORVEX_TEST_CLOCK_SCALE");
    unsetenv("ORVEX_TEST_CLOCK_START");

    const std::string events = root + "/events.jsonl", client = bin + "/orvex-client-sim";
    std::vector<std::string> args = {client, "--slot", slot, "--template", job, "--events", events,
                                     "--no-live", "--task-output", root + "/task.out", "--", bin + "/vmherd"};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t client_pid = 0;
    if (posix_spawn(&client_pid, client.c_str(), nullptr, nullptr, argp.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", client.c_str());
        return 3;
    }
    pid_t machine = 0;
    auto stop = [&](int status) {
        kill(client_pid, SIGTERM);
        waitpid(client_pid, nullptr, 0);
        if (machine > 0) kill(machine, SIGKILL);  // detached: it outlives vmherd
        sleep_for(0.5);
        std::filesystem::remove_all(root, ec);
        return status;
    };

    double deadline = now() + 120;
    while (slurp(slot + "/stderr.txt").find("Setting checkpoint interval to") == std::string::npos) {
        if (now() > deadline) {
            fprintf(stderr, "vmherd did not reach its monitoring loop\n");
            return stop(1);
        }
        sleep_for(0.1);
    }
    sleep_for(3);
    std::string ev = slurp(events);
    const std::string start_key = "\"event\":\"start\",\"pid\":";
    size_t at = ev.find(start_key);
    pid_t vmherd = at == std::string::npos ? 0 : atoi(ev.c_str() + at + start_key.size());
    std::string dir;
    for (const auto& e : std::filesystem::directory_iterator(slot, ec))
        if (e.path().filename().string().rfind("orvex_", 0) == 0 && e.is_directory()) dir = e.path().string();
    machine = atoi(slurp(dir + "/qemu.pid").c_str());
    if (vmherd <= 0 || machine <= 0) {
        fprintf(stderr, "cannot find vmherd (%d) or QEMU (%d)\n", vmherd, machine);
        return stop(1);
    }

    double wakeup = bare_wakeup_cost();
    double t0 = now(), own0 = threads_cpu(vmherd);
    sleep_for(seconds);
    // End on a fresh CPU reading (every tenth pass), then read QEMU at once.
    double rep = last_reported(events);
    for (double last = rep, until = now() + 15; now() < until; sleep_for(0.01)) {
        rep = last_reported(events);
        if (rep != last) break;
    }
    double machine_cpu = process_cpu(machine);
    double t1 = now(), own1 = threads_cpu(vmherd);
    long hwm = status_kb(vmherd, "VmHWM");

    double wall = t1 - t0;
    double own_share = (own1 - own0) / wall * 100;
    double floor_share = wakeup * 20 * 100;
    double diff = machine_cpu > 0 ? (rep - machine_cpu) / machine_cpu * 100 : 0;
    printf("window                      %.1f s of real time, steady job in a QEMU guest\n", wall);
    printf("vmherd own CPU              %.3f s = %.3f%% of one core\n", own1 - own0, own_share);
    printf("  floor: two bare 10 Hz timers cost %.3f%% here; vmherd is %.2fx that (target <= 0.6x\n"
           "  of the benchmark's bare floor program, where there is one)\n",
           floor_share, floor_share > 0 ? own_share / floor_share : 0);
    printf("vmherd peak resident (HWM)  %ld kB = %.2f MB (target <= 6 MB)\n", hwm, static_cast<double>(hwm) / 1024);
    printf("reported CPU time           %.3f s (last status event)\n", rep);
    printf("QEMU process CPU time       %.3f s (/proc, same moment)\n", machine_cpu);
    printf("reported vs real            %+.2f%% (target within 0.5%%)\n", diff);
    return stop(0);
}
