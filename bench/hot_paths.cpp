// SPDX-License-Identifier: Apache-2.0
// The functions every monitoring pass runs on the management tool's output and
// on the guest's files, and the job file parse of start-up.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "process.h"
#include "guest_files.h"
#include "vbox_output.h"
#include "vmherd.h"
#include "vboxcheckpoint.h"
#include "vboxjob.h"

namespace {

// A machine-readable machine description of the size VirtualBox prints.
std::string machine_info(const char* state) {
    std::string s = "name=\"orvex_31e2d0f525b4d8dc\"\ngroups=\"/\"\nostype=\"Linux 2.6 / 3.x / 4.x (32-bit)\"\n"
                    "UUID=\"5e155b90-5b92-4038-8074-663389ca2939\"\n";
    char line[160];
    for (int i = 0; i < 40; i++) {
        snprintf(line, sizeof line, "setting%02d=\"value of setting number %d\"\n", i, i);
        s += line;
    }
    s += std::string("VMState=\"") + state + "\"\nVMStateChangeTime=\"2026-12-22T03:54:32.076000000\"\n";
    for (int i = 0; i < 60; i++) {
        snprintf(line, sizeof line, "\"Hard Disk Controller-%d-0\"=\"none\"\n", i);
        s += line;
    }
    return s;
}

// The 8 KiB tail of a machine log with a guest line now and then.
std::string log_tail() {
    std::string s;
    char line[200];
    for (int i = 0; s.size() < 8192; i++) {
        if (i % 4 == 0) {
            snprintf(line, sizeof line, "00:%02d:%02d.%06d VMMDev: Guest Log: job step %d done\n", i / 60 % 60,
                     i % 60, i * 37 % 1000000, i);
        } else {
            snprintf(line, sizeof line, "00:%02d:%02d.%06d PGM: heap grown to %d pages\n", i / 60 % 60, i % 60,
                     i * 37 % 1000000, i * 8);
        }
        s += line;
    }
    return s;
}

void BM_MachineState(benchmark::State& state) {
    const std::string out = machine_info("running");
    for (auto _ : state) {
        std::string s;
        bool ok = vboxoutput::vm_state(out, s);
        VBOX_STATE_FLAGS f = vboxoutput::state_flags(vboxoutput::parse_vm_state(s));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_MachineState);

void BM_ResultCode(benchmark::State& state) {
    const std::string out = machine_info("running");
    for (auto _ : state) benchmark::DoNotOptimize(vboxoutput::result_code(out));
}
BENCHMARK(BM_ResultCode);

void BM_NewGuestLogLines(benchmark::State& state) {
    const std::string log = log_tail();
    for (auto _ : state) {
        VBOX_LOG_TIME last;  // a first look: every guest line is new
        auto lines = vboxoutput::new_guest_log_lines(log, last);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_NewGuestLogLines);

// A slot with a job file and a checkpoint file, entered for the parse benchmarks.
class Slot {
public:
    Slot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vmherd-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) abort();
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        FILE* f = fopen("vbox_job.xml", "w");
        fputs(
            "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>2048</memory_size_mb>\n"
            "  <enable_network>1</enable_network>\n  <enable_shared_directory>1</enable_shared_directory>\n"
            "  <enable_floppyio>1</enable_floppyio>\n  <job_duration>86400</job_duration>\n"
            "  <fraction_done_filename>progress</fraction_done_filename>\n"
            "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
            "  <completion_trigger_file>completion</completion_trigger_file>\n"
            "  <trickle_trigger_file>status</trickle_trigger_file>\n"
            "  <intermediate_upload_file>part.dat</intermediate_upload_file>\n"
            "  <copy_to_shared>input.dat</copy_to_shared>\n"
            "  <port_forward>\n    <host_port>8000</host_port>\n    <guest_port>80</guest_port>\n"
            "    <nports>3</nports>\n  </port_forward>\n  <pf_guest_port>8080</pf_guest_port>\n"
            "</vbox_job>\n",
            f);
        fclose(f);
        VBOX_CHECKPOINT c;
        c.webapi_port = 8001;
        c.update(3600.5, 1800.25);
    }
    ~Slot() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_, old_;
};

void BM_ParseJobFile(benchmark::State& state) {
    Slot slot;
    for (auto _ : state) {
        VBOX_JOB job;
        int rc = job.parse();
        if (rc) state.SkipWithError("job file did not parse");
        benchmark::DoNotOptimize(job.port_forwards.size());
    }
}
BENCHMARK(BM_ParseJobFile);

void BM_ParseCheckpointFile(benchmark::State& state) {
    Slot slot;
    for (auto _ : state) {
        VBOX_CHECKPOINT c;
        int rc = c.parse();
        if (rc) state.SkipWithError("checkpoint file did not parse");
        benchmark::DoNotOptimize(c.elapsed_time);
    }
}
BENCHMARK(BM_ParseCheckpointFile);

// The worst a guest can leave for one pass's looks: a FIFO, a link out of the slot,
// a directory and 4 GiB sparse files where the signal files belong. Each look
// stays bounded (stderr goes to /dev/null: only the first look logs anyway).
void BM_HostileSharedLooks(benchmark::State& state) {
    Slot slot;
    std::filesystem::create_directories("shared/dir");
    if (mkfifo("shared/fifo", 0600) != 0) state.SkipWithError("no FIFO");
    std::filesystem::create_symlink("/etc/passwd", "shared/link");
    for (const char* f : {"shared/completion", "shared/progress"}) {
        FILE* out = fopen(f, "w");
        fputs("0\n1\nmessage\n", out);
        fclose(out);
        if (truncate(f, 4LL << 30) != 0) state.SkipWithError("no sparse file");
    }
    if (!freopen("/dev/null", "w", stderr)) state.SkipWithError("no /dev/null");
    for (auto _ : state) {
        for (const char* name : {"fifo", "link", "dir"}) {
            GUEST_FILE f = open_guest_file(name);
            benchmark::DoNotOptimize(f.kind);
        }
        std::string text;
        bool cut = false;
        GUEST_FILE c = open_guest_file("completion");
        if (!c.usable() || read_guest_prefix(c.fd.get(), EXIT_FILE_READ_LIMIT, text, cut)) {
            state.SkipWithError("completion unreadable");
        }
        GUEST_FILE p = open_guest_file("progress");
        if (!p.usable() || read_guest_tail(p.fd.get(), p.st, PROGRESS_TAIL_BYTES, text)) {
            state.SkipWithError("progress unreadable");
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_HostileSharedLooks);

}  // namespace

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One tool run as a pass makes it: spawn, wait, read the output. The counter is
// this thread's CPU per run (the child is a process of its own).
void BM_RunCommand(benchmark::State& state) {
    std::string info = machine_info("running");
    double cpu = 0;
    long runs = 0;
    for (auto _ : state) {
        double c0 = thread_cpu_seconds();
        CommandResult r;
        int rc = run_command(Command("printf").value("%s").value(info), 45, r);
        cpu += thread_cpu_seconds() - c0;
        runs++;
        if (rc != 0 || r.output.size() != info.size()) state.SkipWithError("printf failed");
    }
    if (runs) state.counters["spawn_us"] = cpu / static_cast<double>(runs) * 1e6;
}
BENCHMARK(BM_RunCommand)->UseRealTime();

BENCHMARK_MAIN();
