// SPDX-License-Identifier: Apache-2.0
#include "parse.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"
#include "util.h"

namespace {

// A fixed set of six characters, so the result does not depend on the locale as isspace does.
bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// NUL ends the input just as EOF does.
bool at_end(int c) { return c == EOF || c == 0; }

constexpr int TAG_BUF = 256;
// Leaves room to build an end tag from an item: 246 characters, a slash and the NUL make 248,
// which fits in TAG_BUF.
constexpr int ITEM_MAX = 246;
constexpr int STRING_BUF = 262144;

// End tags are kept in the form scan_tag returns them, without angle brackets: "foo" gives "/foo".
void make_end_tag(char (&out)[TAG_BUF], const char* name) {
    std::snprintf(out, sizeof out, "/%s", name);
}

}  // namespace

// ---- MIOFILE

int MIOFILE::printf(const char* format, ...) {
    if (!file) return -1;
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

// A missing file reads as end of input, so the scanners need no check of their own.
int MIOFILE::_getc() {
    int c = file ? std::getc(file) : EOF;
    if (c == '\n') line++;
    return c;
}

// Takes back the line count that _getc added, so a newline pushed back and read again counts once.
int MIOFILE::_ungetc(int c) {
    if (c == '\n') line--;
    return file ? std::ungetc(c, file) : EOF;
}

char* MIOFILE::fgets(char* buf, int len) { return file ? std::fgets(buf, len, file) : nullptr; }

// ---- XML_PARSER

XML_PARSER::XML_PARSER(MIOFILE* mf) : item_is_tag(false), source(mf) { current_item[0] = 0; }

// Called once "<!--" has been consumed; reads through the closing "-->" and stores nothing for the
// caller.
int XML_PARSER::scan_comment() {
    char window[256];
    int n = 0;
    while (true) {
        int c = source->_getc();
        if (at_end(c)) return XML_SCAN_EOF;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        if (std::strstr(window, "-->")) return XML_SCAN_COMMENT;
        // Slides the window so that a comment of any length fits. At 33 characters the first 16 go
        // and the last 17 stay, so a closing marker that is only partly read is not lost.
        if (n > 32) {
            std::memmove(window, window + 16, n - 16);
            n -= 16;
            window[n] = 0;
        }
    }
}

// Content that does not fit is no longer stored, but the closing marker is
// still looked for in what was read, so the section is consumed as a whole
// and reported as an overflow instead of swallowing the rest of the input.
int XML_PARSER::scan_cdata(char* buf, int len) {
    char* p = buf;
    int room = len;
    bool dropped = false;
    char last[3] = {0, 0, 0};
    while (true) {
        int c = source->_getc();
        if (at_end(c)) {
            if (len >= 1) *p = 0;
            return XML_SCAN_EOF;
        }
        // The last three characters are tracked apart from buf, because buf stops receiving them
        // once it is full.
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        if (--room > 0) {
            *p++ = static_cast<char>(c);
        } else {
            // Held at zero so that the countdown cannot run below the range of int on a very long
            // section.
            room = 0;
            dropped = true;
        }
        if (c == '>' && last[0] == ']' && last[1] == ']') {
            if (dropped) {
                if (len >= 1) *p = 0;
                return XML_SCAN_OVERFLOW;
            }
            // The marker was stored along with the content, so it is cut off here: "ab]]>" leaves
            // p five past the start, and the NUL lands on index 2, giving "ab".
            p[-3] = 0;
            return XML_SCAN_CDATA;
        }
    }
}

// Called after '<' was read. The name goes to buf and what follows the first white space goes to
// attr_buf. A name that does not fit is an overflow, while attribute text that does not fit is
// dropped without an error.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    if (len < 1) return XML_SCAN_OVERFLOW;
    if (attr_len < 1) attr_buf = nullptr;
    char* p = buf;
    char* q = attr_buf;
    bool found_space = false;
    int n = 0;
    // Buffers stay terminated on every way out, so a caller never sees stale text.
    auto finish = [&](int r) {
        *p = 0;
        if (q) *q = 0;
        return r;
    };
    while (true) {
        int c = source->_getc();
        if (at_end(c)) return finish(XML_SCAN_EOF);
        if (c == '>') return finish(XML_SCAN_TAG);
        if (is_ws(c)) {
            // The first white space only separates the name from the attributes; later ones belong
            // to the attribute text.
            if (found_space && q) {
                if (--attr_len > 0) *q++ = static_cast<char>(c);
                else attr_len = 0;
            }
            // A slash joins the name even after a space, so <a b="1" /> yields "a/", the form
            // is_empty_element looks for.
            found_space = true;
        } else if (c == '/' || !found_space) {
            if (--len <= 0) return finish(XML_SCAN_OVERFLOW);
            *p++ = static_cast<char>(c);
        } else if (q) {
            if (--attr_len > 0) *q++ = static_cast<char>(c);
            else attr_len = 0;
        }
        n++;
        // n counts every character read and p only those stored in the name, so this holds just
        // once, when the first three characters of the tag are "!--".
        if (n == 3 && p - buf == 3 && std::memcmp(buf, "!--", 3) == 0) {
            if (q) *q = 0;
            int r = scan_comment();
            *buf = 0;
            return r;
        }
        // The content overwrites the marker from the start of buf. len has already dropped by the
        // marker's eight characters, so a 256-byte buffer is passed on as 248 and holds up to 244
        // characters of content beside "]]>".
        if (n == 8 && p - buf == 8 && std::memcmp(buf, "![CDATA[", 8) == 0) {
            if (q) *q = 0;
            return scan_cdata(buf, len);
        }
    }
}

