// SPDX-License-Identifier: Apache-2.0
// The host description the client hands to the task inside the init data.
#pragma once

#include "coproc.h"

class XML_PARSER;
class MIOFILE;

class HOST_INFO {
public:
    int timezone;
    char domain_name[256];
    char reserved_text[256];      // kept empty; neither read nor written
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];        // lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];       // written only
    char mac_address[256];        // written only
    char virtualbox_version[256];
    COPROCS coprocs;
    int cpu_opencl_prop_count;
    OPENCL_CPU_PROP cpu_opencl_props[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Leaves coprocs alone.
    void clear_host_info();
    // Entered after <host_info>; reads up to </host_info>.
    [[nodiscard]] int parse(XML_PARSER& xp, bool benchmarks_only = false);
    // The whole <host_info> element, coprocessors and OpenCL CPU records included.
    void write(MIOFILE& f) const;
};
