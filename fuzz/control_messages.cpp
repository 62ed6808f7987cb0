// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes on the channels the client writes (heartbeat, control
// requests, trickle-down), handled by the timer thread's ticks.
//
// Input: byte 0 selects options, byte 1 the tick count, byte 2 how many raw
// bytes (x5, up to the whole 1024) go straight into each of the three
// incoming channels (flag byte included, no terminator needed); the rest is a
// stream of messages (channel byte, length byte, text) sent between ticks.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "runtime.h"
#include "util.h"

namespace {

SHM_CHANNELS* shm;
APP_CLIENT_SHM holder;
char slot_dir[64];

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    snprintf(slot_dir, sizeof(slot_dir), "/tmp/orvex_fuzz_ctl_XXXXXX");
    if (!mkdtemp(slot_dir)) abort();
    std::string dir = slot_dir;
    FILE* f = fopen((dir + "/orvex_ufs_good.dat").c_str(), "w");
    fputs("<status>0x10</status>\n", f);
    fclose(f);
    f = fopen((dir + "/orvex_ufs_bad.dat").c_str(), "w");
    fputs("<status>\n", f);
    fclose(f);
    static ORVEX_MANUAL_CLOCK clock;
    orvex_set_clock(&clock);
    shm = static_cast<SHM_CHANNELS*>(calloc(1, sizeof(SHM_CHANNELS)));
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_bool(int v) { return v == 0 || v == 1; }

// The upload status files are read from the current directory; the fuzzer's
// own relative paths need the original one back after each input.
struct InSlot {
    int back = open(".", O_RDONLY | O_DIRECTORY);
    InSlot() {
        if (chdir(slot_dir) != 0) abort();
    }
    ~InSlot() {
        if (fchdir(back) != 0) abort();
        close(back);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    if (size < 3) return 0;
    InSlot in_slot;
    orvex_rt::reset();
    memset(shm, 0, sizeof(SHM_CHANNELS));
    holder.shm = shm;
    orvex_rt::app_client_shm = &holder;

    uint8_t opt = data[0];
    orvex_rt::options.check_heartbeat = opt & 1;
    orvex_rt::options.handle_process_control = (opt >> 1) & 1;
    orvex_rt::options.direct_process_action = (opt >> 2) & 1;
    orvex_rt::options.send_status_msgs = (opt >> 3) & 1;
    orvex_rt::handle_trickle_downs = (opt >> 4) & 1;
    orvex_rt::in_critical_section = (opt >> 5) & 1;
    orvex_rt::heartbeat_giveup_count = (opt >> 6) ? 300 : 5;
    orvex_rt::time_until_checkpoint = 1;
    int nticks = data[1] % 64;
    size_t fill = data[2] * 5u;
    data += 3;
    size -= 3;

    MSG_CHANNEL* incoming[3] = {&shm->heartbeat, &shm->process_control_request, &shm->trickle_down};
    for (MSG_CHANNEL* ch : incoming) {
        size_t n = fill < sizeof(ch->buf) ? fill : sizeof(ch->buf);
        if (n > size) n = size;
        memcpy(ch->buf, data, n);
        data += n;
        size -= n;
    }

    char text[MSG_CHANNEL_SIZE];
    for (int i = 0; i < nticks; i++) {
        if (size >= 2) {
            MSG_CHANNEL* ch = incoming[data[0] % 3];
            size_t n = data[1];
            data += 2;
            size -= 2;
            if (n > size) n = size;
            memcpy(text, data, n);
            text[n] = 0;
            data += n;
            size -= n;
            (void)ch->send_msg(text);
        }
        orvex_rt::TICK_RESULT r = orvex_rt::timer_tick();
        check(r.status == 0 || r.status == 194);
        if (r.exit_thread) {
            check(orvex_rt::options.direct_process_action);
            break;
        }
    }

    check(is_bool(orvex_status.suspended) && is_bool(orvex_status.quit_request) &&
          is_bool(orvex_status.abort_request) && is_bool(orvex_status.no_heartbeat) &&
          is_bool(orvex_status.reread_init_data_file) && is_bool(orvex_status.network_suspended));
    check(std::isfinite(orvex_status.working_set_size.load()));
    check(std::isfinite(orvex_status.max_working_set_size.load()));
    for (MSG_CHANNEL* out : {&shm->app_status, &shm->trickle_up, &shm->graphics_reply}) {
        if (out->get_msg(text)) check(strlen(text) <= 1022);
    }
    {
        std::lock_guard<std::mutex> g(orvex_rt::upload_mutex);
        for (const UPLOAD_FILE_STATUS& u : orvex_rt::upload_file_status) {
            check(u.name == "good.dat" && u.status == 16);
        }
    }
    return 0;
}
