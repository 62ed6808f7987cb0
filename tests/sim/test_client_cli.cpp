#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "client/cli.h"
#include "client/status_line.h"

using namespace clientsim;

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
    EXPECT_EQ(a.slot.client_pid, getpid());
    EXPECT_FALSE(a.heartbeat);
    ClientSimOptions b;
    ASSERT_EQ(parse({"--slot", "s", "--client-pid", "123", "--heartbeat", "--", "t"}, b, err),
              CliResult::run);
    EXPECT_EQ(b.slot.client_pid, 123);
    EXPECT_TRUE(b.heartbeat);
}

TEST(ClientCli, FirstWordThatIsNoOptionBeginsTheTask) {
    ClientSimOptions o;
    std::string err;
    ASSERT_EQ(parse({"--slot", "s", "vmherd", "--trickle", "60"}, o, err), CliResult::run) << err;
    EXPECT_EQ(o.task, (std::vector<std::string>{"vmherd", "--trickle", "60"}));
}

TEST(ClientCli, HelpAndBadArguments) {
    ClientSimOptions o;
    std::string err;
    EXPECT_EQ(parse({"--help"}, o, err), CliResult::help);
    EXPECT_NE(std::string(usage_text()).find("--max-restart-delay"), std::string::npos);

    struct Bad {
        std::vector<const char*> args;
        const char* says;
    };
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
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.says);
        ClientSimOptions x;
        std::string e;
        EXPECT_EQ(parse(b.args, x, e), CliResult::error);
        EXPECT_NE(e.find(b.says), std::string::npos) << e;
    }
}

TEST(ClientCli, ExitCodes) {
    RunResult r;
    r.outcome = Outcome::finished;
    r.exit_status = 0;
    EXPECT_EQ(exit_code_for(r), 0);
    r.exit_files.finish_status = 194;
    EXPECT_EQ(exit_code_for(r), 1);
    r.outcome = Outcome::temporary_exit;
    r.exit_files.finish_status = 0;
    EXPECT_EQ(exit_code_for(r), 1);
    r.outcome = Outcome::failed;
    EXPECT_EQ(exit_code_for(r), 3);
}

TEST(ClientStatusLine, ShowsStateProgressAndTimes) {
    StatusView v;
    v.state = "running";
    v.run = 2;
    v.fraction_done = 0.5;
    v.cpu_time = 3723;
    v.elapsed = 59.9;
    EXPECT_EQ(render_status_line(v, 0),
              "[run 2] running [##########..........]  50.0%  cpu 01:02:03  elapsed 00:00:59");
    v.fraction_done = -1;
    v.note = "suspend";
    EXPECT_EQ(render_status_line(v, 0),
              "[run 2] running [....................]   ?  %  cpu 01:02:03  elapsed 00:00:59  suspend");
    v.fraction_done = 7;  // a task may report nonsense; the bar stays in bounds
    EXPECT_NE(render_status_line(v, 0).find("[####################] 100.0%"), std::string::npos);
    EXPECT_EQ(render_status_line(v, 10).size(), 10u);
    EXPECT_EQ(hms(-5), "00:00:00");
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
    EXPECT_EQ(ftell(f), 0);
    {
        LiveStatus live(f, true);
        StatusView v;
        v.state = "running";
        live.show(v);
        live.show(v);
        v.state = "suspended";
        live.show(v);
    }
    rewind(f);
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string s(buf, n);
    std::string a = render_status_line(StatusView{"running", 1, -1, 0, 0, ""}, 0);
    std::string b = render_status_line(StatusView{"suspended", 1, -1, 0, 0, ""}, 0);
    // Not a terminal, so the width is not known: lines are cut at 100 columns.
    EXPECT_EQ(s, "\r" + a.substr(0, 100) + "\033[K\r" + b.substr(0, 100) + "\033[K\n");
}
