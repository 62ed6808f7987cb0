// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "client/cli.h"
#include "client/host.h"
#include "client/leftover.h"
#include "client/status_line.h"

using namespace clientsim;

// Checks the parts of the client simulator's command line that need no running task: option
// parsing, the host record, leftover machine names, exit codes, the summary and the live status
// line. The parse helper puts a program name in front of the arguments, since the parser expects a
// full argv, and passes on its CliResult while options and error text come back through
// references. Most other functions are fed hand-built structs, so their output can be compared
// exactly.
static CliResult parse(std::vector<const char*> args, ClientSimOptions& o, std::string& err) {
    args.insert(args.begin(), "orvex-client-sim");
    return parse_command_line(static_cast<int>(args.size()), args.data(), o, err);
}

TEST(ClientCli, FullCommandLine) {
    ClientSimOptions o;
    std::string err;
    ASSERT_EQ(parse({"--slot", "s", "--template", "t", "--link", "vbox_job.xml=../p/j.xml",
                     "--shm-key", "777", "--checkpoint-period", "60", "--result-name", "r_1",
                     "--at", "5 suspend", "--at", "9 resume", "--upload-status", "a.dat=-5",
                     "--max-restarts", "3", "--max-restart-delay", "2.5", "--timeout", "100",
                     "--events", "ev.jsonl", "--env", "X=1", "--no-live", "--", "vmherd",
                     "--trickle", "60"},
                    o, err),
              CliResult::run)
        << err;
    // Options that may be repeated, such as --at, add to a list, while "--" ends the simulator's
    // own options. That is why --trickle 60 ends up in the task's arguments and is not reported as
    // unknown.
    EXPECT_EQ(o.slot.dir, "s");
    EXPECT_EQ(o.slot.template_dir, "t");
    ASSERT_EQ(o.slot.links.size(), 1u);
    EXPECT_EQ(o.slot.links[0].first, "vbox_job.xml");
    EXPECT_EQ(o.slot.links[0].second, "../p/j.xml");
    EXPECT_EQ(o.slot.shm, ShmKind::sysv);
    EXPECT_EQ(o.slot.shm_key, 777);
    EXPECT_DOUBLE_EQ(o.slot.init_data.checkpoint_period, 60);
    EXPECT_STREQ(o.slot.init_data.result_name, "r_1");
    ASSERT_EQ(o.script.size(), 2u);
    EXPECT_EQ(o.script[1].action, Action::resume);
    // Indexing the map would insert 0 for a name that is not there, so a lost option still fails
    // this comparison.
    EXPECT_EQ(o.slot.upload_status["a.dat"], -5);
    EXPECT_EQ(o.max_restarts, 3);
    EXPECT_DOUBLE_EQ(o.max_restart_delay, 2.5);
    EXPECT_DOUBLE_EQ(o.timeout, 100);
    EXPECT_EQ(o.events_file, "ev.jsonl");
    EXPECT_EQ(o.env["X"], "1");
    EXPECT_EQ(o.live, ClientSimOptions::Live::off);
    EXPECT_EQ(o.task, (std::vector<std::string>{"vmherd", "--trickle", "60"}));
    EXPECT_TRUE(o.heartbeat);
}

TEST(ClientCli, ClientPidStopsHeartbeatsUnlessAsked) {
    ClientSimOptions a;
    std::string err;
    ASSERT_EQ(parse({"--slot", "s", "--client-pid", "self", "--", "t"}, a, err), CliResult::run);
    // The word "self" stands for the process id of the simulator itself, here that of the test
    // process.
    EXPECT_EQ(a.slot.client_pid, getpid());
    EXPECT_FALSE(a.heartbeat);
    ClientSimOptions b;
    // Giving a client pid switches heartbeats off by default, and an explicit --heartbeat keeps
    // them on.
    ASSERT_EQ(parse({"--slot", "s", "--client-pid", "123", "--heartbeat", "--", "t"}, b, err),
              CliResult::run);
    EXPECT_EQ(b.slot.client_pid, 123);
    EXPECT_TRUE(b.heartbeat);
}

TEST(ClientCli, FirstWordThatIsNoOptionBeginsTheTask) {
    ClientSimOptions o;
    std::string err;
    // "s" is taken as the value of --slot, so "vmherd" is the first word that is neither an option
    // nor a value. Parsing stops there, and the later --trickle belongs to the task although no
    // "--" was given.
    ASSERT_EQ(parse({"--slot", "s", "vmherd", "--trickle", "60"}, o, err), CliResult::run) << err;
    EXPECT_EQ(o.task, (std::vector<std::string>{"vmherd", "--trickle", "60"}));
}

