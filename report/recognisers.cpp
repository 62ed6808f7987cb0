// SPDX-License-Identifier: Apache-2.0
#include "recognisers.h"

#include <array>

#include "messages.h"

namespace report {

namespace {

// Matches log text against printf-style formats and says what kind of event and which note a match
// stands for. Three tables are built at start-up, where read_forms reduces each source text to one
// line with bare conversions. index_of sorts their rows into buckets by first byte on its first
// call; recognise then walks the bucket of the text's first byte and stops at the first format
// that match_at accepts to the end. The index points into the tables and captures point into the
// text, so neither may change or go away while a result is in use.
const NoteInfo NOTES[] = {
    {"none", "", nullptr},
    {"accel-disabled", "hardware acceleration disabled (BIOS)", nullptr},
    {"accel-not-supported", "machine needs acceleration the processor lacks", nullptr},
    {"accel-in-use", "acceleration in use by another hypervisor",
     msg::REASON_ACCEL_IN_USE},
    {"host-oom-start", "host out of memory at start",
     msg::REASON_HOST_OUT_OF_MEMORY_AT_START},
    {"host-oom", "host out of memory while running",
     msg::REASON_HOST_OUT_OF_MEMORY},
    {"not-online", "machine did not come online",
     msg::REASON_NOT_ONLINE},
    {"lost-communication", "lost communication with VirtualBox", msg::REASON_UNMANAGEABLE},
    {"premature-shutdown", "premature shutdown", nullptr},
    {"heartbeat-missing", "guest heartbeat missing", nullptr},
    {"guest-oom", "guest out of memory", nullptr},
    {"session-lock", "machine session locked", msg::REASON_CLEAN_UP},
    {"already-running", "machine was already running", msg::REASON_CLEAN_UP},
    {"restore-crash", "VirtualBox service crashed restoring the snapshot", nullptr},
    {"hypervisor-not-detected", "hypervisor not detected", msg::REASON_HYPERVISOR_NOT_DETECTED},
    {"hypervisor-unreachable", "hypervisor unreachable", nullptr},
    {"kernel-modules", "VirtualBox kernel modules not loaded", nullptr},
    {"incompatible-version", "incompatible VirtualBox version",
     msg::REASON_INCOMPATIBLE_VERSION},
    {"invalid-configuration", "invalid configuration", msg::REASON_INVALID_CONFIGURATION},
    {"pause-failed", "machine failed to pause", msg::REASON_UNMANAGEABLE},
    {"resume-failed", "machine failed to resume", msg::REASON_UNMANAGEABLE},
    {"checkpoint-failed", "checkpoint failed", msg::REASON_UNMANAGEABLE},
    {"client-lost", "client heartbeat lost", nullptr},
    {"start-failed", "machine failed to start", nullptr},
    {"command-failed", "a VirtualBox command failed", nullptr},
    {"not-terminated", "machine could not be stopped", nullptr},
    {"job-file", "job file unreadable", nullptr},
    {"runtime-init", "client runtime did not start", nullptr},
    {"exit-not-recorded", "temporary exit could not be recorded", nullptr},
    {"job-file-refused", "job file refused", nullptr},
    {"negative-duration", "job file gives a negative job duration", nullptr},
    {"command-line-refused", "command-line option refused", nullptr},
    {"hypervisor-not-found", "hypervisor not found", nullptr},
    {"unsafe-guest-file", "guest left an unsafe file", nullptr},
    {"guest-file-too-large", "guest file larger than its bound", nullptr},
    {"guard-not-started", "the VM's guard did not start", nullptr},
    {"ending-not-recorded", "decided ending could not be recorded or read", nullptr},
    {"emulation", "no hardware acceleration: emulated (slow)", nullptr},
    {"guest-panic", "guest kernel panicked", nullptr},
    {"upload-failed", "an intermediate upload failed", nullptr},
};
// Rows stand in the order of the Note enumerators, because note_info uses the value as the index.
// The assertion catches a missing or extra row, not two rows in the wrong order, so a new note
// needs its row at the enumerator's own position.
static_assert(sizeof(NOTES) / sizeof(NOTES[0]) == static_cast<size_t>(Note::Count));

// What may stand between '%' and the conversion letter: "%-10.3lf" is reduced to "%f" and "%zu" to
// "%u". A '*' width is not in the set; "%*d" would become "%*" and a literal 'd', which match_at
// refuses.
constexpr std::string_view FLAGS_WIDTH_LENGTH = "-+ #0123456789.hlzjt";

// The line a recogniser reads, as the log shows it.
std::string read_form(Table table, const Recogniser& r) {
    std::string_view s = r.text;
    for (int i = 0; i < r.line && s.find('\n') != std::string_view::npos; i++) {
        s.remove_prefix(s.find('\n') + 1);
    }
    // Without a further newline find gives npos, and substr then keeps the whole rest.
    s = s.substr(0, s.find('\n'));
    // The report trims the lines of notes; the runtime's format opens with its stamp.
    if (table == Table::Continuation) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    }
    // "%s abc" becomes "abc". Left in place, the conversion would demand a stamp and a space in
    // the text, and would put the row in every bucket of the index.
    if (table == Table::Runtime && s.substr(0, 3) == "%s ") s.remove_prefix(3);
    std::string out;
    // With no fill, each %s stays a capture. With one, the first %s becomes fixed text and later
    // ones still capture. That is how UNEXPECTED_TEXT can stand in the table twice, once for each
    // parser's name, and yield two different formats.
    bool filled = r.fill == nullptr;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // The matcher knows conversions, not how wide or long they are.
        size_t j = i + 1;
        while (j < s.size() && FLAGS_WIDTH_LENGTH.find(s[j]) != std::string_view::npos) j++;
        // A '%' with no conversion letter after it is dropped together with its flags, so "abc %"
        // gives "abc ".
        if (j == s.size()) break;
        if (s[j] == 's' && !filled) {
            // Copied as it is: a '%' inside the fill would be read as a conversion by match_at.
            out += r.fill;
            filled = true;
        } else {
            // "%%" comes through here as well and stays doubled, since match_at needs the pair to
            // tell a literal percent sign from a conversion.
            out += '%';
            out += s[j];
        }
        // Moves to the conversion letter, and the loop's i++ moves past it. Otherwise the second
        // half of "%%" would be taken for the start of another conversion.
        i = j;
    }
    return out;
}

