// SPDX-License-Identifier: Apache-2.0
// Which controller runs the job: "--hypervisor" on the command line, else the job
// file's "hypervisor" element, else VBoxManage.
#pragma once

#include <memory>
#include <string>

#include "hypervisors.h"
#include "options.h"
#include "qemu_vm.h"
#include "machine.h"

// False, with an "ERROR:" line logged, for a name or acceleration it does not know.
[[nodiscard]] bool choose_hypervisor(const HYPERVISOR_OPTIONS& options,
                                     const std::string& job_value, HYPERVISOR& hypervisor,
                                     qemu::QEMU_SETTINGS& settings);
