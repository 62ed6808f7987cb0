// A checkpoint file may be cut short or damaged: any bytes must give a result,
// never a crash, hang or overrun, and what parses must survive a rewrite.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vboxcheckpoint.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[] = "/tmp/fuzz_checkpoint_file_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen("vbox_checkpoint.xml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    VBOX_CHECKPOINT cp;
    int rc = cp.parse();
    if (rc != 0 && rc != -112) abort();
    // What was read survives a rewrite (the ports exactly).
    if (cp.write() != 0) abort();
    VBOX_CHECKPOINT back;
    if (back.parse() != 0) abort();
    if (back.webapi_port != cp.webapi_port || back.remote_desktop_port != cp.remote_desktop_port)
        abort();
    return 0;
}
