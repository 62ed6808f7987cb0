// SPDX-License-Identifier: Apache-2.0
#include "hypervisor_choice.h"

#include "messages.h"
#include "vboxlogging.h"

// Settles the hypervisor and the QEMU settings from the options, with the job's value used only
// when the options name none. An unknown name returns false before `settings` is touched.
bool choose_hypervisor(const HYPERVISOR_OPTIONS& o, const std::string& job_value,
                       HYPERVISOR& hypervisor, qemu::QEMU_SETTINGS& settings) {
    const std::string& name = o.hypervisor.empty() ? job_value : o.hypervisor;
    if (!hypervisor_by_name(name, hypervisor)) {
        // The message names every entry of HYPERVISOR_NAMES (a test holds it to them).
        vboxlog_msg(msg::ERR_UNKNOWN_HYPERVISOR, name.c_str());
        return false;
    }
    settings.qemu_dir = o.qemu_dir;
    // AUTO stays when no acceleration is given; an unknown one fails the choice.
    settings.accel = qemu::ACCEL::AUTO;
    if (!o.accel.empty() && !qemu::parse_accel(o.accel, settings.accel)) {
        vboxlog_msg(msg::ERR_UNKNOWN_ACCELERATION, o.accel.c_str());
        return false;
    }
    return true;
}
