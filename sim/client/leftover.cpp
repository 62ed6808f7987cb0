// SPDX-License-Identifier: Apache-2.0
#include "client/leftover.h"

#include <sys/wait.h>

#include <sstream>

#include "process.h"
#include "md5.h"
#include "util.h"

namespace clientsim {

std::string task_machine_name(const APP_INIT_DATA& aid, bool standalone) {
    if (standalone) return "orvex_standalone";
    return "orvex_" + md5_string(std::string(aid.result_name)).substr(0, 16);
}

std::vector<std::string> listed_machines(const std::string& output) {
    // "name" {uuid}
    std::vector<std::string> names;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '"') continue;
        // Searching from the right keeps a name whole when it holds the same three characters
        // itself.
        size_t end = line.rfind("\" {");
        if (end == std::string::npos || end == 0) continue;
        names.push_back(line.substr(1, end - 1));
    }
    return names;
}

bool running_machines(const std::map<std::string, std::string>& env,
                      std::vector<std::string>& names) {
    Command c("VBoxManage");
    c.arg("-q").arg("list").arg("runningvms");
    SpawnOptions o;
    o.env = env;
    CommandResult r;
    // The stand-in answers in milliseconds; a real tool within seconds.
    if (run_command(c, 60, r, o) != 0) return false;
    // A tool ended by a signal or with a nonzero status counts as not run, and names is left as
    // the caller had it.
    if (!WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0) return false;
    const std::string& out = r.output;
    names = listed_machines(out);
    return true;
}

}  // namespace clientsim
