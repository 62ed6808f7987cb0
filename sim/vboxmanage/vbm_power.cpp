// SPDX-License-Identifier: Apache-2.0
// Power control, snapshots and statistics.
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "sim_common.h"
#include "vbm.h"

namespace vsim {

// Makes room for a new VBox.log and keeps three older ones. Must run before the machine process
// starts, since that process is given the VBox.log path.
static void rotate_logs(const std::string& dir) {
    // Goes from the oldest down, so each name is free before the next file moves into it: .2
    // becomes .3, .1 becomes .2, and VBox.log becomes .1. Counting upward would overwrite .1 and
    // .2 before they had been moved. The previous .3 is replaced.
    for (int i = 3; i >= 1; i--) {
        std::string from = dir + "/VBox.log" + (i == 1 ? std::string() : "." + std::to_string(i - 1));
        std::string to = dir + "/VBox.log." + std::to_string(i);
        // The result is ignored on purpose of the loop: on early starts some of these files do not
        // exist yet, and a failed rename then changes nothing.
        rename(from.c_str(), to.c_str());
    }
}

// Prefers the medium at port 0, device 0 of "Hard Disk Controller" and falls back to the first
// hard disk with a medium on any controller. Null means there is none to boot from. The result
// points into m.atts and must not outlive a change to it.
static const Attachment* boot_disk(const Machine& m) {
    for (const auto& a : m.atts)
        if (a.ctl == "Hard Disk Controller" && a.port == 0 && a.device == 0 && !a.medium.empty()) return &a;
    for (const auto& a : m.atts)
        if (a.type == "hdd" && !a.medium.empty()) return &a;
    return nullptr;
}

static pid_t spawn_vm(Ctx& c, const Machine& m, const std::string& pos) {
    std::vector<std::string> args = {c.self_dir + "/vbox-sim-vm", "--uuid", m.uuid, "--name", m.name, "--cfg",
                                     m.cfgfile, "--log", m.log_dir() + "/VBox.log", "--pos", pos};
    if (const Attachment* a = boot_disk(m)) {
        args.push_back("--image");
        args.push_back(a->medium);
    }
    for (const auto& a : m.atts) {
        if (a.type == "fdd" && !a.medium.empty()) {
            args.push_back("--floppy");
            args.push_back(a.medium);
        }
    }
    for (const auto& f : m.folders) {
        if (f.name == "shared") {
            args.push_back("--shared");
            args.push_back(f.hostpath);
        }
    }
    // NAT rules "name,proto,hostip,hostport,guestip,guestport": the NAT engine listens on the host.
    for (const auto& r : m.natpf) {
        std::vector<std::string> f = split(r, ',');
        if (f.size() == 6 && f[1] == "tcp") {
            args.push_back("--listen");
            args.push_back((f[2].empty() ? "0.0.0.0" : f[2]) + " " + f[3] + " " + f[5]);
        }
    }
    if (m.setting("vrde") == "on") {
        std::string port = m.setting("vrdeport", "3389");
        if (port.find_first_not_of("0123456789") == std::string::npos) {
            args.push_back("--listen");
            args.push_back(m.setting("vrdeaddress", "0.0.0.0") + " " + port + " vrde");
        }
    }
    if (c.faults.has("no-pid")) args.push_back("--no-pid");
    if (c.faults.has("stay-starting")) args.push_back("--stay-starting");
    if (c.faults.has("hwvirt")) {
        args.push_back("--hwvirt");
        args.push_back(c.faults.value("hwvirt"));
    }
    for (const auto* f : c.faults.all("vboxlog")) {
        args.push_back("--vboxlog");
        args.push_back(f->arg);
    }
    Command cmd(args[0]);
    for (size_t i = 1; i < args.size(); i++) cmd.arg(args[i]);
    // The machine must not hold the caller's pipe open, or a reader waiting for the
    // tool's end of output would wait for the machine's end too.
    SpawnOptions o;
    o.capture_output = false;
    o.output_file = "/dev/null";
    o.new_process_group = false;
    o.new_session = true;
    o.close_other_fds = true;
    ChildProcess machine;
    if (machine.spawn(cmd, o) != 0) return -1;
    return machine.release();
}

// The limits a running machine process picks up at its next tick.
static void tell_machine(const Machine& m) {
    // Both limits are written each time, even if one has changed, so the control file holds a full
    // set whenever the process reads it.
    CtlInfo ctl;
    ctl.cable = m.cable;
    ctl.cap = m.cpucap;
    write_ctl(ctl_file(m.uuid), ctl);
}

// Starts a machine afresh or from its saved position, then waits a short while for the process to
// come up. The order matters: old run data is removed and the limits are written before the
// process exists, and the machine's record changes only after it has started.
int cmd_startvm(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageMisc.cpp", 595, rc);
    if (!m) return rc;
    Opts o;
    std::string bad;
    // -E and --putenv are accepted with their values so that such command lines parse, but just
    // --type is looked at afterwards.
    if (!parse_opts(c.args, 2, {"--type", "-E", "--putenv"}, {}, o, bad)) return syntax_error(bad);
    if (const std::string* t = o.get("--type"); t && *t != "headless" && *t != "gui" && *t != "sdl" && *t != "separate")
        return syntax_error("Invalid session type '" + *t + "'");
    out("Waiting for VM \"" + c.args[1] + "\" to power on...\n");
    // Checked after the waiting line has been printed, so a refused start still shows that line on
    // stdout.
    if (m->is_running()) return session_locked(m->name, 727);
    // Needs both the state and a position. In other cases the run begins at "0 0".
    bool from_saved = m->state == "saved" && !m->saved_pos.empty();
    std::string pos = from_saved ? m->saved_pos : "0 0";
    make_dirs(m->log_dir());
    rotate_logs(m->log_dir());
    // The run file of an earlier run could already say booted or ended, and the waiting loop below
    // would then stop at once on old news.
    unlink(run_file(m->uuid).c_str());
    // Written before the process starts, so it can find its cable state and processor cap from the
    // first tick.
    tell_machine(*m);
    pid_t pid = spawn_vm(c, *m, pos);
    // Leaves before the record is touched, so a saved machine keeps its state and position and can
    // be started again. The logs have been rotated by then.
    if (pid <= 0) return startup_failed(m->name);
    m->pid = pid;
    svc_log("Machine '" + m->name + "' {" + m->uuid + "}: VM process " + std::to_string(pid) + " started");
    // The position has been handed to the process and is used up. Keeping it would let a later
    // start resume from an outdated place.
    m->saved_pos.clear();
    // A saved machine is "restoring" its state until it runs.
    m->set_state(from_saved ? "restoring" : "starting");
    // Power-up is done when the machine process has come up (or failed to).
    if (!c.faults.has("stay-starting")) {
        // At most 600 rounds of 5 ms, about 3 seconds plus the time for the checks. Running out of
        // rounds is not treated as an error.
        for (int i = 0; i < 600; i++) {
            RunInfo r = read_run(run_file(m->uuid));
            // Any of three signs ends the wait: the machine has booted, it has recorded an end, or
            // its process is gone. Without the last one a crash at startup would use up the full
            // time.
            if (r.booted || !r.end.empty() || !pid_alive(pid)) break;
            real_sleep(0.005);
        }
    }
    refresh_runtime_state(*m);
    out("VM \"" + c.args[1] + "\" has been successfully started.\n");
    return EXIT_OK;
}

// Ends the process and forgets its pid, but leaves the state to the caller, which knows whether
// the machine is now off or saved. With save the process gets a chance to finish in order; without
// it, it is killed at once. A pid of 0 or a dead process is skipped.
void stop_machine_process(Machine& m, bool save) {
    pid_t pid = static_cast<pid_t>(m.pid);
    if (pid > 0 && pid_alive(pid)) {
        if (save) {
            // A paused machine is held by SIGSTOP and cannot act on SIGTERM until it is continued.
            // Sending SIGTERM first leaves it pending, so it is there as soon as SIGCONT wakes the
            // process.
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);
            // Five seconds to finish by itself, then it is killed, so a process that does not
            // react cannot block the command.
            if (!wait_gone(pid, 5.0)) kill(pid, SIGKILL);
        } else {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
        // Waits for the end so that callers read the run file after the process has stopped
        // writing it. With the grace period above, a save can take up to about ten seconds.
        wait_gone(pid, 5.0);
    }
    m.pid = 0;
    m.dirty = true;
}

// Reads how far the process has got from its run file, without stopping it. The machine may move
// on right after, so the result is a moment's view.
static std::string current_pos(const Machine& m) {
    RunInfo r = read_run(run_file(m.uuid));
    return pos_text(r.line, r.offset);
}

// Checks the machine, the number of arguments, the subcommand and the running state in that order,
// so a misspelt subcommand is a syntax error even for a machine that is off. Branches that succeed
// fall through to tell_machine at the end, and refused ones return early.
int cmd_controlvm(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageControlVM.cpp", 230, rc);
    if (!m) return rc;
    if (c.args.size() < 3) return syntax_error("Not enough parameters");
    const std::string& what = c.args[2];
    static const std::vector<std::string> known = {"pause", "resume", "poweroff", "savestate", "acpipowerbutton",
                                                   "cpuexecutioncap", "setlinkstate1", "reset"};
    if (!contains(known, what)) return syntax_error("Invalid parameter '" + what + "'");
    if (!m->is_running()) return not_running(*m);
    // Prints the current state with a capital and the state that was needed. Anything other than
    // paused, running or restoring is shown as "Starting". The empty context suppresses the
    // Context line.
    auto invalid_state = [&](const std::string& expect) {
        std::string st = m->state == "paused"    ? "Paused"
                         : m->state == "running" ? "Running"
                         : m->state == "restoring" ? "Restoring"
                                                   : "Starting";
        return api_error("Invalid machine state: " + st + " (must be " + expect + ")", 0x80bb0002, "ConsoleWrap",
                         "IConsole", "", 0, "", false);
    };
    pid_t pid = static_cast<pid_t>(m->pid);
    if (what == "pause") {
        if (m->state != "running") return invalid_state("Running");
        // Pausing freezes the whole process with a signal. It stays alive and keeps its pid, so
        // is_running must count a paused machine as running for resume to get this far.
        kill(pid, SIGSTOP);
        m->set_state("paused");
    } else if (what == "resume") {
        if (m->state != "paused") return invalid_state("Paused");
        kill(pid, SIGCONT);
        m->set_state("running");
    } else if (what == "poweroff") {
        svc_log("Machine '" + m->name + "' {" + m->uuid + "}: powering off");
        stop_machine_process(*m, false);
        // Without a saved position the next startvm begins at "0 0".
        m->saved_pos.clear();
        m->set_state("poweroff");
        progress_ok();
    } else if (what == "savestate") {
        // A machine that is still coming up has no settled position to save, so it is refused
        // before anything is stopped.
        if (m->state == "starting" || m->state == "restoring") return invalid_state("Running or Paused");
        stop_machine_process(*m, true);
        // Read after the process has ended, so the position is the last one it wrote rather than
        // one from before the stop.
        RunInfo r = read_run(run_file(m->uuid));
        // If the run file records an end, the machine finished by itself. That end then becomes
        // its state and no position is kept; otherwise it is saved at its last line and offset.
        m->saved_pos = r.end.empty() ? pos_text(r.line, r.offset) : "";
        m->set_state(r.end.empty() ? "saved" : r.end);
        progress_ok();
    } else if (what == "acpipowerbutton") {
        // The scripted guest honours the button at once.
        stop_machine_process(*m, false);
        m->set_state("poweroff");
    } else if (what == "reset") {
        return api_error("Resetting is not supported by the stand-in", 0x80bb0009, "ConsoleWrap", "IConsole",
                         "Reset()", 300, "VBoxManageControlVM.cpp");
    } else if (what == "cpuexecutioncap") {
        if (c.args.size() < 4) return syntax_error("Missing argument to 'cpuexecutioncap'");
        char* end = nullptr;
        // The end pointer exposes trailing text, so "50%" is refused just like "abc". A number too
        // large for long is clamped by strtol and then fails the upper limit of 100, which also
        // makes the later cast to int harmless.
        long v = strtol(c.args[3].c_str(), &end, 10);
        if (c.args[3].empty() || *end || v < 1 || v > 100)
            return api_error("Invalid CPU execution cap value: " + c.args[3] + " (must be in range [1, 100])",
                             0x80070057, "MachineWrap", "IMachine", "COMSETTER(CPUExecutionCap)(n)", 1234,
                             "VBoxManageControlVM.cpp");
        m->cpucap = static_cast<int>(v);
        m->dirty = true;
    } else if (what == "setlinkstate1") {
        if (c.args.size() < 4 || (c.args[3] != "on" && c.args[3] != "off"))
            return syntax_error("Invalid link state argument");
        // Two copies are kept in step: the flag that tell_machine passes to the running process,
        // and the stored setting with the text "on" or "off".
        m->cable = c.args[3] == "on";
        m->set("cableconnected1", c.args[3]);
    }
    // Carries a new cap or cable state to the process. After the other subcommands it writes the
    // unchanged values again.
    tell_machine(*m);
    return EXIT_OK;
}

// The text goes to stdout without the error prefix, yet the exit code is a failure. Callers have
// to look at the code, not at stderr.
static int no_snapshots() {
    out("This machine does not have any snapshots\n");
    return EXIT_FAIL;
}

// Walks the snapshots depth first by following parent UUIDs, starting from the empty parent of the
// root. Text is added to t, and in machine-readable mode current_node receives the key of the
// current snapshot. The walk ends where no snapshot names the given parent.
static void list_tree(const Machine& m, const std::string& parent, int depth, bool mr, const std::string& prefix,
                      std::string& t, std::string& current_node) {
    int idx = 0;
    for (const auto& s : m.snaps) {
        if (s.parent != parent) continue;
        idx++;
        // Each level adds the child's number, counted from 1. The root has no suffix, its first
        // child gets "-1", and that child's second child gets "-1-2", as in "SnapshotName-1-2".
        std::string suffix = depth == 0 ? "" : prefix + "-" + std::to_string(idx);
        if (mr) {
            t += "SnapshotName" + suffix + "=" + mr_quote(s.name) + "\n";
            t += "SnapshotUUID" + suffix + "=" + mr_quote(s.uuid) + "\n";
            if (!s.description.empty()) t += "SnapshotDescription" + suffix + "=" + mr_quote(s.description) + "\n";
            if (s.uuid == m.current_snap) current_node = "SnapshotName" + suffix;
        } else {
            // Three spaces plus three for each level, so a snapshot at depth 2 is indented by 9.
            // The current one is marked with a star.
            std::string ind(3 + 3 * static_cast<size_t>(depth), ' ');
            t += ind + "Name: " + s.name + " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snap ? " *" : "") + "\n";
            if (!s.description.empty()) {
                // A description of several lines starts on its own line and is printed unindented,
                // so a reader cannot rely on the indent to tell it from the tree.
                if (s.description.find('\n') == std::string::npos) t += ind + "Description: " + s.description + "\n";
                else t += ind + "Description:\n" + s.description + "\n";
            }
        }
        list_tree(m, s.uuid, depth + 1, mr, suffix, t, current_node);
    }
}

// Snapshots form a tree through their parent UUIDs, and current_snap names the one on which the
// machine's present state is based. Taking adds below it, deleting closes the gap and restoring
// moves it. The subcommand decides how many further arguments are needed.
int cmd_snapshot(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageSnapshot.cpp", 540, rc);
    if (!m) return rc;
    if (c.args.size() < 3) return syntax_error("Missing snapshot subcommand");
    const std::string& sub = c.args[2];
    if (sub == "take") {
        if (c.args.size() < 4) return syntax_error("Missing snapshot name");
        Opts o;
        std::string bad;
        // Parsing starts at index 4 because args[3] is the name, which is therefore taken as it is
        // even if it begins with a dash.
        if (!parse_opts(c.args, 4, {"--description", "--uniquename"}, {"--live", "--pause"}, o, bad))
            return syntax_error(bad);
        Snapshot s;
        s.uuid = new_uuid();
        s.name = c.args[3];
        s.description = o.value("--description");
        // The new snapshot hangs below the current one and then becomes current itself, so
        // repeated takes form a chain. The first one has an empty parent and is the root.
        s.parent = m->current_snap;
        s.time = iso_time_now();
        // A running or saved machine gives an online snapshot with a position, read from the run
        // file or from the saved state. For a machine that is off both fields keep their initial
        // values.
        if (m->is_running()) {
            s.online = true;
            s.pos = current_pos(*m);
        } else if (m->state == "saved") {
            s.online = true;
            s.pos = m->saved_pos;
        }
        m->snaps.push_back(s);
        m->current_snap = s.uuid;
        m->dirty = true;
        progress_ok();
        out("Snapshot taken. UUID: " + s.uuid + "\n");
        return EXIT_OK;
    }
    if (sub == "list") {
        Opts o;
        std::string bad;
        if (!parse_opts(c.args, 3, {}, {"--machinereadable", "--details"}, o, bad)) return syntax_error(bad);
        if (m->snaps.empty()) return no_snapshots();
        std::string t, node;
        bool mr = o.has_flag("--machinereadable");
        // The empty parent selects the root, and node comes back as the key printed for
        // CurrentSnapshotNode.
        list_tree(*m, "", 0, mr, "", t, node);
        if (mr) {
            if (const Snapshot* cur = m->find_snapshot(m->current_snap)) {
                t += "CurrentSnapshotName=" + mr_quote(cur->name) + "\n";
                t += "CurrentSnapshotUUID=" + mr_quote(cur->uuid) + "\n";
                t += "CurrentSnapshotNode=" + mr_quote(node) + "\n";
            }
        }
        out(t);
        return EXIT_OK;
    }
    if (sub == "delete") {
        if (c.args.size() < 4) return syntax_error("Missing snapshot name");
        Snapshot* s = m->find_snapshot(c.args[3]);
        if (!s)
            return api_error("Could not find a snapshot named '" + c.args[3] + "'", 0x80bb0001, "MachineWrap",
                             "IMachine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 640,
                             "VBoxManageSnapshot.cpp");
        int children = 0;
        // Each comparison adds 0 or 1, which counts the direct children. Grandchildren do not
        // matter here.
        for (const auto& x : m->snaps) children += x.parent == s->uuid;
        // One child can take the place of the deleted snapshot, but two or more are refused. The
        // check comes before any change, so a refused delete leaves the tree as it was.
        if (children > 1) {
            out("Deleting snapshot '" + s->name + "' (" + s->uuid + ")\n");
            fputs("0%...\n", stderr);
            err_line("Snapshot operation failed");
            return api_error("Snapshot '" + s->name + "' of the machine '" + m->name +
                                 "' has more than one child snapshot (" + std::to_string(children) + ")",
                             0x80bb0007, "SnapshotWrap", "ISnapshot", "", 0, "", false);
        }
        out("Deleting snapshot '" + s->name + "' (" + s->uuid + ")\n");
        // Copies, because s refers to an entry that is erased below and the strings are needed
        // while the list is being changed.
        std::string uuid = s->uuid, parent = s->parent;
        for (auto& x : m->snaps)
            if (x.parent == uuid) x.parent = parent;
        // With a chain A, B, C, deleting B makes A the parent of C. If B was current, A becomes
        // current; if B was the root, the empty parent takes its place.
        if (m->current_snap == uuid) m->current_snap = parent;
        for (size_t i = 0; i < m->snaps.size(); i++) {
            if (m->snaps[i].uuid == uuid) {
                m->snaps.erase(m->snaps.begin() + static_cast<long>(i));
                // The erase shifts the later entries, and the UUID identifies one snapshot, so the
                // loop ends here.
                break;
            }
        }
        m->dirty = true;
        progress_ok();
        return EXIT_OK;
    }
    if (sub == "restore" || sub == "restorecurrent") {
        Snapshot* s = nullptr;
        if (sub == "restorecurrent") {
            if (m->snaps.empty()) return no_snapshots();
            s = m->find_snapshot(m->current_snap);
        } else {
            if (c.args.size() < 4) return syntax_error("Missing snapshot name");
            s = m->find_snapshot(c.args[3]);
            if (!s)
                return api_error("Could not find a snapshot named '" + c.args[3] + "'", 0x80bb0001, "MachineWrap",
                                 "IMachine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 712,
                                 "VBoxManageSnapshot.cpp");
        }
        // Catches restorecurrent when snapshots exist but none matches current_snap, before s is
        // used.
        if (!s) return no_snapshots();
        if (m->is_running())
            return api_error("Cannot delete the current state of the running machine (machine state: " +
                                 std::string(m->state == "paused" ? "Paused" : "Running") + ")",
                             0x80bb0002, "MachineWrap", "IMachine",
                             "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 730, "VBoxManageSnapshot.cpp");
        out("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
        m->current_snap = s->uuid;
        // An online snapshot puts the machine into the saved state at the recorded position, so
        // the next startvm resumes there. An offline one leaves it powered off with no position.
        if (s->online) {
            m->saved_pos = s->pos;
            m->set_state("saved");
        } else {
            m->saved_pos.clear();
            m->set_state("poweroff");
        }
        progress_ok();
        return EXIT_OK;
    }
    // Accepted for a machine with snapshots, but nothing is changed or printed.
    if (sub == "edit" || sub == "showvminfo") {
        if (m->snaps.empty()) return no_snapshots();
        return EXIT_OK;
    }
    return syntax_error("Invalid parameter '" + sub + "'");
}

// Reports the network byte counts that the machine process keeps in its run file, as a small XML
// document. The machine must be running. If the pattern matches nothing, the Statistics element is
// empty and the command still succeeds.
int cmd_debugvm(Ctx& c) {
    int rc = EXIT_FAIL;
    Machine* m = need_machine(c, 1, "VBoxManageDebugVM.cpp", 1200, rc);
    if (!m) return rc;
    if (c.args.size() < 3 || c.args[2] != "statistics") return syntax_error("Invalid parameter");
    Opts o;
    std::string bad;
    if (!parse_opts(c.args, 3, {"--pattern"}, {"--reset", "--descriptions"}, o, bad)) return syntax_error(bad);
    if (!m->is_running()) return not_running(*m);
    RunInfo r = read_run(run_file(m->uuid));
    std::string pattern = o.value("--pattern", "*");
    struct Counter {
        const char* name;
        double v;
    };
    const Counter counters[] = {{"/Devices/e1000#0/ReceiveBytes", r.rx}, {"/Devices/e1000#0/TransmitBytes", r.tx}};
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& ct : counters) {
        // With no flags set, '*' also matches slashes, so "*ReceiveBytes" finds the full counter
        // path and the default "*" finds both.
        if (fnmatch(pattern.c_str(), ct.name, 0) != 0) continue;
        char buf[256];
        // The counts are doubles, and "%.0f" prints them as whole numbers without an exponent, for
        // example 1500000.
        snprintf(buf, sizeof buf, "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", ct.v, ct.name);
        t += buf;
    }
    t += "</Statistics>\n";
    out(t);
    return EXIT_OK;
}

}  // namespace vsim
