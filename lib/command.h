// SPDX-License-Identifier: Apache-2.0
// A command is a list of arguments from the moment it is built; it is only ever
// rendered as text for logs, never parsed back or handed to a shell.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "filesys.h"

class Command {
public:
    struct Arg {
        std::string text;
        bool quoted;  // a value (name, path, pattern): rendered inside double quotes
    };

    explicit Command(std::string program);

    // A keyword or option, rendered bare.
    Command& arg(std::string text);
    Command& args(std::initializer_list<std::string> texts);
    // A value, rendered in double quotes (it may be empty).
    Command& value(std::string text);
    // Some recorded command lines end in a blank; keep that exact.
    Command& trailing_blank(bool on = true);

    const std::string& program() const { return program_; }
    const std::vector<Arg>& arguments() const { return args_; }
    // argv for exec: program followed by every argument, unquoted.
    std::vector<std::string> argv() const;
    // The text notation: program, then the arguments separated by single blanks,
    // values in double quotes.
    std::string rendered() const;
    // The same without the program name.
    std::string rendered_args() const;

private:
    std::string program_;
    std::vector<Arg> args_;
    bool trailing_blank_ = false;
};

struct SpawnOptions {
    std::string cwd;                          // empty: inherit
    std::map<std::string, std::string> env;   // added to / overriding the inherited environment
    bool capture_output = true;               // stdout and stderr on one pipe
    std::string output_file;                  // when not capturing: append both streams here (empty: inherit)
    bool new_process_group = true;            // so a time-out can end the tool and its children
    bool stdin_null = true;
    bool close_other_fds = false;             // the child keeps only 0, 1 and 2, whatever was inherited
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

    // posix_spawnp: the program is searched on PATH. Returns 0 or an errno value.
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

// How a child is started: clone with a shared address space and one reused stack
// (the default; not in the sanitizer builds), or posix_spawnp. For tests and benchmarks.
enum class SpawnMethod { clone_vfork, posix_spawn };
void set_spawn_method(SpawnMethod m);

struct CommandResult {
    int wait_status = -1;     // raw status from waitpid; -1 when never started
    bool timed_out = false;   // killed after `timeout`
    int spawn_error = 0;      // errno when the child could not be started
    std::string output;       // stdout and stderr as written, in order
};

// Runs a command to completion, capturing stdout+stderr in order. A `timeout` in
// seconds of real time (0 = none) kills the child and its process group when exceeded.
// The child's end is its exit: a helper it left holding the pipe open is not waited for.
// Returns 0 when the child ran to its end (whatever its exit status), ERR_EXEC when
// it could not be started, ERR_TIMEOUT when it was killed for the time-out.
[[nodiscard]] int run_command(const Command& cmd, double timeout, CommandResult& result,
                              const SpawnOptions& opts = {});
