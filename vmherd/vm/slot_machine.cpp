// SPDX-License-Identifier: Apache-2.0
#include "slot_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace {

// Creation is some twenty tool runs after the machine is registered; a task killed in
// between leaves a machine without its disks, folders or ports, and reusing that
// would fail the job. This file says creation ran to its end.
constexpr const char* MACHINE_CREATED_FILE = "vbox_machine_created";

bool machine_creation_finished() { return orvex_file_exists(MACHINE_CREATED_FILE); }

void mark_machine_created() {
    // O_TRUNC lets an existing mark be reused, and the file stays empty: it carries its meaning by
    // existing. The fsync asks for it to reach the disk, since a finished machine that loses its
    // mark is removed and made again.
    UNIQUE_FD fd(open(MACHINE_CREATED_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return;  // without the mark a later start only recreates the machine
    (void)fsync(fd.get());
}

}  // namespace

// The runtime, runner and clock are held by reference and must outlive the machine; the time-outs
// are copied.
SLOT_MACHINE::SLOT_MACHINE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock,
                           TOOL_TIMEOUTS timeouts)
    : rt(rt), runner(runner), clock(clock), timeouts(timeouts) {}

// FloppyIO is only forward declared in the header, so the destructor has to be defined here, where
// floppyio.h makes the type complete for the unique_ptr to delete.
SLOT_MACHINE::~SLOT_MACHINE() { floppy.reset(); }

// Two codes are told apart from plain failure: ERR_VM_RETRY_LATER, and ERR_PROCESS_NOT_EXITED,
// which run_steps() returns when a machine found online will not power off. A nonzero code not
// listed, such as ERR_FOPEN, becomes failed() with the code kept.
MACHINE_RESULT SLOT_MACHINE::result_of(int rc) const {
    switch (rc) {
        case 0:
            return MACHINE_RESULT::ok();
        case ERR_VM_RETRY_LATER:
            return MACHINE_RESULT::of(MACHINE_OUTCOME::RETRY_LATER, rc);
        case ERR_PROCESS_NOT_EXITED:
            return MACHINE_RESULT::of(MACHINE_OUTCOME::ALREADY_RUNNING, rc);
        default:
            return MACHINE_RESULT::failed(rc);
    }
}

MACHINE_RESULT SLOT_MACHINE::run(bool do_restore_snapshot) {
    return result_of(run_steps(do_restore_snapshot));
}

// Brings the machine from whatever state an earlier start left to registered, complete and powered
// off, then starts it. The order matters: creation is settled before power, and the snapshot is
// restored only once the machine is down.
int SLOT_MACHINE::run_steps(bool do_restore_snapshot) {
    int rc = is_registered();
    if (rc == ERR_TIMEOUT) return ERR_VM_RETRY_LATER;
    const bool created = machine_creation_finished();
    // Registered without the mark means creation was cut short. Setting rc to ERR_NOT_FOUND after
    // the removal sends the run into the block below, where `created` being false forces a new
    // machine even if settings are still in the slot.
    if (rc == 0 && !created) {
        vboxlog_msg(msg::REMOVING_UNFINISHED_CREATION);
        poll(false);
        if (online && poweroff()) return ERR_PROCESS_NOT_EXITED;
        deregister_vm(false);
        rc = ERR_NOT_FOUND;
    }
    if (rc == ERR_NOT_FOUND) {
        const bool settings_in_slot = is_vm_machine_configuration_available();
        // Both are needed to register: settings without the mark may describe half a machine, and
        // a mark without settings leaves nothing to register.
        if (created && settings_in_slot) {
            rc = register_vm();
        } else {
            rc = prepare_creation(settings_in_slot);
            if (rc) return rc;
            rc = create_vm();
            if (rc == 0) mark_machine_created();
        }
        if (rc) return rc;
    }
    if (register_only) return ERR_FOPEN;
    poll(false);
    if (online) {
        if (poweroff()) return ERR_PROCESS_NOT_EXITED;
    }
    if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    // Checked last because the steps above can take long: a quit request or lost heartbeat noted
    // by now keeps the machine from being started.
    if (rt.status().no_heartbeat || rt.status().quit_request) return ERR_VM_RETRY_LATER;
    return start();
}

void SLOT_MACHINE::cleanup() {
    // The flags may predate the last start (a start that timed out, say); a machine
    // believed down would be left running and still locked for removal.
    poll(false);
    (void)poweroff();
    // Media go too, unlike in run_steps(). The mark is deleted after this, and the wait comes
    // last, so the caller gets control back once the hypervisor has released the machine.
    deregister_vm(true);
    (void)orvex_delete_file(MACHINE_CREATED_FILE);
    wait_machine_released();
}

