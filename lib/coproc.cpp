#include "coproc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "parse.h"
#include "record_io.h"

namespace {

// Up to n blank-separated numbers from the start of text; the rest are left alone.
int read_int_list(const char* text, int* out, int n) {
    int i = 0;
    const char* p = text;
    while (i < n) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        out[i++] = static_cast<int>(strtol(p, nullptr, 10));
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    return i;
}

void write_int_list(MIOFILE& f, const char* name, const int* v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += std::to_string(v[i]);
    }
    f.printf("<%s>%s</%s>\n", name, s.c_str(), name);
}

bool parse_u64(XML_PARSER& xp, const char* name, uint64_t& x) {
    unsigned long long v;
    if (!xp.parse_ulonglong(name, v)) return false;
    x = v;
    return true;
}

bool parse_int_list(XML_PARSER& xp, const char* name, int* out, int n) {
    char buf[256];
    if (!parse_str_cut(xp, name, buf, sizeof buf)) return false;
    for (int i = 0; i < n; ++i) out[i] = 0;
    read_int_list(buf, out, n);
    return true;
}

// Entry by entry append; a list that is full drops the rest.
void append(COPROCS& cp, const COPROC& c) {
    if (cp.n_entries < MAX_COPROC_TYPES) cp.entries[cp.n_entries++] = c;
}

}  // namespace

void PCI_INFO::clear() {
    present = false;
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/pci_info")) return ORVEX_SUCCESS;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_SYNTAX;
}

void PCI_INFO::write(MIOFILE& f) const {
    f.printf("<pci_info>\n");
    xml_write_int(f, "bus_id", bus_id);
    xml_write_int(f, "device_id", device_id);
    xml_write_int(f, "domain_id", domain_id);
    f.printf("</pci_info>\n");
}

