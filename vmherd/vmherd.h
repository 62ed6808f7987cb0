// SPDX-License-Identifier: Apache-2.0
// The job driver: start-up, machine launch, the once-a-second monitoring loop,
// the guest's signal files in "shared" and the floppy context.
//
// Every step decides how the process ends and hands that decision back as a
// value; only main() carries it out, so the decisions can be tested in-process.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "error_numbers.h"
#include "guest_files.h"
#include "slot_names.h"
#include "exit_codes.h"
#include "init_data.h"
#include "options.h"
#include "machine.h"
#include "vm_runtime.h"
#include "vboxcheckpoint.h"

// The driver's own periods, in seconds (what the client sees is in exit_codes.h).
// How long the launch waits for the machine to come online.
inline constexpr double ONLINE_TIMEOUT = 300;
// A failed launch lets the client see the machine's process before it ends.
inline constexpr double FAILED_LAUNCH_PAUSE = 5;
// Elapsed time before the guest's heartbeat is first looked at.
inline constexpr double FIRST_HEARTBEAT_CHECK = 600;
// Passes between readings of the network counters.
inline constexpr double NETWORK_USAGE_PERIOD = 600;
// Elapsed time between status reports in the log.
inline constexpr double STATUS_REPORT_PERIOD = 6000;
// The first checkpoint comes up to this much later, so that tasks started together
// do not all snapshot at once.
inline constexpr int CHECKPOINT_OFFSET_RANGE = 600;
// How long a completed job waits for the client's answers to its uploads.
inline constexpr double FINAL_UPLOAD_WAIT = 60;

// How the process is to end, or that it goes on.
struct EXIT_DECISION {
    enum class Kind { CONTINUE, FINISH, FINISH_MESSAGE, TEMPORARY_EXIT, RETURN };
    Kind kind = Kind::CONTINUE;
    int code = 0;            // finish status or return value
    int delay = 0;           // temporary exit
    bool has_reason = false; // temporary exit: false passes a null reason
    std::string reason;      // temporary-exit reason or finish message
    bool is_notice = false;

    static EXIT_DECISION proceed() { return {}; }
    static EXIT_DECISION finish(int code);
    static EXIT_DECISION finish_message(int code, const std::string& message, bool notice);
    static EXIT_DECISION temporary(int delay, const char* reason, bool notice);
    static EXIT_DECISION plain_return(int code);
    bool ends() const { return kind != Kind::CONTINUE; }
};

class ORVEX_RUNTIME_CALLS : public VMHERD_RUNTIME {
public:
    ORVEX_STATUS& status() override;
    bool is_standalone() override;
    int parse_init_data_file() override;
    void get_init_data(APP_INIT_DATA& aid) override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override;
    bool time_to_checkpoint() override;
    int checkpoint_completed() override;
    int send_trickle_up(const char* variety, const char* text) override;
    int upload_file(std::string& name) override;
    int upload_status(std::string& name) override;
    void web_graphics_url(const char* url) override;
    void remote_desktop_addr(const char* addr) override;
    int write_graphics_status(double cpu_time, double elapsed_time,
                              double fraction_done) override;
};

// Driver state for the whole run.
struct VMHERD_STATE {
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    VMHERD_OPTIONS options;  // the command line's, as the process edge read it
    double elapsed_time = 0;
    double starting_cpu_time = 0;
    double fraction_done = 0;
    double trickle_period = 0;
    double random_checkpoint_offset = 0;
    int temp_delay = TEMPORARY_EXIT_DELAY;
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    std::string scratch_dir;
    double last_trickle_report_time = 0;
    // Run before the machine may start: the process edge starts the guard here, so
    // that no machine process of this task is ever without one.
    std::function<void(MACHINE&)> machine_starting;
};

// Loop-only state, set when the loop starts.
struct LOOP_STATE {
    int loop_iteration = 1;
    double job_cpu_time = 0;
    double last_checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double checkpoint_interval = 0;
    double last_status_report_time = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool report_net_usage = false;
    double net_usage_timer = NETWORK_USAGE_PERIOD;
    bool first_heartbeat_check = true;
    double last_heartbeat_elapsed_time = 0;
    int last_heartbeat_mtime = 0;
    bool fraction_done_read = false;  // the progress file gave a number in this execution
};

