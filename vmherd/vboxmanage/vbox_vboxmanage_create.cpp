// SPDX-License-Identifier: Apache-2.0
// Turning the job description into a registered, configured machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "api.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "messages.h"
#include "network.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"
#include "vm_runtime.h"

using std::string;

namespace vboxmanage {

namespace {

// Builds a machine from the job description by running one management tool command after another.
// create_vm first settles the disk controller in job, then runs its stages in a fixed order: the
// machine is registered before it is modified, and controllers exist before media go on them. The
// helpers here assemble partial commands that the stages complete and hand to must or may. The
// nonzero result of a required command goes straight back to the caller, and create_vm does not
// undo the commands that succeeded before it. The guest additions path and scratch directory must
// already be set by initialize.
Command modifyvm(const string& vm) { return vbm_command("modifyvm", vm); }

// Leaves the command unfinished: the caller still has to add the medium. The device is fixed at 0,
// so media on one controller are told apart by port alone.
Command attach(const string& vm, const char* controller, const char* port) {
    Command c = vbm_command("storageattach", vm);
    c.arg("--storagectl").value(controller);
    c.arg("--port").arg(port).arg("--device").arg("0");
    return c;
}

// The controller name has to match the one create_storage gives to storagectl, since the tool
// finds controllers by name. Floppies use attach directly because they sit on another controller.
Command attach_medium(const string& vm, const char* port, const char* type,
                      const string& medium) {
    Command c = attach(vm, "Hard Disk Controller", port);
    c.arg("--type").arg(type);
    if (!strcmp(type, "hdd")) c.arg("--setuuid").value("");
    c.arg("--medium").value(medium).trailing_blank();
    return c;
}

// Compares whole strings with case, so a spelling such as "Sata" matches neither "sata" nor
// "SATA".
bool one_of(const string& s, std::initializer_list<const char*> list) {
    for (const char* x : list) {
        if (s == x) return true;
    }
    return false;
}

}  // namespace

// The tool's text is dropped here; callers see only the result code, and zero means they may go
// on.
int VBOX_VM::must(const Command& c, const char* item) {
    string output;
    return vbm_popen(c, output, item, true, true, timeouts.command, true);
}

void VBOX_VM::may(const Command& c, const char* item) {
    string output;
    (void)vbm_popen(c, output, item, false, false, timeouts.command, true);
}

int VBOX_VM::create_vm() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    string slot;
    get_slot_directory(slot);

    vboxlog_msg(msg::CREATE_SLOT, vm_master_name.c_str(), aid.slot);

    // Has to come before the stages, because create_storage reads type and model from job. With an
    // ISO the media may need ports 0, 1 and 2, and "sata" is the type for which create_storage
    // asks for three ports.
    if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
        vboxlog_msg(msg::UPDATING_DRIVE_CONTROLLER);
        job.vm_disk_controller_type = "sata";
        job.vm_disk_controller_model = "IntelAHCI";
    }

    // Each stage ends creation with the result of its first required command that fails.
    int rc;
    // A failure in any stage after this one returns with the machine already registered under
    // vm_master_name.
    if ((rc = create_machine(slot))) return rc;
    if ((rc = create_hardware())) return rc;
    if ((rc = create_network())) return rc;
    create_devices();
    if ((rc = create_acceleration(aid))) return rc;
    if ((rc = create_storage(slot))) return rc;
    if ((rc = create_forwards())) return rc;
    return create_folders(slot);
}

// Passing --register makes the machine known to the tool at once, which the later modifyvm and
// storagectl calls by name depend on. The description is only informative, so it goes through may
// and cannot fail the stage.
int VBOX_VM::create_machine(const string& slot) {
    Command c = vbm_command();
    c.arg("createvm").arg("--name").value(vm_master_name).arg("--basefolder").value(slot);
    c.arg("--ostype").value(job.os_name).arg("--register");
    if (int rc = must(c, "create")) return rc;
    may(modifyvm(vm_master_name).arg("--description").value(vm_master_description).trailing_blank(),
        "modifydescription");
    return 0;
}

