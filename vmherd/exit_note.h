// SPDX-License-Identifier: Apache-2.0
// Run by hand, vmherd's log goes to "stderr.txt": the person at the terminal gets
// one line there as it exits, saying how it ended and where that log is.
#pragma once

#include <string>

#include "filesys.h"
#include "vmherd.h"

// The exit line for `d` (any ending but CONTINUE), naming `log_path`.
[[nodiscard]] std::string exit_line(const EXIT_DECISION& d, const std::string& log_path);

class TERMINAL_NOTE {
public:
    // Before the runtime takes standard error over: keeps a copy of it when it is
    // a terminal; nothing otherwise.
    void capture();
    // From then on only while no client runs the task.
    void set_standalone(bool standalone) { standalone_ = standalone; }
    [[nodiscard]] bool active() const { return fd_.get() >= 0 && standalone_; }
    // One line (a line break is added) on the terminal, when active.
    void say(const std::string& line) const;
    // The exit line for `d`, when active.
    void say_exit(const EXIT_DECISION& d) const;

private:
    UNIQUE_FD fd_;
    bool standalone_ = false;
};
