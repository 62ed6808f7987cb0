// SPDX-License-Identifier: Apache-2.0
// Machine configuration, registration and media.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_common.h"
#include "vbm.h"

namespace vsim {

// Implements the commands that create, configure, register, show and remove machines, and those
// that show and close media. A handler reads its arguments from the shared context, usually finds
// its machine or medium in the store, checks the request, and then changes the stored object in
// place. Changes to a machine's configuration mark it dirty, while settings files are written
// directly here just for machines outside the registry. Machines refer to media by path, so the
// attach, register and close commands keep the media registry and the attachments in step.
// Failures return through the error helpers, whose result becomes the exit status.
static bool on_off(const std::string& v) { return v == "on" || v == "off"; }

// Accepts digits with at most one unit letter after them. For "10M" the scan stops at i = 2, and
// since i + 1 equals the size of 3, the letter is checked. "10MB" fails because two characters are
// left over, and "M" fails because no digit came first.
static bool valid_limit(const std::string& v) {
    if (v.empty()) return false;
    size_t i = 0;
    while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) i++;
    if (i == 0) return false;
    // Plain digits are a complete limit. This return also keeps the next line from looking at a
    // character past the last one.
    if (i == v.size()) return true;
    return i + 1 == v.size() && strchr("kKmMgG", v[i]) != nullptr;
}

// Builds the path <base>[group]/<name>/<name>.vbox, creates the folder and then either registers
// the machine or just writes its settings file. With --basefolder /vms, --groups /lab and --name
// web, the file is /vms/lab/web/web.vbox.
int cmd_createvm(Ctx& c) {
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 1, {"--name", "--basefolder", "--ostype", "--groups", "--uuid", "--platform-architecture"},
                    {"--register", "--default"}, o, bad))
        return syntax_error(bad);
    const std::string* name = o.get("--name");
    if (!name || name->empty()) return syntax_error("Parameter --name is required");
    std::string base;
    if (const std::string* b = o.get("--basefolder")) {
        base = abs_path(*b);
    } else {
        const char* home = getenv("HOME");
        // With HOME unset the base becomes "/VirtualBox VMs", directly under the root folder.
        base = std::string(home ? home : "") + "/VirtualBox VMs";
    }
    std::string dir = base;
    // The group carries its own leading slash, so it is appended as it stands. The root group "/"
    // adds no folder level.
    if (const std::string* g = o.get("--groups"); g && *g != "/") dir += *g;
    dir += "/" + *name;
    std::string cfg = dir + "/" + *name + ".vbox";
    // Tested before any folder is made, so a name already taken in this place is refused without
    // touching the disk.
    if (file_exists(cfg))
        return api_error("Machine settings file '" + cfg + "' already exists", 0x80bb0004, "MachineWrap", "IMachine",
                         "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                         "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
                         327, "VBoxManageMisc.cpp", true);
    if (!make_dirs(dir))
        return api_error("Could not create the directory '" + dir + "' (VERR_ACCESS_DENIED)", 0x80bb0005,
                         "MachineWrap", "IMachine", "SaveSettings()", 345, "VBoxManageMisc.cpp");
    Machine m;
    // A UUID given by the caller is used as it is; the generated one is the fallback.
    m.uuid = o.value("--uuid", new_uuid());
    m.name = *name;
    m.cfgfile = cfg;
    m.ostype = o.value("--ostype", "Other");
    m.state_time = iso_time_now();
    m.dirty = true;
    bool reg = o.has_flag("--register");
    // A registered machine goes into the store. One that is not registered exists solely as its
    // settings file, so that file has to be written now, and failing to write it fails the
    // command.
    if (reg) {
        c.store.add_machine(m);
        svc_log("Registered machine '" + m.name + "' {" + m.uuid + "} (" + cfg + ")");
    } else if (!save_settings_file(m)) {
        return api_error("Could not save the settings file '" + cfg + "'", 0x80bb0004, "MachineWrap", "IMachine",
                         "SaveSettings()", 345, "VBoxManageMisc.cpp");
    }
    out("Virtual machine '" + m.name + "' is created" + (reg ? " and registered" : "") + ".\nUUID: " + m.uuid +
        "\nSettings file: '" + cfg + "'\n");
    return EXIT_OK;
}

// The three tables decide how modifyvm checks a value: these options take exactly "on" or "off".
// An option missing from every table is refused, except natpf1, which has its own syntax. A new
// option therefore has to be added to one of them.
static const std::vector<std::string> kOnOff = {
    "acpi", "ioapic", "natdnsproxy1", "natdnshostresolver1", "cableconnected1", "usb", "usbehci", "usbxhci",
    "hwvirtex", "nestedpaging", "largepages", "vtxvpid", "vtxux", "pae", "longmode", "vrde", "rtcuseutc",
    "hpet", "x2apic", "nested-hw-virt", "audio-enabled", "accelerate3d"};
// Values must parse completely as a decimal number that is not negative. No upper limit is
// applied.
static const std::vector<std::string> kNumeric = {"memory", "cpus", "vram", "nicspeed1", "cpuexecutioncap"};
// These options are known by name, but their values are stored without a check.
static const std::vector<std::string> kOther = {
    "description", "ostype", "name", "boot1", "boot2", "boot3", "boot4", "nic1", "nictype1", "bridgeadapter1",
    "uart1", "uart2", "audio", "audio-driver", "clipboard", "clipboard-mode", "draganddrop", "drag-and-drop",
    "vrdeextpack", "vrdeauthlibrary", "vrdeauthtype", "vrdeport", "vrdeaddress", "graphicscontroller",
    "paravirtprovider", "chipset", "firmware", "mouse", "keyboard", "groups", "macaddress1"};

