// SPDX-License-Identifier: Apache-2.0
// The working VM controller: drives VirtualBox through its management tool.
#pragma once

#include <string>

#include "vbox_common.h"

namespace vboxmanage {

// VirtualBox's per-user folder when VBOX_USER_HOME does not name one.
std::string default_virtualbox_home(const std::string& home);

class VBOX_VM : public VBOX_BASE {
public:
    explicit VBOX_VM(VMHERD_RUNTIME& rt);
    VBOX_VM(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock = program_clock(),
            TOOL_TIMEOUTS timeouts = {});
    ~VBOX_VM() override;

    // discovery and host checks
    int initialize() override;
    bool is_system_ready(std::string& message) override;
    bool is_extpack_installed();
    int get_guest_additions(std::string& path);
    int get_default_network_interface(std::string& iface);
    int get_install_directory(std::string& dir);
    int get_version_information(std::string& version, std::string& display);

    // creation
    int create_vm() override;

    // registration and removal
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    int is_registered() override;
    bool is_disk_image_registered() override;

    // power control and state polling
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

    // throttling and network statistics
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    MACHINE_RESULT set_network_usage(int kilobytes) override;
    MACHINE_RESULT get_vm_network_bytes_sent(double& bytes) override;
    MACHINE_RESULT get_vm_network_bytes_received(double& bytes) override;


private:
    // The removal of the machine (or medium owner) the tool knows as `target`.
    int deregister(const std::string& target, bool delete_media);
    int remove_snapshots(const std::string& target, bool delete_active);
    int pause_machine();
    int resume_machine();
    int take_snapshot(double elapsed_time);
    int network_throttle(int kilobytes);
    // A command that must succeed (its failure logged and returned) and one that may fail.
    int must(const Command& c, const char* item);
    void may(const Command& c, const char* item);

    // The stages of create_vm, in their order.
    int create_machine(const std::string& slot);
    int create_hardware();
    int create_network();
    void create_devices();
    int create_acceleration(APP_INIT_DATA& aid);
    int create_storage(const std::string& slot);
    int create_forwards();
    int create_folders(const std::string& slot);

    // savestate or poweroff, then wait until the machine is down
    int bring_down(const char* first_line, const char* word, const char* label,
                   const char* still_up);
    int network_bytes(const char* pattern, const char* label, double& bytes);
};

}  // namespace vboxmanage