// The core scanner: returns the next item with its kind. Tags and text come back stripped, CDATA
// untouched except when it goes through the strip below, and comments are passed over in the loop.
int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (len < 1) return XML_SCAN_OVERFLOW;
    while (true) {
        int c = source->_getc();
        if (at_end(c)) return XML_SCAN_EOF;
        if (is_ws(c)) continue;
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == XML_SCAN_COMMENT) continue;
            if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return r;
            strip_whitespace(buf);
            return r;
        }
        char* p = buf;
        int n = 0;
        while (true) {
            // Keeps one byte for the NUL. With len 256, a text of 255 characters followed by '<'
            // fits, and one more character is an overflow.
            if (n >= len - 1) {
                *p = 0;
                return XML_SCAN_OVERFLOW;
            }
            *p++ = static_cast<char>(c);
            n++;
            c = source->_getc();
            if (at_end(c)) {
                *p = 0;
                // Text must be followed by a tag; a run that meets the end of the input is
                // reported as EOF and not as data.
                return XML_SCAN_EOF;
            }
            if (c == '<') {
                // The '<' is put back so that the next call sees the tag from its start. One
                // character is all that stdio guarantees can be pushed back.
                source->_ungetc(c);
                *p = 0;
                strip_whitespace(buf);
                return XML_SCAN_DATA;
            }
        }
    }
}

// item_is_tag changes only when an item was read; after a true result it still describes an
// earlier one.
bool XML_PARSER::get_item(char* attr_buf, int attr_len) {
    int r = get_aux(current_item, sizeof current_item, attr_buf, attr_len);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return true;
    item_is_tag = (r == XML_SCAN_TAG);
    // Cuts long text as well as long tag names, so a caller that needs the full content must use
    // parse_str or parse_string.
    if (std::strlen(current_item) > ITEM_MAX) current_item[ITEM_MAX] = 0;
    return false;
}

bool XML_PARSER::item_matches(const char* name) const { return std::strcmp(current_item, name) == 0; }