int VBOX_VM::create_hardware() {
    int rc;
    // The tool takes whole megabytes; the cast drops any fraction, so 512.9 would become 512.
    int memory = static_cast<int>(job.memory_size_mb);
    vboxlog_msg(msg::SETTING_MEMORY_SIZE_MB, memory);
    if ((rc = must(modifyvm(vm_master_name).arg("--memory").arg(std::to_string(memory)).trailing_blank(),
                   "modifymem")))
        return rc;

    vboxlog_msg(msg::SETTING_CPU_COUNT, vm_cpu_count.c_str());
    if ((rc = must(modifyvm(vm_master_name).arg("--cpus").arg(vm_cpu_count).trailing_blank(),
                   "modifycpu")))
        return rc;

    vboxlog_msg(msg::SETTING_CHIPSET_OPTIONS);
    if ((rc = must(modifyvm(vm_master_name).args({"--acpi", "on", "--ioapic", "on"}).trailing_blank(),
                   "modifychipset")))
        return rc;

    // With no hard disk attached, as in an ISO job without a cache disk, the boot falls through to
    // the DVD drive in second place.
    vboxlog_msg(msg::SETTING_BOOT_OPTIONS);
    return must(modifyvm(vm_master_name)
                    .args({"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
                           "none"})
                    .trailing_blank(),
                "modifyboot");
}

// Configures adapter 1 with its cable unplugged and settles the cable only in the last command, so
// the link state depends on enable_network alone and not on the chosen mode.
int VBOX_VM::create_network() {
    int rc;
    if (job.network_bridged_mode) {
        vboxlog_msg(msg::SETTING_NETWORK_BRIDGED);
        if ((rc = must(modifyvm(vm_master_name)
                           .args({"--nic1", "bridged", "--cableconnected1", "off"})
                           .trailing_blank(),
                       "set bridged mode")))
            return rc;
        string iface;
        (void)get_default_network_interface(iface);
        vboxlog_msg(msg::SETTING_BRIDGED_INTERFACE, iface.c_str());
        if ((rc = must(modifyvm(vm_master_name).arg("--bridgeadapter1").value(iface).trailing_blank(),
                       "set bridged interface")))
            return rc;
    } else {
        vboxlog_msg(msg::SETTING_NETWORK_NAT);
        if ((rc = must(modifyvm(vm_master_name)
                           .args({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1",
                                  "off"})
                           .trailing_blank(),
                       "set nat mode")))
            return rc;
    }

    if (job.enable_network) {
        vboxlog_msg(msg::CREATE_NETWORK_ON);
        return must(modifyvm(vm_master_name).args({"--cableconnected1", "on"}).trailing_blank(),
                    "enable network");
    }
    vboxlog_msg(msg::CREATE_NETWORK_OFF);
    return must(modifyvm(vm_master_name).args({"--cableconnected1", "off"}).trailing_blank(),
                "disable network");
}

// No job needs these; a tool that refuses to turn one off does not stop creation.
void VBOX_VM::create_devices() {
    vboxlog_msg(msg::DISABLING_USB_SUPPORT);
    may(modifyvm(vm_master_name).args({"--usb", "off"}).trailing_blank(), "modifyusb");
    vboxlog_msg(msg::DISABLING_COM_PORT_SUPPORT);
    may(modifyvm(vm_master_name).args({"--uart1", "off", "--uart2", "off"}).trailing_blank(),
        "modifycom");
    vboxlog_msg(msg::DISABLING_AUDIO_SUPPORT);
    may(modifyvm(vm_master_name).args({"--audio", "none"}).trailing_blank(), "modifyaudio");
    vboxlog_msg(msg::DISABLING_CLIPBOARD_SUPPORT);
    may(modifyvm(vm_master_name).args({"--clipboard", "disabled"}).trailing_blank(), "modifyclipboard");
    vboxlog_msg(msg::DISABLING_DRAG_DROP_SUPPORT);
    may(modifyvm(vm_master_name).args({"--draganddrop", "disabled"}).trailing_blank(),
        "modifydragdrop");
}

