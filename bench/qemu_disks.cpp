// SPDX-License-Identifier: Apache-2.0
// What a real task's disk and ending cost beyond QEMU itself. (1) Start-up and slot
// disk of a task for a 1 GiB image (full of data) and a 4 GiB one (the guest image
// grown, mostly empty): a copy of its own per task, as before; the first task, which
// makes the base; the second, which finds it; an overlay on that base booted by hand.
// (2) From the guest's completion file to vmherd's exit, against the same guest under
// plain QEMU, which exits when the guest powers off. (3) What a checkpoint and a
// stop and start from the saved state take, wall time and vmherd's own CPU.
// Usage: bench_qemu_disks [--snapshots] IMAGE_DIR [BIN_DIR]   (BIN_DIR: another build's
// vmherd and client stand-in for part 2, say an older one to compare; --snapshots: part 3 only)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "qemu_vm.h"
#include "supervision.h"
#include "vmherd/fake_runtime.h"

using namespace bench;
namespace fs = std::filesystem;
using std::string;

namespace {

string root;
string bin_dir = ORVEX_BIN_DIR;

// A program on PATH, as the spawn wants it: a path.
string prog(const string& name) {
    const char* path = getenv("PATH");
    string found = qemu::find_program(name, "", path ? path : "");
    return found.empty() ? name : found;
}

bool tool(std::initializer_list<string> args) {
    Command c(prog(*args.begin()));
    for (auto it = args.begin() + 1; it != args.end(); ++it) c.arg(*it);
    SPAWN_RUNNER r;
    RUN_RESULT res = r.run(c, 1800);
    if (res.outcome != RUN_OUTCOME::EXITED || res.exit_status != 0) {
        fprintf(stderr, "failed: %s\n%s\n", c.rendered().c_str(), res.output.c_str());
        return false;
    }
    return true;
}

// Disk the files under `path` take (allocated blocks), in kB.
long long disk_kb(const string& path) {
    long long blocks = 0;
    struct stat st;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return stat(path.c_str(), &st) == 0 ? st.st_blocks / 2 : 0;
    for (const auto& e : fs::recursive_directory_iterator(path, ec)) {
        if (lstat(e.path().c_str(), &st) == 0) blocks += st.st_blocks;
    }
    return blocks / 2;
}

bool alive(pid_t pid) {
    string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    return p != string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

// The guest image grown to `gib` GiB; `fill` writes data through the whole disk.
string grown_image(const string& guest, int gib, bool fill) {
    const string raw = root + "/grow.raw", vdi = root + "/image-" + std::to_string(gib) + "g.vdi";
    if (!tool({"qemu-img", "convert", "-f", "vdi", "-O", "raw", guest, raw})) return "";
    const long long guest_bytes = static_cast<long long>(fs::file_size(raw));
    const long long total = static_cast<long long>(gib) << 30;
    if (fill) {
        // Bytes that do not compress to nothing, behind the guest's own partition.
        FILE* f = fopen(raw.c_str(), "r+b");
        if (!f) return "";
        fseeko(f, guest_bytes, SEEK_SET);
        std::vector<unsigned char> block(1 << 20);
        unsigned x = 12345;
        for (long long at = guest_bytes; at < total; at += static_cast<long long>(block.size())) {
            for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
            fwrite(block.data(), 1, static_cast<size_t>(std::min<long long>(block.size(), total - at)), f);
        }
        fclose(f);
    }
    fs::resize_file(raw, static_cast<uintmax_t>(total));
    bool ok = tool({"qemu-img", "convert", "-f", "raw", "-O", "vdi", raw, vdi});
    fs::remove(raw);
    return ok ? vdi : "";
}

struct TASK {
    drivertest::FakeRuntime rt;
    SPAWN_RUNNER runner;
    qemu::SPAWN_LAUNCHER launcher;
    qemu::UNIX_QMP_CONNECTOR connector;
    std::unique_ptr<qemu::QEMU_VM> vm;
    string slot;

    TASK(const string& slot_dir, const string& image, int slot_number, bool share) : slot(slot_dir) {
        fs::create_directories(slot + "/shared");
        fs::copy_file(image, slot + "/vm_image.vdi", fs::copy_options::overwrite_existing);
        rt.next_init_data.slot = slot_number;
        qemu::QEMU_SETTINGS s;
        s.base_cache_dir = root + "/cache";
        vm = std::make_unique<qemu::QEMU_VM>(rt, s, runner, launcher, connector);
        vm->slot_directory = slot;
        vm->vm_master_name = vm->vm_name = "orvex_bench" + std::to_string(slot_number);
        vm->vm_cpu_count = "1";
        vm->memory_size_mb = 128;
        vm->image_filename = "vm_image.vdi";
        vm->enable_shared_directory = share;
    }
    // initialize + create_vm + start: the seconds they took, or -1.
    double start() {
        double t0 = now();
        if (vm->initialize() || vm->create_vm() || vm->start()) return -1;
        return now() - t0;
    }
    ~TASK() {
        (void)vm->poweroff();
        vm->deregister_vm(false);
    }
};

// Machine-folder paths of `from` moved to `to`.
std::vector<string> moved(std::vector<string> args, const string& from, const string& to) {
    for (string& a : args) {
        for (size_t at = a.find(from); at != string::npos; at = a.find(from, at + to.size())) a.replace(at, from.size(), to);
    }
    return args;
}

void start_up_and_disk(const string& guest) {
    printf("=== task start-up and slot disk (create + start; slot disk beside the image's own copy)\n");
    printf("%-9s %-34s %10s %14s\n", "image", "task", "start-up", "slot disk");
    struct SIZE {
        int gib;
        bool fill;
        const char* what;
    } sizes[] = {{1, true, "1 GiB"}, {4, false, "4 GiB"}};
    for (const SIZE& z : sizes) {
        const string image = grown_image(guest, z.gib, z.fill);
        if (image.empty()) return;
        fs::remove_all(root + "/cache");
        auto row = [&](const char* task, double seconds, long long kb) {
            printf("%-9s %-34s %8.2f s %11lld kB\n", z.what, task, seconds, kb);
        };
        {
            const string copy = root + "/copy.qcow2";
            double t0 = now();
            if (!tool({"qemu-img", "convert", "-f", "vdi", "-O", "qcow2", image, copy})) return;
            row("a copy of its own (as before)", now() - t0, disk_kb(copy));
            fs::remove(copy);
        }
        std::vector<string> args;
        string folder;
        for (int n = 1; n <= 2; n++) {
            TASK t(root + "/slot" + std::to_string(n), image, n, false);
            double s = t.start();
            if (s < 0) return;
            folder = t.vm->machine_path("");
            row(n == 1 ? "first task (makes the base)" : "second task (finds the base)", s, disk_kb(folder));
            args = t.vm->configured_arguments();
        }
        long long base_kb = 0;
        string base;
        for (const auto& e : fs::directory_iterator(root + "/cache"))
            if (e.path().extension() == ".qcow2") base = e.path().string(), base_kb = disk_kb(base);
        // By hand: the overlay and QEMU on it, nothing else.
        const string hand = root + "/hand";
        fs::create_directories(hand);
        double t0 = now();
        bool ok = tool({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", base, hand + "/vm_image.qcow2"});
        std::vector<string> q = {prog("qemu-system-x86_64")};
        for (const string& a : moved(args, folder, hand)) q.push_back(a);
        for (const char* a : {"-pidfile", "", "-daemonize"}) q.push_back(a);
        q[q.size() - 2] = hand + "/qemu.pid";
        Command c(q[0]);
        for (size_t i = 1; i < q.size(); i++) c.arg(q[i]);
        SPAWN_RUNNER r;
        ok = ok && r.run(c, 120).exit_status == 0;
        double by_hand = now() - t0;
        if (ok) row("an overlay booted by hand", by_hand, disk_kb(hand));
        pid_t pid = atoi(slurp(hand + "/qemu.pid").c_str());
        if (pid > 0) kill(pid, SIGKILL);
        fs::remove_all(hand);
        printf("%-9s %-34s %10s %11lld kB (once per image, in the cache)\n", z.what, "the base", "", base_kb);
        fs::remove(image);
    }
}

// The first moment `path` exists and the first one `pid` is gone after it.
struct ENDING {
    double completion = 0, gone = 0;
};

bool watch(const string& completion, pid_t pid, double timeout, ENDING& e) {
    double deadline = now() + timeout;
    while (!fs::exists(completion)) {
        if (now() > deadline || !alive(pid)) return false;
        sleep_for(0.002);
    }
    e.completion = now();
    while (alive(pid)) {
        if (now() > deadline) return false;
        sleep_for(0.002);
    }
    e.gone = now();
    return true;
}

const char* const JOB_SCRIPT = "sleep 1\nprintf '0\\n1\\ndone\\n' | share-put completion\n";

void completion_to_exit(const string& guest) {
    printf("=== from the guest's completion file to the exit (the guest powers off right after it)\n");
    // Plain QEMU: the guest's power-off ends it.
    double plain = -1;
    {
        TASK t(root + "/plain", guest, 1, true);
        spit(t.slot + "/shared/job.sh", JOB_SCRIPT);
        ENDING e;
        if (t.start() >= 0 && watch(t.slot + "/shared/completion", t.vm->vm_pid, 120, e)) plain = e.gone - e.completion;
    }
    // vmherd under the client stand-in.
    const string bin = bin_dir, job = root + "/job", slot = root + "/vslot", events = root + "/events.jsonl";
    fs::create_directories(job);
    fs::copy_file(guest, job + "/vm_image.vdi", fs::copy_options::overwrite_existing);
    spit(job + "/job.sh", JOB_SCRIPT);
    spit(job + "/vbox_job.xml",
         "<vbox_job>\n  <os_name>Linux26_64</os_name>\n  <memory_size_mb>128</memory_size_mb>\n"
         "  <hypervisor>qemu</hypervisor>\n  <enable_shared_directory>1</enable_shared_directory>\n"
         "  <copy_to_shared>job.sh</copy_to_shared>\n"
         "  <completion_trigger_file>completion</completion_trigger_file>\n</vbox_job>\n");
    pid_t client = spawn({bin + "/orvex-client-sim", "--slot", slot, "--template", job, "--events", events,
                          "--no-live", "--task-output", root + "/task.out", "--", bin + "/vmherd"});
    if (client <= 0) return;
    pid_t vmherd = 0;
    for (double deadline = now() + 60; vmherd <= 0 && now() < deadline; sleep_for(0.01)) vmherd = vmherd_pid(events);
    ENDING e;
    bool ok = vmherd > 0 && watch(slot + "/shared/completion", vmherd, 180, e);
    waitpid(client, nullptr, 0);
    printf("%-44s %8.3f s\n", "plain QEMU (guest completion to QEMU's exit)", plain);
    if (ok) printf("%-44s %8.3f s\n", "vmherd (guest completion to vmherd's exit)", e.gone - e.completion);
    else printf("vmherd: no completion seen (see %s/stderr.txt)\n", slot.c_str());
}

// This process's CPU seconds (user and system).
double own_cpu() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void snapshots(const string& guest) {
    printf("=== snapshots of a running guest (-m 128): median of 9, wall and vmherd's own CPU\n");
    TASK t(root + "/snap", guest, 1, true);
    spit(t.slot + "/shared/job.sh", "sleep 600\n");
    if (t.start() < 0) return;
    // The job runs once the guest has copied it and let go of the share.
    const string serial = t.vm->machine_path(qemu::QEMU_SERIAL_LOG);
    for (double deadline = now() + 120; slurp(serial).find("guest: running job.sh") == string::npos; sleep_for(0.05)) {
        if (now() > deadline) return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    struct ROW {
        const char* what;
        std::vector<double> wall, cpu;
    } rows[] = {{"checkpoint (save, the older one deleted)", {}, {}},
                {"stop (save the state, quit)", {}, {}},
                {"start from the saved state (load, cont)", {}, {}}};
    auto timed = [&](ROW& r, auto&& step) {
        double w = now(), c = own_cpu();
        bool ok = step();
        r.wall.push_back(now() - w);
        r.cpu.push_back(own_cpu() - c);
        return ok;
    };
    for (int i = 1; i <= 9; i++) {
        if (!timed(rows[0], [&] { return t.vm->create_snapshot(i * 60.0) == 0; })) return;
        if (!timed(rows[1], [&] { return t.vm->stop() == 0; })) return;
        if (!timed(rows[2], [&] { return t.vm->start() == 0; })) return;
    }
    for (const ROW& r : rows) printf("%-44s %8.3f s wall %7.2f ms CPU\n", r.what, median(r.wall), 1000 * median(r.cpu));
}

}  // namespace

int main(int argc, char** argv) {
    const bool only_snapshots = argc > 1 && string(argv[1]) == "--snapshots";
    if (only_snapshots) {
        argv++;
        argc--;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--snapshots] IMAGE_DIR [BIN_DIR]\n", argv[0]);
        return 2;
    }
    const string guest = fs::absolute(string(argv[1]) + "/vm_image.vdi").string();
    if (!fs::exists(guest)) {
        fprintf(stderr, "no guest image at %s\n", guest.c_str());
        return 3;
    }
    if (argc > 2) bin_dir = fs::absolute(argv[2]).string();
    string tmpl = (fs::temp_directory_path() / "vmherd-qemu-disks-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    root = tmpl;
    // The machines' own messages go to a file; the figures to standard output.
    const string log = root + "/bench.log";
    fflush(stderr);
    int saved = dup(2);
    if (!freopen(log.c_str(), "a", stderr)) return 3;
    setenv("XDG_CACHE_HOME", (root + "/xdg").c_str(), 1);
    unsetenv("ORVEX_TEST_CLOCK_SCALE");
    unsetenv("ORVEX_TEST_CLOCK_START");
    if (!only_snapshots) {
        start_up_and_disk(guest);
        fflush(stdout);
        completion_to_exit(guest);
        fflush(stdout);
    }
    snapshots(guest);
    fflush(stdout);
    fflush(stderr);
    dup2(saved, 2);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
