// SPDX-License-Identifier: Apache-2.0
// Parsers of the management tool's output and of VBox.log, and what they find.
#pragma once

#include <string>
#include <vector>

#include "machine.h"

// Failure codes of the management tool that the runner and its callers single out.
inline constexpr int VBOXMANAGE_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
inline constexpr int VBOXMANAGE_NO_COMMUNICATION = static_cast<int>(0x80080005u);
inline constexpr int VBOXMANAGE_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// Time stamp at the start of a VBox.log line: hours, minutes, seconds, fraction.
struct VBOX_LOG_TIME {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

// The machine states of VMState="..." that supervision tells apart; every other
// value (a state this program has no use for, or garbage) is OTHER.
enum class VBOX_VM_STATE {
    POWEROFF,
    SAVED,
    RUNNING,
    STARTING,
    STOPPING,
    LIVESNAPSHOTTING,
    DELETINGSNAPSHOTLIVE,
    DELETINGSNAPSHOTLIVEPAUSED,
    PAUSED,
    SAVING,
    RESTORING,
    ABORTED,
    GURUMEDITATION,
    OTHER,
};

using VBOX_STATE_FLAGS = MACHINE_STATE_FLAGS;

// What the host information says about the hypervisor's health.
struct VBOX_HOSTINFO_FINDINGS {
    bool empty = false;               // nothing printed at all
    bool no_processor_count = false;  // "Processor count:" missing
    bool kernel_modules = false;      // kernel driver not loaded
    bool incompatible_deps = false;   // built against a newer library than installed
};

// Parsers of the management tool's output and of VBox.log. Free functions so they can
// be tested and fuzzed without a process; none of them reads past the text given.
namespace vboxoutput {

// Result code of one run: the first "(0x...)" group, or 0x800706BA when the text
// "RPC_S_SERVER_UNAVAILABLE" appears; 0 when neither.
int result_code(const std::string& output);

// `VMState="..."` of machine-readable machine information; false when absent.
bool vm_state(const std::string& output, std::string& state);
// The typed state of a VMState value, and the flags of a state (one table holds both).
VBOX_VM_STATE parse_vm_state(const std::string& state);
VBOX_STATE_FLAGS state_flags(VBOX_VM_STATE state);

// `--version`: three numbers at the start once line breaks are removed.
bool version(const std::string& output, int& major, int& minor, int& release);

VBOX_HOSTINFO_FINDINGS hostinfo(const std::string& output);
bool extpack_listed(const std::string& output);
// Text after "Default Guest Additions ISO:" up to the line end, stripped; false when
// the label is missing (path then untouched).
bool guest_additions(const std::string& output, std::string& path);
// Text after the first "Name:" up to the line end, stripped; false when there is none.
bool first_bridged_interface(const std::string& output, std::string& iface);

// Does a medium query know the medium (runner result 0 and none of the complaints)?
bool medium_known(int result, const std::string& output);
// Identifier after the first "(UUID: " up to the next ")"; false when there is none.
bool first_uuid(const std::string& output, std::string& uuid);

// Snapshot identifiers of a listing in deletion order (from the last line up), skipping
// the current one ("*") unless delete_active; the walk stops at a "does not have any
// snapshots" line.
std::vector<std::string> stale_snapshots(const std::string& listing, bool delete_active);

// Sum of every c="..." counter in statistics output.
double statistics_sum(const std::string& output);

// Machine process id from the text after "Process ID: "; false when absent, empty or
// not a positive number that fits an int.
bool process_id(const std::string& log, int& pid);

// Drop a partial first line from a tail read of `buffer_size` bytes.
void trim_tail(std::string& text, unsigned int buffer_size);

// Guest log lines newer than `last` (only lines ending in a line feed), each from
// "Guest Log:" to its end; `last` advances to the newest one taken.
std::vector<std::string> new_guest_log_lines(const std::string& log, VBOX_LOG_TIME& last);

// Search path with the directory of an installed management tool put first.
std::string search_path(const std::string& old_path, bool usr_local_bin_has_tool,
                        bool usr_bin_has_tool);

}  // namespace vboxoutput
