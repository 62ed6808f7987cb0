// orvex-client-sim: runs a task in a slot the way the volunteer's client does.
#include <signal.h>

#include <cstdio>

#include "util.h"
#include "client/cli.h"

int main(int argc, char** argv) {
    orvex_clock_from_env();
    clientsim::ClientSimOptions opts;
    std::string error;
    switch (clientsim::parse_command_line(argc, argv, opts, error)) {
        case clientsim::CliResult::help:
            fputs(clientsim::usage_text(), stdout);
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
        printf("orvex-client-sim: %s after %d run%s, exit status %d", outcome_name(r.outcome),
               r.runs, r.runs == 1 ? "" : "s", r.exit_status);
        if (r.term_signal) printf(", signal %d", r.term_signal);
        if (r.exit_files.finish_called) printf(", finish status %d", r.exit_files.finish_status);
        if (r.exit_files.temporary_exit) {
            printf(", temporary exit %ds", r.exit_files.temporary_delay);
        }
        putchar('\n');
    }
    return clientsim::exit_code_for(r);
}
