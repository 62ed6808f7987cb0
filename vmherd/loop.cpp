// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "ending.h"
#include "exit_codes.h"
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

// Watches a started machine in passes of about one second until one of them decides that the task
// ends. loop_init fills LOOP_STATE from VMHERD_STATE once; the caller then repeats loop_pass while
// it returns proceed(). A pass polls the machine, answers quit and abort requests, checks the
// guest's heartbeat and files, deals with a machine that went down, then runs or pauses it and
// reports network use. The endings built here go through end_task, with a clean-up that saves,
// powers off or removes the machine. Elapsed time is kept in VMHERD_STATE and moves forward only
// at the end of a pass.
void set_throttles(APP_INIT_DATA& aid, MACHINE& vm) {
    double cpu = aid.global_prefs.cpu_usage_limit;
    // 0 stands for no limit and becomes 100. A value between 0 and 1 is raised to 1 below, since
    // the cast would turn 0.5 into 0.
    if (cpu == 0) cpu = 100;
    (void)vm.set_cpu_usage(cpu < 1 ? 1 : static_cast<int>(cpu));

    double down = aid.global_prefs.max_bytes_sec_down;
    double up = aid.global_prefs.max_bytes_sec_up;
    // One throttle serves both directions, so the lower rate that is not 0 wins: down 4096 and up
    // 2048 give 2048, and so do down 0 and up 2048. The division by 1024 then passes 2.
    double rate = (down != 0 && (up == 0 || up > down)) ? down : up;
    // A hypervisor without a network throttle says so itself, once.
    if (rate != 0) (void)vm.set_network_usage(static_cast<int>(rate * (1.0 / 1024)));
}

// The "last" marks start where the earlier run stopped. Left at 0, a task resumed at 5000 seconds
// would look 5000 seconds late for its heartbeat and checkpoint.
void loop_init(const VMHERD_STATE& st, LOOP_STATE& ls) {
    ls = LOOP_STATE();
    ls.job_cpu_time = st.starting_cpu_time;
    ls.last_checkpoint_cpu_time = st.starting_cpu_time;
    ls.last_checkpoint_elapsed_time = st.elapsed_time;
    ls.last_heartbeat_elapsed_time = st.elapsed_time;
}

