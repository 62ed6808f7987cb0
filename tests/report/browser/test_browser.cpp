// SPDX-License-Identifier: Apache-2.0
// The page in a real browser: headless Chromium loads it from disk with every network
// request sent to a closed port, and renders it; the DOM it built is checked and a
// screenshot of each view is kept in the build folder (report-artifacts/).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string DATA = std::string(ORVEX_SOURCE_DIR) + "/tests/report/data";
const std::string ARTIFACTS = std::string(ORVEX_BIN_DIR) + "/../report-artifacts";

// Walks PATH in order and, within a directory, tries "chromium" before "chromium-browser". An
// empty result means none was found, or PATH is unset, and makes SetUp skip the test.
std::string find_chromium() {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string p = d + "/" + name;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    }
    return "";
}

// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Each test follows the same path: report() writes a page, dom() returns what Chromium parsed from
// it, and screenshot() keeps a picture. Each Chromium run takes its flags from browser().
class Browser : public testing::Test {
protected:
    void SetUp() override {
        chromium = find_chromium();
        if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package \"chromium\")";
        fs::create_directories(ARTIFACTS);
        // The process id keeps test processes running side by side out of each other's profile.
        // Tests within one process reuse the name, which works because TearDown deletes the
        // directory after each.
        profile = fs::temp_directory_path() / ("report-chromium-" + std::to_string(getpid()));
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after a skipped SetUp, when profile is still empty. The error code
        // keeps a failed removal from throwing.
        if (!profile.empty()) fs::remove_all(profile, ec);
    }

    // Runs the report program as a user would. `more` is an optional second input, passed after
    // the first. The ASSERT macros need a void function, so the result is the file at `out`.
    void report(const std::string& input, const std::string& out, const std::string& more = "") {
        Command c(std::string(ORVEX_BIN_DIR) + "/vmherd-report");
        c.arg("-o").arg(out).arg(input);
        if (!more.empty()) c.arg(more);
        CommandResult r;
        ASSERT_EQ(run_command(c, 60, r), 0);
        ASSERT_EQ(r.wait_status, 0) << r.output;
    }

    Command browser(const std::string& page) {
        Command c(chromium);
        c.args({"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--proxy-server=127.0.0.1:9", "--user-data-dir=" + profile.string()});
        (void)page;
        return c;
    }

    // The DOM as Chromium built it from the file.
    std::string dom(const std::string& page) {
        Command c = browser(page);
        c.arg("--dump-dom").arg("file://" + page);
        CommandResult r;
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // Callers check for an empty string instead.
        EXPECT_EQ(run_command(c, 120, r), 0);
        // Other text may surround the dump in the output, so only the part from the first "<html"
        // to the last "</html>" is kept; the 7 below is the length of "</html>".
        size_t b = r.output.find("<html"), e = r.output.rfind("</html>");
        if (b == std::string::npos || e == std::string::npos) return "";
        return r.output.substr(b, e + 7 - b);
    }

    void screenshot(const std::string& page, const std::string& png, int height) {
        std::error_code ec;
        // Removes the picture of an earlier run, which would otherwise pass the checks below even
        // if Chromium wrote nothing.
        fs::remove(png, ec);
        Command c = browser(page);
        c.arg("--window-size=1240," + std::to_string(height)).arg("--screenshot=" + png).arg("file://" + page);
        CommandResult r;
        ASSERT_EQ(run_command(c, 120, r), 0);
        std::ifstream f(png, std::ios::binary);
        char sig[8] = {};
        f.read(sig, 8);
        // A PNG file starts with the byte 0x89 and then "PNG", hence the offset of 1. This check
        // also catches a missing file: sig then stays all zeros, while file_size reports an error
        // as the largest value and would pass the size check.
        EXPECT_EQ(std::string(sig + 1, 3), "PNG") << r.output;
        EXPECT_GT(fs::file_size(png, ec), 10000u);
    }

    std::string chromium;
    fs::path profile;
};

}  // namespace

