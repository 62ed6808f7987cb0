// SPDX-License-Identifier: Apache-2.0
#include "vbox_output.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "str_util.h"

using std::string;

namespace {

bool contains(const string& text, const char* needle) {
    return text.find(needle) != string::npos;
}

// Text from `start` up to the next `stop`, or to the end when there is none.
string text_until(const string& text, size_t start, char stop) {
    size_t end = text.find(stop, start);
    // `start` may equal the text's length, which gives an empty string, but must not exceed it, or
    // substr throws. Callers keep to this by starting right behind something they found.
    return text.substr(start, end == string::npos ? string::npos : end - start);
}

// The text behind the first `key`, up to `stop`; false, and `value` untouched, without `key`.
bool text_after(const string& text, const char* key, char stop, string& value) {
    size_t pos = text.find(key);
    if (pos == string::npos) return false;
    // When `stop` is missing, the value runs to the end of the text and the result is still true.
    value = text_until(text, pos + strlen(key), stop);
    return true;
}

// "%d" as scanf reads it: leading white space, optional sign, digits; false without digits.
bool scan_int(const string& s, size_t& pos, int& value) {
    // Works on a copy of the position: `pos` and `value` change only on success, so a caller can
    // tell where the number ended.
    size_t p = pos;
    while (p < s.size() && (s[p] == ' ' || (s[p] >= '\t' && s[p] <= '\r'))) p++;
    bool neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        neg = s[p] == '-';
        p++;
    }
    size_t digits = p;
    long long v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Stops growing once the limit is reached, so a long run of digits cannot overflow, yet
        // the digits are still consumed. 2147483648 is later cut to INT_MAX, 2147483647.
        if (v < INT_MAX) v = v * 10 + (s[p] - '0');
        p++;
    }
    if (p == digits) return false;
    if (v > INT_MAX) v = INT_MAX;
    value = static_cast<int>(neg ? -v : v);
    pos = p;
    return true;
}

// "%d.%d.%d" (and "%d:%d:%d.%d" with the separators given) from the start of `s`.
bool scan_ints(const string& s, const char* separators, int* values, int count) {
    // `separators` needs count - 1 characters, one between each pair of numbers. Text behind the
    // last number is ignored. On failure the first entries of `values` may already be written, so
    // callers scan into a local array.
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != separators[i - 1]) return false;
            pos++;
        }
        if (!scan_int(s, pos, values[i])) return false;
    }
    return true;
}

bool later(const VBOX_LOG_TIME& a, const VBOX_LOG_TIME& b) {
    // Compares from hours down to the fraction, and the first difference decides. Equal times are
    // not later, which new_guest_log_lines relies on to skip lines it has seen.
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

bool any_of(const string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (contains(text, n)) return true;
    }
    return false;
}

}  // namespace

namespace vboxoutput {

// Takes the first "(0x...)" in the output as the result; output without one counts as success, 0.
// This is how a failure is recognised, since vbm_popen_raw does not use the exit status.
int result_code(const string& output) {
    int result = 0;
    size_t pos = output.find("(0x");
    if (pos != string::npos) {
        // Skips the bracket but keeps "0x", which strtoull accepts in base 16.
        string text = text_until(output, pos + 1, ')');
        errno = 0;
        char* endp = nullptr;
        unsigned long long v = strtoull(text.c_str(), &endp, 16);
        // Going through unsigned int keeps the 32 bits and gives the signed value the error
        // constants are compared with: 0x80004005 becomes -2147467259.
        if (endp != text.c_str()) result = static_cast<int>(static_cast<unsigned int>(v));
    }
    // Checked last so that it overrides a hexadecimal code found in the same output; the caller
    // must see that the service is gone.
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) result = VBOXMANAGE_SERVER_UNAVAILABLE;
    return result;
}

bool vm_state(const string& output, string& state) {
    // The equals sign and quote in the key keep longer names that begin with VMState, such as
    // VMStateChangeTime, from matching. `state` is unchanged when the result is false.
    return text_after(output, "VMState=\"", '"', state);
}

