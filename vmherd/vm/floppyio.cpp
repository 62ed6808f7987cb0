// SPDX-License-Identifier: Apache-2.0
#include "floppyio.h"

#include <cstring>
#include <vector>

#include "util.h"

namespace FloppyIONS {

namespace {
// The image is two text areas followed by two control bytes: 0 to 14334, 14335 to 28669, then
// bytes 28670 and 28671, 28672 in all. Both ends must agree on these numbers.
constexpr int AREA_SIZE = 14335;
constexpr int IMAGE_SIZE = 28672;
constexpr int HOST_TO_GUEST_CONTROL = 28670;
constexpr int GUEST_TO_HOST_CONTROL = 28671;
constexpr auto RW = std::ios::in | std::ios::out | std::ios::binary;
}  // namespace

FloppyIOException __FloppyIOExceptionSingleton;

FloppyIOException::FloppyIOException() { init(0, ""); }

const char* FloppyIOException::what() const noexcept { return what_text.c_str(); }

FloppyIOException* FloppyIOException::set(int c, std::string m) {
    init(c, std::move(m));
    return this;
}

void FloppyIOException::init(int c, std::string m) {
    code = c;
    message = std::move(m);
    // what() returns a pointer into this text, so it is built here and not on demand. Code -4
    // gives "Stream is not ready!. Error code = -4".
    what_text = message + ". Error code = " + std::to_string(code);
}

FloppyIO::FloppyIO(const char* filename, int flags) {
    error_code = 0;
    error_string.clear();
    stream = std::make_unique<std::fstream>();
    use_exceptions = (flags & F_USE_EXCEPTIONS) != 0;

    // The stream is made to throw only once it is open: the open failures are
    // reported through setError like every other failure.
    if (flags & F_NOCREATE) {
        // Without trunc this mode opens only an existing file, so a missing one fails here and is
        // created by the second open.
        stream->open(filename, RW);
        if (!stream->is_open()) {
            stream->clear();
            stream->open(filename, RW | std::ios::trunc);
            if (!stream->is_open()) {
                setError(-3,
                         "Error while creating floppy I/O file, because it wasn't found even "
                         "though F_NOCREATE was specified!");
                return;
            }
            // A freshly created image is always zeroed.
            flags &= ~F_NO_RESET;
        }
    } else {
        stream->open(filename, RW | std::ios::trunc);
        if (!stream->is_open()) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
    }
    if (use_exceptions) stream->exceptions(std::ios::failbit | std::ios::badbit);

    // The two sides are mirror images. The host writes at 0 and flags it at 28670, which is
    // exactly where the guest reads; the guest answers at 14335 and 28671.
    if (flags & F_GUEST_SIDE) {
        input_offset = 0;
        output_offset = AREA_SIZE;
        input_control_offset = HOST_TO_GUEST_CONTROL;
        output_control_offset = GUEST_TO_HOST_CONTROL;
    } else {
        input_offset = AREA_SIZE;
        output_offset = 0;
        input_control_offset = GUEST_TO_HOST_CONTROL;
        output_control_offset = HOST_TO_GUEST_CONTROL;
    }
    input_size = AREA_SIZE;
    output_size = AREA_SIZE;
    image_size = IMAGE_SIZE;
    use_sync = (flags & F_USE_SYNC) != 0;
    sync_timeout = 5;

    // Zeroes both areas and both control bytes, so a text still waiting is lost. The side that
    // joins a channel already in use needs F_NOCREATE together with F_NO_RESET.
    if (!(flags & F_NO_RESET)) reset();
}

FloppyIO::~FloppyIO() = default;

// An earlier error keeps the channel unready. After a sync time-out, send and receive give -4
// until clear() is called.
bool FloppyIO::ready() { return error_code == 0 && stream && stream->good(); }

void FloppyIO::clear() {
    error_code = 0;
    error_string.clear();
    if (stream) stream->clear();
}

// Records the error before throwing, so the fields can be read after a catch. A send tried after a
// time-out leaves "Stream is not ready! (Timed-out while waiting for sync!)"; the exception
// carries only the newest message.
int FloppyIO::setError(int code, std::string message) {
    error_code = code;
    if (error_string.empty()) {
        error_string = message;
    } else {
        error_string = message + " (" + error_string + ")";
    }
    if (!use_exceptions) return code;
    throw FloppyIOException(*__FloppyIOExceptionSingleton.set(code, std::move(message)));
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(image_size), 0);
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    stream->flush();
}

int FloppyIO::send(std::string text) {
    // Zero-filled and written whole, so the tail of a longer earlier text cannot survive behind a
    // shorter one.
    std::vector<char> buf(static_cast<size_t>(output_size), 0);
    if (!ready()) return setError(-4, "Stream is not ready!");

    size_t written = text.size();
    // Keeps the last byte zero as the terminator. A text of 20000 bytes is cut to 14334, and the
    // returned count is how the caller learns of it.
    if (written > buf.size() - 1) written = buf.size() - 1;
    memcpy(buf.data(), text.data(), written);

    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while sending!");
    stream->seekp(output_offset);
    stream->write(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while sending!");

    // The flag follows the text: a peer that sees 1 must find the text already written.
    stream->seekp(output_control_offset);
    stream->put(1);
    stream->flush();
    // Not flagging the text is a failed send, not a success.
    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while sending!");

    if (use_sync) {
        // The peer sets the byte back to 0 when it takes the text. After a time-out the text is
        // still in the image and may yet be read.
        int r = waitForSync(output_control_offset, 0, sync_timeout);
        if (r < 0) return r;
    }
    return static_cast<int>(written);
}

int FloppyIO::receive(std::string* out) {
    std::vector<char> buf(static_cast<size_t>(input_size), 0);
    if (!ready()) return setError(-4, "Stream is not ready!");

    if (use_sync) {
        int r = waitForSync(input_control_offset, 1, sync_timeout);
        if (r < 0) return r;
    }
    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while receiving!");

    stream->seekg(input_offset);
    stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short image reads short: that is a failure, not an empty text.
    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while receiving!");
    // Cleared only after the text has been read, because a 0 tells the sender that it may
    // overwrite the area.
    stream->seekp(input_control_offset);
    stream->put(0);
    stream->flush();
    if (stream->fail()) return setError(-1, "I/O Stream reported no-good state while receiving!");

    // The text ends at the first zero byte, so one containing a zero arrives shortened. The bound
    // covers an area with no zero at all.
    size_t len = strnlen(buf.data(), buf.size());
    out->assign(buf.data(), len);
    return static_cast<int>(len);
}

std::string FloppyIO::receive() {
    static std::string ansBuffer;
    receive(&ansBuffer);
    return ansBuffer;
}

// Rereads the control byte every quarter second until it equals `value`, roughly 20 times within
// the 5-second limit.
int FloppyIO::waitForSync(int offset, char value, int timeout) {
    double deadline = dtime() + timeout;
    for (;;) {
        if (timeout != 0 && dtime() > deadline) {
            return setError(-2, "Timed-out while waiting for sync!");
        }
        if (stream->fail()) {
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        // Each read moves the position on by one byte, so it has to be set again on every round.
        stream->seekg(offset);
        char c = 0;
        stream->read(&c, 1);
        if (!stream->fail() && c == value) return 0;
        if (stream->fail()) continue;  // reported at the top of the loop
        orvex_sleep(0.25);
    }
}

}  // namespace FloppyIONS
