// SPDX-License-Identifier: Apache-2.0
// How a controller runs an outside tool: one command, a time-out, its output and
// a typed outcome. The production form spawns the tool; tests answer in memory.
#pragma once

#include <string>

#include "command.h"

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

class COMMAND_RUNNER {
public:
    virtual ~COMMAND_RUNNER() = default;
    // `timeout_seconds` 0 means none.
    [[nodiscard]] virtual RUN_RESULT run(const Command& command, double timeout_seconds) = 0;
};

// Spawns the command with posix_spawn, stdout and stderr on one pipe.
class SPAWN_RUNNER : public COMMAND_RUNNER {
public:
    [[nodiscard]] RUN_RESULT run(const Command& command, double timeout_seconds) override;
};
