// SPDX-License-Identifier: Apache-2.0
#include "qmp_commands.h"

namespace qemu {

// Maps typed monitor commands to JSON and JSON back to structs. The arguments() methods build what
// QMP_CHANNEL::call hands to execute(), and the parse() methods check the answer that comes back;
// a false from them becomes MALFORMED there. Both directions are plain conversions without shared
// mutable state. json_text is the lenient reader, turning a missing or mistyped member into "",
// while the parsers use member(), which reports such a member as a failure.
std::string json_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace qemu

namespace qemu::qmp {

namespace {

// `key` of `object` as a string, a bool; false when absent or of another type.
bool member(const json& object, const char* key, std::string& out) {
    // find() on a JSON value that is no object yields end(), so this fails cleanly; `out` is
    // written only on success.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool member(const json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// A braced list whose elements are all pairs led by a string becomes a JSON object, otherwise an
// array. Keep that pair shape here and in the other arguments() methods.
json job_arguments(const SNAPSHOT_JOB_ARGUMENTS& a) {
    return {{"job-id", a.job_id}, {"tag", a.tag}, {"devices", a.devices}};
}

}  // namespace

// An empty status is refused like a missing one. On false `info` may be half filled, so callers
// must not use it.
bool STATUS_INFO::parse(const json& answer, STATUS_INFO& info) {
    return answer.is_object() && member(answer, "status", info.status) && !info.status.empty() &&
           member(answer, "running", info.running);
}

json SET_VNC_PASSWORD::arguments() const { return {{"protocol", "vnc"}, {"password", password}}; }

json SET_LINK::arguments() const { return {{"name", device}, {"up", up}}; }

json SNAPSHOT_STATE_ARGUMENTS::arguments() const {
    json a = job_arguments(*this);
    a["vmstate"] = vmstate;
    return a;
}

json SNAPSHOT_DELETE::arguments() const { return job_arguments(*this); }

json JOB_DISMISS::arguments() const { return {{"id", id}}; }

bool JOB_LIST::parse(const json& answer, JOB_LIST& list) {
    if (!answer.is_array()) return false;
    // A reused list must not keep jobs from an earlier answer. One bad entry below fails the whole
    // parse and leaves the entries read before it.
    list.jobs.clear();
    for (const json& j : answer) {
        JOB_INFO info;
        if (!j.is_object() || !member(j, "id", info.id) || !member(j, "status", info.status)) return false;
        // Absent while the job runs or when it went well.
        if (j.contains("error") && !member(j, "error", info.error)) return false;
        list.jobs.push_back(std::move(info));
    }
    return true;
}

// The pointer refers into `jobs` and dies when that vector changes; null means no job has this id.
const JOB_INFO* JOB_LIST::find(const std::string& id) const {
    for (const JOB_INFO& j : jobs) {
        if (j.id == id) return &j;
    }
    return nullptr;
}

bool parse_event(const json& message, EVENT& event) {
    event = EVENT();
    if (!message.is_object() || !member(message, "event", event.name)) return false;
    // Static, because `data` below is a reference that needs a lasting object to bind to.
    static const json no_data = json::object();
    auto it = message.find("data");
    const json& data = it != message.end() ? *it : no_data;
    if (!data.is_object()) return true;
    // Filled apart from `event`, so a partial read never reaches the caller: SHUTDOWN with "guest"
    // true but no "reason" comes out as name "SHUTDOWN", kind OTHER, guest false.
    EVENT e;
    e.name = event.name;
    bool whole = true;
    if (e.name == "SHUTDOWN") {
        e.kind = EVENT_KIND::SHUTDOWN;
        whole = member(data, "guest", e.guest) && member(data, "reason", e.reason);
    } else if (e.name == "STOP") {
        e.kind = EVENT_KIND::STOP;
    } else if (e.name == "RESUME") {
        e.kind = EVENT_KIND::RESUME;
    } else if (e.name == "POWERDOWN") {
        e.kind = EVENT_KIND::POWERDOWN;
    } else if (e.name == "GUEST_PANICKED") {
        e.kind = EVENT_KIND::GUEST_PANICKED;
        whole = member(data, "action", e.action);
    } else if (e.name == "JOB_STATUS_CHANGE") {
        e.kind = EVENT_KIND::JOB_STATUS_CHANGE;
        whole = member(data, "id", e.job_id) && member(data, "status", e.job_status);
    }
    if (whole) event = std::move(e);
    return true;
}

}  // namespace qemu::qmp
