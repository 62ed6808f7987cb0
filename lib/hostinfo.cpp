// SPDX-License-Identifier: Apache-2.0
#include "hostinfo.h"

#include <cmath>

#include "error_numbers.h"
#include "parse.h"
#include "record_fields.h"
#include "record_io.h"

namespace {

// Read also when only the benchmark results are wanted.
constexpr uint8_t BENCHMARK = 1;

// Accepts every value and only drops the sign: a benchmark of -5 becomes 5.
bool absolute(double& x) {
    x = fabs(x);
    return true;
}

using F = FIELDS_OF<HOST_INFO>;

// In the order written; the coprocessors and OpenCL CPU records follow.
constexpr F::FIELD FIELDS[] = {
    F::field<&HOST_INFO::timezone>("timezone"),
    F::field<&HOST_INFO::domain_name>("domain_name"),
    F::field<&HOST_INFO::ip_addr>("ip_addr"),
    F::field<&HOST_INFO::host_cpid>("host_cpid").group(BENCHMARK),
    F::field<&HOST_INFO::p_ncpus>("p_ncpus"),
    F::field<&HOST_INFO::p_vendor>("p_vendor"),
    F::field<&HOST_INFO::p_model>("p_model"),
    F::field<&HOST_INFO::p_features>("p_features").as(FIELD_KIND::TEXT_LOWER),
    F::field<&HOST_INFO::p_fpops>("p_fpops").check(absolute).group(BENCHMARK),
    F::field<&HOST_INFO::p_iops>("p_iops").check(absolute).group(BENCHMARK),
    F::field<&HOST_INFO::p_membw>("p_membw").check(absolute).group(BENCHMARK),
    F::field<&HOST_INFO::p_calculated>("p_calculated").group(BENCHMARK),
    F::field<&HOST_INFO::p_vm_extensions_disabled>("p_vm_extensions_disabled").group(BENCHMARK),
    F::field<&HOST_INFO::m_nbytes>("m_nbytes"),
    F::field<&HOST_INFO::m_cache>("m_cache"),
    F::field<&HOST_INFO::m_swap>("m_swap"),
    F::field<&HOST_INFO::d_total>("d_total"),
    F::field<&HOST_INFO::d_free>("d_free"),
    F::field<&HOST_INFO::os_name>("os_name"),
    F::field<&HOST_INFO::os_version>("os_version"),
    F::field<&HOST_INFO::product_name>("product_name").written_only(),
    F::field<&HOST_INFO::mac_address>("mac_address").written_only(),
    F::field<&HOST_INFO::virtualbox_version>("virtualbox_version"),
    F::field<&HOST_INFO::reserved_text>("reserved_text").not_in_xml(),
};

}  // namespace

// The table's members have no initialisers, so they get their first values here. coprocs and the
// OpenCL records have already been cleared by their own constructors.
HOST_INFO::HOST_INFO() { clear_host_info(); }

// Works from the same table as parse() and write(), so a new plain member needs an entry in FIELDS
// to be cleared here.
void HOST_INFO::clear_host_info() {
    clear_fields(FIELDS, *this);
    // Only the count is reset; the records keep their old contents, and write() stops at the
    // count.
    cpu_opencl_prop_count = 0;
}

// Nothing is cleared first, so fields absent from the XML keep their earlier values. Running out
// of items before the closing tag is a syntax error, though the fields read until then stay set.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    // With benchmarks_only, the table matches just the entries marked BENCHMARK, host_cpid among
    // them.
    FIELD_SELECT select = benchmarks_only ? FIELD_SELECT::only(BENCHMARK) : FIELD_SELECT{};
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/host_info")) return ORVEX_SUCCESS;
        if (parse_field(FIELDS, xp, *this, select)) continue;
        // Must come before the nested records, so that a benchmark read leaves coprocs and the
        // OpenCL list untouched.
        if (benchmarks_only) continue;

        // Nested records and a capped list: read beside the table.
        if (xp.item_matches("coprocs")) {
            (void)coprocs.parse(xp);
            continue;
        }
        if (xp.item_matches("opencl_cpu_prop")) {
            parse_into_list(xp, cpu_opencl_props, cpu_opencl_prop_count);
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void HOST_INFO::write(MIOFILE& f) const {
    f.printf("<host_info>\n");
    write_fields(FIELDS, f, *this);
    coprocs.write(f);
    // The count is a public member, so the array size bounds the loop too: a count of 6 would
    // still write 4 records.
    for (int i = 0; i < cpu_opencl_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
        cpu_opencl_props[i].write(f);
    }
    f.printf("</host_info>\n");
}
