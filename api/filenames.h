// SPDX-License-Identifier: Apache-2.0
// Logical file names: a slot entry is either a symbolic link or a small link file
// whose first line names the real file in a <soft_link> element.
#pragma once

#include <string>

// 0, or ERR_NULL_POINTER for a null name. A name that cannot be opened resolves
// to itself; the failure shows when the caller opens it.
[[nodiscard]] int orvex_resolve_filename(const char* virtual_name, char* physical_name, int len);
[[nodiscard]] int orvex_resolve_filename_s(const char* virtual_name, std::string& physical_name);
