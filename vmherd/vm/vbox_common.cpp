// SPDX-License-Identifier: Apache-2.0
#include "messages.h"
#include "vbox_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace {

bool contains(const string& text, const char* needle) {
    return text.find(needle) != string::npos;
}

bool any_of(const string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (contains(text, n)) return true;
    }
    return false;
}

string local_time_stamp() {
    time_t now = static_cast<time_t>(dtime());
    struct tm tmv;
    localtime_r(&now, &tmv);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

// What a read of a log gives, taken from `bytes` read of it (its tail, or all of it):
// for a tail read the last `buffer_size` bytes (0: all) without their first, partial
// line, and in any case the text up to the first NUL byte.
string log_text(const string& bytes, bool tail_only, unsigned int buffer_size) {
    size_t from = 0;
    // With 16384 bytes read and a buffer_size of 8192, copying starts at byte 8192; when no more
    // than buffer_size bytes were read it starts at 0.
    if (tail_only && buffer_size && bytes.size() > buffer_size) from = bytes.size() - buffer_size;
    string text = bytes.substr(from, strnlen(bytes.data() + from, bytes.size() - from));
    if (tail_only) vboxoutput::trim_tail(text, buffer_size);
    return text;
}

// The log's last `limit` bytes as they are (0: all of it); ERR_NOT_FOUND without the file.
int read_log_bytes(const string& path, string& bytes, unsigned int limit) {
    if (!orvex_file_exists(path.c_str())) return ERR_NOT_FOUND;
    (void)read_file_bytes(path.c_str(), bytes, limit, limit != 0);  // unreadable reads as empty
    return 0;
}

int read_log(const string& path, string& log, bool tail_only, unsigned int buffer_size) {
    string bytes;
    // A whole-log read passes 0, the no-limit value of read_log_bytes(). Without the file, `log`
    // is left as the caller had it.
    if (read_log_bytes(path, bytes, tail_only ? buffer_size : 0)) return ERR_NOT_FOUND;
    log = log_text(bytes, tail_only, buffer_size);
    return 0;
}

// Relative, so the log is looked for under the working directory, whereas the settings path is
// built from get_slot_directory().
string vm_log_path(const string& vm_master_name) { return vm_master_name + "/Logs/VBox.log"; }

}  // namespace

Command vbm_command() {
    Command c("VBoxManage");
    // -q drops VBoxManage's banner, leaving the command's own text in the output that is searched
    // for result codes.
    c.arg("-q");
    return c;
}

Command vbm_command(const char* subcommand, const string& target) {
    Command c = vbm_command();
    c.arg(subcommand).value(target);
    return c;
}

namespace {

// Stateless, so one serves every controller built without a runner of its own.
COMMAND_RUNNER& spawn_runner() {
    static SPAWN_RUNNER runner;
    return runner;
}

}  // namespace

VBOX_BASE::VBOX_BASE(VMHERD_RUNTIME& rt) : VBOX_BASE(rt, spawn_runner()) {}

VBOX_BASE::VBOX_BASE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner) : rt(rt), runner(runner) {}

VBOX_BASE::~VBOX_BASE() {
    floppy.reset();
}

VBOX_VM::~VBOX_VM() = default;

