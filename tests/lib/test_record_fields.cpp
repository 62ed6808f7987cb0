// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "coproc.h"
#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"
#include "record_samples.h"
#include "records_doc.h"

namespace {

// A record read by R::parse(xp) after its start tag `tag`.
template <class R>
int parse_tagged(const std::string& text, const char* tag, R& rec) {
    XmlDoc d(text);
    // The start tag must be consumed before the record's own parse runs; -1 tells the caller that
    // the text did not open with this tag.
    if (!d.enter(tag)) return -1;
    return rec.parse(d.xp);
}

template <class R>
std::string write_plain(const R& rec) {
    return capture([&](MIOFILE& f) { rec.write(f); });
}

// Every adapter offers the same alias and the same five static functions, so one typed test can
// serve them all. SAMPLE lists a member expected to come back from the written text, SAMPLE_UNREAD
// one that parsing is not expected to restore, here the autodetect fields. A member added to the
// record needs an entry in this table, as the table is what names the fields to the check.
struct ProxyRecord {
    using Record = PROXY_INFO;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, use_http_proxy),       SAMPLE(Record, use_http_auth),
                SAMPLE(Record, http_server_name),     SAMPLE(Record, http_server_port),
                SAMPLE(Record, http_user_name),       SAMPLE(Record, http_user_passwd),
                SAMPLE(Record, use_socks_proxy),      SAMPLE(Record, socks_server_name),
                SAMPLE(Record, socks_server_port),    SAMPLE(Record, socks5_user_name),
                SAMPLE(Record, socks5_user_passwd),   SAMPLE(Record, no_proxy),
                SAMPLE_UNREAD(Record, autodetect_valid), SAMPLE_UNREAD(Record, autodetect_protocol),
                SAMPLE_UNREAD(Record, autodetect_server_name),
                SAMPLE_UNREAD(Record, autodetect_port), SAMPLE_UNREAD(Record, autodetect_needed),
                SAMPLE_UNREAD(Record, autodetect_finished)};
    }
    static void prepare(Record&) {}
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "proxy_info", r); }
    static void reset(Record& r) { r.clear(); }
};

struct PciRecord {
    using Record = PCI_INFO;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, bus_id), SAMPLE(Record, device_id), SAMPLE(Record, domain_id),
                SAMPLE_UNREAD(Record, present)};
    }
    static void prepare(Record&) {}
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "pci_info", r); }
    static void reset(Record& r) { r.clear(); }
};

struct OpenclDeviceRecord {
    using Record = OPENCL_DEVICE_PROP;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, name),
                SAMPLE(Record, vendor),
                SAMPLE(Record, vendor_id),
                SAMPLE(Record, available),
                SAMPLE(Record, half_fp_config),
                SAMPLE(Record, single_fp_config),
                SAMPLE(Record, double_fp_config),
                SAMPLE(Record, endian_little),
                SAMPLE(Record, execution_capabilities),
                SAMPLE(Record, extensions),
                SAMPLE(Record, global_mem_size),
                SAMPLE(Record, local_mem_size),
                SAMPLE(Record, max_clock_frequency),
                SAMPLE(Record, max_compute_units),
                SAMPLE(Record, nv_compute_capability_major),
                SAMPLE(Record, nv_compute_capability_minor),
                SAMPLE(Record, amd_simd_per_compute_unit),
                SAMPLE(Record, amd_simd_width),
                SAMPLE(Record, amd_simd_instruction_width),
                SAMPLE(Record, opencl_platform_version),
                SAMPLE(Record, opencl_device_version),
                SAMPLE(Record, opencl_driver_version),
                SAMPLE(Record, device_num),
                SAMPLE(Record, peak_flops),
                SAMPLE(Record, opencl_available_ram),
                SAMPLE(Record, opencl_device_index),
                SAMPLE(Record, warn_bad_cuda),
                SAMPLE_UNREAD(Record, device_version_int),
                SAMPLE_UNREAD(Record, driver_revision),
                SAMPLE_UNREAD(Record, usage_state)};
    }
    static void prepare(Record&) {}
    // The element name is not fixed by the record: write is given the tag, and parse the matching
    // closing tag with its slash. The strings passed to write, enter and parse must agree, or
    // parse would miss the end of the record.
    static std::string write(const Record& r) {
        return capture([&](MIOFILE& f) { r.write(f, "coproc_opencl"); });
    }
    static int parse(const std::string& t, Record& r) {
        XmlDoc d(t);
        if (!d.enter("coproc_opencl")) return -1;
        return r.parse(d.xp, "/coproc_opencl");
    }
    static void reset(Record& r) { r.clear(); }
};

