// SPDX-License-Identifier: Apache-2.0
// Discovery, the machine's configuration file, its logs and its process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "messages.h"
#include "procinfo.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

// The tail of `path` from `from` on: at most `limit` bytes, without a partial first
// line when cut. Empty when the file is missing.
string file_tail(const string& path, size_t from, size_t limit) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    size_t size = static_cast<size_t>(st.st_size);
    if (from > size) from = 0;  // the file was replaced
    // For a file of 10000 bytes read from 1000 with a limit of 8192, want is 9000 and is cut to
    // the last 8192 bytes.
    size_t want = size - from;
    bool cut = want > limit;
    if (cut) want = limit;
    string bytes;
    if (want == 0) return "";
    (void)read_file_bytes(path.c_str(), bytes, want, true);
    if (cut) {
        size_t nl = bytes.find('\n');
        // A cut piece without a line feed is all one partial line, so nothing of it is kept.
        bytes.erase(0, nl == string::npos ? bytes.size() : nl + 1);
    }
    return bytes;
}

// Files of /proc report no size; read them as streams.
string proc_file(const string& path) {
    std::ifstream f(path, std::ios::binary);
    return string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}


}  // namespace

RUN_RESULT SPAWN_LAUNCHER::launch(const Command& command, const string& log_path,
                                  const string& ready_file, double timeout_seconds) {
    RUN_RESULT r;
    SpawnOptions o;
    o.capture_output = false;
    o.output_file = log_path;
    o.cwd = "/";
    o.close_other_fds = true;
    ChildProcess child;
    if (int err = child.spawn(command, o)) {
        r.outcome = RUN_OUTCOME::NOT_STARTED;
        r.spawn_error = err;
        return r;
    }
    // QEMU creates its pid file before it writes the number: ready once the line ends.
    auto ready = [&] {
        string text;
        return read_file_string(ready_file.c_str(), text) == 0 && !text.empty() && text.back() == '\n';
    };
    const double deadline = clock_.now() + timeout_seconds;
    while (!ready()) {
        WaitResult w = child.wait(0.02);
        if (w.exited()) {
            r.outcome = RUN_OUTCOME::EXITED;
            r.exit_status = WIFEXITED(w.status) ? WEXITSTATUS(w.status) : -1;
            // A program that goes to the background itself (the network helper) ends
            // once it is ready; QEMU, in the foreground, was gone before it was.
            if (r.exit_status == 0 && !ready()) r.exit_status = -1;
            return r;
        }
        if (clock_.now() > deadline) {
            child.kill_and_reap();
            r.outcome = RUN_OUTCOME::TIMED_OUT;
            return r;
        }
    }
    // It runs on without us; machine_process_ours() reaps it once it has ended.
    (void)child.release();
    r.outcome = RUN_OUTCOME::EXITED;
    r.exit_status = 0;
    return r;
}

QEMU_VM::QEMU_VM(VMHERD_RUNTIME& rt, QEMU_SETTINGS settings, COMMAND_RUNNER& runner,
                 MACHINE_LAUNCHER& launcher, QMP_CONNECTOR& connector, ORVEX_CLOCK& clock,
                 TOOL_TIMEOUTS timeouts)
    : SLOT_MACHINE(rt, runner, clock, timeouts),
      settings_(std::move(settings)),
      launcher_(launcher),
      connector_(connector),
      cpu_cap_(settings_.cgroup_root) {}

QEMU_VM::~QEMU_VM() = default;

