// SPDX-License-Identifier: Apache-2.0
// After a run: is the task's machine still running on the VirtualBox found on PATH?
#pragma once

#include <map>
#include <string>
#include <vector>

#include "init_data.h"

namespace clientsim {

// The name vmherd gives the machine of a task with this init data.
[[nodiscard]] std::string task_machine_name(const APP_INIT_DATA& aid, bool standalone);
// The machine names in the output of "VBoxManage list runningvms".
[[nodiscard]] std::vector<std::string> listed_machines(const std::string& output);
// Asks "VBoxManage list runningvms" (with `env` added to the environment); false
// when the tool cannot be run.
[[nodiscard]] bool running_machines(const std::map<std::string, std::string>& env,
                                    std::vector<std::string>& names);

}  // namespace clientsim
