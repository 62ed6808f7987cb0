// SPDX-License-Identifier: Apache-2.0
// What the QEMU controller reads from QEMU and the host: a QMP message (an answer
// or an event), machine.json, the version text, /proc/cpuinfo, QEMU's log and the
// guest's console. Any bytes must
// give a result, never a crash, a throw or an overrun.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest_console.h"
#include "machine_config.h"
#include "qemu_host.h"
#include "qmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_discarded()) {
        for (const char* key : {"event", "status", "id", "error", "desc", "reason"}) {
            (void)qemu::json_text(message, key);
        }
        qemu::qmp::EVENT event;
        if (qemu::qmp::parse_event(message, event) && event.name.empty()) abort();
        qemu::qmp::STATUS_INFO status;
        if (qemu::qmp::STATUS_INFO::parse(message, status) && status.status.empty()) abort();
        qemu::qmp::JOB_LIST jobs;
        if (qemu::qmp::JOB_LIST::parse(message, jobs) && jobs.jobs.size() != message.size()) abort();
    }
    // machine.json: what loads is written again and reads back the same.
    qemu::MACHINE_CONFIG config, again;
    std::string error, written;
    if (qemu::parse_machine_config(text, config, error) && qemu::format_machine_config(config, written) &&
        (!qemu::parse_machine_config(written, again, error) || again.args != config.args ||
         again.snapshots != config.snapshots || again.current != config.current)) {
        abort();
    }
    std::string version;
    if (qemu::parse_version(text, version) && version.empty()) abort();
    (void)qemu::cpu_flags_have_virtualization(text);
    (void)qemu::state_flags(text);
    (void)qemu::logged_host_out_of_memory(text);
    (void)qemu::logged_accel_unavailable(text);
    (void)qemu::snapshot_blocked_by_share(text);

    // The console, read in two passes with small bounds: no logged line is longer
    // than its bound, no pass logs more lines than its bound (plus the one-time notes),
    // and reading never goes past what the file holds.
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_console_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    qemu::CONSOLE_BOUNDS b;
    b.read_per_pass = 512;
    b.lines_per_pass = 8;
    b.line_bytes = 64;
    b.logged_per_execution = 1024;
    b.logged_per_task = 2048;
    b.behind_limit = 4096;
    b.file_limit = 8192;
    b.tail_bytes = 256;
    qemu::GUEST_CONSOLE console(b);
    const std::string half = text.substr(0, size / 2);
    for (const std::string* part : {&half, &text}) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 0;
        fwrite(part->data(), 1, part->size(), f);
        fclose(f);
        size_t guest_lines = 0;
        for (const std::string& line : console.pass(path)) {
            if (line.rfind("Guest Log: [vmherd] ", 0) == 0) continue;
            if (line.rfind("Guest Log: ", 0) != 0 || line.size() > 11 + b.line_bytes) abort();
            guest_lines++;
        }
        if (guest_lines > b.lines_per_pass || console.offset() > part->size() ||
            console.tail().size() > b.tail_bytes) {
            abort();
        }
    }
    return 0;
}
