// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "init_data.h"
#include "lib/record_samples.h"

namespace {

// Return code of a parse together with what it printed on stderr, since some problems are reported
// without failing the parse.
struct Result {
    int rc;
    std::string err;
};

// Parses text as if it were a file. The record is passed in by the caller and not created here, so
// tests can see what a parse clears, keeps or leaves behind after an error.
Result parse_text(const std::string& text, APP_INIT_DATA& aid) {
    std::string buf = text;
    // fmemopen may refuse a size of zero, so empty input is read from /dev/null, which is at its
    // end at once. The buffer is a private copy that must outlive the stream.
    FILE* f = buf.empty() ? fopen("/dev/null", "r") : fmemopen(buf.data(), buf.size(), "r");
    testing::internal::CaptureStderr();
    int rc = parse_init_data_file(f, aid);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    return {rc, err};
}

std::string write_text(const APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    EXPECT_EQ(write_init_data_file(f, aid), 0);
    // Buffer and size of open_memstream are only up to date after a flush or close, so the stream
    // has to be closed before the string is built.
    fclose(f);
    std::string out(buf, size);
    // The stream allocated the buffer with malloc and leaves it to the caller to free.
    free(buf);
    return out;
}

// A sample with a value for nearly every element, mostly different from the defaults, so that a
// member that is not read is noticed. The user and team names are escaped twice: "A&amp;lt;B"
// becomes "A&lt;B" and then "A<B".
const char* kFull = R"(<?xml version="1.0"?>
<app_init_data>
<major_version>7</major_version>
<minor_version>2</minor_version>
<release>42</release>
<app_version>105</app_version>
<app_name>vmherd_app</app_name>
<symstore>http://sym/</symstore>
<acct_mgr_url></acct_mgr_url>
<project_preferences>
<color>blue</color>
  <deep><x>1</x></deep>
</project_preferences>
<userid>11</userid>
<teamid>22</teamid>
<hostid>33</hostid>
<user_name>Tom &amp;amp; Jerry</user_name>
<team_name>A&amp;lt;B</team_name>
<project_dir>/var/lib/client/projects/example.org</project_dir>
<orvex_dir>/var/lib/client</orvex_dir>
<wu_name>wu_1</wu_name>
<result_name>wu_1_0</result_name>
<authenticator>secret</authenticator>
<slot>3</slot>
<client_pid>4242</client_pid>
<user_total_credit>1000.5</user_total_credit>
<user_expavg_credit>10.25</user_expavg_credit>
<host_total_credit>500</host_total_credit>
<host_expavg_credit>5</host_expavg_credit>
<resource_share_fraction>0.25</resource_share_fraction>
<host_info>
<p_ncpus>4</p_ncpus><os_name>Linux</os_name>
<coprocs><coproc_ati><count>1</count><CALVersion>1.4.3</CALVersion></coproc_ati></coprocs>
</host_info>
<proxy_info><use_http_proxy/><http_server_name>proxy</http_server_name>
<http_server_port>3128</http_server_port></proxy_info>
<global_preferences><cpu_usage_limit>60</cpu_usage_limit>
<max_bytes_sec_up>2048</max_bytes_sec_up></global_preferences>
<starting_elapsed_time>120.5</starting_elapsed_time>
<using_sandbox>1</using_sandbox>
<vm_extensions_disabled/>
<rsc_fpops_est>1e13</rsc_fpops_est>
<rsc_fpops_bound>1e14</rsc_fpops_bound>
<rsc_memory_bound>2147483648</rsc_memory_bound>
<rsc_disk_bound>1e10</rsc_disk_bound>
<computation_deadline>1800000000</computation_deadline>
<fraction_done_start>0.2</fraction_done_start>
<fraction_done_end>0.8</fraction_done_end>
<gpu_type>NVIDIA</gpu_type>
<gpu_device_num>1</gpu_device_num>
<gpu_opencl_dev_index>0</gpu_opencl_dev_index>
<gpu_usage>0.5</gpu_usage>
<ncpus>2</ncpus>
<vbox_window>1</vbox_window>
<app_file>vbox_job.xml</app_file>
<checkpoint_period>900</checkpoint_period>
<shm_key>-1</shm_key>
<wu_cpu_time>33.5</wu_cpu_time>
</app_init_data>
)";

}  // namespace

TEST(InitData, ClearedRecord) {
    APP_INIT_DATA aid;
    EXPECT_EQ(aid.project_preferences, nullptr);
    // Device 0 is a real device, so "none" has to be -1 and not zero.
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    // Zero here, but 1 after parsing a file that lacks the element; EmptyElementGivesDefaults
    // shows the other value.
    EXPECT_EQ(aid.fraction_done_end, 0);
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
}

