// SPDX-License-Identifier: Apache-2.0
#include "prefs.h"

#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "record_fields.h"
#include "record_io.h"
#include "util.h"

namespace {

// Where the preferences came from: kept by defaults(), reset by init().
constexpr uint8_t SOURCE = 1;

// The checks may correct the value in place; returning true accepts it and false drops it. Here a
// negative number becomes 0.
bool not_negative(double& x) {
    if (x < 0) x = 0;
    return true;
}
// Clamps to the nearer end: -5 becomes 0 and 120 becomes 100.
bool within_0_100(double& x) {
    if (x < 0) x = 0;
    if (x > 100) x = 100;
    return true;
}
// Zero, negative and tiny periods all become 60, the same as the table's default for this field.
bool nonzero_period(double& x) {
    if (x < 0.0001) x = 60;
    return true;
}
// Only an exact zero is replaced; other values pass unchanged, negative ones included.
bool zero_is_all(double& x) {
    if (!x) x = 100;
    return true;
}
// A value outside the range is dropped: the default stays, the mask unset.
bool only_percent(double& x) { return x > 0 && x <= 100; }
// Zero is accepted here, unlike in only_percent. A negative number is dropped, where not_negative
// would store 0.
bool only_not_negative(double& x) { return x >= 0; }
// A time ahead of this machine's clock is pulled back to the present.
bool not_in_future(double& t) {
    double now = dtime();
    if (t > now) t = now;
    return true;
}

// Called through the table's custom entry. Both kinds of window for one day share an element, in
// the form parse_day reads back, with days numbered 0 to 6.
void write_day_prefs(MIOFILE& f, const GLOBAL_PREFS& p) {
    for (int i = 0; i < 7; ++i) {
        const TIME_SPAN& cpu = p.compute_times.week.days[i];
        const TIME_SPAN& net = p.transfer_times.week.days[i];
        // A day without any window gets no element at all.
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
}

using P = GLOBAL_PREFS;
using M = GLOBAL_PREFS_MASK;
using F = FIELDS_OF<P, M>;

// In the order written, each with its default.
constexpr F::FIELD FIELDS[] = {
    F::field<&P::source_project>("source_project").group(SOURCE),
    F::field<&P::source_scheduler>("source_scheduler").group(SOURCE),
    F::field<&P::mod_time>("mod_time").check(not_in_future).group(SOURCE),
    F::field<&P::battery_charge_min_pct>("battery_charge_min_pct")
        .initial(90).mask(&M::battery_charge_min_pct),
    F::field<&P::battery_max_temperature>("battery_max_temperature")
        .initial(40).mask(&M::battery_max_temperature),
    F::field<&P::run_on_batteries>("run_on_batteries").mask(&M::run_on_batteries),
    F::field<&P::run_if_user_active>("run_if_user_active").initial(1).mask(&M::run_if_user_active),
    F::field<&P::run_gpu_if_user_active>("run_gpu_if_user_active")
        .mask(&M::run_gpu_if_user_active),
    F::field<&P::idle_time_to_run>("idle_time_to_run").initial(3).mask(&M::idle_time_to_run),
    F::field<&P::suspend_if_no_recent_input>("suspend_if_no_recent_input")
        .mask(&M::suspend_if_no_recent_input),
    F::field<&P::suspend_cpu_usage>("suspend_cpu_usage").initial(25).mask(&M::suspend_cpu_usage),
    F::field<&P::compute_times, &TIME_SPAN::start_hour>("start_hour").mask(&M::start_hour),
    F::field<&P::compute_times, &TIME_SPAN::end_hour>("end_hour").mask(&M::end_hour),
    F::field<&P::transfer_times, &TIME_SPAN::start_hour>("net_start_hour")
        .mask(&M::net_start_hour),
    F::field<&P::transfer_times, &TIME_SPAN::end_hour>("net_end_hour").mask(&M::net_end_hour),
    // Read beside the table: a day's window needs all of its element first.
    F::custom("day_prefs", write_day_prefs),
    F::field<&P::leave_apps_in_memory>("leave_apps_in_memory").mask(&M::leave_apps_in_memory),
    F::field<&P::confirm_before_connecting>("confirm_before_connecting")
        .initial(1).mask(&M::confirm_before_connecting),
    F::field<&P::hangup_if_dialed>("hangup_if_dialed").mask(&M::hangup_if_dialed),
    F::field<&P::dont_verify_images>("dont_verify_images").mask(&M::dont_verify_images),
    F::field<&P::work_buf_min_days>("work_buf_min_days")
        .initial(0.1).check(not_negative).mask(&M::work_buf_min_days),
    F::field<&P::work_buf_additional_days>("work_buf_additional_days")
        .initial(0.5).check(not_negative).mask(&M::work_buf_additional_days),
    F::field<&P::max_ncpus_pct>("max_ncpus_pct").check(within_0_100).mask(&M::max_ncpus_pct),
    F::field<&P::max_cpus>("max_cpus").check(not_negative).mask(&M::max_cpus),
    F::field<&P::disk_interval>("disk_interval")
        .initial(60).check(not_negative).mask(&M::disk_interval),
    F::field<&P::cpu_scheduling_period_minutes>("cpu_scheduling_period_minutes")
        .initial(60).check(nonzero_period).mask(&M::cpu_scheduling_period_minutes),
    F::field<&P::disk_max_used_gb>("disk_max_used_gb").mask(&M::disk_max_used_gb),
    F::field<&P::disk_max_used_pct>("disk_max_used_pct").initial(90).mask(&M::disk_max_used_pct),
    F::field<&P::disk_min_free_gb>("disk_min_free_gb").initial(0.1).mask(&M::disk_min_free_gb),
    F::field<&P::vm_max_used_fraction>("vm_max_used_pct")
        .as(FIELD_KIND::PERCENT).initial(0.75).mask(&M::vm_max_used_pct),
    F::field<&P::ram_max_used_busy_fraction>("ram_max_used_busy_pct")
        .as(FIELD_KIND::PERCENT).initial(0.5).check(zero_is_all).mask(&M::ram_max_used_busy_pct),
    F::field<&P::ram_max_used_idle_fraction>("ram_max_used_idle_pct")
        .as(FIELD_KIND::PERCENT).initial(0.9).check(zero_is_all).mask(&M::ram_max_used_idle_pct),
    F::field<&P::max_bytes_sec_up>("max_bytes_sec_up")
        .check(not_negative).mask(&M::max_bytes_sec_up),
    F::field<&P::max_bytes_sec_down>("max_bytes_sec_down")
        .check(not_negative).mask(&M::max_bytes_sec_down),
    F::field<&P::cpu_usage_limit>("cpu_usage_limit")
        .initial(100).check(only_percent).mask(&M::cpu_usage_limit),
    F::field<&P::daily_xfer_limit_mb>("daily_xfer_limit_mb")
        .check(only_not_negative).mask(&M::daily_xfer_limit_mb),
    F::field<&P::daily_xfer_period_days>("daily_xfer_period_days")
        .check(only_not_negative).mask(&M::daily_xfer_period_days),
    F::field<&P::network_wifi_only>("network_wifi_only"),
    F::field<&P::host_specific>("host_specific").group(SOURCE),
};

}  // namespace

GLOBAL_PREFS::GLOBAL_PREFS() { init(); }

// Resets the settings but keeps the SOURCE group: the two source fields, mod_time and
// host_specific. parse_override relies on this when a venue section replaces the settings, since
// those fields were read earlier and still describe the document.
void GLOBAL_PREFS::defaults() {
    clear_fields(FIELDS, *this, FIELD_SELECT::except(SOURCE));
    // The weekly windows, read and written beside the table.
    compute_times.clear();
    // The table covers only the start and end hours of these two members, so the windows for
    // single days need clear().
    transfer_times.clear();
    override_file_present = false;   // not in the XML
}

// A full reset: the settings through defaults(), then the SOURCE group it leaves out.
void GLOBAL_PREFS::init() {
    defaults();
    clear_fields(FIELDS, *this, FIELD_SELECT::only(SOURCE));
}

// What a document that leaves a boolean out means, unlike the defaults.
void GLOBAL_PREFS::init_bools() {
    // Must run after defaults(), which would otherwise overwrite these values. For example,
    // run_if_user_active starts as 1 in the table, but a document that does not mention it means
    // false.
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // The one boolean here that an absent tag turns on.
    network_wifi_only = true;
}

// For a document that stands alone: values from an earlier load are cleared first, so nothing of
// them shows through. parse_override keeps them.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    init_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Called once the <day_prefs> tag was read. The day number may come after the hours, so everything
// is collected in locals and stored only at the end tag.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Starts outside 0 to 6, so an element without a day number is rejected at the end tag.
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_SYNTAX;
            // Equal hours describe no window, so nothing is set for that day. An hour left out
            // counts as 0: a start of 9 alone gives the window 9 to 0.
            if (has_cpu && start_hour != end_hour) {
                compute_times.week.days[day_of_week].set(start_hour, end_hour);
            }
            if (has_net && net_start_hour != net_end_hour) {
                transfer_times.week.days[day_of_week].set(net_start_hour, net_end_hour);
            }
            return ORVEX_SUCCESS;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        // Each reader compares the tag name first and reads nothing on a mismatch, so the order of
        // these calls does not matter.
        if (xp.parse_double("start_hour", start_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("end_hour", end_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("net_start_hour", net_start_hour)) { has_net = true; continue; }
        if (xp.parse_double("net_end_hour", net_end_hour)) { has_net = true; continue; }
        xp.skip_unexpected(xp.current_item, true, "GLOBAL_PREFS::parse_day");
    }
    // The input ended, or an item was too long, before the closing tag.
    return ERR_XML_SYNTAX;
}

// Changes only what the document mentions, but clears the mask and found_venue at the start. On an
// error, values read up to that point stay in the object.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attr[256];
    bool in_venue = false, in_correct_venue = false;

