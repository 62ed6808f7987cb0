// SPDX-License-Identifier: Apache-2.0
// The report's reading of real "stderr.txt" lines, its agreement with the writers'
// table of messages, and the page it makes of the scenarios' logs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "html.h"
#include "lines.h"
#include "messages.h"
#include "recognisers.h"
#include "report.h"
#include "slot_files.h"
#include "task.h"
#include "vboxjob.h"
#include "vboxlogging.h"

using namespace report;
namespace fs = std::filesystem;

namespace {

// Follows a log through the stages of the report: single lines are split and recognised, whole
// logs become tasks with executions and endings, and tasks become HTML. The recogniser tables are
// checked from two sides, against the string literals in the driver's and runtime's sources and
// against their own formats filled in. Scenario slots under DATA bring event and trace files
// along, while the logs in tests/report/logs are read alone. The expected counts and endings are
// tied to those recorded files and have to change with them.
const std::string DATA = std::string(ORVEX_SOURCE_DIR) + "/tests/report/data";

// Binary mode keeps every byte, which the damaged input needs. A file that cannot be opened reads
// as the empty string.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Task corpus_task(const std::string& name, const std::string& dir = DATA) {
    std::vector<std::string> args{dir + "/" + name + "/slot"};
    std::string err;
    std::vector<Input> in = collect_inputs(args, err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(in.size(), 1u);
    Task t;
    std::string text, side;
    EXPECT_TRUE(load_task(in[0], t, text, side));
    return t;
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too; the
    // tags searched for here cannot overlap.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Checks that the bytes form UTF-8 sequences and hold no control characters except newline, tab
// and carriage return. The page has to pass it even when the log it quotes does not.
bool valid_utf8(const std::string& s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        // The leading bits give the length of the sequence: 110 means two bytes, 1110 three and
        // 11110 four. For 0xC3, shifting right by 5 gives 6, so two bytes are expected. A stray
        // continuation byte or 0xFF gives 0 and is refused.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The second condition catches a sequence that the end of the text cuts off, before the
        // loop below would read past it.
        if (!len || i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            // Each following byte must have the form 10xxxxxx. In the pair 0xC3 and "(" the second
            // byte is 0x28, so the check fails here.
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        if (len == 1 && c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
        i += len;
    }
    return true;
}

std::array<std::pair<Table, const std::vector<Recogniser>*>, 3> recogniser_tables() {
    return {{{Table::Message, &message_recognisers()},
             {Table::Runtime, &runtime_recognisers()},
             {Table::Continuation, &continuation_recognisers()}}};
}

// A format with each conversion filled in by a value of its kind.
std::string fill_in(const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            out += f[i];
            continue;
        }
        char c = f[++i];
        out += c == 'd' || c == 'u' ? "42" : c == 'f' ? "1.500000" : c == 'g' ? "1.5" : c == 'x' ? "2a" : c == '%' ? "%" : "word";
    }
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// What `print` writes on standard error.
std::string captured_stderr(const std::function<void()>& print) {
    fflush(stderr);
    FILE* into = tmpfile();
    EXPECT_NE(into, nullptr);
    if (!into) return {};
    int saved = dup(2);
    dup2(fileno(into), 2);
    print();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(into);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, into)) > 0;) out.append(buf, n);
    fclose(into);
    return out;
}

}  // namespace

