// SPDX-License-Identifier: Apache-2.0
#include "init_data.h"

#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "record_fields.h"
#include "record_io.h"
#include "str_util.h"
#include "util.h"

namespace {

// strdup must not be given null, so a missing text stays null. The copy comes from malloc, which
// is why the class releases it with free.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

// The reader takes the start tag itself and copies the following lines, so the
// text goes out without its own first line break: "<project_preferences>" then
// the stored lines, which end with the closing tag line.
void write_project_preferences(MIOFILE& mf, const char* text) {
    // sizeof counts the terminator, hence the "- 1" below: the tag and its line break are 22
    // characters, and 22 is both the length compared and the offset at which the stored lines
    // begin.
    static const char start[] = "<project_preferences>\n";
    if (!strncmp(text, start, sizeof start - 1)) {
        mf.printf("<project_preferences>%s", text + sizeof start - 1);
        return;
    }
    // Text that does not begin with the tag line is taken as bare content and gets both tags. A
    // line break is added if it lacks one, so the closing tag stands on its own line. Testing n
    // first keeps an empty text from being indexed at -1.
    size_t n = strlen(text);
    mf.printf("<project_preferences>%s%s</project_preferences>\n", text,
              n && text[n - 1] == '\n' ? "" : "\n");
}


using A = APP_INIT_DATA;
using F = FIELDS_OF<A>;

// In the order written. The nested records, the project's preferences and the
// app files are read beside the table.
constexpr F::FIELD FIELDS[] = {
    F::field<&A::major_version>("major_version"),
    F::field<&A::minor_version>("minor_version"),
    F::field<&A::release>("release"),
    F::field<&A::app_version>("app_version"),
    F::field<&A::app_name>("app_name"),
    F::field<&A::symstore>("symstore"),
    F::field<&A::acct_mgr_url>("acct_mgr_url"),
    F::custom("project_preferences", [](MIOFILE& f, const A& a) {
        // A null pointer writes no element, and the reader, finding none, leaves the field null
        // again.
        if (a.project_preferences) write_project_preferences(f, a.project_preferences);
    }),
    F::field<&A::userid>("userid"),
    F::field<&A::teamid>("teamid"),
    F::field<&A::hostid>("hostid"),
    // The client escapes these names twice.
    F::field<&A::user_name>("user_name").as(FIELD_KIND::TEXT_TWICE),
    F::field<&A::team_name>("team_name").as(FIELD_KIND::TEXT_TWICE),
    F::field<&A::project_dir>("project_dir"),
    F::field<&A::orvex_dir>("orvex_dir"),
    F::field<&A::wu_name>("wu_name"),
    F::field<&A::result_name>("result_name"),
    F::field<&A::authenticator>("authenticator"),
    F::field<&A::slot>("slot"),
    F::field<&A::client_pid>("client_pid"),
    F::field<&A::user_total_credit>("user_total_credit"),
    F::field<&A::user_expavg_credit>("user_expavg_credit"),
    F::field<&A::host_total_credit>("host_total_credit"),
    F::field<&A::host_expavg_credit>("host_expavg_credit"),
    F::field<&A::resource_share_fraction>("resource_share_fraction"),
    F::custom("host_info", [](MIOFILE& f, const A& a) { a.host_info.write(f); }),
    F::custom("proxy_info", [](MIOFILE& f, const A& a) { a.proxy_info.write(f); }),
    F::custom("global_preferences", [](MIOFILE& f, const A& a) { a.global_prefs.write(f); }),
    F::field<&A::starting_elapsed_time>("starting_elapsed_time"),
    F::field<&A::using_sandbox>("using_sandbox"),
    F::field<&A::vm_extensions_disabled>("vm_extensions_disabled"),
    F::field<&A::rsc_fpops_est>("rsc_fpops_est"),
    F::field<&A::rsc_fpops_bound>("rsc_fpops_bound"),
    F::field<&A::rsc_memory_bound>("rsc_memory_bound"),
    F::field<&A::rsc_disk_bound>("rsc_disk_bound"),
    F::field<&A::computation_deadline>("computation_deadline"),
    F::field<&A::fraction_done_start>("fraction_done_start"),
    F::field<&A::fraction_done_end>("fraction_done_end"),
    F::field<&A::gpu_type>("gpu_type"),
    F::field<&A::gpu_device_num>("gpu_device_num").initial(-1),
    F::field<&A::gpu_opencl_dev_index>("gpu_opencl_dev_index").initial(-1),
    F::field<&A::gpu_usage>("gpu_usage"),
    F::field<&A::ncpus>("ncpus"),
    F::field<&A::vbox_window>("vbox_window"),
    // Written only: the reader skips them.
    F::custom("app_file", [](MIOFILE& f, const A& a) {
        for (const auto& name : a.app_files) xml_write_str(f, "app_file", name.c_str());
    }),
    F::field<&A::checkpoint_period>("checkpoint_period"),
    F::field<&A::shm_key>("shm_key"),
    F::field<&A::wu_cpu_time>("wu_cpu_time"),
};

}  // namespace

// The plain members of the base class have no initialisers, so clear() gives them their first
// values.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// The base part is copied member by member; the text is duplicated so that each object frees its
// own block.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other)
    : APP_INIT_VALUES(other), project_preferences(dup_or_null(other.project_preferences)) {}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    // Without this test, assigning an object to itself would free the text and then copy from the
    // freed block.
    if (this == &a) return *this;
    APP_INIT_VALUES::operator=(a);
    free(project_preferences);
    project_preferences = dup_or_null(a.project_preferences);
    return *this;
}

void APP_INIT_DATA::clear() {
    clear_fields(FIELDS, *this);
    // Beside the table: the nested records have their own, and the project's
    // preferences and the app files are not plain values.
    project_preferences = nullptr;
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    // A file without the start tag is refused before aid is touched, so the caller keeps its
    // earlier record.
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_SYNTAX;
    }

    // clear() overwrites this pointer without releasing it, so the old text has to be freed first.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    // A record that lacks this element must still cover the whole task: update_app_progress scales
    // by end minus start, and with both at 0 any progress would be reported as 0.
    aid.fraction_done_end = 1;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(dtime()),
                    xp.current_item);
            continue;
        }
        // The only successful way out. When the input ends before this tag, the loop stops and the
        // function reports a syntax error, with aid already partly filled.
        if (xp.item_matches("/app_init_data")) return 0;
        if (xp.item_matches("project_preferences")) {
            char* text = nullptr;
            // The text is copied straight from f, the stream that the parser also draws on, so
            // parsing goes on after the copied element.
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            // A repeated element replaces the earlier one, whose copy is released here.
            free(aid.project_preferences);
            aid.project_preferences = text;
            continue;
        }
        if (xp.item_matches("global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            // A failure here ends the parse, unlike one in host_info or proxy_info below, whose
            // results are dropped.
            int retval = aid.global_prefs.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.item_matches("host_info")) {
            (void)aid.host_info.parse(xp, false);
            continue;
        }
        if (xp.item_matches("proxy_info")) {
            (void)aid.proxy_info.parse(xp);
            continue;
        }
        // Plain values are looked up in the table last. A tag that matches nothing is skipped, so
        // a record with additional elements still loads.
        if (parse_field(FIELDS, xp, aid)) continue;
        xp.skip_unexpected(xp.current_item, false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_SYNTAX;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("<app_init_data>\n");
    write_fields(FIELDS, mf, aid);
    mf.printf("</app_init_data>\n");
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier. The stream stays open for the caller to close.
    if (fflush(f) != 0 || ferror(f)) return ERR_FWRITE;
    return 0;
}
