#include "vboxjob.h"

#include <cstdint>
#include <cstdio>

#include "error_numbers.h"
#include "filenames.h"
#include "filesys.h"
#include "parse.h"
#include "vboxlogging.h"

namespace {
// No range can hold more rules than there are ports; this bounds what a
// damaged "nports" can make us allocate.
constexpr int MAX_EXPANDED_PORTS = 65536;
}  // namespace

void VBOX_PORT_FORWARD::clear() { *this = VBOX_PORT_FORWARD(); }

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_item()) {
        if (xp.item_matches("/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_SYNTAX;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_SYNTAX;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.current_item);
    }
    return ERR_XML_SYNTAX;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() { *this = VBOX_INTERMEDIATE_UPLOAD(); }

void VBOX_JOB::clear() { *this = VBOX_JOB(); }

int VBOX_JOB::parse() {
    char path[1024];
    // Fails only for a null name or buffer; a name it cannot resolve comes back as it is.
    (void)orvex_resolve_filename("vbox_job.xml", path, sizeof(path));

    FILE_PTR f(orvex_fopen(path, "r"));
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return ERR_XML_SYNTAX;

    std::string str;
    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.current_item);
            continue;
        }
        if (xp.item_matches("/vbox_job")) return 0;

        if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", os_name)) continue;
        if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.parse_double("job_duration", job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        if (xp.parse_double("minimum_heartbeat_interval", minimum_heartbeat_interval)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_string("heartbeat_filename", heartbeat_filename)) continue;
        if (xp.parse_string("completion_trigger_file", completion_trigger_file)) continue;
        if (xp.parse_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) continue;
        if (xp.parse_bool("enable_cern_dataformat", enable_cern_dataformat)) continue;
        if (xp.parse_bool("enable_network", enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.parse_bool("enable_scratch_directory", enable_scratch_directory)) continue;
        if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.parse_bool("enable_kaldo", enable_kaldo)) continue;
        if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
        if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) continue;
        if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.parse_string("hypervisor", hypervisor)) continue;
        if (xp.parse_int("pf_host_port", pf_host_port)) continue;

        if (xp.parse_string("copy_to_shared", str)) {
            copy_to_shared.push_back(str);
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", str)) {
            trickle_trigger_files.push_back(str);
            continue;
        }
        if (xp.parse_string("intermediate_upload_file", str)) {
            VBOX_INTERMEDIATE_UPLOAD iu;
            iu.clear();
            iu.file = str;
            intermediate_uploads.push_back(iu);
            continue;
        }
        if (xp.item_matches("port_forward")) {
            VBOX_PORT_FORWARD pf;
            pf.clear();
            // A rule with a missing port is kept all the same.
            (void)pf.parse(xp);
            if (pf.nports == 0) {
                port_forwards.push_back(pf);
                continue;
            }
            int count = pf.nports < MAX_EXPANDED_PORTS ? pf.nports : MAX_EXPANDED_PORTS;
            for (int i = 0; i < count; i++) {
                VBOX_PORT_FORWARD p;
                // Wide sums: a damaged port near INT_MAX must not overflow.
                p.host_port = static_cast<int>(static_cast<int64_t>(pf.host_port) + i);
                p.guest_port = static_cast<int>(static_cast<int64_t>(pf.guest_port) + i);
                p.is_remote = pf.is_remote;
                p.nports = 0;
                port_forwards.push_back(p);
            }
            continue;
        }
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.current_item);
    }
    return ERR_XML_SYNTAX;
}

std::string job_file_hypervisor() {
    char path[1024];
    (void)orvex_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE_PTR f(orvex_fopen(path, "r"));
    if (!f) return "";
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return "";
    std::string value;
    while (!xp.get_item()) {
        if (xp.item_matches("/vbox_job")) break;
        if (xp.parse_string("hypervisor", value)) return value;
    }
    return "";
}
