// SPDX-License-Identifier: Apache-2.0
#include "image_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "md5.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

constexpr uint32_t VDI_SIGNATURE = 0xbeda107f;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr size_t VDI_PRE_HEADER = 0x40;   // the text line before the signature
constexpr size_t VDI_HEADER_END = 0x1c8;  // through the last of the four UUIDs
constexpr uint32_t VDI_HEADER_SIZE_1_1 = 0x180;  // as version 1.1 counts it
constexpr uint64_t MAX_BLOCK_MAP = 64u << 20;  // 64 TiB of 1 MiB blocks
constexpr size_t BASE_HEAD_BYTES = 65536; // what a base's stamp hashes: header and tables

// Builds the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. The casts come before the shifts because a byte shifted left by 24 could overflow a
// signed int.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads up to `n` bytes at `offset`; fewer at the end of the file.
bool read_at(int fd, unsigned long long offset, size_t n, string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        // pread may return less than was asked, so the loop goes on until n bytes or the end of
        // the file. Callers that need all n bytes have to compare the resulting size themselves.
        ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return true;
}

// An exclusive flock on a lock file of the cache. The file may be removed with its
// base while another waits on it: the lock counts only on the file still named so.
class CACHE_LOCK {
public:
    // With wait false, a lock held elsewhere makes the constructor return at once with held()
    // false. Callers must test held() in both modes, since opening can fail and the tries are
    // limited.
    CACHE_LOCK(const string& path, bool wait) {
        for (int tries = 0; tries < 100; tries++) {
            UNIQUE_FD fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) return;
            int rc;
            do {
                rc = flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) return;
            struct stat held, named;
            // evict unlinks the lock file while holding its lock. A waiter then gets the lock on a
            // file without a name, while a newcomer creates and locks a fresh one, and both would
            // believe they are alone. Comparing inode and device catches this, and the loop opens
            // the path again.
            if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
                held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                fd_ = std::move(fd);
                return;
            }
        }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    UNIQUE_FD fd_;
};

// Size, modification time and a hash of the first BASE_HEAD_BYTES. A change further into the file
// shows only through its size or time.
struct FILE_STAMP {
    long long size = -1, mtime_s = 0, mtime_ns = 0;
    string head;
};

bool stamp_of(const string& file, FILE_STAMP& s) {
    UNIQUE_FD fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    string head;
    if (!read_at(fd.get(), 0, BASE_HEAD_BYTES, head)) return false;
    s.size = st.st_size;
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    s.head = md5_string(head);
    return true;
}

// The text is stored and later compared as a whole, so a change to this format makes every cached
// base count as changed and be converted again.
string stamp_text(const FILE_STAMP& s) {
    return std::to_string(s.size) + " " + std::to_string(s.mtime_s) + " " +
           std::to_string(s.mtime_ns) + " " + s.head + "\n";
}

// Counts the blocks really allocated, in units of 512 bytes, so a sparse file weighs what it
// occupies and not its length. A file that is gone weighs 0.
long long disk_bytes(const string& file) {
    struct stat st;
    return lstat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : 0;
}

