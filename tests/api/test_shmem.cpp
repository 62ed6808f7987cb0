// SPDX-License-Identifier: Apache-2.0
#include "shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/runtime_fixture.h"
#include "error_numbers.h"

namespace {

// Exactly the block's size on the heap, so any read past it is an ASan error.
struct Block {
    // Zeroed memory means that every channel is free, the same state a new mapped file has.
    Block() : p(static_cast<SHM_CHANNELS*>(calloc(1, sizeof(SHM_CHANNELS)))) {}
    ~Block() { free(p); }
    SHM_CHANNELS* p;
};

TEST(MsgChannel, SendThenGetHandsOverOnce) {
    Block b;
    MSG_CHANNEL& ch = b.p->app_status;
    EXPECT_FALSE(ch.has_msg());
    ASSERT_TRUE(ch.send_msg("<heartbeat/>"));
    EXPECT_TRUE(ch.has_msg());
    EXPECT_FALSE(ch.send_msg("second")) << "a full channel takes nothing";
    char buf[1024];
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ(buf, "<heartbeat/>");
    EXPECT_FALSE(ch.has_msg());
    // Puts a known text in the buffer to show that a read from an empty channel returns false
    // without writing to it.
    strcpy(buf, "untouched");
    EXPECT_FALSE(ch.get_msg(buf));
    EXPECT_STREQ(buf, "untouched");
}

TEST(MsgChannel, LongMessagesAreCutTo1022) {
    Block b;
    std::string big(2000, 'a');
    ASSERT_TRUE(b.p->trickle_down.send_msg(big.c_str()));
    // Exactly 1022 characters and the terminator. This is the smallest buffer a caller of get_msg
    // may pass for a message of full length.
    char buf[1023];
    ASSERT_TRUE(b.p->trickle_down.get_msg(buf));
    EXPECT_EQ(std::string(buf), std::string(1022, 'a'));
}

TEST(MsgChannel, UnterminatedChannelIsReadWithinBounds) {
    Block b;
    // The last channel of the block, filled to its end with no terminator.
    MSG_CHANNEL& ch = b.p->trickle_down;
    // The non-zero fill also makes the channel count as occupied, so get_msg does try to read it.
    // It must stop at 1022 characters by itself, as there is no terminator to find.
    memset(ch.buf, 'x', sizeof(ch.buf));
    char buf[1023];
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_EQ(strlen(buf), 1022u);
    EXPECT_FALSE(ch.has_msg());
}

TEST(MsgChannel, ChannelsSitAtTheirOffsets) {
    // Both sides address the same bytes, so these offsets are a contract between separately built
    // programs. Channels lie 1024 bytes apart, and the last one ends at 7168 + 1024 = 8192, the
    // size used for the mappings below.
    SHM_CHANNELS s;
    auto off = [&](const MSG_CHANNEL& c) {
        return reinterpret_cast<const char*>(&c) - reinterpret_cast<const char*>(&s);
    };
    EXPECT_EQ(off(s.process_control_request), 0);
    EXPECT_EQ(off(s.graphics_reply), 3072);
    EXPECT_EQ(off(s.heartbeat), 4096);
    EXPECT_EQ(off(s.app_status), 5120);
    EXPECT_EQ(off(s.trickle_up), 6144);
    EXPECT_EQ(off(s.trickle_down), 7168);
}

TEST(MmapAttach, RefusesMissingEmptyAndShortFiles) {
    SlotDir slot;
    spit("empty", "");
    spit("short", std::string(4096, '\0'));
    // One byte less than the 8192 needed. Touching a mapped page that lies wholly past the end of
    // a file raises SIGBUS, so the size has to be checked when attaching.
    spit("almost", std::string(8191, '\0'));
    for (const char* name : {"missing", "empty", "short", "almost"}) {
        // Starts as a non-null value to prove that a failed attach resets the pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_mmap(name, &p), ERR_SHMGET) << name;
        EXPECT_EQ(p, nullptr) << name;
    }
    EXPECT_FALSE(std::filesystem::exists("missing")) << "attach never creates the file";
}

TEST(MmapAttach, BothMappingsShareTheChannels) {
    SlotDir slot;
    void* client = nullptr;
    ASSERT_EQ(create_shmem_mmap(MMAPPED_FILE_NAME, 8192, &client), 0);
    EXPECT_EQ(std::filesystem::file_size(MMAPPED_FILE_NAME), 8192u);
    // A second mapping of the same file, usually at another address, so a message seen through it
    // must have travelled through the shared memory.
    void* task = nullptr;
    ASSERT_EQ(attach_shmem_mmap(MMAPPED_FILE_NAME, &task), 0);
    ASSERT_NE(task, nullptr);

    auto* c = static_cast<SHM_CHANNELS*>(client);
    auto* t = static_cast<SHM_CHANNELS*>(task);
    EXPECT_FALSE(t->heartbeat.has_msg()) << "a new file has every channel free";
    ASSERT_TRUE(c->heartbeat.send_msg("<heartbeat/>"));
    char buf[1024];
    ASSERT_TRUE(t->heartbeat.get_msg(buf));
    EXPECT_STREQ(buf, "<heartbeat/>");
    EXPECT_FALSE(c->heartbeat.has_msg()) << "the reader freed the client's view too";

    EXPECT_EQ(detach_shmem_mmap(task, 8192), 0);
    EXPECT_EQ(detach_shmem_mmap(client, 8192), 0);
}

class SysvSegment : public ::testing::Test {
protected:
    // A key of our own so parallel tests do not meet.
    int key = 0x0b7e0000 | (getpid() & 0xffff);
    void SetUp() override { (void)destroy_shmem(key); }  // left by a killed run
    // System V segments outlive the process that made them, and this runs even when an ASSERT
    // ended the test early. The result is dropped because a missing segment is no problem here.
    void TearDown() override { (void)destroy_shmem(key); }
};

TEST_F(SysvSegment, AttachFindsTheClientsSegment) {
    void* client = nullptr;
    ASSERT_EQ(create_shmem(key, sizeof(SHM_CHANNELS), &client), 0);
    void* task = nullptr;
    ASSERT_EQ(attach_shmem(key, &task), 0);
    ASSERT_TRUE(static_cast<SHM_CHANNELS*>(task)->process_control_request.send_msg("<quit/>"));
    char buf[1024];
    ASSERT_TRUE(static_cast<SHM_CHANNELS*>(client)->process_control_request.get_msg(buf));
    EXPECT_STREQ(buf, "<quit/>");
    EXPECT_EQ(detach_shmem(task), 0);
    EXPECT_EQ(detach_shmem(client), 0);
}

TEST_F(SysvSegment, MissingOrShortSegmentIsRefused) {
    StderrCapture err;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(err.text().find("shmget in attach_shmem"), std::string::npos);

    void* client = nullptr;
    // Half the size of the channels. The segment exists, but attaching has to fail just as it does
    // for a missing one.
    ASSERT_EQ(create_shmem(key, 4096, &client), 0);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    // A segment marked for removal is freed only after its last detach, so the test gives up its
    // own attachment before TearDown.
    EXPECT_EQ(detach_shmem(client), 0);
}

}  // namespace
