// SPDX-License-Identifier: Apache-2.0
// What the stand-in saw, one event per JSON line, for tests and for people.
#pragma once

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace clientsim {

using Value = std::variant<std::string, double, long long, bool>;

struct Event {
    double t = 0;       // seconds since the run began (the stand-in's clock)
    int run = 0;        // which start of the task (1 for the first)
    std::string type;   // "start", "status", "trickle", "upload", "graphics", "control", ...
    std::vector<std::pair<std::string, Value>> fields;

    Event& set(std::string key, Value v);
    bool has(const std::string& key) const;
    // The field as text / number; `fallback` when absent or of another kind
    // (a whole number also reads as a double).
    std::string str(const std::string& key, const std::string& fallback = "") const;
    double num(const std::string& key, double fallback = 0) const;
    bool flag(const std::string& key, bool fallback = false) const;

    std::string to_json() const;

private:
    const Value* find(const std::string& key) const;  // the first field of that name
};

std::string json_escape(const std::string& s);

// Keeps every event and, when a file is open, appends each as one line at once
// (flushed, so a reader sees it while the run goes on).
class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // 0 or -errno. The file is truncated.
    [[nodiscard]] int open(const std::string& path);
    void add(Event e);
    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> take() { return std::move(events_); }

private:
    std::vector<Event> events_;
    FILE* f_ = nullptr;
};

}  // namespace clientsim
