// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "driver_fakes.h"
#include "error_numbers.h"
#include "vboxcheckpoint.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;

namespace {

// Checks how the program reacts to files a guest leaves in the shared directory: progress,
// completion, temporary exit, trickle, upload and heartbeat files. A test puts file names into
// vm.job, writes the files below shared/, calls a reader or check and compares the results. The
// fakes vm and rt return the codes a test stores in their fields and record calls in order, so
// tests can also compare what was asked of the machine and the client. State in vm.job, st and ls
// lives on between checks within one test. Log output is read by calling capture() before the code
// under test and captured() after it.
class SignalFiles : public DriverFixture {};

// Only the last 32 bytes of the file are looked at, and the last line there that parses as a
// number wins. In the long line case the content has 46 bytes, so reading starts at offset 14,
// past the 7, and finds 0.55. Results are clamped to 0 to 1: 1.7 becomes 1 and -0.5 becomes 0.
TEST_F(SignalFiles, ProgressFile) {
    // Because results are clamped to 0 to 1, -1 can't be mistaken for an expected value.
    const double NONE = -1;  // no number: false, and the value is left alone
    struct Case {
        const char* label;
        string content;
        double value;
    } cases[] = {
        {"three lines", "0.1\n0.2\n0.3\n", 0.3},
        {"above one", "1.7\n", 1},
        {"word", "done\n", NONE},
        {"negative", "-0.5\n", 0},
        {"empty", "", NONE},
        {"no line break", "0.42", 0.42},
        {"last parsable line wins", "0.6\njunk\n", 0.6},
        {"only the final 32 bytes", "0.9\n" + string(40, ' ') + "\n", NONE},
        // The seek lands inside the line: its tail is the value, not its head.
        {"tail of a long line", "7" + string(40, ' ') + "0.55\n", 0.55},
        {"binary", string("\0\x01\xff" "0.7\n", 7), NONE},
        {"not a number", "nan\n0.2\nnan\n", 0.2},
        {"only not a number", "nan\n", NONE},
        {"huge", string(1 << 20, 'z') + "\n0.8\n", 0.8},
    };
    vm.job.fraction_done_filename = "progress";
    for (const auto& c : cases) {
        write_text("shared/progress", c.content);
        // 0.125 is not the result of any case, so a value that was wrongly written shows up, and
        // it is exact in binary, so the comparison is too.
        double fd = 0.125;
        EXPECT_EQ(read_fraction_done(fd, vm), c.value != NONE) << c.label;
        EXPECT_DOUBLE_EQ(fd, c.value == NONE ? 0.125 : c.value) << c.label;
    }
    // A missing file is treated like one without a number: false, with the caller's value
    // untouched.
    std::filesystem::remove("shared/progress");
    double fd = 0.5;
    EXPECT_FALSE(read_fraction_done(fd, vm));
    EXPECT_EQ(fd, 0.5);
}

// Both files share one layout: a number on the first line, the notice flag on the second, and the
// rest as message. That is why each case is written to both names and number serves as exit code
// for one reader and as delay for the other. Text that is no number reads as 0, as with "soon". In
// the huge case the two leading lines take 4 bytes of the read limit, which leaves
// EXIT_FILE_READ_LIMIT - 4 for the message.
TEST_F(SignalFiles, CompletionAndTemporaryExitFiles) {
    struct Case {
        const char* label;
        string content;
        int number;
        bool notice;
        string message;
    } cases[] = {
        {"notice with text", "0\n1\nall done\n", 0, true, "all done\n"},
        {"code only", "3\n", 3, false, ""},
        {"code without line break", "7", 7, false, ""},
        {"several lines", "3600\n0\nline one\nline two", 3600, false, "line one\nline two"},
        {"not a number", "soon\n2\n", 0, true, ""},
        {"empty", "", 0, false, ""},
        {"binary", string("\0\x7f\n\x01\n", 5), 0, false, ""},
        // Read up to the bound only.
        {"huge message", "2\n1\n" + string(1 << 20, 'h'), 2, true,
         string(EXIT_FILE_READ_LIMIT - 4, 'h')},
        {"long line split in reads", "1\n0\n" + string(3000, 'm') + "\n", 1, false,
         string(3000, 'm') + "\n"},
    };
    vm.job.completion_trigger_file = "done";
    vm.job.temporary_exit_trigger_file = "later";
    for (const auto& c : cases) {
        write_text("shared/done", c.content);
        write_text("shared/later", c.content);
        // Code and message start with values no case expects, so the reader has to overwrite them
        // even for an empty file.
        unsigned long code = 99;
        bool notice = false;
        string message = "old";
        read_completion_file_info(code, notice, message, vm);
        EXPECT_EQ(code, static_cast<unsigned long>(c.number)) << c.label;
        EXPECT_EQ(notice, c.notice) << c.label;
        EXPECT_EQ(message, c.message) << c.label;
        int delay = 99;
        // The first reader may have set the flag; it is cleared so that the second one has to set
        // it itself.
        notice = false;
        read_temporary_exit_file_info(delay, notice, message, vm);
        EXPECT_EQ(delay, c.number) << c.label;
        EXPECT_EQ(notice, c.notice) << c.label;
        EXPECT_EQ(message, c.message) << c.label;
    }
    // A file that cannot be opened: code 0, no message, the notice flag left as it was.
    std::filesystem::remove("shared/done");
    unsigned long code = 5;
    // The flag starts as true, since a reader that cleared it would go unnoticed with false.
    bool notice = true;
    string message = "old";
    read_completion_file_info(code, notice, message, vm);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "");
}

