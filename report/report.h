// SPDX-License-Identifier: Apache-2.0
// Reads the inputs one file at a time and writes the page.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "task.h"

namespace report {

struct Input {
    std::string stderr_path;
    std::string events_path;  // empty when the slot has none
    std::string trace_path;
    std::string init_path;  // the client's "init_data.xml" beside it
};

// Files named "stderr.txt" under each argument (a file is taken as it is), sorted, each
// with the slot's events file ("events.jsonl" beside it, or one level up from a folder
// named "slot"), "vbox_trace.txt" and "init_data.xml" when present.
std::vector<Input> collect_inputs(const std::vector<std::string>& args, std::string& error);

// Reads one input's files into `t`; false (errno set) when its "stderr.txt" cannot be read.
// `text` keeps the log after; `side` is scratch; both are reused from call to call.
bool load_task(const Input& in, Task& t, std::string& text, std::string& side, TaskBuffers* spare = nullptr);

struct Options {
    std::string output = "report.html";
    // Up to this many tasks, all are drawn in full after the overview; beyond it, the
    // first this many that did not succeed.
    size_t details = 100;
    bool progress = false;  // a progress line on stderr
    // Files are read on this many threads (0: one per core this process may use); the
    // page is the same for any number.
    unsigned threads = 0;
};

// 0 on success; otherwise a message in `error`.
int write_report(const std::vector<Input>& inputs, const Options& o, std::string& error);

}  // namespace report
