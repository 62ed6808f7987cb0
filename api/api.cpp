// SPDX-License-Identifier: Apache-2.0
// Start-up, the three ways out, status reports and checkpoint timing.
#include "api.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics.h"
#include "error_numbers.h"
#include "exit_codes.h"
#include "filesys.h"
#include "messages.h"
#include "procinfo.h"
#include "runtime.h"
#include "util.h"
#include "vmherd_version.h"

ORVEX_STATUS orvex_status;

// Kept in the executable so the runtime's version can be found in the binary.
const char* api_version __attribute__((used)) = ORVEX_API_VERSION_TAG;

namespace orvex_rt {

ORVEX_OPTIONS options;
bool standalone = false;
APP_CLIENT_SHM* app_client_shm = nullptr;
FILE_LOCK file_lock;
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;

// The reference names a heap object that is never deleted, so static destructors leave it alone
// and a detached timer thread may still read it while the process ends.
APP_INIT_DATA& aid = *new APP_INIT_DATA;
// Guards aid once the timer thread runs. orvex_init_options_general() also reads aid without it,
// which relies on that thread not having been started yet.
std::mutex aid_mutex;

std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> fraction_done{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<int> interrupt_count{0};
// A deadline on the interrupt_count scale, not a count of its own: start-up sets it to
// interrupt_count plus HEARTBEAT_GIVEUP_COUNT.
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<bool> finishing{false};
std::atomic<bool> orvex_disable_timer_thread{false};

// Nesting depth. orvex_time_to_checkpoint() raises it and orvex_end_critical_section() lowers it;
// pending requests are acted on there only when it is back at 0.
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::atomic<bool> interval_timer_running{false};
std::mutex mutex;

// Puts the shared runtime state back to its starting values. The thread handles, file_lock and
// exit_file_hook are left as they are. The mutexes are taken one after another and never nested,
// so no lock order has to be kept here.
void reset() {
    options = ORVEX_OPTIONS{};
    standalone = false;
    app_client_shm = nullptr;
    {
        std::lock_guard<std::mutex> g(aid_mutex);
        aid = APP_INIT_DATA();
    }
    initial_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    last_wu_cpu_time = 0;
    fraction_done = 0;
    time_until_checkpoint = 0;
    app_min_checkpoint_period = 0;
    interrupt_count = 0;
    heartbeat_giveup_count = 0;
    running_interrupt_count = 0;
    finishing = false;
    orvex_disable_timer_thread = false;
    in_critical_section = 0;
    suspend_request = false;
    ready_to_checkpoint = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    interval_timer_running = false;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    handle_trickle_downs = false;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    {
        std::lock_guard<std::mutex> g(graphics_mutex);
        web_graphics_url[0] = 0;
        remote_desktop_addr[0] = 0;
    }
    {
        std::lock_guard<std::mutex> g(upload_mutex);
        upload_file_status.clear();
    }
    // The status fields are cleared one by one because a struct of atomics cannot be assigned as a
    // whole.
    orvex_status.no_heartbeat = 0;
    orvex_status.suspended = 0;
    orvex_status.quit_request = 0;
    orvex_status.reread_init_data_file = 0;
    orvex_status.abort_request = 0;
    orvex_status.working_set_size = 0;
    orvex_status.max_working_set_size = 0;
    orvex_status.network_suspended = 0;
}

// Gives the seconds until the next checkpoint: the larger of the application's minimum and the
// client's period, or 300 when that is 0. With a minimum of 60, a period of 120.9 gives 120 and a
// period of 30 gives 60. With a minimum of 0, a period of -5 loses to the 0 and so gives 300.
int checkpoint_countdown(double checkpoint_period) {
    // Truncated to whole seconds; a period beyond int (or NaN) must not be cast as is.
    int period = 0;
    if (checkpoint_period >= (double)INT_MAX) {
        period = INT_MAX;
    } else if (checkpoint_period > (double)INT_MIN) {
        // NaN fails both comparisons and never gets here, so it counts as a period of 0.
        period = (int)checkpoint_period;
    }
    int t = std::max(app_min_checkpoint_period.load(), period);
    return t == 0 ? 300 : t;
}

// User plus system time of all threads of this process, in seconds; child processes are not
// included. For example 12 s 500000 us of user time and 1 s 250000 us of system time give 13.75. A
// failed getrusage() yields 0.
double process_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

namespace {

// Bounded append of formatted text; `buf` stays terminated and is cut when full.
void appendf(char* buf, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* buf, size_t len, const char* fmt, ...) {
    size_t used = strnlen(buf, len);
    // Without room for one more character and the terminator nothing is added. With len 8 and
    // "abcdef" in the buffer, one character still fits; with seven characters the call returns
    // here.
    if (used + 1 >= len) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + used, len - used, fmt, ap);
    va_end(ap);
}

}  // namespace

void compose_timer_status(char* buf, size_t len, double cpu_time, double checkpoint_cpu_time,
                          double fd) {
    // appendf() measures the text already present, so the buffer must hold an empty string first.
    // That needs a len of at least 1.
    buf[0] = 0;
    appendf(buf, len,
            "<current_cpu_time>%e</current_cpu_time>\n"
            "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
            cpu_time, checkpoint_cpu_time);
    // A negative fraction means that none is known, which is how orvex_init_options_general()
    // leaves fraction_done. The tag is then left out; a NaN fails the test and is left out too.
    if (fd >= 0) appendf(buf, len, "<fraction_done>%e</fraction_done>\n", fd);
}

void compose_app_status(char* buf, size_t len, double cpu_time, double checkpoint_cpu_time,
                        double fd, int other_pid, double bytes_sent, double bytes_received) {
    // Unlike compose_timer_status(), this form writes the fraction even when it is negative.
    // Process id and byte counts appear only when they are not zero.
    buf[0] = 0;
    appendf(buf, len,
            "<current_cpu_time>%e</current_cpu_time>\n"
            "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
            "<fraction_done>%e</fraction_done>\n",
            cpu_time, checkpoint_cpu_time, fd);
    if (other_pid) appendf(buf, len, "<other_pid>%d</other_pid>\n", other_pid);
    // A NaN counts as non-zero here, as in any C truth test.
    if (bytes_sent != 0) appendf(buf, len, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received != 0) {
        appendf(buf, len, "<bytes_received>%f</bytes_received>\n", bytes_received);
    }
}

// Both exit files are replaced whole: a client must never read a status cut short
// by a full disk.
int write_finish_file(int status, const char* msg, bool is_notice) {
    // The status stands alone on the first line; with a message, two more lines follow. Status 0
    // with "done" as a notice gives "0\ndone\nnotice\n". A newline inside msg would shift the
    // lines after it.
    char buf[64];
    snprintf(buf, sizeof(buf), "%d\n", status);
    std::string text = buf;
    if (msg) {
        text += msg;
        text += '\n';
        // The third line is written even when it is empty, so a file with a message keeps its line
        // count. The temporary-exit file leaves the line out instead.
        text += is_notice ? "notice" : "";
        text += '\n';
    }
    return replace_file_atomically(FINISH_CALLED_FILE, text);
}

// Null means no hook. It is called only after an exit file was written successfully, and just
// before orvex_exit().
void (*exit_file_hook)() = nullptr;

// The delay goes on the first line and the optional reason on the second. A delay of 600 without a
// reason gives just "600\n".
int write_temporary_exit_file(int delay, const char* reason, bool is_notice) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%d\n", delay);
    std::string text = buf;
    if (reason) {
        text += reason;
        text += '\n';
        if (is_notice) text += "notice\n";
    }
    return replace_file_atomically(TEMPORARY_EXIT_FILE, text);
}

}  // namespace orvex_rt