// Uses a local buffer, so current_item is not set. The second round is reached only when the first
// tag contains "?xml".
bool XML_PARSER::parse_start(const char* root) {
    char buf[TAG_BUF];
    for (int round = 0; round < 2; round++) {
        int r = get_aux(buf, sizeof buf, nullptr, 0);
        if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
        if (r != XML_SCAN_TAG) {
            item_is_tag = false;
            return false;
        }
        item_is_tag = true;
        if (!std::strstr(buf, "?xml")) break;
    }
    return std::strcmp(buf, root) == 0;
}

// Recognises <name/>, which the scanner returns as "name/": for "foo" the item has length 4, ends
// in a slash and its first 3 characters match.
bool XML_PARSER::is_empty_element(const char* name) const {
    size_t n = std::strlen(current_item);
    return n > 0 && current_item[n - 1] == '/' && std::strlen(name) == n - 1 &&
           std::strncmp(current_item, name, n - 1) == 0;
}

// Reads into its own buffer, so the content the caller has just read is not overwritten.
bool XML_PARSER::read_end_tag(const char* end_tag) {
    char tag[TAG_BUF];
    int r = get_aux(tag, sizeof tag, nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    item_is_tag = (r == XML_SCAN_TAG);
    return item_is_tag && std::strcmp(tag, end_tag) == 0;
}

// Expects the start tag to have been consumed. Content that does not fit in len fails and is not
// cut short, and buf may have been changed even when the result is false.
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    char end_tag[TAG_BUF];
    make_end_tag(end_tag, name);
    int r = get_aux(buf, len, nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    if (r == XML_SCAN_TAG) {
        // With <a></a> the first item is already the end tag, which means an empty string. Another
        // tag here is a nested element, which a string cannot hold.
        if (std::strcmp(buf, end_tag) != 0) return false;
        buf[0] = 0;
        return true;
    }
    if (!read_end_tag(end_tag)) return false;
    // Entities are decoded after get_aux has stripped the text, so white space written as &#32;
    // survives. CDATA is literal and is not decoded.
    if (r == XML_SCAN_DATA) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len < 1) return false;
    if (is_empty_element(name)) {
        buf[0] = 0;
        return true;
    }
    if (std::strcmp(current_item, name) != 0) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& out) {
    if (is_empty_element(name)) {
        out.clear();
        return true;
    }
    if (std::strcmp(current_item, name) != 0) return false;
    // The large buffer lives on the heap to spare the stack, and a failed allocation makes the
    // read fail instead of throwing. The longest string is STRING_BUF - 1 characters.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[STRING_BUF]);
    if (!buf) return false;
    if (!parse_str_aux(name, buf.get(), STRING_BUF)) return false;
    out = buf.get();
    return true;
}

template <class T, class Conv>
bool XML_PARSER::parse_number(const char* name, T& x, Conv conv) {
    if (std::strcmp(current_item, name) != 0) return false;
    char end_tag[TAG_BUF];
    make_end_tag(end_tag, name);
    char buf[TAG_BUF];
    int r = get_aux(buf, sizeof buf, nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;
        if (std::strcmp(buf, end_tag) != 0) return false;
        x = 0;
        return true;
    }
    item_is_tag = false;
    T value;
    // A failed conversion leaves the end tag unread and current_item unchanged, so skip_unexpected
    // on that item can still run to the end of the element.
    if (!conv(buf, value)) return false;
    if (!read_end_tag(end_tag)) return false;
    x = value;
    return true;
}

