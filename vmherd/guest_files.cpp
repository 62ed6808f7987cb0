// SPDX-License-Identifier: Apache-2.0
#include "guest_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "error_numbers.h"
#include "messages.h"
#include "qemu_host.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace {

// Resolves names beneath the shared folder and opens, checks, removes, reads or copies the files
// found there. walk() reaches the parent directory, entry_kind() looks at the last component, and
// later calls work relative to that parent's descriptor, so a directory swapped in the path cannot
// redirect them. note() passes the resulting kind through and keeps a process-wide memory of what
// was logged. The two read functions take an already open descriptor and do not use that memory.
GUEST_FILE_KIND kind_of(mode_t mode) {
    if (S_ISREG(mode)) return GUEST_FILE_KIND::REGULAR;
    if (S_ISLNK(mode)) return GUEST_FILE_KIND::SYMLINK;
    if (S_ISDIR(mode)) return GUEST_FILE_KIND::DIRECTORY;
    if (S_ISFIFO(mode)) return GUEST_FILE_KIND::FIFO;
    if (S_ISSOCK(mode)) return GUEST_FILE_KIND::SOCKET;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return GUEST_FILE_KIND::DEVICE;
    return GUEST_FILE_KIND::OTHER;
}

// Names and the kind last logged for them; only the driver's thread looks.
std::map<string, GUEST_FILE_KIND>& notes() {
    // Allocated once and not freed, so the map stays usable while static objects are destroyed at
    // exit.
    static auto* m = new std::map<string, GUEST_FILE_KIND>;
    return *m;
}

// Logs only when the kind differs from the remembered one: a link seen twice gives one line, and a
// FIFO that then replaces it gives another. ABSENT and REGULAR drop the entry, so a later problem
// is logged afresh.
GUEST_FILE_KIND note(const string& name, GUEST_FILE_KIND kind) {
    if (kind == GUEST_FILE_KIND::ABSENT || kind == GUEST_FILE_KIND::REGULAR) {
        notes().erase(name);
        return kind;
    }
    auto [it, added] = notes().try_emplace(name, kind);
    if (!added && it->second == kind) return kind;
    it->second = kind;
    switch (kind) {
        case GUEST_FILE_KIND::OUTSIDE:
            vboxlog_msg(msg::WARN_SHARED_OUTSIDE, name.c_str());
            break;
        case GUEST_FILE_KIND::METADATA:
            vboxlog_msg("WARNING: Ignoring 'shared/%s': the name is the hypervisor's metadata of the "
                        "shared directory.",
                        name.c_str());
            break;
        case GUEST_FILE_KIND::UNREADABLE:
            vboxlog_msg(msg::WARN_SHARED_UNREADABLE, name.c_str());
            break;
        default:
            vboxlog_msg(msg::WARN_SHARED_NOT_REGULAR, name.c_str(), guest_file_kind_text(kind));
    }
    return kind;
}

