// SPDX-License-Identifier: Apache-2.0
// The guest's serial console as log lines, at a cost to the host that the guest
// cannot raise: a bounded read a pass, long lines cut, a budget of logged bytes for
// each execution and for the whole task, and a console file that is emptied once
// it grows past a bound. Everything read still reaches the tail the failure checks
// look at.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qemu {

struct CONSOLE_BOUNDS {
    size_t read_per_pass = 64 * 1024;          // bytes of the file taken a pass
    size_t lines_per_pass = 200;               // lines logged a pass
    size_t line_bytes = 1024;                  // a longer line goes on in pieces of this size
    size_t logged_per_execution = 1024 * 1024; // bytes of logged lines
    size_t logged_per_task = 4 * 1024 * 1024;
    size_t behind_limit = 1024 * 1024;         // further behind: skip to the newest part
    size_t file_limit = 4 * 1024 * 1024;       // the console file is emptied past this
    size_t tail_bytes = 8192;                  // what the failure checks read
};

class GUEST_CONSOLE {
public:
    explicit GUEST_CONSOLE(CONSOLE_BOUNDS bounds = {}) : bounds_(bounds) {}

    // Reads what `path` gained; returns the messages to log ("Guest Log: ..." and,
    // once per bound, a note that it was hit).
    std::vector<std::string> pass(const std::string& path);
    // How much went unlogged since the last summary, as one message; empty if nothing.
    std::string take_summary();

    // Where reading goes on, and the task's logged bytes: kept across executions.
    size_t offset() const { return offset_; }
    size_t logged_in_task() const { return logged_before_ + logged_exec_; }
    void resume_at(size_t offset, size_t logged_in_task);
    // The newest console text, whether logged or not.
    const std::string& tail() const { return tail_; }
    void set_tail(std::string tail);

private:
    void emit(std::vector<std::string>& out, const std::string& line);
    void drop(size_t bytes, size_t lines) {
        dropped_bytes_ += bytes;
        dropped_lines_ += lines;
    }

    CONSOLE_BOUNDS bounds_;
    size_t offset_ = 0;
    size_t logged_exec_ = 0, logged_before_ = 0;  // this execution's, the earlier ones'
    size_t pass_lines_ = 0;
    size_t dropped_bytes_ = 0, dropped_lines_ = 0;
    bool skip_to_line_ = false;  // reading resumed inside a line: its rest is not logged
    bool noted_pass_ = false, noted_budget_ = false, noted_behind_ = false;
    std::string tail_;
};

}  // namespace qemu