// Collects every reason to go without hardware virtualization, logging each, and acts once at the
// end. A 32-bit guest then gets it switched off; a 64-bit guest cannot run without it, so creation
// ends with ERR_INVALID_PARAM and no command is run.
int VBOX_VM::create_acceleration(APP_INIT_DATA& aid) {
    bool disable = false;
    const char* features = aid.host_info.p_features;
    // Either flag is enough: vmx marks Intel's extension and svm AMD's.
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        vboxlog_msg(
            msg::ACCEL_OFF_NO_CPU_EXTENSIONS);
        disable = true;
    }
    // This flag shows that the host is itself a virtual machine, and it counts even when vmx or
    // svm is present.
    if (strstr(features, "hypervisor")) {
        vboxlog_msg(
            msg::ACCEL_OFF_UNDER_HYPERVISOR);
        disable = true;
    }
    // A client past 7.2.16 has its vm_extensions_disabled flag consulted. For others a CPU count
    // of "1" stands in for that flag, so there a single-CPU job loses acceleration and a job with
    // "2" keeps it.
    if (is_orvex_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            vboxlog_msg(
                msg::ACCEL_OFF_FAILED_BEFORE);
            disable = true;
        }
    } else if (vm_cpu_count == "1") {
        vboxlog_msg(
            msg::ACCEL_OFF_LEGACY_FALLBACK);
        vboxlog_msg(msg::NOTE_UPGRADE_FOR_ACCEL);
        disable = true;
    }
    if (!disable) return 0;
    // The guest's word size is read from the type name: "Linux26_64" contains "_64" and counts as
    // 64-bit, "Linux26" does not.
    if (job.os_name.find("_64") == string::npos) {
        vboxlog_msg(msg::ACCEL_OFF);
        return must(modifyvm(vm_master_name).args({"--hwvirtex", "off"}).trailing_blank(),
                    "VT-x/AMD-V support");
    }
    vboxlog_msg(
        msg::ERR_ACCEL_REQUIRED);
    return ERR_INVALID_PARAM;
}

