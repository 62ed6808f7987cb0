// SPDX-License-Identifier: Apache-2.0
#include "qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>

#include "filesys.h"
#include "util.h"

using nlohmann::json;
using std::string;

namespace qemu {

std::string QMP_CHANNEL::excerpt(const json& answer) {
    // The replace handler puts a substitute character for invalid UTF-8, where the default would
    // throw. The cut counts bytes: 250 become the first 200 plus "...".
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

namespace {

// No single message of QEMU comes near this; a peer sending more is not QEMU.
constexpr size_t MAX_LINE = 4 * 1024 * 1024;

// One connection, carrying a JSON object per line. buffer_ keeps bytes not yet parsed and events_
// the events not yet claimed. execute() and await_event() both read through read_message() and
// queue the events they pass, so neither loses what the other needs. Once broken_ is set it stays
// set, and a new channel is needed.
class UNIX_QMP_CHANNEL : public QMP_CHANNEL {
public:
    UNIX_QMP_CHANNEL(int fd, ORVEX_CLOCK& clock) : fd_(fd), clock_(clock) {}

    // The descriptor stays open after a break, so take_events() can still read what the peer sent
    // before closing.
    bool connected() const override { return fd_.get() >= 0 && !broken_; }

    // Reads up to one message; false on a broken connection or at the deadline.
    bool read_message(json& message, double deadline, bool& timed_out) {
        timed_out = false;
        for (;;) {
            // Buffered lines are served before the deadline is checked, so a message already
            // received is returned even when time has run out.
            size_t nl = buffer_.find('\n');
            if (nl != string::npos) {
                string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                message = json::parse(line, nullptr, false);
                // A line that is not a JSON object is skipped without ending the connection.
                if (message.is_discarded() || !message.is_object()) continue;
                return true;
            }
            // Reached only when the buffer holds no newline, so the limit applies to one
            // unfinished line, not to many complete ones.
            if (buffer_.size() > MAX_LINE) return fail();
            double left = deadline - clock_.now();
            if (deadline > 0 && left <= 0) {
                timed_out = true;
                return false;
            }
            // With a deadline of 0 the wait is a single 0.1 s, and the first one that brings
            // nothing counts as timed out. Otherwise an empty wait just loops back to the deadline
            // check.
            if (!fill(deadline > 0 ? left : 0.1)) {
                if (broken_) return false;
                if (deadline == 0) {
                    timed_out = true;
                    return false;
                }
            }
        }
    }

    QMP_RESULT execute(const char* command, const json& arguments, json& reply, string& error,
                       double timeout) override {
        reply = nullptr;
        error.clear();
        if (!connected()) return QMP_RESULT::DISCONNECTED;
        json request = {{"execute", command}, {"id", ++id_}};
        if (!arguments.is_null()) request["arguments"] = arguments;
        string text = request.dump() + "\n";
        if (!send_all(text)) return QMP_RESULT::DISCONNECTED;
        double deadline = clock_.now() + timeout;
        for (;;) {
            json message;
            bool timed_out = false;
            if (!read_message(message, deadline, timed_out)) {
                if (timed_out) {
                    // A command without an answer ends the use of the channel: connected() turns
                    // false and the owner has to connect again. A timeout in await_event() leaves
                    // the channel usable.
                    broken_ = true;
                    return QMP_RESULT::TIMED_OUT;
                }
                return QMP_RESULT::DISCONNECTED;
            }
            if (queue_event(message)) continue;
            // Only the answer carrying the latest id counts. With id_ at 7, a late answer to
            // command 6 is dropped and the wait goes on.
            if (!message.contains("id") || message["id"] != id_) continue;
            if (message.contains("return")) {
                reply = message["return"];
                return QMP_RESULT::OK;
            }
            if (message.contains("error")) {
                const json& e = message["error"];
                string cls = json_text(e, "class");
                error = (cls.empty() ? "GenericError" : cls) + ": " + json_text(e, "desc");
                return QMP_RESULT::ERROR;
            }
        }
    }

    std::vector<qmp::EVENT> take_events() override {
        // A machine going down sends its last events and closes: they are still
        // read after the connection broke, up to the end of what it sent.
        if (fd_.get() >= 0) {
            // fill() ignores broken_, so this also works after a break. eof_ stops it from reading
            // again past the end.
            while (!eof_ && fill(0)) {
            }
            size_t nl;
            while ((nl = buffer_.find('\n')) != string::npos) {
                json message = json::parse(buffer_.substr(0, nl), nullptr, false);
                // An answer to a command found here is dropped with its line; an incomplete last
                // line stays in buffer_ for the next read.
                buffer_.erase(0, nl + 1);
                (void)queue_event(message);
            }
        }
        std::vector<qmp::EVENT> v(events_.begin(), events_.end());
        events_.clear();
        return v;
    }

    QMP_RESULT await_event(const std::function<bool(const qmp::EVENT&)>& wanted, qmp::EVENT& found,
                           double timeout) override {
        auto take = [&](std::deque<qmp::EVENT>::iterator it) {
            // Copied out before the erase, which destroys the element.
            found = *it;
            events_.erase(it);
            return QMP_RESULT::OK;
        };
        // The event may have been queued while execute() waited for its answer, so the queue is
        // searched first, even on a broken connection. Events that do not match keep their place.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (wanted(*it)) return take(it);
        }
        if (!connected()) return QMP_RESULT::DISCONNECTED;
        const double deadline = clock_.now() + timeout;
        for (;;) {
            json message;
            bool timed_out = false;
            if (!read_message(message, deadline, timed_out)) {
                return timed_out ? QMP_RESULT::TIMED_OUT : QMP_RESULT::DISCONNECTED;
            }
            // A late answer to a command given up on is no event: dropped.
            if (queue_event(message) && wanted(events_.back())) return take(std::prev(events_.end()));
        }
    }

    // The greeting, then capabilities negotiation.
    bool negotiate(double timeout, string& error) {
        json greeting;
        bool timed_out = false;
        // QEMU speaks first, and accepts other commands only after qmp_capabilities. Greeting and
        // answer each get the full timeout, so the two together may take twice as long.
        if (!read_message(greeting, clock_.now() + timeout, timed_out) || !greeting.contains("QMP")) {
            error = timed_out ? "no QMP greeting" : "connection closed before the QMP greeting";
            return false;
        }
        qmp::EMPTY_REPLY reply;
        QMP_RESULT r = call(qmp::QMP_CAPABILITIES{}, reply, error, timeout);
        if (r != QMP_RESULT::OK && error.empty()) error = "qmp_capabilities got no answer";
        return r == QMP_RESULT::OK;
    }

private:
    // Queues `message` when it is an event.
    bool queue_event(const json& message) {
        qmp::EVENT e;
        if (!qmp::parse_event(message, e)) return false;
        events_.push_back(std::move(e));
        return true;
    }

    bool fail() {
        broken_ = true;
        return false;
    }

    // Waits up to `seconds` (of the channel's clock) for input and appends it; false
    // when nothing came or the peer closed (then broken_).
    bool fill(double seconds) {
        // At most 100 ms at a time: the channel's clock may run faster than real
        // time, and the caller checks its deadline on that clock. 0 only looks.
        int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1;
        // For example, 0.05 s gives 51 ms, while 5 s gives 5001 and is cut to 100. The added
        // millisecond keeps a tiny remainder from rounding to 0 and spinning.
        if (ms > 100) ms = 100;
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        // An interrupted wait counts as nothing received, and the caller tries again while time
        // remains.
        if (n < 0) return errno == EINTR ? false : fail();
        if (n == 0) return false;
        char buf[65536];
        ssize_t got = ::read(fd_.get(), buf, sizeof(buf));
        if (got < 0) return (errno == EINTR || errno == EAGAIN) ? false : fail();
        // Zero bytes after poll() reported the descriptor ready means the peer closed its end.
        if (got == 0) {
            eof_ = true;
            return fail();
        }
        buffer_.append(buf, static_cast<size_t>(got));
        return true;
    }

    bool send_all(const string& text) {
        size_t off = 0;
        while (off < text.size()) {
            // send() may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE, which would by default end the
            // process.
            ssize_t n = ::send(fd_.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail();
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }

    UNIQUE_FD fd_;
    // Held by reference: the clock must outlive the channel.
    ORVEX_CLOCK& clock_;
    string buffer_;
    std::deque<qmp::EVENT> events_;
    long long id_ = 0;
    bool broken_ = false;
    bool eof_ = false;
};

}  // namespace

std::unique_ptr<QMP_CHANNEL> UNIX_QMP_CONNECTOR::connect(const string& socket_path,
                                                        double timeout, string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that exactly fills sun_path is refused
    // too; the copy below relies on this.
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + socket_path;
        return nullptr;
    }
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // SOCK_CLOEXEC keeps programs started later from inheriting the connection.
    UNIQUE_FD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = string("socket: ") + strerror(errno);
        return nullptr;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = "connect " + socket_path + ": " + strerror(errno);
        return nullptr;
    }
    // The channel takes over the descriptor here. If negotiation fails, the channel is destroyed
    // on return and the caller gets null with error set.
    auto channel = std::make_unique<UNIX_QMP_CHANNEL>(fd.release(), clock_);
    if (!channel->negotiate(timeout, error)) return nullptr;
    return channel;
}

}  // namespace qemu
