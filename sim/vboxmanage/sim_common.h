// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the management tool stand-in and its machine process.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vsim {

// $VBOX_USER_HOME/sim (or the default VirtualBox home's sim folder).
std::string sim_dir();
std::string run_file(const std::string& uuid);
std::string ctl_file(const std::string& uuid);
std::string machine_record(const std::string& uuid);

// One-line values: "\n" and "\\" escapes.
std::string escape(const std::string& s);
std::string unescape(const std::string& s);

bool read_text(const std::string& path, std::string& out);
// Write to a temporary file beside `path` and rename it over, so readers never see a torn file.
bool write_text_atomic(const std::string& path, const std::string& text);
bool write_text(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
bool make_dirs(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

std::vector<std::string> split_lines(const std::string& text);
// The pieces between the separators; "" gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep);
// First word and the rest (leading blanks of the rest removed).
void split_word(const std::string& line, std::string& word, std::string& rest);
// Each line of a file as its first word and the rest; none when it cannot be read.
std::vector<std::pair<std::string, std::string>> read_word_lines(const std::string& path);

std::string new_uuid();
bool looks_like_uuid(const std::string& s);
// "{UUID}" without its braces; anything else as it is.
std::string bare_uuid(const std::string& key);
// "2026-12-22T03:16:13.123000000" (no zone), as VMStateChangeTime prints it.
std::string iso_time_now();

// True while the process exists and is not a zombie.
bool pid_alive(pid_t pid);
// Real-time wait until the process is gone; false on time-out.
bool wait_gone(pid_t pid, double seconds);
void real_sleep(double seconds);

// What the machine process reports about itself.
struct RunInfo {
    bool booted = false;
    long line = 0;        // scenario line to continue with
    double offset = 0;    // guest seconds already spent in that line's wait
    double tx = 0, rx = 0;
    std::string end;      // "poweroff" / "aborted" once the machine is down
};
RunInfo read_run(const std::string& path);
bool write_run(const std::string& path, const RunInfo& r);

// What the management tool tells a running machine process.
struct CtlInfo {
    bool cable = true;
    int cap = 100;
};
CtlInfo read_ctl(const std::string& path);
bool write_ctl(const std::string& path, const CtlInfo& c);

// "LINE OFFSET" <-> position
std::string pos_text(long line, double offset);
bool parse_pos(const std::string& s, long& line, double& offset);

}  // namespace vsim