void SLOT_MACHINE::dump_hypervisor_logs(bool include_error_logs) {
    string system_log, vm_log_text, trace_log, startup_log;
    unsigned long exit_code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log_text, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    // A failed query counts as exit code 0, which prints nothing below.
    if (!get_vm_exit_code(exit_code).is_ok()) exit_code = 0;
    if (include_error_logs) {
        // The arguments match the placeholders of HYPERVISOR_LOGS by position: system, machine,
        // startup, trace, which is not the order they were fetched in.
        fprintf(stderr,
                msg::HYPERVISOR_LOGS,
                system_log.c_str(), vm_log_text.c_str(), startup_log.c_str(), trace_log.c_str());
    }
    if (exit_code) {
        fprintf(stderr, msg::EXIT_CODE, static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
    fflush(stderr);
}

int SLOT_MACHINE::get_trace_log(string& log, bool, unsigned int) {
    log.clear();
    return ERR_NOT_FOUND;
}

bool SLOT_MACHINE::get_slot_directory(string& dir) {
    if (!slot_directory.empty()) {
        dir = slot_directory;
        return true;
    }
    // A working directory whose path does not fit in 255 characters plus the terminator makes
    // getcwd fail; the result is then an empty dir and false.
    char buf[256];
    if (getcwd(buf, sizeof(buf))) {
        dir = buf;
    } else {
        dir.clear();
    }
    return !dir.empty();
}

bool SLOT_MACHINE::get_scratch_directory(string& dir) {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    dir = string(aid.project_dir) + "/scratch";
    return !dir.empty();
}

// Each word is key=value, and adopt_guard_identity() rejects a key it does not know, so a word
// added here needs a branch there.
std::vector<string> SLOT_MACHINE::guard_identity() {
    string slot;
    get_slot_directory(slot);
    auto flag = [](bool b) { return string(b ? "1" : "0"); };
    return {"name=" + vm_master_name,
            "slot=" + slot,
            "home=" + guard_home(),
            "version=" + hypervisor_version(),
            "pid=" + std::to_string(vm_pid),
            "image=" + image_filename,
            "floppy=" + floppy_image_filename,
            "iso=" + iso_image_filename,
            "cache=" + cache_disk_filename,
            "floppyio=" + flag(job.enable_floppyio),
            "isocontext=" + flag(job.enable_isocontextualization),
            "cachedisk=" + flag(job.enable_cache_disk)};
}

bool SLOT_MACHINE::adopt_guard_identity(const std::vector<string>& words) {
    for (const string& w : words) {
        // Split at the first '=' only, so a value may hold more of them: image=a=b.vdi gives key
        // image and value a=b.vdi.
        size_t eq = w.find('=');
        if (eq == string::npos) return false;
        string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "name") {
            vm_master_name = value;
        } else if (key == "slot") {
            slot_directory = value;
        } else if (key == "home") {
            adopt_home(value);
        } else if (key == "version") {
            adopt_version(value);
        } else if (key == "pid") {
            vm_pid = atoi(value.c_str());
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
            job.enable_floppyio = value == "1";
        } else if (key == "isocontext") {
            job.enable_isocontextualization = value == "1";
        } else if (key == "cachedisk") {
            job.enable_cache_disk = value == "1";
        } else {
            return false;
        }
    }
    return !vm_master_name.empty() && !slot_directory.empty();
}

int SLOT_MACHINE::remove_orphaned_machine() {
    poll(false);
    int rc = online ? poweroff() : 0;
    // A machine that would not power off stays locked: deregistering it fails, and
    // what the steps can remove they remove.
    (void)deregister_vm(true);
    return rc;
}

int SLOT_MACHINE::create_floppy_image() {
    floppy = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_filename.c_str(), 0);
    if (floppy->ready()) return 0;
    vboxlog_msg(msg::FLOPPY_IMAGE_FAILED);
    vboxlog_msg(msg::FLOPPY_ERROR, floppy->error_code, floppy->error_string.c_str());
    return ERR_FWRITE;
}

int SLOT_MACHINE::kill_machine_still_up(const char* still_up) {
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

int SLOT_MACHINE::write_floppy(string& data) {
    // 1 means there is no channel to write to; 0 means the data was handed to it, whatever send()
    // answered.
    if (!job.enable_floppyio || !floppy) return 1;
    (void)floppy->send(data);
    return 0;
}
