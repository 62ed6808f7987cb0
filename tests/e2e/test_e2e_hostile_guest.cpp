// SPDX-License-Identifier: Apache-2.0
// A guest that leaves links out of the slot, FIFOs and huge sparse files where
// its signal files belong: nothing leaks, nothing stalls, the job ends as the
// guest's real files say.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

using namespace e2e;
using clientsim::Outcome;

namespace {

// The guest puts symbolic links, FIFOs and oversized files under the names the driver polls in the
// shared directory, and the tests check that the job still ends normally. The first test goes
// through files of the wrong kind and then replaces two of them with real ones; the second uses
// regular files far above the read limit. Both rely on the log to show that an entry was noticed,
// and on the client's events to show that nothing was sent on.
class HostileGuest : public E2E {};

// The text is laid out so that reading it would show: its first lines have the code, notice flag
// and message order of a completion file, and 0.75 is a progress value that the guest itself never
// writes.
const char* const SECRET = "7\n1\nroot:SECRET-HASH:19000:0:99999:7:::\n0.75\n";

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count separately: "aa" occurs
    // twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

TEST_F(HostileGuest, LinksAndFifosAreIgnoredOnceAndTheJobGoesOn) {
    std::string shadow = root + "/outside/shadow";
    std::filesystem::create_directories(root + "/outside");
    spit(shadow, SECRET);
    JobSpec j;
    j.progress = "progress";
    j.tempexit = "later";
    j.extra =
        "  <trickle_trigger_file>t_status</trickle_trigger_file>\n"
        "  <intermediate_upload_file>part.dat</intermediate_upload_file>\n";
    job(j);
    // Four names start as links and completion starts as a FIFO. After 40 s progress becomes a
    // FIFO, and 30 s later a real file holding 0.5. The completion FIFO is removed before the real
    // one is written, because opening a FIFO for writing waits for a reader.
    guest("symlink progress " + shadow + "\nsymlink later " + shadow + "\nsymlink t_status " + shadow +
          "\nsymlink part.dat " + shadow +
          "\nmkfifo completion\n"
          "sleep 40\n"
          // A FIFO as the progress file once held the loop for good.
          "remove progress\nmkfifo progress\nsleep 30\n"
          "remove progress\nprogress 0.5\nremove completion\nsleep 20\n"
          "complete 0 notice done\nsleep 3600\n");
    auto o = options();
    o.slot.upload_dir = root + "/uploaded";
    // The client could upload this file if asked, so the absence of upload events below is the
    // driver's decision and not the result of a missing link file.
    o.slot.links = {{"part.dat", slot + "/shared/part.dat"}};
    auto r = run(o);
    ASSERT_EQ(r.outcome, Outcome::finished);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.exit_files.finish_message, "done\n");
    EXPECT_TRUE(r.exit_files.finish_notice);

    std::string l = log();
    EXPECT_FALSE(contains(l, "SECRET")) << l;
    EXPECT_TRUE(events_of(r, "trickle").empty());
    EXPECT_TRUE(events_of(r, "upload").empty());
    EXPECT_FALSE(contains(l, "Reporting a trickle"));
    EXPECT_FALSE(contains(l, "Reporting an intermediate file"));
    EXPECT_FALSE(contains(l, "VM Temporary Exit File Detected."));
    for (const char* line : {"'shared/progress': it is a symbolic link", "'shared/later': it is a symbolic link",
                             "'shared/t_status': it is a symbolic link", "'shared/part.dat': it is a symbolic link",
                             "'shared/completion': it is a FIFO", "'shared/progress': it is a FIFO"}) {
        // The entries stay in place for many passes, yet each warning may appear once. Progress
        // has two, since it was first a link and later a FIFO.
        EXPECT_EQ(count_of(l, std::string("WARNING: Ignoring ") + line + ", not a regular file."), 1u) << line;
    }
    double last = 0;
    bool seen = false;
    for (const auto& e : events_of(r, "status")) {
        double f = e.num("fraction_done", -1);
        EXPECT_NE(f, 0.75) << "the linked file was read";
        EXPECT_GE(f, last) << "progress went backwards";
        last = f;
        seen = seen || f == 0.5;
    }
    EXPECT_TRUE(seen) << "the real progress file, once there, is read";
    EXPECT_EQ(slurp(shadow), SECRET);
    EXPECT_TRUE(machines().empty());
}

TEST_F(HostileGuest, HugeSparseFilesAreReadToTheirBounds) {
    JobSpec j;
    j.extra = "  <trickle_trigger_file>t_status</trickle_trigger_file>\n";
    job(j);
    // The size is 4 GiB, or 2 to the power of 32, which a 32-bit size would turn into 0. The two
    // files are treated differently: an oversized trickle is dropped whole, while a completion
    // file is still used from its first 65536 bytes.
    guest("sparse t_status 4294967296 <a>1</a>\nsleep 30\n"
          "sparse completion 4294967296 0\\n1\\nfinished\\n\nsleep 3600\n");
    auto r = run();
    ASSERT_EQ(r.outcome, Outcome::finished);
    EXPECT_EQ(r.exit_status, 0);
    // The rest of the sparse file reads as zero bytes, and none of them may end up in the message.
    EXPECT_EQ(r.exit_files.finish_message, "finished\n");
    // The log line about reporting the trickle comes before the size check, so only the missing
    // event proves that nothing was sent.
    EXPECT_TRUE(events_of(r, "trickle").empty());
    EXPECT_FALSE(exists(slot + "/shared/t_status"));
    std::string l = log();
    EXPECT_TRUE(in_order(l, {"Reporting a trickle. (t_status)",
                             "ERROR: trickle trigger file t_status is larger than 65536 bytes; not sent.",
                             "VM Completion File Detected.",
                             "WARNING: 'shared/completion' is larger than 65536 bytes; only its first 65536 "
                             "bytes are read."}));
}

}  // namespace
