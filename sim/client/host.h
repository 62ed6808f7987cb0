// SPDX-License-Identifier: Apache-2.0
// The host record a client puts in the init data, taken from this machine.
#pragma once

#include <string>

#include "hostinfo.h"

namespace clientsim {

// What the record is made from, as read from the system (kept apart so a test can
// give its own texts).
struct HostFacts {
    std::string cpuinfo;     // /proc/cpuinfo
    std::string meminfo;     // /proc/meminfo
    std::string os_release;  // /etc/os-release
    std::string sysname;     // uname
    std::string release;
    long ncpus = 0;          // online processors
};

[[nodiscard]] HostFacts read_host_facts();
// Processor vendor, model and feature flags, memory and swap, processor count, OS
// name and version; other fields are left as they are.
void fill_host_info(HOST_INFO& h, const HostFacts& facts);

}  // namespace clientsim
