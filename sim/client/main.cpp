// SPDX-License-Identifier: Apache-2.0
// orvex-client-sim: runs a task in a slot the way the volunteer's client does.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util.h"
#include "client/cli.h"
#include "client/host.h"
#include "client/leftover.h"

int main(int argc, char** argv) {
    orvex_clock_from_env();
    clientsim::ClientSimOptions opts;
    clientsim::fill_host_info(opts.slot.init_data.host_info, clientsim::read_host_facts());
    std::string error;
    switch (clientsim::parse_command_line(argc, argv, opts, error)) {
        case clientsim::CliResult::help:
            fputs(clientsim::usage_text(), stdout);
            return 0;
        case clientsim::CliResult::version:
            fputs(clientsim::version_text().c_str(), stdout);
            return 0;
        case clientsim::CliResult::error:
            fprintf(stderr, "orvex-client-sim: %s\nTry 'orvex-client-sim --help'.\n", error.c_str());
            return 2;
        case clientsim::CliResult::run: break;
    }
    // The task runs in its own process group, so a Ctrl-C reaches only us: pass it on
    // by ending the task instead of leaving it behind.
    struct sigaction sa = {};
    sa.sa_handler = [](int) { clientsim::ClientSim::request_stop(); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    clientsim::ClientSim sim(opts);
    clientsim::RunResult r = sim.run();
    if (r.outcome == clientsim::Outcome::failed) {
        fprintf(stderr, "orvex-client-sim: %s\n", r.error.c_str());
    } else {
        puts(clientsim::summary_line(r).c_str());
    }
    // A task that was killed cannot clean up: say what it left running.
    std::vector<std::string> running;
    if (clientsim::running_machines(opts.env, running)) {
        std::string mine = clientsim::task_machine_name(opts.slot.init_data,
                                                        !opts.slot.write_init_data);
        for (const std::string& name : running) {
            if (name != mine) continue;
            printf("orvex-client-sim: machine \"%s\" was left running; stop it with: "
                   "VBoxManage controlvm %s poweroff && VBoxManage unregistervm %s --delete\n",
                   name.c_str(), name.c_str(), name.c_str());
        }
    }
    return clientsim::exit_code_for(r);
}
