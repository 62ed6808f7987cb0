// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <string>

#include "ending.h"
#include "error_numbers.h"
#include "exit_codes.h"
#include "filesys.h"
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

// Starts the machine, waits for it to come online and turns a failure on the way into an exit
// decision. vmherd_launch runs the machine; a bad result goes to run_failed, and a machine found
// offline after the wait goes to not_online, which chooses by diagnosis. There, removed finishes
// the task and discards the machine, while temporary_path asks for a temporary exit. On success
// the ports are logged, stored in the checkpoint and handed to the runtime, and the caller gets
// proceed().
const char* const VM_EXTENSIONS_INFO_URL = "https://en.wikipedia.org/wiki/X86_virtualization";

void report_web_graphics_url(MACHINE& vm, VMHERD_RUNTIME& rt) {
    if (!vm.job.pf_host_port || orvex_file_exists("graphics_app")) return;
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.job.pf_host_port);
    vboxlog_msg(msg::DETECTED_WEB_APPLICATION_ENABLED, url);
    rt.web_graphics_url(url);
}

void report_remote_desktop_info(MACHINE& vm, VMHERD_RUNTIME& rt) {
    if (!vm.rd_host_port) return;
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
    vboxlog_msg(msg::DETECTED_REMOTE_DESKTOP_ENABLED, addr);
    rt.remote_desktop_addr(addr);
}

namespace {

// The checkpoint gets the starting CPU time because the launch has measured none of its own. A
// failed write is ignored and does not change the ending.
void finish_notes(MACHINE& vm, VMHERD_STATE& st, const string& note, bool dump_logs) {
    (void)st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    if (!note.empty()) vboxlog_msg(msg::NOTE_BLOCK, note.c_str());
    if (dump_logs) vm.dump_hypervisor_logs(true);
}

// A failed launch whose machine is of no further use.
EXIT_DECISION removed(MACHINE& vm, VMHERD_STATE& st, int code, const string& note,
                      bool dump_logs) {
    // The lambda holds note by reference, so it is valid only until this function returns;
    // end_task has to run it before that.
    return end_task(vm, EXIT_DECISION::finish(code), ENDING_CLEANUP::REMOVE,
                    {.before = {}, .after = [&] { finish_notes(vm, st, note, dump_logs); }});
}

// Does not go through end_task, so no clean-up of the machine is requested here. st.temp_delay is
// read at the very end: a caller that needs another delay sets it before calling.
EXIT_DECISION temporary_path(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                             const char* reason, const string& note, bool dump_logs) {
    if (vm.vm_pid) {
        rt.report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done,
                                 vm.vm_pid, 0, 0);
    }
    orvex_sleep(FAILED_LAUNCH_PAUSE);
    if (!note.empty()) vboxlog_msg(msg::NOTE_BLOCK, note.c_str());
    if (dump_logs) vm.dump_hypervisor_logs(true);
    return EXIT_DECISION::temporary(st.temp_delay, reason, false);
}

// The switch has no default, so a compiler with switch warnings on points at an outcome added
// later without a case.
EXIT_DECISION run_failed(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                         const MACHINE_RESULT& r) {
    const char* cleanup_reason = msg::REASON_CLEAN_UP;
    switch (r.outcome) {
        case MACHINE_OUTCOME::SERVICE_CRASHED:
            finish_notes(
                vm, st,
                msg::NOTE_RESTORE_CRASH,
                false);
            // Finishes without end_task, unlike the failures that leave the switch and have the
            // machine removed.
            return EXIT_DECISION::finish(ERR_EXEC);
        case MACHINE_OUTCOME::SESSION_BUSY:
            return temporary_path(vm, rt, st, cleanup_reason,
                                  string(msg::NOTE_SESSION_LOCK) + msg::NOTE_CLEAN_UP,
                                  false);
        case MACHINE_OUTCOME::ALREADY_RUNNING:
            return temporary_path(
                vm, rt, st, cleanup_reason,
                string(msg::NOTE_ALREADY_RUNNING) + msg::NOTE_CLEAN_UP, false);
        case MACHINE_OUTCOME::NEEDS_NEWER_CLIENT:
            st.temp_delay = TEMPORARY_EXIT_DELAY;
            return temporary_path(vm, rt, st, "Please upgrade ORVEX to the latest version.", "",
                                  false);
        case MACHINE_OUTCOME::RETRY_LATER:
            return temporary_path(
                vm, rt, st, cleanup_reason,
                msg::NOTE_RETRY_LATER,
                false);
        case MACHINE_OUTCOME::OK:
        case MACHINE_OUTCOME::FAILED:
        case MACHINE_OUTCOME::NOT_SUPPORTED:
            break;
    }
    // The machine's own error code becomes the task's exit code, and the hypervisor logs are
    // dumped with it.
    return removed(vm, st, r.code, "", true);
}

