#include "prefs.h"

#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "record_io.h"
#include "util.h"

namespace {

bool parse_value(XML_PARSER& xp, const char* name, double& v) { return xp.parse_double(name, v); }
bool parse_value(XML_PARSER& xp, const char* name, bool& v) { return xp.parse_bool(name, v); }
bool parse_value(XML_PARSER& xp, const char* name, int& v) { return xp.parse_int(name, v); }

// Reads the element into `value` and notes in `given` that the document had it.
template <class T>
bool parse_given(XML_PARSER& xp, const char* name, T& value, bool& given) {
    if (!parse_value(xp, name, value)) return false;
    given = true;
    return true;
}

}  // namespace

void GLOBAL_PREFS_MASK::clear() {
    battery_charge_min_pct = false;
    battery_max_temperature = false;
    confirm_before_connecting = false;
    cpu_scheduling_period_minutes = false;
    cpu_usage_limit = false;
    daily_xfer_limit_mb = false;
    daily_xfer_period_days = false;
    disk_interval = false;
    disk_max_used_gb = false;
    disk_max_used_pct = false;
    disk_min_free_gb = false;
    dont_verify_images = false;
    end_hour = false;
    hangup_if_dialed = false;
    idle_time_to_run = false;
    leave_apps_in_memory = false;
    max_bytes_sec_down = false;
    max_bytes_sec_up = false;
    max_cpus = false;
    max_ncpus_pct = false;
    net_end_hour = false;
    net_start_hour = false;
    network_wifi_only = false;
    ram_max_used_busy_pct = false;
    ram_max_used_idle_pct = false;
    run_if_user_active = false;
    run_gpu_if_user_active = false;
    run_on_batteries = false;
    start_hour = false;
    suspend_cpu_usage = false;
    suspend_if_no_recent_input = false;
    vm_max_used_pct = false;
    work_buf_additional_days = false;
    work_buf_min_days = false;
}

GLOBAL_PREFS::GLOBAL_PREFS() { init(); }

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    compute_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    transfer_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    override_file_present = false;
}

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

