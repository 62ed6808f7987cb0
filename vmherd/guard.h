// SPDX-License-Identifier: Apache-2.0
// The guard: a detached process, started before the machine may exist, that
// outlives a killed vmherd and removes the machine when the task's slot is gone.
//
// It is this binary started as "vmherd --guard PID KEY=VALUE..." (the words are
// the controller's guard identity); the client never passes "--guard". It holds
// only the read end of a pipe whose write end vmherd keeps: a byte on it means
// vmherd ends through one of its own exits, and the guard ends with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filesys.h"
#include "machine.h"
#include "vm_runtime.h"

inline constexpr const char* GUARD_ARGUMENT = "--guard";
// The guard's log: in the hypervisor's home when it has one, else in the user's
// state directory (see guard_log_path).
inline constexpr const char* GUARD_LOG_FILE = "vmherd_guard.log";

// Where the guard's log goes: `hypervisor_home` when set, else
// `$XDG_STATE_HOME/vmherd/`, else `<user_home>/.local/state/vmherd/`. Relative
// locations are refused (the guard's working directory is nobody's to write in):
// empty when none is left.
std::string guard_log_path(const std::string& hypervisor_home, const char* xdg_state_home,
                           const char* user_home);

// vmherd's side: starts the guard and tells it about an own exit.
class GUARD_LINK {
public:
    GUARD_LINK() = default;
    GUARD_LINK(const GUARD_LINK&) = delete;
    GUARD_LINK& operator=(const GUARD_LINK&) = delete;

    // Starts `program` in a session of its own, with default signals, stdio on
    // /dev/null and no other descriptor but the pipe. 0 or an errno value.
    [[nodiscard]] int start(const std::string& program, MACHINE& vm);
    // vmherd is about to end on its own: the guard has nothing to watch any more.
    void own_exit();
    pid_t pid() const { return pid_; }

private:
    UNIQUE_FD link_;
    pid_t pid_ = -1;
};

// Where the task stands for a guard whose vmherd is gone.
enum class GUARD_VERDICT {
    WAIT,       // slot intact, no other vmherd: the task may be started again
    NEW_OWNER,  // another vmherd holds the slot's lock: it owns the machine now
    SLOT_GONE,  // the slot was deleted, replaced, or emptied of the machine's files
};

// The slot as the guard first saw it.
struct GUARD_SLOT {
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    // The machine's files were seen in the slot (the guard may start before they
    // are made).
    bool machine_seen = false;
    // False when the directory cannot be looked at (then it counts as gone).
    bool capture(const std::string& path);
};

// One look at the slot (its identity and the lock file), taking no lock;
// `machine_files_present` is what the controller finds of its machine in the slot.
// A machine never made counts as gone only with the slot emptied (its lock file
// gone too): a vmherd killed before creating it left the slot's media to keep.
GUARD_VERDICT guard_check(GUARD_SLOT& slot, bool machine_files_present);

using CONTROLLER_FACTORY = std::function<std::unique_ptr<MACHINE>(VMHERD_RUNTIME&)>;

// The guard process; returns its exit status.
int guard_main(int argc, char** argv, const CONTROLLER_FACTORY& make_controller);
