// SPDX-License-Identifier: Apache-2.0
// The QMP client against a peer that answers as QEMU does, and the shapes of
// answers and events it accepts.
#include <gtest/gtest.h>

#include "qemu/qmp_peer.h"
#include "qmp.h"
#include "test_files.h"

using namespace qemu;
using nlohmann::json;

namespace {

// Fixture for the tests that talk over a real socket. gtest builds a new one for each test, so a
// test starts with its own directory and connector and no peer. A peer is a local of the test body
// and so is destroyed before dir.
class Qmp : public ::testing::Test {
protected:
    testfiles::TempDir dir{"qmp_test"};
    // Must stay declared after dir: members are initialised in declaration order, and this one
    // calls dir.path().
    std::string path = dir.path() + "/qmp.sock";
    UNIX_QMP_CONNECTOR connector;
};

TEST_F(Qmp, NegotiatesThenAnswersAndKeepsEventsApart) {
    qmptest::QmpPeer peer(path);
    ASSERT_TRUE(peer.listening());
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    // connect() has already done the capabilities handshake by the time it returns, so the peer
    // has seen exactly one command before the test sends its own.
    EXPECT_EQ(peer.commands(), std::vector<std::string>{"qmp_capabilities"});

    qmp::EMPTY_REPLY done;
    ASSERT_EQ(ch->call(qmp::STOP{}, done, error, 5), QMP_RESULT::OK);
    // The STOP event comes after the answer; the next command's wait picks it up.
    qmp::STATUS_INFO info;
    ASSERT_EQ(ch->call(qmp::QUERY_STATUS{}, info, error, 5), QMP_RESULT::OK);
    EXPECT_EQ(info.status, "paused");
    EXPECT_FALSE(info.running);
    auto events = ch->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, qmp::EVENT_KIND::STOP);
    // take_events() hands over the queue and empties it, so an event is delivered once.
    EXPECT_TRUE(ch->take_events().empty());
    // The handshake counts too: qmp_capabilities is 1, stop is 2 and query-status is 3.
    EXPECT_EQ(peer.requests().back()["id"], 3);  // every command carries its own id

    ASSERT_EQ(ch->call(qmp::SET_LINK{"net0", false}, done, error, 5), QMP_RESULT::OK);
    EXPECT_EQ(peer.requests().back()["arguments"], json({{"name", "net0"}, {"up", false}}));
}

// Three kinds of failure, told apart by result: an error answer leaves the connection usable,
// while a timeout and a closed socket both end it.
TEST_F(Qmp, QemusErrorsAndABrokenOrSilentPeer) {
    qmptest::QmpPeer peer(path);
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    qmp::EMPTY_REPLY done;
    peer.fail("cont", "The command cont has not been found", 1, "CommandNotFound");
    EXPECT_EQ(ch->call(qmp::CONT{}, done, error, 5), QMP_RESULT::ERROR);
    // The text is built as class, colon, description, so a caller can see both in one string.
    EXPECT_EQ(error, "CommandNotFound: The command cont has not been found");
    EXPECT_TRUE(ch->connected());

    peer.hang("query-status");
    qmp::STATUS_INFO info;
    // The short wait makes the silent peer cost little time; the other calls here allow 5 and
    // expect a result sooner.
    EXPECT_EQ(ch->call(qmp::QUERY_STATUS{}, info, error, 0.3), QMP_RESULT::TIMED_OUT);
    EXPECT_FALSE(ch->connected());  // a late answer must not pass for the next one's

    auto ch2 = connector.connect(path, 5, error);
    ASSERT_TRUE(ch2) << error;
    peer.drop();
    // The peer has already closed, so the call must report that as DISCONNECTED and not as
    // TIMED_OUT.
    EXPECT_EQ(ch2->call(qmp::CONT{}, done, error, 5), QMP_RESULT::DISCONNECTED);
    EXPECT_FALSE(ch2->connected());
}