// Lines as the scenarios wrote them (tests/report/data), and what each one is read as.
TEST(ReportLines, RealLineFormsAreReadAsTheirKind) {
    struct Case {
        const char* line;
        Stamp stamp;
        Kind kind;  // Kind::Info with `unknown` for a line no recogniser takes
        Note note;
        const char* arg0;
        bool unknown;
    };
    const Case cases[] = {
        {"2026-12-24 23:01:03 (19407): vmherd (7.7.26187): starting", Stamp::Full, Kind::Start, Note::None, "7", false},
        {"2026-12-24 23:01:04 (19407): Detected: VirtualBox VboxManage Interface (Version: 7.0.14)", Stamp::Full,
         Kind::Detected, Note::None, "VirtualBox VboxManage Interface (Version: 7.0.14)", false},
        {"2026-12-24 23:01:04 (19407): Detected: Minimum checkpoint interval (600.000000 seconds)", Stamp::Full,
         Kind::Info, Note::None, "600.000000", false},
        {"2026-12-24 23:01:10 (19407): VM state change detected. (old = 'poweroff', new = 'running')", Stamp::Full,
         Kind::StateChange, Note::None, "poweroff", false},
        {"2026-12-24 23:01:10 (19407): Guest Log: BIOS: Booting from Hard Disk...", Stamp::Full, Kind::Guest,
         Note::None, "BIOS: Booting from Hard Disk...", false},
        {"2026-12-24 23:01:11 (19407): Setting CPU throttle for VM. (100%)", Stamp::Full, Kind::CpuThrottle,
         Note::None, "100", false},
        {"2026-12-24 23:02:44 (19407): Creating new snapshot for VM.", Stamp::Full, Kind::Checkpoint, Note::None, "",
         false},
        {"2026-12-24 23:02:50 (19870): Restore from previously saved snapshot.", Stamp::Full, Kind::Restore,
         Note::None, "", false},
        {"2026-12-24 23:02:45 (19407): Stopping VM.", Stamp::Full, Kind::Stopping, Note::None, "", false},
        {"2026-12-24 23:02:47 (19407): Successfully stopped VM.", Stamp::Full, Kind::Stopped, Note::None, "", false},
        {"2026-12-24 23:06:38 (24656): VM is no longer is a running state. It is in 'poweroff'.", Stamp::Full,
         Kind::StateIs, Note::None, "poweroff", false},
        {"2026-12-24 23:06:46 (24656): ", Stamp::Full, Kind::NoteBlock, Note::None, "", false},
        {"23:01:07 (19870): called orvex_finish(0)", Stamp::Clock, Kind::Finish, Note::None, "0", false},
        {"23:01:26 (24656): called orvex_finish(-148)", Stamp::Clock, Kind::Finish, Note::None, "-148", false},
        {"2026-12-24 23:01:26 (21800): VM Completion Message: not shown", Stamp::Full, Kind::CompletionMessage,
         Note::None, "not shown", false},
        {"2026-12-24 23:01:20 (1): Setting network throttle for VM. (1024GB)", Stamp::Full, Kind::NetThrottle,
         Note::None, "", false},
        {"2026-12-24 23:01:20 (1): Reporting a trickle. (t.xml)", Stamp::Full, Kind::Trickle, Note::None, "t.xml",
         false},
        {"2026-12-24 23:01:20 (1): Intermediate file uploaded. (part.dat)", Stamp::Full, Kind::Uploaded, Note::None,
         "part.dat", false},
        {"2026-12-24 23:01:20 (1): Intermediate file upload failed. (result.txt): file not found", Stamp::Full,
         Kind::UploadFailed, Note::UploadFailed, "result.txt", false},
        {"2026-12-24 23:01:20 (1): VM Heartbeat file specified, but missing heartbeat.", Stamp::Full, Kind::Failure,
         Note::HeartbeatMissing, "", false},
        {"2026-12-24 23:01:20 (1): ERROR: VM reports there is not enough memory to finish the task.", Stamp::Full,
         Kind::Failure, Note::GuestOutOfMemory, "", false},
        {"2026-12-24 23:01:20 (1): Status Report: CPU Time: '12.500000'", Stamp::Full, Kind::StatusCpu, Note::None,
         "12.500000", false},
        // Another controller's version line reads as the hypervisor's.
        {"2026-12-24 23:01:04 (19407): Detected: QEMU (Version: 8.2.1)", Stamp::Full, Kind::Detected, Note::None,
         "QEMU (Version: 8.2.1)", false},
        // The QEMU controller (tests/report/logs: the real-VM scenarios).
        {"2026-12-25 00:06:40 (27310): Hardware acceleration not available; using emulation (slow).", Stamp::Full,
         Kind::NoteLine, Note::Emulation, "", false},
        {"2026-12-25 00:07:01 (26143): VM state change detected. (event = 'STOP')", Stamp::Full, Kind::Info,
         Note::None, "STOP", false},
        {"2026-12-25 00:07:57 (27168): VM state change detected. (event = 'SHUTDOWN', reason = 'guest-shutdown')",
         Stamp::Full, Kind::Info, Note::None, "guest-shutdown", false},
        {"2026-12-25 00:07:57 (27168): VM state change detected. (event = 'SHUTDOWN', reason = 'guest-panic')",
         Stamp::Full, Kind::Failure, Note::GuestPanic, "", false},
        {"2026-12-25 00:06:41 (27310): NOTE: QEMU has failed to allocate enough memory to start the configured "
         "virtual machine.",
         Stamp::Full, Kind::NoteLine, Note::HostOutOfMemoryAtStart, "", false},
        {"2026-12-25 00:07:57 (27168): Removing VM from QEMU.", Stamp::Full, Kind::Info, Note::None, "", false},
        {"2026-12-25 00:07:57 (27168): Removing virtual disk drive.", Stamp::Full, Kind::Info, Note::None,
         "virtual disk drive", false},
        {"2026-12-25 00:08:33 (26475): Error in resume VM for VM: GenericError: not paused", Stamp::Full,
         Kind::Failure, Note::CommandFailed, "resume VM", false},
        {"2026-12-25 00:04:30 (21904): ERROR: The QEMU program 'qemu-system-x86_64' was not found in "
         "/tmp/vmherd-e2e-kyqDVf/no-qemu-here.",
         Stamp::Full, Kind::Failure, Note::HypervisorNotFound, "qemu-system-x86_64", false},
        {"2026-12-25 00:04:31 (1): VBoxManage was not found: searched PATH (/s/no-tool-here:/s/nor-here) and the "
         "VirtualBox install directory (none on this host).",
         Stamp::Full, Kind::Failure, Note::HypervisorNotFound, "/s/no-tool-here:/s/nor-here", false},
        // A restart carrying out the ending decided before it; the guard.
        {"2026-12-25 00:04:56 (22328): Carrying out the finish (3) decided before the restart.", Stamp::Full,
         Kind::RecordedFinish, Note::None, "3", false},
        {"2026-12-25 00:05:19 (25623): Carrying out the temporary exit (60 seconds) decided before the restart.",
         Stamp::Full, Kind::RecordedTemporary, Note::None, "60", false},
        {"2026-12-25 00:04:05 (20403): Started the VM's guard. (PID = '20446')", Stamp::Full, Kind::Info,
         Note::None, "20446", false},
        {"2026-12-25 00:04:05 (20403): WARNING: Cannot start the VM's guard (Resource temporarily unavailable).",
         Stamp::Full, Kind::Failure, Note::GuardNotStarted, "Resource temporarily unavailable", false},
        // The job file, the command line and the choice of hypervisor.
        {"2026-12-25 00:07:41 (28256): ERROR: <heartbeat_filename> value '../beat' is not a plain file name (no "
         "'/', not '.' or '..')",
         Stamp::Full, Kind::Failure, Note::JobFileRefused, "heartbeat_filename", false},
        {"2026-12-25 00:07:41 (28256): ERROR: <nports> value '70000' is out of range (0 to 65535)", Stamp::Full,
         Kind::Failure, Note::JobFileRefused, "nports", false},
        {"2026-12-25 00:07:41 (28256): VBOX_JOB::parse(): <memory_size_mb> value 'lots' is not a number; ignored",
         Stamp::Full, Kind::NoteLine, Note::None, "memory_size_mb", false},
        {"2026-12-25 00:07:43 (28279): VBOX_JOB::parse(): the job file ends at line 3 inside <vbox_job>; expected "
         "</vbox_job>",
         Stamp::Full, Kind::Failure, Note::JobFileRefused, "3", false},
        {"2026-12-25 00:07:45 (28311): ERROR: The job file's job_duration is negative (-5.000000 seconds): the "
         "job's time is up before it starts.",
         Stamp::Full, Kind::PastDuration, Note::NegativeDuration, "-5.000000", false},
        {"2026-12-25 00:07:45 (28317): ERROR: command-line option --memory_size_mb has the value '-64': out of "
         "range (0 to 4194304)",
         Stamp::Full, Kind::Failure, Note::CommandLineRefused, "--memory_size_mb", false},
        {"2026-12-25 00:07:45 (28317): ERROR: command-line option --trickle has the value 'nan': not a finite "
         "number of 0 or more",
         Stamp::Full, Kind::Failure, Note::CommandLineRefused, "--trickle", false},
        {"2026-12-25 00:07:47 (28328): ERROR: Unknown hypervisor 'xen' (known: vboxmanage, qemu).", Stamp::Full,
         Kind::Failure, Note::CommandLineRefused, "xen", false},
        // What the guest leaves in "shared/".
        {"2026-12-25 00:04:05 (20277): WARNING: Ignoring 'shared/completion': it is a FIFO, not a regular file.",
         Stamp::Full, Kind::Failure, Note::UnsafeGuestFile, "completion", false},
        {"2026-12-25 00:04:05 (20277): WARNING: Ignoring 'shared/later': it is a symbolic link, not a regular "
         "file.",
         Stamp::Full, Kind::Failure, Note::UnsafeGuestFile, "later", false},
        {"2026-12-25 00:04:36 (20403): WARNING: 'shared/completion' is larger than 65536 bytes; only its first "
         "65536 bytes are read.",
         Stamp::Full, Kind::Failure, Note::GuestFileTooLarge, "completion", false},
        {"2026-12-25 00:04:15 (20403): ERROR: trickle trigger file t_status is larger than 65536 bytes; not sent.",
         Stamp::Full, Kind::Failure, Note::GuestFileTooLarge, "t_status", false},
        // A line from a newer driver, or garbage: not understood, not an error.
        {"2026-12-24 23:01:20 (1): Guard: the VM's keeper has moved house", Stamp::Full, Kind::Info, Note::None, "",
         true},
        {"2026-12-24 23:01:20 (1): Detected QEMU guard", Stamp::Full, Kind::Info, Note::None, "", true},
        {"2026-12-24 23:01:20 (1): \xff\xfe garbage", Stamp::Full, Kind::Info, Note::None, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Line l = split_line(c.line);
        ASSERT_EQ(l.stamp, c.stamp);
        Match m = recognise(l.stamp == Stamp::Full ? Table::Message : Table::Runtime, l.message);
        if (c.unknown) {
            EXPECT_EQ(m.rec, nullptr);
            continue;
        }
        ASSERT_NE(m.rec, nullptr);
        EXPECT_EQ(m.rec->kind, c.kind);
        EXPECT_EQ(m.rec->note, c.note);
        EXPECT_EQ(m.nargs ? std::string(m.args[0]) : std::string(), c.arg0);
    }
    // Continuation lines: a note's body and the headers of a log dump.
    Match n = recognise(Table::Continuation, "NOTE: VM failed to enter an online state within the timeout period.");
    ASSERT_NE(n.rec, nullptr);
    EXPECT_EQ(n.rec->note, Note::NotOnline);
    Match d = recognise(Table::Continuation, "VM Exit Code: 3 (0x3)");
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.rec->kind, Kind::ExitCode);
    EXPECT_EQ(split_line("12:00:00 not a stamp").stamp, Stamp::None);
    EXPECT_EQ(split_line("2026-13-24 23:01:20 (1): bad month").stamp, Stamp::None);
}

