// SPDX-License-Identifier: Apache-2.0
#include "sim_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim_common.h"

namespace vsim {

// Keeps machines and media in memory while one process holds an exclusive lock, and moves them to
// and from text files. Store::open() takes the lock, reads the registry, loads the listed machines
// and then corrects their states from what their processes report. Callers change the objects and
// call save(), which rewrites the registry and the machines marked dirty; the destructor releases
// the lock without saving. A machine is stored twice, as a record under the simulator's folder and
// as a settings file at its own path, both in the same format.
std::string Machine::dir() const { return dir_name(cfgfile); }

std::string Machine::setting(const std::string& key, const std::string& def) const {
    for (const auto& kv : settings)
        if (kv.first == key) return kv.second;
    return def;
}

void Machine::set(const std::string& key, const std::string& value) {
    // Marked even when the value stays the same; a field changed directly, without set() or
    // set_state(), needs the flag set by the caller to be written by Store::save().
    dirty = true;
    for (auto& kv : settings) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    settings.emplace_back(key, value);
}

bool Machine::is_running() const {
    // These are the states in which a process is expected behind the machine, so
    // refresh_runtime_state() checks these and leaves the others alone.
    return state == "running" || state == "paused" || state == "starting" || state == "restoring";
}

void Machine::set_state(const std::string& s) {
    // Compared before the assignment, so that setting the same state again keeps the time of the
    // real change.
    if (state != s) state_time = iso_time_now();
    state = s;
    dirty = true;
}

// By UUID (braces allowed) before by name, as the real tool looks things up.
template <class T>
static T* find_by_uuid_or_name(std::vector<T>& items, const std::string& key) {
    // Names are compared with the key as given, without removing braces. The pointer returned
    // leads into the vector and is invalid once an element is added or removed.
    std::string uuid = bare_uuid(key);
    for (auto& x : items)
        if (x.uuid == uuid) return &x;
    for (auto& x : items)
        if (x.name == key) return &x;
    return nullptr;
}

Snapshot* Machine::find_snapshot(const std::string& key) { return find_by_uuid_or_name(snaps, key); }

// Settings file: "key value" lines; lists repeat their key; the fields of one entry are
// separated by tabs, so tabs inside values are escaped like line breaks.
static std::string field(const std::string& s) {
    // Backslashes are escaped before tabs. The other way round, the backslash of a new tab escape
    // would be doubled and the tab would come back as two characters.
    std::string e = escape(s), out;
    for (char c : e) out += c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
}

static std::vector<std::string> fields(const std::string& rest) {
    // Splitting comes before unescaping, because a tab inside a value is still written as an
    // escape at this point and must not count as a separator.
    std::vector<std::string> out = split(rest, '\t');
    for (auto& f : out) f = unescape(f);
    return out;
}

static std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        // Separators are written around empty parts too, since the reader finds fields by
        // position.
        if (!first) out += '\t';
        out += field(p);
        first = false;
    }
    return out;
}

static std::string machine_text(const Machine& m) {
    std::string t = "# VirtualBox stand-in machine settings\n";
    auto kv = [&](const std::string& k, const std::string& v) { t += k + " " + field(v) + "\n"; };
    kv("uuid", m.uuid);
    kv("cfgfile", m.cfgfile);
    kv("name", m.name);
    kv("ostype", m.ostype);
    kv("description", m.description);
    kv("state", m.state);
    kv("statetime", m.state_time);
    kv("pid", std::to_string(m.pid));
    kv("savedpos", m.saved_pos);
    kv("cpucap", std::to_string(m.cpucap));
    kv("cable", m.cable ? "on" : "off");
    kv("currentsnap", m.current_snap);
    for (const auto& s : m.settings) t += "setting " + join({s.first, s.second}) + "\n";
    for (const auto& c : m.ctls) {
        std::string opts;
        // The options share one field, as in "a=1;b=2;". load_machine() splits it at the
        // semicolons, and the empty piece after the last one has no equals sign and is skipped.
        for (const auto& o : c.opts) opts += o.first + "=" + o.second + ";";
        t += "ctl " + join({c.name, c.type, c.controller, opts}) + "\n";
    }
    for (const auto& a : m.atts)
        t += "att " + join({a.ctl, std::to_string(a.port), std::to_string(a.device), a.type, a.medium}) +
             "\n";
    for (const auto& f : m.folders) t += "folder " + join({f.name, f.hostpath}) + "\n";
    for (const auto& r : m.natpf) t += "natpf " + field(r) + "\n";
    for (const auto& b : m.bw) t += "bw " + join({b.name, b.type, b.limit}) + "\n";
    for (const auto& s : m.snaps)
        t += "snap " + join({s.uuid, s.name, s.description, s.parent, s.time, s.online ? "1" : "0", s.pos}) +
             "\n";
    return t;
}

