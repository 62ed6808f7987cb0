// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api/tick_fixture.h"
#include "diagnostics.h"
#include "error_numbers.h"

using namespace orvex_rt;

namespace {

// Drives the runtime's timer by hand and checks how it reacts to heartbeats, control messages,
// checkpoints and status reports. A test puts a message into a shared channel or sets a runtime
// global, runs a number of ticks and then reads the flags or the reply channel. Ten ticks make one
// second, and much of the work happens on whole seconds only, so many tests stop one tick short
// before running the deciding one. The helper that runs ticks fails if a tick asks the thread to
// exit, so exits are checked on a directly returned result.
TEST_F(TickTest, SilentClientIsDeadAfterThirtySeconds) {
    StderrCapture err;
    ticks(309);
    EXPECT_EQ(orvex_status.no_heartbeat, 0);
    ticks(1);
    EXPECT_EQ(orvex_status.no_heartbeat, 1);
    std::string text = err.text();
    EXPECT_EQ(count_of(text, "): No heartbeat from client for 30 sec - exiting\n"), 1) << text;
    EXPECT_EQ(count_of(text, "): timer handler: client dead, exiting\n"), 1) << text;
    // Without acting on it itself the runtime says so again every second.
    ticks(10);
    // The captured text is cumulative: one line from tick 310 and one from tick 320.
    EXPECT_EQ(count_of(err.text(), "timer handler: client dead, exiting"), 2);
}

TEST_F(TickTest, HeartbeatRenewsTheDeadline) {
    StderrCapture err;
    ticks(200);
    ASSERT_TRUE(shm->heartbeat.send_msg("<heartbeat/>"));
    // The message is read on the first of these ticks, number 201, so this run ends at tick 509
    // and the deadline falls on the whole second at tick 510.
    ticks(309);
    EXPECT_EQ(orvex_status.no_heartbeat, 0) << "dead 30 s after the heartbeat at tick 201";
    ticks(1);
    EXPECT_EQ(orvex_status.no_heartbeat, 1);
}

TEST_F(TickTest, ClientPidIsWatchedInsteadOfHeartbeats) {
    StderrCapture err;
    aid.client_pid = getpid();
    // Far beyond the 310 ticks that would end a silent client, so only the watched pid can keep
    // the flag at 0.
    ticks(1000);
    EXPECT_EQ(orvex_status.no_heartbeat, 0) << "a live client never dies for silence";

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child must be reaped, because an exited process that nobody has waited for still holds
    // its pid and would look alive.
    waitpid(gone, nullptr, 0);
    aid.client_pid = gone;
    // The count stood at 1000, so these ticks end at 1099 and the next one, 1100, is the next
    // ten-second probe.
    ticks(99);
    EXPECT_EQ(orvex_status.no_heartbeat, 0) << "the process is probed every 10 s only";
    ticks(1);
    EXPECT_EQ(orvex_status.no_heartbeat, 1);
    EXPECT_NE(err.text().find("): ORVEX client no longer exists - exiting\n"), std::string::npos);
}

TEST_F(TickTest, ChecksNothingWithoutCheckHeartbeat) {
    options.check_heartbeat = 0;
    ASSERT_TRUE(shm->heartbeat.send_msg("<heartbeat/>"));
    // Longer than the 310 ticks after which silence would otherwise count as death.
    ticks(400);
    EXPECT_EQ(orvex_status.no_heartbeat, 0);
    EXPECT_TRUE(shm->heartbeat.has_msg()) << "the heartbeat channel is not even read";
}

TEST_F(TickTest, HeartbeatMessageValues) {
    struct Case {
        const char* msg;
        double wss, max_wss;
        int net;
    } cases[] = {
        {"<heartbeat/><wss>1.5e6</wss><max_wss>2e9</max_wss>", 1.5e6, 2e9, 0},
        {"<heartbeat/><wss></wss>", -1, -1, 0},           // no number: ignored
        {"<wss>abc</wss>", -1, -1, 0},
        {"<wss>nan</wss><max_wss>inf</max_wss>", -1, -1, 0},
        {"<wss>1e999</wss>", -1, -1, 0},                  // overflows to infinity
        {"<max_wss>42</max_wss>", -1, 42, 0},
        {"<heartbeat/><suspend_network/>", -1, -1, 1},
        {"<heartbeat/><suspend_network />", -1, -1, 1},
        {"<suspend_network>1</suspend_network>", -1, -1, 1},
        {"<suspend_network>0</suspend_network>", -1, -1, 0},
        {"<heartbeat/>", -1, -1, 0},                      // absent element clears it
    };
    for (const auto& c : cases) {
        // The start values make a change visible: -1 remains where the message held no usable
        // number, while the network flag starts at 1 so that a 0 proves the message cleared it.
        orvex_status.working_set_size = -1;
        orvex_status.max_working_set_size = -1;
        orvex_status.network_suspended = 1;
        ASSERT_TRUE(shm->heartbeat.send_msg(c.msg));
        // One tick per case is enough, since heartbeat messages are read on each tick and not just
        // on whole seconds.
        ticks(1);
        EXPECT_EQ(orvex_status.working_set_size, c.wss) << c.msg;
        EXPECT_EQ(orvex_status.max_working_set_size, c.max_wss) << c.msg;
        EXPECT_EQ(orvex_status.network_suspended, c.net) << c.msg;
    }
}

TEST_F(TickTest, ControlMessagesSetFlags) {
    struct Case {
        // Sent one after another with a tick between them; the expected flags are those left after
        // the last one.
        std::vector<const char*> msgs;
        int suspended, quit, abort, reread;
    } cases[] = {
        {{"<suspend/>"}, 1, 0, 0, 0},
        {{"<suspend/>", "<resume/>"}, 0, 0, 0, 0},
        {{"<suspend/><resume/>"}, 0, 0, 0, 0},
        {{"<resume/><suspend/>"}, 0, 0, 0, 0},  // tested in a fixed order, not text order
        {{"<quit/>"}, 0, 1, 0, 0},
        {{"<abort/>"}, 0, 0, 1, 0},
        {{"<reread_app_info/>"}, 0, 0, 0, 1},
        {{"<quit/>", "<suspend/>"}, 1, 1, 0, 0},
        {{"garbage <quit"}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Flags add up across messages, as in the quit and suspend case, so each case needs a
        // clean runtime. The reset also drops the channels and options, which the set-up then
        // installs again.
        orvex_rt::reset();
        SetUp();
        for (const char* m : c.msgs) {
            ASSERT_TRUE(shm->process_control_request.send_msg(m));
            ticks(1);
            // The channel holds one message at a time, so it must be empty before the next send.
            // Even a message that matches nothing is consumed.
            EXPECT_FALSE(shm->process_control_request.has_msg());
        }
        std::string what = c.msgs.back();
        EXPECT_EQ(orvex_status.suspended, c.suspended) << what;
        EXPECT_EQ(orvex_status.quit_request, c.quit) << what;
        EXPECT_EQ(orvex_status.abort_request, c.abort) << what;
        EXPECT_EQ(orvex_status.reread_init_data_file, c.reread) << what;
    }
}

TEST_F(TickTest, ControlMessagesIgnoredWithoutProcessControl) {
    options.handle_process_control = 0;
    ASSERT_TRUE(shm->process_control_request.send_msg("<quit/>"));
    ticks(5);
    EXPECT_EQ(orvex_status.quit_request, 0);
    // The message is left in the channel unread, not read and discarded.
    EXPECT_TRUE(shm->process_control_request.has_msg());
}

TEST_F(TickTest, DirectActionEndsTheThreadOnQuitAndAbort) {
    StderrCapture err;
    options.direct_process_action = 1;
    // Called directly instead of through a channel, because the result that ends the thread would
    // fail the tick helper.
    TICK_RESULT r = handle_process_control_msg("<quit/>");
    EXPECT_TRUE(r.exit_thread);
    EXPECT_EQ(r.status, 0);

    // A quit request that stays set is acted on with later messages too, so it is cleared to let
    // the next result come from the abort alone.
    orvex_status.quit_request = 0;
    r = handle_process_control_msg("<abort/>");
    EXPECT_TRUE(r.exit_thread);
    EXPECT_EQ(r.status, 194);
    EXPECT_TRUE(diagnostics_aborted_via_gui());
    EXPECT_NE(err.text().find("Crashed executable name: "), std::string::npos);
}

TEST_F(TickTest, DirectActionWaitsForTheCriticalSection) {
    options.direct_process_action = 1;
    in_critical_section = 1;
    // Inside the section the request is recorded, but the thread goes on.
    EXPECT_FALSE(handle_process_control_msg("<quit/>").exit_thread);
    EXPECT_EQ(orvex_status.quit_request, 1);
    EXPECT_FALSE(handle_process_control_msg("<suspend/>").exit_thread);
    EXPECT_TRUE(suspend_request);
    EXPECT_EQ(orvex_status.suspended, 0) << "deferred until the section ends";
    (void)handle_process_control_msg("<resume/>");
    // A resume cancels a suspend that is still waiting, so nothing is left to carry out when the
    // section ends.
    EXPECT_FALSE(suspend_request);

    in_critical_section = 0;
    // The request, once set, is acted on with any later message.
    TICK_RESULT r = handle_process_control_msg("<reread_app_info/>");
    // The reread message does not ask for an exit; the quit recorded inside the section does.
    EXPECT_TRUE(r.exit_thread);
    EXPECT_EQ(r.status, 0);
}

TEST_F(TickTest, DirectActionEndsTheThreadForADeadClient) {
    StderrCapture err;
    options.direct_process_action = 1;
    in_critical_section = 1;
    ticks(310);
    EXPECT_EQ(orvex_status.no_heartbeat, 1) << "inside a critical section only the flag";
    in_critical_section = 0;
    // The dead client is looked at again on the next whole second, tick 320. These nine ticks lead
    // up to it, and the tenth is called directly because it ends the thread.
    ticks(9);
    TICK_RESULT r = timer_tick();
    EXPECT_TRUE(r.exit_thread);
    EXPECT_EQ(r.status, 0);
}

TEST_F(TickTest, CheckpointCountdown) {
    // Counted in seconds, so it reaches zero on tick 30.
    time_until_checkpoint = 3;
    ticks(29);
    EXPECT_EQ(orvex_time_to_checkpoint(), 0);
    ticks(1);
    EXPECT_EQ(orvex_time_to_checkpoint(), 1);
    EXPECT_EQ(orvex_time_to_checkpoint(), 1);
    EXPECT_EQ(in_critical_section, 2) << "each call opens a section";
    ticks(50);
    EXPECT_EQ(time_until_checkpoint, 0) << "the countdown stands while ready";

    aid.checkpoint_period = 60.9;
    aid.wu_cpu_time = 1000;
    app_min_checkpoint_period = 120;
    // Closes one of the two open sections and restarts the countdown with the larger of the
    // minimum, 120, and the truncated period, 60.
    EXPECT_EQ(orvex_checkpoint_completed(), 0);
    EXPECT_EQ(time_until_checkpoint, 120);
    EXPECT_EQ(in_critical_section, 1);
    EXPECT_GE(last_checkpoint_cpu_time, 1000);
    EXPECT_EQ(last_wu_cpu_time, last_checkpoint_cpu_time);
    EXPECT_EQ(orvex_time_to_checkpoint(), 0);
    // Ticks 81 to 90 contain a single whole second, so the countdown drops by one.
    ticks(10);
    EXPECT_EQ(time_until_checkpoint, 119);
}

// The period is cut to whole seconds and compared with the minimum. When neither gives a positive
// number, as with 0.5, NaN or -5, the result is 300; a period too large for an int is held at
// INT_MAX.
TEST(CheckpointCountdown, LargerOfMinimumAndPeriod) {
    struct Case {
        double period;
        int minimum;
        int expect;
    } cases[] = {
        {0, 0, 300},
        {60.9, 120, 120},
        {60.9, 0, 60},
        {0.5, 0, 300},
        {1e30, 0, INT_MAX},
        {std::numeric_limits<double>::quiet_NaN(), 0, 300},
        {-5, 0, 300},
    };
    for (const auto& c : cases) {
        app_min_checkpoint_period = c.minimum;
        EXPECT_EQ(checkpoint_countdown(c.period), c.expect) << c.period << " " << c.minimum;
    }
    // This test has no fixture to reset the runtime, so it puts the global back itself.
    app_min_checkpoint_period = 0;
}

TEST_F(TickTest, TimerStatusMessagesOncePerSecond) {
    options.send_status_msgs = 1;
    initial_wu_cpu_time = 100;
    last_checkpoint_cpu_time = 12.5;
    ticks(9);
    EXPECT_FALSE(shm->app_status.has_msg());
    ticks(1);
    std::string msg = take(shm->app_status);
    EXPECT_NE(msg.find("<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>\n"),
              std::string::npos) << msg;
    EXPECT_EQ(msg.find("fraction_done"), std::string::npos) << "unknown progress is not sent";
    // The report begins with this tag, so the number starts right behind it.
    double cpu = atof(msg.c_str() + strlen("<current_cpu_time>"));
    EXPECT_GE(cpu, 100);
    // The message carries only seven significant digits, hence a relative tolerance instead of
    // equality.
    EXPECT_NEAR(last_wu_cpu_time, cpu, cpu * 1e-5);

    fraction_done = 0.5;
    aid.fraction_done_start = 0.2;
    aid.fraction_done_end = 0.6;
    // The task's own progress is mapped into the range given by start and end: 0.2 + 0.5 * (0.6 -
    // 0.2) = 0.4.
    ticks(10);
    msg = take(shm->app_status);
    EXPECT_NE(msg.find("<fraction_done>4.000000e-01</fraction_done>\n"), std::string::npos) << msg;

    ASSERT_TRUE(shm->app_status.send_msg("old"));
    ticks(10);
    EXPECT_EQ(take(shm->app_status), "old") << "a full channel drops the report";

    orvex_status.suspended = 1;
    // Two whole seconds pass without a report, as a suspended task sends none.
    ticks(20);
    EXPECT_FALSE(shm->app_status.has_msg());
}

TEST_F(TickTest, FinishingSendsOneLastReportThenIdles) {
    options.send_status_msgs = 1;
    ticks(3);
    finishing = true;
    // Tick 4 is not a whole second, so this report is sent because of the finishing flag alone.
    ticks(1);
    EXPECT_TRUE(orvex_disable_timer_thread);
    EXPECT_NE(take(shm->app_status).find("<current_cpu_time>"), std::string::npos);
    ticks(30);
    // Neither the finishing tick nor the idle ones after it are counted.
    EXPECT_EQ(interrupt_count, 3);
    EXPECT_FALSE(shm->app_status.has_msg());
}

TEST_F(TickTest, AppStatusReportFromTheWorkingThread) {
    EXPECT_EQ(orvex_report_app_status_aux(1.5, 1, 0.25, 4321, 2048, 0), 0);
    // The last argument, bytes received, is zero and its element is therefore left out.
    EXPECT_EQ(take(shm->app_status),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n"
              "<other_pid>4321</other_pid>\n"
              "<bytes_sent>2048.000000</bytes_sent>\n");
    EXPECT_EQ(orvex_report_app_status(2, 1, 0.5), 0);
    EXPECT_EQ(orvex_report_app_status(3, 1, 0.5), ERR_WRITE) << "previous report not yet taken";
    EXPECT_NE(take(shm->app_status).find("<current_cpu_time>2.000000e+00"), std::string::npos);

    EXPECT_EQ(orvex_report_app_status_aux(1, 1, 0.1, 0, 0, std::nan("")), 0);
    EXPECT_NE(take(shm->app_status).find("<bytes_received>nan</bytes_received>"),
              std::string::npos) << "NaN counts as non-zero";

    standalone = true;
    // Standalone, the call succeeds without writing anything, since there is no client to read it.
    EXPECT_EQ(orvex_report_app_status(1, 1, 0.5), 0);
    EXPECT_FALSE(shm->app_status.has_msg());
}

TEST_F(TickTest, GarbageOnEveryChannelIsHarmless) {
    options.direct_process_action = 0;
    // Without this the trickle-down channel would not be read and its message would stay.
    handle_trickle_downs = true;
    for (MSG_CHANNEL* ch : {&shm->heartbeat, &shm->process_control_request, &shm->trickle_down}) {
        // Fills the whole buffer and leaves no terminating null, so reading has to stop at the
        // buffer's size.
        memset(ch->buf, '<', sizeof(ch->buf));
    }
    ticks(1);
    EXPECT_FALSE(shm->heartbeat.has_msg());
    EXPECT_FALSE(shm->process_control_request.has_msg());
    EXPECT_FALSE(shm->trickle_down.has_msg());
    EXPECT_EQ(orvex_status.quit_request, 0);
}

}  // namespace