int QEMU_VM::initialize() {
    get_scratch_directory(scratch_directory);
    const char* path = getenv("PATH");
    const string where = settings_.qemu_dir.empty() ? "on PATH" : "in " + settings_.qemu_dir;
    qemu_system_ = find_program("qemu-system-x86_64", settings_.qemu_dir, path ? path : "");
    qemu_img_ = find_program("qemu-img", settings_.qemu_dir, path ? path : "");
    passt_ = find_program("passt", settings_.qemu_dir, path ? path : "");
    for (const auto& [name, found] : {std::pair<const char*, const string*>{"qemu-system-x86_64", &qemu_system_},
                                      {"qemu-img", &qemu_img_}}) {
        if (found->empty()) {
            vboxlog_msg(msg::ERR_QEMU_NOT_FOUND, name, where.c_str());
            return ERR_NOT_FOUND;
        }
        // It parses what the guest sends: never with privileges the task's user lacks.
        struct stat st;
        if (stat(found->c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID))) {
            vboxlog_msg("ERROR: The QEMU program '%s' is set-uid or set-gid; it is not run.",
                        found->c_str());
            return ERR_EXEC;
        }
    }
    Command c(qemu_system_);
    c.arg("--version");
    RUN_RESULT r = runner.run(c, timeouts.command);
    string version;
    if (r.outcome == RUN_OUTCOME::EXITED && r.exit_status == 0 &&
        parse_version(r.output, version)) {
        version_ = version;
    } else {
        version_ = "Unknown";
    }
    version_display_ = "QEMU (Version: " + version_ + ")";

    UNIQUE_FD kvm(open(settings_.kvm_device.c_str(), O_RDWR | O_CLOEXEC));
    string cpuinfo;
    (void)read_file_string(settings_.cpuinfo.c_str(), cpuinfo);
    accel_ = choose_accel(settings_.accel, kvm.get() >= 0, cpuinfo);
    if (settings_.accel != ACCEL::AUTO) {
        vboxlog_msg(msg::ACCELERATION_CHOSEN, accel_name(accel_));
    } else if (accel_ == ACCEL::TCG) {
        vboxlog_msg(msg::EMULATION);
    } else {
        vboxlog_msg(msg::ACCELERATION_KVM);
    }
    return 0;
}

bool QEMU_VM::is_system_ready(string&) {
    // VirtualBox's host record names the host in the log; QEMU has none, so say it here.
    struct utsname u;
    if (uname(&u) == 0) vboxlog_msg("Detected: Host (%s %s)", u.sysname, u.release);
    return true;
}

// The cached folder is good only for the machine name and slot it was built from; a change in
// either rebuilds it. A false result from get_slot_directory lands in folder_known_, so the next
// call asks again.
string QEMU_VM::machine_path(const string& file) {
    // Without a slot named, the slot is the working directory, which vmherd keeps:
    // ask for it once rather than several times a pass.
    if (!folder_known_ || folder_name_ != vm_master_name || folder_slot_ != slot_directory) {
        string slot;
        folder_known_ = get_slot_directory(slot);
        folder_ = slot + "/" + vm_master_name;
        folder_name_ = vm_master_name;
        folder_slot_ = slot_directory;
    }
    // The folder comes back without a trailing slash, so whoever needs one adds it.
    return file.empty() ? folder_ : folder_ + "/" + file;
}

std::vector<string> QEMU_VM::configured_arguments() const { return config_.args; }

std::vector<string> QEMU_VM::disk_nodes() const { return config_.nodes; }

bool QEMU_VM::load_config() {
    const string path = machine_path(QEMU_CONFIG_FILE);
    string text, error;
    if (read_file_string(path.c_str(), text)) return false;
    MACHINE_CONFIG c;
    if (!parse_machine_config(text, c, error)) {
        vboxlog_msg(msg::MACHINE_CONFIG_REFUSED, path.c_str(), error.c_str());
        return false;
    }
    config_ = std::move(c);
    config_loaded_ = true;
    if (config_.rd_port) rd_host_port = *config_.rd_port;
    return true;
}

bool QEMU_VM::save_config() {
    string text;
    return format_machine_config(config_, text) &&
           replace_file_atomically(machine_path(QEMU_CONFIG_FILE).c_str(), text, FILE_ACCESS::OWNER_ONLY) == 0;
}

bool QEMU_VM::is_vm_machine_configuration_available() {
    return orvex_file_exists(machine_path(QEMU_CONFIG_FILE).c_str());
}

// Alive and ours: the pid file's process, not a zombie, started for this folder.
bool QEMU_VM::machine_alive() {
    string text;
    if (read_file_string(machine_path(QEMU_PID_FILE).c_str(), text)) return false;
    // Text that is no number gives 0, which machine_process_ours refuses; vm_pid changes only for
    // a process that passes.
    int pid = atoi(text.c_str());
    if (!machine_process_ours(pid)) return false;
    vm_pid = pid;
    return true;
}

bool QEMU_VM::machine_process_ours(int pid) {
    if (pid <= 0) return false;
    string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == string::npos || paren + 2 >= stat.size()) return false;
    if (stat[paren + 2] == 'Z') {
        // Our own child when this process started it; anyone else's is not touched.
        (void)waitpid(pid, nullptr, WNOHANG);
        return false;
    }
    string cmdline = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find(machine_path("") + "/") != string::npos;
}