// The report reads the writers' own table of messages: each recogniser reads an entry of
// it by the entry's own pointer (a copy of a text is not the entry), in the table its
// stamp puts it in, with what the writer fills in taken from the table too.
TEST(ReportLines, EveryRecogniserReadsAnEntryOfTheMessageTable) {
    auto entry_of = [](const char* text) -> const msg::Entry* {
        for (const msg::Entry& e : msg::CATALOGUE) {
            if (e.text == text) return &e;
        }
        return nullptr;
    };
    for (const auto& [table, recs] : recogniser_tables()) {
        for (const Recogniser& r : *recs) {
            SCOPED_TRACE(r.format);
            const msg::Entry* e = entry_of(r.text);
            ASSERT_NE(e, nullptr) << "not an entry of messages.def: \"" << r.text << "\"";
            msg::Seen want = table == Table::Message   ? msg::Seen::Line
                             : table == Table::Runtime ? msg::Seen::Runtime
                                                       : msg::Seen::Note;
            // A form is the report's own reading, wherever the lines it reads are.
            if (e->seen != msg::Seen::Form) {
                EXPECT_EQ(e->seen, want) << e->name;
            }
            if (e->owner) {
                EXPECT_NE(entry_of(e->owner), nullptr) << e->name;
            }
            auto lines = std::count(r.text, r.text + strlen(r.text), '\n') + 1;
            EXPECT_LT(r.line, lines) << e->name;
            if (r.fill) {
                const msg::Entry* f = entry_of(r.fill);
                ASSERT_NE(f, nullptr) << e->name;
                EXPECT_EQ(f->seen, msg::Seen::Part) << e->name;
            }
            EXPECT_TRUE(!r.format.empty() || r.kind == Kind::NoteBlock) << e->name;
        }
    }
    for (size_t n = 0; n < static_cast<size_t>(Note::Count); n++) {
        const char* reason = note_info(static_cast<Note>(n)).reason;
        if (!reason) continue;
        const msg::Entry* e = entry_of(reason);
        ASSERT_NE(e, nullptr) << "not an entry of messages.def: \"" << reason << "\"";
        EXPECT_EQ(e->seen, msg::Seen::Reason) << e->name;
    }
}

// Every entry of the table is read by the report: a message added to the table (or a
// recogniser taken away) without the report following fails here.
TEST(ReportLines, EveryEntryOfTheMessageTableIsRead) {
    std::set<const char*> read, fills, reasons;
    for (const auto& [table, recs] : recogniser_tables()) {
        for (const Recogniser& r : *recs) {
            read.insert(r.text);
            if (r.fill) fills.insert(r.fill);
        }
    }
    for (const msg::Entry& e : msg::CATALOGUE) {
        if (e.seen == msg::Seen::Form && e.owner) read.insert(e.owner);
    }
    for (size_t n = 0; n < static_cast<size_t>(Note::Count); n++) {
        if (const char* r = note_info(static_cast<Note>(n)).reason) reasons.insert(r);
    }
    std::set<std::string> names;
    for (const msg::Entry& e : msg::CATALOGUE) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(names.insert(e.text).second) << "a text defined twice";
        switch (e.seen) {
            case msg::Seen::Line:
            case msg::Seen::Runtime:
            case msg::Seen::Form: EXPECT_TRUE(read.count(e.text)) << "no recogniser reads it"; break;
            case msg::Seen::Part: EXPECT_TRUE(fills.count(e.text)) << "no recogniser fills it in"; break;
            case msg::Seen::Reason: EXPECT_TRUE(reasons.count(e.text)) << "no note gives it"; break;
            case msg::Seen::Note: {
                // Each line of a note is read on its own, whichever entry's recogniser reads it.
                std::string_view rest = e.text;
                while (!rest.empty()) {
                    size_t nl = rest.find('\n');
                    std::string line(rest.substr(0, nl));
                    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                    line = fill_in(std::string(trim(line)));
                    if (line.empty() || line == "word") continue;  // a gap, or what is dumped there
                    Match m = recognise(Table::Continuation, line);
                    EXPECT_NE(m.rec, nullptr) << "not read: \"" << line << "\"";
                }
                break;
            }
        }
    }
}

