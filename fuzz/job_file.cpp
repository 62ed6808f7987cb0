// The job file comes from the project: any bytes must give a result, never a
// crash, hang or overrun.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "vboxjob.h"

namespace {
std::string slot;

void remove_slot() {
    unlink((slot + "/vbox_job.xml").c_str());
    rmdir(slot.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser reads the job file of the current directory; the fuzzer's own
    // paths are relative to the start directory, so only each run moves.
    char dir[] = "/tmp/fuzz_job_file_XXXXXX";
    if (!mkdtemp(dir)) abort();
    slot = dir;
    atexit(remove_slot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A link file would send the parser to any file of the system.
    if (memmem(data, size, "soft_link", 9)) return 0;
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(slot.c_str()) != 0) abort();
    FILE* f = fopen("vbox_job.xml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    VBOX_JOB job;
    int rc = job.parse();
    if (fchdir(home) != 0) abort();
    close(home);
    // The file exists: only success or a syntax error.
    if (rc != 0 && rc != ERR_XML_SYNTAX) abort();
    return 0;
}