TEST_F(Qmp, AnswersOfAnotherShapeAreRefusedAndTheConnectionGoesOn) {
    qmptest::QmpPeer peer(path);
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    // In turn: an array for an object, a status that is a number, no status, no running, an empty
    // status, and a bare string. An empty status is refused just like a missing one.
    const json bad_status[] = {json::array(), {{"status", 5}, {"running", true}}, {{"running", true}},
                               {{"status", "running"}}, {{"status", ""}, {"running", false}}, "running"};
    for (const json& answer : bad_status) {
        peer.answer_with("query-status", answer);
        qmp::STATUS_INFO info;
        // All the answers go through the same channel, so a refusal that closed it would turn the
        // next round's MALFORMED into another result.
        EXPECT_EQ(ch->call(qmp::QUERY_STATUS{}, info, error, 5), QMP_RESULT::MALFORMED) << answer;
        EXPECT_NE(error.find("unexpected answer to query-status"), std::string::npos) << error;
    }
    // In turn: an object for the list, a numeric id, a missing status, an error that is not text,
    // and a list element that is not an object. One bad job refuses the whole list.
    const json bad_jobs[] = {json::object(),
                             json::array({{{"id", 1}, {"status", "concluded"}}}),
                             json::array({{{"id", "j"}}}),
                             json::array({{{"id", "j"}, {"status", "concluded"}, {"error", 7}}}),
                             json::array({"j"})};
    for (const json& answer : bad_jobs) {
        peer.answer_with("query-jobs", answer);
        qmp::JOB_LIST jobs;
        EXPECT_EQ(ch->call(qmp::QUERY_JOBS{}, jobs, error, 5), QMP_RESULT::MALFORMED) << answer;
    }
    // A command with nothing to return still has its answer's shape checked: a string is refused.
    peer.answer_with("stop", "done");
    qmp::EMPTY_REPLY done;
    EXPECT_EQ(ch->call(qmp::STOP{}, done, error, 5), QMP_RESULT::MALFORMED);

    // What QEMU itself answers still reads.
    peer.answer_with("query-jobs", json::array({{{"id", "a"}, {"status", "running"}, {"type", "snapshot-save"}},
                                                {{"id", "b"}, {"status", "concluded"}, {"error", "no space"}}}));
    qmp::JOB_LIST jobs;
    ASSERT_EQ(ch->call(qmp::QUERY_JOBS{}, jobs, error, 5), QMP_RESULT::OK) << error;
    ASSERT_NE(jobs.find("b"), nullptr);
    EXPECT_EQ(jobs.find("b")->error, "no space");
    // error is optional: left out, it reads as empty, whereas the 7 above is refused for its type.
    EXPECT_EQ(jobs.find("a")->error, "");
    EXPECT_EQ(jobs.find("c"), nullptr);
    qmp::STATUS_INFO info;
    // No answer is set for this call, so it relies on those given in the first loop having been
    // used up.
    ASSERT_EQ(ch->call(qmp::QUERY_STATUS{}, info, error, 5), QMP_RESULT::OK);
    EXPECT_TRUE(info.running);
}

// Waiting for one event leaves the others queued, in order, for whoever reads them.
TEST_F(Qmp, AwaitingAnEventTakesOnlyThatOne) {
    qmptest::QmpPeer peer(path);
    std::string error;
    auto ch = connector.connect(path, 5, error);
    ASSERT_TRUE(ch) << error;
    auto job_done = [](const std::string& id) {
        // id is captured by copy because the returned lambda outlives the parameter, which refers
        // to a temporary string at the calls below.
        return [id](const qmp::EVENT& e) {
            return e.kind == qmp::EVENT_KIND::JOB_STATUS_CHANGE && e.job_id == id && e.job_status == "concluded";
        };
    };
    // One queued while a command waited for its answer, one that comes later.
    peer.event("JOB_STATUS_CHANGE", {{"id", "early"}, {"status", "concluded"}});
    peer.event("STOP");
    qmp::STATUS_INFO info;
    ASSERT_EQ(ch->call(qmp::QUERY_STATUS{}, info, error, 5), QMP_RESULT::OK);
    peer.event("JOB_STATUS_CHANGE", {{"id", "late"}, {"status", "running"}});
    peer.event("RESUME");
    peer.event("JOB_STATUS_CHANGE", {{"id", "late"}, {"status", "concluded"}});
    qmp::EVENT found;
    // The running change of the same job comes first and must not match. The wait passes over four
    // events and takes the fifth.
    ASSERT_EQ(ch->await_event(job_done("late"), found, 5), QMP_RESULT::OK);
    EXPECT_EQ(found.job_id, "late");
    // This event was received before the wait began and is not sent again, so await_event has to
    // search the queue as well as the socket.
    ASSERT_EQ(ch->await_event(job_done("early"), found, 5), QMP_RESULT::OK);
    EXPECT_EQ(found.job_id, "early");
    std::vector<std::string> rest;
    for (const auto& e : ch->take_events()) rest.push_back(e.name + (e.job_id.empty() ? "" : ":" + e.job_status));
    EXPECT_EQ(rest, (std::vector<std::string>{"STOP", "JOB_STATUS_CHANGE:running", "RESUME"}));

    // Nothing in time is no broken connection; a closed one is.
    EXPECT_EQ(ch->await_event(job_done("never"), found, 0.2), QMP_RESULT::TIMED_OUT);
    EXPECT_TRUE(ch->connected());
    peer.drop();
    EXPECT_EQ(ch->await_event(job_done("never"), found, 5), QMP_RESULT::DISCONNECTED);
}

