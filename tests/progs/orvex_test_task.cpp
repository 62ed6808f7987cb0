// SPDX-License-Identifier: Apache-2.0
// A small task that links the runtime and does what its arguments say, printing
// what it saw on standard output (the runtime's own lines go to "stderr.txt").
//
//   orvex_test_task [--opts LIST] STEP...
// LIST: comma-separated options among main, heartbeat, control, status, direct,
// multi (default: main,heartbeat,control). Steps, each with fixed arguments:
//   init                      diagnostics, then orvex_init_options
//   sleep S                   orvex_sleep(S)
//   watch S                   print every change of the status flags for S seconds
//   until FIELD S             the same until FIELD is non-zero (or S seconds)
//   status                    print every status field
//   init_data                 print the init data values the runtime relies on
//   reread                    reload the init data and clear its flag
//   report CPU CKPT FRAC      orvex_report_app_status
//   report_aux CPU CKPT FRAC PID SENT RECEIVED
//   burn S                    use S seconds of CPU time
//   checkpoint S              wait up to S seconds for checkpoint time, then complete it
//   trickle VARIETY TEXT      orvex_send_trickle_up
//   upload NAME               orvex_upload_file
//   upload_wait NAME S        wait up to S seconds for the upload's status
//   web URL | rdp ADDR        publish the addresses
//   graphics CPU ELAPSED FRAC orvex_write_graphics_status
//   finish STATUS             orvex_finish
//   finish_msg STATUS MSG NOTICE      orvex_finish_message (NOTICE 0/1)
//   tempexit DELAY            orvex_temporary_exit without a reason
//   tempexit_msg DELAY REASON NOTICE
//   tempexit_first DELAY      a temporary exit only on the first start in this slot
//   exit_hook                 on finish or temporary exit, print which exit files exist
//   crash                     a segmentation fault
//   exit N                    plain exit with N
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "util.h"

namespace {

double t0 = 0;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printf("%s @%.2f\n", buf, dtime() - t0);
    fflush(stdout);
}

struct Snapshot {
    int no_heartbeat, suspended, quit_request, reread_init_data_file, abort_request,
        network_suspended;
    double working_set_size, max_working_set_size;
};

Snapshot snap() {
    return {orvex_status.no_heartbeat,          orvex_status.suspended,
            orvex_status.quit_request,          orvex_status.reread_init_data_file,
            orvex_status.abort_request,         orvex_status.network_suspended,
            orvex_status.working_set_size,      orvex_status.max_working_set_size};
}

Snapshot seen{};

