// SPDX-License-Identifier: Apache-2.0
#include "command_runner.h"

#include <sys/wait.h>

#include "error_numbers.h"

RUN_RESULT SPAWN_RUNNER::run(const Command& command, double timeout_seconds) {
    CommandResult r;
    int rc = run_command(command, timeout_seconds, r, {}, clock_);
    RUN_RESULT out;
    out.output = std::move(r.output);
    out.spawn_error = r.spawn_error;
    // Must come before the general test, since ERR_TIMEOUT is nonzero too and would be reported as
    // NOT_STARTED.
    if (rc == ERR_TIMEOUT) {
        out.outcome = RUN_OUTCOME::TIMED_OUT;
    } else if (rc != 0) {
        out.outcome = RUN_OUTCOME::NOT_STARTED;
    } else {
        out.outcome = RUN_OUTCOME::EXITED;
        // A tool ended by a signal still counts as EXITED, but its exit_status stays -1.
        if (WIFEXITED(r.wait_status)) out.exit_status = WEXITSTATUS(r.wait_status);
    }
    return out;
}