// "name,proto,hostip,hostport,guestip,guestport"; an empty name gets proto_hostport_guestport.
static bool normalize_rule(const std::string& rule, std::string& out_rule, std::string& name) {
    // The rule must split into exactly six fields, so the commas of blank fields have to be
    // present. ",tcp,,2222,,22" has blank name and address fields and comes out as
    // "tcp_2222_22,tcp,,2222,,22".
    std::vector<std::string> f = split(rule, ',');
    if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp")) return false;
    // Fields 3 and 5 are the host and guest ports. The address fields 2 and 4 are passed on
    // unchecked and may be empty.
    for (int i : {3, 5}) {
        if (f[i].empty()) return false;
        // atol would quietly stop at the first character that is not a digit, so "22x" would count
        // as 22; the digit test refuses it first.
        for (char ch : f[i])
            if (!isdigit(static_cast<unsigned char>(ch))) return false;
        long port = atol(f[i].c_str());
        // Port 0 is refused as well as anything above 65535.
        if (port < 1 || port > 65535) return false;
    }
    // The name is settled here because it is the key by which modifyvm detects duplicates and
    // deletes rules. A rule given without a name can later be deleted by its generated one, such
    // as "tcp_2222_22".
    name = f[0].empty() ? f[1] + "_" + f[3] + "_" + f[5] : f[0];
    out_rule = name + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5];
    return true;
}

int cmd_modifyvm(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageModifyVM.cpp", 622, rc);
    if (!m) return rc;
    // Check everything first: the real tool applies nothing when an argument is wrong.
    std::vector<std::pair<std::string, std::string>> todo;
    for (size_t i = 2; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        // The size test refuses a bare "--", which would otherwise leave an empty key.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) return syntax_error("Invalid parameter '" + a + "'");
        std::string key = a.substr(2);
        if (i + 1 >= c.args.size()) return syntax_error("Missing argument to '" + a + "'");
        // Moves `i` onto the value, so the loop's own increment lands on the next option. A value
        // that itself starts with "--" is therefore taken as a value.
        std::string val = c.args[++i];
        if (key == "natpf1") {
            // Deleting a rule takes a second argument, the rule's name. The two are folded into
            // one string, so "--natpf1 delete ssh" is queued as natpf1 with "delete ssh" and the
            // second pass recognises it by that prefix.
            if (val == "delete") {
                if (i + 1 >= c.args.size()) return syntax_error("Missing argument to '--natpf1 delete'");
                val = "delete " + c.args[++i];
            }
        } else if (contains(kOnOff, key)) {
            if (!on_off(val)) return syntax_error("Invalid --" + key + " argument '" + val + "'");
        } else if (contains(kNumeric, key)) {
            char* end = nullptr;
            long n = strtol(val.c_str(), &end, 10);
            // `*end` is the first character strtol did not use, so "12x" is refused. An empty
            // string needs its own test, because strtol leaves `end` at its terminator and returns
            // 0.
            if (val.empty() || *end || n < 0) return syntax_error("Invalid --" + key + " argument '" + val + "'");
        } else if (!contains(kOther, key)) {
            return syntax_error("Invalid parameter '" + a + "'");
        }
        todo.emplace_back(key, val);
    }
    // Comes after the parsing pass, so a bad argument is reported as a syntax error even when the
    // machine is running.
    if (m->is_running()) return machine_locked(*m, "VBoxManageModifyVM.cpp", 651);
    for (const auto& kv : todo) {
        const std::string& key = kv.first;
        const std::string& val = kv.second;
        if (key == "natpf1") {
            if (val.compare(0, 7, "delete ") == 0) {
                // Skips the seven characters of "delete ", leaving the rule's name.
                std::string n = val.substr(7);
                bool found = false;
                for (size_t j = 0; j < m->natpf.size(); j++) {
                    // A stored rule is the full text with the name first, so the part before the
                    // first comma identifies it.
                    if (m->natpf[j].substr(0, m->natpf[j].find(',')) == n) {
                        m->natpf.erase(m->natpf.begin() + static_cast<long>(j));
                        found = true;
                        // Leaving the loop at once is enough because adding refuses duplicate
                        // names, so at most one rule matches.
                        break;
                    }
                }
                if (!found)
                    return api_error("A NAT rule of this name does not exist", 0x80070057, "NATEngineWrap",
                                     "INATEngine", "RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1891,
                                     "VBoxManageModifyVM.cpp");
            } else {
                std::string rule, name;
                // Compares and stores the normalized form. The duplicate test below then also
                // covers generated names: two unnamed tcp rules from 2222 to 22 collide even if
                // their addresses differ.
                if (!normalize_rule(val, rule, name))
                    return syntax_error("Invalid NAT rule '" + val + "'");
                for (const auto& r : m->natpf)
                    if (r.substr(0, r.find(',')) == name)
                        return api_error("A NAT rule of this name already exists", 0x80070057, "NATEngineWrap",
                                         "INATEngine", "AddRedirect(...)", 1859, "VBoxManageModifyVM.cpp");
                m->natpf.push_back(rule);
            }
            m->dirty = true;
        } else if (key == "cableconnected1") {
            // The link state is held twice, as a flag on the machine and as an ordinary setting.
            // Both are updated together; showvminfo reads the flag.
            m->cable = val == "on";
            m->set(key, val);
        } else if (key == "cpuexecutioncap") {
            // The first pass has already established that the text is a number. The cap lives in
            // its own field and not among the settings, which is where showvminfo looks for it.
            m->cpucap = atoi(val.c_str());
            m->dirty = true;
        } else if (key == "description") {
            m->description = val;
            m->dirty = true;
        } else if (key == "ostype") {
            m->ostype = val;
            m->dirty = true;
        } else {
            m->set(key, val);
        }
    }
    return EXIT_OK;
}