const string& QEMU_VM::cap_group() {
    if (cap_group_.empty()) cap_group_ = config_.cap_group;
    if (cap_group_.empty()) {
        // A result name alone may be shared (or empty); slot and process are this task's.
        APP_INIT_DATA aid;
        rt.get_init_data(aid);
        cap_group_ = "vmherd-" + vm_master_name + "-" + std::to_string(aid.slot) + "-" +
                     std::to_string(getpid());
    }
    return cap_group_;
}

std::vector<string> QEMU_VM::guard_identity() {
    std::vector<string> words = SLOT_MACHINE::guard_identity();
    words.push_back(QEMU_GUARD_WORD);
    words.push_back(string(CAP_GROUP_WORD) + cap_group());
    return words;
}

bool QEMU_VM::adopt_guard_identity(const std::vector<string>& words) {
    std::vector<string> rest;
    const size_t n = strlen(CAP_GROUP_WORD);
    for (const string& w : words) {
        if (w.compare(0, n, CAP_GROUP_WORD) == 0) {
            cap_group_ = w.substr(n);
        } else if (w != QEMU_GUARD_WORD) {
            rest.push_back(w);
        }
    }
    return SLOT_MACHINE::adopt_guard_identity(rest);
}

void QEMU_VM::wait_machine_released() {
    // Gone when QEMU says so (the power-off waited for that); this covers a kill
    // still under way. Nothing else holds the machine's files.
    if (machine_process_ours(vm_pid)) (void)wait_process_end(vm_pid, 30, clock);
    (void)machine_process_ours(vm_pid);  // reaps it when it was our child
}

