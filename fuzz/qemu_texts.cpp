// SPDX-License-Identifier: Apache-2.0
// What the QEMU controller reads from QEMU and the host: a QMP message, the
// version text, /proc/cpuinfo, QEMU's log and the guest's console. Any bytes must
// give a result, never a crash, a throw or an overrun.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qemu_host.h"
#include "qmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_discarded()) {
        for (const char* key : {"event", "status", "id", "error", "desc", "reason"}) {
            (void)qemu::json_text(message, key);
        }
        if (message.contains("data")) (void)qemu::json_text(message["data"], "reason");
    }
    std::string version;
    if (qemu::parse_version(text, version) && version.empty()) abort();
    (void)qemu::cpu_flags_have_virtualization(text);
    (void)qemu::state_flags(text);
    (void)qemu::logged_host_out_of_memory(text);
    (void)qemu::logged_accel_unavailable(text);
    (void)qemu::snapshot_blocked_by_share(text);
    size_t offset = 0;
    size_t total = 0;
    for (const std::string& line : qemu::complete_lines(text, offset)) total += line.size() + 1;
    if (offset > size || total > offset) abort();
    return 0;
}
