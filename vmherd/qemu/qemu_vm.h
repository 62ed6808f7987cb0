// SPDX-License-Identifier: Apache-2.0
// The VM controller on QEMU: the machine lives in a folder of the slot, is started
// detached, and is driven over QMP on its unix socket; qemu-img runs through the
// runner. What it needs of the host comes in through QEMU_SETTINGS and the seams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command_runner.h"
#include "cpu_cap.h"
#include "image_cache.h"
#include "guest_console.h"
#include "machine_config.h"
#include "qemu_host.h"
#include "qmp.h"
#include "slot_machine.h"

namespace qemu {

// Starts QEMU, which outlives this process. Its seccomp sandbox forbids the fork
// and setsid of -daemonize, so it runs in the foreground in a process group of its
// own, with no descriptor of ours but its standard streams.
class MACHINE_LAUNCHER {
public:
    virtual ~MACHINE_LAUNCHER() = default;
    // Runs the command with stdout and stderr appended to `log_path`; exit status 0
    // once `ready_file` holds a whole line (also when the command has ended by then),
    // the command's own when it ends before.
    [[nodiscard]] virtual RUN_RESULT launch(const Command& command, const std::string& log_path,
                                            const std::string& ready_file, double timeout_seconds) = 0;
};

// Its time-outs are seconds of `clock`: real ones unless a test moves its own.
class SPAWN_LAUNCHER : public MACHINE_LAUNCHER {
public:
    explicit SPAWN_LAUNCHER(ORVEX_CLOCK& clock = monotonic_clock()) : clock_(clock) {}
    [[nodiscard]] RUN_RESULT launch(const Command& command, const std::string& log_path,
                                    const std::string& ready_file, double timeout_seconds) override;

private:
    ORVEX_CLOCK& clock_;
};

struct QEMU_SETTINGS {
    std::string qemu_dir;  // empty: search PATH
    ACCEL accel = ACCEL::AUTO;
    std::string cgroup_root = "/sys/fs/cgroup";
    std::string kvm_device = "/dev/kvm";
    std::string cpuinfo = "/proc/cpuinfo";
    std::string base_cache_dir;  // empty: default_base_cache_dir()
    BASE_CACHE_LIMITS base_limits;
};

// Files of the machine folder.
inline constexpr const char* QEMU_CONFIG_FILE = "machine.json";
inline constexpr const char* QEMU_QMP_SOCKET = "qmp.sock";
inline constexpr const char* QEMU_PID_FILE = "qemu.pid";
// The guard identity word that names this controller.
inline constexpr const char* QEMU_GUARD_WORD = "hypervisor=qemu";
inline constexpr const char* CAP_GROUP_WORD = "capgroup=";
inline constexpr const char* QEMU_LOG_FILE = "qemu.log";      // QEMU's own messages
inline constexpr const char* QEMU_SERIAL_LOG = "serial.log";  // the guest's console
inline constexpr const char* QEMU_SERIAL_OFFSET = "serial.offset";
// The network helper's socket, pid file and log.
inline constexpr const char* QEMU_PASST_SOCKET = "passt.sock";
inline constexpr const char* QEMU_PASST_PID = "passt.pid";
inline constexpr const char* QEMU_PASST_LOG = "passt.log";
// The remote desktop's password, readable by the task's user only; new at every start.
inline constexpr const char* QEMU_VNC_PASSWORD = "vnc.password";
// Starts of QEMU within one start of the machine when a chosen port was taken before
// QEMU could bind it.
inline constexpr int START_ATTEMPTS_FOR_PORTS = 3;
// Fork and setsid are refused too, hence no -daemonize.
inline constexpr const char* QEMU_SANDBOX =
    "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";
// The saved state of stop(): a snapshot like the checkpoints, kept apart from them.
inline constexpr const char* QEMU_SAVED_STATE = "orvex_saved_state";

class QEMU_VM : public SLOT_MACHINE {
public:
    QEMU_VM(VMHERD_RUNTIME& rt, QEMU_SETTINGS settings, COMMAND_RUNNER& runner,
            MACHINE_LAUNCHER& launcher, QMP_CONNECTOR& connector,
            ORVEX_CLOCK& clock = program_clock(), TOOL_TIMEOUTS timeouts = {});
    ~QEMU_VM() override;

