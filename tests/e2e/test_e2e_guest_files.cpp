// SPDX-License-Identifier: Apache-2.0
// What the guest says through the shared directory and the floppy, and the
// job's own end by duration.
#include <gtest/gtest.h>

#include <cmath>

#include "e2e/e2e_fixture.h"
#include "error_numbers.h"

using namespace e2e;
using clientsim::Outcome;

namespace {

// Each test gives the fixture a job and a guest script, runs the driver under the simulated client
// and then compares independent records of the run: the client's events, the exit files, the log,
// and the machines and files left behind. The job, the guest script and any change to the options
// must be in place before the run starts. Tests that loop over cases call fresh_scenario first in
// each round, since they read the same slot and log every time. Guest scripts sleep long after
// their last useful step, so a run ends because of what the guest wrote or because of the
// duration.
class GuestFiles : public E2E {};

// One row pairs the line that writes the completion file with what the client must see. The code
// is checked both as the process's exit status and as the status in the finish file, and the
// notice flag also decides whether a message is expected at all.
struct CompletionCase {
    const char* name;
    const char* guest_line;
    int code;
    bool notice;
    const char* message;  // as the finish file carries it; "" = none
};

TEST_F(GuestFiles, CompletionFileEndsTheJobAndRemovesTheMachine) {
    const CompletionCase cases[] = {
        {"notice", "complete 0 notice all done", 0, true, "all done\n"},
        {"plain", "complete 3 not shown", 3, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_scenario();
        job(JobSpec{});
        // The 5 s before the completion line let the machine run a little first. The sleep after
        // it keeps the guest up, so the power-off has to come from the driver and not from a
        // script that ran out.
        guest(std::string("heartbeat every 10\nsleep 5\n") + c.guest_line + "\nsleep 3600\n");
        auto r = run();
        EXPECT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_status, c.code);
        EXPECT_EQ(r.exit_files.finish_status, c.code);
        EXPECT_EQ(r.exit_files.finish_notice, c.notice);
        // A message reaches the client only together with a notice: the plain row writes "not
        // shown", yet its finish file must carry no message.
        EXPECT_EQ(r.exit_files.finish_has_message, c.notice);
        EXPECT_EQ(r.exit_files.finish_message, c.message);
        std::string l = log();
        EXPECT_TRUE(in_order(l, {"VM Completion File Detected.", "Powering off VM.", "Removing VM from VirtualBox."}));
        // The log names the text in both rows, so dropping the notice hides the message from the
        // client but not from the log.
        EXPECT_TRUE(contains(l, c.notice ? "VM Completion Message: all done.\n" : "VM Completion Message: not shown.\n"));
        // The message file ends in a newline, while the log sentence ends in a full stop. A full
        // stop alone on a line would mean that the newline was not stripped before the sentence
        // was put together.
        EXPECT_FALSE(contains(l, "\n.\n"));
        EXPECT_TRUE(machines().empty());
        // The disk has to leave VirtualBox's media registry too; an empty machine list does not
        // prove that.
        EXPECT_FALSE(medium_registered("/vm_image.vdi"));
        EXPECT_TRUE(exists(slot + "/shared/completion"));  // left for the client
        EXPECT_TRUE(machine_processes().empty());
    }
}

TEST_F(GuestFiles, ProgressFollowsTheProgressFile) {
    JobSpec j;
    j.progress = "progress";
    job(j);
    // The pauses of 30 s give the loop time to report each value before the guest replaces it or
    // ends the job.
    guest("sleep 30\nprogress 0.25\nsleep 30\nprogress 1.7\nsleep 30\ncomplete 0\nsleep 3600\n");
    auto r = run();
    ASSERT_EQ(r.outcome, Outcome::finished);
    std::vector<double> seen;
    for (const auto& e : events_of(r, "status")) {
        double f = e.num("fraction_done", -1);
        // Only changes are kept, so a value repeated over many passes counts once, while a step
        // back to an earlier value would still add an entry and fail the comparison.
        if (seen.empty() || seen.back() != f) seen.push_back(f);
    }
    // The launch reports 0; before the guest writes the file the loop reports a
    // token 0.001; a value above 1 is reported as 1.
    EXPECT_EQ(seen, (std::vector<double>{0, 0.001, 0.25, 1}));
}

TEST_F(GuestFiles, TrickleTriggersAndIntermediateUploads) {
    JobSpec j;
    // The guest never writes never.dat. It is declared to show that an absent file causes neither
    // an upload nor a log line.
    j.extra =
        "  <trickle_trigger_file>t_status</trickle_trigger_file>\n"
        "  <intermediate_upload_file>part.dat</intermediate_upload_file>\n"
        "  <intermediate_upload_file>never.dat</intermediate_upload_file>\n";
    job(j);
    // The two trickles lie many passes apart, so the driver's look every tenth
    // pass sees each one.
    guest(
        "sleep 30\ntrickle t_status first body\nsleep 60\n"
        "trickle t_status second\\nline\nupload part.dat\nsleep 60\ncomplete 0\nsleep 3600\n");
    auto o = options();
    o.slot.upload_dir = root + "/uploaded";
    // The project's link file names the guest's copy in the shared directory.
    o.slot.links = {{"part.dat", slot + "/shared/part.dat"}};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished);

