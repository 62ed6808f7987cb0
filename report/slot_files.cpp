// SPDX-License-Identifier: Apache-2.0
#include "slot_files.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "lines.h"

namespace report {

namespace {

// One flat JSON object: its keys with their values as text (strings unescaped).
struct Flat {
    // The transparent comparator lets find take a string_view key without building a string for
    // each lookup.
    std::map<std::string, std::string, std::less<>> v;
    std::string str(std::string_view k) const {
        auto it = v.find(k);
        return it == v.end() ? std::string() : it->second;
    }
    // The fallback covers a missing key and an empty value. Text that strtod cannot read, such as
    // null, gives 0 instead.
    double num(std::string_view k, double fallback = 0) const {
        auto it = v.find(k);
        return it == v.end() || it->second.empty() ? fallback : strtod(it->second.c_str(), nullptr);
    }
    bool has(std::string_view k) const { return v.find(k) != v.end(); }
};

// Expects `i` on the opening quote and leaves it just past the closing one. The text is appended
// to `out`, so callers pass an empty string. False means no quote at `i`, a string left open or an
// escape cut off; `out` may then hold part of the text.
bool read_string(std::string_view s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return false;
        char e = s[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                unsigned cp = static_cast<unsigned>(strtoul(std::string(s.substr(i, 4)).c_str(), nullptr, 16));
                i += 4;
                if (cp < 0x80) out += static_cast<char>(cp);
                else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                break;
            }
            // An escaped quote, backslash or slash stands for itself.
            default: out += e; break;
        }
    }
    if (i >= s.size()) return false;
    i++;
    return true;
}

// Succeeds at the closing brace and ignores what follows it on the line. On false `f` may already
// hold the pairs read so far, so the caller must drop it.
bool parse_flat(std::string_view s, Flat& f) {
    size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
    };
    ws();
    if (i >= s.size() || s[i] != '{') return false;
    i++;
    for (;;) {
        ws();
        if (i < s.size() && s[i] == '}') return true;
        std::string key, val;
        if (!read_string(s, i, key)) return false;
        ws();
        if (i >= s.size() || s[i] != ':') return false;
        i++;
        ws();
        if (i < s.size() && s[i] == '"') {
            if (!read_string(s, i, val)) return false;
        } else {
            // A bare value (number, true, false, null) is kept as its text up to the next comma or
            // brace. Nested values are not understood: in {"a":[1,2]} the value ends as "[1", the
            // next key does not begin with a quote, and the whole line is refused.
            size_t b = i;
            while (i < s.size() && s[i] != ',' && s[i] != '}') i++;
            val = std::string(s.substr(b, i - b));
            while (!val.empty() && val.back() == ' ') val.pop_back();
        }
        // A repeated key keeps its last value.
        f.v[key] = std::move(val);
        ws();
        if (i < s.size() && s[i] == ',') {
            i++;
            continue;
        }
        return i < s.size() && s[i] == '}';
    }
}

// The client's answer to an upload: a status other than 0 (or a false "ok", or an error
// text) fails it. Older files carry no status; they change nothing.
void upload_status(Task& task, Execution& e, double since, const Flat& f) {
    std::string name = f.has("name") ? f.str("name") : f.str("file");
    std::string error = f.str("error");
    bool failed = !error.empty() || f.str("ok") == "false";
    // A status of 0 does not clear a failure that the error text or "ok" has already shown. An
    // empty or null status counts as none.
    if (f.has("status") && !f.str("status").empty() && f.str("status") != "null") {
        double st = f.num("status");
        failed = failed || st != 0;
        if (st != 0 && error.empty()) error = "status " + f.str("status");
    }
    if (!failed || name.empty()) return;
    if (error.empty()) error = "failed";
    // The log may have reported this failure already, or an earlier event may have. Such a mark
    // reads "upload failed: NAME: ...", so finding ": NAME:" in it is enough to leave it as it is
    // and add no second one.
    for (Mark& m : e.marks) {
        if (m.kind == MarkKind::UploadFailed && task.text(m).find(": " + name + ":") != std::string_view::npos) return;
    }
    std::string text = "upload failed: " + name + ": " + error;
    // Newest first, so a file sent twice gets the failure on its latest upload. Marks reading
    // "uploaded: NAME" still have the kind Upload and are turned too: the client's answer outranks
    // the log's word that the file went through.
    for (auto it = e.marks.rbegin(); it != e.marks.rend(); ++it) {
        if (it->kind != MarkKind::Upload) continue;
        std::string_view shown = task.text(*it);
        // Skips the "upload: " or "uploaded: " in front, leaving the bare name to compare.
        if (shown.substr(shown.find(": ") + 2) != name) continue;
        it->kind = MarkKind::UploadFailed;
        task.set_text(*it, text);
        return;
    }
    // The log shows no upload of that name, so the failure gets a mark of its own. It goes to the
    // end of the list whatever its time, so the marks need not be in time order afterwards.
    Mark m;
    m.t = since;
    m.kind = MarkKind::UploadFailed;
    task.set_text(m, text);
    e.marks.push_back(std::move(m));
}

