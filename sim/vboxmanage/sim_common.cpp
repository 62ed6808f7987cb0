// SPDX-License-Identifier: Apache-2.0
#include "sim_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace vsim {

// Holds the helpers that let separate processes share state through small text files under one
// folder. Paths are derived from that folder and a machine's UUID. Records are lines made of a
// word and a rest, which read_word_lines() takes apart for the run and control readers, while
// their writers build the whole text and hand it to write_text_atomic(). The run file carries a
// machine process's reports and the control file carries orders to it. The other helpers make and
// check UUIDs, format times and watch processes.
std::string sim_dir() {
    const char* home = getenv("VBOX_USER_HOME");
    std::string base;
    if (home && *home) {
        base = home;
    } else {
        const char* h = getenv("HOME");
        base = std::string(h ? h : "/tmp") + "/.config/VirtualBox";
    }
    return base + "/sim";
}

std::string run_file(const std::string& uuid) { return sim_dir() + "/run/" + uuid + ".run"; }
std::string ctl_file(const std::string& uuid) { return sim_dir() + "/run/" + uuid + ".ctl"; }
std::string machine_record(const std::string& uuid) { return sim_dir() + "/machines/" + uuid; }

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The backslash has to be escaped as well: otherwise a value holding a real backslash
        // followed by an n would come back from unescape() as a line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A lone backslash at the end is kept as it is. An escape other than n or t yields the
        // character after the backslash, which is also how a doubled backslash becomes a single
        // one.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            if (n == 'n') out += '\n';
            else if (n == 't') out += '\t';
            else out += n;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    // On failure the caller's string is left untouched; an empty file counts as success and gives
    // empty text.
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    // Flushing here brings a late write error, such as a full disk, into the result; the
    // destructor would drop it silently.
    return static_cast<bool>(f.flush());
}

bool write_text_atomic(const std::string& path, const std::string& text) {
    // The process id keeps two writing processes off the same temporary file. Staying in the
    // target's folder keeps both names on one file system, which rename() needs.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (!write_text(tmp, text)) {
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        // Creates one more path component per round: "/a/b" gives an empty piece that is skipped,
        // then "/a", then "/a/b". Existing components are fine.
        if (!cur.empty() && mkdir(cur.c_str(), 0775) != 0 && errno != EEXIST) return false;
        i = j + 1;
    }
    struct stat st;
    // EEXIST is also reported for a plain file of that name, so the final check makes sure that a
    // directory is there.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dir_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string base_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            // Blank lines are kept, so positions in the result match line numbers in the file;
            // Faults::load() counts on that. A final newline adds no extra entry.
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t p = 0;
    while (true) {
        size_t e = text.find(sep, p);
        out.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
        // Returning after the push keeps the piece behind a trailing separator: "a;b;" gives "a",
        // "b" and "".
        if (e == std::string::npos) return out;
        p = e + 1;
    }
}

void split_word(const std::string& line, std::string& word, std::string& rest) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) {
        word.clear();
        rest.clear();
        return;
    }
    size_t e = line.find_first_of(" \t", b);
    word = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (e == std::string::npos) {
        rest.clear();
        return;
    }
    size_t r = line.find_first_not_of(" \t", e);
    rest = r == std::string::npos ? "" : line.substr(r);
}

std::vector<std::pair<std::string, std::string>> read_word_lines(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string text;
    if (!read_text(path, text)) return out;
    for (const auto& line : split_lines(text)) {
        std::string w, rest;
        split_word(line, w, rest);
        // A blank line becomes a pair of empty strings, which matches none of the words that
        // callers test for.
        out.emplace_back(std::move(w), std::move(rest));
    }
    return out;
}

