// SPDX-License-Identifier: Apache-2.0
#include "str_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void strip_whitespace(char* s) {
    size_t start = 0;
    while (s[start] && is_ws(static_cast<unsigned char>(s[start]))) start++;
    size_t n = std::strlen(s + start);
    while (n > 0 && is_ws(static_cast<unsigned char>(s[start + n - 1]))) n--;
    // The ranges overlap whenever something was stripped in front, hence memmove. A text of white
    // space alone arrives here with n = 0.
    std::memmove(s, s + start, n);
    s[n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t n = s.size();
    while (n > 0 && is_ws(static_cast<unsigned char>(s[n - 1]))) n--;
    size_t start = 0;
    while (start < n && is_ws(static_cast<unsigned char>(s[start]))) start++;
    s = s.substr(start, n - start);
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

const char* time_to_string(double t) {
    static char buf[100];
    // Written first, so the early returns below already have their result.
    std::strcpy(buf, "---");
    if (t == 0) return buf;
    // A value that is no point in time (NaN, beyond time_t) gets the same mark.
    if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18) return buf;
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&x, &tm)) return buf;
    if (std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm) == 0) std::strcpy(buf, "---");
    return buf;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diag = up;
        }
    }
    return row[b.size()];
}
