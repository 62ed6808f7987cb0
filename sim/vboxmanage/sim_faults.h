// SPDX-License-Identifier: Apache-2.0
// Fault injection read from $VBOX_USER_HOME/sim/faults (format in README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

struct FaultLine {
    int index = 0;          // line number, keys the use counter
    std::string verb;       // fail, hang, output, version, ...
    std::string pattern;    // for fail / hang / output
    std::string arg;        // code, seconds, text, ...
    long count = -1;        // -1: unlimited
    std::string raw;
};

class Faults {
public:
    // Reads the fault file; a missing file means no faults.
    void load();
    bool has(const std::string& verb) const;
    // Argument of the last line with this verb ("" when absent).
    std::string value(const std::string& verb) const;
    std::vector<const FaultLine*> all(const std::string& verb) const;
    // First matching line of `verb` whose count is not used up, for the command text `cmd`.
    const FaultLine* match(const std::string& verb, const std::string& cmd) const;
    // Records one use of a counted line; call with the state lock held.
    void consume(const FaultLine& f) const;

private:
    long used(const FaultLine& f) const;
    std::vector<FaultLine> lines_;
};

struct CodeInfo {
    const char* name;
    uint32_t code;
};
// Looks up a name ("VBOX_E_OBJECT_NOT_FOUND") or a number ("0x80bb0001").
bool lookup_code(const std::string& text, CodeInfo& out);
const char* code_name(uint32_t code);

}  // namespace vsim