    std::vector<std::string> bodies;
    for (const auto& e : events_of(r, "trickle")) {
        EXPECT_EQ(e.str("variety"), "t_status");
        bodies.push_back(e.str("text"));
    }
    // The escaped line break in the second body must arrive as a real one, so a trickle's text may
    // span several lines.
    EXPECT_EQ(bodies, (std::vector<std::string>{"first body", "second\nline"}));
    // A trigger is used up once it is reported; left in place, it could be taken for a new one on
    // a later look.
    EXPECT_FALSE(exists(slot + "/shared/t_status"));

    auto ups = events_of(r, "upload");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].str("name"), "part.dat");
    EXPECT_EQ(ups[0].num("status", -1), 0);
    EXPECT_EQ(slurp(root + "/uploaded/part.dat"), "upload part.dat\n");
    std::string l = log();
    EXPECT_TRUE(in_order(l, {"Reporting a trickle. (t_status)", "Reporting a trickle. (t_status)",
                             "Reporting an intermediate file. (part.dat)", "Intermediate file uploaded. (part.dat)"}));
    EXPECT_FALSE(contains(l, "never.dat"));
}

// A result written just before the completion file still goes out, and the job
// waits for the answer; an upload the client cannot make is said so once.
TEST_F(GuestFiles, TheLastResultIsUploadedAndAFailedUploadIsLogged) {
    const struct {
        const char* name;
        bool linked;  // the project's link file names the guest's copy
        int status;
    } cases[] = {
        {"linked", true, 0},
        {"no link file", false, ERR_FILE_MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_scenario();
        JobSpec j;
        j.extra = "  <intermediate_upload_file>result.txt</intermediate_upload_file>\n";
        job(j);
        // No pass lies between the two files.
        guest("heartbeat every 10\nsleep 3\nupload result.txt 42\ncomplete 0\nsleep 3600\n");
        auto o = options();
        o.slot.upload_dir = root + "/uploaded";
        if (c.linked) o.slot.links = {{"result.txt", slot + "/shared/result.txt"}};
        auto r = run(o);
        ASSERT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_files.finish_status, 0);

        auto ups = events_of(r, "upload");
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(ups[0].str("name"), "result.txt");
        // The fallback of 1 instead of 0 keeps an event without a status from passing as the
        // success that the linked row expects.
        EXPECT_EQ(ups[0].num("status", 1), c.status);
        EXPECT_EQ(ups[0].str("error"), c.status ? orvexerror(c.status) : "");
        // The upload must be on record before the driver's exit, which shows that the job did not
        // end ahead of its last result.
        EXPECT_LT(ups[0].t, events_of(r, "exit").at(0).t);
        std::string l = log();
        if (c.status == 0) {
            EXPECT_EQ(slurp(root + "/uploaded/result.txt"), "42");
            // The file is reported after the completion file is seen but before the machine goes,
            // and the client's answer is logged only after the removal. Both halves matter: the
            // late file is still picked up, and the driver stays long enough to hear the answer.
            EXPECT_TRUE(in_order(l, {"VM Completion File Detected.", "Reporting an intermediate file. (result.txt)",
                                     "Removing VM from VirtualBox.", "Intermediate file uploaded. (result.txt)"}));
            EXPECT_FALSE(contains(l, "upload failed"));
        } else {
            std::string failed = std::string("Intermediate file upload failed. (result.txt): ") + orvexerror(c.status) + "\n";
            EXPECT_TRUE(contains(l, failed)) << l;
            // The first and the last match are the same only if the line occurs once. Two failed
            // searches would be equal as well, so this needs the check above it.
            EXPECT_EQ(l.find(failed), l.rfind(failed));
            EXPECT_FALSE(contains(l, "Intermediate file uploaded."));
        }
        EXPECT_FALSE(contains(l, "not finished"));
    }
}

TEST_F(GuestFiles, PeriodicTrickleCarriesTheElapsedTime) {
    job(JobSpec{});
    // With an interval of 100, a run of about 330 s has room for trickles near 100, 200 and 300. A
    // fourth would need about 400 s, hence the bounds of two and three below.
    guest("sleep 330\ncomplete 0\nsleep 3600\n");
    auto r = run(options({"--trickle", "100"}));
    ASSERT_EQ(r.outcome, Outcome::finished);
    EXPECT_TRUE(contains(log(), "Feature: Enabling trickle-ups (Interval: 100.000000)"));
    std::vector<double> at;
    for (const auto& e : events_of(r, "trickle")) {
        EXPECT_EQ(e.str("variety"), "cpu_time");
        std::string t = e.str("text");
        ASSERT_EQ(t.rfind("<cpu_time>", 0), 0u) << t;
        // The 10 skips the opening tag, whose presence at position 0 was just asserted, and atof
        // stops at the closing tag.
        at.push_back(atof(t.c_str() + 10));
    }
    ASSERT_GE(at.size(), 2u);
    ASSERT_LE(at.size(), 3u);
    EXPECT_GE(at[0], 100);
    EXPECT_LT(at[0], 110);
    // The texts carry six decimals, so two of them may differ by a hair under 100.
    for (size_t i = 1; i < at.size(); i++) {
        EXPECT_GE(at[i] - at[i - 1], 100 - 1e-5);
        EXPECT_LT(at[i] - at[i - 1], 110);
    }
}

