// SPDX-License-Identifier: Apache-2.0
#include "client/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

namespace clientsim {

// Builds and draws a one-line progress display that is redrawn in place on a terminal. show()
// measures the terminal, has render_status_line() turn a StatusView into text that fits, and skips
// the write when that text equals the last one drawn. finish() ends the line with a newline and
// forgets that text. The destructor calls finish() too, so the FILE must outlive the object.
std::string hms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    long s = static_cast<long>(seconds);
    char buf[48];
    snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

std::string render_status_line(const StatusView& v, int width) {
    const bool scaled = v.clock_scale > 1;
    // Three times instead of two: a shorter bar keeps them within 80 columns.
    const int bar_width = scaled ? 10 : 20;
    std::string bar;
    char pct[16];
    if (v.succeeded || (v.fraction_done >= 0 && std::isfinite(v.fraction_done))) {
        double f = v.succeeded || v.fraction_done > 1 ? 1 : v.fraction_done;
        // The small addend keeps a product that rounding left just under a whole number from
        // losing a mark. With 20 marks, 0.999 gives 19.98 and so 19 marks.
        int filled = static_cast<int>(f * bar_width + 1e-9);
        bar = std::string(filled, '#') + std::string(bar_width - filled, '.');
        snprintf(pct, sizeof pct, "%5.1f%%", f * 100);
    } else {
        bar = std::string(bar_width, '.');
        snprintf(pct, sizeof pct, "  ?  %%");
    }
    std::string line = "[run " + std::to_string(v.run) + "] " + v.state + " [" + bar + "] " + pct;
    if (scaled) {
        char scale[32];
        snprintf(scale, sizeof scale, "%g", v.clock_scale);
        line += "  wall " + hms(v.wall) + "  job clock " + hms(v.elapsed) + " (x" + scale + ")" +
                "  cpu " + hms(v.cpu_time);
    } else {
        line += "  cpu " + hms(v.cpu_time) + "  elapsed " + hms(v.elapsed);
    }
    if (!v.note.empty()) line += "  " + v.note;
    if (width > 0 && static_cast<int>(line.size()) > width) line.resize(width);
    return line;
}

LiveStatus::LiveStatus(FILE* out, bool force)
    : out_(out), active_(out != nullptr && (force || isatty(fileno(out)))) {}

LiveStatus::~LiveStatus() { finish(); }

void LiveStatus::show(const StatusView& v) {
    if (!active_) return;
    int width = 100;
    struct winsize ws;
    // One column stays free so that a full line does not wrap: 80 columns give 79. The 100 stands
    // when the size cannot be read, as with forced output to a file.
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col - 1;
    std::string line = render_status_line(v, width);
    if (line == last_) return;
    last_ = line;
    // The carriage return goes back to column one, and the escape sequence wipes what a longer
    // earlier line left behind.
    fprintf(out_, "\r%s\033[K", line.c_str());
    fflush(out_);
    drawn_ = true;
}

void LiveStatus::finish() {
    if (active_ && drawn_) {
        fputc('\n', out_);
        fflush(out_);
    }
    drawn_ = false;
    last_.clear();
}

}  // namespace clientsim