TEST(ClientCli, HelpAndBadArguments) {
    ClientSimOptions o;
    std::string err;
    EXPECT_EQ(parse({"--help"}, o, err), CliResult::help);
    EXPECT_NE(std::string(usage_text()).find("--max-restart-delay"), std::string::npos);

    // Pairs an argument list with a fragment that the error text must contain; the full wording is
    // left free.
    struct Bad {
        std::vector<const char*> args;
        const char* says;
    };
    // Apart from the rows about a missing slot, task or value, the rows give a valid slot and a
    // task, so that the one bad argument is what gets reported.
    const Bad bad[] = {
        {{"--", "t"}, "--slot"},
        {{"--slot", "s"}, "no task"},
        {{"--slot"}, "needs a value"},
        {{"--slot", "s", "--frobnicate", "--", "t"}, "unknown option \"--frobnicate\""},
        {{"--slot", "s", "--at", "5 fly", "--", "t"}, "fly"},
        {{"--slot", "s", "--shm", "pipe", "--", "t"}, "mmap, sysv or none"},
        {{"--slot", "s", "--shm-key", "0", "--", "t"}, "--shm-key"},
        {{"--slot", "s", "--max-restarts", "-1", "--", "t"}, "--max-restarts"},
        {{"--slot", "s", "--timeout", "soon", "--", "t"}, "--timeout"},
        {{"--slot", "s", "--client-pid", "0", "--", "t"}, "--client-pid"},
        {{"--slot", "s", "--link", "noequals", "--", "t"}, "NAME=PATH"},
        {{"--slot", "s", "--upload-status", "a=x", "--", "t"}, "NAME=STATUS"},
        {{"--slot", "s", "--script", "/no/such/script", "--", "t"}, "/no/such/script"},
        {{"--slot", "s", "--heartbeat=1", "--", "t"}, "--heartbeat takes no value"},
        {{"--slot", "s", "--timeout=", "--", "t"}, "--timeout needs a number"},
        {{"--slot", "s", "--p-ncpus", "0", "--", "t"}, "--p-ncpus"},
        {{"--slot", "s", "--m-nbytes", "lots", "--", "t"}, "--m-nbytes"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.says);
        // Fresh options for each row, otherwise a slot set by an earlier row could hide the error
        // about a missing one.
        ClientSimOptions x;
        std::string e;
        EXPECT_EQ(parse(b.args, x, e), CliResult::error);
        EXPECT_NE(e.find(b.says), std::string::npos) << e;
    }
}

TEST(ClientCli, ValuesJoinedWithEqualsAndVersion) {
    ClientSimOptions o;
    std::string err;
    // Only the first equals sign separates option from value. From --env=X=1=2 the value is X=1=2,
    // which is split at its own first equals sign into the name X and the value 1=2.
    ASSERT_EQ(parse({"--slot=s", "--at=5 suspend", "--timeout=100", "--env=X=1=2", "--no-live",
                     "--", "t"},
                    o, err),
              CliResult::run)
        << err;
    EXPECT_EQ(o.slot.dir, "s");
    ASSERT_EQ(o.script.size(), 1u);
    EXPECT_EQ(o.script[0].action, Action::suspend);
    EXPECT_DOUBLE_EQ(o.timeout, 100);
    EXPECT_EQ(o.env["X"], "1=2");
    EXPECT_EQ(parse({"--version"}, o, err), CliResult::version);
    EXPECT_EQ(version_text(), "orvex-client-sim 7.7.26187 (client runtime 7.7.0)\n");
}