// One nested member, opencl_prop.name, is enough to show that the inner record is carried along;
// its other members are the business of OpenclDeviceRecord.
struct OpenclCpuRecord {
    using Record = OPENCL_CPU_PROP;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, platform_vendor), SAMPLE(Record, opencl_prop.name)};
    }
    static void prepare(Record& r) { strcpy(r.platform_vendor, "vendor"); }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) {
        return parse_tagged(t, "opencl_cpu_prop", r);
    }
    static void reset(Record& r) { r.clear(); }
};

// The plain COPROC restores fewer members than the vendor records: have_opencl, available_ram,
// estimated_delay and the OpenCL name are unread here but are read in vendor_members. One slot of
// device_pci, index 5, represents the whole array.
struct CoprocRecord {
    using Record = COPROC;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, type),          SAMPLE(Record, count),
                SAMPLE(Record, non_gpu),       SAMPLE(Record, peak_flops),
                SAMPLE(Record, req_secs),      SAMPLE(Record, req_instances),
                SAMPLE(Record, device_nums),   SAMPLE_UNREAD(Record, have_cuda),
                SAMPLE_UNREAD(Record, have_cal), SAMPLE_UNREAD(Record, have_opencl),
                SAMPLE_UNREAD(Record, available_ram), SAMPLE_UNREAD(Record, estimated_delay),
                SAMPLE_UNREAD(Record, device_pci[5].bus_id),
                SAMPLE_UNREAD(Record, opencl_device.name)};
    }
    static void prepare(Record& r) { strcpy(r.type, "fpga"); }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "coproc", r); }
    static void reset(Record& r) { r.clear(); }
};

// What every vendor record reads; an explicit speed and memory keep the
// derived values out of the comparison.
template <class R>
std::vector<MemberSample<R>> vendor_members(std::vector<MemberSample<R>> own) {
    // The samples are taken as members of R itself, so the table has the right type for each
    // vendor record. The eight shared entries come first and the caller's own follow: IntelRecord
    // adds two and so checks ten.
    std::vector<MemberSample<R>> all = {
        SAMPLE(R, count),          SAMPLE(R, peak_flops), SAMPLE(R, have_opencl),
        SAMPLE(R, available_ram),  SAMPLE(R, req_secs),   SAMPLE(R, req_instances),
        SAMPLE(R, estimated_delay), SAMPLE(R, opencl_device.name),
    };
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

template <class R>
void prepare_vendor(R& r) {
    // Both get a plain non-zero figure before the comparison; a record left at zero could come
    // back with a speed or size worked out from its other members and then differ from the one
    // written.
    r.peak_flops = 1;
    r.available_ram = 1;
}

// have_cuda is read here though CoprocRecord lists it as unread: the coproc_cuda element brings it
// back, the plain coproc one does not.
struct NvidiaRecord {
    using Record = COPROC_NVIDIA;
    static std::vector<MemberSample<Record>> members() {
        return vendor_members<Record>({
            SAMPLE(Record, have_cuda),          SAMPLE(Record, name),
            SAMPLE(Record, cudaVersion),        SAMPLE(Record, drvVersion),
            SAMPLE(Record, totalGlobalMem),     SAMPLE(Record, sharedMemPerBlock),
            SAMPLE(Record, regsPerBlock),       SAMPLE(Record, warpSize),
            SAMPLE(Record, memPitch),           SAMPLE(Record, maxThreadsPerBlock),
            SAMPLE(Record, maxThreadsDim),      SAMPLE(Record, maxGridSize),
            SAMPLE(Record, clockRate),          SAMPLE(Record, totalConstMem),
            SAMPLE(Record, major),              SAMPLE(Record, minor),
            SAMPLE(Record, textureAlignment),   SAMPLE(Record, deviceOverlap),
            SAMPLE(Record, multiProcessorCount),
        });
    }
    static void prepare(Record& r) { prepare_vendor(r); }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "coproc_cuda", r); }
    static void reset(Record& r) { r.clear(); }
};

