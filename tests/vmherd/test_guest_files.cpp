// SPDX-License-Identifier: Apache-2.0
// What the guest leaves in "shared" in place of its files: links out of the slot,
// FIFOs, directories, huge sparse files. None may be followed, block a look or
// be read beyond its bound.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_fakes.h"
#include "fifo_watch.h"
#include "guest_files.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;
using std::vector;

namespace {

// Stands for a file such as /etc/shadow: every field a signal file could carry.
const char* const SECRET = "7\n1\nroot:SECRET-HASH:19000:0:99999:7:::\n0.75\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const string& hay, const string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Adds to the driver fixture a directory outside the slot that holds SECRET, so a link that is
// followed shows up as leaked text or as a changed target. Paths such as "shared/x" are relative
// and rely on the slot being the working directory.
class GuestFiles : public DriverFixture {
public:
    testfiles::TempDir outside{"vmherd_outside"};
    LOOP_STATE ls;

    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_FALSE(outside.path().empty());
        write_text(outside / "shadow", SECRET);
        std::filesystem::create_directories(outside / "dir");
        write_text(outside / "dir/f", SECRET);
        loop_init(st, ls);
    }
    // Brings the slot, the fakes and the loop state back to a clean start between table cases. The
    // notes must be forgotten as well: a warning is logged once per state of a name, so a second
    // case with the same name and kind would otherwise stay silent and fail its count. The names
    // set in vm.job are kept.
    void fresh() {
        std::filesystem::remove_all("shared");
        std::filesystem::create_directories("shared");
        std::filesystem::remove("vbox_checkpoint.xml");
        forget_guest_file_notes();
        vm.calls.clear();
        rt.calls.clear();
        rt.trickles.clear();
        st.message.clear();
        loop_init(st, ls);
    }
};

// Every kind of file the driver reads, deletes or uploads for the guest, with what
// shows that it used the file.
struct Role {
    const char* label;
    std::function<void(FakeVM&, const string&)> name;
    // True if the driver acted on the file, judged by whatever trace that role leaves: a value, an
    // ending, a trickle or an upload call.
    std::function<bool(GuestFiles&)> used;
};

const Role ROLES[] = {
    {"progress", [](FakeVM& vm, const string& n) { vm.job.fraction_done_filename = n; },
     [](GuestFiles& t) {
         // No progress file can be mistaken for this start value, so a change of f counts as use
         // even when the call returns false.
         double f = -1;
         return read_fraction_done(f, t.vm) || f != -1;
     }},
    {"completion", [](FakeVM& vm, const string& n) { vm.job.completion_trigger_file = n; },
     [](GuestFiles& t) { return check_completion_file(t.vm, t.rt, t.st).ends(); }},
    {"temporary exit", [](FakeVM& vm, const string& n) { vm.job.temporary_exit_trigger_file = n; },
     [](GuestFiles& t) { return check_temporary_exit_file(t.vm, t.rt, t.st, t.ls).ends(); }},
    {"heartbeat", [](FakeVM& vm, const string& n) { vm.job.heartbeat_filename = n; },
     [](GuestFiles& t) {
         // A file that is there passes the first check; anything else fails it.
         LOOP_STATE ls;
         // The loop state is initialised at elapsed time 0 and the clock then set to 600, which
         // makes the first heartbeat check due. A missing heartbeat ends the job, hence the
         // negation. The local state is rebuilt on each call, so the second look is a first check
         // again.
         t.st.elapsed_time = 0;
         loop_init(t.st, ls);
         t.st.elapsed_time = 600;
         return !check_heartbeat(t.vm, t.st, ls).ends();
     }},
    {"trickle", [](FakeVM& vm, const string& n) { vm.job.trickle_trigger_files = {n}; },
     [](GuestFiles& t) {
         check_trickle_triggers(t.vm, t.rt);
         return !t.rt.trickles.empty();
     }},
    {"upload",
     [](FakeVM& vm, const string& n) {
         vm.job.intermediate_uploads.resize(1);
         // A default entry replaces the old one, so nothing an earlier case left in it can
         // suppress the upload.
         vm.job.intermediate_uploads[0] = VBOX_INTERMEDIATE_UPLOAD();
         vm.job.intermediate_uploads[0].file = n;
     },
     [](GuestFiles& t) {
         t.rt.upload_rc = 0;
         check_intermediate_uploads(t.vm, t.rt);
         return !t.rt.calls.empty();
     }},
};

