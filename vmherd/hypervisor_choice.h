// SPDX-License-Identifier: Apache-2.0
// Which controller runs the job: "--hypervisor" on the command line, else the job
// file's "hypervisor" element, else VBoxManage.
#pragma once

#include <memory>
#include <string>

#include "qemu_vm.h"
#include "vbox_common.h"

enum class HYPERVISOR { VBOXMANAGE, QEMU };

struct HYPERVISOR_OPTIONS {
    std::string hypervisor;  // --hypervisor
    std::string qemu_dir;    // --qemu-dir
    std::string accel;       // --accel
};

// Reads the three options; others are left to the driver's own parser.
void parse_hypervisor_options(int argc, char** argv, HYPERVISOR_OPTIONS& options);

// False, with an "ERROR:" line logged, for a name or acceleration it does not know.
[[nodiscard]] bool choose_hypervisor(const HYPERVISOR_OPTIONS& options,
                                     const std::string& job_value, HYPERVISOR& hypervisor,
                                     qemu::QEMU_SETTINGS& settings);
