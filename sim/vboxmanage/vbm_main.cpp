// SPDX-License-Identifier: Apache-2.0
// VBoxManage stand-in: argument handling, fault injection, output helpers, lists.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filesys.h"
#include "sim_common.h"
#include "util.h"
#include "vbm.h"

namespace vsim {

// The byte count goes to fwrite, so the text is written as it stands, with no format expansion and
// no stop at a NUL byte. The flush after each call keeps this output in order with the messages on
// stderr when both streams end in the same place.
void out(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void err_line(const std::string& text) {
    // Every line of a multi-line message carries the prefix.
    for (const auto& l : split_lines(text)) fprintf(stderr, "VBoxManage: error: %s\n", l.c_str());
    fflush(stderr);
}

// Builds the error block in up to three steps: the message, a "Details:" line, and a "Context:"
// line that is left out when context is empty. Callers return its result directly, so it doubles
// as the exit code of the failed command.
int api_error(const std::string& message, uint32_t code, const std::string& component, const std::string& iface,
              const std::string& context, int line, const std::string& file, bool callee) {
    err_line(message);
    char buf[512];
    // The code appears both by name and as eight hex digits, for example "(0x80bb0001)". snprintf
    // cuts the line to fit buf if the component or interface text is very long.
    snprintf(buf, sizeof buf, "Details: code %s (0x%08x), component %s, interface %s%s", code_name(code), code,
             component.c_str(), iface.c_str(), callee ? ", callee nsISupports" : "");
    err_line(buf);
    if (!context.empty()) err_line("Context: \"" + context + "\" at line " + std::to_string(line) + " of file " + file);
    return EXIT_FAIL;
}

// Usage mistakes end with EXIT_SYNTAX and API failures with EXIT_FAIL, so a caller can tell a
// malformed command line from a refused operation. The usage hint carries no error prefix because
// it bypasses err_line.
int syntax_error(const std::string& message) {
    err_line(message);
    fprintf(stderr, "\nUsage: see 'VBoxManage help'\n");
    return EXIT_SYNTAX;
}

// The bar goes to stderr in one piece, after the work is done. Stdout therefore holds just the
// result text, such as the UUID line that follows a snapshot.
void progress_ok() {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    fflush(stderr);
}

// The wording depends on the form of the key: a UUID is shown in one pair of braces through
// bare_uuid, and a name is put in single quotes. The file and line are the caller's, since each
// command reports its own place in the Context line.
int machine_not_found(const std::string& key, const std::string& file, int line) {
    std::string msg = looks_like_uuid(key) ? "Could not find a registered machine with UUID {" + bare_uuid(key) + "}"
                                           : "Could not find a registered machine named '" + key + "'";
    return api_error(msg, 0x80bb0001, "VirtualBoxWrap", "IVirtualBox",
                     "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", line, file);
}

// Shares code 0x80bb0007 with session_locked below but has different wording and context. Text
// matching on one will not match the other.
int machine_locked(const Machine& m, const std::string& file, int line) {
    return api_error("The machine '" + m.name + "' is already locked for a session (or being unlocked)", 0x80bb0007,
                     "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)", line, file);
}

// Looks up the machine named at args[pos]. On failure it has already printed the error, returns
// null and sets rc. On success rc is left untouched, so callers give it a value first and read it
// just when the result is null. The pointer is borrowed from the store.
Machine* need_machine(Ctx& c, size_t pos, const char* file, int line, int& rc) {
    if (c.args.size() <= pos) {
        rc = syntax_error("Missing the machine name or UUID");
        return nullptr;
    }
    Machine* m = c.store.find_machine(c.args[pos]);
    if (!m) rc = machine_not_found(c.args[pos], file, line);
    return m;
}

// The form of the lock error that startvm gives, used both for a machine that is really running
// and for an injected lock failure. Only the line number differs between the two.
int session_locked(const std::string& name, int line) {
    return api_error("The machine '" + name + "' is already locked by a session (or being locked or unlocked)",
                     0x80bb0007, "MachineWrap", "IMachine",
                     "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                     "progress.asOutParam())",
                     line, "VBoxManageMisc.cpp");
}

// Writes its Details line by hand instead of going through api_error, so the message has no
// "callee" part and no Context line.
int startup_failed(const std::string& name) {
    err_line("The virtual machine '" + name + "' has terminated unexpectedly during startup with exit code 1 (0x1)");
    err_line("Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine");
    return EXIT_FAIL;
}

int not_running(const Machine& m) {
    err_line("Machine '" + m.name + "' is not currently running.");
    return EXIT_FAIL;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// Pads with spaces up to width and never cuts. With width 33 the 12-character label "API version:"
// gets 21 spaces, while a label of 33 characters or more comes back unchanged and its value
// follows without a gap.
std::string pad_right(const std::string& label, size_t width) {
    std::string s = label;
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

bool Opts::has_flag(const std::string& f) const { return contains(flags, f); }

// Returns the last value given for a key, so a repeated option overrides the earlier one. Null
// means the option was absent, which differs from an option given with an empty value. The pointer
// refers into pairs and is good only while pairs does not change.
const std::string* Opts::get(const std::string& k) const {
    const std::string* v = nullptr;
    for (const auto& p : pairs)
        if (p.first == k) v = &p.second;
    return v;
}

// The fallback applies just when the option is absent. An option given as "--description=" yields
// the empty string, not the fallback.
std::string Opts::value(const std::string& k, const std::string& fallback) const {
    const std::string* v = get(k);
    return v ? *v : fallback;
}

// Sorts the arguments from index from onward into valued options, flags and positionals. The two
// lists hold the full option names with their dashes. On false, bad holds the message for
// syntax_error, and o may already contain the options read before the bad one.
bool parse_opts(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags, Opts& o, std::string& bad) {
    for (size_t i = from; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" is too short to be an option and counts as a positional argument.
        if (a.size() > 1 && a[0] == '-') {
            std::string key = a, val;
            size_t eq = a.find('=');
            bool inline_val = eq != std::string::npos;
            // Splits at the first '=', so "--type=headless" gives key "--type" and value
            // "headless", and any later '=' stays in the value.
            if (inline_val) {
                key = a.substr(0, eq);
                val = a.substr(eq + 1);
            }
            if (contains(valued, key)) {
                if (!inline_val) {
                    if (i + 1 >= args.size()) {
                        bad = "Missing argument to '" + key + "'";
                        return false;
                    }
                    // Advancing i consumes the next argument as the value, whatever it looks like.
                    // A value that begins with a dash is accepted here and is not read as an
                    // option.
                    val = args[++i];
                }
                o.pairs.emplace_back(key, val);
            } else if (contains(flags, key)) {
                o.flags.push_back(key);
            } else {
                // Reports the argument as typed, including any "=value" part, rather than the
                // shortened key.
                bad = "Invalid parameter '" + a + "'";
                return false;
            }
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

// Joins a relative path to the working directory without tidying it, so "./a.vdi" in /tmp becomes
// "/tmp/./a.vdi". The file need not exist. An empty path stays empty, and if the working directory
// cannot be read the path comes back unchanged.
std::string abs_path(const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return p;
    std::string r = std::string(cwd) + "/" + p;
    return r;
}

// Quotes a value for the machine-readable output. Quotes and backslashes get a backslash in front,
// so a"b becomes "a\"b". Other characters, line breaks included, pass through as they are.
std::string mr_quote(const std::string& v) {
    std::string o = "\"";
    for (char ch : v) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o + "\"";
}

// Decides which Guest Additions image list_systemproperties reports. The fault "no-additions" wins
// over "additions", and an empty result makes the property print as a bare label.
static std::string default_additions(Ctx& c) {
    if (c.faults.has("no-additions")) return "";
    if (c.faults.has("additions")) return c.faults.value("additions");
    std::string p = sim_dir() + "/VBoxGuestAdditions.iso";
    // Without a fault the reported path should name a file that exists, so an empty one is created
    // in the state folder on first use. Later calls find it and leave it alone.
    if (!file_exists(p)) write_text(p, "");
    return p;
}

// Mixes real figures of the host (processor counts, memory, system name) with fixed ones (speed,
// description, feature support). Faults can empty the report, put warnings ahead of it or drop one
// line.
static int list_hostinfo(Ctx& c) {
    // Prints nothing yet succeeds, which lets a caller meet an empty report that no exit code
    // explains.
    if (c.faults.has("hostinfo-empty")) return EXIT_OK;
    // The fault may be given several times, and the warnings then appear in that order ahead of
    // the report. An unknown argument prints nothing.
    for (const auto* f : c.faults.all("hostinfo-warning")) {
        if (f->arg == "kernel") {
            out("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                "         available for the current kernel (6.1.0-sim) or it failed to\n"
                "         load. Please recompile the kernel module and install it by\n\n"
                "           sudo /sbin/vboxconfig\n\n"
                "         You will not be able to start VMs until this problem is fixed.\n");
        } else if (f->arg == "modules") {
            out("WARNING: The VirtualBox kernel modules are not loaded.\n");
        } else if (f->arg == "libxml") {
            // Unlike the two warnings above, this one goes to stderr, so a caller that reads just
            // stdout does not see it.
            fputs("Warning: program compiled against libxml 212 using older 209\n", stderr);
            fflush(stderr);
        }
    }
    long ncpu = sysconf(_SC_NPROCESSORS_CONF), nonline = sysconf(_SC_NPROCESSORS_ONLN);
    struct sysinfo si;
    unsigned long total_mb = 0, free_mb = 0;
    // If the call fails both totals stay 0 and the report is still printed.
    if (sysinfo(&si) == 0) {
        total_mb = static_cast<unsigned long>(si.totalram / 1048576 * si.mem_unit);
        free_mb = static_cast<unsigned long>(si.freeram / 1048576 * si.mem_unit);
    }
    struct utsname un;
    uname(&un);
    std::string t = "Host Information:\n\nHost time: " + iso_time_now() + "Z\n";
    t += "Processor online count: " + std::to_string(nonline) + "\n";
    // Drops just this line. The online count and both core counts remain, so a parser has to cope
    // with the one missing key.
    if (!c.faults.has("hostinfo-nocount")) t += "Processor count: " + std::to_string(ncpu) + "\n";
    t += "Processor online core count: " + std::to_string(nonline) + "\n";
    t += "Processor core count: " + std::to_string(ncpu) + "\n";
    t += "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
         "Processor supports long mode: yes\nProcessor supports nested paging: yes\n"
         "Processor supports unrestricted guest: yes\nProcessor supports nested HW virtualization: yes\n";
    // Writes two lines for each configured processor, numbered from 0: with ncpu 2 they are
    // Processor#0 and Processor#1. If sysconf returned -1 the loop does not run.
    for (long i = 0; i < ncpu; i++) {
        t += "Processor#" + std::to_string(i) + " speed: 3400 MHz\n";
        t += "Processor#" + std::to_string(i) + " description: Simulated CPU @ 3.40GHz\n";
    }
    t += "Memory size: " + std::to_string(total_mb) + " MByte\n";
    t += "Memory available: " + std::to_string(free_mb) + " MByte\n";
    t += std::string("Operating system: ") + un.sysname + "\n";
    t += std::string("Operating system version: ") + un.release + "\n";
    out(t);
    return EXIT_OK;
}

// The same "no-extpack" fault also empties the "Remote desktop ExtPack" property in
// list_systemproperties, so the two listings agree.
static int list_extpacks(Ctx& c) {
    if (c.faults.has("no-extpack")) {
        out("Extension Packs: 0\n");
        return EXIT_OK;
    }
    out("Extension Packs: 1\n"
        "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
        "Version:      7.0.14\n"
        "Revision:     161095\n"
        "Edition:      \n"
        "Description:  Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE ROM, "
        "Disk Encryption, NVMe, full VM encryption.\n"
        "VRDE Module:  VBoxVRDP\n"
        "Crypto Module: VBoxPuelCrypto\n"
        "Usable:       true \n"
        "Why unusable: \n");
    return EXIT_OK;
}

// Collects the whole listing in t and prints it once. Just the machine folder, the extension pack
// and the additions image depend on the environment or on faults.
static int list_systemproperties(Ctx& c) {
    const char* home = getenv("HOME");
    std::string t;
    // An empty value prints the bare label, as the real tool does.
    auto line = [&](const std::string& l, const std::string& v) { t += (v.empty() ? l : pad_right(l, 33) + v) + "\n"; };
    line("API version:", "7_0");
    line("Minimum guest RAM size:", "4 Megabytes");
    line("Maximum guest RAM size:", "2097152 Megabytes");
    line("Minimum video RAM size:", "0 Megabytes");
    line("Maximum video RAM size:", "256 Megabytes");
    line("Maximum guest monitor count:", "64");
    line("Minimum guest CPU count:", "1");
    line("Maximum guest CPU count:", "64");
    line("Virtual disk limit (info):", "2199022206976 Bytes");
    line("Maximum Serial Port count:", "4");
    line("Maximum Parallel Port count:", "2");
    line("Maximum Boot Position:", "4");
    // Without HOME the path starts at the root, "/VirtualBox VMs", because a null pointer must not
    // reach std::string.
    line("Default machine folder:", std::string(home ? home : "") + "/VirtualBox VMs");
    line("Raw-mode Supported:", "no");
    line("Exclusive HW virtualization use:", "on");
    line("Default hard disk format:", "VDI");
    line("VRDE auth library:", "VBoxAuth");
    line("Webservice auth. library:", "VBoxAuth");
    line("Remote desktop ExtPack:", c.faults.has("no-extpack") ? "" : "Oracle VM VirtualBox Extension Pack");
    line("VM encryption ExtPack:", "");
    line("Log history count:", "3");
    line("Default frontend:", "");
    line("Default audio driver:", "ALSA");
    line("Autostart database path:", "");
    line("Default Guest Additions ISO:", default_additions(c));
    line("Logging Level:", "all");
    line("Proxy Mode:", "System");
    line("Proxy URL:", "");
    line("User language:", "en_US");
    out(t);
    return EXIT_OK;
}

static int list_bridgedifs(Ctx& c) {
    // A host without bridged interfaces is shown as empty output with a successful exit.
    if (c.faults.has("no-bridgedifs")) return EXIT_OK;
    out("Name:            eth0\n"
        "GUID:            30687465-0000-4000-8000-525400123456\n"
        "DHCP:            Disabled\n"
        "IPAddress:       10.0.2.15\n"
        "NetworkMask:     255.255.255.0\n"
        "IPV6Address:     \n"
        "IPV6NetworkMaskPrefixLength: 0\n"
        "HardwareAddress: 52:54:00:12:34:56\n"
        "MediumType:      Ethernet\n"
        "Wireless:        No\n"
        "Status:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
    return EXIT_OK;
}

// args[0] is "list" and args[1] picks the listing. Further arguments are ignored. Machines and
// media come straight from the store, and an empty store prints nothing and still succeeds.
int cmd_list(Ctx& c) {
    if (c.args.size() < 2) return syntax_error("Missing argument to 'list'");
    const std::string& what = c.args[1];
    if (what == "hostinfo") return list_hostinfo(c);
    if (what == "extpacks") return list_extpacks(c);
    if (what == "systemproperties") return list_systemproperties(c);
    if (what == "bridgedifs") return list_bridgedifs(c);
    if (what == "vms" || what == "runningvms") {
        for (const auto& m : c.store.machines)
            if (what == "vms" || m.is_running()) out("\"" + m.name + "\" {" + m.uuid + "}\n");
        return EXIT_OK;
    }
    if (what == "hdds" || what == "dvds" || what == "floppies") {
        // Translates the plural subcommand into the type word stored with each medium, for example
        // "hdds" into "disk".
        std::string type = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy";
        bool first = true;
        for (const auto& md : c.store.media) {
            if (md.type != type) continue;
            // The blank line goes before every record but the first, so the listing does not end
            // with one.
            if (!first) out("\n");
            first = false;
            out("UUID:           " + md.uuid + "\nParent UUID:    base\nState:          created\n"
                "Type:           normal (base)\nLocation:       " + md.path + "\n");
        }
        return EXIT_OK;
    }
    return syntax_error("Unknown subcommand '" + what + "'");
}

// A command line as one text for fault patterns.
static std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// Answers an injected fault with the error text that fits its code, without running the command.
// target is the first argument after the command as typed, or empty when there is none. args[0]
// must exist, which main ensures before it gets here.
static int injected_failure(Ctx& c, const CodeInfo& ci) {
    std::string target = c.args.size() > 1 ? c.args[1] : "";
    switch (ci.code) {
    case 0x80080005:
        err_line("Failed to create the VirtualBox object!");
        err_line("Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)");
        err_line("Most likely, the VirtualBox COM server is not running or failed to start.");
        return EXIT_FAIL;
    case 0x800706ba:
        err_line("Failed to create the VirtualBox object!");
        err_line("Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable. (extended info not "
                 "available)");
        return EXIT_FAIL;
    case 0x80bb0007:
        // One code, two wordings: startvm reports a locked session and other commands a locked
        // machine, as the commands do without faults.
        if (c.args[0] == "startvm") return session_locked(target, 881);
        return api_error("The machine '" + target + "' is already locked for a session (or being unlocked)", ci.code,
                         "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)", 1048,
                         "VBoxManageModifyVM.cpp");
    case 0x80bb0001:
        return machine_not_found(target, "VBoxManageMisc.cpp", 595);
    case 0x80004005:
        // Just startvm has a special text for the generic failure code. Other commands leave the
        // switch and get the general message at the end.
        if (c.args[0] == "startvm") return startup_failed(target);
        break;
    case 0x80bb0004:
        return api_error("Could not find file for the medium '" + target + "' (VERR_FILE_NOT_FOUND)", ci.code,
                         "MediumWrap", "IMedium",
                         "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                         "pMedium.asOutParam())",
                         187, "VBoxManageDisk.cpp");
    default:
        break;
    }
    return api_error("The operation failed (injected fault)", ci.code, "MachineWrap", "IMachine",
                         "Injected(" + c.args[0] + ")", 1, "VBoxManage.cpp");
}

// The media registry disagrees with the image's own UUID.
static int uuid_mismatch(Ctx& c) {
    // Takes the last argument as the medium, since options may stand between the command and the
    // path. A command without arguments gives an empty name.
    std::string target = c.args.size() > 1 ? abs_path(c.args.back()) : "";
    // The two new_uuid calls supply the two differing UUIDs the message needs. Both are fresh on
    // each run, so tests cannot compare them with fixed text.
    return api_error("UUID {" + new_uuid() + "} of the medium '" + target + "' does not match the value {" +
                         new_uuid() + "} stored in the media registry ('" + dir_name(sim_dir()) +
                         "/VirtualBox.xml')",
                     0x80004005, "MediumWrap", "IMedium",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                     "pMedium.asOutParam())",
                     187, "VBoxManageDisk.cpp");
}

// The service log lives in VirtualBox's home, beside the state folder.
void svc_log(const std::string& text) {
    std::string path = dir_name(sim_dir()) + "/VBoxSVC.log";
    // Has to be asked before fopen, because append mode creates the file and it would then exist
    // in every case.
    bool fresh = !file_exists(path);
    // Append mode keeps earlier entries, and the "e" flag closes the descriptor on exec so that a
    // started program does not inherit the log.
    FILE_PTR f(fopen(path.c_str(), "ae"));
    // A log that cannot be opened is skipped silently, so logging does not change the result of a
    // command.
    if (!f) return;
    std::string t = iso_time_now();
    // Skips the first 11 characters, which in an ISO time are the date and its separator, and
    // keeps up to 15 characters of the time of day.
    std::string hms = t.substr(11, 15) + " ";
    if (fresh) {
        fprintf(f.get(),
                "%sVirtualBox XPCOM Server 7.0.14 r161095 linux.amd64 (Jan 16 2024 15:07:33) release log\n",
                hms.c_str());
        fprintf(f.get(), "%sLog opened %sZ\n", hms.c_str(), t.c_str());
    }
    fprintf(f.get(), "%s%s\n", hms.c_str(), text.c_str());
}

// Finds the folder of the running program, from which spawn_vm builds the path of the machine
// program. If the link cannot be read, the working directory is used instead.
static std::string self_dir() {
    char buf[4096];
    // readlink does not end its result with a NUL, so one byte of buf is held back for the
    // terminator written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return dir_name(buf);
}

// Picks the handler by an exact, case-sensitive match on args[0]. The handlers change the store in
// memory and main saves it afterwards, so a new command needs no save call of its own.
static int run(Ctx& c) {
    const std::string& cmd = c.args[0];
    if (cmd == "--version" || cmd == "-v" || cmd == "-version") {
        // The version fault replaces the whole string, which allows a test to present any version
        // to a caller.
        std::string v = c.faults.has("version") ? c.faults.value("version") : "7.0.14r161095";
        out(v + "\n");
        return EXIT_OK;
    }
    if (cmd == "list") return cmd_list(c);
    if (cmd == "createvm") return cmd_createvm(c);
    if (cmd == "modifyvm") return cmd_modifyvm(c);
    if (cmd == "storagectl") return cmd_storagectl(c);
    if (cmd == "storageattach") return cmd_storageattach(c);
    if (cmd == "sharedfolder") return cmd_sharedfolder(c);
    if (cmd == "bandwidthctl") return cmd_bandwidthctl(c);
    if (cmd == "showvminfo") return cmd_showvminfo(c);
    if (cmd == "registervm") return cmd_registervm(c);
    if (cmd == "unregistervm") return cmd_unregistervm(c);
    if (cmd == "showhdinfo" || cmd == "showmediuminfo" || cmd == "showvdiinfo") return cmd_showhdinfo(c);
    if (cmd == "closemedium") return cmd_closemedium(c);
    if (cmd == "startvm") return cmd_startvm(c);
    if (cmd == "controlvm") return cmd_controlvm(c);
    if (cmd == "snapshot") return cmd_snapshot(c);
    if (cmd == "debugvm") return cmd_debugvm(c);
    return syntax_error("Invalid command '" + cmd + "'");
}

}  // namespace vsim

int main(int argc, char** argv) {
    using namespace vsim;
    orvex_clock_from_env();
    Ctx c;
    c.self_dir = self_dir();
    int i = 1;
    while (i < argc && (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "--nologo") == 0)) i++;
    for (; i < argc; i++) c.args.emplace_back(argv[i]);
    if (c.args.empty() || c.args[0] == "help" || c.args[0] == "--help" || c.args[0] == "-h") {
        out("Oracle VM VirtualBox Command Line Management Interface Version 7.0.14\n\n"
            "Usage: VBoxManage [-q|--nologo] <command> [<options>]\n");
        return EXIT_OK;
    }
    c.faults.load();
    std::string line = joined(c.args);
    if (const FaultLine* h = c.faults.match("hang", line)) {
        // Stays until killed, or until its state folder goes away. The folder's
        // "hanging" names the command, so a test can tell it hangs now.
        (void)write_text_atomic(sim_dir() + "/hanging", line + "\n");
        double left = atof(h->arg.c_str());
        while (left > 0 && file_exists(sim_dir())) {
            real_sleep(0.05);
            left -= 0.05;
        }
    }
    if (!c.store.open()) {
        err_line("Failed to create the VirtualBox object!");
        err_line("Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not available)");
        return EXIT_FAIL;
    }
    if (const FaultLine* f = c.faults.match("fail", line)) {
        CodeInfo ci{"NS_ERROR_FAILURE", 0x80004005};
        c.faults.consume(*f);
        if (f->arg == "UUID_MISMATCH") return uuid_mismatch(c);
        lookup_code(f->arg, ci);
        return injected_failure(c, ci);
    }
    if (const FaultLine* o = c.faults.match("output", line)) {
        out(o->arg);
        return EXIT_OK;
    }
    int rc = run(c);
    // A change that did not reach the state folder must not look like a success.
    if (!c.store.save() && rc == EXIT_OK)
        rc = api_error("Could not save the settings of the machine registry", 0x80bb0004, "VirtualBoxWrap",
                       "IVirtualBox", "SaveSettings()", 345, "VBoxManageMisc.cpp");
    return rc;
}
