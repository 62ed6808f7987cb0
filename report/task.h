// SPDX-License-Identifier: Apache-2.0
// What one task's "stderr.txt" says happened: its executions, each with the machine's
// states, the marks worth drawing and how it ended. Built line by line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "recognisers.h"

namespace report {

enum class Band : unsigned char { Starting, Running, Paused, Saved, PoweredOff, Other };
const char* band_name(Band b);

enum class MarkKind : unsigned char {
    Checkpoint,
    Restore,
    Throttle,
    Network,
    Trickle,
    Upload,
    UploadFailed,
    Guest,
    Failure,
    Note,
    GuestFile,  // completion or temporary-exit file
    Client,     // a request of the client (from its events file)
};
const char* mark_name(MarkKind k);

// A mark's text lives in its task's pool (one buffer per file, not one per line).
struct Mark {
    double t = 0;  // seconds since the execution began
    MarkKind kind = MarkKind::Guest;
    unsigned text_at = 0, text_len = 0;  // in Task::pool
    size_t line = 0;  // 1-based; 0 when the mark does not come from the log
};

struct Span {
    double t0 = 0, t1 = 0;  // seconds since the execution began
    Band band = Band::Starting;
    std::string state;  // the machine's own word for it
};

enum class EndKind : unsigned char { Success, Finish, Temporary, Killed, CutShort };

struct Ending {
    EndKind kind = EndKind::CutShort;
    int code = 0;
    std::string reason;   // temporary exits
    std::string message;  // the line that ended it, or what explains it
    size_t line = 0;
};

// "success", "finish -148 (...)", "temporary exit: reason", ...: the key the overview counts by.
std::string ending_key(const Ending& e);
// The name of a finish code: the library's text for the runtime's codes, the driver's meaning
// for its own exit statuses.
std::string code_name(int code);

struct NoteSource {
    std::string text;
    size_t line = 0;
};

struct Execution {
    int pid = 0;
    double start = 0;     // seconds since the file's first stamp
    double duration = 0;
    size_t first_line = 0, last_line = 0;
    std::vector<Span> bands;
    std::vector<Mark> marks;
    std::vector<Note> notes;
    std::vector<NoteSource> note_sources;  // per note: the first line that raised it
    // What a failure's headline quotes, where the ending's own line only names its code:
    // the first "ERROR:" line, or an earlier failure that explains an ending (a refused job
    // file, a missing heartbeat), never a warning.
    NoteSource cause;
    Ending ending;
};

struct Sample {
    double elapsed = 0;  // seconds on the task's axis: the executions' run times end to end
    double fraction = -1;  // 0..1, or -1 when not known at this point
    double cpu = -1;       // seconds, or -1
};

// The class of a log line, for the log view; ANCHOR marks a line the timeline points at.
enum LineClass : unsigned char {
    LC_PLAIN,
    LC_FAILURE,
    LC_NOTE,
    LC_GUEST,
    LC_UNKNOWN,
    LC_ENDING,
    LC_START,
    LC_OUTPUT,  // dumps and command output
    LC_ANCHOR = 0x80,
};

struct Task {
    std::string path;
    std::vector<Execution> execs;
    std::vector<Sample> samples;
    std::vector<size_t> unknown;  // line numbers of lines not understood
    std::vector<unsigned char> line_class;  // per line (index = line - 1)
    std::string hypervisor;
    std::string host;
    bool has_events = false;
    long long first_stamp = -1;  // the first full stamp (seconds since 1970 as written), or -1
    std::string pool;  // the marks' texts

    const Ending& ending() const;
    std::vector<Note> notes() const;  // each once, in the order seen
    // The first line that raised `n`, or nullptr.
    const NoteSource* note_source(Note n) const;
    std::string_view text(const Mark& m) const { return std::string_view(pool).substr(m.text_at, m.text_len); }
    void set_text(Mark& m, std::string_view s);
    void append_text(Mark& m, std::string_view s);
    // Where execution `i` begins on the task's axis: the run times before it, end to end.
    double offset(size_t i) const;
    // The axis's length: every execution and every sample on it.
    double span() const;
};

struct TaskBuffers;

class TaskBuilder {
public:
    explicit TaskBuilder(std::string path, TaskBuffers* spare = nullptr, size_t bytes = 0);
    void line(std::string_view raw);
    // Closes the last execution; the builder is spent afterwards.
    Task finish();

private:
    enum class Context : unsigned char { None, Note, Output, Dump };

    Execution& exec_for(int pid, bool start_line);
    void close_exec(bool followed);
    void set_band(Execution& e, double t, Band b, std::string_view state);
    Mark& mark(Execution& e, double t, MarkKind k, std::string_view text);
    void note(Execution& e, Note n, std::string_view text);
    void upload_failed(Execution& e, double t, std::string_view name, std::string_view error);
    void message(Execution& e, double t, const Match& m, std::string_view text);
    void killed_in_ending();
    void continuation(std::string_view text);
    void host_line(std::string_view body);

    Task task_;
    size_t lineno_ = 0;
    bool have_base_ = false;
    long long base_ = 0;       // the first full stamp
    long long last_abs_ = 0;   // the latest full stamp
    double now_ = 0;           // seconds since base_ of the latest stamped line
    Context ctx_ = Context::None;
    size_t open_note_ = NONE;  // index of the note mark being read
    static constexpr size_t NONE = static_cast<size_t>(-1);
    // Per open execution
    bool started_ = false;
    bool finished_ = false;
    bool stopping_save_ = false;
    std::string temp_reason_;
    bool stop_cue_ = false;
    double elapsed_before_ = 0;
    std::string os_name_, os_version_, os_product_;
    StampCache stamp_;
};

// "Linux 6.1.0" from a host record's name and version, else the machine log's product name.
std::string host_of(const std::string& name, const std::string& version, const std::string& product);

// Buffers a reader keeps from one file to the next, so that a file costs a few
// allocations, not one per line.
struct TaskBuffers {
    std::string pool;
    std::vector<unsigned char> line_class;
    void take_back(Task& t);
};

// Reads a whole "stderr.txt" held in memory.
Task build_task(std::string path, std::string_view text, TaskBuffers* spare = nullptr);

}  // namespace report
