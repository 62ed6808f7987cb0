// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "slot_dir_fixture.h"
#include "vboxjob.h"

namespace fs = std::filesystem;
using namespace slot_test;

namespace {

// Feeds job files to VBOX_JOB and checks three things together: the return code, the fields that
// were filled, and the exact sequence of log messages. Most tests write vbox_job.xml through
// JobTest, which captures stderr during parse() and keeps its messages in log_ for the assertions
// that follow. The small builders here spell out the expected messages, so the tables of cases
// stay readable. Some tests run parse_file() on the same file afterwards, to check that the
// structured report agrees with the log. The last test looks up the nearest known name for a
// misspelt element and needs no file.
std::string unexpected(const std::string& item) {
    return "VBOX_JOB::parse(): unexpected text " + item;
}

// The line that says where a file that does not parse stopped.
std::string no_root(int line) {
    return "VBOX_JOB::parse(): the job file stops at line " + std::to_string(line) +
           ": expected the root element <vbox_job>";
}
// The checker's sentence, as the log gives it after the lines it explains.
std::string finding(int line, const std::string& text) {
    return "WARNING: vbox_job.xml:" + std::to_string(line) + ": " + text;
}
std::string ends_inside(int line, const std::string& element) {
    return "VBOX_JOB::parse(): the job file ends at line " + std::to_string(line) + " inside <" +
           element + ">; expected </" + element + ">";
}

// Plain copy of the parts of a port forward that the tests compare. The defaulted equality lets
// whole vectors be compared at once, order included. Tests fill it with braces, so the order of
// the members matters: {2222, 22, true, 0} means host port 2222 to guest port 22, remote.
struct Rule {
    int host, guest;
    bool remote;
    int nports;
    bool operator==(const Rule&) const = default;
};

// Keeps the order in which the job stores its rules, so a test also notices when a range is
// expanded in the wrong order.
std::vector<Rule> rules(const VBOX_JOB& job) {
    std::vector<Rule> out;
    for (const auto& p : job.port_forwards) out.push_back({p.host_port, p.guest_port, p.is_remote, p.nports});
    return out;
}

class JobTest : public SlotDirTest {
protected:
    // Parses `text` as the slot's job file into `job`; returns the result and
    // keeps the log's messages.
    int parse(const std::string& text, VBOX_JOB& job) {
        put("vbox_job.xml", text);
        return parse_existing(job);
    }
    // Parses whatever the slot holds, which the tests for a missing file and for a link need. The
    // job is not cleared first, so values set by the caller are still there when parse() starts.
    // The capture is closed right after the call, because only one stderr capture can be open at a
    // time.
    int parse_existing(VBOX_JOB& job) {
        testing::internal::CaptureStderr();
        int rc = job.parse();
        log_ = messages(testing::internal::GetCapturedStderr());
        return rc;
    }
    // Messages of the latest parse alone: each call replaces them, so compare them before parsing
    // again.
    std::vector<std::string> log_;
};

// Every on/off key of the job file.
std::vector<bool> flags(const VBOX_JOB& j) {
    // The tests for defaults and for the full file both loop over this list. An on/off key that is
    // not added here is checked by neither of them.
    return {j.enable_cern_dataformat, j.enable_isocontextualization, j.enable_cache_disk,
            j.enable_network, j.network_bridged_mode, j.enable_shared_directory,
            j.enable_scratch_directory, j.enable_floppyio, j.enable_remotedesktop,
            j.enable_kaldo, j.enable_graphics_support, j.enable_vm_savestate_usage,
            j.disable_automatic_checkpoints};
}

// Describes a job that nothing has been read into. It is used after clear(), after an empty
// <vbox_job> and after a missing file, so those three must agree. Not all defaults are zero or
// empty: the two intervals start at 600, and the disk controller at "ide" with "PIIX4". A failure
// is reported with a line in this function, not with the line of the caller.
void expect_defaults(const VBOX_JOB& j) {
    EXPECT_EQ(j.os_name, "");
    EXPECT_EQ(j.vm_disk_controller_type, "ide");
    EXPECT_EQ(j.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(j.memory_size_mb, 0);
    for (bool b : flags(j)) EXPECT_FALSE(b);
    EXPECT_EQ(j.job_duration, 0);
    EXPECT_EQ(j.fraction_done_filename, "");
    EXPECT_EQ(j.heartbeat_filename, "");
    EXPECT_EQ(j.minimum_heartbeat_interval, 600);
    EXPECT_EQ(j.pf_guest_port, 0);
    EXPECT_EQ(j.pf_host_port, 0);
    EXPECT_TRUE(j.port_forwards.empty());
    EXPECT_EQ(j.minimum_checkpoint_interval, 600);
    EXPECT_TRUE(j.copy_to_shared.empty());
    EXPECT_TRUE(j.trickle_trigger_files.empty());
    EXPECT_TRUE(j.intermediate_uploads.empty());
    EXPECT_EQ(j.completion_trigger_file, "");
    EXPECT_EQ(j.temporary_exit_trigger_file, "");
}

// Values here differ from the defaults, such as 1200 against 600 for the heartbeat interval, so a
// key that the parser forgot cannot pass by luck. The text also covers forms that are easy to
// break: an XML comment before the root, a flag without a value, an &amp; inside a name, a
// fractional memory size, and port forwards whose children come in different orders. When a key is
// added to the job file, add it here with a value that is not its default.
const char* const FULL_JOB = R"(<?xml version="1.0"?>
<!-- every key once, the lists more often -->
<vbox_job>
    <os_name>Linux26_64</os_name>
    <vm_disk_controller_type>sata</vm_disk_controller_type>
    <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
    <memory_size_mb>2048.5</memory_size_mb>
    <enable_cern_dataformat>1</enable_cern_dataformat>
    <enable_isocontextualization>1</enable_isocontextualization>
    <enable_cache_disk>1</enable_cache_disk>
    <enable_network/>
    <network_bridged_mode>1</network_bridged_mode>
    <enable_shared_directory>1</enable_shared_directory>
    <enable_scratch_directory>1</enable_scratch_directory>
    <enable_floppyio>1</enable_floppyio>
    <enable_remotedesktop>1</enable_remotedesktop>
    <enable_kaldo>1</enable_kaldo>
    <enable_graphics_support>1</enable_graphics_support>
    <enable_vm_savestate_usage>1</enable_vm_savestate_usage>
    <disable_automatic_checkpoints>1</disable_automatic_checkpoints>
    <job_duration>86400</job_duration>
    <fraction_done_filename>progress_file</fraction_done_filename>
    <heartbeat_filename>heartbeat</heartbeat_filename>
    <minimum_heartbeat_interval>1200</minimum_heartbeat_interval>
    <pf_guest_port>80</pf_guest_port>
    <pf_host_port>8080</pf_host_port>
    <minimum_checkpoint_interval>900</minimum_checkpoint_interval>
    <copy_to_shared>input_a</copy_to_shared>
    <copy_to_shared>input &amp; b</copy_to_shared>
    <copy_to_shared>input_c</copy_to_shared>
    <trickle_trigger_file>trickle_1</trickle_trigger_file>
    <trickle_trigger_file>trickle_2</trickle_trigger_file>
    <intermediate_upload_file>result_part1</intermediate_upload_file>
    <intermediate_upload_file>result_part2</intermediate_upload_file>
    <completion_trigger_file>completion</completion_trigger_file>
    <temporary_exit_trigger_file>temp_exit</temporary_exit_trigger_file>
    <port_forward>
        <host_port>800</host_port>
        <guest_port>80</guest_port>
        <nports>3</nports>
    </port_forward>
    <port_forward>
        <is_remote>1</is_remote>
        <host_port>2222</host_port>
        <guest_port>22</guest_port>
    </port_forward>
</vbox_job>
)";

TEST_F(JobTest, FullJobFileFillsEveryField) {
    VBOX_JOB j;
    ASSERT_EQ(parse(FULL_JOB, j), 0);
    // The XML declaration and the comment before the root must be skipped without a message.
    EXPECT_EQ(log_, std::vector<std::string>{});
    EXPECT_EQ(j.os_name, "Linux26_64");
    EXPECT_EQ(j.vm_disk_controller_type, "sata");
    EXPECT_EQ(j.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(j.memory_size_mb, 2048.5);
    // This includes enable_network, written as <enable_network/>: a flag element without a value
    // counts as on.
    for (bool b : flags(j)) EXPECT_TRUE(b);
    EXPECT_EQ(j.job_duration, 86400);
    EXPECT_EQ(j.fraction_done_filename, "progress_file");
    EXPECT_EQ(j.heartbeat_filename, "heartbeat");
    EXPECT_EQ(j.minimum_heartbeat_interval, 1200);
    EXPECT_EQ(j.pf_guest_port, 80);
    EXPECT_EQ(j.pf_host_port, 8080);
    EXPECT_EQ(j.minimum_checkpoint_interval, 900);
    EXPECT_EQ(j.copy_to_shared, (std::vector<std::string>{"input_a", "input & b", "input_c"}));
    EXPECT_EQ(j.trickle_trigger_files, (std::vector<std::string>{"trickle_1", "trickle_2"}));
    ASSERT_EQ(j.intermediate_uploads.size(), 2u);
    EXPECT_EQ(j.intermediate_uploads[0].file, "result_part1");
    EXPECT_EQ(j.intermediate_uploads[1].file, "result_part2");
    // An upload entry starts with both marks off; the job file supplies just the name.
    for (const auto& u : j.intermediate_uploads) {
        EXPECT_FALSE(u.reported);
        EXPECT_FALSE(u.ignore);
    }
    EXPECT_EQ(j.completion_trigger_file, "completion");
    EXPECT_EQ(j.temporary_exit_trigger_file, "temp_exit");
    // A range is stored as single rules. Host port 800, guest port 80 and nports 3 become 800 to
    // 80, 801 to 81 and 802 to 82, each with nports back at 0. The separate pf_guest_port and
    // pf_host_port values do not turn into a rule at this stage, so no 8080 to 80 appears in the
    // list.
    EXPECT_EQ(rules(j), (std::vector<Rule>{
                            {800, 80, false, 0}, {801, 81, false, 0}, {802, 82, false, 0},
                            {2222, 22, true, 0}}));

    // Clearing a job whose fields are all filled shows that each one is reset. On a fresh object
    // the same check would prove nothing.
    j.clear();
    expect_defaults(j);
}

TEST_F(JobTest, EmptyBodyGivesDefaults) {
    VBOX_JOB j;
    ASSERT_EQ(parse("<vbox_job></vbox_job>", j), 0);
    EXPECT_TRUE(log_.empty());
    expect_defaults(j);
}

TEST_F(JobTest, ParseStoresOverCurrentValuesAndAppendsToLists) {
    VBOX_JOB j;
    // parse() does not reset the object first. A key absent from the file keeps its old value, and
    // list entries go behind the ones already there, so code that reuses an object for another
    // file has to call clear() or its lists will grow.
    j.os_name = "kept";
    j.copy_to_shared = {"earlier"};
    ASSERT_EQ(parse("<vbox_job><job_duration>1</job_duration><job_duration>2</job_duration>"
                    "<copy_to_shared>later</copy_to_shared></vbox_job>",
                    j),
              0);
    EXPECT_EQ(j.os_name, "kept");
    EXPECT_EQ(j.job_duration, 2);  // a repeated scalar keeps its last value
    EXPECT_EQ(j.copy_to_shared, (std::vector<std::string>{"earlier", "later"}));
}

TEST_F(JobTest, BadFilesGiveTheirResults) {
    struct Case {
        const char* name;
        // A std::string instead of a char pointer, because one case has a NUL byte in the middle
        // and a C string would end there.
        std::string text;
        int result;
        // Compared as a whole, so both the wording and the order of the messages count.
        std::vector<std::string> log;
        const char* os_name;  // what was read before the damage
    };
    const std::vector<Case> cases = {
        {"empty", "", ERR_XML_SYNTAX, {"VBOX_JOB::parse(): the job file is empty"}, ""},
        {"blank", "  \n\n", ERR_XML_SYNTAX, {"VBOX_JOB::parse(): the job file is empty"}, ""},
        {"not XML", "\nos_name=Linux\nmemory=2048\n", ERR_XML_SYNTAX,
         {"VBOX_JOB::parse(): the job file is not XML: line 2 does not begin with '<'"}, ""},
        {"binary", "\x01\x02\xff\xfe<\x80>", ERR_XML_SYNTAX,
         {"VBOX_JOB::parse(): the job file is not XML: line 1 does not begin with '<'"}, ""},
        {"other root", "<job><os_name>Linux</os_name></job>", ERR_XML_SYNTAX, {no_root(1)}, ""},
        {"only the start tag", "<vbox_job>", ERR_XML_SYNTAX, {ends_inside(1, "vbox_job")}, ""},
        {"cut short in a value", "<vbox_job>\n<os_name>Linux</os_name>\n<job_duration>36",
         ERR_XML_SYNTAX, {unexpected("job_duration"), ends_inside(3, "job_duration")}, "Linux"},
        {"cut short in a tag", "<vbox_job><os_name>Linux</os_name></vbox_j", ERR_XML_SYNTAX,
         {ends_inside(1, "vbox_job")}, "Linux"},
        {"cut short in a port forward",
         "<vbox_job><os_name>Linux</os_name><port_forward><host_port>1", ERR_XML_SYNTAX,
         {"VBOX_PORT_FORWARD::parse(): unexpected text host_port", ends_inside(1, "host_port")},
         "Linux"},
        {"a NUL byte", std::string("<vbox_job><os_name>Linux</os_name>") + '\0' + "</vbox_job>",
         ERR_XML_SYNTAX,
         {"VBOX_JOB::parse(): the job file stops at line 1 inside <vbox_job>: a NUL byte"},
         "Linux"},
        {"unknown keys and stray text",
         "<vbox_job>stray<colour>blue</colour><os_name>Linux</os_name><shiny/>"
         "<nested><a>1</a></nested><></></vbox_job>",
         0,
         {unexpected("stray"), finding(1, "stray text 'stray'"), unexpected("colour"),
          unexpected("blue"), unexpected("/colour"), finding(1, "unknown element <colour>"),
          unexpected("shiny/"), finding(1, "unknown element <shiny>"), unexpected("nested"),
          unexpected("a"), unexpected("1"), unexpected("/a"), unexpected("/nested"),
          finding(1, "unknown element <nested>"), unexpected(""), finding(1, "an empty tag <>"),
          unexpected("/"), finding(1, "an empty tag </>")},
         "Linux"},
        {"a number that does not parse",
         "<vbox_job><memory_size_mb>lots</memory_size_mb><os_name>Linux</os_name></vbox_job>", 0,
         {"VBOX_JOB::parse(): <memory_size_mb> value 'lots' is not a number; ignored"}, "Linux"},
        {"a word where a flag goes",
         "<vbox_job><enable_network>true</enable_network><os_name>Linux</os_name></vbox_job>", 0,
         {"VBOX_JOB::parse(): <enable_network> value 'true' is not a number (0 or 1); ignored"},
         "Linux"},
        {"an element where a value goes",
         "<vbox_job><os_name><a>x</a></os_name><memory_size_mb>1</memory_size_mb></vbox_job>", 0,
         {unexpected("os_name"),
          finding(1, "<os_name> holds an element where its value belongs; ignored"),
          unexpected("x"), unexpected("/a"), unexpected("/os_name")},
         ""},
        // The misspelt element's raw lines, then what the checker says of it.
        {"a misspelt element",
         "<vbox_job>\n<os_name>Linux</os_name>\n<hearbeat_filename>beat</hearbeat_filename>\n"
         "</vbox_job>",
         0,
         {unexpected("hearbeat_filename"), unexpected("beat"), unexpected("/hearbeat_filename"),
          finding(3, "unknown element <hearbeat_filename>; did you mean <heartbeat_filename>?")},
         "Linux"},
        {"cut short in an unknown element", "<vbox_job><os_name>Linux</os_name><colour>bl",
         ERR_XML_SYNTAX,
         {unexpected("colour"), finding(1, "unknown element <colour>"),
          ends_inside(1, "vbox_job")},
         "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_JOB j;
        EXPECT_EQ(parse(c.text, j), c.result);
        EXPECT_EQ(log_, c.log);
        // Also checked for failed parses: a key read before the damage stays in the object, so a
        // nonzero result does not mean that the job is untouched.
        EXPECT_EQ(j.os_name, c.os_name);
        // strcmp() gives nonzero when the names differ, so the check is skipped for the single
        // case whose file sets the memory size, to 1. The value 'lots' is ignored and must leave 0
        // behind.
        if (strcmp(c.name, "an element where a value goes")) {
            EXPECT_EQ(j.memory_size_mb, 0);
        }
        // The value 'true' is refused as a flag because flags are read as numbers, so the field
        // has to stay at its default.
        EXPECT_FALSE(j.enable_network);
    }
}

TEST_F(JobTest, MissingJobFileIsFopenErrorWithMessage) {
    VBOX_JOB j;
    // No file is put in the slot before this call. The result differs from the one for an empty
    // file, which is ERR_XML_SYNTAX, so a caller can tell the two apart.
    EXPECT_EQ(parse_existing(j), ERR_FOPEN);
    EXPECT_EQ(log_, std::vector<std::string>{"VBOX_JOB::parse(): can't open job file vbox_job.xml"});
    expect_defaults(j);
}

TEST_F(JobTest, JobFileIsFoundThroughItsLogicalName) {
    fs::create_directories("projects/example");
    put("projects/example/job_1.xml", "<vbox_job><os_name>Debian_64</os_name></vbox_job>");
    // The slot's file may hold a link instead of the job itself. The blanks around the path must
    // be trimmed, or the open would fail.
    put("vbox_job.xml", "<soft_link>  projects/example/job_1.xml  </soft_link>\n");
    VBOX_JOB j;
    EXPECT_EQ(parse_existing(j), 0);
    EXPECT_EQ(j.os_name, "Debian_64");

    // A link to a file that is not there names the resolved path.
    put("vbox_job.xml", "<soft_link>projects/example/gone.xml</soft_link>\n");
    VBOX_JOB k;
    EXPECT_EQ(parse_existing(k), ERR_FOPEN);
    EXPECT_EQ(log_, std::vector<std::string>{
                        "VBOX_JOB::parse(): can't open job file projects/example/gone.xml"});
}

TEST_F(JobTest, PortForwardVariants) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<Rule> rules;
        std::vector<std::string> log;
    };
    // The children may come in any order, and nports 1 gives the same single rule as no nports at
    // all. For the remote range, 2222 and 22 with nports 2 give 2222 to 22 and 2223 to 23. A
    // missing port is logged, but the rule is still stored with 0 in that place and the parse
    // succeeds, so code that uses the rules can meet a port of 0.
    const std::vector<Case> cases = {
        {"single rule", "<host_port>8080</host_port><guest_port>80</guest_port>",
         {{8080, 80, false, 0}}, {}},
        {"range of one", "<host_port>8080</host_port><guest_port>80</guest_port><nports>1</nports>",
         {{8080, 80, false, 0}}, {}},
        {"remote range",
         "<is_remote>1</is_remote><nports>2</nports><guest_port>22</guest_port>"
         "<host_port>2222</host_port>",
         {{2222, 22, true, 0}, {2223, 23, true, 0}}, {}},
        {"no host port", "<guest_port>80</guest_port>", {{0, 80, false, 0}},
         {"VBOX_PORT_FORWARD::parse(): unspecified host port"}},
        {"no guest port", "<host_port>8080</host_port>", {{8080, 0, false, 0}},
         {"VBOX_PORT_FORWARD::parse(): unspecified guest port"}},
        {"unknown child",
         "<host_port>8080</host_port><colour>red</colour><guest_port>80</guest_port>",
         {{8080, 80, false, 0}},
         {"VBOX_PORT_FORWARD::parse(): unexpected text colour",
          "VBOX_PORT_FORWARD::parse(): unexpected text red",
          "VBOX_PORT_FORWARD::parse(): unexpected text /colour",
          finding(1, "unknown element <colour>")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_JOB j;
        // The <os_name> after the port forward shows that reading carries on in <vbox_job> at the
        // right place once the inner element is done, even when it held an unknown child.
        ASSERT_EQ(parse(std::string("<vbox_job><port_forward>") + c.body +
                            "</port_forward><os_name>after</os_name></vbox_job>",
                        j),
                  0);
        EXPECT_EQ(rules(j), c.rules);
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(j.os_name, "after");
    }
}

// Values the job cannot run with: an "ERROR:" line naming the element and the
// value, nothing stored, and the parse fails as a damaged file does.
TEST_F(JobTest, ImpossibleValuesAreRefusedByName) {
    // The error is the beginning of the expected message, without the "ERROR: " that the log puts
    // in front. Several entries stop before the allowed range, which the full message goes on to
    // give.
    struct Case {
        const char* body;
        const char* error;
    };
    // A range is judged by its last port: 65000 with nports 1000 would end at 65999, past 65535.
    // In the case with 2147483000 the host port is refused by itself, and the message names it and
    // not the count; adding the two numbers would not fit in an int. NaN needs care as well, since
    // it compares false with both limits, and must still be refused. File names may not contain a
    // slash or be "." or "..", whether they are single values or list entries.
    const Case cases[] = {
        {"<memory_size_mb>99999999999999999999</memory_size_mb>",
         "<memory_size_mb> value '99999999999999999999' is out of range (0 to 4194304)"},
        {"<memory_size_mb>1e300</memory_size_mb>", "<memory_size_mb> value '1e300' is out of range"},
        {"<memory_size_mb>-512</memory_size_mb>", "<memory_size_mb> value '-512' is out of range"},
        {"<memory_size_mb>nan</memory_size_mb>", "<memory_size_mb> value 'nan' is out of range"},
        {"<job_duration>inf</job_duration>", "<job_duration> value 'inf' is not a finite number"},
        {"<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>",
         "<minimum_checkpoint_interval> value '-1' is out of range (0 to 2147483647)"},
        {"<minimum_heartbeat_interval>1e12</minimum_heartbeat_interval>",
         "<minimum_heartbeat_interval> value '1e12' is out of range"},
        {"<pf_guest_port>99999999999</pf_guest_port>",
         "<pf_guest_port> value '99999999999' is out of range (0 to 65535)"},
        {"<pf_host_port>80.5</pf_host_port>", "<pf_host_port> value '80.5' is not a whole number"},
        {"<port_forward><host_port>-1</host_port><guest_port>80</guest_port></port_forward>",
         "<host_port> value '-1' is out of range (0 to 65535)"},
        {"<port_forward><host_port>80</host_port><guest_port>80</guest_port><nports>-2</nports>"
         "</port_forward>",
         "<nports> value '-2' is out of range"},
        {"<port_forward><host_port>65000</host_port><guest_port>80</guest_port>"
         "<nports>1000</nports></port_forward>",
         "<nports> value '1000' goes past port 65535"},
        {"<port_forward><host_port>2147483000</host_port><guest_port>1</guest_port>"
         "<nports>2147483647</nports></port_forward>",
         "<host_port> value '2147483000' is out of range"},
        {"<heartbeat_filename>../heartbeat</heartbeat_filename>",
         "<heartbeat_filename> value '../heartbeat' is not a plain file name"},
        {"<fraction_done_filename>/</fraction_done_filename>",
         "<fraction_done_filename> value '/' is not a plain file name"},
        {"<completion_trigger_file>a/b</completion_trigger_file>",
         "<completion_trigger_file> value 'a/b' is not a plain file name"},
        {"<temporary_exit_trigger_file>..</temporary_exit_trigger_file>",
         "<temporary_exit_trigger_file> value '..' is not a plain file name"},
        {"<trickle_trigger_file>../../outside/victim</trickle_trigger_file>",
         "<trickle_trigger_file> value '../../outside/victim' is not a plain file name"},
        {"<intermediate_upload_file>/etc/shadow</intermediate_upload_file>",
         "<intermediate_upload_file> value '/etc/shadow' is not a plain file name"},
        {"<copy_to_shared>.</copy_to_shared>", "<copy_to_shared> value '.' is not a plain file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        VBOX_JOB j;
        EXPECT_EQ(parse(std::string("<vbox_job>\n") + c.body + "\n<os_name>after</os_name></vbox_job>", j),
                  ERR_XML_SYNTAX);
        // Stops the test here if there is no message, since the next check reads log_[0].
        ASSERT_FALSE(log_.empty());
        // Searching backwards from position 0 can match nowhere but at the start, so this is a
        // test for a prefix.
        EXPECT_EQ(log_[0].rfind(std::string("ERROR: ") + c.error, 0), 0u) << log_[0];
        // The rest of the file is still read, so every refusal is seen at once.
        EXPECT_EQ(j.os_name, "after");
        EXPECT_EQ(j.memory_size_mb, 0);
        EXPECT_EQ(j.pf_guest_port, 0);
        EXPECT_EQ(j.pf_host_port, 0);
        // One bad child drops the whole port forward: with host port -1 and the valid guest port
        // 80, no rule is stored.
        EXPECT_TRUE(j.port_forwards.empty());
        EXPECT_EQ(j.heartbeat_filename, "");
        EXPECT_EQ(j.completion_trigger_file, "");
        EXPECT_TRUE(j.trickle_trigger_files.empty());
        EXPECT_TRUE(j.intermediate_uploads.empty());
        EXPECT_TRUE(j.copy_to_shared.empty());

        // The same finding, with its line, for "--check-job".
        JOB_REPORT report;
        VBOX_JOB k;
        // Reads the same file that parse() was given above, this time into a report, and must fail
        // with the same code.
        EXPECT_EQ(k.parse_file("vbox_job.xml", report, false), ERR_XML_SYNTAX);
        ASSERT_FALSE(report.issues.empty());
        EXPECT_EQ(report.issues[0].kind, JOB_ISSUE::Kind::REFUSED);
        EXPECT_EQ(report.issues[0].line, 2);
        // The report's text carries no "ERROR: " prefix; its kind, REFUSED, says that instead.
        EXPECT_EQ(report.issues[0].text.rfind(c.error, 0), 0u) << report.issues[0].text;
    }
}

TEST_F(JobTest, AnEmptyNameIsTheDefaultNoFile) {
    VBOX_JOB j;
    // Both ways of writing an empty element are used, <a/> and <a></a>. For the lists, an empty
    // name must add no entry at all, not an entry holding an empty string.
    ASSERT_EQ(parse("<vbox_job><heartbeat_filename/><completion_trigger_file></completion_trigger_file>"
                    "<trickle_trigger_file/><intermediate_upload_file></intermediate_upload_file>"
                    "<copy_to_shared/><os_name>after</os_name></vbox_job>",
                    j),
              0);
    EXPECT_EQ(j.heartbeat_filename, "");
    EXPECT_EQ(j.completion_trigger_file, "");
    EXPECT_TRUE(j.trickle_trigger_files.empty());
    EXPECT_TRUE(j.intermediate_uploads.empty());
    EXPECT_TRUE(j.copy_to_shared.empty());
    EXPECT_EQ(j.os_name, "after");

    JOB_REPORT report;
    VBOX_JOB k;
    EXPECT_EQ(k.parse_file("vbox_job.xml", report, false), 0);
    // One issue for each of the five empty elements. Their kind is CONFLICT, which, unlike
    // REFUSED, leaves the result at 0.
    ASSERT_EQ(report.issues.size(), 5u);
    for (const auto& issue : report.issues) {
        EXPECT_EQ(issue.kind, JOB_ISSUE::Kind::CONFLICT);
        EXPECT_NE(issue.text.find("is empty: it names no file"), std::string::npos) << issue.text;
    }
}

TEST_F(JobTest, BoundaryValuesAreAccepted) {
    VBOX_JOB j;
    // Each value sits right at the edge of what is accepted. 4194304 is the top of the memory
    // range and is itself allowed. A duration of -1 passes, although the intervals refuse it. Host
    // port 65534 with nports 2 ends exactly at 65535. The name "..hidden" starts with dots but is
    // neither "." nor ".." and has no slash.
    ASSERT_EQ(parse("<vbox_job><memory_size_mb>4194304</memory_size_mb><job_duration>-1</job_duration>"
                    "<pf_guest_port>0x50</pf_guest_port><pf_host_port>010</pf_host_port><port_forward><host_port>65534</host_port>"
                    "<guest_port>1</guest_port><nports>2</nports></port_forward>"
                    "<heartbeat_filename>..hidden</heartbeat_filename></vbox_job>",
                    j),
              0);
    EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
    EXPECT_EQ(j.memory_size_mb, 4194304);
    EXPECT_EQ(j.job_duration, -1);
    // The prefix 0x selects base 16, so 0x50 is 5 times 16, or 80.
    EXPECT_EQ(j.pf_guest_port, 80);
    EXPECT_EQ(j.pf_host_port, 8);  // octal, as the int reader has it
    EXPECT_EQ(rules(j), (std::vector<Rule>{{65534, 1, false, 0}, {65535, 2, false, 0}}));
    EXPECT_EQ(j.heartbeat_filename, "..hidden");
}

// Needs no slot directory, so it is a plain TEST without the fixture.
TEST(JobNames, NearestKnownElement) {
    EXPECT_EQ(nearest_job_element("enable_netwrok"), "enable_network");
    EXPECT_EQ(nearest_job_element("memory_size"), "memory_size_mb");
    // host_port is a child of <port_forward>, so the known names include those of nested elements.
    EXPECT_EQ(nearest_job_element("hostport"), "host_port");
    // An empty result means that no name is close enough. The warning for <colour> then ends after
    // the element, without the "did you mean" that <hearbeat_filename> gets.
    EXPECT_EQ(nearest_job_element("colour"), "");
}

}  // namespace