// What the guest leaves under the name; returns the name the job file uses.
struct Plant {
    const char* label;
    const char* kind_text;  // as the log line says it
    // Takes the plain name and returns the one for the job file; they differ when the plant sits
    // in a subfolder, as with "sub/g_file".
    std::function<string(GuestFiles&, const string&)> make;
    // If set, the test itself creates the FIFO through a FifoWatch, which has to live across the
    // looks; make then only hands back the name.
    bool fifo = false;
};

// Binding a Unix socket creates its entry in the file system, and that entry stays after the
// descriptor is closed. The zeroed address keeps the path terminated.
void make_socket(const string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0) << path;
    close(fd);
}

const Plant PLANTS[] = {
    {"link to a file outside", "a symbolic link",
     [](GuestFiles& t, const string& n) {
         std::filesystem::create_symlink(t.outside / "shadow", "shared/" + n);
         return n;
     }},
    {"dangling link", "a symbolic link",
     [](GuestFiles& t, const string& n) {
         // The target does not exist, so a look that followed the link would see no file at all;
         // the expected warning requires that the link itself is examined.
         std::filesystem::create_symlink(t.outside / "nothing", "shared/" + n);
         return n;
     }},
    {"link in a middle component", "a symbolic link",
     [](GuestFiles& t, const string& n) {
         // Here the last component is a true regular file, outside/dir/g_file, and only the folder
         // "sub" is a link. A check of the final component alone would let it through.
         std::filesystem::create_symlink(t.outside / "dir", "shared/sub");
         write_text(t.outside / ("dir/" + n), SECRET);
         return "sub/" + n;
     }},
    {"directory", "a directory",
     [](GuestFiles&, const string& n) {
         std::filesystem::create_directories("shared/" + n + "/inner");
         return n;
     }},
    {"socket", "a socket",
     [](GuestFiles&, const string& n) {
         make_socket("shared/" + n);
         return n;
     }},
    {"FIFO", "a FIFO", [](GuestFiles&, const string& n) { return n; }, true},
};

// Crosses each role with each plant, 6 by 6, which gives 36 cases. In each the file must go unused
// and the targets outside must keep their content.
TEST_F(GuestFiles, NothingButARegularFileInsideIsUsed) {
    for (const Role& role : ROLES) {
        for (const Plant& plant : PLANTS) {
            string label = string(role.label) + " as " + plant.label;
            fresh();
            string base = "g_file";
            std::unique_ptr<FifoWatch> watch;
            if (plant.fifo) {
                watch = std::make_unique<FifoWatch>(slot + "/shared/" + base, 2);
                ASSERT_TRUE(watch->made()) << label;
            }
            string name = plant.make(*this, base);
            role.name(vm, name);
            capture();
            bool first = role.used(*this);
            // The second look must refuse as firmly as the first but add no second warning; the
            // log is taken after both, so one match is expected.
            bool second = role.used(*this);
            string log = captured();
            if (watch) {
                EXPECT_TRUE(watch->finish()) << label << ": a look blocked on the FIFO";
            }
            EXPECT_FALSE(first) << label << "\n" << log;
            EXPECT_FALSE(second) << label;
            EXPECT_EQ(count_of(log, "WARNING: Ignoring 'shared/" + name + "': it is " +
                                        plant.kind_text + ", not a regular file.\n"),
                      1u)
                << label << "\n" << log;
            EXPECT_EQ(log.find("SECRET"), string::npos) << label << "\n" << log;
            for (const auto& tr : rt.trickles) EXPECT_EQ(tr.text.find("SECRET"), string::npos);
            EXPECT_EQ(slurp(outside / "shadow"), SECRET) << label;
            EXPECT_EQ(slurp(outside / "dir/f"), SECRET) << label;
            if (plant.fifo || string(plant.label) == "directory") {
                // symlink_status looks at the entry itself and does not open it, so this check
                // cannot block on the FIFO.
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status("shared/" + base)))
                    << label << ": left alone";
            }
        }
    }
}

