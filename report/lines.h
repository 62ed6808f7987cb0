// SPDX-License-Identifier: Apache-2.0
// Splits a line of "stderr.txt" into its stamp, process id and message.
#pragma once

#include <string_view>

namespace report {

enum class Stamp : unsigned char {
    Full,   // "2026-12-24 22:52:14 (12345): message" (the driver's lines)
    Clock,  // "22:52:14 (12345): message" (the runtime's lines)
    None,   // a line of its own: a note's body, a log dump, a command's output
};

struct Line {
    Stamp stamp = Stamp::None;
    long long seconds = 0;  // Full: seconds since 1970 read as UTC; Clock: seconds of the day
    int pid = 0;
    std::string_view message;  // Stamp::None: the whole line
};

// The last full stamp read: lines of the same second skip its parse.
struct StampCache {
    char text[19] = {};
    long long seconds = 0;
    bool valid = false;
};

Line split_line(std::string_view raw, StampCache* cache = nullptr);

}  // namespace report