// Matches the exact name, including case. The pointer leads into m.ctls, so it must not be used
// after a controller has been added or removed.
static StorageCtl* find_ctl(Machine& m, const std::string& name) {
    for (auto& s : m.ctls)
        if (s.name == name) return &s;
    return nullptr;
}

// One command with three modes, chosen in this order: --remove deletes a controller, --add creates
// one, and with neither the named controller must exist and receives the remaining options. If
// both flags are given, --remove wins.
int cmd_storagectl(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageStorageController.cpp", 1020, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 2, {"--name", "--add", "--controller", "--hostiocache", "--portcount", "--sataportcount",
                                "--bootable"},
                    {"--remove"}, o, bad))
        return syntax_error(bad);
    const std::string* name = o.get("--name");
    if (!name) return syntax_error("Storage controller name not specified");
    if (m->is_running()) return machine_locked(*m, "VBoxManageStorageController.cpp", 1048);
    if (o.has_flag("--remove")) {
        for (size_t i = 0; i < m->ctls.size(); i++) {
            if (m->ctls[i].name == *name) {
                m->ctls.erase(m->ctls.begin() + static_cast<long>(i));
                // Attachments name their controller by text, so they have to go with it, or they
                // would turn up again on a later controller of the same name. Walking from the end
                // keeps erase from shifting entries not yet visited: with matches at 0 and 1 of
                // three, j runs 2, 1, 0 and meets both.
                for (size_t j = m->atts.size(); j-- > 0;)
                    if (m->atts[j].ctl == *name) m->atts.erase(m->atts.begin() + static_cast<long>(j));
                m->dirty = true;
                return EXIT_OK;
            }
        }
        return api_error("Could not find a storage controller named '" + *name + "'", 0x80bb0001, "MachineWrap",
                         "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())", 1192,
                         "VBoxManageStorageController.cpp");
    }
    const std::string* add = o.get("--add");
    if (add) {
        std::string t;
        // The bus type is stored in lower case, so "SATA" and "sata" are the same. storageattach
        // depends on this when it compares the type with "floppy". The cast is needed because
        // tolower is undefined for negative char values.
        for (char ch : *add) t += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        static const std::vector<std::string> types = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"};
        if (!contains(types, t)) return syntax_error("Invalid --add argument '" + *add + "'");
        // Controller names must stay unique within a machine, since attachments and later commands
        // find a controller by name alone.
        if (find_ctl(*m, *name))
            return api_error("Storage controller named '" + *name + "' already exists", 0x80bb000c, "MachineWrap",
                             "IMachine", "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + t + ", ctl.asOutParam())",
                             1120, "VBoxManageStorageController.cpp");
        StorageCtl s;
        s.name = *name;
        s.type = t;
        s.controller = o.value("--controller");
        // Name, bus type and controller chip have fields of their own. What remains is kept as
        // generic options without the leading dashes, so "--portcount 4" becomes the pair
        // portcount and 4.
        for (const auto& p : o.pairs)
            if (p.first != "--name" && p.first != "--add" && p.first != "--controller")
                s.opts.emplace_back(p.first.substr(2), p.second);
        m->ctls.push_back(s);
        m->dirty = true;
        return EXIT_OK;
    }
    StorageCtl* s = find_ctl(*m, *name);
    if (!s)
        return api_error("Could not find a storage controller named '" + *name + "'", 0x80bb0001, "MachineWrap",
                         "IMachine", "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1140,
                         "VBoxManageStorageController.cpp");
    for (const auto& p : o.pairs)
        if (p.first != "--name") s->opts.emplace_back(p.first.substr(2), p.second);
    m->dirty = true;
    return EXIT_OK;
}

// Translates an attachment's device type into the registry's medium type. Whatever is neither a
// DVD nor a floppy drive counts as a disk. Both storageattach and registervm use it when they add
// a medium.
static std::string medium_type_for(const std::string& att_type) {
    if (att_type == "dvddrive") return "dvd";
    if (att_type == "fdd") return "floppy";
    return "disk";
}

