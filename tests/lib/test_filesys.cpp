// SPDX-License-Identifier: Apache-2.0
#include "filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "error_numbers.h"
#include "test_files.h"
#include "util.h"

namespace {

// Runs the file helpers against a real temporary directory: opening, deleting, copying, atomic
// replacement, scanning, descriptor ownership and lock files. The fixture installs a manual clock,
// so retry waits are recorded in sleeps() instead of being spent, and tests read that list to
// judge how often and how long a call waited. Effects that show only in another process or under
// another user are checked in a child, whose exit status carries the answer back. The clock has to
// be in place before a call that may wait and be detached before the fixture is destroyed.
class FilesysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs with names built on
        // an empty directory path.
        ASSERT_FALSE(dir_.path().empty());
        orvex_set_clock(&clock_);  // random retry waits cost no real time
    }
    void TearDown() override {
        // The clock is a member of the fixture, so the pointer to it must be dropped before the
        // object goes away.
        orvex_set_clock(nullptr);
        // Adding the owner bits, rather than setting a whole mode, gives the owner full access
        // again and leaves the other bits as the test set them.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
    std::string path(const std::string& name) const { return dir_ / name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = path(name);
        testfiles::spit(p, content);
        return p;
    }
    std::string read(const std::string& p) const {
        std::string s;
        // A non-fatal check is needed because the ASSERT macros work only in functions returning
        // void; after a failure the test goes on with whatever s holds.
        EXPECT_EQ(read_file_string(p.c_str(), s), 0) << p;
        return s;
    }
    testfiles::TempDir dir_{"orvex_fs"};
    ORVEX_MANUAL_CLOCK clock_;
};

TEST_F(FilesysTest, QueriesOnFilesDirectoriesAndLinks) {
    write("file", "x");
    mkdir(path("dir").c_str(), 0700);
    symlink(path("dir").c_str(), path("link_dir").c_str());
    symlink(path("file").c_str(), path("link_file").c_str());
    symlink(path("none").c_str(), path("dangling").c_str());
    // The expectations differ in how links are treated: is_dir is false for a link to a directory,
    // while orvex_file_exists follows the link, so a dangling one is a link that does not exist.
    struct Case {
        const char* name;
        bool dir, link, exists;
    } cases[] = {
        {"file", false, false, true},     {"dir", true, false, true},
        {"link_dir", false, true, true},  {"link_file", false, true, true},
        {"dangling", false, true, false}, {"none", false, false, false},
    };
    for (const auto& c : cases) {
        std::string p = path(c.name);
        EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
        EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
        EXPECT_EQ(orvex_file_exists(p.c_str()), c.exists) << c.name;
    }
}

TEST_F(FilesysTest, FopenMissingFileForReadingFailsWithoutWaiting) {
    EXPECT_EQ(orvex_fopen(path("none").c_str(), "r"), nullptr);
    EXPECT_EQ(orvex_fopen(path("none").c_str(), "r+"), nullptr);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(FilesysTest, FopenOtherFailureWaitsOnceThenGivesUp) {
    // The missing parent directory makes this fail in write mode, which gets one retry, unlike the
    // missing file opened for reading.
    EXPECT_EQ(orvex_fopen(path("no_dir/file").c_str(), "w"), nullptr);
    auto sleeps = clock_.sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], 0);
    EXPECT_LE(sleeps[0], 1);
}

