// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>

#include "client/events.h"
#include "client/messages.h"
#include "sim/test_client_util.h"

using namespace clientsim;

// Checks the event record with its JSON log, and the texts exchanged with a task. An Event holds
// named fields of text, numbers or flags, and to_json writes them on one line after the time, run
// and type. parse_elements splits a message from a task into tags, and add_elements stores those
// as event fields. compose_heartbeat works the other way and builds a message from a
// HeartbeatState.
TEST(ClientEvents, JsonLineHasEveryFieldTyped) {
    Event e;
    e.t = 1.25;
    e.run = 2;
    e.type = "status";
    e.set("raw", "a \"q\" \\ b\n\tc\x01");
    e.set("n", 3.5).set("i", 42LL).set("b", true);
    EXPECT_EQ(e.to_json(),
              "{\"t\":1.250,\"run\":2,\"event\":\"status\",\"raw\":\"a \\\"q\\\" \\\\ b\\n\\tc\\u0001\","
              "\"n\":3.5,\"i\":42,\"b\":true}");
}

TEST(ClientEvents, NonFiniteNumbersBecomeNull) {
    Event e;
    e.type = "status";
    e.set("x", std::nan("")).set("y", INFINITY);
    // JSON has no notation for NaN or infinity, and printing them as they are would make the line
    // unreadable to a parser.
    EXPECT_NE(e.to_json().find("\"x\":null,\"y\":null"), std::string::npos) << e.to_json();
}

TEST(ClientEvents, AccessorsAndOverwrite) {
    Event e;
    e.set("s", "text").set("d", 2.5).set("i", 7LL).set("f", true).set("d", 3.0);
    // "d" was set twice and the second value replaced the first, so there are four fields, not
    // five.
    EXPECT_EQ(e.fields.size(), 4u);
    EXPECT_EQ(e.str("s"), "text");
    EXPECT_DOUBLE_EQ(e.num("d"), 3.0);
    // num reads integer fields too, so a caller need not know which numeric type was stored.
    EXPECT_DOUBLE_EQ(e.num("i"), 7);
    EXPECT_TRUE(e.flag("f"));
    // A field of another type counts as absent here: str does not turn the number into text but
    // returns the fallback.
    EXPECT_EQ(e.str("d", "none"), "none");
    EXPECT_DOUBLE_EQ(e.num("missing", -1), -1);
    EXPECT_FALSE(e.has("missing"));
}

TEST(ClientEvents, LogWritesOneLinePerEventAtOnce) {
    clientsim_test::TempDir dir;
    EventLog log;
    ASSERT_EQ(log.open(dir / "ev.jsonl"), 0);
    Event a;
    a.type = "start";
    log.add(a);
    // Readable while the log is still open: a test or a person follows it live.
    EXPECT_EQ(clientsim_test::slurp(dir / "ev.jsonl"), a.to_json() + "\n");
    Event b;
    b.type = "exit";
    log.add(b);
    EXPECT_EQ(clientsim_test::slurp(dir / "ev.jsonl"), a.to_json() + "\n" + b.to_json() + "\n");
    EXPECT_EQ(log.events().size(), 2u);
    EXPECT_NE(log.open(dir / "no/such/dir/ev.jsonl"), 0);
}

TEST(ClientMessages, StatusMessageBecomesFields) {
    std::string m =
        "<current_cpu_time>1.234000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<other_pid>4711</other_pid>\n"
        "<bytes_sent>1.5e3</bytes_sent>\n";
    Event e;
    add_elements(e, parse_elements(m));
    // Numbers arrive in exponent form; 1.234000e+01 is 12.34.
    EXPECT_DOUBLE_EQ(e.num("current_cpu_time"), 12.34);
    EXPECT_DOUBLE_EQ(e.num("checkpoint_cpu_time"), 10);
    EXPECT_DOUBLE_EQ(e.num("fraction_done"), 0.5);
    EXPECT_DOUBLE_EQ(e.num("other_pid"), 4711);
    EXPECT_DOUBLE_EQ(e.num("bytes_sent"), 1500);
}

TEST(ClientMessages, ElementsOfOddMessages) {
    struct Case {
        const char* msg;
        std::vector<std::pair<std::string, std::string>> want;  // name, text ("/" = empty tag)
    };
    const Case cases[] = {
        {"<have_new_trickle_up/>\n<have_new_upload_file/>\n",
         {{"have_new_trickle_up", "/"}, {"have_new_upload_file", "/"}}},
        {"<web_graphics_url>http://localhost:8080/</web_graphics_url>",
         {{"web_graphics_url", "http://localhost:8080/"}}},
        {"<suspend_network />", {{"suspend_network", "/"}}},
        {"junk <a>1</a> more <b>unclosed", {{"a", "1"}}},
        {"<a></a><", {{"a", ""}}},
        {"", {}},
    };
    // Text between elements is skipped, and an element that is never closed, or a lone "<", is
    // dropped without losing those before it. "<a></a>" still counts as an element, with empty
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        auto els = parse_elements(c.msg);
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(els.size(), c.want.size());
        for (size_t i = 0; i < els.size(); i++) {
            EXPECT_EQ(els[i].name, c.want[i].first);
            if (c.want[i].second == "/") {
                EXPECT_TRUE(els[i].empty_tag);
            } else {
                EXPECT_EQ(els[i].text, c.want[i].second);
            }
        }
    }
}

TEST(ClientMessages, NonNumericTextStaysText) {
    Event e;
    add_elements(e, parse_elements("<remote_desktop_addr>localhost:5900</remote_desktop_addr>"
                                   "<fraction_done>nan</fraction_done>"));
    EXPECT_EQ(e.str("remote_desktop_addr"), "localhost:5900");
    // A NaN the task sent is kept as a number, not dropped.
    EXPECT_TRUE(std::isnan(e.num("fraction_done", 0)));
}

TEST(ClientMessages, HeartbeatComposition) {
    HeartbeatState s;
    // The memory figures are left out until they are set.
    EXPECT_EQ(compose_heartbeat(s), "<heartbeat/>\n");
    s.wss = 1024;
    s.max_wss = 2048;
    s.network_suspended = true;
    EXPECT_EQ(compose_heartbeat(s),
              "<heartbeat/>\n<wss>1024.000000</wss>\n<max_wss>2048.000000</max_wss>\n"
              "<suspend_network/>\n");
    s = HeartbeatState{};
    s.heartbeat = false;
    EXPECT_EQ(compose_heartbeat(s), "");
    s.network_suspended = true;
    // With heartbeats off, the network state is still sent, only without the heartbeat tag in
    // front.
    EXPECT_EQ(compose_heartbeat(s), "<suspend_network/>\n");
}
