// SPDX-License-Identifier: Apache-2.0
// A QMP client: one connection to a machine's monitor socket, commands with their
// replies, and the asynchronous events that arrive in between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qemu {

// The string member `key` of a QMP object; "" when it is absent or not a string
// (QEMU's messages are input: their shape is checked, never assumed).
std::string json_text(const nlohmann::json& object, const char* key);

enum class QMP_RESULT {
    OK,            // "return": `reply` holds its value
    ERROR,         // "error": `error` holds QEMU's class and description
    DISCONNECTED,  // the connection broke (the machine is gone or going)
    TIMED_OUT,     // no answer in time; the connection is dropped, a late answer
                   // would be taken for the next command's
};

class QMP_CHANNEL {
public:
    virtual ~QMP_CHANNEL() = default;
    // One command and its answer; events read meanwhile are queued.
    [[nodiscard]] virtual QMP_RESULT execute(const std::string& command,
                                             const nlohmann::json& arguments,
                                             nlohmann::json& reply, std::string& error,
                                             double timeout) = 0;
    // Queued events, and whatever is readable now without waiting.
    virtual std::vector<nlohmann::json> take_events() = 0;
    virtual bool connected() const = 0;
};

class QMP_CONNECTOR {
public:
    virtual ~QMP_CONNECTOR() = default;
    // Connects, reads the greeting and leaves negotiation mode; null with `error` set.
    virtual std::unique_ptr<QMP_CHANNEL> connect(const std::string& socket_path, double timeout,
                                                 std::string& error) = 0;
};

// The production form: a unix stream socket.
class UNIX_QMP_CONNECTOR : public QMP_CONNECTOR {
public:
    std::unique_ptr<QMP_CHANNEL> connect(const std::string& socket_path, double timeout,
                                         std::string& error) override;
};

}  // namespace qemu
