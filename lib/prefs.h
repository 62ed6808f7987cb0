// SPDX-License-Identifier: Apache-2.0
// The volunteer's computing preferences, as carried in the init data.
#pragma once

// Keeps the settings themselves apart from the record of which ones were given. GLOBAL_PREFS holds
// the values and GLOBAL_PREFS_MASK the flags, and the two parse methods take the mask by reference
// next to the object they are called on. A value alone cannot show whether it was given, since 0
// may be a real setting, as in the transfer rates. Single days are the exception: the mask has no
// flags for them, so each TIME_SPAN carries its own.
class XML_PARSER;
class MIOFILE;

// A daily window in fractional local hours, 0 to 24.
struct TIME_SPAN {
    // Tells a window that was set from one that merely holds numbers. Only set() turns it on:
    // TIME_SPAN(8.5, 17) stores 8:30 to 17:00 but leaves this false, while set(8.5, 17) stores the
    // same hours and makes it true.
    bool present;
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : present(false), start_hour(start), end_hour(end) {}
    void clear() { present = false; start_hour = 0; end_hour = 0; }
    void set(double start, double end) { present = true; start_hour = start; end_hour = end; }
};

// Index 0 is Sunday, as in struct tm.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear() { for (auto& d : days) d.clear(); }
};

// The inherited span is the general window, and `week` adds one span per day. clear() hides the
// base version and is not virtual, so calling it through a TIME_SPAN reference would leave the
// days as they were.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() = default;
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}
    void clear() { TIME_SPAN::clear(); week.clear(); }
};

// Which elements a preferences document actually gave.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct = false;
    bool battery_max_temperature = false;
    bool confirm_before_connecting = false;
    bool cpu_scheduling_period_minutes = false;
    bool cpu_usage_limit = false;
    bool daily_xfer_limit_mb = false;
    bool daily_xfer_period_days = false;
    bool disk_interval = false;
    bool disk_max_used_gb = false;
    bool disk_max_used_pct = false;
    bool disk_min_free_gb = false;
    bool dont_verify_images = false;
    bool end_hour = false;
    bool hangup_if_dialed = false;
    bool idle_time_to_run = false;
    bool leave_apps_in_memory = false;
    bool max_bytes_sec_down = false;
    bool max_bytes_sec_up = false;
    bool max_cpus = false;
    bool max_ncpus_pct = false;
    bool net_end_hour = false;
    bool net_start_hour = false;
    bool network_wifi_only = false;
    bool ram_max_used_busy_pct = false;
    bool ram_max_used_idle_pct = false;
    bool run_if_user_active = false;
    bool run_gpu_if_user_active = false;
    bool run_on_batteries = false;
    bool start_hour = false;
    bool suspend_cpu_usage = false;
    bool suspend_if_no_recent_input = false;
    bool vm_max_used_pct = false;
    bool work_buf_additional_days = false;
    bool work_buf_min_days = false;

    // Assigns a fresh object, so a new flag declared with its initialiser is reset here without
    // further code.
    void clear() { *this = GLOBAL_PREFS_MASK(); }
};

// The scalar members have no initialisers of their own; a new one holds no defined value until a
// constructor or method writes it.
struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS compute_times;
    double cpu_usage_limit;               // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;                 // seconds
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;              // minutes
    bool leave_apps_in_memory;
    double max_bytes_sec_down;            // 0 = no limit
    double max_bytes_sec_up;              // 0 = no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS transfer_times;
    bool network_wifi_only;
    // Kept as a fraction, whereas the matching mask flag is named for a percentage; the same goes
    // for the idle and vm limits.
    double ram_max_used_busy_fraction;
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;             // percent
    double suspend_if_no_recent_input;    // minutes
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    // Room for 255 characters and the terminating zero.
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;

    GLOBAL_PREFS();
    void defaults();
    void init();
    void init_bools();
    // Entered after <global_preferences>; reads up to </global_preferences>.
    [[nodiscard]] int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                            GLOBAL_PREFS_MASK& mask);
    [[nodiscard]] int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                     GLOBAL_PREFS_MASK& mask);
    [[nodiscard]] int parse_day(XML_PARSER& xp);
    // The <global_preferences> element, every value parse() stores (no venues).
    void write(MIOFILE& f) const;
};
