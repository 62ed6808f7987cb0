// SPDX-License-Identifier: Apache-2.0
// Standard streams as slot log files, the fatal-signal catcher and the crash report.
#include "diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"

namespace {

// Set at the very start of diagnostics_init() and kept even when a later step fails. Until
// orvex_finish_diag() clears it, further calls are refused.
std::atomic<bool> diagnostics_initialized{false};
std::atomic<bool> aborted_via_gui{false};
// The catcher reads this inside a signal handler, which is why it has the type the C standard
// allows there.
volatile sig_atomic_t signal_exit_code = DEFAULT_SIGNAL_EXIT_CODE;
DIAG_STATE state;

// The catcher's output goes straight to the descriptor: no stdio locks in a
// signal handler.
void put(const char* s) {
    size_t n = strlen(s);
    // write() may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is repeated; after another error the rest is dropped.
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// Points `fd` (and its stream) at `path`. The file is opened first, so a
// failure leaves the stream as it was.
int redirect(int fd, FILE* stream, const char* path, bool append) {
    int nfd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0664);
    if (nfd < 0) return ERR_FOPEN;
    // Text still buffered belongs to the old destination and must leave before the descriptor is
    // switched.
    fflush(stream);
    // The duplicate does not inherit O_CLOEXEC, so programs started later still get the redirected
    // stream.
    int r = dup2(nfd, fd);
    close(nfd);
    return r < 0 ? ERR_FOPEN : 0;
}

// Paths and texts are cut at their buffer's size.
void fmt(char* buf, size_t len, const char* format, ...) __attribute__((format(printf, 3, 4)));
void fmt(char* buf, size_t len, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, len, format, ap);
    va_end(ap);
}

double size_of(const char* path) {
    double size = 0;
    // A log that does not exist yet counts as empty.
    if (file_size(path, size)) return 0;
    return size;
}

// Picks a few values out of the init data by scanning it line by line. Tag and value must lie in
// the same piece of at most 255 characters. A missing file leaves the zeroed fields of state as
// they are.
void read_init_data_for_diag() {
    FILE* f = orvex_fopen("init_data.xml", "r");
    if (!f) return;
    char line[256];
    char proxy_host[256] = "";
    int proxy_port = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "</app_init_data>")) break;
        (void)parse_str(line, "<orvex_dir>", state.orvex_dir, sizeof(state.orvex_dir));
        (void)parse_str(line, "<symstore>", state.symstore, sizeof(state.symstore));
        if (strstr(line, "<use_http_proxy/>")) state.orvex_proxy_enabled = true;
        (void)parse_str(line, "<http_server_name>", proxy_host, sizeof(proxy_host));
        const char* p = strstr(line, "<http_server_port>");
        if (p) {
            p += strlen("<http_server_port>");
            char* end = nullptr;
            errno = 0;
            long v = strtol(p, &end, 10);
            // Text without digits, or a number outside the range of int, keeps the previous port,
            // which starts at 0.
            if (end != p && errno == 0 && v >= INT_MIN && v <= INT_MAX) proxy_port = (int)v;
        }
    }
    fclose(f);
    // Joined only after the loop because the proxy tags may come in any order. Host "proxy" and
    // port 8080 give "proxy:8080"; without the enabling tag the field stays empty.
    if (state.orvex_proxy_enabled) {
        fmt(state.orvex_proxy, sizeof(state.orvex_proxy), "%s:%d", proxy_host, proxy_port);
    }
}

}  // namespace

