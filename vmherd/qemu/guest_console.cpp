// SPDX-License-Identifier: Apache-2.0
#include "guest_console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "filesys.h"
#include "util.h"

using std::string;

namespace qemu {

namespace {
string kib(size_t bytes) {
    return bytes < 1024 ? std::to_string(bytes) + " bytes" : std::to_string(bytes / 1024) + " KiB";
}
}  // namespace

// Called before the first pass of an execution. The earlier total goes into logged_before_ while
// logged_exec_ counts only this execution, so the per-task budget shrinks across executions and
// the per-execution one does not.
void GUEST_CONSOLE::resume_at(size_t offset, size_t logged_in_task) {
    offset_ = offset;
    logged_before_ = logged_in_task;
}

// Keeps the newest tail_bytes of the text, the same cut that pass makes after each read.
void GUEST_CONSOLE::set_tail(string tail) {
    tail_ = std::move(tail);
    if (tail_.size() > bounds_.tail_bytes) tail_.erase(0, tail_.size() - bounds_.tail_bytes);
}

// Either logs one line or counts it as dropped. The byte budget is tested before the per-pass line
// limit, and each of the two puts its note into the log once per object. The notes themselves are
// not charged to the budget.
void GUEST_CONSOLE::emit(std::vector<string>& out, const string& raw) {
    string line = raw;
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    // The extra byte stands for the line's newline, so even empty lines use up budget.
    size_t cost = line.size() + 1;
    // The sizes are unsigned: without the comparison, a task already past its limit would wrap
    // round to a huge remainder. With 3.5 MiB logged earlier and the default 4 MiB, 512 KiB are
    // left, and that becomes the budget instead of the 1 MiB per execution.
    size_t task_left = bounds_.logged_per_task > logged_before_ ? bounds_.logged_per_task - logged_before_ : 0;
    size_t budget = std::min(bounds_.logged_per_execution, task_left);
    if (logged_exec_ + cost > budget) {
        drop(cost, 1);
        if (!noted_budget_) {
            noted_budget_ = true;
            out.push_back("Guest Log: [vmherd] the console has used its log budget (" +
                          kib(bounds_.logged_per_execution) + " an execution, " +
                          kib(bounds_.logged_per_task) +
                          " a task); its further lines are not logged.");
        }
        return;
    }
    if (pass_lines_ >= bounds_.lines_per_pass) {
        drop(cost, 1);
        if (!noted_pass_) {
            noted_pass_ = true;
            out.push_back("Guest Log: [vmherd] the console writes more than " +
                          std::to_string(bounds_.lines_per_pass) +
                          " lines between two reads; the rest of each such burst is not logged.");
        }
        return;
    }
    pass_lines_++;
    logged_exec_ += cost;
    out.push_back("Guest Log: " + line);
}

// Takes at most read_per_pass bytes from offset_ on, and moves offset_ only past what was
// consumed. An unfinished short line stays in the file and is read again by the next pass.
std::vector<string> GUEST_CONSOLE::pass(const string& path) {
    std::vector<string> out;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return out;
    size_t size = static_cast<size_t>(st.st_size);
    if (size < offset_) offset_ = 0;  // a new or emptied console file
    // The reset above keeps this subtraction from wrapping. The jump goes forward only while
    // behind_limit is at least read_per_pass, as in the defaults: at offset 0 and size 3 MiB,
    // reading resumes 64 KiB before the end.
    if (size - offset_ > bounds_.behind_limit) {
        // Far behind (a driver that was not running): the newest part is what matters.
        const size_t ahead = size - offset_, to = size - bounds_.read_per_pass;
        drop(to - offset_, 0);
        offset_ = to;
        skip_to_line_ = true;
        if (!noted_behind_) {
            noted_behind_ = true;
            out.push_back("Guest Log: [vmherd] the console was " + kib(ahead) +
                          " ahead of the log; all but its last " + kib(bounds_.read_per_pass) +
                          " is not logged.");
        }
    }
    size_t want = std::min(size - offset_, bounds_.read_per_pass);
    if (want == 0) return out;
    string bytes;
    {
        FILE_PTR f(fopen(path.c_str(), "rb"));
        if (!f || fseeko(f.get(), static_cast<off_t>(offset_), SEEK_SET) != 0) return out;
        bytes.resize(want);
        bytes.resize(fread(bytes.data(), 1, want, f.get()));
    }
    pass_lines_ = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t end = nl == string::npos ? bytes.size() : nl;
        // The jump may have landed inside a line. If this read holds no newline, the flag stays
        // set and the next pass goes on skipping.
        if (skip_to_line_) {
            drop(end - pos, 0);
            pos = end;
            if (nl == string::npos) break;
            pos++;
            skip_to_line_ = false;
            continue;
        }
        // With the default of 1024, a line of 2500 bytes is logged as 1024, 1024 and 452; the last
        // piece waits for its newline.
        if (end - pos > bounds_.line_bytes) {
            // A long line is logged in pieces; the reader never waits for its end.
            emit(out, bytes.substr(pos, bounds_.line_bytes));
            pos += bounds_.line_bytes;
            continue;
        }
        if (nl == string::npos) break;  // the rest of a short line comes later
        emit(out, bytes.substr(pos, end - pos));
        pos = nl + 1;
    }
    offset_ += pos;
    // Consumed bytes reach the tail even when they were skipped or over budget.
    tail_ += bytes.substr(0, pos);
    if (tail_.size() > bounds_.tail_bytes) tail_.erase(0, tail_.size() - bounds_.tail_bytes);

    if (offset_ >= bounds_.file_limit) {
        // QEMU appends, so the file can be emptied under it; what came since the read
        // is lost and counted.
        if (stat(path.c_str(), &st) == 0 && truncate(path.c_str(), 0) == 0) {
            size_t now = static_cast<size_t>(st.st_size);
            drop(now > offset_ ? now - offset_ : 0, 0);
            offset_ = 0;
        }
    }
    return out;
}

// Clears both counters, so each loss is reported once. Skipped stretches add bytes but no lines,
// which is why the line count can be 0 beside a large byte count.
string GUEST_CONSOLE::take_summary() {
    if (dropped_bytes_ == 0 && dropped_lines_ == 0) return "";
    string s = "Guest Log: [vmherd] " + std::to_string(dropped_lines_) + " lines and " +
               std::to_string(dropped_bytes_) + " bytes of console output were not logged.";
    dropped_bytes_ = dropped_lines_ = 0;
    return s;
}

}  // namespace qemu