TEST(ClientCli, HostRecordFromThisHostAndOverrides) {
    // Holds the raw system texts, so the record can be worked out from fixed input and does not
    // depend on the machine that runs the test.
    HostFacts f;
    f.cpuinfo =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "flags\t\t: FPU vmx SSE2 hypervisor\n\nprocessor\t: 1\nvendor_id\t: ignored\n";
    f.meminfo = "MemTotal:       16303908 kB\nMemFree:  1 kB\nSwapTotal:  1024 kB\n";
    f.os_release = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    f.sysname = "Linux";
    f.release = "6.1.0-18-amd64";
    // The count is taken from this field, not from the text: cpuinfo above lists two processors,
    // yet p_ncpus must be 4.
    f.ncpus = 4;
    ClientSimOptions o;
    fill_host_info(o.slot.init_data.host_info, f);
    const HOST_INFO& h = o.slot.init_data.host_info;
    // The first processor's entry wins; the second one's vendor, "ignored", must not replace it.
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    // Feature names are turned to lower case, so FPU and SSE2 come out as fpu and sse2.
    EXPECT_STREQ(h.p_features, "fpu vmx sse2 hypervisor");
    EXPECT_EQ(h.p_ncpus, 4);
    // meminfo counts in units of 1024 bytes and the record in bytes: 16303908 * 1024 =
    // 16695201792.
    EXPECT_DOUBLE_EQ(h.m_nbytes, 16303908.0 * 1024);
    EXPECT_DOUBLE_EQ(h.m_swap, 1024.0 * 1024);
    EXPECT_STREQ(h.os_name, "Linux");
    // Joins the distribution's PRETTY_NAME with the kernel release in square brackets.
    EXPECT_STREQ(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64]");

    std::string err;
    // Parses into the same options that were filled above, so the overrides have to replace
    // detected values. h is a reference into o and therefore shows the new ones.
    ASSERT_EQ(parse({"--slot", "s", "--p-features=svm sse2", "--p-vendor", "AuthenticAMD",
                     "--p-model", "M", "--p-ncpus", "2", "--m-nbytes", "1e9", "--os-name",
                     "Darwin", "--os-version", "14.0", "--", "t"},
                    o, err),
              CliResult::run)
        << err;
    EXPECT_STREQ(h.p_features, "svm sse2");
    EXPECT_STREQ(h.p_vendor, "AuthenticAMD");
    EXPECT_STREQ(h.p_model, "M");
    EXPECT_EQ(h.p_ncpus, 2);
    EXPECT_DOUBLE_EQ(h.m_nbytes, 1e9);
    EXPECT_STREQ(h.os_name, "Darwin");
    EXPECT_STREQ(h.os_version, "14.0");

    // This host's own record has what a client fills in.
    HOST_INFO mine;
    // The values differ between machines, so only loose bounds can be checked here.
    fill_host_info(mine, read_host_facts());
    EXPECT_GT(mine.p_ncpus, 0);
    EXPECT_GT(mine.m_nbytes, 0);
    EXPECT_STREQ(mine.os_name, "Linux");
}

TEST(ClientCli, MachineLeftBehindIsFoundByItsName) {
    // A name runs from the first quote to the last quote before the braces, so a quote inside it
    // is kept. The line without quotes is skipped.
    EXPECT_EQ(listed_machines("\"orvex_0123\" {99c6a563-deea-4673-81e3-860a818a6d72}\n"
                              "\"with \"quote\" {1}\nnoise\n"),
              (std::vector<std::string>{"orvex_0123", "with \"quote"}));
    APP_INIT_DATA aid;
    snprintf(aid.result_name, sizeof aid.result_name, "%s", "sim_wu_0");
    EXPECT_EQ(task_machine_name(aid, false).rfind("orvex_", 0), 0u);
    // The prefix "orvex_" has 6 characters, and 16 more follow it.
    EXPECT_EQ(task_machine_name(aid, false).size(), 22u);
    // With the second argument true the name is fixed, although the same result name is still set.
    EXPECT_EQ(task_machine_name(aid, true), "orvex_standalone");
}

TEST(ClientCli, ExitCodes) {
    RunResult r;
    r.outcome = Outcome::finished;
    r.exit_status = 0;
    EXPECT_EQ(exit_code_for(r), 0);
    r.exit_files.finish_status = 194;
    // The process exited with 0, but the status in the finish file counts as well, so 194 gives 1.
    EXPECT_EQ(exit_code_for(r), 1);
    r.outcome = Outcome::temporary_exit;
    // Set back to 0 so that the 1 expected next can only come from the temporary exit.
    r.exit_files.finish_status = 0;
    EXPECT_EQ(exit_code_for(r), 1);
    r.outcome = Outcome::failed;
    // A failed run has its own code, 3, even though both statuses are 0 at this point.
    EXPECT_EQ(exit_code_for(r), 3);
}