// Fills, replaces or empties one slot, which is identified by controller, port and device. The
// medium "none" detaches, "emptydrive" attaches a drive with no medium, and other values are taken
// as a path. A file not yet known to the store is registered on the way.
int cmd_storageattach(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageStorageController.cpp", 330, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 2, {"--storagectl", "--port", "--device", "--type", "--medium", "--setuuid", "--mtype",
                                "--nonrotational", "--discard", "--hotpluggable", "--comment", "--forceunmount"},
                    {}, o, bad))
        return syntax_error(bad);
    const std::string* ctlname = o.get("--storagectl");
    if (!ctlname) return syntax_error("Storage controller name not specified");
    if (m->is_running()) return machine_locked(*m, "VBoxManageStorageController.cpp", 330);
    StorageCtl* s = find_ctl(*m, *ctlname);
    if (!s)
        return api_error("Could not find a controller named '" + *ctlname + "'", 0x80bb0001, "MachineWrap", "IMachine",
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())", 376,
                         "VBoxManageStorageController.cpp");
    // An option that was not given reads as an empty string, which atoi turns into 0. Leaving out
    // both port and device therefore addresses slot 0, 0.
    int port = atoi(o.value("--port").c_str());
    int device = atoi(o.value("--device").c_str());
    std::string type;
    // An explicit --type takes precedence. A floppy controller implies "fdd"; for other
    // controllers the type stays empty and is refused further down, unless the slot is only being
    // emptied.
    if (const std::string* t = o.get("--type")) type = *t;
    else if (s->type == "floppy") type = "fdd";
    const std::string* medium = o.get("--medium");
    if (!medium) return syntax_error("Argument --medium must be specified");
    // Finds the position in m->atts of the attachment in the requested slot, or -1 when the slot
    // is free. Detaching needs an occupied slot, while attaching accepts either case.
    auto slot_index = [&]() -> long {
        for (size_t i = 0; i < m->atts.size(); i++)
            if (m->atts[i].ctl == *ctlname && m->atts[i].port == port && m->atts[i].device == device)
                return static_cast<long>(i);
        return -1;
    };
    // Handled before the type checks because detaching needs no --type. The medium itself stays
    // registered; only its attachment is dropped.
    if (*medium == "none") {
        long i = slot_index();
        if (i < 0)
            return api_error("No storage device attached to device slot " + std::to_string(device) + " on port " +
                                 std::to_string(port) + " of controller '" + *ctlname + "'",
                             0x80bb0001, "MachineWrap", "IMachine", "DetachDevice(Bstr(pszCtl).raw(), port, device)",
                             420, "VBoxManageStorageController.cpp");
        m->atts.erase(m->atts.begin() + i);
        m->dirty = true;
        return EXIT_OK;
    }
    if (type.empty()) return syntax_error("Argument --type must be specified");
    if (type != "hdd" && type != "dvddrive" && type != "fdd") return syntax_error("Invalid --type argument '" + type + "'");
    // An empty path is how an attachment records a drive with nothing in it. It skips the registry
    // lookup and the file check below.
    std::string path = *medium == "emptydrive" ? "" : abs_path(*medium);
    if (!path.empty()) {
        Medium* md = c.store.find_medium(path);
        // The file has to exist only when the medium is not registered yet. A known medium can be
        // attached even if its file is currently gone.
        if (!md && !file_exists(path))
            return api_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80bb0004,
                             "MediumWrap", "IMedium",
                             "OpenMedium(Bstr(pszMedium).raw(), devType, AccessMode_ReadWrite, fForceNewUuidOnOpen, "
                             "pMedium2Mount.asOutParam())",
                             706, "VBoxManageStorageController.cpp");
        // Hard disks belong to one machine at a time, while DVD and floppy images may be shared.
        // Users with this machine's own UUID are passed over, so a disk can be attached again to
        // the same machine, for instance on another port.
        if (type == "hdd") {
            for (const Machine* other : c.store.users_of(path)) {
                if (other->uuid != m->uuid)
                    return api_error("Cannot attach medium '" + path + "' {" + (md ? md->uuid : std::string()) +
                                         "}: medium is already associated with the current state of machine uuid {" +
                                         other->uuid + "}!",
                                     0x80bb000c, "SessionMachine", "IMachine",
                                     "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                                     "pMedium2Mount)",
                                     1107, "VBoxManageStorageController.cpp");
            }
        }
        // Registration waits until the ownership check has passed, so a refused attachment adds
        // nothing to the registry.
        if (!md) md = &c.store.add_medium(medium_type_for(type), path);
        // An empty --setuuid value asks for a fresh UUID. Changing it does not break existing
        // attachments, because they hold the medium's path and not its UUID.
        if (const std::string* u = o.get("--setuuid")) md->uuid = u->empty() ? new_uuid() : *u;
    }
    long i = slot_index();
    Attachment a{*ctlname, port, device, type, path};
    // An occupied slot is overwritten, which is how a DVD is exchanged without detaching first.
    // This keeps at most one attachment for each slot.
    if (i >= 0) m->atts[static_cast<size_t>(i)] = a;
    else m->atts.push_back(a);
    m->dirty = true;
    return EXIT_OK;
}