TEST_F(SignalFiles, SharedNamesAndBuffers) {
    // An empty name means no file is configured, so it must not be found, whatever the shared
    // directory holds.
    EXPECT_FALSE(shared_file_exists(""));
    write_text("shared/x", "1");
    EXPECT_TRUE(shared_file_exists("x"));
    struct stat s;
    // Stat and delete return 0 on success; once the file is gone, stat has to return something
    // else.
    EXPECT_EQ(shared_stat("x", &s), 0);
    EXPECT_EQ(shared_delete_file("x"), 0);
    EXPECT_FALSE(shared_file_exists("x"));
    EXPECT_NE(shared_stat("x", &s), 0);
    // A trigger name longer than its buffer is cut to 255 characters.
    string long_name(300, 'n');
    // The file is created under the cut name because that is the one looked up. The same 255
    // characters are then sent as the trickle's variety, so the 300-character name from the job
    // appears nowhere in the report.
    write_text("shared/" + long_name.substr(0, 255), "body");
    vm.job.trickle_trigger_files = {long_name};
    check_trickle_triggers(vm, rt);
    ASSERT_EQ(rt.trickles.size(), 1u);
    EXPECT_EQ(rt.trickles[0].variety, long_name.substr(0, 255));
}

// A trigger file is used up by being reported: its name becomes the variety, its content the text,
// and then it is deleted. The names are handled in the order of the job's list.
TEST_F(SignalFiles, TrickleTriggers) {
    vm.job.trickle_trigger_files = {"first", "second", "absent"};
    write_text("shared/first", "one\n");
    // The second write replaces the first, so there is one trickle with the newest text, not one
    // for each write.
    write_text("shared/first", "one again\n");
    // An empty file is still a trigger; its existence counts, and the text sent is empty.
    write_text("shared/second", "");
    // With sending made to fail, the checks below show that a failure is logged but neither stops
    // the loop before "second" nor keeps the files for another try.
    rt.trickle_rc = ERR_WRITE;
    capture();
    check_trickle_triggers(vm, rt);
    string log = captured();
    ASSERT_EQ(rt.trickles.size(), 2u);
    EXPECT_EQ(rt.trickles[0].variety, "first");
    EXPECT_EQ(rt.trickles[0].text, "one again\n");
    EXPECT_EQ(rt.trickles[1].variety, "second");
    EXPECT_EQ(rt.trickles[1].text, "");
    EXPECT_FALSE(shared_file_exists("first"));
    EXPECT_FALSE(shared_file_exists("second"));
    EXPECT_NE(log.find("Reporting a trickle. (first)\n"), string::npos) << log;
    EXPECT_NE(log.find("orvex_send_trickle_up() failed: " + string(orvexerror(ERR_WRITE)) +
                       " (" + std::to_string(ERR_WRITE) + ")\n"),
              string::npos)
        << log;
    EXPECT_EQ(log.find("(absent)"), string::npos);

}