using namespace orvex_rt;

// Returns buf itself, so a call can stand directly among the arguments of fprintf(). A null buffer
// or a length below 1 comes back untouched. The result looks like "14:05:09 (4321):", and a
// failing step puts its own error text there instead.
char* orvex_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    auto put = [&](const char* s) {
        snprintf(buf, (size_t)len, "%s", s);
        return buf;
    };
    // The driver's log lines take their stamps from dtime() too; one clock keeps
    // stderr.txt in order.
    time_t x = (time_t)dtime();
    struct tm tm;
    if (!localtime_r(&x, &tm)) return put("localtime() failed");
    char tbuf[64];
    if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm) == 0) return put("strftime() failed");
    if (snprintf(buf, (size_t)len, "%s (%d):", tbuf, (int)getpid()) < 0) {
        return put("sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

int orvex_parse_init_data_file() {
    char prefix[256];
    // Parsed aside and swapped in, so the timer thread never sees a half-read record.
    APP_INIT_DATA fresh;
    fresh.checkpoint_period = 300;
    int retval = 0;
    FILE* f = orvex_file_exists(INIT_DATA_FILE) ? orvex_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        fprintf(stderr, msg::RT_NO_INIT_DATA, orvex_msg_prefix(prefix, sizeof(prefix)));
        retval = ERR_FOPEN;
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
        if (retval) {
            fprintf(stderr, msg::RT_BAD_INIT_DATA, orvex_msg_prefix(prefix, sizeof(prefix)));
        }
    }
    std::lock_guard<std::mutex> g(aid_mutex);
    aid = fresh;
    return retval;
}

int orvex_get_init_data(APP_INIT_DATA& a) {
    std::lock_guard<std::mutex> g(aid_mutex);
    // Copied under the lock, so the caller gets one consistent record even if
    // orvex_parse_init_data_file() runs at the same time.
    a = aid;
    return 0;
}

int orvex_get_init_data_p(APP_INIT_DATA* a) {
    // The pointer is dereferenced unchecked and must not be null.
    return orvex_get_init_data(*a);
}

int orvex_is_standalone() { return standalone ? 1 : 0; }

int orvex_init_options_general(ORVEX_OPTIONS& opt) {
    char prefix[256];
    int retval;
    options = opt;

    if (!diagnostics_is_initialized()) {
        retval = orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS);
        if (retval) return retval;
    }

    orvex_status.no_heartbeat = 0;
    orvex_status.suspended = 0;
    orvex_status.quit_request = 0;
    orvex_status.abort_request = 0;

    if (options.main_program) {
        retval = file_lock.lock(LOCKFILE);
        if (retval) {
            fprintf(stderr, msg::RT_LOCKFILE_WAITING,
                    orvex_msg_prefix(prefix, sizeof(prefix)), retval, LOCKFILE_TIMEOUT_PERIOD);
            orvex_sleep(LOCKFILE_TIMEOUT_PERIOD);
            retval = file_lock.lock(LOCKFILE);
        }
        if (retval) {
            fprintf(stderr, msg::RT_LOCKFILE_EXITING,
                    orvex_msg_prefix(prefix, sizeof(prefix)), retval);
            (void)orvex_temporary_exit(
                600, "Waiting to acquire slot directory lock.  Another instance may be running.",
                false);
            // Only reached when the exit file could not be written: never run
            // without the lock beside another instance.
            return retval;
        }
    }

    retval = orvex_parse_init_data_file();
    if (retval) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, msg::RT_STANDALONE, orvex_msg_prefix(prefix, sizeof(prefix)));
    } else {
        app_client_shm = new APP_CLIENT_SHM;
        void* p = nullptr;
        int r = aid.shm_key == -1 ? attach_shmem_mmap(MMAPPED_FILE_NAME, &p)
                                  : attach_shmem(aid.shm_key, &p);
        if (r) {
            delete app_client_shm;
            app_client_shm = nullptr;
            fprintf(stderr, msg::RT_NO_SHARED_MEMORY, orvex_msg_prefix(prefix, sizeof(prefix)), -1);
            standalone = true;
        } else {
            app_client_shm->shm = static_cast<SHM_CHANNELS*>(p);
        }
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;

    time_until_checkpoint = checkpoint_countdown(aid.checkpoint_period);

    if (standalone) options.check_heartbeat = 0;

    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_COUNT;
    return 0;
}