// Adds or removes a named host folder. The subcommand comes before the machine, so the machine is
// argument 2 here and the options start at 3.
int cmd_sharedfolder(Ctx& c) {
    if (c.args.size() < 3) return syntax_error("Not enough parameters");
    const std::string& sub = c.args[1];
    if (sub != "add" && sub != "remove") return syntax_error("Invalid parameter '" + sub + "'");
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 2, "VBoxManageMisc.cpp", 1152, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 3, {"--name", "--hostpath", "--auto-mount-point"},
                    {"--transient", "--readonly", "--automount"}, o, bad))
        return syntax_error(bad);
    const std::string* name = o.get("--name");
    if (!name) return syntax_error("Parameter --name is required");
    // A running machine accepts changes only with --transient. For a stopped machine the flag
    // makes no difference to this check.
    if (m->is_running() && !o.has_flag("--transient")) return machine_locked(*m, "VBoxManageMisc.cpp", 1210);
    if (sub == "add") {
        const std::string* hp = o.get("--hostpath");
        if (!hp) return syntax_error("Parameter --hostpath is required");
        std::string path = abs_path(*hp);
        struct stat st;
        // stat follows symbolic links, so a link to a folder is accepted, while a plain file or a
        // broken link is refused.
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return api_error("Shared folder path '" + path + "' does not exist on the host", 0x80bb0004,
                             "SharedFolderWrap", "ISharedFolder",
                             "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, "
                             "Bstr(pszAutoMountPoint).raw())",
                             1228, "VBoxManageMisc.cpp");
        for (const auto& f : m->folders)
            if (f.name == *name)
                return api_error("Shared folder named '" + *name + "' already exists", 0x80bb000c, "MachineWrap",
                                 "IMachine", "CreateSharedFolder(...)", 1228, "VBoxManageMisc.cpp");
        m->folders.push_back({*name, path});
        m->dirty = true;
        return EXIT_OK;
    }
    for (size_t i = 0; i < m->folders.size(); i++) {
        if (m->folders[i].name == *name) {
            m->folders.erase(m->folders.begin() + static_cast<long>(i));
            m->dirty = true;
            return EXIT_OK;
        }
    }
    return api_error("Could not find a shared folder named '" + *name + "'.", 0x80bb0001, "MachineWrap", "IMachine",
                     "RemoveSharedFolder(Bstr(pszName).raw())", 1290, "VBoxManageMisc.cpp");
}

// Lists, adds, changes or removes bandwidth groups. Unlike the storage commands it does not test
// whether the machine is running, so limits can be changed at that time too.
int cmd_bandwidthctl(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageBandwidthControl.cpp", 230, rc);
    if (!m) return rc;
    if (c.args.size() < 3) return syntax_error("Too few parameters");
    const std::string& sub = c.args[2];
    // Listing is answered before the argument count is checked again, because it is the one
    // subcommand that takes no group name.
    if (sub == "list") {
        for (const auto& b : m->bw)
            out("Name: '" + b.name + "', Type: " + (b.type == "disk" ? "Disk" : "Network") + ", Limit: " + b.limit +
                "\n");
        return EXIT_OK;
    }
    if (c.args.size() < 4) return syntax_error("Too few parameters");
    const std::string& g = c.args[3];
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 4, {"--type", "--limit"}, {}, o, bad)) return syntax_error(bad);
    // The lookup is shared by the three changing subcommands: add needs `grp` to be null, set and
    // remove need it to be set. `grp` points into m->bw and `idx` is the same entry's position,
    // which erase needs.
    BwGroup* grp = nullptr;
    size_t idx = 0;
    for (size_t i = 0; i < m->bw.size(); i++)
        if (m->bw[i].name == g) {
            grp = &m->bw[i];
            idx = i;
        }
    // Set and remove report the same missing group, but each passes the call it was making as the
    // error's context.
    auto group_missing = [&](const char* ctx) {
        return api_error("Could not find a bandwidth group named '" + g + "'", 0x80bb0001, "BandwidthControlWrap",
                         "IBandwidthControl", ctx, 180, "VBoxManageBandwidthControl.cpp");
    };
    if (sub == "add") {
        const std::string* t = o.get("--type");
        const std::string* l = o.get("--limit");
        if (!t || (*t != "network" && *t != "disk")) return syntax_error("Invalid bandwidth group type");
        // The limit is stored as text with its unit letter, so this check is what keeps malformed
        // limits out of the list.
        if (!l || !valid_limit(*l)) return syntax_error("Invalid --limit argument");
        if (grp)
            return api_error("Bandwidth group named '" + g + "' already exists", 0x80bb000c, "BandwidthControlWrap",
                             "IBandwidthControl", "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)",
                             120, "VBoxManageBandwidthControl.cpp");
        m->bw.push_back({g, *t, *l});
        m->dirty = true;
        return EXIT_OK;
    }
    if (sub == "set") {
        const std::string* l = o.get("--limit");
        if (!l || !valid_limit(*l)) return syntax_error("Invalid --limit argument");
        if (!grp) return group_missing("GetBandwidthGroup(name.raw(), bwGroup.asOutParam())");
        grp->limit = *l;
        m->dirty = true;
        return EXIT_OK;
    }
    if (sub == "remove") {
        if (!grp) return group_missing("DeleteBandwidthGroup(name.raw())");
        m->bw.erase(m->bw.begin() + static_cast<long>(idx));
        m->dirty = true;
        return EXIT_OK;
    }
    return syntax_error("Invalid parameter '" + sub + "'");
}