// Follows an upload entry through its states: waiting for the file, reported to the client, then
// ignored. One call of the check moves an entry by at most one step, which is why the pass that
// requests the upload asks for no status.
TEST_F(SignalFiles, IntermediateUploads) {
    vm.job.intermediate_uploads.resize(2);
    vm.job.intermediate_uploads[0].file = "a.out";
    vm.job.intermediate_uploads[1].file = "b.out";

    // Nothing happens before the files exist.
    check_intermediate_uploads(vm, rt);
    EXPECT_TRUE(rt.calls.empty());

    write_text("shared/a.out", "a");
    write_text("shared/b.out", "b");
    rt.upload_rc = 0;
    capture();
    check_intermediate_uploads(vm, rt);
    string log = captured();
    EXPECT_EQ(rt.calls, (std::vector<string>{"upload_file(a.out)", "upload_file(b.out)"}));
    EXPECT_TRUE(vm.job.intermediate_uploads[0].reported);
    EXPECT_NE(log.find("Reporting an intermediate file. (a.out)\n"), string::npos);

    // Status followed until it says uploaded, then the entry is done.
    rt.calls.clear();
    // ERR_NOT_FOUND means the client has no answer yet. The entry has to stay open, so the next
    // pass asks for both files again.
    rt.upload_status_rc = ERR_NOT_FOUND;
    check_intermediate_uploads(vm, rt);
    rt.upload_status_rc = 0;
    capture();
    check_intermediate_uploads(vm, rt);
    log = captured();
    // This third pass must do nothing. The four status calls expected below come from the two
    // passes before it, two files each.
    check_intermediate_uploads(vm, rt);
    EXPECT_EQ(rt.calls, (std::vector<string>{"upload_status(a.out)", "upload_status(b.out)",
                                             "upload_status(a.out)", "upload_status(b.out)"}));
    EXPECT_NE(log.find("Intermediate file uploaded. (b.out)\n"), string::npos);
    EXPECT_TRUE(vm.job.intermediate_uploads[1].ignore);

    // A refused request is logged once and then ignored.
    VBOX_INTERMEDIATE_UPLOAD u;
    u.file = "c.out";
    vm.job.intermediate_uploads = {u};
    write_text("shared/c.out", "c");
    // The client refuses the request itself, so there is no upload whose status could be asked.
    // Two passes must give a single upload_file call and no upload_status.
    rt.upload_rc = ERR_FOPEN;
    rt.calls.clear();
    capture();
    check_intermediate_uploads(vm, rt);
    check_intermediate_uploads(vm, rt);
    log = captured();
    EXPECT_EQ(rt.calls, std::vector<string>{"upload_file(c.out)"});
    EXPECT_NE(log.find("orvex_upload_file() failed: " + string(orvexerror(ERR_FOPEN)) + "\n"),
              string::npos);
}

