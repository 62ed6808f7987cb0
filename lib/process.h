// SPDX-License-Identifier: Apache-2.0
// The one way this program starts another: posix_spawnp with the options below, in
// every build alike. The child starts with default signal handling (unless asked
// otherwise) and nothing blocked, whatever the timer thread or a handler set up here.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "filesys.h"
#include "util.h"

struct SpawnOptions {
    std::string cwd;                          // empty: inherit
    std::map<std::string, std::string> env;   // added to / overriding the inherited environment
    bool capture_output = true;               // stdout and stderr on one pipe
    std::string output_file;                  // when not capturing: append both streams here (empty: inherit)
    bool new_process_group = true;            // so a time-out can end the tool and its children
    bool new_session = false;                 // detached from our terminal and session (a group of its own too)
    bool default_signals = true;              // every disposition back to the default; false keeps ignored ones
    bool stdin_null = true;
    // Our descriptors the child gets, as 3, 4, ... in this order.
    std::vector<int> pass_fds;
    bool close_other_fds = false;             // the child keeps only 0, 1, 2 and the passed ones
};

// How a wait for a child ended.
enum class WaitOutcome {
    exited,       // `status` holds the raw wait status
    timed_out,    // the child still runs
    not_running,  // nothing to wait for: never started, already reaped, or reaped elsewhere
};

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::not_running;
    int status = -1;
    bool exited() const { return outcome == WaitOutcome::exited; }
};

// A spawned child. The destructor kills (SIGKILL to its process group when it has
// its own) and reaps a child that is still running, unless it was released.
// Time-outs here are seconds of the real monotonic clock, never the test clock: a
// tool is as slow as it is, however fast job time runs.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    // The program is searched on PATH unless it holds a slash. Returns 0 or an errno value.
    [[nodiscard]] int spawn(const Command& cmd, const SpawnOptions& opts = {});

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Our end of the output pipe (non-blocking), -1 when not capturing.
    int output_fd() const { return out_.get(); }
    // Readable once the child has ended; -1 where the kernel has no process descriptors.
    int process_fd() const { return pidfd_.get(); }

    // Reads the output pipe until end of file, or for at most `timeout` seconds
    // (0 = no limit). False when the time ran out first.
    bool read_output(std::string& out, double timeout = 0);
    // Waits for the child's exit, for at most `timeout` seconds (0 = no limit).
    [[nodiscard]] WaitResult wait(double timeout = 0);
    // Non-blocking check; true when the child has exited (status stored).
    bool poll(int& status);
    // SIGKILL to the child (its group when it has one), then reap it.
    void kill_and_reap();
    // Forget the child without killing it (it outlives this object). The output pipe
    // is closed, so a capturing child should not write any more.
    pid_t release();
    // Closes our end of the output pipe.
    void close_output();

private:
    pid_t pid_ = -1;
    UNIQUE_FD out_;
    UNIQUE_FD pidfd_;
    bool own_group_ = false;
};

// For tests: spawn without process descriptors, as on a kernel that lacks them.
void set_process_descriptors_enabled(bool on);

struct CommandResult {
    int wait_status = -1;     // raw status from waitpid; -1 when never started
    bool timed_out = false;   // killed after `timeout`
    int spawn_error = 0;      // errno when the child could not be started
    std::string output;       // stdout and stderr as written, in order
};

// Runs a command to completion, capturing stdout+stderr in order. A `timeout` in
// seconds of `clock` (0 = none) kills the child and its process group when exceeded;
// a clock other than the monotonic one is looked at every few hundredths of a second.
// The child's end is its exit: a helper it left holding the pipe open is not waited for.
// Returns 0 when the child ran to its end (whatever its exit status), ERR_EXEC when
// it could not be started, ERR_TIMEOUT when it was killed for the time-out.
[[nodiscard]] int run_command(const Command& cmd, double timeout, CommandResult& result,
                              const SpawnOptions& opts = {}, ORVEX_CLOCK& clock = monotonic_clock());
