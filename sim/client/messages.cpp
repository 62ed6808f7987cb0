// SPDX-License-Identifier: Apache-2.0
#include "client/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace clientsim {

std::vector<Element> parse_elements(const std::string& msg) {
    std::vector<Element> out;
    size_t pos = 0;
    while ((pos = msg.find('<', pos)) != std::string::npos) {
        size_t close = msg.find('>', pos);
        if (close == std::string::npos) break;
        std::string tag = msg.substr(pos + 1, close - pos - 1);
        if (tag.empty() || tag[0] == '/') {
            pos = close + 1;
            continue;
        }
        if (tag.back() == '/') {
            tag.pop_back();
            while (!tag.empty() && tag.back() == ' ') tag.pop_back();
            out.push_back({tag, "", true});
            pos = close + 1;
            continue;
        }
        std::string end = "</" + tag + ">";
        size_t e = msg.find(end, close + 1);
        if (e == std::string::npos) {
            // Only the opening tag is skipped here, so elements that follow or sit inside the
            // unclosed one are still found.
            pos = close + 1;
            continue;
        }
        out.push_back({tag, msg.substr(close + 1, e - close - 1), false});
        // Going on after the closing tag leaves nested elements unparsed inside the outer
        // element's text.
        pos = e + end.size();
    }
    return out;
}

static bool whole_number(const std::string& s, double& v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    // The whole text must be used up: 12 is a number, while 12abc stays text, as does 1e999, which
    // is out of range.
    return errno != ERANGE && end != s.c_str() && *end == 0;
}

void add_elements(Event& e, const std::vector<Element>& elements) {
    for (const auto& el : elements) {
        double v;
        if (el.empty_tag) {
            e.set(el.name, true);
        } else if (whole_number(el.text, v)) {
            e.set(el.name, v);
        } else {
            e.set(el.name, el.text);
        }
    }
}

std::string compose_heartbeat(const HeartbeatState& s) {
    std::string m;
    char buf[96];
    if (s.heartbeat) m += "<heartbeat/>\n";
    if (s.wss >= 0) {
        snprintf(buf, sizeof buf, "<wss>%f</wss>\n", s.wss);
        m += buf;
    }
    if (s.max_wss >= 0) {
        snprintf(buf, sizeof buf, "<max_wss>%f</max_wss>\n", s.max_wss);
        m += buf;
    }
    if (s.network_suspended) m += "<suspend_network/>\n";
    return m;
}

}  // namespace clientsim