// Fills in the format of each row once, so that matching a line needs no further work on the
// source text. The order of the rows is kept, because it decides which of two fitting formats
// wins.
std::vector<Recogniser> read_forms(Table table, std::vector<Recogniser> rows) {
    for (Recogniser& r : rows) r.format = read_form(table, r);
    return rows;
}

using K = Kind;
using N = Note;

// Specific forms before general ones: the first match wins.
const std::vector<Recogniser> MESSAGES = read_forms(Table::Message, {
    {msg::STARTING, K::Start, N::None},
    {msg::NOTE_BLOCK, K::NoteBlock, N::None},
    {msg::GUEST_LOG, K::Guest, N::None},
    // Hypervisor and job detection
    {msg::DETECTED_WEB_APPLICATION_ENABLED, K::Info, N::None},
    {msg::DETECTED_REMOTE_DESKTOP_ENABLED, K::Info, N::None},
    {msg::DETECTED_ANONYMOUS_PLATFORM_ENABLED, K::Info, N::None},
    {msg::DETECTED_SANDBOX_CONFIGURATION_ENABLED, K::Info, N::None},
    {msg::DETECTED_HEADLESS_MODE_DISABLED, K::Info, N::None},
    {msg::DETECTED_MIN_CHECKPOINT_INTERVAL, K::Info, N::None},
    {msg::DETECTED_HEARTBEAT_CHECK, K::Info, N::None},
    {msg::DETECTED_HYPERVISOR, K::Detected, N::None},
    {msg::FEATURE_CHECKPOINT_OFFSET, K::Info, N::None},
    {msg::FEATURE_TRICKLE_UPS, K::Info, N::None},
    {msg::HYPERVISOR_NOT_DETECTED, K::Failure, N::HypervisorNotDetected},
    {msg::HYPERVISOR_UNREACHABLE, K::Failure, N::HypervisorUnreachable},
    {msg::WARN_HYPERVISOR_FAILED_OUT_OF_MEMORY, K::Failure, N::HypervisorUnreachable},
    {msg::WARN_HYPERVISOR_FAILED, K::Failure, N::HypervisorUnreachable},
    {msg::WARN_KERNEL_MODULES_NOT_LOADED, K::Failure, N::KernelModules},
    {msg::WARN_RECOMPILE_KERNEL_DRIVERS, K::Failure, N::KernelModules},
    {msg::WARN_INCOMPATIBLE_DEPENDENCIES, K::Failure, N::HypervisorUnreachable},
    {msg::INCOMPATIBLE_VERSION, K::Failure, N::IncompatibleVersion},
    {msg::INVALID_CONFIGURATION, K::Failure, N::InvalidConfiguration},
    {msg::NOTE_SERVICE_NOT_HEADFULL, K::NoteLine, N::InvalidConfiguration},
    {msg::ERR_CANNOT_PARSE_JOB_FILE, K::Failure, N::JobFileUnreadable},
    {msg::JOB_FILE_CANT_OPEN, K::Failure, N::JobFileUnreadable, 0, msg::JOB_PARSER},
    {msg::JOB_FILE_EMPTY, K::Failure, N::JobFileUnreadable, 0, msg::JOB_PARSER},
    {msg::JOB_FILE_NOT_XML, K::Failure, N::JobFileUnreadable, 0, msg::JOB_PARSER},
    {msg::WARN_UNKNOWN_OPTION, K::Info, N::None},
    // The job file's reader: refusals end the task, ignored values do not.
    {msg::JOB_VALUE_NOT_ONE_OF, K::Failure, N::JobFileRefused},
    {msg::JOB_VALUE_NOT_PLAIN_NAME, K::Failure, N::JobFileRefused},
    {msg::JOB_VALUE_NOT_FINITE, K::Failure, N::JobFileRefused},
    {msg::JOB_VALUE_OUT_OF_RANGE, K::Failure, N::JobFileRefused},
    {msg::JOB_VALUE_NOT_WHOLE, K::Failure, N::JobFileRefused},
    {msg::JOB_NPORTS_PAST_PORT, K::Failure, N::JobFileRefused},
    {msg::JOB_FILE_NO_ROOT, K::Failure, N::JobFileRefused, 0, msg::JOB_PARSER},
    {msg::JOB_FILE_ITEM_TOO_LONG, K::Failure, N::JobFileRefused, 0, msg::JOB_PARSER},
    {msg::JOB_FILE_NUL_BYTE, K::Failure, N::JobFileRefused, 0, msg::JOB_PARSER},
    {msg::JOB_FILE_CUT_SHORT, K::Failure, N::JobFileRefused, 0, msg::JOB_PARSER},
    {msg::JOB_VALUE_NOT_BOOLEAN, K::NoteLine, N::None},
    {msg::JOB_VALUE_NOT_NUMBER, K::NoteLine, N::None},
    {msg::PORT_FORWARD_VALUE_NOT_BOOLEAN, K::NoteLine, N::None},
    {msg::PORT_FORWARD_VALUE_NOT_NUMBER, K::NoteLine, N::None},
    {msg::ERR_NEGATIVE_JOB_DURATION, K::PastDuration, N::NegativeDuration},
    // The command line and the choice of hypervisor.
    {msg::ERR_OPTION_OUT_OF_RANGE, K::Failure, N::CommandLineRefused},
    {msg::ERR_OPTION_NOT_FINITE, K::Failure, N::CommandLineRefused},
    {msg::ERR_UNKNOWN_HYPERVISOR, K::Failure, N::CommandLineRefused},
    {msg::ERR_UNKNOWN_ACCELERATION, K::Failure, N::CommandLineRefused},
    {msg::VBOXMANAGE_NOT_FOUND, K::Failure, N::HypervisorNotFound},
    {msg::ERR_QEMU_NOT_FOUND, K::Failure, N::HypervisorNotFound},
    // A restart that finds the ending its previous execution decided.
    {msg::RECORDED_TEMPORARY_EXIT, K::RecordedTemporary, N::None},
    {msg::RECORDED_FINISH, K::RecordedFinish, N::None},
    {msg::HYPERVISOR_NOT_DETECTED_NO_CLEAN_UP, K::Failure, N::None},
    {msg::ERR_CANNOT_PARSE_JOB_FILE_NO_CLEAN_UP, K::Failure, N::None},
    {msg::ERR_RECORDED_VM_NOT_THIS_TASKS, K::Failure, N::None},
    {msg::ERR_CANNOT_RECORD_ENDING, K::Failure, N::EndingNotRecorded},
    {msg::ERR_CANNOT_READ_ENDING, K::Failure, N::EndingNotRecorded},
    // The guard, which ends the VM when the driver and its slot are gone.
    {msg::STARTED_GUARD_PID, K::Info, N::None},
    {msg::WARN_CANNOT_START_GUARD, K::Failure, N::GuardNotStarted},
    {msg::GUARD_DRIVER_GONE, K::Info, N::None},
    {msg::GUARD_NOT_POWERED_OFF, K::Failure, N::None},
    {msg::GUARD_REMOVED, K::Info, N::None},
    {msg::ERR_RUNTIME_INIT, K::Failure, N::RuntimeInitFailed},
    {msg::ERR_CANNOT_RECORD_TEMPORARY_EXIT, K::Failure, N::ExitNotRecorded},
    // Creation and removal
    {msg::CREATE_SLOT, K::Info, N::None},
    {msg::REGISTER_SLOT, K::Info, N::None},
    {msg::DEREGISTERING_SLOT, K::Info, N::None},
    {msg::REMOVING_UNFINISHED_CREATION, K::Info, N::None},
    {msg::UPDATING_DRIVE_CONTROLLER, K::Info, N::None},
    {msg::SETTING_MEMORY_SIZE_MB, K::Info, N::None},
    {msg::SETTING_CPU_COUNT, K::Info, N::None},
    {msg::SETTING_CHIPSET_OPTIONS, K::Info, N::None},
    {msg::SETTING_BOOT_OPTIONS, K::Info, N::None},
    {msg::SETTING_NETWORK_BRIDGED, K::Info, N::None},
    {msg::SETTING_BRIDGED_INTERFACE, K::Info, N::None},
    {msg::SETTING_NETWORK_NAT, K::Info, N::None},
    {msg::CREATE_NETWORK_ON, K::Info, N::None},
    {msg::CREATE_NETWORK_OFF, K::Info, N::None},
    {msg::DISABLING_USB_SUPPORT, K::Info, N::None},
    {msg::DISABLING_COM_PORT_SUPPORT, K::Info, N::None},
    {msg::DISABLING_AUDIO_SUPPORT, K::Info, N::None},
    {msg::DISABLING_CLIPBOARD_SUPPORT, K::Info, N::None},
    {msg::DISABLING_DRAG_DROP_SUPPORT, K::Info, N::None},
    {msg::ACCEL_OFF_NO_CPU_EXTENSIONS, K::Info, N::None},
    {msg::ACCEL_OFF_FAILED_BEFORE, K::Info, N::None},
    {msg::ACCEL_OFF_LEGACY_FALLBACK, K::Info, N::None},
    {msg::ACCEL_OFF_UNDER_HYPERVISOR, K::Info, N::None},
    {msg::NOTE_UPGRADE_FOR_ACCEL, K::Info, N::None},
    {msg::ACCEL_OFF, K::Info, N::None},
    {msg::ERR_ACCEL_REQUIRED, K::Failure, N::AccelNotSupported},
    {msg::WARN_AT_MOST_32_PROCESSORS, K::Info, N::None},
    {msg::ADDING_STORAGE_CONTROLLER, K::Info, N::None},
    {msg::ADDING_DISK, K::Info, N::None},
    {msg::ADDING_ISO_DISK, K::Info, N::None},
    {msg::ADDING_CACHE_DISK, K::Info, N::None},
    {msg::ADDING_FLOPPY_DISK, K::Info, N::None},
    {msg::FLOPPY_IMAGE_FAILED, K::Failure, N::None},
    {msg::ADDING_GUEST_ADDITIONS, K::Info, N::None},
    {msg::ADDING_BANDWIDTH_GROUP, K::Info, N::None},
    {msg::FORWARDING_PORT, K::Info, N::None},
    {msg::ENABLING_REMOTE_DESKTOP, K::Info, N::None},
    {msg::NO_EXTENSION_PACK, K::Info, N::None},
    {msg::ENABLING_SHARED_DIRECTORY, K::Info, N::None},
    {msg::ENABLING_SCRATCH_DIRECTORY, K::Info, N::None},
    {msg::FLOPPY_ERROR, K::Failure, N::None},
    {msg::REMOVING_BANDWIDTH_GROUP, K::Info, N::None},
    {msg::REMOVING_STORAGE_CONTROLLER, K::Info, N::None},
    {msg::REMOVING_FROM_VIRTUALBOX, K::Info, N::None},
    {msg::REMOVING_ISO_DISK, K::Info, N::None},
    {msg::REMOVING_CACHE_DISK, K::Info, N::None},
    {msg::REMOVING_DISK, K::Info, N::None},
    {msg::REMOVING_FLOPPY_DISK, K::Info, N::None},
    {msg::COPY_TO_SHARED_FAILED, K::Failure, N::None},
    {msg::COPIED_TO_SHARED, K::Info, N::None},
    {msg::ERR_NOT_A_DIRECTORY, K::Failure, N::None},
    {msg::ERR_CANNOT_CREATE_DIRECTORY, K::Failure, N::None},
    {msg::SEARCH_PATH_FAILED, K::Failure, N::None},
    {msg::USER_HOME_FAILED, K::Failure, N::None},
    {msg::WARN_FLOPPY_INIT_DATA, K::Failure, N::None},
    // The QEMU controller
    {msg::ACCELERATION_CHOSEN, K::Info, N::None},
    {msg::ACCELERATION_KVM, K::Info, N::None},
    {msg::EMULATION, K::NoteLine, N::Emulation},
    {msg::CPU_THROTTLE_CGROUP_V2, K::Info, N::None},
    {msg::CPU_THROTTLE_CGROUP_V1, K::Info, N::None},
    {msg::CPU_THROTTLE_DUTY_CYCLE, K::Info, N::None},
    {msg::ERR_CANNOT_SET_CPU_LIMIT, K::Failure, N::None},
    {msg::ERR_CANNOT_CREATE_MACHINE_FOLDER, K::Failure, N::None},
    {msg::ERR_CANNOT_WRITE_MACHINE_CONFIG, K::Failure, N::None},
    {msg::CANNOT_REMOVE_MACHINE_FOLDER, K::Failure, N::None},
    {msg::QEMU_HEADLESS, K::Info, N::None},
    {msg::QEMU_NO_BRIDGED, K::NoteLine, N::None},
    {msg::NO_FREE_VNC_PORT, K::Info, N::None},
    {msg::REMOVING_FROM_QEMU, K::Info, N::None},
    {msg::REMOVING_ITEM, K::Info, N::None},
    {msg::QEMU_NO_NETWORK_THROTTLE, K::NoteLine, N::None},
    {msg::QEMU_NO_NETWORK_COUNTERS, K::NoteLine, N::None},
    {msg::NO_SNAPSHOT_TO_RESTORE, K::Info, N::None},
    {msg::QMP_CANNOT_CONNECT, K::Failure, N::None},
    {msg::QMP_DOES_NOT_ANSWER, K::Failure, N::None},
    {msg::QMP_OUT_OF_SHAPE, K::Failure, N::None},
    {msg::MACHINE_CONFIG_REFUSED, K::Failure, N::None},
    {msg::QEMU_GONE, K::Info, N::None},
    // QEMU's events; STOP and RESUME also bracket every snapshot, and the state lines that
    // follow say where the machine went.
    {msg::GUEST_PANIC_ON_CONSOLE, K::Failure, N::GuestPanic},
    {msg::GUEST_PANIC_REPORTED, K::Failure, N::GuestPanic},
    {msg::STATE_EVENT_GUEST_PANIC, K::Failure, N::GuestPanic},
    {msg::STATE_EVENT_SHUTDOWN, K::Info, N::None},
    {msg::STATE_EVENT, K::Info, N::None},
    {msg::QEMU_NOTE_HOST_OUT_OF_MEMORY, K::NoteLine, N::HostOutOfMemoryAtStart},
    {msg::QEMU_NOTE_NO_KVM, K::NoteLine, N::AccelDisabled},
    {msg::START_FAILED_NOT_RUNNING, K::CommandError, N::StartFailed},
    // Power and state
    {msg::STARTING_SLOT, K::StartingVm, N::None},
    {msg::STARTED_PID, K::StartedVm, N::None},
    {msg::START_FAILED, K::Failure, N::StartFailed},
    {msg::REPORTING_PID, K::Info, N::None},
    {msg::STATE_CHANGE, K::StateChange, N::None},
    {msg::NOT_RUNNING_STATE, K::StateIs, N::None},
    {msg::VBOXHEADLESS_GONE, K::Info, N::None},
    {msg::STOPPING, K::Stopping, N::None},
    {msg::POWERING_OFF, K::PoweringOff, N::None},
    {msg::STOPPED, K::Stopped, N::None},
    {msg::DID_NOT_STOP, K::Failure, N::None},
    {msg::DID_NOT_POWER_OFF, K::Failure, N::None},
    {msg::TERMINATED, K::Stopped, N::None},
    {msg::NOT_TERMINATED, K::Failure, N::NotTerminated},
    {msg::MACHINE_EXITED, K::Info, N::None},
    {msg::PREMATURE_SHUTDOWN, K::Failure, N::PrematureShutdown},
    // Snapshots
    {msg::CREATING_SNAPSHOT, K::Checkpoint, N::None},
    {msg::CHECKPOINT_COMPLETED, K::CheckpointDone, N::None},
    {msg::DELETING_STALE_SNAPSHOT, K::Info, N::None},
    {msg::RESTORING_SNAPSHOT, K::Restore, N::None},
    {msg::RESTORE_COMPLETED, K::RestoreDone, N::None},
    // Preferences, throttles, network
    {msg::PREFERENCE_CHANGE, K::Info, N::None},
    {msg::SETTING_CHECKPOINT_INTERVAL, K::Info, N::None},
    {msg::SETTING_CPU_THROTTLE, K::CpuThrottle, N::None},
    {msg::SETTING_NETWORK_THROTTLE, K::NetThrottle, N::None},
    {msg::SETTING_NETWORK_UNTHROTTLED, K::NetThrottle, N::None},
    {msg::NETWORK_ON, K::NetOn, N::None},
    {msg::NETWORK_OFF, K::NetOff, N::None},
    // Guest files, trickles, uploads
    {msg::WARN_SHARED_OUTSIDE, K::Failure, N::UnsafeGuestFile},
    {msg::WARN_SHARED_UNREADABLE, K::Failure, N::UnsafeGuestFile},
    {msg::WARN_SHARED_NOT_REGULAR, K::Failure, N::UnsafeGuestFile},
    {msg::WARN_NOT_REGULAR, K::Failure, N::UnsafeGuestFile},
    {msg::WARN_SHARED_TOO_LARGE, K::Failure, N::GuestFileTooLarge},
    {msg::ERR_TRICKLE_TOO_LARGE, K::Failure, N::GuestFileTooLarge},
    {msg::REPORTING_TRICKLE, K::Trickle, N::None},
    {msg::STATUS_REPORT_TRICKLE, K::Trickle, N::None},
    {msg::ERR_CANNOT_READ_TRICKLE, K::Failure, N::None},
    {msg::SEND_TRICKLE_UP_FAILED, K::Failure, N::None},
    {msg::TRICKLE_UP_FAILED, K::Failure, N::None},
    {msg::REPORTING_UPLOAD, K::Upload, N::None},
    {msg::UPLOADED, K::Uploaded, N::None},
    {msg::UPLOAD_FAILED, K::UploadFailed, N::UploadFailed},
    {msg::UPLOAD_FILE_FAILED, K::UploadFailed, N::UploadFailed},
    {msg::WAITING_FOR_UPLOADS, K::Info, N::None},
    {msg::UPLOAD_NOT_FINISHED, K::Failure, N::UploadFailed},
    {msg::HEARTBEAT_MISSING_BEAT, K::Failure, N::HeartbeatMissing},
    {msg::HEARTBEAT_NO_STATUS, K::Failure, N::HeartbeatMissing},
    {msg::HEARTBEAT_FILE_MISSING, K::Failure, N::HeartbeatMissing},
    {msg::COMPLETION_FILE_DETECTED, K::Completion, N::None},
    {msg::COMPLETION_MESSAGE, K::CompletionMessage, N::None},
    // A message that ended in a newline leaves its period on a line of its own.
    {msg::COMPLETION_MESSAGE_CUT, K::CompletionMessage, N::None},
    {msg::TEMPORARY_EXIT_FILE_DETECTED, K::TempExitFile, N::None},
    {msg::TEMPORARY_EXIT_MESSAGE, K::TempExitMessage, N::None},
    {msg::TEMPORARY_EXIT_MESSAGE_CUT, K::TempExitMessage, N::None},
    // Status reports
    {msg::STATUS_REPORT_JOB_DURATION, K::Info, N::None},
    {msg::STATUS_REPORT_ELAPSED_TIME, K::StatusElapsed, N::None},
    {msg::STATUS_REPORT_CPU_TIME, K::StatusCpu, N::None},
    {msg::STATUS_REPORT_BYTES_SENT, K::Info, N::None},
    {msg::STATUS_REPORT_BYTES_RECEIVED, K::Info, N::None},
    // Failures of the loop
    {msg::NOTE_HOST_OUT_OF_MEMORY, K::Failure, N::HostOutOfMemory},
    {msg::MAY_BE_TEMPORARY, K::Info, N::None},
    {msg::ERR_RESUME_FAILED, K::Failure, N::ResumeFailed},
    {msg::ERR_PAUSE_FAILED, K::Failure, N::PauseFailed},
    {msg::ERR_CHECKPOINT_FAILED, K::Failure, N::CheckpointFailed},
    {msg::ERR_LOST_COMMUNICATION, K::Failure, N::LostCommunication},
    {msg::ERR_GUEST_OUT_OF_MEMORY, K::Failure, N::GuestOutOfMemory},
    {msg::COMMAND_FAILED, K::CommandError, N::CommandFailed},
    {msg::REGISTRATION_FAILED, K::CommandError, N::CommandFailed},
    {msg::COMMAND_ERROR, K::Failure, N::CommandFailed},
    // Read as the first: their first lines are the same.
    {msg::COMMAND_FAILED_OUTPUT, K::CommandError, N::CommandFailed},
    {msg::COMMAND_FAILED_BRIEF, K::CommandError, N::CommandFailed},
    {msg::SNAPSHOT_LOAD_FAILED, K::CommandError, N::CommandFailed},
    {msg::POPEN_FAILED, K::Failure, N::CommandFailed},
    {msg::CHECKPOINT_UNEXPECTED_TEXT, K::Failure, N::None},
    {msg::CHECKPOINT_CANT_REPLACE, K::Failure, N::None},
    {msg::CHECKPOINT_CANT_CREATE, K::Failure, N::None},
    {msg::UNEXPECTED_TEXT, K::Failure, N::None, 0, msg::JOB_PARSER},
    {msg::UNEXPECTED_TEXT, K::Failure, N::None, 0, msg::PORT_FORWARD_PARSER},
    {msg::UNSPECIFIED_GUEST_PORT, K::Failure, N::None, 0, msg::PORT_FORWARD_PARSER},
    {msg::UNSPECIFIED_HOST_PORT, K::Failure, N::None, 0, msg::PORT_FORWARD_PARSER},
    // The job checker's own sentence after the reader's raw lines.
    {msg::JOB_FINDING, K::Failure, N::None},
});