TEST_F(FilesysTest, FopenStreamIsNotInherited) {
    std::string p = write("f", "data");
    FILE* f = orvex_fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // Seen from a program started afterwards: our stream is closed there, while an
    // inheritable descriptor of the same file is open.
    int plain = open(p.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    auto open_in_child = [](int n) {
        CommandResult r;
        // /proc/self is resolved by the started program, so the test succeeds only if descriptor n
        // is open over there, not here.
        EXPECT_EQ(run_command(Command("test").arg("-e").value("/proc/self/fd/" + std::to_string(n)), 5, r), 0);
        return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
    };
    EXPECT_FALSE(open_in_child(fd));
    EXPECT_TRUE(open_in_child(plain));
    close(plain);

    char buf[8] = {};
    // Only 4 of the 8 bytes are filled; the zeroed rest terminates the string for the comparison
    // below.
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
    EXPECT_STREQ(buf, "data");
    fclose(f);
}

// F_GETFD fails on a closed number. Numbers are reused, so the answer is meaningful only if
// nothing was opened since the descriptor in question was closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, MoveAndReset) {
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC), b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        // Descriptor a passes from first to second to third, and the raw numbers a and b are kept
        // to ask the system what was really closed.
        UNIQUE_FD first(a);
        UNIQUE_FD second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), a);

        UNIQUE_FD third(b);
        third = std::move(second);  // b is closed, a moves over
        EXPECT_FALSE(is_open(b));
        EXPECT_EQ(third.get(), a);
        // Both sides of the next assignment are the same object; closing the old descriptor before
        // taking the new one would lose a.
        UNIQUE_FD& same = third;
        third = std::move(same);
        EXPECT_TRUE(is_open(a)) << "a move onto itself keeps the descriptor";

        third.reset(third.get());
        EXPECT_TRUE(is_open(a)) << "resetting to the same descriptor does not close it";
        third.reset();
        EXPECT_FALSE(is_open(a));
        EXPECT_FALSE(third);

        int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
        third.reset(c);
        // release gives up ownership without closing, which is why c is still open below and has
        // to be closed by hand.
        int released = third.release();
        EXPECT_EQ(released, c);
        EXPECT_EQ(third.get(), -1);
        EXPECT_TRUE(is_open(c));
        close(c);
    }
}

TEST(UniqueFd, CloexecPipe) {
    // r starts out owning a descriptor, so the call has something to replace, while w starts
    // empty.
    UNIQUE_FD r(open("/dev/null", O_RDONLY | O_CLOEXEC)), w;
    int old = r.get();
    ASSERT_EQ(make_cloexec_pipe(r, w), 0);
    // The pipe may be given the old number again. If old was 5 and r is now 5, an open 5 proves
    // nothing, so it counts as a leak only when neither end has that number.
    EXPECT_FALSE(is_open(old) && old != r.get() && old != w.get()) << "the old end was closed";
    for (int fd : {r.get(), w.get()}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ASSERT_EQ(write(w.get(), "x", 1), 1);
    // With the write end still open, the second read below would block instead of returning 0.
    w.reset();
    char buf[4];
    EXPECT_EQ(read(r.get(), buf, sizeof buf), 1);
    EXPECT_EQ(read(r.get(), buf, sizeof buf), 0) << "end of file once the write end is closed";
}

TEST_F(FilesysTest, DeleteFile) {
    // A file that is already absent counts as deleted.
    EXPECT_EQ(orvex_delete_file(path("none").c_str()), 0);

    std::string p = write("f", "x");
    EXPECT_EQ(orvex_delete_file(p.c_str()), 0);
    EXPECT_FALSE(orvex_file_exists(p.c_str()));

    // A link is removed, its target stays.
    std::string target = write("target", "x");
    symlink(target.c_str(), path("link").c_str());
    EXPECT_EQ(orvex_delete_file(path("link").c_str()), 0);
    EXPECT_FALSE(is_symlink(path("link").c_str()));
    EXPECT_TRUE(orvex_file_exists(target.c_str()));
    // None of the deletions above, the one of the missing file included, went through a retry
    // wait.
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(FilesysTest, DeleteDirectoryRetriesForFiveSeconds) {
    // Unlinking a directory keeps failing, which drives the retry loop to its deadline; the
    // elapsed time comes from the manual clock.
    mkdir(path("d").c_str(), 0700);
    double t0 = dtime();
    EXPECT_EQ(orvex_delete_file(path("d").c_str()), ERR_UNLINK);
    auto sleeps = clock_.sleeps();
    ASSERT_FALSE(sleeps.empty());
    double total = 0;
    for (double s : sleeps) {
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 2);
        total += s;
    }
    EXPECT_GE(dtime() - t0, 5);
    // The total without the last wait is the moment that wait began. Waits of 1.5, 1.5, 1.5 and 1
    // add up to 5.5, yet the last began at 4.5, which is allowed.
    EXPECT_LT(total - sleeps.back(), 5) << "no wait begins after the deadline";
    EXPECT_TRUE(is_dir(path("d").c_str()));
}

TEST_F(FilesysTest, FileSize) {
    double size = -1;
    EXPECT_EQ(file_size(write("f", "0123456789").c_str(), size), 0);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(file_size(path("none").c_str(), size), ERR_NOT_FOUND);
}

TEST_F(FilesysTest, CopyReplacesContents) {
    std::string big;
    // The pattern repeats every 251 bytes, so it does not line up with power-of-two blocks and a
    // misplaced or repeated block would show. It also contains zero bytes.
    for (int i = 0; i < 200000; i++) big += static_cast<char>(i * 31 % 251);
    std::string src = write("src", big);
    // The old destination is 100000 bytes longer than the source, so a copy that did not truncate
    // would leave a tail for the size check to find.
    std::string dst = write("dst", std::string(300000, 'z'));
    chmod(src.c_str(), 0640);
    ASSERT_EQ(orvex_copy(src.c_str(), dst.c_str()), 0);
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(dst.c_str(), buf), 0);
    // The length is given explicitly because the data holds zero bytes; a tail beyond it is caught
    // only by the size check.
    EXPECT_EQ(std::string(buf, big.size()), big);
    free(buf);
    double size;
    ASSERT_EQ(file_size(dst.c_str(), size), 0);
    EXPECT_EQ(size, big.size());

    ASSERT_EQ(orvex_copy(write("empty", "").c_str(), dst.c_str()), 0);
    EXPECT_EQ(read(dst), "");
}

