// SPDX-License-Identifier: Apache-2.0
// The client stand-in running the small test task (which links the runtime) as
// a separate process, with time sped up through the clock seam.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "client/client_sim.h"
#include "process.h"
#include "error_numbers.h"
#include "filesys.h"
#include "sim/test_client_util.h"
#include "util.h"

using namespace clientsim;
using clientsim_test::exists;
using clientsim_test::slurp;
using clientsim_test::spit;
using clientsim_test::TempDir;

namespace {

const std::string kTask = std::string(ORVEX_BIN_DIR) + "/orvex_test_task";

class ClientTask : public testing::Test {
protected:
    // The factor goes through the environment because a spawned task inherits it, while
    // orvex_clock_from_env() applies the same settings to this process. Call it before anything is
    // spawned: a child that is already running keeps the environment it was started with. The
    // start variable is removed so that a value from the surrounding shell does not take part.
    void use_scale(double scale) {
        setenv("ORVEX_TEST_CLOCK_SCALE", std::to_string(scale).c_str(), 1);
        unsetenv("ORVEX_TEST_CLOCK_START");
        orvex_clock_from_env();
    }
    void SetUp() override { use_scale(20); }
    // The environment and the clock belong to the whole test process, so both are put back here;
    // otherwise later tests in the same binary would run with this fixture's scale.
    void TearDown() override {
        orvex_set_clock(nullptr);
        unsetenv("ORVEX_TEST_CLOCK_SCALE");
        unsetenv("ORVEX_TEST_CLOCK_START");
    }

    // Only the path is formed here. Tests with several cases delete this directory between runs,
    // which also deletes stderr.txt, so err holds the last run's log from then on.
    std::string slot() const { return tmp / "slot"; }

    // The steps become the task's command line as a flat list of words, each step name followed by
    // its own arguments: {"init", "sleep", "1"} runs the task with the arguments init sleep 1.
    ClientSimOptions options(std::vector<std::string> steps) {
        ClientSimOptions o;
        o.slot.dir = slot();
        o.task = {kTask};
        o.task.insert(o.task.end(), steps.begin(), steps.end());
        // This file lies beside the slot directory, not in it, so remove_all(slot()) leaves it in
        // place and cases that need a fresh one remove it separately.
        o.task_output = tmp / "task.out";
        o.live = ClientSimOptions::Live::off;
        o.timeout = 200;  // a stuck scenario fails instead of hanging the suite
        return o;
    }

    RunResult run(const ClientSimOptions& o) {
        ClientSim sim(o);
        RunResult r = sim.run();
        out = slurp(tmp / "task.out");
        err = slurp(slot() + "/stderr.txt");
        return r;
    }

    TempDir tmp;
    std::string out;  // what the task printed
    std::string err;  // the runtime's stderr.txt
};

// Copies the events of one type and keeps their order, so an index into the result means the n-th
// event of that type in the run.
std::vector<Event> of(const RunResult& r, const std::string& type) {
    std::vector<Event> v;
    for (const auto& e : r.events) {
        if (e.type == type) v.push_back(e);
    }
    return v;
}

// Each text appears in `hay`, in this order.
::testing::AssertionResult in_order(const std::string& hay, const std::vector<std::string>& texts) {
    // The search resumes behind the previous match, so a text listed twice needs two occurrences.
    // With "a b a" and {a, b, a} the matches are at 0, 2 and 4; with "a b" the second a is
    // reported missing. Other text may stand between matches.
    size_t pos = 0;
    for (const auto& t : texts) {
        size_t at = hay.find(t, pos);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure() << "\"" << t << "\" missing (in order) from:\n" << hay;
        }
        pos = at + t.size();
    }
    return ::testing::AssertionSuccess();
}

// The task's own time stamp of its first line that begins with `text`.
double when(const std::string& out, const std::string& text) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, text.size(), text) == 0) {
            // The last " @" counts, so one inside the printed text does no harm. A line such as
            // "checkpoint ready @5.2" gives 5.2. A matching line without a stamp is passed over,
            // and -1 means that no stamped line was found, which fails the lower bounds the
            // callers check.
            size_t at = line.rfind(" @");
            if (at != std::string::npos) return atof(line.c_str() + at + 2);
        }
    }
    return -1;
}

// All three values are handed to snprintf whatever the format uses; surplus arguments are ignored,
// so callers with two placeholders pass 0 for the third. The double parameters also matter: they
// convert integer arguments such as 100, which %e could not take directly.
std::string fmt(const char* f, double a, double b, double c) {
    char buf[512];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

}  // namespace