TEST_F(GuestFiles, FloppyContextAsTheGuestReadsIt) {
    struct Case {
        bool cern;
    };
    for (Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.cern ? "name=value form" : "init data form");
        fresh_scenario();
        JobSpec j;
        j.extra = "  <enable_floppyio>1</enable_floppyio>\n";
        if (c.cern) j.extra += "  <enable_cern_dataformat>1</enable_cern_dataformat>\n";
        job(j);
        guest("floppy-echo ctx.txt\nsleep 5\ncomplete 0\nsleep 3600\n");
        auto o = options();
        o.slot.init_data.userid = 42;
        o.slot.init_data.hostid = 7;
        o.slot.init_data.user_total_credit = 1234.5;
        // 1234.5 is exact in binary and prints short, but 0.1 is not and appears as
        // 0.10000000000000001. The pair shows that credits are written with enough digits to be
        // read back unchanged.
        o.slot.init_data.host_total_credit = 0.1;
        snprintf(o.slot.init_data.authenticator, sizeof o.slot.init_data.authenticator, "%s", "key_abc");
        auto r = run(o);
        ASSERT_EQ(r.outcome, Outcome::finished);
        std::string want = c.cern ? std::string("ORVEX_USERNAME=sim user\nORVEX_AUTHENTICATOR=key_abc\n"
                                                "ORVEX_USERID=42\nORVEX_HOSTID=7\n"
                                                "ORVEX_USER_TOTAL_CREDIT=1234.5\n"
                                                "ORVEX_HOST_TOTAL_CREDIT=0.10000000000000001\n")
                                  : slurp(slot + "/init_data.xml");
        // Without this, an unreadable init data file and an empty echo from the guest would
        // compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(shared("ctx.txt"), want);
    }
}

TEST_F(GuestFiles, JobDurationReachedFinishesWithZero) {
    for (bool cern : {false, true}) {
        SCOPED_TRACE(cern ? "with output file" : "plain");
        fresh_scenario();
        JobSpec j;
        j.job_duration = 60;
        if (cern) j.extra = "  <enable_cern_dataformat>1</enable_cern_dataformat>\n";
        job(j);
        guest("heartbeat every 10\nsleep 3600\n");
        auto r = run();
        EXPECT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.exit_files.finish_status, 0);
        // Progress is elapsed time against the duration, and never above 1.
        double last = 0;
        for (const auto& e : events_of(r, "status")) {
            double f = e.num("fraction_done", -1);
            // The fallback of -1 lies below the starting 0, so a status event without a fraction
            // fails here too.
            EXPECT_GE(f, last);
            EXPECT_LE(f, 1.0);
            last = f;
        }
        // Above 0.9 of a 60 s duration means that progress was still being reported after 54 s.
        EXPECT_GT(last, 0.9);
        EXPECT_TRUE(machines().empty());
        EXPECT_FALSE(contains(log(), "Premature Shutdown"));
        EXPECT_EQ(slurp(slot + "/output"), cern ? "Work Unit completed!\n" : "");
    }
}

TEST_F(GuestFiles, RestartedPastItsDurationReturns197WithoutVirtualBox) {
    JobSpec j;
    j.job_duration = 60;
    job(j);
    guest("sleep 3600\n");
    auto o = options();
    // The client is driven in two steps because the checkpoint has to be put into the slot after
    // prepare has set it up and before the driver starts and reads it.
    clientsim::ClientSim sim(o);
    std::string err;
    ASSERT_EQ(sim.prepare(err), 0) << err;
    // 61 s recorded against a duration of 60 s means the job is already over when the driver
    // starts.
    spit(slot + "/vbox_checkpoint.xml",
         "<vbox_checkpoint>\n    <elapsed_time>61.000000</elapsed_time>\n    <cpu_time>30.000000</cpu_time>\n"
         "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
    auto r = sim.run();
    EXPECT_EQ(r.exit_status, 197);
    // Neither exit file is written on this path; the exit status is all that the client gets.
    EXPECT_FALSE(r.exit_files.finish_called);
    EXPECT_FALSE(r.exit_files.temporary_exit);
    // Only the discovery of VirtualBox ran; no machine was looked up or made.
    for (const auto& l : tool_runs())
        EXPECT_TRUE(contains(l, "--version") || contains(l, "list systemproperties") || contains(l, "list hostinfo"))
            << l;
    EXPECT_TRUE(machines().empty());
    EXPECT_TRUE(contains(slurp(slot + "/vbox_checkpoint.xml"), "<elapsed_time>61.000000</elapsed_time>"));
}

}  // namespace