TEST(ClientCli, SummaryNamesTheEndingAndFailedUploads) {
    RunResult r;
    r.outcome = Outcome::finished;
    r.runs = 1;
    r.exit_status = 0;
    r.exit_files.finish_called = true;
    r.exit_files.finish_has_message = true;
    r.exit_files.finish_notice = true;
    // The summary has to stay on one line: the inner line break becomes a space and the last one
    // is dropped, giving "two lines".
    r.exit_files.finish_message = "two\nlines\n";
    Event ok;
    ok.type = "upload";
    ok.set("name", "fine.txt").set("status", 0LL);
    Event bad;
    bad.type = "upload";
    bad.set("name", "result.txt").set("status", -163LL).set("error", "file missing");
    // Only the upload with a nonzero status may be named; fine.txt, with status 0, must not show
    // up.
    r.events = {ok, bad};
    EXPECT_EQ(summary_line(r),
              "orvex-client-sim: finished after 1 run, exit status 0, finish status 0, notice "
              "\"two lines\"; upload failed: result.txt (-163 file missing)");
    r.events = {ok};
    r.runs = 2;
    // Resetting the whole struct drops the finish status and the notice from the text. The exit
    // status is kept in r itself and is still printed as 0.
    r.exit_files = {};
    r.exit_files.temporary_exit = true;
    r.exit_files.temporary_delay = 60;
    r.outcome = Outcome::temporary_exit;
    EXPECT_EQ(summary_line(r),
              "orvex-client-sim: temporary_exit after 2 runs, exit status 0, temporary exit 60s");
}

TEST(ClientStatusLine, ShowsStateProgressAndTimes) {
    StatusView v;
    v.state = "running";
    v.run = 2;
    v.fraction_done = 0.5;
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds. The 59.9 below is cut to 59, not rounded
    // up to a minute.
    v.cpu_time = 3723;
    v.elapsed = 59.9;
    // Width 0 means that the line is not cut. The bar has 20 cells, so 0.5 fills 10 of them.
    EXPECT_EQ(render_status_line(v, 0),
              "[run 2] running [##########..........]  50.0%  cpu 01:02:03  elapsed 00:00:59");
    // A negative fraction means that no progress is known: the bar stays empty and a question mark
    // takes the place of the number.
    v.fraction_done = -1;
    v.note = "suspend";
    EXPECT_EQ(render_status_line(v, 0),
              "[run 2] running [....................]   ?  %  cpu 01:02:03  elapsed 00:00:59  suspend");
    v.fraction_done = 7;  // a task may report nonsense; the bar stays in bounds
    EXPECT_NE(render_status_line(v, 0).find("[####################] 100.0%"), std::string::npos);
    EXPECT_EQ(render_status_line(v, 10).size(), 10u);
    // A scaled clock is named as such, with the real time beside it.
    v.fraction_done = 0.979;
    v.note.clear();
    v.clock_scale = 10;
    // 260 seconds on the job clock read 00:04:20. The bar has only 10 cells in this form, and
    // 0.979 fills 9 of them because 9.79 is cut down, while the percentage still reads 97.9.
    v.elapsed = 260;
    v.wall = 26.5;
    EXPECT_EQ(render_status_line(v, 0),
              "[run 2] running [#########.]  97.9%  wall 00:00:26  job clock 00:04:20 (x10)  cpu "
              "01:02:03");
    v.succeeded = true;  // a successful finish is the whole job, whatever was reported last
    EXPECT_NE(render_status_line(v, 0).find("[##########] 100.0%"), std::string::npos);
    // Negative times are shown as zero.
    EXPECT_EQ(hms(-5), "00:00:00");
    // Hours may take more than two digits; they do not wrap into days.
    EXPECT_EQ(hms(360000), "100:00:00");
}

TEST(ClientStatusLine, LiveLineRewritesInPlaceAndOnlyOnChange) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
        LiveStatus off(f);  // a file is no terminal
        EXPECT_FALSE(off.active());
        StatusView v;
        v.state = "running";
        off.show(v);
    }
    // The position is still 0, so neither show nor the destructor wrote anything while inactive.
    EXPECT_EQ(ftell(f), 0);
    {
        // The second argument switches the line on although the file is no terminal.
        LiveStatus live(f, true);
        StatusView v;
        v.state = "running";
        live.show(v);
        // The same view again must write nothing, which is why the text expected below holds the
        // running line once.
        live.show(v);
        v.state = "suspended";
        live.show(v);
    }
    rewind(f);
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string s(buf, n);
    // Spells out the values that a view has when only its state is set, as in the views shown
    // above: run 1, progress unknown, times 0.
    std::string a = render_status_line(StatusView{"running", 1, -1, 0, 0, ""}, 0);
    std::string b = render_status_line(StatusView{"suspended", 1, -1, 0, 0, ""}, 0);
    // Not a terminal, so the width is not known: lines are cut at 100 columns.
    EXPECT_EQ(s, "\r" + a.substr(0, 100) + "\033[K\r" + b.substr(0, 100) + "\033[K\n");
}
