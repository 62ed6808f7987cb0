// SPDX-License-Identifier: Apache-2.0
// A checkpoint file may be cut short or damaged: any bytes must give a result,
// never a crash, hang or overrun, and what was read must survive a rewrite.
#include <cstdint>
#include <cstdlib>

#include "error_numbers.h"
#include "fuzz_slot.h"
#include "vboxcheckpoint.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzslot::make("checkpoint_file",
                   {"vbox_checkpoint.xml", "vbox_webapi.xml", "vbox_remote_desktop.xml"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VBOX_CHECKPOINT cp, back;
    int rc = 0, wrc = 0, brc = 0;
    fuzzslot::run_in("vbox_checkpoint.xml", data, size, [&] {
        rc = cp.parse();
        wrc = cp.write();
        brc = back.parse();
    });
    if (rc != 0 && rc != ERR_XML_SYNTAX) abort();
    if (wrc != 0 || brc != 0) abort();
    if (back.webapi_port != cp.webapi_port || back.remote_desktop_port != cp.remote_desktop_port)
        abort();
    return 0;
}
