// SPDX-License-Identifier: Apache-2.0
// The timer thread: the client's heartbeat and control messages become status
// flags, the checkpoint countdown runs, a vanished client is noticed, and
// notices and status reports go out once a second.
#include <errno.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "diagnostics.h"
#include "exit_codes.h"
#include "messages.h"
#include "parse.h"
#include "procinfo.h"
#include "runtime.h"
#include "util.h"

namespace orvex_rt {

namespace {

// A number right behind `tag`; only a cleanly read, finite value counts.
bool number_after(const char* text, const char* tag, double& out) {
    // The opening bracket is part of the tag, so a search for wss does not hit max_wss. strtod
    // stops at the first character that is not part of the number, such as the bracket of a
    // closing tag. When no finite number is read, out keeps its old value.
    const char* p = strstr(text, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    double d = strtod(p, &end);
    if (end == p || !std::isfinite(d)) return false;
    out = d;
    return true;
}

double job_cpu_time() {
    // The starting value is added to the time used by this process: 120 s and 30 s give 150 s.
    double t = process_cpu_time() + initial_wu_cpu_time;
    last_wu_cpu_time = t;
    return t;
}

}  // namespace

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->heartbeat.get_msg(buf)) return;
    if (strstr(buf, "<heartbeat/>")) {
        // 30 s at 0.1 s a tick are 300 ticks. A heartbeat at tick 1000 moves the limit to 1300;
        // client_dead is asked on every tenth tick and tests for greater, so without another
        // heartbeat it first reports at 1310.
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_COUNT;
    }
    double d;
    if (number_after(buf, "<wss>", d)) orvex_status.working_set_size = d;
    if (number_after(buf, "<max_wss>", d)) orvex_status.max_working_set_size = d;
    // One store: the loop reads the flag at any moment, and a clear before the message's
    // own value would have it switch the network off and on again during a suspension.
    bool b = false;
    orvex_status.network_suspended = parse_bool(buf, "suspend_network", b) && b;
}