// The client's answer to a reported upload, logged once whatever it is.
TEST_F(SignalFiles, UploadAnswersAreLoggedOnce) {
    struct Case {
        int status;
        string line;
    } cases[] = {
        {0, "Intermediate file uploaded. (r.txt)\n"},
        {ERR_FILE_MISSING,
         "Intermediate file upload failed. (r.txt): " + string(orvexerror(ERR_FILE_MISSING)) + "\n"},
        {ERR_UPLOAD_PERMANENT,
         "Intermediate file upload failed. (r.txt): " + string(orvexerror(ERR_UPLOAD_PERMANENT)) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        VBOX_INTERMEDIATE_UPLOAD u;
        u.file = "r.txt";
        // Starting as already reported skips the request, so the check goes straight to asking for
        // the status and the log holds the answer alone.
        u.reported = true;
        vm.job.intermediate_uploads = {u};
        rt.upload_status_rc = c.status;
        capture();
        check_intermediate_uploads(vm, rt);
        check_intermediate_uploads(vm, rt);
        string log = captured();
        // The whole log of two passes is compared, not searched, so a second line from the
        // repeated check would fail here.
        EXPECT_EQ(log, c.line);
        // Failed uploads end like successful ones: the entry is ignored from then on and not tried
        // again.
        EXPECT_TRUE(vm.job.intermediate_uploads[0].ignore);
    }
}

// A file the guest wrote just before its completion file goes out with the job,
// and the job's end waits for the client's answer.
TEST_F(SignalFiles, CompletionReportsWhatIsLeftAndWaitsForTheAnswer) {
    vm.job.completion_trigger_file = "done";
    VBOX_INTERMEDIATE_UPLOAD u;
    u.file = "result.txt";
    vm.job.intermediate_uploads = {u, u};
    vm.job.intermediate_uploads[1].file = "never.txt";  // never written: nothing to wait for
    write_text("shared/result.txt", "42");
    write_text("shared/done", "0\n");
    // The answer is there at once, so the wait can finish without using up its time.
    rt.upload_status_rc = 0;
    capture();
    // No upload check ran before this call, so the request for result.txt has to come from the
    // completion check itself.
    EXPECT_TRUE(check_completion_file(vm, rt, st).ends());
    string log = captured();
    EXPECT_EQ(rt.count("upload_file(result.txt)"), 1);
    EXPECT_EQ(rt.count("upload_file(never.txt)"), 0);
    EXPECT_TRUE(vm.job.intermediate_uploads[0].ignore);
    EXPECT_NE(log.find("Reporting an intermediate file. (result.txt)\n"), string::npos) << log;
    EXPECT_NE(log.find("Intermediate file uploaded. (result.txt)\n"), string::npos) << log;
    // This text is what the wait logs for an upload still open when its time is up. Its absence
    // shows that never.txt, which was not reported, did not hold up the end.
    EXPECT_EQ(log.find("not finished"), string::npos) << log;
}

TEST_F(SignalFiles, AnUnansweredUploadIsLoggedWhenTheWaitEnds) {
    VBOX_INTERMEDIATE_UPLOAD u;
    u.file = "slow.txt";
    vm.job.intermediate_uploads = {u};
    write_text("shared/slow.txt", "s");
    rt.upload_status_rc = ERR_NOT_FOUND;
    capture();
    // A limit of 0 seconds still allows one pass: the file is reported once before the wait gives
    // up and names it in the log.
    wait_for_intermediate_uploads(vm, rt, 0);
    string log = captured();
    EXPECT_EQ(rt.count("upload_file(slow.txt)"), 1);
    EXPECT_NE(log.find("Intermediate file upload not finished after 0 seconds. (slow.txt)\n"),
              string::npos)
        << log;
}

// A trickle is due when elapsed minus last is at least the period, and last then takes the elapsed
// time. From 0, 3599 is too early and 3600 sends; 5000 and 7199 are 1400 and 3599 past that, so
// the next one goes out at 7200.
TEST_F(SignalFiles, TricklePeriod) {
    double last = 0;
    double period = 3600;
    for (double elapsed : {3599.0, 3600.0, 5000.0, 7199.0, 7200.0}) {
        check_trickle_period(elapsed, period, last, rt);
    }
    ASSERT_EQ(rt.trickles.size(), 2u);
    EXPECT_EQ(rt.trickles[0].variety, "cpu_time");
    EXPECT_EQ(rt.trickles[0].text, "<cpu_time>3600.000000</cpu_time>");
    EXPECT_EQ(rt.trickles[1].text, "<cpu_time>7200.000000</cpu_time>");
    EXPECT_EQ(last, 7200);

    // A failed send still counts as sent; the next one is a full period later.
    rt.trickle_rc = ERR_WRITE;
    // 10800 is exactly one period after the 7200 recorded above, so a send is due and then fails.
    double elapsed = 10800;
    capture();
    check_trickle_period(elapsed, period, last, rt);
    string log = captured();
    EXPECT_EQ(last, 10800);
    EXPECT_NE(log.find("Sending Trickle-Up Event failed (" + std::to_string(ERR_WRITE) + ").\n"),
              string::npos);

    // A restart from a recorded elapsed time sends at once.
    double restart_last = 0;
    double restart_elapsed = 4000;
    check_trickle_period(restart_elapsed, period, restart_last, rt);
    // The whole elapsed time is stored, not the last multiple of the period, so the next trickle
    // would be due at 7600 and not at 7200.
    EXPECT_EQ(restart_last, 4000);
}

class Checks : public DriverFixture {
public:
    // Loop state that the checks read and update, such as the time of the last heartbeat check and
    // the last CPU time reading.
    LOOP_STATE ls;
    void SetUp() override {
        DriverFixture::SetUp();
        // loop_init works with st, so the base fixture has to be set up first.
        loop_init(st, ls);
    }
};

// The check looks at the file once per interval and compares its modification time with the one
// seen before. Touches fall at 500, 800 and 1100. The check at 600 sees 500, the one at 1200 sees
// 1100, and the one at 1800 sees 1100 again and ends the job.
TEST_F(Checks, HeartbeatTiming) {
    vm.job.heartbeat_filename = "hb";
    vm.job.minimum_heartbeat_interval = 600;
    // Created 500 s after start and touched every 300 s: checks at 600 and 1200 pass.
    long base = 1600000000;
    // Writing gives the file the real current time, so the wanted time is set afterwards. times[0]
    // is the access time and times[1] the modification time.
    auto touch = [&](long t) {
        write_text("shared/hb", "x");
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "shared/hb", times, 0), 0);
    };
    for (int elapsed = 0; elapsed <= 1800; elapsed += 100) {
        if (elapsed >= 500 && elapsed % 300 == 200 && elapsed <= 1100) touch(base + elapsed);
        st.elapsed_time = elapsed;
        capture();
        EXIT_DECISION d = check_heartbeat(vm, st, ls);
        string log = captured();
        if (elapsed < 1800) {
            ASSERT_FALSE(d.ends()) << elapsed << "\n" << log;
        } else {
            // The file stopped changing at 1100; the check at 1800 fails.
            EXPECT_EQ(d.kind, EXIT_DECISION::Kind::FINISH);
            EXPECT_EQ(d.code, 194);
            EXPECT_NE(log.find("VM Heartbeat file specified, but missing heartbeat.\n"),
                      string::npos);
            // vm.calls is not cleared in the loop, so this also shows that the earlier, passing
            // checks left the machine alone. The logs are dumped last, after cleanup.
            EXPECT_EQ(vm.calls,
                      (std::vector<string>{"reset_priority", "cleanup", "dump_logs(true)"}));
        }
        if (elapsed == 600 || elapsed == 1200) {
            EXPECT_EQ(ls.last_heartbeat_elapsed_time, elapsed);
        }
    }
}

