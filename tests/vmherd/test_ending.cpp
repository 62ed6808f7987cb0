// SPDX-License-Identifier: Apache-2.0
// The recorded ending: its file format, that every ending records itself before
// its first destructive step, and that a start with a record ends the same way.
#include <set>
#include <string>
#include <vector>

#include "driver_fakes.h"
#include "ending.h"
#include "error_numbers.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;
using std::vector;
using Kind = EXIT_DECISION::Kind;

namespace {

// Follows an ending from a record in memory to a restart that obeys it. Records built by record()
// first go through format_ending_record() and parse_ending_record(). The Ending fixture then hooks
// the fake machine's calls and reads the record from disk at the moment of the first destructive
// one. Restart writes a record, runs vmherd_startup() and compares the machine calls it makes. The
// fixtures' vm, rt and st, and the files in the directory, outlast a single table row, so the
// loops rebuild or remove what the next row must not inherit. same() compares decisions field by
// field.
bool same(const EXIT_DECISION& a, const EXIT_DECISION& b) {
    return a.kind == b.kind && a.code == b.code && a.delay == b.delay &&
           a.has_reason == b.has_reason && a.reason == b.reason && a.is_notice == b.is_notice;
}

// The machine name is the one Ending::reset() gives the fake, so a record written by the code
// under test can be compared with it. Restart needs its own task's name and overwrites this one.
ENDING_RECORD record(const EXIT_DECISION& d, ENDING_CLEANUP c, bool output = false) {
    ENDING_RECORD r;
    r.decision = d;
    r.cleanup = c;
    r.work_unit_output = output;
    r.vm_name = "orvex_0123456789abcdef";
    return r;
}

TEST(EndingRecord, RoundTripsEveryKindAndAnyMessage) {
    // The length is given because the text holds a NUL, at which a plain C string would end. 46
    // counts every character up to the closing '>', the NUL included.
    string odd("line 1\nline 2\n\0 after a NUL, % and \\ and <tag>", 46);
    const ENDING_RECORD cases[] = {
        record(EXIT_DECISION::finish(0), ENDING_CLEANUP::REMOVE, true),
        record(EXIT_DECISION::finish(-2135228412), ENDING_CLEANUP::REMOVE),
        record(EXIT_DECISION::finish_message(3, odd, true), ENDING_CLEANUP::REMOVE),
        record(EXIT_DECISION::finish_message(7, "", false), ENDING_CLEANUP::POWEROFF),
        record(EXIT_DECISION::temporary(86400, nullptr, false), ENDING_CLEANUP::SAVE),
        record(EXIT_DECISION::temporary(-5, "wait\nlonger", true), ENDING_CLEANUP::POWEROFF),
        record(EXIT_DECISION::finish_message(1, string(200000, 'm'), true),
               ENDING_CLEANUP::REMOVE),
    };
    for (const auto& c : cases) {
        ENDING_RECORD back;
        string text = format_ending_record(c);
        // One case has a message of 200000 characters, so a failure prints only the first 300.
        ASSERT_TRUE(parse_ending_record(text, back)) << text.substr(0, 300);
        // same() looks at has_reason apart from the text, so a reason that appears or gets lost on
        // the way is caught even when it is empty.
        EXPECT_TRUE(same(back.decision, c.decision)) << text.substr(0, 300);
        EXPECT_EQ(back.cleanup, c.cleanup);
        EXPECT_EQ(back.work_unit_output, c.work_unit_output);
        EXPECT_EQ(back.vm_name, c.vm_name);
    }
}

TEST(EndingRecord, OnlyAWholeRecordIsRead) {
    string text = format_ending_record(
        record(EXIT_DECISION::finish_message(3, "done\n", true), ENDING_CLEANUP::REMOVE));
    ENDING_RECORD r;
    // Every cut is refused, as is anything after the message.
    for (size_t n = 0; n < text.size(); n++) {
        EXPECT_FALSE(parse_ending_record(text.substr(0, n), r)) << n;
    }
    EXPECT_FALSE(parse_ending_record(text + "x", r));
    // Each edit spoils one field and leaves the rest whole. A number must be written in the single
    // form "3": a sign, a leading zero, trailing letters or a value too large for an int
    // (99999999999) are all refused. The last edit shows that another format number is refused
    // too.
    const std::pair<const char*, const char*> edits[] = {
        {"kind finish_message", "kind finnish"},
        {"code 3", "code 99999999999"},
        {"code 3", "code 3x"},
        {"code 3", "code +3"},
        {"code 3", "code 03"},
        {"notice 1", "notice 2"},
        {"cleanup remove", "cleanup burn"},
        {"vmherd ending 1", "vmherd ending 2"},
    };
    for (const auto& [from, to] : edits) {
        string bad = text;
        // If the format no longer held the text to replace, find() would give npos and replace()
        // would throw, so an outdated edit cannot pass unnoticed.
        bad.replace(bad.find(from), strlen(from), to);
        EXPECT_FALSE(parse_ending_record(bad, r)) << to;
    }
}

class Ending : public DriverFixture {
public:
    // The record as it was when the first destructive call came, and that call.
    bool recorded_in_time = false;
    // Empty until a destructive call has come; the hook uses this to ignore the later ones.
    string first_destructive;
    ENDING_RECORD seen;