namespace {

// Online, suspended, saving, restoring, crashed, other.
struct STATE_ROW {
    // Null only in the last row, which stands for every state name not listed.
    const char* name;
    VBOX_VM_STATE state;
    VBOX_STATE_FLAGS flags;
};

// One table serves both lookups, name to state and state to flags, so a new state needs one row.
// The OTHER row must stay last, because state_flags() falls back on the last row. A paused machine
// is online and suspended at once.
constexpr STATE_ROW STATES[] = {
    {"poweroff", VBOX_VM_STATE::POWEROFF, {false, false, false, false, false, true}},
    {"saved", VBOX_VM_STATE::SAVED, {false, false, false, false, false, true}},
    {"running", VBOX_VM_STATE::RUNNING, {true, false, false, false, false, false}},
    {"starting", VBOX_VM_STATE::STARTING, {true, false, false, false, false, false}},
    {"stopping", VBOX_VM_STATE::STOPPING, {true, false, false, false, false, false}},
    {"livesnapshotting", VBOX_VM_STATE::LIVESNAPSHOTTING, {true, false, false, false, false, false}},
    {"deletingsnapshotlive", VBOX_VM_STATE::DELETINGSNAPSHOTLIVE,
     {true, false, false, false, false, false}},
    {"deletingsnapshotlivepaused", VBOX_VM_STATE::DELETINGSNAPSHOTLIVEPAUSED,
     {true, false, false, false, false, false}},
    {"paused", VBOX_VM_STATE::PAUSED, {true, true, false, false, false, false}},
    {"saving", VBOX_VM_STATE::SAVING, {true, false, true, false, false, false}},
    {"restoring", VBOX_VM_STATE::RESTORING, {true, false, false, true, false, false}},
    {"aborted", VBOX_VM_STATE::ABORTED, {false, false, false, false, true, false}},
    {"gurumeditation", VBOX_VM_STATE::GURUMEDITATION, {false, false, false, false, true, false}},
    {nullptr, VBOX_VM_STATE::OTHER, {false, false, false, false, false, true}},
};

}  // namespace

VBOX_VM_STATE parse_vm_state(const string& state) {
    for (const STATE_ROW& row : STATES) {
        // The null check comes first because comparing a std::string with a null pointer is
        // undefined. Names must match exactly, including case.
        if (row.name && state == row.name) return row.state;
    }
    return VBOX_VM_STATE::OTHER;
}

VBOX_STATE_FLAGS state_flags(VBOX_VM_STATE state) {
    for (const STATE_ROW& row : STATES) {
        if (row.state == state) return row.flags;
    }
    // Reached only for a state without a row; it is treated like OTHER.
    return STATES[sizeof(STATES) / sizeof(STATES[0]) - 1].flags;
}

bool version(const string& output, int& major, int& minor, int& release) {
    string text;
    text.reserve(output.size());
    // Line breaks are dropped before scanning, so a break in front of the number or within it does
    // no harm.
    for (char c : output) {
        if (c != '\n' && c != '\r') text += c;
    }
    int v[3];
    // Anything behind the third number is ignored: "7.0.10r1234" gives 7, 0 and 10. The caller's
    // variables are set only after all three were read.
    if (!scan_ints(text, "..", v, 3)) return false;
    major = v[0];
    minor = v[1];
    release = v[2];
    return true;
}

VBOX_HOSTINFO_FINDINGS hostinfo(const string& output) {
    VBOX_HOSTINFO_FINDINGS f;
    f.empty = output.empty();
    // Empty output sets this flag as well as `empty`, so a caller that wants to tell the two apart
    // must test `empty` first.
    f.no_processor_count = !contains(output, "Processor count:");
    f.kernel_modules = contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
                       contains(output, "WARNING: The VirtualBox kernel modules are not loaded.");
    // The version numbers stand between the two phrases and vary, so the fixed parts are looked
    // for separately.
    f.incompatible_deps = contains(output, "Warning: program compiled against ") &&
                          contains(output, " using older ");
    return f;
}

bool extpack_listed(const string& output) {
    // Both texts are required: the pack's name alone does not count without the VBoxVRDP module in
    // the listing.
    return contains(output, "Oracle VM VirtualBox Extension Pack") && contains(output, "VBoxVRDP");
}

namespace {
bool text_after_label(const string& output, const char* label, string& value) {
    // Cut at the line's end first and stripped afterwards, which removes the padding behind the
    // label. A label with nothing behind it gives true and an empty value.
    if (!text_after(output, label, '\n', value)) return false;
    strip_whitespace(value);
    return true;
}
}  // namespace

bool guest_additions(const string& output, string& path) {
    return text_after_label(output, "Default Guest Additions ISO:", path);
}

bool first_bridged_interface(const string& output, string& iface) {
    // Only the first "Name:" in the listing counts; interfaces listed after it are not looked at.
    return text_after_label(output, "Name:", iface);
}

bool medium_known(int result, const string& output) {
    // A result of 0 is not enough, because the printed text can still say that the medium is
    // missing or does not match.
    return result == 0 && !any_of(output, {"VBOX_E_FILE_ERROR", "VBOX_E_OBJECT_NOT_FOUND",
                                           "does not match the value"});
}

bool first_uuid(const string& output, string& uuid) {
    return text_after(output, "(UUID: ", ')', uuid);
}

