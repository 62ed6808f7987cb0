// SPDX-License-Identifier: Apache-2.0
#include "filenames.h"

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "record_io.h"

namespace {

// The first line of a link file; false when the name is a symbolic link or
// cannot be read as a file.
bool first_line_of(const char* virtual_name, char* line, int len) {
    if (is_symlink(virtual_name)) return false;
    FILE* f = orvex_fopen(virtual_name, "r");
    if (!f) return false;
    char* p = fgets(line, len, f);
    fclose(f);
    return p != nullptr;
}

}  // namespace

int orvex_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name || !physical_name) return ERR_NULL_POINTER;
    if (len <= 0) return ERR_BUFFER_OVERFLOW;
    copy_cut(physical_name, virtual_name, len);
    char line[512];
    if (first_line_of(virtual_name, line, sizeof line)) {
        (void)parse_str(line, "<soft_link>", physical_name, len);
    }
    return 0;
}

int orvex_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL_POINTER;
    physical_name = virtual_name;
    char line[512];
    if (first_line_of(virtual_name, line, sizeof line)) {
        (void)parse_str(line, "<soft_link>", physical_name);
    }
    return 0;
}
