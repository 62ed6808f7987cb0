// SPDX-License-Identifier: Apache-2.0
// The job description "vbox_job.xml" that the project ships with each job.
#pragma once

#include <string>
#include <vector>

class XML_PARSER;
class JOB_READER;

// Far above any machine a hypervisor makes, far below where the conversion to the
// tool's int argument goes wrong; for the job file and the command line alike.
inline constexpr double MAX_MEMORY_MB = 4194304;

// One finding of reading a job file, as "--check-job" lists it.
struct JOB_ISSUE {
    enum class Kind {
        REFUSED,   // the driver refuses the job: a value it cannot use
        IGNORED,   // the driver logs it and goes on without it
        UNKNOWN,   // an element the driver does not know
        SYNTAX,    // where a file that does not parse stopped
        CONFLICT,  // settings that contradict each other or have no effect
        MISSING,   // a file the job names is not there
    };
    Kind kind;
    int line = 0;  // 0 when the finding is about the job as a whole
    std::string text;
};

// What one read of a job file found.
struct JOB_REPORT {
    std::vector<JOB_ISSUE> issues;
    // Top-level elements the file gave, in file order, with their lines.
    std::vector<std::pair<std::string, int>> given;
    [[nodiscard]] bool refused() const;
    [[nodiscard]] bool given_element(const std::string& name) const;
};

// A job-file name that must be a plain file name in its directory.
[[nodiscard]] bool is_plain_file_name(const std::string& name);
// The names of every element the reader knows, top level and in "port_forward".
[[nodiscard]] std::vector<std::string> job_element_names();
// The known element closest to `name` by edit distance; empty when none is close.
[[nodiscard]] std::string nearest_job_element(const std::string& name);

// One forwarding rule from a host port to a guest port.
class VBOX_PORT_FORWARD {
public:
    int host_port = 0;
    int guest_port = 0;
    bool is_remote = false;  // host side on every interface, not only 127.0.0.1
    int nports = 0;          // consecutive ports; 0 means a single rule

    VBOX_PORT_FORWARD() = default;
    void clear();
    // Reads the body of one "port_forward" element up to its end tag.
    [[nodiscard]] int parse(XML_PARSER& xp);
    [[nodiscard]] int parse(XML_PARSER& xp, JOB_READER& reader);
};

// A file in "shared" that is uploaded while the job runs.
class VBOX_INTERMEDIATE_UPLOAD {
public:
    std::string file;
    bool reported = false;  // the upload was requested from the client
    bool ignore = false;    // finished (either way), no longer watched

    VBOX_INTERMEDIATE_UPLOAD() = default;
    void clear();
};

class VBOX_JOB {
public:
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    double memory_size_mb = 0;
    bool enable_cern_dataformat = false;
    bool enable_isocontextualization = false;
    bool enable_cache_disk = false;
    bool enable_network = false;
    bool network_bridged_mode = false;
    bool enable_shared_directory = false;
    bool enable_scratch_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    bool enable_kaldo = false;
    bool enable_graphics_support = false;
    bool enable_vm_savestate_usage = false;
    bool disable_automatic_checkpoints = false;
    double job_duration = 0;
    std::string fraction_done_filename;
    std::string heartbeat_filename;
    double minimum_heartbeat_interval = 600;
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval = 600;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;          // key "trickle_trigger_file"
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_uploads;  // key "intermediate_upload_file"
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
    std::string hypervisor;  // "hypervisor": which controller runs the job; empty for the default

    VBOX_JOB() = default;
    ~VBOX_JOB() = default;
    void clear();
    // Reads the job file (logical name "vbox_job.xml") over the current values;
    // lists are appended to. 0, ERR_FOPEN or ERR_XML_SYNTAX (also for a value the
    // job cannot run with, which is logged as an "ERROR:" line).
    [[nodiscard]] int parse();
    // The same read of the file at `path`; with `log` the lines go to the log as
    // parse() writes them, and every finding goes to `report` either way.
    [[nodiscard]] int parse_file(const char* path, JOB_REPORT& report, bool log);
};

// The "hypervisor" element of the job file, read before any controller exists;
// empty when the file or the element is missing. Logs nothing.
std::string job_file_hypervisor();
