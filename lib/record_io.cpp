// SPDX-License-Identifier: Apache-2.0
#include "record_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parse.h"

// Large enough for the escaped form of any of the records' texts.
static constexpr int CUT_BUF_SIZE = 8192;

bool parse_str_cut(XML_PARSER& xp, const char* name, char* buf, int size) {
    char tmp[CUT_BUF_SIZE];
    // The parser writes to tmp, so a false return leaves buf as the caller set it.
    if (!xp.parse_str(name, tmp, sizeof tmp)) return false;
    copy_cut(buf, tmp, size);
    return true;
}

bool parse_str_unescape_cut(XML_PARSER& xp, const char* name, char* buf, int size) {
    char tmp[CUT_BUF_SIZE];
    if (!xp.parse_str(name, tmp, sizeof tmp)) return false;
    // Decoding has to come before the cut: a cut made first could fall inside an entity such as
    // &amp; and leave a piece that no longer decodes.
    xml_unescape(tmp);
    copy_cut(buf, tmp, size);
    return true;
}

void copy_cut(char* dst, const char* src, int size) {
    if (size <= 0) return;
    // Looks at no more than size - 1 bytes of src, which keeps one place for the terminator. With
    // size 1, n is 0 and dst becomes the empty string.
    size_t n = strnlen(src, static_cast<size_t>(size) - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string xml_escape_text(const char* s) {
    std::string out;
    size_t n = strlen(s);
    // For "  a " lead ends at 2 and trail at 3. In a text of white space alone lead reaches n, so
    // the whole text is written as references.
    size_t lead = 0, trail = n;
    while (lead < n && is_space(s[lead])) ++lead;
    while (trail > lead && is_space(s[trail - 1])) --trail;
    for (size_t i = 0; i < n; ++i) {
        // The reader strips white space around a text before decoding it, so
        // outer white space survives only as character references.
        if (i < lead || i >= trail) {
            out += "&#" + std::to_string(static_cast<int>(s[i])) + ";";
            continue;
        }
        switch (s[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += s[i];
        }
    }
    return out;
}

std::string xml_double_text(double x) {
    char buf[64];
    // 0.1 is done at 15 digits, while 0.1 + 0.2 needs 17 (0.30000000000000004). 17 digits identify
    // any finite double; a NaN never compares equal and leaves with the text of the last round.
    for (int prec = 15; prec <= 17; ++prec) {
        snprintf(buf, sizeof buf, "%.*g", prec, x);
        if (strtod(buf, nullptr) == x) break;
    }
    return buf;
}

void xml_write_pct(MIOFILE& f, const char* name, double fraction) {
    // The reader divides by 100. Of fraction * 100 and its next neighbours, take
    // the shortest text that gives the stored fraction back exactly.
    double x = fraction * 100;
    std::string best = xml_double_text(x);
    bool found = false;
    double up = nextafter(x, INFINITY), down = nextafter(x, -INFINITY);
    // Example: 0.07 * 100 gives 7.000000000000001, but its lower neighbour 7 divided by 100 is
    // 0.07 again, so "7" is written.
    for (double cand : {x, up, down, nextafter(up, INFINITY), nextafter(down, -INFINITY)}) {
        std::string t = xml_double_text(cand);
        // strtod sets errno when the value is out of range but does not clear it on success, so an
        // old value would reject a good candidate.
        errno = 0;
        double back = strtod(t.c_str(), nullptr);
        if (errno || back / 100 != fraction) continue;
        // The initial best is untested, so the first candidate that passes replaces it whatever
        // its length. If none passes, the text of x itself is written.
        if (!found || t.size() < best.size()) best = t;
        found = true;
    }
    f.printf("<%s>%s</%s>\n", name, best.c_str(), name);
}

void xml_write_str(MIOFILE& f, const char* name, const char* value) {
    f.printf("<%s>%s</%s>\n", name, xml_escape_text(value).c_str(), name);
}

void xml_write_int(MIOFILE& f, const char* name, long long value) {
    f.printf("<%s>%lld</%s>\n", name, value, name);
}

void xml_write_uint(MIOFILE& f, const char* name, unsigned long long value) {
    f.printf("<%s>%llu</%s>\n", name, value, name);
}

void xml_write_double(MIOFILE& f, const char* name, double value) {
    f.printf("<%s>%s</%s>\n", name, xml_double_text(value).c_str(), name);
}

void xml_write_bool(MIOFILE& f, const char* name, bool value) {
    // The empty-element form for true: line-based readers look for exactly that.
    if (value) {
        f.printf("<%s/>\n", name);
    } else {
        f.printf("<%s>0</%s>\n", name, name);
    }
}

void xml_write_int_list(MIOFILE& f, const char* name, const int* v, int n) {
    std::string s;
    // {3, 7} becomes "3 7"; n of 0 writes an element with empty content.
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += std::to_string(v[i]);
    }
    f.printf("<%s>%s</%s>\n", name, s.c_str(), name);
}

int read_int_list(const char* text, int* out, int n) {
    int i = 0;
    const char* p = text;
    while (i < n) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        // A word that is no number still takes a place, as 0: "12 x 5" gives 12, 0, 5. The loop
        // below skips the whole word however much of it strtol used, so the scan always moves on.
        out[i++] = static_cast<int>(strtol(p, nullptr, 10));
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    return i;
}