    // The guard of a killed vmherd: a QEMU machine lives in the slot, so once the
    // slot is gone only its process is left to end.
    std::vector<std::string> guard_identity() override;
    [[nodiscard]] bool adopt_guard_identity(const std::vector<std::string>& words) override;
    int remove_orphaned_machine() override;

    // discovery and host checks
    int initialize() override;
    std::string hypervisor_version() const override { return version_; }
    std::string hypervisor_display() const override { return version_display_; }
    // QEMU keeps nothing outside the slot: a guard has no home to go to.
    std::string guard_home() const override { return ""; }
    bool is_system_ready(std::string& message) override;

    // the machine folder
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int is_registered() override;
    bool is_vm_machine_configuration_available() override;

    // power and state
    MACHINE_RESULT poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    MACHINE_RESULT pause() override;
    MACHINE_RESULT resume() override;
    int get_vm_process_id() override;
    MACHINE_RESULT get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // snapshots
    MACHINE_RESULT create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;

    // throttles and counters
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    // User-mode networking has no throttle and no counters.
    MACHINE_RESULT set_network_usage(int kilobytes) override;
    MACHINE_RESULT get_vm_network_bytes_sent(double& bytes) override;
    MACHINE_RESULT get_vm_network_bytes_received(double& bytes) override;

    // logs: QEMU's own as the system log, the guest console as the machine's log
    int get_system_log(std::string& log, bool tail_only = true,
                       unsigned int buffer_size = 8192) override;
    int get_vm_log(std::string& log, bool tail_only = true,
                   unsigned int buffer_size = 8192) override;
    int get_startup_log(std::string& log, bool tail_only = true,
                        unsigned int buffer_size = 8192) override;
    MACHINE_DIAGNOSIS diagnose() override;

    ACCEL accel() const { return accel_; }
    const std::string& qemu_system() const { return qemu_system_; }
    CPU_CAP& cpu_cap() { return cpu_cap_; }
    // The task's own CPU-cap group: its machine, slot and vmherd process.
    const std::string& cap_group();
    BASE_CACHE base_cache();
    // The machine folder's path for `file` (absolute: QEMU changes to "/").
    std::string machine_path(const std::string& file);
    // The QEMU arguments create_vm() chose (without the per-start ones).
    std::vector<std::string> configured_arguments() const;
    // Those with the ports and the network of this start (see choose_ports()); the
    // guest's network access goes through the helper when it runs.
    std::vector<std::string> start_arguments(bool through_helper);
    // The network helper's command line (passt).
    Command network_helper_command();
    // The network helper's live process, 0 when there is none.
    int network_helper_pid();

protected:
    // Until the QEMU process is gone (bounded), not a fixed time.
    void wait_machine_released() override;

private:
    int poll_state(bool log_state);
    int take_snapshot(double elapsed_time);
    // configuration file
    bool load_config();
    bool save_config();
    // QMP
    bool attach(double timeout);
    bool attach_started(double timeout);
    template <class COMMAND>
    [[nodiscard]] QMP_RESULT call(const COMMAND& command, typename COMMAND::REPLY& reply,
                                  std::string& error, double timeout = 30) {
        if (!channel_usable(error)) return QMP_RESULT::DISCONNECTED;
        QMP_RESULT r = channel_->call(command, reply, error, timeout);
        name_failure(r, error);
        return r;
    }
    // For a command whose answer is only success.
    template <class COMMAND>
    [[nodiscard]] QMP_RESULT call(const COMMAND& command, std::string& error, double timeout = 30) {
        typename COMMAND::REPLY reply;
        return call(command, reply, error, timeout);
    }
    bool channel_usable(std::string& error);
    static void name_failure(QMP_RESULT r, std::string& error);
    void drain_events();
    void note_event(const qmp::EVENT& event);
    enum class SNAPSHOT_JOB { SAVE, LOAD, DELETE };
    // A snapshot job to its end, told by its events.
    int snapshot_job(SNAPSHOT_JOB kind, const std::string& tag, std::string& error);
    // Until job `id` has concluded: its error then, "" when it went well.
    int await_job(const std::string& id, std::string& error);
    int save_snapshot(const std::string& tag, const char* item);
    int delete_snapshot(const std::string& tag);
    // bring the machine down: quit, then wait; SIGKILL when it will not go
    int bring_down(const char* still_up);
    bool machine_alive();
    // `pid` is a live QEMU started for this machine folder.
    bool machine_process_ours(int pid);
    // This user's live processes started for the machine folder.
    std::vector<int> machine_processes();
    void machine_gone();
    void read_logs();
    void log_guest_lines();
    // Sets panic_on_console_ when the console's newest `new_bytes` (npos: all it holds) show a panic.
    void note_guest_panic(size_t new_bytes);
    void log_console_summary();
    std::vector<std::string> disk_nodes() const;
    // network and ports (qemu_vm_network.cpp)
    bool network_helper_wanted() const;
    // Every recorded host port taken by another program is chosen again.
    int choose_ports();
    // True when the helper runs for this start.
    bool start_network_helper();
    void stop_network_helper();
    void watch_network_helper();
    void remove_machine_folder();
    // A disk of the slot as the machine's qcow2: an overlay on the cached base, or a
    // copy of its own when there can be no base.
    int attach_disk(const std::string& image, const std::string& qcow2, const char* item);
    // Every base the machine's overlays sit on, checked and made again if need be.
    int check_bases();
    void release_bases();
    // What QEMU made in the machine folder loses group and other permissions.
    void make_folder_private();
    void set_console_password();
    // QEMU's metadata of the guest's modes in a shared folder.
    void remove_share_metadata();

