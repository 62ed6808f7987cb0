// SPDX-License-Identifier: Apache-2.0
// Finding VirtualBox, its version and guest additions, and whether the host can run it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "messages.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

using std::string;

namespace vboxmanage {


// Prepares the process to use VirtualBox and answers questions about the host's installation.
// initialize has to run before other tool commands, because it sets the search path and, where
// needed, the VBOX_USER_HOME that child processes inherit; it then stores the version and guest
// additions path that machine creation reads. The query methods share one pattern: run a command,
// pass its text to a vboxoutput parser, and turn the finding into a result.
string default_virtualbox_home(const string& home) {
#ifdef __APPLE__
    return home + "/.VirtualBox";
#else
    // VirtualBox on Linux keeps a legacy ~/.VirtualBox when there is one, else uses XDG.
    string legacy = home + "/.VirtualBox";
    if (is_dir(legacy.c_str())) return legacy;
    // An empty XDG_CONFIG_HOME is treated like an unset one; using it would yield "/VirtualBox" at
    // the file system root.
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return string(xdg) + "/VirtualBox";
    return home + "/.config/VirtualBox";
#endif
}

VBOX_VM::VBOX_VM(VMHERD_RUNTIME& rt) : VBOX_BASE(rt) {}

VBOX_VM::VBOX_VM(VMHERD_RUNTIME& rt, COMMAND_RUNNER& runner, ORVEX_CLOCK& clock, TOOL_TIMEOUTS timeouts)
    : VBOX_BASE(rt, runner, clock, timeouts) {}

VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    rt.get_init_data(aid);

    virtualbox_install_directory.clear();
    get_scratch_directory(scratch_directory);

    // getenv returns null for an unset variable, and building a string from null is undefined,
    // hence the fallback.
    const char* old_path = getenv("PATH");
    string path = vboxoutput::search_path(old_path ? old_path : "",
                                          orvex_file_exists("/usr/local/bin/VBoxManage"),
                                          orvex_file_exists("/usr/bin/VBoxManage"));
    if (setenv("PATH", path.c_str(), 1)) vboxlog_msg(msg::SEARCH_PATH_FAILED);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    string dir;
    if (user_home) {
        dir = user_home;
    } else if (home) {
        dir = default_virtualbox_home(home);
    }
    // Overrides both choices above, even a VBOX_USER_HOME set by the user. Only this branch
    // exports the variable; otherwise dir merely records where the tool is expected to keep its
    // files.
    if (aid.using_sandbox || !home) {
        // The folder sits beside the project directory: for "/data/projects/a" it is
        // "/data/projects/virtualbox", so projects under one parent share it.
        dir = string(aid.project_dir) + "/../virtualbox";
        if (!is_dir(dir.c_str())) (void)orvex_mkdir(dir.c_str());
        if (setenv("VBOX_USER_HOME", dir.c_str(), 1)) {
            vboxlog_msg(msg::USER_HOME_FAILED);
        }
    }
    virtualbox_home_directory = dir;

    // Doubles as the test that the tool can be started at all, so a failure here ends
    // initialization.
    int rc = get_version_information(virtualbox_version, virtualbox_version_display);
    if (rc) {
        // The runner's lines only say that a start failed; say what was looked for.
        if (tool_not_found) {
            string install;
            (void)get_install_directory(install);
            vboxlog_msg(
                msg::VBOXMANAGE_NOT_FOUND,
                path.c_str(), install.empty() ? "none on this host" : install.c_str());
        }
        return rc;
    }
    (void)get_guest_additions(virtualbox_guest_additions);
    // Missing guest additions do not fail initialization; create_storage skips the image when the
    // path is empty.
    return 0;
}

// Always reports an empty directory with success, which makes initialize log "none on this host".
int VBOX_VM::get_install_directory(string& dir) {
    dir.clear();
    return 0;
}

// Numbers 4, 3 and 0 become "4.3.0". Text that does not parse still returns 0, with "Unknown" as
// the version, so callers cannot take success as proof of a numeric version. When the command
// fails, both outputs stay untouched.
int VBOX_VM::get_version_information(string& version, string& display) {
    string output;
    Command c = vbm_command();
    c.arg("--version").trailing_blank();
    int rc = vbm_popen(c, output, "version check", true, true, timeouts.command, true);
    if (rc) return rc;
    int major = 0, minor = 0, release = 0;
    if (vboxoutput::version(output, major, minor, release)) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%d.%d.%d", major, minor, release);
        version = buf;
        snprintf(buf, sizeof(buf), "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major,
                 minor, release);
        display = buf;
    } else {
        version = "Unknown";
        display = "VirtualBox VboxManage Interface (Version: Unknown)";
    }
    return 0;
}

// The findings are checked in turn and each overwrites message, so the last one wins: a missing
// processor count together with unloaded kernel modules reports the drivers. If the command fails
// without any finding, the result is false and message keeps its old text.
bool VBOX_VM::is_system_ready(string& message) {
    string output;
    Command c = vbm_command();
    c.arg("list").arg("hostinfo").trailing_blank();
    bool ready = vbm_popen(c, output, "host info", true, true, timeouts.command, true) == 0;
    VBOX_HOSTINFO_FINDINGS f = vboxoutput::hostinfo(output);
    if (f.empty) {
        vboxlog_msg(msg::WARN_HYPERVISOR_FAILED_OUT_OF_MEMORY);
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (f.no_processor_count) {
        vboxlog_msg(msg::WARN_HYPERVISOR_FAILED);
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (f.kernel_modules) {
        vboxlog_msg(msg::WARN_KERNEL_MODULES_NOT_LOADED);
        vboxlog_msg(msg::WARN_RECOMPILE_KERNEL_DRIVERS);
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    if (f.incompatible_deps) {
        vboxlog_msg(msg::WARN_INCOMPATIBLE_DEPENDENCIES);
        message = "Please update/reinstall VirtualBox";
        ready = false;
    }
    return ready;
}

// A failed query counts as not installed, so create_forwards then leaves remote desktop off.
bool VBOX_VM::is_extpack_installed() {
    string output;
    Command c = vbm_command();
    c.arg("list").arg("extpacks");
    int rc = vbm_popen(c, output, "extpack detection", false, false, timeouts.command, true);
    return rc == 0 && vboxoutput::extpack_listed(output);
}

// The text is parsed even when the command failed, so a nonzero rc can come back along with a
// usable path. A path whose file does not exist is cleared, which keeps create_storage from
// attaching it.
int VBOX_VM::get_guest_additions(string& path) {
    string output;
    Command c = vbm_command();
    c.arg("list").arg("systemproperties");
    int rc = vbm_popen(c, output, "guest additions", true, true, timeouts.command, true);
    if (!vboxoutput::guest_additions(output, path)) return ERR_NOT_FOUND;
    if (path.empty()) return ERR_NOT_FOUND;
    if (!orvex_file_exists(path.c_str())) {
        path.clear();
        return ERR_NOT_FOUND;
    }
    return rc;
}

int VBOX_VM::get_default_network_interface(string& iface) {
    string output;
    Command c = vbm_command();
    c.arg("list").arg("bridgedifs");
    int rc = vbm_popen(c, output, "default interface", true, true, timeouts.command, true);
    // Finding no interface takes precedence over rc, so a failed command that printed no name
    // yields ERR_NOT_FOUND.
    if (!vboxoutput::first_bridged_interface(output, iface)) return ERR_NOT_FOUND;
    if (iface.empty()) return ERR_NOT_FOUND;
    return rc;
}

}  // namespace vboxmanage
