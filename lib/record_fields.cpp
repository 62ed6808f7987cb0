// SPDX-License-Identifier: Apache-2.0
#include "record_fields.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "parse.h"
#include "record_io.h"

namespace record_field {

// Calling this function, which is not constexpr, stops the compiler from building a constant
// table; for a table built at run time the mismatch ends the program here.
void kind_does_not_fit_member() { abort(); }

// The initial value goes in as the member stores it: for a PERCENT field that is the fraction, so
// 0.5 and not 50.
void clear_value(const FIELD_INFO& f, void* value, CLEAR_TO to) {
    double v = to == CLEAR_TO::ZERO ? 0 : f.initial;
    switch (f.kind) {
    case FIELD_KIND::INT: *static_cast<int*>(value) = static_cast<int>(v); break;
    case FIELD_KIND::DOUBLE:
    case FIELD_KIND::PERCENT: *static_cast<double*>(value) = v; break;
    case FIELD_KIND::BOOL:
    case FIELD_KIND::BOOL_INT: *static_cast<bool*>(value) = v != 0; break;
    case FIELD_KIND::UINT32: *static_cast<uint32_t*>(value) = static_cast<uint32_t>(v); break;
    case FIELD_KIND::UINT64: *static_cast<uint64_t*>(value) = static_cast<uint64_t>(v); break;
    // The whole buffer: nothing of an earlier, longer text stays past the end.
    case FIELD_KIND::TEXT:
    case FIELD_KIND::TEXT_LOWER:
    case FIELD_KIND::TEXT_TWICE: memset(value, 0, static_cast<size_t>(f.size)); break;
    case FIELD_KIND::INT_LIST:
        // For a list, size counts entries and not bytes, unlike the text kinds above.
        for (int i = 0; i < f.size; ++i) static_cast<int*>(value)[i] = 0;
        break;
    case FIELD_KIND::CUSTOM: break;
    }
}

namespace {

// Passes a number read through the field's check; false drops it.
template <class T>
bool checked(const FIELD_INFO& f, T& v) {
    if (!f.check) return true;
    double d = static_cast<double>(v);
    if (!f.check(d)) return false;
    v = static_cast<T>(d);
    return true;
}

}  // namespace

// False tells the caller to try the next field of the table. A value dropped by the check still
// returns true, since the element has been consumed, but the member and given keep what they had.
bool parse_value(const FIELD_INFO& f, XML_PARSER& xp, void* value, bool* given) {
    const char* name = f.name;
    bool keep = true;
    switch (f.kind) {
    case FIELD_KIND::INT: {
        int v;
        if (!xp.parse_int(name, v)) return false;
        if ((keep = checked(f, v))) *static_cast<int*>(value) = v;
        break;
    }
    case FIELD_KIND::DOUBLE:
    case FIELD_KIND::PERCENT: {
        double v;
        if (!xp.parse_double(name, v)) return false;
        // The check sees the number as it stands in the document, before the division: 50 is
        // checked as 50 and then stored as 0.5.
        if ((keep = checked(f, v))) {
            *static_cast<double*>(value) = f.kind == FIELD_KIND::PERCENT ? v / 100 : v;
        }
        break;
    }
    case FIELD_KIND::BOOL:
        if (!xp.parse_bool(name, *static_cast<bool*>(value))) return false;
        break;
    case FIELD_KIND::BOOL_INT: {
        int v;
        if (!xp.parse_int(name, v)) return false;
        *static_cast<bool*>(value) = v != 0;
        break;
    }
    case FIELD_KIND::UINT32:
    case FIELD_KIND::UINT64: {
        unsigned long long v;
        if (!xp.parse_ulonglong(name, v)) return false;
        // The narrow kind keeps the low 32 bits, so 4294967301 is stored as 5.
        if (f.kind == FIELD_KIND::UINT32) {
            *static_cast<uint32_t*>(value) = static_cast<uint32_t>(v);
        } else {
            *static_cast<uint64_t*>(value) = v;
        }
        break;
    }
    case FIELD_KIND::TEXT:
        if (!parse_str_cut(xp, name, static_cast<char*>(value), f.size)) return false;
        break;
    case FIELD_KIND::TEXT_LOWER: {
        char* text = static_cast<char*>(value);
        if (!parse_str_cut(xp, name, text, f.size)) return false;
        // Works on the stored text after any cut. The cast to unsigned char is needed because
        // tolower is undefined for negative char values.
        for (char* p = text; *p; ++p) {
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        }
        break;
    }
    case FIELD_KIND::TEXT_TWICE:
        // Cut only after both decodings.
        if (!parse_str_unescape_cut(xp, name, static_cast<char*>(value), f.size)) return false;
        break;
    case FIELD_KIND::INT_LIST: {
        // The list's text is held here before conversion, so at most 255 characters of it are
        // used.
        char buf[256];
        if (!parse_str_cut(xp, name, buf, sizeof buf)) return false;
        int* list = static_cast<int*>(value);
        // Zeroed first so that a shorter list does not leave numbers from an earlier one behind
        // it.
        for (int i = 0; i < f.size; ++i) list[i] = 0;
        read_int_list(buf, list, f.size);
        break;
    }
    // A custom entry has no member to read into. Its flags also lack FIELD_READ, so parse_field()
    // passes over it before getting here.
    case FIELD_KIND::CUSTOM: return false;
    }
    if (keep && given) *given = true;
    return true;
}

// The counterpart of parse_value(): each kind has to be written in the form its reader expects, or
// a record would not survive being written and read back.
void write_value(const FIELD_INFO& f, MIOFILE& out, const void* value) {
    const char* name = f.name;
    switch (f.kind) {
    case FIELD_KIND::INT: xml_write_int(out, name, *static_cast<const int*>(value)); break;
    case FIELD_KIND::DOUBLE: xml_write_double(out, name, *static_cast<const double*>(value)); break;
    case FIELD_KIND::PERCENT: xml_write_pct(out, name, *static_cast<const double*>(value)); break;
    case FIELD_KIND::BOOL: xml_write_bool(out, name, *static_cast<const bool*>(value)); break;
    case FIELD_KIND::BOOL_INT:
        // Writes the number in both cases, so false appears as an explicit 0.
        xml_write_int(out, name, *static_cast<const bool*>(value) ? 1 : 0);
        break;
    case FIELD_KIND::UINT32: xml_write_uint(out, name, *static_cast<const uint32_t*>(value)); break;
    case FIELD_KIND::UINT64: xml_write_uint(out, name, *static_cast<const uint64_t*>(value)); break;
    case FIELD_KIND::TEXT:
    case FIELD_KIND::TEXT_LOWER: xml_write_str(out, name, static_cast<const char*>(value)); break;
    case FIELD_KIND::TEXT_TWICE:
        // Escaped once more: the reader decodes these twice.
        xml_write_str(out, name, xml_escape_text(static_cast<const char*>(value)).c_str());
        break;
    case FIELD_KIND::INT_LIST:
        xml_write_int_list(out, name, static_cast<const int*>(value), f.size);
        break;
    // Nothing to do: write_fields() calls the entry's own writer for this kind.
    case FIELD_KIND::CUSTOM: break;
    }
}

}  // namespace record_field