TEST_F(Browser, OverviewOfTheScenariosRendersItsCountsAndLanes) {
    std::string page = ARTIFACTS + "/overview.html";
    report(DATA, page);
    std::string d = dom(page);
    ASSERT_FALSE(d.empty());
    // The three endings add up to the tasks: 4 + 6 + 4 = 14. A change to the scenarios in DATA has
    // to be followed in all these numbers.
    EXPECT_NE(d.find("data-count=\"tasks\"><b>14</b>"), std::string::npos);
    EXPECT_NE(d.find("data-count=\"success\"><b>4</b>"), std::string::npos);
    EXPECT_NE(d.find("data-count=\"finish\"><b>6</b>"), std::string::npos);
    EXPECT_NE(d.find("data-count=\"temporary\"><b>4</b>"), std::string::npos);
    // A lane stands for one execution and a timeline for one task, so restarted tasks make the
    // lanes outnumber the timelines.
    EXPECT_EQ(count(d, "<g class=\"lane\""), 16u);
    EXPECT_EQ(count(d, "<svg class=\"timeline\""), 14u);
    EXPECT_GT(count(d, "class=\"mark mark-guest\""), 10u);
    EXPECT_GT(count(d, "class=\"mark mark-failure\""), 0u);
    EXPECT_GT(count(d, "class=\"mark mark-ending\""), 15u);
    screenshot(page, ARTIFACTS + "/overview.png", 1500);
}

TEST_F(Browser, OneTaskShowsEachExecutionWithItsCheckpointsAndEnding) {
    std::string page = ARTIFACTS + "/task.html";
    report(DATA + "/restart-snapshot/slot", page);
    std::string d = dom(page);
    ASSERT_FALSE(d.empty());
    // A page of a single task has no overview section.
    EXPECT_EQ(d.find("id=\"overview\""), std::string::npos);
    EXPECT_EQ(count(d, "<g class=\"lane\""), 2u);
    EXPECT_NE(d.find("data-exec=\"1\" data-ending=\"temporary\""), std::string::npos);
    EXPECT_NE(d.find("data-exec=\"2\" data-ending=\"success\""), std::string::npos);
    EXPECT_NE(d.find("<title>checkpoint: orvex_92</title>"), std::string::npos);
    EXPECT_NE(d.find("<title>restore from snapshot: orvex_92</title>"), std::string::npos);
    EXPECT_NE(d.find("class=\"band band-saved\""), std::string::npos);
    EXPECT_NE(d.find("class=\"series-progress\""), std::string::npos);
    screenshot(page, ARTIFACTS + "/task.png", 1250);
}

