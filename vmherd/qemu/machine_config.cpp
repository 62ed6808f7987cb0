// SPDX-License-Identifier: Apache-2.0
#include "machine_config.h"

#include <nlohmann/json.hpp>

#include <optional>

using nlohmann::json;
using std::string;

namespace qemu {

namespace {

// Reads the members of one object; the first one out of shape is named in `error`.
class READER {
public:
    // Holds `object` and `error` by reference, so both must outlive the reader. `where` is the
    // path put before a member's name in messages.
    READER(const json& object, string where, string& error)
        : object_(object), where_(std::move(where)), error_(error) {}

    bool text(const char* key, string& out) {
        return take(key, [&](const json& v) {
            if (!v.is_string()) return false;
            out = v.get<string>();
            return true;
        });
    }
    bool flag(const char* key, bool& out) {
        return take(key, [&](const json& v) {
            if (!v.is_boolean()) return false;
            out = v.get<bool>();
            return true;
        });
    }
    // An absent member leaves `out` unset, which is not the same as a member present with the
    // value 0.
    bool number(const char* key, int low, int high, std::optional<int>& out) {
        int n = 0;
        auto it = object_.find(key);
        if (it == object_.end()) return true;
        if (!number(key, low, high, n)) return false;
        out = n;
        return true;
    }
    bool number(const char* key, int low, int high, int& out) {
        return take(key, [&](const json& v) {
            // A number beyond the signed 64-bit range would turn negative in the conversion below,
            // so it is first compared unsigned. `high` must not be negative, as the cast would
            // make it a huge bound. Fractions are refused, even 2.0.
            if (v.is_number_unsigned()) {
                if (v.get<unsigned long long>() > static_cast<unsigned long long>(high)) return false;
            } else if (!v.is_number_integer()) {
                return false;
            }
            long long n = v.get<long long>();
            if (n < low || n > high) return false;
            out = static_cast<int>(n);
            return true;
        });
    }
    bool texts(const char* key, std::vector<string>& out) {
        return take(key, [&](const json& v) {
            if (!v.is_array()) return false;
            // The array replaces what `out` held. After a refusal `out` may hold the strings read
            // so far, so the caller has to drop it.
            out.clear();
            for (const json& s : v) {
                if (!s.is_string()) return false;
                out.push_back(s.get<string>());
            }
            return true;
        });
    }
    // Each element of the array `key` through `each`, an object at a time.
    template <class F>
    bool objects(const char* key, F each) {
        return take(key, [&](const json& v) {
            if (!v.is_array()) return false;
            for (size_t i = 0; i < v.size(); i++) {
                if (!v[i].is_object()) return false;
                // The path grows with each level: "network." with "forwards" and index 1 gives
                // "network.forwards[1].", so a bad port there is named 'network.forwards[1].host'.
                // An element that is not an object is reported under the array's name alone.
                READER r(v[i], where_ + key + "[" + std::to_string(i) + "].", error_);
                if (!each(r)) return false;
            }
            return true;
        });
    }
    template <class F>
    bool object(const char* key, F each) {
        return take(key, [&](const json& v) {
            if (!v.is_object()) return false;
            READER r(v, where_ + key + ".", error_);
            return each(r);
        });
    }
    bool has(const char* key) const { return object_.contains(key); }

private:
    // The typed reads all end here. An absent member succeeds and keeps its default; null counts
    // as present and is refused. A message already in `error` is kept, so `error` has to be empty
    // before the first read.
    template <class F>
    bool take(const char* key, F read) {
        auto it = object_.find(key);
        if (it == object_.end()) return true;
        if (read(*it)) return true;
        // An inner reader has named its own member.
        if (error_.empty()) error_ = "the member '" + where_ + key + "' is out of shape";
        return false;
    }

    const json& object_;
    string where_;
    string& error_;
};

constexpr int MAX_PORT = 65535;

}  // namespace

bool parse_machine_config(const string& text, MACHINE_CONFIG& config, string& error) {
    error.clear();
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    READER r(j, "", error);
    // Filled aside and moved into `config` at the end, so a refused file leaves the caller's
    // configuration unchanged.
    MACHINE_CONFIG c;
    // The one member that must be there; an empty array is enough.
    if (!r.has("args")) {
        error = "no member 'args'";
        return false;
    }
    // The chain stops at the first refusal, so this order decides which member is named when
    // several are bad.
    bool ok = r.texts("args", c.args) && r.texts("nodes", c.nodes) && r.texts("disks", c.disks) &&
              r.number("vcpus", 1, 4096, c.vcpus) && r.texts("snapshots", c.snapshots) &&
              r.text("current", c.current) && r.flag("saved_state", c.saved_state) &&
              r.number("rd_port", 0, MAX_PORT, c.rd_port) && r.text("cap_group", c.cap_group) &&
              r.objects("bases", [&](READER& b) {
                  MACHINE_BASE base;
                  if (!b.text("image", base.image) || !b.text("overlay", base.overlay)) return false;
                  c.bases.push_back(base);
                  return true;
              });
    // Asked first because object() also succeeds on an absent member: without this, a file lacking
    // "network" would come back with a disabled network instead of none.
    if (ok && r.has("network")) {
        MACHINE_NETWORK net;
        ok = r.object("network", [&](READER& n) {
            return n.flag("enabled", net.enabled) && n.objects("forwards", [&](READER& f) {
                       MACHINE_FORWARD fw;
                       if (!f.number("host", 0, MAX_PORT, fw.host) || !f.number("guest", 0, MAX_PORT, fw.guest) ||
                           !f.flag("remote", fw.remote) || !f.flag("web", fw.web)) {
                           return false;
                       }
                       net.forwards.push_back(fw);
                       return true;
                   });
        });
        c.network = net;
    }
    if (!ok) return false;
    config = std::move(c);
    return true;
}

bool format_machine_config(const MACHINE_CONFIG& c, string& text) {
    // An array from the start: with no bases a plain json would be written as null, which
    // objects() refuses on reading back.
    json bases = json::array();
    for (const MACHINE_BASE& b : c.bases) bases.push_back({{"image", b.image}, {"overlay", b.overlay}});
    // An unset `rd_port` is written as 0 and so reads back as set to 0.
    json j = {{"args", c.args},         {"nodes", c.nodes},     {"disks", c.disks},
              {"vcpus", c.vcpus},       {"snapshots", c.snapshots}, {"current", c.current},
              {"saved_state", c.saved_state}, {"rd_port", c.rd_port.value_or(0)}, {"bases", bases},
              {"cap_group", c.cap_group}};
    // Left out when unset, so that it reads back as unset.
    if (c.network) {
        json forwards = json::array();
        for (const MACHINE_FORWARD& f : c.network->forwards) {
            forwards.push_back({{"host", f.host}, {"guest", f.guest}, {"remote", f.remote}, {"web", f.web}});
        }
        j["network"] = {{"enabled", c.network->enabled}, {"forwards", forwards}};
    }
    // JSON holds UTF-8 only: a path of other bytes could not be read back as it was.
    try {
        // `text` changes only if dump() succeeds.
        text = j.dump(2) + "\n";
    } catch (const json::type_error&) {
        return false;
    }
    return true;
}

}  // namespace qemu