namespace {

// Each conversion takes the whole text or fails; a range error fails too.
template <class T, class F>
bool convert(const char* s, T& out, F f) {
    char* end;
    // The strto functions set errno on a range error but do not clear it on success, so an old
    // error would otherwise fail a good number.
    errno = 0;
    auto v = f(s, &end);
    if (errno || *end) return false;
    out = v;
    return true;
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(name, x, [](const char* s, int& out) {
        long v;
        // Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" gives 8.
        if (!convert(s, v, [](const char* t, char** e) { return std::strtol(t, e, 0); })) return false;
        // int is 32 bits while long may be wider: out of int range is a range error too.
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    });
}

bool XML_PARSER::parse_long(const char* name, long& x) {
    return parse_number(name, x, [](const char* s, long& out) {
        return convert(s, out, [](const char* t, char** e) { return std::strtol(t, e, 0); });
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(name, x, [](const char* s, unsigned long& out) {
        return convert(s, out, [](const char* t, char** e) { return std::strtoul(t, e, 0); });
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(name, x, [](const char* s, unsigned long long& out) {
        return convert(s, out, [](const char* t, char** e) { return std::strtoull(t, e, 0); });
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(name, x, [](const char* s, double& out) {
        return convert(s, out, [](const char* t, char** e) { return std::strtod(t, e); });
    });
}

// The bare form <name/> means true. Otherwise the content must be a whole integer, where zero is
// false and any other number true; a word such as "yes" fails and leaves b as it was.
bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_empty_element(name)) {
        b = true;
        return true;
    }
    if (std::strcmp(current_item, name) != 0) return false;
    char end_tag[TAG_BUF];
    make_end_tag(end_tag, name);
    char buf[TAG_BUF];
    int r = get_aux(buf, sizeof buf, nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;
        return false;
    }
    item_is_tag = false;
    char* end;
    long v = std::strtol(buf, &end, 0);
    if (*end) return false;
    if (!read_end_tag(end_tag)) return false;
    b = (v != 0);
    return true;
}

// Iterative on an explicit stack: nesting depth comes from the input and must
// not be able to exhaust the call stack.
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        std::fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n", time_to_string(dtime()), tag,
                     where);
    }
    // A tag with a slash is an end tag or an empty element and has no content to skip.
    if (std::strchr(tag, '/')) return;
    // Holds the end tags still awaited, innermost last. Skipping <a><b></b></a> starts with "/a",
    // pushes "/b" at <b>, pops it at </b>, and ends when "/a" is popped.
    std::vector<std::string> open;
    {
        char end_tag[TAG_BUF];
        make_end_tag(end_tag, tag);
        open.emplace_back(end_tag);
    }
    char buf[TAG_BUF];
    while (!open.empty()) {
        int c = source->_getc();
        if (at_end(c)) return;
        if (c != '<') continue;
        // scan_tag consumes comments and CDATA whole, so text in them that looks like a tag does
        // not disturb the nesting.
        if (scan_tag(buf, sizeof buf, nullptr, 0) != XML_SCAN_TAG) continue;
        if (open.back() == buf) {
            open.pop_back();
        } else if (!std::strchr(buf, '/')) {
            char end_tag[TAG_BUF];
            make_end_tag(end_tag, buf);
            open.emplace_back(end_tag);
        }
    }
}

// ---- entities

void xml_unescape(char* text) {
    char* in = text;
    char* out = text;
    // Where the next ';' lies, remembered so a text full of "&#" stays linear.
    char* semi = nullptr;
    bool no_semi = false;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (!std::strncmp(in, "&lt;", 4)) {
            *out++ = '<';
            in += 4;
        } else if (!std::strncmp(in, "&gt;", 4)) {
            *out++ = '>';
            in += 4;
        } else if (!std::strncmp(in, "&quot;", 6)) {
            *out++ = '"';
            in += 6;
        } else if (!std::strncmp(in, "&apos;", 6)) {
            *out++ = '\'';
            in += 6;
        } else if (!std::strncmp(in, "&amp;", 5)) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#') {
            // The number as atoi reads it, kept to its low 8 bits (no overflow on long runs).
            const char* d = in + 2;
            while (is_ws(static_cast<unsigned char>(*d))) d++;
            bool neg = false;
            if (*d == '+' || *d == '-') neg = (*d++ == '-');
            unsigned v = 0;
            // Masking at each digit gives the same low byte as masking at the end: 321 goes 3, 32,
            // 65 and yields 'A'.
            for (; *d >= '0' && *d <= '9'; d++) v = (v * 10 + static_cast<unsigned>(*d - '0')) & 0xFF;
            if (neg) v = (256 - v) & 0xFF;
            // Searches again only when the remembered ';' lies behind in; once none is found, none
            // can follow later either.
            if (!no_semi && (!semi || semi < in)) {
                semi = std::strchr(in, ';');
                if (!semi) no_semi = true;
            }
            if (no_semi) {
                in += 2;
                while (*in >= '0' && *in <= '9') in++;
            } else {
                in = semi + 1;
            }
            // A code whose low byte is 0 would end the C string, so decoding stops there and the
            // rest of the text is dropped.
            if (v == 0) break;
            *out++ = static_cast<char>(v);
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& text) {
    // Copies the terminating NUL too, which the in-place version needs to find the end.
    std::vector<char> buf(text.c_str(), text.c_str() + text.size() + 1);
    xml_unescape(buf.data());
    text = buf.data();
}

// ---- substring helpers

bool parse_str(const char* text, const char* start_tag, char* out, int len) {
    if (len < 1) return false;
    const char* p = std::strstr(text, start_tag);
    if (!p) return false;
    p = std::strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = std::strchr(p, '<');
    if (!q) return false;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    std::memcpy(out, p, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

// Values are cut to 1023 characters by the local buffer; out is unchanged on failure.
bool parse_str(const char* text, const char* start_tag, std::string& out) {
    char buf[1024];
    if (!parse_str(text, start_tag, buf, sizeof buf)) return false;
    out = buf;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& b) {
    // A cheap test that avoids building the tag strings when the name is absent.
    if (!std::strstr(text, name)) return false;
    std::string n(name);
    if (std::strstr(text, ("<" + n + "/>").c_str()) || std::strstr(text, ("<" + n + " />").c_str())) {
        b = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = std::strstr(text, start.c_str());
    if (!p) return false;
    errno = 0;
    // Conversion stops at the first character that is not part of the number, so "1</x>" reads as
    // 1 and text without a number reads as 0, giving false.
    long v = std::strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    b = (v != 0);
    return true;
}

// Takes what stands between the first two double quotes after name: name="home" gives home. out is
// empty when the name or either quote is missing, and a long value is cut to fit.
void parse_attr(const char* attr_text, const char* name, char* out, int len) {
    if (len < 1) return;
    out[0] = 0;
    const char* p = std::strstr(attr_text, name);
    if (!p) return;
    p = std::strchr(p + std::strlen(name), '"');
    if (!p) return;
    p++;
    const char* q = std::strchr(p, '"');
    if (!q) return;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    std::memcpy(out, p, n);
    out[n] = 0;
}

// p must be null or come from malloc, since realloc takes it over. s must not point into p,
// because the block may move before s is copied.
int strcatdup(char*& p, const char* s) {
    size_t a = p ? std::strlen(p) : 0;
    size_t b = std::strlen(s);
    char* np = static_cast<char*>(std::realloc(p, a + b + 1));
    if (!np) return ERR_MALLOC;
    std::memcpy(np + a, s, b + 1);
    p = np;
    return 0;
}

// Builds the copy with a tracked length, so a long element stays linear.
int dup_element(FILE* f, const char* name, char** out) {
    std::string n(name);
    std::string end_tag = "</" + n + ">";
    std::string copy;
    char line[256];
    try {
        copy = "<" + n + ">\n";
        while (std::fgets(line, sizeof line, f)) {
            // The line with the end tag is replaced by the bare end tag, which closes the copy.
            if (std::strstr(line, end_tag.c_str())) {
                copy += end_tag + "\n";
                char* p = static_cast<char*>(std::malloc(copy.size() + 1));
                if (!p) return ERR_MALLOC;
                std::memcpy(p, copy.c_str(), copy.size() + 1);
                *out = p;
                return 0;
            }
            copy += line;
        }
    } catch (const std::bad_alloc&) {
        // Turns a failed string allocation into an error code, so the caller handles it like a
        // failed malloc.
        return ERR_MALLOC;
    }
    // The input ended before the end tag appeared.
    return ERR_XML_SYNTAX;
}