// A file that was never created is no problem until the first interval is over: 599 passes and 600
// fails. The errno in the log, 2, is ENOENT.
TEST_F(Checks, HeartbeatMissing) {
    vm.job.heartbeat_filename = "hb";
    st.elapsed_time = 599;
    EXPECT_FALSE(check_heartbeat(vm, st, ls).ends());
    st.elapsed_time = 600;
    capture();
    EXIT_DECISION d = check_heartbeat(vm, st, ls);
    string log = captured();
    EXPECT_EQ(d.code, 194);
    EXPECT_NE(log.find("VM Heartbeat file specified, but missing.\n"), string::npos);
    EXPECT_NE(log.find("VM Heartbeat file specified, but missing file system status. (errno = '2')"),
              string::npos);
    // Without a file name there is no heartbeat check, however much time has passed.
    vm.job.heartbeat_filename.clear();
    st.elapsed_time = 1e6;
    EXPECT_FALSE(check_heartbeat(vm, st, ls).ends());
}

// With a message and the notice flag the decision is FINISH_MESSAGE, otherwise plain FINISH with
// the code. The reason keeps the guest's text byte for byte; only the log line is trimmed of
// trailing line breaks and period before a single period is added.
TEST_F(Checks, CompletionFile) {
    vm.job.completion_trigger_file = "done";
    EXPECT_FALSE(check_completion_file(vm, rt, st).ends());
    EXPECT_TRUE(vm.calls.empty());

    struct Case {
        string content;
        EXIT_DECISION::Kind kind;
        int code;
        string message;
        string log_line;  // the message's line in the log; "" = none
    } cases[] = {
        {"0\n1\nall done\n", EXIT_DECISION::Kind::FINISH_MESSAGE, 0, "all done\n",
         "VM Completion Message: all done.\n"},
        // The guest's own period and line breaks: neither doubled nor left alone.
        {"0\n1\nfinished.\r\n\n", EXIT_DECISION::Kind::FINISH_MESSAGE, 0, "finished.\r\n\n",
         "VM Completion Message: finished.\n"},
        {"0\n1\n\r\n", EXIT_DECISION::Kind::FINISH_MESSAGE, 0, "\r\n", ""},  // nothing to show
        {"3\n", EXIT_DECISION::Kind::FINISH, 3, "", ""},
        {"", EXIT_DECISION::Kind::FINISH, 0, "", ""},
    };
    for (const auto& c : cases) {
        vm.calls.clear();
        // The notice flag lives in st, so one left over from the case before would turn a plain
        // finish into a notice.
        st.is_notice = false;
        write_text("shared/done", c.content);
        capture();
        EXIT_DECISION d = check_completion_file(vm, rt, st);
        string log = captured();
        EXPECT_EQ(d.kind, c.kind) << c.content;
        EXPECT_EQ(d.code, c.code) << c.content;
        EXPECT_EQ(d.reason, c.message) << c.content;
        EXPECT_EQ(d.is_notice, c.kind == EXIT_DECISION::Kind::FINISH_MESSAGE);
        EXPECT_EQ(vm.calls, (std::vector<string>{"reset_priority", "cleanup"}));
        EXPECT_NE(log.find("VM Completion File Detected.\n"), string::npos);
        EXPECT_EQ(log.find("VM Completion Message: ") != string::npos, !c.log_line.empty());
        if (!c.log_line.empty()) {
            EXPECT_NE(log.find(c.log_line), string::npos) << log;
        }
        EXPECT_EQ(log.find("\n.\n"), string::npos) << log;
        // The completion file stays in place, unlike the temporary exit file, which is deleted
        // once it has been read.
        EXPECT_TRUE(shared_file_exists("done"));
    }
}

