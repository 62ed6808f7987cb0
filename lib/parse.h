// SPDX-License-Identifier: Apache-2.0
// A small pull parser for the system's XML files, and substring helpers for
// places where a full parse is not needed.
#pragma once

#include <cstdio>
#include <string>

// A character source/sink over a stdio stream the caller owns.
class MIOFILE {
public:
    FILE* file = nullptr;
    int line = 1;  // of the next character read, for messages about where a parse stopped

    void init_file(FILE* f) { file = f; }
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int _getc();
    int _ungetc(int c);
    char* fgets(char* buf, int len);
};

inline constexpr int XML_SCAN_COMMENT = 1;
inline constexpr int XML_SCAN_EOF = 2;
inline constexpr int XML_SCAN_CDATA = 3;
inline constexpr int XML_SCAN_TAG = 4;
inline constexpr int XML_SCAN_DATA = 5;
inline constexpr int XML_SCAN_OVERFLOW = 6;

class XML_PARSER {
public:
    char current_item[4096];
    bool item_is_tag;
    MIOFILE* source;

    explicit XML_PARSER(MIOFILE* mf);

    // Scanners; each returns an XML_SCAN_* value.
    [[nodiscard]] int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    [[nodiscard]] int scan_tag(char* buf, int len, char* attr_buf, int attr_len);
    [[nodiscard]] int scan_comment();
    [[nodiscard]] int scan_cdata(char* buf, int len);

    // True means stop: the input ended or an item did not fit.
    [[nodiscard]] bool get_item(char* attr_buf = nullptr, int attr_len = 0);
    [[nodiscard]] bool item_matches(const char* name) const;
    // Reads the first tag, past an XML declaration, and says whether it is root.
    [[nodiscard]] bool parse_start(const char* root);

    // Element readers: true when current_item is the start tag `name` and the
    // element was read to its end tag and stored.
    [[nodiscard]] bool parse_str(const char* name, char* buf, int len);
    [[nodiscard]] bool parse_string(const char* name, std::string& out);
    [[nodiscard]] bool parse_int(const char* name, int& x);
    [[nodiscard]] bool parse_long(const char* name, long& x);
    [[nodiscard]] bool parse_ulong(const char* name, unsigned long& x);
    [[nodiscard]] bool parse_ulonglong(const char* name, unsigned long long& x);
    [[nodiscard]] bool parse_double(const char* name, double& x);
    [[nodiscard]] bool parse_bool(const char* name, bool& b);
    [[nodiscard]] bool parse_str_aux(const char* name, char* buf, int len);

    // Skips the element whose start tag was just read, nested elements included.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

private:
    template <class T, class Conv>
    bool parse_number(const char* name, T& x, Conv conv);
    bool is_empty_element(const char* name) const;
    // Reads the item after an element's content: true when it is `end_tag`.
    [[nodiscard]] bool read_end_tag(const char* end_tag);
};

// Decodes &lt; &gt; &quot; &apos; &amp; and &#N; in place.
void xml_unescape(char* text);
void xml_unescape(std::string& text);

// Substring helpers on text in memory. Literal, case-sensitive, first match wins.
[[nodiscard]] bool parse_str(const char* text, const char* start_tag, char* out, int len);
[[nodiscard]] bool parse_str(const char* text, const char* start_tag, std::string& out);
[[nodiscard]] bool parse_bool(const char* text, const char* name, bool& b);
void parse_attr(const char* attr_text, const char* name, char* out, int len);
// Appends s to the heap string p (null counts as empty); ERR_MALLOC leaves p as it was.
[[nodiscard]] int strcatdup(char*& p, const char* s);
// Copies, line by line, the element whose start tag was just read from f;
// *out gets a heap string the caller frees.
[[nodiscard]] int dup_element(FILE* f, const char* name, char** out);
