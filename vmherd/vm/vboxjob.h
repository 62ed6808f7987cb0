// The job description "vbox_job.xml" that the project ships with each job.
#pragma once

#include <string>
#include <vector>

class XML_PARSER;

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
    // lists are appended to. 0, ERR_FOPEN or ERR_XML_SYNTAX.
    [[nodiscard]] int parse();
};

// The "hypervisor" element of the job file, read before any controller exists;
// empty when the file or the element is missing. Logs nothing.
std::string job_file_hypervisor();