// The runtime's own lines: "HH:MM:SS (pid): " and the message.
const std::vector<Recogniser> RUNTIME = read_forms(Table::Runtime, {
    {msg::RT_FINISH, K::Finish, N::None},
    {msg::RT_NO_HEARTBEAT, K::Failure, N::ClientLost},
    {msg::RT_CLIENT_GONE, K::Failure, N::ClientLost},
    {msg::RT_CLIENT_DEAD, K::Failure, N::ClientLost},
    {msg::RT_NO_INIT_DATA, K::Info, N::None},
    {msg::RT_BAD_INIT_DATA, K::Info, N::None},
    {msg::RT_STANDALONE, K::Info, N::None},
    {msg::RT_LOCKFILE_WAITING, K::Failure, N::None},
    {msg::RT_LOCKFILE_EXITING, K::Failure, N::RuntimeInitFailed},
    {msg::RT_NO_SHARED_MEMORY, K::Failure, N::None},
    {msg::RT_LOCKFILE_NOT_UNLOCKED, K::Failure, N::None},
});

// Lines without a stamp: the bodies of notes, and the headers of log dumps.
const std::vector<Recogniser> CONTINUATIONS = read_forms(Table::Continuation, {
    {msg::HYPERVISOR_LOGS, K::DumpHeader, N::None, 1},
    {msg::HYPERVISOR_LOGS, K::DumpHeader, N::None, 4},
    {msg::HYPERVISOR_LOGS, K::DumpHeader, N::None, 7},
    {msg::HYPERVISOR_LOGS, K::DumpHeader, N::None, 10},
    {msg::EXIT_CODE, K::ExitCode, N::None, 1},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::AccelDisabled},
    {msg::NOTE_ACCEL_DISABLED_CODE, K::NoteLine, N::AccelDisabled},
    {msg::NOTE_ACCEL_NOT_SUPPORTED, K::NoteLine, N::AccelNotSupported},
    {msg::NOTE_ACCEL_IN_USE, K::NoteLine, N::AccelInUse},
    {msg::NOTE_HOST_OUT_OF_MEMORY_AT_START, K::NoteLine, N::HostOutOfMemoryAtStart},
    {msg::NOTE_NOT_ONLINE, K::NoteLine, N::NotOnline},
    {msg::NOTE_SESSION_LOCK, K::NoteLine, N::SessionLock},
    {msg::NOTE_ALREADY_RUNNING, K::NoteLine, N::AlreadyRunning},
    {msg::NOTE_RESTORE_CRASH, K::NoteLine, N::SnapshotRestoreCrash},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::None, 1},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::None, 2},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::None, 3},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::None, 4},
    {msg::NOTE_ACCEL_DISABLED, K::NoteLine, N::None, 5},
    {msg::NOTE_MORE_INFORMATION, K::NoteLine, N::None},
    {msg::NOTE_ACCEL_NOT_SUPPORTED, K::NoteLine, N::None, 1},
    {msg::NOTE_ACCEL_NOT_SUPPORTED, K::NoteLine, N::None, 2},
    {msg::NOTE_ACCEL_IN_USE, K::NoteLine, N::None, 1},
    {msg::NOTE_CLEAN_UP, K::NoteLine, N::None, 1},
    {msg::NOTE_RETRY_LATER, K::NoteLine, N::None, 1},
    {msg::NOTE_CLEAN_UP, K::NoteLine, N::None},
    {msg::NOTE_RESTORE_CRASH, K::NoteLine, N::None, 1},
    {msg::NOTES_HEADER, K::NoteLine, N::None, 1},
    {msg::NOTE_SESSION_LOCKED, K::NoteLine, N::SessionLock},
    {msg::NOTE_SESSION_LOCKED, K::NoteLine, N::None, 1},
    {msg::NOTE_SESSION_LOCKED, K::NoteLine, N::None, 2},
    {msg::NOTE_REINSTALL, K::NoteLine, N::HypervisorUnreachable},
    {msg::NOTE_REINSTALL, K::NoteLine, N::None, 1},
    {msg::MESSAGE_PERIOD, K::Info, N::None},
});