TEST_F(GuestFiles, NamesThatLeaveTheFolderOrNameItsMetadataAreNotUsed) {
    // Job-file names are checked when the file is parsed; the look itself still
    // never climbs out, nor takes the hypervisor's record of the guest's modes.
    write_text("secret_in_slot", SECRET);
    const string out = "the name leads out of the shared directory.";
    const string meta = "the name is the hypervisor's metadata of the shared directory.";
    struct Case {
        // The field left names the file that must still exist after the attempt to delete it. In
        // "a/../../secret_in_slot" the first ".." cancels "a" and the second leaves "shared",
        // although no folder "a" exists.
        string name, why, left;
    } cases[] = {
        {"../secret_in_slot", out, "secret_in_slot"},
        {"a/../../secret_in_slot", out, "secret_in_slot"},
        {".virtfs_metadata/completion", meta, "shared/.virtfs_metadata/completion"},
        {".virtfs_metadata_root", meta, "shared/.virtfs_metadata_root"},
    };
    for (const auto& c : cases) {
        fresh();
        std::filesystem::create_directories("shared/.virtfs_metadata");
        write_text("shared/.virtfs_metadata/completion", "1\nvirtfs.uid=0\n");
        write_text("shared/.virtfs_metadata_root", "1\nvirtfs.mode=040777\n");
        vm.job.completion_trigger_file = c.name;
        capture();
        bool ends = check_completion_file(vm, rt, st).ends();
        string log = captured();
        EXPECT_FALSE(ends) << c.name;
        EXPECT_NE(log.find("WARNING: Ignoring 'shared/" + c.name + "': " + c.why + "\n"), string::npos) << log;
        // Deletion has to apply the same rule as reading, or a refused name could still remove a
        // file.
        EXPECT_EQ(remove_guest_file(c.name), ERR_UNLINK) << c.name;
        EXPECT_TRUE(std::filesystem::exists(c.left)) << c.name;
    }
}

// Five looks at one FIFO give one note. A regular file in between ends that state, so the next
// FIFO is noted anew, and the directory is a state of its own: two FIFO notes and one directory
// note in all.
TEST_F(GuestFiles, NotedOncePerState) {
    vm.job.fraction_done_filename = "progress";
    const string path = slot + "/shared/progress";
    auto look = [&] {
        double f = 0;
        (void)read_fraction_done(f, vm);
    };
    capture();
    {
        FifoWatch fifo(path, 2);
        for (int i = 0; i < 5; i++) look();
        EXPECT_TRUE(fifo.finish());
    }
    std::filesystem::remove(path);
    write_text(path, "0.5\n");
    look();
    std::filesystem::remove(path);
    {
        FifoWatch fifo(path, 2);
        look();
        look();
        EXPECT_TRUE(fifo.finish());
    }
    std::filesystem::remove(path);
    look();
    std::filesystem::create_directory(path);
    look();
    string log = captured();
    EXPECT_EQ(count_of(log, "'shared/progress': it is a FIFO"), 2u) << log;
    EXPECT_EQ(count_of(log, "'shared/progress': it is a directory"), 1u) << log;
}

// A sparse file of 4 GiB costs no disk; reading it whole costs seconds and gigabytes.
void sparse(const string& path, const string& head) {
    write_text(path, head);
    // truncate extends the file with a hole that reads as zeros. The LL suffix is needed because 4
    // << 30 does not fit a 32-bit int.
    ASSERT_EQ(truncate(path.c_str(), 4LL << 30), 0);
}