// A temporary exit reads the file, takes a snapshot, records a checkpoint if that worked, and
// powers the machine off. The message becomes the reason only when the notice flag is set, so
// "back soon" is dropped while "notice text" is passed on.
TEST_F(Checks, TemporaryExitFile) {
    vm.job.temporary_exit_trigger_file = "later";
    EXPECT_FALSE(check_temporary_exit_file(vm, rt, st, ls).ends());

    struct Case {
        string content;
        int snapshot_rc;
        int delay;
        bool has_reason;
        string reason;
    } cases[] = {
        {"3600\n0\nback soon\n", 0, 3600, false, ""},
        {"60\n1\nnotice text\n", 0, 60, true, "notice text\n"},
        {"soon\n", ERR_EXEC, 0, false, ""},
    };
    for (const auto& c : cases) {
        vm.calls.clear();
        rt.calls.clear();
        // A checkpoint left by the case before would parse and hide that a failed snapshot wrote
        // none.
        std::filesystem::remove("vbox_checkpoint.xml");
        st.is_notice = false;
        st.elapsed_time = 1234;
        ls.job_cpu_time = 77;
        vm.snapshot_rc = c.snapshot_rc ? MACHINE_RESULT::failed(c.snapshot_rc) : MACHINE_RESULT::ok();
        write_text("shared/later", c.content);
        capture();
        EXIT_DECISION d = check_temporary_exit_file(vm, rt, st, ls);
        captured();
        EXPECT_EQ(d.kind, EXIT_DECISION::Kind::TEMPORARY_EXIT);
        EXPECT_EQ(d.delay, c.delay);
        EXPECT_EQ(d.has_reason, c.has_reason);
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.is_notice, c.has_reason);
        // If the file stayed, the check would find it again after the restart and leave at once.
        EXPECT_FALSE(shared_file_exists("later"));
        // The CPU time is read before the snapshot it is stored with. Poweroff comes last and also
        // happens when the snapshot failed, as in the third case.
        EXPECT_EQ(vm.calls, (std::vector<string>{"reset_priority", "cpu_time", "snapshot(1234)", "poweroff"}));
        VBOX_CHECKPOINT cp;
        if (c.snapshot_rc == 0) {
            ASSERT_EQ(cp.parse(), 0);
            EXPECT_EQ(cp.elapsed_time, 1234);
            EXPECT_EQ(cp.cpu_time, 77);
            // The client hears of a checkpoint only after a successful snapshot.
            EXPECT_EQ(rt.calls, std::vector<string>{"checkpoint_completed"});
        } else {
            EXPECT_NE(cp.parse(), 0);
            EXPECT_TRUE(rt.calls.empty());
        }
    }
}

