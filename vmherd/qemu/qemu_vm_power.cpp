// SPDX-License-Identifier: Apache-2.0
// Starting the machine, following its state over QMP, pausing, stopping.
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "messages.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

bool QEMU_VM::channel_usable(string& error) {
    error.clear();
    if (channel_ && channel_->connected()) return true;
    channel_.reset();
    error = "no QMP connection";
    return false;
}

void QEMU_VM::name_failure(QMP_RESULT r, string& error) {
    if ((r == QMP_RESULT::DISCONNECTED || r == QMP_RESULT::TIMED_OUT) && error.empty()) {
        error = r == QMP_RESULT::TIMED_OUT ? "no answer" : "connection closed";
    }
}

bool QEMU_VM::attach(double timeout) {
    if (channel_ && channel_->connected()) return true;
    channel_.reset();
    if (!machine_alive()) return false;
    // A duty cycle of an earlier vmherd may have left it stopped.
    (void)kill(vm_pid, SIGCONT);
    string error;
    channel_ = connector_.connect(machine_path(QEMU_QMP_SOCKET), timeout, error);
    if (!channel_) {
        vboxlog_msg(msg::QMP_CANNOT_CONNECT, error.c_str());
        return false;
    }
    vm_pid_valid = true;
    started_ = true;
    return true;
}

bool QEMU_VM::attach_started(double timeout) {
    // QEMU writes its pid file before it opens its monitor.
    channel_.reset();
    const double deadline = monotonic_time() + timeout;
    string error;
    while (machine_alive()) {
        channel_ = connector_.connect(machine_path(QEMU_QMP_SOCKET), 10, error);
        if (channel_) {
            vm_pid_valid = true;
            started_ = true;
            return true;
        }
        if (monotonic_time() > deadline) break;
        monotonic_clock().sleep(0.05);
    }
    if (!error.empty()) vboxlog_msg(msg::QMP_CANNOT_CONNECT, error.c_str());
    return false;
}

void QEMU_VM::note_event(const qmp::EVENT& event) {
    using qmp::EVENT_KIND;
    switch (event.kind) {
    case EVENT_KIND::SHUTDOWN:
        // What the guest wrote before the event comes first.
        log_guest_lines();
        // A kill signal or a panic ends the machine as a crash would.
        if (event.reason != "host-signal" && event.reason != "guest-panic") shutdown_seen_ = true;
        vboxlog_msg(msg::STATE_EVENT_SHUTDOWN, event.reason.c_str());
        break;
    case EVENT_KIND::STOP:
    case EVENT_KIND::POWERDOWN:
        log_guest_lines();
        [[fallthrough]];
    case EVENT_KIND::RESUME:
        vboxlog_msg(msg::STATE_EVENT, event.name.c_str());
        break;
    case EVENT_KIND::GUEST_PANICKED:
        // The guest's last words (the panic's own lines) before the note.
        log_guest_lines();
        if (!panic_event_) {
            vboxlog_msg(msg::GUEST_PANIC_REPORTED, event.action.c_str());
        }
        panic_event_ = true;
        break;
    case EVENT_KIND::JOB_STATUS_CHANGE:
    case EVENT_KIND::OTHER:
        break;
    }
}

void QEMU_VM::drain_events() {
    if (!channel_) return;
    for (const qmp::EVENT& e : channel_->take_events()) note_event(e);
}

void QEMU_VM::machine_gone() {
    drain_events();
    channel_.reset();
    if (started_ && (!shutdown_seen_ || panic_on_console_ || panic_event_) && !quit_sent_) crashed = true;
    started_ = false;
    online = suspended = saving = restoring = false;
}

MACHINE_RESULT QEMU_VM::poll(bool log_state) { return result_of(poll_state(log_state)); }

int QEMU_VM::poll_state(bool log_state) {
    if (vm_pid_valid && vm_pid > 0 && !process_exists(vm_pid)) {
        vboxlog_msg(msg::QEMU_GONE);
        vm_pid_valid = false;
    }
    // The guest's last lines come before the state they led to.
    log_guest_lines();
    int result = 0;
    string status;
    if (attach(5)) {
        qmp::STATUS_INFO info;
        string error;
        QMP_RESULT r = call(qmp::QUERY_STATUS{}, info, error, 30);
        if (r == QMP_RESULT::OK) {
            status = info.status;
        } else if (r == QMP_RESULT::ERROR) {
            result = ERR_EXEC;
        } else if (r == QMP_RESULT::MALFORMED) {
            vboxlog_msg(msg::QMP_OUT_OF_SHAPE, error.c_str());
            result = ERR_EXEC;
        } else {
            drain_events();
            channel_.reset();
            // The socket closes a moment before the process ends.
            if (machine_alive()) (void)wait_process_end(vm_pid, 5, clock);
            if (machine_alive()) {
                vboxlog_msg(msg::QMP_DOES_NOT_ANSWER, error.c_str());
                result = ERR_EXEC;
            }
        }
    }
    drain_events();
    // Once gone, a crashed machine stays crashed until it starts again.
    if (!status.empty()) {
        MACHINE_STATE_FLAGS f = state_flags(status);
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
    } else if (result == 0) {
        machine_gone();
        status = crashed ? "aborted" : "poweroff";
    }
    if (log_state && !status.empty()) {
        if (!online && !crashed) {
            vboxlog_msg(msg::NOT_RUNNING_STATE, status.c_str());
        }
        if (status != last_state_) {
            vboxlog_msg(msg::STATE_CHANGE, last_state_.c_str(), status.c_str());
            last_state_ = status;
        }
    }
    read_logs();
    log_guest_lines();
    watch_network_helper();
    return result;
}

