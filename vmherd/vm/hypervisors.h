// SPDX-License-Identifier: Apache-2.0
// The controllers a job can run on, by the names the job file and the command line
// give them.
#pragma once

#include <cstddef>
#include <string>

enum class HYPERVISOR { VBOXMANAGE, QEMU };

// In the order of HYPERVISOR; the first is the default. Null-ended, as the job
// file's reader takes its choices.
inline constexpr const char* HYPERVISOR_NAMES[] = {"vboxmanage", "qemu", nullptr};

// False for a name that is none of them; an empty name is the default.
[[nodiscard]] inline bool hypervisor_by_name(const std::string& name, HYPERVISOR& h) {
    if (name.empty()) {
        h = HYPERVISOR::VBOXMANAGE;
        return true;
    }
    for (size_t i = 0; HYPERVISOR_NAMES[i]; i++) {
        if (name == HYPERVISOR_NAMES[i]) {
            h = static_cast<HYPERVISOR>(i);
            return true;
        }
    }
    return false;
}