void print_changes() {
    Snapshot s = snap();
#define CHANGED_INT(f) \
    if (s.f != seen.f) say("status " #f "=%d", s.f);
#define CHANGED_DBL(f) \
    if (s.f != seen.f) say("status " #f "=%.0f", s.f);
    CHANGED_INT(no_heartbeat)
    CHANGED_INT(suspended)
    CHANGED_INT(quit_request)
    CHANGED_INT(reread_init_data_file)
    CHANGED_INT(abort_request)
    CHANGED_INT(network_suspended)
    CHANGED_DBL(working_set_size)
    CHANGED_DBL(max_working_set_size)
#undef CHANGED_INT
#undef CHANGED_DBL
    seen = s;
}

int field_value(const std::string& f) {
    Snapshot s = snap();
    if (f == "no_heartbeat") return s.no_heartbeat;
    if (f == "suspended") return s.suspended;
    if (f == "quit_request") return s.quit_request;
    if (f == "reread_init_data_file") return s.reread_init_data_file;
    if (f == "abort_request") return s.abort_request;
    if (f == "network_suspended") return s.network_suspended;
    if (f == "working_set_size") return s.working_set_size != 0;
    if (f == "max_working_set_size") return s.max_working_set_size != 0;
    fprintf(stdout, "unknown field %s\n", f.c_str());
    exit(2);
}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Polls in small steps of the (possibly scaled) clock.
bool wait_for(double seconds, const std::string& field) {
    double until = dtime() + seconds;
    for (;;) {
        print_changes();
        if (!field.empty() && field_value(field)) return true;
        if (dtime() >= until) return false;
        orvex_sleep(0.05);
    }
}

ORVEX_OPTIONS parse_opts(const std::string& list) {
    ORVEX_OPTIONS o;
    memset(&o, 0, sizeof o);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string w = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (w == "main") o.main_program = 1;
        else if (w == "heartbeat") o.check_heartbeat = 1;
        else if (w == "control") o.handle_process_control = 1;
        else if (w == "status") o.send_status_msgs = 1;
        else if (w == "direct") o.direct_process_action = 1;
        else if (w == "multi") o.multi_process = 1;
        else if (!w.empty()) {
            fprintf(stdout, "unknown option %s\n", w.c_str());
            exit(2);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    orvex_clock_from_env();
    t0 = dtime();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> a(argv + 1, argv + argc);
    ORVEX_OPTIONS opts = parse_opts("main,heartbeat,control");
    size_t i = 0;
    if (a.size() >= 2 && a[0] == "--opts") {
        opts = parse_opts(a[1]);
        i = 2;
    }
    auto need = [&](size_t n) {
        if (i + n >= a.size()) {
            fprintf(stdout, "step %s needs %zu arguments\n", a[i].c_str(), n);
            exit(2);
        }
    };
    auto num = [&](size_t k) { return atof(a[i + k].c_str()); };
    for (; i < a.size(); i++) {
        const std::string& s = a[i];
        if (s == "init") {
            int rc = orvex_init_diagnostics(551);
            if (rc == 0) rc = orvex_init_options(&opts);
            say("init rc=%d standalone=%d", rc, orvex_is_standalone());
        } else if (s == "sleep") {
            need(1);
            orvex_sleep(num(1));
            i += 1;
        } else if (s == "watch") {
            need(1);
            wait_for(num(1), "");
            i += 1;
        } else if (s == "until") {
            need(2);
            bool ok = wait_for(num(2), a[i + 1]);
            say("until %s %s", a[i + 1].c_str(), ok ? "reached" : "timeout");
            i += 2;
        } else if (s == "status") {
            Snapshot v = snap();
            say("status no_heartbeat=%d suspended=%d quit_request=%d reread_init_data_file=%d "
                "abort_request=%d network_suspended=%d working_set_size=%.0f "
                "max_working_set_size=%.0f",
                v.no_heartbeat, v.suspended, v.quit_request, v.reread_init_data_file,
                v.abort_request, v.network_suspended, v.working_set_size, v.max_working_set_size);
        } else if (s == "init_data") {
            APP_INIT_DATA aid;
            orvex_get_init_data(aid);
            say("init_data shm_key=%d client_pid=%d wu_cpu_time=%g checkpoint_period=%g "
                "result_name=%s fraction_done_end=%g",
                aid.shm_key, aid.client_pid, aid.wu_cpu_time, aid.checkpoint_period,
                aid.result_name, aid.fraction_done_end);
        } else if (s == "reread") {
            int rc = orvex_parse_init_data_file();
            orvex_status.reread_init_data_file = 0;
            seen.reread_init_data_file = 0;
            APP_INIT_DATA aid;
            orvex_get_init_data(aid);
            say("reread rc=%d result_name=%s", rc, aid.result_name);
        } else if (s == "report") {
            need(3);
            say("report rc=%d", orvex_report_app_status(num(1), num(2), num(3)));
            i += 3;
        } else if (s == "report_aux") {
            need(6);
            say("report_aux rc=%d",
                orvex_report_app_status_aux(num(1), num(2), num(3), atoi(a[i + 4].c_str()), num(5),
                                            num(6)));
            i += 6;
        } else if (s == "burn") {
            need(1);
            double until = cpu_seconds() + num(1);
            volatile double x = 0;
            while (cpu_seconds() < until) {
                for (int k = 0; k < 100000; k++) x = x + std::sqrt(static_cast<double>(k));
            }
            say("burn done cpu=%.2f", cpu_seconds());
            i += 1;
        } else if (s == "checkpoint") {
            need(1);
            double until = dtime() + num(1);
            bool ready = false;
            while (!(ready = orvex_time_to_checkpoint()) && dtime() < until) orvex_sleep(0.05);
            if (ready) {
                say("checkpoint ready");
                orvex_checkpoint_completed();
            } else {
                say("checkpoint timeout");
            }
            i += 1;
        } else if (s == "trickle") {
            need(2);
            say("trickle rc=%d", orvex_send_trickle_up(a[i + 1].c_str(), a[i + 2].c_str()));
            i += 2;
        } else if (s == "upload") {
            need(1);
            std::string name = a[i + 1];
            say("upload %s rc=%d", name.c_str(), orvex_upload_file(name));
            i += 1;
        } else if (s == "upload_wait") {
            need(2);
            std::string name = a[i + 1];
            double until = dtime() + num(2);
            int st;
            while ((st = orvex_upload_status(name)) == ERR_NOT_FOUND && dtime() < until) {
                orvex_sleep(0.05);
            }
            say("upload_status %s=%d", name.c_str(), st);
            i += 2;
        } else if (s == "web") {
            need(1);
            orvex_web_graphics_url(a[i + 1].c_str());
            i += 1;
        } else if (s == "rdp") {
            need(1);
            orvex_remote_desktop_addr(a[i + 1].c_str());
            i += 1;
        } else if (s == "graphics") {
            need(3);
            say("graphics rc=%d", orvex_write_graphics_status(num(1), num(2), num(3)));
            i += 3;
        } else if (s == "finish") {
            need(1);
            say("finishing");
            orvex_finish(atoi(a[i + 1].c_str()));
        } else if (s == "finish_msg") {
            need(3);
            say("finishing");
            orvex_finish_message(atoi(a[i + 1].c_str()), a[i + 2].c_str(), a[i + 3] == "1");
        } else if (s == "tempexit" || s == "tempexit_first") {
            need(1);
            if (s == "tempexit_first" && access("test_task_started_before", F_OK) == 0) {
                say("tempexit skipped");
            } else {
                if (FILE* f = fopen("test_task_started_before", "w")) fclose(f);
                say("tempexit");
                say("tempexit rc=%d", orvex_temporary_exit(atoi(a[i + 1].c_str()), nullptr, false));
            }
            i += 1;
        } else if (s == "tempexit_msg") {
            need(3);
            say("tempexit");
            say("tempexit rc=%d",
                orvex_temporary_exit(atoi(a[i + 1].c_str()), a[i + 2].c_str(), a[i + 3] == "1"));
            i += 3;
        } else if (s == "exit_hook") {
            orvex_set_exit_file_hook([] {
                say("hook: finish=%d temporary=%d", access("orvex_finish_called", F_OK) == 0,
                    access("orvex_temporary_exit", F_OK) == 0);
            });
        } else if (s == "crash") {
            say("crashing");
            raise(SIGSEGV);
        } else if (s == "exit") {
            need(1);
            say("exiting");
            exit(atoi(a[i + 1].c_str()));
        } else {
            fprintf(stdout, "unknown step %s\n", s.c_str());
            return 2;
        }
    }
    say("done");
    return 0;
}
