// SPDX-License-Identifier: Apache-2.0
// A QMP peer for the controller's tests: a unix-socket server on a thread that
// answers as QEMU does (greeting, negotiation, run states, events, snapshot jobs
// and their status events, QEMU's error replies), with failures a test can script.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qmptest {

using nlohmann::json;

// Listens on a unix socket and plays QEMU's side of a QMP conversation from its own thread, one
// client at a time. The serving thread reads lines, hands each parsed request to answer(), and
// queues replies and events in one outbox, which it then sends in order. Test threads script
// failures, canned answers and held jobs, and read back what was asked. These shared lists are
// guarded by mu_, while the socket descriptors belong to the serving thread once it runs.
// Snapshots are just a list of tags, and each snapshot command becomes a job that stays listed
// until it is dismissed.
class QmpPeer {
public:
    // Called for "quit" after the SHUTDOWN event, before the connection closes.
    std::function<void()> on_quit;

    explicit QmpPeer(const std::string& path) {
        // Close-on-exec keeps child processes started by a test from inheriting the socket. An
        // inherited copy would hold the connection open after this side closed it.
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        // A socket file left by an earlier peer on the same path would make bind fail, as when the
        // machine is launched again.
        unlink(path.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listen_fd_, 4) != 0) {
            close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        // Started last, when the socket already listens: a client may connect as soon as the
        // constructor returns, even before serve() first polls. After a failed bind or listen no
        // thread runs, and listening() is false.
        thread_ = std::thread([this] { serve(); });
    }
    ~QmpPeer() {
        quit_ = true;
        // The join comes before the closes, so that serve() never polls or reads a descriptor that
        // is already closed.
        if (thread_.joinable()) thread_.join();
        if (client_fd_ >= 0) close(client_fd_);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    bool listening() const { return listen_fd_ >= 0; }

    // ---- what the test scripts ----
    void set_status(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        status_ = s;
    }
    std::string status() {
        std::lock_guard<std::mutex> l(mu_);
        return status_;
    }
    // The next `n` runs of `command` answer with this QEMU error.
    void fail(const std::string& command, const std::string& desc, int n = 1,
              const std::string& cls = "GenericError") {
        std::lock_guard<std::mutex> l(mu_);
        // One entry per failing run, matched by command name and used up in order. With n = 2, the
        // first two runs of the command fail and the third is handled normally. Other commands
        // pass by these entries.
        for (int i = 0; i < n; i++) failures_.push_back({command, cls, desc});
    }
    // The next `n` snapshot jobs conclude with this error.
    void fail_job(const std::string& desc, int n = 1) {
        std::lock_guard<std::mutex> l(mu_);
        for (int i = 0; i < n; i++) job_errors_.push_back(desc);
    }
    void clear_failures() {
        std::lock_guard<std::mutex> l(mu_);
        // Drops scripted command and job errors only; canned answers, a hung command and held jobs
        // stay as they were.
        failures_.clear();
        job_errors_.clear();
    }
    // The next answer to `command` is this "return", whatever its shape.
    void answer_with(const std::string& command, json value) {
        std::lock_guard<std::mutex> l(mu_);
        // A canned answer wins over a queued failure for the same command and skips the normal
        // handling: one for "stop" leaves status_ unchanged and sends no STOP event.
        scripted_.push_back({command, std::move(value)});
    }
    // Snapshot jobs run until released (a big memory on a slow host).
    void hold_jobs() {
        std::lock_guard<std::mutex> l(mu_);
        hold_jobs_ = true;
    }
    void release_jobs() {
        std::lock_guard<std::mutex> l(mu_);
        // Cleared for later jobs as well, which then conclude at once. Jobs already held are
        // concluded in place, those carrying an error through "aborting".
        hold_jobs_ = false;
        for (auto& j : jobs_) {
            if (j["status"] == "running") conclude(j);
        }
    }
    // Jobs send no JOB_STATUS_CHANGE (the controller must not depend on hearing one).
    void quiet_jobs() {
        std::lock_guard<std::mutex> l(mu_);
        quiet_jobs_ = true;
    }
    // `command` is never answered (a hung QEMU).
    void hang(const std::string& command) {
        std::lock_guard<std::mutex> l(mu_);
        hang_ = command;
    }
    void event(const std::string& name, json data = nullptr) {
        // Takes mu_ itself, so code that already holds the lock must call queue_event() instead;
        // the mutex is not recursive.
        std::lock_guard<std::mutex> l(mu_);
        queue_event(name, std::move(data));
    }
    // Ends the connection as a dying QEMU does; returns once it is closed.
    void drop() {
        drop_ = true;
        // serve() clears the flag after closing the descriptor, so seeing it false means the close
        // is done. The wait gives up after 200 steps of 5 ms, about a second. It must run on
        // another thread than serve(), which could not clear the flag while waiting here.
        for (int i = 0; i < 200 && drop_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<json> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    std::vector<std::string> commands() {
        // Built from the copy requests() returns, so mu_ is not held while looping. Requests are
        // recorded before any scripted outcome is chosen, so hung and failed commands are counted
        // too.
        std::vector<std::string> v;
        for (const json& r : requests()) v.push_back(r.value("execute", std::string()));
        return v;
    }
    int count(const std::string& command) {
        int n = 0;
        for (const auto& c : commands()) n += c == command;
        return n;
    }
    // Tags of snapshots saved and not deleted, in order.
    std::vector<std::string> snapshots() {
        std::lock_guard<std::mutex> l(mu_);
        return snapshots_;
    }
    int connections() const { return connections_; }

private:
    struct Failure {
        std::string command, cls, desc;
    };

    // Callers hold mu_.
    void queue_event(const std::string& name, json data) {
        json e = {{"event", name}, {"timestamp", {{"seconds", 1}, {"microseconds", 0}}}};
        // A null data leaves the key out altogether instead of sending "data": null.
        if (!data.is_null()) e["data"] = data;
        outbox_.push_back(e.dump() + "\r\n");
    }
    void job_event(const json& job, const std::string& status) {
        // Quiet jobs still change state; a client then learns of it only through query-jobs.
        if (!quiet_jobs_) queue_event("JOB_STATUS_CHANGE", {{"id", job["id"]}, {"status", status}});
    }
    // As QEMU ends a job: through "waiting" and "pending", or "aborting" when it failed.
    void conclude(json& job) {
        // With the two events sent at creation, a good job reports created, running, waiting,
        // pending, concluded, and a failed one created, running, aborting, concluded. The error
        // text stays in the job for query-jobs to show.
        if (job.contains("error")) {
            job_event(job, "aborting");
        } else {
            job_event(job, "waiting");
            job_event(job, "pending");
        }
        job["status"] = "concluded";
        job_event(job, "concluded");
    }

    void serve() {
        std::string in;
        while (!quit_) {
            if (drop_ && client_fd_ >= 0) {
                close(client_fd_);
                client_fd_ = -1;
                drop_ = false;
            }
            flush();
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
            // The 5 ms limit bounds how long an event queued by a test, a drop or the destructor
            // waits to be noticed while the client is silent. Without a client only the listening
            // socket is polled.
            int n = ::poll(p, client_fd_ >= 0 ? 2 : 1, 5);
            if (n <= 0) continue;
            if (p[0].revents & POLLIN) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // A new client replaces the old one. The input buffer is cleared with it, so
                    // that half a line from the former connection is not joined to the first
                    // request of the next.
                    if (client_fd_ >= 0) close(client_fd_);
                    client_fd_ = fd;
                    connections_++;
                    in.clear();
                    send_text(R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": "test"}, "capabilities": ["oob"]}})"
                              "\r\n");
                }
                continue;
            }
            if (client_fd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t got = read(client_fd_, buf, sizeof buf);
                // Zero means the client hung up. The peer goes back to listening, so the
                // controller can reconnect with snapshots, jobs and status kept.
                if (got <= 0) {
                    close(client_fd_);
                    client_fd_ = -1;
                    continue;
                }
                in.append(buf, static_cast<size_t>(got));
                size_t nl;
                // A read may end in the middle of a request or bring several: whole lines are
                // answered and the rest waits in the buffer for the next read.
                while ((nl = in.find('\n')) != std::string::npos) {
                    std::string line = in.substr(0, nl);
                    in.erase(0, nl + 1);
                    // Parsing without exceptions gives a discarded value for bad JSON, which
                    // answer() ignores because it is not an object.
                    answer(json::parse(line, nullptr, false));
                }
                flush();
            }
        }
    }

    void send_text(const std::string& s) {
        // A client that hung up must not take the test down with SIGPIPE.
        if (client_fd_ >= 0) (void)!send(client_fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
    void flush() {
        std::deque<std::string> out;
        {
            std::lock_guard<std::mutex> l(mu_);
            // The queue is swapped out so that sending happens without mu_, and a slow client does
            // not block the test's calls. With no client connected, the messages are discarded.
            out.swap(outbox_);
        }
        for (const auto& s : out) send_text(s);
    }
    void reply(const json& req, const json& body) {
        json r = body;
        // The request's id is echoed so that the client can tell this reply from events and from
        // other replies.
        if (req.contains("id")) r["id"] = req["id"];
        // Locks mu_, so branches of answer() that already hold it write to the outbox directly.
        std::lock_guard<std::mutex> l(mu_);
        outbox_.push_back(r.dump() + "\r\n");
    }
    void error(const json& req, const std::string& cls, const std::string& desc) {
        reply(req, {{"error", {{"class", cls}, {"desc", desc}}}});
    }
    void state_event(const std::string& name) { event(name); }

    void answer(const json& req) {
        if (!req.is_object()) return;
        const std::string cmd = req.value("execute", std::string());
        json args = req.contains("arguments") ? req["arguments"] : json::object();
        {
            // This scope ends before the normal handling, since reply(), status() and set_status()
            // lock mu_ again.
            std::lock_guard<std::mutex> l(mu_);
            requests_.push_back(req);
            if (cmd == hang_) return;
            for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
                if (it->first == cmd) {
                    json r = {{"return", it->second}};
                    scripted_.erase(it);
                    if (req.contains("id")) r["id"] = req["id"];
                    outbox_.push_back(r.dump() + "\r\n");
                    return;
                }
            }
            for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                if (it->command == cmd) {
                    Failure f = *it;
                    failures_.erase(it);
                    json r = {{"error", {{"class", f.cls}, {"desc", f.desc}}}};
                    if (req.contains("id")) r["id"] = req["id"];
                    outbox_.push_back(r.dump() + "\r\n");
                    return;
                }
            }
        }
        if (cmd == "qmp_capabilities" || cmd == "set_password") return reply(req, {{"return", json::object()}});
        if (cmd == "query-status") {
            std::string s = status();
            return reply(req, {{"return", {{"status", s}, {"running", s == "running"}, {"singlestep", false}}}});
        }
        if (cmd == "stop") {
            set_status("paused");
            reply(req, {{"return", json::object()}});
            return state_event("STOP");
        }
        if (cmd == "cont") {
            // A failed snapshot-load sets "restore-vm", so a plain cont is refused from then on
            // until the status changes.
            if (status() == "restore-vm" || status() == "inmigrate") {
                return error(req, "GenericError", "Migration is not finalized yet");
            }
            set_status("running");
            reply(req, {{"return", json::object()}});
            return state_event("RESUME");
        }
        if (cmd == "set_link") {
            if (args.value("name", std::string()) != "net0") {
                return error(req, "DeviceNotFound",
                             "Device '" + args.value("name", std::string()) + "' not found");
            }
            return reply(req, {{"return", json::object()}});
        }
        if (cmd == "quit") {
            // The stand-in process ends first, so that no test sees it between.
            if (on_quit) on_quit();
            reply(req, {{"return", json::object()}});
            event("SHUTDOWN", {{"guest", false}, {"reason", "host-qmp-quit"}});
            // The reply and the event go out here, before serve() acts on drop_ and closes the
            // connection on its next pass.
            flush();
            drop_ = true;
            return;
        }
        if (cmd == "snapshot-save" || cmd == "snapshot-load" || cmd == "snapshot-delete") {
            // A failing job does not fail the command: the reply is an empty return either way,
            // and the error sits in the job. Saving tag "a" twice gives two successful replies,
            // but the second job concludes with "already exists".
            std::string err;
            std::string tag = args.value("tag", std::string());
            {
                std::lock_guard<std::mutex> l(mu_);
                // A scripted error goes to whichever snapshot job comes next, be it save, load or
                // delete, and leaves the list of tags untouched.
                if (!job_errors_.empty()) {
                    err = job_errors_.front();
                    job_errors_.pop_front();
                }
                auto at = std::find(snapshots_.begin(), snapshots_.end(), tag);
                if (err.empty() && cmd == "snapshot-save") {
                    if (at != snapshots_.end()) err = "Snapshot '" + tag + "' already exists in one or more devices";
                    else snapshots_.push_back(tag);
                }
                if (err.empty() && cmd != "snapshot-save" && at == snapshots_.end()) {
                    err = "Snapshot '" + tag + "' does not exist in one or more devices";
                }
                // The iterator is still valid here, because the push_back that could invalidate it
                // runs for saves only.
                if (err.empty() && cmd == "snapshot-delete") snapshots_.erase(at);
                json job = {{"id", args.value("job-id", std::string())}, {"type", cmd}, {"status", "running"},
                            {"current-progress", 0}, {"total-progress", 1}};
                if (!err.empty()) job["error"] = err;
                // QEMU tells of the new job before it answers.
                job_event(job, "created");
                job_event(job, "running");
                json r = {{"return", json::object()}};
                if (req.contains("id")) r["id"] = req["id"];
                outbox_.push_back(r.dump() + "\r\n");
                // Concluded before it is stored, so that the copy in jobs_ has the final state. A
                // held job is stored as "running", which is what release_jobs() looks for.
                if (!hold_jobs_) conclude(job);
                jobs_.push_back(job);
            }
            // A failed load leaves the machine in the middle of its state.
            if (cmd == "snapshot-load" && !err.empty()) set_status("restore-vm");
            return;
        }
        if (cmd == "query-jobs") {
            std::lock_guard<std::mutex> l(mu_);
            json r = {{"return", jobs_}};
            if (req.contains("id")) r["id"] = req["id"];
            outbox_.push_back(r.dump() + "\r\n");
            return;
        }
        if (cmd == "job-dismiss") {
            std::lock_guard<std::mutex> l(mu_);
            std::string id = args.value("id", std::string());
            json kept = json::array();
            for (const auto& j : jobs_) {
                // Every job with this id goes, each with a "null" event. An unknown id removes
                // nothing and still gets a successful reply.
                if (j.value("id", std::string()) != id) kept.push_back(j);
                else job_event(j, "null");
            }
            jobs_ = kept;
            json r = {{"return", json::object()}};
            if (req.contains("id")) r["id"] = req["id"];
            outbox_.push_back(r.dump() + "\r\n");
            return;
        }
        error(req, "CommandNotFound", "The command " + cmd + " has not been found");
    }

    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> drop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::string status_ = "running";
    std::deque<Failure> failures_;
    std::deque<std::string> job_errors_;
    std::deque<std::pair<std::string, json>> scripted_;
    bool hold_jobs_ = false, quiet_jobs_ = false;
    std::string hang_;
    std::deque<std::string> outbox_;
    std::vector<json> requests_;
    std::vector<std::string> snapshots_;
    // Starts as an array, so that query-jobs returns an empty list and not null before the first
    // job.
    json jobs_ = json::array();
};

}  // namespace qmptest