// Walks the listing from its last line to its first, so the identifiers come out in reverse order:
// children, which are listed below their parent, come before it. The current snapshot is marked
// with "*" and is left out unless delete_active is set.
std::vector<string> stale_snapshots(const string& listing, bool delete_active) {
    std::vector<string> uuids;
    // The added line feed gives the first line a break before it like the others, so rfind always
    // finds one. "A\nB" becomes " \nA\nB": the first turn takes B from index 3, the second takes A
    // from index 1. An empty listing ends after one turn.
    const string text = " \n" + listing;
    size_t end = text.size();
    for (;;) {
        // Index 1 is always a line feed, and end stays above it.
        size_t nl = text.rfind('\n', end - 1);
        string line = text.substr(nl, end - nl);
        if (contains(line, "does not have any snapshots")) break;
        if (!(!delete_active && contains(line, "*"))) {
            string uuid;
            if (text_after(line, "(UUID: ", ')', uuid)) uuids.push_back(uuid);
        }
        // Index 1 is the added line feed, so the first line of the listing has now been handled.
        if (nl <= 1) break;
        end = nl;
    }
    return uuids;
}

// Adds up the value behind every c=" in the output: c="10" and c="5" give 15. Output without one
// gives 0.
double statistics_sum(const string& output) {
    double sum = 0;
    static const string key = "c=\"";
    size_t pos = 0;
    while ((pos = output.find(key, pos)) != string::npos) {
        size_t start = pos + key.size();
        // strtod gives 0 for text that does not start with a number, so such a value leaves the
        // sum unchanged.
        double v = strtod(text_until(output, start, '"').c_str(), nullptr);
        // A desc="..." attribute ends in c=" too; its words must not turn into inf or nan.
        if (std::isfinite(v)) sum += v;
        // Continues right behind the key, so each turn moves forward and the loop ends even when a
        // closing quote is missing.
        pos = start;
    }
    return sum;
}

bool process_id(const string& log, int& pid) {
    string text;
    if (!text_after_label(log, "Process ID: ", text) || text.empty()) return false;
    size_t pos = 0;
    int v = 0;
    // Zero and negative numbers do not name a single process, and INT_MAX is what scan_int returns
    // for a number too large to hold. All are refused, and `pid` is left alone.
    if (!scan_int(text, pos, v) || v <= 0 || v == INT_MAX) return false;
    pid = v;
    return true;
}

void trim_tail(string& text, unsigned int buffer_size) {
    // Text clearly shorter than the buffer is taken to be the whole log and keeps its first line:
    // with 8192 the limit is 8077. Signed arithmetic keeps a buffer_size below 115 from wrapping
    // round to a huge limit.
    if (static_cast<long long>(text.size()) < static_cast<long long>(buffer_size) - 115) return;
    size_t nl = text.find('\n');
    if (nl == string::npos) {
        // Without a line break the text is one partial line, so nothing of it is kept.
        text.clear();
    } else {
        text.erase(0, nl + 1);
    }
}

// `last` is both input and output: lines up to that time are skipped, and it moves to the time of
// each line taken. The caller must keep it between calls, because the tails it passes overlap.
std::vector<string> new_guest_log_lines(const string& log, VBOX_LOG_TIME& last) {
    std::vector<string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = log.find('\n', start);
        // A last line without its line feed may still be in the middle of being written. It is
        // left for a later call, and `last` does not move past it.
        if (nl == string::npos) break;
        string line = log.substr(start, nl - start);
        start = nl + 1;
        size_t tag = line.find("Guest Log:");
        if (tag == string::npos) continue;
        int v[4];
        // A line without a readable time stamp cannot be ordered; leave it out.
        if (!scan_ints(line, "::.", v, 4)) continue;
        // "00:01:02.345678 Guest Log: ready" is read as 0, 1, 2 and 345678.
        VBOX_LOG_TIME t{v[0], v[1], v[2], v[3]};
        if (!later(t, last)) continue;
        last = t;
        // Kept from the tag on, so the time stamp is dropped: the line above becomes "Guest Log:
        // ready".
        lines.push_back(line.substr(tag));
    }
    return lines;
}

string search_path(const string& old_path, bool usr_local_bin_has_tool, bool usr_bin_has_tool) {
    string p = old_path;
    if (usr_local_bin_has_tool) p = "/usr/local/bin/:" + old_path;
    // Starts from old_path again, so when both folders have the tool only "/usr/bin/" is put in
    // front. With neither, the path is returned unchanged.
    if (usr_bin_has_tool) p = "/usr/bin/:" + old_path;
    return p;
}

}  // namespace vboxoutput
