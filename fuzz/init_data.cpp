// SPDX-License-Identifier: Apache-2.0
// Reads arbitrary bytes as "init_data.xml"; a file that parses must also come
// back unchanged through write and a second parse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "init_data.h"

namespace {

std::string write_text(const APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f) abort();
    if (write_init_data_file(f, aid) != 0) abort();
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

int parse_bytes(const void* data, size_t size, APP_INIT_DATA& aid) {
    if (size == 0) return -1;
    FILE* f = fmemopen(const_cast<void*>(data), size, "r");
    if (!f) abort();
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    APP_INIT_DATA aid;
    if (parse_bytes(input.data(), input.size(), aid) != 0) return 0;
    // The project preferences are copied line by line as C strings, so a NUL
    // inside them loses the rest of its line; such a file cannot come back.
    if (input.find('\0') != std::string::npos) return 0;

    std::string first = write_text(aid);
    APP_INIT_DATA back;
    if (parse_bytes(first.data(), first.size(), back) != 0) {
        fprintf(stdout, "written file does not parse:\n%s\n", first.c_str());
        abort();
    }
    std::string second = write_text(back);
    if (second != first) {
        fprintf(stdout, "round trip differs:\n--- first\n%s\n--- second\n%s\n", first.c_str(),
                second.c_str());
        abort();
    }
    APP_INIT_DATA copy(aid);
    if (write_text(copy) != first) abort();
    return 0;
}