bool save_settings_file(const Machine& m) { return write_text_atomic(m.cfgfile, machine_text(m)); }

bool save_machine(const Machine& m) {
    std::string t = machine_text(m);
    // The machine folder may be gone (a removed slot); the record still keeps the machine.
    bool ok = write_text_atomic(machine_record(m.uuid), t);
    if (file_exists(dir_name(m.cfgfile))) write_text_atomic(m.cfgfile, t);
    // The result tells whether the record was written, as that is the copy Store::open() tries
    // first.
    return ok;
}

bool load_machine(const std::string& path, Machine& m) {
    std::string text;
    if (!read_text(path, text)) return false;
    // Starts from a fresh object, since the lists below are appended to and would otherwise keep
    // entries from an earlier load.
    m = Machine();
    // A default for files without a "cfgfile" line. When the record is loaded, that line replaces
    // the record's path with the real settings path.
    m.cfgfile = path;
    for (const auto& line : split_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        std::string k, rest;
        // Cuts at exactly one blank; split_word() would also swallow blanks that a value starts
        // with.
        size_t sp = line.find(' ');
        k = line.substr(0, sp);
        rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        auto f = fields(rest);
        // A line with too few fields reads as empty strings instead of running past the end.
        auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        if (k == "uuid") m.uuid = at(0);
        else if (k == "cfgfile") m.cfgfile = at(0);
        else if (k == "name") m.name = at(0);
        else if (k == "ostype") m.ostype = at(0);
        else if (k == "description") m.description = at(0);
        else if (k == "state") m.state = at(0);
        else if (k == "statetime") m.state_time = at(0);
        else if (k == "pid") m.pid = atol(at(0).c_str());
        else if (k == "savedpos") m.saved_pos = at(0);
        else if (k == "cpucap") m.cpucap = atoi(at(0).c_str());
        else if (k == "cable") m.cable = at(0) != "off";
        else if (k == "currentsnap") m.current_snap = at(0);
        else if (k == "setting") m.settings.emplace_back(at(0), at(1));
        else if (k == "ctl") {
            StorageCtl c{at(0), at(1), at(2), {}};
            for (const auto& o : split(at(3), ';')) {
                size_t eq = o.find('=');
                if (eq != std::string::npos) c.opts.emplace_back(o.substr(0, eq), o.substr(eq + 1));
            }
            m.ctls.push_back(c);
        } else if (k == "att") {
            m.atts.push_back({at(0), atoi(at(1).c_str()), atoi(at(2).c_str()), at(3), at(4)});
        } else if (k == "folder") {
            m.folders.push_back({at(0), at(1)});
        } else if (k == "natpf") {
            m.natpf.push_back(at(0));
        } else if (k == "bw") {
            m.bw.push_back({at(0), at(1), at(2)});
        } else if (k == "snap") {
            Snapshot s;
            s.uuid = at(0);
            s.name = at(1);
            s.description = at(2);
            s.parent = at(3);
            s.time = at(4);
            s.online = at(5) == "1";
            s.pos = at(6);
            m.snaps.push_back(s);
        }
    }
    // The UUID is the one value a file must have to count as a machine.
    return !m.uuid.empty();
}

