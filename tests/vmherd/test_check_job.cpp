// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "check_job.h"
#include "process.h"
#include "slot_dir_fixture.h"
#include "util.h"

namespace fs = std::filesystem;
using namespace slot_test;
using std::string;
using std::vector;

namespace {

// Runs the job file check in two ways and compares its output word for word. CheckJob calls
// check_job_file() in the test's own process and splits the text it prints into lines; InfoOptions
// starts the built vmherd program and looks at its output, its exit status and the names in the
// directory. Both work in the temporary slot directory of SlotDirTest, so relative names such as
// "vbox_job.xml" belong to one test alone. The check returns 0 only for a job without a finding in
// these tests, and 1 for warnings as well as errors.
class CheckJob : public SlotDirTest {
protected:
    // Runs the check on `text` as "vbox_job.xml"; the lines it printed.
    int check(const string& text, vector<string>& lines) {
        put("vbox_job.xml", text);
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        int rc = check_job_file("vbox_job.xml", out);
        // The stream must be closed before buf and size are read: open_memstream brings them up to
        // date only on a flush or close. The buffer then belongs to the caller, hence the free()
        // below.
        fclose(out);
        lines.clear();
        string all(buf, size);
        free(buf);
        size_t start = 0;
        // A line is taken when its newline is found, and the newline is left out: "a\nb\n" gives
        // "a" and "b".
        for (size_t nl; (nl = all.find('\n', start)) != string::npos; start = nl + 1) {
            lines.push_back(all.substr(start, nl - start));
        }
        return rc;
    }
};

// Each element here has what it depends on: the shared directory for the three file names, the
// network for the port forward. Taking one of those switches out would bring a "no effect" line.
const char* const GOOD_JOB = R"(<vbox_job>
  <os_name>Debian_64</os_name>
  <memory_size_mb>512</memory_size_mb>
  <enable_shared_directory>1</enable_shared_directory>
  <enable_network>1</enable_network>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>done</completion_trigger_file>
  <copy_to_shared>input.txt</copy_to_shared>
  <port_forward><host_port>8080</host_port><guest_port>80</guest_port></port_forward>
</vbox_job>
)";

TEST_F(CheckJob, CleanJobWithItsFilesPasses) {
    // Both files are needed for a pass: the disk image, and the input that <copy_to_shared> names.
    put("vm_image.vdi", "disk");
    put("input.txt", "data");
    vector<string> lines;
    EXPECT_EQ(check(GOOD_JOB, lines), 0);
    EXPECT_EQ(lines, vector<string>{"vbox_job.xml: no problems found"});
}

// One bad job file per row: the one line it must give, nothing else.
TEST_F(CheckJob, EachProblemIsOneLine) {
    // All rows share this directory. Without the image each row would get a second line about the
    // missing disk; "vm_cache.vdi" and "in.dat" are left out on purpose for the two rows that
    // report them.
    put("vm_image.vdi", "disk");
    struct Case {
        const char* body;
        const char* line;
    };
    const Case cases[] = {
        {"<enable_netwrok>1</enable_netwrok>",
         "vbox_job.xml:2: warning: unknown element <enable_netwrok>; did you mean <enable_network>?"},
        {"<colour><shade>blue</shade></colour>", "vbox_job.xml:2: warning: unknown element <colour>"},
        {"<>", "vbox_job.xml:2: warning: an empty tag <>"},
        {"<memory_size_mb>99999999999999999999</memory_size_mb>",
         "vbox_job.xml:2: error: <memory_size_mb> value '99999999999999999999' is out of range (0 "
         "to 4194304)"},
        {"<memory_size_mb>lots</memory_size_mb>",
         "vbox_job.xml:2: warning: <memory_size_mb> value 'lots' is not a number; ignored"},
        {"<enable_shared_directory>1</enable_shared_directory>"
         "<heartbeat_filename>../beat</heartbeat_filename>",
         "vbox_job.xml:2: error: <heartbeat_filename> value '../beat' is not a plain file name "
         "(no '/', not '.' or '..')"},
        {"<heartbeat_filename>beat</heartbeat_filename>",
         "vbox_job.xml:2: no effect: <heartbeat_filename> names a file in \"shared/\", but "
         "<enable_shared_directory> is not set"},
        {"<completion_trigger_file>done</completion_trigger_file>",
         "vbox_job.xml:2: no effect: <completion_trigger_file> names a file in \"shared/\", but "
         "<enable_shared_directory> is not set"},
        {"<enable_network>1</enable_network>\n"
         "<port_forward><host_port>8080</host_port><guest_port>80</guest_port></port_forward>\n"
         "<port_forward><host_port>8079</host_port><guest_port>22</guest_port><nports>2</nports>"
         "</port_forward>",
         "vbox_job.xml:3: no effect: 2 port forwards on host port 8080: only one can listen there"},
        {"<port_forward><host_port>8080</host_port><guest_port>80</guest_port></port_forward>",
         "vbox_job.xml:2: no effect: <port_forward> has no effect without <enable_network>"},
        {"<pf_host_port>8080</pf_host_port><enable_network>1</enable_network>",
         "vbox_job.xml:2: no effect: <pf_host_port> has no effect: start-up takes the port from "
         "the checkpoint file or a free one"},
        {"<job_duration>-5</job_duration>",
         "vbox_job.xml:2: no effect: <job_duration> is negative: every start of the task ends at "
         "once with exit status 197"},
        {"<os_name>Linux</os_name>\n<os_name>Debian_64</os_name>",
         "vbox_job.xml:2: no effect: <os_name> is given 2 times; the last value counts"},
        {"<enable_cache_disk>1</enable_cache_disk>",
         "vbox_job.xml: missing: the job needs \"vm_cache.vdi\", which is not in ."},
        {"<enable_shared_directory>1</enable_shared_directory><copy_to_shared>in.dat"
         "</copy_to_shared>",
         "vbox_job.xml: missing: the job needs \"in.dat\", which is not in ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        vector<string> lines;
        EXPECT_EQ(check(string("<vbox_job>\n") + c.body + "\n</vbox_job>\n", lines), 1);
        // Comparing the whole vector also fails a row that gives an additional line.
        EXPECT_EQ(lines, vector<string>{c.line});
    }
}

TEST_F(CheckJob, NotAJobFile) {
    vector<string> lines;
    // The reported line is that of the first text that is not blank: a leading newline moves it to
    // 2, and the XML declaration and comment move the wrong root to 3. A file of blanks alone has
    // no such line and counts as empty.
    const struct {
        const char* text;
        const char* line;
    } not_jobs[] = {
        {"\x01\x02 random bytes", "vbox_job.xml:1: error: the file is not XML (it does not begin with '<')"},
        {"\nos_name = Linux\nmemory = 2048\n",
         "vbox_job.xml:2: error: the file is not XML (it does not begin with '<')"},
        {" \n", "vbox_job.xml: error: the file is empty"},
        {"<?xml version=\"1.0\"?>\n<!-- a job -->\n<job><os_name>x</os_name></job>",
         "vbox_job.xml:3: error: expected the root element <vbox_job>, found <job>"},
    };
    for (const auto& c : not_jobs) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check(c.text, lines), 1);
        EXPECT_EQ(lines, vector<string>{c.line});
    }
    EXPECT_EQ(check("<vbox_job>\n<os_name>Linux", lines), 1);
    EXPECT_EQ(lines, vector<string>{
                         "vbox_job.xml:2: error: the file ends inside <os_name>; expected </os_name>"});
    fs::remove("vbox_job.xml");
    // For a file that does not exist only the result is tested, so the text is thrown away.
    FILE* out = fopen("/dev/null", "w");
    EXPECT_EQ(check_job_file("vbox_job.xml", out), 1);
    fclose(out);
}