// Index of the recognisers by the first byte of their format; formats that open with a
// conversion are tried after the indexed ones.
struct Entry {
    // Not owned: points at a row of one of the three tables. Those vectors are const once built,
    // so the rows do not move, and recognise can hand the same pointer out in its result.
    const Recogniser* rec;
    std::string_view format;  // measured once, not on every line
};

// Each bucket lists, in table order, the rows that could match a text beginning with that byte.
// Building it by one pass over the table is what keeps "first match wins" true inside a bucket.
struct Index {
    std::array<std::vector<Entry>, 256> by_first;
    // Rows whose format has no bytes, for instance because the chosen line of the source text is
    // blank. They have no first byte to be filed under and can match nothing but an empty text.
    std::vector<const Recogniser*> empty;

    explicit Index(const std::vector<Recogniser>& table) {
        for (const Recogniser& r : table) {
            std::string_view f = r.format;
            if (f.empty()) {
                empty.push_back(&r);
            } else if (f[0] == '%' && f.size() > 1 && f[1] != '%') {
                // What a conversion will match is not known beforehand, so the row goes into all
                // 256 buckets at its own place in the order. With the rows "%s x" and then "abc",
                // bucket 'a' holds both, and "%s x" is tried first. A broad format of this sort
                // therefore belongs below the specific ones it could hide.
                for (auto& v : by_first) v.push_back(Entry{&r, f});
            } else {
                // A format that opens with "%%" is filed under '%', the byte it matches in the
                // text. The cast matters where char is signed: byte 0xC3 would otherwise be a
                // negative index instead of 195.
                by_first[static_cast<unsigned char>(f[0])].push_back(Entry{&r, f});
            }
        }
    }
};