    found_venue = false;
    mask.clear();

    while (!xp.get_item(attr, sizeof attr)) {
        if (!xp.item_is_tag) continue;
        // Accepted but not required, so this works whether or not the caller has already read the
        // root tag.
        if (xp.item_matches("global_preferences")) continue;
        if (xp.item_matches("/global_preferences")) {
            // Equal start and end hours give no restriction, so they are not reported as set.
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
                // The matching section is complete, so reading stops here and the rest of the
                // document stays unread.
                if (in_correct_venue) return ORVEX_SUCCESS;
                in_venue = false;
                continue;
            }
            // Items in another host venue's section are passed over one by one until its end tag.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_item, "venue")) {
            char venue_name[256];
            // scan_tag puts the attributes in attr, apart from the name. For <venue name="home">
            // current_item is "venue" and venue_name becomes "home".
            parse_attr(attr, "name", venue_name, sizeof venue_name);
            in_venue = true;
            // A null host_venue is compared as an empty name.
            in_correct_venue = !strcmp(venue_name, host_venue ? host_venue : "");
            if (in_correct_venue) {
                // Drops the general settings read so far, so the venue section does not inherit
                // from them. The booleans and the mask have to be reset with them, or the mask
                // would report settings that are gone.
                defaults();
                init_bools();
                mask.clear();
                found_venue = true;
            }
            continue;
        }

        // Handled before the table, whose day_prefs entry only writes.
        if (xp.item_matches("day_prefs")) {
            int retval = parse_day(xp);
            if (retval) return retval;
            continue;
        }
        if (parse_field(FIELDS, xp, *this, {}, &mask)) continue;
        // Unknown tags are skipped silently here, nested content included, while parse_day reports
        // them on stderr.
        xp.skip_unexpected(xp.current_item, false, "GLOBAL_PREFS::parse_override");
    }
    // Without a closing root tag or the end of the matching venue, the document counts as
    // incomplete.
    return ERR_XML_SYNTAX;
}

// Writes the table in its order, the day windows at the place of their custom entry. The output
// has no venue sections: the settings in force become the general ones.
void GLOBAL_PREFS::write(MIOFILE& f) const {
    f.printf("<global_preferences>\n");
    write_fields(FIELDS, f, *this);
    f.printf("</global_preferences>\n");
}
