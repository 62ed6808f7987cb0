// SPDX-License-Identifier: Apache-2.0
// The job file comes from the project: any bytes must give a result, never a
// crash, hang or overrun.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "fuzz_slot.h"
#include "vboxjob.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzslot::make("job_file", {"vbox_job.xml"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A link file would send the parser to any file of the system.
    if (memmem(data, size, "soft_link", 9)) return 0;
    int rc = 0;
    fuzzslot::run_in("vbox_job.xml", data, size, [&] {
        VBOX_JOB job;
        rc = job.parse();
    });
    // The file exists: only success or a syntax error.
    if (rc != 0 && rc != ERR_XML_SYNTAX) abort();
    return 0;
}
