// SPDX-License-Identifier: Apache-2.0
// How a controller runs an outside tool: one command, a time-out, its output and
// a typed outcome. The production form spawns the tool; tests answer in memory.
#pragma once

#include <string>

#include "process.h"
#include "util.h"

enum class RUN_OUTCOME {
    EXITED,       // ran to its end, whatever its exit status
    NOT_STARTED,  // could not be spawned (`spawn_error` says why)
    TIMED_OUT,    // killed with its process group after the time-out
};

struct RUN_RESULT {
    RUN_OUTCOME outcome = RUN_OUTCOME::NOT_STARTED;
    int exit_status = -1;  // the tool's exit status when it exited normally, else -1
    int spawn_error = 0;   // errno when NOT_STARTED
    std::string output;    // stdout and stderr as written, in order
};

// How long a controller lets its tools run, in seconds of its runner's clock.
struct TOOL_TIMEOUTS {
    double command = 45;  // a command or query that answers at once when all is well
};

class COMMAND_RUNNER {
public:
    virtual ~COMMAND_RUNNER() = default;
    // `timeout_seconds` 0 means none.
    [[nodiscard]] virtual RUN_RESULT run(const Command& command, double timeout_seconds) = 0;
};

// Spawns the command, stdout and stderr on one pipe. Time-outs are seconds of
// `clock`: real ones unless a test gives a clock it moves itself.
class SPAWN_RUNNER : public COMMAND_RUNNER {
public:
    explicit SPAWN_RUNNER(ORVEX_CLOCK& clock = monotonic_clock()) : clock_(clock) {}
    [[nodiscard]] RUN_RESULT run(const Command& command, double timeout_seconds) override;

private:
    ORVEX_CLOCK& clock_;
};