int start_timer_thread() {
    char prefix[256];
    // Must run on the working thread, whose handle is recorded here. It is stored before
    // pthread_create(), so the new thread finds it set.
    worker_thread_handle = pthread_self();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = TIMER_THREAD_STACK_SIZE;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer red zones and shadow frames need far more than a plain tick.
    stack = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    stack = 1 << 20;
#endif
#endif
    long min_stack = sysconf(_SC_THREAD_STACK_MIN);
    // A stack below the system minimum would be refused by pthread_attr_setstacksize(). sysconf()
    // may return -1, hence the sign test before the cast.
    if (min_stack > 0 && (size_t)min_stack > stack) stack = (size_t)min_stack;
    pthread_attr_setstacksize(&attr, stack);

    // The new thread inherits a mask with SIGALRM blocked, so no tick can land
    // on it before it blocks the signal itself.
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    // Restored before the result is checked, so the working thread gets its own mask back even
    // when no thread was created.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                orvex_msg_prefix(prefix, sizeof(prefix)), retval);
        return retval;
    }
    // The thread is never joined: it ends with the process or by itself.
    pthread_detach(timer_thread_handle);
    return 0;
}

// Full start-up: the general part, then the handler, the timer thread and, if needed, the interval
// timer. opt must not be null. A failure after the general part returns with the slot lock still
// held.
int orvex_init_options(ORVEX_OPTIONS* opt) {
    int retval = orvex_init_options_general(*opt);
    if (retval) return retval;

    // The handler is in place before the timer thread may signal the working thread.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    // System calls that can be restarted resume after a tick instead of failing with EINTR ten
    // times a second.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr)) {
        perror("orvex start_timer_thread() sigaction");
        return ERR_SIGNAL_OP;
    }

    // Only a runtime that suspends and exits by itself needs the 10 Hz signal: its
    // handler holds a suspended working thread. Otherwise the timer thread signals
    // the working thread once, when it has decided that the process must end.
    interval_timer_running = options.direct_process_action != 0;
    retval = start_timer_thread();
    if (retval) return retval;
    if (!interval_timer_running) return 0;

    struct itimerval value;
    value.it_value.tv_sec = 0;
    // 100000 us is a tenth of a second. The first expiry must be non-zero as well, since a zero
    // it_value would disarm the timer.
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    if (setitimer(ITIMER_REAL, &value, nullptr)) {
        perror("orvex start_timer_thread() setitimer");
        return ERR_TIMER_INIT;
    }
    return 0;
}

