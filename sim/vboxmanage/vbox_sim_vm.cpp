// SPDX-License-Identifier: Apache-2.0
// The process that stands for a running machine: writes VBox.log and runs the guest
// scenario read from the boot disk (verbs in README.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filesys.h"
#include "sim_common.h"
#include "util.h"

using namespace vsim;

namespace {

// The handler only sets this flag, because writing files or the log inside a signal handler could
// corrupt stdio state. tick() does the saving at the next step.
volatile sig_atomic_t g_save_requested = 0;
void on_term(int) { g_save_requested = 1; }

// Layout of the exchange image: the host's message fills bytes 0 to 14334, the guest's answer
// bytes 14335 to 28669, and the two control bytes follow at 28670 (2 * 14335) and 28671.
constexpr long kAreaSize = 14335;
constexpr long kHostCtl = 28670;
constexpr long kGuestCtl = 28671;

// fd stays -1 when the port could not be opened, and serve_listeners() skips such an entry.
struct Listener {
    std::string addr, guest;  // guest: the guest port, or "vrde"
    int port = 0;
    int fd = -1;
};

// The time is in seconds since this process started, by dtime(), not the scenario's own running
// time. Only "poweroff" and "aborted" end the machine; with another state the line is just logged.
struct Event {
    double at = 0;
    std::string text;
    std::string then;  // running, poweroff, aborted
    bool done = false;
};

// One machine per process, on one thread. main() fills the public fields and calls run(). Whatever
// waits must keep calling tick(), or save requests, ownership checks, events and ports go
// unserved.
class Machine {
public:
    std::string uuid, cfg, log_path, image, floppy, shared, hwvirt;
    bool no_pid = false, stay_starting = false;
    // Where to resume: the script line, counted from 0, and the guest seconds already spent in it.
    long start_line = 0;
    double start_offset = 0;
    std::vector<Event> events;
    std::vector<Listener> listeners;

    int run();

private:
    // Files the scenario writes, by kind.
    std::string f_progress = "progress", f_completion = "completion", f_tempexit = "temporary_exit",
                f_heartbeat = "heartbeat";
    double heartbeat_every = 0, next_heartbeat = 0;
    // Share of each time slice spent spinning, 0 to 1; the cap in ctl limits it further.
    double busy = 0;
    CtlInfo ctl;
    // The position and counters as last known here. Nothing reaches the run file until save_run()
    // is called.
    RunInfo ri;
    // Value of ri.offset at the last periodic save, used to limit how often wait_to() writes the
    // run file.
    double last_pos_write = -1;
    double t0 = 0, last_stamp = -1;
    double tick_step = 0.25;  // guest seconds per housekeeping tick
    FILE* log = nullptr;
    bool seen_in_cfg = false;
    double started_real = 0, last_owner_check = 0;

    void logline(const std::string& text);
    // One log line per line of text, as the guest's log port sends them.
    void guest(const std::string& text) {
        for (const auto& l : split_lines(text.empty() ? std::string("\n") : text)) logline("VMMDev: Guest Log: " + l);
    }
    void save_run() { write_run(run_file(uuid), ri); }
    // Before _exit, which closes no stream.
    void close_log() {
        if (log) fclose(log);
        log = nullptr;
    }
    [[noreturn]] void finish(const std::string& end, int code);
    void tick();
    bool owned();
    void wait(double seconds);
    void wait_to(double target);
    void ramp(const std::string& rest);
    bool shared_path(const std::string& name, std::string& path);
    bool write_shared(const std::string& name, const std::string& text);
    void make_entry(const std::string& verb, const std::string& name, const std::string& arg);
    void touch_heartbeat();
    void apply_setting(const std::string& verb, const std::string& rest);
    void execute(const std::string& verb, const std::string& rest);
    bool floppy_exchange(std::string& text);
    void floppy_echo(const std::string& rest);
    void idle();
    void open_listeners();
    void serve_listeners();
};

// Works in whole microseconds, so 3725.5 seconds gives 01:02:05.500000. Hours are not wrapped at
// 24, and negative times print as zero.
std::string stamp(double t) {
    if (t < 0) t = 0;
    long us = static_cast<long>(t * 1e6);
    char buf[32];
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%06ld", us / 3600000000L, (us / 60000000L) % 60,
             (us / 1000000L) % 60, us % 1000000L);
    return buf;
}