// Lines the driver and the runtime really print with the table's formats are read as the
// kind and note they mean: stamps, first lines of several, a writer's fixed first %s,
// precision and length in conversions.
TEST(ReportLines, LinesPrintedWithTheTableAreReadAsMeant) {
    char prefix[256];
    orvex_msg_prefix(prefix, sizeof prefix);
    const size_t bound = 65536;
    struct Case {
        std::function<void()> print;
        Kind kind;
        Note note;
        const char* arg0;
    };
    const Case cases[] = {
        {[] { vboxlog_msg(msg::STARTING, 7, 7, 26187); }, Kind::Start, Note::None, "7"},
        {[] { vboxlog_msg(msg::JOB_FILE_CANT_OPEN, msg::JOB_PARSER, "vbox_job.xml"); }, Kind::Failure,
         Note::JobFileUnreadable, "vbox_job.xml"},
        {[] { vboxlog_msg(msg::UNSPECIFIED_HOST_PORT, msg::PORT_FORWARD_PARSER); }, Kind::Failure, Note::None, ""},
        {[] { vboxlog_msg(msg::ERR_OPTION_OUT_OF_RANGE, "--memory_size_mb", "-64", 0.0, 4194304.0); },
         Kind::Failure, Note::CommandLineRefused, "--memory_size_mb"},
        {[&] { vboxlog_msg(msg::WARN_SHARED_TOO_LARGE, "completion", bound, bound); }, Kind::Failure,
         Note::GuestFileTooLarge, "completion"},
        {[] { vboxlog_msg(msg::COMMAND_FAILED, "start VM", 1, "VBoxManage startvm", "no"); }, Kind::CommandError,
         Note::CommandFailed, "start VM"},
        {[] { vboxlog_msg(msg::STATE_EVENT_SHUTDOWN, "guest-panic"); }, Kind::Failure, Note::GuestPanic, ""},
        {[] { vboxlog_msg(msg::STATE_EVENT_SHUTDOWN, "guest-shutdown"); }, Kind::Info, Note::None,
         "guest-shutdown"},
        {[] { vboxlog_msg(msg::SETTING_CPU_THROTTLE, 100); }, Kind::CpuThrottle, Note::None, "100"},
        {[] { vboxlog_msg(msg::QEMU_NOTE_HOST_OUT_OF_MEMORY); }, Kind::NoteLine, Note::HostOutOfMemoryAtStart, ""},
        {[] { vboxlog_msg(msg::COMPLETION_MESSAGE, "done"); }, Kind::CompletionMessage, Note::None, "done"},
        {[&] { fprintf(stderr, msg::RT_FINISH, prefix, -148); }, Kind::Finish, Note::None, "-148"},
        {[&] { fprintf(stderr, msg::RT_LOCKFILE_EXITING, prefix, 110); }, Kind::Failure,
         Note::RuntimeInitFailed, "110"},
        {[] { vboxlog_msg(msg::NOTE_BLOCK, msg::NOTE_ACCEL_IN_USE); }, Kind::NoteBlock, Note::None, ""},
    };
    for (const Case& c : cases) {
        std::string out = captured_stderr(c.print);
        SCOPED_TRACE(out);
        ASSERT_FALSE(out.empty());
        std::string first = out.substr(0, out.find('\n'));
        Line l = split_line(first);
        ASSERT_NE(l.stamp, Stamp::None);
        Match m = recognise(l.stamp == Stamp::Full ? Table::Message : Table::Runtime, l.message);
        ASSERT_NE(m.rec, nullptr);
        EXPECT_EQ(m.rec->kind, c.kind);
        EXPECT_EQ(m.rec->note, c.note);
        EXPECT_EQ(m.nargs ? std::string(m.args[0]) : std::string(), c.arg0);
    }
    // A note's lines, as the launch writes them, each read with the note it gives.
    char more[256];
    snprintf(more, sizeof more, msg::NOTE_MORE_INFORMATION, "https://example.org/vt");
    std::string note = std::string(msg::NOTE_ACCEL_DISABLED) + more + msg::NOTE_ACCEL_DISABLED_CODE;
    std::string out = captured_stderr([&] { vboxlog_msg(msg::NOTE_BLOCK, note.c_str()); });
    std::istringstream lines(out.substr(out.find('\n') + 1));
    std::vector<Note> notes;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;  // the log line's own end after the note's
        std::string body = trim(line);
        Match m = recognise(Table::Continuation, body);
        ASSERT_NE(m.rec, nullptr) << line;
        notes.push_back(m.rec->note);
    }
    EXPECT_EQ(notes, (std::vector<Note>{Note::AccelDisabled, Note::None, Note::None, Note::None, Note::None,
                                        Note::None, Note::None, Note::AccelDisabled}));
}

// The job file's reader puts its refusals and notes together from pieces: what it
// really prints for each kind of bad value is read as that kind.
TEST(ReportLines, TheJobReadersOwnFindingsAreReadAsMeant) {
    struct Case {
        const char* body;
        Kind kind;
        Note note;
    };
    const Case cases[] = {
        {"<hypervisor>xen</hypervisor>", Kind::Failure, Note::JobFileRefused},
        {"<completion_trigger_file>../done</completion_trigger_file>", Kind::Failure, Note::JobFileRefused},
        {"<memory_size_mb>-5</memory_size_mb>", Kind::Failure, Note::JobFileRefused},
        {"<job_duration>inf</job_duration>", Kind::Failure, Note::JobFileRefused},
        {"<pf_guest_port>8.5</pf_guest_port>", Kind::Failure, Note::JobFileRefused},
        {"<port_forward><host_port>65530</host_port><guest_port>80</guest_port>"
         "<nports>10</nports></port_forward>",
         Kind::Failure, Note::JobFileRefused},
        {"<enable_network>yes</enable_network>", Kind::NoteLine, Note::None},
        {"<minimum_checkpoint_interval>soon</minimum_checkpoint_interval>", Kind::NoteLine, Note::None},
        {"<port_forward><is_remote>maybe</is_remote></port_forward>", Kind::NoteLine,
         Note::None},
        {"<port_forward><host_port>x</host_port></port_forward>", Kind::NoteLine, Note::None},
    };
    const std::string path = testing::TempDir() + "report_job_reader.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        {
            std::ofstream f(path);
            f << "<vbox_job>\n" << c.body << "\n</vbox_job>\n";
        }
        VBOX_JOB job;
        JOB_REPORT findings;
        std::string out = captured_stderr([&] { (void)job.parse_file(path.c_str(), findings, true); });
        SCOPED_TRACE(out);
        ASSERT_FALSE(findings.issues.empty());
        ASSERT_FALSE(out.empty());
        std::string first = out.substr(0, out.find('\n'));
        Line l = split_line(first);
        ASSERT_EQ(l.stamp, Stamp::Full);
        Match m = recognise(Table::Message, l.message);
        ASSERT_NE(m.rec, nullptr);
        EXPECT_EQ(m.rec->kind, c.kind);
        EXPECT_EQ(m.rec->note, c.note);
    }
    std::remove(path.c_str());
}