void OPENCL_DEVICE_PROP::clear() {
    device_handle = nullptr;
    name[0] = 0;
    vendor[0] = 0;
    vendor_id = 0;
    available = 0;
    half_fp_config = 0;
    single_fp_config = 0;
    double_fp_config = 0;
    endian_little = 0;
    execution_capabilities = 0;
    extensions[0] = 0;
    global_mem_size = 0;
    local_mem_size = 0;
    max_clock_frequency = 0;
    max_compute_units = 0;
    nv_compute_capability_major = 0;
    nv_compute_capability_minor = 0;
    amd_simd_per_compute_unit = 0;
    amd_simd_width = 0;
    amd_simd_instruction_width = 0;
    memset(opencl_platform_version, 0, sizeof opencl_platform_version);
    memset(opencl_device_version, 0, sizeof opencl_device_version);
    device_version_int = 0;
    driver_revision = 0;
    opencl_driver_version[0] = 0;
    device_num = 0;
    peak_flops = 0;
    usage_state = 0;
    opencl_available_ram = 0;
    opencl_device_index = 0;
    warn_bad_cuda = false;
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    uint64_t u;
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches(end_tag)) {
            (void)get_device_version_int();
            get_opencl_driver_revision();
            return ORVEX_SUCCESS;
        }
        if (parse_str_cut(xp, "name", name, sizeof name)) continue;
        if (parse_str_cut(xp, "vendor", vendor, sizeof vendor)) continue;
        if (parse_u64(xp, "vendor_id", u)) { vendor_id = static_cast<uint32_t>(u); continue; }
        if (xp.parse_int("available", available)) continue;
        if (parse_u64(xp, "half_fp_config", half_fp_config)) continue;
        if (parse_u64(xp, "single_fp_config", single_fp_config)) continue;
        if (parse_u64(xp, "double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (parse_u64(xp, "execution_capabilities", execution_capabilities)) continue;
        if (parse_str_cut(xp, "extensions", extensions, sizeof extensions)) continue;
        if (parse_u64(xp, "global_mem_size", global_mem_size)) continue;
        if (parse_u64(xp, "local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_int("nv_compute_capability_major", nv_compute_capability_major)) continue;
        if (xp.parse_int("nv_compute_capability_minor", nv_compute_capability_minor)) continue;
        if (xp.parse_int("amd_simd_per_compute_unit", amd_simd_per_compute_unit)) continue;
        if (xp.parse_int("amd_simd_width", amd_simd_width)) continue;
        if (xp.parse_int("amd_simd_instruction_width", amd_simd_instruction_width)) continue;
        if (parse_str_cut(xp, "opencl_platform_version", opencl_platform_version,
                          sizeof opencl_platform_version)) {
            continue;
        }
        if (parse_str_cut(xp, "opencl_device_version", opencl_device_version,
                          sizeof opencl_device_version)) {
            continue;
        }
        if (parse_str_cut(xp, "opencl_driver_version", opencl_driver_version,
                          sizeof opencl_driver_version)) {
            continue;
        }
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_DEVICE_PROP::write(MIOFILE& f, const char* tag) const {
    f.printf("<%s>\n", tag);
    xml_write_str(f, "name", name);
    xml_write_str(f, "vendor", vendor);
    xml_write_uint(f, "vendor_id", vendor_id);
    xml_write_int(f, "available", available);
    xml_write_uint(f, "half_fp_config", half_fp_config);
    xml_write_uint(f, "single_fp_config", single_fp_config);
    xml_write_uint(f, "double_fp_config", double_fp_config);
    xml_write_int(f, "endian_little", endian_little);
    xml_write_uint(f, "execution_capabilities", execution_capabilities);
    xml_write_str(f, "extensions", extensions);
    xml_write_uint(f, "global_mem_size", global_mem_size);
    xml_write_uint(f, "local_mem_size", local_mem_size);
    xml_write_int(f, "max_clock_frequency", max_clock_frequency);
    xml_write_int(f, "max_compute_units", max_compute_units);
    xml_write_int(f, "nv_compute_capability_major", nv_compute_capability_major);
    xml_write_int(f, "nv_compute_capability_minor", nv_compute_capability_minor);
    xml_write_int(f, "amd_simd_per_compute_unit", amd_simd_per_compute_unit);
    xml_write_int(f, "amd_simd_width", amd_simd_width);
    xml_write_int(f, "amd_simd_instruction_width", amd_simd_instruction_width);
    xml_write_str(f, "opencl_platform_version", opencl_platform_version);
    xml_write_str(f, "opencl_device_version", opencl_device_version);
    xml_write_str(f, "opencl_driver_version", opencl_driver_version);
    xml_write_int(f, "device_num", device_num);
    xml_write_double(f, "peak_flops", peak_flops);
    xml_write_double(f, "opencl_available_ram", opencl_available_ram);
    xml_write_int(f, "opencl_device_index", opencl_device_index);
    xml_write_bool(f, "warn_bad_cuda", warn_bad_cuda);
    f.printf("</%s>\n", tag);
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) {
        return ERR_NOT_FOUND;
    }
    // Wraps instead of overflowing on absurd numbers.
    device_version_int = static_cast<int>(static_cast<unsigned>(major) * 100u +
                                          static_cast<unsigned>(minor));
    return ORVEX_SUCCESS;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    driver_revision = 0;
    // Only the text itself: bytes after its terminator may be left from a longer value.
    int n = static_cast<int>(strnlen(opencl_device_version, sizeof opencl_device_version));
    for (int i = n - 1; i >= 1; --i) {
        if (opencl_device_version[i] != '(') continue;
        double rev;
        if (sscanf(opencl_device_version + i, "(%lf", &rev) == 1) {
            double r = floor(rev * 100 + 0.5);
            if (std::isfinite(r) && r >= -2147483648.0 && r <= 2147483647.0) {
                driver_revision = static_cast<int>(r);
            }
        }
        break;
    }
    return 0;
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/opencl_cpu_prop")) {
            return platform_vendor[0] ? ORVEX_SUCCESS : ERR_XML_SYNTAX;
        }
        if (parse_str_cut(xp, "platform_vendor", platform_vendor, sizeof platform_vendor)) {
            continue;
        }
        if (xp.item_matches("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_CPU_PROP::write(MIOFILE& f) const {
    f.printf("<opencl_cpu_prop>\n");
    xml_write_str(f, "platform_vendor", platform_vendor);
    opencl_prop.write(f, "opencl_cpu_info");
    f.printf("</opencl_cpu_prop>\n");
}

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    non_gpu = false;
    peak_flops = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) {
        device_nums[i] = i;
        device_pci[i].clear();
        usage[i] = 0;
        planned_usage[i] = 0;
        opencl_device_indexes[i] = 0;
        device_flags[i] = false;
    }
    opencl_device_count = 0;
    opencl_device.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[256];
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc")) return type[0] ? ORVEX_SUCCESS : ERR_XML_SYNTAX;
        if (parse_str_cut(xp, "type", type, sizeof type)) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_str_cut(xp, "device_nums", buf, sizeof buf)) {
            read_int_list(buf, device_nums, MAX_COPROC_INSTANCES);
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
    }
    return ERR_XML_SYNTAX;
}

namespace {
// Enough device numbers to restore the list: the first count, plus any later
// one that differs from its default.
int device_nums_to_write(const COPROC& c) {
    int n = std::clamp(c.count, 0, MAX_COPROC_INSTANCES);
    for (int i = MAX_COPROC_INSTANCES - 1; i >= n; --i) {
        if (c.device_nums[i] != i) return i + 1;
    }
    return n;
}
}  // namespace

void COPROC::write(MIOFILE& f) const {
    f.printf("<coproc>\n");
    xml_write_str(f, "type", type);
    xml_write_int(f, "count", count);
    xml_write_double(f, "req_secs", req_secs);
    xml_write_double(f, "req_instances", req_instances);
    xml_write_double(f, "peak_flops", peak_flops);
    write_int_list(f, "device_nums", device_nums, device_nums_to_write(*this));
    xml_write_bool(f, "non_gpu", non_gpu);
    f.printf("</coproc>\n");
}

void COPROC::write_common(MIOFILE& f) const {
    xml_write_int(f, "count", count);
    xml_write_double(f, "peak_flops", peak_flops);
    xml_write_bool(f, "have_opencl", have_opencl);
    xml_write_double(f, "available_ram", available_ram);
    xml_write_double(f, "req_secs", req_secs);
    xml_write_double(f, "req_instances", req_instances);
    xml_write_double(f, "estimated_delay", estimated_delay);
}

bool COPROC::parse_common(XML_PARSER& xp, int& retval) {
    retval = 0;
    if (xp.item_matches("coproc_opencl")) {
        retval = opencl_device.parse(xp, "/coproc_opencl");
        return true;
    }
    return xp.parse_int("count", count) || xp.parse_double("peak_flops", peak_flops) ||
           xp.parse_bool("have_opencl", have_opencl) ||
           xp.parse_double("available_ram", available_ram) ||
           xp.parse_double("req_secs", req_secs) ||
           xp.parse_double("req_instances", req_instances) ||
           xp.parse_double("estimated_delay", estimated_delay);
}

// ---- NVIDIA

void COPROC_NVIDIA::clear() {
    COPROC::clear();
    strcpy(type, "NVIDIA");
    estimated_delay = -1;
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; ++i) {
        maxThreadsDim[i] = 0;
        maxGridSize[i] = 0;
    }
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
    pci_info_count = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_cuda")) {
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.item_matches("pci_info")) {
            parse_into_list(xp, device_pci, pci_info_count);
            continue;
        }
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (parse_str_cut(xp, "name", name, sizeof name)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (parse_int_list(xp, "maxThreadsDim", maxThreadsDim, 3)) continue;
        if (parse_int_list(xp, "maxGridSize", maxGridSize, 3)) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_NVIDIA::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    int cc = cl.nv_compute_capability_major ? cl.nv_compute_capability_major : major;
    int cc_minor = cl.nv_compute_capability_minor ? cl.nv_compute_capability_minor : minor;
    unsigned flops_per_clock = 0, cores_per_proc = 0;
    switch (cc) {
    case 0: break;
    case 1: flops_per_clock = 3; cores_per_proc = 8; break;
    case 2: flops_per_clock = 2; cores_per_proc = cc_minor ? 48 : 32; break;
    case 3: flops_per_clock = 2; cores_per_proc = 192; break;
    default: flops_per_clock = 2; cores_per_proc = 128; break;
    }
    double x = 0;
    if (clockRate) {
        x = clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
    } else if (cl.nv_compute_capability_major) {
        unsigned per_clock =
            cores_per_proc * flops_per_clock * static_cast<unsigned>(cl.max_compute_units);
        x = cl.max_clock_frequency * 1e6 * per_clock;
    } else if (cl.max_compute_units) {
        x = static_cast<double>(cl.max_compute_units) * cl.max_clock_frequency * 96 * 1e6;
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::write(MIOFILE& f) const {
    f.printf("<coproc_cuda>\n");
    write_common(f);
    xml_write_bool(f, "have_cuda", have_cuda);
    xml_write_str(f, "name", name);
    xml_write_int(f, "cudaVersion", cudaVersion);
    xml_write_int(f, "drvVersion", drvVersion);
    xml_write_double(f, "totalGlobalMem", totalGlobalMem);
    xml_write_double(f, "sharedMemPerBlock", sharedMemPerBlock);
    xml_write_int(f, "regsPerBlock", regsPerBlock);
    xml_write_int(f, "warpSize", warpSize);
    xml_write_double(f, "memPitch", memPitch);
    xml_write_int(f, "maxThreadsPerBlock", maxThreadsPerBlock);
    write_int_list(f, "maxThreadsDim", maxThreadsDim, 3);
    write_int_list(f, "maxGridSize", maxGridSize, 3);
    xml_write_int(f, "clockRate", clockRate);
    xml_write_double(f, "totalConstMem", totalConstMem);
    xml_write_int(f, "major", major);
    xml_write_int(f, "minor", minor);
    xml_write_double(f, "textureAlignment", textureAlignment);
    xml_write_int(f, "deviceOverlap", deviceOverlap);
    xml_write_int(f, "multiProcessorCount", multiProcessorCount);
    for (int i = 0; i < pci_info_count && i < MAX_COPROC_INSTANCES; ++i) device_pci[i].write(f);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_cuda>\n");
}

// ---- ATI

void COPROC_ATI::clear() {
    COPROC::clear();
    strcpy(type, "ATI");
    estimated_delay = -1;
    name[0] = 0;
    CALVersion[0] = 0;
    atirt_detected = false;
    amdrt_detected = false;
    version_num = 0;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = false;
    pitch_alignment = 0;
    surface_alignment = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    int itemp;
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_ati")) {
            int a, b, c;
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
                version_num = static_cast<int>(static_cast<unsigned>(a) * 10000000u +
                                               static_cast<unsigned>(b) * 10000u +
                                               static_cast<unsigned>(c));
            }
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = localRAM * 1048576.0;
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (parse_str_cut(xp, "name", name, sizeof name)) continue;
        if (parse_str_cut(xp, "CALVersion", CALVersion, sizeof CALVersion)) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", itemp)) { doublePrecision = itemp != 0; continue; }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_ATI::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    double x = 0;
    if (numberOfSIMD) {
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
    } else if (cl.amd_simd_per_compute_unit) {
        unsigned per_clock = static_cast<unsigned>(cl.max_compute_units) *
                             static_cast<unsigned>(cl.amd_simd_per_compute_unit) *
                             static_cast<unsigned>(cl.amd_simd_width) *
                             static_cast<unsigned>(cl.amd_simd_instruction_width) * 2u;
        x = cl.max_clock_frequency * 1e6 * per_clock;
    } else if (cl.max_compute_units) {
        x = static_cast<double>(cl.max_compute_units) * cl.max_clock_frequency * 80 * 1e6;
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::write(MIOFILE& f) const {
    f.printf("<coproc_ati>\n");
    write_common(f);
    xml_write_bool(f, "have_cal", have_cal);
    xml_write_str(f, "name", name);
    xml_write_str(f, "CALVersion", CALVersion);
    xml_write_bool(f, "amdrt_detected", amdrt_detected);
    xml_write_bool(f, "atirt_detected", atirt_detected);
    xml_write_int(f, "target", target);
    xml_write_int(f, "localRAM", localRAM);
    xml_write_int(f, "uncachedRemoteRAM", uncachedRemoteRAM);
    xml_write_int(f, "cachedRemoteRAM", cachedRemoteRAM);
    xml_write_int(f, "engineClock", engineClock);
    xml_write_int(f, "memoryClock", memoryClock);
    xml_write_int(f, "wavefrontSize", wavefrontSize);
    xml_write_int(f, "numberOfSIMD", numberOfSIMD);
    xml_write_int(f, "doublePrecision", doublePrecision ? 1 : 0);
    xml_write_int(f, "pitch_alignment", pitch_alignment);
    xml_write_int(f, "surface_alignment", surface_alignment);
    xml_write_int(f, "maxResource1DWidth", maxResource1DWidth);
    xml_write_int(f, "maxResource2DWidth", maxResource2DWidth);
    xml_write_int(f, "maxResource2DHeight", maxResource2DHeight);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_ati>\n");
}

// ---- Intel

void COPROC_INTEL::clear() {
    COPROC::clear();
    strcpy(type, "intel_gpu");
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = static_cast<double>(opencl_device.global_mem_size);
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            if (retval) return retval;
            continue;
        }
        if (parse_str_cut(xp, "name", name, sizeof name)) continue;
        if (parse_str_cut(xp, "version", version, sizeof version)) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    double x = 0;
    if (cl.max_compute_units) {
        x = static_cast<double>(cl.max_compute_units) * cl.max_clock_frequency * 8 * 1e6;
    }
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::write(MIOFILE& f) const {
    f.printf("<coproc_intel_gpu>\n");
    write_common(f);
    xml_write_str(f, "name", name);
    xml_write_str(f, "version", version);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_intel_gpu>\n");
}

// ---- the list

void COPROCS::clear() {
    for (auto& e : entries) e.clear();
    nvidia_record.clear();
    ati_record.clear();
    intel_record.clear();
    n_entries = 0;
    COPROC cpu;
    strcpy(cpu.type, "CPU");
    (void)add(cpu);
}

int COPROCS::add(const COPROC& c) {
    if (n_entries >= MAX_COPROC_TYPES) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < n_entries; ++i) {
        if (!strcmp(c.type, entries[i].type)) return ERR_DUPLICATE_COPROC_NAME;
    }
    entries[n_entries++] = c;
    return ORVEX_SUCCESS;
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    // A vendor record that fails is cleared and left out; the list goes on.
    auto vendor = [&](auto& rec) {
        if (rec.parse(xp)) {
            rec.clear();
        } else {
            append(*this, rec);
        }
    };
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coprocs")) return ORVEX_SUCCESS;
        if (xp.item_matches("coproc_cuda")) {
            vendor(nvidia_record);
            continue;
        }
        if (xp.item_matches("coproc_ati")) {
            vendor(ati_record);
            continue;
        }
        if (xp.item_matches("coproc_intel_gpu")) {
            vendor(intel_record);
            continue;
        }
        if (xp.item_matches("coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(*this, c);
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

namespace {
// The vendor record stands for an entry when that entry was copied from it; a
// parsed vendor record always has a speed above 0.
bool describes(const COPROC& vendor, const COPROC& e) {
    return !strcmp(vendor.type, e.type) && vendor.peak_flops > 0 && vendor.count == e.count &&
           vendor.peak_flops == e.peak_flops;
}
}  // namespace

void COPROCS::write(MIOFILE& f) const {
    f.printf("<coprocs>\n");
    for (int i = 1; i < n_entries && i < MAX_COPROC_TYPES; ++i) {
        const COPROC& e = entries[i];
        if (describes(nvidia_record, e)) {
            nvidia_record.write(f);
        } else if (describes(ati_record, e)) {
            ati_record.write(f);
        } else if (describes(intel_record, e)) {
            intel_record.write(f);
        } else {
            e.write(f);
        }
    }
    f.printf("</coprocs>\n");
}