namespace {

EXIT_DECISION unmanageable() {
    return EXIT_DECISION::temporary(TEMPORARY_EXIT_DELAY, msg::REASON_UNMANAGEABLE, false);
}

// A temporary exit that powers the machine off and keeps it.
EXIT_DECISION powered_off(MACHINE& vm, const EXIT_DECISION& d) {
    return end_task(vm, d, ENDING_CLEANUP::POWEROFF);
}

// A host short of memory is tested first, because it is no fault of the job: the machine is kept
// for another try. Otherwise the task finishes and the machine is removed. With a duration of
// 3600, a stop at 1800 is premature; with no duration, only a crash is.
EXIT_DECISION machine_down(MACHINE& vm, VMHERD_STATE& st) {
    if (vm.diagnose().host_out_of_memory) {
        vboxlog_msg(msg::NOTE_HOST_OUT_OF_MEMORY);
        vboxlog_msg(
            msg::MAY_BE_TEMPORARY);
        return end_task(vm,
                        EXIT_DECISION::temporary(
                            TEMPORARY_EXIT_DELAY,
                            msg::REASON_HOST_OUT_OF_MEMORY, false),
                        ENDING_CLEANUP::POWEROFF, priority_reset_first(vm));
    }
    // Decided from this pass's state, before the clean-up removes what it reads.
    const bool premature = vm.crashed || vm.job.job_duration > st.elapsed_time;
    EXIT_DECISION d = EXIT_DECISION::finish(0);
    if (premature) {
        if (!vm.get_vm_exit_code(st.exit_code).is_ok()) st.exit_code = 0;
        // A guest exit code of 3 finishes the task with 3. A code of 0, or one that could not be
        // read, becomes EXIT_ABORTED, so an early stop does not pass as a normal end.
        d = EXIT_DECISION::finish(st.exit_code ? static_cast<int>(st.exit_code) : EXIT_ABORTED);
    }
    return end_task(vm, d, ENDING_CLEANUP::REMOVE,
                    {.before = {}, .after = [&vm, premature] {
                         if (premature) {
                             vboxlog_msg(msg::PREMATURE_SHUTDOWN);
                         } else {
                             vboxlog_msg(msg::MACHINE_EXITED);
                         }
                         vm.dump_hypervisor_logs(premature);
                     }});
}

void status_report(MACHINE& vm, VMHERD_STATE& st, LOOP_STATE& ls) {
    if (vm.job.job_duration) vboxlog_msg(msg::STATUS_REPORT_JOB_DURATION, vm.job.job_duration);
    if (st.elapsed_time) vboxlog_msg(msg::STATUS_REPORT_ELAPSED_TIME, st.elapsed_time);
    vboxlog_msg(msg::STATUS_REPORT_CPU_TIME, ls.job_cpu_time);
    if (st.aid.global_prefs.daily_xfer_limit_mb) {
        vboxlog_msg(msg::STATUS_REPORT_BYTES_SENT, ls.bytes_sent);
        vboxlog_msg(msg::STATUS_REPORT_BYTES_RECEIVED, ls.bytes_received);
    }
    ls.last_status_report_time = st.elapsed_time;
}

void reread_preferences(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st, LOOP_STATE& ls) {
    // Cleared before the file is parsed, so a change flagged during the parsing stays set for the
    // next pass.
    rt.status().reread_init_data_file = 0;
    vboxlog_msg(msg::PREFERENCE_CHANGE);
    rt.parse_init_data_file();
    rt.get_init_data(st.aid);
    set_throttles(st.aid, vm);
    double period = st.aid.checkpoint_period;
    // The job's minimum is a floor under the client's period: minimum 600 with period 60 gives
    // 600, with period 900 gives 900.
    ls.checkpoint_interval =
        vm.job.minimum_checkpoint_interval > period ? vm.job.minimum_checkpoint_interval : period;
    vboxlog_msg(
        msg::SETTING_CHECKPOINT_INTERVAL,
        static_cast<int>(ls.checkpoint_interval), static_cast<int>(period),
        static_cast<int>(vm.job.minimum_checkpoint_interval));
}

// Steps of a pass while the client lets the task run.
EXIT_DECISION running_pass(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                           LOOP_STATE& ls) {
    // Only SESSION_BUSY ends the task. After another failure the pass goes on, and the next one
    // tries again if the machine still counts as suspended.
    if (vm.suspended && vm.resume().outcome == MACHINE_OUTCOME::SESSION_BUSY) {
        vboxlog_msg(msg::ERR_RESUME_FAILED);
        return powered_off(vm, unmanageable());
    }

    // Every tenth pass, beginning with pass 0; the passes between reuse the last CPU time. The CPU
    // time of earlier runs is added to the machine's reading: 500 before and 40 now give 540.
    if (ls.loop_iteration % 10 == 0) {
        ls.job_cpu_time = vm.get_vm_cpu_time();
        check_trickle_triggers(vm, rt);
        check_intermediate_uploads(vm, rt);
        ls.job_cpu_time += st.starting_cpu_time;
    }

    // A job duration takes precedence over the guest's file: 900 of 3600 seconds gives 0.25. The
    // result is capped at 1 below, because elapsed time can pass the duration.
    if (vm.job.job_duration) {
        st.fraction_done = st.elapsed_time / vm.job.job_duration;
    } else if (!vm.job.fraction_done_filename.empty()) {
        // A read that finds no number keeps the last one; only before any is
        // there a token value.
        if (read_fraction_done(st.fraction_done, vm)) {
            ls.fraction_done_read = true;
        } else if (!ls.fraction_done_read) {
            st.fraction_done = 0.001;
        }
    }
    if (st.fraction_done > 1) st.fraction_done = 1;

    rt.report_app_status(ls.job_cpu_time, ls.last_checkpoint_cpu_time, st.fraction_done);

    if (st.elapsed_time - ls.last_status_report_time >= STATUS_REPORT_PERIOD) {
        status_report(vm, st, ls);
    }

    // The client must allow the checkpoint and enough time must have passed: interval 600, last
    // checkpoint at 1200 and offset 30 make it due at 1830. With disable_automatic_checkpoints
    // set, the client's word alone is enough.
    if (rt.time_to_checkpoint() &&
        (st.elapsed_time >= ls.checkpoint_interval + ls.last_checkpoint_elapsed_time +
                                st.random_checkpoint_offset ||
         vm.job.disable_automatic_checkpoints)) {
        const MACHINE_RESULT r = vm.create_snapshot(st.elapsed_time);
        // The random offset delays only the first snapshot of this run; later ones follow the
        // plain interval.
        st.random_checkpoint_offset = 0;
        if (!r.is_ok()) {
            vboxlog_msg(
                msg::ERR_CHECKPOINT_FAILED,
                r.code);
            // Leaves before the checkpoint record and times are updated, so they still describe
            // the previous checkpoint.
            return powered_off(vm, unmanageable());
        }
        (void)st.checkpoint.update(st.elapsed_time, ls.job_cpu_time);
        ls.last_checkpoint_elapsed_time = st.elapsed_time;
        // The client is told only after the snapshot and the checkpoint record, so it does not
        // count on progress that has yet to be written.
        rt.checkpoint_completed();
        ls.last_checkpoint_cpu_time = ls.job_cpu_time;
    }

    if (st.trickle_period) {
        check_trickle_period(st.elapsed_time, st.trickle_period, st.last_trickle_report_time, rt);
    }

    if (rt.status().reread_init_data_file) reread_preferences(vm, rt, st, ls);

    // At exactly 3600 of 3600 the job goes on; past that it finishes with 0. Uploads are checked
    // while the machine still exists and waited for after its removal.
    if (vm.job.job_duration && st.elapsed_time > vm.job.job_duration) {
        return end_task(
            vm, EXIT_DECISION::finish(0), ENDING_CLEANUP::REMOVE,
            {.before = [&] { check_intermediate_uploads(vm, rt); },
             .after = [&] { wait_for_intermediate_uploads(vm, rt, FINAL_UPLOAD_WAIT); }},
            vm.job.enable_cern_dataformat);
    }
    return EXIT_DECISION::proceed();
}

void network_use(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st, LOOP_STATE& ls) {
    bool force = false;
    if (st.aid.global_prefs.daily_xfer_limit_mb && vm.job.enable_network && !vm.suspended) {
        // Counts passes, not seconds. The counters are read when it reaches 0, and a failed or
        // unchanged reading keeps the old value.
        ls.net_usage_timer -= 1;
        if (ls.net_usage_timer <= 0) {
            double sent = 0, received = 0;
            if (vm.get_vm_network_bytes_sent(sent).is_ok() && sent != ls.bytes_sent) {
                ls.bytes_sent = sent;
                ls.report_net_usage = true;
            }
            ls.net_usage_timer = NETWORK_USAGE_PERIOD;
            if (vm.get_vm_network_bytes_received(received).is_ok() &&
                received != ls.bytes_received) {
                ls.bytes_received = received;
                force = true;
            }
        }
    }
    if (force || ls.report_net_usage) {
        int rc = rt.report_app_status_aux(ls.job_cpu_time, ls.last_checkpoint_cpu_time,
                                          st.fraction_done, vm.vm_pid, ls.bytes_sent,
                                          ls.bytes_received);
        // A report the runtime did not accept keeps the flag set, so the next pass sends it again
        // even if no counter has changed.
        ls.report_net_usage = rc != 0;
    }
}

}  // namespace

