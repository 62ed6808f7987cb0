// SPDX-License-Identifier: Apache-2.0
// Small text helpers shared by the parsers and the log writers.
#pragma once

#include <cstddef>
#include <string>

// White space is the six ASCII characters " \t\n\v\f\r"; bytes of 0x80 and up never are.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Copies front to back, so src may lie later in the same buffer as dst.
void strcpy_overlap(char* dst, const char* src);

// Local time as "%d-%b-%Y %H:%M:%S", "---" for 0; one static buffer, valid until the next call.
const char* time_to_string(double t);

// Levenshtein distance (insertions, deletions, substitutions of bytes): how far a
// name someone typed is from a known one.
size_t edit_distance(const std::string& a, const std::string& b);
