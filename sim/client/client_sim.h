// SPDX-License-Identifier: Apache-2.0
// The client stand-in: prepares a slot, starts a task in it, speaks the
// channels from the client's side, answers uploads, restarts the task after a
// temporary exit, and records every event.
//
//   clientsim::ClientSimOptions o;
//   o.slot.dir = "/tmp/slot";
//   o.task = {"/path/to/vmherd"};
//   o.script = {clientsim::ScriptStep::control(5, clientsim::Action::suspend)};
//   clientsim::ClientSim sim(o);
//   clientsim::RunResult r = sim.run();
//   // r.exit_status, r.exit_files.finish_status, r.events ...
//
// Every wait goes through dtime()/orvex_sleep(), so a scaled clock speeds a
// whole scenario up (set ORVEX_TEST_CLOCK_SCALE for the task as well).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/channels.h"
#include "client/events.h"
#include "client/script.h"
#include "client/slot.h"

namespace clientsim {

struct ClientSimOptions {
    SlotOptions slot;
    std::vector<std::string> task;              // program and its arguments
    std::map<std::string, std::string> env;     // added to the task's environment
    std::string task_output;                    // the task's stdout+stderr appended here (empty: inherited)
    std::vector<ScriptStep> script;
    bool heartbeat = true;                      // send "<heartbeat/>" from the start
    double heartbeat_period = 1.0;
    double poll_period = 0.1;
    int max_restarts = 0;                       // starts again after temporary exits
    double max_restart_delay = -1;              // negative: wait the delay the task asked for
    std::function<void(int run)> before_restart;  // called before run N+1 is started (tests)
    double timeout = 0;                         // seconds for the whole run; 0: none
    std::string events_file;                    // JSON lines (empty: kept in memory only)
    enum class Live { automatic, on, off } live = Live::automatic;  // the terminal status line
    FILE* live_out = stdout;
};

enum class Outcome {
    finished,          // "orvex_finish_called" was written
    temporary_exit,    // temporary exit and no restart left
    no_exit_file,      // the task ended without either file
    timed_out,         // killed at the time-out
    stopped,           // killed because the stand-in was asked to stop
    failed,            // the stand-in could not do its part (see `error`)
};
const char* outcome_name(Outcome o);

struct RunResult {
    Outcome outcome = Outcome::failed;
    std::string error;
    int runs = 0;
    int exit_status = -1;      // the last task's exit code; -1 when it did not exit normally
    int term_signal = 0;       // the signal that ended it, if any
    ExitFiles exit_files;      // as the last run left them
    double last_fraction_done = -1;
    double last_cpu_time = 0;
    std::vector<Event> events;
};

class ClientSim {
public:
    explicit ClientSim(ClientSimOptions opts);
    ~ClientSim();
    ClientSim(const ClientSim&) = delete;
    ClientSim& operator=(const ClientSim&) = delete;

    // Builds the slot (run() does it when not yet done). 0 or a negative code.
    [[nodiscard]] int prepare(std::string& error);
    // Runs the task to its end (with restarts) and returns what happened.
    RunResult run();
    const std::vector<Event>& events() const { return log_.events(); }

    // Asks every running ClientSim to kill its task and return; runs started
    // later are not affected. Safe to call from a signal handler or another
    // thread (the command does so on SIGINT and SIGTERM).
    static void request_stop();

private:
    struct Impl;
    ClientSimOptions opts_;
    ChannelBlock block_;
    EventLog log_;
    APP_INIT_DATA aid_;
    bool prepared_ = false;
};

}  // namespace clientsim