// The directory that holds `name`'s last component, reached from "shared" one
// component at a time without following a link; `leaf` is that component.
// On failure the descriptor stays closed and the result says why.
GUEST_FILE_KIND walk(const string& name, UNIQUE_FD& dir, string& leaf) {
    std::vector<string> parts;
    size_t at = 0;
    // Empty and "." components are dropped: "a//b/" gives "a" and "b". A ".." is refused wherever
    // it stands, even in "a/../b", which would end inside the folder.
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == string::npos) end = name.size();
        string part = name.substr(at, end - at);
        if (part == "..") return GUEST_FILE_KIND::OUTSIDE;
        if (qemu::is_share_metadata(part)) return GUEST_FILE_KIND::METADATA;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    if (parts.empty()) return GUEST_FILE_KIND::DIRECTORY;  // the folder itself
    // The folder itself belongs to the slot, not to the guest.
    UNIQUE_FD cur(open(SHARED_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return GUEST_FILE_KIND::ABSENT;
    // Stops before the last component, which is left for the caller to examine. For "a/b/c" it
    // opens "a", then "b" relative to "a".
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(cur.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next < 0) {
            struct stat sb;
            // The open failed, so the entry itself tells why: a link is reported as a link, and a
            // directory that exists but would not open as UNREADABLE.
            if (fstatat(cur.get(), parts[i].c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
                return GUEST_FILE_KIND::ABSENT;
            }
            GUEST_FILE_KIND k = kind_of(sb.st_mode);
            return k == GUEST_FILE_KIND::DIRECTORY ? GUEST_FILE_KIND::UNREADABLE : k;
        }
        cur = UNIQUE_FD(next);
    }
    // REGULAR here says only that the parent is open; entry_kind() still has to find out what the
    // leaf is.
    dir = std::move(cur);
    leaf = parts.back();
    return GUEST_FILE_KIND::REGULAR;
}

// Reports a link as a link, not as its target. `sb` is filled only when the status call succeeds.
GUEST_FILE_KIND entry_kind(int dir, const string& leaf, struct stat& sb) {
    if (fstatat(dir, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? GUEST_FILE_KIND::ABSENT
                                                   : GUEST_FILE_KIND::UNREADABLE;
    }
    return kind_of(sb.st_mode);
}

double random_fraction() { return rand() / 2147483647.0; }

// A write may take only part of the data: if 4096 of 65536 bytes go out, the loop continues with
// the other 61440.
bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies `in` to the new file `leaf` of `dir`.
bool copy_into(int in, int dir, const string& leaf) {
    // O_EXCL makes the open fail if anything, even a dangling link, already has the name. That
    // early return leaves the existing entry untouched.
    UNIQUE_FD out(openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666));
    if (out.get() < 0) return false;
    bool ok = true;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // Some file systems report a write error only at close, so its result counts. release() gives
    // up ownership first, which keeps UNIQUE_FD from closing the descriptor a second time.
    if (close(out.release()) != 0) ok = false;
    if (!ok) (void)unlinkat(dir, leaf.c_str(), 0);
    return ok;
}

}  // namespace

const char* guest_file_kind_text(GUEST_FILE_KIND kind) {
    switch (kind) {
        case GUEST_FILE_KIND::ABSENT: return "absent";
        case GUEST_FILE_KIND::REGULAR: return "a regular file";
        case GUEST_FILE_KIND::SYMLINK: return "a symbolic link";
        case GUEST_FILE_KIND::DIRECTORY: return "a directory";
        case GUEST_FILE_KIND::FIFO: return "a FIFO";
        case GUEST_FILE_KIND::SOCKET: return "a socket";
        case GUEST_FILE_KIND::DEVICE: return "a device node";
        case GUEST_FILE_KIND::OTHER: return "not a file";
        case GUEST_FILE_KIND::OUTSIDE: return "outside the shared directory";
        case GUEST_FILE_KIND::METADATA: return "the share's metadata";
        case GUEST_FILE_KIND::UNREADABLE: return "unreadable";
    }
    return "unknown";
}

