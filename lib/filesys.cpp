// SPDX-License-Identifier: Apache-2.0
#include "filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error_numbers.h"
#include "util.h"

// Uses lstat, so the link itself is examined; orvex_mkdir relies on this, and a link to a
// directory makes it go on to mkdir and fail.
bool is_dir(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

bool orvex_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

namespace {

// The stream is closed and null returned when close-on-exec cannot be set.
FILE* close_on_exec(FILE* f) {
    // F_SETFD replaces the descriptor's flags. Setting it keeps the stream from staying open in a
    // program started by exec.
    if (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) == -1) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Lies between 0 and 1 where RAND_MAX is 2147483647, as in glibc; callers use it as seconds to
// sleep.
double random_fraction() { return rand() / 2147483647.0; }

}  // namespace

FILE* orvex_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r')) {
        struct stat sb;
        if (stat(path, &sb) != 0) return nullptr;
    }
    FILE* f = fopen(path, mode);
    if (f) return close_on_exec(f);
    for (int i = 0; i < 5; i++) {
        // Saved before the sleep, which may change errno. Any error but EINTR still costs one
        // sleep before null is returned; EINTR allows up to five more opens, six in all.
        int err = errno;
        orvex_sleep(random_fraction());
        if (err != EINTR) return nullptr;
        f = fopen(path, mode);
        if (f) return close_on_exec(f);
    }
    return nullptr;
}

int orvex_delete_file(const char* path) {
    struct stat sb;
    if (stat(path, &sb) != 0) return 0;
    if (unlink(path) == 0) return 0;
    const double deadline = dtime() + 5;
    int retval;
    // The deadline is tested after each attempt, so at least one retry follows the first failure.
    // A sleep of up to two seconds may begin just before the deadline, so the call can last about
    // seven.
    do {
        orvex_sleep(2 * random_fraction());
        retval = unlink(path);
    } while (retval != 0 && dtime() < deadline);
    return retval == 0 ? 0 : ERR_UNLINK;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

// Opening dst with "w" empties it before the first block is read, so src and dst must be different
// files. A failure midway leaves what was already written in dst.
int orvex_copy(const char* src, const char* dst) {
    FILE_PTR in(orvex_fopen(src, "r"));
    if (!in) return ERR_FOPEN;
    FILE_PTR out(orvex_fopen(dst, "w"));
    if (!out) return ERR_FOPEN;
    int retval = 0;
    static constexpr size_t BLOCK = 65536;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[BLOCK]);
    if (!buf) {
        retval = ERR_MALLOC;
    } else {
        for (;;) {
            size_t n = fread(buf.get(), 1, BLOCK, in.get());
            if (n == 0) break;
            if (fwrite(buf.get(), 1, n, out.get()) != n) {
                retval = ERR_FWRITE;
                break;
            }
        }
    }
    // Buffered bytes that cannot be flushed were not written either.
    if (fclose(out.release()) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

int orvex_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // With the process-wide umask at 0 the directory gets exactly 0771; under a umask of 022 it
    // would get 0751. The old mask is put back before the result is examined.
    mode_t old_mask = umask(0);
    int retval = mkdir(path, 0771);
    umask(old_mask);
    return retval == 0 ? 0 : ERR_MKDIR;
}

int replace_file_atomically(const char* path, const std::string& text, FILE_ACCESS access) {
    std::string tmp = std::string(path) + ".tmp";
    const bool owner_only = access == FILE_ACCESS::OWNER_ONLY;
    UNIQUE_FD fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (owner_only ? O_NOFOLLOW : 0),
                      owner_only ? 0600 : 0666));
    if (fd.get() < 0) return ERR_FOPEN;
    int rc = 0;
    // The mode given to open applies only when the file is created. fchmod also corrects a
    // leftover temporary file, and comes before any text is written to it.
    if (owner_only && fchmod(fd.get(), 0600) != 0) rc = ERR_FOPEN;
    size_t done = 0;
    // write may accept fewer bytes than asked, so done advances by what it took and the rest is
    // sent again.
    while (!rc && done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = ERR_FWRITE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!rc && fsync(fd.get()) != 0) rc = ERR_FSYNC;
    // release() comes first so that the destructor does not close the same number again.
    if (close(fd.release()) != 0 && !rc) rc = ERR_FWRITE;
    if (!rc && rename(tmp.c_str(), path) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(tmp.c_str());
        return rc;
    }
    // Make the rename itself durable.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // The directory to flush: "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    UNIQUE_FD d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) (void)fsync(d.get());
    return 0;
}

// A null or empty relname yields the current directory alone. A result too long for the buffer is
// cut short, and "." or ".." parts are kept as they are.
void relative_to_absolute(const char* relname, char* path) {
    if (!getcwd(path, MAXPATHLEN_ORVEX)) path[0] = 0;
    if (relname && *relname) {
        size_t len = strlen(path);
        snprintf(path + len, MAXPATHLEN_ORVEX - len, "/%s", relname);
    }
}

void UNIQUE_FD::reset(int fd) noexcept {
    // A descriptor is never closed twice, nor closed while it is also the new one.
    if (fd_ >= 0 && fd_ != fd) close(fd_);
    fd_ = fd;
}

int make_cloexec_pipe(UNIQUE_FD& read_end, UNIQUE_FD& write_end) {
    int fds[2];
    // pipe2 sets the flag as it creates the pipe, leaving no moment when a fork in another thread
    // could inherit an unflagged end. On failure both arguments keep what they held.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

// Hidden files are skipped along with "." and "..", so a directory holding only those looks empty.
// At the end, name keeps its previous value.
bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (struct dirent* dp = readdir(dirp)) {
        if (dp->d_name[0] == '.') continue;
        name = dp->d_name;
        return true;
    }
    return false;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
    if (fd == -1) {
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd == -1) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 reaches to the end of the file however large it grows, so the whole file is
    // covered.
    fl.l_len = 0;
    // F_SETLK does not wait: a lock held by another process fails at once. fd stays open, and the
    // next call tries again on it.
    if (fcntl(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    // Back to -1 so that a later lock() opens the path again and the destructor has nothing to
    // close.
    fd = -1;
    (void)orvex_delete_file(path);
    locked = false;
    return 0;
}
