// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "error_numbers.h"
#include "prefs.h"
#include "records_doc.h"
#include "util.h"

namespace {

// Checks how GLOBAL_PREFS takes its defaults, reads and corrects a preferences element, picks a
// venue and writes itself back. Most tests go through parse_prefs, which wraps a body in the outer
// element, parses it into a fresh object and returns the code, values, mask and venue flag
// together. The mask is separate from the values: it tells whether a setting counts as given, and
// a corrected value may or may not count. The last test feeds written text through a second parse
// to compare both ends.
struct Parsed {
    int rc;
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
};

// The default empty venue name matches a <venue> element that has no name attribute.
Parsed parse_prefs(const std::string& body, const char* venue = "") {
    XmlDoc d("<global_preferences>\n" + body + "\n</global_preferences>\n");
    Parsed r;
    // Starts true so that a document without a matching venue shows parse clearing it.
    r.found_venue = true;
    r.rc = r.p.parse(d.xp, venue, r.found_venue, r.mask);
    return r;
}

}  // namespace

TEST(GlobalPrefs, ConstructedWithDefaults) {
    GLOBAL_PREFS p;
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(p.ram_max_used_busy_fraction, 0.5);
    EXPECT_DOUBLE_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
}

// defaults() resets the settings but spares source_project, mod_time and host_specific, which
// describe where the preferences came from. init() clears those as well, so the two can't be
// exchanged.
TEST(GlobalPrefs, DefaultsKeepsSourceAndModTime) {
    GLOBAL_PREFS p;
    strcpy(p.source_project, "proj");
    p.mod_time = 5;
    p.host_specific = true;
    p.cpu_usage_limit = 10;
    p.defaults();
    EXPECT_STREQ(p.source_project, "proj");
    EXPECT_EQ(p.mod_time, 5);
    EXPECT_TRUE(p.host_specific);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    p.init();
    EXPECT_STREQ(p.source_project, "");
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_FALSE(p.host_specific);
}

