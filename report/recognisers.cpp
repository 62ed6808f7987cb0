// SPDX-License-Identifier: Apache-2.0
#include "recognisers.h"

#include <array>

namespace report {

namespace {

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
const char* const CLEAN_UP = "VM environment needed to be cleaned up.";

const NoteInfo NOTES[] = {
    {"none", "", nullptr},
    {"accel-disabled", "hardware acceleration disabled (BIOS)", nullptr},
    {"accel-not-supported", "machine needs acceleration the processor lacks", nullptr},
    {"accel-in-use", "acceleration in use by another hypervisor",
     "Forign VM Hypervisor locked hardware acceleration features."},
    {"host-oom-start", "host out of memory at start",
     "VM Hypervisor was unable to allocate enough memory to start VM."},
    {"host-oom", "host out of memory while running",
     "VM Hypervisor was unable to allocate enough memory."},
    {"not-online", "machine did not come online",
     "VM Hypervisor failed to enter an online state in a timely fashion."},
    {"lost-communication", "lost communication with VirtualBox", UNMANAGEABLE},
    {"premature-shutdown", "premature shutdown", nullptr},
    {"heartbeat-missing", "guest heartbeat missing", nullptr},
    {"guest-oom", "guest out of memory", nullptr},
    {"session-lock", "machine session locked", CLEAN_UP},
    {"already-running", "machine was already running", CLEAN_UP},
    {"restore-crash", "VirtualBox service crashed restoring the snapshot", nullptr},
    {"hypervisor-not-detected", "hypervisor not detected", "Detection of VM Hypervisor failed."},
    {"hypervisor-unreachable", "hypervisor unreachable", nullptr},
    {"kernel-modules", "VirtualBox kernel modules not loaded", nullptr},
    {"incompatible-version", "incompatible VirtualBox version",
     "Incompatible version of VirtualBox detected; please upgrade."},
    {"invalid-configuration", "invalid configuration", "Incompatible configuration detected."},
    {"pause-failed", "machine failed to pause", UNMANAGEABLE},
    {"resume-failed", "machine failed to resume", UNMANAGEABLE},
    {"checkpoint-failed", "checkpoint failed", UNMANAGEABLE},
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
static_assert(sizeof(NOTES) / sizeof(NOTES[0]) == static_cast<size_t>(Note::Count));

using K = Kind;
using N = Note;

// Specific forms before general ones: the first match wins.
const std::vector<Recogniser> MESSAGES = {
    {"vmherd (%d.%d.%d): starting", K::Start, N::None, nullptr},
    {"", K::NoteBlock, N::None, "\n%s"},
    {"Guest Log: %s", K::Guest, N::None, "Guest Log:"},
    // Hypervisor and job detection
    {"Detected: Web Application Enabled (%s)", K::Info, N::None, nullptr},
    {"Detected: Remote Desktop Enabled (%s)", K::Info, N::None, nullptr},
    {"Detected: Anonymous Platform Enabled", K::Info, N::None, nullptr},
    {"Detected: Sandbox Configuration Enabled", K::Info, N::None, nullptr},
    {"Detected: Headless Mode Disabled", K::Info, N::None, nullptr},
    {"Detected: Minimum checkpoint interval (%f seconds)", K::Info, N::None, nullptr},
    {"Detected: Heartbeat check (file: '%s' every %f seconds)", K::Info, N::None, nullptr},
    {"Detected: %s", K::Detected, N::None, nullptr},
    {"Feature: Checkpoint interval offset (%d seconds)", K::Info, N::None, nullptr},
    {"Feature: Enabling trickle-ups (Interval: %f)", K::Info, N::None, nullptr},
    {"Could not detect VM Hypervisor. Rescheduling execution for a later date.", K::Failure,
     N::HypervisorNotDetected, nullptr},
    {"Could not communicate with VM Hypervisor. Rescheduling execution for a later date.",
     K::Failure, N::HypervisorUnreachable, nullptr},
    {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", K::Failure,
     N::HypervisorUnreachable, nullptr},
    {"WARNING: Communication with VM Hypervisor failed.", K::Failure, N::HypervisorUnreachable,
     nullptr},
    {"WARNING: The VirtualBox kernel modules are not loaded.", K::Failure, N::KernelModules,
     nullptr},
    {"WARNING: Please update/recompile VirtualBox kernel drivers.", K::Failure, N::KernelModules,
     nullptr},
    {"WARNING: VirtualBox incompatible dependencies detected.", K::Failure,
     N::HypervisorUnreachable, nullptr},
    {"Incompatible version of VirtualBox detected. Please upgrade to a later version.",
     K::Failure, N::IncompatibleVersion, nullptr},
    {"Invalid configuration detected.", K::Failure, N::InvalidConfiguration, nullptr},
    {"NOTE: ORVEX cannot be installed as a service and run VirtualBox in headfull mode at the "
     "same time.",
     K::NoteLine, N::InvalidConfiguration, nullptr},
    {"ERROR: Cannot parse job file: %d", K::Failure, N::JobFileUnreadable, nullptr},
    {"VBOX_JOB::parse(): can't open job file %s", K::Failure, N::JobFileUnreadable, "%s: can't open job file %s"},
    {"VBOX_JOB::parse(): the job file is empty", K::Failure, N::JobFileUnreadable,
     "%s: the job file is empty"},
    {"VBOX_JOB::parse(): the job file is not XML: line %d does not begin with '<'", K::Failure,
     N::JobFileUnreadable, "%s: the job file is not XML: line %d does not begin with '<'"},
    {"WARNING: Unknown option '%s' is ignored; did you mean '%s'?", K::Info, N::None,
     "|WARNING: Unknown option '|' is ignored; did you mean '"},
    // The job file's reader: refusals end the task, ignored values do not.
    {"ERROR: <%s> value '%s' is not one of: %s", K::Failure, N::JobFileRefused,
     "|ERROR: %s| value '|is not one of: "},
    {"ERROR: <%s> value '%s' is not a plain file name (no '/', not '.' or '..')", K::Failure,
     N::JobFileRefused, "|ERROR: %s| value '|is not a plain file name (no '/', not '.' or '..')"},
    {"ERROR: <%s> value '%s' is not a finite number", K::Failure, N::JobFileRefused,
     "|ERROR: %s| value '|is not a finite number"},
    {"ERROR: <%s> value '%s' is out of range (%s to %s)", K::Failure, N::JobFileRefused,
     "|ERROR: %s| value '|is out of range (| to "},
    {"ERROR: <%s> value '%s' is not a whole number", K::Failure, N::JobFileRefused,
     "|ERROR: %s| value '|is not a whole number"},
    {"ERROR: <nports> value '%s' goes past port %d", K::Failure, N::JobFileRefused,
     "|ERROR: %s|nports| value '|goes past port "},
    {"VBOX_JOB::parse(): the job file stops at line %d: expected the root element <vbox_job>",
     K::Failure, N::JobFileRefused,
     "%s: the job file stops at line %d: expected the root element <vbox_job>"},
    {"VBOX_JOB::parse(): the job file stops at line %d inside <%s>: an item is longer than %d "
     "bytes",
     K::Failure, N::JobFileRefused,
     "%s: the job file stops at line %d inside <%s>: an item is longer than %d bytes"},
    {"VBOX_JOB::parse(): the job file stops at line %d inside <%s>: a NUL byte", K::Failure,
     N::JobFileRefused, "%s: the job file stops at line %d inside <%s>: a NUL byte"},
    {"VBOX_JOB::parse(): the job file ends at line %d inside <%s>; expected </%s>", K::Failure,
     N::JobFileRefused, "%s: the job file ends at line %d inside <%s>; expected </%s>"},
    {"VBOX_JOB::parse(): <%s> value '%s' is not a number (0 or 1); ignored", K::NoteLine,
     N::None, "|VBOX_JOB::parse()|%s: %s| value '|; ignored|is not a number (0 or 1)"},
    {"VBOX_JOB::parse(): <%s> value '%s' is not a number; ignored", K::NoteLine, N::None,
     "|VBOX_JOB::parse()|%s: %s| value '|; ignored|is not a number"},
    {"VBOX_PORT_FORWARD::parse(): <%s> value '%s' is not a number (0 or 1); ignored",
     K::NoteLine, N::None,
     "|VBOX_PORT_FORWARD::parse()|%s: %s| value '|; ignored|is not a number (0 or 1)"},
    {"VBOX_PORT_FORWARD::parse(): <%s> value '%s' is not a number; ignored", K::NoteLine,
     N::None, "|VBOX_PORT_FORWARD::parse()|%s: %s| value '|; ignored|is not a number"},
    {"ERROR: The job file's job_duration is negative (%f seconds): the job's time is up before "
     "it starts.",
     K::PastDuration, N::NegativeDuration, nullptr},
    // The command line and the choice of hypervisor.
    {"ERROR: command-line option %s has the value '%s': out of range (%g to %g)", K::Failure,
     N::CommandLineRefused,
     "ERROR: command-line option %s has the value '%.64s': out of range (%.15g to %.15g)"},
    {"ERROR: command-line option %s has the value '%s': not a finite number of %g or more",
     K::Failure, N::CommandLineRefused,
     "ERROR: command-line option %s has the value '%.64s': not a finite number of %.15g or more"},
    {"ERROR: Unknown hypervisor '%s' (known: vboxmanage, qemu).", K::Failure,
     N::CommandLineRefused, nullptr},
    {"ERROR: Unknown acceleration '%s' (known: kvm, tcg).", K::Failure, N::CommandLineRefused,
     nullptr},
    {"VBoxManage was not found: searched PATH (%s) and the VirtualBox install directory (%s).",
     K::Failure, N::HypervisorNotFound, nullptr},
    {"ERROR: The QEMU program '%s' was not found %s.", K::Failure, N::HypervisorNotFound,
     nullptr},
    // A restart that finds the ending its previous execution decided.
    {"Carrying out the temporary exit (%d seconds) decided before the restart.",
     K::RecordedTemporary, N::None, nullptr},
    {"Carrying out the finish (%d) decided before the restart.", K::RecordedFinish, N::None,
     nullptr},
    {"Could not detect VM Hypervisor; the VM's clean-up is left undone.", K::Failure, N::None,
     nullptr},
    {"ERROR: Cannot parse job file: %d; the VM's clean-up is left undone.", K::Failure, N::None,
     nullptr},
    {"ERROR: The recorded VM '%s' is not this task's ('%s'); left alone.", K::Failure, N::None,
     nullptr},
    {"ERROR: Cannot record how the task ends (%d).", K::Failure, N::EndingNotRecorded, nullptr},
    {"ERROR: Cannot read '%s'; starting as if no ending was decided.", K::Failure,
     N::EndingNotRecorded, nullptr},
    // The guard, which ends the VM when the driver and its slot are gone.
    {"Started the VM's guard. (PID = '%d')", K::Info, N::None, nullptr},
    {"WARNING: Cannot start the VM's guard (%s).", K::Failure, N::GuardNotStarted, nullptr},
    {"Guard: vmherd (PID = '%d') is gone and so is its slot '%s'; removing VM '%s'.", K::Info,
     N::None, nullptr},
    {"Guard: VM '%s' did not power off (%d); removed what could be removed.", K::Failure,
     N::None, nullptr},
    {"Guard: VM '%s' powered off and removed with its media.", K::Info, N::None, nullptr},
    {"ERROR: Cannot initialize the client runtime (%d).", K::Failure, N::RuntimeInitFailed,
     nullptr},
    {"ERROR: Cannot record the temporary exit (%d); exiting.", K::Failure, N::ExitNotRecorded,
     nullptr},
    // Creation and removal
    {"Create VM. (%s, slot#%d)", K::Info, N::None, nullptr},
    {"Register VM. (%s, slot#%d)", K::Info, N::None, nullptr},
    {"Deregistering VM. (%s, slot#%d)", K::Info, N::None, nullptr},
    {"Removing the VM left by an unfinished creation.", K::Info, N::None, nullptr},
    {"Updating drive controller type and model for desired configuration.", K::Info, N::None,
     nullptr},
    {"Setting Memory Size for VM. (%dMB)", K::Info, N::None, nullptr},
    {"Setting CPU Count for VM. (%s)", K::Info, N::None, nullptr},
    {"Setting Chipset Options for VM.", K::Info, N::None, nullptr},
    {"Setting Boot Options for VM.", K::Info, N::None, nullptr},
    {"Setting Network Configuration for Bridged Mode.", K::Info, N::None, nullptr},
    {"Setting Bridged Interface. (%s)", K::Info, N::None, nullptr},
    {"Setting Network Configuration for NAT.", K::Info, N::None, nullptr},
    {"Enabling VM Network Access.", K::Info, N::None, nullptr},
    {"Disabling VM Network Access.", K::Info, N::None, nullptr},
    {"Disabling USB Support for VM.", K::Info, N::None, nullptr},
    {"Disabling COM Port Support for VM.", K::Info, N::None, nullptr},
    {"Disabling Audio Support for VM.", K::Info, N::None, nullptr},
    {"Disabling Clipboard Support for VM.", K::Info, N::None, nullptr},
    {"Disabling Drag and Drop Support for VM.", K::Info, N::None, nullptr},
    {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
     "acceleration support.",
     K::Info, N::None, nullptr},
    {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
     "acceleration support.",
     K::Info, N::None, nullptr},
    {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
     "support.",
     K::Info, N::None, nullptr},
    {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.", K::Info,
     N::None, nullptr},
    {"NOTE: Upgrading to ORVEX 7.2.16 or better may re-enable hardware acceleration.", K::Info,
     N::None, nullptr},
    {"Disabling hardware acceleration support for virtualization.", K::Info, N::None, nullptr},
    {"ERROR: Invalid configuration.  VM type requires acceleration but the current "
     "configuration cannot support it.",
     K::Failure, N::AccelNotSupported, nullptr},
    {"WARNING: Virtualbox only allows up to 32 processors to be allocated to a VM, resetting to "
     "32.  (%f allocated)",
     K::Info, N::None, nullptr},
    {"Adding storage controller(s) to VM.", K::Info, N::None, nullptr},
    {"Adding virtual disk drive to VM. (%s)", K::Info, N::None, nullptr},
    {"Adding virtual ISO 9660 disk drive to VM. (%s)", K::Info, N::None, nullptr},
    {"Adding virtual cache disk drive to VM. (%s)", K::Info, N::None, nullptr},
    {"Adding virtual floppy disk drive to VM.", K::Info, N::None, nullptr},
    {"Creating virtual floppy image failed.", K::Failure, N::None, nullptr},
    {"Adding VirtualBox Guest Additions to VM.", K::Info, N::None, nullptr},
    {"Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)", K::Info, N::None,
     nullptr},
    {"forwarding host port %d to guest port %d", K::Info, N::None, nullptr},
    {"Enabling remote desktop for VM.", K::Info, N::None, nullptr},
    {"Required extension pack not installed, remote desktop not enabled.", K::Info, N::None,
     nullptr},
    {"Enabling shared directory for VM.", K::Info, N::None, nullptr},
    {"Enabling scratch shared directory for VM.", K::Info, N::None, nullptr},
    {"Error Code '%d' Error Message '%s'", K::Failure, N::None, nullptr},
    {"Removing network bandwidth throttle group from VM.", K::Info, N::None, nullptr},
    {"Removing storage controller(s) from VM.", K::Info, N::None, nullptr},
    {"Removing VM from VirtualBox.", K::Info, N::None, nullptr},
    {"Removing virtual ISO 9660 disk from VirtualBox.", K::Info, N::None, nullptr},
    {"Removing virtual cache disk from VirtualBox.", K::Info, N::None, nullptr},
    {"Removing virtual disk drive from VirtualBox.", K::Info, N::None, nullptr},
    {"Removing virtual floppy disk from VirtualBox.", K::Info, N::None, nullptr},
    {"Failed to copy '%s' to the shared directory.", K::Failure, N::None, nullptr},
    {"Successfully copied '%s' to the shared directory.", K::Info, N::None, nullptr},
    {"ERROR: '%s' exists but is not a directory.", K::Failure, N::None, nullptr},
    {"ERROR: couldn't create %s directory: %s.", K::Failure, N::None, nullptr},
    {"Failed to modify the search path.", K::Failure, N::None, nullptr},
    {"Failed to modify the VBOX_USER_HOME path.", K::Failure, N::None, nullptr},
    {"WARNING: Cannot write init_data.xml to floppy abstration device", K::Failure, N::None,
     nullptr},
    // The QEMU controller
    {"Acceleration: %s (chosen on the command line).", K::Info, N::None, nullptr},
    {"Acceleration: kvm.", K::Info, N::None, nullptr},
    {"Hardware acceleration not available; using emulation (slow).", K::NoteLine, N::Emulation,
     nullptr},
    {"CPU throttle: cgroup v2 cpu.max (%s).", K::Info, N::None, nullptr},
    {"CPU throttle: cgroup v1 cpu.cfs_quota_us (%s).", K::Info, N::None, nullptr},
    {"CPU throttle: no writable cgroup CPU controller; using a SIGSTOP/SIGCONT duty cycle (100 "
     "ms period).",
     K::Info, N::None, nullptr},
    {"ERROR: Cannot set the CPU limit in %s.", K::Failure, N::None, nullptr},
    {"ERROR: Cannot create the machine folder %s.", K::Failure, N::None, nullptr},
    {"ERROR: Cannot write the machine configuration.", K::Failure, N::None, nullptr},
    {"Cannot remove the machine folder: %s", K::Failure, N::None, nullptr},
    {"QEMU runs the machine without a window; a remote desktop (VNC) shows its screen.",
     K::Info, N::None, nullptr},
    {"Bridged networking is not available with QEMU; using user-mode networking.", K::NoteLine,
     N::None, nullptr},
    {"No free VNC port (5900-5999); remote desktop not enabled.", K::Info, N::None, nullptr},
    {"Removing VM from QEMU.", K::Info, N::None, nullptr},
    {"Removing %s.", K::Info, N::None, nullptr},
    {"Network throttle is not available with QEMU user-mode networking; the limit (%dKB) is not "
     "applied.",
     K::NoteLine, N::None, nullptr},
    {"Network byte counters are not available with QEMU; no network use is reported.",
     K::NoteLine, N::None, nullptr},
    {"No snapshot to restore; the machine starts from its saved state or boots.", K::Info,
     N::None, nullptr},
    {"Cannot connect to the machine's QMP socket: %s", K::Failure, N::None, nullptr},
    {"QMP does not answer: %s", K::Failure, N::None, nullptr},
    {"Status Report: qemu is no longer running.", K::Info, N::None, nullptr},
    // QEMU's events; STOP and RESUME also bracket every snapshot, and the state lines that
    // follow say where the machine went.
    {"Guest kernel panic detected on the console. (%s)", K::Failure, N::GuestPanic, nullptr},
    {"VM state change detected. (event = 'SHUTDOWN', reason = 'guest-panic')", K::Failure,
     N::GuestPanic, "|VM state change detected. (event = 'SHUTDOWN', reason = '%s')|guest-panic"},
    {"VM state change detected. (event = 'SHUTDOWN', reason = '%s')", K::Info, N::None,
     nullptr},
    {"VM state change detected. (event = '%s')", K::Info, N::None, nullptr},
    {"NOTE: QEMU has failed to allocate enough memory to start the configured virtual machine.",
     K::NoteLine, N::HostOutOfMemoryAtStart,
     "NOTE: QEMU has failed to allocate enough memory to start the configured virtual "
     "machine.\n"},
    {"NOTE: QEMU could not use hardware acceleration (KVM) on this host. Error Code: "
     "ERR_CPU_VM_EXTENSIONS_DISABLED",
     K::NoteLine, N::AccelDisabled, nullptr},
    {"VM failed to start: the machine is not running.", K::CommandError, N::StartFailed,
     "VM failed to start: the machine is not running.\nCommand:\n%s\nOutput:\n%s"},
    // Power and state
    {"Starting VM. (%s, slot#%d)", K::StartingVm, N::None, nullptr},
    {"Successfully started VM. (PID = '%d')", K::StartedVm, N::None, nullptr},
    {"VM failed to start.", K::Failure, N::StartFailed, nullptr},
    {"Reporting VM Process ID to ORVEX.", K::Info, N::None, nullptr},
    {"VM state change detected. (old = '%s', new = '%s')", K::StateChange, N::None, nullptr},
    {"VM is no longer is a running state. It is in '%s'.", K::StateIs, N::None, nullptr},
    {"Status Report: virtualbox/vboxheadless is no longer running.", K::Info, N::None, nullptr},
    {"Stopping VM.", K::Stopping, N::None, nullptr},
    {"Powering off VM.", K::PoweringOff, N::None, nullptr},
    {"Successfully stopped VM.", K::Stopped, N::None, nullptr},
    {"VM did not stop when requested.", K::Failure, N::None, nullptr},
    {"VM did not power off when requested.", K::Failure, N::None, nullptr},
    {"VM was successfully terminated.", K::Stopped, N::None, nullptr},
    {"VM was NOT successfully terminated.", K::Failure, N::NotTerminated, nullptr},
    {"Virtual machine exited.", K::Info, N::None, nullptr},
    {"VM Premature Shutdown Detected.", K::Failure, N::PrematureShutdown, nullptr},
    // Snapshots
    {"Creating new snapshot for VM.", K::Checkpoint, N::None, nullptr},
    {"Checkpoint completed.", K::CheckpointDone, N::None, nullptr},
    {"Deleting stale snapshot.", K::Info, N::None, nullptr},
    {"Restore from previously saved snapshot.", K::Restore, N::None, nullptr},
    {"Restore completed.", K::RestoreDone, N::None, nullptr},
    // Preferences, throttles, network
    {"Preference change detected", K::Info, N::None, nullptr},
    {"Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
     "(Vbox_job.xml: %d seconds))",
     K::Info, N::None, nullptr},
    {"Setting CPU throttle for VM. (%d%%)", K::CpuThrottle, N::None, nullptr},
    {"Setting network throttle for VM. (%dKB)", K::NetThrottle, N::None, nullptr},
    {"Setting network throttle for VM. (1024GB)", K::NetThrottle, N::None, nullptr},
    {"Enabling network access for VM.", K::NetOn, N::None, nullptr},
    {"Disabling network access for VM.", K::NetOff, N::None, nullptr},
    // Guest files, trickles, uploads
    {"WARNING: Ignoring 'shared/%s': the name leads out of the shared directory.", K::Failure,
     N::UnsafeGuestFile, nullptr},
    {"WARNING: Ignoring 'shared/%s': it cannot be opened.", K::Failure, N::UnsafeGuestFile,
     nullptr},
    {"WARNING: Ignoring 'shared/%s': it is %s, not a regular file.", K::Failure,
     N::UnsafeGuestFile, nullptr},
    {"WARNING: '%s' is %s, not a regular file.", K::Failure, N::UnsafeGuestFile, nullptr},
    {"WARNING: 'shared/%s' is larger than %d bytes; only its first %d bytes are read.",
     K::Failure, N::GuestFileTooLarge,
     "WARNING: 'shared/%s' is larger than %zu bytes; only its first %zu bytes are read."},
    {"ERROR: trickle trigger file %s is larger than %d bytes; not sent.", K::Failure,
     N::GuestFileTooLarge, "ERROR: trickle trigger file %s is larger than %zu bytes; not sent."},
    {"Reporting a trickle. (%s)", K::Trickle, N::None, nullptr},
    {"Status Report: Trickle-Up Event.", K::Trickle, N::None, nullptr},
    {"ERROR: can't read trickle trigger file %s", K::Failure, N::None, nullptr},
    {"orvex_send_trickle_up() failed: %s (%d)", K::Failure, N::None, nullptr},
    {"Sending Trickle-Up Event failed (%d).", K::Failure, N::None, nullptr},
    {"Reporting an intermediate file. (%s)", K::Upload, N::None, nullptr},
    {"Intermediate file uploaded. (%s)", K::Uploaded, N::None, nullptr},
    {"Intermediate file upload failed. (%s): %s", K::UploadFailed, N::UploadFailed, nullptr},
    {"orvex_upload_file() failed: %s", K::UploadFailed, N::UploadFailed, nullptr},
    {"Waiting up to %d seconds for the intermediate file uploads.", K::Info, N::None, nullptr},
    {"Intermediate file upload not finished after %d seconds. (%s)", K::Failure, N::UploadFailed,
     nullptr},
    {"VM Heartbeat file specified, but missing heartbeat.", K::Failure, N::HeartbeatMissing,
     nullptr},
    {"VM Heartbeat file specified, but missing file system status. (errno = '%d')", K::Failure,
     N::HeartbeatMissing, nullptr},
    {"VM Heartbeat file specified, but missing.", K::Failure, N::HeartbeatMissing, nullptr},
    {"VM Completion File Detected.", K::Completion, N::None, nullptr},
    {"VM Completion Message: %s.", K::CompletionMessage, N::None, nullptr},
    // A message that ended in a newline leaves its period on a line of its own.
    {"VM Completion Message: %s", K::CompletionMessage, N::None, nullptr},
    {"VM Temporary Exit File Detected.", K::TempExitFile, N::None, nullptr},
    {"VM Temporary Exit Message: %s.", K::TempExitMessage, N::None, nullptr},
    {"VM Temporary Exit Message: %s", K::TempExitMessage, N::None, nullptr},
    // Status reports
    {"Status Report: Job Duration: '%f'", K::Info, N::None, nullptr},
    {"Status Report: Elapsed Time: '%f'", K::StatusElapsed, N::None, nullptr},
    {"Status Report: CPU Time: '%f'", K::StatusCpu, N::None, nullptr},
    {"Status Report: Network Bytes Sent (Total): '%f'", K::Info, N::None, nullptr},
    {"Status Report: Network Bytes Received (Total): '%f'", K::Info, N::None, nullptr},
    // Failures of the loop
    {"NOTE: VirtualBox has failed to allocate enough memory to continue.", K::Failure,
     N::HostOutOfMemory, nullptr},
    {"  This might be a temporary problem and so this job will be rescheduled for another time.",
     K::Info, N::None, nullptr},
    {"ERROR: VM task failed to resume, rescheduling task for a later time.", K::Failure,
     N::ResumeFailed, nullptr},
    {"ERROR: VM task failed to pause, rescheduling task for a later time.", K::Failure,
     N::PauseFailed, nullptr},
    {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
     K::Failure, N::CheckpointFailed, nullptr},
    {"ERROR: Vmherd lost communication with VirtualBox, rescheduling task for a later time.",
     K::Failure, N::LostCommunication, nullptr},
    {"ERROR: VM reports there is not enough memory to finish the task.", K::Failure,
     N::GuestOutOfMemory, nullptr},
    {"Error in %s for VM: %d", K::CommandError, N::CommandFailed,
     "Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s"},
    {"Error in registration for VM: %d", K::CommandError, N::CommandFailed,
     "Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s"},
    {"Error in %s for VM: %s", K::Failure, N::CommandFailed, nullptr},
    {"vbm_popen popen failed! (%d).", K::Failure, N::CommandFailed, nullptr},
    {"VBOX_CHECKPOINT::parse(): unexpected text %s", K::Failure, N::None, nullptr},
    {"VBOX_CHECKPOINT::write(): can't replace %s (%d)", K::Failure, N::None, nullptr},
    {"VBOX_CHECKPOINT::write(): can't create %s (%d)", K::Failure, N::None, nullptr},
    {"VBOX_JOB::parse(): unexpected text %s", K::Failure, N::None, "%s: unexpected text %s"},
    {"VBOX_PORT_FORWARD::parse(): unexpected text %s", K::Failure, N::None, "%s: unexpected text %s"},
    {"VBOX_PORT_FORWARD::parse(): unspecified guest port", K::Failure, N::None, "%s: unspecified guest port"},
    {"VBOX_PORT_FORWARD::parse(): unspecified host port", K::Failure, N::None, "%s: unspecified host port"},
    // The job checker's own sentence after the reader's raw lines.
    {"WARNING: %s:%d: %s", K::Failure, N::None, nullptr},
};

// The runtime's own lines: "HH:MM:SS (pid): " and the message.
const std::vector<Recogniser> RUNTIME = {
    {"called orvex_finish(%d)", K::Finish, N::None, "%s called orvex_finish(%d)\n"},
    {"No heartbeat from client for 30 sec - exiting", K::Failure, N::ClientLost,
     "%s No heartbeat from client for 30 sec - exiting\n"},
    {"ORVEX client no longer exists - exiting", K::Failure, N::ClientLost,
     "%s ORVEX client no longer exists - exiting\n"},
    {"timer handler: client dead, exiting", K::Failure, N::ClientLost,
     "%s timer handler: client dead, exiting\n"},
    {"Can't open init data file - running in standalone mode", K::Info, N::None,
     "%s Can't open init data file - running in standalone mode\n"},
    {"Can't parse init data file - running in standalone mode", K::Info, N::None,
     "%s Can't parse init data file - running in standalone mode\n"},
    {"Standalone mode, so not using shared memory.", K::Info, N::None,
     "%s Standalone mode, so not using shared memory.\n"},
    {"Can't acquire lockfile (%d) - waiting %ds", K::Failure, N::None,
     "%s Can't acquire lockfile (%d) - waiting %ds\n"},
    {"Can't acquire lockfile (%d) - exiting", K::Failure, N::RuntimeInitFailed,
     "%s Can't acquire lockfile (%d) - exiting\n"},
    {"Can't set up shared mem: %d. Will run in standalone mode.", K::Failure, N::None,
     "%s Can't set up shared mem: %d. Will run in standalone mode.\n"},
    {"Can't unlock lockfile (%d)", K::Failure, N::None, "%s Can't unlock lockfile (%d)\n"},
};

// Lines without a stamp: the bodies of notes, and the headers of log dumps.
const std::vector<Recogniser> CONTINUATIONS = {
    {"Hypervisor System Log:", K::DumpHeader, N::None, "    Hypervisor System Log:"},
    {"VM Execution Log:", K::DumpHeader, N::None, "    VM Execution Log:"},
    {"VM Startup Log:", K::DumpHeader, N::None, "    VM Startup Log:"},
    {"VM Trace Log:", K::DumpHeader, N::None, "    VM Trace Log:"},
    {"VM Exit Code: %d (0x%x)", K::ExitCode, N::None, "    VM Exit Code: %d (0x%x)"},
    {"NOTE: ORVEX has detected that your computer's processor supports hardware acceleration "
     "for",
     K::NoteLine, N::AccelDisabled, nullptr},
    {"Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", K::NoteLine, N::AccelDisabled, nullptr},
    {"NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
     "to require",
     K::NoteLine, N::AccelNotSupported, nullptr},
    {"NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration",
     K::NoteLine, N::AccelInUse, nullptr},
    {"NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.",
     K::NoteLine, N::HostOutOfMemoryAtStart, nullptr},
    {"NOTE: VM failed to enter an online state within the timeout period.", K::NoteLine,
     N::NotOnline, nullptr},
    {"NOTE: VM session lock error encountered.", K::NoteLine, N::SessionLock, nullptr},
    {"NOTE: VM was already running.", K::NoteLine, N::AlreadyRunning, nullptr},
    {"VboxSvc crashed while attempting to restore the current snapshot.  This is a critical",
     K::NoteLine, N::SnapshotRestoreCrash, nullptr},
    {"virtual machines but the hypervisor failed to successfully launch with this feature "
     "enabled.",
     K::NoteLine, N::None, nullptr},
    {"This means that the hardware acceleration feature has been disabled in the computer's "
     "BIOS.",
     K::NoteLine, N::None, nullptr},
    {"Please enable this feature in your computer's BIOS.", K::NoteLine, N::None, nullptr},
    {"Intel calls it 'VT-x'", K::NoteLine, N::None, nullptr},
    {"AMD calls it 'AMD-V'", K::NoteLine, N::None, nullptr},
    {"More information can be found here: %s", K::NoteLine, N::None,
     "    More information can be found here: "},
    {"hardware acceleration for virtual machines, but your processor does not support the "
     "required feature.",
     K::NoteLine, N::None, nullptr},
    {"Please report this issue to the project so that it can be addresssed.", K::NoteLine,
     N::None, nullptr},
    {"for virtual machines feature in exclusive mode.", K::NoteLine, N::None, nullptr},
    {"This might be a temporary problem and so this job will be rescheduled for another time.",
     K::NoteLine, N::None, nullptr},
    {"This is a temporary problem and so this job will be rescheduled for another time.",
     K::NoteLine, N::None, nullptr},
    {"ORVEX will be notified that it needs to clean up the environment.", K::NoteLine, N::None,
     nullptr},
    {"operation and this job cannot be recovered.", K::NoteLine, N::None, nullptr},
    {"Notes:", K::NoteLine, N::None, nullptr},
    {"Another VirtualBox management application has locked the session for", K::NoteLine,
     N::SessionLock, nullptr},
    {"this VM. ORVEX cannot properly monitor this VM", K::NoteLine, N::None, nullptr},
    {"and so this job will be aborted.", K::NoteLine, N::None, nullptr},
    {"Unable to communicate with VirtualBox.  VirtualBox may need to", K::NoteLine,
     N::HypervisorUnreachable, nullptr},
    {"be reinstalled.", K::NoteLine, N::None, nullptr},
    {".", K::Info, N::None, nullptr},
};

// Index of the recognisers by the first byte of their format; formats that open with a
// conversion are tried after the indexed ones.
struct Entry {
    const Recogniser* rec;
    std::string_view format;  // measured once, not on every line
};

struct Index {
    std::array<std::vector<Entry>, 256> by_first;
    std::vector<const Recogniser*> empty;

    explicit Index(const std::vector<Recogniser>& table) {
        for (const Recogniser& r : table) {
            std::string_view f = r.format;
            if (f.empty()) {
                empty.push_back(&r);
            } else if (f[0] == '%' && f.size() > 1 && f[1] != '%') {
                for (auto& v : by_first) v.push_back(Entry{&r, f});
            } else {
                by_first[static_cast<unsigned char>(f[0])].push_back(Entry{&r, f});
            }
        }
    }
};

const Index& index_of(Table t) {
    static const Index messages(MESSAGES), runtime(RUNTIME), continuations(CONTINUATIONS);
    switch (t) {
        case Table::Message: return messages;
        case Table::Runtime: return runtime;
        case Table::Continuation: break;
    }
    return continuations;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_number_char(char c) {
    return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
           c == 'n' || c == 'a' || c == 'i' || c == 'f';  // nan, inf
}

bool match_at(std::string_view f, size_t fi, std::string_view t, size_t ti, Match& m) {
    while (fi < f.size()) {
        char c = f[fi];
        if (c != '%') {
            if (ti >= t.size() || t[ti] != c) return false;
            fi++;
            ti++;
            continue;
        }
        if (fi + 1 >= f.size()) return false;
        char conv = f[fi + 1];
        fi += 2;
        if (conv == '%') {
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
            if (m.nargs < 4) m.nargs++;
            if (fi == f.size()) {
                if (slot < 4) m.args[slot] = t.substr(start);
                return true;
            }
            size_t lit_end = f.find('%', fi);
            std::string_view lit = f.substr(fi, lit_end == std::string_view::npos ? f.npos : lit_end - fi);
            for (size_t end = lit.empty() ? start : t.find(lit, start);
                 end != std::string_view::npos && end <= t.size() && m.budget-- > 0;) {
                int saved = m.nargs;
                if (match_at(f, fi, t, end, m)) {
                    if (slot < 4) m.args[slot] = t.substr(start, end - start);
                    return true;
                }
                m.nargs = saved;
                end = lit.empty() ? end + 1 : t.find(lit, end + 1);
            }
            return false;
        }
        if (conv == 'd' || conv == 'u') {
            if (ti < t.size() && t[ti] == '-') ti++;
            size_t digits = ti;
            while (ti < t.size() && is_digit(t[ti])) ti++;
            if (ti == digits) return false;
        } else if (conv == 'x') {
            size_t digits = ti;
            while (ti < t.size() && is_hex(t[ti])) ti++;
            if (ti == digits) return false;
        } else if (conv == 'f' || conv == 'e' || conv == 'g') {
            size_t digits = ti;
            while (ti < t.size() && is_number_char(t[ti])) ti++;
            if (ti == digits) return false;
        } else {
            return false;
        }
        if (m.nargs < 4) m.args[m.nargs++] = t.substr(start, ti - start);
    }
    return ti == t.size();
}

}  // namespace

const NoteInfo& note_info(Note n) { return NOTES[static_cast<size_t>(n)]; }

const std::vector<Recogniser>& message_recognisers() { return MESSAGES; }
const std::vector<Recogniser>& runtime_recognisers() { return RUNTIME; }
const std::vector<Recogniser>& continuation_recognisers() { return CONTINUATIONS; }

bool match_format(std::string_view format, std::string_view text, Match& m) {
    m.nargs = 0;
    m.budget = Match::BUDGET;
    return match_at(format, 0, text, 0, m);
}

Match recognise(Table table, std::string_view text) {
    const Index& idx = index_of(table);
    Match m;
    if (text.empty()) {
        if (!idx.empty.empty()) m.rec = idx.empty.front();
        return m;
    }
    for (const Entry& en : idx.by_first[static_cast<unsigned char>(text[0])]) {
        if (match_format(en.format, text, m)) {
            m.rec = en.rec;
            return m;
        }
    }
    m.nargs = 0;
    return m;
}

}  // namespace report
