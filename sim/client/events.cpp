// SPDX-License-Identifier: Apache-2.0
#include "client/events.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace clientsim {

// Holds events as ordered lists of named values, turns them into JSON lines and keeps them in a
// log. set() builds an event and returns it for chaining, and the typed readers all go through
// find(). EventLog::add() writes the line first, if a file is open, and then moves the event into
// memory, so both hold the same order.
Event& Event::set(std::string key, Value v) {
    for (auto& [k, val] : fields) {
        if (k == key) {
            // A repeated key replaces the value in place, so names stay unique and the field keeps
            // its position in the JSON line.
            val = std::move(v);
            return *this;
        }
    }
    fields.emplace_back(std::move(key), std::move(v));
    return *this;
}

const Value* Event::find(const std::string& key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool Event::has(const std::string& key) const { return find(key) != nullptr; }

std::string Event::str(const std::string& key, const std::string& fallback) const {
    // get_if accepts a null pointer and returns null for it, so an absent field and one of another
    // kind both end in the fallback.
    const auto* s = std::get_if<std::string>(find(key));
    return s ? *s : fallback;
}

// Reads doubles and whole numbers only. A field holding the text "3" or a bool gives the fallback.
double Event::num(const std::string& key, double fallback) const {
    const Value* v = find(key);
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* i = std::get_if<long long>(v)) return static_cast<double>(*i);
    return fallback;
}

bool Event::flag(const std::string& key, bool fallback) const {
    const auto* b = std::get_if<bool>(find(key));
    return b ? *b : fallback;
}

std::string json_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative
    // values below 0x20; they pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

static void append_number(std::string& out, double d) {
    // JSON has no NaN or infinity; a task may well report them.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[40];
    // Fifteen digits print 0.1 as 0.1 and not as a long binary remainder.
    snprintf(buf, sizeof buf, "%.15g", d);
    out += buf;
}

std::string Event::to_json() const {
    std::string out = "{\"t\":";
    char buf[40];
    snprintf(buf, sizeof buf, "%.3f", t);
    out += buf;
    out += ",\"run\":" + std::to_string(run);
    out += ",\"event\":\"" + json_escape(type) + "\"";
    for (const auto& [k, v] : fields) {
        out += ",\"" + json_escape(k) + "\":";
        if (const auto* s = std::get_if<std::string>(&v)) {
            out += "\"" + json_escape(*s) + "\"";
        } else if (const auto* d = std::get_if<double>(&v)) {
            append_number(out, *d);
        } else if (const auto* i = std::get_if<long long>(&v)) {
            out += std::to_string(*i);
        } else {
            out += std::get<bool>(v) ? "true" : "false";
        }
    }
    out += "}";
    return out;
}

EventLog::~EventLog() {
    if (f_) fclose(f_);
}

int EventLog::open(const std::string& path) {
    if (f_) fclose(f_);
    // The "e" asks for close-on-exec, so the started task does not inherit the log file. If
    // opening fails, f_ is null and add() goes on in memory only.
    f_ = fopen(path.c_str(), "we");
    return f_ ? 0 : -errno;
}

void EventLog::add(Event e) {
    if (f_) {
        std::string line = e.to_json();
        line += '\n';
        fwrite(line.data(), 1, line.size(), f_);
        fflush(f_);
    }
    events_.push_back(std::move(e));
}

}  // namespace clientsim
