// SPDX-License-Identifier: Apache-2.0
// What watching costs: vmherd supervises a steady job in real time (no clock
// scaling) under the client stand-in against the VirtualBox stand-in, and this
// program reports vmherd's own CPU time beside the floor program's in the same
// window, vmherd's peak memory, the tool runs per minute, and the CPU time vmherd
// reports against what the machine process really used.
// Usage: bench_overhead [SECONDS [VMHERD]]   (default 60 s, and the vmherd built beside it;
// another build's vmherd compares two versions under the same floor)
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "supervision.h"

using namespace bench;

namespace {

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
int watch_opens(const std::string& lock_file) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, lock_file.c_str(), IN_OPEN) < 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

long opens_in(const char* buf, size_t len) {
    long n = 0;
    for (const char* q = buf; q < buf + len;) {
        inotify_event e;
        memcpy(&e, q, sizeof e);
        if (e.mask & IN_OPEN) n++;
        q += sizeof(inotify_event) + e.len;
    }
    return n;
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
    pid_t client_pid = spawn(args);
    if (client_pid <= 0) return 3;

    // The floor program runs through the same window, so both figures see one host load.
    Floor floor(bin);

    auto stop = [&](int status) {
        floor.stop();
        kill(client_pid, SIGTERM);
        waitpid(client_pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(home + "/sim", ec);  // ends the machine process
        sleep_for(0.5);
        std::filesystem::remove_all(root, ec);
        return status;
    };

    // Steady state: the loop has run its first passes.
    if (!wait_for_loop(slot, 120)) return stop(1);
    const std::string env = "VBOX_USER_HOME=" + home;
    pid_t vmherd = vmherd_pid(events);
    pid_t machine = find_process("vbox-sim-vm", env);
    if (vmherd <= 0 || machine <= 0) {
        fprintf(stderr, "cannot find vmherd (%d) or the machine process (%d)\n", vmherd, machine);
        return stop(1);
    }

    EventCounter opens(watch_opens(home + "/sim/lock"), opens_in);
    if (!opens.ok()) {
        fprintf(stderr, "cannot watch the stand-in's lock file\n");
        return stop(1);
    }
    if (floor.pid() <= 0) return stop(1);
    Window window(vmherd, floor.pid());
    size_t runs0 = line_count(slot + "/vbox_replay.txt");
    Reported rep0 = last_reported(events);
    sleep_for(seconds);
    Reported rep1 = fresh_report(events);
    double machine_cpu = process_cpu(machine);
    window.end();
    size_t runs1 = line_count(slot + "/vbox_replay.txt");
    long tool_runs = opens.count();

    double wall = window.wall;
    double replay_per_min = static_cast<double>(runs1 - runs0) / wall * 60;
    double runs_per_min = static_cast<double>(tool_runs) / wall * 60;
    double passes_per_min = static_cast<double>(rep1.events - rep0.events) / wall * 60;
    printf("window                      %.1f s of real time, steady job (guest busy 25%% of a core)\n", wall);
    print_cpu_and_memory(window, 0.9, 4.5);
    printf("tool runs                   %.1f per minute in all, %.1f per minute in vbox_replay.txt;\n"
           "                            %.1f passes (status reports) per minute (target: one run per pass)\n",
           runs_per_min, replay_per_min, passes_per_min);
    print_accounting(rep1.cpu, "machine process CPU time", machine_cpu);
    return stop(0);
}
