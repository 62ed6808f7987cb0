// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "slot_dir_fixture.h"
#include "vboxcheckpoint.h"

namespace fs = std::filesystem;
using namespace slot_test;

namespace {

using CheckpointTest = SlotDirTest;

// Round-trips VBOX_CHECKPOINT through files in the current directory and checks what is left when
// a file is missing, damaged or cannot be written. update() stores its two arguments in the object
// and writes the files; parse() reads the checkpoint file back into an object. File names are
// relative, so the tests depend on the fixture giving them a directory without leftovers, and one
// of them counts its entries. Tests that expect messages capture stderr around a single call. This
// text is both the exact output expected from update() and an input for parse().
const char* const EXAMPLE =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>3600.500000</elapsed_time>\n"
    "    <cpu_time>1800.250000</cpu_time>\n"
    "    <webapi_port>0</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

TEST_F(CheckpointTest, UpdateWritesTheThreeFiles) {
    VBOX_CHECKPOINT cp;
    EXPECT_EQ(cp.update(3600.5, 1800.25), 0);
    // Exact comparison of doubles works here because 3600.5 and 1800.25 have exact binary forms,
    // and six decimals print them without loss.
    EXPECT_EQ(cp.elapsed_time, 3600.5);
    EXPECT_EQ(cp.cpu_time, 1800.25);
    EXPECT_EQ(slurp("vbox_checkpoint.xml"), EXAMPLE);
    // Both port files are written even when the ports are still 0.
    EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    // Nothing else is left in the slot.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
}

TEST_F(CheckpointTest, PortFilesKeepThePortsOfTheFirstCheckpoint) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 50001;
    cp.remote_desktop_port = 50002;
    ASSERT_EQ(cp.update(10, 5), 0);
    // New ports before a second update() separate the two kinds of file: the port files must stay
    // at 50001 and 50002, while the checkpoint file must take 60001 and 60002.
    cp.webapi_port = 60001;
    cp.remote_desktop_port = 60002;
    ASSERT_EQ(cp.update(20, 6), 0);
    EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>50001</host_port>\n</webapi>\n");
    EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>50002</host_port>\n</remote_desktop>\n");
    // A fresh object, so the values compared below can have come from the file alone.
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 20);
    EXPECT_EQ(back.cpu_time, 6);
    EXPECT_EQ(back.webapi_port, 60001);
    EXPECT_EQ(back.remote_desktop_port, 60002);
}

TEST_F(CheckpointTest, ParseResults) {
    // The numbers are what the object must hold after parse(), also when parse() fails: fields
    // read before the damage keep their values.
    struct Case {
        const char* name;
        const char* text;  // null: no file
        int result;
        double elapsed, cpu;
        int web, rd;
        std::vector<std::string> log;
    };
    // An unknown element costs three messages, one each for its start tag, its text and its end
    // tag, without failing the parse. In the file cut at "<cpu_time>18", the elapsed time 3600.5
    // is already stored, but 18 has no end tag and is dropped, so cpu stays 0.
    const std::vector<Case> cases = {
        {"written form", EXAMPLE, 0, 3600.5, 1800.25, 0, 0, {}},
        {"other order and an extra element",
         "<?xml version=\"1.0\"?>\n<vbox_checkpoint><remote_desktop_port>7</remote_desktop_port>"
         "<extra>1</extra><webapi_port>8</webapi_port><cpu_time>2.5</cpu_time>"
         "<elapsed_time>9</elapsed_time></vbox_checkpoint>",
         0, 9, 2.5, 8, 7,
         {"VBOX_CHECKPOINT::parse(): unexpected text extra",
          "VBOX_CHECKPOINT::parse(): unexpected text 1",
          "VBOX_CHECKPOINT::parse(): unexpected text /extra"}},
        {"only elapsed time", "<vbox_checkpoint><elapsed_time>12</elapsed_time></vbox_checkpoint>",
         0, 12, 0, 0, 0, {}},
        {"missing file", nullptr, ERR_FOPEN, 0, 0, 0, 0, {}},
        {"empty file", "", ERR_XML_SYNTAX, 0, 0, 0, 0, {}},
        {"not XML", "elapsed 12\n", ERR_XML_SYNTAX, 0, 0, 0, 0, {}},
        {"other root", "<vbox_job><elapsed_time>3</elapsed_time></vbox_job>", ERR_XML_SYNTAX, 0,
         0, 0, 0, {}},
        {"cut short inside an element",
         "<vbox_checkpoint>\n    <elapsed_time>3600.500000</elapsed_time>\n    <cpu_time>18",
         ERR_XML_SYNTAX, 3600.5, 0, 0, 0, {"VBOX_CHECKPOINT::parse(): unexpected text cpu_time"}},
        {"cut short before the end tag",
         "<vbox_checkpoint>\n    <elapsed_time>1.5</elapsed_time>\n    <cpu_time>2</cpu_time>\n",
         ERR_XML_SYNTAX, 1.5, 2, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory. Without this, "missing file" would read the file left by
        // the case before it and return 0.
        fs::remove("vbox_checkpoint.xml");
        if (c.text) put("vbox_checkpoint.xml", c.text);
        VBOX_CHECKPOINT cp;
        testing::internal::CaptureStderr();
        int rc = cp.parse();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(cp.elapsed_time, c.elapsed);
        EXPECT_EQ(cp.cpu_time, c.cpu);
        EXPECT_EQ(cp.webapi_port, c.web);
        EXPECT_EQ(cp.remote_desktop_port, c.rd);
        EXPECT_EQ(messages(log), c.log);
    }
}

TEST_F(CheckpointTest, ClearZeroesEveryField) {
    VBOX_CHECKPOINT cp;
    // Four different nonzero values, so a field that clear() skipped would show up below.
    cp.elapsed_time = 1;
    cp.cpu_time = 2;
    cp.webapi_port = 3;
    cp.remote_desktop_port = 4;
    cp.clear();
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.cpu_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);
    EXPECT_EQ(cp.remote_desktop_port, 0);
}

