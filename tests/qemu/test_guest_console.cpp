// SPDX-License-Identifier: Apache-2.0
// The guest console reader driven with a file: what it logs, what it drops, and
// that it always moves on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "guest_console.h"
#include "test_files.h"

namespace {

using qemu::CONSOLE_BOUNDS;
using qemu::GUEST_CONSOLE;

// Small bounds, so a few hundred bytes show each of them.
CONSOLE_BOUNDS small() {
    // Tests raise single fields of these bounds so that one limit is met at a time.
    CONSOLE_BOUNDS b;
    b.read_per_pass = 256;
    b.lines_per_pass = 4;
    b.line_bytes = 16;
    // Below the task's 200, so one execution can't use up the task's share and a second one runs
    // into what is left.
    b.logged_per_execution = 120;
    b.logged_per_task = 200;
    b.behind_limit = 1024;
    b.file_limit = 2048;
    return b;
}

// Each test gets a new fixture, and with it a folder of its own. path is built from dir, so dir
// has to be declared first.
class Console : public ::testing::Test {
protected:
    testfiles::TempDir dir{"guest_console"};
    std::string path = dir.path() + "/serial.log";

    // Opened anew for each call and closed at the end of the statement, so the bytes are in the
    // file before the next pass. Append mode writes at the current end, even after the file was
    // emptied; binary keeps "\r\n" as given.
    void append(const std::string& text) { std::ofstream(path, std::ios::app | std::ios::binary) << text; }
    // A file that can't be read by stat counts as 0 bytes.
    static size_t size_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    // Passes until the reader has caught up with the file (a guard against a stall).
    static std::vector<std::string> drain(GUEST_CONSOLE& c, const std::string& p) {
        std::vector<std::string> all;
        for (int i = 0; i < 1000 && c.offset() != size_of(p); i++) {
            for (auto& l : c.pass(p)) all.push_back(l);
        }
        return all;
    }
    // Leaves out the reader's own notes, told by their "[vmherd]" prefix; rfind at position 0 is a
    // test for "starts with".
    static std::vector<std::string> logged_lines(const std::vector<std::string>& v) {
        std::vector<std::string> out;
        for (const auto& l : v)
            if (l.rfind("Guest Log: [vmherd]", 0) != 0) out.push_back(l);
        return out;
    }
};

TEST_F(Console, ALongLineWithoutANewlineIsCutAndWhatFollowsIsRead) {
    GUEST_CONSOLE c;  // the real bounds
    append(std::string(400000, 'x'));
    for (int i = 1; i <= 21; i++) append("line " + std::to_string(i) + "\r\n");
    auto lines = drain(c, path);
    ASSERT_EQ(c.offset(), size_of(path)) << "the reader stalled";
    // The long line (with "line 1", which ends it) in pieces of 1 KiB, then the rest.
    std::string joined;
    size_t pieces = 0;
    std::vector<std::string> after;
    for (const auto& l : lines) {
        ASSERT_EQ(l.rfind("Guest Log: ", 0), 0u) << l;
        // 11 is the length of "Guest Log: ".
        std::string text = l.substr(11);
        EXPECT_LE(text.size(), 1024u);
        if (text[0] == 'x') {
            pieces++;
            joined += text;
        } else {
            after.push_back(text);
        }
    }
    EXPECT_EQ(joined, std::string(400000, 'x') + "line 1");
    EXPECT_EQ(pieces, (400006u + 1023) / 1024);
    ASSERT_EQ(after.size(), 20u);
    EXPECT_EQ(after.front(), "line 2");
    EXPECT_EQ(after.back(), "line 21");
}

// "tw" is held over an empty pass until its newline comes. The log drops the line ending, while
// tail() keeps the raw bytes.
TEST_F(Console, AShortLineWaitsForItsEnd) {
    GUEST_CONSOLE c(small());
    append("one\r\ntw");
    EXPECT_EQ(c.pass(path), std::vector<std::string>{"Guest Log: one"});
    EXPECT_TRUE(c.pass(path).empty());
    append("o\n");
    EXPECT_EQ(c.pass(path), std::vector<std::string>{"Guest Log: two"});
    EXPECT_EQ(c.tail(), "one\r\ntwo\n");
}

TEST_F(Console, ABurstBeyondTheLinesOfAPassIsDroppedAndTheNextPassLogsAgain) {
    GUEST_CONSOLE c(small());
    for (int i = 0; i < 10; i++) append("l" + std::to_string(i) + "\n");
    auto first = c.pass(path);
    EXPECT_EQ(c.offset(), size_of(path)) << "dropped lines are not read again";
    EXPECT_EQ(logged_lines(first), (std::vector<std::string>{"Guest Log: l0", "Guest Log: l1",
                                                              "Guest Log: l2", "Guest Log: l3"}));
    // Four lines and one note.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_NE(first.back().find("more than 4 lines between two reads"), std::string::npos) << first.back();
    // The bytes include the newline: l4 to l9 are six lines of 3 bytes, 18 in all.
    EXPECT_EQ(c.take_summary(), "Guest Log: [vmherd] 6 lines and 18 bytes of console output were not logged.");
    // Taking the summary also clears it.
    EXPECT_EQ(c.take_summary(), "");
    for (int i = 0; i < 10; i++) append("m" + std::to_string(i) + "\n");
    auto second = c.pass(path);
    EXPECT_EQ(second.size(), 4u) << "the note comes once an execution";
    EXPECT_EQ(second.front(), "Guest Log: m0");
}

TEST_F(Console, TheBudgetEndsTheLoggingButNotTheReadingNorTheChecks) {
    CONSOLE_BOUNDS b = small();
    // EXIT_OUT_OF_MEMORY has 18 characters, more than the 16 of small(), and must stay one line
    // for the counts below.
    b.line_bytes = 64;
    GUEST_CONSOLE c(b);
    std::vector<std::string> all;
    for (int i = 0; i < 40; i++) {
        append("line " + std::to_string(100 + i) + "\n");  // 9 bytes logged each
        // One line a pass stays under lines_per_pass, so only the byte budget can stop the
        // logging.
        for (auto& l : c.pass(path)) all.push_back(l);
    }
    append("EXIT_OUT_OF_MEMORY\n");
    for (auto& l : c.pass(path)) all.push_back(l);
    auto lines = logged_lines(all);
    // 13 lines make 117 bytes; a 14th would make 126, over the 120. Of the 41 lines written, 28
    // are left for the summary.
    EXPECT_EQ(lines.size(), 120u / 9);
    EXPECT_EQ(c.logged_in_task(), lines.size() * 9);
    size_t notes = all.size() - lines.size();
    EXPECT_EQ(notes, 1u);
    EXPECT_EQ(c.offset(), size_of(path));
    EXPECT_NE(c.tail().find("EXIT_OUT_OF_MEMORY"), std::string::npos);
    EXPECT_NE(c.take_summary().find(" 28 lines and "), std::string::npos);

    // The next execution has what the task has left: 200 - 117 bytes.
    GUEST_CONSOLE next(b);
    // A new reader knows neither the place in the file nor what the task has used; both are handed
    // over.
    next.resume_at(c.offset(), c.logged_in_task());
    for (int i = 0; i < 40; i++) {
        append("line " + std::to_string(200 + i) + "\n");
        (void)next.pass(path);
    }
    // 83 bytes hold 9 more lines, 81 bytes, so the total ends at 198.
    EXPECT_EQ(next.logged_in_task(), 117u + (200u - 117u) / 9 * 9);
}

TEST_F(Console, FarBehindItSkipsToTheNewestWholeLines) {
    CONSOLE_BOUNDS b = small();
    // Out of the way, so that only the skip can lose lines.
    b.logged_per_execution = b.logged_per_task = b.lines_per_pass = 1 << 20;
    GUEST_CONSOLE c(b);
    for (int i = 0; i < 300; i++) append("old " + std::to_string(1000 + i) + "\n");  // 2700 bytes
    auto lines = c.pass(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Guest Log: [vmherd] the console was 2 KiB ahead of the log; all but its last 256 bytes is not logged.");
    for (size_t i = 1; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].size(), std::string("Guest Log: old 1234").size()) << "a cut line: " << lines[i];
    }
    // The last 256 of 2700 bytes start at 2444, inside "old 1271". That cut line is dropped, which
    // leaves 1272 to 1299: 28 lines, and the note.
    EXPECT_EQ(lines.size(), 1 + 256u / 9) << "the newest 256 bytes";
    EXPECT_EQ(lines.back(), "Guest Log: old 1299");
    EXPECT_EQ(c.offset(), size_of(path));
}

TEST_F(Console, TheFileIsEmptiedPastItsBoundAndReadingGoesOn) {
    CONSOLE_BOUNDS b = small();
    // With behind_limit at 1024, the 2250 bytes would set off the skip and rows would be lost;
    // file_limit stays at 2048 and is passed.
    b.logged_per_execution = b.logged_per_task = b.behind_limit = b.lines_per_pass = 1 << 20;
    GUEST_CONSOLE c(b);
    std::vector<std::string> all;
    for (int i = 0; i < 250; i++) append("row " + std::to_string(1000 + i) + "\n");  // 2250 bytes
    // At 256 bytes a pass the rows take 9 passes; 20 is a guard against a loop without end.
    for (int i = 0; i < 20 && size_of(path) != 0; i++)
        for (auto& l : c.pass(path)) all.push_back(l);
    EXPECT_EQ(size_of(path), 0u);
    // The offset goes back with the file; otherwise "next", written at the start, would lie before
    // it and be missed.
    EXPECT_EQ(c.offset(), 0u);
    EXPECT_EQ(all.size(), 250u) << "all of it was read before the file was emptied";
    append("next\n");
    EXPECT_EQ(c.pass(path), std::vector<std::string>{"Guest Log: next"});
}

}  // namespace
