// SPDX-License-Identifier: Apache-2.0
// The machine folder: creating it from the job, finding it, removing it.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "messages.h"
#include "network.h"
#include "qemu_vm.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

string opt(const string& value) { return option_value(value); }

}  // namespace

// Registered means that the machine's configuration can be loaded. A successful call also leaves
// it loaded in config_.
int QEMU_VM::is_registered() {
    return load_config() ? 0 : ERR_NOT_FOUND;
}


int QEMU_VM::register_vm() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    vboxlog_msg(msg::REGISTER_SLOT, vm_master_name.c_str(), aid.slot);
    return load_config() ? 0 : ERR_FOPEN;
}

int QEMU_VM::create_vm() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    string slot;
    get_slot_directory(slot);
    vboxlog_msg(msg::CREATE_SLOT, vm_master_name.c_str(), aid.slot);

    // What an unfinished creation left goes first.
    std::error_code ec;
    std::filesystem::remove_all(machine_path(""), ec);
    // The owner's only, whatever the umask: it holds the guest's memory (the snapshots)
    // and what the job was given.
    if (mkdir(machine_path("").c_str(), 0700) != 0 || chmod(machine_path("").c_str(), 0700) != 0) {
        vboxlog_msg(msg::ERR_CANNOT_CREATE_MACHINE_FOLDER, machine_path("").c_str());
        return ERR_MKDIR;
    }

    MACHINE_CONFIG made;
    std::vector<string>& args = made.args;
    auto add = [&](std::initializer_list<string> words) { args.insert(args.end(), words); };
    add({"-name", vm_master_name, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
         "-accel", accel_name(accel_)});
    int memory = static_cast<int>(job.memory_size_mb);
    vboxlog_msg(msg::SETTING_MEMORY_SIZE_MB, memory);
    if (memory > 0) add({"-m", std::to_string(memory)});
    vboxlog_msg(msg::SETTING_CPU_COUNT, vm_cpu_count.c_str());
    int vcpus = atoi(vm_cpu_count.c_str());
    if (vcpus < 1) vcpus = 1;
    add({"-smp", std::to_string(vcpus)});
    // A guest kernel that panics tells QEMU (GUEST_PANICKED), which then ends the machine.
    add({"-device", "pvpanic"});
    add({"-chardev",
         "file,id=serial0,append=on,path=" + opt(machine_path(QEMU_SERIAL_LOG)),
         "-serial", "chardev:serial0"});

    // Disks run as qcow2: QEMU takes no snapshot while a VDI node is open.
    std::vector<string>& nodes = made.nodes;
    auto add_disk = [&](const string& vdi, const char* item) {
        string qcow2 = vdi.substr(0, vdi.rfind('.')) + ".qcow2";
        if (int rc = attach_disk(slot + "/" + vdi, qcow2, item)) return rc;
        string dst = machine_path(qcow2);
        make_private(dst);
        string node = "disk" + std::to_string(nodes.size());
        string drive = "drive" + std::to_string(nodes.size());
        add({"-drive", "file=" + opt(dst) + ",if=none,format=qcow2,id=" + drive + ",node-name=" + node,
             "-device", "virtio-blk-pci,drive=" + drive + (nodes.empty() ? ",bootindex=0" : "")});
        nodes.push_back(node);
        made.disks.push_back(qcow2);
        return 0;
    };
    // attach_disk() records the bases in config_ as it goes.
    config_ = MACHINE_CONFIG();
    if (job.enable_isocontextualization) {
        vboxlog_msg(msg::ADDING_ISO_DISK, iso_image_filename.c_str());
        add({"-drive", "file=" + opt(slot + "/" + iso_image_filename) +
                           ",if=none,media=cdrom,readonly=on,format=raw,id=cd0",
             "-device", "ide-cd,drive=cd0,bootindex=1"});
        if (job.enable_cache_disk) {
            vboxlog_msg(msg::ADDING_CACHE_DISK, cache_disk_filename.c_str());
            if (int rc = add_disk(cache_disk_filename, "storage attach (cached disk)")) return rc;
        }
    } else {
        vboxlog_msg(msg::ADDING_DISK, image_filename.c_str());
        if (int rc = add_disk(image_filename, "storage attach (fixed disk)")) return rc;
    }

    if (job.enable_floppyio) {
        if (int rc = create_floppy_image()) return rc;
        make_private(slot + "/" + floppy_image_filename);
        vboxlog_msg(msg::ADDING_FLOPPY_DISK);
        // Read-only for the guest: a writable raw drive refuses every snapshot.
        add({"-drive", "file=" + opt(slot + "/" + floppy_image_filename) +
                           ",if=floppy,format=raw,readonly=on"});
    }

    if (!headless) {
        vboxlog_msg(msg::QEMU_HEADLESS);
    }
    if (job.network_bridged_mode) {
        vboxlog_msg(msg::QEMU_NO_BRIDGED);
    }
    vboxlog_msg(msg::SETTING_NETWORK_NAT);
    // The network's arguments are made at each start (qemu_vm_network.cpp): the
    // host ports are chosen again when taken.
    MACHINE_NETWORK network;
    network.enabled = job.enable_network;
    if (job.enable_network) {
        vboxlog_msg(msg::CREATE_NETWORK_ON);
        if (passt_.empty()) {
            vboxlog_msg(
                "WARNING: The program 'passt' was not found; the guest gets no network access "
                "(install the package passt).");
        }
        if (job.pf_guest_port) {
            VBOX_PORT_FORWARD pf;
            pf.guest_port = job.pf_guest_port;
            pf.host_port = job.pf_host_port;
            if (!job.pf_host_port) {
                int port = 0;
                if (int rc = orvex_get_port(false, port)) return rc;
                pf.host_port = port;
                job.pf_host_port = port;
            }
            job.port_forwards.push_back(pf);
        }
        for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
            vboxlog_msg(msg::FORWARDING_PORT, pf.host_port, pf.guest_port);
            network.forwards.push_back({pf.host_port, pf.guest_port, pf.is_remote,
                                        job.pf_guest_port && pf.guest_port == job.pf_guest_port &&
                                            pf.host_port == job.pf_host_port});
        }
    } else {
        vboxlog_msg(msg::CREATE_NETWORK_OFF);
    }

    if (job.enable_remotedesktop) {
        vboxlog_msg(msg::ENABLING_REMOTE_DESKTOP);
        // VNC counts displays from port 5900; 127.0.0.1 only, and a password only the
        // task's user can read (set at each start).
        int port = free_local_port(5900, 5999);
        if (!port) {
            vboxlog_msg(msg::NO_FREE_VNC_PORT);
        } else {
            rd_host_port = port;
            // -nodefaults leaves the machine without a graphics card.
            add({"-vga", "std", "-vnc", "127.0.0.1:" + std::to_string(port - 5900) + ",password=on"});
        }
    }

    // mapped-file: the guest's modes and owners live in QEMU's metadata files, never
    // on the host's files, which stay the task user's with the modes below; it needs
    // no extended attributes (tmpfs has no user ones).
    auto share = [&](const string& path, const char* tag) {
        add({"-virtfs", "local,path=" + opt(path) + ",mount_tag=" + tag +
                            ",security_model=mapped-file,fmode=0600,dmode=0700,id=fs_" + tag});
    };
    if (job.enable_shared_directory) {
        vboxlog_msg(msg::ENABLING_SHARED_DIRECTORY);
        share(slot + "/shared", "shared");
    }
    if (job.enable_scratch_directory) {
        vboxlog_msg(msg::ENABLING_SCRATCH_DIRECTORY);
        share(scratch_directory, "scratch");
    }

    made.vcpus = vcpus;
    made.rd_port = rd_host_port;
    made.bases = std::move(config_.bases);
    made.cap_group = cap_group();
    made.network = network;
    config_ = std::move(made);
    config_loaded_ = true;
    if (!save_config()) {
        vboxlog_msg(msg::ERR_CANNOT_WRITE_MACHINE_CONFIG);
        return ERR_FWRITE;
    }
    bases_checked_ = true;
    return 0;
}

