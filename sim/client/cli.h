// SPDX-License-Identifier: Apache-2.0
// The command line of orvex-client-sim.
#pragma once

#include <string>

#include "client/client_sim.h"

namespace clientsim {

enum class CliResult { run, help, version, error };

// Fills `opts` from argv. `error` says what is wrong for CliResult::error.
CliResult parse_command_line(int argc, const char* const* argv, ClientSimOptions& opts,
                             std::string& error);
const char* usage_text();
// The text of --version.
std::string version_text();

// The command's exit status for a finished run: 0 when the task finished with
// status 0, 1 for any other end of the task, 3 when the stand-in itself failed.
int exit_code_for(const RunResult& r);
// The one summary line of a run that was not a failure of the stand-in: how it
// ended, the finish or temporary exit, and every upload the client refused.
std::string summary_line(const RunResult& r);

}  // namespace clientsim
