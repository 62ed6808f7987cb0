// SPDX-License-Identifier: Apache-2.0
// What the job driver and the guard ask of a virtual machine, whichever hypervisor
// runs it, and the typed outcomes they branch on. A controller keeps its own tool's
// codes to itself: what crosses this line is one of the outcomes below.
#pragma once

#include <string>
#include <vector>

#include "vboxjob.h"

// A controller's own code for a passing condition, before it becomes RETRY_LATER.
inline constexpr int ERR_VM_RETRY_LATER = -1000;

enum class MACHINE_OUTCOME {
    OK,
    FAILED,              // nothing the driver tells apart; `code` says what
    SESSION_BUSY,        // the machine's control is held elsewhere or does not answer
    SERVICE_CRASHED,     // the hypervisor's service died while restoring a snapshot
    ALREADY_RUNNING,     // a machine found running would not power off
    NEEDS_NEWER_CLIENT,  // this client cannot give the machine what its job needs
    RETRY_LATER,         // a passing condition: the task runs again later
    NOT_SUPPORTED,       // this hypervisor cannot do it
};

struct MACHINE_RESULT {
    MACHINE_OUTCOME outcome = MACHINE_OUTCOME::OK;
    int code = 0;  // the controller's own code, for the log and a finish; 0 with OK

    static MACHINE_RESULT ok() { return {}; }
    static MACHINE_RESULT failed(int code) { return {MACHINE_OUTCOME::FAILED, code}; }
    static MACHINE_RESULT of(MACHINE_OUTCOME outcome, int code) { return {outcome, code}; }
    bool is_ok() const { return outcome == MACHINE_OUTCOME::OK; }
    bool operator==(const MACHINE_RESULT&) const = default;
};

// What the machine's logs say went wrong; several may hold at once.
struct MACHINE_DIAGNOSIS {
    bool extensions_disabled = false;       // hardware acceleration off in the firmware
    bool extensions_not_supported = false;  // the processor lacks what the machine asks for
    bool extensions_in_use = false;         // another hypervisor holds the acceleration
    bool host_out_of_memory = false;
    bool guest_job_out_of_memory = false;   // the job in the guest said so
};

// The controller's flags for one machine state.
struct MACHINE_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool other = false;  // none of the known live or crashed states ("poweroff", "saved", ...)
};

class MACHINE {
public:
    // The job file's settings, read by the driver before the machine is made.
    VBOX_JOB job;

    // Names of the machine and its media, set once at start-up (or by the guard).
    std::string vm_master_name;
    std::string vm_master_description;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;

    // How the driver was told to run the machine.
    std::string vm_cpu_count;
    bool headless = true;
    bool register_only = false;
    int rd_host_port = 0;  // the remote desktop's host port; 0: none

    // The machine as the last poll (or the controller's own request) left it.
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool network_suspended = false;
    int vm_pid = 0;

    MACHINE() = default;
    MACHINE(const MACHINE&) = delete;
    MACHINE& operator=(const MACHINE&) = delete;
    virtual ~MACHINE() = default;

    // discovery and host checks
    [[nodiscard]] virtual int initialize() = 0;
    // The hypervisor's version as it reports it, and the line the log shows of it.
    virtual std::string hypervisor_version() const = 0;
    virtual std::string hypervisor_display() const = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool get_scratch_directory(std::string& dir) = 0;
    virtual bool get_slot_directory(std::string& dir) = 0;

    // The machine made or reused (registered), then started; a snapshot restored first.
    [[nodiscard]] virtual MACHINE_RESULT run(bool restore_snapshot) = 0;
    // 0 when the hypervisor knows the machine, ERR_NOT_FOUND when it does not.
    [[nodiscard]] virtual int is_registered() = 0;
    // Fails only when the state could not be read.
    virtual MACHINE_RESULT poll(bool log_state) = 0;
    [[nodiscard]] virtual MACHINE_RESULT pause() = 0;
    [[nodiscard]] virtual MACHINE_RESULT resume() = 0;
    // Saves the running machine's state and stops it, to resume at the next start.
    [[nodiscard]] virtual int stop() = 0;
    [[nodiscard]] virtual int poweroff() = 0;
    [[nodiscard]] virtual MACHINE_RESULT create_snapshot(double elapsed_time) = 0;
    // Powers off and removes the machine with its snapshots and media.
    virtual void cleanup() = 0;

    // throttles and the network switch
    virtual int set_cpu_usage(int percent) = 0;
    virtual MACHINE_RESULT set_network_usage(int kilobytes) = 0;
    virtual int set_network_access(bool enabled) = 0;
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;

    // counters
    virtual double get_vm_cpu_time() = 0;
    [[nodiscard]] virtual MACHINE_RESULT get_vm_network_bytes_sent(double& bytes) = 0;
    [[nodiscard]] virtual MACHINE_RESULT get_vm_network_bytes_received(double& bytes) = 0;
    // The machine process's exit status, 0 when it has none (yet); NOT_SUPPORTED
    // when the process is not this program's child to wait for.
    virtual MACHINE_RESULT get_vm_exit_code(unsigned long& exit_code) = 0;

    // what went wrong, and the logs that show it
    virtual MACHINE_DIAGNOSIS diagnose() = 0;
    virtual void dump_hypervisor_logs(bool include_error_logs) = 0;

    // The floppy channel to the guest: nonzero when the machine has none.
    virtual int write_floppy(std::string& data) = 0;

    // The guard: what it needs to stop this machine once its task is gone, as
    // "key=value" words, their reading on the guard's side (false for words it does
    // not know or a record without a machine name), and the removal.
    virtual std::vector<std::string> guard_identity() = 0;
    [[nodiscard]] virtual bool adopt_guard_identity(const std::vector<std::string>& words) = 0;
    // Where a guard writes its log and runs once the slot may be gone; empty: nowhere.
    virtual std::string guard_home() const = 0;
    virtual bool is_vm_machine_configuration_available() = 0;
    // Stops and removes the machine of a task whose slot is gone: 0, or the error of
    // a machine that would not power off.
    virtual int remove_orphaned_machine() = 0;
};
