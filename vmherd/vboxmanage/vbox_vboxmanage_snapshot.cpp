// SPDX-License-Identifier: Apache-2.0
// Checkpoint snapshots: take one, keep only the newest, go back to it.
#include <string>

#include "messages.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

using std::string;

namespace vboxmanage {

MACHINE_RESULT VBOX_VM::create_snapshot(double elapsed_time) {
    return result_of(take_snapshot(elapsed_time));
}

// Old snapshots are deleted only after the new one has been taken, so a failed take leaves the
// previous checkpoint to go back to. With automatic checkpoints disabled nothing is done and 0 is
// returned.
int VBOX_VM::take_snapshot(double elapsed_time) {
    if (job.disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::CREATING_SNAPSHOT);
    (void)pause_machine();

    string output;
    Command c = vbm_command("snapshot", vm_master_name);
    // The cast drops the fraction: 3600.7 seconds gives orvex_3600.
    c.arg("take").arg("orvex_" + std::to_string(static_cast<long long>(elapsed_time)));
    int rc = vbm_popen(c, output, "create new snapshot", true, true, 0, true);
    if (rc) return rc;

    (void)resume_machine();
    // Resuming does not touch the flags itself; this poll brings `suspended` up to date.
    poll(false);
    rc = cleanup_snapshots(false);
    if (rc) return rc;
    vboxlog_msg(msg::CHECKPOINT_COMPLETED);
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    return remove_snapshots(vm_master_name, delete_active);
}

// cleanup_snapshots(false) uses this to thin out after a checkpoint, while deregister() passes
// true so that the active snapshot goes too.
int VBOX_VM::remove_snapshots(const string& target, bool delete_active) {
    string output;
    Command list = vbm_command("snapshot", target);
    list.arg("list").trailing_blank();
    int rc = vbm_popen(list, output, "enumerate snapshot(s)", !delete_active, false, 0, true);
    if (rc) return rc;

    for (const string& uuid : vboxoutput::stale_snapshots(output, delete_active)) {
        vboxlog_msg(msg::DELETING_STALE_SNAPSHOT);
        string del_output;
        Command del = vbm_command("snapshot", target);
        del.arg("delete").value(uuid).trailing_blank();
        rc = vbm_popen(del, del_output, "delete stale snapshot", !delete_active, false, 0, true);
        // The first failed delete stops the loop. Those already deleted stay deleted, and a later
        // call lists the remaining ones afresh.
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (job.disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::RESTORING_SNAPSHOT);
    string output;
    Command c = vbm_command("snapshot", vm_master_name);
    c.arg("restorecurrent").trailing_blank();
    int rc = vbm_popen(c, output, "restore current snapshot", true, false, 0, true);
    if (rc) return rc;
    vboxlog_msg(msg::RESTORE_COMPLETED);
    return 0;
}

}  // namespace vboxmanage