// Collects the key=value lines in `t` and prints them in one go. Settings that were not set appear
// with a default, so a freshly created machine already shows memory=128 and cpus=1.
static void show_machinereadable(Ctx& c, Machine& m) {
    std::string t;
    // `q` writes the value in quotes and escaped, `n` writes it bare. The bare form is used just
    // for memory, vram, cpuexecutioncap and cpus, and scripts that parse the output depend on the
    // difference.
    auto q = [&](const std::string& k, const std::string& v) { t += k + "=" + mr_quote(v) + "\n"; };
    auto n = [&](const std::string& k, const std::string& v) { t += k + "=" + v + "\n"; };
    q("name", m.name);
    q("groups", "/");
    q("ostype", m.ostype);
    q("UUID", m.uuid);
    q("CfgFile", m.cfgfile);
    q("SnapFldr", m.dir() + "/Snapshots");
    q("LogFldr", m.log_dir());
    q("hardwareuuid", m.uuid);
    n("memory", m.setting("memory", "128"));
    n("vram", m.setting("vram", "8"));
    n("cpuexecutioncap", std::to_string(m.cpucap));
    n("cpus", m.setting("cpus", "1"));
    q("description", m.description);
    q("acpi", m.setting("acpi", "on"));
    q("ioapic", m.setting("ioapic", "on"));
    q("hwvirtex", m.setting("hwvirtex", "on"));
    // The four boot slots are always printed, with "none" for those not set.
    for (int i = 1; i <= 4; i++) q("boot" + std::to_string(i), m.setting("boot" + std::to_string(i), "none"));
    q("VMState", m.state);
    q("VMStateChangeTime", m.state_time);
    if (m.state == "saved") q("VMStateFile", m.dir() + "/Snapshots/" + m.uuid + ".sav");
    // Controllers, forwarding rules and bandwidth groups are numbered from 0, shared folders
    // further down from 1.
    int ci = 0;
    for (const auto& s : m.ctls) {
        q("storagecontrollername" + std::to_string(ci), s.name);
        q("storagecontrollertype" + std::to_string(ci), s.controller);
        ci++;
    }
    for (const auto& a : m.atts) {
        // The key is controller, port and device, and it is quoted as well because a controller
        // name may contain blanks. A disk on port 1, device 0 of "SATA" gives "SATA-1-0" with its
        // path, and "SATA-ImageUUID-1-0" with its UUID if the medium is registered.
        std::string key = a.ctl + "-" + std::to_string(a.port) + "-" + std::to_string(a.device);
        t += mr_quote(key) + "=" + mr_quote(a.medium.empty() ? "emptydrive" : a.medium) + "\n";
        if (const Medium* md = c.store.find_medium(a.medium))
            t += mr_quote(a.ctl + "-ImageUUID-" + std::to_string(a.port) + "-" + std::to_string(a.device)) + "=" +
                 mr_quote(md->uuid) + "\n";
    }
    q("nic1", m.setting("nic1", "nat"));
    // Read without a default: an unset nic1 is shown as "nat" above and must not count as bridged
    // here.
    if (m.setting("nic1") == "bridged") q("bridgeadapter1", m.setting("bridgeadapter1"));
    q("cableconnected1", m.cable ? "on" : "off");
    int fi = 0;
    for (const auto& r : m.natpf) q("Forwarding(" + std::to_string(fi++) + ")", r);
    q("usb", m.setting("usb", "off"));
    q("audio", m.setting("audio", "none"));
    q("clipboard", m.setting("clipboard", "disabled"));
    q("draganddrop", m.setting("draganddrop", "disabled"));
    q("vrde", m.setting("vrde", "off"));
    // The port, address and authentication lines appear only while vrde is on, so readers cannot
    // expect these keys in every listing.
    if (m.setting("vrde") == "on") {
        q("vrdeport", m.setting("vrdeport", "3389"));
        q("vrdeaddress", m.setting("vrdeaddress", "0.0.0.0"));
        q("vrdeauthtype", m.setting("vrdeauthtype", "null"));
    }
    for (size_t i = 0; i < m.bw.size(); i++)
        q("BandwidthGroup" + std::to_string(i), m.bw[i].name + "," + m.bw[i].type + "," + m.bw[i].limit);
    int si = 1;
    for (const auto& f : m.folders) {
        q("SharedFolderNameMachineMapping" + std::to_string(si), f.name);
        q("SharedFolderPathMachineMapping" + std::to_string(si), f.hostpath);
        si++;
    }
    // Both keys are left out when no current snapshot is found.
    if (const Snapshot* cur = m.find_snapshot(m.current_snap)) {
        q("CurrentSnapshotName", cur->name);
        q("CurrentSnapshotUUID", cur->uuid);
    }
    out(t);
}

// Gives the wording for the readable listing, where "poweroff" becomes "powered off". A state
// missing from the table is shown by its internal name instead of causing an error.
static std::string human_state(const Machine& m) {
    static const std::pair<const char*, const char*> names[] = {
        {"poweroff", "powered off"}, {"running", "running"}, {"paused", "paused"}, {"saved", "saved"},
        {"aborted", "aborted"}, {"starting", "starting"}, {"restoring", "restoring"}};
    for (const auto& p : names)
        if (m.state == p.first) return p.second;
    return m.state;
}