TEST_F(Qmp, NoSocketOrNoGreetingIsNoConnection) {
    std::string error;
    EXPECT_FALSE(connector.connect(path, 1, error));
    EXPECT_NE(error.find("connect"), std::string::npos) << error;
    // 120 characters do not fit a Unix socket address, whose path field holds 108 bytes on Linux.
    // The error must say so, not report a failed connect.
    EXPECT_FALSE(connector.connect(std::string(120, 'x'), 1, error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

}  // namespace

TEST(QmpText, OnlyStringMembersReadAsText) {
    json o = {{"status", "running"}, {"id", 5}, {"error", {{"desc", "x"}}}, {"none", nullptr}};
    EXPECT_EQ(json_text(o, "status"), "running");
    // A number, an object, a null and a missing key all give the same empty string, so a caller
    // cannot tell them apart by the result.
    for (const char* k : {"id", "error", "none", "missing"}) EXPECT_EQ(json_text(o, k), "") << k;
    // A value that is not an object has no members to look up; it gives empty text too, even when
    // it contains or equals the key.
    EXPECT_EQ(json_text(json::array({"status"}), "status"), "");
    EXPECT_EQ(json_text(json("status"), "status"), "");
}

// An event is acted on only whole: a known name with its members missing or of
// another type is kept as OTHER.
TEST(QmpEvents, KnownEventsOnlyWithTheirMembers) {
    using qmp::EVENT_KIND;
    struct Case {
        json message;
        bool is_event;
        EVENT_KIND kind;
        const char* detail;  // reason, action or job status as read
    } cases[] = {
        {{{"event", "SHUTDOWN"}, {"data", {{"guest", true}, {"reason", "guest-shutdown"}}}}, true, EVENT_KIND::SHUTDOWN, "guest-shutdown"},
        {{{"event", "SHUTDOWN"}, {"data", {{"reason", "guest-shutdown"}}}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", "SHUTDOWN"}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", "GUEST_PANICKED"}, {"data", {{"action", "poweroff"}}}}, true, EVENT_KIND::GUEST_PANICKED, "poweroff"},
        {{{"event", "GUEST_PANICKED"}, {"data", {{"action", 1}}}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", "JOB_STATUS_CHANGE"}, {"data", {{"id", "j"}, {"status", "concluded"}}}}, true, EVENT_KIND::JOB_STATUS_CHANGE, "concluded"},
        {{{"event", "JOB_STATUS_CHANGE"}, {"data", {{"id", 3}, {"status", "concluded"}}}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", "STOP"}}, true, EVENT_KIND::STOP, ""},
        {{{"event", "RESUME"}, {"data", "x"}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", "BLOCK_IO_ERROR"}, {"data", json::object()}}, true, EVENT_KIND::OTHER, ""},
        {{{"event", 5}}, false, EVENT_KIND::OTHER, ""},
        {{{"return", json::object()}}, false, EVENT_KIND::OTHER, ""},
        {json::array({"event"}), false, EVENT_KIND::OTHER, ""},
    };
    for (const auto& c : cases) {
        // A new event each round, so nothing read from an earlier case can show up in a later one.
        qmp::EVENT e;
        ASSERT_EQ(qmp::parse_event(c.message, e), c.is_event) << c.message;
        // Also checked when parse_event returns false: the event must then still be OTHER.
        EXPECT_EQ(e.kind, c.kind) << c.message;
        // Joining the three texts also catches one filled in by mistake. For SHUTDOWN without
        // guest the expected text is empty, so a reason kept from the incomplete data would fail
        // here.
        EXPECT_EQ(e.reason + e.action + e.job_status, c.detail) << c.message;
    }
}
