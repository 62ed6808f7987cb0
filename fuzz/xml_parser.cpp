// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through a record parser loop that tries every reader, and
// through the substring helpers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parse.h"

namespace {

// Nested record of REC: its loop starts once REC has met <sub> and takes items up to </sub>, then
// hands the parser back to REC.
struct SUB {
    int n = 0;
    char s[64] = "";
    int parse(XML_PARSER& xp) {
        while (!xp.get_item()) {
            if (!xp.item_is_tag) continue;
            if (xp.item_matches("/sub")) return 0;
            if (xp.parse_int("n", n)) continue;
            if (xp.parse_str("s", s, sizeof s)) continue;
            xp.skip_unexpected(xp.current_item, false, "SUB::parse");
        }
        // The input ended before </sub>; REC gives up as well.
        return -112;
    }
};

// Has a member for each reader; tiny and str run the same string reader against a 4 byte and a 256
// byte buffer.
struct REC {
    int i = 0;
    long l = 0;
    unsigned long ul = 0;
    unsigned long long ull = 0;
    double d = 0;
    bool b = false;
    char str[256] = "";
    char tiny[4] = "";
    std::string big;
    SUB sub;
    char attr[64];

    int parse(XML_PARSER& xp) {
        while (!xp.get_item(attr, sizeof attr)) {
            if (!xp.item_is_tag) continue;
            if (xp.item_matches("/rec")) return 0;
            if (xp.parse_int("i", i)) continue;
            if (xp.parse_long("l", l)) continue;
            if (xp.parse_ulong("ul", ul)) continue;
            if (xp.parse_ulonglong("ull", ull)) continue;
            if (xp.parse_double("d", d)) continue;
            if (xp.parse_bool("b", b)) continue;
            if (xp.parse_str("str", str, sizeof str)) continue;
            if (xp.parse_str("tiny", tiny, sizeof tiny)) continue;
            if (xp.parse_string("big", big)) continue;
            if (xp.item_matches("sub")) {
                if (sub.parse(xp)) return -112;
                continue;
            }
            // Much smaller than attr, so a name can be longer than its destination.
            char venue[16];
            parse_attr(attr, "name", venue, sizeof venue);
            xp.skip_unexpected(xp.current_item, false, "REC::parse");
        }
        return -112;
    }
};

// The caller closes the file, which also deletes it. Without the rewind, reading would start at
// the end of the data.
FILE* open_bytes(const uint8_t* data, size_t size) {
    FILE* f = std::tmpfile();
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        FILE* f = open_bytes(data, size);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        // Whatever the root, run the loop over the rest as well.
        (void)xp.parse_start("rec");
        REC r;
        (void)r.parse(xp);
        std::fclose(f);
    }
    {
        // A fresh file, since the record loop has used up and closed the first one.
        FILE* f = open_bytes(data, size);
        char* out = nullptr;
        if (dup_element(f, "rec", &out) == 0) std::free(out);
        std::fclose(f);
    }
    // The helpers below take C strings and so stop at the first NUL, while the file passes above
    // get every byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    char buf[64];
    std::string s;
    bool b;
    (void)parse_str(text.c_str(), "<str>", buf, sizeof buf);
    (void)parse_str(text.c_str(), "<str>", s);
    (void)parse_bool(text.c_str(), "b", b);
    parse_attr(text.c_str(), "name", buf, sizeof buf);
    // Unescaping works in place and needs a writable buffer. The + 1 keeps the terminator, so an
    // empty input still gives one byte.
    std::vector<char> copy(text.c_str(), text.c_str() + text.size() + 1);
    xml_unescape(copy.data());
    return 0;
}
