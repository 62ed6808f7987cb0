// SPDX-License-Identifier: Apache-2.0
// Starting, stopping, pausing and resuming the machine, and following its state.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>

#include "api.h"
#include "error_numbers.h"
#include "messages.h"
#include "procinfo.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

using std::string;

namespace vboxmanage {

namespace {

// Shared by every controller object: the state last written to the log.
string& last_logged_state() {
    // Starts as "poweroff", so a first logged poll that reads that state writes no change line,
    // while one that reads "running" logs a change from poweroff to running.
    static string state = "poweroff";
    return state;
}

Command controlvm(const string& vm, const char* word) {
    return vbm_command("controlvm", vm).arg(word);
}

}  // namespace

// The flags are replaced together, and only when showvminfo succeeded and its output held a state.
// Otherwise they keep what the previous poll left and the result carries ERR_EXEC, so callers that
// ignore the result go on with old flags.
MACHINE_RESULT VBOX_VM::poll(bool log_state) {
    // A vanished process is only logged here; the flags still come from what VirtualBox reports
    // below.
    if (vm_pid_valid && vm_pid > 0 && !process_exists(vm_pid)) {
        vboxlog_msg(msg::VBOXHEADLESS_GONE);
    }

    int result = ERR_EXEC;
    string output;
    Command c = vbm_command("showvminfo", vm_master_name);
    c.arg("--machinereadable").trailing_blank();
    int rc = vbm_popen(c, output, "VM state", false, false, timeouts.command, false);
    string state;
    if (rc == 0 && vboxoutput::vm_state(output, state)) {
        VBOX_STATE_FLAGS f = vboxoutput::state_flags(vboxoutput::parse_vm_state(state));
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        result = 0;
        if (log_state) {
            if (f.other) {
                vboxlog_msg(msg::NOT_RUNNING_STATE, state.c_str());
            }
            // Polls made with log_state false leave this text alone, so the next logged poll
            // reports the whole step. If running, saving and saved pass during silent polls, the
            // log shows one change from running to saved.
            string& last = last_logged_state();
            if (state != last) {
                vboxlog_msg(msg::STATE_CHANGE, last.c_str(), state.c_str());
                last = state;
            }
        }
    }

    refresh_vm_log();
    return result_of(result);
}

// A successful startvm is not enough: the start counts only once the machine's process id can be
// read from its log, and gives ERR_TIMEOUT when none turns up.
int VBOX_VM::start() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    vboxlog_msg(msg::STARTING_SLOT, vm_master_name.c_str(), aid.slot);

    string output;
    Command c = vbm_command("startvm", vm_master_name);
    if (headless) c.args({"--type", "headless"});
    int rc = vbm_popen(c, output, "start VM", true, false, 0, true);
    if (rc) {
        vboxlog_msg(msg::START_FAILED);
        return rc;
    }
    // Up to 46 tries, each after a one-second sleep. The lookup's own code is dropped because
    // vm_pid is the test, and a failed lookup leaves it unchanged.
    for (int i = 0; i < 46; i++) {
        clock.sleep(1);
        (void)get_vm_process_id();
        if (vm_pid) {
            vboxlog_msg(msg::STARTED_PID, vm_pid);
            vm_pid_valid = true;
            return 0;
        }
    }
    vboxlog_msg(msg::START_FAILED);
    return ERR_TIMEOUT;
}

// Shared by stop() and poweroff(), which differ only in the controlvm word and the texts. The
// outcome is judged by `online`, not by the command's code, and a machine already offline by the
// last poll is sent no command.
int VBOX_VM::bring_down(const char* first_line, const char* word, const char* label,
                        const char* still_up) {
    vboxlog_msg("%s", first_line);
    if (!online) return 0;

    string output;
    int rc = vbm_popen(controlvm(vm_master_name, word), output, label, true, false,
                       timeouts.command, true);
    if (rc == 0) {
        // Allows 300 seconds of `clock` and polls at least once. A machine still saving its state
        // counts as unfinished even if it is no longer online.
        double deadline = clock.now() + 300;
        do {
            poll(false);
            if (!online && !saving) break;
            clock.sleep(1);
        } while (deadline >= clock.now());
    }

    // Reached with `online` still set in two ways: the command failed, so no poll was made here,
    // or the machine outlasted the deadline.
    if (online) {
        return kill_machine_still_up(still_up);
    }
    vboxlog_msg(msg::STOPPED);
    return 0;
}

int VBOX_VM::stop() {
    return bring_down(msg::STOPPING, "savestate", "stop VM", msg::DID_NOT_STOP);
}

int VBOX_VM::poweroff() {
    return bring_down(msg::POWERING_OFF, "poweroff", "poweroff VM", msg::DID_NOT_POWER_OFF);
}

// `suspended` follows the machine's state at the next poll, not the request.
MACHINE_RESULT VBOX_VM::pause() { return result_of(pause_machine()); }

MACHINE_RESULT VBOX_VM::resume() { return result_of(resume_machine()); }

// Puts the process back at nice value 0 before pausing; resume_machine() sets 10 again. The system
// may refuse an unprivileged caller the change back to 0, and the pause goes ahead regardless.
int VBOX_VM::pause_machine() {
    reset_vm_process_priority();
    string output;
    return vbm_popen(controlvm(vm_master_name, "pause"), output, "pause VM", true, true,
                     timeouts.command, true);
}

int VBOX_VM::resume_machine() {
    lower_vm_process_priority();
    string output;
    return vbm_popen(controlvm(vm_master_name, "resume"), output, "resume VM", true, true,
                     timeouts.command, true);
}

// Parses into a local first, so a log without a process id leaves the earlier vm_pid in place.
int VBOX_VM::get_vm_process_id() {
    string text;
    get_vm_log(text, false, 8192);
    int pid = 0;
    if (!vboxoutput::process_id(text, pid)) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

MACHINE_RESULT VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    // waitpid with 0 or below would reap some other child of ours.
    if (vm_pid > 0) {
        int status = 0;
        // WNOHANG makes this return at once. While the process still runs, or if it is not our
        // child, the code stays 0. A finished child can be collected only once, so a later call
        // gives 0 too.
        if (waitpid(vm_pid, &status, WNOHANG) > 0) exit_code = static_cast<unsigned int>(status);
    }
    return MACHINE_RESULT::ok();
}

double VBOX_VM::get_vm_cpu_time() {
    // The tree under pid 0 would be the whole system.
    double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0;
    // The total never goes down: processes that leave the tree take their time with them. After a
    // reading of 120, one of 90 still returns 120.
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

void VBOX_VM::lower_vm_process_priority() {
    // setpriority takes process 0 as the caller, so without the pid check this would slow this
    // program itself.
    if (vm_pid > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
}

void VBOX_VM::reset_vm_process_priority() {
    if (vm_pid > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
}

}  // namespace vboxmanage
