// SPDX-License-Identifier: Apache-2.0
// The base cache with the real qemu-img on small images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "error_numbers.h"
#include "image_cache.h"
#include "qemu/qemu_fixture.h"
#include "test_files.h"

using namespace qemutest;
using qemu::BASE_CACHE;
using qemu::BASE_CACHE_LIMITS;

namespace {

// The real tool, with what was asked of it counted; a hook may hold a conversion.
class CountingRunner : public COMMAND_RUNNER {
public:
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void()> on_convert;
    RUN_RESULT run(const Command& c, double timeout) override {
        bool convert = c.argv().size() > 1 && c.argv()[1] == "convert";
        {
            std::lock_guard<std::mutex> g(mu);
            lines.push_back(c.rendered());
        }
        if (convert && on_convert) on_convert();
        return real.run(c, timeout);
    }
    size_t converts() {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const auto& l : lines) n += l.find(" convert ") != std::string::npos;
        return n;
    }

private:
    SPAWN_RUNNER real;
};

RUN_RESULT tool(std::initializer_list<std::string> args, const char* program = "qemu-img") {
    Command c(program);
    for (const auto& a : args) c.arg(a);
    SPAWN_RUNNER r;
    return r.run(c, 120);
}

class BaseCache : public ::testing::Test {
protected:
    testfiles::TempDir dir{"base_cache"};
    std::string root = dir.path();
    std::string cache_dir = root + "/home/.cache/vmherd/bases";
    CountingRunner runner;

    // A VDI of 4 MiB whose first `data` bytes carry a pattern of `seed`.
    std::string make_vdi(const std::string& name, int seed, size_t data = 1 << 20) {
        std::string raw = root + "/" + name + ".raw", vdi = root + "/" + name + ".vdi";
        std::string bytes(data, '\0');
        for (size_t i = 0; i < data; i++) bytes[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
        spit(raw, bytes);
        EXPECT_EQ(truncate(raw.c_str(), 4 << 20), 0);
        EXPECT_EQ(tool({"convert", "-f", "raw", "-O", "vdi", raw, vdi}).exit_status, 0);
        std::filesystem::remove(raw);
        return vdi;
    }
    // Where a task's overlay goes: a base is in use while one exists.
    std::string user(const std::string& name) const { return root + "/" + name + ".qcow2"; }
    // No margin of free disk unless a test asks for one: the host's disk is not the test's.
    BASE_CACHE cache(BASE_CACHE_LIMITS limits = {10LL << 30, 3 * 86400.0, 0}) {
        return BASE_CACHE(cache_dir, "qemu-img", runner, limits);
    }
    std::string acquire(BASE_CACHE& c, const std::string& vdi, const std::string& who) {
        std::string base, error;
        EXPECT_EQ(c.acquire(vdi, who, base, error), 0) << error;
        return base;
    }
    static bool same_content(const std::string& a, const std::string& b) {
        return tool({"compare", "-q", a, b}).exit_status == 0;
    }
    std::vector<std::string> bases() const {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(cache_dir)) {
            if (e.path().extension() == ".qcow2") v.push_back(e.path().string());
        }
        return v;
    }
};

