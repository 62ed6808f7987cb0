// SPDX-License-Identifier: Apache-2.0
// vmherd's command line, read once into one value: the requests that only ask
// vmherd about itself, the choice of controller, the job's own options and the
// arguments that look like typos of ours. Reading it logs nothing; each reader
// says what it finds at its own step.
#pragma once

#include <string>
#include <vector>

// An option that asks vmherd about itself instead of running a job.
struct INFO_REQUEST {
    enum class Kind { NONE, HELP, VERSION, CHECK_JOB };
    Kind kind = Kind::NONE;
    std::string job_file;  // CHECK_JOB
};

struct HYPERVISOR_OPTIONS {
    std::string hypervisor;  // --hypervisor
    std::string qemu_dir;    // --qemu-dir
    std::string accel;       // --accel
};

// The job's options; absent ones stay 0.
struct VMHERD_OPTIONS {
    double trickle_period = 0;
    double nthreads = 0;
    double memory_size_mb = 0;
    int vmimage = 0;
    bool register_only = false;
    // One "ERROR:" line per value that cannot be used (out of range, not finite);
    // such an option keeps 0.
    std::vector<std::string> errors;
};

// An argument that is none of our options but close to one.
struct OPTION_TYPO {
    std::string argument;
    std::string nearest;
};

struct COMMAND_LINE {
    // The first of "--help", "-h", "--version", "--check-job [FILE]"; the client
    // never passes them.
    INFO_REQUEST info;
    // The last value of each; an option's value is not read as an option here.
    HYPERVISOR_OPTIONS hypervisor;
    // Every option test runs on each argument in turn, so a value equal to an
    // option name counts as that option too. An option without a value is ignored.
    VMHERD_OPTIONS options;
    // Values included: a typo is a typo wherever it stands.
    std::vector<OPTION_TYPO> typos;
};

[[nodiscard]] COMMAND_LINE parse_command_line(int argc, char** argv);
