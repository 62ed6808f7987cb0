// SPDX-License-Identifier: Apache-2.0
#include "command.h"

// Collects a program name and its arguments, then gives them out as argv() for exec or as text for
// logs. The adding methods return the object itself, so calls chain, and arguments keep the order
// in which they were added. The quoted mark and the trailing blank affect only the text, never
// argv().
Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string text) {
    args_.push_back({std::move(text), false});
    return *this;
}

Command& Command::args(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) args_.push_back({t, false});
    return *this;
}

Command& Command::value(std::string text) {
    args_.push_back({std::move(text), true});
    return *this;
}

Command& Command::trailing_blank(bool on) {
    trailing_blank_ = on;
    return *this;
}

std::vector<std::string> Command::argv() const {
    std::vector<std::string> v;
    v.reserve(args_.size() + 1);
    v.push_back(program_);
    for (const auto& a : args_) v.push_back(a.text);
    return v;
}

std::string Command::rendered_args() const {
    std::string s;
    for (size_t i = 0; i < args_.size(); i++) {
        if (i) s += ' ';
        if (args_[i].quoted) {
            s += '"';
            s += args_[i].text;
            s += '"';
        } else {
            s += args_[i].text;
        }
    }
    if (trailing_blank_) s += ' ';
    return s;
}

std::string Command::rendered() const {
    std::string s = program_;
    // Without arguments this blank is already the trailing one: "prog" with the flag set gives
    // "prog ".
    if (!args_.empty() || trailing_blank_) s += ' ';
    // rendered_args() adds the trailing blank itself; avoid doubling it for an empty list.
    if (args_.empty()) return s;
    return s + rendered_args();
}
