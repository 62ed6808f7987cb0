// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "client/slot.h"
#include "error_numbers.h"
#include "filenames.h"
#include "sim/test_client_util.h"

using namespace clientsim;
using clientsim_test::exists;
using clientsim_test::slurp;
using clientsim_test::spit;
using clientsim_test::TempDir;

// Checks how a slot directory is set up for a task and read again afterwards. prepare_slot fills
// the directory, the ChannelBlock and the APP_INIT_DATA from SlotOptions, and on failure returns
// nonzero with a text in err; reread parses the init_data.xml it wrote, to show what a task would
// find. Once a task has run, read_exit_files collects its finish or temporary exit file, and
// answer_uploads replies to its upload requests. The tests work in temporary directories of their
// own.
static APP_INIT_DATA reread(const std::string& path) {
    APP_INIT_DATA aid;
    EXPECT_EQ(read_init_data(path, aid), 0) << path;
    return aid;
}

TEST(ClientSlot, MappedFileSlotIsWhatATaskNeeds) {
    TempDir tmp;
    SlotOptions o;
    // Neither "slots" nor "0" exists yet; prepare_slot has to create the missing parents as well.
    o.dir = tmp / "slots/0";
    o.client_pid = 4242;
    o.init_data.checkpoint_period = 60;
    o.links = {{"vbox_job.xml", "../../projects/p/vbox_job_1.xml"}};
    ChannelBlock block;
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;

    struct stat st;
    ASSERT_EQ(stat((o.dir + "/orvex_mmap_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_TRUE(block.usable());
    // All bytes are zero, so the full flag of every channel is clear and both sides can send at
    // once.
    EXPECT_EQ(std::string(8192, '\0'), slurp(o.dir + "/orvex_mmap_file"));

    APP_INIT_DATA back = reread(o.dir + "/init_data.xml");
    // With a mapped file the key is -1; a System V slot has a positive key instead.
    EXPECT_EQ(back.shm_key, -1);
    EXPECT_EQ(back.client_pid, 4242);
    EXPECT_DOUBLE_EQ(back.checkpoint_period, 60);
    EXPECT_DOUBLE_EQ(back.fraction_done_start, 0);
    EXPECT_DOUBLE_EQ(back.fraction_done_end, 1);
    // This name, like the fraction range above, was not set here and comes from the default init
    // data.
    EXPECT_STREQ(back.result_name, "sim_wu_0");
    EXPECT_EQ(aid.shm_key, -1);

    // The runtime's resolver sees the logical name.
    std::string resolved;
    ASSERT_EQ(orvex_resolve_filename_s((o.dir + "/vbox_job.xml").c_str(), resolved), 0);
    // The target is returned as it was written, relative to the slot, and it need not exist.
    EXPECT_EQ(resolved, "../../projects/p/vbox_job_1.xml");
}

TEST(ClientSlot, SystemVKeyAndNoBlock) {
    TempDir tmp;
    SlotOptions o;
    o.dir = tmp.path();
    o.shm = ShmKind::sysv;
    ChannelBlock block;
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;
    // No key was asked for, so a free one is picked. The same number has to reach both the
    // caller's record and the file, or the task would attach to something else.
    EXPECT_GT(aid.shm_key, 0);
    EXPECT_EQ(reread(tmp / "init_data.xml").shm_key, aid.shm_key);
    EXPECT_FALSE(exists(tmp / "orvex_mmap_file"));
    EXPECT_TRUE(block.usable());

    // Prepares the same directory with the same block again. The segment from the first call must
    // be let go, otherwise usable would still be true.
    o.shm = ShmKind::none;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;
    EXPECT_FALSE(block.usable());
    EXPECT_FALSE(exists(tmp / "orvex_mmap_file"));
}

TEST(ClientSlot, TemplateFilesAndItsInitData) {
    TempDir tmp;
    // The nested directory makes sure that the template is copied with its subdirectories, not
    // just its top level.
    std::filesystem::create_directories(tmp / "tpl/shared");
    spit(tmp / "tpl/vbox_job.xml", "<vbox_job/>\n");
    spit(tmp / "tpl/shared/guest.txt", "progress 0.5\n");
    {
        APP_INIT_DATA t = default_init_data();
        snprintf(t.result_name, sizeof t.result_name, "%s", "from_template");
        // This key and the pid below belong to no running client and must not get through to the
        // new slot.
        t.shm_key = 1234;
        t.client_pid = 99;
        ASSERT_EQ(write_init_data(tmp / "tpl/init_data.xml", t), 0);
    }
    SlotOptions o;
    o.dir = tmp / "slot";
    o.template_dir = tmp / "tpl";
    ChannelBlock block;
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;
    EXPECT_EQ(slurp(o.dir + "/vbox_job.xml"), "<vbox_job/>\n");
    EXPECT_EQ(slurp(o.dir + "/shared/guest.txt"), "progress 0.5\n");
    APP_INIT_DATA back = reread(o.dir + "/init_data.xml");
    EXPECT_STREQ(back.result_name, "from_template");
    // The stand-in's own values win over the template's.
    EXPECT_EQ(back.shm_key, -1);
    // The option was never set, and even its default of 0 replaces the template's 99.
    EXPECT_EQ(back.client_pid, 0);
}

TEST(ClientSlot, NoInitDataAndShortMappedFile) {
    TempDir tmp;
    // With write_init_data off, an old file has to be deleted and not merely left alone, or the
    // task would start with stale data.
    spit(tmp / "init_data.xml", "stale");
    SlotOptions o;
    o.dir = tmp.path();
    o.write_init_data = false;
    // Too small for the eight channels, yet preparing the slot still succeeds and the file gets
    // exactly this size.
    o.mmap_size = 1000;
    ChannelBlock block;
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;
    EXPECT_FALSE(exists(tmp / "init_data.xml"));
    struct stat st;
    ASSERT_EQ(stat((tmp / "orvex_mmap_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
}

TEST(ClientSlot, LeftoversOfAnEarlierRunAreRemoved) {
    TempDir tmp;
    // Files like these speak for the run that wrote them. A finish file left in place, for
    // instance, would make the next run look finished.
    const char* stale[] = {"orvex_finish_called", "orvex_temporary_exit", "trickle_up.xml",
                           "orvex_ufr_a.dat", "orvex_ufs_a.dat"};
    for (const char* n : stale) spit(tmp / n, "0\n");
    spit(tmp / "stderr.txt", "earlier run\n");
    SlotOptions o;
    o.dir = tmp.path();
    ChannelBlock block;
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(prepare_slot(o, block, aid, err), 0) << err;
    for (const char* n : stale) EXPECT_FALSE(exists(tmp / n)) << n;
    // stderr.txt is no such signal and keeps the text of the earlier run.
    EXPECT_EQ(slurp(tmp / "stderr.txt"), "earlier run\n");
}

TEST(ClientSlot, SetUpErrorsAreNamed) {
    TempDir tmp;
    // An ordinary file, so no directory can be created beneath it, as the second case tries to do.
    spit(tmp / "file", "x");
    spit(tmp / "garbage.xml", "not xml at all");
    struct Case {
        const char* what;
        SlotOptions o;
    };
    // The size has to match the indexes filled below.
    std::vector<Case> cases(5);
    cases[0] = {"no dir", {}};
    cases[1].what = "slot under a file";
    cases[1].o.dir = tmp / "file/slot";
    cases[2].what = "missing template";
    cases[2].o.dir = tmp / "s2";
    cases[2].o.template_dir = tmp / "none";
    cases[3].what = "logical name with a slash";
    cases[3].o.dir = tmp / "s3";
    // A logical name is a single file name within the slot, so one with a slash is refused.
    cases[3].o.links = {{"a/b", "x"}};
    cases[4].what = "init data that does not parse";
    cases[4].o.dir = tmp / "s4";
    cases[4].o.init_data_file = tmp / "garbage.xml";
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelBlock block;
        APP_INIT_DATA aid;
        std::string err;
        testing::internal::CaptureStderr();
        EXPECT_NE(prepare_slot(c.o, block, aid, err), 0);
        testing::internal::GetCapturedStderr();
        // Failing is not enough: the caller needs a text that says what went wrong.
        EXPECT_FALSE(err.empty());
    }
}

TEST(ClientSlot, ExitFiles) {
    // finish and temp are the contents of the two files, with a null pointer for a file that is
    // not there. The other members are the expected results, in the order in which they are
    // compared below.
    struct Case {
        const char* finish;
        const char* temp;
        bool fin;
        int status;
        bool has_msg;
        const char* msg;
        bool fin_notice;
        bool tmp;
        int delay;
        bool has_reason;
        const char* reason;
        bool tmp_notice;
    };
    // The first line is the number, then comes the message, then perhaps a line "notice". Without
    // a notice a finish file closes with an empty line, so "194\nAborted\n\n" gives "Aborted". A
    // temporary exit file has no such line, so "3600\nBack soon\n\n" keeps one break and gives
    // "Back soon\n". In "4\nx\nnotice\n\n" the word is not on the last line and so belongs to the
    // message. A number alone means no message at all, which the has_ flags record.
    const Case cases[] = {
        {"0\n", nullptr, true, 0, false, "", false, false, 0, false, "", false},
        {"194\nAborted\n\n", nullptr, true, 194, true, "Aborted", false, false, 0, false, "", false},
        {"1\nDisk full\nnotice\n", nullptr, true, 1, true, "Disk full", true, false, 0, false, "", false},
        {nullptr, "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n",
         false, 0, false, "", false, true, 600, true,
         "Waiting to acquire slot directory lock.  Another instance may be running.", false},
        {nullptr, "86400\nVM Hypervisor failed\nnotice\n", false, 0, false, "", false, true, 86400,
         true, "VM Hypervisor failed", true},
        {nullptr, "30\n", false, 0, false, "", false, true, 30, false, "", false},
        // Messages that carry their own line breaks, as a guest's completion text does.
        {"0\nJob done\n\nnotice\n", nullptr, true, 0, true, "Job done\n", true, false, 0, false,
         "", false},
        {"2\nline a\nline b\n\n", nullptr, true, 2, true, "line a\nline b", false, false, 0,
         false, "", false},
        {"4\nx\nnotice\n\n", nullptr, true, 4, true, "x\nnotice", false, false, 0, false, "",
         false},
        {nullptr, "3600\nBack soon\n\nnotice\n", false, 0, false, "", false, true, 3600, true,
         "Back soon\n", true},
        {nullptr, "3600\nBack soon\n\n", false, 0, false, "", false, true, 3600, true,
         "Back soon\n", false},
        {nullptr, nullptr, false, 0, false, "", false, false, 0, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finish ? c.finish : c.temp ? c.temp : "none");
        TempDir tmp;
        if (c.finish) spit(tmp / "orvex_finish_called", c.finish);
        if (c.temp) spit(tmp / "orvex_temporary_exit", c.temp);
        // With false the files stay in place, which the check of orvex_finish_called below relies
        // on; the second call passes true and removes them.
        ExitFiles x = read_exit_files(tmp.path(), false);
        EXPECT_EQ(x.finish_called, c.fin);
        EXPECT_EQ(x.finish_status, c.status);
        EXPECT_EQ(x.finish_has_message, c.has_msg);
        EXPECT_EQ(x.finish_message, c.msg);
        EXPECT_EQ(x.finish_notice, c.fin_notice);
        EXPECT_EQ(x.temporary_exit, c.tmp);
        EXPECT_EQ(x.temporary_delay, c.delay);
        EXPECT_EQ(x.temporary_has_reason, c.has_reason);
        EXPECT_EQ(x.temporary_reason, c.reason);
        EXPECT_EQ(x.temporary_notice, c.tmp_notice);
        if (c.finish) {
            // The unparsed content is kept next to the parsed fields.
            EXPECT_EQ(x.finish_raw, c.finish);
        }
        EXPECT_EQ(exists(tmp / "orvex_finish_called"), c.fin);
        read_exit_files(tmp.path(), true);
        EXPECT_FALSE(exists(tmp / "orvex_finish_called"));
        EXPECT_FALSE(exists(tmp / "orvex_temporary_exit"));
    }
}

TEST(ClientSlot, UploadRequestsAreAnswered) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "slot");
    std::filesystem::create_directories(tmp / "proj");
    // Five bytes here and three in out.dat, so the reported size tells which file was looked at.
    spit(tmp / "proj/result_1.dat", "12345");
    spit(tmp / "slot/out.dat", "abc");
    // In the slot, result.dat is only a link file. Its size and content have to come from the
    // project file that it points to.
    ASSERT_EQ(write_link_file(tmp / "slot/result.dat", "../proj/result_1.dat"), 0);
    for (const char* n : {"result.dat", "out.dat", "gone.dat", "forced.dat"}) {
        // A request is an empty file whose name carries the name of the file to upload. Nothing
        // called gone.dat is ever created, so that request has to fail.
        spit(tmp / ("slot/orvex_ufr_" + std::string(n)), "");
    }
    spit(tmp / "slot/forced.dat", "x");
    SlotOptions o;
    // A status given in the options wins even though forced.dat exists.
    o.upload_status["forced.dat"] = -120;
    o.upload_dir = tmp / "uploaded";
    auto answers = answer_uploads(tmp / "slot", o);
    ASSERT_EQ(answers.size(), 4u);

    struct Want {
        const char* name;
        int status;
        double size;
    };
    // Answers are expected sorted by name, not in the order in which the requests were written. A
    // missing file has size -1, while a forced failure still reports the real size, 1.
    const Want want[] = {
        {"forced.dat", -120, 1}, {"gone.dat", ERR_FILE_MISSING, -1}, {"out.dat", 0, 3},
        {"result.dat", 0, 5}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(answers[i].name, want[i].name);
        EXPECT_EQ(answers[i].status, want[i].status);
        EXPECT_DOUBLE_EQ(answers[i].size, want[i].size);
        EXPECT_EQ(slurp(tmp / ("slot/orvex_ufs_" + std::string(want[i].name))),
                  "<status>" + std::to_string(want[i].status) + "</status>\n");
        // The request is removed once it is answered, so it is not handled twice.
        EXPECT_FALSE(exists(tmp / ("slot/orvex_ufr_" + std::string(want[i].name))));
    }
    // The link file was followed: the project file is what got uploaded.
    EXPECT_EQ(slurp(tmp / "uploaded/result.dat"), "12345");
    EXPECT_EQ(slurp(tmp / "uploaded/out.dat"), "abc");
    // An upload that is made to fail leaves no copy in the upload directory.
    EXPECT_FALSE(exists(tmp / "uploaded/forced.dat"));
    // No requests are left after the first call, so a second one has nothing to answer.
    EXPECT_TRUE(answer_uploads(tmp / "slot", o).empty());
}
