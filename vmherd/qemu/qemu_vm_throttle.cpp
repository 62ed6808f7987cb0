// SPDX-License-Identifier: Apache-2.0
// CPU cap, the network link, and what user-mode networking cannot do.
#include <string>

#include "error_numbers.h"
#include "messages.h"
#include "qemu_vm.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

// network_suspended takes the requested state before QEMU is asked, so it holds the request even
// when the call fails and ERR_EXEC is returned.
int QEMU_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    vboxlog_msg(enabled ? msg::NETWORK_ON : msg::NETWORK_OFF);
    string error;
    if (call(qmp::SET_LINK{"net0", enabled}, error) != QMP_RESULT::OK) {
        vboxlog_msg(msg::COMMAND_ERROR, enabled ? "enable network" : "disable network",
                    error.c_str());
        return ERR_EXEC;
    }
    return 0;
}

int QEMU_VM::set_cpu_usage(int percent) {
    vboxlog_msg(msg::SETTING_CPU_THROTTLE, percent);
    int rc = cpu_cap_.apply(vm_pid, percent, config_.vcpus, cap_group());
    // Leaves the hold following suspended, as pause() and resume() set it, whatever percentage was
    // just applied.
    cpu_cap_.hold(suspended);
    return rc;
}

// Nothing in QEMU changes here. The requested limit is logged on the first call only, so repeated
// calls do not fill the log.
MACHINE_RESULT QEMU_VM::set_network_usage(int kilobytes) {
    if (!throttle_note_logged_) {
        vboxlog_msg(
            msg::QEMU_NO_NETWORK_THROTTLE,
            kilobytes);
        throttle_note_logged_ = true;
    }
    return MACHINE_RESULT::of(MACHINE_OUTCOME::NOT_SUPPORTED, ERR_NOT_IMPLEMENTED);
}

// bytes is set to 0 before the refusal, so the caller reads a defined number.
MACHINE_RESULT QEMU_VM::get_vm_network_bytes_sent(double& bytes) {
    bytes = 0;
    if (!counters_note_logged_) {
        vboxlog_msg(msg::QEMU_NO_NETWORK_COUNTERS);
        counters_note_logged_ = true;
    }
    return MACHINE_RESULT::of(MACHINE_OUTCOME::NOT_SUPPORTED, ERR_NOT_IMPLEMENTED);
}

// Shares the note flag with the sent counter, so asking for both logs one note.
MACHINE_RESULT QEMU_VM::get_vm_network_bytes_received(double& bytes) {
    return get_vm_network_bytes_sent(bytes);
}

}  // namespace qemu