// ---- start-up ----

// The first checkpoint's offset (0..599) from one draw of rand().
int checkpoint_offset_from_draw(int r);
// srand seed: mtime of "vm_image.vdi" times now (wrapping), or now.
unsigned int checkpoint_offset_seed(bool have_image, long image_mtime, long now);
// Virtual CPUs as text; sets `clamped` when the command-line value exceeded 32.
std::string choose_vm_cpu_count(double nthreads, double ncpus, bool& clamped);
double choose_memory_size_mb(double job_memory_mb, double option_memory_mb);

// Steps from finding VirtualBox to restoring progress (the runtime is already up
// and `st.aid` and `st.options` are loaded). CONTINUE means: go on to the launch.
[[nodiscard]] EXIT_DECISION vmherd_startup(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st);

// ---- launch ----

// Run the machine, wait until it is online, classify failures, then publish the
// floppy context, the endpoints and the checkpoint file.
[[nodiscard]] EXIT_DECISION vmherd_launch(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st);
void report_web_graphics_url(MACHINE& vm, VMHERD_RUNTIME& rt);
void report_remote_desktop_info(MACHINE& vm, VMHERD_RUNTIME& rt);
// The encyclopaedia address in the disabled-acceleration note.
extern const char* const VM_EXTENSIONS_INFO_URL;
// Finish code of the two not-online cases without a code of their own: the
// same failure as disabled acceleration, never success.
inline constexpr int VM_LAUNCH_FAILED_CODE = ERR_EXEC;

// ---- monitoring loop ----

void set_throttles(APP_INIT_DATA& aid, MACHINE& vm);
void loop_init(const VMHERD_STATE& st, LOOP_STATE& ls);
// One pass of the loop, pacing included.
[[nodiscard]] EXIT_DECISION loop_pass(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                                      LOOP_STATE& ls);

// ---- signal files in "shared" ----

// What is read of the guest's files at most (see the README).
inline constexpr size_t EXIT_FILE_READ_LIMIT = 65536;  // completion, temporary exit
inline constexpr size_t TRICKLE_FILE_LIMIT = 65536;    // larger: refused and deleted
inline constexpr size_t PROGRESS_TAIL_BYTES = 32;      // the progress file's last bytes

// True when the progress file gave a number; `fraction_done` is left alone otherwise.
[[nodiscard]] bool read_fraction_done(double& fraction_done, MACHINE& vm);
void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               MACHINE& vm);
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   MACHINE& vm);
void check_trickle_triggers(MACHINE& vm, VMHERD_RUNTIME& rt);
// Reports the uploads whose files appeared and follows the ones reported: each
// success or failure is logged once.
void check_intermediate_uploads(MACHINE& vm, VMHERD_RUNTIME& rt);
// At the job's end: reports what is left unreported, then waits up to `seconds`
// for every answer and logs the uploads still unanswered.
void wait_for_intermediate_uploads(MACHINE& vm, VMHERD_RUNTIME& rt, double seconds);
void check_trickle_period(double& elapsed_time, double& trickle_period,
                          double& last_trickle_report_time, VMHERD_RUNTIME& rt);
[[nodiscard]] EXIT_DECISION check_heartbeat(MACHINE& vm, VMHERD_STATE& st, LOOP_STATE& ls);
[[nodiscard]] EXIT_DECISION check_completion_file(MACHINE& vm, VMHERD_RUNTIME& rt,
                                                  VMHERD_STATE& st);
[[nodiscard]] EXIT_DECISION check_temporary_exit_file(MACHINE& vm, VMHERD_RUNTIME& rt,
                                                      VMHERD_STATE& st, LOOP_STATE& ls);

// ---- floppy context ----

// The text the guest receives; false when floppy I/O is off (nothing to send).
bool compose_floppy_context(APP_INIT_DATA& aid, MACHINE& vm, std::string& text);
const char* set_floppy_image(APP_INIT_DATA& aid, MACHINE& vm);

// ---- the edge ----

// Carries out an ending decision; returns only for RETURN (its code).
int carry_out(const EXIT_DECISION& d);
