// The abstract VM controller: job record, VirtualBox facts, machine state, the
// management-tool runner and the log diagnosis shared by every implementation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "vboxjob.h"
#include "vm_runtime.h"

namespace FloppyIONS {
class FloppyIO;
}

// A temporary condition: the job driver asks the client to run the task again later.
inline constexpr int ERR_VM_RETRY_LATER = -1000;

// Failure codes of the management tool that the runner and its callers single out.
inline constexpr int VBOXMANAGE_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
inline constexpr int VBOXMANAGE_NO_COMMUNICATION = static_cast<int>(0x80080005u);
inline constexpr int VBOXMANAGE_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// Time stamp at the start of a VBox.log line: hours, minutes, seconds, fraction.
struct VBOX_LOG_TIME {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

// Flags derived from one VMState value.
struct VBOX_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool other = false;  // none of the known live or crashed states ("poweroff", "saved", ...)
};

// What the host information says about the hypervisor's health.
struct VBOX_HOSTINFO_FINDINGS {
    bool empty = false;               // nothing printed at all
    bool no_processor_count = false;  // "Processor count:" missing
    bool kernel_modules = false;      // kernel driver not loaded
    bool incompatible_deps = false;   // built against a newer library than installed
};

// Parsers of the management tool's output and of VBox.log. Free functions so they can
// be tested and fuzzed without a process; none of them reads past the text given.
namespace vboxoutput {

// Result code of one run: the first "(0x...)" group, or 0x800706BA when the text
// "RPC_S_SERVER_UNAVAILABLE" appears; 0 when neither.
int result_code(const std::string& output);

// `VMState="..."` of machine-readable machine information; false when absent.
bool vm_state(const std::string& output, std::string& state);
VBOX_STATE_FLAGS state_flags(const std::string& state);

// `--version`: three numbers at the start once line breaks are removed.
bool version(const std::string& output, int& major, int& minor, int& release);

VBOX_HOSTINFO_FINDINGS hostinfo(const std::string& output);
bool extpack_listed(const std::string& output);
// Text after "Default Guest Additions ISO:" up to the line end, stripped; false when
// the label is missing (path then untouched).
bool guest_additions(const std::string& output, std::string& path);
// Text after the first "Name:" up to the line end, stripped; false when there is none.
bool first_bridged_interface(const std::string& output, std::string& iface);

// Does a medium query know the medium (runner result 0 and none of the complaints)?
bool medium_known(int result, const std::string& output);
// Identifier after the first "(UUID: " up to the next ")"; false when there is none.
bool first_uuid(const std::string& output, std::string& uuid);

// Snapshot identifiers of a listing in deletion order (from the last line up), skipping
// the current one ("*") unless delete_active; the walk stops at a "does not have any
// snapshots" line.
std::vector<std::string> stale_snapshots(const std::string& listing, bool delete_active);

// Sum of every c="..." counter in statistics output.
double statistics_sum(const std::string& output);

// Machine process id from the text after "Process ID: "; false when absent, empty or
// not a positive number that fits an int.
bool process_id(const std::string& log, int& pid);

// Drop a partial first line from a tail read of `buffer_size` bytes.
void trim_tail(std::string& text, unsigned int buffer_size);

// Guest log lines newer than `last` (only lines ending in a line feed), each from
// "Guest Log:" to its end; `last` advances to the newest one taken.
std::vector<std::string> new_guest_log_lines(const std::string& log, VBOX_LOG_TIME& last);

// Search path with the directory of an installed management tool put first.
std::string search_path(const std::string& old_path, bool usr_local_bin_has_tool,
                        bool usr_bin_has_tool);

}  // namespace vboxoutput

// A command for the management tool: "VBoxManage" with "-q" first; callers append
// the subcommand's words (arg) and values (value).
Command vbm_command();
// The same with the subcommand and, quoted, the machine or medium it acts on: the
// start of most commands.
Command vbm_command(const char* subcommand, const std::string& target);

