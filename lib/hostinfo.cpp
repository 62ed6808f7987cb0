#include "hostinfo.h"

#include <cctype>
#include <cmath>

#include "error_numbers.h"
#include "parse.h"
#include "record_io.h"

HOST_INFO::HOST_INFO() { clear_host_info(); }

void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    reserved_text[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    cpu_opencl_prop_count = 0;
}

int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/host_info")) return ORVEX_SUCCESS;
        if (xp.parse_double("p_fpops", p_fpops)) { p_fpops = fabs(p_fpops); continue; }
        if (xp.parse_double("p_iops", p_iops)) { p_iops = fabs(p_iops); continue; }
        if (xp.parse_double("p_membw", p_membw)) { p_membw = fabs(p_membw); continue; }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (parse_str_cut(xp, "host_cpid", host_cpid, sizeof host_cpid)) continue;
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (parse_str_cut(xp, "domain_name", domain_name, sizeof domain_name)) continue;
        if (parse_str_cut(xp, "ip_addr", ip_addr, sizeof ip_addr)) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (parse_str_cut(xp, "p_vendor", p_vendor, sizeof p_vendor)) continue;
        if (parse_str_cut(xp, "p_model", p_model, sizeof p_model)) continue;
        if (parse_str_cut(xp, "p_features", p_features, sizeof p_features)) {
            for (char* p = p_features; *p; ++p) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (parse_str_cut(xp, "os_name", os_name, sizeof os_name)) continue;
        if (parse_str_cut(xp, "os_version", os_version, sizeof os_version)) continue;
        if (parse_str_cut(xp, "virtualbox_version", virtualbox_version,
                          sizeof virtualbox_version)) {
            continue;
        }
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
    xml_write_int(f, "timezone", timezone);
    xml_write_str(f, "domain_name", domain_name);
    xml_write_str(f, "ip_addr", ip_addr);
    xml_write_str(f, "host_cpid", host_cpid);
    xml_write_int(f, "p_ncpus", p_ncpus);
    xml_write_str(f, "p_vendor", p_vendor);
    xml_write_str(f, "p_model", p_model);
    xml_write_str(f, "p_features", p_features);
    xml_write_double(f, "p_fpops", p_fpops);
    xml_write_double(f, "p_iops", p_iops);
    xml_write_double(f, "p_membw", p_membw);
    xml_write_double(f, "p_calculated", p_calculated);
    xml_write_bool(f, "p_vm_extensions_disabled", p_vm_extensions_disabled);
    xml_write_double(f, "m_nbytes", m_nbytes);
    xml_write_double(f, "m_cache", m_cache);
    xml_write_double(f, "m_swap", m_swap);
    xml_write_double(f, "d_total", d_total);
    xml_write_double(f, "d_free", d_free);
    xml_write_str(f, "os_name", os_name);
    xml_write_str(f, "os_version", os_version);
    xml_write_str(f, "product_name", product_name);
    xml_write_str(f, "mac_address", mac_address);
    xml_write_str(f, "virtualbox_version", virtualbox_version);
    coprocs.write(f);
    for (int i = 0; i < cpu_opencl_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
        cpu_opencl_props[i].write(f);
    }
    f.printf("</host_info>\n");
}
