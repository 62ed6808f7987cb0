// SPDX-License-Identifier: Apache-2.0
// The guest's network and the host ports it is reached on, chosen again at each start.
//
// With network access the guest goes out through passt, a process of the task
// beside QEMU: unlike user-mode networking it does not map the gateway to the
// host's loopback, so the guest reaches the outside world but no service the
// host offers on 127.0.0.1 or ::1. Without network access user-mode networking
// with restrict=on lets nothing out. Port forwards (host to guest) work either way.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "messages.h"
#include "network.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

constexpr int VNC_FIRST_PORT = 5900, VNC_LAST_PORT = 5999;
constexpr const char* VNC_LOCAL = "127.0.0.1:";

}  // namespace

bool QEMU_VM::network_helper_wanted() const {
    return config_.network && config_.network->enabled && !passt_.empty();
}

int QEMU_VM::choose_ports() {
    bool changed = false;
    // The remote desktop: a VNC display on 127.0.0.1.
    const int rd = config_.rd_port.value_or(0);
    if (rd > 0 && !port_free(rd, false)) {
        int port = free_local_port(VNC_FIRST_PORT, VNC_LAST_PORT);
        if (!port) {
            vboxlog_msg("The remote desktop's port %d is in use and no other is free (%d-%d).", rd,
                        VNC_FIRST_PORT, VNC_LAST_PORT);
            return ERR_VM_RETRY_LATER;
        }
        vboxlog_msg("The remote desktop's port %d is in use; using port %d.", rd, port);
        config_.rd_port = port;
        changed = true;
    }
    if (rd > 0) rd_host_port = *config_.rd_port;

    if (config_.network) {
        // Kept only once every forward has its port.
        MACHINE_NETWORK net = *config_.network;
        for (MACHINE_FORWARD& f : net.forwards) {
            if (f.host > 0 && !port_free(f.host, f.remote)) {
                int port = 0;
                if (orvex_get_port(f.remote, port) || port <= 0) {
                    vboxlog_msg("Host port %d is in use and no other is free.", f.host);
                    return ERR_VM_RETRY_LATER;
                }
                vboxlog_msg("Host port %d is in use; forwarding host port %d to guest port %d.",
                            f.host, port, f.guest);
                f.host = port;
                changed = true;
            }
            if (f.web) job.pf_host_port = f.host;
        }
        config_.network = net;
    }
    if (changed && !save_config()) {
        vboxlog_msg(msg::ERR_CANNOT_WRITE_MACHINE_CONFIG);
        return ERR_FWRITE;
    }
    return 0;
}

std::vector<string> QEMU_VM::start_arguments(bool through_helper) {
    std::vector<string> v = configured_arguments();
    // The remote desktop's display follows its port; options after it stay.
    const int rd = config_.rd_port.value_or(0);
    for (size_t i = 0; i + 1 < v.size(); i++) {
        if (v[i] != "-vnc" || rd < VNC_FIRST_PORT || v[i + 1].rfind(VNC_LOCAL, 0) != 0) continue;
        size_t comma = v[i + 1].find(',');
        v[i + 1] = VNC_LOCAL + std::to_string(rd - VNC_FIRST_PORT) +
                   (comma == string::npos ? "" : v[i + 1].substr(comma));
    }
    if (!config_.network) return v;  // a machine made before: its network is in the arguments
    string netdev;
    if (through_helper) {
        netdev = "stream,id=net0,server=off,addr.type=unix,addr.path=" +
                 option_value(machine_path(QEMU_PASST_SOCKET));
    } else {
        netdev = "user,id=net0,restrict=on";
        for (const MACHINE_FORWARD& f : config_.network->forwards) {
            netdev += ",hostfwd=tcp:" + string(f.remote ? "" : "127.0.0.1") + ":" + std::to_string(f.host) +
                      "-:" + std::to_string(f.guest);
        }
    }
    for (const char* a : {"-netdev", netdev.c_str(), "-device", "virtio-net-pci,netdev=net0"}) {
        v.push_back(a);
    }
    return v;
}

