// SPDX-License-Identifier: Apache-2.0
#include "client/host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace clientsim {

namespace {

// Collects facts about the host and writes them into the host record. read_host_facts() does the
// system reads and keeps the raw texts; fill_host_info() only parses what it is given, so it can
// be fed made-up facts. A source that cannot be read becomes an empty text, for which value_of()
// finds nothing.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The value of the first "key : value" line whose key is one of `keys`, from a
// text of such lines (cpuinfo, meminfo) or of key=value lines (os-release).
std::string value_of(const std::string& text, std::initializer_list<const char*> keys,
                     char sep) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first separator only, so a value may contain more of them. The whole key
        // must match, and the earliest matching line wins whatever the order of `keys`; for
        // cpuinfo that is the first processor listed.
        size_t p = line.find(sep);
        if (p == std::string::npos) continue;
        std::string key = trim(line.substr(0, p));
        for (const char* k : keys) {
            if (key == k) return trim(line.substr(p + 1));
        }
    }
    return "";
}

// Cuts a value that is too long to n - 1 characters and always ends it with a null.
void set(char* field, size_t n, const std::string& v) { snprintf(field, n, "%s", v.c_str()); }

}  // namespace

HostFacts read_host_facts() {
    HostFacts f;
    f.cpuinfo = read_file("/proc/cpuinfo");
    f.meminfo = read_file("/proc/meminfo");
    f.os_release = read_file("/etc/os-release");
    struct utsname u;
    if (uname(&u) == 0) {
        f.sysname = u.sysname;
        f.release = u.release;
    }
    f.ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    return f;
}

void fill_host_info(HOST_INFO& h, const HostFacts& f) {
    set(h.p_vendor, sizeof h.p_vendor, value_of(f.cpuinfo, {"vendor_id", "CPU implementer"}, ':'));
    set(h.p_model, sizeof h.p_model, value_of(f.cpuinfo, {"model name", "cpu model", "Processor"}, ':'));
    std::string features = value_of(f.cpuinfo, {"flags", "Features"}, ':');
    // The cast to unsigned char is needed because tolower() is undefined for negative values other
    // than EOF.
    for (char& c : features) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    set(h.p_features, sizeof h.p_features, features);
    // sysconf() returns -1 on failure; the count already in the record is then kept.
    if (f.ncpus > 0) h.p_ncpus = static_cast<int>(f.ncpus);
    // "MemTotal:  16303908 kB"
    double kb = atof(value_of(f.meminfo, {"MemTotal"}, ':').c_str());
    // atof() stops at the unit, so "16303908 kB" gives 16303908, times 1024 is 16695201792 bytes.
    // A missing line gives 0 and leaves the field as it was.
    if (kb > 0) h.m_nbytes = kb * 1024;
    double swap = atof(value_of(f.meminfo, {"SwapTotal"}, ':').c_str());
    if (swap > 0) h.m_swap = swap * 1024;
    set(h.os_name, sizeof h.os_name, f.sysname);
    std::string pretty = value_of(f.os_release, {"PRETTY_NAME"}, '=');
    // The length check keeps a lone quote from counting as both ends. The value "Some Linux 1" in
    // quotes, with release 6.1, ends up as Some Linux 1 [6.1]; without a name the release stands
    // alone.
    if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') {
        pretty = pretty.substr(1, pretty.size() - 2);
    }
    set(h.os_version, sizeof h.os_version,
        pretty.empty() ? f.release : pretty + " [" + f.release + "]");
}

}  // namespace clientsim
