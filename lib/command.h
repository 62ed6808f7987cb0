// A command is a list of arguments from the moment it is built; it is only ever
// rendered as text for logs, never parsed back or handed to a shell.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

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
};

// A spawned child. The destructor kills (SIGKILL to its process group when it has
// its own) and reaps a child that is still running, unless it was released.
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
    int output_fd() const { return out_fd_; }

    // Reads the output pipe until end of file or until `deadline` (a dtime() value,
    // 0 = none); reads are restarted on EINTR. False when the deadline passed.
    bool read_output(std::string& out, double deadline = 0);
    // Waits for exit; returns the raw wait status, or -1. With a deadline (dtime()),
    // gives up at that time and returns -2 with the child still running.
    int wait(double deadline = 0);
    // Non-blocking check; true when the child has exited (status stored).
    bool poll(int& status);
    // SIGKILL to the child (its group when it has one), then reap it.
    void kill_and_reap();
    // Forget the child without killing it (it outlives this object). The output pipe
    // is closed, so a capturing child should not write any more.
    pid_t release();

private:
    void close_pipe();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool own_group_ = false;
};

struct CommandResult {
    int wait_status = -1;     // raw status from waitpid; -1 when never started
    bool timed_out = false;   // killed after `timeout`
    int spawn_error = 0;      // errno when the child could not be started
    std::string output;       // stdout and stderr as written, in order
};

// Runs a command to completion, capturing stdout+stderr in order. A `timeout` in
// seconds (0 = none) kills the child and its process group when exceeded.
// Returns 0 when the child ran to its end (whatever its exit status), ERR_EXEC when
// it could not be started, ERR_TIMEOUT when it was killed for the time-out.
[[nodiscard]] int run_command(const Command& cmd, double timeout, CommandResult& result,
                              const SpawnOptions& opts = {});
