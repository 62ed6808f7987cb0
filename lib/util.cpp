// SPDX-License-Identifier: Apache-2.0
#include "util.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "error_numbers.h"
#include "filesys.h"

namespace {

std::atomic<ORVEX_CLOCK*> g_clock{nullptr};

double real_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

// Sleeps until `seconds` of real time have passed, resuming after signals: the
// deadline is absolute, so an interrupted sleep neither ends early nor drifts.
void real_nanosleep(double seconds) {
    if (!(seconds > 0)) return;
    if (seconds > 1e9) seconds = 1e9;  // some 31 years: beyond, the seconds would not fit
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double whole = std::floor(seconds);
    end.tv_sec += static_cast<time_t>(whole);
    // The fraction may push the nanoseconds past one second, which the system call rejects: 0.7e9
    // + 0.6e9 is carried below as one second and 0.3e9.
    end.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += end.tv_nsec / 1000000000L;
        end.tv_nsec %= 1000000000L;
    }
    // clock_nanosleep returns its error number directly and does not set errno. Any result but
    // EINTR ends the loop.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

}  // namespace

double dtime() {
    // The acquire load pairs with the release store in orvex_set_clock, so a thread that sees the
    // pointer also sees the fully built clock.
    if (ORVEX_CLOCK* c = g_clock.load(std::memory_order_acquire)) return c->now();
    return real_time();
}

void orvex_sleep(double seconds) {
    // Negative or non-finite pauses would turn into nonsense microsecond counts.
    if (!orvex_is_finite(seconds) || seconds < 0) return;
    if (ORVEX_CLOCK* c = g_clock.load(std::memory_order_acquire)) {
        c->sleep(seconds);
        return;
    }
    real_nanosleep(seconds);
}

double monotonic_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void orvex_set_clock(ORVEX_CLOCK* c) { g_clock.store(c, std::memory_order_release); }

namespace {

class PROGRAM_CLOCK : public ORVEX_CLOCK {
public:
    double now() override { return dtime(); }
    void sleep(double seconds) override { orvex_sleep(seconds); }
};

class MONOTONIC_CLOCK : public ORVEX_CLOCK {
public:
    double now() override { return monotonic_time(); }
    void sleep(double seconds) override { real_nanosleep(seconds); }
};

}  // namespace

// Never destroyed: threads may still read them while the process exits.
ORVEX_CLOCK& program_clock() {
    static auto* c = new PROGRAM_CLOCK;
    return *c;
}

ORVEX_CLOCK& monotonic_clock() {
    static auto* c = new MONOTONIC_CLOCK;
    return *c;
}

ORVEX_MANUAL_CLOCK::ORVEX_MANUAL_CLOCK(double start) : now_(start) {}

double ORVEX_MANUAL_CLOCK::now() {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
}

void ORVEX_MANUAL_CLOCK::sleep(double seconds) {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(seconds);
    now_ += seconds;
}

void ORVEX_MANUAL_CLOCK::advance(double s) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += s;
}

std::vector<double> ORVEX_MANUAL_CLOCK::sleeps() const {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
}

void ORVEX_MANUAL_CLOCK::clear_sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.clear();
}

ORVEX_SCALED_CLOCK::ORVEX_SCALED_CLOCK(double scale) : ORVEX_SCALED_CLOCK(scale, real_time()) {}

ORVEX_SCALED_CLOCK::ORVEX_SCALED_CLOCK(double scale, double real_start)
    : scale_(scale > 0 && orvex_is_finite(scale) ? scale : 1), real_start_(real_start) {}

// With scale 10, three real seconds after real_start_ the clock shows real_start_ + 30, and a
// sleep of 30 takes three real seconds.
double ORVEX_SCALED_CLOCK::now() { return real_start_ + (real_time() - real_start_) * scale_; }

void ORVEX_SCALED_CLOCK::sleep(double seconds) { real_nanosleep(seconds / scale_); }

void orvex_clock_from_env() {
    const char* s = getenv("ORVEX_TEST_CLOCK_SCALE");
    if (!s || !*s) return;
    char* end = nullptr;
    double scale = strtod(s, &end);
    // end == s means that no number was found, and a nonzero *end that something follows it, so
    // "10x" is refused as a whole.
    if (end == s || *end || !orvex_is_finite(scale) || scale <= 1) return;

    // A shared origin keeps every process of one test on the same fast time line:
    // the first process fixes it and its children inherit it through the environment.
    double start = 0;
    const char* o = getenv("ORVEX_TEST_CLOCK_START");
    if (o && *o) {
        start = strtod(o, &end);
        if (end == o || *end || !orvex_is_finite(start) || start <= 0) start = 0;
    }
    if (start == 0) {
        start = real_time();
        char buf[64];
        // Six decimals keep the microseconds that gettimeofday delivers.
        snprintf(buf, sizeof buf, "%.6f", start);
        setenv("ORVEX_TEST_CLOCK_START", buf, 1);
    }
    // Never freed: other threads may read the clock until the process ends.
    static auto* clocks = new std::vector<std::unique_ptr<ORVEX_SCALED_CLOCK>>();
    // The vector may move its elements when it grows; holding pointers keeps the address of an
    // installed clock unchanged.
    clocks->push_back(std::make_unique<ORVEX_SCALED_CLOCK>(scale, start));
    orvex_set_clock(clocks->back().get());
}

int read_file_bytes(const char* path, std::string& out, unsigned long limit, bool from_end) {
    out.clear();
    double dsize;
    int retval = file_size(path, dsize);
    if (retval) return retval;
    FILE_PTR f(fopen(path, "rb"));
    if (!f) return ERR_FOPEN;
    size_t size = static_cast<size_t>(dsize);
    if (limit && size > limit) {
        // With limit 30 in a file of 100 bytes, reading starts at byte 70.
        if (from_end) fseeko(f.get(), -static_cast<off_t>(limit), SEEK_END);
        size = limit;
    }
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
    // The file may have become shorter since its size was taken, so the string is cut to the bytes
    // that fread delivered.
    out.resize(fread(out.data(), 1, size, f.get()));
    return 0;
}

int read_file_malloc(const char* path, char*& buf, unsigned long limit, bool from_end) {
    std::string bytes;
    int retval = read_file_bytes(path, bytes, limit, from_end);
    if (retval) return retval;
    char* p = static_cast<char*>(malloc(bytes.size() + 1));
    if (!p) return ERR_MALLOC;
    memcpy(p, bytes.data(), bytes.size());
    p[bytes.size()] = 0;
    // Set only after everything has succeeded, so a failing call leaves the caller's pointer
    // alone.
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& out, unsigned long limit, bool from_end) {
    int retval = read_file_bytes(path, out, limit, from_end);
    if (retval) return retval;
    // The search is bounded by the size, so bytes without a NUL are kept whole.
    out.resize(strnlen(out.data(), out.size()));
    return 0;
}

int kill_program(int pid) {
    // 0 and negative ids address whole process groups (-1: every process we may signal).
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

// Signal 0 delivers nothing and only makes the checks. EPERM means that the process exists but
// belongs to someone else, so it counts as existing.
bool process_exists(int pid) { return !(kill(pid, 0) == -1 && errno == ESRCH); }

bool orvex_is_finite(double x) { return std::isfinite(x); }
