// SPDX-License-Identifier: Apache-2.0
// One qcow2 base per disk image, kept in a cache of the task user's: a task's disk
// is an overlay on it, so a second task from the same image copies nothing. A base
// is made once (under a lock), never written after, checked before each use and
// made again when it does not pass; bases no task uses go after a while, beyond a
// size bound, or when the disk runs short.
#pragma once

#include <string>
#include <vector>

#include "command_runner.h"

namespace qemu {

// What identifies a VDI, from its header and block map alone: the data is never read.
struct VDI_IDENTITY {
    std::string key;            // file-name safe; equal for copies of one image
    unsigned long long disk_size = 0;
    unsigned long long allocated = 0;  // bytes of data blocks in the file
};
// False, with the reason, when `path` is no VDI or its header does not add up.
[[nodiscard]] bool read_vdi_identity(const std::string& path, VDI_IDENTITY& id, std::string& problem);

struct BASE_CACHE_LIMITS {
    long long max_unused_bytes = 10LL << 30;  // disk of bases no task uses
    double max_unused_age = 3 * 86400.0;      // since a base was last let go
    long long min_free_bytes = 1LL << 30;     // on the cache's file system
};

// "$XDG_CACHE_HOME/vmherd/bases", else "~/.cache/vmherd/bases"; empty without a home.
std::string default_base_cache_dir();

class BASE_CACHE {
public:
    BASE_CACHE(std::string dir, std::string qemu_img, COMMAND_RUNNER& runner,
               BASE_CACHE_LIMITS limits = {});

    // The base for the VDI `image`, made when missing or damaged, and `user` (the
    // overlay's absolute path) recorded as using it; with `make_overlay` the overlay is
    // made on it too, while no other task can take the base away. 0, or an error code
    // with `error` (ERR_EXEC: qemu-img failed on the image).
    [[nodiscard]] int acquire(const std::string& image, const std::string& user,
                              std::string& base, std::string& error, bool make_overlay = true);
    // `user` no longer uses a base; then the cache is trimmed.
    void release(const std::string& user);
    // Removes unused bases past their age, beyond the bound, or while disk is short.
    void trim();

    const std::string& dir() const { return dir_; }

private:
    struct ENTRY {
        std::string key;
        long long bytes = 0;
        double last_used = 0;
        bool in_use = false;
    };
    bool ensure_dir(std::string& error);
    std::string path(const std::string& key, const char* suffix) const;
    // Why the base of `key` cannot be booted; empty when it can.
    std::string base_problem(const std::string& key);
    int make_base(const std::string& image, const std::string& key, const VDI_IDENTITY& id,
                  std::string& error);
    bool note_user(const std::string& key, const std::string& user);
    // Drops records of overlays that are gone; true while one is left.
    bool users_left(const std::string& key);
    std::vector<ENTRY> entries();
    void remove_base(const std::string& key);
    long long free_bytes() const;
    // Removes unused bases, oldest first, each one `goes` picks.
    template <class F>
    void evict(F goes);

    std::string dir_;
    std::string qemu_img_;
    COMMAND_RUNNER& runner_;
    BASE_CACHE_LIMITS limits_;
};

}  // namespace qemu
