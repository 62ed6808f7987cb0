// SPDX-License-Identifier: Apache-2.0
// What vmherd says about itself: the options, the usage text (also the source of
// the man page) and the versions.
#pragma once

#include <string>
#include <vector>

// One option of vmherd's command line.
struct VMHERD_OPTION {
    const char* name;   // "--name"
    const char* value;  // what follows it, as the help shows it; "" for none
    const char* help;   // lines after the first are indented under it
    const char* alias = nullptr;  // a short form, shown first
};
[[nodiscard]] const std::vector<VMHERD_OPTION>& vmherd_options();

// The text of "--help".
[[nodiscard]] std::string vmherd_usage();
// The text of "--version": the program's and the client runtime's versions.
[[nodiscard]] std::string vmherd_version_text();

// For an argument that is none of the options: the option it is a typo of, when
// it is within two edits of one; empty otherwise (the client may pass its own).
[[nodiscard]] std::string nearest_option(const std::string& arg);
