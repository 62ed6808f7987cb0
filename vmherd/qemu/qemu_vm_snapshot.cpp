// SPDX-License-Identifier: Apache-2.0
// Checkpoints as internal qcow2 snapshots, taken and loaded as QMP jobs.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "error_numbers.h"
#include "messages.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

bool listed(const std::vector<string>& tags, const string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The longest a snapshot may take: 0.3-0.4 s is usual, a loaded host with a big
// memory takes much longer.
constexpr double JOB_TIME_OUT = 600;
// Events are not all there is to trust: after this long without the job's, one
// query-jobs tells whether it ended unheard.
constexpr double JOB_QUIET = 5;

}  // namespace

int QEMU_VM::snapshot_job(SNAPSHOT_JOB kind, const string& tag, string& error) {
    // Unique across drivers too: a killed one may leave its job behind.
    const string id = "orvex-job-" + std::to_string(getpid()) + "-" + std::to_string(++jobs_);
    const std::vector<string> nodes = disk_nodes();
    if (nodes.empty()) {
        error = "the machine has no disk for snapshots";
        return ERR_EXEC;
    }
    auto fill = [&](auto c) {
        c.job_id = id;
        c.tag = tag;
        c.devices = nodes;
        return c;
    };
    auto with_state = [&](auto c) {
        c = fill(c);
        c.vmstate = nodes.front();
        return call(c, error);
    };
    QMP_RESULT r = kind == SNAPSHOT_JOB::SAVE   ? with_state(qmp::SNAPSHOT_SAVE{})
                   : kind == SNAPSHOT_JOB::LOAD ? with_state(qmp::SNAPSHOT_LOAD{})
                                                : call(fill(qmp::SNAPSHOT_DELETE{}), error);
    if (r != QMP_RESULT::OK) return ERR_EXEC;
    return await_job(id, error);
}

int QEMU_VM::await_job(const string& id, string& error) {
    const double deadline = clock.now() + JOB_TIME_OUT;
    auto concluded = [&](const qmp::EVENT& e) {
        return e.kind == qmp::EVENT_KIND::JOB_STATUS_CHANGE && e.job_id == id && e.job_status == qmp::JOB_CONCLUDED;
    };
    for (;;) {
        // Its end is queued already when the job was quick.
        qmp::EVENT ended;
        const double left = deadline - clock.now();
        QMP_RESULT r = channel_usable(error) ? channel_->await_event(concluded, ended, std::min(JOB_QUIET, left))
                                             : QMP_RESULT::DISCONNECTED;
        if (r == QMP_RESULT::DISCONNECTED) {
            name_failure(r, error);
            return ERR_EXEC;
        }
        // Concluded, or quiet for long: the job list says how it ended (the event
        // carries no error) or that it runs on.
        qmp::JOB_LIST jobs;
        if (call(qmp::QUERY_JOBS{}, jobs, error) != QMP_RESULT::OK) return ERR_EXEC;
        const qmp::JOB_INFO* job = jobs.find(id);
        if (!job) {
            error = "QEMU lists no job '" + id + "'";
            return ERR_EXEC;
        }
        if (job->status == qmp::JOB_CONCLUDED) {
            error = job->error;
            string dismiss_error;
            (void)call(qmp::JOB_DISMISS{id}, dismiss_error);
            return error.empty() ? 0 : ERR_EXEC;
        }
        if (clock.now() >= deadline) {
            error = "the snapshot job did not end";
            return ERR_TIMEOUT;
        }
    }
}

int QEMU_VM::save_snapshot(const string& tag, const char* item) {
    // The guest unmounts the share after each write; until then QEMU refuses.
    double deadline = clock.now() + 10;
    string error;
    int rc;
    cpu_cap_.hold(true);
    for (;;) {
        rc = snapshot_job(SNAPSHOT_JOB::SAVE, tag, error);
        if (rc == 0 || !snapshot_blocked_by_share(error) || clock.now() >= deadline) break;
        clock.sleep(0.1);
    }
    cpu_cap_.hold(suspended);
    if (rc) vboxlog_msg(msg::COMMAND_FAILED_OUTPUT, item, rc, error.c_str());
    return rc;
}

int QEMU_VM::delete_snapshot(const string& tag) {
    string error;
    int rc = 0;
    if (channel_ && channel_->connected()) {
        rc = snapshot_job(SNAPSHOT_JOB::DELETE, tag, error);
    } else {
        for (const string& disk : config_.disks) {
            Command c(qemu_img_);
            c.args({"snapshot", "-d"}).value(tag).value(machine_path(disk));
            RUN_RESULT r = runner.run(c, 120);
            if (r.outcome != RUN_OUTCOME::EXITED || r.exit_status != 0) {
                rc = ERR_EXEC;
                error = r.output;
            }
        }
    }
    if (rc) {
        vboxlog_msg(msg::COMMAND_FAILED_OUTPUT, "delete stale snapshot", rc, error.c_str());
    }
    return rc;
}

MACHINE_RESULT QEMU_VM::create_snapshot(double elapsed_time) {
    return result_of(take_snapshot(elapsed_time));
}

int QEMU_VM::take_snapshot(double elapsed_time) {
    if (job.disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::CREATING_SNAPSHOT);
    const string tag = "orvex_" + std::to_string(static_cast<long long>(elapsed_time));
    std::vector<string>& snaps = config_.snapshots;
    if (listed(snaps, tag)) {
        if (int rc = delete_snapshot(tag)) return rc;
        snaps.erase(std::remove(snaps.begin(), snaps.end(), tag), snaps.end());
    }
    if (int rc = save_snapshot(tag, "create new snapshot")) return rc;
    snaps.push_back(tag);
    config_.current = tag;
    (void)save_config();
    poll(false);
    if (int rc = cleanup_snapshots(false)) return rc;
    vboxlog_msg(msg::CHECKPOINT_COMPLETED);
    return 0;
}

int QEMU_VM::cleanup_snapshots(bool delete_active) {
    if (!config_loaded_) return 0;
    const string current = config_.current;
    std::vector<string> kept;
    int result = 0;
    for (const string& tag : config_.snapshots) {
        if (tag == current && !delete_active) {
            kept.push_back(tag);
            continue;
        }
        vboxlog_msg(msg::DELETING_STALE_SNAPSHOT);
        int rc = result ? result : delete_snapshot(tag);
        if (rc) {
            kept.push_back(tag);
            result = rc;
        }
    }
    config_.snapshots = kept;
    if (delete_active && result == 0) config_.current.clear();
    (void)save_config();
    return delete_active ? 0 : result;
}

int QEMU_VM::restore_snapshot() {
    if (job.disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::RESTORING_SNAPSHOT);
    if (config_.current.empty()) {
        vboxlog_msg(msg::NO_SNAPSHOT_TO_RESTORE);
        return 0;
    }
    // QEMU loads a snapshot into a running process: the start does it.
    restore_pending_ = true;
    return 0;
}

}  // namespace qemu
