// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "client/script.h"
#include "sim/test_client_util.h"

using namespace clientsim;

// Checks the scenario language, in which timed steps such as "5 suspend" say what is done to a
// task and when. parse_step reads a single step, parse_script reads a text whose step lines begin
// with "at", and read_script_file does the same from disk; they return false and fill err on
// failure. StepCase lists the fields expected from one step. Those that an action does not use
// keep their defaults: value 0, channel process_control_request and empty text.
struct StepCase {
    const char* text;
    Action action;
    double at;
    double value;
    Channel channel;
    const char* arg;
};

TEST(ClientScript, ParsesEachAction) {
    // In the trickle_down row the parser receives a backslash followed by an n and has to turn the
    // pair into a real line break. The max_wss row shows that exponents are accepted.
    const StepCase cases[] = {
        {"5 suspend", Action::suspend, 5, 0, Channel::process_control_request, ""},
        {"9 resume", Action::resume, 9, 0, Channel::process_control_request, ""},
        {"1.5 quit", Action::quit, 1.5, 0, Channel::process_control_request, ""},
        {"0 abort", Action::abort, 0, 0, Channel::process_control_request, ""},
        {"3 reread", Action::reread, 3, 0, Channel::process_control_request, ""},
        {"3 reread new_init.xml", Action::reread, 3, 0, Channel::process_control_request,
         "new_init.xml"},
        {"4 network suspend", Action::network_suspend, 4, 0, Channel::process_control_request, ""},
        {"4 network resume", Action::network_resume, 4, 0, Channel::process_control_request, ""},
        {"2 heartbeat off", Action::heartbeat_off, 2, 0, Channel::process_control_request, ""},
        {"2 heartbeat on", Action::heartbeat_on, 2, 0, Channel::process_control_request, ""},
        {"6 wss 1048576", Action::wss, 6, 1048576, Channel::process_control_request, ""},
        {"6 max_wss 2e9", Action::max_wss, 6, 2e9, Channel::process_control_request, ""},
        {"7 send heartbeat <wss>abc", Action::send, 7, 0, Channel::heartbeat, "<wss>abc"},
        {"7 send process_control_request <suspend/><resume/>", Action::send, 7, 0,
         Channel::process_control_request, "<suspend/><resume/>"},
        {"7 send trickle_down a\\nb", Action::send, 7, 0, Channel::trickle_down, "a\nb"},
        {"8 hold app_status", Action::hold, 8, 0, Channel::app_status, ""},
        {"8 release trickle_up", Action::release, 8, 0, Channel::trickle_up, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new step for each row, so that unused fields are compared with their defaults and not
        // with leftovers of the row before.
        ScriptStep s;
        std::string err;
        ASSERT_TRUE(parse_step(c.text, s, err)) << err;
        EXPECT_EQ(s.action, c.action);
        EXPECT_DOUBLE_EQ(s.at, c.at);
        EXPECT_DOUBLE_EQ(s.value, c.value);
        EXPECT_EQ(s.channel, c.channel);
        EXPECT_EQ(s.text, c.arg);
    }
}

TEST(ClientScript, RejectsBadSteps) {
    const char* bad[] = {
        "",                       // nothing
        "soon suspend",           // no time
        "-1 suspend",             // negative time
        "5",                      // no action
        "5 explode",              // unknown action
        "5 suspend now",          // stray argument
        "5 network off",          // wrong word
        "5 heartbeat",            // missing on/off
        "5 wss",                  // missing number
        "5 wss lots",             // not a number
        "5 send nowhere <x/>",    // unknown channel
        "5 send heartbeat",       // no text
        "5 hold",                 // no channel
        "nan suspend",            // not finite
    };
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        ScriptStep s;
        std::string err;
        EXPECT_FALSE(parse_step(b, s, err));
        // A refusal must come with a reason, since the return value alone does not say what was
        // wrong.
        EXPECT_FALSE(err.empty());
    }
}

TEST(ClientScript, ControlTextsAreTheClientVocabulary) {
    EXPECT_EQ(control_text(Action::suspend), "<suspend/>");
    EXPECT_EQ(control_text(Action::resume), "<resume/>");
    EXPECT_EQ(control_text(Action::quit), "<quit/>");
    EXPECT_EQ(control_text(Action::abort), "<abort/>");
    EXPECT_EQ(control_text(Action::reread), "<reread_app_info/>");
    // Not a control message, so there is no text for it; the working set size is one of the
    // figures carried by the heartbeat message.
    EXPECT_EQ(control_text(Action::wss), "");
}

TEST(ClientScript, FileSkipsCommentsAndNamesTheBadLine) {
    std::vector<ScriptStep> steps;
    std::string err;
    // Comment lines, blank lines, leading spaces and a carriage return before the line break are
    // all accepted, and only the two steps come out.
    ASSERT_TRUE(parse_script("# a scenario\n\n  at 5 suspend\nat 9 resume\r\n", steps, err)) << err;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].action, Action::suspend);
    EXPECT_EQ(steps[1].action, Action::resume);

    steps.clear();
    EXPECT_FALSE(parse_script("at 5 suspend\n5 resume\n", steps, err));
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_FALSE(parse_script("at 1 quit\nat 2 fly\n", steps, err));
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    // The message gives the offending word as well as the line it stands on.
    EXPECT_NE(err.find("fly"), std::string::npos) << err;
}

TEST(ClientScript, ReadsAScriptFile) {
    clientsim_test::TempDir dir;
    clientsim_test::spit(dir / "s.txt", "at 2 quit\n");
    std::vector<ScriptStep> steps;
    std::string err;
    ASSERT_TRUE(read_script_file(dir / "s.txt", steps, err)) << err;
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].action, Action::quit);
    EXPECT_FALSE(read_script_file(dir / "missing.txt", steps, err));
    // The path has to appear in the error, so that a mistyped file name can be recognised.
    EXPECT_NE(err.find("missing.txt"), std::string::npos);
}

TEST(ClientScript, DescribeRoundTrips) {
    const char* texts[] = {"5 suspend", "1 network suspend", "2 wss 1024", "3 hold app_status",
                           "4 send heartbeat <heartbeat/>", "6 reread f.xml"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        ScriptStep a, b;
        std::string err;
        ASSERT_TRUE(parse_step(t, a, err));
        // describe leaves out the time, so a "0 " in front makes a full step again: "5 suspend" is
        // described without its 5 and parsed back as a suspend at 0. For this reason the two times
        // are not compared below.
        ASSERT_TRUE(parse_step("0 " + describe(a), b, err)) << describe(a);
        EXPECT_EQ(a.action, b.action);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.channel, b.channel);
        EXPECT_DOUBLE_EQ(a.value, b.value);
    }
}
