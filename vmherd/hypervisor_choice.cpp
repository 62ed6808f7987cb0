// SPDX-License-Identifier: Apache-2.0
#include "hypervisor_choice.h"

#include <cstring>

#include "vboxlogging.h"

void parse_hypervisor_options(int argc, char** argv, HYPERVISOR_OPTIONS& o) {
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--hypervisor")) o.hypervisor = argv[++i];
        else if (!strcmp(argv[i], "--qemu-dir")) o.qemu_dir = argv[++i];
        else if (!strcmp(argv[i], "--accel")) o.accel = argv[++i];
    }
}

bool choose_hypervisor(const HYPERVISOR_OPTIONS& o, const std::string& job_value,
                       HYPERVISOR& hypervisor, qemu::QEMU_SETTINGS& settings) {
    const std::string& name = o.hypervisor.empty() ? job_value : o.hypervisor;
    if (name.empty() || name == "vboxmanage") {
        hypervisor = HYPERVISOR::VBOXMANAGE;
    } else if (name == "qemu") {
        hypervisor = HYPERVISOR::QEMU;
    } else {
        vboxlog_msg("ERROR: Unknown hypervisor '%s' (known: vboxmanage, qemu).", name.c_str());
        return false;
    }
    settings.qemu_dir = o.qemu_dir;
    settings.accel = qemu::ACCEL::AUTO;
    if (!o.accel.empty() && !qemu::parse_accel(o.accel, settings.accel)) {
        vboxlog_msg("ERROR: Unknown acceleration '%s' (known: kvm, tcg).", o.accel.c_str());
        return false;
    }
    return true;
}
