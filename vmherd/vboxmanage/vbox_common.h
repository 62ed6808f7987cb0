// SPDX-License-Identifier: Apache-2.0
// The VirtualBox controller's own layer: its facts, the management-tool runner
// with its retry policy, VBox.log and what it says went wrong.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "command_runner.h"
#include "slot_machine.h"
#include "util.h"
#include "vbox_output.h"
#include "vm_runtime.h"

// A command for the management tool: "VBoxManage" with "-q" first; callers append
// the subcommand's words (arg) and values (value).
Command vbm_command();
// The same with the subcommand and, quoted, the machine or medium it acts on: the
// start of most commands.
Command vbm_command(const char* subcommand, const std::string& target);

class VBOX_BASE : public SLOT_MACHINE {
public:
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;
    std::string virtualbox_guest_additions;
    std::string virtualbox_version;
    std::string virtualbox_version_display;
    std::string vm_log;
    VBOX_LOG_TIME vm_log_last_guest_time;

    // By default the management tool runs through a runner that spawns it.
    explicit VBOX_BASE(VMHERD_RUNTIME& rt, ORVEX_CLOCK& clock = program_clock(),
                       TOOL_TIMEOUTS timeouts = {});
    VBOX_BASE(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock = program_clock(),
              TOOL_TIMEOUTS timeouts = {});
    ~VBOX_BASE() override;

    std::string hypervisor_version() const override { return virtualbox_version; }
    std::string hypervisor_display() const override { return virtualbox_version_display; }
    std::string guard_home() const override { return virtualbox_home_directory; }
    bool is_vm_machine_configuration_available() override;
    MACHINE_DIAGNOSIS diagnose() override;
    // VirtualBox's codes the driver tells apart, as typed outcomes.
    MACHINE_RESULT result_of(int rc) const override;
    [[nodiscard]] virtual int deregister_stale_vm() = 0;
    virtual bool is_disk_image_registered() = 0;
    bool is_virtualbox_version_newer(int major, int minor, int release);
    int get_system_log(std::string& log, bool tail_only = true,
                       unsigned int buffer_size = 8192) override;
    int get_vm_log(std::string& log, bool tail_only = true,
                   unsigned int buffer_size = 8192) override;
    int get_trace_log(std::string& log, bool tail_only = true,
                      unsigned int buffer_size = 8192) override;
    int get_startup_log(std::string& log, bool tail_only = true,
                        unsigned int buffer_size = 8192) override;
    // The machine's settings file in the slot.
    std::string settings_file();

    // Runs one command with the retry policy; see the .cpp for the schedule.
    int vbm_popen(const Command& command, std::string& output, const char* item,
                  bool log_error, bool retry_failures, double timeout, bool log_trace = true);
    // Runs one command once; result from the output (or ERR_FOPEN / ERR_TIMEOUT).
    int vbm_popen_raw(const Command& command, std::string& output, double timeout);
    // Set by each run: the tool could not be started because it does not exist.
    bool tool_not_found = false;
    static void vbm_trace(const Command& command, const std::string& output, int result);
    static void vbm_replay(const Command& command);

    // What a state poll reads of VBox.log: `vm_log` as get_vm_log(vm_log, true, 8192)
    // sets it, then the guest's new lines, both from one read of the log's tail. A
    // log unchanged since the last refresh (same file, size and times) is not read
    // again: it would give the same text and no new guest lines.
    void refresh_vm_log();
    // The guest's new lines of the log's tail, read afresh: what refresh_vm_log()
    // logs, without its memory of the file.
    void dump_vmguestlog_entries();

protected:
    int prepare_creation(bool settings_in_slot) override;
    // VirtualBox's service lets go of a removed machine's files a while after it says so.
    void wait_machine_released() override;
    void adopt_home(const std::string& home) override { virtualbox_home_directory = home; }
    void adopt_version(const std::string& version) override { virtualbox_version = version; }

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