string extensions_disabled_note() {
    char more[256];
    snprintf(more, sizeof more, msg::NOTE_MORE_INFORMATION, VM_EXTENSIONS_INFO_URL);
    return string(msg::NOTE_ACCEL_DISABLED) + more + msg::NOTE_ACCEL_DISABLED_CODE;
}

// The first finding that holds decides, so the order matters. Extensions that are disabled or not
// supported end the task for good; extensions in use or a host short of memory only delay it. With
// both extensions_disabled and host_out_of_memory set, the machine is removed.
EXIT_DECISION not_online(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st, double deadline) {
    const MACHINE_DIAGNOSIS found = vm.diagnose();
    if (found.extensions_disabled) {
        return removed(vm, st, ERR_EXEC, extensions_disabled_note(), false);
    }
    if (found.extensions_not_supported) {
        return removed(
            vm, st, VM_LAUNCH_FAILED_CODE,
            msg::NOTE_ACCEL_NOT_SUPPORTED,
            false);
    }
    if (found.extensions_in_use) {
        st.temp_delay = TEMPORARY_EXIT_DELAY;
        return temporary_path(
            vm, rt, st, msg::REASON_ACCEL_IN_USE,
            msg::NOTE_ACCEL_IN_USE,
            false);
    }
    if (found.host_out_of_memory) {
        return temporary_path(
            vm, rt, st, msg::REASON_HOST_OUT_OF_MEMORY_AT_START,
            msg::NOTE_HOST_OUT_OF_MEMORY_AT_START,
            false);
    }
    // No known cause and the whole wait used up: the start may just be slow, so it is tried again
    // later, with the logs dumped.
    if (dtime() >= deadline) {
        st.temp_delay = TEMPORARY_EXIT_DELAY;
        return temporary_path(
            vm, rt, st, msg::REASON_NOT_ONLINE,
            msg::NOTE_NOT_ONLINE,
            true);
    }
    // Still before the deadline, so the wait ended because the machine was online, and the poll
    // after it found it gone. That counts as a failed launch, not a slow one.
    return removed(vm, st, VM_LAUNCH_FAILED_CODE, "", false);
}

}  // namespace

EXIT_DECISION vmherd_launch(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st) {
    // Runs before the machine does; main uses this hook to start the guard, which must exist by
    // then.
    if (st.machine_starting) st.machine_starting(vm);
    const MACHINE_RESULT r = vm.run(st.starting_cpu_time > 0);
    if (!r.is_ok()) return run_failed(vm, rt, st, r);

    vboxlog_msg(msg::REPORTING_PID);
    rt.report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time, st.fraction_done,
                             vm.vm_pid, 0, 0);

    double deadline = dtime() + ONLINE_TIMEOUT;
    // Polls at least once, then about once a second. A machine that is online but still restoring
    // keeps the loop waiting until the deadline.
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        orvex_sleep(1.0);
    } while (deadline >= dtime());
    vm.lower_vm_process_priority();
    vm.poll(true);

    if (!vm.online) return not_online(vm, rt, st, deadline);

    set_floppy_image(st.aid, vm);
    report_web_graphics_url(vm, rt);
    report_remote_desktop_info(vm, rt);
    st.checkpoint.webapi_port = vm.job.pf_host_port;
    st.checkpoint.remote_desktop_port = vm.rd_host_port;
    (void)st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    // Makes the first pass that runs call reread_preferences, which sets the throttles and the
    // checkpoint interval.
    rt.status().reread_init_data_file = 1;
    return EXIT_DECISION::proceed();
}
