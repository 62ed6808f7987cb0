// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "floppyio.h"
#include "test_files.h"
#include "util.h"

using namespace FloppyIONS;
namespace fs = std::filesystem;

namespace {

// Two areas of 14335 bytes come first, host to guest and then guest to host. They end at 28670,
// where the two control bytes follow, which gives 28672 in all.
constexpr size_t IMAGE = 28672;
constexpr size_t AREA = 14335;
constexpr size_t H2G_CONTROL = 28670;
constexpr size_t G2H_CONTROL = 28671;

class FloppyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        image_ = (dir_ / "vm_floppy_3.img").string();
        // Installed before a test opens a channel, so that every wait runs on this clock.
        orvex_set_clock(&clock_);
    }
    // clock_ is a member and dies with the fixture, so the global clock must stop pointing to it
    // first.
    void TearDown() override { orvex_set_clock(nullptr); }
    std::string bytes() const {
        std::ifstream in(image_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::string& data) const {
        std::ofstream(image_, std::ios::binary | std::ios::trunc) << data;
    }
    // An image as the host leaves it after sending `text`.
    static std::string host_sent(const std::string& text) {
        std::string img(IMAGE, '\0');
        img.replace(0, text.size(), text);
        // A 1 marks a text that has not been taken yet; a guest opening this image finds it
        // waiting.
        img[H2G_CONTROL] = 1;
        return img;
    }

    testfiles::TempDir tmp_{"floppyio_test"};
    fs::path dir_;
    std::string image_;
    ORVEX_MANUAL_CLOCK clock_;
};

TEST_F(FloppyTest, HostSideOnMissingFileCreatesZeroedImage) {
    FloppyIO f(image_.c_str(), 0);
    ASSERT_TRUE(f.ready()) << f.error_string;
    EXPECT_EQ(bytes(), std::string(IMAGE, '\0'));
    EXPECT_EQ(f.output_offset, 0);
    EXPECT_EQ(f.input_offset, 14335);
    EXPECT_EQ(f.output_control_offset, 28670);
    EXPECT_EQ(f.input_control_offset, 28671);
    EXPECT_EQ(f.sync_timeout, 5);
    EXPECT_EQ(f.image_size, 28672);
}

TEST_F(FloppyTest, HostSideTruncatesAnExistingImage) {
    // Longer than an image, so the test also shows that the file shrinks back to 28672 bytes.
    write_bytes(std::string(40000, 'x'));
    FloppyIO f(image_.c_str(), 0);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(bytes(), std::string(IMAGE, '\0'));
}

TEST_F(FloppyTest, SendWritesAreaAndControlByte) {
    struct Case {
        std::string text;
        int result;
        std::string area;  // expected start of the host-to-guest area
    };
    // One byte less than the area, because the text must be followed by a NUL. The last row sends
    // 14337 bytes: 14334 are written and reported, and "bcd" is dropped.
    const std::string longest(AREA - 1, 'a');
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"hello guest", 11, "hello guest"},
        {longest, 14334, longest},
        {longest + "bcd", 14334, longest},
    };
    for (const auto& c : cases) {
        write_bytes(std::string(IMAGE, '\x7f'));  // old content the send must overwrite
        FloppyIO f(image_.c_str(), F_NOCREATE | F_NO_RESET);
        ASSERT_TRUE(f.ready());
        EXPECT_EQ(f.send(c.text), c.result) << c.text.size();
        std::string img = bytes();
        ASSERT_EQ(img.size(), IMAGE);
        std::string area(c.area);
        // The rest of the area must be zeros, not 0x7f: a short text has to clear what a longer
        // one left behind.
        area.resize(AREA, '\0');
        EXPECT_EQ(img.substr(0, AREA), area) << c.text.size();
        EXPECT_EQ(img[H2G_CONTROL], 1);
        EXPECT_EQ(img.substr(AREA, AREA), std::string(AREA, '\x7f'));  // the guest's area is not touched
        EXPECT_EQ(img[G2H_CONTROL], '\x7f');
    }
}