void refresh_runtime_state(Machine& m) {
    if (!m.is_running()) return;
    RunInfo r = read_run(run_file(m.uuid));
    // The reported end is checked before the process, because after a normal power-off the process
    // may be gone already and would then be taken for aborted.
    if (!r.end.empty()) {
        m.set_state(r.end == "aborted" ? "aborted" : "poweroff");
        // Cleared because the system can give the same number to an unrelated process later.
        m.pid = 0;
        m.saved_pos.clear();
    } else if (!pid_alive(static_cast<pid_t>(m.pid))) {
        m.set_state("aborted");
        m.pid = 0;
        m.saved_pos.clear();
    } else if ((m.state == "starting" || m.state == "restoring") && r.booted) {
        m.set_state("running");
    }
}

Store::~Store() {
    if (lock_fd_ >= 0) {
        flock(lock_fd_, LOCK_UN);
        close(lock_fd_);
    }
}

bool Store::open() {
    std::string dir = sim_dir();
    if (!make_dirs(dir) || !make_dirs(dir + "/run") || !make_dirs(dir + "/machines")) return false;
    // Close-on-exec matters here: a program started with this descriptor still open would keep the
    // lock held after this process has ended.
    lock_fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (lock_fd_ < 0) return false;
    // Waits until another holder lets go, and starts over when a signal interrupts. The registry
    // is read after this point, so that it reflects the previous holder's last save.
    while (flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    for (const auto& [w, rest] : read_word_lines(dir + "/registry")) {
        auto f = fields(rest);
        if (w == "machine" && f.size() >= 2) {
            Machine m;
            // The record is tried first and the settings file second. The UUID must agree with the
            // registry, which keeps out a settings file that now belongs to a different machine;
            // an entry that fails is left out of the list.
            if ((load_machine(machine_record(f[0]), m) || load_machine(f[1], m)) && m.uuid == f[0])
                machines.push_back(m);
        } else if (w == "medium" && f.size() >= 3) {
            media.push_back({f[0], f[1], f[2]});
        }
    }
    for (auto& m : machines) refresh_runtime_state(m);
    return true;
}

bool Store::save() {
    std::string t;
    for (const auto& m : machines) t += "machine " + join({m.uuid, m.cfgfile}) + "\n";
    for (const auto& md : media) t += "medium " + join({md.uuid, md.type, md.path}) + "\n";
    bool ok = write_text_atomic(sim_dir() + "/registry", t);
    for (auto& m : machines) {
        if (m.dirty) {
            // save_machine() stands first so that it still runs after an earlier failure; the
            // other order would skip the remaining machines.
            ok = save_machine(m) && ok;
            m.dirty = false;
        }
    }
    return ok;
}

Machine* Store::find_machine(const std::string& key) { return find_by_uuid_or_name(machines, key); }

Medium* Store::find_medium(const std::string& key) {
    std::string uuid = bare_uuid(key);
    for (auto& md : media)
        if (md.uuid == uuid || md.path == key) return &md;
    return nullptr;
}

Medium& Store::add_medium(const std::string& type, const std::string& path) {
    media.push_back({new_uuid(), type, path});
    // The reference is good until the media list changes again. The entry reaches the disk with
    // the next save().
    return media.back();
}

void Store::remove_medium(const std::string& uuid) {
    for (size_t i = 0; i < media.size(); i++) {
        if (media[i].uuid == uuid) {
            media.erase(media.begin() + static_cast<long>(i));
            return;
        }
    }
}

void Store::add_machine(const Machine& m) {
    machines.push_back(m);
    // Marks the stored copy, so that the next save() writes its files.
    machines.back().dirty = true;
}

void Store::remove_machine(const std::string& uuid) {
    // The record goes at once, while the registry still lists the machine until save(). The
    // settings file is not touched.
    unlink(machine_record(uuid).c_str());
    for (size_t i = 0; i < machines.size(); i++) {
        if (machines[i].uuid == uuid) {
            machines.erase(machines.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::vector<const Machine*> Store::users_of(const std::string& path) const {
    std::vector<const Machine*> out;
    for (const auto& m : machines) {
        for (const auto& a : m.atts) {
            if (a.medium == path) {
                out.push_back(&m);
                // One match is enough: a machine that has the medium attached twice is listed
                // once.
                break;
            }
        }
    }
    return out;
}

}  // namespace vsim