TEST_F(FilesysTest, CopyFailures) {
    EXPECT_EQ(orvex_copy(path("none").c_str(), path("dst").c_str()), ERR_FOPEN);
    // A missing source must be noticed before the destination is created.
    EXPECT_FALSE(orvex_file_exists(path("dst").c_str()));
    EXPECT_EQ(orvex_copy(write("src", "x").c_str(), path("no_dir/dst").c_str()), ERR_FOPEN);
    // /dev/full can be opened but refuses writes with a full-disk error, and it does not exist on
    // every system.
    if (orvex_file_exists("/dev/full")) {
        EXPECT_EQ(orvex_copy(path("src").c_str(), "/dev/full"), ERR_FWRITE);
    }
}

TEST_F(FilesysTest, MkdirModeAndExisting) {
    // Under this umask a plain mkdir with mode 0771 would give 0700, so the 0771 expected below
    // shows that the mode does not depend on the umask.
    mode_t old = umask(077);
    EXPECT_EQ(orvex_mkdir(path("new").c_str()), 0);
    // umask can only be read by setting it, so this one call restores the old value and returns
    // the one the mkdir left in force.
    mode_t after = umask(old);
    EXPECT_EQ(after, 077u) << "umask restored";
    struct stat sb;
    ASSERT_EQ(stat(path("new").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0771u);

    // An existing directory is success, but a link to a directory, a missing parent or a regular
    // file in the way is an error.
    EXPECT_EQ(orvex_mkdir(path("new").c_str()), 0);
    symlink(path("new").c_str(), path("link").c_str());
    EXPECT_EQ(orvex_mkdir(path("link").c_str()), ERR_MKDIR);
    EXPECT_EQ(orvex_mkdir(path("no/parent").c_str()), ERR_MKDIR);
    EXPECT_EQ(orvex_mkdir(write("file", "x").c_str()), ERR_MKDIR);
}

// The owner-only form holds whatever the umask, and over a temporary file a crash
// left with other modes or a link put in its place; the default keeps the umask's.
TEST_F(FilesysTest, AtomicReplacementForTheOwnerOnly) {
    struct Case {
        const char* name;
        FILE_ACCESS access;
        bool stale_tmp, tmp_link;
        int rc;
        mode_t mode;
    } cases[] = {
        {"umask", FILE_ACCESS::UMASK, false, false, 0, 0640},
        {"owner only", FILE_ACCESS::OWNER_ONLY, false, false, 0, 0600},
        {"owner only over a stale temporary", FILE_ACCESS::OWNER_ONLY, true, false, 0, 0600},
        {"owner only, the temporary a link", FILE_ACCESS::OWNER_ONLY, false, true, ERR_FOPEN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("machine.json"), other = path("elsewhere");
        // The cases share one directory, so results of the previous one are cleared first; remove
        // does not complain about a missing file.
        std::filesystem::remove(file);
        std::filesystem::remove(file + ".tmp");
        write("elsewhere", "untouched");
        if (c.stale_tmp) {
            (void)write("machine.json.tmp", "half");
            ASSERT_EQ(chmod((file + ".tmp").c_str(), 0666), 0);
        }
        if (c.tmp_link) {
            ASSERT_EQ(symlink(other.c_str(), (file + ".tmp").c_str()), 0);
        }
        // The mask turns the usual 0666 into 0640, the mode expected of the default form, while
        // the owner-only form has to give 0600. It is set just around the call so that the test's
        // own files are unaffected.
        mode_t old = umask(027);
        EXPECT_EQ(replace_file_atomically(file.c_str(), "{}\n", c.access), c.rc);
        umask(old);
        EXPECT_EQ(read(other), "untouched");
        // With a link in place of the temporary file the call must refuse: the link's target stays
        // as it was, no final file appears, and there is no mode to check.
        if (c.rc) {
            EXPECT_FALSE(orvex_file_exists(file.c_str()));
            continue;
        }
        EXPECT_EQ(read(file), "{}\n");
        struct stat sb;
        ASSERT_EQ(stat(file.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, c.mode);
        EXPECT_FALSE(orvex_file_exists((file + ".tmp").c_str()));
    }
}

TEST_F(FilesysTest, DirScannerSkipsDotNames) {
    write("b", "");
    write(".hidden", "");
    mkdir(path("a").c_str(), 0700);
    DirScanner scanner(dir_.path());
    std::vector<std::string> names;
    std::string name;
    while (scanner.scan(name)) names.push_back(name);
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(scanner.scan(name)) << "stays at the end";

    // A missing directory is not reported by the constructor; it just looks empty.
    DirScanner missing(path("none"));
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(FilesysTest, RelativeToAbsolute) {
    char cwd[MAXPATHLEN_ORVEX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[MAXPATHLEN_ORVEX];
    // An empty name gives the current directory itself, with no trailing slash.
    relative_to_absolute("", out);
    EXPECT_STREQ(out, cwd);
    relative_to_absolute("slot/file.txt", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/slot/file.txt");
}

// Runs `body` in a child process and returns its exit code.
template <class F>
int in_child(F body) {
    pid_t pid = fork();
    // _exit skips the exit handlers and stream buffers copied from the parent. A gtest failure
    // inside body would not reach the parent, so the exit code has to tell the result.
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An exit status keeps only 8 bits, so the negative error codes are folded into 0 to 3 before
// leaving the child.
int lock_result_code(int rc) { return rc == 0 ? 0 : rc == ERR_FCNTL ? 1 : rc == ERR_OPEN ? 2 : 3; }

TEST_F(FilesysTest, LockExcludesOtherProcesses) {
    std::string lf = path("orvex_lockfile");
    FILE_LOCK lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    ASSERT_EQ(lock.lock(lf.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    struct stat sb;
    ASSERT_EQ(stat(lf.c_str(), &sb), 0);

    auto try_lock = [&] {
        FILE_LOCK other;
        return lock_result_code(other.lock(lf.c_str()));
    };
    // A forked child does not inherit fcntl locks, so it competes for the file like an unrelated
    // process.
    EXPECT_EQ(in_child(try_lock), 1) << "held by us";

    FILE_LOCK same_process;
    EXPECT_EQ(same_process.lock(lf.c_str()), 0) << "locks of one process do not exclude each other";

    EXPECT_EQ(lock.unlock(lf.c_str()), 0);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(orvex_file_exists(lf.c_str()));
}

TEST_F(FilesysTest, LockOfAnExitedHolderIsGone) {
    std::string lf = path("orvex_lockfile");
    // The pipe tells the parent when the holder has finished its lock attempt; without it the
    // parent could try first and get the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK l;
        char c = l.lock(lf.c_str()) == 0 ? 'y' : 'n';
        // The leading :: is needed because write inside the fixture names the helper that creates
        // files.
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        // The lock lasts as long as the process, so the child sleeps until it is killed.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    FILE_LOCK mine;
    // The same object is locked again further down, so a refused attempt must leave it usable.
    EXPECT_EQ(mine.lock(lf.c_str()), ERR_FCNTL);
    EXPECT_GE(mine.fd, 0) << "descriptor kept for the next attempt";
    EXPECT_FALSE(mine.locked);

    kill(holder, SIGKILL);
    int st;
    // Once waitpid returns the holder is gone and the kernel has dropped its lock, so the next
    // attempt cannot race with its exit.
    waitpid(holder, &st, 0);
    EXPECT_TRUE(orvex_file_exists(lf.c_str())) << "the lock file outlives its holder";
    EXPECT_EQ(mine.lock(lf.c_str()), 0);
    EXPECT_TRUE(mine.locked);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(FilesysTest, LockInMissingDirectory) {
    FILE_LOCK l;
    // Failing to open the lock file is told apart from finding it held, which gives ERR_FCNTL.
    EXPECT_EQ(l.lock(path("none/orvex_lockfile").c_str()), ERR_OPEN);
    EXPECT_EQ(l.fd, -1);
}

}  // namespace

namespace {

TEST_F(FilesysTest, PermissionErrors) {
    std::string secret = write("secret", "x");
    chmod(secret.c_str(), 0);
    mkdir(path("ro").c_str(), 0755);
    std::string inside = write("ro/f", "x");
    // Removing a file needs write permission on its directory, not on the file, so this is what
    // makes the deletion fail. Search permission stays, so the file can still be seen.
    chmod(path("ro").c_str(), 0555);
    // Other users need to pass through the top directory, or the checks would fail for the wrong
    // reason after the switch of user.
    chmod(dir_.path().c_str(), 0755);

    // Each failed check sets one bit; run as an unprivileged user so refusals happen.
    auto checks = [&] {
        int failed = 0;
        if (orvex_fopen(secret.c_str(), "r") != nullptr) failed |= 1;
        if (clock_.sleeps().size() != 1) failed |= 2;  // unreadable, not missing: one wait
        // Clearing the list makes the next check count only the waits of the deletion.
        clock_.clear_sleeps();
        if (orvex_delete_file(inside.c_str()) != ERR_UNLINK) failed |= 4;
        if (clock_.sleeps().empty()) failed |= 8;
        if (!orvex_file_exists(inside.c_str())) failed |= 16;
        return failed;
    };
    int failed;
    // Root is not held back by permission bits, so the checks then run in a child that gives up
    // its rights, leaving the test process as it was.
    if (geteuid() == 0) {
        failed = in_child([&] {
            // The group goes first, because after setuid the process may no longer change it. The
            // five check bits add up to at most 31, so 100 can only mean that the switch failed.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 100;
            return checks();
        });
    } else {
        failed = checks();
    }
    EXPECT_EQ(failed, 0);
    chmod(path("ro").c_str(), 0700);
}

}  // namespace
