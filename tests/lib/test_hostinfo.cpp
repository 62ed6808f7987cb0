// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "error_numbers.h"
#include "hostinfo.h"
#include "records_doc.h"

namespace {
// Checks how HOST_INFO is read from XML and written back. parse_host wraps a string in an XmlDoc,
// steps into host_info and hands the parser to HOST_INFO::parse, returning -1 if that element
// cannot be entered. The tests cover the cleared state, full and benchmark-only reading, input
// that is cut short or has too many records, and a round trip through write.
int parse_host(const std::string& doc, HOST_INFO& h, bool benchmarks_only = false) {
    XmlDoc d(doc);
    if (!d.enter("host_info")) return -1;
    return h.parse(d.xp, benchmarks_only);
}

// The sample mixes plain values with awkward ones: escaped characters, upper-case features,
// negative speeds, an empty flag element and an unknown nested element that has to be skipped.
const char* kHost =
    "<host_info><timezone>3600</timezone><domain_name>box</domain_name>"
    "<ip_addr>10.0.0.2</ip_addr><host_cpid>abc123</host_cpid><p_ncpus>8</p_ncpus>"
    "<p_vendor>GenuineIntel</p_vendor><p_model>Core &lt;i7&gt;</p_model>"
    "<p_features>FPU SSE2</p_features><p_fpops>-2.5e9</p_fpops><p_iops>-7</p_iops>"
    "<p_membw>3</p_membw><p_calculated>1700000000</p_calculated><p_vm_extensions_disabled/>"
    "<m_nbytes>17179869184</m_nbytes><m_cache>8388608</m_cache><m_swap>1e9</m_swap>"
    "<d_total>5e11</d_total><d_free>2e11</d_free><os_name>Linux</os_name>"
    "<os_version>6.1</os_version><product_name>P</product_name>"
    "<virtualbox_version>7.0.10</virtualbox_version>"
    "<coprocs><coproc_cuda><count>1</count><name>GTX</name></coproc_cuda></coprocs>"
    "<opencl_cpu_prop><platform_vendor>Intel</platform_vendor>"
    "<opencl_cpu_info><name>cpu0</name></opencl_cpu_info></opencl_cpu_prop>"
    "<something><nested>1</nested></something></host_info>";
}  // namespace

TEST(HostInfo, ClearedByConstructor) {
    HOST_INFO h;
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.cpu_opencl_prop_count, 0);
    // One entry exists before anything is parsed, so the first coprocessor read from a document
    // lands in entries[1] and brings the count to 2.
    EXPECT_EQ(h.coprocs.n_entries, 1);
}

TEST(HostInfo, ParseFields) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(kHost, h), 0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "box");
    EXPECT_STREQ(h.host_cpid, "abc123");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_model, "Core <i7>");
    // Features are stored in lower case, and the speeds below lose their sign: -2.5e9 becomes
    // 2.5e9 and -7 becomes 7.
    EXPECT_STREQ(h.p_features, "fpu sse2");
    EXPECT_EQ(h.p_fpops, 2.5e9);
    EXPECT_EQ(h.p_iops, 7);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.m_nbytes, 17179869184.0);
    EXPECT_EQ(h.d_free, 2e11);
    EXPECT_STREQ(h.os_version, "6.1");
    EXPECT_STREQ(h.product_name, "");  // written only
    EXPECT_STREQ(h.virtualbox_version, "7.0.10");
    ASSERT_EQ(h.coprocs.n_entries, 2);
    EXPECT_STREQ(h.coprocs.entries[1].type, "NVIDIA");
    ASSERT_EQ(h.cpu_opencl_prop_count, 1);
    EXPECT_STREQ(h.cpu_opencl_props[0].opencl_prop.name, "cpu0");
}

TEST(HostInfo, BenchmarksOnly) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(kHost, h, true), 0);
    EXPECT_EQ(h.p_fpops, 2.5e9);
    // The host id is read in this mode too, while the fields checked below keep their cleared
    // values although the document has them.
    EXPECT_STREQ(h.host_cpid, "abc123");
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.coprocs.n_entries, 1);
}

TEST(HostInfo, CutShortFails) {
    HOST_INFO h;
    EXPECT_EQ(parse_host("<host_info><p_ncpus>4</p_ncpus><os_name>Li", h), ERR_XML_SYNTAX);
    // Fields read before the cut keep their values, so only the return code tells that the record
    // is incomplete.
    EXPECT_EQ(h.p_ncpus, 4);
}

TEST(HostInfo, ExtraOpenclCpuRecordsAreReadPast) {
    std::string doc = "<host_info>";
    // Records beyond the limit are dropped and the earliest kept. The os_name after them shows
    // that the reader got past the surplus, the empty record included, without losing its place.
    for (int i = 0; i < 6; ++i) {
        doc += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
               "</platform_vendor></opencl_cpu_prop>";
    }
    doc += "<opencl_cpu_prop></opencl_cpu_prop><os_name>after</os_name></host_info>";
    HOST_INFO h;
    ASSERT_EQ(parse_host(doc, h), 0);
    EXPECT_EQ(h.cpu_opencl_prop_count, MAX_OPENCL_CPU_PLATFORMS);
    EXPECT_STREQ(h.cpu_opencl_props[3].platform_vendor, "v3");
    EXPECT_STREQ(h.os_name, "after");
}

TEST(HostInfo, WriteReadsBack) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(kHost, h), 0);
    // Parsing does not fill product_name, so it is set by hand here and again on the second
    // object; otherwise the two texts would differ.
    strcpy(h.product_name, "Model X");
    std::string text = capture([&](MIOFILE& f) { h.write(f); });
    EXPECT_NE(text.find("<product_name>Model X</product_name>"), std::string::npos);

    HOST_INFO back;
    ASSERT_EQ(parse_host(text, back), 0);
    strcpy(back.product_name, "Model X");
    // Comparing whole texts covers everything write puts out, but not a field it leaves out, so a
    // few values are also checked directly.
    EXPECT_EQ(capture([&](MIOFILE& f) { back.write(f); }), text);
    EXPECT_STREQ(back.p_model, "Core <i7>");
    EXPECT_EQ(back.m_cache, 8388608.0);
    EXPECT_EQ(back.p_calculated, 1700000000.0);
    EXPECT_STREQ(back.coprocs.nvidia_record.name, "GTX");
    EXPECT_EQ(back.cpu_opencl_prop_count, 1);
}