namespace {

// The (x, label) of each tick of the first `<svg class="NAME"` at or after `from`, up to `to`.
std::vector<std::pair<std::string, std::string>> ticks(const std::string& d, size_t from, size_t to) {
    static const std::regex tick("<text class=\"tick\" x=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    std::vector<std::pair<std::string, std::string>> v;
    // If `to` is npos, substr stops at the end of the text. The positions are compared as text, so
    // two axes agree only if their x values are written with the same digits.
    std::string part = d.substr(from, to - from);
    for (auto it = std::sregex_iterator(part.begin(), part.end(), tick); it != std::sregex_iterator(); ++it) {
        v.emplace_back((*it)[1], (*it)[2]);
    }
    return v;
}

}  // namespace

// What the browser drew: each mark is the legend's symbol for its kind, drawn alike; each
// task's lanes and chart share their ticks, and no tick label repeats.
TEST_F(Browser, MarksMatchTheLegendAndTheAxesAgree) {
    std::string page = ARTIFACTS + "/marks.html";
    report(DATA, page, std::string(ORVEX_SOURCE_DIR) + "/tests/report/slots");
    std::string d = dom(page);
    ASSERT_FALSE(d.empty());
    // The legend's symbols, by key: each key once per legend, every legend the same.
    std::regex key("<span class=\"key\" data-key=\"([a-z-]+)\"><svg[^>]*><g class=\"glyph\">(.*?)</g></svg>");
    std::map<std::string, std::string> legend;
    size_t legend_entries = 0;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), key); it != std::sregex_iterator(); ++it) {
        // emplace keeps the first symbol seen for a key, so each later legend is compared with the
        // first one.
        auto [at, fresh] = legend.emplace((*it)[1], (*it)[2]);
        EXPECT_EQ(at->second, (*it)[2].str()) << "legends differ for " << (*it)[1];
        legend_entries++;
    }
    ASSERT_FALSE(legend.empty());
    // Finds a key missing from some legends: with 3 keys, two full legends give 6 entries, but one
    // entry short gives 5, and 5 % 3 is 2.
    EXPECT_EQ(legend_entries % legend.size(), 0u);
    std::set<std::string> symbols;
    for (const auto& [k, g] : legend) symbols.insert(g);
    EXPECT_EQ(symbols.size(), legend.size()) << "two legend entries look alike";
    // Every drawn mark: a kind the legend shows, with the legend's very symbol.
    std::regex mark("<g class=\"mark [a-z-]+\" data-key=\"([a-z-]+)\"><title>[^<]*</title>(?:<line[^>]*></line>|<rect[^>]*></rect>)?"
                    "<g class=\"glyph\" transform=\"[^\"]*\">(.*?)</g></g>");
    std::map<std::string, size_t> drawn;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), mark); it != std::sregex_iterator(); ++it) {
        std::string k = (*it)[1];
        drawn[k]++;
        // Has to stop the test before legend[k] below, which would add an empty entry for an
        // unknown key.
        ASSERT_TRUE(legend.count(k)) << "no legend entry for " << k;
        EXPECT_EQ((*it)[2].str(), legend[k]) << "a " << k << " mark is drawn unlike its legend";
    }
    // The regex passes silently over marks it cannot match, so their sum is held against a plain
    // text count.
    EXPECT_EQ(count(d, "class=\"mark "), [&] { size_t n = 0; for (auto& [k, c] : drawn) n += c; return n; }())
        << "marks of a form this test does not read";
    for (const char* k : {"checkpoint", "restore", "guest", "failure", "upload", "upload-failed", "client", "ending-success",
                          "ending-finish", "ending-temporary"}) {
        EXPECT_GT(drawn[k], 0u) << k;
    }
    // Per task: the chart's ticks are the lanes' ticks, labels distinct.
    size_t tasks = 0, charts = 0;
    for (size_t at = d.find("<section class=\"card task\""); at != std::string::npos; tasks++) {
        size_t next = d.find("<section class=\"card task\"", at + 1);
        size_t end = next == std::string::npos ? d.size() : next;
        // Both searches may run on into a later task or return npos, so a position counts only if
        // it lies before `end`.
        size_t tl = d.find("<svg class=\"timeline\"", at), pr = d.find("<svg class=\"progress\"", at);
        ASSERT_LT(tl, end);
        auto lanes = ticks(d, tl, d.find("</svg>", tl));
        ASSERT_GE(lanes.size(), 2u);
        std::set<std::string> labels;
        for (const auto& [x, label] : lanes) EXPECT_TRUE(labels.insert(label).second) << "repeated tick " << label;
        // A task may have no progress chart; only its lanes are checked then.
        if (pr < end) {
            charts++;
            EXPECT_EQ(ticks(d, pr, d.find("</svg>", pr)), lanes);
        }
        at = next;
    }
    // The 14 scenarios and the one slot under tests/report/slots.
    EXPECT_EQ(tasks, 15u);
    // Makes sure the comparison of axes above really ran for several tasks.
    EXPECT_GT(charts, 2u);
    // A QEMU slot states its host (the client's record).
    EXPECT_NE(d.find("hypervisor: QEMU (Version: 7.2.22) · host: Linux 6.1.0-28-amd64 &amp; co"), std::string::npos);
    std::string task = ARTIFACTS + "/qemu-task.html";
    report(std::string(ORVEX_SOURCE_DIR) + "/tests/report/slots/qemu-upload-failed/slot", task);
    screenshot(task, ARTIFACTS + "/qemu-task.png", 1000);
}
