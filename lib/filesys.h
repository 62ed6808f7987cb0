// SPDX-License-Identifier: Apache-2.0
// Thin layer over the POSIX file calls: which calls follow links, bounded retries,
// close-on-exec streams, directory mode 0771, the slot lock.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string>

inline constexpr int MAXPATHLEN_ORVEX = 1024;  // path buffers, terminator included

bool is_dir(const char* path);            // lstat: a link to a directory is not one
bool is_symlink(const char* path);        // lstat
bool orvex_file_exists(const char* path); // stat: a dangling link does not exist

// Null on failure. A missing file opened for reading fails at once; other failures
// wait a random moment and are retried only when interrupted.
FILE* orvex_fopen(const char* path, const char* mode);

// Owner of an open stream; a caller that needs fclose's result calls it on release().
struct FILE_CLOSER {
    void operator()(FILE* f) const { fclose(f); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSER>;

// Owner of a file descriptor: closed when it goes out of scope unless released.
class UNIQUE_FD {
public:
    explicit UNIQUE_FD(int fd = -1) noexcept : fd_(fd) {}
    ~UNIQUE_FD() { reset(); }
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
    UNIQUE_FD(UNIQUE_FD&& other) noexcept : fd_(other.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};

// Both ends close-on-exec, so no other child inherits them. 0 or an errno value.
[[nodiscard]] int make_cloexec_pipe(UNIQUE_FD& read_end, UNIQUE_FD& write_end);

// A missing path is success; a failing unlink is retried for about five seconds.
[[nodiscard]] int orvex_delete_file(const char* path);
[[nodiscard]] int file_size(const char* path, double& size);
[[nodiscard]] int orvex_copy(const char* src, const char* dst);
[[nodiscard]] int orvex_mkdir(const char* path);
// Writes `text` to "PATH.tmp", flushes it to disk, renames it over `path` and flushes
// the directory, so a reader (or a crash) finds the whole file or none (or the old
// one). On failure nothing of the new text is left: ERR_FOPEN, ERR_FWRITE, ERR_FSYNC
// or ERR_RENAME. OWNER_ONLY: mode 0600 whatever the umask, a temporary file left with
// other modes included, and a link in its place is not followed.
enum class FILE_ACCESS { UMASK, OWNER_ONLY };
[[nodiscard]] int replace_file_atomically(const char* path, const std::string& text,
                                          FILE_ACCESS access = FILE_ACCESS::UMASK);
// `path` has room for MAXPATHLEN_ORVEX characters.
void relative_to_absolute(const char* relname, char* path);

class DirScanner {
public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // Next entry not beginning with "."; false at the end or when the open failed.
    bool scan(std::string& name);

private:
    DIR* dirp;
};

// Advisory write lock on a lock file, held by the process.
class FILE_LOCK {
public:
    int fd;
    bool locked;

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    [[nodiscard]] int lock(const char* path);
    int unlock(const char* path);
};
