// SPDX-License-Identifier: Apache-2.0
// GPU, coprocessor and OpenCL device records as the client describes them in the
// init data. The task only reads them; write() exists so a client can produce them.
#pragma once

#include <cstdint>

class XML_PARSER;
class MIOFILE;

#define MAX_COPROC_INSTANCES 64
#define MAX_COPROC_TYPES 8
#define MAX_OPENCL_CPU_PLATFORMS 4

struct PCI_INFO {
    bool present;
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
};

struct OPENCL_DEVICE_PROP {
    void* device_handle;          // platform identifier, never in XML
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    int available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    int max_clock_frequency;      // MHz
    int max_compute_units;
    int nv_compute_capability_major;
    int nv_compute_capability_minor;
    int amd_simd_per_compute_unit;
    int amd_simd_width;
    int amd_simd_instruction_width;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_int;       // major * 100 + minor
    int driver_revision;
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int usage_state;              // 2 used, 1 not used, 0 ignored by configuration
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();
    // Reads up to `end_tag` (e.g. "/coproc_opencl").
    [[nodiscard]] int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element `tag` with every field that parse() reads.
    void write(MIOFILE& f, const char* tag) const;
    int get_device_version_int();
    int get_opencl_driver_revision();
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
};

struct COPROC {
    char type[256];
    int count;
    bool non_gpu;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO device_pci[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_device;

    // The client's per-device bookkeeping; this system only clears it.
    double usage[MAX_COPROC_INSTANCES];
    double planned_usage[MAX_COPROC_INSTANCES];
    int opencl_device_count;
    int opencl_device_indexes[MAX_COPROC_INSTANCES];
    bool device_flags[MAX_COPROC_INSTANCES];

    COPROC() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    // The generic <coproc> element.
    void write(MIOFILE& f) const;
    // The elements common to every vendor record.
    void write_common(MIOFILE& f) const;
    // Reads the current item when it is one of those elements (the nested
    // OpenCL record included, whose failure lands in `retval`); false otherwise.
    [[nodiscard]] bool parse_common(XML_PARSER& xp, int& retval);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;      // CUDA version * 1000
    int drvVersion;       // major * 65536 + minor * 256 + patch
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;        // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    int pci_info_count;   // entries of device_pci filled by parse

    COPROC_NVIDIA() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
    void set_peak_flops();
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    bool atirt_detected;
    bool amdrt_detected;
    int version_num;
    int target;
    int localRAM;         // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;      // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
    void set_peak_flops();
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(MIOFILE& f) const;
    void set_peak_flops();
};

struct COPROCS {
    int n_entries;
    COPROC entries[MAX_COPROC_TYPES];   // entry 0 is the CPU
    COPROC_NVIDIA nvidia_record;
    COPROC_ATI ati_record;
    COPROC_INTEL intel_record;

    COPROCS() { clear(); }
    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    // Entries 1 on, each as its vendor record when that record describes it,
    // else as a generic <coproc>, in entry order.
    void write(MIOFILE& f) const;
    [[nodiscard]] int add(const COPROC& c);
};
