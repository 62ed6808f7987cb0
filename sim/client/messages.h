// SPDX-License-Identifier: Apache-2.0
// The texts on the channels, from the client's side: reading what the task
// sends and composing what the client sends.
#pragma once

#include <string>
#include <vector>

#include "client/events.h"

namespace clientsim {

struct Element {
    std::string name;
    std::string text;
    bool empty_tag = false;  // "<name/>"
};

// The flat elements of a channel message, in order. Text outside elements and
// elements without their closing tag are left out.
std::vector<Element> parse_elements(const std::string& msg);

// Adds each element to `e`: a number when its whole text is one, a flag for an
// empty tag, text otherwise.
void add_elements(Event& e, const std::vector<Element>& elements);

struct HeartbeatState {
    bool heartbeat = true;          // "<heartbeat/>"
    double wss = -1;                // negative: not sent
    double max_wss = -1;
    bool network_suspended = false;
};

// The message for the heartbeat channel; empty when there is nothing to send.
std::string compose_heartbeat(const HeartbeatState& s);

}  // namespace clientsim