BASE_CACHE QEMU_VM::base_cache() {
    return BASE_CACHE(settings_.base_cache_dir.empty() ? default_base_cache_dir() : settings_.base_cache_dir,
                      qemu_img_, runner, settings_.base_limits);
}

int QEMU_VM::attach_disk(const string& image, const string& qcow2, const char* item) {
    const string dst = machine_path(qcow2);
    string base, error;
    int rc = base_cache().acquire(image, dst, base, error);
    if (rc == 0) {
        config_.bases.push_back({image, dst});
        return 0;
    }
    if (rc == ERR_EXEC) {
        // qemu-img failed on the image itself: a copy of its own would fail alike.
        vboxlog_msg(msg::COMMAND_FAILED_BRIEF, item, rc, error.c_str());
        return ERR_EXEC;
    }
    vboxlog_msg("No cached base for %s (%s); converting it for this machine alone.", image.c_str(),
                error.c_str());
    Command c(qemu_img_);
    c.args({"convert", "-f", "vdi", "-O", "qcow2"}).value(image).value(dst);
    RUN_RESULT r = runner.run(c, 1800);
    if (r.outcome != RUN_OUTCOME::EXITED || r.exit_status != 0) {
        vboxlog_msg(msg::COMMAND_FAILED, item, r.exit_status,
                    c.rendered().c_str(), r.output.c_str());
        return ERR_EXEC;
    }
    return 0;
}