void GLOBAL_PREFS::init_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    init_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_SYNTAX;
            if (has_cpu && start_hour != end_hour) {
                compute_times.week.days[day_of_week].set(start_hour, end_hour);
            }
            if (has_net && net_start_hour != net_end_hour) {
                transfer_times.week.days[day_of_week].set(net_start_hour, net_end_hour);
            }
            return ORVEX_SUCCESS;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("end_hour", end_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("net_start_hour", net_start_hour)) { has_net = true; continue; }
        if (xp.parse_double("net_end_hour", net_end_hour)) { has_net = true; continue; }
        xp.skip_unexpected(xp.current_item, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attr[256];
    bool in_venue = false, in_correct_venue = false;
    double dtemp;
    int itemp;

    found_venue = false;
    mask.clear();

    while (!xp.get_item(attr, sizeof attr)) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("global_preferences")) continue;
        if (xp.item_matches("/global_preferences")) {
            if (compute_times.start_hour == compute_times.end_hour) {
                mask.start_hour = mask.end_hour = false;
            }
            if (transfer_times.start_hour == transfer_times.end_hour) {
                mask.net_start_hour = mask.net_end_hour = false;
            }
            return ORVEX_SUCCESS;
        }
        if (in_venue) {
            if (xp.item_matches("/venue")) {
                if (in_correct_venue) return ORVEX_SUCCESS;
                in_venue = false;
                continue;
            }
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_item, "venue")) {
            char venue_name[256];
            parse_attr(attr, "name", venue_name, sizeof venue_name);
            in_venue = true;
            in_correct_venue = !strcmp(venue_name, host_venue ? host_venue : "");
            if (in_correct_venue) {
                defaults();
                init_bools();
                mask.clear();
                found_venue = true;
            }
            continue;
        }

        if (parse_str_cut(xp, "source_project", source_project, sizeof source_project)) continue;
        if (parse_str_cut(xp, "source_scheduler", source_scheduler, sizeof source_scheduler)) {
            continue;
        }
        if (xp.parse_double("mod_time", mod_time)) {
            double now = dtime();
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (parse_given(xp, "battery_charge_min_pct", battery_charge_min_pct,
                        mask.battery_charge_min_pct)) {
            continue;
        }
        if (parse_given(xp, "battery_max_temperature", battery_max_temperature,
                        mask.battery_max_temperature)) {
            continue;
        }
        if (parse_given(xp, "run_on_batteries", run_on_batteries, mask.run_on_batteries)) continue;
        if (parse_given(xp, "run_if_user_active", run_if_user_active, mask.run_if_user_active)) {
            continue;
        }
        if (parse_given(xp, "run_gpu_if_user_active", run_gpu_if_user_active,
                        mask.run_gpu_if_user_active)) {
            continue;
        }
        if (parse_given(xp, "idle_time_to_run", idle_time_to_run, mask.idle_time_to_run)) continue;
        if (parse_given(xp, "suspend_if_no_recent_input", suspend_if_no_recent_input,
                        mask.suspend_if_no_recent_input)) {
            continue;
        }
        if (parse_given(xp, "suspend_cpu_usage", suspend_cpu_usage, mask.suspend_cpu_usage)) {
            continue;
        }
        if (parse_given(xp, "start_hour", compute_times.start_hour, mask.start_hour)) continue;
        if (parse_given(xp, "end_hour", compute_times.end_hour, mask.end_hour)) continue;
        if (parse_given(xp, "net_start_hour", transfer_times.start_hour, mask.net_start_hour)) {
            continue;
        }
        if (parse_given(xp, "net_end_hour", transfer_times.end_hour, mask.net_end_hour)) continue;
        if (xp.item_matches("day_prefs")) {
            int retval = parse_day(xp);
            if (retval) return retval;
            continue;
        }
        if (parse_given(xp, "leave_apps_in_memory", leave_apps_in_memory,
                        mask.leave_apps_in_memory)) {
            continue;
        }
        if (parse_given(xp, "confirm_before_connecting", confirm_before_connecting,
                        mask.confirm_before_connecting)) {
            continue;
        }
        if (parse_given(xp, "hangup_if_dialed", hangup_if_dialed, mask.hangup_if_dialed)) continue;
        if (parse_given(xp, "dont_verify_images", dont_verify_images, mask.dont_verify_images)) {
            continue;
        }
        if (parse_given(xp, "work_buf_min_days", work_buf_min_days, mask.work_buf_min_days)) {
            if (work_buf_min_days < 0) work_buf_min_days = 0;
            continue;
        }
        if (parse_given(xp, "work_buf_additional_days", work_buf_additional_days,
                        mask.work_buf_additional_days)) {
            if (work_buf_additional_days < 0) work_buf_additional_days = 0;
            continue;
        }
        if (parse_given(xp, "max_ncpus_pct", max_ncpus_pct, mask.max_ncpus_pct)) {
            if (max_ncpus_pct < 0) max_ncpus_pct = 0;
            if (max_ncpus_pct > 100) max_ncpus_pct = 100;
            continue;
        }
        if (parse_given(xp, "max_cpus", max_cpus, mask.max_cpus)) {
            if (max_cpus < 0) max_cpus = 0;
            continue;
        }
        if (parse_given(xp, "disk_interval", disk_interval, mask.disk_interval)) {
            if (disk_interval < 0) disk_interval = 0;
            continue;
        }
        if (parse_given(xp, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes,
                        mask.cpu_scheduling_period_minutes)) {
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            continue;
        }
        if (parse_given(xp, "disk_max_used_gb", disk_max_used_gb, mask.disk_max_used_gb)) continue;
        if (parse_given(xp, "disk_max_used_pct", disk_max_used_pct, mask.disk_max_used_pct)) {
            continue;
        }
        if (parse_given(xp, "disk_min_free_gb", disk_min_free_gb, mask.disk_min_free_gb)) continue;
        if (xp.parse_double("vm_max_used_pct", dtemp)) {
            vm_max_used_fraction = dtemp / 100;
            mask.vm_max_used_pct = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_busy_pct", dtemp)) {
            if (!dtemp) dtemp = 100;
            ram_max_used_busy_fraction = dtemp / 100;
            mask.ram_max_used_busy_pct = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_idle_pct", dtemp)) {
            if (!dtemp) dtemp = 100;
            ram_max_used_idle_fraction = dtemp / 100;
            mask.ram_max_used_idle_pct = true;
            continue;
        }
        if (parse_given(xp, "max_bytes_sec_up", max_bytes_sec_up, mask.max_bytes_sec_up)) {
            if (max_bytes_sec_up < 0) max_bytes_sec_up = 0;
            continue;
        }
        if (parse_given(xp, "max_bytes_sec_down", max_bytes_sec_down, mask.max_bytes_sec_down)) {
            if (max_bytes_sec_down < 0) max_bytes_sec_down = 0;
            continue;
        }
        if (xp.parse_double("cpu_usage_limit", dtemp)) {
            if (dtemp > 0 && dtemp <= 100) {
                cpu_usage_limit = dtemp;
                mask.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
            if (dtemp >= 0) {
                daily_xfer_limit_mb = dtemp;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.parse_int("daily_xfer_period_days", itemp)) {
            if (itemp >= 0) {
                daily_xfer_period_days = itemp;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        if (xp.parse_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        xp.skip_unexpected(xp.current_item, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_SYNTAX;
}

void GLOBAL_PREFS::write(MIOFILE& f) const {
    f.printf("<global_preferences>\n");
    xml_write_str(f, "source_project", source_project);
    xml_write_str(f, "source_scheduler", source_scheduler);
    xml_write_double(f, "mod_time", mod_time);
    xml_write_double(f, "battery_charge_min_pct", battery_charge_min_pct);
    xml_write_double(f, "battery_max_temperature", battery_max_temperature);
    xml_write_bool(f, "run_on_batteries", run_on_batteries);
    xml_write_bool(f, "run_if_user_active", run_if_user_active);
    xml_write_bool(f, "run_gpu_if_user_active", run_gpu_if_user_active);
    xml_write_double(f, "idle_time_to_run", idle_time_to_run);
    xml_write_double(f, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    xml_write_double(f, "suspend_cpu_usage", suspend_cpu_usage);
    xml_write_double(f, "start_hour", compute_times.start_hour);
    xml_write_double(f, "end_hour", compute_times.end_hour);
    xml_write_double(f, "net_start_hour", transfer_times.start_hour);
    xml_write_double(f, "net_end_hour", transfer_times.end_hour);
    for (int i = 0; i < 7; ++i) {
        const TIME_SPAN& cpu = compute_times.week.days[i];
        const TIME_SPAN& net = transfer_times.week.days[i];
        if (!cpu.present && !net.present) continue;
        f.printf("<day_prefs>\n");
        xml_write_int(f, "day_of_week", i);
        if (cpu.present) {
            xml_write_double(f, "start_hour", cpu.start_hour);
            xml_write_double(f, "end_hour", cpu.end_hour);
        }
        if (net.present) {
            xml_write_double(f, "net_start_hour", net.start_hour);
            xml_write_double(f, "net_end_hour", net.end_hour);
        }
        f.printf("</day_prefs>\n");
    }
    xml_write_bool(f, "leave_apps_in_memory", leave_apps_in_memory);
    xml_write_bool(f, "confirm_before_connecting", confirm_before_connecting);
    xml_write_bool(f, "hangup_if_dialed", hangup_if_dialed);
    xml_write_bool(f, "dont_verify_images", dont_verify_images);
    xml_write_double(f, "work_buf_min_days", work_buf_min_days);
    xml_write_double(f, "work_buf_additional_days", work_buf_additional_days);
    xml_write_double(f, "max_ncpus_pct", max_ncpus_pct);
    xml_write_int(f, "max_cpus", max_cpus);
    xml_write_double(f, "disk_interval", disk_interval);
    xml_write_double(f, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    xml_write_double(f, "disk_max_used_gb", disk_max_used_gb);
    xml_write_double(f, "disk_max_used_pct", disk_max_used_pct);
    xml_write_double(f, "disk_min_free_gb", disk_min_free_gb);
    xml_write_pct(f, "vm_max_used_pct", vm_max_used_fraction);
    xml_write_pct(f, "ram_max_used_busy_pct", ram_max_used_busy_fraction);
    xml_write_pct(f, "ram_max_used_idle_pct", ram_max_used_idle_fraction);
    xml_write_double(f, "max_bytes_sec_up", max_bytes_sec_up);
    xml_write_double(f, "max_bytes_sec_down", max_bytes_sec_down);
    xml_write_double(f, "cpu_usage_limit", cpu_usage_limit);
    xml_write_double(f, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    xml_write_int(f, "daily_xfer_period_days", daily_xfer_period_days);
    xml_write_bool(f, "network_wifi_only", network_wifi_only);
    xml_write_bool(f, "host_specific", host_specific);
    f.printf("</global_preferences>\n");
}