namespace {

// Creation is some twenty tool runs after the machine is registered; a task killed in
// between leaves a machine without its disks, folders or ports, and reusing that
// would fail the job. This file says creation ran to its end.
constexpr const char* MACHINE_CREATED_FILE = "vbox_machine_created";

bool machine_creation_finished() { return orvex_file_exists(MACHINE_CREATED_FILE); }

void mark_machine_created() {
    UNIQUE_FD fd(open(MACHINE_CREATED_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return;  // without the mark a later start only recreates the machine
    (void)fsync(fd.get());
}

}  // namespace

// Reuses, registers or creates the machine, then starts it. A registered machine with the mark is
// reused; an unregistered one is registered from its settings if mark and settings both exist, and
// otherwise made anew. Whichever way it came about, it is powered off before a snapshot restore
// and the start.
int VBOX_BASE::run(bool do_restore_snapshot) {
    int rc = is_registered();
    if (rc == ERR_TIMEOUT) return ERR_VM_RETRY_LATER;
    const bool created = machine_creation_finished();
    if (rc == 0 && !created) {
        vboxlog_msg(msg::REMOVING_UNFINISHED_CREATION);
        vm_name = vm_master_name;
        poll(false);
        if (online && poweroff()) return ERR_PROCESS_NOT_EXITED;
        deregister_vm(false);
        // The removed machine now counts as not found, and with `created` false the block below
        // makes a new one rather than registering what is left.
        rc = ERR_NOT_FOUND;
    }
    if (rc == ERR_NOT_FOUND) {
        const bool settings_in_slot = is_vm_machine_configuration_available();
        if (created && settings_in_slot) {
            rc = register_vm();
        } else {
            if (settings_in_slot) {
                // Settings of an unfinished creation: createvm refuses to overwrite them.
                string slot;
                get_slot_directory(slot);
                string path = slot + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
                (void)orvex_delete_file(path.c_str());
            }
            // A disk image still registered points to an earlier machine and is cleared before
            // create_vm() runs; an error here stops the run with nothing created.
            if (is_disk_image_registered()) {
                rc = deregister_stale_vm();
                if (rc) return rc;
            }
            rc = create_vm();
            if (rc == 0) mark_machine_created();
        }
        if (rc) return rc;
    }
    // With register_only the run ends here with ERR_FOPEN, before the power, snapshot and start
    // steps below.
    if (register_only) return ERR_FOPEN;
    vm_name = vm_master_name;
    // `online` is only as fresh as the last poll, and creation or registration may have come
    // since. A machine still up must go down before its snapshot is restored.
    poll(false);
    if (online) {
        if (poweroff()) return ERR_PROCESS_NOT_EXITED;
    }
    if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    if (rt.status().no_heartbeat || rt.status().quit_request) return ERR_VM_RETRY_LATER;
    return start();
}

void VBOX_BASE::cleanup() {
    // The flags may predate the last start (a start that timed out, say); a machine
    // believed down would be left running and still locked for removal.
    poll(false);
    (void)poweroff();
    deregister_vm(true);
    (void)orvex_delete_file(MACHINE_CREATED_FILE);
    wait_machine_released();
}

// VirtualBox's service lets go of a removed machine's files a while after it says so.
void VBOX_BASE::wait_machine_released() { orvex_sleep(5); }

void VBOX_BASE::dump_hypervisor_logs(bool include_error_logs) {
    string system_log, vm_log_text, trace_log, startup_log;
    unsigned long exit_code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log_text, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    get_vm_exit_code(exit_code);
    if (include_error_logs) {
        fprintf(stderr,
                msg::HYPERVISOR_LOGS,
                system_log.c_str(), vm_log_text.c_str(), startup_log.c_str(), trace_log.c_str());
    }
    // Zero prints nothing. Otherwise one value goes out signed and unsigned: 4294967295 as -1 and
    // as 4294967295.
    if (exit_code) {
        fprintf(stderr, msg::EXIT_CODE, static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
    fflush(stderr);
}

// Reads 16384 bytes, the window refresh_vm_log() also uses for guest lines. Both share
// vm_log_last_guest_time, by which lines already logged from an overlapping tail are passed over.
void VBOX_BASE::dump_vmguestlog_entries() {
    string text;
    get_vm_log(text, true, 16384);
    log_new_guest_lines(text);
}

// Keeps vm_log in step with the file for the is_logged_failure checks, and logs new guest lines on
// the way. An unchanged file costs one stat and no read.
void VBOX_BASE::refresh_vm_log() {
    const string path = vm_log_path(vm_master_name);
    struct stat sb;
    if (stat(path.c_str(), &sb)) {
        // vm_log keeps the text of the last read; only the stamp is cleared, so that a log
        // appearing later counts as changed.
        vm_log_stamp = FILE_STAMP();
        return;
    }
    // Taken before the read: a change while reading shows as a change next time.
    FILE_STAMP stamp{path,
                     static_cast<unsigned long long>(sb.st_dev),
                     static_cast<unsigned long long>(sb.st_ino),
                     static_cast<long long>(sb.st_size),
                     sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec,
                     sb.st_ctim.tv_sec * 1000000000LL + sb.st_ctim.tv_nsec};
    if (stamp == vm_log_stamp) return;
    string bytes;
    if (read_log_bytes(path, bytes, 16384)) return;
    vm_log_stamp = stamp;
    // One read of up to 16384 bytes serves both uses: the failure checks get its last 8192 bytes,
    // the guest lines are looked for in all of it.
    vm_log = log_text(bytes, true, 8192);
    log_new_guest_lines(log_text(bytes, true, 16384));
}

void VBOX_BASE::log_new_guest_lines(const string& log_tail) {
    for (const string& line : vboxoutput::new_guest_log_lines(log_tail, vm_log_last_guest_time)) {
        // Printed through "%s": the same text as doubling its percent signs and using it
        // as the format, without handing guest text to printf as a format.
        vboxlog_msg("%s", line.c_str());
    }
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    string slot;
    get_slot_directory(slot);
    string path = slot + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
    return orvex_file_exists(path.c_str());
}

// This and the checks after it search the vm_log held in memory, not the file: they see what
// refresh_vm_log() last stored, and a message pushed out of the last 8192 bytes no longer matches.
// VMX and SVM are the two x86 virtualisation extensions, hence the two families of codes.
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return any_of(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                           "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                           "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                           "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return any_of(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return any_of(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return contains(vm_log, "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))");
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return any_of(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return contains(vm_log, "EXIT_OUT_OF_MEMORY");
}

// Strictly newer, compared number by number: with 7.0.10 installed, (6, 1, 50) gives true at the
// first number, (7, 1, 0) false at the second and (7, 0, 10) false at the third. A version that
// cannot be parsed also gives false.
bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    int v[3];
    if (!vboxoutput::version(virtualbox_version, v[0], v[1], v[2])) return false;
    if (v[0] != major) return v[0] > major;
    if (v[1] != minor) return v[1] > minor;
    return v[2] > release;
}

bool VBOX_BASE::get_slot_directory(string& dir) {
    if (!slot_directory.empty()) {
        dir = slot_directory;
        return true;
    }
    char buf[256];
    if (getcwd(buf, sizeof(buf))) {
        dir = buf;
    } else {
        dir.clear();
    }
    return !dir.empty();
}

// The words let another process rebuild enough of this controller to remove the machine.
// adopt_guard_identity() reads them back by key, so their order is free but their spelling must
// match there.
std::vector<string> VBOX_BASE::guard_identity() {
    string slot;
    get_slot_directory(slot);
    auto flag = [](bool b) { return string(b ? "1" : "0"); };
    return {"name=" + vm_master_name,
            "slot=" + slot,
            "home=" + virtualbox_home_directory,
            "version=" + virtualbox_version,
            "pid=" + std::to_string(vm_pid),
            "image=" + image_filename,
            "floppy=" + floppy_image_filename,
            "iso=" + iso_image_filename,
            "cache=" + cache_disk_filename,
            "floppyio=" + flag(enable_floppyio),
            "isocontext=" + flag(enable_isocontextualization),
            "cachedisk=" + flag(enable_cache_disk)};
}

bool VBOX_BASE::adopt_guard_identity(const std::vector<string>& words) {
    for (const string& w : words) {
        size_t eq = w.find('=');
        if (eq == string::npos) return false;
        string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "name") {
            vm_master_name = value;
        } else if (key == "slot") {
            slot_directory = value;
        } else if (key == "home") {
            virtualbox_home_directory = value;
        } else if (key == "version") {
            virtualbox_version = value;
        } else if (key == "pid") {
            vm_pid = atoi(value.c_str());
            // atoi gives 0 for text without a number, so pid=0 and pid=abc both leave the pid
            // marked as not valid.
            vm_pid_valid = vm_pid > 0;
        } else if (key == "image") {
            image_filename = value;
        } else if (key == "floppy") {
            floppy_image_filename = value;
        } else if (key == "iso") {
            iso_image_filename = value;
        } else if (key == "cache") {
            cache_disk_filename = value;
        } else if (key == "floppyio") {
            enable_floppyio = value == "1";
        } else if (key == "isocontext") {
            enable_isocontextualization = value == "1";
        } else if (key == "cachedisk") {
            enable_cache_disk = value == "1";
        } else {
            // An unknown key refuses the whole set, but fields named by earlier words are already
            // overwritten, so a false return can leave the object partly filled.
            return false;
        }
    }
    vm_name = vm_master_name;
    return !vm_master_name.empty() && !slot_directory.empty();
}

int VBOX_BASE::remove_orphaned_machine() {
    vm_name = vm_master_name;
    poll(false);
    // A machine already down counts as 0, and the return value reports the power-off alone, not
    // the deregistration.
    int rc = online ? poweroff() : 0;
    // A machine that would not power off stays locked: deregistering it fails, and
    // what the steps can remove they remove.
    (void)deregister_vm(true);
    return rc;
}

int VBOX_BASE::create_floppy_image() {
    floppy = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_filename.c_str(), 0);
    if (floppy->ready()) return 0;
    vboxlog_msg(msg::FLOPPY_IMAGE_FAILED);
    vboxlog_msg(msg::FLOPPY_ERROR, floppy->error_code, floppy->error_string.c_str());
    return ERR_FWRITE;
}

