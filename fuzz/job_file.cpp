// The job file comes from the project: any bytes must give a result, never a
// crash, hang or overrun.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vboxjob.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser reads the slot's job file by name: work in a scratch slot.
    static char dir[] = "/tmp/fuzz_job_file_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen("vbox_job.xml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    VBOX_JOB job;
    int rc = job.parse();
    if (rc != 0 && rc != -112) abort();  // the file exists: only success or a syntax error
    return 0;
}