// The snapshot of a temporary exit keeps the CPU time of that moment: one recorded
// as 0 (no reading yet) would make the next start ignore the snapshot.
TEST_F(Checks, TemporaryExitRecordsTheCpuTimeOfNow) {
    vm.job.temporary_exit_trigger_file = "later";
    // The recorded time is the starting CPU time plus the machine's reading, as in 100 + 12 = 112
    // and 40 + 30 = 70. A reading of 0 counts as failed, and then the last loop value, 77, is used
    // instead of the sum.
    struct Case {
        double last_reading, machine, starting, recorded;
    } cases[] = {
        {0, 12, 100, 112},   // before the loop's first reading
        {50, 30, 40, 70},    // a reading passes old
        {77, 0, 0, 77},      // the reading failed: the last one stays
    };
    for (const auto& c : cases) {
        std::filesystem::remove("vbox_checkpoint.xml");
        ls.job_cpu_time = c.last_reading;
        vm.cpu_time = c.machine;
        st.starting_cpu_time = c.starting;
        st.elapsed_time = 10;
        write_text("shared/later", "60\n");
        capture();
        EXPECT_TRUE(check_temporary_exit_file(vm, rt, st, ls).ends());
        captured();
        VBOX_CHECKPOINT cp;
        ASSERT_EQ(cp.parse(), 0);
        EXPECT_EQ(cp.cpu_time, c.recorded) << c.last_reading << " " << c.machine;
    }
}

}  // namespace