// The program's own options answer without a slot: nothing may appear in the
// directory, with or without VBoxManage on PATH.
class InfoOptions : public SlotDirTest {
protected:
    int run(vector<string> args, string& out, const string& path_dir) {
        // The program is named with its directory, so it starts whatever PATH holds; PATH decides
        // only what it can find itself.
        Command c(string(ORVEX_BIN_DIR) + "/vmherd");
        for (auto& a : args) c.arg(a);
        SpawnOptions o;
        o.env["PATH"] = path_dir;
        CommandResult r;
        if (run_command(c, 30, r, o) != 0) return -1;
        out = r.output;
        // -1 stands for a run that failed or was ended by a signal. It cannot be confused with an
        // exit status, which lies between 0 and 255.
        return WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1;
    }
    std::set<string> listing() {
        // A directory is read in no fixed order; the set sorts the names so that two listings can
        // be compared. Names are compared, not contents.
        std::set<string> names;
        for (const auto& e : fs::recursive_directory_iterator(".")) names.insert(e.path().string());
        return names;
    }
};

TEST_F(InfoOptions, HelpAndVersionTouchNoFile) {
    fs::create_directory("empty_bin");
    // Taken after "empty_bin" is made, so that directory belongs to both listings.
    const std::set<string> before = listing();
    struct Case {
        vector<string> args;
        const char* first_line;
    } cases[] = {
        {{"--help"}, "Usage: vmherd [OPTION]..."},
        {{"-h"}, "Usage: vmherd [OPTION]..."},
        {{"--nthreads", "2", "--help"}, "Usage: vmherd [OPTION]..."},
        {{"--version"}, "vmherd 7.7.26187"},
    };
    for (const string& path_dir : {fs::absolute("empty_bin").string(), string(ORVEX_BIN_DIR)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.args) + " PATH=" + path_dir);
            string out;
            EXPECT_EQ(run(c.args, out, path_dir), 0);
            // Without a newline, find() gives npos and the whole output is compared.
            EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
            EXPECT_EQ(listing(), before);
        }
    }
    string out;
    ASSERT_EQ(run({"--version"}, out, "/nonexistent"), 0);
    EXPECT_EQ(out, "vmherd 7.7.26187\nclient runtime 7.7.0 (API_VERSION_7.7.0)\n");
    ASSERT_EQ(run({"--help"}, out, "/nonexistent"), 0);
    for (const char* option : {"--check-job", "--memory_size_mb", "--nthreads", "--trickle",
                               "--vmimage", "--register_only", "vbox_job.xml", "stderr.txt"}) {
        EXPECT_NE(out.find(option), string::npos) << option;
    }
}

TEST_F(InfoOptions, CheckJobReportsThroughTheProgram) {
    put("vm_image.vdi", "disk");
    put("job.xml", "<vbox_job>\n<memory_size_mb>-512</memory_size_mb>\n</vbox_job>\n");
    const std::set<string> before = listing();
    string out;
    EXPECT_EQ(run({"--check-job", "job.xml"}, out, "/nonexistent"), 1);
    EXPECT_EQ(out, "job.xml:2: error: <memory_size_mb> value '-512' is out of range (0 to 4194304)\n");
    put("vbox_job.xml", "<vbox_job><os_name>Debian</os_name></vbox_job>\n");
    // run() leaves `out` as it was when the program cannot be run, so the earlier text is cleared
    // first.
    out.clear();
    // Without a file name the option reads "vbox_job.xml" in the current directory.
    EXPECT_EQ(run({"--check-job"}, out, "/nonexistent"), 0);
    EXPECT_EQ(out, "vbox_job.xml: no problems found\n");
    EXPECT_EQ(listing().size(), before.size() + 1);  // the job file this test wrote
}

}  // namespace