int VBOX_BASE::kill_machine_still_up(const char* still_up) {
    vboxlog_msg("%s", still_up);
    // A pid of 0 or below would signal our own process group (task and client) or more.
    int kill_rc = vm_pid > 0 ? kill_program(vm_pid) : ERR_KILL;
    if (kill_rc) {
        vboxlog_msg(msg::NOT_TERMINATED);
        return kill_rc;
    }
    vboxlog_msg(msg::TERMINATED);
    return 0;
}

bool VBOX_BASE::get_scratch_directory(string& dir) {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    dir = string(aid.project_dir) + "/scratch";
    return !dir.empty();
}

int VBOX_BASE::get_system_log(string& log, bool tail_only, unsigned int buffer_size) {
    // The result of read_log() is dropped: without the file `log` keeps its old content and 0 is
    // still returned. get_vm_log() and get_startup_log() do the same, while get_trace_log() passes
    // ERR_NOT_FOUND on.
    read_log(virtualbox_home_directory + "/VBoxSVC.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(string& log, bool tail_only, unsigned int buffer_size) {
    read_log(vm_log_path(vm_master_name), log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(string& log, bool tail_only, unsigned int buffer_size) {
    return read_log("vbox_trace.txt", log, tail_only, buffer_size);
}

int VBOX_BASE::get_startup_log(string& log, bool tail_only, unsigned int buffer_size) {
    read_log(vm_master_name + "/Logs/VBoxStartup.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::read_floppy(string& data) {
    // 1 means there is no channel, either switched off or not created, and `data` is then
    // untouched.
    if (!enable_floppyio || !floppy) return 1;
    data = floppy->receive();
    return 0;
}

int VBOX_BASE::write_floppy(string& data) {
    if (!enable_floppyio || !floppy) return 1;
    (void)floppy->send(data);
    return 0;
}

int VBOX_BASE::launch_vboxsvc() {
    return ERR_EXEC;
}

int VBOX_BASE::launch_vboxvm() {
    return ERR_EXEC;
}

// Doubles each percent sign so the text can serve as a printf format: 50% becomes 50%%. The search
// resumes two characters on, past the pair just made; one character on it would find the second
// sign of the pair again and never end.
void VBOX_BASE::sanitize_format(string& text) {
    for (size_t pos = text.find('%'); pos != string::npos; pos = text.find('%', pos + 2)) {
        text.insert(pos, 1, '%');
    }
}

// Runs the command until it succeeds, fails for good or has used up its retries. `timeout` bounds
// a single run, not the total, and `output` holds the text of the last run only, plus the notes
// when the failure is logged.
int VBOX_BASE::vbm_popen(const Command& command, string& output, const char* item, bool log_error,
                         bool retry_failures, unsigned int timeout, bool log_trace) {
    double delay = 1.0;
    int attempts = 0;
    string notes;
    for (;;) {
        int result = vbm_popen_raw(command, output, timeout);
        if (log_trace) vbm_trace(command, output, result);
        if (result == 0) return 0;
        if (result == VBOXMANAGE_SESSION_LOCKED) {
            // The note is added once however often the error repeats; the search relies on this
            // phrase being part of the message text.
            if (!contains(notes, "Another VirtualBox management")) {
                notes += msg::NOTE_SESSION_LOCKED;
            }
            // The first retry waits 1 second and each later one twice as long while the error
            // lasts: 1, 2, 4, 8 and 16, 31 seconds in all. Failures retried only through
            // retry_failures do not double the delay.
            if (attempts > 0) delay *= 2;
        }
        if (result == VBOXMANAGE_NO_COMMUNICATION) {
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes += msg::NOTE_REINSTALL;
            }
            if (attempts > 0) delay *= 2;
        }
        bool transient =
            result == VBOXMANAGE_NO_COMMUNICATION || result == VBOXMANAGE_SESSION_LOCKED;
        // A hung tool is not asked again: six time-outs in a row would stall supervision.
        bool retry = result != ERR_TIMEOUT && (retry_failures || transient);
        // `attempts` counts retries: values 0 to 4 pass, so a command runs at most six times.
        if (retry && attempts <= 4) {
            orvex_sleep(delay);
            attempts++;
            continue;
        }
        if (log_error) {
            if (!notes.empty()) output += msg::NOTES_HEADER + notes;
            vboxlog_msg(msg::COMMAND_FAILED, item, result,
                        command.rendered().c_str(), output.c_str());
        }
        return result;
    }
}

int VBOX_BASE::vbm_popen_raw(const Command& command, string& output, unsigned int timeout) {
    RUN_RESULT r = runner.run(command, timeout);
    output = std::move(r.output);
    // Set anew by each run, so it describes the latest one: true only when the start failed with
    // ENOENT.
    tool_not_found = r.outcome == RUN_OUTCOME::NOT_STARTED && r.spawn_error == ENOENT;
    switch (r.outcome) {
    case RUN_OUTCOME::TIMED_OUT:
        return ERR_TIMEOUT;
    case RUN_OUTCOME::NOT_STARTED:
        vboxlog_msg(msg::POPEN_FAILED, r.spawn_error);
        return contains(output, "RPC_S_SERVER_UNAVAILABLE") ? VBOXMANAGE_SERVER_UNAVAILABLE
                                                            : ERR_FOPEN;
    case RUN_OUTCOME::EXITED:
        break;
    }
    // The exit status says nothing VirtualBox's printed codes do not.
    return vboxoutput::result_code(output);
}

// Called for each attempt, so a command retried five times leaves six entries in the trace and six
// lines in the replay file. The replay line is written first and does not depend on the trace file
// opening.
void VBOX_BASE::vbm_trace(const Command& command, const string& output, int result) {
    vbm_replay(command);
    string stamp = local_time_stamp();
    FILE_PTR f(fopen("vbox_trace.txt", "a"));
    if (!f) return;
    fprintf(f.get(), "%s (%d): ", stamp.c_str(), static_cast<int>(getpid()));
    fprintf(f.get(), "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.rendered().c_str(),
            result, output.c_str());
}

// Holds the rendered command lines alone, in the order they ran, one per line.
void VBOX_BASE::vbm_replay(const Command& command) {
    FILE_PTR f(fopen("vbox_replay.txt", "a"));
    if (!f) return;
    fprintf(f.get(), "%s\n", command.rendered().c_str());
}