    QEMU_SETTINGS settings_;
    std::string version_;
    std::string version_display_;
    MACHINE_LAUNCHER& launcher_;
    QMP_CONNECTOR& connector_;
    std::unique_ptr<QMP_CHANNEL> channel_;
    CPU_CAP cpu_cap_;
    std::string cap_group_;
    bool bases_checked_ = false;  // by this process, since the machine was made

    std::string qemu_system_;
    std::string qemu_img_;
    std::string passt_;  // empty: not installed
    double helper_cpu_ = 0;  // the network helper's CPU time, as last seen
    bool helper_gone_logged_ = false;
    bool helper_seen_ = false;  // the helper ran for this machine
    int helper_pid_ = 0;        // the helper as last found, and its start time
    unsigned long long helper_started_ = 0;
    ACCEL accel_ = ACCEL::TCG;
    MACHINE_CONFIG config_;
    bool config_loaded_ = false;  // config_ is the machine folder's, read or made

    std::string last_state_ = "poweroff";
    bool shutdown_seen_ = false;  // the guest powered off (or QEMU was told to quit)
    // This start's guest panicked: its console said so, or QEMU's GUEST_PANICKED did.
    bool panic_on_console_ = false, panic_event_ = false;
    bool quit_sent_ = false;
    bool restore_pending_ = false;
    bool throttle_note_logged_ = false;
    bool counters_note_logged_ = false;
    // What qemu.log looked like when its tail was read last.
    struct LOG_STAMP {
        bool present = false;
        unsigned long long inode = 0;
        long long size = 0, mtime_s = 0, mtime_ns = 0;
        size_t start = 0;
        bool operator==(const LOG_STAMP&) const = default;
    };
    LOG_STAMP qemu_log_seen_{false, 0, -1, 0, 0, 0};  // never read: differs from any file
    std::string qemu_log_tail_;
    // machine_path()'s folder and what it was made from
    std::string folder_, folder_name_, folder_slot_;
    bool folder_known_ = false;
    GUEST_CONSOLE console_;
    size_t qemu_log_start_ = 0;  // where this start's messages begin in qemu.log
    bool started_ = false;  // started or found running by this process
    long long jobs_ = 0;  // QMP job ids given so far
    bool serial_offset_loaded_ = false;
};

}  // namespace qemu