// Has three outputs, tried in this order: a log file, the machine-readable listing, and a short
// aligned table. --log wins when it is combined with the others.
int cmd_showvminfo(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageInfo.cpp", 3138, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 2, {"--log"}, {"--machinereadable", "--details"}, o, bad)) return syntax_error(bad);
    if (const std::string* l = o.get("--log")) {
        // Log 0 is the current file, VBox.log; a higher number is a suffix, so "--log 2" reads
        // VBox.log.2.
        std::string p = m->log_dir() + "/VBox.log" + (*l == "0" ? std::string() : "." + *l), text;
        if (!read_text(p, text))
            return api_error("Could not open log file '" + p + "' (VERR_FILE_NOT_FOUND)", 0x80bb0005, "MachineWrap",
                             "IMachine", "ReadLog(uLogIdx, uOffset, _1M, ComSafeArrayAsOutParam(aLogData))", 3200,
                             "VBoxManageInfo.cpp");
        out(text);
        return EXIT_OK;
    }
    if (o.has_flag("--machinereadable")) {
        show_machinereadable(c, *m);
        return EXIT_OK;
    }
    auto row = [](const std::string& k, const std::string& v) { return pad_right(k, 29) + v + "\n"; };
    std::string t = row("Name:", m->name) + row("Groups:", "/") + row("Guest OS:", m->ostype) +
                     row("UUID:", m->uuid) + row("Config file:", m->cfgfile) +
                     row("Snapshot folder:", m->dir() + "/Snapshots") + row("Log folder:", m->log_dir()) +
                     row("Memory size:", m->setting("memory", "128") + "MB") +
                     row("Number of CPUs:", m->setting("cpus", "1")) +
                     row("State:", human_state(*m) + " (since " + m->state_time + ")");
    out(t);
    return EXIT_OK;
}

// Reads a machine back from its settings file, the counterpart of unregistervm without --delete.
// The UUID decides whether the machine is already known; its name is not compared here.
int cmd_registervm(Ctx& c) {
    if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
    std::string path = abs_path(c.args[1]);
    Machine m;
    if (!load_machine(path, m))
        return api_error("Runtime error opening '" + path + "' for reading: -102 (File not found.).", 0x80bb0004,
                         "MachineWrap", "IMachine", "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 114,
                         "VBoxManageMisc.cpp");
    if (c.store.find_machine(m.uuid))
        return api_error("Trying to open a VM config '" + path +
                             "' which has the same UUID as an existing virtual machine.",
                         0x80bb000c, "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)", 120,
                         "VBoxManageMisc.cpp");
    // The file may carry a state recorded earlier, so it is matched against the actual process
    // before the machine enters the store. Store::open() does this for machines that were already
    // registered.
    refresh_runtime_state(m);
    // Media are registered along with the machine so that later lookups by path succeed. Empty
    // drives have no path and are skipped, and a medium the store already knows is not added
    // twice.
    for (const auto& a : m.atts)
        if (!a.medium.empty() && !c.store.find_medium(a.medium)) c.store.add_medium(medium_type_for(a.type), a.medium);
    c.store.add_machine(m);
    svc_log("Registered machine '" + m.name + "' {" + m.uuid + "} (" + path + ")");
    return EXIT_OK;
}

