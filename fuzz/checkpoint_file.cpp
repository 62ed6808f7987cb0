// A checkpoint file may be cut short or damaged: any bytes must give a result,
// never a crash, hang or overrun, and what was read must survive a rewrite.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "error_numbers.h"
#include "vboxcheckpoint.h"

namespace {
std::string slot;

void remove_slot() {
    for (const char* f : {"vbox_checkpoint.xml", "vbox_webapi.xml", "vbox_remote_desktop.xml"})
        unlink((slot + "/" + f).c_str());
    rmdir(slot.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The checkpoint lives in the current directory; the fuzzer's own paths are
    // relative to the start directory, so only each run moves.
    char dir[] = "/tmp/fuzz_checkpoint_file_XXXXXX";
    if (!mkdtemp(dir)) abort();
    slot = dir;
    atexit(remove_slot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(slot.c_str()) != 0) abort();
    FILE* f = fopen("vbox_checkpoint.xml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    VBOX_CHECKPOINT cp;
    int rc = cp.parse();
    int wrc = cp.write();
    VBOX_CHECKPOINT back;
    int brc = back.parse();
    if (fchdir(home) != 0) abort();
    close(home);
    if (rc != 0 && rc != ERR_XML_SYNTAX) abort();
    if (wrc != 0 || brc != 0) abort();
    if (back.webapi_port != cp.webapi_port || back.remote_desktop_port != cp.remote_desktop_port)
        abort();
    return 0;
}