void Machine::logline(const std::string& text) {
    // If the log could not be opened, lines are dropped and the machine still runs.
    if (!log) return;
    // Strictly increasing stamps: readers take a line as new only when its stamp is later.
    double t = dtime() - t0;
    if (t <= last_stamp) t = last_stamp + 1e-6;
    last_stamp = t;
    fprintf(log, "%s %s\n", stamp(t).c_str(), text.c_str());
    // Flushed per line, so that a reader following the log sees each state change while the
    // process is still alive.
    fflush(log);
}

// Any end other than "poweroff" is logged as aborted. The end must be in the run file before
// _exit(), since nothing runs afterwards.
void Machine::finish(const std::string& end, int code) {
    if (end == "poweroff") logline("Console: Machine state changed to 'PoweredOff'");
    else logline("Console: Machine state changed to 'Aborted'");
    ri.end = end;
    save_run();
    close_log();
    _exit(code);
}

// The guest sees only the shared folder: no absolute names, no way up out of it.
bool Machine::shared_path(const std::string& name, std::string& path) {
    // Purely a check of the text: "a/../b", "a/.." and "/a" are refused, while "..a" and "a..b"
    // pass. With no shared folder every name is refused, and path is left unchanged on refusal.
    bool inside = !name.empty() && name[0] != '/' && name != ".." && name.compare(0, 3, "../") != 0 &&
                  name.find("/../") == std::string::npos &&
                  (name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0);
    if (shared.empty() || !inside) return false;
    path = shared + "/" + name;
    return true;
}

// A failure is reported in the guest log and the scenario carries on; the callers do not look at
// the result.
bool Machine::write_shared(const std::string& name, const std::string& text) {
    std::string path;
    if (!shared_path(name, path) || !write_text(path, text)) {
        guest("guest: cannot write shared/" + name);
        return false;
    }
    return true;
}

// What a guest with a writable shared folder can leave there besides plain files.
void Machine::make_entry(const std::string& verb, const std::string& name, const std::string& arg) {
    std::string path;
    bool ok = shared_path(name, path);
    if (ok && verb == "symlink") {
        // symlink() does not look at its target, so a link that points to nothing can be made too.
        ok = !arg.empty() && symlink(arg.c_str(), path.c_str()) == 0;
    } else if (ok && verb == "mkfifo") {
        ok = mkfifo(path.c_str(), 0664) == 0;
    } else if (ok && verb == "mkdir") {
        ok = mkdir(path.c_str(), 0775) == 0;
    } else if (ok && verb == "sparse") {
        // SIZE bytes that take no disk: a text head, then a hole.
        std::string size, head;
        split_word(arg, size, head);
        long long n = atoll(size.c_str());
        // For "1000 hello" the file starts with the text, and truncate() then extends it to 1000
        // bytes that read as zeros. A size smaller than the head cuts the head off.
        ok = n >= 0 && write_text(path, unescape(head)) && truncate(path.c_str(), n) == 0;
    } else if (ok && verb == "remove") {
        // unlink() refuses directories, so rmdir() is tried next; it removes only empty ones.
        ok = unlink(path.c_str()) == 0 || rmdir(path.c_str()) == 0;
    }
    if (!ok) guest("guest: cannot " + verb + " shared/" + name);
}