int QEMU_VM::check_bases() {
    BASE_CACHE cache = base_cache();
    for (const auto& [image, overlay] : config_.bases) {
        string base, error;
        // Made again from the same image, a base holds the same blocks: the overlay
        // stays valid on it.
        if (int rc = cache.acquire(image, overlay, base, error, false)) {
            vboxlog_msg("ERROR: The base for %s cannot be used: %s", overlay.c_str(), error.c_str());
            return rc;
        }
    }
    return 0;
}

void QEMU_VM::release_bases() {
    BASE_CACHE cache = base_cache();
    // Known from the job even when the machine's file is gone (the guard's case).
    for (const string& vdi : {image_filename, cache_disk_filename}) {
        if (vdi.empty()) continue;
        cache.release(machine_path(vdi.substr(0, vdi.rfind('.')) + ".qcow2"));
    }
}

void QEMU_VM::remove_share_metadata() {
    // Only the slot's share: the project's scratch folder outlives the task, and its
    // files keep the modes later guests gave them.
    if (!job.enable_shared_directory) return;
    string slot;
    get_slot_directory(slot);
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // Links are not followed: the guest made them.
    for (auto it = std::filesystem::recursive_directory_iterator(slot + "/shared", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (is_share_metadata(it->path().filename().string())) {
            found.push_back(it->path());
            if (it->is_directory(ec)) it.disable_recursion_pending();
        }
    }
    for (const auto& p : found) std::filesystem::remove_all(p, ec);
}

int QEMU_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);
    string slot;
    get_slot_directory(slot);
    vboxlog_msg(msg::DEREGISTERING_SLOT, vm_master_name.c_str(), aid.slot);
    if (machine_alive()) (void)bring_down(msg::DID_NOT_POWER_OFF);
    stop_network_helper();
    channel_.reset();
    cpu_cap_.remove(cap_group());
    vboxlog_msg(msg::REMOVING_FROM_QEMU);
    remove_machine_folder();
    release_bases();
    bases_checked_ = false;
    remove_share_metadata();
    config_ = MACHINE_CONFIG();
    config_loaded_ = false;

    if (delete_media) {
        auto remove = [&](const string& file, const char* what) {
            vboxlog_msg(msg::REMOVING_ITEM, what);
            (void)orvex_delete_file((slot + "/" + file).c_str());
        };
        if (job.enable_isocontextualization) {
            remove(iso_image_filename, "virtual ISO 9660 disk");
            if (job.enable_cache_disk) remove(cache_disk_filename, "virtual cache disk");
        } else {
            remove(image_filename, "virtual disk drive");
        }
        if (job.enable_floppyio) {
            floppy.reset();
            remove(floppy_image_filename, "virtual floppy disk");
        }
    }
    return 0;
}

}  // namespace qemu
