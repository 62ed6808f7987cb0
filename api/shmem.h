// SPDX-License-Identifier: Apache-2.0
// The eight one-slot mailboxes that the task and the client share, and the
// ways to create, attach and remove the memory that holds them.
#pragma once

#include <cstddef>

#define MSG_CHANNEL_SIZE 1024

// One mailbox. Byte 0 is the full flag, the rest a NUL-terminated message of
// at most 1022 characters. Each channel has one writer and one reader; the
// flag hands the slot over (written last by the writer with release order,
// cleared last by the reader), so no other synchronisation is needed.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // False when nothing waits (`msg` untouched). Else copies the message,
    // cut to 1022 characters plus terminator, into `msg` (1023 bytes or more),
    // frees the channel and returns true.
    bool get_msg(char* msg);
    // False when the last message has not been taken (nothing is written).
    // Else stores `msg`, cut to 1022 characters, and marks the channel full.
    bool send_msg(const char* msg);

    // The full flag as the other side last left it.
    bool has_msg() const;
};

// The whole block, in this order.
struct SHM_CHANNELS {
    MSG_CHANNEL process_control_request;  // client -> task
    MSG_CHANNEL spare_1;
    MSG_CHANNEL spare_2;
    MSG_CHANNEL graphics_reply;           // task -> client
    MSG_CHANNEL heartbeat;                // client -> task
    MSG_CHANNEL app_status;               // task -> client
    MSG_CHANNEL trickle_up;               // task -> client
    MSG_CHANNEL trickle_down;             // client -> task
};

static_assert(sizeof(MSG_CHANNEL) == 1024);
static_assert(sizeof(SHM_CHANNELS) == 8192);

#define SHM_CHANNELS_SIZE ((int)sizeof(SHM_CHANNELS))
#define MMAPPED_FILE_NAME "orvex_mmap_file"

struct APP_CLIENT_SHM {
    SHM_CHANNELS* shm = nullptr;
};

// Memory-mapped file. All return 0 or ERR_SHMGET unless said otherwise.
//
// Maps the whole of an existing file shared for reading and writing; never
// creates it. A file shorter than the eight channels is refused, so the
// channels are never read past the end of the mapping. `*pp` is null on failure.
[[nodiscard]] int attach_shmem_mmap(const char* path, void** pp);
// Creates (or truncates) `path` at `size` bytes of zeros, i.e. all channels
// free, and maps it like attach_shmem_mmap.
[[nodiscard]] int create_shmem_mmap(const char* path, size_t size, void** pp);
// Unmaps a block mapped by the two above; `size` is the mapped length.
int detach_shmem_mmap(void* p, size_t size);

// System V segment. Looks up the existing segment with `key` and attaches it
// anywhere for reading and writing: ERR_SHMGET / ERR_SHMAT, with the system
// error on standard error ("shmget in attach_shmem", "shmat").
[[nodiscard]] int attach_shmem(int key, void** pp);
// Creates a new zeroed segment of `size` bytes (mode 0666) and attaches it.
[[nodiscard]] int create_shmem(int key, size_t size, void** pp);
int detach_shmem(void* p);
// Marks the segment for removal (it goes when the last process detaches).
int destroy_shmem(int key);