TEST(InitData, EmptyElementGivesDefaults) {
    APP_INIT_DATA aid;
    // A leftover value that the parse must wipe, as the text has no slot element.
    aid.slot = 9;
    auto r = parse_text("<app_init_data></app_init_data>", aid);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.fraction_done_start, 0);
    // A task without a given range covers the whole of 0 to 1, so the parse supplies 1 where a
    // cleared record has 0.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitData, FullFile) {
    APP_INIT_DATA aid;
    auto r = parse_text(kFull, aid);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.release, 42);
    EXPECT_STREQ(aid.app_name, "vmherd_app");
    ASSERT_NE(aid.project_preferences, nullptr);
    // The preferences are kept as raw text with their tags and nested elements, not decoded. The
    // start tag gets a newline of its own in addition to the one in the sample, hence the empty
    // line after it.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<color>blue</color>\n  <deep><x>1</x></deep>\n"
                 "</project_preferences>\n");
    EXPECT_STREQ(aid.user_name, "Tom & Jerry");
    EXPECT_STREQ(aid.team_name, "A<B");
    EXPECT_STREQ(aid.project_dir, "/var/lib/client/projects/example.org");
    EXPECT_STREQ(aid.result_name, "wu_1_0");
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 4242);
    EXPECT_EQ(aid.resource_share_fraction, 0.25);
    EXPECT_EQ(aid.host_info.p_ncpus, 4);
    // The version text "1.4.3" is packed into one number: 1 * 10000000 + 4 * 10000 + 3 = 10040003.
    EXPECT_EQ(aid.host_info.coprocs.ati_record.version_num, 10040003);
    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 60);
    EXPECT_EQ(aid.global_prefs.max_bytes_sec_up, 2048);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    // 2 to the power 31 does not fit a signed 32-bit int, so the value must not pass through one.
    EXPECT_EQ(aid.rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(aid.fraction_done_start, 0.2);
    EXPECT_EQ(aid.fraction_done_end, 0.8);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_TRUE(aid.vbox_window);
    // The sample does contain an app_file element; the parser skips it and leaves the list alone.
    EXPECT_TRUE(aid.app_files.empty());
    EXPECT_EQ(aid.checkpoint_period, 900);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.wu_cpu_time, 33.5);
}