TEST_F(FloppyTest, HostAndGuestExchangeTexts) {
    FloppyIO host(image_.c_str(), 0);
    // Opened second and without a reset, since the host's open has just created the image. The
    // guest's offsets are the host's swapped, so that one side's output is the other's input.
    FloppyIO guest(image_.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    ASSERT_TRUE(host.ready());
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ(guest.input_offset, 0);
    EXPECT_EQ(guest.output_offset, 14335);
    EXPECT_EQ(guest.input_control_offset, 28670);
    EXPECT_EQ(guest.output_control_offset, 28671);

    const std::string context = "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
    ASSERT_EQ(host.send(context), static_cast<int>(context.size()));
    std::string got;
    EXPECT_EQ(guest.receive(&got), static_cast<int>(context.size()));
    EXPECT_EQ(got, context);
    // Receiving sets the control byte back to 0, which tells the sender that the text was taken.
    EXPECT_EQ(bytes()[H2G_CONTROL], 0);

    ASSERT_EQ(guest.send("ack 3"), 5);
    std::string img = bytes();
    EXPECT_EQ(img.substr(AREA, 6), std::string("ack 3\0", 6));
    EXPECT_EQ(img[G2H_CONTROL], 1);
    EXPECT_EQ(host.receive(), "ack 3");
    EXPECT_EQ(bytes()[G2H_CONTROL], 0);
    // The host's own text is still in its area: each side reads only the other's.
    EXPECT_EQ(bytes().substr(0, context.size()), context);
}

TEST_F(FloppyTest, NoCreateWithNoResetKeepsContents) {
    const std::string img = host_sent("kept");
    write_bytes(img);
    FloppyIO guest(image_.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ(bytes(), img);
    EXPECT_EQ(guest.receive(), "kept");
}

TEST_F(FloppyTest, NoCreateWithoutNoResetZeroesExistingImage) {
    write_bytes(host_sent("gone"));
    FloppyIO f(image_.c_str(), F_NOCREATE);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(bytes(), std::string(IMAGE, '\0'));
}

TEST_F(FloppyTest, NoCreateOnMissingFileCreatesZeroedImageEvenWithNoReset) {
    FloppyIO f(image_.c_str(), F_NOCREATE | F_NO_RESET);
    ASSERT_TRUE(f.ready()) << f.error_string;
    EXPECT_EQ(bytes(), std::string(IMAGE, '\0'));
}

// Runs `check` in a child without root's right to write read-only files.
int run_unprivileged(const std::function<bool()>& check) {
    // The checks run in a child because giving up root cannot be undone in the test process. The
    // child leaves through _exit, so it skips the test program's exit handlers and destructors,
    // among them the one for the temporary directory.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it. Status 3 means the rights could not be dropped, which keeps that apart from a failed
        // check (1) and from a child that was killed (2).
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(FloppyTest, ReadOnlyOrUncreatableImageFailsWithCode3) {
    const std::string content = host_sent("keep me");
    write_bytes(content);
    ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
    // Without write permission on the directory the missing image cannot be created, while the
    // read bits still let the other user reach the existing one.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    const std::string image = image_;
    const std::string missing = (dir_ / "missing.img").string();
    int rc = run_unprivileged([&] {
        FloppyIO host(image.c_str(), 0);
        FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
        FloppyIO nowhere(missing.c_str(), F_NOCREATE);
        std::string out;
        // -3 is the failed open, -4 the use of a channel that is not ready. receive must leave its
        // output string alone in that case.
        return !host.ready() && host.error_code == -3 &&
               host.error_string == "Error while creating floppy I/O file!" &&
               !guest.ready() && guest.error_code == -3 &&
               guest.error_string ==
                   "Error while creating floppy I/O file, because it wasn't found even though "
                   "F_NOCREATE was specified!" &&
               !nowhere.ready() && nowhere.error_code == -3 &&
               host.send("x") == -4 && host.receive(&out) == -4 && out.empty();
    });
    // The directory has to be writable again so that its files can be removed after the test.
    chmod(dir_.c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bytes(), content);
}

TEST_F(FloppyTest, ErrorsStickAndNestNewestFirstUntilCleared) {
    FloppyIO f((dir_ / "no" / "such" / "dir.img").c_str(), 0);
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.error_code, -3);
    std::string out = "untouched";
    EXPECT_EQ(f.send("x"), -4);
    EXPECT_EQ(f.receive(&out), -4);
    EXPECT_EQ(out, "untouched");
    // Each failed call wraps the text it found: the open's message is innermost, send puts the
    // first "Stream is not ready!" around it and receive the second.
    EXPECT_EQ(f.error_string,
              "Stream is not ready! (Stream is not ready! (Error while creating floppy I/O file!))");
    f.clear();
    EXPECT_EQ(f.error_code, 0);
    EXPECT_EQ(f.error_string, "");
}

TEST_F(FloppyTest, SyncSendTimesOutWhenPeerNeverTakes) {
    FloppyIO f(image_.c_str(), F_USE_SYNC);
    ASSERT_TRUE(f.ready());
    double start = dtime();
    EXPECT_EQ(f.send("anyone?"), -2);
    EXPECT_EQ(f.error_code, -2);
    EXPECT_EQ(f.error_string, "Timed-out while waiting for sync!");
    // The limit is the default sync_timeout of 5. With steps of 0.25 that is about 20 sleeps, and
    // the upper bound leaves room for two more.
    EXPECT_GE(dtime() - start, 5.0);
    EXPECT_LE(dtime() - start, 5.5);
    for (double s : clock_.sleeps()) EXPECT_DOUBLE_EQ(s, 0.25);
    // The text was written and flagged all the same.
    EXPECT_EQ(bytes()[H2G_CONTROL], 1);
    // The error sticks.
    EXPECT_EQ(f.send("again"), -4);
}

TEST_F(FloppyTest, SyncReceiveReturnsAWaitingTextAtOnceAndTimesOutWithoutOne) {
    write_bytes(host_sent("ready"));
    FloppyIO guest(image_.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE | F_USE_SYNC);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 5);
    EXPECT_EQ(got, "ready");
    // No sleep was noted, so the control byte is looked at before the first wait.
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(guest.receive(&got), -2);  // the control byte is 0 now
    // A receive that times out leaves the earlier text in place, so callers must go by the return
    // code and not by the string.
    EXPECT_EQ(got, "ready");
}

TEST_F(FloppyTest, SyncSendCompletesWhenThePeerTakesTheText) {
    orvex_set_clock(nullptr);
    // Threads: a scaled clock, with room for a slow scheduler.
    ORVEX_SCALED_CLOCK fast(10);
    orvex_set_clock(&fast);
    // The host opens first because its open zeroes the image; doing that after the peer had
    // started could wipe the exchange.
    FloppyIO host(image_.c_str(), F_USE_SYNC);
    FloppyIO guest(image_.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE | F_USE_SYNC);
    ASSERT_TRUE(host.ready());
    ASSERT_TRUE(guest.ready());
    std::string got;
    int got_rc = 0;
    std::thread peer([&] {
        // The peer may start long before the send, and the clock runs fast, so it gets more than
        // the default 5 seconds.
        guest.sync_timeout = 60;
        got_rc = guest.receive(&got);
    });
    int rc = host.send("synced");
    // got and got_rc are written by the peer thread, so they may be read only after the join.
    peer.join();
    EXPECT_EQ(rc, 6) << host.error_string;
    EXPECT_EQ(got_rc, 6);
    EXPECT_EQ(got, "synced");
}

TEST_F(FloppyTest, ShortImageIsAFailureNotAnEmptyText) {
    // The host reads from offset 14335, far past the end of these 4 bytes. The open succeeds, as
    // F_NO_RESET leaves the size alone, and the failure shows only when receiving.
    write_bytes("tiny");
    FloppyIO host(image_.c_str(), F_NOCREATE | F_NO_RESET);
    ASSERT_TRUE(host.ready());
    std::string got = "before";
    EXPECT_EQ(host.receive(&got), -1);
    EXPECT_EQ(got, "before");
    EXPECT_EQ(host.error_string, "I/O Stream reported no-good state while receiving!");
}

TEST_F(FloppyTest, ExceptionModeThrowsWithCodeAndText) {
    try {
        // The constructor itself throws, so no object is left to ask for error_code; the code and
        // text have to travel in the exception.
        FloppyIO f((dir_ / "no" / "dir.img").c_str(), F_USE_EXCEPTIONS);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }

    // The open succeeds here and send throws after its timeout. The object survives, so its
    // error_code can still be checked below.
    FloppyIO f(image_.c_str(), F_USE_EXCEPTIONS | F_USE_SYNC);
    ASSERT_TRUE(f.use_exceptions);
    try {
        (void)f.send("x");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    EXPECT_EQ(f.error_code, -2);
}

}  // namespace