TICK_RESULT handle_process_control_msg(const char* msg) {
    std::lock_guard<std::mutex> g(mutex);
    if (strstr(msg, "<suspend/>")) {
        if (!options.direct_process_action) {
            orvex_status.suspended = 1;
        } else if (in_critical_section) {
            // Inside a critical section the suspension is only noted, so the work is not stopped
            // halfway through it.
            suspend_request = true;
        } else {
            orvex_status.suspended = 1;
            suspend_request = false;
            if (options.multi_process) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        // A resume undoes whichever state the suspend reached: descendants are resumed if it took
        // effect, and a pending request is dropped if it did not.
        if (options.direct_process_action) {
            if (orvex_status.suspended) {
                if (options.multi_process) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        orvex_status.suspended = 0;
    }
    // The stored flag is tested as well as the text, so a quit that arrived in a critical section
    // takes effect with the next message handled outside one. The abort below works the same way.
    if (orvex_status.quit_request || strstr(msg, "<quit/>")) {
        orvex_status.quit_request = 1;
        if (options.direct_process_action && !in_critical_section) return {true, 0};
    }
    if (orvex_status.abort_request || strstr(msg, "<abort/>")) {
        orvex_status.abort_request = 1;
        if (options.direct_process_action && !in_critical_section) {
            diagnostics_set_aborted_via_gui();
            orvex_print_backtrace();
            return {true, EXIT_ABORTED};
        }
    }
    if (strstr(msg, "<reread_app_info/>")) orvex_status.reread_init_data_file = 1;
    return {};
}

bool client_dead() {
    char prefix[256];
    int client_pid;
    {
        std::lock_guard<std::mutex> g(aid_mutex);
        client_pid = aid.client_pid;
    }
    if (client_pid) {
        // Probing the process is costlier than a counter: every 10 s only.
        if (interrupt_count % 100) return false;
        // Signal 0 delivers nothing and just tests for the process. Only ESRCH means that it is
        // gone; EPERM would still prove that it exists.
        if (kill(client_pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, msg::RT_CLIENT_GONE, orvex_msg_prefix(prefix, sizeof(prefix)));
            return true;
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, msg::RT_NO_HEARTBEAT, orvex_msg_prefix(prefix, sizeof(prefix)));
        return true;
    }
    return false;
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm || !app_client_shm->shm) return;
    double start, end;
    {
        std::lock_guard<std::mutex> g(aid_mutex);
        start = aid.fraction_done_start;
        end = aid.fraction_done_end;
    }
    // Read once, so that the sign test and the scaling use the same value. With a range of 0.5 to
    // 0.75, a fraction of 0.4 is reported as 0.6; a negative one goes out as -1. If the client has
    // not taken the previous report, this one is dropped.
    double fd = fraction_done;
    char msg[MSG_CHANNEL_SIZE];
    compose_timer_status(msg, sizeof(msg), cpu_time, checkpoint_cpu_time,
                         fd >= 0 ? fd * (end - start) + start : -1);
    (void)app_client_shm->shm->app_status.send_msg(msg);
}

TICK_RESULT timer_tick() {
    if (orvex_disable_timer_thread) return {};
    if (finishing) {
        if (options.send_status_msgs) update_app_progress(job_cpu_time(), last_checkpoint_cpu_time);
        orvex_disable_timer_thread = true;
        return {};
    }

    int count = ++interrupt_count;
    if (!orvex_status.suspended) ++running_interrupt_count;

    SHM_CHANNELS* shm = app_client_shm ? app_client_shm->shm : nullptr;
    if (shm) {
        if (options.check_heartbeat) handle_heartbeat_msg();
        char buf[MSG_CHANNEL_SIZE];
        // The flag is tested before get_msg, which would empty the channel; while it is false, the
        // message stays there.
        if (handle_trickle_downs && shm->trickle_down.get_msg(buf)) {
            if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
        }
        if (options.handle_process_control && shm->process_control_request.get_msg(buf)) {
            TICK_RESULT r = handle_process_control_msg(buf);
            if (r.exit_thread) return r;
        }
    }

    // The part below runs on every tenth tick, about once a second, so time_until_checkpoint
    // counts seconds.
    if (count % TIMER_HZ) return {};

    if (!ready_to_checkpoint) {
        if (--time_until_checkpoint <= 0) ready_to_checkpoint = true;
    }

    if (options.check_heartbeat && client_dead()) {
        char prefix[256];
        fprintf(stderr, msg::RT_CLIENT_DEAD, orvex_msg_prefix(prefix, sizeof(prefix)));
        // In a critical section, or without direct_process_action, the loss becomes just a status
        // flag and the thread goes on ticking.
        if (options.direct_process_action && !in_critical_section) return {true, 0};
        orvex_status.no_heartbeat = 1;
    }

    if (options.send_status_msgs && !orvex_status.suspended) {
        update_app_progress(job_cpu_time(), last_checkpoint_cpu_time);
    }

    send_trickle_and_graphics_msgs();
    return {};
}

void exit_from_timer_thread(int status) {
    // The status is stored before the flag, so a handler that sees the flag also sees the right
    // status.
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    if (!interval_timer_running) pthread_kill(worker_thread_handle, SIGALRM);
}

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    // With SIGALRM blocked in this thread, one sent to the process goes to a thread that leaves it
    // unblocked, and worker_signal_handler does not run here.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        orvex_sleep(TIMER_PERIOD);
        TICK_RESULT r = timer_tick();
        if (r.exit_thread) {
            exit_from_timer_thread(r.status);
            return nullptr;
        }
    }
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag) orvex_exit(worker_thread_exit_status);
    // While suspended, the handler does not return, which holds the interrupted thread in place.
    // The timer thread keeps ticking meanwhile and clears the flag when a resume message arrives.
    if (options.direct_process_action) {
        while (orvex_status.suspended && !in_critical_section) orvex_sleep(1.0);
    }
}

}  // namespace orvex_rt
