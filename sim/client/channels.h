// SPDX-License-Identifier: Apache-2.0
// The client's side of the eight shared mailboxes: creates the block the task
// attaches to (a mapped slot file or a System V segment) and reads and writes
// the channels. Written independently of the runtime's own channel code, so a
// fault on either side shows up instead of cancelling out.
#pragma once

#include <cstddef>
#include <string>

namespace clientsim {

enum class Channel {
    process_control_request = 0,
    spare_1 = 1,
    spare_2 = 2,
    graphics_reply = 3,
    heartbeat = 4,
    app_status = 5,
    trickle_up = 6,
    trickle_down = 7,
};

constexpr size_t kChannelSize = 1024;
constexpr size_t kChannelCount = 8;
constexpr size_t kBlockSize = kChannelSize * kChannelCount;
constexpr size_t kMaxMessage = kChannelSize - 2;

const char* channel_name(Channel c);
// False for an unknown name.
bool channel_from_name(const std::string& name, Channel& c);

class ChannelBlock {
public:
    ChannelBlock() = default;
    ~ChannelBlock();
    ChannelBlock(const ChannelBlock&) = delete;
    ChannelBlock& operator=(const ChannelBlock&) = delete;

    // Creates or truncates `path` to `size` zero bytes and maps it. A size
    // below the block's is allowed (to show how a task treats a short file);
    // the channels are then not usable from this side. 0 or -errno.
    [[nodiscard]] int create_file(const std::string& path, size_t size = kBlockSize);
    // Maps the block another client side made in `path`, as it is (a test that
    // speaks up beside the stand-in). 0 or -errno; -EINVAL when it is too short.
    [[nodiscard]] int open_file(const std::string& path);
    // Creates a new System V segment with `key` (it must not exist yet).
    // 0 or -errno; the segment is removed again by close().
    [[nodiscard]] int create_sysv(int key);
    // Picks a free key for create_sysv and creates the segment.
    [[nodiscard]] int create_sysv_any(int& key);
    void close();

    bool usable() const { return base_ != nullptr && size_ >= kBlockSize; }
    // Every channel free again (before a task is started once more).
    void clear();

    // False when the task has not taken the last message yet (nothing written).
    // Longer messages are cut to kMaxMessage characters.
    bool send(Channel c, const std::string& msg);
    // False when nothing waits; else the message, and the channel is free.
    bool take(Channel c, std::string& msg);
    bool full(Channel c) const;
    // Low-level access for tests that fill a channel the way a faulty peer would.
    unsigned char* raw(Channel c) const;

private:
    unsigned char* base_ = nullptr;
    size_t size_ = 0;
    bool sysv_ = false;
    int shmid_ = -1;
};

}  // namespace clientsim
