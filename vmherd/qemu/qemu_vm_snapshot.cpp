// SPDX-License-Identifier: Apache-2.0
// Checkpoints as internal qcow2 snapshots, taken and loaded as QMP jobs.
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "messages.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;
using std::string;

namespace qemu {

namespace {
bool listed(const json& list, const string& tag) {
    for (const auto& s : list) {
        if (s == tag) return true;
    }
    return false;
}
}  // namespace

int QEMU_VM::snapshot_job(const char* command, const string& tag, string& error) {
    // Unique across drivers too: a killed one may leave its job behind.
    const string id = "orvex-job-" + std::to_string(getpid()) + "-" + std::to_string(++jobs_);
    std::vector<string> nodes = disk_nodes();
    if (nodes.empty()) {
        error = "the machine has no disk for snapshots";
        return ERR_EXEC;
    }
    json args = {{"job-id", id}, {"tag", tag}, {"devices", nodes}};
    if (string(command) != "snapshot-delete") args["vmstate"] = nodes.front();
    json reply;
    if (qmp(command, args, reply, error) != QMP_RESULT::OK) return ERR_EXEC;
    double deadline = dtime() + 600;
    for (;;) {
        if (qmp("query-jobs", nullptr, reply, error) != QMP_RESULT::OK) return ERR_EXEC;
        if (!reply.is_array()) reply = json::array();
        for (const json& job : reply) {
            if (json_text(job, "id") != id) continue;
            if (json_text(job, "status") != "concluded") break;
            error = json_text(job, "error");
            json ignored;
            string dismiss_error;
            (void)qmp("job-dismiss", {{"id", id}}, ignored, dismiss_error);
            return error.empty() ? 0 : ERR_EXEC;
        }
        if (dtime() > deadline) {
            error = "the snapshot job did not end";
            return ERR_TIMEOUT;
        }
        orvex_sleep(0.02);
    }
}

int QEMU_VM::save_snapshot(const string& tag, const char* item) {
    // The guest unmounts the share after each write; until then QEMU refuses.
    double deadline = dtime() + 10;
    string error;
    int rc;
    cpu_cap_.hold(true);
    for (;;) {
        rc = snapshot_job("snapshot-save", tag, error);
        if (rc == 0 || !snapshot_blocked_by_share(error) || dtime() >= deadline) break;
        orvex_sleep(0.1);
    }
    cpu_cap_.hold(suspended);
    if (rc) vboxlog_msg(msg::COMMAND_FAILED_OUTPUT, item, rc, error.c_str());
    return rc;
}

int QEMU_VM::delete_snapshot(const string& tag) {
    string error;
    int rc = 0;
    if (channel_ && channel_->connected()) {
        rc = snapshot_job("snapshot-delete", tag, error);
    } else {
        for (const auto& disk : config_.value("disks", json::array())) {
            Command c(qemu_img_);
            c.args({"snapshot", "-d"}).value(tag).value(machine_path(disk.get<string>()));
            RUN_RESULT r = runner_.run(c, 120);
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

int QEMU_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::CREATING_SNAPSHOT);
    const string tag = "orvex_" + std::to_string(static_cast<long long>(elapsed_time));
    json& snaps = config_["snapshots"];
    if (listed(snaps, tag)) {
        if (int rc = delete_snapshot(tag)) return rc;
        json kept = json::array();
        for (const auto& s : snaps) {
            if (s != tag) kept.push_back(s);
        }
        snaps = kept;
    }
    if (int rc = save_snapshot(tag, "create new snapshot")) return rc;
    snaps.push_back(tag);
    config_["current"] = tag;
    (void)save_config();
    poll(false);
    if (int rc = cleanup_snapshots(false)) return rc;
    vboxlog_msg(msg::CHECKPOINT_COMPLETED);
    return 0;
}

int QEMU_VM::cleanup_snapshots(bool delete_active) {
    if (!config_.contains("snapshots")) return 0;
    const string current = config_.value("current", string());
    json kept = json::array();
    int result = 0;
    for (const auto& s : config_["snapshots"]) {
        const string tag = s.get<string>();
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
    config_["snapshots"] = kept;
    if (delete_active && result == 0) config_["current"] = "";
    (void)save_config();
    return delete_active ? 0 : result;
}

int QEMU_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg(msg::RESTORING_SNAPSHOT);
    if (config_.value("current", string()).empty()) {
        vboxlog_msg(msg::NO_SNAPSHOT_TO_RESTORE);
        return 0;
    }
    // QEMU loads a snapshot into a running process: the start does it.
    restore_pending_ = true;
    return 0;
}

}  // namespace qemu
