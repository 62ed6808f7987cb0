// SPDX-License-Identifier: Apache-2.0
// Task logs and slot files reach vmherd-report from volunteers' machines: any bytes must
// give a page of valid UTF-8 with nothing of the input left unescaped, never a crash,
// hang or overrun.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "html.h"
#include "slot_files.h"
#include "task.h"

namespace {

bool valid_utf8(const std::string& s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        if (len == 1 && c < 0x20 && c != '\n' && c != '\t') return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    report::Task t = report::build_task("fuzz", in);
    // The same bytes as the slot's other files exercise their readers too.
    report::apply_events(t, in);
    report::apply_trace(t, in);
    report::apply_init_data(t, in);
    std::string html;
    report::write_task(html, t, 1, in);
    if (!valid_utf8(html)) abort();
    if (memmem(html.data(), html.size(), "<script", 7)) abort();
    return 0;
}
