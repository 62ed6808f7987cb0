// SPDX-License-Identifier: Apache-2.0
#include "exit_note.h"

#include <fcntl.h>
#include <unistd.h>

#include "error_numbers.h"

// Builds the one-line exit message and writes it to the terminal. capture() must run while
// standard error is still the terminal, since the copy it keeps is what say() writes to later.
// say_exit() adds the log's path and hands the line from exit_line() to say().
std::string exit_line(const EXIT_DECISION& d, const std::string& log_path) {
    std::string line = "vmherd: ";
    switch (d.kind) {
        case EXIT_DECISION::Kind::FINISH:
        case EXIT_DECISION::Kind::FINISH_MESSAGE:
            // The status is the low eight bits a parent process sees: code 256 shows as 0, and -1
            // as 255.
            line += "finished with " + std::to_string(d.code) + " (" + finish_code_name(d.code) +
                    "), exit status " + std::to_string(d.code & 0xff);
            break;
        case EXIT_DECISION::Kind::TEMPORARY_EXIT: {
            std::string reason = d.has_reason ? d.reason : "";
            // Strips trailing line ends so the closing text stays on the same line: "busy\r\n"
            // becomes "busy".
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
                reason.pop_back();
            }
            line += "temporary exit: to be started again in " + std::to_string(d.delay) + " s (" +
                    (reason.empty() ? "no reason given" : reason) + ")";
            break;
        }
        case EXIT_DECISION::Kind::RETURN:
        case EXIT_DECISION::Kind::CONTINUE:
            line += "exited with status " + std::to_string(d.code & 0xff);
            break;
    }
    return line + "; log: " + log_path;
}

void TERMINAL_NOTE::capture() {
    if (!isatty(STDERR_FILENO)) return;
    // If the duplication fails, fd_ is negative and active() stays false.
    fd_ = UNIQUE_FD(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

void TERMINAL_NOTE::say(const std::string& line) const {
    if (!active()) return;
    std::string text = line + "\n";
    // A terminal takes a short line whole; a failed write has nobody to tell.
    (void)!write(fd_.get(), text.data(), text.size());
}

void TERMINAL_NOTE::say_exit(const EXIT_DECISION& d) const {
    if (!active()) return;
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    say(exit_line(d, dir + "/stderr.txt"));
}