void Machine::touch_heartbeat() {
    if (shared.empty()) return;
    // Opened without O_TRUNC, so existing contents stay; the beat is the file's new timestamp,
    // which futimens() with a null pointer sets to the current time.
    UNIQUE_FD fd(open((shared + "/" + f_heartbeat).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
    if (fd.get() >= 0) futimens(fd.get(), nullptr);
}

// Monotonic system time, independent of the test clock that can speed up dtime(). The ownership
// limits are meant in real seconds.
double real_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine record names the process that runs the machine. A process that is not (or no
// longer) named there ends itself, so no machine process outlives its machine: not a
// poweroff, an unregistration, nor a tool killed between starting it and recording it.
// It also ends when the machine's folder (its settings file) is removed.
bool Machine::owned() {
    double now = real_now();
    // The record is read at most about ten times per real second; calls in between assume that
    // nothing has changed.
    if (now - last_owner_check < 0.1) return true;
    last_owner_check = now;
    std::string text;
    // A record that cannot be read counts as lost ownership, even during the starting period.
    if (!file_exists(cfg) || !read_text(machine_record(uuid), text)) return false;
    long pid = -1;
    for (const auto& line : split_lines(text)) {
        if (line.compare(0, 4, "pid ") == 0) pid = atol(line.c_str() + 4);
    }
    if (pid == getpid()) {
        seen_in_cfg = true;
        return true;
    }
    // Until the record has named this process once, it gets 10 real seconds for the entry to
    // appear. After that first match, a different or absent pid ends it at the next check.
    return !seen_in_cfg && now - started_real < 10;
}

// One housekeeping step, which may not return: a save request, lost ownership or an event can end
// the process here. Callers must therefore leave ri in a state fit to be saved before calling it.
void Machine::tick() {
    if (g_save_requested) {
        // The position is stored before the 'Saved' line is logged, so whoever waits for that line
        // finds the position already written.
        save_run();
        logline("Console: Machine state changed to 'Saved'");
        close_log();
        _exit(0);
    }
    // Leaves without logging or saving, as the record may by now belong to another process or be
    // gone.
    if (!file_exists(sim_dir()) || !owned()) _exit(0);
    double now = dtime();
    if (heartbeat_every > 0 && now >= next_heartbeat) {
        touch_heartbeat();
        // Counted from now rather than from the missed due time, so a long pause is followed by
        // one beat, not a burst.
        next_heartbeat = now + heartbeat_every;
    }
    for (auto& e : events) {
        if (e.done || now - t0 < e.at) continue;
        // Marked before anything else is done, so an event is logged only once per process.
        e.done = true;
        logline(e.text);
        if (e.then == "poweroff" || e.then == "aborted") finish(e.then, e.then == "poweroff" ? 0 : 1);
    }
    serve_listeners();
    // Cheap enough to read on every tick, so limits apply at once.
    if (file_exists(ctl_file(uuid))) ctl = read_ctl(ctl_file(uuid));
}

// Guest time only runs while the process runs: a paused (stopped) machine's sleep does
// not advance, so a scenario's timeline is its running time, as its saved position is.
void Machine::wait(double seconds) {
    // wait_to() starts from ri.offset, so "sleep 10" resumed at offset 4 waits 6 more seconds.
    // Zero, negative and non-finite times do not wait at all.
    if (std::isfinite(seconds) && seconds > 0) wait_to(seconds);
    ri.offset = 0;
}

// Runs until the current line has spent `target` guest seconds (its offset).
void Machine::wait_to(double target) {
    double done = ri.offset;
    while (done < target) {
        tick();
        double step = std::min(target - done, tick_step);
        double t = dtime();
        // With busy 0.8 and a cap of 50, the share is 0.5: a slice of 0.25 seconds spins for 0.125
        // and sleeps for the rest.
        double share = std::min(busy, ctl.cap / 100.0);
        if (share > 0) {
            double spin_until = t + step * share;
            // volatile keeps the compiler from dropping the arithmetic that produces the load.
            volatile double x = 1;
            while (dtime() < spin_until) {
                for (int i = 0; i < 2000; i++) x = x * 1.0000001 + 1e-9;
            }
        }
        double rest = t + step - dtime();
        if (rest > 0) orvex_sleep(rest);
        // A slice never counts for more than its planned length: if the process is stopped for a
        // minute in the middle of one, only step seconds are added. A clock that jumps back adds
        // nothing.
        done += std::min(std::max(0.0, dtime() - t), step);
        ri.offset = done;
        // Saving at every tick would rewrite the run file needlessly often, so the offset must
        // have grown by half a guest second first.
        if (ri.offset - last_pos_write >= 0.5) {
            last_pos_write = ri.offset;
            save_run();
        }
    }
}

// "ramp FROM TO SECONDS [STEP]": progress moves from FROM to TO over SECONDS guest seconds.
void Machine::ramp(const std::string& rest) {
    double from = 0, to = 1, total = 0, step = 1;
    // The first three numbers are required, and STEP defaults to 1. A step of zero or less would
    // never reach the end, hence the refusal.
    if (sscanf(rest.c_str(), "%lf %lf %lf %lf", &from, &to, &total, &step) < 3 || !std::isfinite(total) ||
        total <= 0 || !std::isfinite(step) || step <= 0) {
        guest("guest: bad ramp '" + rest + "'");
        return;
    }
    char buf[64];
    while (true) {
        // The value follows from the offset alone, so a resumed ramp continues in place: "0 1 10
        // 2" resumed at offset 5 writes 0.5, waits until 7 and writes 0.7.
        double done = std::min(ri.offset, total);
        snprintf(buf, sizeof buf, "%.6g\n", from + (to - from) * done / total);
        write_shared(f_progress, buf);
        // Tested after the write, so the file holds TO itself when the ramp ends.
        if (done >= total) break;
        wait_to(std::min(total, done + step));
    }
    ri.offset = 0;
}

// Also called for lines that are skipped on resume, so it must change only fields here and touch
// no files. Verbs it does not know are ignored, which lets run() pass it each skipped line.
void Machine::apply_setting(const std::string& verb, const std::string& rest) {
    std::string a, b;
    split_word(rest, a, b);
    if (verb == "file") {
        if (a == "progress") f_progress = b;
        else if (a == "completion") f_completion = b;
        else if (a == "tempexit") f_tempexit = b;
        else if (a == "heartbeat") f_heartbeat = b;
    } else if (verb == "heartbeat") {
        if (a == "every") {
            heartbeat_every = atof(b.c_str());
            next_heartbeat = dtime();
        } else if (a == "stop") {
            heartbeat_every = 0;
        }
    } else if (verb == "busy") {
        // Clamped to 0..1; a value that is not finite turns the load off.
        double v = atof(a.c_str());
        busy = std::isfinite(v) ? std::max(0.0, std::min(1.0, v)) : 0;
    }
}

// "CODE [notice] [MESSAGE]" -> "CODE\nNOTICE\nMESSAGE\n"
std::string signal_file(const std::string& rest) {
    std::string code, tail;
    split_word(rest, code, tail);
    std::string notice = "0";
    std::string w, after;
    split_word(tail, w, after);
    // Only the word right after the code counts: "5 notice done" gives 5, 1, done on three lines,
    // while "5 done notice" gives 5, 0, done notice. Empty input gives two lines of 0.
    if (w == "notice") {
        notice = "1";
        tail = after;
    }
    std::string t = (code.empty() ? "0" : code) + "\n" + notice + "\n";
    if (!tail.empty()) t += unescape(tail) + "\n";
    return t;
}

// One look at the host's control byte; a message there is taken and sent back.
bool Machine::floppy_exchange(std::string& text) {
    UNIQUE_FD fd(open(floppy.c_str(), O_RDWR | O_CLOEXEC));
    char flag = 0;
    // A missing or short image, or a control byte other than 1, means no message yet; the caller
    // looks again later.
    if (fd.get() < 0 || pread(fd.get(), &flag, 1, kHostCtl) != 1 || flag != 1) return false;
    std::vector<char> area(kAreaSize);
    ssize_t n = pread(fd.get(), area.data(), area.size(), 0);
    // The message ends at its first zero byte, or at the end of the area if there is none.
    if (n > 0) text.assign(area.data(), strnlen(area.data(), static_cast<size_t>(n)));
    char zero = 0;
    if (pwrite(fd.get(), &zero, 1, kHostCtl) != 1) guest("floppy: cannot clear the control byte");
    std::vector<char> outa(kAreaSize, 0);
    // The buffer is zero-filled and at most 14334 bytes are copied, so the answer is always
    // terminated and nothing of a longer earlier answer remains behind it.
    memcpy(outa.data(), text.data(), std::min(text.size(), static_cast<size_t>(kAreaSize - 1)));
    char one = 1;
    // The control byte is written last, and only if the whole answer went out, so a host waiting
    // for it finds the answer complete.
    if (pwrite(fd.get(), outa.data(), outa.size(), kAreaSize) != kAreaSize || pwrite(fd.get(), &one, 1, kGuestCtl) != 1)
        guest("floppy: cannot answer");
    return true;
}

void Machine::floppy_echo(const std::string& rest) {
    std::string name, t;
    split_word(rest, name, t);
    double timeout = t.empty() ? 60 : atof(t.c_str());
    if (floppy.empty()) {
        guest("floppy: no drive");
        return;
    }
    double deadline = dtime() + timeout;
    std::string text;
    bool got = false;
    // Looks at least once, even with a timeout of 0. The wait does not move ri.offset, so a
    // resumed floppy-echo starts over with its full timeout.
    while (!got) {
        tick();
        got = floppy_exchange(text);
        if (got || dtime() >= deadline) break;
        orvex_sleep(tick_step);
    }
    if (!got) {
        guest("floppy: nothing received");
        return;
    }
    guest("floppy: " + std::to_string(text.size()) + " bytes");
    if (!name.empty()) write_shared(name, text);
}

void Machine::execute(const std::string& verb, const std::string& rest) {
    std::string a, b;
    split_word(rest, a, b);
    // Only "every" and "stop" are settings; "heartbeat" alone falls through to the next branch and
    // touches the file once.
    if (verb == "file" || verb == "busy" || (verb == "heartbeat" && (a == "every" || a == "stop"))) {
        apply_setting(verb, rest);
        if (verb == "heartbeat" && a == "every") touch_heartbeat();
    } else if (verb == "heartbeat") {
        touch_heartbeat();
    } else if (verb == "progress") {
        write_shared(f_progress, a + "\n");
    } else if (verb == "sleep") {
        wait(atof(a.c_str()));
    } else if (verb == "await") {
        // There is no time limit. Each look moves the target one tick ahead, so the wait counts as
        // running time and still reacts to save requests.
        std::string path;
        if (!shared_path(a, path)) {
            guest("guest: cannot watch shared/" + a);
        } else {
            while (!file_exists(path)) wait_to(ri.offset + tick_step);
            ri.offset = 0;
        }
    } else if (verb == "ramp") {
        ramp(rest);
    } else if (verb == "trickle") {
        write_shared(a, unescape(b));
    } else if (verb == "upload") {
        write_shared(a, b.empty() ? "upload " + a + "\n" : unescape(b));
    } else if (verb == "write") {
        write_shared(a, unescape(b));
    } else if (verb == "symlink" || verb == "mkfifo" || verb == "mkdir" || verb == "sparse" ||
               verb == "remove") {
        make_entry(verb, a, b);
    } else if (verb == "complete") {
        write_shared(f_completion, signal_file(rest));
    } else if (verb == "tempexit") {
        write_shared(f_tempexit, signal_file(rest));
    } else if (verb == "log") {
        guest(unescape(rest));
    } else if (verb == "vboxlog") {
        logline(unescape(rest));
    } else if (verb == "oom") {
        guest("EXIT_OUT_OF_MEMORY");
    } else if (verb == "net") {
        // With the cable unplugged no traffic is counted.
        if (ctl.cable) {
            ri.tx += atof(a.c_str());
            ri.rx += atof(b.c_str());
            save_run();
        }
    } else if (verb == "floppy-echo") {
        floppy_echo(rest);
    } else if (verb == "poweroff") {
        guest("guest: shutting down");
        finish("poweroff", 0);
    } else if (verb == "crash") {
        logline("!!! VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)");
        finish("aborted", 1);
    } else {
        guest("guest: unknown command '" + verb + "'");
    }
}

// Forwarded host ports and the remote desktop port are open while the machine runs, as
// the real NAT engine and VRDE server keep them; a forwarded port answers with one line.
void Machine::open_listeners() {
    for (auto& l : listeners) {
        // Non-blocking, so that accept4() returns at once when nobody is connecting and tick() is
        // never held up.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(l.port));
        int one = 1;
        // Lets a restarted machine bind the port again while old connections are still in
        // TIME_WAIT.
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || inet_pton(AF_INET, l.addr.c_str(), &sa.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
            if (fd >= 0) close(fd);
            if (l.guest == "vrde") logline("VRDE: Failed to start the TCP server on port " + std::to_string(l.port));
            else logline("NAT: failed to redirect TCP " + l.addr + ":" + std::to_string(l.port) + " -> " + l.guest);
            // A port that cannot be opened is logged only; the machine starts without it.
            continue;
        }
        l.fd = fd;
        if (l.guest == "vrde") logline("VRDE: TCP server listening on port " + std::to_string(l.port) + ".");
        else logline("NAT: set redirect TCP host port " + std::to_string(l.port) + " => guest port " + l.guest);
    }
}

void Machine::serve_listeners() {
    for (auto& l : listeners) {
        if (l.fd < 0) continue;
        while (true) {
            int c = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            // On the remote desktop port, or with the cable unplugged, the connection is accepted
            // and closed without an answer.
            if (l.guest != "vrde" && ctl.cable) {
                std::string body = "guest port " + l.guest + "\n";
                std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
                // On Linux the accepted socket does not inherit the listener's non-blocking mode,
                // hence MSG_DONTWAIT: a slow client loses its answer instead of stalling the
                // machine.
                ssize_t n = send(c, resp.data(), resp.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
            }
            close(c);
        }
    }
}

// Never returns; the process leaves through tick().
void Machine::idle() {
    while (true) {
        tick();
        orvex_sleep(tick_step);
    }
}

// Maps a --hwvirt value to the status code and message logged when the machine fails to start.
struct PowerUpFailure {
    const char* key;
    const char* verr;
    const char* text;
};

const PowerUpFailure kFailures[] = {
    {"disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
    {"unsupported", "VERR_VMX_NO_VMX", "VT-x is not available"},
    {"inuse", "VERR_VMX_IN_VMX_ROOT_MODE",
     "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, recompile your kernel and "
     "reboot"},
    {"nomem", "VERR_NO_MEMORY", "Failed to allocate the guest RAM"},
};

int Machine::run() {
    // Set before the first log line, since log stamps and event times count from here.
    t0 = dtime();
    started_real = real_now();
    // At least 20 ms of real time per tick, so a fast test clock does not make it a busy loop.
    if (const char* sc = getenv("ORVEX_TEST_CLOCK_SCALE")) {
        double scale = atof(sc);
        // At scale 100 a tick becomes 2 guest seconds; at scale 10 the product is 0.2 and the
        // default of 0.25 stays.
        if (std::isfinite(scale) && scale > 1) tick_step = std::max(tick_step, 0.02 * scale);
    }
    make_dirs(dir_name(log_path));
    // Append mode keeps what the log already holds.
    log = fopen(log_path.c_str(), "ae");
    char exe[4096];
    // readlink() adds no terminator, so one byte is kept free for it; on failure the path is
    // logged as empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    logline("VirtualBox VM 7.0.14 r161095 linux.amd64 (Jan 16 2024 15:07:33) release log");
    logline("Log opened " + iso_time_now() + "Z");
    logline("Build Type: release");
    logline("OS Product: Linux");
    logline(std::string("Executable: ") + exe);
    if (!no_pid) logline("Process ID: " + std::to_string(getpid()));
    logline("Package type: LINUX_64BITS_GENERIC (OSE)");
    logline("Console: Machine state changed to 'Starting'");
    ri.line = start_line;
    ri.offset = start_offset;
    save_run();
    if (!hwvirt.empty()) {
        const PowerUpFailure* f = nullptr;
        for (const auto& x : kFailures)
            if (hwvirt == x.key) f = &x;
        // A value not in the table is used as the status code itself, with a general message.
        std::string verr = f ? f->verr : hwvirt, text = f ? f->text : "Power up failed";
        logline("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                "aComponent={ConsoleWrap} aText={" + text + " (" + verr + ")}, preserve=false aResultDetail=-4009");
        logline("Console: Machine state changed to 'PoweredOff'");
        logline("Power up failed (vrc=" + verr + ", rc=NS_ERROR_FAILURE (0X80004005))");
        ri.end = "poweroff";
        save_run();
        close_log();
        return 0;
    }
    // Comes before the ports are opened and 'Running' is logged, so such a machine stays in
    // 'Starting' until tick() ends it.
    if (stay_starting) idle();
    open_listeners();
    logline("Console: Machine state changed to 'Running'");
    ri.booted = true;
    save_run();
    guest("BIOS: VirtualBox 7.0.14");
    std::string script;
    struct stat st;
    if (image.empty() || stat(image.c_str(), &st) != 0) {
        guest("BIOS: No bootable medium found! System halted.");
        idle();
    }
    guest("BIOS: Booting from Hard Disk...");
    // A real disk image (far larger than any script, or binary) boots an OS that just runs.
    if (st.st_size > (1 << 20) || !read_text(image, script) || script.find('\0') != std::string::npos) {
        guest("guest: not a scenario, idling");
        idle();
    }
    std::vector<std::string> lines = split_lines(script);
    // Replays the settings of the lines before the resume point, such as file names, heartbeat and
    // load, without repeating the writes and waits already done.
    for (long i = 0; i < static_cast<long>(lines.size()) && i < start_line; i++) {
        std::string verb, rest;
        split_word(lines[static_cast<size_t>(i)], verb, rest);
        apply_setting(verb, rest);
    }
    for (long i = start_line; i < static_cast<long>(lines.size()); i++) {
        ri.line = i;
        // The resumed line keeps its saved offset; each later one starts at zero.
        if (i != start_line) ri.offset = 0;
        last_pos_write = ri.offset;
        // Saved before the line runs, so a process killed in the middle of a command resumes at
        // that command, not after it.
        save_run();
        // Needed here as well, because a script of commands that do not wait would otherwise never
        // notice a save request.
        tick();
        std::string verb, rest;
        split_word(lines[static_cast<size_t>(i)], verb, rest);
        if (verb.empty() || verb[0] == '#') continue;
        execute(verb, rest);
    }
    // Points past the last line, so the saved position shows the whole script as done.
    ri.line = static_cast<long>(lines.size());
    guest("guest: scenario finished");
    finish("poweroff", 0);
}

// "TEXT [@SECONDS] [then STATE]"
Event parse_event(const std::string& line) {
    // Parsed from the right, so the text itself may contain " @": "Up @2.5 then poweroff" gives
    // the text "Up", time 2.5 and state poweroff. Without a time the event is due at the first
    // tick.
    Event e;
    std::string s = line;
    size_t th = s.rfind(" then ");
    if (th != std::string::npos) {
        e.then = s.substr(th + 6);
        s = s.substr(0, th);
    }
    size_t at = s.rfind(" @");
    if (at != std::string::npos) {
        e.at = atof(s.c_str() + at + 2);
        s = s.substr(0, at);
    }
    e.text = unescape(s);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, before anything reads dtime().
    orvex_clock_from_env();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    // Lets the machine outlive the terminal it was started from.
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    Machine m;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it; at the end of the list it yields an
        // empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--uuid") m.uuid = next();
        else if (a == "--name") next();
        else if (a == "--cfg") m.cfg = next();
        else if (a == "--log") m.log_path = next();
        else if (a == "--image") m.image = next();
        else if (a == "--floppy") m.floppy = next();
        else if (a == "--shared") m.shared = next();
        else if (a == "--pos") parse_pos(next(), m.start_line, m.start_offset);
        else if (a == "--no-pid") m.no_pid = true;
        else if (a == "--stay-starting") m.stay_starting = true;
        else if (a == "--hwvirt") m.hwvirt = next();
        else if (a == "--vboxlog") m.events.push_back(parse_event(next()));
        else if (a == "--listen") {
            Listener l;
            char addr[64] = "", guest[32] = "";
            if (sscanf(next().c_str(), "%63s %d %31s", addr, &l.port, guest) == 3) {
                l.addr = addr;
                l.guest = guest;
                m.listeners.push_back(l);
            }
        }
    }
    // Without uuid and cfg the ownership check could not find its record, so nothing is started.
    if (m.uuid.empty() || m.log_path.empty() || m.cfg.empty()) {
        fprintf(stderr, "vbox-sim-vm: started without a machine\n");
        return 2;
    }
    return m.run();
}
