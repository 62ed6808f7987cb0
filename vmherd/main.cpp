// SPDX-License-Identifier: Apache-2.0
// vmherd: runs one job of a volunteer-computing project inside a virtual machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "check_job.h"
#include "diagnostics.h"
#include "ending.h"
#include "error_numbers.h"
#include "exit_note.h"
#include "guard.h"
#include "hypervisor_choice.h"
#include "messages.h"
#include "options.h"
#include "usage.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"
#include "vmherd.h"
#include "vmherd_version.h"

namespace {

std::string own_program() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

GUARD_LINK guard;
TERMINAL_NOTE terminal;

// The guard's controller: the one whose identity words it was started with.
std::unique_ptr<MACHINE> make_guard_controller(VMHERD_RUNTIME& rt, bool qemu) {
    static SPAWN_RUNNER runner;
    if (!qemu) return std::make_unique<vboxmanage::VBOX_VM>(rt, runner);
    static qemu::SPAWN_LAUNCHER launcher;
    static qemu::UNIX_QMP_CONNECTOR connector;
    return std::make_unique<qemu::QEMU_VM>(rt, qemu::QEMU_SETTINGS(), runner, launcher, connector);
}

// Ends through the runtime; the guard first learns it is not a kill.
int end_with(const EXIT_DECISION& d) {
    guard.own_exit();
    terminal.say_exit(d);
    return carry_out(d);
}

// An argument close to one of ours is most likely a typo of it; the client's own
// arguments are far from them and stay ignored without a word.
void warn_about_typos(const std::vector<OPTION_TYPO>& typos) {
    for (const OPTION_TYPO& t : typos) {
        std::string line = "WARNING: Unknown option '" + t.argument +
                           "' is ignored; did you mean '" + t.nearest + "'?";
        vboxlog_msg("%s", line.c_str());
        terminal.say("vmherd: " + line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The guard's mode: before anything touches the slot (diagnostics, lock).
    if (argc >= 2 && !strcmp(argv[1], GUARD_ARGUMENT)) {
        bool qemu = false;
        for (int i = 2; i < argc; i++) qemu = qemu || !strcmp(argv[i], qemu::QEMU_GUARD_WORD);
        return guard_main(argc, argv, [qemu](VMHERD_RUNTIME& rt) {
            return make_guard_controller(rt, qemu);
        });
    }

    const COMMAND_LINE command_line = parse_command_line(argc, argv);
    // Before anything that opens the slot's files: these only answer and leave.
    const INFO_REQUEST& info = command_line.info;
    switch (info.kind) {
        case INFO_REQUEST::Kind::HELP:
            fputs(vmherd_usage().c_str(), stdout);
            return 0;
        case INFO_REQUEST::Kind::VERSION:
            fputs(vmherd_version_text().c_str(), stdout);
            return 0;
        case INFO_REQUEST::Kind::CHECK_JOB:
            return check_job_file(info.job_file, stdout);
        case INFO_REQUEST::Kind::NONE:
            break;
    }

    orvex_clock_from_env();
    // The diagnostics send standard error to "stderr.txt".
    terminal.capture();
    (void)orvex_init_diagnostics(0x227);

    ORVEX_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    if (int rc = orvex_init_options(&options)) {
        vboxlog_msg(msg::ERR_RUNTIME_INIT, rc);
        // The slot lock may be held and the timer thread may run: leave through
        // the runtime, which releases the one and does not wait for the other.
        orvex_exit(rc);
    }
    vboxlog_msg(msg::STARTING, VMHERD_VERSION_MAJOR, VMHERD_VERSION_MINOR, VMHERD_VERSION_RELEASE);
    orvex_set_exit_file_hook(remove_ending_record);
    terminal.set_standalone(orvex_is_standalone() != 0);
    warn_about_typos(command_line.typos);

    static ORVEX_RUNTIME_CALLS runtime;
    static VMHERD_STATE state;
    runtime.parse_init_data_file();
    runtime.get_init_data(state.aid);
    state.options = command_line.options;
    state.machine_starting = [](MACHINE& machine) {
        int rc = guard.start(own_program(), machine);
        if (rc) {
            vboxlog_msg(msg::WARN_CANNOT_START_GUARD, strerror(rc));
        } else {
            vboxlog_msg(msg::STARTED_GUARD_PID, static_cast<int>(guard.pid()));
        }
    };

    // Lives until the process ends: every way out goes through the runtime's exit.
    static SPAWN_RUNNER runner;
    MACHINE* vm = nullptr;
    {
        HYPERVISOR hypervisor = HYPERVISOR::VBOXMANAGE;
        qemu::QEMU_SETTINGS settings;
        if (!choose_hypervisor(command_line.hypervisor, job_file_hypervisor(), hypervisor,
                               settings)) {
            return end_with(EXIT_DECISION::finish(ERR_INVALID_PARAM));
        }
        if (hypervisor == HYPERVISOR::QEMU) {
            static qemu::SPAWN_LAUNCHER launcher;
            static qemu::UNIX_QMP_CONNECTOR connector;
            vm = new qemu::QEMU_VM(runtime, settings, runner, launcher, connector);
        } else {
            vm = new vboxmanage::VBOX_VM(runtime, runner);
        }
    }

    EXIT_DECISION d = vmherd_startup(*vm, runtime, state);
    if (d.kind == EXIT_DECISION::Kind::RETURN) {
        // The runtime's timer thread is still running; leaving through exit() would
        // destroy the globals it reads, so end without the exit handlers.
        terminal.say_exit(d);
        fflush(nullptr);
        _exit(d.code);
    }
    if (d.ends()) return end_with(d);
    d = vmherd_launch(*vm, runtime, state);
    if (d.ends()) return end_with(d);

    static LOOP_STATE loop;
    loop_init(state, loop);
    do {
        d = loop_pass(*vm, runtime, state, loop);
    } while (!d.ends());
    return end_with(d);
}
