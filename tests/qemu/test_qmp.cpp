// SPDX-License-Identifier: Apache-2.0
// The QMP client against a peer that answers as QEMU does.
#include <gtest/gtest.h>

#include "qemu/qmp_peer.h"
#include "qmp.h"
#include "test_files.h"

using namespace qemu;
using nlohmann::json;

namespace {

class Qmp : public ::testing::Test {
protected:
    testfiles::TempDir dir{"qmp_test"};
    std::string path = dir.path() + "/qmp.sock";
    UNIX_QMP_CONNECTOR connector;
};

TEST_F(Qmp, NegotiatesThenAnswersAndKeepsEventsApart) {
    qmptest::QmpPeer peer(path);
    ASSERT_TRUE(peer.listening());
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    EXPECT_EQ(peer.commands(), std::vector<std::string>{"qmp_capabilities"});

    json reply;
    ASSERT_EQ(ch->execute("stop", nullptr, reply, error, 5), QMP_RESULT::OK);
    // The STOP event comes after the answer; the next command's wait picks it up.
    ASSERT_EQ(ch->execute("query-status", nullptr, reply, error, 5), QMP_RESULT::OK);
    EXPECT_EQ(reply["status"], "paused");
    auto events = ch->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "STOP");
    EXPECT_TRUE(ch->take_events().empty());
    EXPECT_EQ(peer.requests().back()["id"], 3);  // every command carries its own id
}

TEST_F(Qmp, QemusErrorsAndABrokenOrSilentPeer) {
    qmptest::QmpPeer peer(path);
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    json reply;
    EXPECT_EQ(ch->execute("no-such-command", nullptr, reply, error, 5), QMP_RESULT::ERROR);
    EXPECT_EQ(error, "CommandNotFound: The command no-such-command has not been found");
    EXPECT_TRUE(ch->connected());

    peer.hang("query-status");
    EXPECT_EQ(ch->execute("query-status", nullptr, reply, error, 0.3), QMP_RESULT::TIMED_OUT);
    EXPECT_FALSE(ch->connected());  // a late answer must not pass for the next one's

    auto ch2 = connector.connect(path, 5, error);
    ASSERT_TRUE(ch2) << error;
    peer.drop();
    EXPECT_EQ(ch2->execute("cont", nullptr, reply, error, 5), QMP_RESULT::DISCONNECTED);
    EXPECT_FALSE(ch2->connected());
}

TEST_F(Qmp, NoSocketOrNoGreetingIsNoConnection) {
    std::string error;
    EXPECT_FALSE(connector.connect(path, 1, error));
    EXPECT_NE(error.find("connect"), std::string::npos) << error;
    EXPECT_FALSE(connector.connect(std::string(120, 'x'), 1, error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

}  // namespace

TEST(QmpText, OnlyStringMembersReadAsText) {
    json o = {{"status", "running"}, {"id", 5}, {"error", {{"desc", "x"}}}, {"none", nullptr}};
    EXPECT_EQ(json_text(o, "status"), "running");
    for (const char* k : {"id", "error", "none", "missing"}) EXPECT_EQ(json_text(o, k), "") << k;
    EXPECT_EQ(json_text(json::array({"status"}), "status"), "");
    EXPECT_EQ(json_text(json("status"), "status"), "");
}