std::string new_uuid() {
    // Seeded once per process, on the first call. Time and process id are mixed in so that the
    // seed does not rest on random_device alone.
    static std::mt19937_64 rng([] {
        std::random_device rd;
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(tv.tv_usec) ^
               (static_cast<uint64_t>(getpid()) << 16);
    }());
    uint64_t a = rng(), b = rng();
    a = (a & ~0xF000ULL) | 0x4000ULL;                                // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;         // variant
    char buf[40];
    // The third group starts with 4 and the fourth with 8, 9, a or b, as the two masks above have
    // fixed those bits.
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
             static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

bool looks_like_uuid(const std::string& s) {
    std::string t = s;
    // 38 characters are the 36 of a UUID plus two braces; the dashes are then expected at fixed
    // places in the bare form.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!isxdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
    }
    return true;
}

std::string bare_uuid(const std::string& key) {
    return key.size() == 38 && key.front() == '{' ? key.substr(1, 36) : key;
}

std::string iso_time_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t t = tv.tv_sec;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    // Milliseconds padded to nine digits: 123456 microseconds become ".123000000".
    snprintf(out, sizeof out, "%s.%03d000000", buf, static_cast<int>(tv.tv_usec / 1000));
    return out;
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and just tests for the process. An error other than ESRCH, such as
    // missing permission, still means that it exists.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string stat;
    if (!read_text("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    // The command name stands in parentheses and may itself contain some, so the state letter is
    // sought after the last one: "12 (a) b) S" gives S. Without a readable /proc entry the process
    // counts as alive.
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size()) return true;
    char st = stat[p + 2];
    return st != 'Z' && st != 'X';
}

void real_sleep(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep() stores the time left in ts, and the loop
    // sleeps on for just that remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool wait_gone(pid_t pid, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.005) {
        if (!pid_alive(pid)) return true;
        real_sleep(0.005);
    }
    // One last look after the final pause; with zero seconds this is the whole check.
    return !pid_alive(pid);
}

RunInfo read_run(const std::string& path) {
    RunInfo r;
    // A missing file yields the defaults, and unknown words are ignored. A malformed position
    // leaves line and offset at 0.
    for (const auto& [w, rest] : read_word_lines(path)) {
        if (w == "booted") r.booted = true;
        else if (w == "pos") parse_pos(rest, r.line, r.offset);
        else if (w == "tx") r.tx = atof(rest.c_str());
        else if (w == "rx") r.rx = atof(rest.c_str());
        else if (w == "end") r.end = rest;
    }
    return r;
}

bool write_run(const std::string& path, const RunInfo& r) {
    std::string t;
    // The presence of this line is the value, so it is left out while false. The "end" line
    // likewise appears once there is an end to report, which refresh_runtime_state() takes as the
    // sign that the machine is down.
    if (r.booted) t += "booted\n";
    t += "pos " + pos_text(r.line, r.offset) + "\n";
    char buf[64];
    snprintf(buf, sizeof buf, "tx %.0f\nrx %.0f\n", r.tx, r.rx);
    t += buf;
    if (!r.end.empty()) t += "end " + r.end + "\n";
    return write_text_atomic(path, t);
}

CtlInfo read_ctl(const std::string& path) {
    CtlInfo c;
    for (const auto& [w, rest] : read_word_lines(path)) {
        // Anything but "off" means connected, in line with the default for a missing line.
        if (w == "cable") c.cable = rest != "off";
        else if (w == "cap") c.cap = atoi(rest.c_str());
    }
    return c;
}

bool write_ctl(const std::string& path, const CtlInfo& c) {
    return write_text_atomic(path, std::string("cable ") + (c.cable ? "on" : "off") + "\ncap " +
                                       std::to_string(c.cap) + "\n");
}

std::string pos_text(long line, double offset) {
    char buf[64];
    snprintf(buf, sizeof buf, "%ld %.3f", line, offset);
    return buf;
}

bool parse_pos(const std::string& s, long& line, double& offset) {
    long l = 0;
    double o = 0;
    // The offset may be missing and then counts as 0, so "12" is as good as "12 0.000". On failure
    // the caller's values stay as they were.
    if (sscanf(s.c_str(), "%ld %lf", &l, &o) < 1 || l < 0) return false;
    line = l;
    offset = o < 0 ? 0 : o;
    return true;
}

}  // namespace vsim