// CALVersion comes back from the text and version_num does not, so the two can't be taken as
// interchangeable after a parse.
struct AtiRecord {
    using Record = COPROC_ATI;
    static std::vector<MemberSample<Record>> members() {
        return vendor_members<Record>({
            SAMPLE(Record, have_cal),           SAMPLE(Record, name),
            SAMPLE(Record, CALVersion),         SAMPLE(Record, atirt_detected),
            SAMPLE(Record, amdrt_detected),     SAMPLE(Record, target),
            SAMPLE(Record, localRAM),           SAMPLE(Record, uncachedRemoteRAM),
            SAMPLE(Record, cachedRemoteRAM),    SAMPLE(Record, engineClock),
            SAMPLE(Record, memoryClock),        SAMPLE(Record, wavefrontSize),
            SAMPLE(Record, numberOfSIMD),       SAMPLE(Record, doublePrecision),
            SAMPLE(Record, pitch_alignment),    SAMPLE(Record, surface_alignment),
            SAMPLE(Record, maxResource1DWidth), SAMPLE(Record, maxResource2DWidth),
            SAMPLE(Record, maxResource2DHeight), SAMPLE_UNREAD(Record, version_num),
        });
    }
    static void prepare(Record& r) { prepare_vendor(r); }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "coproc_ati", r); }
    static void reset(Record& r) { r.clear(); }
};

// Only name and version are specific to this table; the rest comes from vendor_members. The
// element is coproc_intel_gpu, and a tag here that doesn't match what write puts out would make
// parse return -1.
struct IntelRecord {
    using Record = COPROC_INTEL;
    static std::vector<MemberSample<Record>> members() {
        return vendor_members<Record>({SAMPLE(Record, name), SAMPLE(Record, version)});
    }
    static void prepare(Record& r) { prepare_vendor(r); }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) {
        return parse_tagged(t, "coproc_intel_gpu", r);
    }
    static void reset(Record& r) { r.clear(); }
};

struct HostRecord {
    using Record = HOST_INFO;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, timezone),         SAMPLE(Record, domain_name),
                SAMPLE(Record, ip_addr),          SAMPLE(Record, host_cpid),
                SAMPLE(Record, p_ncpus),          SAMPLE(Record, p_vendor),
                SAMPLE(Record, p_model),          SAMPLE(Record, p_features),
                SAMPLE(Record, p_fpops),          SAMPLE(Record, p_iops),
                SAMPLE(Record, p_membw),          SAMPLE(Record, p_calculated),
                SAMPLE(Record, p_vm_extensions_disabled), SAMPLE(Record, m_nbytes),
                SAMPLE(Record, m_cache),          SAMPLE(Record, m_swap),
                SAMPLE(Record, d_total),          SAMPLE(Record, d_free),
                SAMPLE(Record, os_name),          SAMPLE(Record, os_version),
                SAMPLE_UNREAD(Record, product_name), SAMPLE_UNREAD(Record, mac_address),
                SAMPLE(Record, virtualbox_version), SAMPLE_UNREAD(Record, reserved_text),
                SAMPLE_UNREAD(Record, cpu_opencl_prop_count)};
    }
    // One OpenCL CPU record, so that its count has a value to keep.
    static void prepare(Record& r) {
        strcpy(r.cpu_opencl_props[0].platform_vendor, "vendor");
        // The count has to agree with the slots filled above: only index 0 was given a vendor, so
        // a larger count would take in unprepared records.
        r.cpu_opencl_prop_count = 1;
    }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) { return parse_tagged(t, "host_info", r); }
    static void reset(Record& r) { r.clear_host_info(); }
};