TEST_F(GuestFiles, HugeFilesAreReadOnlyToTheirBounds) {
    vm.job.completion_trigger_file = "done";
    vm.job.temporary_exit_trigger_file = "later";
    sparse("shared/done", "5\n1\nfirst words\n");
    sparse("shared/later", "60\n1\nback soon\n");
    capture();
    unsigned long code = 0;
    bool notice = false;
    string message;
    read_completion_file_info(code, notice, message, vm);
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "first words\n");  // the zeros end each piece at once
    int delay = 0;
    read_temporary_exit_file_info(delay, notice, message, vm);
    EXPECT_EQ(delay, 60);
    EXPECT_EQ(message, "back soon\n");
    string log = captured();
    for (const char* f : {"done", "later"}) {
        EXPECT_EQ(count_of(log, string("WARNING: 'shared/") + f +
                                    "' is larger than 65536 bytes; only its first 65536 bytes "
                                    "are read.\n"),
                  1u)
            << log;
    }

    // A message over the bound is kept up to it.
    write_text("shared/done", "2\n1\n" + string(100000, 'h'));
    read_completion_file_info(code, notice, message, vm);
    // The lines "2" and "1" with their newlines take 4 bytes of the bound, so with the 65536 bytes
    // the warning names, 65532 letters remain.
    EXPECT_EQ(message, string(EXIT_FILE_READ_LIMIT - 4, 'h'));

    // A progress file is read only in its last bytes: zeros hold no number.
    vm.job.fraction_done_filename = "progress";
    sparse("shared/progress", "0.5\n");
    // The start value differs from the 0.5 at the head of the file, so reading from the front
    // would show.
    double f = 0.25;
    EXPECT_FALSE(read_fraction_done(f, vm));
    EXPECT_EQ(f, 0.25);
}

// Sets the bound exactly: a file of TRICKLE_FILE_LIMIT bytes is sent whole, one more byte means an
// error line and no trickle. The file is deleted either way, so a refused one is not met again on
// the next check.
TEST_F(GuestFiles, TrickleOverItsBoundIsDeletedUnsent) {
    struct Case {
        const char* label;
        std::function<void()> make;
        bool sent;
    } cases[] = {
        {"at the bound", [] { write_text("shared/t", string(TRICKLE_FILE_LIMIT, 'x')); }, true},
        {"one byte over", [] { write_text("shared/t", string(TRICKLE_FILE_LIMIT + 1, 'x')); },
         false},
        {"4 GiB sparse", [] { sparse("shared/t", "<a>1</a>"); }, false},
    };
    for (const auto& c : cases) {
        fresh();
        vm.job.trickle_trigger_files = {"t"};
        c.make();
        capture();
        check_trickle_triggers(vm, rt);
        string log = captured();
        EXPECT_EQ(rt.trickles.size(), c.sent ? 1u : 0u) << c.label;
        if (c.sent) {
            EXPECT_EQ(rt.trickles[0].text.size(), TRICKLE_FILE_LIMIT);
        }
        EXPECT_EQ(log.find("ERROR: trickle trigger file t is larger than 65536 bytes; not sent.\n") !=
                      string::npos,
                  !c.sent)
            << c.label << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists("shared/t")) << c.label;
    }
}

TEST_F(GuestFiles, DeletingRemovesTheEntryNeverItsTarget) {
    std::filesystem::create_symlink(outside / "shadow", "shared/later");
    // For a link the call must report an error and leave the target's content alone; whether the
    // link itself remains is not asserted.
    EXPECT_NE(shared_delete_file("later"), 0);
    EXPECT_EQ(slurp(outside / "shadow"), SECRET);
    write_text("shared/plain", "x");
    EXPECT_EQ(shared_delete_file("plain"), 0);
    EXPECT_FALSE(std::filesystem::exists("shared/plain"));
    EXPECT_EQ(shared_delete_file("plain"), 0) << "an absent file is gone already";
}

}  // namespace
