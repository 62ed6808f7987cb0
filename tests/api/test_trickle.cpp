// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api.h"
#include "api/tick_fixture.h"
#include "error_numbers.h"

using namespace orvex_rt;

namespace {

// Checks the exchange of files and notices between the runtime and its client: trickle-up
// messages, upload requests and their status, graphics addresses and the graphics status file. An
// API call writes a file in the slot directory or stores a value and sets a pending flag; the
// timer later sends the notice on a whole second, if the channel is free. In the other direction,
// a notice from the client makes the runtime read status files from the slot. The tests share the
// manual ticks and channels of the fixture.
TEST_F(TickTest, TrickleUpWritesTheFileAndOneNotice) {
    ASSERT_EQ(orvex_send_trickle_up("status", "<a>1</a>\n"), 0);
    ASSERT_EQ(orvex_send_trickle_up("status", "<a>2</a>\n"), 0);
    // The second call replaces the file, so only the latest text remains.
    EXPECT_EQ(slurp(TRICKLE_UP_FILENAME), "<variety>status</variety>\n<a>2</a>\n");
    ticks(9);
    EXPECT_FALSE(shm->trickle_up.has_msg()) << "notices go out on whole seconds";
    ticks(1);
    EXPECT_EQ(take(shm->trickle_up), "<have_new_trickle_up/>\n");
    ticks(10);
    EXPECT_FALSE(shm->trickle_up.has_msg()) << "one notice for both";

    ASSERT_EQ(orvex_send_trickle_up("empty", ""), 0);
    EXPECT_EQ(slurp(TRICKLE_UP_FILENAME), "<variety>empty</variety>\n");
}

TEST_F(TickTest, NoticeWaitsForAFreeChannel) {
    ASSERT_TRUE(shm->trickle_up.send_msg("not yet taken"));
    ASSERT_EQ(orvex_send_trickle_up("v", "x"), 0);
    std::string name = "result.dat";
    ASSERT_EQ(orvex_upload_file(name), 0);
    // The whole second at tick 10 finds the channel occupied. Both notices stay pending and leave
    // together at tick 20, in one message.
    ticks(10);
    EXPECT_EQ(take(shm->trickle_up), "not yet taken");
    ticks(10);
    EXPECT_EQ(take(shm->trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

TEST_F(TickTest, TrickleUpIntoAnUnwritableSlotFails) {
    // A directory of the same name makes opening the file for writing fail, whatever rights the
    // test runs with.
    std::filesystem::create_directory(TRICKLE_UP_FILENAME);
    EXPECT_EQ(orvex_send_trickle_up("v", "x"), ERR_FOPEN);
    ticks(10);
    // A failed write must not announce a file that does not exist.
    EXPECT_FALSE(shm->trickle_up.has_msg());
}

TEST_F(TickTest, UploadRequestFileAndNotice) {
    std::string name = "out.dat";
    ASSERT_EQ(orvex_upload_file(name), 0);
    EXPECT_TRUE(std::filesystem::exists("orvex_ufr_out.dat"));
    // The file is empty because its name alone carries the request.
    EXPECT_EQ(std::filesystem::file_size("orvex_ufr_out.dat"), 0u);
    // Asking for an upload is what switches on reading of the trickle-down channel, where the
    // status notice arrives.
    EXPECT_TRUE(handle_trickle_downs);
    to_next_second();
    EXPECT_EQ(take(shm->trickle_up), "<have_new_upload_file/>\n");

    // The request must name exactly this file; a name too long for it is refused.
    std::string long_name(300, 'n');
    // Cleared first so that a flag set by the refused call would show.
    have_new_upload_file = false;
    EXPECT_EQ(orvex_upload_file(long_name), ERR_BUFFER_OVERFLOW);
    EXPECT_FALSE(have_new_upload_file);
}

TEST_F(TickTest, UploadStatusFilesAreReadOnNotice) {
    StderrCapture err;
    handle_trickle_downs = true;
    spit("orvex_ufs_hex.dat", "<status>0x10</status>\n");
    spit("orvex_ufs_ok.dat", "<status>0</status>\n<status>5</status>\n");
    spit("orvex_ufs_second_line.dat", "<upload_file_status>\n<status>0</status>\n");
    spit("orvex_ufs_octal.dat", "<status>010</status>");
    spit("orvex_ufs_neg.dat", "<status>-161</status>");
    spit("orvex_ufs_nonumber.dat", "<status></status>");
    spit("orvex_ufs_nostatus.dat", "hello\n");
    spit("orvex_ufs_empty.dat", "");
    spit("orvex_ufs_huge.dat", "<status>99999999999999999999</status>");
    // The link is found when the directory is listed but cannot be opened, which leads to a
    // different message from the one for unparsable content.
    std::filesystem::create_symlink("nowhere", "orvex_ufs_dangling.dat");
    // Lacks the expected prefix and must not be picked up.
    spit("unrelated_ufs_x", "<status>5</status>");

    std::string hex = "hex.dat", ok = "ok.dat", octal = "octal.dat", neg = "neg.dat";
    EXPECT_EQ(orvex_upload_status(hex), ERR_NOT_FOUND) << "nothing known before the notice";
    ASSERT_TRUE(shm->trickle_down.send_msg("<upload_file_status/>"));
    ticks(1);
    // The base follows the usual C prefixes: 0x10 is 16 and, below, 010 is 8.
    EXPECT_EQ(orvex_upload_status(hex), 16);
    EXPECT_EQ(orvex_upload_status(ok), 0);
    EXPECT_EQ(orvex_upload_status(octal), 8);
    EXPECT_EQ(orvex_upload_status(neg), -161);
    // Only the first line is read.
    for (std::string bad : {"second_line.dat", "nonumber.dat", "nostatus.dat", "empty.dat", "huge.dat", "dangling.dat"}) {
        EXPECT_EQ(orvex_upload_status(bad), ERR_NOT_FOUND) << bad;
    }
    std::string text = err.text();
    EXPECT_NE(text.find("): handle_file_upload_status: can't open orvex_ufs_dangling.dat\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("): handle_upload_file_status: can't parse <status></status>\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("): handle_upload_file_status: can't parse hello\n"), std::string::npos);
    // One for each of second_line, nonumber, nostatus, empty and huge; the dangling link fails
    // earlier, on opening.
    EXPECT_EQ(count_of(text, "can't parse"), 5) << text;
    // Just hex, ok, octal and neg are stored. Failed files leave no entry, which is why they read
    // as not found.
    EXPECT_EQ(upload_file_status.size(), 4u);
}

TEST_F(TickTest, TrickleDownChannelOnlyReadOnceUploadsWereAsked) {
    ASSERT_TRUE(shm->trickle_down.send_msg("<upload_file_status/>"));
    spit("orvex_ufs_a", "<status>0</status>");
    ticks(3);
    EXPECT_TRUE(shm->trickle_down.has_msg());
    EXPECT_TRUE(upload_file_status.empty());

    handle_trickle_downs = true;
    // Empties the channel, as a send into an occupied one would fail.
    take(shm->trickle_down);
    ASSERT_TRUE(shm->trickle_down.send_msg("<something_else/>"));
    ticks(1);
    EXPECT_FALSE(shm->trickle_down.has_msg()) << "other messages are dropped";
    EXPECT_TRUE(upload_file_status.empty());
}

TEST_F(TickTest, AddressesGoOutOneASecond) {
    orvex_web_graphics_url("http://localhost:8080");
    orvex_remote_desktop_addr("localhost:5901");
    // Both addresses are due on this second, but the channel has room for one message. The
    // graphics address goes first and the desktop address keeps its flag.
    to_next_second();
    EXPECT_EQ(take(shm->graphics_reply), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_TRUE(send_remote_desktop_addr) << "the channel was full when its turn came";
    ASSERT_TRUE(shm->graphics_reply.send_msg("client has not read this"));
    // The unread message blocks this second as well, so the desktop address goes out on the one
    // after it.
    ticks(10);
    EXPECT_EQ(take(shm->graphics_reply), "client has not read this");
    ticks(10);
    EXPECT_EQ(take(shm->graphics_reply), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    EXPECT_FALSE(send_remote_desktop_addr);
    ticks(10);
    // Each address is sent once; with its flag cleared it is not repeated.
    EXPECT_FALSE(shm->graphics_reply.has_msg());

    std::string long_url(400, 'u');
    orvex_web_graphics_url(long_url.c_str());
    // A longer address is cut to 255 characters, not refused.
    EXPECT_EQ(std::string(web_graphics_url), std::string(255, 'u'));
}

TEST_F(TickTest, AddressesIgnoredStandalone) {
    standalone = true;
    orvex_web_graphics_url("http://x");
    orvex_remote_desktop_addr("y");
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_FALSE(send_remote_desktop_addr);
    // The address is not even stored, so there is nothing to send later.
    EXPECT_STREQ(web_graphics_url, "");
    ticks(20);
    EXPECT_FALSE(shm->graphics_reply.has_msg());
}

TEST_F(TickTest, GraphicsStatusFile) {
    orvex_status.suspended = 1;
    orvex_status.network_suspended = 1;
    ASSERT_EQ(orvex_write_graphics_status(12.5, 30, 0.25), 0);
    // The update time comes from the fixture's manual clock, which lets the whole file be compared
    // exactly.
    EXPECT_EQ(slurp(GRAPHICS_STATUS_FILE),
              "<graphics_status>\n"
              "    <updated_time>1700000000.000000</updated_time>\n"
              "    <cpu_time>12.500000</cpu_time>\n"
              "    <elapsed_time>30.000000</elapsed_time>\n"
              "    <fraction_done>0.250000</fraction_done>\n"
              "    <orvex_status>\n"
              "        <no_heartbeat>0</no_heartbeat>\n"
              "        <suspended>1</suspended>\n"
              "        <quit_request>0</quit_request>\n"
              "        <abort_request>0</abort_request>\n"
              "        <network_suspended>1</network_suspended>\n"
              "    </orvex_status>\n"
              "</graphics_status>\n");

    std::filesystem::remove(GRAPHICS_STATUS_FILE);
    // The file has to be removed first, since a directory cannot be created over it. The directory
    // then makes opening fail.
    std::filesystem::create_directory(GRAPHICS_STATUS_FILE);
    EXPECT_EQ(orvex_write_graphics_status(1, 1, 1), ERR_FOPEN);
}

}  // namespace
