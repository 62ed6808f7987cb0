// SPDX-License-Identifier: Apache-2.0
// The management tool stand-in: command handlers and their output helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_faults.h"
#include "sim_store.h"

namespace vsim {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_SYNTAX = 2;

struct Ctx {
    std::vector<std::string> args;  // after -q, starting with the subcommand
    Store store;
    Faults faults;
    std::string self_dir;           // folder of this executable
};

// Output, as the real tool shapes it (stderr for errors and progress).
void out(const std::string& text);   // stdout, as is
void err_line(const std::string& text);  // "VBoxManage: error: " + text
int api_error(const std::string& message, uint32_t code, const std::string& component,
              const std::string& iface, const std::string& context, int line, const std::string& file,
              bool callee = true);
int syntax_error(const std::string& message);
void progress_ok();
// Error for a machine that cannot be found (name or UUID form).
int machine_not_found(const std::string& key, const std::string& file, int line);
int machine_locked(const Machine& m, const std::string& file, int line);
// startvm on a machine that a session holds.
int session_locked(const std::string& name, int line);
// startvm whose machine process did not come up; it reports through a progress object.
int startup_failed(const std::string& name);
int not_running(const Machine& m);
// The machine named by c.args[pos]; null after printing the error (rc = exit status).
Machine* need_machine(Ctx& c, size_t pos, const char* file, int line, int& rc);

// Option reader over ctx.args from a position: "--opt value" pairs and flags.
struct Opts {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    bool has_flag(const std::string& f) const;
    const std::string* get(const std::string& k) const;
    std::string value(const std::string& k, const std::string& fallback = "") const;
};
// `valued` lists options that take a value; others are flags. Unknown options -> false.
bool parse_opts(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags, Opts& o, std::string& bad);

bool contains(const std::vector<std::string>& v, const std::string& s);
// `label` filled with blanks to `width` columns, for the tool's aligned listings.
std::string pad_right(const std::string& label, size_t width);

std::string abs_path(const std::string& p);
std::string mr_quote(const std::string& v);  // machine-readable "..." with \ and " escaped

int cmd_list(Ctx& c);
int cmd_createvm(Ctx& c);
int cmd_modifyvm(Ctx& c);
int cmd_storagectl(Ctx& c);
int cmd_storageattach(Ctx& c);
int cmd_sharedfolder(Ctx& c);
int cmd_bandwidthctl(Ctx& c);
int cmd_showvminfo(Ctx& c);
int cmd_registervm(Ctx& c);
int cmd_unregistervm(Ctx& c);
int cmd_showhdinfo(Ctx& c);
int cmd_closemedium(Ctx& c);
int cmd_startvm(Ctx& c);
int cmd_controlvm(Ctx& c);
int cmd_snapshot(Ctx& c);
int cmd_debugvm(Ctx& c);

// One line in VBoxSVC.log (VirtualBox's home), written like the service does.
void svc_log(const std::string& text);

// Stops a machine's process; `save` keeps its scenario position (savestate).
void stop_machine_process(Machine& m, bool save);

}  // namespace vsim
