// SPDX-License-Identifier: Apache-2.0
// CPU cap, network cable and bandwidth, and the machine's network counters.
#include <string>

#include "messages.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

using std::string;

namespace vboxmanage {

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    string output;
    // The machine is running here: VirtualBox refuses modifyvm on a locked (running)
    // machine, while controlvm changes the link state of the live adapter.
    Command c = vbm_command("controlvm", vm_master_name);
    c.arg("setlinkstate1").arg(enabled ? "on" : "off");
    c.trailing_blank();
    if (enabled) {
        vboxlog_msg(msg::NETWORK_ON);
        return vbm_popen(c, output, "enable network", true, true, timeouts.command, true);
    }
    vboxlog_msg(msg::NETWORK_OFF);
    return vbm_popen(c, output, "disable network", true, true, timeouts.command, true);
}

int VBOX_VM::set_cpu_usage(int percent) {
    vboxlog_msg(msg::SETTING_CPU_THROTTLE, percent);
    string output;
    Command c = vbm_command("controlvm", vm_master_name);
    c.arg("cpuexecutioncap").arg(std::to_string(percent));
    c.trailing_blank();
    return vbm_popen(c, output, "CPU throttle", true, true, timeouts.command, true);
}

MACHINE_RESULT VBOX_VM::set_network_usage(int kilobytes) {
    return result_of(network_throttle(kilobytes));
}

int VBOX_VM::network_throttle(int kilobytes) {
    if (kilobytes) {
        vboxlog_msg(msg::SETTING_NETWORK_THROTTLE, kilobytes);
    } else {
        vboxlog_msg(msg::SETTING_NETWORK_UNTHROTTLED);
    }
    string output;
    Command c = vbm_command();
    if (is_virtualbox_version_newer(4, 2, 0)) {
        c.arg("bandwidthctl").value(vm_master_name).arg("set").value(vm_master_name + "_net").arg("--limit");
        if (kilobytes) {
            c.arg(std::to_string(kilobytes) + "K").trailing_blank();
            return vbm_popen(c, output, "network throttle (set)", true, true, timeouts.command, true);
        }
        c.arg("1024G").trailing_blank();
        return vbm_popen(c, output, "network throttle (set default value)", true, true, timeouts.command, true);
    }
    // Old versions have no bandwidth groups; this form has no live equivalent, so on a
    // running machine VirtualBox may refuse it as locked.
    c.arg("modifyvm").value(vm_master_name).arg("--nicspeed1").arg(std::to_string(kilobytes));
    c.trailing_blank();
    return vbm_popen(c, output, "network throttle", true, true, timeouts.command, true);
}

int VBOX_VM::network_bytes(const char* pattern, const char* label, double& bytes) {
    string output;
    Command c = vbm_command("debugvm", vm_master_name);
    c.arg("statistics").arg("--pattern").value(pattern);
    c.trailing_blank();
    int rc = vbm_popen(c, output, label, true, true, timeouts.command, true);
    if (rc) return rc;
    bytes = vboxoutput::statistics_sum(output);
    return 0;
}

MACHINE_RESULT VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return result_of(network_bytes("/Devices/*/TransmitBytes", "get bytes sent", bytes));
}

MACHINE_RESULT VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return result_of(network_bytes("/Devices/*/ReceiveBytes", "get bytes received", bytes));
}

}  // namespace vboxmanage
