// SPDX-License-Identifier: Apache-2.0
// The runtime through which a task talks to the client that started it:
// start-up and the three ways out, the client's requests as status flags,
// status reports, checkpoint timing, trickles, uploads and published addresses.
#pragma once

#include <atomic>
#include <string>

#include "init_data.h"

// Eight int flags, read as booleans, in this order.
struct ORVEX_OPTIONS {
    int reserved;
    int main_program;            // take the slot lock, write the finish file
    int check_heartbeat;         // watch for a vanished client
    int handle_process_control;  // read suspend/resume/quit/abort
    int send_status_msgs;        // the timer thread reports CPU time itself
    int direct_process_action;   // the runtime itself exits / sleeps on requests
    int fork_worker;             // not acted on
    int multi_process;           // child processes are stopped/continued/killed with the task
};

// The client's requests. The timer thread writes these while the working
// thread reads them, so every field is atomic; reading or assigning a field
// works as with a plain int or double.
struct ORVEX_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_init_data_file{0};  // cleared by the reader
    std::atomic<int> abort_request{0};
    std::atomic<double> working_set_size{0};
    std::atomic<double> max_working_set_size{0};
    std::atomic<int> network_suspended{0};
};

extern ORVEX_STATUS orvex_status;

// The runtime's version marker, kept in the executable.
extern const char* api_version;

// Start-up and exit.
[[nodiscard]] int orvex_init_options(ORVEX_OPTIONS* opt);
[[nodiscard]] int orvex_init_options_general(ORVEX_OPTIONS& opt);
int orvex_parse_init_data_file();
int orvex_get_init_data(APP_INIT_DATA& aid);
int orvex_get_init_data_p(APP_INIT_DATA* aid);
int orvex_is_standalone();
[[noreturn]] void orvex_finish(int status);
[[noreturn]] void orvex_finish_message(int status, const char* msg, bool is_notice);
// Returns only when "orvex_temporary_exit" cannot be written whole (ERR_FOPEN, ERR_FWRITE,
// ERR_FSYNC, ERR_RENAME); nothing of it is left then.
int orvex_temporary_exit(int delay, const char* reason, bool is_notice);
[[noreturn]] void orvex_exit(int status);
// `hook` runs once the finish or temporary-exit file is written, before the process ends.
void orvex_set_exit_file_hook(void (*hook)());
// "%H:%M:%S (pid):" into `buf`, always terminated.
char* orvex_msg_prefix(char* buf, int len);
[[nodiscard]] int start_timer_thread();

// Status reports (working thread). 0 when sent, ERR_WRITE when the client has
// not taken the previous report; nothing is sent in standalone mode. The aux
// form adds "<other_pid>" and, when non-zero, "<bytes_sent>" and
// "<bytes_received>".
int orvex_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int orvex_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// Checkpoint timing and critical sections.
int orvex_time_to_checkpoint();
int orvex_checkpoint_completed();
void orvex_end_critical_section();

// Trickles, uploads, addresses, graphics status.
int orvex_send_trickle_up(const char* variety, const char* text);
int orvex_upload_file(std::string& name);
int orvex_upload_status(std::string& name);
void orvex_web_graphics_url(const char* url);
void orvex_remote_desktop_addr(const char* addr);
int orvex_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
