// SPDX-License-Identifier: Apache-2.0
// The line forms vmherd and its runtime write, and what each one means for the report.
// Each is read from the writers' own table of messages; a line that matches none is
// "not understood".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace report {

enum class Kind : unsigned char {
    Info,            // known, nothing to draw
    Start,           // a new execution
    Finish,          // the runtime's final status
    Detected,        // "Detected: ..." (the hypervisor's version among them)
    StartingVm,
    StartedVm,
    StateChange,     // arg 1 is the new state
    StateIs,         // arg 0 is the state the machine fell into
    Stopping,        // save state asked
    PoweringOff,
    Stopped,
    Checkpoint,
    CheckpointDone,
    Restore,
    RestoreDone,
    CpuThrottle,
    NetThrottle,
    NetOn,
    NetOff,
    Trickle,
    Upload,
    Uploaded,
    UploadFailed,    // arg 0 is the file's name, arg 1 the error
    Guest,
    Completion,
    CompletionMessage,
    TempExitFile,
    TempExitMessage,
    StatusElapsed,
    StatusCpu,
    Failure,         // an error or warning line; `note` says which when it explains an ending
    NoteLine,        // a line of an explanatory note
    NoteBlock,       // the empty message that opens a multi-line note
    CommandError,    // a failed command; its output follows on lines of their own
    DumpHeader,      // the hypervisor's logs follow
    ExitCode,        // the machine's exit code after a dump
    RecordedFinish,  // a restart carries out the finish (arg 0) decided before it
    RecordedTemporary,  // ... or the temporary exit
    PastDuration,    // a failure after which the driver exits with 197, writing nothing more
};

// Explanations of why a run ended as it did.
enum class Note : unsigned char {
    None,
    AccelDisabled,
    AccelNotSupported,
    AccelInUse,
    HostOutOfMemoryAtStart,
    HostOutOfMemory,
    NotOnline,
    LostCommunication,
    PrematureShutdown,
    HeartbeatMissing,
    GuestOutOfMemory,
    SessionLock,
    AlreadyRunning,
    SnapshotRestoreCrash,
    HypervisorNotDetected,
    HypervisorUnreachable,
    KernelModules,
    IncompatibleVersion,
    InvalidConfiguration,
    PauseFailed,
    ResumeFailed,
    CheckpointFailed,
    ClientLost,
    StartFailed,
    CommandFailed,
    NotTerminated,
    JobFileUnreadable,
    RuntimeInitFailed,
    ExitNotRecorded,
    JobFileRefused,
    NegativeDuration,
    CommandLineRefused,
    HypervisorNotFound,
    UnsafeGuestFile,
    GuestFileTooLarge,
    GuardNotStarted,
    EndingNotRecorded,
    Emulation,
    GuestPanic,
    UploadFailed,
    Count
};

struct NoteInfo {
    const char* key;     // stable identifier, used in anchors
    const char* label;   // what a reader sees
    const char* reason;  // the temporary-exit reason the driver gives with it, or nullptr
};
const NoteInfo& note_info(Note n);

struct Recogniser {
    const char* text;  // a constant of messages.h: what the writer prints
    Kind kind;
    Note note;
    int line = 0;                // of a text of several lines, the one this reads
    const char* fill = nullptr;  // what the writer always puts in the first %s
    // The line as the log shows it: the stamp, indentation and newlines of `text` left
    // out, precision and length taken from its conversions.
    std::string format = {};
};

// Stamped messages, and lines of their own (note bodies, dump headers).
const std::vector<Recogniser>& message_recognisers();
const std::vector<Recogniser>& runtime_recognisers();
const std::vector<Recogniser>& continuation_recognisers();

struct Match {
    const Recogniser* rec = nullptr;
    std::string_view args[4];
    int nargs = 0;
    static constexpr int BUDGET = 64;  // ends tried for %s captures in one match
    int budget = BUDGET;
};

// Matches `text` against one printf format: %d %u %x %f %e %g %s and %%.
bool match_format(std::string_view format, std::string_view text, Match& m);

enum class Table { Message, Runtime, Continuation };
// The first recogniser of `table` that matches, or m.rec == nullptr.
Match recognise(Table table, std::string_view text);

}  // namespace report
