// SPDX-License-Identifier: Apache-2.0
#include "check_job.h"

#include <map>
#include <set>

#include "exit_codes.h"
#include "filesys.h"

using std::string;

namespace {

using Kind = JOB_ISSUE::Kind;

// "<name>" followed by `rest`.
string element_text(const char* name, const char* rest) {
    string s = "<";
    s += name;
    s += ">";
    s += rest;
    return s;
}

// Line of the first element with that name, or 0 if the file did not give it; check_job_file()
// prints a finding with 0 without a line number.
int line_of(const JOB_REPORT& r, const string& name) {
    for (const auto& [n, line] : r.given) {
        if (n == name) return line;
    }
    return 0;
}

const char* kind_label(Kind k) {
    switch (k) {
        case Kind::REFUSED: return "error";
        case Kind::IGNORED: return "warning";
        case Kind::UNKNOWN: return "warning";
        case Kind::SYNTAX: return "error";
        case Kind::CONFLICT: return "no effect";
        case Kind::MISSING: return "missing";
    }
    return "";
}

}  // namespace

std::vector<JOB_ISSUE> job_conflicts(const VBOX_JOB& j, const JOB_REPORT& r) {
    std::vector<JOB_ISSUE> out;
    auto add = [&](const string& element, const string& text) {
        out.push_back({Kind::CONFLICT, line_of(r, element), text});
    };

    if (!j.enable_shared_directory) {
        for (const char* name : {"fraction_done_filename", "heartbeat_filename",
                                 "completion_trigger_file", "temporary_exit_trigger_file",
                                 "trickle_trigger_file", "intermediate_upload_file",
                                 "copy_to_shared"}) {
            if (r.given_element(name)) {
                add(name, element_text(name, " names a file in \"shared/\", but "
                                             "<enable_shared_directory> is not set"));
            }
        }
        if (j.enable_scratch_directory) {
            add("enable_scratch_directory",
                "<enable_scratch_directory> without <enable_shared_directory>: the scratch "
                "directory is not created");
        }
    }
    if (r.given_element("fraction_done_filename") && j.job_duration != 0) {
        add("fraction_done_filename",
            "<fraction_done_filename> is not read while <job_duration> is set: progress is the "
            "elapsed time over the duration");
    }
    if (j.job_duration < 0) {
        add("job_duration",
            "<job_duration> is negative: every start of the task ends at once with exit status " +
                std::to_string(EXIT_TIME_LIMIT_EXCEEDED));
    }
    if (r.given_element("minimum_heartbeat_interval") && j.heartbeat_filename.empty()) {
        add("minimum_heartbeat_interval",
            "<minimum_heartbeat_interval> has no effect without <heartbeat_filename>");
    }
    if (r.given_element("pf_host_port")) {
        add("pf_host_port",
            "<pf_host_port> has no effect: start-up takes the port from the checkpoint file or a "
            "free one");
    }
    if (!j.enable_network) {
        for (const char* name : {"port_forward", "pf_guest_port"}) {
            if (r.given_element(name)) {
                add(name, element_text(name, " has no effect without <enable_network>"));
            }
        }
        if (j.network_bridged_mode) {
            add("network_bridged_mode",
                "<network_bridged_mode> has no effect without <enable_network>");
        }
    }
    std::map<int, int> host_ports;
    for (const auto& pf : j.port_forwards) host_ports[pf.host_port]++;
    for (const auto& [port, n] : host_ports) {
        if (n > 1 && port != 0) {
            add("port_forward", std::to_string(n) + " port forwards on host port " +
                                    std::to_string(port) + ": only one can listen there");
        }
    }
    // A scalar given twice keeps its last value: usually an edit left behind.
    std::map<string, int> counts;
    for (const auto& [name, line] : r.given) counts[name]++;
    static const std::set<string> lists = {"copy_to_shared", "trickle_trigger_file",
                                           "intermediate_upload_file", "port_forward"};
    for (const auto& [name, n] : counts) {
        if (n > 1 && !lists.count(name)) {
            add(name, "<" + name + "> is given " + std::to_string(n) + " times; the last value counts");
        }
    }
    return out;
}

std::vector<JOB_ISSUE> job_missing_files(const VBOX_JOB& j, const string& dir) {
    std::vector<string> needed = {"vm_image.vdi"};
    if (j.enable_cache_disk) needed.emplace_back("vm_cache.vdi");
    if (j.enable_isocontextualization) needed.emplace_back("vm_isocontext.iso");
    for (const string& name : j.copy_to_shared) needed.push_back(name);
    std::vector<JOB_ISSUE> out;
    for (const string& name : needed) {
        string path = dir + "/" + name;
        if (!orvex_file_exists(path.c_str())) {
            out.push_back({Kind::MISSING, 0, "the job needs \"" + name + "\", which is not in " + dir});
        }
    }
    return out;
}

int check_job_file(const string& path, FILE* out) {
    VBOX_JOB job;
    JOB_REPORT report;
    int rc = job.parse_file(path.c_str(), report, false);
    std::vector<JOB_ISSUE> issues = report.issues;
    // Only a file that was read to its end says what the job as a whole is.
    if (rc == 0 || report.refused()) {
        // A refused value makes rc non-zero although the file was read to its end, so refused()
        // lets such a job through and its other findings come out in the same run.
        for (auto& i : job_conflicts(job, report)) issues.push_back(i);
        // The directory part of the path: "a/job.xml" gives "a", "job.xml" gives ".", and
        // "/job.xml" keeps its slash and gives "/".
        size_t slash = path.rfind('/');
        string dir = slash == string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        for (auto& i : job_missing_files(job, dir)) issues.push_back(i);
    }
    for (const JOB_ISSUE& i : issues) {
        if (i.line) {
            fprintf(out, "%s:%d: %s: %s\n", path.c_str(), i.line, kind_label(i.kind), i.text.c_str());
        } else {
            fprintf(out, "%s: %s: %s\n", path.c_str(), kind_label(i.kind), i.text.c_str());
        }
    }
    if (issues.empty()) fprintf(out, "%s: no problems found\n", path.c_str());
    // A single finding is enough for 1, even one labelled as a warning or as having no effect.
    return issues.empty() ? 0 : 1;
}