// Works out the log names, archives old logs, redirects the streams and then installs the catcher.
// The names are given without a suffix: "stderr" becomes "stderr.txt", with "stderr.old" as its
// archive.
int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    memset(&state, 0, sizeof(state));
    state.flags = flags;

    if ((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_REDIRECT_STDERR_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }

    if (flags & DIAG_PER_USER_DIR) {
        const char* home = getenv("HOME");
        char dir[1024];
        snprintf(dir, sizeof(dir), "%s/Library/Application Support/ORVEX", home ? home : "");
        // The result is ignored here; if the directory is unusable, opening a log in it fails
        // later with ERR_FOPEN.
        if (!is_dir(dir)) (void)orvex_mkdir(dir);
        fmt(state.stdout_log, sizeof(state.stdout_log), "%s/%s.txt", dir, stdout_name);
        fmt(state.stdout_archive, sizeof(state.stdout_archive), "%s/%s.old", dir, stdout_name);
        fmt(state.stderr_log, sizeof(state.stderr_log), "%s/%s.txt", dir, stderr_name);
        fmt(state.stderr_archive, sizeof(state.stderr_archive), "%s/%s.old", dir, stderr_name);
    } else {
        fmt(state.stdout_log, sizeof(state.stdout_log), "%s.txt", stdout_name);
        fmt(state.stdout_archive, sizeof(state.stdout_archive), "%s.old", stdout_name);
        fmt(state.stderr_log, sizeof(state.stderr_log), "%s.txt", stderr_name);
        fmt(state.stderr_archive, sizeof(state.stderr_archive), "%s.old", stderr_name);
    }

    // Archiving must come before redirection, since the overwrite mode truncates the log when it
    // opens it.
    if ((flags & DIAG_ARCHIVE_STDERR) && orvex_file_exists(state.stderr_log)) {
        (void)orvex_copy(state.stderr_log, state.stderr_archive);
    }
    if ((flags & DIAG_ARCHIVE_STDOUT) && orvex_file_exists(state.stdout_log)) {
        (void)orvex_copy(state.stdout_log, state.stdout_archive);
    }

    if (flags & (DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE)) {
        bool append = flags & DIAG_REDIRECT_STDERR;
        // Measured before anything new is written, so it marks where this run's output starts in
        // an appended log.
        if (append) state.stderr_start_size = size_of(state.stderr_log);
        if (redirect(STDERR_FILENO, stderr, state.stderr_log, append)) return ERR_FOPEN;
        // Unbuffered, so messages reach the log at once and keep their order with the catcher's
        // output, which bypasses stdio.
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
    if (flags & (DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        bool append = flags & DIAG_REDIRECT_STDOUT;
        if (append) state.stdout_start_size = size_of(state.stdout_log);
        if (redirect(STDOUT_FILENO, stdout, state.stdout_log, append)) return ERR_FOPEN;
    }

    // Installed after the redirection, so a crash report goes to the log that was asked for.
    orvex_install_signal_handlers();

    if (flags & DIAG_TASK) read_init_data_for_diag();
    return 0;
}

int orvex_init_diagnostics(int flags) {
    return diagnostics_init(flags | DIAG_TASK, "stdout", "stderr");
}

int orvex_finish_diag() {
    // Only the flag changes: the streams stay redirected and the handlers stay installed, so
    // orvex_exit() can still flush into the logs.
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized ? 1 : 0; }

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

bool diagnostics_aborted_via_gui() { return aborted_via_gui; }
const DIAG_STATE& diagnostics_state() { return state; }
int diagnostics_signal_exit_code() { return signal_exit_code; }
// The system passes only the low eight bits of an exit status to a waiting parent, so useful codes
// lie between 0 and 255.
void diagnostics_set_signal_exit_code(int code) { signal_exit_code = code; }

void orvex_info(const char*, ...) {}

void orvex_set_signal_handler(int sig, handler_t handler) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return;
    // A signal ignored by the parent process or the program stays ignored. sa_handler is
    // meaningful only without SA_SIGINFO, hence the flag test first.
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return;
    // Mask and flags stay; a one-argument handler must not be called as a
    // three-argument one.
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

int orvex_install_signal_handlers() {
    // The first backtrace() loads the unwinder and the first localtime_r()
    // the time zone; both allocate, so not inside the catcher.
    void* warm[2];
    (void)backtrace(warm, 2);
    // localtime_r() is not required to load the time zone by itself, so this is done explicitly.
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    (void)localtime_r(&now, &tm);
    // SIGHUP and SIGINT have texts in the catcher but are not installed here; a program that wants
    // them caught calls orvex_set_signal_handler() itself.
    orvex_set_signal_handler(SIGILL, orvex_catch_signal);
    orvex_set_signal_handler(SIGABRT, orvex_catch_signal);
    orvex_set_signal_handler(SIGBUS, orvex_catch_signal);
    orvex_set_signal_handler(SIGSEGV, orvex_catch_signal);
    orvex_set_signal_handler(SIGSYS, orvex_catch_signal);
    orvex_set_signal_handler(SIGPIPE, orvex_catch_signal);
    return 0;
}

void orvex_catch_signal(int signal) {
    char buf[64];
    switch (signal) {
    case SIGHUP: put("SIGHUP: terminal line hangup\n"); return;
    // After returning, the interrupted write fails with EPIPE, so the program can deal with the
    // broken pipe itself.
    case SIGPIPE: put("SIGPIPE: write on a pipe with no reader\n"); return;
    case SIGINT: put("SIGINT: interrupt program\n"); break;
    case SIGILL: put("SIGILL: illegal instruction\n"); break;
    case SIGABRT: put("SIGABRT: abort called\n"); break;
    case SIGBUS: put("SIGBUS: bus error\n"); break;
    case SIGSEGV: put("SIGSEGV: segmentation violation\n"); break;
    case SIGSYS: put("SIGSYS: system call given invalid argument\n"); break;
    default:
        snprintf(buf, sizeof(buf), "unknown signal %d\n", signal);
        put(buf);
        break;
    }
    orvex_print_backtrace();
    put("\nExiting...\n");
    // Returning from a fault such as SIGSEGV would run the failing instruction again. _exit() also
    // avoids atexit handlers and stdio flushing, which must not run inside a signal handler.
    _exit(signal_exit_code);
}

namespace {

// The <string> value that follows `key` in a property list, cut to `len` - 1.
bool plist_value(const char* plist, const char* key, char* out, size_t len) {
    const char* p = strstr(plist, key);
    if (!p) return false;
    // Takes the first string element after the key, without checking that it follows directly.
    // "<key>ProductVersion</key><string>14.5</string>" gives "14.5".
    p = strstr(p + strlen(key), "<string>");
    if (!p) return false;
    p += strlen("<string>");
    const char* q = strstr(p, "</string>");
    // A zero len has to be refused here because len - 1 below would wrap to a huge value.
    if (!q || len == 0) return false;
    size_t n = (size_t)(q - p) < len - 1 ? (size_t)(q - p) : len - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return true;
}

}  // namespace

bool diagnostics_system_version_line(const char* plist, char* out, size_t len) {
    char version[64], build[64];
    // Both values are needed; if either is missing, out is left untouched and the caller can use
    // another source.
    if (!plist_value(plist, "<key>ProductVersion</key>", version, sizeof version) ||
        !plist_value(plist, "<key>ProductBuildVersion</key>", build, sizeof build)) {
        return false;
    }
    snprintf(out, len, "System version: Macintosh OS %s build %s\n", version, build);
    return true;
}

// Each part is written as soon as it is ready, so a second fault during the report still leaves
// the earlier lines in the log.
void orvex_print_backtrace() {
    char buf[1024];
    char exe[512];
#ifdef __APPLE__
    uint32_t exe_len = sizeof(exe);
    // The call fails when the path does not fit, and the name is then reported as empty.
    if (_NSGetExecutablePath(exe, &exe_len) != 0) exe[0] = 0;
#else
    // readlink() does not terminate its result, so one byte is kept free for the 0 added below. An
    // error becomes length 0 and thus an empty name.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n < 0) n = 0;
    exe[n] = 0;
#endif
    snprintf(buf, sizeof(buf), "\nCrashed executable name: %s\n", exe);
    put(buf);
    snprintf(buf, sizeof(buf), "built using ORVEX library version %s\n", ORVEX_LIBRARY_VERSION);
    put(buf);

    struct utsname u;
    bool have_uname = uname(&u) == 0;
    if (have_uname) {
        snprintf(buf, sizeof(buf), "Machine type %s (%d-bit executable)\n", u.machine,
                 (int)(sizeof(void*) * 8));
        put(buf);
    }
    bool have_version = false;
#ifdef __APPLE__
    {
        // Static: the catcher may run on a small stack.
        static char plist[16384];
        int fd = open("/System/Library/CoreServices/SystemVersion.plist", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t got = read(fd, plist, sizeof(plist) - 1);
            close(fd);
            if (got > 0) {
                plist[got] = 0;
                // From here on buf holds the finished version line and have_version records that.
                // Nothing else may be formatted into buf before it is written out below.
                have_version = diagnostics_system_version_line(plist, buf, sizeof(buf));
            }
        }
    }
#endif
    // Elsewhere the kernel's own names stand in for the product version.
    if (!have_version && have_uname) {
        snprintf(buf, sizeof(buf), "System version: %s %s build %s\n", u.sysname, u.release,
                 u.version);
        have_version = true;
    }
    if (have_version) put(buf);

    time_t t = time(nullptr);
    struct tm tm;
    char tbuf[64] = "";
    if (localtime_r(&t, &tm)) strftime(tbuf, sizeof(tbuf), "%a %b %e %H:%M:%S %Y", &tm);
    snprintf(buf, sizeof(buf), "%s\n\n", tbuf);
    put(buf);

    void* frames[128];
    int depth = backtrace(frames, 128);
    // Writes straight to the descriptor, whereas backtrace_symbols() would allocate memory, which
    // can hang if the fault happened inside the allocator. At most the 128 innermost frames are
    // listed.
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}
