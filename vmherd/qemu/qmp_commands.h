// SPDX-License-Identifier: Apache-2.0
// The part of QEMU's monitor interface the controller uses: one struct per command
// (its name, its arguments under QEMU's member names, the answer it expects) and the
// events it acts on. Answers and events are input: parse() checks their shape and
// fails rather than guess.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qemu {

// The string member `key` of a JSON object; "" when it is absent or not a string.
std::string json_text(const nlohmann::json& object, const char* key);

}  // namespace qemu

namespace qemu::qmp {

using nlohmann::json;

// The answer of a command that only succeeds or fails: an empty object.
struct EMPTY_REPLY {
    static bool parse(const json& answer, EMPTY_REPLY&) { return answer.is_object(); }
};

struct NO_ARGUMENTS {
    json arguments() const { return nullptr; }
};

struct QMP_CAPABILITIES : NO_ARGUMENTS {
    static constexpr const char* NAME = "qmp_capabilities";
    using REPLY = EMPTY_REPLY;
};

struct STATUS_INFO {
    std::string status;  // QEMU's run state: "running", "paused", "prelaunch", ...
    bool running = false;
    static bool parse(const json& answer, STATUS_INFO& info);
};

struct QUERY_STATUS : NO_ARGUMENTS {
    static constexpr const char* NAME = "query-status";
    using REPLY = STATUS_INFO;
};

struct STOP : NO_ARGUMENTS {
    static constexpr const char* NAME = "stop";
    using REPLY = EMPTY_REPLY;
};

struct CONT : NO_ARGUMENTS {
    static constexpr const char* NAME = "cont";
    using REPLY = EMPTY_REPLY;
};

struct QUIT : NO_ARGUMENTS {
    static constexpr const char* NAME = "quit";
    using REPLY = EMPTY_REPLY;
};

struct SET_VNC_PASSWORD {
    static constexpr const char* NAME = "set_password";
    using REPLY = EMPTY_REPLY;
    std::string password;
    json arguments() const;
};

struct SET_LINK {
    static constexpr const char* NAME = "set_link";
    using REPLY = EMPTY_REPLY;
    std::string device;
    bool up = false;
    json arguments() const;
};

// A snapshot job on the machine's disks; the machine's memory goes to (or comes
// from) `vmstate`, one of them. It ends with a JOB_STATUS_CHANGE to "concluded".
struct SNAPSHOT_JOB_ARGUMENTS {
    std::string job_id, tag;
    std::vector<std::string> devices;
};

// Save and load carry the machine's memory too.
struct SNAPSHOT_STATE_ARGUMENTS : SNAPSHOT_JOB_ARGUMENTS {
    std::string vmstate;
    json arguments() const;
};

struct SNAPSHOT_SAVE : SNAPSHOT_STATE_ARGUMENTS {
    static constexpr const char* NAME = "snapshot-save";
    using REPLY = EMPTY_REPLY;
};

struct SNAPSHOT_LOAD : SNAPSHOT_STATE_ARGUMENTS {
    static constexpr const char* NAME = "snapshot-load";
    using REPLY = EMPTY_REPLY;
};

struct SNAPSHOT_DELETE : SNAPSHOT_JOB_ARGUMENTS {
    static constexpr const char* NAME = "snapshot-delete";
    using REPLY = EMPTY_REPLY;
    json arguments() const;
};

struct JOB_INFO {
    std::string id, status;
    std::string error;  // set once a failed job has concluded
};

struct JOB_LIST {
    std::vector<JOB_INFO> jobs;
    static bool parse(const json& answer, JOB_LIST& list);
    const JOB_INFO* find(const std::string& id) const;
};

struct QUERY_JOBS : NO_ARGUMENTS {
    static constexpr const char* NAME = "query-jobs";
    using REPLY = JOB_LIST;
};

struct JOB_DISMISS {
    static constexpr const char* NAME = "job-dismiss";
    using REPLY = EMPTY_REPLY;
    std::string id;
    json arguments() const;
};

// A job's status once it has ended, successful or not.
inline constexpr const char* JOB_CONCLUDED = "concluded";

enum class EVENT_KIND { SHUTDOWN, STOP, RESUME, POWERDOWN, GUEST_PANICKED, JOB_STATUS_CHANGE, OTHER };

// One event; the members of its kind are set, the others stay empty.
struct EVENT {
    EVENT_KIND kind = EVENT_KIND::OTHER;
    std::string name;  // as QEMU sent it
    // SHUTDOWN: who asked, and why ("guest-shutdown", "host-qmp-quit", "guest-panic", ...)
    bool guest = false;
    std::string reason;
    // GUEST_PANICKED: what QEMU does about it ("pause", "poweroff", "run")
    std::string action;
    // JOB_STATUS_CHANGE
    std::string job_id, job_status;
};

// False when `message` is no event. A known event whose data lacks its members is
// kept as OTHER: acting on half an event would be a guess.
bool parse_event(const json& message, EVENT& event);

}  // namespace qemu::qmp
