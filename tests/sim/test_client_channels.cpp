// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "client/channels.h"
#include "shmem.h"
#include "sim/test_client_util.h"

using namespace clientsim;

// Drives ChannelBlock, the client's end of an eight-channel message block, over a mapped file and
// over System V shared memory. A channel holds one message at a time: send fills it and is then
// refused until take, or the runtime's get_msg at the other end, has emptied it. Two of the tests
// attach the runtime's own SHM_CHANNELS to the same memory, so both sides have to agree on
// offsets, on the full flag and on how the text ends.
TEST(ClientChannels, NamesMatchTheLayout) {
    const char* names[] = {"process_control_request", "spare_1",    "spare_2",    "graphics_reply",
                           "heartbeat",               "app_status", "trickle_up", "trickle_down"};
    for (int i = 0; i < 8; i++) {
        Channel c;
        ASSERT_TRUE(channel_from_name(names[i], c));
        EXPECT_EQ(static_cast<int>(c), i);
        EXPECT_STREQ(channel_name(c), names[i]);
    }
    Channel c;
    // One letter more than a real name, so a lookup that only compared prefixes would wrongly
    // accept it.
    EXPECT_FALSE(channel_from_name("heartbeats", c));
}

TEST(ClientChannels, FileIsAllFreeAndOneSlotPerChannel) {
    clientsim_test::TempDir dir;
    ChannelBlock b;
    ASSERT_EQ(b.create_file(dir / "orvex_mmap_file"), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "orvex_mmap_file").c_str(), &st), 0);
    // Eight channels of 1024 bytes each.
    EXPECT_EQ(st.st_size, 8192);
    for (int i = 0; i < 8; i++) EXPECT_FALSE(b.full(static_cast<Channel>(i)));

    std::string got;
    EXPECT_FALSE(b.take(Channel::app_status, got));
    EXPECT_TRUE(b.send(Channel::heartbeat, "<heartbeat/>"));
    EXPECT_TRUE(b.full(Channel::heartbeat));
    // The task has not taken it: the second is refused and the first kept.
    EXPECT_FALSE(b.send(Channel::heartbeat, "<heartbeat/>2"));
    EXPECT_TRUE(b.take(Channel::heartbeat, got));
    EXPECT_EQ(got, "<heartbeat/>");
    EXPECT_FALSE(b.full(Channel::heartbeat));
    // The channel sits at its fixed place in the block.
    EXPECT_TRUE(b.send(Channel::trickle_down, "x"));
    // trickle_down has index 7, so it starts 7 * 1024 = 7168 bytes after channel 0. Byte 0 of a
    // channel is its full flag and the text starts at byte 1.
    EXPECT_EQ(b.raw(Channel::trickle_down) - b.raw(Channel::process_control_request), 7 * 1024);
    EXPECT_EQ(b.raw(Channel::trickle_down)[0], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(b.raw(Channel::trickle_down) + 1), "x");
}

TEST(ClientChannels, LongMessageIsCutAndUnterminatedIsBounded) {
    clientsim_test::TempDir dir;
    ChannelBlock b;
    ASSERT_EQ(b.create_file(dir / "m"), 0);
    ASSERT_TRUE(b.send(Channel::process_control_request, std::string(2000, 'a')));
    std::string got;
    ASSERT_TRUE(b.take(Channel::process_control_request, got));
    // Of the 1024 bytes, one is the flag and one the terminator, which leaves 1022 for text. The
    // 2000 characters are cut to that, and send still reports success.
    EXPECT_EQ(got, std::string(1022, 'a'));

    // A peer that fills all 1023 bytes without a terminator.
    unsigned char* raw = b.raw(Channel::app_status);
    memset(raw + 1, 'z', 1023);
    raw[0] = 1;
    ASSERT_TRUE(b.take(Channel::app_status, got));
    // take has to stop at the channel's end by itself; reading on to the next zero byte would run
    // into trickle_up, the channel that follows.
    EXPECT_EQ(got, std::string(1023, 'z'));
    EXPECT_FALSE(b.full(Channel::app_status));
}