class VBOX_BASE : public VBOX_JOB {
public:
    std::string virtualbox_home_directory;
    std::string scratch_directory;
    std::string virtualbox_install_directory;
    std::string virtualbox_guest_additions;
    std::string virtualbox_version;
    std::string virtualbox_version_display;
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;
    std::string vm_log;
    VBOX_LOG_TIME vm_log_last_guest_time;
    std::string vm_master_name;
    std::string vm_master_description;
    std::string vm_name;
    std::string vm_cpu_count;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double current_cpu_time = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool vm_pid_valid = false;
    bool register_only = false;
    int rd_host_port = 0;
    bool headless = true;
    int vm_pid = 0;
    // The slot when it is not the working directory (a guard's view); empty: getcwd.
    std::string slot_directory;

    // The controller reads the runtime (status flags, init data) only through `rt`.
    explicit VBOX_BASE(VMHERD_RUNTIME& rt);
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;
    virtual ~VBOX_BASE();

    // Slots 1-52, in this order.
    [[nodiscard]] virtual int initialize() = 0;
    [[nodiscard]] virtual int create_vm() = 0;
    [[nodiscard]] virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    [[nodiscard]] virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    [[nodiscard]] virtual int start() = 0;
    [[nodiscard]] virtual int stop() = 0;
    [[nodiscard]] virtual int poweroff() = 0;
    [[nodiscard]] virtual int pause() = 0;
    [[nodiscard]] virtual int resume() = 0;
    [[nodiscard]] virtual int create_snapshot(double elapsed_time) = 0;
    [[nodiscard]] virtual int cleanup_snapshots(bool delete_active) = 0;
    [[nodiscard]] virtual int restore_snapshot() = 0;
    [[nodiscard]] virtual int run(bool do_restore_snapshot);
    virtual void cleanup();
    virtual void dump_hypervisor_logs(bool include_error_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries();
    [[nodiscard]] virtual int is_registered() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    virtual bool is_virtualbox_version_newer(int major, int minor, int release);
    virtual int get_guest_additions(std::string& path) = 0;
    virtual bool get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& iface) = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int get_system_log(std::string& log, bool tail_only = true,
                               unsigned int buffer_size = 8192);
    virtual int get_vm_log(std::string& log, bool tail_only = true,
                           unsigned int buffer_size = 8192);
    virtual int get_trace_log(std::string& log, bool tail_only = true,
                              unsigned int buffer_size = 8192);
    virtual int get_startup_log(std::string& log, bool tail_only = true,
                                unsigned int buffer_size = 8192);
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    virtual int launch_vboxsvc();
    virtual int launch_vboxvm();

    // Runs one command with the retry policy; see the .cpp for the schedule.
    int vbm_popen(const Command& command, std::string& output, const char* item,
                  bool log_error = true, bool retry_failures = true, unsigned int timeout = 45,
                  bool log_trace = true);
    // Runs one command once; result from the output (or ERR_FOPEN / ERR_TIMEOUT).
    int vbm_popen_raw(const Command& command, std::string& output, unsigned int timeout);
    static void vbm_trace(const Command& command, const std::string& output, int result);
    static void vbm_replay(const Command& command);

    // What a state poll reads of VBox.log: `vm_log` as get_vm_log(vm_log, true, 8192)
    // sets it, then the guest's new lines as dump_vmguestlog_entries() logs them, both
    // from one read of the log's tail.
    void refresh_vm_log();

    bool get_scratch_directory(std::string& dir);

    // What a guard process needs to stop this machine once its task is gone, as
    // "key=value" words for its command line, and their reading on the guard's side
    // (false for words it does not know or a record without a machine name).
    virtual std::vector<std::string> guard_identity();
    [[nodiscard]] virtual bool adopt_guard_identity(const std::vector<std::string>& words);
    // Stops and removes the machine of a task whose slot is gone: by default power
    // off, then deregister with snapshots and media. A controller whose machine lives
    // in the slot says here how to end what the deletion left running.
    virtual int remove_orphaned_machine();
    static void sanitize_format(std::string& text);

protected:
    VMHERD_RUNTIME& rt;

private:
    void log_new_guest_lines(const std::string& log_tail);
};

// The type name under which the job driver's functions take the controller; abstract.
class VBOX_VM : public VBOX_BASE {
public:
    using VBOX_BASE::VBOX_BASE;
    ~VBOX_VM() override;
};
