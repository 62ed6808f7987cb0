// The volunteer's computing preferences, as carried in the init data.
#pragma once

class XML_PARSER;
class MIOFILE;

// A daily window in fractional local hours, 0 to 24.
struct TIME_SPAN {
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

struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() = default;
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}
    void clear() { TIME_SPAN::clear(); week.clear(); }
};

// Which elements a preferences document actually gave.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
};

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