// Creates the controllers first, then fills the ports. An ISO job uses port 0 for the ISO, 1 for
// the cache disk and 2 for the guest additions; a disk job uses port 0 for the disk and 1 for the
// additions.
int VBOX_VM::create_storage(const string& slot) {
    int rc;
    vboxlog_msg(msg::ADDING_STORAGE_CONTROLLER);
    {
        Command c = vbm_command("storagectl", vm_master_name);
        c.arg("--name").value("Hard Disk Controller");
        c.arg("--add").value(job.vm_disk_controller_type);
        c.arg("--controller").value(job.vm_disk_controller_model);
        c.trailing_blank();
        const string& type = job.vm_disk_controller_type;
        if (one_of(type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
            c.args({"--hostiocache", "off"});
        }
        // Three ports cover the highest one used below, port 2. The option's name depends on the
        // VirtualBox version, and the wrong spelling would make this required command fail.
        if (type == "sata" || type == "SATA") {
            c.arg(is_virtualbox_version_newer(4, 3, 0) ? "--portcount" : "--sataportcount");
            c.arg("3").trailing_blank(false);
        }
        if ((rc = must(c, "add storage controller (fixed disk)"))) return rc;
    }

    // Made under the same condition as the floppy attachment at the end of this method, which
    // refers to this controller by name.
    if (job.enable_floppyio) {
        Command c = vbm_command("storagectl", vm_master_name);
        c.arg("--name").value("Floppy Controller");
        c.args({"--add", "floppy"}).trailing_blank();
        if ((rc = must(c, "add storage controller (floppy)"))) return rc;
    }

    // The guest additions go on the port after the job's own media.
    auto attach_additions = [&](const char* port) {
        // Having no guest additions image counts as success: get_guest_additions leaves the path
        // empty when the file is not on disk, and the machine is created without it.
        if (virtualbox_guest_additions.empty()) return 0;
        vboxlog_msg(msg::ADDING_GUEST_ADDITIONS);
        return must(attach_medium(vm_master_name, port, "dvddrive", virtualbox_guest_additions),
                    "storage attach (guest additions image)");
    };
    if (job.enable_isocontextualization) {
        vboxlog_msg(msg::ADDING_ISO_DISK, iso_image_filename.c_str());
        if ((rc = must(attach_medium(vm_master_name, "0", "dvddrive", slot + "/" + iso_image_filename),
                       "storage attach (ISO 9660 image)")))
            return rc;
        if ((rc = attach_additions("2"))) return rc;
        if (job.enable_cache_disk) {
            vboxlog_msg(msg::ADDING_CACHE_DISK, cache_disk_filename.c_str());
            if ((rc = must(attach_medium(vm_master_name, "1", "hdd", slot + "/" + cache_disk_filename),
                           "storage attach (cached disk)")))
                return rc;
        }
    } else {
        vboxlog_msg(msg::ADDING_DISK, image_filename.c_str());
        if ((rc = must(attach_medium(vm_master_name, "0", "hdd", slot + "/" + image_filename),
                       "storage attach (fixed disk)")))
            return rc;
        if ((rc = attach_additions("1"))) return rc;
    }

    if (job.enable_floppyio) {
        // The image file has to exist before the tool is asked to attach it.
        if ((rc = create_floppy_image())) return rc;
        vboxlog_msg(msg::ADDING_FLOPPY_DISK);
        if ((rc = must(attach(vm_master_name, "Floppy Controller", "0")
                           .arg("--medium")
                           .value(slot + "/" + floppy_image_filename)
                           .trailing_blank(),
                       "storage attach (floppy disk)")))
            return rc;
    }
    return 0;
}

// What links the machine's network to the host: the throttle group, port forwards and
// the remote desktop.
int VBOX_VM::create_forwards() {
    int rc;
    // The limit of 1024G is far above what a host link carries, so the group as created does not
    // slow the machine down.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg(msg::ADDING_BANDWIDTH_GROUP);
        Command c = vbm_command("bandwidthctl", vm_master_name);
        c.arg("add").value(vm_master_name + "_net");
        c.args({"--type", "network", "--limit", "1024G"}).trailing_blank();
        if ((rc = must(c, "network throttle group (add)"))) return rc;
    }

    if (job.enable_network) {
        // A guest port of 0 means the job names no single forward. Otherwise it is appended to
        // port_forwards before the loop below, so both kinds go through the same command.
        if (job.pf_guest_port) {
            VBOX_PORT_FORWARD pf;
            pf.guest_port = job.pf_guest_port;
            pf.host_port = job.pf_host_port;
            // Host port 0 asks for a free one. The choice is written back to job.pf_host_port so
            // that later readers see the real port.
            if (!job.pf_host_port) {
                int port = 0;
                if ((rc = orvex_get_port(false, port))) return rc;
                pf.host_port = port;
                job.pf_host_port = port;
            }
            job.port_forwards.push_back(pf);
        }
        for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
            vboxlog_msg(msg::FORWARDING_PORT, pf.host_port, pf.guest_port);
            char rule[128];
            snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                     pf.host_port, pf.guest_port);
            if ((rc = must(modifyvm(vm_master_name).arg("--natpf1").value(rule).trailing_blank(),
                           "add updated port forwarding rule")))
                return rc;
        }
    }

    if (job.enable_remotedesktop) {
        vboxlog_msg(msg::ENABLING_REMOTE_DESKTOP);
        // A missing extension pack is logged but does not fail creation; rd_host_port then keeps
        // its former value.
        if (is_extpack_installed()) {
            if ((rc = orvex_get_port(false, rd_host_port))) return rc;
            // Authentication is off, so the server must only be reachable from this host.
            Command c = modifyvm(vm_master_name);
            c.args({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                    "--vrdeauthtype", "null", "--vrdeport"});
            c.arg(std::to_string(rd_host_port)).args({"--vrdeaddress", "127.0.0.1"});
            c.trailing_blank();
            if ((rc = must(c, "remote desktop"))) return rc;
        } else {
            vboxlog_msg(msg::NO_EXTENSION_PACK);
        }
    }
    return 0;
}

// The guest mounts these folders by the names "shared" and "scratch", so renaming either breaks
// guests that expect it. The first lies inside the slot directory, while the second is the path
// initialize stored in scratch_directory.
int VBOX_VM::create_folders(const string& slot) {
    if (job.enable_shared_directory) {
        vboxlog_msg(msg::ENABLING_SHARED_DIRECTORY);
        Command c = vbm_command();
        c.arg("sharedfolder").arg("add").value(vm_master_name).arg("--name").value("shared");
        c.arg("--hostpath").value(slot + "/shared");
        if (int rc = must(c, "enable shared dir")) return rc;
    }

    if (job.enable_scratch_directory) {
        vboxlog_msg(msg::ENABLING_SCRATCH_DIRECTORY);
        Command c = vbm_command();
        c.arg("sharedfolder").arg("add").value(vm_master_name).arg("--name").value("scratch");
        c.arg("--hostpath").value(scratch_directory);
        if (int rc = must(c, "enable scratch shared dir")) return rc;
    }
    return 0;
}

}  // namespace vboxmanage
