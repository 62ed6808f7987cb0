// SPDX-License-Identifier: Apache-2.0
// "vmherd --check-job": a job file read as the driver reads it, then checked as a
// whole and against the files beside it, without touching a hypervisor.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vboxjob.h"

// Settings that contradict each other or have no effect together.
[[nodiscard]] std::vector<JOB_ISSUE> job_conflicts(const VBOX_JOB& job, const JOB_REPORT& report);
// Files the job needs that are not in `dir`.
[[nodiscard]] std::vector<JOB_ISSUE> job_missing_files(const VBOX_JOB& job, const std::string& dir);
// Reads `path`, writes one line per finding to `out` (or one line saying it is
// clean) and returns the exit status: 0 clean, 1 not.
[[nodiscard]] int check_job_file(const std::string& path, FILE* out);
