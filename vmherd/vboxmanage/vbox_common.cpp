// SPDX-License-Identifier: Apache-2.0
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
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace {

bool contains(const string& text, const char* needle) {
    return text.find(needle) != string::npos;
}

// Stops at the first text found; an empty list gives false.
bool any_of(const string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (contains(text, n)) return true;
    }
    return false;
}

string local_time_stamp() {
    // The cast drops the fraction of a second, as the stamp shows whole seconds. localtime_r fills
    // the local struct instead of the static one that localtime shares between callers.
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
    // The caller may have read more than this view needs. With 16384 bytes read and a buffer_size
    // of 8192, the text starts at byte 8192.
    if (tail_only && buffer_size && bytes.size() > buffer_size) from = bytes.size() - buffer_size;
    // strnlen is bounded by the bytes that remain, so text without a NUL byte is taken to its end
    // and never read past it.
    string text = bytes.substr(from, strnlen(bytes.data() + from, bytes.size() - from));
    // trim_tail judges by length whether the start was cut off, so a log much shorter than
    // buffer_size keeps its first line.
    if (tail_only) vboxoutput::trim_tail(text, buffer_size);
    return text;
}

// The log's last `limit` bytes as they are (0: all of it); ERR_NOT_FOUND without the file.
int read_log_bytes(const string& path, string& bytes, unsigned int limit) {
    // A missing file is the only error reported, and it leaves `bytes` as it was.
    if (!orvex_file_exists(path.c_str())) return ERR_NOT_FOUND;
    (void)read_file_bytes(path.c_str(), bytes, limit, limit != 0);  // unreadable reads as empty
    return 0;
}

// Leaves `log` untouched when the file is missing, so a caller that ignores the result sees
// whatever the string held before. Without tail_only the limit becomes 0 and the whole file is
// read.
int read_log(const string& path, string& log, bool tail_only, unsigned int buffer_size) {
    string bytes;
    if (read_log_bytes(path, bytes, tail_only ? buffer_size : 0)) return ERR_NOT_FOUND;
    log = log_text(bytes, tail_only, buffer_size);
    return 0;
}

// Relative to the current directory, unlike settings_file(), which builds its path from the slot
// directory.
string vm_log_path(const string& vm_master_name) { return vm_master_name + "/Logs/VBox.log"; }

}  // namespace

Command vbm_command() {
    Command c("VBoxManage");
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
    // Created on first use and shared from then on, so it must stay free of per-controller state.
    static SPAWN_RUNNER runner;
    return runner;
}

}  // namespace

VBOX_BASE::VBOX_BASE(VMHERD_RUNTIME& rt, ORVEX_CLOCK& clock, TOOL_TIMEOUTS timeouts)
    : VBOX_BASE(rt, spawn_runner(), clock, timeouts) {}

VBOX_BASE::VBOX_BASE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock,
                     TOOL_TIMEOUTS timeouts)
    : SLOT_MACHINE(rt, runner, clock, timeouts) {}

VBOX_BASE::~VBOX_BASE() = default;

// Only codes that VirtualBox gives a meaning of its own are handled here; the rest go to the base
// class. The original code travels along in the result, so it is still there for messages.
MACHINE_RESULT VBOX_BASE::result_of(int rc) const {
    switch (rc) {
        case VBOXMANAGE_SESSION_LOCKED:
            return MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, rc);
        case VBOXMANAGE_SERVER_UNAVAILABLE:
            return MACHINE_RESULT::of(MACHINE_OUTCOME::SERVICE_CRASHED, rc);
        case ERR_INVALID_PARAM:
            return MACHINE_RESULT::of(MACHINE_OUTCOME::NEEDS_NEWER_CLIENT, rc);
        default:
            return SLOT_MACHINE::result_of(rc);
    }
}

