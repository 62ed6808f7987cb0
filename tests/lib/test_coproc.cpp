// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "coproc.h"
#include "error_numbers.h"
#include "records_doc.h"

namespace {
// Reads the start tag first, because a record's parse() begins behind it, as it does inside an
// enclosing parser. A different first tag gives -1; otherwise the result is the record's own. The
// record is filled in place, so a caller can also look at what a failed parse left in it.
template <class R>
int parse_rec(const std::string& doc, const char* tag, R& rec) {
    XmlDoc d(doc);
    if (!d.enter(tag)) return -1;
    return rec.parse(d.xp);
}
}  // namespace

// The version becomes major * 100 + minor, so "1.2" gives 102. The revision is the number in
// parentheses times 100: 1800.8 gives 180080 and 346.35 gives 34635. Without parentheses it is 0,
// and without a version the call returns ERR_NOT_FOUND and the number is 0.
TEST(OpenclDeviceProp, VersionNumbers) {
    struct Case {
        const char* version;
        int rc;
        int version_int;
        int revision;
    };
    const Case cases[] = {
        {"OpenCL 1.2 (1800.8)", 0, 102, 180080},
        {"OpenCL 1.1", 0, 101, 0},
        {"OpenCL 2.0 CUDA (346.35)", 0, 200, 34635},
        {"(12.5) no version", ERR_NOT_FOUND, 0, 0},  // a '(' in the first place is not looked at
        {"garbage", ERR_NOT_FOUND, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // A new record for each row keeps one row's numbers from passing as the next one's result.
        OPENCL_DEVICE_PROP p;
        strcpy(p.opencl_device_version, c.version);
        EXPECT_EQ(p.get_device_version_int(), c.rc);
        EXPECT_EQ(p.device_version_int, c.version_int);
        p.get_opencl_driver_revision();
        EXPECT_EQ(p.driver_revision, c.revision);
    }
}

// The end tag is an argument of this parse(), so the caller names the element that closes the
// record. An unknown element is skipped, an empty one such as warn_bad_cuda sets its flag, and the
// memory size of 2^32 needs more than 32 bits.
TEST(OpenclDeviceProp, ParseFields) {
    XmlDoc d(
        "<coproc_opencl><name>GeForce</name><vendor>V</vendor><vendor_id>4318</vendor_id>"
        "<available>1</available><global_mem_size>4294967296</global_mem_size>"
        "<max_compute_units>8</max_compute_units><max_clock_frequency>1200</max_clock_frequency>"
        "<opencl_device_version>OpenCL 1.2 (1800.8)</opencl_device_version>"
        "<extensions>cl_khr_fp64</extensions><warn_bad_cuda/><unknown>1</unknown>"
        "<peak_flops>1e12</peak_flops></coproc_opencl>");
    ASSERT_TRUE(d.enter("coproc_opencl"));
    OPENCL_DEVICE_PROP p;
    ASSERT_EQ(p.parse(d.xp, "/coproc_opencl"), 0);
    EXPECT_STREQ(p.name, "GeForce");
    EXPECT_EQ(p.vendor_id, 4318u);
    EXPECT_EQ(p.global_mem_size, 4294967296ull);
    EXPECT_EQ(p.max_compute_units, 8);
    // These two are not elements of the document; parse() derives them from the version string.
    EXPECT_EQ(p.device_version_int, 102);
    EXPECT_EQ(p.driver_revision, 180080);
    EXPECT_STREQ(p.extensions, "cl_khr_fp64");
    EXPECT_TRUE(p.warn_bad_cuda);
    EXPECT_EQ(p.peak_flops, 1e12);
}

TEST(CoprocNvidia, PeakFlopsFromCudaProperties) {
    COPROC_NVIDIA n;
    ASSERT_EQ(parse_rec("<coproc_cuda><count>1</count><clockRate>1250000</clockRate>"
                        "<multiProcessorCount>14</multiProcessorCount><major>1</major>"
                        "<totalGlobalMem>1073741824</totalGlobalMem>"
                        "<maxThreadsDim>512 512</maxThreadsDim><name>Tesla</name>"
                        "<pci_info><bus_id>3</bus_id><device_id>1</device_id></pci_info>"
                        "</coproc_cuda>",
                        "coproc_cuda", n),
              0);
    // The clock rate counts in thousands: 1250000 * 1000 * 14 processors * 24 for major 1 =
    // 4.2e11.
    EXPECT_DOUBLE_EQ(n.peak_flops, 4.2e11);
    EXPECT_EQ(n.available_ram, 1073741824.0);
    EXPECT_EQ(n.maxThreadsDim[0], 512);
    EXPECT_EQ(n.maxThreadsDim[1], 512);
    // With two numbers given for three places, the last one stays 0.
    EXPECT_EQ(n.maxThreadsDim[2], 0);
    EXPECT_STREQ(n.type, "NVIDIA");
    EXPECT_STREQ(n.name, "Tesla");
    EXPECT_EQ(n.estimated_delay, -1);
    EXPECT_EQ(n.pci_info_count, 1);
    EXPECT_EQ(n.device_pci[0].bus_id, 3);
}

// Two records more than the array holds: the surplus ones must be consumed without being stored,
// and the name behind them shows that the parser is still in step.
TEST(CoprocNvidia, ExtraPciRecordsAreReadPast) {
    std::string doc = "<coproc_cuda>";
    for (int i = 0; i < MAX_COPROC_INSTANCES + 2; ++i) {
        doc += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    doc += "<name>after</name></coproc_cuda>";
    COPROC_NVIDIA n;
    ASSERT_EQ(parse_rec(doc, "coproc_cuda", n), 0);
    EXPECT_EQ(n.pci_info_count, MAX_COPROC_INSTANCES);
    EXPECT_EQ(n.device_pci[MAX_COPROC_INSTANCES - 1].bus_id, MAX_COPROC_INSTANCES - 1);
    EXPECT_STREQ(n.name, "after");
}

TEST(CoprocNvidia, PeakFlopsRules) {
    struct Case {
        const char* body;
        double want;
    };
    // With nothing to go by, the peak is a fixed 5e10, and a given figure is taken as it is. From
    // CUDA properties it is clockRate * 1000 * processors * a factor for major and minor * 2;
    // version 2.1 gives 1e9 * 2 * 48 * 2 = 1.92e11. With just an OpenCL block, its clock counts in
    // millions, and the factor per compute unit is 192 * 2 for major 3, or 96 when no major is
    // given.
    const Case cases[] = {
        {"", 5e10},
        {"<peak_flops>7</peak_flops>", 7},
        {"<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major><minor>1</minor>",
         1e9 * 2 * 48 * 2},
        {"<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major>",
         1e9 * 2 * 32 * 2},
        {"<clockRate>1000000</clockRate><multiProcessorCount>1</multiProcessorCount>"
         "<major>5</major>",
         1e9 * 128 * 2},
        {"<coproc_opencl><nv_compute_capability_major>3</nv_compute_capability_major>"
         "<max_compute_units>4</max_compute_units><max_clock_frequency>1000"
         "</max_clock_frequency></coproc_opencl>",
         1000 * 1e6 * (192 * 2 * 4)},
        {"<coproc_opencl><max_compute_units>4</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl>",
         4 * 1000 * 96 * 1e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        COPROC_NVIDIA n;
        ASSERT_EQ(parse_rec(std::string("<coproc_cuda>") + c.body + "</coproc_cuda>",
                            "coproc_cuda", n),
                  0);
        EXPECT_DOUBLE_EQ(n.peak_flops, c.want);
    }
}

TEST(CoprocAti, DerivedValues) {
    COPROC_ATI a;
    ASSERT_EQ(parse_rec("<coproc_ati><CALVersion>1.4.3</CALVersion><localRAM>512</localRAM>"
                        "<numberOfSIMD>10</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
                        "<engineClock>750</engineClock><doublePrecision>1</doublePrecision>"
                        "</coproc_ati>",
                        "coproc_ati", a),
              0);
    // The parts of "1.4.3" are packed as 1 * 10000000 + 4 * 10000 + 3. The local memory is in
    // units of 1048576 bytes, so 512 gives 536870912.
    EXPECT_EQ(a.version_num, 10040003);
    EXPECT_EQ(a.available_ram, 536870912.0);
    EXPECT_DOUBLE_EQ(a.peak_flops, 10.0 * 64 * 750 * 5 * 1e6);
    EXPECT_TRUE(a.doublePrecision);
    EXPECT_STREQ(a.type, "ATI");

    COPROC_ATI b;
    ASSERT_EQ(parse_rec("<coproc_ati><coproc_opencl><max_compute_units>2</max_compute_units>"
                        "<max_clock_frequency>800</max_clock_frequency>"
                        "<amd_simd_per_compute_unit>4</amd_simd_per_compute_unit>"
                        "<amd_simd_width>16</amd_simd_width>"
                        "<amd_simd_instruction_width>5</amd_simd_instruction_width>"
                        "</coproc_opencl></coproc_ati>",
                        "coproc_ati", b),
              0);
    // Lacking the vendor's own figures, the peak comes from the OpenCL block: 800 * 1e6 * 1280 =
    // 1.024e12. No CALVersion was given, so the version number stays 0.
    EXPECT_DOUBLE_EQ(b.peak_flops, 800 * 1e6 * (2 * 4 * 16 * 5 * 2));
    EXPECT_EQ(b.version_num, 0);
}

// A bare record falls back to 4.5e10. With an OpenCL block the peak is units * clock * 8 * 1e6,
// here 8e10, and the memory comes from global_mem_size.
TEST(CoprocIntel, Fallbacks) {
    COPROC_INTEL i;
    ASSERT_EQ(parse_rec("<coproc_intel_gpu><name>HD</name></coproc_intel_gpu>",
                        "coproc_intel_gpu", i),
              0);
    EXPECT_DOUBLE_EQ(i.peak_flops, 4.5e10);
    EXPECT_STREQ(i.type, "intel_gpu");

    COPROC_INTEL j;
    ASSERT_EQ(parse_rec("<coproc_intel_gpu><coproc_opencl><max_compute_units>10"
                        "</max_compute_units><max_clock_frequency>1000</max_clock_frequency>"
                        "<global_mem_size>1000000</global_mem_size></coproc_opencl>"
                        "</coproc_intel_gpu>",
                        "coproc_intel_gpu", j),
              0);
    EXPECT_DOUBLE_EQ(j.peak_flops, 10 * 1000 * 8 * 1e6);
    EXPECT_EQ(j.available_ram, 1e6);
}

// Every vendor record reads the shared elements, and an explicit value wins
// over the derived peak and memory figures.
TEST(CoprocVendor, SharedElements) {
    const std::string body =
        "<count>3</count><peak_flops>1.5e12</peak_flops><have_opencl>1</have_opencl>"
        "<available_ram>2048</available_ram><req_secs>7.5</req_secs>"
        "<req_instances>2</req_instances><estimated_delay>4.25</estimated_delay>";
    // Takes the base record, so one set of checks serves all three vendor types.
    auto check = [](const COPROC& c) {
        EXPECT_EQ(c.count, 3);
        EXPECT_EQ(c.peak_flops, 1.5e12);
        EXPECT_TRUE(c.have_opencl);
        EXPECT_EQ(c.available_ram, 2048);
        EXPECT_EQ(c.req_secs, 7.5);
        EXPECT_EQ(c.req_instances, 2);
        EXPECT_EQ(c.estimated_delay, 4.25);
    };
    COPROC_NVIDIA n;
    ASSERT_EQ(parse_rec("<coproc_cuda>" + body + "</coproc_cuda>", "coproc_cuda", n), 0);
    check(n);
    COPROC_ATI a;
    ASSERT_EQ(parse_rec("<coproc_ati>" + body + "</coproc_ati>", "coproc_ati", a), 0);
    check(a);
    COPROC_INTEL i;
    ASSERT_EQ(parse_rec("<coproc_intel_gpu>" + body + "</coproc_intel_gpu>", "coproc_intel_gpu", i),
              0);
    check(i);
}

// The text ends inside the nested block. Its error must come out through the vendor record instead
// of being passed over like an unknown element.
TEST(CoprocVendor, CutOpenclBlockFails) {
    COPROC_NVIDIA n;
    EXPECT_EQ(parse_rec("<coproc_cuda><count>1</count><coproc_opencl><name>x</name>",
                        "coproc_cuda", n),
              ERR_XML_SYNTAX);
}

TEST(OpenclCpuProp, NeedsVendor) {
    OPENCL_CPU_PROP p;
    EXPECT_EQ(parse_rec("<opencl_cpu_prop><opencl_cpu_info><name>cpu</name></opencl_cpu_info>"
                        "</opencl_cpu_prop>",
                        "opencl_cpu_prop", p),
              ERR_XML_SYNTAX);
    ASSERT_EQ(parse_rec("<opencl_cpu_prop><platform_vendor>Intel</platform_vendor>"
                        "<opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>",
                        "opencl_cpu_prop", p),
              0);
    EXPECT_STREQ(p.platform_vendor, "Intel");
    EXPECT_STREQ(p.opencl_prop.name, "cpu");
}

// The listed device numbers replace the leading places, and the rest keep their own index: "2 3"
// gives 2, 3, 2 and so on up to 63 in place 63. A generic record must name its type, since no
// vendor tag supplies one.
TEST(Coproc, GenericParse) {
    COPROC c;
    ASSERT_EQ(parse_rec("<coproc><type>miner</type><count>2</count>"
                        "<device_nums>2 3</device_nums><peak_flops>5</peak_flops><non_gpu/>"
                        "</coproc>",
                        "coproc", c),
              0);
    EXPECT_STREQ(c.type, "miner");
    EXPECT_EQ(c.device_nums[0], 2);
    EXPECT_EQ(c.device_nums[1], 3);
    EXPECT_EQ(c.device_nums[2], 2);
    EXPECT_EQ(c.device_nums[63], 63);
    EXPECT_TRUE(c.non_gpu);

    COPROC untyped;
    EXPECT_EQ(parse_rec("<coproc><count>1</count></coproc>", "coproc", untyped), ERR_XML_SYNTAX);
}

TEST(Coprocs, Add) {
    COPROCS cp;
    ASSERT_EQ(cp.n_entries, 1);
    EXPECT_STREQ(cp.entries[0].type, "CPU");
    COPROC c;
    strcpy(c.type, "ATI");
    EXPECT_EQ(cp.add(c), 0);
    EXPECT_EQ(cp.add(c), ERR_DUPLICATE_COPROC_NAME);
    // CPU and ATI take the first two places, so starting at 2 fills the table exactly. The refused
    // duplicate has used up no place.
    for (int i = 2; i < MAX_COPROC_TYPES; ++i) {
        snprintf(c.type, sizeof c.type, "t%d", i);
        EXPECT_EQ(cp.add(c), 0);
    }
    // A name not yet in the table, so the refusal can come from the full table alone and not from
    // the duplicate check.
    strcpy(c.type, "ninth");
    EXPECT_EQ(cp.add(c), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(cp.n_entries, MAX_COPROC_TYPES);
}

TEST(Coprocs, ParseList) {
    testing::internal::CaptureStderr();
    COPROCS cp;
    int rc = parse_rec("<coprocs><coproc_cuda><count>2</count><name>GTX</name></coproc_cuda>"
                       "<coproc><count>1</count></coproc>"
                       "<coproc><type>fpga</type><count>1</count></coproc></coprocs>",
                       "coprocs", cp);
    // Fetched ahead of the first ASSERT, because a failed one would return with the capture still
    // switched on.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(cp.n_entries, 3);
    EXPECT_STREQ(cp.entries[0].type, "CPU");
    EXPECT_STREQ(cp.entries[1].type, "NVIDIA");
    EXPECT_EQ(cp.entries[1].count, 2);
    EXPECT_STREQ(cp.nvidia_record.name, "GTX");
    EXPECT_STREQ(cp.entries[2].type, "fpga");
    // The generic record without a type is reported with its parse result and left out, while the
    // list reads on to the next one.
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");
}

// The count of 2 was read before the text broke off, so the 0 shows that the half-read record was
// reset. Just the CPU entry remains in the list. Unlike the untyped generic record, this failure
// ends the whole parse.
TEST(Coprocs, FailedVendorIsCleared) {
    COPROCS cp;
    EXPECT_EQ(parse_rec("<coprocs><coproc_cuda><count>2</count><coproc_opencl>",
                        "coprocs", cp),
              ERR_XML_SYNTAX);
    EXPECT_EQ(cp.nvidia_record.count, 0);
    EXPECT_EQ(cp.n_entries, 1);
}

TEST(Coprocs, MoreThanEightEntriesAreDropped) {
    std::string doc = "<coprocs>";
    for (int i = 0; i < 12; ++i) {
        doc += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
    }
    doc += "<coproc_ati><count>1</count></coproc_ati></coprocs>";
    COPROCS cp;
    ASSERT_EQ(parse_rec(doc, "coprocs", cp), 0);
    EXPECT_EQ(cp.n_entries, MAX_COPROC_TYPES);
    // CPU holds place 0 and t0 to t6 take places 1 to 7. The entries from t7 on are dropped, and
    // the parse still returns 0.
    EXPECT_STREQ(cp.entries[7].type, "t6");
    EXPECT_EQ(cp.ati_record.count, 1);  // read past, kept in its record
}

TEST(Coprocs, WriteReadsBack) {
    COPROCS cp;
    ASSERT_EQ(parse_rec(
                  "<coprocs><coproc_cuda><count>1</count><name>GTX &amp; co</name>"
                  "<clockRate>900000</clockRate><multiProcessorCount>4</multiProcessorCount>"
                  "<major>3</major><maxGridSize>65535 65535 1</maxGridSize>"
                  "<pci_info><bus_id>1</bus_id></pci_info><pci_info><bus_id>2</bus_id></pci_info>"
                  "<coproc_opencl><name>cl</name><opencl_device_version>OpenCL 1.2 (331.2)"
                  "</opencl_device_version></coproc_opencl></coproc_cuda>"
                  "<coproc><type>fpga</type><count>2</count><device_nums>5 4 9</device_nums>"
                  "<req_secs>3.5</req_secs></coproc>"
                  "<coproc_ati><count>1</count><CALVersion>1.4.1</CALVersion>"
                  "<localRAM>256</localRAM></coproc_ati>"
                  "<coproc_intel_gpu><version>9.1</version></coproc_intel_gpu></coprocs>",
                  "coprocs", cp),
              0);
    // The CPU entry the list starts with, plus the four from the document in their order.
    ASSERT_EQ(cp.n_entries, 5);
    std::string text = capture([&](MIOFILE& f) { cp.write(f); });

    COPROCS back;
    ASSERT_EQ(parse_rec(text, "coprocs", back), 0);
    // Equal text alone would not show a field that write() leaves out, since it would be missing
    // both times. The single values below cover that for a sample of fields.
    EXPECT_EQ(capture([&](MIOFILE& f) { back.write(f); }), text);
    // Still five, so reading the list back does not add a second CPU entry.
    ASSERT_EQ(back.n_entries, 5);
    EXPECT_STREQ(back.entries[2].type, "fpga");
    EXPECT_EQ(back.entries[2].device_nums[2], 9);
    EXPECT_EQ(back.entries[2].req_secs, 3.5);
    // The ampersand is escaped on writing and restored on reading, so it must come back as one
    // character.
    EXPECT_STREQ(back.nvidia_record.name, "GTX & co");
    EXPECT_EQ(back.nvidia_record.maxGridSize[1], 65535);
    EXPECT_EQ(back.nvidia_record.pci_info_count, 2);
    EXPECT_EQ(back.nvidia_record.device_pci[1].bus_id, 2);
    // Derived figures survive the round trip too: 331.2 * 100 = 33120 here, and 1.4.1 packed as
    // 10040001 below.
    EXPECT_EQ(back.nvidia_record.opencl_device.driver_revision, 33120);
    EXPECT_EQ(back.nvidia_record.peak_flops, cp.nvidia_record.peak_flops);
    EXPECT_EQ(back.ati_record.version_num, 10040001);
    EXPECT_EQ(back.ati_record.available_ram, 256 * 1048576.0);
    EXPECT_STREQ(back.intel_record.version, "9.1");
    EXPECT_STREQ(back.entries[4].type, "intel_gpu");
}