bool ends_with(const string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A folder of ours only: made 0700, or an existing one owned by us and closed to others.
bool private_dir(const string& dir, bool make) {
    if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is refused even when
    // it leads to a folder of this user's.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return (st.st_mode & 0077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

// Reads the fixed header, checks its fields against each other and the file's size, then reads the
// block map and builds the cache key from them. On false, `problem` holds the reason and `id` is
// untouched.
bool read_vdi_identity(const string& path, VDI_IDENTITY& id, string& problem) {
    UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        problem = string("cannot open it: ") + strerror(errno);
        return false;
    }
    string h;
    if (!read_at(fd.get(), 0, VDI_HEADER_END, h) || h.size() < VDI_HEADER_END) {
        problem = "the file is shorter than a VDI header";
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(h.data());
    // Two bases are in use: v counts from the signature and p from the start of the file. The
    // offsets added to p below already include the 0x40 bytes of the text line.
    const unsigned char* v = p + VDI_PRE_HEADER;
    const uint32_t header_size = le32(v + 0x08);
    const uint32_t offset_bmap = le32(p + 0x154), offset_data = le32(p + 0x158);
    const uint64_t disk_size = le64(p + 0x170);
    const uint32_t block_size = le32(p + 0x178), blocks = le32(p + 0x180),
                   allocated = le32(p + 0x184);
    const unsigned long long file_size = static_cast<unsigned long long>(st.st_size);
    const char* bad = nullptr;
    // The order matters, as later tests use fields that earlier ones have checked. Products are
    // computed in 64 bits because the 32-bit fields could overflow. The block size must be a power
    // of two, and the blocks must cover the disk: 10.5 MiB in 1 MiB blocks needs at least 11.
    if (le32(v) != VDI_SIGNATURE) {
        bad = "no VDI signature";
    } else if (le32(v + 4) != VDI_VERSION_1_1 || header_size < VDI_HEADER_SIZE_1_1) {
        bad = "a VDI version this controller does not read";
    } else if (block_size == 0 || (block_size & (block_size - 1)) != 0 || disk_size == 0 ||
               uint64_t(blocks) * block_size < disk_size || allocated > blocks) {
        bad = "the sizes in its header do not add up";
    } else if (offset_bmap < VDI_HEADER_END || uint64_t(offset_bmap) + uint64_t(blocks) * 4 > offset_data) {
        bad = "its block map does not fit before its data";
    } else if (file_size < uint64_t(offset_data) + uint64_t(allocated) * block_size) {
        bad = "the file is shorter than its header says (cut off?)";
    } else if (uint64_t(blocks) * 4 > MAX_BLOCK_MAP) {
        // This bounds the memory taken for the map below, whose size comes from the file itself.
        bad = "its block map is larger than this controller reads";
    }
    if (bad) {
        problem = bad;
        return false;
    }
    // The creation and modification identifiers and the size name the image; the block
    // map, which any write to new blocks changes, goes into the key as well.
    string bmap;
    if (!read_at(fd.get(), offset_bmap, size_t(blocks) * 4, bmap) || bmap.size() != size_t(blocks) * 4) {
        problem = "cannot read its block map";
        return false;
    }
    // The text line before the signature is left out of the hash, so it has no influence on the
    // key.
    const string sum = md5_string(h.substr(VDI_PRE_HEADER) + bmap + std::to_string(file_size));
    // The key is two identifiers of 32 hex digits, the disk size in decimal and 12 hex digits of
    // the hash, joined by dashes. It contains no slash, so path can use it as a file name.
    id.key = hex(p + 0x188, 16) + "-" + hex(p + 0x198, 16) + "-" + std::to_string(disk_size) + "-" +
             sum.substr(0, 12);
    id.disk_size = disk_size;
    id.allocated = uint64_t(allocated) * block_size;
    return true;
}

// Values that are not absolute paths are passed over: a relative one would make the cache depend
// on the working directory. An empty result is turned into an error by ensure_dir.
string default_base_cache_dir() {
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return string(xdg) + "/vmherd/bases";
    string home;
    if (const char* h = getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        home = pw->pw_dir;
    }
    return home.empty() ? string() : home + "/.cache/vmherd/bases";
}

BASE_CACHE::BASE_CACHE(string dir, string qemu_img, COMMAND_RUNNER& runner, BASE_CACHE_LIMITS limits)
    : dir_(std::move(dir)), qemu_img_(std::move(qemu_img)), runner_(runner), limits_(limits) {}

// Everything about one base shares its key: .qcow2 is the base, .stamp its recorded state, .part a
// conversion under way, .users the folder of its overlays and .lock the lock file.
string BASE_CACHE::path(const string& key, const char* suffix) const {
    return dir_ + "/" + key + suffix;
}

bool BASE_CACHE::ensure_dir(string& error) {
    if (dir_.empty() || dir_[0] != '/') {
        error = "no home folder for the base cache";
        return false;
    }
    // Folders above the last are made private when made here, and left as found.
    for (size_t at = dir_.find('/', 1); at != string::npos; at = dir_.find('/', at + 1)) {
        string up = dir_.substr(0, at);
        if (mkdir(up.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    if (!private_dir(dir_, true)) {
        error = "the base cache " + dir_ + " is not a folder of this user's only";
        return false;
    }
    return true;
}

// The cheap tests come first and qemu-img last, as it has to go through the image's tables.
// acquire treats "missing" as the ordinary first use and logs the other reasons before making the
// base again.
string BASE_CACHE::base_problem(const string& key) {
    const string base = path(key, ".qcow2");
    struct stat st;
    if (lstat(base.c_str(), &st) != 0) return "missing";
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return "not a file of this user's";
    // make_base leaves a base with mode 0400, so a write bit means that something has changed it
    // since.
    if (st.st_mode & 0222) return "writable";
    string recorded;
    FILE_STAMP now;
    if (read_file_string(path(key, ".stamp").c_str(), recorded) != 0) return "its stamp is missing";
    if (!stamp_of(base, now) || stamp_text(now) != recorded) return "changed since it was made";
    Command c(qemu_img_);
    c.args({"check", "-q", "-f", "qcow2"}).value(base);
    RUN_RESULT r = runner_.run(c, 600);
    // 3: leaked clusters only, which cost space but no data.
    if (r.outcome != RUN_OUTCOME::EXITED || (r.exit_status != 0 && r.exit_status != 3)) {
        return "qemu-img check failed: " + r.output;
    }
    return "";
}

// Must run under the key's lock, since the .part name is the same for every task that converts
// this image. The base gets its final name only after conversion, flush and stamp have succeeded.
int BASE_CACHE::make_base(const string& image, const string& key, const VDI_IDENTITY& id,
                          string& error) {
    const string base = path(key, ".qcow2"), part = path(key, ".part");
    (void)orvex_delete_file(part.c_str());
    // Room for the data and the margin; unused bases make way when there is not.
    const long long need = static_cast<long long>(id.allocated) + limits_.min_free_bytes;
    // The condition is asked again for each candidate, so removal ends as soon as there is room.
    // evict takes the other keys' locks without waiting, so holding this key's lock here cannot
    // lead to a deadlock.
    if (free_bytes() < need) evict([&](const ENTRY&) { return free_bytes() < need; });
    if (free_bytes() < need) {
        error = "not enough free disk for a base of " + std::to_string(id.allocated >> 20) + " MB";
        return ERR_FWRITE;
    }
    Command c(qemu_img_);
    c.args({"convert", "-f", "vdi", "-O", "qcow2"}).value(image).value(part);
    RUN_RESULT r = runner_.run(c, 1800);
    if (r.outcome != RUN_OUTCOME::EXITED || r.exit_status != 0) {
        (void)orvex_delete_file(part.c_str());
        error = "Command:\n" + c.rendered() + "\nOutput:\n" + r.output;
        return ERR_EXEC;
    }
    FILE_STAMP s;
    bool ok = false;
    {
        // The data is flushed before the rename, so that a crash does not leave the final name on
        // a file whose contents never reached the disk.
        UNIQUE_FD fd(open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        ok = fd.get() >= 0 && fsync(fd.get()) == 0 && fchmod(fd.get(), 0400) == 0;
    }
    // The stamp is written before the rename, so a base never appears under its final name without
    // one. Renaming keeps size, time and contents, so a stamp taken of the .part file fits the
    // .qcow2 too. If the process dies between the two steps, the base counts as missing and is
    // made again.
    ok = ok && stamp_of(part, s) && replace_file_atomically(path(key, ".stamp").c_str(), stamp_text(s)) == 0 &&
         rename(part.c_str(), base.c_str()) == 0;
    if (!ok) {
        (void)orvex_delete_file(part.c_str());
        error = "cannot store the base " + base + ": " + strerror(errno);
        return ERR_FWRITE;
    }
    return 0;
}

// One file per overlay, named by the hash of the overlay's path and holding the path itself.
// Recording the same overlay twice replaces its entry. The folder's modification time serves as
// the base's time of last use.
bool BASE_CACHE::note_user(const string& key, const string& user) {
    const string users = path(key, ".users");
    if (!private_dir(users, true)) return false;
    const string entry = users + "/" + md5_string(user);
    if (replace_file_atomically(entry.c_str(), user) != 0) return false;
    (void)utimensat(AT_FDCWD, users.c_str(), nullptr, 0);
    return true;
}

// A record counts only while the overlay it names exists, so a task that ended without calling
// release does not keep its base forever. This is more than a query: outdated records are deleted
// on the way, except names ending in .tmp.
bool BASE_CACHE::users_left(const string& key) {
    const string users = path(key, ".users");
    bool left = false;
    DirScanner scan(users);
    string name, user;
    while (scan.scan(name)) {
        const string entry = users + "/" + name;
        if (read_file_string(entry.c_str(), user) == 0 && orvex_file_exists(user.c_str())) {
            left = true;
        } else if (!ends_with(name, ".tmp")) {
            (void)unlink(entry.c_str());
        }
    }
    return left;
}

// Identifies the image, then checks or makes the base, records the user and creates the overlay,
// all under the key's lock.
int BASE_CACHE::acquire(const string& image, const string& user, string& base, string& error,
                        bool make_overlay) {
    VDI_IDENTITY id;
    if (!read_vdi_identity(image, id, error)) return ERR_NOT_FOUND;
    if (!ensure_dir(error)) return ERR_OPEN;
    const string key = id.key;
    {
        // A second task with the same image waits here while the first converts, then finds the
        // finished base and only has to check it.
        CACHE_LOCK lock(path(key, ".lock"), true);
        if (!lock.held()) {
            error = "cannot lock " + path(key, ".lock") + ": " + strerror(errno);
            return ERR_OPEN;
        }
        string problem = base_problem(key);
        if (!problem.empty()) {
            if (problem != "missing") {
                vboxlog_msg("The cached base %s is not usable (%s); making it again.",
                            path(key, ".qcow2").c_str(), problem.c_str());
            }
            // Clears the remains of an unusable or half-made base, such as a stamp without its
            // .qcow2, before the new one is made.
            remove_base(key);
            if (int rc = make_base(image, key, id, error)) return rc;
            vboxlog_msg("Made the base %s from %s.", path(key, ".qcow2").c_str(), image.c_str());
        }
        if (!note_user(key, user)) {
            error = "cannot record the task in " + path(key, ".users");
            return ERR_FWRITE;
        }
        if (make_overlay) {
            // A qcow2 file whose reads fall through to the base.
            Command c(qemu_img_);
            // -F states the base's format so that qemu-img need not detect it. The base's path is
            // absolute, as ensure_dir requires of dir_, so the overlay finds it from whatever
            // folder it lies in.
            c.args({"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b"}).value(path(key, ".qcow2")).value(user);
            RUN_RESULT r = runner_.run(c, 600);
            if (r.outcome != RUN_OUTCOME::EXITED || r.exit_status != 0) {
                (void)unlink((path(key, ".users") + "/" + md5_string(user)).c_str());
                error = "Command:\n" + c.rendered() + "\nOutput:\n" + r.output;
                return ERR_EXEC;
            }
        }
    }
    base = path(key, ".qcow2");
    // The key's lock ended with the block above. While it was held, trim could not have locked
    // this key, as a second open of the lock file conflicts even within one process.
    trim();
    return 0;
}

void BASE_CACHE::release(const string& user) {
    if (dir_.empty() || !is_dir(dir_.c_str())) return;
    const string name = md5_string(user);
    DirScanner scan(dir_);
    string entry;
    while (scan.scan(entry)) {
        if (!ends_with(entry, ".users")) continue;
        const string users = dir_ + "/" + entry;
        // Touching the folder starts the base's unused age now, and only where a record was really
        // removed.
        if (unlink((users + "/" + name).c_str()) == 0) {
            (void)utimensat(AT_FDCWD, users.c_str(), nullptr, 0);
        }
    }
    trim();
}

// The caller must hold the key's lock. The .lock file is left in place because acquire goes on
// using it; evict unlinks it separately.
void BASE_CACHE::remove_base(const string& key) {
    for (const char* suffix : {".qcow2", ".stamp", ".part"}) (void)orvex_delete_file(path(key, suffix).c_str());
    const string users = path(key, ".users");
    DirScanner scan(users);
    string name;
    while (scan.scan(name)) (void)unlink((users + "/" + name).c_str());
    (void)rmdir(users.c_str());
}

std::vector<BASE_CACHE::ENTRY> BASE_CACHE::entries() {
    std::vector<ENTRY> out;
    DirScanner scan(dir_);
    string name;
    while (scan.scan(name)) {
        if (!ends_with(name, ".qcow2")) continue;
        ENTRY e;
        // 6 is the length of ".qcow2".
        e.key = name.substr(0, name.size() - 6);
        e.bytes = disk_bytes(dir_ + "/" + name);
        struct stat st;
        // The time must be read before users_left runs: deleting an outdated record there updates
        // the folder's modification time, and the base would look freshly used. Without a .users
        // folder the base file's own time is taken.
        if (stat(path(e.key, ".users").c_str(), &st) == 0 || stat((dir_ + "/" + name).c_str(), &st) == 0) {
            e.last_used = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
        }
        e.in_use = users_left(e.key);
        out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [](const ENTRY& a, const ENTRY& b) { return a.last_used < b.last_used; });
    return out;
}

// Counts the space open to ordinary users, without the blocks reserved for root. A failed call
// gives 0, which callers treat as a full disk.
long long BASE_CACHE::free_bytes() const {
    struct statvfs vfs;
    if (statvfs(dir_.c_str(), &vfs) != 0) return 0;
    return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}

template <class F>
void BASE_CACHE::evict(F goes) {
    // The list is a snapshot made without locks, so it can be out of date by the time an entry's
    // turn comes.
    for (const ENTRY& e : entries()) {
        if (e.in_use || !goes(e)) continue;
        // A base being made or taken by another task keeps its lock: leave it be.
        CACHE_LOCK lock(path(e.key, ".lock"), false);
        // Asks for users again now that the lock is held, because a task may have taken the base
        // since the list was made.
        if (!lock.held() || users_left(e.key)) continue;
        vboxlog_msg("Removing the unused base %s.", path(e.key, ".qcow2").c_str());
        remove_base(e.key);
        (void)unlink(path(e.key, ".lock").c_str());
    }
}

void BASE_CACHE::trim() {
    if (dir_.empty() || !is_dir(dir_.c_str())) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const double now = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    // Past its age an unused base goes whatever the room; then the oldest first while
    // the unused ones weigh more than the bound, or while the file system is short.
    evict([&](const ENTRY& e) { return now - e.last_used > limits_.max_unused_age; });
    // The sum is worked out anew for each candidate, so bases already removed no longer count.
    // With unused bases of 6, 5 and 4 GiB, oldest first, and a bound of 10 GiB, the total of 15
    // costs the first its place; the remaining 9 fit and the sweep stops, provided enough disk is
    // free.
    evict([&](const ENTRY&) {
        long long unused = 0;
        for (const ENTRY& e : entries()) {
            if (!e.in_use) unused += e.bytes;
        }
        return unused > limits_.max_unused_bytes || free_bytes() < limits_.min_free_bytes;
    });
    // What a converter killed on the way left behind.
    DirScanner scan(dir_);
    string name;
    while (scan.scan(name)) {
        if (!ends_with(name, ".part")) continue;
        const string key = name.substr(0, name.size() - 5);
        CACHE_LOCK lock(path(key, ".lock"), false);
        // A converter holds its key's lock as long as it works, so getting the lock shows that
        // nobody is writing this .part file.
        if (lock.held()) (void)unlink((dir_ + "/" + name).c_str());
    }
}

}  // namespace qemu
