// SPDX-License-Identifier: Apache-2.0
#include "client/channels.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "filesys.h"

namespace clientsim {

namespace {
// The position in this table is the Channel value, so its order must follow the enum.
const char* const kNames[kChannelCount] = {
    "process_control_request", "spare_1",    "spare_2",    "graphics_reply",
    "heartbeat",               "app_status", "trickle_up", "trickle_down",
};
}

const char* channel_name(Channel c) { return kNames[static_cast<int>(c)]; }

bool channel_from_name(const std::string& name, Channel& c) {
    for (size_t i = 0; i < kChannelCount; i++) {
        if (name == kNames[i]) {
            c = static_cast<Channel>(i);
            return true;
        }
    }
    return false;
}

ChannelBlock::~ChannelBlock() { close(); }

void ChannelBlock::close() {
    if (!base_) return;
    if (sysv_) {
        shmdt(base_);
        // A removed segment lives on until its last process detaches, so a task still attached
        // keeps its memory.
        shmctl(shmid_, IPC_RMID, nullptr);
    } else {
        munmap(base_, size_);
    }
    base_ = nullptr;
    size_ = 0;
    sysv_ = false;
    shmid_ = -1;
}

int ChannelBlock::create_file(const std::string& path, size_t size) {
    close();
    UNIQUE_FD fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return -errno;
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return -errno;
    // mmap refuses a length of 0, so an empty file counts as success with nothing mapped.
    if (size == 0) return 0;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return -errno;
    base_ = static_cast<unsigned char*>(p);
    size_ = size;
    return 0;
}

int ChannelBlock::open_file(const std::string& path) {
    close();
    UNIQUE_FD fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (st.st_size < static_cast<off_t>(kBlockSize)) return -EINVAL;
    void* p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return -errno;
    base_ = static_cast<unsigned char*>(p);
    size_ = kBlockSize;
    return 0;
}

int ChannelBlock::create_sysv(int key) {
    close();
    int id = shmget(key, kBlockSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -errno;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        // shmctl may overwrite errno, so the cause is kept first.
        int e = errno;
        shmctl(id, IPC_RMID, nullptr);
        return -e;
    }
    base_ = static_cast<unsigned char*>(p);
    size_ = kBlockSize;
    sysv_ = true;
    shmid_ = id;
    clear();
    return 0;
}

int ChannelBlock::create_sysv_any(int& key) {
    std::random_device rd;
    std::uniform_int_distribution<int> dist(0x10000, 0x7ffffff0);
    int rc = -EEXIST;
    // Only a key already in use is worth another draw; any other result ends the loop.
    for (int i = 0; i < 32 && rc == -EEXIST; i++) {
        int k = dist(rd);
        rc = create_sysv(k);
        if (rc == 0) key = k;
    }
    return rc;
}

void ChannelBlock::clear() {
    if (base_) memset(base_, 0, size_);
}

unsigned char* ChannelBlock::raw(Channel c) const {
    if (!usable()) return nullptr;
    return base_ + static_cast<size_t>(c) * kChannelSize;
}

// The flag byte is the hand-over between two processes: the text is written
// before the flag is set and read before it is cleared.
static std::atomic_ref<unsigned char> flag_of(unsigned char* ch) {
    return std::atomic_ref<unsigned char>(ch[0]);
}

bool ChannelBlock::full(Channel c) const {
    unsigned char* ch = raw(c);
    return ch && flag_of(ch).load(std::memory_order_acquire) != 0;
}

bool ChannelBlock::send(Channel c, const std::string& msg) {
    unsigned char* ch = raw(c);
    if (!ch || flag_of(ch).load(std::memory_order_acquire) != 0) return false;
    // Byte 0 is the flag, bytes 1 to 1022 can hold text and byte 1023 the closing zero of the
    // longest message.
    size_t n = msg.size() < kMaxMessage ? msg.size() : kMaxMessage;
    memcpy(ch + 1, msg.data(), n);
    ch[1 + n] = 0;
    flag_of(ch).store(1, std::memory_order_release);
    return true;
}

bool ChannelBlock::take(Channel c, std::string& msg) {
    unsigned char* ch = raw(c);
    if (!ch || flag_of(ch).load(std::memory_order_acquire) == 0) return false;
    // A peer may leave the text unterminated; never read past the channel.
    const char* text = reinterpret_cast<const char*>(ch + 1);
    msg.assign(text, strnlen(text, kChannelSize - 1));
    flag_of(ch).store(0, std::memory_order_release);
    return true;
}

}  // namespace clientsim