TEST_F(BaseCache, TheKeyComesFromTheHeaderAndABrokenHeaderIsRefused) {
    std::string vdi = make_vdi("a", 1), copy = root + "/copy.vdi";
    std::filesystem::copy_file(vdi, copy);
    qemu::VDI_IDENTITY a, b, other;
    std::string problem;
    ASSERT_TRUE(qemu::read_vdi_identity(vdi, a, problem)) << problem;
    ASSERT_TRUE(qemu::read_vdi_identity(copy, b, problem)) << problem;
    EXPECT_EQ(a.key, b.key);  // a copy in another slot is the same image
    EXPECT_EQ(a.disk_size, 4u << 20);
    EXPECT_GE(a.allocated, 1u << 20);
    ASSERT_TRUE(qemu::read_vdi_identity(make_vdi("b", 1), other, problem));
    EXPECT_NE(a.key, other.key);  // same bytes, another image

    std::string original = slurp(vdi);
    auto poke = [](std::string s, size_t at, std::string bytes) { return s.replace(at, bytes.size(), bytes); };
    struct Case {
        const char* what;
        std::string bytes;
        const char* problem;
    } cases[] = {
        {"no signature", poke(original, 0x40, "XXXX"), "no VDI signature"},
        {"another version", poke(original, 0x44, std::string("\x02\x00\x01\x00", 4)), "VDI version"},
        {"more allocated than blocks", poke(original, 0x184, std::string("\xff\xff\x00\x00", 4)), "do not add up"},
        {"block map over the data", poke(original, 0x154, std::string("\x00\x00\x10\x00", 4)), "block map"},
        {"cut off", original.substr(0, original.size() - 4096), "shorter than its header says"},
        {"a header's worth short", original.substr(0, 300), "shorter than a VDI header"},
    };
    for (const Case& c : cases) {
        spit(copy, c.bytes);
        qemu::VDI_IDENTITY id;
        problem.clear();
        EXPECT_FALSE(qemu::read_vdi_identity(copy, id, problem)) << c.what;
        EXPECT_TRUE(has(problem, c.problem)) << c.what << ": " << problem;
    }
    // A block newly allocated changes the block map, and so the key; the identifiers stay.
    const auto* h = reinterpret_cast<const unsigned char*>(original.data());
    size_t bmap = h[0x154] | h[0x155] << 8 | h[0x156] << 16;
    ASSERT_EQ(original.substr(bmap + 12, 4), std::string(4, '\xff'));  // block 3 unallocated
    spit(copy, poke(original, bmap + 12, std::string(4, '\0')));
    ASSERT_TRUE(qemu::read_vdi_identity(copy, b, problem)) << problem;
    EXPECT_NE(a.key, b.key);
    EXPECT_EQ(a.key.substr(0, 65), b.key.substr(0, 65));
}

