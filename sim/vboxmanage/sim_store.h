// SPDX-License-Identifier: Apache-2.0
// The stand-in's persistent state: the registry of machines and media, and each
// machine's settings file. Everything is read and written under one flock.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vsim {

struct StorageCtl {
    std::string name, type, controller;
    std::vector<std::pair<std::string, std::string>> opts;
};

struct Attachment {
    std::string ctl;
    int port = 0, device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // absolute path
};

struct SharedFolder {
    std::string name, hostpath;
};

struct BwGroup {
    std::string name, type, limit;
};

struct Snapshot {
    std::string uuid, name, description, parent, time;
    bool online = false;
    std::string pos;  // scenario position when online
};

struct Machine {
    std::string uuid, name, cfgfile, ostype, description;
    std::string state = "poweroff";
    std::string state_time;
    long pid = 0;
    std::string saved_pos;  // set while "saved"
    std::vector<std::pair<std::string, std::string>> settings;  // modifyvm option -> value
    std::vector<StorageCtl> ctls;
    std::vector<Attachment> atts;
    std::vector<SharedFolder> folders;
    std::vector<std::string> natpf;  // full rules "name,proto,hostip,hostport,guestip,guestport"
    std::vector<BwGroup> bw;
    int cpucap = 100;
    bool cable = true;
    std::vector<Snapshot> snaps;
    std::string current_snap;
    bool dirty = false;

    std::string dir() const;
    std::string log_dir() const { return dir() + "/Logs"; }
    std::string setting(const std::string& key, const std::string& def = "") const;
    void set(const std::string& key, const std::string& value);
    bool is_running() const;  // a machine process exists (starting, running, paused)
    void set_state(const std::string& s);
    Snapshot* find_snapshot(const std::string& name_or_uuid);
};

// A registered machine's record lives in the state folder (machine_record()); the same text
// is its settings file in the machine's folder, which registervm reads back.
bool load_machine(const std::string& path, Machine& m);
bool save_settings_file(const Machine& m);
bool save_machine(const Machine& m);  // record and settings file

struct Medium {
    std::string uuid, type, path;  // type: disk, dvd, floppy
};

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Creates the state folder, takes the lock, loads everything and brings the state of
    // running machines up to date with their processes. False when the folder or lock fails.
    [[nodiscard]] bool open();
    [[nodiscard]] bool save();

    Machine* find_machine(const std::string& name_or_uuid);
    Medium* find_medium(const std::string& path_or_uuid);
    Medium& add_medium(const std::string& type, const std::string& path);
    void remove_medium(const std::string& uuid);
    void add_machine(const Machine& m);
    void remove_machine(const std::string& uuid);
    // Machines (uuid, name) that have this medium attached.
    std::vector<const Machine*> users_of(const std::string& path) const;

    std::vector<Machine> machines;
    std::vector<Medium> media;

private:
    int lock_fd_ = -1;
};

// Bring a machine's recorded state in line with its process (used by open()).
void refresh_runtime_state(Machine& m);

}  // namespace vsim