EXIT_DECISION loop_pass(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st, LOOP_STATE& ls) {
    double pass_start = dtime();
    // A reference to the runtime's own status, so later tests in the pass see requests that arrive
    // meanwhile.
    ORVEX_STATUS& status = rt.status();

    if (!vm.poll(true).is_ok()) {
        vboxlog_msg(
            msg::ERR_LOST_COMMUNICATION);
        return end_task(vm, unmanageable(), ENDING_CLEANUP::POWEROFF, priority_reset_first(vm));
    }

    if (vm.job.enable_graphics_support) {
        rt.write_graphics_status(ls.job_cpu_time, st.elapsed_time, st.fraction_done);
    }

    // Tested before the abort request, so when both are set the machine is kept. The ending
    // checkpoint is taken only when the state will be saved, as powering off discards the running
    // state.
    if (status.no_heartbeat || status.quit_request) {
        const bool save = vm.job.enable_vm_savestate_usage;
        return end_task(vm, EXIT_DECISION::temporary(TEMPORARY_EXIT_DELAY, nullptr, false),
                        save ? ENDING_CLEANUP::SAVE : ENDING_CLEANUP::POWEROFF,
                        {.before = [&] {
                             vm.reset_vm_process_priority();
                             if (save) take_ending_checkpoint(vm, rt, st, ls);
                         },
                         .after = {}});
    }

    if (status.abort_request) {
        return end_task(vm, EXIT_DECISION::finish(EXIT_ABORTED), ENDING_CLEANUP::REMOVE,
                        aborted_steps(vm));
    }

    // The guest's files are read before the online test. A guest that writes its completion file
    // and then shuts down thus ends by that file and is not taken for a premature stop.
    EXIT_DECISION d = check_heartbeat(vm, st, ls);
    if (d.ends()) return d;
    d = check_completion_file(vm, rt, st);
    if (d.ends()) return d;
    d = check_temporary_exit_file(vm, rt, st, ls);
    if (d.ends()) return d;

    if (!vm.online) return machine_down(vm, st);
    if (vm.diagnose().guest_job_out_of_memory) {
        vboxlog_msg(msg::ERR_GUEST_OUT_OF_MEMORY);
        // The logs are dumped in the "before" step, while the machine is still up. The task
        // finishes, yet the machine is only powered off.
        return end_task(vm, EXIT_DECISION::finish(EXIT_OUT_OF_MEMORY), ENDING_CLEANUP::POWEROFF,
                        {.before =
                             [&vm] {
                                 vm.reset_vm_process_priority();
                                 vm.dump_hypervisor_logs(true);
                             },
                         .after = {}});
    }

    if (!status.suspended) {
        d = running_pass(vm, rt, st, ls);
        if (d.ends()) return d;
    } else if (!vm.suspended && vm.pause().outcome == MACHINE_OUTCOME::SESSION_BUSY) {
        vboxlog_msg(msg::ERR_PAUSE_FAILED);
        return powered_off(vm, unmanageable());
    }

    if (vm.job.enable_network) {
        // Acts only when the client's wish and the machine's state differ, so the hypervisor is
        // not called on every pass.
        if (status.network_suspended && !vm.network_suspended) {
            vm.set_network_access(false);
        } else if (!status.network_suspended && vm.network_suspended) {
            vm.set_network_access(true);
        }
    }

    network_use(vm, rt, st, ls);

    // A negative duration means the clock was set back, and one above 60 is taken for a jump; both
    // count as 0. A pass of 0.3 seconds sleeps 0.7 and adds 1 to the elapsed time, one of 2.5 does
    // not sleep and adds 2.5, and one of 90 sleeps 1 and adds 1.
    double pass_duration = dtime() - pass_start;
    if (pass_duration < 0) pass_duration = 0;
    if (pass_duration > 60) pass_duration = 0;
    double sleep_time = 1 - pass_duration;
    if (sleep_time > 0) orvex_sleep(sleep_time);
    // Time spent suspended does not count towards the job's duration or the checkpoint interval.
    if (!status.suspended && !vm.suspended) {
        st.elapsed_time += sleep_time > 0 ? 1 : pass_duration;
    }
    ls.loop_iteration += 1;
    return EXIT_DECISION::proceed();
}