TEST_F(BaseCache, ASecondTaskReusesTheBaseAndEachGetsAnOverlay) {
    std::string vdi = make_vdi("img", 1), copy = root + "/slot2.vdi";
    std::filesystem::copy_file(vdi, copy);  // the client copies the image into each slot
    BASE_CACHE c = cache();
    std::string one = user("one"), two = user("two");
    std::string base = acquire(c, vdi, one);
    EXPECT_EQ(acquire(c, copy, two), base);
    EXPECT_EQ(runner.converts(), 1u);

    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(stat(cache_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(same_content(base, vdi));

    // Each task's overlay reads the image through the base; writes stay in the overlay.
    EXPECT_TRUE(same_content(one, vdi));
    EXPECT_TRUE(same_content(two, vdi));
    ASSERT_EQ(tool({"-f", "qcow2", "-c", "write -P 0x55 0 64k", one}, "qemu-io").exit_status, 0);
    EXPECT_FALSE(same_content(one, vdi));
    EXPECT_TRUE(same_content(two, vdi));
    EXPECT_TRUE(same_content(base, vdi));

    // Checked again for a task that has its overlay, the overlay is left as it is.
    std::string again, error;
    ASSERT_EQ(c.acquire(copy, one, again, error, false), 0) << error;
    EXPECT_FALSE(same_content(one, vdi));
}

TEST_F(BaseCache, TwoTasksConvertingAtOnceMakeOneBase) {
    std::string vdi = make_vdi("img", 2);
    qemu::VDI_IDENTITY id;
    std::string problem;
    ASSERT_TRUE(qemu::read_vdi_identity(vdi, id, problem));
    constexpr int TASKS = 4;
    std::atomic<int> converting{0};
    // The first conversion goes on once every other task waits on the lock (or,
    // without one, is converting as well): the race is made, not hoped for.
    runner.on_convert = [&] {
        if (converting++ > 0) return;
        struct stat st;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int waiting = 0;
            if (stat((cache_dir + "/" + id.key + ".lock").c_str(), &st) == 0) {
                std::string inode = ":" + std::to_string(st.st_ino) + " ";
                for (const std::string& l : testfiles::lines_of(slurp("/proc/locks"))) {
                    waiting += has(l, "->") && has(l, inode);
                }
            }
            if (waiting + converting.load() - 1 >= TASKS - 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::vector<std::string> got(TASKS);
    std::vector<std::thread> tasks;
    for (int i = 0; i < TASKS; i++) {
        std::string who = user("task" + std::to_string(i));
        tasks.emplace_back([&, i, who] {
            BASE_CACHE c(cache_dir, "qemu-img", runner, BASE_CACHE_LIMITS{10LL << 30, 1e9, 0});
            std::string error;
            EXPECT_EQ(c.acquire(vdi, who, got[i], error), 0) << error;
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(runner.converts(), 1u);
    for (const auto& b : got) EXPECT_EQ(b, got[0]);
    EXPECT_EQ(bases().size(), 1u);
    EXPECT_TRUE(same_content(got[0], vdi));
}

TEST_F(BaseCache, ADamagedOrMissingBaseIsMadeAgain) {
    std::string vdi = make_vdi("img", 3);
    BASE_CACHE c = cache();
    std::string who = user("task");
    std::string base = acquire(c, vdi, who);
    auto rewrite = [&](const std::function<void(const std::string&)>& change) {
        chmod(base.c_str(), 0600);
        struct stat before;
        stat(base.c_str(), &before);
        change(base);
        // The time put back: only the content tells.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        utimensat(AT_FDCWD, base.c_str(), times, 0);
        chmod(base.c_str(), 0400);
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* logged;
    } cases[] = {
        {"removed", [&] { std::filesystem::remove(base); }, nullptr},
        {"made writable", [&] { chmod(base.c_str(), 0644); }, "(writable)"},
        {"cut short", [&] { rewrite([](const std::string& b) { (void)truncate(b.c_str(), 4096); }); },
         "changed since it was made"},
        {"header overwritten, same size and time",
         [&] {
             rewrite([](const std::string& b) {
                 std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
                 f << "garbage";
             });
         },
         "changed since it was made"},
        {"its stamp lost", [&] { std::filesystem::remove(cache_dir + "/" + std::filesystem::path(base).stem().string() + ".stamp"); },
         "stamp is missing"},
    };
    size_t converts = runner.converts();
    for (const Case& k : cases) {
        k.damage();
        std::string again;
        std::string out = logged([&] { again = acquire(c, vdi, who); });
        EXPECT_EQ(again, base) << k.what;
        EXPECT_EQ(runner.converts(), ++converts) << k.what;
        if (k.logged) {
            EXPECT_TRUE(has(out, k.logged)) << k.what << ": " << out;
        }
        EXPECT_TRUE(same_content(base, vdi)) << k.what;
    }
    // Sound, it is taken as it is.
    (void)acquire(c, vdi, who);
    EXPECT_EQ(runner.converts(), converts);
}

TEST_F(BaseCache, UnusedBasesStayWithinTheBoundAndTheAge) {
    std::vector<std::string> images;
    for (int i = 0; i < 4; i++) images.push_back(make_vdi("img" + std::to_string(i), 10 + i));
    // Room for one unused base and a half.
    long long one;
    {
        BASE_CACHE probe = cache();
        std::string b = acquire(probe, images[0], user("probe"));
        struct stat st;
        ASSERT_EQ(stat(b.c_str(), &st), 0);
        one = static_cast<long long>(st.st_blocks) * 512;
        std::filesystem::remove(root + "/probe.qcow2");
        probe.release(root + "/probe.qcow2");
    }
    BASE_CACHE c = cache(BASE_CACHE_LIMITS{one * 3 / 2, 3 * 86400.0, 0});
    auto unused_bytes = [&] {
        long long n = 0;
        for (const auto& b : bases()) {
            struct stat st;
            stat(b.c_str(), &st);
            n += static_cast<long long>(st.st_blocks) * 512;
        }
        return n;
    };
    // Three tasks come and go; a fourth keeps running.
    std::vector<std::string> made;
    for (int i = 0; i < 3; i++) {
        std::string who = user("t" + std::to_string(i));
        made.push_back(acquire(c, images[i], who));
        std::filesystem::remove(who);  // the slot is gone with the task
        c.release(who);
        EXPECT_LE(unused_bytes(), one * 3 / 2) << i;
    }
    EXPECT_FALSE(testfiles::exists(made[0]));  // the oldest went first
    EXPECT_FALSE(testfiles::exists(made[1]));
    EXPECT_TRUE(testfiles::exists(made[2]));
    std::string running = acquire(c, images[3], user("t3"));

    // A base in use stays whatever the bound.
    BASE_CACHE tight = cache(BASE_CACHE_LIMITS{0, 3 * 86400.0, 0});
    tight.trim();
    EXPECT_FALSE(testfiles::exists(made[2]));
    EXPECT_TRUE(testfiles::exists(running));
    // ... and so does one just handed out: its overlay comes with it.
    std::string fresh = acquire(tight, images[1], user("t1b"));
    EXPECT_TRUE(testfiles::exists(fresh));
    std::filesystem::remove(user("t1b"));
    tight.release(user("t1b"));
    EXPECT_FALSE(testfiles::exists(fresh));

    // Unused past its age, a base goes even within the bound.
    std::string who = user("t0");
    std::string again = acquire(c, images[0], who);
    std::filesystem::remove(who);
    c.release(who);
    ASSERT_TRUE(testfiles::exists(again));
    std::string users = cache_dir + "/" + std::filesystem::path(again).stem().string() + ".users";
    struct timespec old[2] = {{time(nullptr) - 4 * 86400, 0}, {time(nullptr) - 4 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, users.c_str(), old, 0), 0);
    c.trim();
    EXPECT_FALSE(testfiles::exists(again));
    EXPECT_TRUE(testfiles::exists(running));

    // Short of disk: no unused base is left, and no new one is made.
    who = user("t1");
    again = acquire(c, images[1], who);
    std::filesystem::remove(who);
    c.release(who);
    ASSERT_TRUE(testfiles::exists(again));
    BASE_CACHE short_of_disk = cache(BASE_CACHE_LIMITS{10LL << 30, 3 * 86400.0, 1LL << 60});
    short_of_disk.trim();
    EXPECT_FALSE(testfiles::exists(again));
    EXPECT_TRUE(testfiles::exists(running));
    std::string base, error;
    EXPECT_EQ(short_of_disk.acquire(images[2], user("t2"), base, error), ERR_FWRITE);
    EXPECT_TRUE(has(error, "not enough free disk")) << error;
}

TEST_F(BaseCache, TheCacheIsTheUsersOwnAndPrivate) {
    std::string vdi = make_vdi("img", 4);
    // Made open to others by someone else: closed again before use.
    std::filesystem::create_directories(cache_dir);
    chmod(cache_dir.c_str(), 0755);
    BASE_CACHE c = cache();
    (void)acquire(c, vdi, user("one"));
    struct stat st;
    ASSERT_EQ(stat(cache_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in its place is not followed.
    std::filesystem::remove_all(cache_dir);
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_directory_symlink(root + "/elsewhere", cache_dir);
    std::string base, error;
    EXPECT_NE(c.acquire(vdi, user("two"), base, error), 0);
    EXPECT_TRUE(has(error, "not a folder of this user's only")) << error;
    EXPECT_TRUE(std::filesystem::is_empty(root + "/elsewhere"));
}

}  // namespace
