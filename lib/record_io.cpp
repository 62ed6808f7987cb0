#include "record_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parse.h"

bool parse_str_cut(XML_PARSER& xp, const char* name, char* buf, int size) {
    char tmp[sizeof xp.current_item];
    if (!xp.parse_str(name, tmp, sizeof tmp)) return false;
    copy_cut(buf, tmp, size);
    return true;
}

void copy_cut(char* dst, const char* src, int size) {
    if (size <= 0) return;
    size_t n = strnlen(src, static_cast<size_t>(size) - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

std::string xml_escape_text(const char* s) {
    std::string out;
    for (; *s; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *s;
        }
    }
    return out;
}

std::string xml_double_text(double x) {
    char buf[64];
    for (int prec = 15; prec <= 17; ++prec) {
        snprintf(buf, sizeof buf, "%.*g", prec, x);
        if (strtod(buf, nullptr) == x) break;
    }
    return buf;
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
    f.printf("<%s>%d</%s>\n", name, value ? 1 : 0, name);
}
