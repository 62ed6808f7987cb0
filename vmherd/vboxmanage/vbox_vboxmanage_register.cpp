// SPDX-License-Identifier: Apache-2.0
// Whether the machine and its disk are known, registering, and removing them again.
#include <string>

#include "api.h"
#include "error_numbers.h"
#include "messages.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

using std::string;

namespace vboxmanage {

namespace {

// With delete_media the image file is deleted as well; without it VirtualBox only forgets the
// medium.
Command closemedium(const char* kind, const string& path, bool delete_media) {
    Command c = vbm_command();
    c.arg("closemedium").arg(kind).value(path);
    if (delete_media) c.arg("--delete");
    return c.trailing_blank();
}

Command showhdinfo(const string& path) { return vbm_command("showhdinfo", path).trailing_blank(); }

}  // namespace

// Tells three cases apart by code: 0 for a known machine, ERR_NOT_FOUND for an unknown one, and
// ERR_TIMEOUT when the tool did not answer. "Not found" is recognised by the error name in the
// output, not by the exit code.
int VBOX_VM::is_registered() {
    string output;
    Command c = vbm_command("showvminfo", vm_master_name);
    c.arg("--machinereadable").trailing_blank();
    int rc = vbm_popen(c, output, "registration detection", false, false, timeouts.command, true);
    // Checked before the output is read, so a hanging tool is not mistaken for a missing machine.
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != string::npos) return ERR_NOT_FOUND;
    // The quotes are part of the match, so a machine called vm1 is not found in name="vm10".
    if (rc == 0 && output.find("name=\"" + vm_master_name + "\"") != string::npos) return 0;
    vboxlog_msg(msg::REGISTRATION_FAILED, rc, c.rendered().c_str(), output.c_str());
    return rc;
}

int VBOX_VM::register_vm() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    vboxlog_msg(msg::REGISTER_SLOT, vm_master_name.c_str(), aid.slot);
    string output;
    Command c = vbm_command("registervm", settings_file());
    c.trailing_blank();
    return vbm_popen(c, output, "register", true, true, timeouts.command, true);
}

// One known medium is enough. The main image is asked for first, and the cache disk only when the
// job uses both ISO contextualization and a cache disk.
bool VBOX_VM::is_disk_image_registered() {
    string slot;
    get_slot_directory(slot);
    string output;
    int rc = vbm_popen(showhdinfo(slot + "/" + image_filename), output, "hdd registration", false,
                       false, timeouts.command, true);
    if (vboxoutput::medium_known(rc, output)) return true;
    if (job.enable_isocontextualization && job.enable_cache_disk) {
        rc = vbm_popen(showhdinfo(slot + "/" + cache_disk_filename), output, "hdd registration",
                       false, false, timeouts.command, true);
        return vboxoutput::medium_known(rc, output);
    }
    return false;
}

// Finds a leftover machine through its disk: the first UUID that vboxoutput finds in the medium's
// description is handed to deregister() as the machine to remove. Without one, the media are
// closed on their own.
int VBOX_VM::deregister_stale_vm() {
    string slot;
    get_slot_directory(slot);
    string medium = slot + "/" + (job.enable_isocontextualization ? cache_disk_filename : image_filename);
    string output;
    int rc = vbm_popen(showhdinfo(medium), output, "get HDD info", true, true, timeouts.command, true);
    // A medium that cannot be queried ends the clean-up here, with the query's code and nothing
    // removed.
    if (rc) return rc;
    string uuid;
    if (vboxoutput::first_uuid(output, uuid)) {
        // Passing false keeps --delete off the closemedium calls that follow.
        return deregister(uuid, false);
    }
    if (job.enable_isocontextualization) return 0;
    (void)vbm_popen(closemedium("disk", slot + "/" + image_filename, false), output,
                    "remove virtual disk", false, false, timeouts.command, true);
    if (job.enable_floppyio) {
        (void)vbm_popen(closemedium("floppy", slot + "/" + floppy_image_filename, false), output,
                        "remove virtual floppy disk", false, false, timeouts.command, true);
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) { return deregister(vm_master_name, delete_media); }

// `target` may be a machine name or a UUID. The order matters: snapshots go first, then the
// controllers that hold the media, then the machine, and last the media, because VirtualBox will
// not close a medium that is still attached to a machine.
int VBOX_VM::deregister(const string& target, bool delete_media) {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    string slot;
    get_slot_directory(slot);
    string output;
    // Drops each command's result, so a piece that is already gone does not keep the later ones
    // from being removed.
    auto run = [&](const Command& c, const char* item) {
        (void)vbm_popen(c, output, item, false, false, timeouts.command, true);
    };

    vboxlog_msg(msg::DEREGISTERING_SLOT, target.c_str(), aid.slot);
    (void)remove_snapshots(target, true);

    // Matches network_throttle(), which uses the "_net" bandwidth group under the same version
    // test.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg(msg::REMOVING_BANDWIDTH_GROUP);
        Command c = vbm_command("bandwidthctl", target);
        c.arg("remove").value(target + "_net").trailing_blank();
        run(c, "network throttle group (remove)");
    }

    // Removing a controller detaches its media. This has to precede unregistervm, whose --delete
    // also deletes disk images still attached to the machine.
    auto remove_controller = [&](const char* name, const char* item) {
        Command c = vbm_command("storagectl", target);
        c.arg("--name").value(name).arg("--remove");
        run(c.trailing_blank(), item);
    };
    vboxlog_msg(msg::REMOVING_STORAGE_CONTROLLER);
    remove_controller("Hard Disk Controller", "deregister storage controller (fixed disk)");
    if (job.enable_floppyio) {
        remove_controller("Floppy Controller", "deregister storage controller (floppy disk)");
    }

    vboxlog_msg(msg::REMOVING_FROM_VIRTUALBOX);
    {
        Command c = vbm_command("unregistervm", target);
        c.arg("--delete").trailing_blank();
        run(c, "delete VM");
    }

    // An ISO job boots from the DVD image and may add a cache disk, so image_filename is closed
    // only for the other kind of job.
    if (job.enable_isocontextualization) {
        vboxlog_msg(msg::REMOVING_ISO_DISK);
        run(closemedium("dvd", slot + "/" + iso_image_filename, delete_media),
            "remove virtual ISO 9660 disk");
        if (job.enable_cache_disk) {
            vboxlog_msg(msg::REMOVING_CACHE_DISK);
            run(closemedium("disk", slot + "/" + cache_disk_filename, delete_media),
                "remove virtual cache disk");
        }
    } else {
        vboxlog_msg(msg::REMOVING_DISK);
        run(closemedium("disk", slot + "/" + image_filename, delete_media),
            "remove virtual disk");
    }

    if (job.enable_floppyio) {
        vboxlog_msg(msg::REMOVING_FLOPPY_DISK);
        run(closemedium("floppy", slot + "/" + floppy_image_filename, delete_media),
            "remove virtual floppy disk");
    }
    // Returned whatever the steps gave; callers cannot tell from it that something was left
    // behind.
    return 0;
}

}  // namespace vboxmanage
