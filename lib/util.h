// SPDX-License-Identifier: Apache-2.0
// Clock, sleep, whole-file reading and process probes shared by the whole program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// The program's only clock: seconds since the Unix epoch.
double dtime();
// The program's only sleep: returns at start + seconds, also when a signal
// interrupts it.
void orvex_sleep(double seconds);
// Seconds of the real monotonic clock, never the test clock: for deadlines that
// guard against a stuck child process, which must not shrink when job time runs fast.
double monotonic_time();

// A replacement for dtime()/orvex_sleep(), so tests can drive long timers quickly.
class ORVEX_CLOCK {
public:
    virtual ~ORVEX_CLOCK() = default;
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

// nullptr restores the real clock. Thread-safe; the caller keeps `c` alive while installed.
// Only for whole processes (ORVEX_TEST_CLOCK_SCALE) and the code that reads dtime() itself:
// a component that waits is given its clock instead.
void orvex_set_clock(ORVEX_CLOCK* c);

// dtime()/orvex_sleep() as a clock to hand out: job time, the process's own clock.
ORVEX_CLOCK& program_clock();
// monotonic_time() and a real sleep: the clock of a tool's time-out, however fast
// job time runs.
ORVEX_CLOCK& monotonic_clock();

// For single-threaded unit tests: now() stands still until advance(); sleep(s)
// advances by s at once and records s.
class ORVEX_MANUAL_CLOCK : public ORVEX_CLOCK {
public:
    explicit ORVEX_MANUAL_CLOCK(double start = 1.7e9);
    double now() override;
    void sleep(double seconds) override;
    void advance(double s);
    std::vector<double> sleeps() const;
    void clear_sleeps();

private:
    mutable std::mutex mu_;
    double now_;
    std::vector<double> sleeps_;
};

// For threads and whole processes: time runs `scale` times faster than real time
// from the moment of construction; sleep(s) really sleeps s/scale.
class ORVEX_SCALED_CLOCK : public ORVEX_CLOCK {
public:
    explicit ORVEX_SCALED_CLOCK(double scale);
    // Time runs fast from `real_start` (a real epoch time) on, so several clocks agree.
    ORVEX_SCALED_CLOCK(double scale, double real_start);
    double now() override;
    void sleep(double seconds) override;
    double scale() const { return scale_; }

private:
    double scale_;
    double real_start_;
};

// Installs a scaled clock when ORVEX_TEST_CLOCK_SCALE holds a number > 1; otherwise nothing.
// Its origin is ORVEX_TEST_CLOCK_START (real epoch seconds) when set, else now, which is
// then exported so that child processes share it.
void orvex_clock_from_env();

// Reads a whole file (or its first / last `limit` bytes when limit != 0) as it is, NUL
// bytes included; `out` stays empty on failure.
[[nodiscard]] int read_file_bytes(const char* path, std::string& out, unsigned long limit = 0,
                                  bool from_end = false);
// The same into a new buffer that the caller frees with free(). The buffer is
// NUL-terminated.
[[nodiscard]] int read_file_malloc(const char* path, char*& buf, unsigned long limit = 0,
                                   bool from_end = false);
// The same into a string, up to the first NUL byte; `out` stays empty on failure.
[[nodiscard]] int read_file_string(const char* path, std::string& out, unsigned long limit = 0,
                                   bool from_end = false);

// SIGKILL; a process that is already gone counts as success.
[[nodiscard]] int kill_program(int pid);
// False only when the process certainly does not exist (ESRCH).
bool process_exists(int pid);

bool orvex_is_finite(double x);
