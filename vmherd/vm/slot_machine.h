// SPDX-License-Identifier: Apache-2.0
// What both controllers share of a machine kept for one task in its slot: the
// make-or-reuse-then-start flow, the removal, the floppy channel, the log dump and
// the guard's identity words. A controller fills in its hypervisor's steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command_runner.h"
#include "machine.h"
#include "util.h"
#include "vm_runtime.h"

namespace FloppyIONS {
class FloppyIO;
}

class SLOT_MACHINE : public MACHINE {
public:
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;
    std::string scratch_directory;
    // The slot when it is not the working directory (a guard's view); empty: getcwd.
    std::string slot_directory;
    double current_cpu_time = 0;
    bool vm_pid_valid = false;

    // The controller reads the runtime (status flags, init data) only through `rt`,
    // runs outside tools only through `runner` and waits on `clock` alone.
    SLOT_MACHINE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock,
                 TOOL_TIMEOUTS timeouts);
    ~SLOT_MACHINE() override;

    // A machine known to the hypervisor but whose creation never finished is
    // removed and made again; one whose settings are in the slot is registered.
    [[nodiscard]] MACHINE_RESULT run(bool do_restore_snapshot) override;
    void cleanup() override;
    void dump_hypervisor_logs(bool include_error_logs) override;
    bool get_slot_directory(std::string& dir) override;
    bool get_scratch_directory(std::string& dir) override;
    int write_floppy(std::string& data) override;
    std::vector<std::string> guard_identity() override;
    [[nodiscard]] bool adopt_guard_identity(const std::vector<std::string>& words) override;
    // By default power off, then deregister with snapshots and media. A controller
    // whose machine lives in the slot says here how to end what the deletion left running.
    int remove_orphaned_machine() override;

    // The controller's own steps.
    [[nodiscard]] virtual int create_vm() = 0;
    [[nodiscard]] virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    [[nodiscard]] virtual int start() = 0;
    [[nodiscard]] virtual int cleanup_snapshots(bool delete_active) = 0;
    [[nodiscard]] virtual int restore_snapshot() = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_system_log(std::string& log, bool tail_only = true,
                               unsigned int buffer_size = 8192) = 0;
    virtual int get_vm_log(std::string& log, bool tail_only = true,
                           unsigned int buffer_size = 8192) = 0;
    // The trace of the controller's tool runs; empty for one that keeps none.
    virtual int get_trace_log(std::string& log, bool tail_only = true,
                              unsigned int buffer_size = 8192);
    virtual int get_startup_log(std::string& log, bool tail_only = true,
                                unsigned int buffer_size = 8192) = 0;

    // The typed outcome of the controller's own result code.
    virtual MACHINE_RESULT result_of(int rc) const;

    // The floppy channel's image for a new machine: 0, or ERR_FWRITE with the reason logged.
    [[nodiscard]] int create_floppy_image();
    // A machine still up after a stop request: `still_up` logged, its process killed,
    // the outcome logged; 0 or the kill's error.
    int kill_machine_still_up(const char* still_up);

protected:
    // run() with the controller's own result code.
    int run_steps(bool do_restore_snapshot);
    // Before a new machine is made: what an earlier machine left that would stand in
    // its way goes (`settings_in_slot`: the settings of an unfinished creation are
    // there); 0 or the error that stops the start.
    virtual int prepare_creation(bool /*settings_in_slot*/) { return 0; }
    // The end of cleanup(): until the hypervisor has let go of the removed machine.
    virtual void wait_machine_released() = 0;
    // The guard words a controller carries beyond the shared ones.
    virtual void adopt_home(const std::string&) {}
    virtual void adopt_version(const std::string&) {}

    VMHERD_RUNTIME& rt;
    COMMAND_RUNNER& runner;
    ORVEX_CLOCK& clock;
    const TOOL_TIMEOUTS timeouts;
};
