// SPDX-License-Identifier: Apache-2.0
#include "coproc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "record_fields.h"
#include "record_io.h"

namespace {

// Entry by entry append; a list that is full drops the rest.
void append(COPROCS& cp, const COPROC& c) {
    // Unlike COPROCS::add() this reports no error and does not look for an entry of the same type.
    if (cp.n_entries < MAX_COPROC_TYPES) cp.entries[cp.n_entries++] = c;
}

// Each table lists a record's elements in the order written.

using PCI = FIELDS_OF<PCI_INFO>;
// Clearing, reading and writing all work from this table. present has a row although it stays out
// of the XML, because clear() uses the table too.
constexpr PCI::FIELD PCI_FIELDS[] = {
    PCI::field<&PCI_INFO::bus_id>("bus_id"),
    PCI::field<&PCI_INFO::device_id>("device_id"),
    PCI::field<&PCI_INFO::domain_id>("domain_id"),
    PCI::field<&PCI_INFO::present>("present").not_in_xml(),
};

using CL = FIELDS_OF<OPENCL_DEVICE_PROP>;
// One table serves <coproc_opencl> in the vendor records and <opencl_cpu_info> in the CPU record,
// so a changed row alters both elements. device_handle has no row and is reset by hand in clear().
constexpr CL::FIELD OPENCL_FIELDS[] = {
    CL::field<&OPENCL_DEVICE_PROP::name>("name"),
    CL::field<&OPENCL_DEVICE_PROP::vendor>("vendor"),
    CL::field<&OPENCL_DEVICE_PROP::vendor_id>("vendor_id"),
    CL::field<&OPENCL_DEVICE_PROP::available>("available"),
    CL::field<&OPENCL_DEVICE_PROP::half_fp_config>("half_fp_config"),
    CL::field<&OPENCL_DEVICE_PROP::single_fp_config>("single_fp_config"),
    CL::field<&OPENCL_DEVICE_PROP::double_fp_config>("double_fp_config"),
    CL::field<&OPENCL_DEVICE_PROP::endian_little>("endian_little"),
    CL::field<&OPENCL_DEVICE_PROP::execution_capabilities>("execution_capabilities"),
    CL::field<&OPENCL_DEVICE_PROP::extensions>("extensions"),
    CL::field<&OPENCL_DEVICE_PROP::global_mem_size>("global_mem_size"),
    CL::field<&OPENCL_DEVICE_PROP::local_mem_size>("local_mem_size"),
    CL::field<&OPENCL_DEVICE_PROP::max_clock_frequency>("max_clock_frequency"),
    CL::field<&OPENCL_DEVICE_PROP::max_compute_units>("max_compute_units"),
    CL::field<&OPENCL_DEVICE_PROP::nv_compute_capability_major>("nv_compute_capability_major"),
    CL::field<&OPENCL_DEVICE_PROP::nv_compute_capability_minor>("nv_compute_capability_minor"),
    CL::field<&OPENCL_DEVICE_PROP::amd_simd_per_compute_unit>("amd_simd_per_compute_unit"),
    CL::field<&OPENCL_DEVICE_PROP::amd_simd_width>("amd_simd_width"),
    CL::field<&OPENCL_DEVICE_PROP::amd_simd_instruction_width>("amd_simd_instruction_width"),
    CL::field<&OPENCL_DEVICE_PROP::opencl_platform_version>("opencl_platform_version"),
    CL::field<&OPENCL_DEVICE_PROP::opencl_device_version>("opencl_device_version"),
    CL::field<&OPENCL_DEVICE_PROP::opencl_driver_version>("opencl_driver_version"),
    CL::field<&OPENCL_DEVICE_PROP::device_num>("device_num"),
    CL::field<&OPENCL_DEVICE_PROP::peak_flops>("peak_flops"),
    CL::field<&OPENCL_DEVICE_PROP::opencl_available_ram>("opencl_available_ram"),
    CL::field<&OPENCL_DEVICE_PROP::opencl_device_index>("opencl_device_index"),
    CL::field<&OPENCL_DEVICE_PROP::warn_bad_cuda>("warn_bad_cuda"),
    // Derived from the version texts when read.
    CL::field<&OPENCL_DEVICE_PROP::device_version_int>("device_version_int").not_in_xml(),
    CL::field<&OPENCL_DEVICE_PROP::driver_revision>("driver_revision").not_in_xml(),
    CL::field<&OPENCL_DEVICE_PROP::usage_state>("usage_state").not_in_xml(),
};

using CPU = FIELDS_OF<OPENCL_CPU_PROP>;
// Only the vendor is a plain field; the nested <opencl_cpu_info> is read and written by hand
// beside this table.
constexpr CPU::FIELD CPU_FIELDS[] = {
    CPU::field<&OPENCL_CPU_PROP::platform_vendor>("platform_vendor"),
};

// Enough device numbers to restore the list: the first count, plus any later
// one that differs from its default.
int device_nums_to_write(const COPROC& c) {
    // The clamp keeps a negative or too large count inside the array.
    int n = std::clamp(c.count, 0, MAX_COPROC_INSTANCES);
    // Runs from the top down, so the first difference met is the last one in the array. With count
    // 2 and default numbers the result is 2; if slot 3 holds 7 it is 4, and slots 2 and 3 are
    // written too.
    for (int i = MAX_COPROC_INSTANCES - 1; i >= n; --i) {
        if (c.device_nums[i] != i) return i + 1;
    }
    return n;
}

using CO = FIELDS_OF<COPROC>;
// The generic <coproc> element.
constexpr CO::FIELD GENERIC_FIELDS[] = {
    CO::field<&COPROC::type>("type"),
    CO::field<&COPROC::count>("count"),
    CO::field<&COPROC::req_secs>("req_secs"),
    CO::field<&COPROC::req_instances>("req_instances"),
    CO::field<&COPROC::peak_flops>("peak_flops"),
    // Read beside the table: unlike a plain list, what the text leaves out
    // keeps its default, and only the needed part is written.
    CO::custom("device_nums", [](MIOFILE& f, const COPROC& c) {
        xml_write_int_list(f, "device_nums", c.device_nums, device_nums_to_write(c));
    }),
    CO::field<&COPROC::non_gpu>("non_gpu"),
};

// What every vendor record has, before its own elements.
constexpr CO::FIELD COMMON_FIELDS[] = {
    CO::field<&COPROC::count>("count"),
    CO::field<&COPROC::peak_flops>("peak_flops"),
    CO::field<&COPROC::have_opencl>("have_opencl"),
    CO::field<&COPROC::available_ram>("available_ram"),
    CO::field<&COPROC::req_secs>("req_secs"),
    CO::field<&COPROC::req_instances>("req_instances"),
    CO::field<&COPROC::estimated_delay>("estimated_delay"),
};

using NV = FIELDS_OF<COPROC_NVIDIA>;
// <pci_info> has no row because it may occur several times: parse() collects those elements in
// device_pci and write() puts them after these fields.
constexpr NV::FIELD NVIDIA_FIELDS[] = {
    NV::field<&COPROC_NVIDIA::have_cuda>("have_cuda"),
    NV::field<&COPROC_NVIDIA::name>("name"),
    NV::field<&COPROC_NVIDIA::cudaVersion>("cudaVersion"),
    NV::field<&COPROC_NVIDIA::drvVersion>("drvVersion"),
    NV::field<&COPROC_NVIDIA::totalGlobalMem>("totalGlobalMem"),
    NV::field<&COPROC_NVIDIA::sharedMemPerBlock>("sharedMemPerBlock"),
    NV::field<&COPROC_NVIDIA::regsPerBlock>("regsPerBlock"),
    NV::field<&COPROC_NVIDIA::warpSize>("warpSize"),
    NV::field<&COPROC_NVIDIA::memPitch>("memPitch"),
    NV::field<&COPROC_NVIDIA::maxThreadsPerBlock>("maxThreadsPerBlock"),
    NV::field<&COPROC_NVIDIA::maxThreadsDim>("maxThreadsDim"),
    NV::field<&COPROC_NVIDIA::maxGridSize>("maxGridSize"),
    NV::field<&COPROC_NVIDIA::clockRate>("clockRate"),
    NV::field<&COPROC_NVIDIA::totalConstMem>("totalConstMem"),
    NV::field<&COPROC_NVIDIA::major>("major"),
    NV::field<&COPROC_NVIDIA::minor>("minor"),
    NV::field<&COPROC_NVIDIA::textureAlignment>("textureAlignment"),
    NV::field<&COPROC_NVIDIA::deviceOverlap>("deviceOverlap"),
    NV::field<&COPROC_NVIDIA::multiProcessorCount>("multiProcessorCount"),
};

using ATI = FIELDS_OF<COPROC_ATI>;
// doublePrecision is the one row that names its field kind explicitly.
constexpr ATI::FIELD ATI_FIELDS[] = {
    ATI::field<&COPROC_ATI::have_cal>("have_cal"),
    ATI::field<&COPROC_ATI::name>("name"),
    ATI::field<&COPROC_ATI::CALVersion>("CALVersion"),
    ATI::field<&COPROC_ATI::amdrt_detected>("amdrt_detected"),
    ATI::field<&COPROC_ATI::atirt_detected>("atirt_detected"),
    ATI::field<&COPROC_ATI::target>("target"),
    ATI::field<&COPROC_ATI::localRAM>("localRAM"),
    ATI::field<&COPROC_ATI::uncachedRemoteRAM>("uncachedRemoteRAM"),
    ATI::field<&COPROC_ATI::cachedRemoteRAM>("cachedRemoteRAM"),
    ATI::field<&COPROC_ATI::engineClock>("engineClock"),
    ATI::field<&COPROC_ATI::memoryClock>("memoryClock"),
    ATI::field<&COPROC_ATI::wavefrontSize>("wavefrontSize"),
    ATI::field<&COPROC_ATI::numberOfSIMD>("numberOfSIMD"),
    ATI::field<&COPROC_ATI::doublePrecision>("doublePrecision").as(FIELD_KIND::BOOL_INT),
    ATI::field<&COPROC_ATI::pitch_alignment>("pitch_alignment"),
    ATI::field<&COPROC_ATI::surface_alignment>("surface_alignment"),
    ATI::field<&COPROC_ATI::maxResource1DWidth>("maxResource1DWidth"),
    ATI::field<&COPROC_ATI::maxResource2DWidth>("maxResource2DWidth"),
    ATI::field<&COPROC_ATI::maxResource2DHeight>("maxResource2DHeight"),
    // Derived from CALVersion when read.
    ATI::field<&COPROC_ATI::version_num>("version_num").not_in_xml(),
};

using INTEL = FIELDS_OF<COPROC_INTEL>;
// Speed and memory come from COMMON_FIELDS and the nested OpenCL record; this vendor adds just two
// texts.
constexpr INTEL::FIELD INTEL_FIELDS[] = {
    INTEL::field<&COPROC_INTEL::name>("name"),
    INTEL::field<&COPROC_INTEL::version>("version"),
};

}  // namespace