// Every message of the channel vocabulary, client to task and task to client.
TEST_F(ClientTask, EveryMessageOfTheVocabularyBothWays) {
    std::filesystem::create_directories(tmp / "proj");
    spit(tmp / "proj/result_1.dat", "result bytes");
    ClientSimOptions o = options({
        "init",
        "report", "1.5", "1", "0.25",
        "sleep", "1",
        "report_aux", "2.5", "2", "0.5", "4321", "1000", "2000",
        "trickle", "progress", "<msg>half way</msg>",
        "sleep", "2",
        "upload", "result.dat",
        "upload_wait", "result.dat", "20",
        "web", "http://localhost:8080/",
        "rdp", "localhost:5900",
        "until", "abort_request", "40",
        "reread",
        "finish", "0",
    });
    // The target is relative to the slot directory, so ../proj/result_1.dat resolves to the file
    // written above. Its 12 bytes are the size expected of the upload event further down.
    o.slot.links = {{"result.dat", "../proj/result_1.dat"}};
    // A second init data file that differs from the default in result_name. The script points the
    // client at it at 15 s, and the task's reread step must then print the new name.
    APP_INIT_DATA changed = default_init_data();
    snprintf(changed.result_name, sizeof changed.result_name, "%s", "reread_result");
    ASSERT_EQ(write_init_data(tmp / "changed_init.xml", changed), 0);
    // Each entry is a time followed by an action, in the syntax of the command's --at option. The
    // doubled backslashes leave a literal \n in the step, which arrives as a line break in the
    // message checked below. The abort comes last because the task's until step waits for
    // abort_request before it rereads and finishes.
    std::vector<std::string> script = {
        "8 wss 1048576",
        "8 max_wss 2097152",
        "9 network suspend",
        "10 network resume",
        "11 send heartbeat <heartbeat/>\\n<suspend_network>1</suspend_network>\\n",
        "13 suspend",
        "14 resume",
        "15 reread " + (tmp / "changed_init.xml"),
        "16 quit",
        "17 abort",
    };
    for (const auto& s : script) {
        ScriptStep step;
        std::string e;
        ASSERT_TRUE(parse_step(s, step, e)) << e;
        o.script.push_back(step);
    }
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    EXPECT_EQ(r.exit_status, 0);

    // Client to task: what the task saw, in order.
    EXPECT_TRUE(in_order(out, {
        "init rc=0 standalone=0",
        "report rc=0",
        "report_aux rc=0",
        "trickle rc=0",
        "upload result.dat rc=0",
        "upload_status result.dat=0",
        "status working_set_size=1048576",
        "status max_working_set_size=2097152",
        "status network_suspended=1",   // <suspend_network/>
        "status network_suspended=0",   // a heartbeat without it
        "status network_suspended=1",   // <suspend_network>1</suspend_network>
        "status network_suspended=0",
        "status suspended=1",
        "status suspended=0",
        "status reread_init_data_file=1",
        "status quit_request=1",
        "status abort_request=1",
        "reread rc=0 result_name=reread_result",
    }));
    // Channel and text are joined so that one comparison covers content, channel and order. The
    // comparison is exact: the working set and network steps must not show up as control events,
    // and the single trickle_down entry is the client's notice that an upload has been answered.
    std::vector<std::string> sent;
    for (const auto& e : of(r, "control")) sent.push_back(e.str("channel") + ":" + e.str("text"));
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "trickle_down:<upload_file_status/>",
                        "heartbeat:<heartbeat/>\n<suspend_network>1</suspend_network>\n",
                        "process_control_request:<suspend/>",
                        "process_control_request:<resume/>",
                        "process_control_request:<reread_app_info/>",
                        "process_control_request:<quit/>",
                        "process_control_request:<abort/>",
                    }));
    auto beats = of(r, "heartbeat");
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats[0].str("text"), "<heartbeat/>\n");

    // Task to client: the exact texts.
    auto status = of(r, "status");
    // The count is exact too: two report steps give two messages, so the timer thread must not add
    // any of its own under the default options.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].str("raw"),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    const std::string aux_head =
        "<current_cpu_time>2.500000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<other_pid>4321</other_pid>\n";
    // Only the beginning is compared as text; the byte counts that follow are checked by value, so
    // their formatting is left open.
    EXPECT_EQ(status[1].str("raw").substr(0, aux_head.size()), aux_head);
    EXPECT_DOUBLE_EQ(status[1].num("other_pid"), 4321);
    EXPECT_DOUBLE_EQ(status[1].num("bytes_sent"), 1000);
    EXPECT_DOUBLE_EQ(status[1].num("bytes_received"), 2000);

    // Trickles and uploads are announced on the same channel, each by its own tag, in the order of
    // the task's steps. The content itself is found in the separate trickle and upload events.
    auto notices = of(r, "trickle_up");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].str("raw"), "<have_new_trickle_up/>\n");
    EXPECT_EQ(notices[1].str("raw"), "<have_new_upload_file/>\n");
    auto trickles = of(r, "trickle");
    ASSERT_EQ(trickles.size(), 1u);
    EXPECT_EQ(trickles[0].str("raw"), "<variety>progress</variety>\n<msg>half way</msg>");
    EXPECT_EQ(trickles[0].str("variety"), "progress");
    EXPECT_FALSE(exists(slot() + "/trickle_up.xml"));  // picked up
    auto uploads = of(r, "upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].str("name"), "result.dat");
    // The default of -1 makes a missing status field fail, since it could not be told from success
    // if it read as 0.
    EXPECT_DOUBLE_EQ(uploads[0].num("status", -1), 0);
    EXPECT_DOUBLE_EQ(uploads[0].num("size"), 12);

    auto graphics = of(r, "graphics");
    ASSERT_EQ(graphics.size(), 2u);
    EXPECT_EQ(graphics[0].str("raw"), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    EXPECT_EQ(graphics[1].str("raw"), "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    // At most one address per second on the one channel.
    EXPECT_GE(graphics[1].t - graphics[0].t, 0.8);
}

// With send_status_msgs the timer thread reports by itself: job CPU time from
// the earlier runs on, and no progress until the task has any.
TEST_F(ClientTask, TimerThreadStatusMessages) {
    ClientSimOptions o = options({"--opts", "main,heartbeat,control,status", "init", "sleep", "3",
                                  "until", "suspended", "20", "sleep", "1.5", "finish", "0"});
    // Stands for CPU time used by earlier runs. Reports have to start from it, so current_cpu_time
    // is expected between 100 and 110, and the checkpoint time stays at 100 because this task
    // never reports a checkpoint.
    o.slot.init_data.wu_cpu_time = 100;
    o.slot.init_data.fraction_done_end = 0.5;  // this run is the first half of the job
    // Suspended once the client has taken two of the timer's reports: a loaded host
    // may make it miss some (the channel holds one), whatever time is allowed.
    o.events_file = tmp / "events.jsonl";
    // The step has time 0 but is held back by its condition. The lambda refers to the local o,
    // also from the copy stored in o.script, so o has to stay alive until run() returns. Each call
    // reads the event file again and counts from the beginning.
    ScriptStep suspend = ScriptStep::control(0, Action::suspend);
    suspend.when = [&] {
        std::string events = slurp(o.events_file);
        size_t n = 0;
        for (size_t at = events.find("\"event\":\"status\""); at != std::string::npos;
             at = events.find("\"event\":\"status\"", at + 1))
            n++;
        return n >= 2;
    };
    o.script = {suspend};
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    auto status = of(r, "status");
    // Two reports taken before the suspend plus the one sent on finishing. This also guarantees
    // that the loop below, which leaves out the last report, checks at least two, and that size()
    // - 2 is a valid index.
    ASSERT_GE(status.size(), 3u);
    for (size_t i = 0; i + 1 < status.size(); i++) {
        const Event& s = status[i];
        SCOPED_TRACE(s.str("raw"));
        double cpu = s.num("current_cpu_time");
        EXPECT_GE(cpu, 100);
        EXPECT_LT(cpu, 110);
        // The time is not known in advance, so the value read from the message is printed again
        // with %e. The seven digits survive the trip through a double, so the whole text can be
        // compared, including the absence of a fraction_done line.
        EXPECT_EQ(s.str("raw"), fmt("<current_cpu_time>%e</current_cpu_time>\n"
                                    "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                                    cpu, 100, 0));
    }
    // Reports stop while suspended; the one sent on finishing has the progress,
    // scaled into this run's share.
    const Event& last = status.back();
    EXPECT_EQ(last.str("raw"),
              fmt("<current_cpu_time>%e</current_cpu_time>\n"
                  "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                  "<fraction_done>%e</fraction_done>\n",
                  last.num("current_cpu_time"), 100, 0.5));
    // The task sleeps 1.5 s after it has seen the suspension. A timer report sent in that time
    // would make this gap shorter.
    EXPECT_GE(last.t - status[status.size() - 2].t, 1.5);
}

TEST_F(ClientTask, HeartbeatsAndAVanishedClient) {
    // Provides a process id that existed and is gone. The wait is needed because a child that has
    // ended but was not reaped still has an entry in the process table and would count as
    // existing.
    ChildProcess gone;
    ASSERT_EQ(gone.spawn(Command("true")), 0);
    int dead_pid = gone.pid();
    ASSERT_TRUE(gone.wait().exited());
    // A case with dead set expects the runtime to give up, no earlier than `earliest` and with
    // `line` in its log. The others expect the task to wait out its 60 s, which is longer than the
    // 30 s without heartbeats. A client_pid of 0 makes the heartbeats decide.
    struct Case {
        const char* what;
        bool heartbeat;
        int client_pid;
        bool dead;
        double earliest;
        const char* line;
    };
    // The runtime counts 0.1 s ticks, which a loaded host delays without bound against
    // the clock: how many ticks it waits is the tick tests' matter, here only that it
    // does not give up early.
    const Case cases[] = {
        {"heartbeats keep it alive", true, 0, false, 0, nullptr},
        {"no heartbeats for 30 s", false, 0, true, 29, " No heartbeat from client for 30 sec - exiting\n"},
        {"a living client_pid needs no heartbeats", false, static_cast<int>(getpid()), false, 0, nullptr},
        {"a client_pid that ended", false, dead_pid, true, 0, " ORVEX client no longer exists - exiting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(slot());
        std::filesystem::remove(tmp / "task.out");
        ClientSimOptions o = options({"init", "until", "no_heartbeat", "60", "finish", "0"});
        o.heartbeat = c.heartbeat;
        o.slot.client_pid = c.client_pid;
        RunResult r = run(o);
        EXPECT_EQ(r.outcome, Outcome::finished) << out << err;
        // Cases that stay alive end here. The checks below turn c.line into a std::string, which
        // must not be done with their null pointer.
        if (!c.dead) {
            EXPECT_TRUE(in_order(out, {"until no_heartbeat timeout"}));
            EXPECT_EQ(err.find("client dead"), std::string::npos) << err;
            continue;
        }
        EXPECT_TRUE(in_order(out, {"status no_heartbeat=1", "until no_heartbeat reached"}));
        double t = when(out, "status no_heartbeat=1");
        EXPECT_GE(t, c.earliest) << out;
        EXPECT_TRUE(in_order(err, {c.line, "timer handler: client dead, exiting\n"}));
    }
}

TEST_F(ClientTask, AFullChannelRefusesTheNextReport) {
    ClientSimOptions o = options({"init", "report", "1", "1", "0.1", "report", "2", "2", "0.2",
                                  "sleep", "5", "report", "3", "3", "0.3", "finish", "0"});
    // Between 0 and 3 s the client leaves the channel unread. The first report fills it and the
    // second, sent straight after, is refused with ERR_WRITE. The task then sleeps 5 s, past the
    // release, so the third finds the channel free.
    o.script = {ScriptStep::control(0, Action::hold), ScriptStep::control(3, Action::release)};
    o.script[0].channel = o.script[1].channel = Channel::app_status;
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    EXPECT_TRUE(in_order(out, {"report rc=0", "report rc=" + std::to_string(ERR_WRITE), "report rc=0"}));
    auto status = of(r, "status");
    ASSERT_EQ(status.size(), 2u);
    // The waiting message was kept, the refused one never arrived.
    EXPECT_DOUBLE_EQ(status[0].num("fraction_done"), 0.1);
    // The 0.1 report was written at once but taken only after the release, which shows that the
    // hold was in effect.
    EXPECT_GE(status[0].t, 3);
    EXPECT_DOUBLE_EQ(status[1].num("fraction_done"), 0.3);
}

TEST_F(ClientTask, CheckpointCountdownFollowsThePeriod) {
    ClientSimOptions o = options({"init", "checkpoint", "30", "checkpoint", "30", "finish", "0"});
    o.slot.init_data.checkpoint_period = 5;
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    double first = when(out, "checkpoint ready");
    size_t at = out.find("checkpoint ready");
    // Starting one character after the first match cuts that line to "heckpoint ready", so when()
    // goes on to the second one. If there was no match, npos + 1 wraps to 0 and the whole text is
    // searched: both times are then equal and the difference check fails.
    double second = when(out.substr(at + 1), "checkpoint ready");
    // Not before the period, and within the step's 30 s (a countdown of another period
    // would time out there). How late past the period depends on the timer's ticks,
    // which a loaded host delays, so that is bounded only by the step.
    EXPECT_GE(first, 4) << out;
    EXPECT_GE(second - first, 4) << out;
    EXPECT_EQ(out.find("checkpoint timeout"), std::string::npos) << out;
}

TEST_F(ClientTask, UploadAnswersReachTheTask) {
    spit(tmp / "present.dat", "x");
    ClientSimOptions o = options({"init", "upload", "present.dat", "upload_wait", "present.dat", "20",
                                  "upload", "absent.dat", "upload_wait", "absent.dat", "20",
                                  "upload", "refused.dat", "upload_wait", "refused.dat", "20",
                                  "finish", "0"});
    // Three answers are provoked: present.dat has a link and succeeds, absent.dat has none and
    // yields ERR_FILE_MISSING, and refused.dat has a valid link but an answer of -5 set by hand,
    // which takes precedence.
    o.slot.links = {{"present.dat", tmp / "present.dat"}, {"refused.dat", tmp / "present.dat"}};
    o.slot.upload_status["refused.dat"] = -5;
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    EXPECT_TRUE(in_order(out, {"upload_status present.dat=0",
                               "upload_status absent.dat=" + std::to_string(ERR_FILE_MISSING),
                               "upload_status refused.dat=-5"}));
    EXPECT_EQ(slurp(slot() + "/orvex_ufs_present.dat"), "<status>0</status>\n");
    // Failed uploads are recorded as events as well, so all three requests count.
    EXPECT_EQ(of(r, "upload").size(), 3u);
}

TEST_F(ClientTask, FinishAndTemporaryExitFiles) {
    // One way for the task to end, with the exact bytes of the exit file it should leave. A false
    // lock_released only skips the lock check; it does not claim that the lock file stays behind.
    struct Case {
        std::vector<std::string> steps;
        Outcome outcome;
        int exit_status;
        const char* finish_raw;     // null: no file
        const char* temporary_raw;  // null: no file
        bool lock_released;
    };
    // The last argument of the _msg steps marks the text as a notice. In the finish file the third
    // line is always there after a message and is blank for 0, giving "5\nplain\n\n"; the
    // temporary exit file leaves it out, giving "120\nlater\n". Crash and plain exit write neither
    // file and end as no_exit_file.
    const Case cases[] = {
        {{"finish", "0"}, Outcome::finished, 0, "0\n", nullptr, true},
        {{"finish_msg", "3", "bad input", "1"}, Outcome::finished, 3, "3\nbad input\nnotice\n",
         nullptr, true},
        {{"finish_msg", "5", "plain", "0"}, Outcome::finished, 5, "5\nplain\n\n", nullptr, true},
        {{"tempexit", "30"}, Outcome::temporary_exit, 0, nullptr, "30\n", true},
        {{"tempexit_msg", "120", "later", "0"}, Outcome::temporary_exit, 0, nullptr, "120\nlater\n",
         true},
        {{"tempexit_msg", "60", "VM busy", "1"}, Outcome::temporary_exit, 0, nullptr,
         "60\nVM busy\nnotice\n", true},
        {{"crash"}, Outcome::no_exit_file, 193, nullptr, nullptr, false},
        {{"exit", "7"}, Outcome::no_exit_file, 7, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // The crash case has a single step word, so the second is added to the trace only if it
        // exists.
        SCOPED_TRACE(c.steps[0] + (c.steps.size() > 1 ? " " + c.steps[1] : ""));
        std::filesystem::remove_all(slot());
        std::vector<std::string> steps = {"init"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        RunResult r = run(options(steps));
        EXPECT_EQ(r.outcome, c.outcome) << out << err;
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.exit_files.finish_called, c.finish_raw != nullptr);
        EXPECT_EQ(r.exit_files.temporary_exit, c.temporary_raw != nullptr);
        if (c.finish_raw) {
            EXPECT_EQ(r.exit_files.finish_raw, c.finish_raw);
        }
        if (c.temporary_raw) {
            EXPECT_EQ(r.exit_files.temporary_raw, c.temporary_raw);
        }
        auto exits = of(r, "exit");
        ASSERT_EQ(exits.size(), 1u);
        if (c.lock_released) {
            // The default of true makes an event without this field fail instead of passing as
            // released.
            EXPECT_FALSE(exits[0].flag("lockfile_left", true));
        }
        // Within this table 193 occurs only for the crash, so it selects the case whose log must
        // show the signal and the runtime's closing line.
        if (c.exit_status == 193) {
            EXPECT_TRUE(in_order(err, {"SIGSEGV: segmentation violation\n", "\nExiting...\n"}));
        }
    }
}

TEST_F(ClientTask, ExitHookRunsOnceTheExitFileIsWritten) {
    // The hook prints which exit files it finds, so finish=1 shows that the file was already there
    // when the hook ran. A null line means that the hook must not run at all, as on a plain exit.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"finish", "0"}, "hook: finish=1 temporary=0"},
        {{"finish_msg", "3", "done", "1"}, "hook: finish=1 temporary=0"},
        {{"tempexit", "30"}, "hook: finish=0 temporary=1"},
        {{"exit", "7"}, nullptr},
    };
    for (const auto& [tail, line] : cases) {
        SCOPED_TRACE(tail[0]);
        std::filesystem::remove_all(slot());
        // The last case expects no hook line, and one left over from an earlier case would make it
        // fail.
        std::filesystem::remove(tmp / "task.out");
        std::vector<std::string> steps = {"init", "exit_hook"};
        steps.insert(steps.end(), tail.begin(), tail.end());
        (void)run(options(steps));
        if (line) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("hook: "), std::string::npos) << out;
        }
    }
}

TEST_F(ClientTask, TemporaryExitThenRestartContinuesTheJob) {
    ClientSimOptions o = options({"init", "init_data", "report", "5", "4", "0.5", "sleep", "1",
                                  "tempexit_first", "3600", "finish", "0"});
    // The task asks for a pause of 3600 s and the client cuts it to 1, so the restart event
    // carries both numbers. tempexit_first leaves on the first run and is skipped on the second,
    // so one of the two allowed restarts is used.
    o.max_restarts = 2;
    o.max_restart_delay = 1;
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    EXPECT_EQ(r.runs, 2);
    auto restarts = of(r, "restart");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_DOUBLE_EQ(restarts[0].num("requested_delay"), 3600);
    EXPECT_DOUBLE_EQ(restarts[0].num("delay"), 1);
    auto starts = of(r, "start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1].t - of(r, "exit")[0].t, 1);
    // The second start gets the checkpointed CPU time of the first.
    EXPECT_TRUE(in_order(out, {"init_data shm_key=-1 client_pid=0 wu_cpu_time=0", "tempexit",
                               "init_data shm_key=-1 client_pid=0 wu_cpu_time=4", "tempexit skipped",
                               "finishing"}));
    // The request of the first run must be gone after the second; a stale file would make a
    // finished job look like another temporary exit.
    EXPECT_FALSE(exists(slot() + "/orvex_temporary_exit"));
}

TEST_F(ClientTask, RestartsAreBounded) {
    ClientSimOptions o = options({"init", "tempexit", "5"});
    // One restart means two runs. The task asks for a temporary exit each time, so the second
    // request becomes the outcome. With the delay capped at 0 the restart is immediate, while the
    // requested 5 s is still reported.
    o.max_restarts = 1;
    o.max_restart_delay = 0;
    RunResult r = run(o);
    EXPECT_EQ(r.outcome, Outcome::temporary_exit);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(of(r, "restart").size(), 1u);
    EXPECT_EQ(r.exit_files.temporary_delay, 5);
}

TEST_F(ClientTask, RuntimeActingOnRequestsItself) {
    struct Case {
        const char* what;
        std::vector<ScriptStep> script;
        bool heartbeat;
        int exit_status;
    };
    // With the direct option the runtime ends the process from within the 60 s sleep, so neither
    // "finishing" nor an exit file appears. The exit status tells the cases apart: 194 for an
    // abort, 0 for a quit and for missing heartbeats. The lock file must be gone each time.
    const Case cases[] = {
        {"quit", {ScriptStep::control(1, Action::quit)}, true, 0},
        {"abort", {ScriptStep::control(1, Action::abort)}, true, 194},
        {"vanished client", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(slot());
        ClientSimOptions o = options({"--opts", "main,heartbeat,control,direct", "init", "sleep", "60",
                                      "finish", "0"});
        o.script = c.script;
        o.heartbeat = c.heartbeat;
        RunResult r = run(o);
        EXPECT_EQ(r.outcome, Outcome::no_exit_file) << out << err;
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(out.find("finishing"), std::string::npos) << out;
        EXPECT_FALSE(exists(slot() + "/orvex_lockfile"));
    }
}

// With direct action the working thread itself stands still while suspended.
TEST_F(ClientTask, SuspendedWorkingThreadStopsUntilResumed) {
    ClientSimOptions o =
        options({"--opts", "main,heartbeat,control,direct", "init", "sleep", "3", "finish", "0"});
    // Without the suspension the 3 s sleep would be over well before the resume at 8 s, so an exit
    // after the resume shows that the thread stood still.
    o.script = {ScriptStep::control(1, Action::suspend), ScriptStep::control(8, Action::resume)};
    RunResult r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished) << out << err;
    // On the stand-in's one clock: the task ends after the resume was sent. (The
    // task's own times count from its start, which a loaded host delays.)
    double resumed = -1;
    for (const auto& e : of(r, "control"))
        if (e.str("text") == "<resume/>") resumed = e.t;
    // The value is still -1 if no resume was recorded; without this check the comparison below
    // would then pass for any exit time.
    ASSERT_GT(resumed, 0);
    ASSERT_FALSE(of(r, "exit").empty());
    EXPECT_GE(of(r, "exit")[0].t, resumed) << out;
}

TEST_F(ClientTask, SharedMemoryKindsAndStandaloneMode) {
    // `standalone` is the mode the runtime should choose for itself. It falls back when the init
    // data is missing or the shared memory cannot be set up, and `line` is the log text that gives
    // the reason.
    struct Case {
        const char* what;
        ShmKind shm;
        size_t mmap_size;
        bool init_data;
        bool standalone;
        const char* line;
    };
    const Case cases[] = {
        {"mapped file", ShmKind::mmap_file, 8192, true, false, nullptr},
        {"System V segment", ShmKind::sysv, 8192, true, false, nullptr},
        {"no init data", ShmKind::mmap_file, 8192, false, true,
         "Can't open init data file - running in standalone mode\n"},
        {"mapped file too short", ShmKind::mmap_file, 1000, true, true,
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"no mapped file", ShmKind::none, 8192, true, true,
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(slot());
        // Output left by the previous case could satisfy the checks of this one, as the expected
        // lines are alike.
        std::filesystem::remove(tmp / "task.out");
        ClientSimOptions o = options({"init", "report", "1", "1", "0.5", "sleep", "1", "finish", "0"});
        o.slot.shm = c.shm;
        o.slot.mmap_size = c.mmap_size;
        o.slot.write_init_data = c.init_data;
        RunResult r = run(o);
        EXPECT_EQ(r.outcome, Outcome::finished) << out << err;
        EXPECT_TRUE(in_order(out, {std::string("init rc=0 standalone=") + (c.standalone ? "1" : "0"),
                                   "report rc=0"}));
        // In standalone mode a report still returns 0 but reaches no client, so the return code
        // alone does not show whether anything was sent.
        EXPECT_EQ(of(r, "status").size(), c.standalone ? 0u : 1u);
        if (c.line) {
            EXPECT_TRUE(in_order(err, {c.line}));
        }
        // Standalone or not, the finish file is written.
        EXPECT_TRUE(r.exit_files.finish_called);
    }
}

TEST_F(ClientTask, SecondInstanceFindsTheSlotLocked) {
    // The second instance waits 35 s for the lock, which takes about 0.7 s of real time at this
    // scale. It is set before the first task is spawned so that both tasks run at the same speed.
    use_scale(50);
    ClientSimOptions o = options({"init", "finish", "0"});
    ClientSim sim(o);
    std::string e;
    // The slot has to be prepared before the first task is started in it by hand; sim.run() then
    // launches the second task in the same directory.
    ASSERT_EQ(sim.prepare(e), 0) << e;

    ChildProcess first;
    SpawnOptions so;
    so.cwd = slot();
    so.capture_output = false;
    so.output_file = tmp / "first.out";
    ASSERT_EQ(first.spawn(Command(kTask).args({"init", "sleep", "600"}), so), 0);
    double until = dtime() + 60;
    // The first task must hold the lock before the second one starts, or the roles could be
    // swapped. Its init line is the sign that it is ready.
    while (slurp(tmp / "first.out").find("init rc=0") == std::string::npos && dtime() < until) {
        orvex_sleep(0.1);
    }
    ASSERT_NE(slurp(tmp / "first.out").find("init rc=0"), std::string::npos);

    RunResult r = sim.run();
    out = slurp(tmp / "task.out");
    err = slurp(slot() + "/stderr.txt");
    EXPECT_EQ(r.outcome, Outcome::temporary_exit) << out << err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.exit_files.temporary_delay, 600);
    EXPECT_EQ(r.exit_files.temporary_reason,
              "Waiting to acquire slot directory lock.  Another instance may be running.");
    EXPECT_FALSE(r.exit_files.temporary_notice);
    // The reason in parentheses is left open by splitting the text around it. The message has to
    // appear twice, once before the wait and once on giving up.
    EXPECT_TRUE(in_order(err, {"Can't acquire lockfile (", ") - waiting 35s\n",
                               "Can't acquire lockfile (", ") - exiting\n"}));
    // The second instance waited the 35 s before giving up.
    auto exits = of(r, "exit");
    ASSERT_EQ(exits.size(), 1u);
    // The lambda builds its listing only if the check fails, because googletest evaluates streamed
    // text on failure alone.
    EXPECT_GE(exits[0].t - of(r, "start")[0].t, 34) << [&] {
        std::string s;
        for (const auto& ev : r.events) s += ev.to_json() + "\n";
        return s + err;
    }();
    // Its exit does not take the first instance's lock away.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(exists(slot() + "/orvex_lockfile"));
}

TEST_F(ClientTask, TimeOutKillsTheTask) {
    ClientSimOptions o = options({"init", "sleep", "100", "finish", "0"});
    o.timeout = 3;
    RunResult r = run(o);
    EXPECT_EQ(r.outcome, Outcome::timed_out);
    EXPECT_EQ(of(r, "timeout").size(), 1u);
    EXPECT_EQ(r.term_signal, SIGKILL);
    // A process killed by a signal has no exit status of its own; -1 stands for that, and
    // term_signal has the cause.
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(out.find("finishing"), std::string::npos);
}

TEST_F(ClientTask, TaskThatCannotStart) {
    ClientSimOptions o = options({});
    // Replaces the whole command, so the launch itself fails. This is reported as Outcome::failed
    // with a text, and no start event is written.
    o.task = {tmp / "no-such-task"};
    RunResult r = run(o);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_NE(r.error.find("cannot start"), std::string::npos) << r.error;
    EXPECT_EQ(of(r, "start").size(), 0u);
}

// A stop ends the run going on when it is asked for, not a run started later.
TEST_F(ClientTask, StopEndsTheRunningRunOnly) {
    RunResult first;
    std::thread t([&] { first = run(options({"init", "sleep", "1000", "finish", "0"})); });
    double until = dtime() + 200;
    // A stop affects the run in progress, so it must not be requested before the task is up. The
    // loop ends quietly at the deadline: leaving the test here with an unjoined std::thread would
    // terminate the whole program.
    while (slurp(tmp / "task.out").find("init rc=0") == std::string::npos && dtime() < until) {
        orvex_sleep(0.1);
    }
    ClientSim::request_stop();
    // The thread writes first, out and err; the join makes them ready to be read and lets the next
    // run() reuse the members.
    t.join();
    EXPECT_EQ(first.outcome, Outcome::stopped);
    EXPECT_EQ(first.term_signal, SIGKILL);

    RunResult second = run(options({"init", "finish", "0"}));
    EXPECT_EQ(second.outcome, Outcome::finished) << out << err;
    EXPECT_EQ(second.exit_status, 0);
}

// Ending the stand-in ends its task too: it runs in its own process group, so
// it would otherwise be left behind.
TEST_F(ClientTask, StoppedCommandTakesItsTaskAlong) {
    ChildProcess client;
    SpawnOptions so;
    so.capture_output = false;
    so.output_file = tmp / "client.out";
    ASSERT_EQ(client.spawn(Command(std::string(ORVEX_BIN_DIR) + "/orvex-client-sim")
                               .args({"--slot", slot(), "--events", tmp / "ev.jsonl", "--task-output",
                                      tmp / "task.out", "--", kTask, "init", "sleep", "1000"}),
                           so),
              0);
    // The task's first line and the client's start event are two files; wait for both.
    double until = dtime() + 200;
    std::string ev;
    // The event file is read only once the task's line is there, so ev stays empty until then. If
    // the deadline passes first, the search below finds nothing and the assertion stops the test
    // before an id is used.
    while ((slurp(tmp / "task.out").find("init rc=0") == std::string::npos ||
            (ev = slurp(tmp / "ev.jsonl")).find("\"event\":\"start\",\"pid\":") == std::string::npos) &&
           dtime() < until) {
        orvex_sleep(0.1);
    }
    size_t at = ev.find("\"event\":\"start\",\"pid\":");
    ASSERT_NE(at, std::string::npos) << ev;
    // The search text is 22 characters long, so this points at the first digit of the id, and atoi
    // stops at the character after the last one.
    int task_pid = atoi(ev.c_str() + at + 22);
    ASSERT_GT(task_pid, 0);
    // Shows that the task was alive before the signal; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(process_exists(task_pid));
    kill(client.pid(), SIGTERM);
    WaitResult w = client.wait(200);
    ASSERT_TRUE(w.exited());
    // The client has to handle SIGTERM and exit by itself with status 1. Dying from the signal
    // would give it no chance to end the task and record the stopped outcome.
    ASSERT_TRUE(WIFEXITED(w.status)) << w.status;
    EXPECT_EQ(WEXITSTATUS(w.status), 1);
    EXPECT_FALSE(process_exists(task_pid));
    EXPECT_NE(slurp(tmp / "ev.jsonl").find("\"outcome\":\"stopped\""), std::string::npos);
}

// The command as the demo and developers use it.
TEST_F(ClientTask, CommandLineProgram) {
    const std::string cmd = std::string(ORVEX_BIN_DIR) + "/orvex-client-sim";
    CommandResult res;
    // A return of 0 from run_command only says that the command was run; the program's own exit
    // code is in wait_status. Three codes are covered here: 0 for help, 2 for a bad argument and 1
    // for a task that finished with a nonzero status.
    ASSERT_EQ(run_command(Command(cmd).arg("--help"), 30, res), 0);
    EXPECT_EQ(WEXITSTATUS(res.wait_status), 0);
    EXPECT_NE(res.output.find("Usage: orvex-client-sim --slot DIR"), std::string::npos);

    ASSERT_EQ(run_command(Command(cmd).args({"--slot", slot(), "--at", "5 dance", "--", kTask}), 30,
                          res),
              0);
    EXPECT_EQ(WEXITSTATUS(res.wait_status), 2);
    EXPECT_NE(res.output.find("unknown action \"dance\""), std::string::npos) << res.output;

    SpawnOptions so;
    so.env["ORVEX_TEST_CLOCK_SCALE"] = "20";
    ASSERT_EQ(run_command(Command(cmd).args({"--slot", slot(), "--events", tmp / "ev.jsonl",
                                             "--task-output", tmp / "task.out", "--at",
                                             "1 suspend", "--", kTask, "init", "until",
                                             "suspended", "20", "finish_msg", "3", "m", "0"}),
                          60, res, so),
              0);
    EXPECT_EQ(WEXITSTATUS(res.wait_status), 1) << res.output;
    EXPECT_NE(res.output.find("finished after 1 run, exit status 3, finish status 3"),
              std::string::npos)
        << res.output;
    std::istringstream lines(slurp(tmp / "ev.jsonl"));
    std::string line;
    std::vector<std::string> types;
    while (std::getline(lines, line)) {
        // Has to come before the look at the last character: an empty line fails here and ends the
        // test, so back() is not called on an empty string.
        ASSERT_EQ(line.compare(0, 5, "{\"t\":"), 0) << line;
        ASSERT_EQ(line.back(), '}') << line;
        size_t at = line.find("\"event\":\"");
        ASSERT_NE(at, std::string::npos);
        // The key with its opening quote is 9 characters long, so the type starts at at + 9 and
        // runs to the next quote: "event":"slot" gives slot.
        types.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    std::string seen;
    // The space after each name marks its end, so that searching for "trickle " would not match
    // trickle_up.
    for (auto& t : types) seen += t + " ";
    EXPECT_TRUE(in_order(seen, {"slot ", "start ", "script ", "control ", "exit ", "finish ", "end "}));
    // The first heartbeat and the step at 1 s fall on the same second: either may be first.
    EXPECT_TRUE(in_order(seen, {"start ", "heartbeat ", "exit "}));
}
