// vmherd: runs one job of a volunteer-computing project inside a VirtualBox machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api.h"
#include "diagnostics.h"
#include "ending.h"
#include "guard.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"
#include "vmherd.h"

namespace {

std::string own_program() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

GUARD_LINK guard;

// Ends through the runtime; the guard first learns it is not a kill.
int end_with(const EXIT_DECISION& d) {
    guard.own_exit();
    return carry_out(d);
}

}  // namespace

int main(int argc, char** argv) {
    // The guard's mode: before anything touches the slot (diagnostics, lock).
    if (argc >= 2 && !strcmp(argv[1], GUARD_ARGUMENT)) {
        return guard_main(argc, argv, [](VMHERD_RUNTIME& rt) -> std::unique_ptr<VBOX_BASE> {
            return std::make_unique<vboxmanage::VBOX_VM>(rt);
        });
    }

    orvex_clock_from_env();
    (void)orvex_init_diagnostics(0x227);

    ORVEX_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    if (int rc = orvex_init_options(&options)) {
        vboxlog_msg("ERROR: Cannot initialize the client runtime (%d).", rc);
        // The slot lock may be held and the timer thread may run: leave through
        // the runtime, which releases the one and does not wait for the other.
        orvex_exit(rc);
    }
    vboxlog_msg("vmherd (%d.%d.%d): starting", 7, 7, 26187);
    orvex_set_exit_file_hook(remove_ending_record);

    static ORVEX_RUNTIME_CALLS runtime;
    static VMHERD_STATE state;
    runtime.parse_init_data_file();
    runtime.get_init_data(state.aid);
    state.machine_started = [](VBOX_BASE& machine) {
        int rc = guard.start(own_program(), machine);
        if (rc) {
            vboxlog_msg("WARNING: Cannot start the VM's guard (%s).", strerror(rc));
        } else {
            vboxlog_msg("Started the VM's guard. (PID = '%d')", static_cast<int>(guard.pid()));
        }
    };

    // Lives until the process ends: every way out goes through the runtime's exit.
    auto* vm = new vboxmanage::VBOX_VM(runtime);

    EXIT_DECISION d = vmherd_startup(argc, argv, *vm, runtime, state);
    if (d.kind == EXIT_DECISION::Kind::RETURN) {
        // The runtime's timer thread is still running; leaving through exit() would
        // destroy the globals it reads, so end without the exit handlers.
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
