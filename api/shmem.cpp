// SPDX-License-Identifier: Apache-2.0
#include "shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"

namespace {

// The flag byte is the hand-over point between two processes (and, in tests,
// two threads): acquire on reading it, release on writing it.
std::atomic_ref<char> flag(char& c) { return std::atomic_ref<char>(c); }

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
    // Acquire pairs with the release store in send_msg: once the flag reads as set, the text
    // written before it is visible too.
    if (!flag(buf[0]).load(std::memory_order_acquire)) return false;
    // The text may lack a terminator; never read past the channel.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_SIZE - 2);
    memcpy(msg, buf + 1, n);
    // n is at most 1022, so the terminator lands at index 1022 at the latest; hence the 1023 bytes
    // asked of msg.
    msg[n] = 0;
    // This has to follow the copy: once the flag is clear, the writer may overwrite the text.
    flag(buf[0]).store(0, std::memory_order_release);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (flag(buf[0]).load(std::memory_order_acquire)) return false;
    size_t n = strnlen(msg, MSG_CHANNEL_SIZE - 2);
    memcpy(buf + 1, msg, n);
    // With n at its limit of 1022 this is index 1023, the last byte of the channel.
    buf[1 + n] = 0;
    flag(buf[0]).store(1, std::memory_order_release);
    return true;
}

bool MSG_CHANNEL::has_msg() const {
    return std::atomic_ref<char>(const_cast<char&>(buf[0])).load(std::memory_order_acquire) != 0;
}

// The mapping outlives the descriptor, which the caller's owner closes.
static int map_fd(int fd, size_t size, void** pp) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    UNIQUE_FD fd(open(path, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return ERR_SHMGET;
    struct stat sbuf;
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so the size
    // is checked before mapping: 8191 bytes are refused, 8192 accepted.
    if (fstat(fd.get(), &sbuf) != 0 || sbuf.st_size < (off_t)sizeof(SHM_CHANNELS)) {
        return ERR_SHMGET;
    }
    return map_fd(fd.get(), (size_t)sbuf.st_size, pp);
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    UNIQUE_FD fd(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return ERR_SHMGET;
    // O_TRUNC has emptied the file, so the bytes gained by growing it read as zero and no old
    // message survives.
    if (ftruncate(fd.get(), (off_t)size) != 0) return ERR_SHMGET;
    return map_fd(fd.get(), size, pp);
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size) == 0 ? 0 : ERR_SHMGET;
}

int attach_shmem(int key, void** pp) {
    *pp = nullptr;
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // A segment smaller than the channels would be read past its end.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(SHM_CHANNELS)) {
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int create_shmem(int key, size_t size, void** pp) {
    *pp = nullptr;
    // IPC_EXCL makes the call fail when the key is taken, so a segment with old messages is not
    // reused.
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) {
        perror("shmget in create_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        // A segment outlives its process; left in place, it would make the next create_shmem with
        // this key fail.
        shmctl(id, IPC_RMID, nullptr);
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p) == 0 ? 0 : ERR_SHMAT;
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    // A failed lookup counts as already removed, so a second call for the same key returns 0.
    if (id < 0) return 0;
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : ERR_SHMCTL;
}