GUEST_FILE open_guest_file(const string& name) {
    GUEST_FILE f;
    UNIQUE_FD dir;
    string leaf;
    GUEST_FILE_KIND k = walk(name, dir, leaf);
    if (k == GUEST_FILE_KIND::REGULAR) k = entry_kind(dir.get(), leaf, f.st);
    if (k == GUEST_FILE_KIND::REGULAR) {
        // Non-blocking, so a FIFO swapped in since the look cannot hold the open.
        f.fd = UNIQUE_FD(openat(dir.get(), leaf.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (f.fd.get() < 0) {
            // O_NOFOLLOW makes the open fail with ELOOP when the entry has become a link since the
            // look.
            k = errno == ELOOP    ? GUEST_FILE_KIND::SYMLINK
                : errno == ENOENT ? GUEST_FILE_KIND::ABSENT
                                  : GUEST_FILE_KIND::UNREADABLE;
        } else if (fstat(f.fd.get(), &f.st) != 0) {
            k = GUEST_FILE_KIND::UNREADABLE;
        } else {
            // The opened file's own status decides, because the entry may have been replaced
            // between the look and the open.
            k = kind_of(f.st.st_mode);
        }
        if (k != GUEST_FILE_KIND::REGULAR) f.fd = UNIQUE_FD();
    }
    f.kind = note(name, k);
    return f;
}

GUEST_FILE_KIND look_at_guest_file(const string& name, struct stat& st) {
    UNIQUE_FD dir;
    string leaf;
    GUEST_FILE_KIND k = walk(name, dir, leaf);
    if (k == GUEST_FILE_KIND::REGULAR) k = entry_kind(dir.get(), leaf, st);
    return note(name, k);
}

int remove_guest_file(const string& name) {
    UNIQUE_FD dir;
    string leaf;
    struct stat sb;
    GUEST_FILE_KIND k = walk(name, dir, leaf);
    if (k == GUEST_FILE_KIND::REGULAR) k = entry_kind(dir.get(), leaf, sb);
    note(name, k);
    if (k == GUEST_FILE_KIND::ABSENT) return 0;
    if (k != GUEST_FILE_KIND::REGULAR) return ERR_UNLINK;
    // ENOENT counts as success, since the entry may vanish between the look and the unlink.
    auto gone = [&] { return unlinkat(dir.get(), leaf.c_str(), 0) == 0 || errno == ENOENT; };
    if (gone()) return 0;
    const double deadline = dtime() + 5;
    bool done;
    do {
        // Each pause is random, up to two seconds. The deadline is checked after the attempt, so
        // the last one may come somewhat later than five seconds.
        orvex_sleep(2 * random_fraction());
        done = gone();
    } while (!done && dtime() < deadline);
    return done ? 0 : ERR_UNLINK;
}

void forget_guest_file_notes() { notes().clear(); }

int read_guest_prefix(int fd, size_t limit, string& out, bool& cut) {
    // Asks for one byte beyond the limit to detect a longer file. With limit 4, a 10-byte file
    // yields 5 bytes, sets `cut` and is trimmed to 4; a 4-byte file leaves `cut` false.
    out.assign(limit + 1, '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return ERR_READ;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    cut = got > limit;
    out.resize(cut ? limit : got);
    return 0;
}

int read_guest_tail(int fd, const struct stat& st, size_t n, string& out) {
    off_t size = st.st_size;
    // For size 10 and n 4, reading starts at offset 6; for size 3 it starts at 0. The size comes
    // from `st`, so bytes appended after that status was taken are not read.
    off_t from = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
    out.assign(static_cast<size_t>(size - from), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            out.clear();
            return ERR_READ;
        }
        // The file has shrunk since `st` was taken; the result is cut to what was read.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return 0;
}

COPY_RESULT copy_to_shared_dir(const string& name) {
    UNIQUE_FD dir;
    string leaf;
    struct stat sb;
    GUEST_FILE_KIND k = walk(name, dir, leaf);
    if (k == GUEST_FILE_KIND::REGULAR) k = entry_kind(dir.get(), leaf, sb);
    if (k == GUEST_FILE_KIND::REGULAR) return COPY_RESULT::KEPT;
    // A missing shared folder also comes back as ABSENT but without an open parent, hence the
    // descriptor test.
    if (note(name, k) != GUEST_FILE_KIND::ABSENT || dir.get() < 0) return COPY_RESULT::FAILED;
    // The source is the same name relative to the working directory. Non-blocking, so a FIFO there
    // cannot stall the open before the type check below.
    UNIQUE_FD in(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0 || fstat(in.get(), &sb) != 0) return COPY_RESULT::FAILED;
    if (!S_ISREG(sb.st_mode)) {
        vboxlog_msg(msg::WARN_NOT_REGULAR, name.c_str(), guest_file_kind_text(kind_of(sb.st_mode)));
        return COPY_RESULT::FAILED;
    }
    return copy_into(in.get(), dir.get(), leaf) ? COPY_RESULT::COPIED : COPY_RESULT::FAILED;
}

bool shared_file_exists(const string& name) {
    if (name.empty()) return false;
    struct stat st;
    return look_at_guest_file(name, st) == GUEST_FILE_KIND::REGULAR;
}

int shared_delete_file(const string& name) { return remove_guest_file(name); }

int shared_stat(const string& name, struct stat* st) {
    if (look_at_guest_file(name, *st) == GUEST_FILE_KIND::REGULAR) return 0;
    // Any other kind, such as a link or a directory, looks to the caller like a missing file.
    errno = ENOENT;
    return -1;
}