std::vector<int> QEMU_VM::machine_processes() {
    std::vector<int> pids;
    DirScanner proc("/proc");
    string name;
    while (proc.scan(name)) {
        if (name.empty() || name.find_first_not_of("0123456789") != string::npos) continue;
        struct stat st;
        if (stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        int pid = atoi(name.c_str());
        if (pid != getpid() && machine_process_ours(pid)) pids.push_back(pid);
    }
    return pids;
}

int QEMU_VM::remove_orphaned_machine() {
    // Its pid file may have gone with the slot, or never have been written (a vmherd
    // killed while QEMU set up): every live process started for this machine folder
    // (QEMU, its network helper) is ended, so a reused pid is never hit.
    int rc = 0;
    for (int pid : machine_processes()) {
        if (kill(pid, SIGKILL) != 0 && errno != ESRCH) rc = ERR_KILL;
    }
    (void)deregister_vm(true);
    return rc;
}

// Reads the pid file only; unlike machine_alive it does not check that the process exists or
// belongs to this machine. On failure vm_pid keeps its value.
int QEMU_VM::get_vm_process_id() {
    string text;
    if (read_file_string(machine_path(QEMU_PID_FILE).c_str(), text)) return ERR_NOT_FOUND;
    int pid = atoi(text.c_str());
    if (pid <= 0) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

MACHINE_RESULT QEMU_VM::get_vm_exit_code(unsigned long& exit_code) {
    // QEMU runs detached: its exit status goes to init, not to us.
    exit_code = 0;
    return MACHINE_RESULT::of(MACHINE_OUTCOME::NOT_SUPPORTED, ERR_NOT_IMPLEMENTED);
}

double QEMU_VM::get_vm_cpu_time() {
    // The network helper works for the guest: its time counts with QEMU's.
    double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) + helper_cpu_ : 0;
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

namespace {
// On Linux a nice value belongs to one thread: QEMU's vCPU threads need their own.
void set_machine_priority(int pid, int nice_value) {
    if (pid <= 0) return;
    DirScanner tasks("/proc/" + std::to_string(pid) + "/task");
    string tid;
    bool any = false;
    // /proc lists one entry per thread here, and setpriority on Linux accepts a thread id. Threads
    // created later inherit the value of the thread that creates them.
    while (tasks.scan(tid)) {
        any = true;
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(atoi(tid.c_str())), nice_value);
    }
    // When no thread could be listed, the process id itself is tried.
    if (!any) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
}
}  // namespace

void QEMU_VM::lower_vm_process_priority() { set_machine_priority(vm_pid, 10); }

void QEMU_VM::reset_vm_process_priority() { set_machine_priority(vm_pid, 0); }

void QEMU_VM::read_logs() {
    const string path = machine_path(QEMU_LOG_FILE);
    struct stat st;
    LOG_STAMP now;
    if (stat(path.c_str(), &st) == 0) {
        now = {true, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, qemu_log_start_};
    } else {
        if (!is_dir(machine_path("").c_str())) return;  // removed: keep the tails read last
        now.start = qemu_log_start_;
    }
    // Read again only when the log (or where this start's part begins) changed.
    if (!(now == qemu_log_seen_)) {
        qemu_log_seen_ = now;
        qemu_log_tail_ = file_tail(path, qemu_log_start_, 8192);
    }
}

void QEMU_VM::log_guest_lines() {
    const string path = machine_path(QEMU_SERIAL_LOG);
    if (!serial_offset_loaded_) {
        // "offset logged-bytes": where the last execution stopped reading, and how much
        // of the task's console budget is spent.
        string text;
        if (read_file_string(machine_path(QEMU_SERIAL_OFFSET).c_str(), text) == 0) {
            char* end = nullptr;
            size_t offset = strtoull(text.c_str(), &end, 10);
            console_.resume_at(offset, strtoull(end, nullptr, 10));
        }
        serial_offset_loaded_ = true;
        console_.set_tail(file_tail(path, 0, 8192));
    }
    size_t before = console_.offset(), logged = console_.logged_in_task();
    for (const string& line : console_.pass(path)) vboxlog_msg("%s", line.c_str());
    if (console_.offset() == before && console_.logged_in_task() == logged) return;
    note_guest_panic(console_.offset() >= before ? console_.offset() - before : string::npos);
    string text = std::to_string(console_.offset()) + " " + std::to_string(console_.logged_in_task()) + "\n";
    (void)replace_file_atomically(machine_path(QEMU_SERIAL_OFFSET).c_str(), text, FILE_ACCESS::OWNER_ONLY);
}

void QEMU_VM::note_guest_panic(size_t new_bytes) {
    // With -no-reboot a panicking kernel's reboot ends QEMU as a reset would; only the
    // console tells, whether the line was logged or cut by a bound.
    static const string mark = "Kernel panic - not syncing";
    if (panic_on_console_) return;
    const string& tail = console_.tail();
    size_t window = new_bytes == string::npos ? tail.size() : std::min(tail.size(), new_bytes + mark.size());
    size_t at = tail.find(mark, tail.size() - window);
    if (at == string::npos) return;
    panic_on_console_ = true;
    size_t end = tail.find('\n', at);
    string line = tail.substr(at, std::min<size_t>(end == string::npos ? string::npos : end - at, 200));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    vboxlog_msg(msg::GUEST_PANIC_ON_CONSOLE, line.c_str());
}

void QEMU_VM::log_console_summary() {
    string s = console_.take_summary();
    if (!s.empty()) vboxlog_msg("%s", s.c_str());
}


int QEMU_VM::get_system_log(string& log, bool, unsigned int buffer_size) {
    // Refreshes the tail first, whereas get_vm_log returns what log_guest_lines last gathered.
    // Both keep the newest bytes when the text exceeds buffer_size.
    read_logs();
    log = qemu_log_tail_.size() > buffer_size ? qemu_log_tail_.substr(qemu_log_tail_.size() - buffer_size)
                                              : qemu_log_tail_;
    return 0;
}

int QEMU_VM::get_vm_log(string& log, bool, unsigned int buffer_size) {
    const string& tail = console_.tail();
    log = tail.size() > buffer_size ? tail.substr(tail.size() - buffer_size) : tail;
    return 0;
}

int QEMU_VM::get_startup_log(string& log, bool, unsigned int) {
    log.clear();
    return 0;
}

MACHINE_DIAGNOSIS QEMU_VM::diagnose() {
    MACHINE_DIAGNOSIS d;
    d.extensions_disabled = logged_accel_unavailable(qemu_log_tail_);
    d.extensions_in_use = logged_accel_in_use(qemu_log_tail_);
    d.extensions_not_supported = logged_accel_failed(qemu_log_tail_);
    d.host_out_of_memory = logged_host_out_of_memory(qemu_log_tail_);
    d.guest_job_out_of_memory = console_.tail().find("EXIT_OUT_OF_MEMORY") != string::npos;
    return d;
}

void QEMU_VM::remove_machine_folder() {
    // What the logs said stays readable for the dump after the folder is gone.
    read_logs();
    log_guest_lines();
    log_console_summary();
    std::error_code ec;
    std::filesystem::remove_all(machine_path(""), ec);
    if (ec) vboxlog_msg(msg::CANNOT_REMOVE_MACHINE_FOLDER, ec.message().c_str());
    console_.resume_at(0, 0);
    qemu_log_start_ = 0;
}

}  // namespace qemu
