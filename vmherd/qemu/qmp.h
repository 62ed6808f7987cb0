// SPDX-License-Identifier: Apache-2.0
// A QMP client: one connection to a machine's monitor socket, typed commands with
// their answers, and the asynchronous events that arrive in between.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qmp_commands.h"
#include "util.h"

namespace qemu {

enum class QMP_RESULT {
    OK,            // "return" of the command's shape: the reply holds it
    ERROR,         // "error": `error` holds QEMU's class and description
    MALFORMED,     // "return" of another shape: `error` says which command
    DISCONNECTED,  // the connection broke (the machine is gone or going)
    TIMED_OUT,     // no answer in time; the connection is dropped, a late answer
                   // would be taken for the next command's
};

class QMP_CHANNEL {
public:
    virtual ~QMP_CHANNEL() = default;

    // One command and its answer; events read meanwhile are queued.
    template <class COMMAND>
    [[nodiscard]] QMP_RESULT call(const COMMAND& command, typename COMMAND::REPLY& reply,
                                  std::string& error, double timeout) {
        nlohmann::json answer;
        QMP_RESULT r = execute(COMMAND::NAME, command.arguments(), answer, error, timeout);
        if (r == QMP_RESULT::OK && !COMMAND::REPLY::parse(answer, reply)) {
            error = std::string("unexpected answer to ") + COMMAND::NAME + ": " + excerpt(answer);
            return QMP_RESULT::MALFORMED;
        }
        return r;
    }

    // Queued events, and whatever is readable now without waiting.
    virtual std::vector<qmp::EVENT> take_events() = 0;
    // The first event `wanted` accepts, queued or arriving within `timeout`; it
    // leaves the queue, the others stay in order. TIMED_OUT keeps the connection.
    [[nodiscard]] virtual QMP_RESULT await_event(const std::function<bool(const qmp::EVENT&)>& wanted,
                                                 qmp::EVENT& found, double timeout) = 0;
    virtual bool connected() const = 0;

protected:
    [[nodiscard]] virtual QMP_RESULT execute(const char* command, const nlohmann::json& arguments,
                                             nlohmann::json& answer, std::string& error,
                                             double timeout) = 0;
    // Enough of an answer to tell what came instead.
    static std::string excerpt(const nlohmann::json& answer);
};

class QMP_CONNECTOR {
public:
    virtual ~QMP_CONNECTOR() = default;
    // Connects, reads the greeting and leaves negotiation mode; null with `error` set.
    virtual std::unique_ptr<QMP_CHANNEL> connect(const std::string& socket_path, double timeout,
                                                 std::string& error) = 0;
};

// The production form: a unix stream socket. Time-outs are seconds of `clock`.
class UNIX_QMP_CONNECTOR : public QMP_CONNECTOR {
public:
    explicit UNIX_QMP_CONNECTOR(ORVEX_CLOCK& clock = program_clock()) : clock_(clock) {}
    std::unique_ptr<QMP_CHANNEL> connect(const std::string& socket_path, double timeout,
                                         std::string& error) override;

private:
    ORVEX_CLOCK& clock_;
};

}  // namespace qemu
