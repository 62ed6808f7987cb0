// SPDX-License-Identifier: Apache-2.0
#include "client/script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "util.h"

namespace clientsim {

ScriptStep ScriptStep::control(double at, Action a) {
    ScriptStep s;
    s.at = at;
    s.action = a;
    return s;
}

ScriptStep ScriptStep::message(double at, Channel c, std::string text) {
    ScriptStep s;
    s.at = at;
    s.action = Action::send;
    s.channel = c;
    s.text = std::move(text);
    return s;
}

std::string control_text(Action a) {
    switch (a) {
        case Action::suspend: return "<suspend/>";
        case Action::resume: return "<resume/>";
        case Action::quit: return "<quit/>";
        case Action::abort: return "<abort/>";
        case Action::reread: return "<reread_app_info/>";
        default: return "";
    }
}

static std::string action_word(Action a) {
    switch (a) {
        case Action::suspend: return "suspend";
        case Action::resume: return "resume";
        case Action::quit: return "quit";
        case Action::abort: return "abort";
        case Action::reread: return "reread";
        case Action::network_suspend: return "network suspend";
        case Action::network_resume: return "network resume";
        case Action::heartbeat_off: return "heartbeat off";
        case Action::heartbeat_on: return "heartbeat on";
        case Action::wss: return "wss";
        case Action::max_wss: return "max_wss";
        case Action::send: return "send";
        case Action::hold: return "hold";
        case Action::release: return "release";
    }
    return "?";
}

// The text of a send step is shown after its escapes were resolved, so the result can contain real
// line feeds and tabs.
std::string describe(const ScriptStep& s) {
    std::string out = action_word(s.action);
    switch (s.action) {
        case Action::wss:
        case Action::max_wss: {
            std::ostringstream os;
            os << ' ' << s.value;
            out += os.str();
            break;
        }
        case Action::send: out += std::string(" ") + channel_name(s.channel) + " " + s.text; break;
        case Action::hold:
        case Action::release: out += std::string(" ") + channel_name(s.channel); break;
        case Action::reread:
            if (!s.text.empty()) out += " " + s.text;
            break;
        default: break;
    }
    return out;
}

static bool parse_number(const std::string& word, double& v) {
    if (word.empty()) return false;
    // strtod sets errno only on a range error and never clears it, so an old value would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    v = strtod(word.c_str(), &end);
    // The end check refuses 5x, and isfinite refuses inf and nan, which strtod accepts as numbers.
    return errno == 0 && *end == 0 && std::isfinite(v);
}

static std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Each recognised pair is consumed as a whole, so two backslashes followed by n give one
        // backslash and the letter n, not a line feed. An unknown pair, or a single backslash at
        // the end, stays as written.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == 'n') { out += '\n'; i++; continue; }
            if (n == 't') { out += '\t'; i++; continue; }
            if (n == '\\') { out += '\\'; i++; continue; }
        }
        out += s[i];
    }
    return out;
}

// Splits the text into time, verb and the rest of the line, then lets the verb decide how that
// rest is read. The result is built in a local step, so the caller's step is unchanged when this
// returns false.
bool parse_step(const std::string& text, ScriptStep& step, std::string& error) {
    std::istringstream in(text);
    std::string when, verb;
    in >> when >> verb;
    ScriptStep s;
    // Zero is a valid time. An empty text also ends here, since parse_number refuses an empty
    // word.
    if (!parse_number(when, s.at) || s.at < 0) {
        error = "expected a time in seconds, got \"" + when + "\"";
        return false;
    }
    if (verb.empty()) {
        error = "missing action after the time";
        return false;
    }
    std::string arg;
    // The argument is the whole rest of the line, inner spaces included. With nothing left the
    // read fails and arg stays empty, which the verbs below check for themselves.
    std::getline(in >> std::ws, arg);
    // Taking off a carriage return as well lets scripts with CRLF line ends parse the same way.
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\r')) {
        arg.pop_back();
    }
    auto no_arg = [&](Action a) {
        if (!arg.empty()) {
            error = "\"" + verb + "\" takes no argument";
            return false;
        }
        s.action = a;
        return true;
    };
    bool ok = false;
    if (verb == "suspend") ok = no_arg(Action::suspend);
    else if (verb == "resume") ok = no_arg(Action::resume);
    else if (verb == "quit") ok = no_arg(Action::quit);
    else if (verb == "abort") ok = no_arg(Action::abort);
    else if (verb == "reread") {
        s.action = Action::reread;
        s.text = arg;
        ok = true;
    } else if (verb == "network" || verb == "heartbeat") {
        const char* on = verb == "network" ? "resume" : "on";
        const char* off = verb == "network" ? "suspend" : "off";
        if (arg == on) {
            s.action = verb == "network" ? Action::network_resume : Action::heartbeat_on;
            ok = true;
        } else if (arg == off) {
            s.action = verb == "network" ? Action::network_suspend : Action::heartbeat_off;
            ok = true;
        } else {
            error = "\"" + verb + "\" needs \"" + off + "\" or \"" + on + "\"";
        }
    } else if (verb == "wss" || verb == "max_wss") {
        s.action = verb == "wss" ? Action::wss : Action::max_wss;
        // Zero is accepted but a negative size is not; in HeartbeatState a negative size means
        // that none is sent.
        ok = parse_number(arg, s.value) && s.value >= 0;
        if (!ok) error = "\"" + verb + "\" needs a number of bytes";
    } else if (verb == "send") {
        std::istringstream a(arg);
        std::string ch;
        a >> ch;
        std::string rest;
        std::getline(a >> std::ws, rest);
        if (!channel_from_name(ch, s.channel)) {
            error = "unknown channel \"" + ch + "\"";
        } else if (rest.empty()) {
            error = "\"send\" needs a channel and a text";
        } else {
            s.action = Action::send;
            // Escapes are resolved after the trailing blanks were trimmed, so a text ending in an
            // escaped tab or line feed keeps it.
            s.text = unescape(rest);
            ok = true;
        }
    } else if (verb == "hold" || verb == "release") {
        s.action = verb == "hold" ? Action::hold : Action::release;
        ok = channel_from_name(arg, s.channel);
        if (!ok) error = "unknown channel \"" + arg + "\"";
    } else {
        error = "unknown action \"" + verb + "\"";
    }
    if (ok) step = s;
    return ok;
}

// Steps are added to whatever the list already holds. At the first bad line parsing stops, and the
// steps from the lines before it remain in the list.
bool parse_script(const std::string& text, std::vector<ScriptStep>& steps, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the file.
        n++;
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        std::istringstream words(line.substr(b));
        std::string at;
        words >> at;
        ScriptStep s;
        std::string why;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (at != "at") {
            why = "expected \"at SECONDS ACTION\"";
        } else if (parse_step(rest, s, why)) {
            steps.push_back(s);
            continue;
        }
        error = "line " + std::to_string(n) + ": " + why;
        return false;
    }
    return true;
}

bool read_script_file(const std::string& path, std::vector<ScriptStep>& steps, std::string& error) {
    std::string text;
    if (read_file_bytes(path.c_str(), text) != 0) {
        error = "cannot read script " + path;
        return false;
    }
    if (!parse_script(text, steps, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace clientsim