// A number of the file as an int: whatever it holds, never past an int's range.
int whole(double v) {
    // Converting a double outside int's range is undefined, so it is clamped first: 2e9 gives
    // 1000000000. The test is written negated so that NaN, which fails both comparisons, is caught
    // as well and gives -1000000000.
    if (!(v > -1e9 && v < 1e9)) return v > 0 ? 1000000000 : -1000000000;
    return static_cast<int>(v);
}

// Hands over the lines without their newline. A last line with no newline is still handed over,
// and a newline at the very end adds no empty line.
template <class F>
void each_line(std::string_view text, F f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        f(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

}  // namespace

// Needs the executions and durations built from the log, so it runs after build_task. Lines that
// do not parse are skipped. Events are applied in file order, so a later one that sets the ending
// replaces what the log or an earlier event said.
void apply_events(Task& task, std::string_view jsonl) {
    task.has_events = true;
    std::map<int, double> run_start;
    each_line(jsonl, [&](std::string_view l) {
        Flat f;
        if (!parse_flat(l, f)) return;
        int run = whole(f.num("run"));
        std::string ev = f.str("event");
        double t = f.num("t");
        if (ev == "start") run_start[run] = t;
        // Runs count from 1. A line without "run" gives 0 and is dropped here, as is a run the log
        // has no execution for.
        if (run < 1 || static_cast<size_t>(run) > task.execs.size()) return;
        Execution& e = task.execs[run - 1];
        // Event times are turned into seconds since the run's "start" event: a start at 100 and an
        // event at 130 give 30. Without a start seen before it, the event is placed at 0.
        double since = run_start.count(run) ? t - run_start[run] : 0;
        if (ev == "status") {
            // On the lanes' axis, which the log's stamps lay out.
            Sample s;
            // The time is capped at the execution's duration so that the sample stays out of the
            // next lane. If the runs before took 100 and this one 50, a status 55 seconds in lands
            // at 150.
            s.elapsed = task.offset(static_cast<size_t>(run - 1)) + std::min(since, e.duration);
            // -1 marks a value the event does not carry, since 0 is a real reading.
            s.fraction = f.num("fraction_done", -1);
            s.cpu = f.num("current_cpu_time", -1);
            task.samples.push_back(s);
        } else if (ev == "control") {
            Mark m;
            m.t = since;
            m.kind = MarkKind::Client;
            task.set_text(m, "client: " + f.str("text"));
            e.marks.push_back(std::move(m));
        } else if (ev.rfind("upload", 0) == 0) {
            // Reached by event names that begin with "upload", not just by that exact word.
            upload_status(task, e, since, f);
        } else if (ev == "exit") {
            // A signal decides the ending whatever the log said. Otherwise, if the run called
            // finish or exited temporarily, the ending already set stands; if it did neither, the
            // process's own status decides, with 0 as success.
            bool finish = f.str("finish_called") == "true";
            bool temporary = f.str("temporary_exit") == "true";
            if (f.has("signal")) {
                e.ending.kind = EndKind::Killed;
                e.ending.message = "killed by signal " + f.str("signal");
            } else if (!finish && !temporary) {
                int status = whole(f.num("status"));
                e.ending.kind = status ? EndKind::Finish : EndKind::Success;
                e.ending.code = status;
            }
        } else if (ev == "finish") {
            int status = whole(f.num("status"));
            e.ending.kind = status ? EndKind::Finish : EndKind::Success;
            e.ending.code = status;
        } else if (ev == "temporary_exit") {
            e.ending.kind = EndKind::Temporary;
            // An event without a reason empties the one taken from the log, and ending_key then
            // words it as no reason given.
            e.ending.reason = f.str("reason");
        }
    });
}

// Pairs names with marks by count: the first snapshot taken under a pid goes to the first
// checkpoint mark of the execution with that pid, the second to the second, and restores likewise.
// The names are appended to the marks' text, so a second call would add them twice.
void apply_trace(Task& task, std::string_view trace) {
    // Snapshot names by process, in the order the commands ran.
    std::map<int, std::vector<std::string>> taken, restored;
    int pid = 0;
    std::string os, version;
    each_line(trace, [&](std::string_view l) {
        if (l.rfind("Operating system: ", 0) == 0 && os.empty()) os = std::string(l.substr(18, 100));
        if (l.rfind("Operating system version: ", 0) == 0 && version.empty()) version = std::string(l.substr(26, 100));
        Line sl = split_line(l);
        if (sl.stamp == Stamp::Full) {
            // A fully stamped line just sets the process for the unstamped lines below it, where
            // the commands stand.
            pid = sl.pid;
            return;
        }
        size_t p = l.find(" snapshot ");
        if (l.rfind("Command: ", 0) == 0 && p != std::string_view::npos) {
            // Searching from " snapshot " on keeps a " take " earlier in the command from being
            // mistaken for the subcommand.
            size_t take = l.find(" take ", p);
            if (take != std::string_view::npos) {
                std::string_view name = l.substr(take + 6);
                while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.remove_suffix(1);
                taken[pid].emplace_back(name.substr(0, 200));
            }
            return;
        }
        if (l.rfind("Restoring snapshot '", 0) == 0) {
            std::string_view rest = l.substr(20);
            // Without a closing quote find gives npos, and the min then cuts the name at 200
            // characters.
            restored[pid].emplace_back(rest.substr(0, std::min<size_t>(rest.find('\''), 200)));
        }
    });
    // The trace's host replaces the one from the log, whereas apply_init_data fills in a host when
    // there is none.
    if (!os.empty()) task.host = host_of(os, version, "");
    for (Execution& e : task.execs) {
        size_t ti = 0, ri = 0;
        for (Mark& m : e.marks) {
            // Once the names run out, the remaining marks keep their plain text.
            if (m.kind == MarkKind::Checkpoint && ti < taken[e.pid].size()) {
                task.set_text(m, std::string(task.text(m)) + ": " + taken[e.pid][ti++]);
            } else if (m.kind == MarkKind::Restore && ri < restored[e.pid].size()) {
                task.set_text(m, std::string(task.text(m)) + ": " + restored[e.pid][ri++]);
            }
        }
    }
}

void apply_init_data(Task& task, std::string_view xml) {
    // The client's host record: the one host statement every controller's slot has.
    auto element = [&](std::string_view tag) {
        std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
        size_t hi = xml.find("<host_info>");
        if (hi == std::string_view::npos) return std::string();
        size_t b = xml.find(open, hi), end = xml.find("</host_info>", hi);
        // With no closing host_info tag `end` is npos, which is larger than any position, so a
        // file cut short after the element still gives its value. An element of the same name
        // after the record is refused.
        if (b == std::string_view::npos || b > end) return std::string();
        b += open.size();
        size_t e = xml.find(close, b);
        if (e == std::string_view::npos || e > end) return std::string();
        std::string out;
        // The cut at 200 comes before the entities are decoded, so one split by it stays as
        // written.
        std::string_view v = xml.substr(b, std::min<size_t>(e - b, 200));
        // The five entities a writer escapes; anything else is kept as written.
        static const std::pair<std::string_view, char> ENT[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        // Decoding goes once from left to right and does not look at its own result: "&amp;lt;"
        // becomes "&lt;", not "<".
        for (size_t i = 0; i < v.size();) {
            bool done = false;
            for (const auto& [k, c] : ENT) {
                if (v.substr(i, k.size()) == k) {
                    out += c;
                    i += k.size();
                    done = true;
                    break;
                }
            }
            if (!done) out += v[i++];
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    std::string name = element("os_name");
    if (task.host.empty() && !name.empty()) task.host = host_of(name, element("os_version"), "");
}

}  // namespace report