int QEMU_VM::start() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    vboxlog_msg(msg::STARTING_SLOT, vm_master_name.c_str(), aid.slot);
    if (!config_loaded_) (void)load_config();
    // A base may have been damaged or removed since this process last looked at it.
    if (!bases_checked_) {
        if (int rc = check_bases()) {
            vboxlog_msg(msg::START_FAILED);
            return rc;
        }
        bases_checked_ = true;
    }

    // Which state to come back to: the current snapshot when a restore was asked
    // for, else the state stop() saved.
    string load;
    const bool saved = config_.saved_state;
    if (restore_pending_ && !config_.current.empty()) {
        load = config_.current;
    } else if (saved) {
        load = QEMU_SAVED_STATE;
    }
    restore_pending_ = false;

    // A port found free can be taken before QEMU binds it (by another program, or by
    // another task's QEMU choosing at the same moment): the ports are then chosen
    // again and QEMU started again, a few times, before the task waits for later.
    for (int attempt = 1;; attempt++) {
        if (int rc = choose_ports()) return rc;
        // This start's messages (the network helper's first) begin here in qemu.log.
        qemu_log_start_ = 0;
        {
            struct stat st;
            if (stat(machine_path(QEMU_LOG_FILE).c_str(), &st) == 0) {
                qemu_log_start_ = static_cast<size_t>(st.st_size);
            }
        }
        const bool helper = start_network_helper();
        Command c(qemu_system_);
        for (const string& a : start_arguments(helper)) c.arg(a);
        (void)orvex_delete_file(machine_path(QEMU_PID_FILE).c_str());
        (void)orvex_delete_file(machine_path(QEMU_QMP_SOCKET).c_str());
        c.arg("-qmp").arg("unix:" + machine_path(QEMU_QMP_SOCKET) + ",server=on,wait=off");
        c.arg("-pidfile").value(machine_path(QEMU_PID_FILE));
        // With -D, what QEMU has to say goes to the log.
        c.arg("-D").value(machine_path(QEMU_LOG_FILE));
        // What the guest reaches of QEMU is its own to refuse: no new programs, no
        // privilege or scheduling changes, no obsolete calls.
        c.arg("-sandbox").arg(QEMU_SANDBOX);
        if (!load.empty()) c.arg("-S");
        // QEMU creates its files with the modes it likes: they exist first, the owner's only.
        for (const char* file : {QEMU_LOG_FILE, QEMU_SERIAL_LOG}) create_private(machine_path(file));

        shutdown_seen_ = quit_sent_ = crashed = panic_on_console_ = panic_event_ = false;
        RUN_RESULT r = launcher_.launch(c, machine_path(QEMU_LOG_FILE), machine_path(QEMU_PID_FILE), 120);
        // QEMU reports a failed set-up only by ending: a machine gone before its monitor
        // answers failed to start like one that never wrote its pid file.
        bool gone = false;
        if (r.outcome == RUN_OUTCOME::EXITED && r.exit_status == 0 && (get_vm_process_id() || !attach_started(60))) {
            if (machine_alive()) (void)kill_program(vm_pid);
            gone = true;
        }
        read_logs();
        if (!gone && r.outcome == RUN_OUTCOME::EXITED && r.exit_status == 0) break;
        if (gone) {
            vboxlog_msg(msg::START_FAILED_NOT_RUNNING, c.rendered().c_str(), qemu_log_tail_.c_str());
        } else {
            vboxlog_msg(msg::COMMAND_FAILED, "start VM", r.exit_status,
                        c.rendered().c_str(), qemu_log_tail_.c_str());
        }
        stop_network_helper();
        const bool busy = logged_host_resource_busy(qemu_log_tail_);
        if (busy && attempt < START_ATTEMPTS_FOR_PORTS) {
            vboxlog_msg("An address the VM needs was taken as it started; choosing its ports again.");
            continue;
        }
        vboxlog_msg(msg::START_FAILED);
        if (diagnose().host_out_of_memory) {
            vboxlog_msg(msg::QEMU_NOTE_HOST_OUT_OF_MEMORY);
            return ERR_VM_RETRY_LATER;
        }
        if (busy) {
            vboxlog_msg(
                "NOTE: Something else on this host holds an address the VM needs (a port, say).\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.");
            return ERR_VM_RETRY_LATER;
        }
        if (diagnose().extensions_disabled) {
            vboxlog_msg(
                msg::QEMU_NOTE_NO_KVM);
        }
        return r.outcome == RUN_OUTCOME::TIMED_OUT ? ERR_TIMEOUT : ERR_EXEC;
    }
    make_folder_private();
    set_console_password();

    if (!load.empty()) {
        string error;
        int rc = snapshot_job(SNAPSHOT_JOB::LOAD, load, error);
        if (rc) {
            vboxlog_msg(msg::SNAPSHOT_LOAD_FAILED, "restore current snapshot", rc, load.c_str(),
                        error.c_str());
            // A failed load leaves the machine paused in the middle of its state: it
            // cannot go on, so it goes.
            (void)bring_down(msg::DID_NOT_POWER_OFF);
            vboxlog_msg(msg::START_FAILED);
            return rc;
        }
        if (call(qmp::CONT{}, error) != QMP_RESULT::OK) {
            vboxlog_msg(msg::COMMAND_ERROR, "resume VM", error.c_str());
            (void)bring_down(msg::DID_NOT_POWER_OFF);
            return ERR_EXEC;
        }
        if (load != QEMU_SAVED_STATE) vboxlog_msg(msg::RESTORE_COMPLETED);
        // The saved state is used up once the machine runs on from it (or from a
        // snapshot instead).
        if (saved) {
            (void)delete_snapshot(QEMU_SAVED_STATE);
            config_.saved_state = false;
            (void)save_config();
        }
    }
    vboxlog_msg(msg::STARTED_PID, vm_pid);
    vm_pid_valid = true;
    return 0;
}