TEST(GlobalPrefs, OnlyCpuLimitGiven) {
    auto r = parse_prefs("<cpu_usage_limit>50</cpu_usage_limit>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.p.cpu_usage_limit, 50);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    // Elements missing from a document don't keep the constructor's values. This flag is true
    // after construction but false after a parse that doesn't mention it, and network_wifi_only
    // goes the opposite way.
    EXPECT_FALSE(r.p.run_if_user_active);
    EXPECT_FALSE(r.p.confirm_before_connecting);
    EXPECT_TRUE(r.p.network_wifi_only);
    EXPECT_EQ(r.p.disk_interval, 60);
    EXPECT_EQ(r.p.suspend_cpu_usage, 25);
    // The value 60 was filled in by the parser, so the mask has to say that the document didn't
    // give it.
    EXPECT_FALSE(r.mask.disk_interval);
    EXPECT_FALSE(r.found_venue);
}

TEST(GlobalPrefs, ValueCorrections) {
    struct Case {
        const char* doc;
        // Pointers to members let one loop check a different setting and its mask flag in each
        // row.
        double GLOBAL_PREFS::*field;
        double want;
        bool GLOBAL_PREFS_MASK::*flag;
        // Tells whether a corrected value still counts as given. A cpu_usage_limit of 150 becomes
        // 100 with the flag clear, whereas a literal 100 sets it. A max_ncpus_pct of 150 is also
        // brought to 100 but keeps its flag.
        bool flag_set;
    };
    const Case cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>100</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, true},
        {"<max_ncpus_pct>150</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<max_ncpus_pct>-3</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         &GLOBAL_PREFS::ram_max_used_busy_fraction, 1.0, &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_idle_pct>80</ram_max_used_idle_pct>",
         &GLOBAL_PREFS::ram_max_used_idle_fraction, 0.8, &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
         true},
        {"<vm_max_used_pct>50</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_fraction, 0.5,
         &GLOBAL_PREFS_MASK::vm_max_used_pct, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0,
         &GLOBAL_PREFS_MASK::work_buf_min_days, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"<max_bytes_sec_up>-5</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_up, true},
        {"<max_bytes_sec_down>2000</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 2000,
         &GLOBAL_PREFS_MASK::max_bytes_sec_down, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, false},
        {"<daily_xfer_limit_mb>300</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 300,
         &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = parse_prefs(c.doc);
        ASSERT_EQ(r.rc, 0);
        // Some percentages are stored as fractions, so 80 is expected as 0.8, and a
        // ram_max_used_busy_pct of 0 turns into 1.0.
        EXPECT_DOUBLE_EQ(r.p.*c.field, c.want);
        EXPECT_EQ(r.mask.*c.flag, c.flag_set);
    }
}

TEST(GlobalPrefs, IntValuesAndBooleanForms) {
    auto r = parse_prefs(
        "<max_cpus>-2</max_cpus><daily_xfer_period_days>-1</daily_xfer_period_days>"
        "<run_on_batteries/><leave_apps_in_memory>1</leave_apps_in_memory>"
        "<network_wifi_only>0</network_wifi_only><host_specific/>");
    ASSERT_EQ(r.rc, 0);
    // Both negative numbers end up as 0, but max_cpus still counts as given while
    // daily_xfer_period_days doesn't.
    EXPECT_EQ(r.p.max_cpus, 0);
    EXPECT_TRUE(r.mask.max_cpus);
    EXPECT_EQ(r.p.daily_xfer_period_days, 0);
    EXPECT_FALSE(r.mask.daily_xfer_period_days);
    EXPECT_TRUE(r.p.run_on_batteries);
    EXPECT_TRUE(r.mask.run_on_batteries);
    EXPECT_TRUE(r.p.leave_apps_in_memory);
    EXPECT_FALSE(r.p.network_wifi_only);
    // An explicit 0 stores false without setting the flag, unlike run_on_batteries, whose true
    // value sets it.
    EXPECT_FALSE(r.mask.network_wifi_only);
    EXPECT_TRUE(r.p.host_specific);
}

// A span from 8 to 8 has no length and is treated as not given, so both of its flags are cleared.
// The network span from 1 to 6 is checked separately and stays.
TEST(GlobalPrefs, EqualHoursClearTheirFlags) {
    auto r = parse_prefs(
        "<start_hour>8</start_hour><end_hour>8</end_hour>"
        "<net_start_hour>1</net_start_hour><net_end_hour>6</net_end_hour>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.mask.start_hour);
    EXPECT_FALSE(r.mask.end_hour);
    EXPECT_TRUE(r.mask.net_start_hour);
    EXPECT_TRUE(r.mask.net_end_hour);
    EXPECT_EQ(r.p.transfer_times.start_hour, 1);
    EXPECT_EQ(r.p.transfer_times.end_hour, 6);
}

TEST(GlobalPrefs, DayPrefs) {
    auto r = parse_prefs(
        "<day_prefs><day_of_week>1</day_of_week><start_hour>9</start_hour>"
        "<end_hour>17</end_hour></day_prefs>"
        "<day_prefs><day_of_week>3</day_of_week><net_start_hour>2</net_start_hour>"
        "<net_end_hour>2</net_end_hour></day_prefs>");
    ASSERT_EQ(r.rc, 0);
    // The array is indexed by day_of_week. Plain hours go to compute_times and the net_ hours to
    // transfer_times, so one <day_prefs> can fill either or both.
    const TIME_SPAN& mon = r.p.compute_times.week.days[1];
    EXPECT_TRUE(mon.present);
    EXPECT_EQ(mon.start_hour, 9);
    EXPECT_EQ(mon.end_hour, 17);
    for (int i = 0; i < 7; ++i) {
        // Day 3 is absent from both weeks: its network hours are equal, 2 and 2, and it has no
        // compute hours.
        if (i != 1) {
            EXPECT_FALSE(r.p.compute_times.week.days[i].present) << i;
        }
        EXPECT_FALSE(r.p.transfer_times.week.days[i].present) << i;
    }
}

TEST(GlobalPrefs, DayOutOfRangeFails) {
    // The nearest values on either side of the accepted 0 to 6.
    for (const char* day : {"7", "-1"}) {
        auto r = parse_prefs(std::string("<day_prefs><day_of_week>") + day +
                             "</day_of_week><start_hour>1</start_hour></day_prefs>");
        EXPECT_EQ(r.rc, ERR_XML_SYNTAX) << day;
    }
    // A block that never names its day is refused like one with a bad day.
    auto r = parse_prefs("<day_prefs><start_hour>1</start_hour></day_prefs>");
    EXPECT_EQ(r.rc, ERR_XML_SYNTAX);
}

TEST(GlobalPrefs, UnknownElementsAreSkipped) {
    auto r = parse_prefs(
        "<unknown><cpu_usage_limit>5</cpu_usage_limit></unknown>"
        "<day_prefs><day_of_week>2</day_of_week><odd>x</odd><start_hour>1</start_hour>"
        "<end_hour>2</end_hour></day_prefs><cpu_usage_limit>70</cpu_usage_limit>");
    ASSERT_EQ(r.rc, 0);
    // Reading went on behind both unknown elements, and the 5 nested in <unknown> isn't the final
    // value.
    EXPECT_EQ(r.p.cpu_usage_limit, 70);
    // <odd> is skipped inside <day_prefs> without losing the hours that follow it.
    EXPECT_TRUE(r.p.compute_times.week.days[2].present);
}

TEST(GlobalPrefs, CutShortFails) {
    XmlDoc d("<global_preferences><cpu_usage_limit>40</cpu_usage_limit><disk_interval>");
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK m;
    bool fv;
    EXPECT_EQ(p.parse(d.xp, "", fv, m), ERR_XML_SYNTAX);
    // Values read before the cut stay in the object, so after an error it may be partly filled.
    EXPECT_EQ(p.cpu_usage_limit, 40);
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
    // With the time fixed at 1000, a mod_time of 5000 is pulled back to 1000 and 500 is kept.
    ORVEX_MANUAL_CLOCK clock(1000);
    orvex_set_clock(&clock);
    auto future = parse_prefs("<mod_time>5000</mod_time>");
    auto past = parse_prefs("<mod_time>500</mod_time>");
    // Clears the global clock before the local object goes out of scope; both parses are done by
    // then.
    orvex_set_clock(nullptr);
    EXPECT_EQ(future.p.mod_time, 1000);
    EXPECT_EQ(past.p.mod_time, 500);
}

// A matching venue replaces the general settings instead of adding to them. Parsing resets what it
// has read, takes the venue's contents and finishes there, so the limit is 60 and the trailing
// disk_interval of 7 is never reached.
TEST(GlobalPrefs, NamelessVenueIsTheHostsWhenVenueEmpty) {
    auto r = parse_prefs(
        "<cpu_usage_limit>30</cpu_usage_limit><disk_interval>5</disk_interval>"
        "<venue><cpu_usage_limit>60</cpu_usage_limit></venue>"
        "<disk_interval>7</disk_interval>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(r.p.cpu_usage_limit, 60);
    EXPECT_EQ(r.p.disk_interval, 60);  // reset at the venue, rest not read
    EXPECT_FALSE(r.mask.disk_interval);
}

TEST(GlobalPrefs, NamedVenues) {
    const std::string doc =
        "<cpu_usage_limit>30</cpu_usage_limit><idle_time_to_run>9</idle_time_to_run>"
        "<venue name=\"home\"><cpu_usage_limit>20</cpu_usage_limit><max_cpus>3</max_cpus></venue>"
        "<venue name=\"work\"><cpu_usage_limit>80</cpu_usage_limit></venue>"
        "<max_cpus>1</max_cpus>";
    auto work = parse_prefs(doc, "work");
    ASSERT_EQ(work.rc, 0);
    EXPECT_TRUE(work.found_venue);
    EXPECT_EQ(work.p.cpu_usage_limit, 80);
    // The general 9 was dropped by the reset at the venue, leaving the parser's default of 3.
    EXPECT_EQ(work.p.idle_time_to_run, 3);
    // The 3 belongs to the venue "home" and the 1 stands behind "work", so neither applies.
    EXPECT_EQ(work.p.max_cpus, 0);
    EXPECT_TRUE(work.mask.cpu_usage_limit);
    EXPECT_FALSE(work.mask.idle_time_to_run);

    // With no matching venue, both blocks are passed over and the elements around them apply,
    // including the max_cpus that comes last.
    auto school = parse_prefs(doc, "school");
    ASSERT_EQ(school.rc, 0);
    EXPECT_FALSE(school.found_venue);
    EXPECT_EQ(school.p.cpu_usage_limit, 30);
    EXPECT_EQ(school.p.idle_time_to_run, 9);
    EXPECT_EQ(school.p.max_cpus, 1);
}

TEST(GlobalPrefs, WriteReadsBack) {
    auto r = parse_prefs(
        "<source_project>http://p/&amp;x</source_project><mod_time>12345.5</mod_time>"
        "<cpu_usage_limit>42.5</cpu_usage_limit><run_if_user_active/>"
        "<confirm_before_connecting>1</confirm_before_connecting>"
        "<max_bytes_sec_up>1000</max_bytes_sec_up><daily_xfer_limit_mb>12</daily_xfer_limit_mb>"
        "<daily_xfer_period_days>3</daily_xfer_period_days><vm_max_used_pct>60</vm_max_used_pct>"
        "<ram_max_used_busy_pct>30</ram_max_used_busy_pct><network_wifi_only>0</network_wifi_only>"
        "<start_hour>7.25</start_hour><end_hour>19</end_hour>"
        "<day_prefs><day_of_week>0</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>"
        "<net_start_hour>3</net_start_hour><net_end_hour>4</net_end_hour></day_prefs>");
    ASSERT_EQ(r.rc, 0);
    // The written text is the sole link between the two objects, so a setting that write left out
    // can't reach back.
    std::string text = capture([&](MIOFILE& f) { r.p.write(f); });

    XmlDoc d(text);
    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK m;
    bool fv;
    ASSERT_EQ(back.parse(d.xp, "", fv, m), 0);
    // Writing the parsed copy has to reproduce the text exactly. A setting missing from both
    // outputs would go unnoticed here, which is why the values are also checked one by one.
    EXPECT_EQ(capture([&](MIOFILE& f) { back.write(f); }), text);
    // The ampersand has to be escaped again on writing for the address to survive the second
    // parse.
    EXPECT_STREQ(back.source_project, "http://p/&x");
    EXPECT_EQ(back.mod_time, 12345.5);
    EXPECT_EQ(back.cpu_usage_limit, 42.5);
    EXPECT_TRUE(back.run_if_user_active);
    EXPECT_TRUE(back.confirm_before_connecting);
    // A missing element would have read as true, so false proves that write put out the 0.
    EXPECT_FALSE(back.network_wifi_only);
    // Stored as a fraction but read as a percentage, so write has to convert it back: 0.6 becomes
    // 60 again.
    EXPECT_DOUBLE_EQ(back.vm_max_used_fraction, 0.6);
    EXPECT_DOUBLE_EQ(back.ram_max_used_busy_fraction, 0.3);
    EXPECT_EQ(back.compute_times.start_hour, 7.25);
    EXPECT_TRUE(back.compute_times.week.days[0].present);
    EXPECT_EQ(back.transfer_times.week.days[0].end_hour, 4);
    EXPECT_EQ(back.daily_xfer_period_days, 3);
}
