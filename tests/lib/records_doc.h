// SPDX-License-Identifier: Apache-2.0
// A parser over an in-memory document, for record tests.
#pragma once

#include <cstdio>
#include <string>

#include "parse.h"

struct XmlDoc {
    std::string text;
    FILE* f;
    MIOFILE mf;
    XML_PARSER xp;

    explicit XmlDoc(std::string t) : text(std::move(t)), f(nullptr), xp(&mf) {
        if (text.empty()) text = " ";
        f = fmemopen(text.data(), text.size(), "r");
        mf.init_file(f);
    }
    ~XmlDoc() {
        if (f) fclose(f);
    }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    // Reads the record's start tag, as the enclosing parser would have.
    bool enter(const char* tag) { return !xp.get_item() && xp.item_matches(tag); }
};

// Runs `write` into a memory stream and returns what it wrote.
template <class F>
std::string capture(F write) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    MIOFILE mf;
    mf.init_file(f);
    write(mf);
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}
