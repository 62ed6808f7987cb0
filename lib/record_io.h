// SPDX-License-Identifier: Apache-2.0
// Reading and writing helpers shared by the client-supplied records.
#pragma once

#include <string>

#include "error_numbers.h"

class XML_PARSER;
class MIOFILE;

// parse_str through a buffer as large as an item may be, then cut to `size`,
// so an overlong text is shortened instead of rejected.
[[nodiscard]] bool parse_str_cut(XML_PARSER& xp, const char* name, char* buf, int size);

// The same with one more entity decoding before the cut, for texts that the
// writer escapes twice.
[[nodiscard]] bool parse_str_unescape_cut(XML_PARSER& xp, const char* name, char* buf, int size);

// Copies with cutting to size - 1 characters; always terminates when size > 0.
void copy_cut(char* dst, const char* src, int size);

// Text content with & < > as entities, and white space at either end as
// character references.
std::string xml_escape_text(const char* s);
// Shortest "%.Ng" form that reads back as the same double.
std::string xml_double_text(double x);

void xml_write_str(MIOFILE& f, const char* name, const char* value);
void xml_write_int(MIOFILE& f, const char* name, long long value);
void xml_write_uint(MIOFILE& f, const char* name, unsigned long long value);
void xml_write_double(MIOFILE& f, const char* name, double value);
// A fraction as the percentage the reader divides by 100.
void xml_write_pct(MIOFILE& f, const char* name, double fraction);
// "<name/>" for true, "<name>0</name>" for false.
void xml_write_bool(MIOFILE& f, const char* name, bool value);
// n numbers, blank-separated.
void xml_write_int_list(MIOFILE& f, const char* name, const int* v, int n);
// Up to n blank-separated numbers from the start of text into out, leaving the
// rest of out alone; returns how many.
int read_int_list(const char* text, int* out, int n);

// Parses the next record of a fixed list into its first free place; with the
// list full, into a scratch copy, as the element still has to be read past.
// Only a record that parses is counted.
template <class R, int N>
void parse_into_list(XML_PARSER& xp, R (&list)[N], int& count) {
    R scratch;
    bool room = count < N;
    R& rec = room ? list[count] : scratch;
    if (rec.parse(xp) == ORVEX_SUCCESS && room) ++count;
}
