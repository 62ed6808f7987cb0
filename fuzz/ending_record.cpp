// SPDX-License-Identifier: Apache-2.0
// A slot's recorded ending may be damaged: any bytes are a whole record or none,
// and what is read is written back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ending.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ENDING_RECORD r;
    if (!parse_ending_record(text, r)) return 0;
    if (format_ending_record(r) != text) abort();
    return 0;
}
