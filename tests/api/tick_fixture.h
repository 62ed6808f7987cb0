// SPDX-License-Identifier: Apache-2.0
// A runtime in the state start-up leaves it in, with channels in plain memory
// and no timer thread: tests drive the timer's ticks themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/runtime_fixture.h"
#include "runtime.h"
#include "util.h"

class TickTest : public ::testing::Test {
protected:
    SlotDir slot;
    ORVEX_MANUAL_CLOCK clock;
    SHM_CHANNELS* shm = static_cast<SHM_CHANNELS*>(calloc(1, sizeof(SHM_CHANNELS)));
    APP_CLIENT_SHM holder;

    void SetUp() override {
        orvex_set_clock(&clock);
        orvex_rt::reset();
        holder.shm = shm;
        orvex_rt::app_client_shm = &holder;
        orvex_rt::options.check_heartbeat = 1;
        orvex_rt::options.handle_process_control = 1;
        orvex_rt::heartbeat_giveup_count = HEARTBEAT_GIVEUP_COUNT;
        orvex_rt::time_until_checkpoint = 300;
        orvex_rt::fraction_done = -1;
    }
    void TearDown() override {
        orvex_rt::reset();
        orvex_set_clock(nullptr);
        free(shm);
    }

    // Ticks that must not end the timer thread.
    void ticks(int n) {
        for (int i = 0; i < n; i++) {
            orvex_rt::TICK_RESULT r = orvex_rt::timer_tick();
            ASSERT_FALSE(r.exit_thread) << "tick " << orvex_rt::interrupt_count;
        }
    }
    // Ticks up to the next whole second.
    void to_next_second() { ticks(TIMER_HZ - orvex_rt::interrupt_count % TIMER_HZ); }

    static std::string take(MSG_CHANNEL& ch) {
        char buf[1024];
        return ch.get_msg(buf) ? std::string(buf) : std::string();
    }
};

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}