void QEMU_VM::make_folder_private() {
    DirScanner files(machine_path(""));
    string name;
    while (files.scan(name)) make_private(machine_path(name));
}

void QEMU_VM::set_console_password() {
    bool vnc = false;
    for (const string& a : configured_arguments()) vnc |= a == "-vnc";
    if (!vnc) return;
    // Eight characters is all VNC's authentication takes; 64 of them, so no bias.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    unsigned char raw[8];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        vboxlog_msg("No random bytes for the remote desktop's password; it stays locked.");
        return;
    }
    string password;
    for (unsigned char b : raw) password += alphabet[b % 64];
    const string file = machine_path(QEMU_VNC_PASSWORD);
    string error;
    if (replace_file_atomically(file.c_str(), password + "\n", FILE_ACCESS::OWNER_ONLY) != 0 ||
        call(qmp::SET_VNC_PASSWORD{password}, error) != QMP_RESULT::OK) {
        vboxlog_msg("Cannot set the remote desktop's password (%s); it stays locked.", error.c_str());
        return;
    }
    vboxlog_msg("Remote desktop: VNC on 127.0.0.1:%d, password in %s.", rd_host_port, file.c_str());
}

int QEMU_VM::bring_down(const char* still_up) {
    if (!machine_alive()) {
        stop_network_helper();
        online = false;
        channel_.reset();
        return 0;
    }
    cpu_cap_.hold(true);
    quit_sent_ = true;
    if (attach(5)) {
        string error;
        (void)call(qmp::QUIT{}, error, 30);
    }
    if (machine_alive()) (void)wait_process_end(vm_pid, 60, clock);
    drain_events();
    channel_.reset();
    online = suspended = saving = restoring = false;
    started_ = false;
    if (machine_alive()) {
        int rc = kill_machine_still_up(still_up);
        stop_network_helper();
        return rc;
    }
    stop_network_helper();
    vboxlog_msg(msg::STOPPED);
    return 0;
}

int QEMU_VM::stop() {
    vboxlog_msg(msg::STOPPING);
    if (!machine_alive()) return 0;
    cpu_cap_.hold(true);
    if (config_.saved_state) {
        (void)delete_snapshot(QEMU_SAVED_STATE);
        config_.saved_state = false;
    }
    if (save_snapshot(QEMU_SAVED_STATE, "stop VM") == 0) config_.saved_state = true;
    (void)save_config();
    return bring_down(msg::DID_NOT_STOP);
}

int QEMU_VM::poweroff() {
    vboxlog_msg(msg::POWERING_OFF);
    return bring_down(msg::DID_NOT_POWER_OFF);
}

// A machine that will not take a pause or a resume over QMP is out of our hands,
// as a VirtualBox machine whose session another program holds.
MACHINE_RESULT QEMU_VM::pause() {
    reset_vm_process_priority();
    string error;
    if (call(qmp::STOP{}, error) != QMP_RESULT::OK) {
        vboxlog_msg(msg::COMMAND_ERROR, "pause VM", error.c_str());
        return MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, ERR_EXEC);
    }
    suspended = true;
    cpu_cap_.hold(true);
    return MACHINE_RESULT::ok();
}

MACHINE_RESULT QEMU_VM::resume() {
    lower_vm_process_priority();
    string error;
    if (call(qmp::CONT{}, error) != QMP_RESULT::OK) {
        vboxlog_msg(msg::COMMAND_ERROR, "resume VM", error.c_str());
        return MACHINE_RESULT::of(MACHINE_OUTCOME::SESSION_BUSY, ERR_EXEC);
    }
    suspended = false;
    cpu_cap_.hold(false);
    return MACHINE_RESULT::ok();
}

}  // namespace qemu
