// SPDX-License-Identifier: Apache-2.0
#include "sim_faults.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>

#include "sim_common.h"

namespace vsim {

// Reads a list of scripted faults and decides which of them applies to a command. load() turns the
// text file into FaultLine entries, match() picks one by verb and wildcard pattern, and consume()
// records that it was used. Use counts live in a second file, so they carry over between
// processes; match() itself changes nothing, and a caller that acts on a counted line has to call
// consume(). The table below ties error names to numbers in both directions.
static const CodeInfo kCodes[] = {
    {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001},
    {"VBOX_E_INVALID_VM_STATE", 0x80bb0002},
    {"VBOX_E_VM_ERROR", 0x80bb0003},
    {"VBOX_E_FILE_ERROR", 0x80bb0004},
    {"VBOX_E_IPRT_ERROR", 0x80bb0005},
    {"VBOX_E_PDM_ERROR", 0x80bb0006},
    {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007},
    {"VBOX_E_HOST_ERROR", 0x80bb0008},
    {"VBOX_E_NOT_SUPPORTED", 0x80bb0009},
    {"VBOX_E_XML_ERROR", 0x80bb000a},
    {"VBOX_E_INVALID_SESSION_STATE", 0x80bb000b},
    {"VBOX_E_OBJECT_IN_USE", 0x80bb000c},
    {"NS_ERROR_FAILURE", 0x80004005},
    {"NS_ERROR_INVALID_ARG", 0x80070057},
    {"E_ACCESSDENIED", 0x80070005},
    {"CO_E_SERVER_EXEC_FAILURE", 0x80080005},
    {"RPC_S_SERVER_UNAVAILABLE", 0x800706ba},
};

bool lookup_code(const std::string& text, CodeInfo& out) {
    for (const auto& c : kCodes) {
        if (text == c.name) {
            out = c;
            return true;
        }
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str() + 2, &end, 16);
        if (end && *end == '\0' && v <= 0xFFFFFFFFUL) {
            // A number missing from the table is still accepted and keeps its value, but gets the
            // general failure name from code_name(). Values beyond 32 bits are refused, and then
            // out is not changed.
            out.code = static_cast<uint32_t>(v);
            out.name = code_name(out.code);
            return true;
        }
    }
    return false;
}

const char* code_name(uint32_t code) {
    for (const auto& c : kCodes)
        if (c.code == code) return c.name;
    return "NS_ERROR_FAILURE";
}

static bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void Faults::load() {
    // Pointers handed out earlier by all() and match() point into this list, so they must not be
    // used after a reload.
    lines_.clear();
    std::string text;
    if (!read_text(sim_dir() + "/faults", text)) return;
    int n = 0;
    for (const auto& line : split_lines(text)) {
        // Counted before comments and blank lines are skipped, so that the index is the true line
        // number, which the use counter is keyed by.
        n++;
        std::string verb, rest;
        split_word(line, verb, rest);
        if (verb.empty() || verb[0] == '#') continue;
        FaultLine f;
        f.index = n;
        f.verb = verb;
        f.raw = line;
        if (verb == "fail") {
            std::string code, r2;
            split_word(rest, code, r2);
            f.arg = code;
            std::string maybe, r3;
            split_word(r2, maybe, r3);
            // The number is optional. "fail NS_ERROR_FAILURE 2 start*" gives count 2 and pattern
            // "start*"; without the 2 the count stays -1, unlimited, and everything after the code
            // is the pattern.
            if (all_digits(maybe)) {
                f.count = atol(maybe.c_str());
                f.pattern = r3;
            } else {
                f.pattern = r2;
            }
        } else if (verb == "hang") {
            std::string maybe, r2;
            split_word(rest, maybe, r2);
            // Here a leading number is a duration, not a use count; without one the hang gets 3600
            // and the whole rest is the pattern.
            if (all_digits(maybe)) {
                f.arg = maybe;
                f.pattern = r2;
            } else {
                f.arg = "3600";
                f.pattern = rest;
            }
        } else if (verb == "output") {
            size_t p = rest.find(" => ");
            // The first arrow separates pattern from text, so the pattern cannot contain one. A
            // line without it is dropped. The text is unescaped so that one line can describe
            // output of several lines.
            if (p == std::string::npos) continue;
            f.pattern = rest.substr(0, p);
            f.arg = unescape(rest.substr(p + 4));
        } else {
            f.arg = rest;
        }
        lines_.push_back(f);
    }
}

bool Faults::has(const std::string& verb) const {
    for (const auto& f : lines_)
        if (f.verb == verb) return true;
    return false;
}

std::string Faults::value(const std::string& verb) const {
    std::string v;
    for (const auto& f : lines_)
        if (f.verb == verb) v = f.arg;
    return v;
}

std::vector<const FaultLine*> Faults::all(const std::string& verb) const {
    std::vector<const FaultLine*> out;
    for (const auto& f : lines_)
        if (f.verb == verb) out.push_back(&f);
    return out;
}

// "INDEX USES RAW" lines; a line counts only while the fault line is unchanged.
static bool counts_for(const FaultLine& f, const std::string& index, const std::string& rest) {
    return atoi(index.c_str()) == f.index && unescape(rest.substr(rest.find(' ') + 1)) == f.raw;
}

long Faults::used(const FaultLine& f) const {
    for (const auto& [w, rest] : read_word_lines(sim_dir() + "/faults.used"))
        if (counts_for(f, w, rest)) return atol(rest.c_str());
    return 0;
}

const FaultLine* Faults::match(const std::string& verb, const std::string& cmd) const {
    for (const auto& f : lines_) {
        if (f.verb != verb || fnmatch(f.pattern.c_str(), cmd.c_str(), 0) != 0) continue;
        // A used-up line is passed over, so a later line with the same verb can take its place. A
        // count of 0 therefore never matches.
        if (f.count >= 0 && used(f) >= f.count) continue;
        return &f;
    }
    return nullptr;
}

void Faults::consume(const FaultLine& f) const {
    if (f.count < 0) return;
    std::string path = sim_dir() + "/faults.used", text, out;
    read_text(path, text);
    long n = 0;
    bool counted = false;
    for (const auto& line : split_lines(text)) {
        std::string w, rest;
        split_word(line, w, rest);
        // Lines of other indexes are copied unchanged, while those of this index are dropped,
        // stale ones included, and replaced by a single new line below. An edited fault line thus
        // starts again at 1. Because this reads, changes and rewrites the file, two processes
        // doing it at once could lose a use.
        if (atoi(w.c_str()) != f.index) {
            out += line + "\n";
        } else if (!counted && counts_for(f, w, rest)) {
            n = atol(rest.c_str());
            counted = true;
        }
    }
    out += std::to_string(f.index) + " " + std::to_string(n + 1) + " " + escape(f.raw) + "\n";
    write_text_atomic(path, out);
}

}  // namespace vsim