TEST(InitData, BadInput) {
    // The message is compared with the end of the stderr text only. A null message means that the
    // wording is not checked for that case.
    struct Case {
        const char* text;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
        {"garbage", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
        {"<other/>", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
        {"<app_init_data><slot>4</slot>", ERR_XML_SYNTAX, ": parse_init_data_file: no end tag\n"},
        {"<app_init_data><slot>4</slot><result_name>r", ERR_XML_SYNTAX,
         ": parse_init_data_file: no end tag\n"},
        {"<app_init_data><slot>4</slot><project_preferences><a/>", ERR_XML_SYNTAX, nullptr},
        {"<app_init_data><slot>4</slot><global_preferences><cpu_usage_limit>", ERR_XML_SYNTAX,
         nullptr},
        {"<app_init_data><slot>4</slot><global_preferences><day_prefs><day_of_week>9"
         "</day_of_week></day_prefs></global_preferences></app_init_data>",
         ERR_XML_SYNTAX, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        APP_INIT_DATA aid;
        auto r = parse_text(c.text, aid);
        EXPECT_EQ(r.rc, c.rc);
        if (c.message) {
            // Needed before the substr below, whose start would wrap around if the output were
            // shorter than the message.
            ASSERT_GE(r.err.size(), strlen(c.message));
            EXPECT_EQ(r.err.substr(r.err.size() - strlen(c.message)), c.message);
        }
        // Picks the cases that open app_init_data and have a slot before the fault. Empty text and
        // "garbage" fail the first test, "<other/>" the second.
        if (c.text[0] == '<' && strcmp(c.text, "<other/>")) {
            // An error does not roll the record back, so callers have to go by the return code and
            // not by the members.
            EXPECT_EQ(aid.slot, 4);  // read before the failure, kept
        }
    }
}

TEST(InitData, StrayTextIsReportedAndSkipped) {
    APP_INIT_DATA aid;
    auto r = parse_text("<app_init_data>stray<slot>2</slot></app_init_data>", aid);
    // Text between elements is only worth a message: the parse succeeds and goes on to read the
    // slot.
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.err.find(": unexpected text in init_data.xml: stray\n"), std::string::npos);
    EXPECT_EQ(aid.slot, 2);
}

TEST(InitData, UnknownNestedElementSkippedSilently) {
    APP_INIT_DATA aid;
    auto r = parse_text(
        "<app_init_data><mystery><slot>7</slot><inner><x/></inner></mystery>"
        "<app_file>f</app_file><slot>1</slot></app_init_data>",
        aid);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // The slot of 7 lies inside the unknown element and must not be taken for the record's own, so
    // the parser has to skip the whole nested element up to its matching end tag.
    EXPECT_EQ(aid.slot, 1);
    EXPECT_TRUE(aid.app_files.empty());
}

TEST(InitData, OverlongTextIsCut) {
    APP_INIT_DATA aid;
    std::string dir(2000, 'd');
    std::string gpu(100, 'g');
    auto r = parse_text("<app_init_data><orvex_dir>" + dir + "</orvex_dir><gpu_type>" + gpu +
                            "</gpu_type></app_init_data>",
                        aid);
    ASSERT_EQ(r.rc, 0);
    // 1023 characters plus the terminator fill 1024 bytes; the GPU type is cut in the same way to
    // 63 plus one. The parse still returns 0.
    EXPECT_EQ(std::string(aid.orvex_dir), dir.substr(0, 1023));
    EXPECT_EQ(std::string(aid.gpu_type), gpu.substr(0, 63));
}

TEST(InitData, ReparseReleasesPreferencesAndKeepsAppFiles) {
    APP_INIT_DATA aid;
    // Set by the caller, not by a parse, and expected to survive both parses below.
    aid.app_files = {"a", "b"};
    ASSERT_EQ(parse_text("<app_init_data><project_preferences><p>1</p>\n"
                         "</project_preferences>\n</app_init_data>",
                         aid)
                  .rc,
              0);
    ASSERT_NE(aid.project_preferences, nullptr);
    ASSERT_EQ(parse_text("<app_init_data></app_init_data>", aid).rc, 0);
    // The second text has no preferences, so those of the first parse must be released and the
    // pointer reset, not left dangling.
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.app_files.size(), 2u);
}

TEST(InitData, CopyDuplicatesPreferences) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text(kFull, a).rc, 0);
    a.app_files = {"x"};
    APP_INIT_DATA b;
    // The target is already constructed, so this tests assignment; the copy constructor follows
    // further down with c.
    b = a;
    ASSERT_NE(b.project_preferences, nullptr);
    // Each record owns its preferences text. If the copy shared the pointer, both would release
    // the same memory.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.app_files, a.app_files);
    EXPECT_EQ(write_text(b), write_text(a));
    APP_INIT_DATA& self = b;
    // Assigning a record to itself must not release the text before copying it.
    b = self;
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    APP_INIT_DATA c(a);
    EXPECT_EQ(write_text(c), write_text(a));
    APP_INIT_DATA empty;
    // The source has no preferences, so c has to drop the text it got from a and end up with null.
    c = empty;
    EXPECT_EQ(c.project_preferences, nullptr);
}

TEST(InitData, WriteReadsBackIdentically) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text(kFull, a).rc, 0);
    // Holds bare markup characters and also an entity that is part of the name. The reader decodes
    // twice, so the writer has to escape enough for "&amp;" to come back as those five characters
    // and not as "&".
    strcpy(a.user_name, "R&D <team> &amp; co");
    std::string first = write_text(a);

    APP_INIT_DATA b;
    auto r = parse_text(first, b);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Comparing the two texts covers everything that the writer emits, also members not named in
    // this test.
    EXPECT_EQ(write_text(b), first);
    // The diagnostics read these line by line.
    for (const char* line : {"\n<use_http_proxy/>\n", "\n<http_server_name>proxy</http_server_name>\n",
                             "\n<http_server_port>3128</http_server_port>\n",
                             "\n<symstore>http://sym/</symstore>\n",
                             "\n<orvex_dir>/var/lib/client</orvex_dir>\n"}) {
        // Each of these elements must stand alone on its line. A writer that joined lines would
        // still satisfy the XML parser, but the diagnostics would miss the values.
        EXPECT_NE(first.find(line), std::string::npos) << line;
    }
    EXPECT_STREQ(b.user_name, "R&D <team> &amp; co");
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.shm_key, -1);
    EXPECT_EQ(b.checkpoint_period, 900);
    EXPECT_EQ(b.fraction_done_end, 0.8);
    EXPECT_EQ(b.host_info.coprocs.n_entries, 2);
    EXPECT_EQ(b.proxy_info.http_server_port, 3128);
    EXPECT_EQ(b.global_prefs.cpu_usage_limit, 60);
}

