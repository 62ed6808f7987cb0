// SPDX-License-Identifier: Apache-2.0
#include "client/client_sim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include "process.h"
#include "error_numbers.h"
#include "util.h"
#include "client/messages.h"
#include "client/status_line.h"

namespace fs = std::filesystem;

namespace clientsim {

// Runs one task against a slot directory and plays the client's side of its channels until the
// task ends for good. The constructor fixes paths and sorts the script, prepare() fills the
// channel block and init data, and run() hands over to a fresh Impl that holds the state of that
// one run. Its outer loop makes one pass per start of the task; its inner loop fires script steps,
// passes messages both ways and watches for exit, stop and time-out. What happens goes to the
// event log, which is copied into the result. Only the stop counter is shared between ClientSim
// objects.
const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::finished: return "finished";
        case Outcome::temporary_exit: return "temporary_exit";
        case Outcome::no_exit_file: return "no_exit_file";
        case Outcome::timed_out: return "timed_out";
        case Outcome::stopped: return "stopped";
        case Outcome::failed: return "failed";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new outcome is left out.
    return "?";
}

static std::string absolute(const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    // The error_code overload reports failure instead of throwing, and the path is then returned
    // as it came. With /w as the current directory, "a/../b" becomes "/w/b"; the ".." is resolved
    // as text, without looking at symbolic links.
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

namespace {
// Counted, not a flag: a stop reaches the runs going on when it is asked for and
// no later one. Lock-free, so a signal handler may count it too.
std::atomic<unsigned> g_stop_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// The factor the scaled test clock runs at (see orvex_clock_from_env); 1 when real.
double scale_from_env() {
    const char* v = getenv("ORVEX_TEST_CLOCK_SCALE");
    char* end = nullptr;
    double s = v ? strtod(v, &end) : 1;
    // The whole text must be a number above 1. "60" gives 60, while "60x", an empty text, "0.5"
    // and an unset variable all give 1.
    return v && end != v && *end == 0 && s > 1 ? s : 1;
}
}  // namespace

// One atomic increment and nothing else, because a signal handler may do very little. The runs
// notice it at their next stop_requested().
void ClientSim::request_stop() { g_stop_requests.fetch_add(1); }

ClientSim::ClientSim(ClientSimOptions opts) : opts_(std::move(opts)) {
    // The task is started with the slot as its working directory, so a relative path would mean
    // something else there than it does to the caller. The paths are resolved here, before any
    // task starts.
    opts_.slot.dir = absolute(opts_.slot.dir);
    opts_.task_output = absolute(opts_.task_output);
    // Only a program name with a slash is a path. "./task" is made absolute, while a bare "task"
    // is left as given.
    if (!opts_.task.empty() && opts_.task[0].find('/') != std::string::npos) {
        opts_.task[0] = absolute(opts_.task[0]);
    }
    // fire_due_steps() looks only at the next step, so the script must be in order of time. The
    // stable sort keeps steps with equal times in the order the caller gave them.
    std::stable_sort(opts_.script.begin(), opts_.script.end(),
                     [](const ScriptStep& a, const ScriptStep& b) { return a.at < b.at; });
}

ClientSim::~ClientSim() = default;

int ClientSim::prepare(std::string& error) {
    int rc = prepare_slot(opts_.slot, block_, aid_, error);
    // Set only on success, so run() does not build the slot a second time after a good prepare(),
    // but does try again after a failed one.
    prepared_ = rc == 0;
    return rc;
}

// The state of one call of run(), across all restarts of the task. The script position, held
// channels, queued messages and heartbeat settings carry over from one start of the task to the
// next; only the locals of the outer loop begin anew.
struct ClientSim::Impl {
    ClientSim& sim;
    const ClientSimOptions& o;
    LiveStatus live;
    double t0 = 0;
    int run_no = 0;
    size_t next_step = 0;
    HeartbeatState hb;
    std::string last_heartbeat;
    double next_heartbeat = 0;
    bool held[kChannelCount] = {};
    // Messages to the task, one queue per channel, oldest first. They outlive a restart: what one
    // run did not take is offered to the next.
    std::deque<std::string> pending[kChannelCount];
    // The last values the task reported. A fraction of -1 means that none has been reported yet.
    double last_cpu = 0, last_ckpt_cpu = 0, last_fraction = -1;
    // Tells a checkpoint reported at CPU time 0 from no checkpoint report at all; the restart code
    // depends on the difference.
    bool have_ckpt_cpu = false;
    std::string state = "starting";
    bool succeeded = false;
    // Real time, for the live line beside a scaled job clock.
    double wall_t0 = monotonic_time();
    double clock_scale = scale_from_env();
    std::string note;
    // The count when this run began. If it is 2 here, a later request makes it 3 and
    // stop_requested() turns true, while the two earlier requests have no effect on this run.
    unsigned stops_at_start = g_stop_requests.load();

    bool stop_requested() const { return g_stop_requests.load() != stops_at_start; }

    explicit Impl(ClientSim& s)
        : sim(s),
          o(s.opts_),
          live(s.opts_.live == ClientSimOptions::Live::off ? nullptr : s.opts_.live_out,
               s.opts_.live == ClientSimOptions::Live::on) {
        hb.heartbeat = o.heartbeat;
    }

    // Seconds since run() began, not since the latest start of the task. Script times and the
    // time-out are therefore measured over all restarts together.
    double now() const { return dtime() - t0; }

    Event ev(const char* type) {
        Event e;
        e.t = now();
        e.run = run_no;
        e.type = type;
        return e;
    }

    // A message from the task: as it came and element by element.
    Event message_event(const char* type, const std::string& m) {
        Event e = ev(type);
        e.set("raw", m);
        add_elements(e, parse_elements(m));
        return e;
    }

    void warn(const std::string& text) { sim.log_.add(ev("warning").set("text", text)); }

    void rewrite_init_data() {
        // Does nothing when the slot options turn the file off. A failed write is recorded as a
        // warning and the run goes on.
        if (o.slot.write_init_data && write_init_data(o.slot.dir + "/" + INIT_DATA_FILE, sim.aid_) != 0) {
            warn("cannot rewrite init_data.xml");
        }
    }

    void show() {
        StatusView v;
        v.state = state;
        v.run = run_no < 1 ? 1 : run_no;
        v.fraction_done = last_fraction;
        v.cpu_time = last_cpu;
        v.elapsed = now();
        v.clock_scale = clock_scale;
        v.wall = monotonic_time() - wall_t0;
        v.succeeded = succeeded;
        v.note = note;
        live.show(v);
    }

    void queue(Channel c, const std::string& text) {
        pending[static_cast<int>(c)].push_back(text);
    }

    // Client-to-task messages wait until the task has taken the previous one.
    void flush_pending() {
        for (size_t i = 0; i < kChannelCount; i++) {
            auto& q = pending[i];
            // send() returning false means the message was not placed, so it stays at the front
            // and is tried again on the next pass. Order within a channel is kept, and one blocked
            // channel does not delay the others. The event is logged at delivery, so its time can
            // be later than that of the script step.
            while (!q.empty() && sim.block_.send(static_cast<Channel>(i), q.front())) {
                Event e = ev("control");
                e.set("channel", channel_name(static_cast<Channel>(i)));
                e.set("text", q.front());
                sim.log_.add(e);
                q.pop_front();
            }
        }
    }

    void send_heartbeat() {
        std::string m = compose_heartbeat(hb);
        // Unlike control messages, a heartbeat that cannot be placed is dropped and not queued,
        // since the next period composes a new one from the current settings.
        if (m.empty() || !sim.block_.send(Channel::heartbeat, m)) return;
        // Only a change is worth an event; the steady beat would drown the rest.
        if (m != last_heartbeat) {
            Event e = ev("heartbeat");
            e.set("text", m);
            sim.log_.add(e);
            // Updated only after a successful send, so a change that could not be delivered is
            // still logged when it does get through.
            last_heartbeat = m;
        }
    }

    // Carries out one script step. Steps that speak to the task only queue a message, which
    // flush_pending() delivers; the others change what later passes of the loop send or read. The
    // step is logged first, so its event comes before any warning it causes.
    void do_step(const ScriptStep& s) {
        Event e = ev("script");
        e.set("at", s.at);
        e.set("step", describe(s));
        sim.log_.add(e);
        switch (s.action) {
            case Action::suspend:
                // The state shown is what was asked of the task, not what the task has confirmed.
                state = "suspended";
                queue(Channel::process_control_request, control_text(s.action));
                break;
            case Action::resume:
                state = "running";
                queue(Channel::process_control_request, control_text(s.action));
                break;
            case Action::quit:
                state = "quitting";
                queue(Channel::process_control_request, control_text(s.action));
                break;
            case Action::abort:
                state = "aborting";
                queue(Channel::process_control_request, control_text(s.action));
                break;
            case Action::reread: {
                if (!s.text.empty()) {
                    APP_INIT_DATA fresh;
                    if (read_init_data(s.text, fresh) == 0) {
                        // The shared memory key and client pid belong to this slot and this
                        // process, so they are kept over whatever the given file says. Without
                        // them the task would be told of another client's channels.
                        fresh.shm_key = sim.aid_.shm_key;
                        fresh.client_pid = sim.aid_.client_pid;
                        sim.aid_ = fresh;
                    } else {
                        warn("cannot read init data " + s.text);
                    }
                }
                // The file must be in place before the message is queued, because the message
                // makes the task read it. This also runs when the given file could not be read;
                // the slot then gets the data already held.
                rewrite_init_data();
                queue(Channel::process_control_request, control_text(s.action));
                break;
            }
            case Action::network_suspend: hb.network_suspended = true; break;
            case Action::network_resume: hb.network_suspended = false; break;
            case Action::heartbeat_off: hb.heartbeat = false; break;
            case Action::heartbeat_on: hb.heartbeat = true; break;
            case Action::wss: hb.wss = s.value; break;
            case Action::max_wss: hb.max_wss = s.value; break;
            // The text goes out exactly as the script gives it, through the same queue as the
            // control messages, so it cannot overtake an earlier message on its channel.
            case Action::send: queue(s.channel, s.text); break;
            case Action::hold: held[static_cast<int>(s.channel)] = true; break;
            case Action::release: held[static_cast<int>(s.channel)] = false; break;
        }
        note = describe(s);
    }

    void on_status(const std::string& m) {
        Event e = message_event("status", m);
        // Each value changes only when the message carries its element, so a partial status
        // message leaves the others at their last report.
        if (e.has("current_cpu_time")) last_cpu = e.num("current_cpu_time");
        if (e.has("checkpoint_cpu_time")) {
            last_ckpt_cpu = e.num("checkpoint_cpu_time");
            have_ckpt_cpu = true;
        }
        if (e.has("fraction_done")) last_fraction = e.num("fraction_done");
        sim.log_.add(e);
    }

    void collect_trickle() {
        std::string path = o.slot.dir + "/trickle_up.xml";
        Event e = ev("trickle");
        std::string body;
        // A task can announce a trickle without a readable file behind it. That is logged as an
        // event marked missing, and nothing is deleted.
        if (read_file_bytes(path.c_str(), body) != 0) {
            e.set("missing", true);
            sim.log_.add(e);
            return;
        }
        e.set("raw", body);
        auto els = parse_elements(body);
        if (!els.empty() && els[0].name == "variety") e.set("variety", els[0].text);
        size_t end = body.find("</variety>");
        // The text is what follows the variety element, less one newline:
        // "<variety>v</variety>\nabc" gives "abc". Without the closing tag the event has no text
        // field, but raw still holds the whole file.
        if (end != std::string::npos) {
            end += strlen("</variety>");
            if (end < body.size() && body[end] == '\n') end++;
            e.set("text", body.substr(end));
        }
        sim.log_.add(e);
        // Removed only after its content is in the log, so that the next announcement finds a new
        // file and not this one again.
        unlink(path.c_str());
        note = "trickle " + e.str("variety");
    }

    void answer_upload_requests() {
        auto answers = answer_uploads(o.slot.dir, o.slot);
        for (const auto& a : answers) {
            Event e = ev("upload");
            e.set("name", a.name);
            e.set("path", a.path);
            e.set("status", static_cast<long long>(a.status));
            if (a.status) e.set("error", orvexerror(a.status));
            e.set("size", a.size);
            sim.log_.add(e);
            note = "upload " + a.name;
        }
        // One message covers all the files answered in this pass. When there was nothing to
        // answer, the task is told nothing.
        if (!answers.empty()) queue(Channel::trickle_down, "<upload_file_status/>");
    }

    void on_trickle_up(const std::string& m) {
        sim.log_.add(message_event("trickle_up", m));
        // The two announcements are tested separately because one message may carry both.
        if (m.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle();
        if (m.find("<have_new_upload_file/>") != std::string::npos) answer_upload_requests();
    }

    void on_graphics(const std::string& m) { sim.log_.add(message_event("graphics", m)); }

    void take_messages() {
        std::string m;
        // The hold is tested first, so take() is not called on a held channel and its message
        // stays in the block until a release step. At most one message per channel is read in a
        // pass.
        if (!held[static_cast<int>(Channel::app_status)] && sim.block_.take(Channel::app_status, m)) {
            on_status(m);
        }
        if (!held[static_cast<int>(Channel::trickle_up)] && sim.block_.take(Channel::trickle_up, m)) {
            on_trickle_up(m);
        }
        if (!held[static_cast<int>(Channel::graphics_reply)] &&
            sim.block_.take(Channel::graphics_reply, m)) {
            on_graphics(m);
        }
    }

    void fire_due_steps() {
        // Several steps can fire in one pass: at 7.3 seconds, steps set for 5 and 7 both do. A
        // step whose condition is still false also keeps back every step after it, even those
        // already due, so the script never runs out of order.
        while (next_step < o.script.size() && o.script[next_step].at <= now() &&
               (!o.script[next_step].when || o.script[next_step].when())) {
            do_step(o.script[next_step++]);
        }
    }

    int spawn(ChildProcess& child, std::string& error) {
        Command c(o.task[0]);
        for (size_t i = 1; i < o.task.size(); i++) c.arg(o.task[i]);
        SpawnOptions so;
        so.cwd = o.slot.dir;
        so.env = o.env;
        so.capture_output = false;
        so.output_file = o.task_output;
        so.new_process_group = true;
        int rc = child.spawn(c, so);
        if (rc != 0) error = "cannot start " + o.task[0] + ": " + strerror(rc);
        return rc;
    }

    // Waits `delay` seconds between runs, keeping the line alive.
    void wait_between_runs(double delay) {
        double until = dtime() + delay;
        while (dtime() < until && !stop_requested()) {
            char buf[64];
            snprintf(buf, sizeof buf, "waiting %.0fs", until - dtime());
            state = buf;
            show();
            // Sleeps at most a second at a time, so the countdown moves and a stop request is seen
            // soon. A delay of 2.5 is slept as about 1, 1 and 0.5.
            double left = until - dtime();
            orvex_sleep(left < 1 ? left : 1);
        }
    }

    RunResult run() {
        RunResult r;
        // Must come before the first event, since each event's time is counted from here. The
        // checks that follow return early with the outcome still at its default, failed, and
        // without an end event.
        t0 = dtime();
        if (o.task.empty()) {
            r.error = "no task program given";
            return r;
        }
        if (!sim.prepared_) {
            std::string err;
            if (sim.prepare(err) != 0) {
                r.error = err;
                return r;
            }
        }
        if (!o.events_file.empty()) {
            int rc = sim.log_.open(o.events_file);
            if (rc != 0) {
                // open() returns a negative errno, hence the sign change; spawn() above gives
                // strerror() its code unchanged.
                r.error = "cannot write events to " + o.events_file + ": " + strerror(-rc);
                return r;
            }
        }
        {
            Event e = ev("slot");
            e.set("dir", o.slot.dir);
            e.set("shm_key", static_cast<long long>(sim.aid_.shm_key));
            e.set("client_pid", static_cast<long long>(sim.aid_.client_pid));
            sim.log_.add(e);
        }
        for (;;) {
            run_no++;
            // Empties the channels before the task starts, so a new run does not read messages
            // meant for the one before, nor the client its last replies.
            sim.block_.clear();
            ChildProcess child;
            std::string err;
            if (spawn(child, err) != 0) {
                r.error = err;
                sim.log_.add(ev("spawn_failed").set("error", err));
                break;
            }
            {
                Event e = ev("start");
                e.set("pid", static_cast<long long>(child.pid()));
                std::string cmdline;
                for (const auto& a : o.task) cmdline += (cmdline.empty() ? "" : " ") + a;
                e.set("command", cmdline);
                sim.log_.add(e);
            }
            state = "running";
            note.clear();
            // Makes the first heartbeat due on the first pass instead of one period later.
            next_heartbeat = dtime();
            int wstatus = 0;
            bool exited = false;
            bool timed_out = false;
            bool stopped = false;
            while (!exited) {
                // Steps come before the flush so that a message queued by a step can go out in the
                // same pass.
                fire_due_steps();
                flush_pending();
                if (dtime() >= next_heartbeat) {
                    send_heartbeat();
                    next_heartbeat += o.heartbeat_period;
                    // After a long pause the missed beats are skipped, not sent in a burst. With a
                    // period of 1, a beat due at 10 and the clock at 14.2, the sum gives 11, which
                    // is past, so the next is due at 15.2.
                    if (next_heartbeat < dtime()) next_heartbeat = dtime() + o.heartbeat_period;
                }
                take_messages();
                show();
                // Asked before the stop and time-out checks, so a task that has already ended is
                // reported with its own exit status and not as killed.
                if (child.poll(wstatus)) {
                    exited = true;
                    break;
                }
                if (stop_requested()) {
                    sim.log_.add(ev("stopped"));
                    child.kill_and_reap();
                    stopped = true;
                    break;
                }
                if (o.timeout > 0 && now() >= o.timeout) {
                    sim.log_.add(ev("timeout").set("after", o.timeout));
                    child.kill_and_reap();
                    timed_out = true;
                    break;
                }
                orvex_sleep(o.poll_period);
            }
            // What the task left on its way out.
            take_messages();
            ExitFiles x = read_exit_files(o.slot.dir, false);
            bool lock_left = fs::exists(o.slot.dir + "/orvex_lockfile");
            r.runs = run_no;
            // The result is reused for each start, so the values of the previous run must be reset
            // here.
            r.exit_status = -1;
            r.term_signal = 0;
            if (exited && WIFEXITED(wstatus)) r.exit_status = WEXITSTATUS(wstatus);
            if (exited && WIFSIGNALED(wstatus)) r.term_signal = WTERMSIG(wstatus);
            // After kill_and_reap() the loop ends without a status from poll(), so the signal is
            // filled in by hand.
            if (timed_out || stopped) r.term_signal = SIGKILL;  // by us, see above
            {
                Event e = ev("exit");
                e.set("status", static_cast<long long>(r.exit_status));
                if (r.term_signal) e.set("signal", static_cast<long long>(r.term_signal));
                e.set("finish_called", x.finish_called);
                e.set("temporary_exit", x.temporary_exit);
                e.set("lockfile_left", lock_left);
                sim.log_.add(e);
            }
            if (x.finish_called) {
                Event e = ev("finish");
                e.set("status", static_cast<long long>(x.finish_status));
                if (x.finish_has_message) e.set("message", x.finish_message);
                e.set("notice", x.finish_notice);
                e.set("raw", x.finish_raw);
                sim.log_.add(e);
            }
            if (x.temporary_exit) {
                Event e = ev("temporary_exit");
                e.set("delay", static_cast<long long>(x.temporary_delay));
                if (x.temporary_has_reason) e.set("reason", x.temporary_reason);
                e.set("notice", x.temporary_notice);
                e.set("raw", x.temporary_raw);
                sim.log_.add(e);
            }
            r.exit_files = x;
            // The order of these checks decides the outcome. Our own kill comes before anything
            // the task left behind, and a finish file comes before a temporary exit when both
            // exist.
            if (stopped) {
                r.outcome = Outcome::stopped;
                break;
            }
            if (timed_out) {
                r.outcome = Outcome::timed_out;
                break;
            }
            if (x.finish_called) {
                r.outcome = Outcome::finished;
                state = "finished";
                // A task can finish with an error status; only status 0 is shown as success.
                succeeded = x.finish_status == 0;
                break;
            }
            if (!x.temporary_exit) {
                r.outcome = Outcome::no_exit_file;
                state = "exited";
                break;
            }
            r.outcome = Outcome::temporary_exit;
            // run_no counts starts, so with max_restarts at 2 the runs 1 and 2 may be followed by
            // another and run 3 is the last. With the default 0 the first temporary exit ends it.
            if (run_no > o.max_restarts) {
                state = "temporary exit";
                break;
            }
            double delay = x.temporary_delay;
            // A negative limit means no limit. With a limit of 5 a requested 300 becomes 5; the
            // restart event records both numbers.
            if (o.max_restart_delay >= 0 && delay > o.max_restart_delay) delay = o.max_restart_delay;
            if (delay < 0) delay = 0;
            // Gives up at once when the wait alone would use up the time left: with a time-out of
            // 60, 50 seconds gone and a delay of 10, the task is not started again. No task is
            // running here, so nothing is killed.
            if (o.timeout > 0 && now() + delay >= o.timeout) {
                sim.log_.add(ev("timeout").set("after", o.timeout));
                r.outcome = Outcome::timed_out;
                break;
            }
            {
                Event e = ev("restart");
                e.set("delay", delay);
                e.set("requested_delay", static_cast<long long>(x.temporary_delay));
                sim.log_.add(e);
            }
            read_exit_files(o.slot.dir, true);
            wait_between_runs(delay);
            if (o.before_restart) o.before_restart(r.runs);
            // The wait ends early on a stop request, so this check is needed to keep another task
            // from being started.
            if (stop_requested()) {
                sim.log_.add(ev("stopped"));
                r.outcome = Outcome::stopped;
                break;
            }
            // The next run continues from the CPU time of the last checkpoint.
            if (have_ckpt_cpu) sim.aid_.wu_cpu_time = last_ckpt_cpu;
            // Must follow the assignment above, because the new task reads its starting CPU time
            // from this file.
            rewrite_init_data();
            state = "starting";
        }
        show();
        live.finish();
        r.last_fraction_done = last_fraction;
        r.last_cpu_time = last_cpu;
        {
            Event e = ev("end");
            e.set("outcome", outcome_name(r.outcome));
            e.set("runs", static_cast<long long>(r.runs));
            e.set("exit_status", static_cast<long long>(r.exit_status));
            if (!r.error.empty()) e.set("error", r.error);
            sim.log_.add(e);
        }
        // A copy, so events() on the ClientSim still works after the run.
        r.events = sim.log_.events();
        return r;
    }
};

RunResult ClientSim::run() {
    // A new Impl for each call takes a new snapshot of the stop counter and starts the script from
    // its first step.
    Impl impl(*this);
    return impl.run();
}

}  // namespace clientsim
