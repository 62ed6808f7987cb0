// SPDX-License-Identifier: Apache-2.0
// Process-wide state of the runtime, shared by its source files and its tests.
// Values that both threads touch are atomics or sit behind a mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "filesys.h"
#include "init_data.h"
#include "shmem.h"
#include "slot_file_names.h"

// Ticks of 0.1 s.
#define TIMER_PERIOD 0.1
#define TIMER_HZ 10
#define HEARTBEAT_GIVEUP_SECS 30
#define HEARTBEAT_GIVEUP_COUNT ((int)(HEARTBEAT_GIVEUP_SECS / TIMER_PERIOD))
#define LOCKFILE_TIMEOUT_PERIOD 35
#define TIMER_THREAD_STACK_SIZE 32768

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

namespace orvex_rt {

// Written during start-up only, before the timer thread exists.
extern ORVEX_OPTIONS options;
extern bool standalone;
extern APP_CLIENT_SHM* app_client_shm;
extern FILE_LOCK file_lock;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;

// The init data; reloaded by the working thread while the timer thread reads
// a few fields of it, hence the mutex. Never destroyed, like every value the
// timer thread uses: it may still tick while the process exits.
extern APP_INIT_DATA& aid;
extern std::mutex aid_mutex;

extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<bool> finishing;
extern std::atomic<bool> orvex_disable_timer_thread;

extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
// The 10 Hz SIGALRM runs (direct_process_action only).
extern std::atomic<bool> interval_timer_running;
// Guards the handling of a control message against the end of a critical section.
extern std::mutex mutex;

// Trickles, uploads and addresses.
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;
extern char web_graphics_url[256];
extern char remote_desktop_addr[256];
extern std::mutex graphics_mutex;  // the two addresses
extern std::vector<UPLOAD_FILE_STATUS>& upload_file_status;
extern std::mutex upload_mutex;    // upload_file_status

// Every value back to its state at program load (for tests; channels detached
// but not unmapped, lock not released).
void reset();

// The countdown the client asked for: the larger of the task's minimum and the
// init data's period in whole seconds, 300 when that is 0.
int checkpoint_countdown(double checkpoint_period);
// User plus system CPU time of this process, seconds.
double process_cpu_time();

// What one tick of the timer thread decided.
struct TICK_RESULT {
    bool exit_thread = false;
    int status = 0;
};
// One 0.1 s tick of the timer thread (everything after its sleep).
TICK_RESULT timer_tick();
void handle_heartbeat_msg();
// Handles one control message text; sets `exit_thread` when the runtime
// itself must end (direct_process_action only).
TICK_RESULT handle_process_control_msg(const char* msg);
bool client_dead();
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Remembers the status for the working thread, which acts on it in its SIGALRM
// handler: on the next tick of the interval timer, or at once when none runs.
void exit_from_timer_thread(int status);
void* timer_thread(void*);
void worker_signal_handler(int);
// Once a second: announce new trickles and uploads, publish addresses.
void send_trickle_and_graphics_msgs();
// Reads every "orvex_ufs_" file in the current directory into upload_file_status.
void handle_upload_file_status();

// Composes the status messages (1024-byte buffers, bounded appends).
void compose_timer_status(char* buf, size_t len, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done);
void compose_app_status(char* buf, size_t len, double cpu_time, double checkpoint_cpu_time,
                        double fraction_done, int other_pid, double bytes_sent,
                        double bytes_received);

// The finish and temporary-exit files (the writing part of the exits).
[[nodiscard]] int write_finish_file(int status, const char* msg, bool is_notice);
[[nodiscard]] int write_temporary_exit_file(int delay, const char* reason, bool is_notice);

}  // namespace orvex_rt