// The file is replaced, never rewritten in place: whoever holds the old file
// (as a reader cut off by a crash would) still sees it whole.
TEST_F(CheckpointTest, RewriteReplacesTheFileInsteadOfTruncatingIt) {
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.update(100, 50), 0);
    const std::string first = slurp("vbox_checkpoint.xml");
    struct stat before{};
    ASSERT_EQ(stat("vbox_checkpoint.xml", &before), 0);
    // Opened before the second update() but not read until after it. Truncating in place would
    // make this stream deliver the new text.
    std::ifstream old("vbox_checkpoint.xml", std::ios::binary);

    ASSERT_EQ(cp.update(200, 60), 0);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), first);
    struct stat after{};
    ASSERT_EQ(stat("vbox_checkpoint.xml", &after), 0);
    // The stream above still holds the first file open, so its inode number cannot have been
    // reused and the comparison is reliable.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_NE(slurp("vbox_checkpoint.xml").find("<elapsed_time>200.000000</elapsed_time>"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("vbox_checkpoint.xml.tmp"));
}

TEST_F(CheckpointTest, FailedWriteLeavesTheOldFilesIntact) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 1;
    ASSERT_EQ(cp.update(100, 50), 0);
    const std::string first = slurp("vbox_checkpoint.xml");
    // Nothing can be written where the temporary file goes.
    fs::create_directory("vbox_checkpoint.xml.tmp");
    testing::internal::CaptureStderr();
    // A directory under the temporary name makes the open fail whatever permissions the test runs
    // with, so the write stops before the real checkpoint file is replaced.
    int rc = cp.update(200, 60);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ERR_FOPEN);
    EXPECT_EQ(slurp("vbox_checkpoint.xml"), first);
    EXPECT_EQ(messages(log), std::vector<std::string>{
                                 "VBOX_CHECKPOINT::write(): can't replace vbox_checkpoint.xml (-108)"});
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 100);
}

TEST_F(CheckpointTest, MissingPortFileIsCreatedOnALaterWrite) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 5;
    ASSERT_EQ(cp.update(1, 1), 0);
    fs::remove("vbox_webapi.xml");
    // A port file that exists keeps its first value, but one that is gone is written with the
    // current port, here 6 instead of 5.
    cp.webapi_port = 6;
    ASSERT_EQ(cp.update(2, 2), 0);
    EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>6</host_port>\n</webapi>\n");
    EXPECT_FALSE(fs::exists("vbox_webapi.xml.tmp"));
}

}  // namespace