void orvex_exit(int status) {
    char prefix[256];
    if (options.main_program && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE);
        if (retval) {
            fprintf(stderr, msg::RT_LOCKFILE_NOT_UNLOCKED,
                    orvex_msg_prefix(prefix, sizeof(prefix)), retval);
            perror("file unlock failed");
        }
    }
    if (options.multi_process) kill_descendants(0);
    orvex_finish_diag();
    fflush(nullptr);
    _exit(status);
}

void orvex_finish_message(int status, const char* msg, bool is_notice) {
    char prefix[256];
    fraction_done = 1;
    fprintf(stderr, msg::RT_FINISH, orvex_msg_prefix(prefix, sizeof(prefix)), status);
    finishing = true;
    // Gives the timer thread time for its last status message.
    orvex_sleep(2.0);
    orvex_disable_timer_thread = true;
    if (options.main_program) {
        int rc = write_finish_file(status, msg, is_notice);
        if (rc) {
            fprintf(stderr, "%s Can't write %s (%d)\n", orvex_msg_prefix(prefix, sizeof(prefix)),
                    FINISH_CALLED_FILE, rc);
        } else if (exit_file_hook) {
            exit_file_hook();
        }
    }
    orvex_exit(status);
}

void orvex_finish(int status) { orvex_finish_message(status, nullptr, false); }

void orvex_set_exit_file_hook(void (*hook)()) { exit_file_hook = hook; }

int orvex_temporary_exit(int delay, const char* reason, bool is_notice) {
    // The file comes first because it carries the delay: the process itself ends with status 0. If
    // writing fails, the caller gets control back with the lock state unchanged.
    int retval = write_temporary_exit_file(delay, reason, is_notice);
    if (retval) return retval;
    if (exit_file_hook) exit_file_hook();
    orvex_exit(0);
}

int orvex_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid, double bytes_sent,
                                double bytes_received) {
    if (standalone || !app_client_shm || !app_client_shm->shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    // The parameter fraction_done hides the global of the same name, so a report made here does
    // not change the global value.
    compose_app_status(msg, sizeof(msg), cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                       bytes_sent, bytes_received);
    return app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

int orvex_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return orvex_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

// A result of 1 also enters a critical section, so the caller must write its checkpoint and then
// call orvex_checkpoint_completed(). A result of 0 changes nothing and needs no matching call.
int orvex_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    in_critical_section++;
    return 1;
}

void orvex_end_critical_section() {
    // Only the working thread changes the depth; the timer thread just reads it.
    int depth = in_critical_section.load() - 1;
    if (depth < 0) depth = 0;
    in_critical_section = depth;
    if (depth != 0 || !options.direct_process_action) return;

    if (orvex_status.no_heartbeat || orvex_status.quit_request) orvex_exit(0);
    if (orvex_status.abort_request) orvex_exit(EXIT_ABORTED);

    std::unique_lock<std::mutex> lk(mutex);
    if (suspend_request) {
        suspend_request = false;
        orvex_status.suspended = 1;
        lk.unlock();
        if (options.multi_process) suspend_or_resume_descendants(false);
        while (orvex_status.suspended) orvex_sleep(1.0);
    }
}

// Closes what a 1 from orvex_time_to_checkpoint() opened: records the CPU time, restarts the
// countdown and leaves the critical section.
int orvex_checkpoint_completed() {
    double wu_cpu_time, period;
    {
        std::lock_guard<std::mutex> g(aid_mutex);
        wu_cpu_time = aid.wu_cpu_time;
        period = aid.checkpoint_period;
    }
    double cur = process_cpu_time() + wu_cpu_time;
    last_wu_cpu_time = cur;
    last_checkpoint_cpu_time = cur;
    time_until_checkpoint = checkpoint_countdown(period);
    // This call can end the process or hold the thread during a suspension, so the new times and
    // the countdown are stored before it.
    orvex_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}
