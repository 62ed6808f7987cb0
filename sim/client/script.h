// SPDX-License-Identifier: Apache-2.0
// Scripted behaviour of the client: what it sends or changes, and when.
//
// One step per line: "at SECONDS ACTION [ARGS]", SECONDS counted from the
// start of the run. Blank lines and lines starting with '#' are ignored.
//   suspend | resume | quit | abort      a control message
//   reread [FILE]                        rewrite "init_data.xml" (from FILE when given),
//                                        then "<reread_app_info/>"
//   network suspend | network resume     the network flag carried by each heartbeat
//   heartbeat off | heartbeat on         stop or restart "<heartbeat/>" (a vanished client)
//   wss BYTES | max_wss BYTES            working-set sizes carried by each heartbeat
//   send CHANNEL TEXT                    TEXT as it is ("\n" is a line feed) on a channel
//   hold CHANNEL | release CHANNEL       stop / go on taking messages the task leaves there
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/channels.h"

namespace clientsim {

enum class Action {
    suspend,
    resume,
    quit,
    abort,
    reread,
    network_suspend,
    network_resume,
    heartbeat_off,
    heartbeat_on,
    wss,
    max_wss,
    send,
    hold,
    release,
};

struct ScriptStep {
    double at = 0;
    Action action = Action::suspend;
    std::string text;      // send: the message; reread: the init data file (may be empty)
    double value = 0;      // wss, max_wss
    Channel channel = Channel::process_control_request;  // send, hold, release
    // Library users: the step also waits for this to hold (the steps after it wait
    // with it, as they come later), e.g. for the task to reach a point of its own.
    std::function<bool()> when;

    // Builders for library users.
    static ScriptStep control(double at, Action a);
    static ScriptStep message(double at, Channel c, std::string text);
};

// The message a control action sends ("<suspend/>", ...); empty for others.
std::string control_text(Action a);
std::string describe(const ScriptStep& s);

// One step without the leading "at": "5 suspend". False with `error` set.
bool parse_step(const std::string& text, ScriptStep& step, std::string& error);
// A whole script; `error` names the line. Steps are kept in file order.
bool parse_script(const std::string& text, std::vector<ScriptStep>& steps, std::string& error);
bool read_script_file(const std::string& path, std::vector<ScriptStep>& steps, std::string& error);

}  // namespace clientsim