const Index& index_of(Table t) {
    // All three indexes are built on the first call, and the language makes that happen once even
    // with several threads. The tables have to be built by then: a call from another file's static
    // initialiser could come too early and index empty vectors for good.
    static const Index messages(MESSAGES), runtime(RUNTIME), continuations(CONTINUATIONS);
    switch (t) {
        case Table::Message: return messages;
        case Table::Runtime: return runtime;
        // Leaves the switch for the return below, which gives the function a result on every path.
        // A new Table value without a case of its own would also get the continuations.
        case Table::Continuation: break;
    }
    return continuations;
}

// Compares bytes directly, so the answer does not depend on the locale, and a negative char is no
// problem as it would be for isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Tells which bytes may occur in a printed floating-point number, not whether a run of them is
// one. "1.5e-07", "nan" and "-inf" pass, and so does "1-2", so code that uses such a capture still
// has to parse it.
bool is_number_char(char c) {
    return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
           c == 'n' || c == 'a' || c == 'i' || c == 'f';  // nan, inf
}

// Matches f from fi against t from ti and succeeds only if both are used up together. Literals and
// numbers are handled in the loop; a %s with more format after it calls the function again for the
// rest, so the depth grows with the number of %s and not with the length of the line. After a
// failure the captures in m may be left over from an abandoned attempt.
bool match_at(std::string_view f, size_t fi, std::string_view t, size_t ti, Match& m) {
    while (fi < f.size()) {
        char c = f[fi];
        if (c != '%') {
            if (ti >= t.size() || t[ti] != c) return false;
            fi++;
            ti++;
            continue;
        }
        // A lone '%' at the end of a format matches nothing. read_form drops such a sign, but
        // match_format also takes formats directly from its callers.
        if (fi + 1 >= f.size()) return false;
        char conv = f[fi + 1];
        fi += 2;
        if (conv == '%') {
            // "%%" stands for one '%' in the text and takes up no capture slot.
            if (ti >= t.size() || t[ti] != '%') return false;
            ti++;
            continue;
        }
        size_t start = ti;
        if (conv == 's') {
            // Shortest capture that lets the rest match; at the end it takes all. The ends
            // tried are where the next literal text occurs, within a budget for the whole
            // match, so that no line, however long or repetitive, costs more than a few scans.
            int slot = m.nargs;
            // The slot is reserved before the rest is matched, because this capture is stored
            // last. For "%s: %d" on "a: 7", %s reserves slot 0, the nested call puts "7" in slot
            // 1, and then "a" goes into slot 0. Conversions past the fourth must still match, but
            // their text is not kept.
            if (m.nargs < 4) m.nargs++;
            // A closing %s accepts whatever is left, including nothing, so no search is needed and
            // no budget is spent.
            if (fi == f.size()) {
                if (slot < 4) m.args[slot] = t.substr(start);
                return true;
            }
            // The literal runs up to the next '%' or the end of the format. It is empty when a
            // conversion or "%%" follows directly, as in "%s%d"; then there is nothing to search
            // for and each position is tried in turn.
            size_t lit_end = f.find('%', fi);
            std::string_view lit = f.substr(fi, lit_end == std::string_view::npos ? f.npos : lit_end - fi);
            // The budget is shared with the nested calls and counts attempts, not bytes. Once it
            // is spent the format counts as not matching, even if a later end would have fitted.
            // `end` may equal t.size(), which lets an empty literal be tried at the very end of
            // the text.
            for (size_t end = lit.empty() ? start : t.find(lit, start);
                 end != std::string_view::npos && end <= t.size() && m.budget-- > 0;) {
                // A failed attempt may already have taken slots for later conversions. Without
                // putting the count back, the next attempt would store its captures too far along.
                // With "%s (%d)" on "vm (old) (12)", the first " (" fails at "old"; the second
                // matches, giving "vm (old)" and "12".
                int saved = m.nargs;
                if (match_at(f, fi, t, end, m)) {
                    if (slot < 4) m.args[slot] = t.substr(start, end - start);
                    return true;
                }
                m.nargs = saved;
                // Continues one byte further on, not after the whole literal, so overlapping
                // occurrences are tried too.
                end = lit.empty() ? end + 1 : t.find(lit, end + 1);
            }
            return false;
        }
        if (conv == 'd' || conv == 'u') {
            // A minus sign is accepted for %u as well as %d. `start` was taken before it, so the
            // sign is part of the capture, while the check below still asks for at least one
            // digit: "-" alone fails.
            if (ti < t.size() && t[ti] == '-') ti++;
            size_t digits = ti;
            while (ti < t.size() && is_digit(t[ti])) ti++;
            // Numbers take the longest run and never give bytes back, unlike %s. What follows one
            // in a format must begin with a byte the run cannot take: "%d0" does not match "100",
            // because %d has already used every digit.
            if (ti == digits) return false;
        } else if (conv == 'x') {
            // No "0x" is skipped here. For "0x1F" the format has to spell the prefix out, as in
            // "0x%x", and the capture is then "1F".
            size_t digits = ti;
            while (ti < t.size() && is_hex(t[ti])) ti++;
            if (ti == digits) return false;
        } else if (conv == 'f' || conv == 'e' || conv == 'g') {
            size_t digits = ti;
            while (ti < t.size() && is_number_char(t[ti])) ti++;
            // At least one byte is required, so "%f" does not match where the number is absent.
            if (ti == digits) return false;
        } else {
            // Other conversions, such as %c, %i, %p or %X, make the whole format fail. A row that
            // uses one would never match and nothing would report it, so a new conversion needs a
            // branch here first.
            return false;
        }
        // Here `start` to ti is the number just read. The capture is a view, so nothing is copied
        // and no value is computed.
        if (m.nargs < 4) m.args[m.nargs++] = t.substr(start, ti - start);
    }
    // Text left over means no match. A format meant to cover just the beginning of a line has to
    // end in %s.
    return ti == t.size();
}

}  // namespace