    void SetUp() override {
        DriverFixture::SetUp();
        watch();
    }
    // The hook is part of the fake machine, so it must be set again whenever vm is built anew.
    void watch() {
        static const std::set<string> destructive = {"cleanup", "poweroff", "stop",
                                                     "deregister(true)"};
        vm.on_call = [this](const string& call) {
            if (!first_destructive.empty() || !destructive.count(call)) return;
            first_destructive = call;
            // Read while the destructive call is still under way: the record must already be
            // complete on disk here, as it would have to be if the process died in the next step.
            recorded_in_time = read_ending_record(seen) == 0;
        };
    }
    // Destroys and rebuilds the fakes in place, so they keep their addresses as members of the
    // fixture. The old record is removed, or a row that wrote none would still find that of the
    // row before. The machine name and the hook come after the rebuilding, which would wipe them
    // out.
    void reset() {
        vm.~FakeVM();
        new (&vm) FakeVM();
        rt.~FakeRuntime();
        new (&rt) FakeRuntime();
        st = VMHERD_STATE();
        first_destructive.clear();
        recorded_in_time = false;
        remove_ending_record();
        std::filesystem::remove_all("shared");
        std::filesystem::create_directories("shared");
        vm.vm_master_name = "orvex_0123456789abcdef";
        watch();
    }
};

TEST_F(Ending, EveryEndingIsRecordedBeforeItsFirstDestructiveStep) {
    struct Case {
        const char* label;
        std::function<void(Ending&)> setup;
        bool launch;  // the launch's ending, else a loop pass
        ENDING_CLEANUP cleanup;
        bool output;
    };
    // Each setup causes one ending, and the row gives the clean-up its record must name. In these
    // rows temporary exits keep the machine, by SAVE or POWEROFF, and endings for good use REMOVE.
    // Only the duration row, past its limit with 100.5 against 100 and with the data format on,
    // asks for work unit output.
    const Case cases[] = {
        {"abort", [](Ending& t) { t.rt.flags.abort_request = 1; }, false, ENDING_CLEANUP::REMOVE,
         false},
        {"guest heartbeat missing",
         [](Ending& t) {
             t.vm.job.heartbeat_filename = "hb";
             t.st.elapsed_time = 600;
         },
         false, ENDING_CLEANUP::REMOVE, false},
        {"completion file with a notice",
         [](Ending& t) {
             t.vm.job.completion_trigger_file = "done";
             write_text("shared/done", "3\n1\nall done\n");
         },
         false, ENDING_CLEANUP::REMOVE, false},
        {"temporary-exit file",
         [](Ending& t) {
             t.vm.job.temporary_exit_trigger_file = "later";
             write_text("shared/later", "120\n1\nsoon\n");
         },
         false, ENDING_CLEANUP::POWEROFF, false},
        {"machine crashed",
         [](Ending& t) {
             t.vm.online = false;
             t.vm.crashed = true;
             t.vm.exit_code_value = 3;
         },
         false, ENDING_CLEANUP::REMOVE, false},
        {"machine exited", [](Ending& t) { t.vm.online = false; }, false, ENDING_CLEANUP::REMOVE,
         false},
        {"duration reached, data format",
         [](Ending& t) {
             t.vm.job.job_duration = 100;
             t.vm.job.enable_cern_dataformat = true;
             t.st.elapsed_time = 100.5;
         },
         false, ENDING_CLEANUP::REMOVE, true},
        {"quit, saved state",
         [](Ending& t) {
             t.rt.flags.quit_request = 1;
             t.vm.job.enable_vm_savestate_usage = true;
         },
         false, ENDING_CLEANUP::SAVE, false},
        {"lost client", [](Ending& t) { t.rt.flags.no_heartbeat = 1; }, false,
         ENDING_CLEANUP::POWEROFF, false},
        {"lost communication", [](Ending& t) { t.vm.poll_rc = MACHINE_RESULT::failed(ERR_EXEC); }, false,
         ENDING_CLEANUP::POWEROFF, false},
        {"guest out of memory", [](Ending& t) { t.vm.found.guest_job_out_of_memory = true; }, false,
         ENDING_CLEANUP::POWEROFF, false},
        {"run failed", [](Ending& t) { t.vm.run_rc = MACHINE_RESULT::failed(ERR_FOPEN); }, true, ENDING_CLEANUP::REMOVE,
         false},
        {"acceleration disabled",
         [](Ending& t) {
             t.vm.found.extensions_disabled = true;
             t.vm.on_poll = [](FakeVM& v) { v.online = false; };
         },
         true, ENDING_CLEANUP::REMOVE, false},
        {"online, then gone",
         [](Ending& t) {
             // Online at the wait's first look only.
             t.vm.on_poll = [](FakeVM& v) {
                 // True only while the last call is the first "poll(false)". At the second one the
                 // count is 2, so the machine has gone.
                 v.online = v.calls.back() == "poll(false)" && v.count("poll(false)") == 1;
             };
         },
         true, ENDING_CLEANUP::REMOVE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset();
        vm.online = true;
        LOOP_STATE ls;
        loop_init(st, ls);
        // Runs last, as reset() and the line that sets the machine online would undo a setup made
        // before them.
        c.setup(*this);
        capture();
        EXIT_DECISION d =
            c.launch ? vmherd_launch(vm, rt, st) : loop_pass(vm, rt, st, ls);
        (void)captured();
        ASSERT_TRUE(d.ends());
        // These checks stop the test, because `seen` is not cleared between rows: it means
        // something only once this row's record has been read.
        ASSERT_FALSE(first_destructive.empty());
        ASSERT_TRUE(recorded_in_time) << "first destructive step: " << first_destructive;
        // What was written must be the decision that the caller gets back, not an earlier stage of
        // it.
        EXPECT_TRUE(same(seen.decision, d)) << format_ending_record(seen);
        EXPECT_EQ(seen.cleanup, c.cleanup);
        EXPECT_EQ(seen.work_unit_output, c.output);
        EXPECT_EQ(seen.vm_name, "orvex_0123456789abcdef");
    }
}

TEST_F(Ending, TheGuestsTemporaryExitSurvivesTheDeletionOfItsFile) {
    vm.job.temporary_exit_trigger_file = "later";
    write_text("shared/later", "120\n1\nsoon\n");
    vm.online = true;
    LOOP_STATE ls;
    loop_init(st, ls);
    capture();
    EXIT_DECISION d = loop_pass(vm, rt, st, ls);
    (void)captured();
    // With the guest's file gone, the record is the only place that still holds the request. Its
    // text "120\n1\nsoon\n" reads as a delay of 120, the notice flag 1 and the rest as the
    // message, with its newline kept.
    EXPECT_FALSE(std::filesystem::exists("shared/later"));
    ENDING_RECORD r;
    ASSERT_EQ(read_ending_record(r), 0);
    EXPECT_EQ(r.decision.kind, Kind::TEMPORARY_EXIT);
    EXPECT_EQ(r.decision.delay, 120);
    EXPECT_EQ(r.decision.reason, "soon\n");
    EXPECT_TRUE(r.decision.is_notice);
    EXPECT_TRUE(same(r.decision, d));
}

// Gives start-up a task with a result name and a small job file, and runs it against the fake
// machine. No disk image is written here; a test that needs one adds it.
class Restart : public DriverFixture {
public:
    string log;
    void SetUp() override {
        DriverFixture::SetUp();
        snprintf(st.aid.result_name, sizeof(st.aid.result_name), "wu_1_0");
        write_text("vbox_job.xml",
                   "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                   "<enable_shared_directory>1</enable_shared_directory>\n"
                   "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n");
    }
    // This task's machine name, as start-up derives it.
    string machine_name() {
        // A separate fake takes the derived names, so vm reaches start-up without them.
        FakeVM probe;
        set_vm_names(probe, st.aid, false, 0);
        return probe.vm_master_name;
    }
    EXIT_DECISION start() {
        capture();
        EXIT_DECISION d = vmherd_startup(vm, rt, st);
        log = captured();
        return d;
    }
};

TEST_F(Restart, ARecordedEndingIsCarriedOutWithoutANewDecision) {
    struct Case {
        const char* label;
        ENDING_RECORD r;
        bool online;
        vector<string> machine_calls;  // after initialize, in order
    };
    const string name = machine_name();
    // A start touches the machine only if the record names its own, so the fixed name from
    // record() is replaced with the derived one.
    auto rec = [&](EXIT_DECISION d, ENDING_CLEANUP c, bool output = false) {
        ENDING_RECORD r = record(d, c, output);
        r.vm_name = name;
        return r;
    };
    // REMOVE goes straight to cleanup, whatever state the machine is in. SAVE and POWEROFF poll
    // first and act only on a machine that is online, so one that was saved already gets no second
    // stop. With another task's name there are no calls after initialize, yet the recorded
    // decision is still returned.
    const Case cases[] = {
        {"completion, machine half removed",
         rec(EXIT_DECISION::finish_message(3, "all done\n", true), ENDING_CLEANUP::REMOVE), true,
         {"cleanup"}},
        {"duration reached", rec(EXIT_DECISION::finish(0), ENDING_CLEANUP::REMOVE, true), false,
         {"cleanup"}},
        {"quit, saving", rec(EXIT_DECISION::temporary(86400, nullptr, false), ENDING_CLEANUP::SAVE),
         true, {"poll(false)", "stop"}},
        {"quit, saved already",
         rec(EXIT_DECISION::temporary(86400, nullptr, false), ENDING_CLEANUP::SAVE), false,
         {"poll(false)"}},
        {"temporary-exit file",
         rec(EXIT_DECISION::temporary(120, "soon\n", true), ENDING_CLEANUP::POWEROFF), true,
         {"poll(false)", "poweroff"}},
        {"another task's machine",
         [&] {
             ENDING_RECORD r = rec(EXIT_DECISION::finish(194), ENDING_CLEANUP::REMOVE);
             r.vm_name = "orvex_ffffffffffffffff";
             return r;
         }(),
         true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vm.~FakeVM();
        new (&vm) FakeVM();
        vm.online = c.online;
        // An "output" file left by an earlier row would hide that this one wrote none, or wrongly
        // show one.
        std::filesystem::remove("output");
        ASSERT_EQ(write_ending_record(c.r), 0);
        EXIT_DECISION d = start();
        EXPECT_TRUE(same(d, c.r.decision)) << log;
        vector<string> expected{"initialize"};
        expected.insert(expected.end(), c.machine_calls.begin(), c.machine_calls.end());
        // The whole list is compared, so a call to create or run the machine would fail the row.
        EXPECT_EQ(vm.calls, expected) << log;
        EXPECT_EQ(std::filesystem::exists("output"), c.r.work_unit_output);
        // The record stays until the finish or temporary-exit file is written.
        ENDING_RECORD still;
        EXPECT_EQ(read_ending_record(still), 0);
        remove_ending_record();
    }
}

TEST_F(Restart, ACompletionFileWithNothingLeftIsTheEnd) {
    write_text("shared/done", "7\n1\nthe result\n");
    struct Case {
        const char* label;
        bool disk;
        int registered;
        bool ends;
    };
    // The completion file counts as the end only when both the disk and the registration are gone.
    // With either of them left, start-up goes on and the file does not decide.
    const Case cases[] = {
        {"machine and disk gone", false, ERR_NOT_FOUND, true},
        {"disk still there", true, ERR_NOT_FOUND, false},
        {"machine still registered", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vm.~FakeVM();
        new (&vm) FakeVM();
        vm.registered_rc = c.registered;
        std::filesystem::remove("vm_image.vdi");
        if (c.disk) write_text("vm_image.vdi", "disk");
        EXIT_DECISION d = start();
        ASSERT_EQ(d.ends(), c.ends) << log;
        if (!c.ends) continue;
        EXPECT_EQ(d.kind, Kind::FINISH_MESSAGE);
        // The first line of the file is the exit code 7, the second the notice flag, and what
        // follows is the message.
        EXPECT_EQ(d.code, 7);
        EXPECT_EQ(d.reason, "the result\n");
        EXPECT_TRUE(d.is_notice);
        EXPECT_NE(log.find("VM Completion File Detected."), string::npos) << log;
        // A start that finds a record carries it out, so one left here would end the next row for
        // the wrong reason.
        remove_ending_record();
    }
}

}  // namespace
