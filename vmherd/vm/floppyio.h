// SPDX-License-Identifier: Apache-2.0
// A text channel to software in the guest through a raw floppy image: each
// side owns one data area and one control byte (1 = a text waits, 0 = taken).
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace FloppyIONS {

// Bits of the constructor's flags.
constexpr int F_NO_RESET = 1;        // keep the image's contents
constexpr int F_NOCREATE = 2;        // open an existing image without truncating it
constexpr int F_USE_SYNC = 4;        // send waits for the peer to take; receive for a text
constexpr int F_USE_EXCEPTIONS = 8;  // failures throw FloppyIOException
constexpr int F_GUEST_SIDE = 16;     // the guest's end of the channel

class FloppyIOException : public std::exception {
public:
    int code = 0;
    std::string message;
    std::string what_text;

    FloppyIOException();
    ~FloppyIOException() override = default;
    const char* what() const noexcept override;
    FloppyIOException* set(int code, std::string message);
    void init(int code, std::string message);
};

// Template of every thrown exception.
extern FloppyIOException __FloppyIOExceptionSingleton;

class FloppyIO {
public:
    int input_offset = 0;
    int input_size = 0;
    int output_offset = 0;
    int output_size = 0;
    int input_control_offset = 0;
    int output_control_offset = 0;
    bool use_sync = false;
    int sync_timeout = 0;  // seconds; 0 waits without limit
    int error_code = 0;    // -1 stream failed, -2 sync time-out, -3 open failed, -4 not ready
    std::string error_string;  // newest message first, earlier ones nested in parentheses
    bool use_exceptions = false;
    std::unique_ptr<std::fstream> stream;
    int image_size = 0;

    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    void reset();
    // Number of text bytes written (at most output_size - 1) or a negative code.
    int send(std::string text);
    // Length of the text received into *out, or a negative code.
    int receive(std::string* out);
    // The received text (kept in one process-wide buffer).
    std::string receive();
    int waitForSync(int offset, char value, int timeout);
    bool ready();
    void clear();
    int setError(int code, std::string message);
};

}  // namespace FloppyIONS