void PCI_INFO::clear() { clear_fields(PCI_FIELDS, *this); }

int PCI_INFO::parse(XML_PARSER& xp) {
    // Starts from the defaults, so an element absent from the text does not keep a value from an
    // earlier parse.
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        // A missing end tag is the only failure; elements without a row in the table are passed
        // over.
        if (xp.item_matches("/pci_info")) return ORVEX_SUCCESS;
        (void)parse_field(PCI_FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

void PCI_INFO::write(MIOFILE& f) const {
    f.printf("<pci_info>\n");
    write_fields(PCI_FIELDS, f, *this);
    f.printf("</pci_info>\n");
}

void OPENCL_DEVICE_PROP::clear() {
    device_handle = nullptr;   // a pointer, no field kind
    clear_fields(OPENCL_FIELDS, *this);
}

// Does not clear first, unlike the other parse methods here: the owning record has already done so
// in its own clear(). The caller gives the end tag with its slash, since the element's name
// differs between owners.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        // The derived numbers wait for the end tag because the version text may stand anywhere in
        // the element. A version that cannot be read does not fail the record.
        if (xp.item_matches(end_tag)) {
            (void)get_device_version_int();
            get_opencl_driver_revision();
            return ORVEX_SUCCESS;
        }
        (void)parse_field(OPENCL_FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_DEVICE_PROP::write(MIOFILE& f, const char* tag) const {
    f.printf("<%s>\n", tag);
    write_fields(OPENCL_FIELDS, f, *this);
    f.printf("</%s>\n", tag);
}

// Turns "OpenCL 1.2" into 1 * 100 + 2 = 102 and "OpenCL 3.0" into 300. Any text after the minor
// number is ignored. If the text does not match, device_version_int keeps its value.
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

// Takes the number after the last opening parenthesis of the device version, times 100 and
// rounded: "OpenCL 1.2 (1084.4)" gives 108440. Without such a number the revision is 0. The return
// value is always 0.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    driver_revision = 0;
    // Only the text itself: bytes after its terminator may be left from a longer value.
    int n = static_cast<int>(strnlen(opencl_device_version, sizeof opencl_device_version));
    // Searches backwards to meet the last parenthesis first; index 0 is not looked at.
    for (int i = n - 1; i >= 1; --i) {
        if (opencl_device_version[i] != '(') continue;
        double rev;
        if (sscanf(opencl_device_version + i, "(%lf", &rev) == 1) {
            double r = floor(rev * 100 + 0.5);
            // The text may hold inf, nan or a huge number, and converting a double outside the
            // range of int is undefined. The revision then stays 0.
            if (std::isfinite(r) && r >= -2147483648.0 && r <= 2147483647.0) {
                driver_revision = static_cast<int>(r);
            }
        }
        // Earlier parentheses are not tried: "(12.5) (x)" gives 0.
        break;
    }
    return 0;
}

void OPENCL_CPU_PROP::clear() {
    clear_fields(CPU_FIELDS, *this);
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/opencl_cpu_prop")) {
            // A record that is closed properly but names no platform vendor is still rejected.
            return platform_vendor[0] ? ORVEX_SUCCESS : ERR_XML_SYNTAX;
        }
        if (parse_field(CPU_FIELDS, xp, *this)) continue;
        if (xp.item_matches("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            // The nested parse fails only when the input ends inside it, so there is nothing left
            // to go on with.
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_CPU_PROP::write(MIOFILE& f) const {
    f.printf("<opencl_cpu_prop>\n");
    write_fields(CPU_FIELDS, f, *this);
    // Must stay the tag that parse() looks for, there with a slash for the end.
    opencl_prop.write(f, "opencl_cpu_info");
    f.printf("</opencl_cpu_prop>\n");
}

// Both tables are needed although they overlap: type and non_gpu stand only in the generic one,
// and have_opencl, available_ram and estimated_delay only in the common one. Vendor records call
// this before setting their own values.
void COPROC::clear() {
    clear_fields(GENERIC_FIELDS, *this);
    clear_fields(COMMON_FIELDS, *this);
    // Read by one vendor record each, but members of every entry.
    have_cuda = false;
    have_cal = false;
    // Arrays of records and the client's bookkeeping: not in the XML as fields.
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) {
        // device_nums_to_write() takes slot number i as the default for slot i. The two must
        // agree, or a number that differs from the default could be left out when writing.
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
        // An entry without a type is refused, since add() and describes() tell entries apart by
        // it.
        if (xp.item_matches("/coproc")) return type[0] ? ORVEX_SUCCESS : ERR_XML_SYNTAX;
        if (parse_field(GENERIC_FIELDS, xp, *this)) continue;
        if (parse_str_cut(xp, "device_nums", buf, sizeof buf)) {
            // For a list of 2 and 5 the array becomes 2, 5, 2, 3 and so on: the slots after the
            // list keep the numbers set by clear().
            read_int_list(buf, device_nums, MAX_COPROC_INSTANCES);
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROC::write(MIOFILE& f) const {
    f.printf("<coproc>\n");
    write_fields(GENERIC_FIELDS, f, *this);
    f.printf("</coproc>\n");
}

// Opens no element of its own; each vendor's write() has already printed its start tag.
void COPROC::write_common(MIOFILE& f) const { write_fields(COMMON_FIELDS, f, *this); }

// True means that the current item was dealt with here, even if that failed, so a caller must
// check retval as well. retval becomes nonzero only when <coproc_opencl> fails to parse.
bool COPROC::parse_common(XML_PARSER& xp, int& retval) {
    retval = 0;
    if (xp.item_matches("coproc_opencl")) {
        retval = opencl_device.parse(xp, "/coproc_opencl");
        return true;
    }
    return parse_field(COMMON_FIELDS, xp, *this);
}

// ---- NVIDIA

void COPROC_NVIDIA::clear() {
    // Must come first: it resets every common field, so the type and the delay of -1 set below
    // would be lost if it ran after them.
    COPROC::clear();
    strcpy(type, "NVIDIA");
    estimated_delay = -1;
    clear_fields(NVIDIA_FIELDS, *this);
    // The base clear() has already reset the slots of device_pci; this marks them as unused.
    pci_info_count = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_cuda")) {
            // Both defaults wait for the end tag because they depend on elements that may come in
            // any order. A value of 0 in the text counts as missing.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            // Nonzero means that the input ended inside <coproc_opencl>, so the whole record
            // fails.
            if (retval) return retval;
            continue;
        }
        if (xp.item_matches("pci_info")) {
            parse_into_list(xp, device_pci, pci_info_count);
            continue;
        }
        (void)parse_field(NVIDIA_FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

// Estimates the speed from the first source that has data: the record's own clockRate, then the
// OpenCL clock with the compute capability, then the OpenCL clock and unit count alone. The result
// is always above 0, which describes() needs to tell a parsed record from a cleared one.
void COPROC_NVIDIA::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    // The OpenCL numbers go first; one that is 0 counts as not given and is replaced by the
    // record's own major or minor.
    int cc = cl.nv_compute_capability_major ? cl.nv_compute_capability_major : major;
    int cc_minor = cl.nv_compute_capability_minor ? cl.nv_compute_capability_minor : minor;
    unsigned flops_per_clock = 0, cores_per_proc = 0;
    switch (cc) {
    // Both factors stay 0, so an estimate from clockRate comes to 0 and the fixed value at the end
    // is used.
    case 0: break;
    case 1: flops_per_clock = 3; cores_per_proc = 8; break;
    case 2: flops_per_clock = 2; cores_per_proc = cc_minor ? 48 : 32; break;
    case 3: flops_per_clock = 2; cores_per_proc = 192; break;
    // Every major number from 4 up is counted like this.
    default: flops_per_clock = 2; cores_per_proc = 128; break;
    }
    double x = 0;
    if (clockRate) {
        // clockRate is in kHz, hence the 1000. With 1000000 kHz, 10 processors and major 3 this is
        // 1e9 * 10 * 192 * 2 = 3.84e12. Starting with a double keeps the whole product out of
        // integer arithmetic.
        x = clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
    } else if (cl.nv_compute_capability_major) {
        // Unsigned, so an absurd unit count wraps instead of overflowing a signed int.
        unsigned per_clock =
            cores_per_proc * flops_per_clock * static_cast<unsigned>(cl.max_compute_units);
        x = cl.max_clock_frequency * 1e6 * per_clock;
    } else if (cl.max_compute_units) {
        x = static_cast<double>(cl.max_compute_units) * cl.max_clock_frequency * 96 * 1e6;
    }
    // Also replaces a negative product, which negative numbers in the text can cause.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::write(MIOFILE& f) const {
    f.printf("<coproc_cuda>\n");
    write_common(f);
    write_fields(NVIDIA_FIELDS, f, *this);
    // Checks the array size as well as the count, so a count that is too large cannot read past
    // device_pci.
    for (int i = 0; i < pci_info_count && i < MAX_COPROC_INSTANCES; ++i) device_pci[i].write(f);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_cuda>\n");
}

// ---- ATI

void COPROC_ATI::clear() {
    // Runs before the type and delay are set, as in the NVIDIA record, because it resets both.
    COPROC::clear();
    strcpy(type, "ATI");
    estimated_delay = -1;
    clear_fields(ATI_FIELDS, *this);
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_ati")) {
            int a, b, c;
            // All three parts are needed; otherwise version_num keeps its cleared value.
            // "1.4.1741" gives 10000000 + 40000 + 1741 = 10041741, so versions compare as plain
            // numbers while the second part stays below 1000 and the third below 10000.
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
                version_num = static_cast<int>(static_cast<unsigned>(a) * 10000000u +
                                               static_cast<unsigned>(b) * 10000u +
                                               static_cast<unsigned>(c));
            }
            if (!peak_flops) set_peak_flops();
            // localRAM is in MiB and available_ram in bytes: 1024 becomes 1073741824.
            if (!available_ram) available_ram = localRAM * 1048576.0;
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            if (retval) return retval;
            continue;
        }
        (void)parse_field(ATI_FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

// Prefers the record's own SIMD data, then the OpenCL SIMD layout, then the bare OpenCL unit
// count, and ends with a fixed value, so that peak_flops is above 0 after every successful parse.
void COPROC_ATI::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    double x = 0;
    if (numberOfSIMD) {
        // 10 SIMDs with a wavefront of 64 at 800 MHz give 10 * 64 * 800 * 5 * 1e6 = 2.56e12.
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
    } else if (cl.amd_simd_per_compute_unit) {
        // 32 units * 4 * 16 * 1 * 2 make 4096 per clock, or 4.096e12 at 1000 MHz. The casts make
        // the product wrap instead of overflowing.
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
    // The order matters only for the written text: parse() tries common and vendor fields on every
    // item and accepts them in any order.
    write_common(f);
    write_fields(ATI_FIELDS, f, *this);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_ati>\n");
}

// ---- Intel

void COPROC_INTEL::clear() {
    // Clears the type and delay too, so it has to precede the two lines below.
    COPROC::clear();
    strcpy(type, "intel_gpu");
    estimated_delay = -1;
    clear_fields(INTEL_FIELDS, *this);
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            // This record has no memory field of its own, so the OpenCL size is the only
            // substitute. It is known for certain only at the end tag.
            if (!available_ram) available_ram = static_cast<double>(opencl_device.global_mem_size);
            return ORVEX_SUCCESS;
        }
        int retval = 0;
        if (parse_common(xp, retval)) {
            if (retval) return retval;
            continue;
        }
        (void)parse_field(INTEL_FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_device;
    double x = 0;
    if (cl.max_compute_units) {
        // OpenCL is the only source here: 24 units at 1000 MHz give 24 * 1000 * 8 * 1e6 = 1.92e11.
        x = static_cast<double>(cl.max_compute_units) * cl.max_clock_frequency * 8 * 1e6;
    }
    // The fallback is lower than the 5e10 of the other two vendors.
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::write(MIOFILE& f) const {
    f.printf("<coproc_intel_gpu>\n");
    write_common(f);
    write_fields(INTEL_FIELDS, f, *this);
    opencl_device.write(f, "coproc_opencl");
    f.printf("</coproc_intel_gpu>\n");
}

// ---- the list

void COPROCS::clear() {
    for (auto& e : entries) e.clear();
    nvidia_record.clear();
    ati_record.clear();
    intel_record.clear();
    // Must precede add(), which stores at n_entries. The CPU entry thus lands in slot 0, and add()
    // and write() rely on that by starting their loops at 1.
    n_entries = 0;
    COPROC cpu;
    strcpy(cpu.type, "CPU");
    (void)add(cpu);
}

// A full list is reported before a duplicate. Slot 0 is not compared, so the type of the CPU entry
// is not checked against the new one.
int COPROCS::add(const COPROC& c) {
    if (n_entries >= MAX_COPROC_TYPES) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < n_entries; ++i) {
        if (!strcmp(c.type, entries[i].type)) return ERR_DUPLICATE_COPROC_NAME;
    }
    entries[n_entries++] = c;
    return ORVEX_SUCCESS;
}

int COPROCS::parse(XML_PARSER& xp) {
    // Also puts the CPU entry in slot 0, so what is read below follows it from slot 1 on.
    clear();
    // A vendor record that fails is cleared and left out; the list goes on.
    auto vendor = [&](auto& rec) {
        if (rec.parse(xp)) {
            // This brings peak_flops back to its default, so that describes() does not take a
            // half-read record for a valid one.
            rec.clear();
        } else {
            // Only the COPROC part is copied into the list. The vendor's own fields stay in the
            // record, where write() finds them again through describes().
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
            // Either the type was missing, and reading goes on after </coproc>, or the input
            // ended, which the outer loop meets next.
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(*this, c);
            }
            continue;
        }
    }
    // The entries read before the input ended stay in the list; a caller that wants none of them
    // has to clear it.
    return ERR_XML_SYNTAX;
}

namespace {
// The vendor record stands for an entry when that entry was copied from it; a
// parsed vendor record always has a speed above 0.
bool describes(const COPROC& vendor, const COPROC& e) {
    // A cleared record still has its type, so the test for a speed above 0 is what excludes it.
    // Exact comparison of the doubles works because the entry holds a copy. If count or peak_flops
    // is later changed on one side only, the match is lost and the entry is written as a generic
    // <coproc>.
    return !strcmp(vendor.type, e.type) && vendor.peak_flops > 0 && vendor.count == e.count &&
           vendor.peak_flops == e.peak_flops;
}
}  // namespace

void COPROCS::write(MIOFILE& f) const {
    f.printf("<coprocs>\n");
    // Slot 0 is left out because clear() creates the CPU entry anew before each parse.
    for (int i = 1; i < n_entries && i < MAX_COPROC_TYPES; ++i) {
        const COPROC& e = entries[i];
        if (describes(nvidia_record, e)) {
            // Everything written comes from the vendor record, req_secs and the other common
            // fields included; the entry only selects the record and its place in the order.
            nvidia_record.write(f);
        } else if (describes(ati_record, e)) {
            ati_record.write(f);
        } else if (describes(intel_record, e)) {
            intel_record.write(f);
        } else {
            // Entries without a matching vendor record are written with the generic fields only.
            e.write(f);
        }
    }
    f.printf("</coprocs>\n");
}
