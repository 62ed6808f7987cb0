#include "init_data.h"

#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "record_io.h"
#include "str_util.h"
#include "util.h"

namespace {
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }
}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other)
    : APP_INIT_VALUES(other), project_preferences(dup_or_null(other.project_preferences)) {}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    if (this == &a) return *this;
    APP_INIT_VALUES::operator=(a);
    free(project_preferences);
    project_preferences = dup_or_null(a.project_preferences);
    return *this;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    orvex_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

#define STR(name) parse_str_cut(xp, #name, aid.name, sizeof aid.name)

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_SYNTAX;
    }

    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_end = 1;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(dtime()),
                    xp.current_item);
            continue;
        }
        if (xp.item_matches("/app_init_data")) return 0;
        if (xp.item_matches("project_preferences")) {
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            free(aid.project_preferences);
            aid.project_preferences = text;
            continue;
        }
        if (xp.item_matches("global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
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
        if (xp.parse_int("major_version", aid.major_version)) continue;
        if (xp.parse_int("minor_version", aid.minor_version)) continue;
        if (xp.parse_int("release", aid.release)) continue;
        if (xp.parse_int("app_version", aid.app_version)) continue;
        if (STR(app_name)) continue;
        if (STR(symstore)) continue;
        if (STR(acct_mgr_url)) continue;
        if (xp.parse_int("userid", aid.userid)) continue;
        if (xp.parse_int("teamid", aid.teamid)) continue;
        if (xp.parse_int("hostid", aid.hostid)) continue;
        // The client escapes these names twice; cut only after both decodings.
        if (parse_str_unescape_cut(xp, "user_name", aid.user_name, sizeof aid.user_name)) continue;
        if (parse_str_unescape_cut(xp, "team_name", aid.team_name, sizeof aid.team_name)) continue;
        if (STR(project_dir)) continue;
        if (STR(orvex_dir)) continue;
        if (STR(authenticator)) continue;
        if (STR(wu_name)) continue;
        if (STR(result_name)) continue;
        if (xp.parse_int("shm_key", aid.shm_key)) continue;
        if (xp.parse_int("slot", aid.slot)) continue;
        if (xp.parse_int("client_pid", aid.client_pid)) continue;
        if (xp.parse_double("user_total_credit", aid.user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", aid.host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", aid.computation_deadline)) continue;
        if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", aid.using_sandbox)) continue;
        if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) continue;
        if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) continue;
        if (STR(gpu_type)) continue;
        if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) continue;
        if (xp.parse_double("gpu_usage", aid.gpu_usage)) continue;
        if (xp.parse_double("ncpus", aid.ncpus)) continue;
        if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) continue;
        if (xp.parse_bool("vbox_window", aid.vbox_window)) continue;
        xp.skip_unexpected(xp.current_item, false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_SYNTAX;
}

#undef STR

namespace {

// The reader takes the start tag itself and copies the following lines, so the
// text goes out without its own first line break: "<project_preferences>" then
// the stored lines, which end with the closing tag line.
void write_project_preferences(MIOFILE& mf, const char* text) {
    static const char start[] = "<project_preferences>\n";
    if (!strncmp(text, start, sizeof start - 1)) {
        mf.printf("<project_preferences>%s", text + sizeof start - 1);
        return;
    }
    size_t n = strlen(text);
    mf.printf("<project_preferences>%s%s</project_preferences>\n", text,
              n && text[n - 1] == '\n' ? "" : "\n");
}

}  // namespace

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("<app_init_data>\n");
    xml_write_int(mf, "major_version", aid.major_version);
    xml_write_int(mf, "minor_version", aid.minor_version);
    xml_write_int(mf, "release", aid.release);
    xml_write_int(mf, "app_version", aid.app_version);
    xml_write_str(mf, "app_name", aid.app_name);
    xml_write_str(mf, "symstore", aid.symstore);
    xml_write_str(mf, "acct_mgr_url", aid.acct_mgr_url);
    if (aid.project_preferences) write_project_preferences(mf, aid.project_preferences);
    xml_write_int(mf, "userid", aid.userid);
    xml_write_int(mf, "teamid", aid.teamid);
    xml_write_int(mf, "hostid", aid.hostid);
    // Escaped once more: the reader decodes these twice.
    xml_write_str(mf, "user_name", xml_escape_text(aid.user_name).c_str());
    xml_write_str(mf, "team_name", xml_escape_text(aid.team_name).c_str());
    xml_write_str(mf, "project_dir", aid.project_dir);
    xml_write_str(mf, "orvex_dir", aid.orvex_dir);
    xml_write_str(mf, "wu_name", aid.wu_name);
    xml_write_str(mf, "result_name", aid.result_name);
    xml_write_str(mf, "authenticator", aid.authenticator);
    xml_write_int(mf, "slot", aid.slot);
    xml_write_int(mf, "client_pid", aid.client_pid);
    xml_write_double(mf, "user_total_credit", aid.user_total_credit);
    xml_write_double(mf, "user_expavg_credit", aid.user_expavg_credit);
    xml_write_double(mf, "host_total_credit", aid.host_total_credit);
    xml_write_double(mf, "host_expavg_credit", aid.host_expavg_credit);
    xml_write_double(mf, "resource_share_fraction", aid.resource_share_fraction);
    aid.host_info.write(mf);
    aid.proxy_info.write(mf);
    aid.global_prefs.write(mf);
    xml_write_double(mf, "starting_elapsed_time", aid.starting_elapsed_time);
    xml_write_bool(mf, "using_sandbox", aid.using_sandbox);
    xml_write_bool(mf, "vm_extensions_disabled", aid.vm_extensions_disabled);
    xml_write_double(mf, "rsc_fpops_est", aid.rsc_fpops_est);
    xml_write_double(mf, "rsc_fpops_bound", aid.rsc_fpops_bound);
    xml_write_double(mf, "rsc_memory_bound", aid.rsc_memory_bound);
    xml_write_double(mf, "rsc_disk_bound", aid.rsc_disk_bound);
    xml_write_double(mf, "computation_deadline", aid.computation_deadline);
    xml_write_double(mf, "fraction_done_start", aid.fraction_done_start);
    xml_write_double(mf, "fraction_done_end", aid.fraction_done_end);
    xml_write_str(mf, "gpu_type", aid.gpu_type);
    xml_write_int(mf, "gpu_device_num", aid.gpu_device_num);
    xml_write_int(mf, "gpu_opencl_dev_index", aid.gpu_opencl_dev_index);
    xml_write_double(mf, "gpu_usage", aid.gpu_usage);
    xml_write_double(mf, "ncpus", aid.ncpus);
    xml_write_bool(mf, "vbox_window", aid.vbox_window);
    for (const auto& name : aid.app_files) xml_write_str(mf, "app_file", name.c_str());
    xml_write_double(mf, "checkpoint_period", aid.checkpoint_period);
    xml_write_int(mf, "shm_key", aid.shm_key);
    xml_write_double(mf, "wu_cpu_time", aid.wu_cpu_time);
    mf.printf("</app_init_data>\n");
    if (fflush(f) != 0 || ferror(f)) return ERR_FWRITE;
    return 0;
}
