// SPDX-License-Identifier: Apache-2.0
// CPU cap, the network link, and what user-mode networking cannot do.
#include <string>

#include "error_numbers.h"
#include "qemu_vm.h"
#include "vboxlogging.h"

using nlohmann::json;
using std::string;

namespace qemu {

int QEMU_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    json reply;
    string error;
    if (qmp("set_link", {{"name", "net0"}, {"up", enabled}}, reply, error) != QMP_RESULT::OK) {
        vboxlog_msg("Error in %s for VM: %s", enabled ? "enable network" : "disable network",
                    error.c_str());
        return ERR_EXEC;
    }
    return 0;
}

int QEMU_VM::set_cpu_usage(int percent) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
    int rc = cpu_cap_.apply(vm_pid, percent, config_.value("vcpus", 1), cap_group());
    cpu_cap_.hold(suspended);
    return rc;
}

int QEMU_VM::set_network_usage(int kilobytes) {
    if (!throttle_note_logged_) {
        vboxlog_msg(
            "Network throttle is not available with QEMU user-mode networking; the limit (%dKB) "
            "is not applied.",
            kilobytes);
        throttle_note_logged_ = true;
    }
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_VM::get_vm_network_bytes_sent(double& bytes) {
    bytes = 0;
    if (!counters_note_logged_) {
        vboxlog_msg("Network byte counters are not available with QEMU; no network use is reported.");
        counters_note_logged_ = true;
    }
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_VM::get_vm_network_bytes_received(double& bytes) {
    return get_vm_network_bytes_sent(bytes);
}

}  // namespace qemu
