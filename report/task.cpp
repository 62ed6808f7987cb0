// SPDX-License-Identifier: Apache-2.0
#include "task.h"

#include <cstdio>
#include <cstdlib>

#include "error_numbers.h"
#include "exit_codes.h"
#include "lines.h"

namespace report {

namespace {

// Longest text one mark may hold in the pool; set_text cuts to it and append_text stops at it.
constexpr size_t MAX_MARK_TEXT = 2000;

// strtod needs a terminated string, which a view does not promise, hence the short copy.
double to_double(std::string_view s) {
    std::string t(s.substr(0, 40));
    return strtod(t.c_str(), nullptr);
}

// States not listed here become Other; set_band keeps their wording beside the band, so it is not
// lost.
Band band_of(std::string_view state) {
    if (state == "running") return Band::Running;
    if (state == "paused") return Band::Paused;
    if (state == "saved") return Band::Saved;
    if (state == "poweroff" || state == "aborted" || state == "powered off") return Band::PoweredOff;
    if (state == "starting" || state == "restoring") return Band::Starting;
    return Band::Other;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

const char* band_name(Band b) {
    switch (b) {
        case Band::Starting: return "starting";
        case Band::Running: return "running";
        case Band::Paused: return "paused";
        case Band::Saved: return "saved";
        case Band::PoweredOff: return "powered-off";
        case Band::Other: break;
    }
    return "other";
}

const char* mark_name(MarkKind k) {
    switch (k) {
        case MarkKind::Checkpoint: return "checkpoint";
        case MarkKind::Restore: return "restore";
        case MarkKind::Throttle: return "throttle";
        case MarkKind::Network: return "network";
        case MarkKind::Trickle: return "trickle";
        case MarkKind::Upload: return "upload";
        case MarkKind::UploadFailed: return "upload-failed";
        case MarkKind::Guest: return "guest";
        case MarkKind::Failure: return "failure";
        case MarkKind::Note: return "note";
        case MarkKind::GuestFile: return "guest-file";
        case MarkKind::Client: break;
    }
    return "client";
}

std::string code_name(int code) { return finish_code_name(code); }

// The ending's message is left out, so endings that differ just in their message share one key.
// For Finish the number and its name are both in the key.
std::string ending_key(const Ending& e) {
    switch (e.kind) {
        case EndKind::Success: return "success";
        case EndKind::Finish: return "finish " + std::to_string(e.code) + " (" + code_name(e.code) + ")";
        case EndKind::Temporary:
            return "temporary exit: " + (e.reason.empty() ? std::string("no reason given (quit or client gone)") : e.reason);
        case EndKind::Killed: return "ended without a final line (killed or crashed)";
        case EndKind::CutShort: break;
    }
    return "no ending (file cut short or still running)";
}

// The last execution decides how the task ended. The reference points into `execs`, or to a shared
// empty ending when there are none, so it must not be kept across a change of `execs`.
const Ending& Task::ending() const {
    static const Ending none;
    return execs.empty() ? none : execs.back().ending;
}

// Notes come in the order they were first seen over the executions, without repeats.
std::vector<Note> Task::notes() const {
    std::vector<Note> out;
    for (const Execution& e : execs) {
        for (Note n : e.notes) {
            bool seen = false;
            for (Note o : out) seen = seen || o == n;
            if (!seen) out.push_back(n);
        }
    }
    return out;
}

// `notes` and `note_sources` run in parallel, the same index in both. The first execution that has
// the note wins; the pointer is into that execution and null means no execution has it.
const NoteSource* Task::note_source(Note n) const {
    for (const Execution& e : execs) {
        for (size_t i = 0; i < e.notes.size() && i < e.note_sources.size(); i++) {
            if (e.notes[i] == n) return &e.note_sources[i];
        }
    }
    return nullptr;
}

// A mark keeps an offset and a length into the pool rather than a view, so the pool may move in
// memory as it grows.
void Task::set_text(Mark& m, std::string_view s) {
    s = s.substr(0, MAX_MARK_TEXT);
    // The mark's text is the pool's tail: grow it in place.
    if (m.text_len && m.text_at + m.text_len == pool.size() && s.substr(0, m.text_len) == text(m)) {
        // Just the new part is added. If the mark's text "ab" sits at 8 in a pool of 10 bytes,
        // setting "abcd" appends "cd" and leaves the offset at 8.
        pool.append(s.substr(m.text_len));
    } else {
        // The new text goes to the end and the old bytes stay behind unused, so the offsets of
        // other marks remain right.
        m.text_at = static_cast<unsigned>(pool.size());
        pool.append(s);
    }
    m.text_len = static_cast<unsigned>(s.size());
}

void Task::append_text(Mark& m, std::string_view more) {
    // This check also keeps the subtraction below from wrapping: at most 1999 characters and a
    // newline make 2000, which leaves room for 0 more.
    if (m.text_len >= MAX_MARK_TEXT) return;
    std::string s(text(m));
    if (!s.empty()) s += '\n';
    s.append(more.substr(0, MAX_MARK_TEXT - s.size()));
    set_text(m, s);
}

// Executions are laid end to end on one axis. With durations 10, 20 and 5, offset(2) is 30; an
// index at or past the end gives the total, 35.
double Task::offset(size_t i) const {
    double o = 0;
    for (size_t k = 0; k < i && k < execs.size(); k++) o += execs[k].duration;
    return o;
}

// Samples may lie beyond the end of the last execution, so they count too. The floor of 1 gives a
// task with no executions or no elapsed time a length other than zero.
double Task::span() const {
    double s = offset(execs.size());
    for (const Sample& p : samples) s = std::max(s, p.elapsed);
    return std::max(s, 1.0);
}

// `bytes` is the size of the log and serves just to reserve memory: 6000 bytes reserve 100 line
// classes and 3000 bytes of text. A wrong guess costs speed, not correctness.
TaskBuilder::TaskBuilder(std::string path, TaskBuffers* spare, size_t bytes) {
    task_.path = std::move(path);
    if (spare) {
        task_.pool.swap(spare->pool);
        task_.line_class.swap(spare->line_class);
        // The swapped-in buffers still hold the task before. Clearing drops that content but keeps
        // the capacity, which is the point of the spare.
        task_.pool.clear();
        task_.line_class.clear();
    }
    // About a line per 60 bytes, and a mark's text for most of them.
    task_.line_class.reserve(bytes / 60);
    task_.pool.reserve(bytes / 2);
}

// Hands the task's buffers back for the next build and frees what was held here before. Marks
// still point into the pool, so their text must not be read from the task afterwards.
void TaskBuffers::take_back(Task& t) {
    pool.swap(t.pool);
    line_class.swap(t.line_class);
    std::string().swap(t.pool);
    std::vector<unsigned char>().swap(t.line_class);
}

// Fixes the duration, the end of the last band and, when no final line was seen, the ending.
// `followed` says that another execution comes after this one. It then resets the per-execution
// state, so it must run before the next execution is added.
void TaskBuilder::close_exec(bool followed) {
    if (task_.execs.empty()) return;
    Execution& e = task_.execs.back();
    // When a new execution opens, now_ is already the time of its first line, so this one lasts up
    // to there: a start at 100 and a next start at 160 give 60, even if its own last line came at
    // 130.
    e.duration = now_ - e.start;
    // A clock set back during the run would give a negative length.
    if (e.duration < 0) e.duration = 0;
    if (!e.bands.empty()) e.bands.back().t1 = e.duration;
    if (!finished_) {
        // A known reason or a stopped machine means the run left on purpose, to be resumed.
        // Without either it was killed if another run follows; if none does, the log may simply
        // end there.
        if (!temp_reason_.empty() || stop_cue_) {
            e.ending.kind = EndKind::Temporary;
            e.ending.reason = temp_reason_;
        } else {
            e.ending.kind = followed ? EndKind::Killed : EndKind::CutShort;
        }
        // A recorded temporary exit has already set the line of its ending, and that one is kept.
        if (e.ending.line == 0) e.ending.line = e.last_line;
    }
    // Running total of the durations, equal to what Task::offset gives for the next execution.
    elapsed_before_ += e.duration;
    started_ = finished_ = stopping_save_ = stop_cue_ = false;
    temp_reason_.clear();
    open_note_ = NONE;
}

// Finds the execution a line belongs to, opening one if needed. A start line opens one when the
// current execution has already had its start or has another pid. Other lines do so when both pids
// are known and differ; pid 0 means the line names none and stays with the current execution.
Execution& TaskBuilder::exec_for(int pid, bool start_line) {
    bool fresh = task_.execs.empty();
    if (!fresh) {
        const Execution& cur = task_.execs.back();
        if (start_line && (started_ || cur.pid != pid)) fresh = true;
        if (!start_line && pid && cur.pid && cur.pid != pid) fresh = true;
    }
    if (fresh) {
        // now_ and execs.back() must still describe the old execution's end here, so this comes
        // before the push. With no execution yet it does nothing.
        close_exec(true);
        Execution e;
        e.pid = pid;
        e.start = now_;
        e.first_line = lineno_;
        // An execution begins with one band, and set_band relies on the list not being empty.
        e.bands.push_back(Span{0, 0, Band::Starting, "starting"});
        task_.execs.push_back(std::move(e));
    }
    // Must come after close_exec, which clears the flag.
    if (start_line) started_ = true;
    Execution& e = task_.execs.back();
    // An execution opened by a line without a pid takes the first pid that turns up.
    if (!e.pid) e.pid = pid;
    return e;
}

// Keeps the bands adjoining: the current one is ended where the new one begins. The last band gets
// its end in close_exec.
void TaskBuilder::set_band(Execution& e, double t, Band b, std::string_view state) {
    Span& cur = e.bands.back();
    if (cur.band == b && cur.state == state) return;
    // A change at the moment the band began, or before it, renames the band instead of leaving one
    // of no width: running at 5 and then paused at 5 gives a single paused band from 5.
    if (t <= cur.t0) {
        cur.band = b;
        cur.state = std::string(state);
        return;
    }
    cur.t1 = t;
    e.bands.push_back(Span{t, t, b, std::string(state)});
}

// The returned reference lasts until the next mark is added, since the vector may move.
Mark& TaskBuilder::mark(Execution& e, double t, MarkKind k, std::string_view text) {
    Mark m;
    m.t = t;
    m.kind = k;
    task_.set_text(m, text);
    m.line = lineno_;
    // Lines count from 1 and the classes from 0. The flag is added to the class already there, so
    // a case that assigns `cls` has to do so before it calls mark or note, or the anchor is lost.
    task_.line_class[lineno_ - 1] |= LC_ANCHOR;
    e.marks.push_back(std::move(m));
    return e.marks.back();
}

// Records a note once per execution, with the text and line where it first appeared. The two lists
// are pushed together to stay in step, as Task::note_source needs.
void TaskBuilder::note(Execution& e, Note n, std::string_view text) {
    if (n == Note::None) return;
    for (Note o : e.notes) {
        if (o == n) return;
    }
    // The job file was read and refused: the refusal says why, not "unreadable".
    if (n == Note::JobFileUnreadable) {
        for (Note o : e.notes) {
            if (o == Note::JobFileRefused) return;
        }
    }
    e.notes.push_back(n);
    e.note_sources.push_back(NoteSource{std::string(text.substr(0, 500)), lineno_});
    task_.line_class[lineno_ - 1] |= LC_ANCHOR;
    // A note with a reason makes the execution count as a temporary exit if no final line follows,
    // because close_exec looks at temp_reason_.
    if (const char* r = note_info(n).reason) temp_reason_ = r;
}

void TaskBuilder::killed_in_ending() {
    // The execution before decided this ending and was stopped before its last word.
    if (task_.execs.size() < 2) return;
    Ending& prev = task_.execs[task_.execs.size() - 2].ending;
    // A final line in the log outranks the guess, so such an ending is left alone.
    if (prev.kind == EndKind::Success || prev.kind == EndKind::Finish) return;
    prev.kind = EndKind::Killed;
    prev.message = "ended while carrying out its decided ending";
}

void TaskBuilder::message(Execution& e, double t, const Match& m, std::string_view text) {
    // This reference stays good through the call because line_class grows in line() alone.
    unsigned char& cls = task_.line_class[lineno_ - 1];
    // A stamped message ends the block of output or the note before it. The cases that open a new
    // one set these again.
    ctx_ = Context::None;
    open_note_ = NONE;
    const Recogniser& r = *m.rec;
    // A capture the pattern did not fill reads as empty text.
    auto arg = [&](int i) { return i < m.nargs ? m.args[i] : std::string_view(); };
    switch (r.kind) {
        case Kind::Info: break;
        case Kind::Start: cls = LC_START; break;
        case Kind::Finish: {
            // Tells close_exec that the ending is settled and must not be worked out again.
            finished_ = true;
            int code = atoi(std::string(arg(0).substr(0, 12)).c_str());
            e.ending.kind = code == 0 ? EndKind::Success : EndKind::Finish;
            e.ending.code = code;
            e.ending.line = lineno_;
            cls = LC_ENDING | LC_ANCHOR;
            break;
        }
        case Kind::Detected:
            if (arg(0).find("(Version:") != std::string_view::npos && task_.hypervisor.empty()) {
                task_.hypervisor = std::string(arg(0).substr(0, 200));
            } else if (arg(0).substr(0, 6) == "Host (" && arg(0).back() == ')' && os_name_.empty()) {
                // Takes what stands between "Host (" and the last bracket: 6 characters before and
                // 1 after, hence size minus 7. The two checks on the text mean the size is at
                // least 7, so this cannot wrap.
                os_name_ = std::string(arg(0).substr(6, std::min<size_t>(arg(0).size() - 7, 100)));
            }
            break;
        case Kind::StartingVm: set_band(e, t, Band::Starting, "starting"); break;
        case Kind::StartedVm: break;
        case Kind::StateChange: set_band(e, t, band_of(arg(1)), arg(1).substr(0, 40)); break;
        case Kind::StateIs: set_band(e, t, band_of(arg(0)), arg(0).substr(0, 40)); break;
        // Remembered until the Stopped line, which says nothing of how the machine was stopped:
        // saved after this line, powered off if a PoweringOff line came in between.
        case Kind::Stopping: stopping_save_ = true; break;
        case Kind::PoweringOff: stopping_save_ = false; break;
        case Kind::Stopped:
            set_band(e, t, stopping_save_ ? Band::Saved : Band::PoweredOff,
                     stopping_save_ ? "saved" : "poweroff");
            // With no final line after it, a stopped machine makes close_exec choose a temporary
            // exit.
            stop_cue_ = true;
            break;
        case Kind::Checkpoint: mark(e, t, MarkKind::Checkpoint, "checkpoint started"); break;
        case Kind::CheckpointDone:
            // The latest checkpoint is the one that finished. One that did not keeps the text
            // "checkpoint started".
            for (auto it = e.marks.rbegin(); it != e.marks.rend(); ++it) {
                if (it->kind == MarkKind::Checkpoint) {
                    task_.set_text(*it, "checkpoint");
                    break;
                }
            }
            break;
        case Kind::Restore: mark(e, t, MarkKind::Restore, "restore from snapshot"); break;
        case Kind::RestoreDone: break;
        case Kind::CpuThrottle:
            mark(e, t, MarkKind::Throttle, "CPU throttle " + std::string(arg(0)) + "%");
            break;
        case Kind::NetThrottle:
            // A line with a number, say 512, reads "network throttle 512KB"; one without a number
            // is shown as 1024GB.
            mark(e, t, MarkKind::Throttle,
                 "network throttle " + std::string(m.nargs ? arg(0) : "1024GB") +
                     (m.nargs ? "KB" : ""));
            break;
        case Kind::NetOn: mark(e, t, MarkKind::Network, "network on"); break;
        case Kind::NetOff: mark(e, t, MarkKind::Network, "network off"); break;
        case Kind::Trickle:
            mark(e, t, MarkKind::Trickle,
                 m.nargs ? "trickle: " + std::string(arg(0)) : std::string("periodic trickle"));
            break;
        case Kind::Upload: mark(e, t, MarkKind::Upload, "upload: " + std::string(arg(0))); break;
        case Kind::Uploaded:
            // Several may be on their way: the one of that name.
            for (auto it = e.marks.rbegin(); it != e.marks.rend(); ++it) {
                // The whole text is compared, so marks already changed to "uploaded: " are passed
                // over and a second upload of the same name settles its own mark. The kind stays
                // Upload.
                if (it->kind == MarkKind::Upload && task_.text(*it) == "upload: " + std::string(arg(0))) {
                    task_.set_text(*it, "uploaded: " + std::string(arg(0)));
                    break;
                }
            }
            break;
        case Kind::UploadFailed:
            cls = LC_FAILURE;
            // The runtime's refusal names no file: it is the one being reported.
            if (m.nargs >= 2) {
                upload_failed(e, t, arg(0), arg(1));
            } else {
                upload_failed(e, t, "", arg(0));
            }
            note(e, r.note, text);
            break;
        case Kind::Guest:
            cls = LC_GUEST;
            mark(e, t, MarkKind::Guest, arg(0));
            break;
        case Kind::Completion:
            mark(e, t, MarkKind::GuestFile, "completion file");
            // A completion file outranks a reason for a temporary exit seen earlier in this
            // execution.
            temp_reason_.clear();
            break;
        case Kind::CompletionMessage:
            // The message joins the file's mark while that is still the latest one; otherwise it
            // is kept just as the ending's message.
            if (!e.marks.empty() && e.marks.back().kind == MarkKind::GuestFile) {
                task_.set_text(e.marks.back(), std::string(task_.text(e.marks.back())) + ": " + std::string(arg(0)));
            }
            e.ending.message = std::string(arg(0).substr(0, MAX_MARK_TEXT));
            break;
        case Kind::TempExitFile:
            mark(e, t, MarkKind::GuestFile, "temporary exit file");
            // Stands until a TempExitMessage line gives the guest's own words.
            temp_reason_ = "asked for by the guest";
            break;
        case Kind::TempExitMessage:
            if (!e.marks.empty() && e.marks.back().kind == MarkKind::GuestFile) {
                task_.set_text(e.marks.back(), std::string(task_.text(e.marks.back())) + ": " + std::string(arg(0)));
            }
            temp_reason_ = std::string(arg(0).substr(0, 300));
            break;
        case Kind::StatusElapsed: break;
        case Kind::StatusCpu: {
            // On the lanes' axis: the reported elapsed time runs on the job's clock.
            Sample s;
            // `t` counts from the start of this execution, so the earlier durations are added: 100
            // seconds before and 20 into this one give 120.
            s.elapsed = elapsed_before_ + t;
            s.cpu = to_double(arg(0));
            task_.samples.push_back(s);
                    break;
        }
        case Kind::PastDuration:
            // Counts as the final line, although the log has no finish line here, then goes on
            // below to be marked as a failure as well.
            finished_ = true;
            e.ending.kind = EndKind::Finish;
            e.ending.code = EXIT_TIME_LIMIT_EXCEEDED;
            e.ending.line = lineno_;
            [[fallthrough]];
        case Kind::Failure:
        case Kind::NoteLine:
            cls = r.kind == Kind::NoteLine ? LC_NOTE : LC_FAILURE;
            mark(e, t, r.kind == Kind::NoteLine ? MarkKind::Note : MarkKind::Failure, text);
            note(e, r.note, text);
            // The cause is the first failure that qualifies and is not replaced, while the
            // ending's message follows the latest failure. A line qualifies if it begins with
            // "ERROR:", or if it carries a note and does not begin with "WARNING:".
            if (r.kind != Kind::NoteLine && e.cause.line == 0 &&
                (text.rfind("ERROR:", 0) == 0 || (r.note != Note::None && text.rfind("WARNING:", 0) != 0))) {
                e.cause = NoteSource{std::string(text.substr(0, 500)), lineno_};
            }
            if (r.kind != Kind::NoteLine) e.ending.message = std::string(text.substr(0, 500));
            if (r.kind == Kind::NoteLine) {
                // A note written as one message may go on over lines of its own.
                ctx_ = Context::Note;
                open_note_ = e.marks.size() - 1;
            }
            break;
        case Kind::NoteBlock:
            ctx_ = Context::Note;
            cls = LC_NOTE;
            // The block's header has no text of its own. The lines below it are added by
            // continuation, and append_text puts no newline in front of the first.
            mark(e, t, MarkKind::Note, "");
            // An index rather than a pointer, since the marks may move when more are added.
            open_note_ = e.marks.size() - 1;
            break;
        case Kind::CommandError:
            // The unstamped lines that follow are the command's output, so continuation does not
            // count them as unknown.
            ctx_ = Context::Output;
            cls = LC_FAILURE;
            mark(e, t, MarkKind::Failure, text);
            note(e, r.note, text);
            if (e.cause.line == 0) e.cause = NoteSource{std::string(text.substr(0, 500)), lineno_};
            e.ending.message = std::string(text.substr(0, 500));
            break;
        case Kind::RecordedFinish: {
            // The ending was decided by the run before and is read back from a record after a
            // restart, so that run is marked as killed and this one carries the ending.
            killed_in_ending();
            finished_ = true;
            int code = atoi(std::string(arg(0).substr(0, 12)).c_str());
            e.ending.kind = code == 0 ? EndKind::Success : EndKind::Finish;
            e.ending.code = code;
            e.ending.message = std::string(text.substr(0, 500));
            e.ending.line = lineno_;
            cls = LC_ENDING | LC_ANCHOR;
            break;
        }
        case Kind::RecordedTemporary: {
            // The reason is in the record, not the log: the killed execution before may show it.
            std::string reason = "decided before the restart";
            if (task_.execs.size() > 1) {
                const Ending& prev = task_.execs[task_.execs.size() - 2].ending;
                if (prev.kind == EndKind::Temporary && !prev.reason.empty()) reason = prev.reason;
            }
            // Has to come after the check above: it changes the earlier ending's kind to Killed,
            // and its reason would then no longer be picked up.
            killed_in_ending();
            // close_exec turns this into a temporary ending; the line set below is kept there.
            temp_reason_ = reason;
            e.ending.message = std::string(text.substr(0, 500));
            e.ending.line = lineno_;
            cls = LC_ENDING | LC_ANCHOR;
            break;
        }
        case Kind::DumpHeader:
        case Kind::ExitCode: break;
    }
}

// Handles a line without a stamp, which belongs to the message above it. It goes to the current
// execution; if the log begins with such a line, exec_for opens one.
void TaskBuilder::continuation(std::string_view text) {
    unsigned char& cls = task_.line_class[lineno_ - 1];
    std::string_view body = trim(text);
    Execution& e = exec_for(0, false);
    e.last_line = lineno_;
    // Known lines are tried before the context, so a telling line inside a dump or a command's
    // output is still noticed.
    Match m = recognise(Table::Continuation, body);
    if (m.rec) {
        if (m.rec->kind == Kind::DumpHeader) {
            ctx_ = Context::Dump;
            cls = LC_OUTPUT;
            return;
        }
        if (m.rec->kind == Kind::ExitCode) {
            cls = LC_FAILURE | LC_ANCHOR;
            mark(e, now_ - e.start, MarkKind::Failure, body);
            return;
        }
        if (m.rec->kind == Kind::Info) return;
        cls = LC_NOTE;
        note(e, m.rec->note, body);
        // Within an open note the line joins that note's mark; on its own it gets a new one.
        if (open_note_ != NONE) {
            task_.append_text(e.marks[open_note_], body);
            if (e.ending.message.empty() || m.rec->note != Note::None) {
                if (m.rec->note != Note::None) e.ending.message = std::string(body);
            }
        } else {
            mark(e, now_ - e.start, MarkKind::Note, body);
            if (m.rec->note != Note::None) e.ending.message = std::string(body);
        }
        return;
    }
    // Unrecognised text is expected here, so it is classed as output and not listed as unknown.
    // Just a dump is searched for the host.
    if (ctx_ == Context::Dump || ctx_ == Context::Output) {
        cls = LC_OUTPUT;
        if (ctx_ == Context::Dump) host_line(body);
        return;
    }
    if (body.empty()) return;
    cls = LC_UNKNOWN;
    task_.unknown.push_back(lineno_);
    // The line is still part of the open note, even though its wording is unknown.
    if (open_note_ != NONE) task_.append_text(e.marks[open_note_], body);
}

// Looks from the newest upload back for the one that failed. An empty `name` accepts the first
// found, and a name no mark shows gets a new mark; with neither, the name is shown as "?".
void TaskBuilder::upload_failed(Execution& e, double t, std::string_view name, std::string_view error) {
    // The upload's own mark turns into the failure; one never reported gets a mark here.
    std::string what = "upload failed: ";
    for (auto it = e.marks.rbegin(); it != e.marks.rend(); ++it) {
        if (it->kind != MarkKind::Upload) continue;
        std::string_view shown = task_.text(*it);
        std::string_view reported = shown.substr(shown.find(": ") + 2);
        if (!name.empty() && reported != name) continue;
        // An upload that went through is not turned into a failure: the search stops and the
        // failure gets its own mark.
        if (shown.rfind("uploaded: ", 0) == 0) break;  // that one went through
        it->kind = MarkKind::UploadFailed;
        // The new text is put together in a string of its own first, since `reported` is a view
        // into the pool that set_text may move.
        task_.set_text(*it, what + std::string(reported) + ": " + std::string(error));
        return;
    }
    mark(e, t, MarkKind::UploadFailed, what + std::string(name.empty() ? "?" : name) + ": " + std::string(error));
}

// Takes the log one line at a time, in order. The time is worked out first, then the execution,
// then the meaning, because a new execution takes now_ as its start.
void TaskBuilder::line(std::string_view raw) {
    lineno_++;
    // Pushed together with the count, so that lineno_ - 1 is this line's class in the calls below.
    task_.line_class.push_back(LC_PLAIN);
    Line l = split_line(raw, &stamp_);
    if (l.stamp == Stamp::None) {
        continuation(l.message);
        return;
    }
    if (l.stamp == Stamp::Full) {
        // The first full stamp is the zero of the task's clock.
        if (!have_base_) {
            have_base_ = true;
            base_ = l.seconds;
            task_.first_stamp = l.seconds;
        }
        last_abs_ = l.seconds;
        now_ = static_cast<double>(l.seconds - base_);
    } else if (have_base_) {
        // The runtime stamps only the time of day: place it by the driver's latest line
        // when it fits just after it, else at that line.
        long long day = last_abs_ - last_abs_ % 86400;
        long long cand = day + l.seconds;
        if (cand >= last_abs_ && cand - last_abs_ < 3600) {
            last_abs_ = cand;
            now_ = static_cast<double>(cand - base_);
        }
    }
    if (ctx_ == Context::Dump && l.stamp == Stamp::Full && l.message.empty()) {
        // A dumped trace log stamps its entries like the driver's own lines.
        Execution& e = exec_for(0, false);
        e.last_line = lineno_;
        task_.line_class[lineno_ - 1] = LC_OUTPUT;
        return;
    }
    // Lines stamped with the time of day are tried against the runtime's own table first and then
    // against the driver's.
    Match m = recognise(l.stamp == Stamp::Full ? Table::Message : Table::Runtime, l.message);
    if (!m.rec && l.stamp == Stamp::Clock) m = recognise(Table::Message, l.message);
    bool start = m.rec && m.rec->kind == Kind::Start;
    // Comes before `t`, since a new execution starts at now_ and its first line then gets 0.
    Execution& e = exec_for(l.pid, start);
    e.last_line = lineno_;
    double t = now_ - e.start;
    if (!m.rec) {
        // An unrecognised stamped line still ends the block above it, so later unstamped lines do
        // not join an older note.
        ctx_ = Context::None;
        open_note_ = NONE;
        task_.line_class[lineno_ - 1] = LC_UNKNOWN;
        task_.unknown.push_back(lineno_);
        return;
    }
    message(e, t, m, l.message);
}

void TaskBuilder::host_line(std::string_view body) {
    // The first value found is kept, so a later dump cannot replace it.
    auto after = [&](std::string_view key, std::string& into) {
        size_t p = body.find(key);
        if (p != std::string_view::npos && into.empty()) into = std::string(trim(body.substr(p + key.size())).substr(0, 100));
    };
    // The host's own record ("list hostinfo" in a dumped trace) first, the machine log's after.
    after("Operating system: ", os_name_);
    after("Operating system version: ", os_version_);
    after("OS Product: ", os_product_);
}

// A version counts just beside a name, and the product is the last resort. With no name and no
// product the result is empty, which apply_init_data takes as no host known.
std::string host_of(const std::string& name, const std::string& version, const std::string& product) {
    if (!name.empty()) return version.empty() ? name : name + " " + version;
    return product;
}

// Ends the last execution and moves the task out, so the builder must not be used afterwards.
Task TaskBuilder::finish() {
    // Nothing follows, so an execution without a final line is taken as cut short rather than
    // killed.
    close_exec(false);
    task_.host = host_of(os_name_, os_version_, os_product_);
    return std::move(task_);
}

// Feeds the lines to the builder without their newlines; a last line with no newline counts too.
// An empty log gives a task with no executions.
Task build_task(std::string path, std::string_view text, TaskBuffers* spare) {
    TaskBuilder b(std::move(path), spare, text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        b.line(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return b.finish();
}

}  // namespace report
