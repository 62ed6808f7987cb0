// SPDX-License-Identifier: Apache-2.0
// The one live line a developer watches while a task runs on a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace clientsim {

struct StatusView {
    std::string state;          // "running", "suspended", "waiting 30s", ...
    int run = 1;
    double fraction_done = -1;  // negative: not reported yet
    double cpu_time = 0;
    double elapsed = 0;         // on the job's clock
    std::string note;           // the last thing that happened, shown at the end
    double clock_scale = 1;     // how much faster than real time that clock runs
    double wall = 0;            // real seconds, shown beside a scaled clock
    bool succeeded = false;     // finished with status 0: the bar is full
};

// "hh:mm:ss" (hours grow beyond 99 as needed).
std::string hms(double seconds);
// State, progress bar, CPU and elapsed time (job clock and wall time when the
// clock is scaled), cut to `width` columns.
std::string render_status_line(const StatusView& v, int width);

// Rewrites one terminal line in place; does nothing when `out` is not a terminal
// (unless forced); draws only when the text changed.
class LiveStatus {
public:
    explicit LiveStatus(FILE* out, bool force = false);
    ~LiveStatus();
    bool active() const { return active_; }
    void show(const StatusView& v);
    // Ends the live line so later output starts on a fresh line.
    void finish();

private:
    FILE* out_;
    bool active_;
    bool drawn_ = false;
    std::string last_;
};

}  // namespace clientsim
