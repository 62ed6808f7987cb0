// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "usage.h"
#include "vboxjob.h"

using std::string;

namespace {

string range_error(const char* option, const char* text, double min, double max) {
    char buf[512];
    if (std::isinf(max)) {
        snprintf(buf, sizeof buf,
                 msg::ERR_OPTION_NOT_FINITE,
                 option, text, min);
    } else {
        snprintf(buf, sizeof buf,
                 msg::ERR_OPTION_OUT_OF_RANGE,
                 option, text, min, max);
    }
    return buf;
}

// The leading number of `text`, as atof reads it (no number reads as 0), kept only
// when it is finite and within [min, max].
double option_number(const char* option, const char* text, double min, double max,
                     std::vector<string>& errors) {
    double v = strtod(text, nullptr);
    if (std::isfinite(v) && v >= min && v <= max) return v;
    errors.push_back(range_error(option, text, min, max));
    return 0;
}

// Each reader looks at the argument at `i`. The ones that take values return the
// index they look at next: a value they took is not an option to them.

// True once the request is found; only the first counts.
bool read_info(int argc, char** argv, int i, INFO_REQUEST& r) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
        r.kind = INFO_REQUEST::Kind::HELP;
    } else if (!strcmp(argv[i], "--version")) {
        r.kind = INFO_REQUEST::Kind::VERSION;
    } else if (!strcmp(argv[i], "--check-job")) {
        r.kind = INFO_REQUEST::Kind::CHECK_JOB;
        r.job_file = "vbox_job.xml";
        if (i + 1 < argc && argv[i + 1][0] != '-') r.job_file = argv[i + 1];
    }
    return r.kind != INFO_REQUEST::Kind::NONE;
}

int read_hypervisor(int argc, char** argv, int i, HYPERVISOR_OPTIONS& o) {
    if (i + 1 >= argc) return i + 1;
    if (!strcmp(argv[i], "--hypervisor")) {
        o.hypervisor = argv[i + 1];
    } else if (!strcmp(argv[i], "--qemu-dir")) {
        o.qemu_dir = argv[i + 1];
    } else if (!strcmp(argv[i], "--accel")) {
        o.accel = argv[i + 1];
    } else {
        return i + 1;
    }
    return i + 2;
}

int read_job_option(int argc, char** argv, int i, VMHERD_OPTIONS& o) {
    std::vector<string>& errors = o.errors;
    // Each test sees the index as the previous one left it; a value that spells an
    // option is therefore read as that option as well. A value-taking option at the
    // very end has nothing to read and is ignored.
    if (!strcmp(argv[i], "--trickle") && i + 1 < argc) {
        o.trickle_period = option_number("--trickle", argv[++i], 0, HUGE_VAL, errors);
    }
    if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) {
        o.nthreads = option_number("--nthreads", argv[++i], 0, HUGE_VAL, errors);
    }
    if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) {
        o.memory_size_mb = option_number("--memory_size_mb", argv[++i], 0, MAX_MEMORY_MB, errors);
    }
    if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) {
        // Whole numbers only, as atoi reads them, but without its overflow.
        const char* text = argv[++i];
        errno = 0;
        long v = strtol(text, nullptr, 10);
        if (errno || v < 0 || v > INT_MAX) {
            errors.push_back(range_error("--vmimage", text, 0, INT_MAX));
        } else {
            o.vmimage = static_cast<int>(v);
        }
    }
    if (!strcmp(argv[i], "--register_only")) o.register_only = true;
    return i + 1;
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, char** argv) {
    COMMAND_LINE cl;
    bool info_found = false;
    int hypervisor_next = 1;
    int job_next = 1;
    for (int i = 1; i < argc; i++) {
        if (!info_found) info_found = read_info(argc, argv, i, cl.info);
        if (i == hypervisor_next) hypervisor_next = read_hypervisor(argc, argv, i, cl.hypervisor);
        if (i == job_next) job_next = read_job_option(argc, argv, i, cl.options);
        if (string near = nearest_option(argv[i]); !near.empty()) {
            cl.typos.push_back({argv[i], near});
        }
    }
    return cl;
}
