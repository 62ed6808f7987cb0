// SPDX-License-Identifier: Apache-2.0
// What the QEMU controller reads of its host and of QEMU's texts: free functions,
// so they are tested without a machine.
#pragma once

#include <string>
#include <vector>

#include "machine.h"
#include "util.h"

namespace qemu {

enum class ACCEL { AUTO, KVM, TCG };

// "kvm" or "tcg"; false for anything else.
bool parse_accel(const std::string& text, ACCEL& accel);
const char* accel_name(ACCEL accel);
// Does a "flags" line of /proc/cpuinfo hold the word vmx or svm?
bool cpu_flags_have_virtualization(const std::string& cpuinfo);
// KVM only when the device opens and the processor itself has the extensions: a
// nested, software KVM cannot run a stock guest kernel. A forced choice wins.
ACCEL choose_accel(ACCEL forced, bool kvm_usable, const std::string& cpuinfo);

// `name` in `dir` when one is given, else along `search_path`; "" when not there.
std::string find_program(const std::string& name, const std::string& dir,
                         const std::string& search_path);
// "X.Y.Z" from "QEMU emulator version X.Y.Z ..."; false when absent.
bool parse_version(const std::string& output, std::string& version);

// QEMU's run state as the controller's flags.
MACHINE_STATE_FLAGS state_flags(const std::string& status);

// QEMU's own log: why a start or a run failed.
bool logged_host_out_of_memory(const std::string& log);
bool logged_accel_unavailable(const std::string& log);  // KVM missing or refused
bool logged_accel_in_use(const std::string& log);       // another hypervisor holds it
bool logged_accel_failed(const std::string& log);       // KVM could not run the guest
// A snapshot refused while the guest has the 9p share mounted.
bool snapshot_blocked_by_share(const std::string& error);

// A name QEMU keeps the guest's modes and owners under, in every folder of a share
// (the mapped-file model): never the guest's file, and never visible to the guest.
inline bool is_share_metadata(const std::string& component) {
    return component == ".virtfs_metadata" || component == ".virtfs_metadata_root";
}

// Creates `path` for its owner only when missing; makes it so when present.
void create_private(const std::string& path);
// Takes group and other permissions off `path` (a link is left alone).
void make_private(const std::string& path);

// Waits until `pid` has ended (a zombie counts) or `seconds` of `clock` have passed,
// told by the kernel rather than by looking again and again; true when it has
// ended. Only for a process known to be there: a reused pid is waited for.
bool wait_process_end(int pid, double seconds, ORVEX_CLOCK& clock = program_clock());

// A value inside a QEMU option list: commas are doubled.
std::string option_value(const std::string& value);
// `port` can be listened on now: on 127.0.0.1, or on every address.
bool port_free(int port, bool any_address);
// The lowest port from `first` on that is free on 127.0.0.1; 0 when none up to `last`.
int free_local_port(int first, int last);
// A start that failed because something else holds an address QEMU wanted.
bool logged_host_resource_busy(const std::string& log);

}  // namespace qemu
