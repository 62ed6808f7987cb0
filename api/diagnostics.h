// SPDX-License-Identifier: Apache-2.0
// The task's standard streams as log files in the slot, and the catcher that
// turns a fatal signal into a crash report and exit status 193.
#pragma once

#include <cstddef>

#include "exit_codes.h"
#include "vmherd_version.h"

#define DIAG_DUMP_CALLSTACK 1
#define DIAG_HEAP_CHECK 2
#define DIAG_MEMORY_LEAK_CHECK 4
#define DIAG_ARCHIVE_STDERR 8
#define DIAG_ARCHIVE_STDOUT 16
#define DIAG_REDIRECT_STDERR 32
#define DIAG_REDIRECT_STDOUT 64
#define DIAG_REDIRECT_STDERR_OVERWRITE 128
#define DIAG_REDIRECT_STDOUT_OVERWRITE 256
#define DIAG_TRACE_TO_STDERR 512
#define DIAG_TRACE_TO_STDOUT 1024
#define DIAG_TASK 4096
#define DIAG_PER_USER_DIR 8192

// 1 + 2 + 4 + 32 + 512
#define ORVEX_DIAG_DEFAULTS 551

#define ORVEX_LIBRARY_VERSION ORVEX_RUNTIME_VERSION
#define DEFAULT_SIGNAL_EXIT_CODE EXIT_FATAL_SIGNAL

typedef void (*handler_t)(int);

// diagnostics_init(flags | DIAG_TASK, "stdout", "stderr").
[[nodiscard]] int orvex_init_diagnostics(int flags);
// ERR_INVALID_PARAM when already initialised or when both redirections of one
// stream are asked for; ERR_FOPEN when a log cannot be opened (the stream
// then stays as it was).
[[nodiscard]] int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);
int orvex_finish_diag();
int diagnostics_is_initialized();
int diagnostics_set_aborted_via_gui();
int orvex_install_signal_handlers();
// Installs `handler` for `sig` unless the signal is currently ignored.
void orvex_set_signal_handler(int sig, handler_t handler);
void orvex_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The catcher: one line per signal; SIGHUP and SIGPIPE return, the others
// write the crash report, "\nExiting...\n" and end with diagnostics_signal_exit_code().
void orvex_catch_signal(int signal);
// The crash report of the calling thread on standard error.
void orvex_print_backtrace();
// The report's "System version: Macintosh OS <version> build <build>\n" line from
// the text of the system's SystemVersion.plist; false when a value is missing.
// Allocates nothing, as it runs inside the catcher.
bool diagnostics_system_version_line(const char* plist, char* out, size_t len);

// What diagnostics read from the init data and what they keep.
struct DIAG_STATE {
    int flags;
    char stdout_log[1024];
    char stdout_archive[1024];
    char stderr_log[1024];
    char stderr_archive[1024];
    char orvex_dir[1024];
    char orvex_install_dir[1024];
    bool orvex_proxy_enabled;
    char orvex_proxy[256];
    char symstore[256];
    double stderr_start_size;
    double stdout_start_size;
};
const DIAG_STATE& diagnostics_state();
bool diagnostics_aborted_via_gui();
int diagnostics_signal_exit_code();
void diagnostics_set_signal_exit_code(int code);
