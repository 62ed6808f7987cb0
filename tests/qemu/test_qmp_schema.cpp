// SPDX-License-Identifier: Apache-2.0
// The commands and events the controller uses, checked against the interface the
// installed QEMU describes (query-qmp-schema): every member we send is one it
// takes, every one it needs is sent, and what we read of its answers is there.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "process.h"
#include "qemu_host.h"
#include "qmp.h"
#include "test_files.h"

using namespace qemu;
using nlohmann::json;

namespace {

// Starts one QEMU with no guest, reads its schema once per test into a map keyed by entry name,
// then compares commands and events with that map without sending any of them. SCHEMA holds the
// raw answer array; SetUp turns it into by_name, and takes and has_members look things up there
// through members. Commands and events refer to their types by name, so a check follows those
// names from entry to entry. SetUp must have succeeded first, as the lookups rely on a filled map.
struct SCHEMA {
    json entries = json::array();
    static bool parse(const json& answer, SCHEMA& s) {
        s.entries = answer;
        return answer.is_array();
    }
};

struct QUERY_QMP_SCHEMA : qmp::NO_ARGUMENTS {
    static constexpr const char* NAME = "query-qmp-schema";
    using REPLY = SCHEMA;
};

class QmpSchema : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        const std::string qemu = find_program("qemu-system-x86_64", "", path ? path : "");
        ASSERT_FALSE(qemu.empty()) << "qemu-system-x86_64 is not installed (scripts/deps.sh)";
        const std::string socket = dir.path() + "/qmp.sock";
        Command c(qemu);
        // No board and no started CPUs: the monitor alone is enough to answer a schema query.
        c.args({"-machine", "none", "-nodefaults", "-display", "none", "-S"});
        // With wait=off QEMU goes on without a client, so the loop below may connect whenever the
        // socket appears.
        c.arg("-qmp").arg("unix:" + socket + ",server=on,wait=off");
        SpawnOptions o;
        o.capture_output = false;
        o.output_file = dir.path() + "/qemu.log";
        ASSERT_EQ(machine.spawn(c, o), 0);
        // Until QEMU listens (or is gone).
        std::string error;
        std::unique_ptr<QMP_CHANNEL> ch;
        // The sleeps add up to at most 60 seconds (6000 times 10 ms); a QEMU that exits early ends
        // the loop at once, and its log goes into the failure message.
        for (int i = 0; i < 6000 && !ch && !machine_ended(); i++) {
            ch = UNIX_QMP_CONNECTOR().connect(socket, 30, error);
            if (!ch) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(ch) << error << "\n" << testfiles::slurp(dir.path() + "/qemu.log");
        SCHEMA s;
        ASSERT_EQ(ch->call(QUERY_QMP_SCHEMA{}, s, error, 60), QMP_RESULT::OK) << error;
        for (const json& e : s.entries) by_name[e.value("name", "")] = e;
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so the process may never have
    // started or may have ended already.
    void TearDown() override {
        if (machine.running()) machine.kill_and_reap();
    }
    bool machine_ended() {
        int status;
        return machine.poll(status);
    }

    // The object type `name` stands for, with its variants' members (set_password's).
    std::map<std::string, bool> members(const std::string& type) {
        std::map<std::string, bool> m;  // name -> optional
        const json& t = by_name[type];
        // Presence of the "default" key marks a member optional, even when its value is null:
        // {"name": "a", "default": null} gives a -> true, {"name": "b"} gives b -> false.
        for (const json& member : t.value("members", json::array())) m[member["name"]] = member.contains("default");
        return m;
    }

    template <class COMMAND>
    void takes(const COMMAND& command) {
        SCOPED_TRACE(COMMAND::NAME);
        // Checked with count, since operator[] would insert a null entry for an unknown name. A
        // failure leaves only this function; the test goes on to the next command.
        ASSERT_TRUE(by_name.count(COMMAND::NAME)) << "no such command";
        // The reference stays valid while members looks up other names, because inserting into a
        // std::map moves no element.
        const json& entry = by_name[COMMAND::NAME];
        EXPECT_EQ(entry["meta-type"], "command");
        auto m = members(entry["arg-type"]);
        json sent = command.arguments();
        if (sent.is_null()) sent = json::object();
        for (const auto& [key, value] : sent.items()) EXPECT_TRUE(m.count(key)) << "QEMU takes no member " << key;
        for (const auto& [key, optional] : m) {
            EXPECT_TRUE(optional || sent.contains(key)) << "QEMU needs the member " << key;
        }
    }
    void has_members(const std::string& type, std::set<std::string> wanted, const char* what) {
        auto m = members(type);
        for (const std::string& w : wanted) EXPECT_TRUE(m.count(w)) << what << " lacks " << w;
    }

    // Declared before machine, so it is destroyed after it: the folder holds QEMU's socket and
    // log.
    testfiles::TempDir dir{"qmp_schema"};
    ChildProcess machine;
    std::map<std::string, json> by_name;
};

TEST_F(QmpSchema, TheCommandsAndEventsWeUseAreTheInstalledQemusOwn) {
    takes(qmp::QMP_CAPABILITIES{});
    takes(qmp::QUERY_STATUS{});
    takes(qmp::STOP{});
    takes(qmp::CONT{});
    takes(qmp::QUIT{});
    takes(qmp::SET_VNC_PASSWORD{"secret"});
    takes(qmp::SET_LINK{"net0", true});
    qmp::SNAPSHOT_SAVE save;
    // Only the member names are compared with the schema, so the values are arbitrary.
    save.job_id = "j", save.tag = "t", save.devices = {"disk0"}, save.vmstate = "disk0";
    takes(save);
    qmp::SNAPSHOT_LOAD load;
    load.job_id = "j", load.tag = "t", load.devices = {"disk0"}, load.vmstate = "disk0";
    takes(load);
    qmp::SNAPSHOT_DELETE del;
    del.job_id = "j", del.tag = "t", del.devices = {"disk0"};
    takes(del);
    takes(qmp::QUERY_JOBS{});
    takes(qmp::JOB_DISMISS{"j"});

    // What the answers and events are read for.
    has_members(by_name["query-status"]["ret-type"], {"status", "running"}, "query-status's answer");
    // The answer is a list: ret-type names an array entry, and its element-type names the object
    // that has the members.
    const json& jobs = by_name[by_name["query-jobs"]["ret-type"].get<std::string>()];
    has_members(jobs.value("element-type", ""), {"id", "status", "error"}, "query-jobs's answer");
    for (const char* empty : {"stop", "cont", "quit", "set_password", "set_link", "snapshot-save", "job-dismiss"}) {
        EXPECT_EQ(by_name[by_name[empty]["ret-type"].get<std::string>()]["meta-type"], "object") << empty;
    }
    // An empty set means that the event need only exist; its data is not looked at.
    const std::map<std::string, std::set<std::string>> events = {
        {"SHUTDOWN", {"guest", "reason"}}, {"GUEST_PANICKED", {"action"}},
        {"JOB_STATUS_CHANGE", {"id", "status"}}, {"STOP", {}}, {"RESUME", {}}, {"POWERDOWN", {}}};
    for (const auto& [name, wanted] : events) {
        ASSERT_TRUE(by_name.count(name)) << name;
        EXPECT_EQ(by_name[name]["meta-type"], "event") << name;
        if (!wanted.empty()) has_members(by_name[name]["arg-type"], wanted, name.c_str());
    }
}

}  // namespace
