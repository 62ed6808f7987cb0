// SPDX-License-Identifier: Apache-2.0
// Every parser of management-tool output and VBox.log text on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vbox_output.h"

// Passes one input text to each parser in turn and ignores the answers, so a run fails only if a
// parser itself crashes, hangs or throws. s and a serve several calls, so a later parser may start
// with what an earlier one left there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string s;
    int a = 0, b = 0, c = 0;

    (void)vboxoutput::result_code(text);
    if (vboxoutput::vm_state(text, s)) (void)vboxoutput::state_flags(vboxoutput::parse_vm_state(s));
    (void)vboxoutput::version(text, a, b, c);
    (void)vboxoutput::hostinfo(text);
    (void)vboxoutput::extpack_listed(text);
    (void)vboxoutput::guest_additions(text, s);
    (void)vboxoutput::first_bridged_interface(text, s);
    (void)vboxoutput::medium_known(0, text);
    (void)vboxoutput::first_uuid(text, s);
    (void)vboxoutput::stale_snapshots(text, size % 2 == 0);
    (void)vboxoutput::statistics_sum(text);
    (void)vboxoutput::process_id(text, a);

    VBOX_LOG_TIME last;
    (void)vboxoutput::new_guest_log_lines(text, last);
    std::string tail = text;
    // The limit follows the input size: 650 bytes give 50, and below 300 bytes it equals the
    // length.
    vboxoutput::trim_tail(tail, static_cast<unsigned int>(size % 300));
    return 0;
}
