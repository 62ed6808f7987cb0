// SPDX-License-Identifier: Apache-2.0
// The report's HTML: one self-contained page (inline CSS and SVG, no script).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "task.h"

namespace report {

// Appends `s` as HTML text: markup characters escaped, bytes that are not valid UTF-8
// and control characters replaced, so any input yields a valid page.
void put_text(std::string& out, std::string_view s);

// Lines not understood, grouped by their shape (numbers and hex folded), so that the
// overview stays small however many files it reads.
std::string line_shape(std::string_view message);

struct TaskRow {
    size_t id = 0;
    std::string path;
    Ending ending;
    std::vector<Note> notes;
    size_t execs = 0;
    size_t unknown = 0;
    bool detailed = false;
};

class Overview {
public:
    void add(const Task& t, size_t id, bool detailed);
    void add_unknown_shape(std::string shape);
    size_t tasks() const { return rows_.size(); }
    void write(std::string& out) const;

private:
    std::vector<TaskRow> rows_;
    std::map<std::string, size_t> endings_;
    std::map<std::string, EndKind> ending_kinds_;
    std::map<Note, std::vector<size_t>> notes_;
    std::map<std::string, size_t> hypervisors_, hosts_;
    std::map<std::string, size_t> unknown_;
    size_t unknown_total_ = 0, unknown_dropped_ = 0;
};

void page_begin(std::string& out, std::string_view title);
void page_end(std::string& out);
// One task in full: summary, timeline, progress chart, executions, lines not understood, log.
void write_task(std::string& out, const Task& t, size_t id, std::string_view text);

}  // namespace report
