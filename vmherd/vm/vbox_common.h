// SPDX-License-Identifier: Apache-2.0
// The abstract VM controller: job record, VirtualBox facts, machine state, the
// management-tool runner and the log diagnosis shared by every implementation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "command_runner.h"
#include "vbox_output.h"
#include "vboxjob.h"
#include "vm_runtime.h"

namespace FloppyIONS {
class FloppyIO;
}

// A temporary condition: the job driver asks the client to run the task again later.
inline constexpr int ERR_VM_RETRY_LATER = -1000;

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

    // The controller reads the runtime (status flags, init data) only through `rt`
    // and runs the management tool only through `runner` (by default one that spawns).
    explicit VBOX_BASE(VMHERD_RUNTIME& rt);
    VBOX_BASE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner);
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
    // Set by each run: the tool could not be started because it does not exist.
    bool tool_not_found = false;
    static void vbm_trace(const Command& command, const std::string& output, int result);
    static void vbm_replay(const Command& command);

    // What a state poll reads of VBox.log: `vm_log` as get_vm_log(vm_log, true, 8192)
    // sets it, then the guest's new lines as dump_vmguestlog_entries() logs them, both
    // from one read of the log's tail. A log unchanged since the last refresh (same
    // file, size and times) is not read again: it would give the same text and no new
    // guest lines.
    void refresh_vm_log();

    bool get_scratch_directory(std::string& dir);
    // The floppy channel's image for a new machine: 0, or ERR_FWRITE with the reason logged.
    [[nodiscard]] int create_floppy_image();
    // A machine still up after a stop request: `still_up` logged, its process killed,
    // the outcome logged; 0 or the kill's error.
    int kill_machine_still_up(const char* still_up);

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
    // The end of cleanup(): until the hypervisor has let go of the removed machine.
    virtual void wait_machine_released();

    VMHERD_RUNTIME& rt;
    COMMAND_RUNNER& runner;

private:
    // What identifies one state of a file's content without reading it.
    struct FILE_STAMP {
        std::string path;
        unsigned long long device = 0, inode = 0;
        long long size = -1;
        long long mtime_ns = 0, ctime_ns = 0;
        bool operator==(const FILE_STAMP&) const = default;
    };
    FILE_STAMP vm_log_stamp;

    void log_new_guest_lines(const std::string& log_tail);
};

// The type name under which the job driver's functions take the controller; abstract.
class VBOX_VM : public VBOX_BASE {
public:
    using VBOX_BASE::VBOX_BASE;
    ~VBOX_VM() override;
};