TEST(InitData, WriteOfFreshRecordReadsBack) {
    APP_INIT_DATA a;
    a.app_files = {"vbox_job.xml"};
    std::string text = write_text(a);
    // The writer emits the list although the parser ignores the element, so the list does not make
    // the round trip.
    EXPECT_NE(text.find("<app_file>vbox_job.xml</app_file>"), std::string::npos);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(text, b).rc, 0);
    EXPECT_EQ(b.gpu_device_num, -1);
    // The writer puts the zero into the file explicitly; if it left it out, the parse would fill
    // in 1.
    EXPECT_EQ(b.fraction_done_end, 0);
    EXPECT_EQ(b.global_prefs.cpu_usage_limit, 100);
    // Restored by hand because the parse does not read app_file; without this the two texts would
    // differ.
    b.app_files = a.app_files;
    EXPECT_EQ(write_text(b), text);
}

TEST(InitData, WriteFailureIsReported) {
    // Writes to /dev/full fail for lack of space. With stdio buffering the error may appear only
    // at a flush, so the writer must not report success merely because each print was accepted.
    FILE* f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA a;
    EXPECT_EQ(write_init_data_file(f, a), ERR_FWRITE);
    fclose(f);
}

namespace {

// Adapter that tells the shared member check how to handle this record: which members to try and
// how to write, parse and clear.
struct InitDataRecord {
    using Record = APP_INIT_DATA;
    // A new plain member has to be added here to be covered by the check. Nested records are
    // represented by one member each, and the preferences text and the list of app files have
    // tests of their own above.
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, major_version),
                SAMPLE(Record, minor_version),
                SAMPLE(Record, release),
                SAMPLE(Record, app_version),
                SAMPLE(Record, app_name),
                SAMPLE(Record, symstore),
                SAMPLE(Record, acct_mgr_url),
                SAMPLE(Record, userid),
                SAMPLE(Record, teamid),
                SAMPLE(Record, hostid),
                SAMPLE(Record, user_name),
                SAMPLE(Record, team_name),
                SAMPLE(Record, project_dir),
                SAMPLE(Record, orvex_dir),
                SAMPLE(Record, wu_name),
                SAMPLE(Record, result_name),
                SAMPLE(Record, authenticator),
                SAMPLE(Record, slot),
                SAMPLE(Record, client_pid),
                SAMPLE(Record, user_total_credit),
                SAMPLE(Record, user_expavg_credit),
                SAMPLE(Record, host_total_credit),
                SAMPLE(Record, host_expavg_credit),
                SAMPLE(Record, resource_share_fraction),
                SAMPLE(Record, host_info.p_ncpus),
                SAMPLE(Record, proxy_info.http_server_port),
                SAMPLE(Record, global_prefs.cpu_usage_limit),
                SAMPLE(Record, starting_elapsed_time),
                SAMPLE(Record, using_sandbox),
                SAMPLE(Record, vm_extensions_disabled),
                SAMPLE(Record, rsc_fpops_est),
                SAMPLE(Record, rsc_fpops_bound),
                SAMPLE(Record, rsc_memory_bound),
                SAMPLE(Record, rsc_disk_bound),
                SAMPLE(Record, computation_deadline),
                SAMPLE(Record, fraction_done_start),
                SAMPLE(Record, fraction_done_end),
                SAMPLE(Record, gpu_type),
                SAMPLE(Record, gpu_device_num),
                SAMPLE(Record, gpu_opencl_dev_index),
                SAMPLE(Record, gpu_usage),
                SAMPLE(Record, ncpus),
                SAMPLE(Record, vbox_window),
                SAMPLE(Record, checkpoint_period),
                SAMPLE(Record, shm_key),
                SAMPLE(Record, wu_cpu_time)};
    }
    // No member of this record depends on another being set first, so there is nothing to prepare.
    static void prepare(Record&) {}
    static std::string write(const Record& r) { return write_text(r); }
    static int parse(const std::string& t, Record& r) { return parse_text(t, r).rc; }
    // Uses the record's own clear, so a member forgotten there is found by the check.
    static void reset(Record& r) { r.clear(); }
};

}  // namespace

// Works through the table so that a member missing from the writer, the parser or clear fails
// here, even if no other test names it.
TEST(InitData, EachMemberIsWrittenReadAndCleared) { expect_table_covers_members<InitDataRecord>(); }