// Removes a folder and the files directly in it, without descending. A subfolder would survive
// unlink and make the final rmdir fail, leaving the folder in place. A folder that does not exist
// is passed over silently.
static void remove_tree(const std::string& path) {
    // Small folders of our own making: Logs/ and Snapshots/ hold plain files only.
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            unlink((path + "/" + n).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// Takes a stopped machine out of the registry. With --delete or --delete-all its hard disks,
// settings files, logs and snapshots go too; without them its settings file is written so that
// registervm can bring it back.
int cmd_unregistervm(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageMisc.cpp", 228, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 2, {}, {"--delete", "--delete-all"}, o, bad)) return syntax_error(bad);
    if (m->is_running())
        return api_error("Cannot unregister the machine '" + m->name + "' while it is locked", 0x80bb0007,
                         "MachineWrap", "IMachine",
                         "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))", 246,
                         "VBoxManageMisc.cpp");
    // `m` points into the store and is no longer usable once the machine is removed, so the steps
    // after that work from this copy.
    Machine copy = *m;
    c.store.remove_machine(m->uuid);
    svc_log("Unregistered machine '" + copy.name + "' {" + copy.uuid + "}");
    // The run and control files are looked up by UUID and are dropped in both modes, with or
    // without --delete.
    unlink(run_file(copy.uuid).c_str());
    unlink(ctl_file(copy.uuid).c_str());
    if (o.has_flag("--delete") || o.has_flag("--delete-all")) {
        for (const auto& a : copy.atts) {
            // Only hard disks are deleted with the machine. DVD and floppy images may be shared
            // with other machines, so their files and registry entries stay.
            if (a.type != "hdd" || a.medium.empty()) continue;
            if (Medium* md = c.store.find_medium(a.medium)) c.store.remove_medium(md->uuid);
            unlink(a.medium.c_str());
        }
        unlink(copy.cfgfile.c_str());
        unlink((copy.cfgfile + "-prev").c_str());
        // The order matters because rmdir removes only empty folders: files and subfolders go
        // first, the machine's folder last. If something else is still in there, the folder
        // remains.
        remove_tree(copy.log_dir());
        remove_tree(copy.dir() + "/Snapshots");
        rmdir(copy.dir().c_str());
        progress_ok();
    } else {
        save_settings_file(copy);
    }
    return EXIT_OK;
}

// File size in whole megabytes, rounded up: 1 byte gives 1, 1048576 bytes give 1 and 1048577 give
// 2. An empty file gives 0, as does one that cannot be examined.
static long size_mb(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<long>((st.st_size + 1048575) / 1048576);
}

// A medium by path or UUID; an existing file that is not registered is opened (and so
// becomes known), as the real service does.
static Medium* open_medium(Ctx& c, const std::string& key, const std::string& type, int& rc, const char* context,
                           int line) {
    // A UUID must not go through abs_path, which would treat it as a file name.
    std::string path = looks_like_uuid(key) ? key : abs_path(key);
    if (Medium* md = c.store.find_medium(path)) return md;
    // `type` matters only for a medium added here; a registered one keeps the type it has. An
    // unknown UUID cannot be opened this way, as it names no file.
    if (!looks_like_uuid(key) && file_exists(path)) return &c.store.add_medium(type, path);
    rc = api_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80bb0004, "MediumWrap",
                   "IMedium", context, line, "VBoxManageDisk.cpp");
    return nullptr;
}

// "[disk|dvd|floppy] <medium>": the medium type (disk when not given) and the medium's
// position in c.args; false when the medium is missing.
static bool medium_operand(const Ctx& c, std::string& type, size_t& pos) {
    pos = 1;
    type = "disk";
    // The type word counts only when another argument follows it. "showhdinfo dvd a.iso" gives
    // type dvd and position 2, while "showhdinfo disk" alone takes "disk" as the medium at
    // position 1.
    if (c.args.size() > 2 && (c.args[1] == "disk" || c.args[1] == "dvd" || c.args[1] == "floppy")) {
        type = c.args[1];
        pos = 2;
    }
    return c.args.size() > pos;
}

// Shows a medium's properties and the machines that use it. Looking at an unregistered file adds
// it to the store through open_medium, so this command can change the registry.
int cmd_showhdinfo(Ctx& c) {
    size_t pos = 1;
    std::string type;
    if (!medium_operand(c, type, pos)) return syntax_error("Medium name or UUID required");
    int rc = EXIT_FAIL;
    Medium* md = open_medium(c, c.args[pos], type, rc,
                             "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                             "fForceNewUuidOnOpen, pMedium.asOutParam())",
                             187);
    if (!md) return rc;
    std::string t;
    auto row = [&](const std::string& k, const std::string& v) { t += pad_right(k, 16) + v + "\n"; };
    row("UUID:", md->uuid);
    row("Parent UUID:", "base");
    // A registered medium whose file has disappeared is still listed, as inaccessible and with a
    // size of 0.
    row("State:", file_exists(md->path) ? "created" : "inaccessible");
    row("Type:", md->type == "disk" ? "normal (base)" : "readonly");
    row("Location:", md->path);
    row("Storage format:", md->type == "disk" ? "VDI" : "RAW");
    row("Format variant:", "dynamic default");
    // Capacity and size on disk are both taken from the file's length, so the two rows show the
    // same number.
    std::string size = std::to_string(size_mb(md->path)) + " MBytes";
    row("Capacity:", size);
    row("Size on disk:", size);
    row("Encryption:", "disabled");
    bool first = true;
    for (const Machine* m : c.store.users_of(md->path)) {
        std::string u = m->name + " (UUID: " + m->uuid + ")";
        // The machine's snapshots are all appended to its entry, each in brackets with its name
        // and UUID.
        for (const auto& s : m->snaps) u += " [" + s.name + " (UUID: " + s.uuid + ")]";
        // The label is printed once. Further machines are indented by 16 blanks, the width `row`
        // pads its labels to, so the entries line up.
        if (first) row("In use by VMs:", u);
        else t += std::string(16, ' ') + u + "\n";
        first = false;
    }
    out(t);
    return EXIT_OK;
}

// Drops a medium from the registry and, with --delete, removes its file. An existing file that was
// not registered is first opened by open_medium and then closed again, so its path can be given
// directly.
int cmd_closemedium(Ctx& c) {
    size_t pos = 1;
    std::string type;
    if (!medium_operand(c, type, pos)) return syntax_error("Medium name or UUID required");
    Opts o;
    std::string bad;
    // Options start right after the medium, whose position depends on whether a type word was
    // given.
    if (!parse_opts(c.args, pos + 1, {}, {"--delete"}, o, bad)) return syntax_error(bad);
    int rc = EXIT_FAIL;
    Medium* md = open_medium(c, c.args[pos], type, rc,
                             "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, AccessMode_ReadWrite, "
                             "fForceNewUuidOnOpen, medium.asOutParam())",
                             1756);
    if (!md) return rc;
    auto users = c.store.users_of(md->path);
    // A medium in use cannot be closed, since the attachments would be left pointing at a path the
    // registry no longer knows.
    if (!users.empty())
        return api_error("Medium '" + md->path + "' cannot be closed because it is still attached to " +
                             std::to_string(users.size()) + " virtual machines",
                         0x80bb000c, "MediumWrap", "IMedium", "Close()", 1780, "VBoxManageDisk.cpp");
    // Copied because `md` points to the entry that the next line removes, and the path is still
    // needed for deleting the file.
    std::string path = md->path;
    c.store.remove_medium(md->uuid);
    if (o.has_flag("--delete")) {
        // A failed unlink counts as an error only if the file is still there. A file that was
        // already gone is treated as deleted.
        if (unlink(path.c_str()) != 0 && file_exists(path)) {
            fputs("0%...\n", stderr);
            err_line("Failed to delete medium");
            return api_error("Could not delete the medium storage unit '" + path + "' (VERR_ACCESS_DENIED)",
                             0x80bb0005, "MediumWrap", "IMedium", "DeleteStorage(progress.asOutParam())", 1770,
                             "VBoxManageDisk.cpp", false);
        }
        progress_ok();
    }
    return EXIT_OK;
}

}  // namespace vsim