// Each format, filled in, is taken by its own recogniser and not shadowed by an earlier one.
TEST(ReportLines, EveryFormatFilledInIsRecognisedAsItself) {
    for (const auto& [table, recs] : recogniser_tables()) {
        for (const Recogniser& r : *recs) {
            std::string line = fill_in(r.format);
            Match m = recognise(table, line);
            ASSERT_NE(m.rec, nullptr) << line;
            EXPECT_EQ(m.rec->kind, r.kind) << line << " taken by \"" << m.rec->format << "\"";
            EXPECT_EQ(m.rec->note, r.note) << line;
        }
    }
}

// The scenarios' logs: how each ended and one lane per execution.
TEST(ReportTasks, ScenarioLogsEndAsTheScenariosDid) {
    struct Case {
        const char* name;
        size_t execs;
        EndKind kind;
        int code;
        const char* reason_or_note;
    };
    const Case cases[] = {
        {"completion", 1, EndKind::Success, 0, ""},
        {"abort", 1, EndKind::Finish, 194, ""},
        {"restart-snapshot", 2, EndKind::Success, 0, ""},
        {"not-online", 1, EndKind::Temporary, 0, "VM Hypervisor failed to enter an online state in a timely fashion."},
        {"heartbeat-missing", 1, EndKind::Finish, 194, "heartbeat-missing"},
        {"guest-out-of-memory", 1, EndKind::Finish, 205, "guest-oom"},
        {"accel-disabled", 1, EndKind::Finish, -148, "accel-disabled"},
        {"killed-while-running", 2, EndKind::Success, 0, ""},
        {"temporary-exit-file", 1, EndKind::Temporary, 0, "back soon"},
        {"completion-code", 1, EndKind::Finish, 3, ""},
        {"past-duration", 1, EndKind::Finish, 197, ""},
        {"throttles", 1, EndKind::Temporary, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Task t = corpus_task(c.name);
        ASSERT_EQ(t.execs.size(), c.execs);
        EXPECT_EQ(t.ending().kind, c.kind);
        EXPECT_EQ(t.ending().code, c.code);
        std::string want = c.reason_or_note;
        if (c.kind == EndKind::Temporary) {
            EXPECT_EQ(t.ending().reason, want);
        } else if (!want.empty()) {
            std::vector<Note> notes = t.notes();
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(note_info(notes.front()).key, want);
        }
        EXPECT_TRUE(t.unknown.empty()) << t.unknown.size() << " lines not understood";
        EXPECT_EQ(t.hypervisor, "VirtualBox VboxManage Interface (Version: 7.0.14)");
    }
    // The first execution of the restart was stopped (saved) by the client's quit, after
    // a checkpoint the trace names; the second restores that snapshot.
    Task r = corpus_task("restart-snapshot");
    EXPECT_EQ(r.execs[0].ending.kind, EndKind::Temporary);
    EXPECT_EQ(r.execs[0].bands.back().band, Band::Saved);
    std::vector<std::string> ck, rs;
    for (const Mark& m : r.execs[0].marks) if (m.kind == MarkKind::Checkpoint) ck.emplace_back(r.text(m));
    for (const Mark& m : r.execs[1].marks) if (m.kind == MarkKind::Restore) rs.emplace_back(r.text(m));
    EXPECT_EQ(ck, std::vector<std::string>{"checkpoint: orvex_92"});
    EXPECT_EQ(rs, std::vector<std::string>{"restore from snapshot: orvex_92"});
    EXPECT_FALSE(r.samples.empty());
    // A driver killed while the machine ran: the first execution has no last word.
    Task k = corpus_task("killed-while-running");
    EXPECT_EQ(k.execs[0].ending.kind, EndKind::Killed);
    // The host from the trace's host record when the log has no dump.
    EXPECT_EQ(corpus_task("completion").host.rfind("Linux ", 0), 0u);
}

// Only "stderr.txt", no slot files: endings are read from the lines alone.
TEST(ReportTasks, EndingsFromTheLogAlone) {
    // The name given to build_task plays no part in the checks. Neither events nor trace are
    // applied, so the reason must come from the note that the driver logged.
    Task n = build_task("x", slurp(DATA + "/not-online/slot/stderr.txt"));
    EXPECT_EQ(n.ending().kind, EndKind::Temporary);
    EXPECT_EQ(n.ending().reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
    EXPECT_EQ(n.host, "Linux 7.3.0-fc-v793");  // from the dumped host record
    Task q = build_task("x", slurp(DATA + "/restart-snapshot/slot/stderr.txt"));
    // The checks below index the executions, so the number has to be right first. The start lines
    // alone must split the log in two.
    ASSERT_EQ(q.execs.size(), 2u);
    EXPECT_EQ(q.execs[0].ending.kind, EndKind::Temporary);
    EXPECT_EQ(q.ending().kind, EndKind::Success);
}

// Whole logs of the newer driver's paths (tests/report/logs, from the scenarios): every line
// understood, each execution ending as it did.
TEST(ReportTasks, NewerDriverLogsAreUnderstoodWhole) {
    // Unlike the scenario cases above, these list the ending of each execution, because a restart
    // may carry out what an earlier execution had decided.
    struct Case {
        const char* name;
        std::vector<EndKind> ends;  // per execution
        int code;                   // of the last
        const char* note;           // a note the task shows, or ""
        const char* reason;         // of a temporary last ending
        const char* hypervisor;
    };
    const char* QEMU = "QEMU (Version: 7.2.22)";
    const char* VBOX = "VirtualBox VboxManage Interface (Version: 7.0.14)";
    // The code and the reason belong to the last execution. That is why recorded-temporary-exit
    // has an empty reason here although its second execution gave one, which is checked separately
    // after the loop.
    const Case cases[] = {
        {"qemu-host-out-of-memory", {EndKind::Temporary}, 0, "host-oom-start",
         "VM Hypervisor was unable to allocate enough memory to start VM.", QEMU},
        {"qemu-guest-powers-off", {EndKind::Success}, 0, "emulation", "", QEMU},
        {"qemu-paused", {EndKind::Success}, 0, "", "", QEMU},
        {"qemu-quit-restart", {EndKind::Temporary, EndKind::Success}, 0, "", "", QEMU},
        // Killed while ending; the next start carries the decided ending out.
        {"recorded-finish", {EndKind::Killed, EndKind::Finish}, 3, "", "", VBOX},
        {"recorded-temporary-exit", {EndKind::Killed, EndKind::Temporary, EndKind::Success}, 0, "", "", VBOX},
        {"hostile-guest", {EndKind::Success}, 0, "unsafe-guest-file", "", VBOX},
        {"guest-files-too-large", {EndKind::Success}, 0, "guest-file-too-large", "", VBOX},
        // Five starts in one slot: two refused job files, a negative duration, two refused
        // command lines.
        {"job-file-and-command-line",
         {EndKind::Finish, EndKind::Finish, EndKind::Finish, EndKind::Finish, EndKind::Finish},
         -178,
         "job-file-refused",
         "",
         VBOX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These logs are single text files named after their case, so no events or trace can fill
        // in what the lines do not say.
        Task t = build_task(c.name, slurp(std::string(ORVEX_SOURCE_DIR) + "/tests/report/logs/" + c.name + ".txt"));
        EXPECT_TRUE(t.unknown.empty()) << t.unknown.size() << " lines not understood, the first at "
                                       << (t.unknown.empty() ? 0 : t.unknown[0]);
        // The loop below uses the expected index on both lists, which needs them to be of equal
        // length.
        ASSERT_EQ(t.execs.size(), c.ends.size());
        for (size_t i = 0; i < c.ends.size(); i++) EXPECT_EQ(t.execs[i].ending.kind, c.ends[i]) << "execution " << i;
        EXPECT_EQ(t.ending().code, c.code);
        // An ending that is not temporary has its reason left out of the comparison.
        if (c.ends.back() == EndKind::Temporary) {
            EXPECT_EQ(t.ending().reason, c.reason);
        }
        if (*c.note) {
            bool shown = false;
            // The note may stand anywhere in the list, since these logs can show several; the
            // scenario test above looks at the first alone.
            for (Note n : t.notes()) shown = shown || std::string(note_info(n).key) == c.note;
            EXPECT_TRUE(shown) << c.note;
        }
        EXPECT_EQ(t.hypervisor, c.hypervisor);
    }
    // The temporary exit carried out after a restart keeps the reason its decider logged.
    Task r = build_task("r", slurp(std::string(ORVEX_SOURCE_DIR) + "/tests/report/logs/recorded-temporary-exit.txt"));
    ASSERT_EQ(r.execs.size(), 3u);
    EXPECT_EQ(r.execs[1].ending.reason, "come back");
    // The refusals end their executions with the driver's codes.
    Task j = build_task("j", slurp(std::string(ORVEX_SOURCE_DIR) + "/tests/report/logs/job-file-and-command-line.txt"));
    ASSERT_EQ(j.execs.size(), 5u);
    std::vector<int> codes;
    for (const Execution& e : j.execs) codes.push_back(e.ending.code);
    // In the order of the starts: -112 for each refused job file, 197 for the negative duration
    // and -178 for each refused command line.
    EXPECT_EQ(codes, (std::vector<int>{-112, -112, 197, -178, -178}));
    // A single note here also shows that the refusals before and after it do not leak into this
    // execution.
    EXPECT_EQ(j.execs[2].notes, std::vector<Note>{Note::NegativeDuration});
}

// Appended executions, a file cut short mid-line, binary garbage and unknown lines.
TEST(ReportTasks, DamagedInputIsReadAndShownAsValidHtml) {
    // The log is repeated so that a second start follows directly on a finished execution; with
    // the unfinished one added below there must be three.
    std::string completion = slurp(DATA + "/completion/slot/stderr.txt");
    std::string text = completion + completion;  // two executions appended
    text += "2026-12-24 23:09:00 (777): vmherd (7.7.26187): starting\n";
    // The guest line holds a control character, the byte 0xFF that UTF-8 does not know, and 0xC3
    // without its second byte. The script tag and the ampersand test the escaping of markup.
    text += "2026-12-24 23:09:01 (777): Guest Log: \x01\xff\xc3(<script>alert(1)</script>&\x00z\n";
    text += "2026-12-24 23:09:02 (777): Detected: QEMU guard armed\n";
    text += "not a line of ours\n";
    text += "2026-12-24 23:09:03 (777): Creating new sna";  // cut short
    Task t = build_task("damaged", text);
    ASSERT_EQ(t.execs.size(), 3u);
    EXPECT_EQ(t.execs[0].ending.kind, EndKind::Success);
    EXPECT_EQ(t.execs[1].ending.kind, EndKind::Success);
    // The log stops without an ending and without a later start, which counts as cut short. In
    // killed-while-running another start follows the unfinished execution, and that one counts as
    // killed.
    EXPECT_EQ(t.execs[2].ending.kind, EndKind::CutShort);
    EXPECT_EQ(t.unknown.size(), 2u);  // "not a line of ours" and the cut line; QEMU reads as "Detected"
    std::string html;
    // The raw text goes in beside the task, so the guest's bytes reach the HTML from the log as
    // well as from what was parsed out of it.
    write_task(html, t, 1, text);
    EXPECT_TRUE(valid_utf8(html));
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // The tag must still be readable as escaped text: dropping the line would satisfy the check
    // before this one but hide what the guest wrote.
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(count(html, "<g class=\"lane\""), 3u);
}

// The page of several tasks: overview counts, lanes, nothing fetched from anywhere.
TEST(ReportPage, OverviewCountsEndingsAndNotes) {
    std::string err;
    // Given the folder above the scenarios instead of one slot, collect_inputs has to find all the
    // slots below it.
    std::vector<Input> in = collect_inputs({DATA}, err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(in.size(), 14u);
    // The process id in the name keeps parallel test runs from overwriting each other's page.
    std::string out = (fs::temp_directory_path() / ("report-test-" + std::to_string(getpid()) + ".html")).string();
    Options o;
    o.output = out;
    ASSERT_EQ(write_report(in, o, err), 0) << err;
    std::string html = slurp(out);
    // The page is removed as soon as it is read, so the second report below cannot pass on the
    // first one's file.
    fs::remove(out);
    EXPECT_TRUE(valid_utf8(html));
    EXPECT_NE(html.find("data-count=\"tasks\"><b>14</b>"), std::string::npos);
    // The three endings add up to the tasks: 4 successes, 6 finishes and 4 temporary exits make
    // 14.
    EXPECT_NE(html.find("data-count=\"success\"><b>4</b>"), std::string::npos);
    EXPECT_NE(html.find("data-count=\"finish\"><b>6</b>"), std::string::npos);
    EXPECT_NE(html.find("data-count=\"temporary\"><b>4</b>"), std::string::npos);
    std::smatch m;
    // The first group takes whatever explanation follows the code and the second the number of
    // tasks. The result is 2 because both abort and heartbeat-missing finish with 194.
    std::regex row("<tr class=\"k-finish\" data-kind=\"finish\"><td>finish 194 \\(([^<]*)\\)</td><td class=\"count\">(\\d+)<");
    ASSERT_TRUE(std::regex_search(html, m, row));
    EXPECT_EQ(m[2], "2");
    EXPECT_NE(html.find("data-note=\"not-online\"><td>machine did not come online</td><td class=\"count\">1"),
              std::string::npos);
    // 14 tasks, 2 of them restarted once: 16 lanes.
    EXPECT_EQ(count(html, "<g class=\"lane\""), 16u);
    // These are the ways a page could load something: scripts, linked files, src attributes and
    // the two CSS forms. The page must work from disk alone, so none may occur, not even inside
    // quoted log text.
    for (const char* fetch : {"<script", "<link", "src=", "url(", "@import"}) {
        EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
    }
    // More tasks than --details: only those that did not succeed are drawn in full, and
    // the overview's links go to their drawings or, for the rest, to their rows.
    o.details = 3;
    ASSERT_EQ(write_report(in, o, err), 0) << err;
    html = slurp(out);
    fs::remove(out);
    // Ten of the 14 tasks did not succeed, so the limit of three is what decides how many are
    // drawn.
    EXPECT_EQ(count(html, "<section class=\"card task\""), 3u);
    EXPECT_EQ(count(html, "<div class=\"ending k-success\""), 0u);
    EXPECT_NE(html.find("<a href=\"#task-1\">#1</a>"), std::string::npos);  // abort: drawn
    EXPECT_NE(html.find("<a href=\"#row-3\">#3</a>"), std::string::npos);   // completion: row only
    // The limit shortens the drawings, not the statistics: the overview still counts all tasks.
    EXPECT_NE(html.find("data-count=\"tasks\"><b>14</b>"), std::string::npos);
}

const std::string SLOTS = std::string(ORVEX_SOURCE_DIR) + "/tests/report/slots";

std::vector<std::pair<MarkKind, std::string>> upload_marks(const Task& t) {
    std::vector<std::pair<MarkKind, std::string>> out;
    for (const Execution& e : t.execs) {
        for (const Mark& m : e.marks) {
            if (m.kind == MarkKind::Upload || m.kind == MarkKind::UploadFailed) out.emplace_back(m.kind, t.text(m));
        }
    }
    return out;
}

// A failed upload is a failure, from the driver's line or from the client's answer; one that
// went through stays an upload.
TEST(ReportTasks, FailedUploadsAreMarkedAsFailures) {
    using U = std::vector<std::pair<MarkKind, std::string>>;
    // The log alone: the driver's failure line.
    Task log = build_task("q", slurp(SLOTS + "/qemu-upload-failed/slot/stderr.txt"));
    EXPECT_EQ(upload_marks(log), (U{{MarkKind::Upload, "uploaded: part.dat"},
                                    {MarkKind::UploadFailed, "upload failed: result.txt: file not found in the slot"},
                                    {MarkKind::Upload, "upload: late.dat"}}));
    bool noted = false;
    for (Note n : log.notes()) noted = noted || n == Note::UploadFailed;
    EXPECT_TRUE(noted);
    // With the slot: the client's answer fails the third as well; the host is the client's record.
    Task slot = corpus_task("qemu-upload-failed", SLOTS);
    EXPECT_EQ(upload_marks(slot), (U{{MarkKind::Upload, "uploaded: part.dat"},
                                     {MarkKind::UploadFailed, "upload failed: result.txt: file not found in the slot"},
                                     {MarkKind::UploadFailed, "upload failed: late.dat: status -161"}}));
    EXPECT_EQ(slot.hypervisor, "QEMU (Version: 7.2.22)");
    EXPECT_EQ(slot.host, "Linux 6.1.0-28-amd64 & co");
    // A QEMU log collected alone states its host by the controller's own line.
    Task alone = build_task("h", "2026-12-25 00:07:56 (5): vmherd (7.7.26187): starting\n"
                                 "2026-12-25 00:07:56 (5): Detected: QEMU (Version: 7.2.22)\n"
                                 "2026-12-25 00:07:56 (5): Detected: Host (Linux 6.1.0-28-amd64)\n");
    EXPECT_EQ(alone.hypervisor, "QEMU (Version: 7.2.22)");
    EXPECT_EQ(alone.host, "Linux 6.1.0-28-amd64");
    // The runtime's refusal names no file: the one just reported fails.
    std::string head = "2026-12-25 00:07:56 (5): vmherd (7.7.26187): starting\n";
    Task refused = build_task("r", head + "2026-12-25 00:07:56 (5): Reporting an intermediate file. (a.out)\n"
                                          "2026-12-25 00:07:56 (5): orvex_upload_file() failed: file not found\n");
    EXPECT_EQ(upload_marks(refused), (U{{MarkKind::UploadFailed, "upload failed: a.out: file not found"}}));
    // Events of an older client carry no status: nothing changes.
    Task old = log;
    apply_events(old, "{\"t\":0,\"run\":1,\"event\":\"start\"}\n{\"t\":3,\"run\":1,\"event\":\"upload\",\"name\":\"late.dat\"}\n");
    EXPECT_EQ(upload_marks(old), upload_marks(log));
    // The page draws the failure with its own symbol, and names it in the legend.
    std::string html;
    write_task(html, slot, 1, slurp(SLOTS + "/qemu-upload-failed/slot/stderr.txt"));
    EXPECT_EQ(count(html, "data-key=\"upload-failed\"><title>"), 2u);
    EXPECT_EQ(count(html, "<span class=\"key\" data-key=\"upload-failed\">"), 1u);
    EXPECT_NE(html.find("host: Linux 6.1.0-28-amd64 &amp; co"), std::string::npos);
}

// A failed execution is headed by what went wrong, not only by its code's name.
TEST(ReportTasks, AFailedExecutionQuotesItsCause) {
    std::string text = slurp(std::string(ORVEX_SOURCE_DIR) + "/tests/report/logs/job-file-and-command-line.txt");
    Task j = build_task("j", text);
    ASSERT_EQ(j.execs.size(), 5u);
    const char* causes[] = {
        "ERROR: <heartbeat_filename> value '../beat' is not a plain file name (no '/', not '.' or '..')",
        "VBOX_JOB::parse(): the job file ends at line 3 inside <vbox_job>; expected </vbox_job>",
        "ERROR: The job file's job_duration is negative (-5.000000 seconds): the job's time is up before it starts.",
        "ERROR: command-line option --memory_size_mb has the value '-64': out of range (0 to 4194304)",
        "ERROR: Unknown hypervisor 'xen' (known: vboxmanage, qemu).",
    };
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(j.execs[i].cause.text, causes[i]) << "execution " << i + 1;
    // A file that was read and refused is not "unreadable".
    EXPECT_EQ(j.execs[0].notes, std::vector<Note>{Note::JobFileRefused});
    EXPECT_EQ(j.execs[1].notes, std::vector<Note>{Note::JobFileRefused});
    // The heartbeat's failure is a cause; a warning before it is not.
    Task hb = build_task("h", "2026-12-25 00:07:56 (5): vmherd (7.7.26187): starting\n"
                              "2026-12-25 00:07:56 (5): WARNING: Ignoring 'shared/x': it cannot be opened.\n"
                              "2026-12-25 00:07:57 (5): VM Heartbeat file specified, but missing heartbeat.\n"
                              "00:07:58 (5): called orvex_finish(194)\n");
    EXPECT_EQ(hb.execs[0].cause.text, "VM Heartbeat file specified, but missing heartbeat.");
    std::string html;
    write_task(html, j, 1, text);
    EXPECT_NE(html.find("<b>finish -178: "), std::string::npos);
    EXPECT_NE(html.find("<span class=\"msg cause\"><q>ERROR: Unknown hypervisor 'xen' (known: vboxmanage, qemu).</q> "
                        "<a href=\"#t1-L43\">line 43</a>"),
              std::string::npos)
        << html.substr(0, 1500);
    // Each note quotes the line that raised it, linked to the log.
    EXPECT_NE(html.find("job file refused: <q>ERROR: &lt;heartbeat_filename&gt; value '../beat'"), std::string::npos);
    EXPECT_NE(html.find("id=\"t1-L7\""), std::string::npos);
}

// The lanes and the progress chart share one axis; its labels never repeat, however short
// or long the task.
TEST(ReportPage, LanesAndChartsShareOneAxisWithDistinctTicks) {
    std::regex tick("<text class=\"tick\" x=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    for (double span : {0.0, 0.4, 1.0, 7.0, 59.0, 299.0, 301.0, 3599.0, 4 * 3600.0, 30 * 3600.0, 400 * 3600.0}) {
        SCOPED_TRACE(span);
        Task t;
        for (int i = 0; i < 2; i++) {
            Execution e;
            e.duration = span / 2;
            e.bands.push_back(Span{0, span / 2, Band::Running, "running"});
            e.ending.kind = i ? EndKind::Success : EndKind::Temporary;
            t.execs.push_back(e);
        }
        t.samples = {Sample{0, 0, 0}, Sample{span, 1, 5}};
        std::string html;
        write_task(html, t, 1, "");
        size_t chart = html.find("<svg class=\"progress\"");
        ASSERT_NE(chart, std::string::npos);
        auto ticks = [&](size_t from, size_t to) {
            std::vector<std::pair<std::string, std::string>> v;
            std::string part = html.substr(from, to - from);
            for (auto it = std::sregex_iterator(part.begin(), part.end(), tick); it != std::sregex_iterator(); ++it) {
                v.emplace_back((*it)[1], (*it)[2]);
            }
            return v;
        };
        auto lanes = ticks(html.find("<svg class=\"timeline\""), chart), charts = ticks(chart, html.size());
        ASSERT_GE(lanes.size(), 2u);
        EXPECT_LE(lanes.size(), 12u);
        EXPECT_EQ(lanes, charts);
        std::set<std::string> labels;
        for (const auto& [x, label] : lanes) EXPECT_TRUE(labels.insert(label).second) << "repeated: " << label;
        // The second lane begins where the first ended, as the chart counts time.
        std::smatch m;
        std::regex second("data-exec=\"2\"[^]*?<rect class=\"band band-running\" x=\"([0-9.]+)\"");
        ASSERT_TRUE(std::regex_search(html, m, second));
        EXPECT_NEAR(std::stod(m[1]), 250 + (1160 - 250 - 60) * 0.5 * (span / std::max(span, 1.0)), 0.11);
    }
}

// Any number of threads writes the same page, byte for byte, with the details quota and an
// unreadable file among the inputs.
TEST(ReportPage, ThreadsMakeTheSamePage) {
    std::string err;
    std::vector<Input> one = collect_inputs({DATA, SLOTS}, err);
    ASSERT_EQ(err, "");
    std::vector<Input> in;
    for (int k = 0; k < 6; k++) in.insert(in.end(), one.begin(), one.end());
    in.insert(in.begin() + 5, Input{DATA + "/no-such/stderr.txt", "", "", ""});
    std::string base = (fs::temp_directory_path() / ("report-threads-" + std::to_string(getpid()))).string();
    for (size_t details : {size_t{8}, size_t{1000}}) {
        SCOPED_TRACE(details);
        std::vector<std::string> pages;
        for (unsigned threads : {1u, 3u, 8u}) {
            Options o;
            o.output = base + "-" + std::to_string(threads) + ".html";
            o.details = details;
            o.threads = threads;
            ASSERT_EQ(write_report(in, o, err), 0) << err;
            pages.push_back(slurp(o.output));
            fs::remove(o.output);
        }
        EXPECT_EQ(count(pages[0], "<section class=\"card task\""), details == 8 ? 8u : in.size() - 1);
        EXPECT_NE(pages[0].find("1 files could not be read"), std::string::npos);
        EXPECT_TRUE(pages[0] == pages[1]);
        EXPECT_TRUE(pages[0] == pages[2]);
    }
}