TEST(ClientChannels, ShortFileIsNotUsable) {
    clientsim_test::TempDir dir;
    ChannelBlock b;
    ASSERT_EQ(b.create_file(dir / "m", 100), 0);
    // Creating a file of 100 bytes succeeds, but the block is too small for the channels, so send
    // refuses instead of writing past its end.
    EXPECT_FALSE(b.usable());
    EXPECT_FALSE(b.send(Channel::heartbeat, "<heartbeat/>"));
    ASSERT_EQ(b.create_file(dir / "empty", 0), 0);
    EXPECT_FALSE(b.usable());
    EXPECT_NE(b.create_file(dir / "no/dir/m"), 0);
}

// The runtime's own channel code on the other end of the same memory.
TEST(ClientChannels, TaskSideOfTheMappedFileSeesTheSameChannels) {
    clientsim_test::TempDir dir;
    ChannelBlock b;
    ASSERT_EQ(b.create_file(dir / "orvex_mmap_file"), 0);
    void* p = nullptr;
    ASSERT_EQ(attach_shmem_mmap((dir / "orvex_mmap_file").c_str(), &p), 0);
    auto* shm = static_cast<SHM_CHANNELS*>(p);

    ASSERT_TRUE(b.send(Channel::process_control_request, "<quit/>"));
    char buf[1024];
    ASSERT_TRUE(shm->process_control_request.get_msg(buf));
    EXPECT_STREQ(buf, "<quit/>");
    // get_msg on the task's side clears the flag that full reads here, so the client may send
    // again.
    EXPECT_FALSE(b.full(Channel::process_control_request));

    ASSERT_TRUE(shm->app_status.send_msg("<fraction_done>0.5</fraction_done>"));
    EXPECT_FALSE(shm->app_status.send_msg("again"));
    std::string got;
    ASSERT_TRUE(b.take(Channel::app_status, got));
    EXPECT_EQ(got, "<fraction_done>0.5</fraction_done>");
    // Works only because take freed the channel; the same call was refused while the first message
    // waited.
    EXPECT_TRUE(shm->app_status.send_msg("again"));
    detach_shmem_mmap(p, 8192);
}

TEST(ClientChannels, SystemVSegmentIsRemovedOnClose) {
    int key = 0;
    {
        ChannelBlock b;
        ASSERT_EQ(b.create_sysv_any(key), 0);
        EXPECT_NE(key, 0);
        // A second segment with the same key is refused, not shared.
        ChannelBlock dup;
        EXPECT_NE(dup.create_sysv(key), 0);

        void* p = nullptr;
        ASSERT_EQ(attach_shmem(key, &p), 0);
        auto* shm = static_cast<SHM_CHANNELS*>(p);
        ASSERT_TRUE(b.send(Channel::heartbeat, "<heartbeat/>"));
        char buf[1024];
        ASSERT_TRUE(shm->heartbeat.get_msg(buf));
        EXPECT_STREQ(buf, "<heartbeat/>");
        detach_shmem(p);
    }
    // Leaving the block above destroyed b and with it the segment. The key was kept outside that
    // scope so that attaching can be tried once more and must fail.
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_NE(attach_shmem(key, &p), 0);
    testing::internal::GetCapturedStderr();
}

TEST(ClientChannels, ClearFreesEveryChannel) {
    clientsim_test::TempDir dir;
    ChannelBlock b;
    ASSERT_EQ(b.create_file(dir / "m"), 0);
    for (int i = 0; i < 8; i++) ASSERT_TRUE(b.send(static_cast<Channel>(i), "m"));
    b.clear();
    for (int i = 0; i < 8; i++) EXPECT_FALSE(b.full(static_cast<Channel>(i)));
}
