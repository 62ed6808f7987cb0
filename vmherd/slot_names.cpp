// SPDX-License-Identifier: Apache-2.0
#include "slot_names.h"

#include <cstdio>

#include "md5.h"

using std::string;

// Derives the names from the run mode and init data alone, apart from flags in vm.job, so the job
// file must have been parsed first.
void set_vm_names(MACHINE& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage) {
    char buf[256];
    vm.vm_master_name = "orvex_";
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_master_name += "standalone";
        vm.vm_master_description = "standalone";
        if (vm.job.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = buf;
        }
    } else {
        // The name takes 16 characters of the digest, so its length doesn't depend on the result
        // name; the description keeps that name in full.
        vm.vm_master_name += md5_string(string(aid.result_name)).substr(0, 16);
        vm.vm_master_description = aid.result_name;
        // vmimage 3 gives "vm_image_3.vdi"; 0 keeps the default "vm_image.vdi".
        if (vmimage) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
            vm.image_filename = buf;
        }
        if (vm.job.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
            vm.floppy_image_filename = buf;
        }
    }
    if (vm.job.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.job.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}