// The schedules are sampled by one day each, day 2 for compute_times and day 5 for transfer_times.
// With different days, a write or parse that mixed up the two schedules would show.
struct PrefsRecord {
    using Record = GLOBAL_PREFS;
    static std::vector<MemberSample<Record>> members() {
        return {SAMPLE(Record, mod_time),
                SAMPLE(Record, battery_charge_min_pct),
                SAMPLE(Record, battery_max_temperature),
                SAMPLE(Record, confirm_before_connecting),
                SAMPLE(Record, cpu_scheduling_period_minutes),
                SAMPLE(Record, compute_times.start_hour),
                SAMPLE(Record, compute_times.end_hour),
                SAMPLE(Record, compute_times.week.days[2].present),
                SAMPLE(Record, cpu_usage_limit),
                SAMPLE(Record, daily_xfer_limit_mb),
                SAMPLE(Record, daily_xfer_period_days),
                SAMPLE(Record, disk_interval),
                SAMPLE(Record, disk_max_used_gb),
                SAMPLE(Record, disk_max_used_pct),
                SAMPLE(Record, disk_min_free_gb),
                SAMPLE(Record, dont_verify_images),
                SAMPLE(Record, hangup_if_dialed),
                SAMPLE(Record, idle_time_to_run),
                SAMPLE(Record, leave_apps_in_memory),
                SAMPLE(Record, max_bytes_sec_down),
                SAMPLE(Record, max_bytes_sec_up),
                SAMPLE(Record, max_cpus),
                SAMPLE(Record, max_ncpus_pct),
                SAMPLE(Record, transfer_times.start_hour),
                SAMPLE(Record, transfer_times.end_hour),
                SAMPLE(Record, transfer_times.week.days[5].present),
                SAMPLE(Record, network_wifi_only),
                SAMPLE(Record, ram_max_used_busy_fraction),
                SAMPLE(Record, ram_max_used_idle_fraction),
                SAMPLE(Record, run_gpu_if_user_active),
                SAMPLE(Record, run_if_user_active),
                SAMPLE(Record, run_on_batteries),
                SAMPLE(Record, suspend_cpu_usage),
                SAMPLE(Record, suspend_if_no_recent_input),
                SAMPLE(Record, vm_max_used_fraction),
                SAMPLE(Record, work_buf_additional_days),
                SAMPLE(Record, work_buf_min_days),
                SAMPLE(Record, source_project),
                SAMPLE(Record, source_scheduler),
                SAMPLE(Record, host_specific),
                SAMPLE_UNREAD(Record, override_file_present)};
    }
    // A day's window is read only with hours that differ.
    static void prepare(Record& r) {
        // The days must be the ones sampled in members: present for day 2 or 5 can only come back
        // if that day has a window, here 1 to 2 and 3 to 4. Sampling another day means adding its
        // hours here.
        r.compute_times.week.days[2].start_hour = 1;
        r.compute_times.week.days[2].end_hour = 2;
        r.transfer_times.week.days[5].start_hour = 3;
        r.transfer_times.week.days[5].end_hour = 4;
    }
    static std::string write(const Record& r) { return write_plain(r); }
    static int parse(const std::string& t, Record& r) {
        // No enter call, unlike in parse_tagged: GLOBAL_PREFS::parse takes its own start tag. The
        // mask and found_venue are required outputs that this check has no use for; the mask has a
        // test of its own below.
        XmlDoc d(t);
        GLOBAL_PREFS_MASK mask;
        bool found_venue;
        return r.parse(d.xp, "", found_venue, mask);
    }
    static void reset(Record& r) { r.init(); }
};

// Holds nothing itself; T is an adapter such as ProxyRecord, and it reaches the test as TypeParam.
// An adapter is run only once it is also named in the Records list.
template <class T>
class RecordFields : public testing::Test {};

using Records = testing::Types<ProxyRecord, PciRecord, OpenclDeviceRecord, OpenclCpuRecord,
                               CoprocRecord, NvidiaRecord, AtiRecord, IntelRecord, HostRecord,
                               PrefsRecord>;
TYPED_TEST_SUITE(RecordFields, Records);

TYPED_TEST(RecordFields, EachMemberIsWrittenReadAndCleared) {
    expect_table_covers_members<TypeParam>();
}

// The flags a mask holds, one byte each.
std::string mask_bytes(const GLOBAL_PREFS_MASK& m) {
    // Comparing raw bytes works only without padding, whose contents are unspecified. This stops
    // the build if a change to the mask brings padding in, or a member type such as a float, whose
    // equal values can differ in their bytes.
    static_assert(std::has_unique_object_representations_v<GLOBAL_PREFS_MASK>);
    std::string bytes(sizeof m, 0);
    memcpy(bytes.data(), &m, sizeof m);
    return bytes;
}

// Every element a written document gives is noted in the mask, except the
// one the mask never records; an empty document notes none.
TEST(RecordFieldsMask, PreferencesNoteEveryGivenElement) {
    GLOBAL_PREFS p;
    // The check below expects all flags but one to be set, so the document has to contain nearly
    // every element; an end hour is set in each schedule so that its hours don't stay at their
    // defaults.
    p.compute_times.end_hour = 8;
    p.transfer_times.end_hour = 6;
    std::string text = capture([&](MIOFILE& f) { p.write(f); });

    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
    {
        XmlDoc d(text);
        ASSERT_EQ(back.parse(d.xp, "", found_venue, mask), 0);
    }
    // A set flag is a byte of value 1, so a full mask is a run of ones as long as the struct.
    // offsetof gives the index of the one exception, which works because each flag is one byte.
    std::string all(sizeof mask, 1);
    all[offsetof(GLOBAL_PREFS_MASK, network_wifi_only)] = 0;
    EXPECT_EQ(mask_bytes(mask), all);

    XmlDoc empty("<global_preferences></global_preferences>");
    // The mask still holds the flags of the first parse, so all zeros here shows that parse clears
    // it before reading and that flags don't add up over documents.
    ASSERT_EQ(back.parse(empty.xp, "", found_venue, mask), 0);
    EXPECT_EQ(mask_bytes(mask), std::string(sizeof mask, 0));
}

}  // namespace