// Clears what an earlier attempt left before a machine is created: first the settings file, then a
// disk image that is still registered. A failed delete is ignored, and the return value is that of
// deregister_stale_vm(), or 0 when there was nothing to deregister.
int VBOX_BASE::prepare_creation(bool settings_in_slot) {
    // Settings of an unfinished creation: createvm refuses to overwrite them.
    if (settings_in_slot) (void)orvex_delete_file(settings_file().c_str());
    return is_disk_image_registered() ? deregister_stale_vm() : 0;
}

// Waits through the controller's clock and not by a direct sleep, so the clock given to the
// constructor decides how the time passes.
void VBOX_BASE::wait_machine_released() { clock.sleep(5); }

// Shares vm_log_last_guest_time with refresh_vm_log(), so lines that either of them has logged are
// not logged again by the other. Without a log the text stays empty and nothing is printed.
void VBOX_BASE::dump_vmguestlog_entries() {
    string text;
    get_vm_log(text, true, 16384);
    log_new_guest_lines(text);
}

void VBOX_BASE::refresh_vm_log() {
    const string path = vm_log_path(vm_master_name);
    struct stat sb;
    if (stat(path.c_str(), &sb)) {
        // Forgetting the stamp makes a log that appears later count as changed. vm_log keeps its
        // last text, so diagnose() can still use it.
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
    // The device and inode tell a replaced log from the old one even when its size is the same,
    // and the times catch a rewrite that leaves the size alone.
    if (stamp == vm_log_stamp) return;
    string bytes;
    // On failure the old stamp stays, so the next poll tries again instead of taking the log as
    // already read.
    if (read_log_bytes(path, bytes, 16384)) return;
    vm_log_stamp = stamp;
    // One read serves two views: vm_log gets the last 8192 bytes, and the search for guest lines
    // gets up to 16384, so more lines can arrive between two polls before one is missed.
    vm_log = log_text(bytes, true, 8192);
    log_new_guest_lines(log_text(bytes, true, 16384));
}

void VBOX_BASE::log_new_guest_lines(const string& log_tail) {
    // new_guest_log_lines moves vm_log_last_guest_time forward as it goes, which is what keeps
    // overlapping tails from logging a line twice.
    for (const string& line : vboxoutput::new_guest_log_lines(log_tail, vm_log_last_guest_time)) {
        // Printed through "%s": the same text as doubling its percent signs and using it
        // as the format, without handing guest text to printf as a format.
        vboxlog_msg("%s", line.c_str());
    }
}

string VBOX_BASE::settings_file() {
    string slot;
    get_slot_directory(slot);
    // The machine's name is both folder and file name: "vm1" gives "vm1/vm1.vbox" below the slot
    // directory.
    return slot + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    return orvex_file_exists(settings_file().c_str());
}

MACHINE_DIAGNOSIS VBOX_BASE::diagnose() {
    // Works on vm_log as it was last filled and reads no file, so its findings are as old as that
    // text. The flags are independent of each other, and several can be set at once.
    MACHINE_DIAGNOSIS d;
    d.extensions_disabled = any_of(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                           "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                           "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                           "VERR_VMX_MSR_LOCKING_FAILED"});
    // Here the processor has the extensions, but something else on the host is using them, which
    // is a different matter from their being disabled or absent.
    d.extensions_in_use = any_of(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
    d.extensions_not_supported = any_of(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
    d.host_out_of_memory = any_of(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
    d.guest_job_out_of_memory = contains(vm_log, "EXIT_OUT_OF_MEMORY");
    return d;
}

// Strictly newer: an equal version gives false, and so does a version text that cannot be read.
// The parts are compared as numbers, so 7.0.10 is newer than 7.0.8, which a comparison of strings
// would get wrong.
bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    int v[3];
    if (!vboxoutput::version(virtualbox_version, v[0], v[1], v[2])) return false;
    if (v[0] != major) return v[0] > major;
    if (v[1] != minor) return v[1] > minor;
    return v[2] > release;
}

int VBOX_BASE::get_system_log(string& log, bool tail_only, unsigned int buffer_size) {
    // A missing file is no error for this getter: it returns 0 and leaves `log` as the caller
    // passed it. get_vm_log() and get_startup_log() do the same.
    read_log(virtualbox_home_directory + "/VBoxSVC.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(string& log, bool tail_only, unsigned int buffer_size) {
    read_log(vm_log_path(vm_master_name), log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(string& log, bool tail_only, unsigned int buffer_size) {
    // Unlike the other log getters, this one passes ERR_NOT_FOUND on when there is no trace file
    // yet.
    return read_log("vbox_trace.txt", log, tail_only, buffer_size);
}

int VBOX_BASE::get_startup_log(string& log, bool tail_only, unsigned int buffer_size) {
    read_log(vm_master_name + "/Logs/VBoxStartup.log", log, tail_only, buffer_size);
    return 0;
}

// Runs the command at most six times. For a locked session or lost communication the waits are 1,
// 2, 4, 8 and 16 seconds, 31 in all; other failures are retried only with retry_failures, and wait
// 1 second each time. `output` ends up holding the last run's text.
int VBOX_BASE::vbm_popen(const Command& command, string& output, const char* item, bool log_error,
                         bool retry_failures, double timeout, bool log_trace) {
    double delay = 1.0;
    int attempts = 0;
    string notes;
    for (;;) {
        int result = vbm_popen_raw(command, output, timeout);
        // Each attempt is traced, so a command that was retried appears several times in the trace
        // and the replay file.
        if (log_trace) vbm_trace(command, output, result);
        if (result == 0) return 0;
        if (result == VBOXMANAGE_SESSION_LOCKED) {
            // The phrase looked for must be part of NOTE_SESSION_LOCKED; otherwise the note would
            // be added again at every retry. The same holds for NOTE_REINSTALL below.
            if (!contains(notes, "Another VirtualBox management")) {
                notes += msg::NOTE_SESSION_LOCKED;
            }
            // The first wait stays at 1 second, and doubling starts with the second failure.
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
        // `attempts` counts the waits so far: the fifth failure still sees 4 and waits, the sixth
        // sees 5 and gives up.
        if (retry && attempts <= 4) {
            clock.sleep(delay);
            attempts++;
            continue;
        }
        if (log_error) {
            // The notes go into the caller's string, so with log_error set the text returned after
            // a failure can hold more than the tool printed.
            if (!notes.empty()) output += msg::NOTES_HEADER + notes;
            vboxlog_msg(msg::COMMAND_FAILED, item, result,
                        command.rendered().c_str(), output.c_str());
        }
        return result;
    }
}

int VBOX_BASE::vbm_popen_raw(const Command& command, string& output, double timeout) {
    RUN_RESULT r = runner.run(command, timeout);
    // Taken before the outcome is looked at, so the caller also gets the runner's text after a
    // time-out or a failed start.
    output = std::move(r.output);
    // Assigned on every run and not only on failure, so a later run that does start the tool
    // clears it. Only ENOENT counts; a tool that exists but may not be executed does not set it.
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

void VBOX_BASE::vbm_trace(const Command& command, const string& output, int result) {
    // The replay line is written first, so it does not depend on the trace file being opened.
    vbm_replay(command);
    string stamp = local_time_stamp();
    FILE_PTR f(fopen("vbox_trace.txt", "a"));
    // Tracing is best effort: without the file the entry is dropped and the command's result is
    // unaffected.
    if (!f) return;
    fprintf(f.get(), "%s (%d): ", stamp.c_str(), static_cast<int>(getpid()));
    fprintf(f.get(), "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.rendered().c_str(),
            result, output.c_str());
}

void VBOX_BASE::vbm_replay(const Command& command) {
    FILE_PTR f(fopen("vbox_replay.txt", "a"));
    if (!f) return;
    // One rendered command per line, with no time or result, so the file reads as a plain list of
    // commands in the order they ran.
    fprintf(f.get(), "%s\n", command.rendered().c_str());
}
