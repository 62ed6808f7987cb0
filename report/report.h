// Reads the inputs one file at a time and writes the page.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace report {

struct Input {
    std::string stderr_path;
    std::string events_path;  // empty when the slot has none
    std::string trace_path;
};

// Files named "stderr.txt" under each argument (a file is taken as it is), sorted, each
// with the slot's events file ("events.jsonl" beside it, or one level up from a folder
// named "slot") and "vbox_trace.txt" when present.
std::vector<Input> collect_inputs(const std::vector<std::string>& args, std::string& error);

struct Options {
    std::string output = "report.html";
    // Up to this many tasks, all are drawn in full after the overview; beyond it, the
    // first this many that did not succeed.
    size_t details = 100;
    bool progress = false;  // a progress line on stderr
};

// 0 on success; otherwise a message in `error`.
int write_report(const std::vector<Input>& inputs, const Options& o, std::string& error);

}  // namespace report