Command QEMU_VM::network_helper_command() {
    Command c(passt_);
    // No mapping of the gateway (v4 and v6) to the host's loopback; quiet; gone
    // once QEMU, its one client, is; as the task's user (as root it would change
    // to "nobody" and could not write its pid file).
    c.args({"--no-map-gw", "--quiet", "--one-off"});
    c.arg("--runas").value(std::to_string(getuid()) + ":" + std::to_string(getgid()));
    c.arg("--socket").value(machine_path(QEMU_PASST_SOCKET));
    c.arg("--pid").value(machine_path(QEMU_PASST_PID));
    c.arg("--log-file").value(machine_path(QEMU_PASST_LOG));
    // No forward unless the job asks for one; one option each, as the address
    // belongs to the whole option.
    bool any = false;
    for (const MACHINE_FORWARD& f : config_.network ? config_.network->forwards : std::vector<MACHINE_FORWARD>()) {
        c.arg("--tcp-ports")
            .value(string(f.remote ? "" : "127.0.0.1/") + std::to_string(f.host) + ":" + std::to_string(f.guest));
        any = true;
    }
    if (!any) c.arg("--tcp-ports").value("none");
    c.arg("--udp-ports").value("none");
    return c;
}

int QEMU_VM::network_helper_pid() {
    string text;
    if (read_file_string(machine_path(QEMU_PASST_PID).c_str(), text)) return 0;
    int pid = atoi(text.c_str());
    return machine_process_ours(pid) ? pid : 0;
}

bool QEMU_VM::start_network_helper() {
    helper_seen_ = false;
    helper_pid_ = 0;
    if (!network_helper_wanted()) return false;
    stop_network_helper();
    (void)orvex_delete_file(machine_path(QEMU_PASST_SOCKET).c_str());
    Command c = network_helper_command();
    // It goes to the background once its socket is there for QEMU.
    RUN_RESULT r = launcher_.launch(c, machine_path(QEMU_LOG_FILE), machine_path(QEMU_PASST_PID), 60);
    read_logs();
    if (r.outcome != RUN_OUTCOME::EXITED || r.exit_status != 0 || !network_helper_pid()) {
        // It refuses a host without a usable network (offline, say): the guest then has
        // none either, as it would behind any NAT of such a host.
        vboxlog_msg(
            "WARNING: The guest's network helper (passt) did not start (%d); the VM runs without "
            "network access this time.\nCommand:\n%s\nOutput:\n%s",
            r.exit_status, c.rendered().c_str(), qemu_log_tail_.c_str());
        stop_network_helper();
        return false;
    }
    helper_gone_logged_ = false;
    helper_seen_ = false;  // the first pass finds it
    helper_pid_ = 0;
    helper_cpu_ = 0;
    return true;
}

void QEMU_VM::stop_network_helper() {
    int pid = network_helper_pid();
    if (pid > 0) {
        (void)kill(pid, SIGTERM);
        (void)wait_process_end(pid, 5, clock);
        if (machine_process_ours(pid)) (void)kill(pid, SIGKILL);
    }
    (void)orvex_delete_file(machine_path(QEMU_PASST_PID).c_str());
}

namespace {

// State, CPU seconds and start time of one process from /proc/PID/stat; false when
// it is gone or a zombie.
bool process_stat(int pid, double& cpu, unsigned long long& started) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UNIQUE_FD fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p || p[1] != ' ' || p[2] == 'Z' || p[2] == 0) return false;
    // Fields from the state (3rd) on: utime and stime are the 14th and 15th, the
    // start time the 22nd.
    unsigned long long utime = 0, stime = 0;
    int field = 3;
    for (const char* q = p + 2; *q && field <= 22; field++) {
        if (field == 14) utime = strtoull(q, nullptr, 10);
        if (field == 15) stime = strtoull(q, nullptr, 10);
        if (field == 22) started = strtoull(q, nullptr, 10);
        q = strchr(q, ' ');
        if (!q) break;
        q++;
    }
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu = static_cast<double>(utime + stime) / tick;
    return true;
}

}  // namespace

void QEMU_VM::watch_network_helper() {
    if (!network_helper_wanted() || !online) return;
    // Once a pass: one read of the known helper's stat (its pid file and command
    // line are looked at only when it is not known yet).
    double cpu = 0;
    unsigned long long started = 0;
    if (helper_pid_ > 0 && process_stat(helper_pid_, cpu, started) && started == helper_started_) {
        helper_cpu_ = cpu;
        return;
    }
    helper_pid_ = 0;
    if (!helper_seen_) {
        int pid = network_helper_pid();
        if (pid > 0 && process_stat(pid, cpu, started)) {
            helper_pid_ = pid;
            helper_started_ = started;
            helper_cpu_ = cpu;
            helper_seen_ = true;
        }
        return;
    }
    if (!helper_gone_logged_) {
        vboxlog_msg("The guest's network helper (passt) has ended: the guest has no network "
                    "until the machine starts again.");
        helper_gone_logged_ = true;
    }
}

}  // namespace qemu