// The value is not checked against the table, so it must be a real note; Note::Count would index
// one past the last row.
const NoteInfo& note_info(Note n) { return NOTES[static_cast<size_t>(n)]; }

const std::vector<Recogniser>& message_recognisers() { return MESSAGES; }
const std::vector<Recogniser>& runtime_recognisers() { return RUNTIME; }
const std::vector<Recogniser>& continuation_recognisers() { return CONTINUATIONS; }

// Resets the count and the budget, so one Match can be used for one format after another. Slots at
// nargs and above may hold text from an earlier try, and m.rec is left for the caller to set. The
// captures mean something only when the result is true.
bool match_format(std::string_view format, std::string_view text, Match& m) {
    m.nargs = 0;
    m.budget = Match::BUDGET;
    return match_at(format, 0, text, 0, m);
}

// Finds the first row of the table that fits the whole text. When none does, m.rec is not assigned
// and keeps the value a new Match has.
Match recognise(Table table, std::string_view text) {
    const Index& idx = index_of(table);
    Match m;
    // An empty text has no first byte to choose a bucket by, so text[0] must not be reached. It
    // can match an empty format but not a "%s" row, and of several empty rows the first in the
    // table is taken.
    if (text.empty()) {
        if (!idx.empty.empty()) m.rec = idx.empty.front();
        return m;
    }
    // The cast has to be the same as the one used to fill the buckets, or bytes above 127 would
    // look in the wrong place.
    for (const Entry& en : idx.by_first[static_cast<unsigned char>(text[0])]) {
        // Each format starts with a full budget, so a costly failure on one row does not take
        // attempts away from the rows after it.
        if (match_format(en.format, text, m)) {
            m.rec = en.rec;
            return m;
        }
    }
    // The last failed attempt may have left a count behind. Clearing it keeps a result without a
    // match from seeming to have captures.
    m.nargs = 0;
    return m;
}

}  // namespace report
