// vmherd: runs one job of a volunteer-computing project inside a VirtualBox machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api.h"
#include "diagnostics.h"
#include "ending.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"
#include "vmherd.h"

int main(int argc, char** argv) {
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

    // Lives until the process ends: every way out goes through the runtime's exit.
    auto* vm = new vboxmanage::VBOX_VM(runtime);

    EXIT_DECISION d = vmherd_startup(argc, argv, *vm, runtime, state);
    if (d.kind == EXIT_DECISION::Kind::RETURN) {
        // The runtime's timer thread is still running; leaving through exit() would
        // destroy the globals it reads, so end without the exit handlers.
        fflush(nullptr);
        _exit(d.code);
    }
    if (d.ends()) return carry_out(d);
    d = vmherd_launch(*vm, runtime, state);
    if (d.ends()) return carry_out(d);

    static LOOP_STATE loop;
    loop_init(state, loop);
    do {
        d = loop_pass(*vm, runtime, state, loop);
    } while (!d.ends());
    return carry_out(d);
}
