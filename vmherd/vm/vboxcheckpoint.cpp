// SPDX-License-Identifier: Apache-2.0
#include "messages.h"
#include "vboxcheckpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "vboxlogging.h"

namespace {
// Keeps a task's elapsed time, CPU time and port numbers in the slot directory so that a restarted
// task can continue from them. Reading fills the record item by item, while writing rewrites the
// checkpoint from the whole record and publishes the two ports in separate files that are left
// alone once they exist.
constexpr const char* CHECKPOINT_FILE = "vbox_checkpoint.xml";
constexpr const char* WEBAPI_FILE = "vbox_webapi.xml";
constexpr const char* REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures and uses up `ap`, so the second needs its own copy. A negative
    // length gives an empty string.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

int create_once(const char* path, const std::string& text);
}  // namespace

namespace {
int create_once(const char* path, const std::string& text) {
    if (orvex_file_exists(path)) return 0;
    return replace_file_atomically(path, text);
}
}  // namespace

void VBOX_CHECKPOINT::clear() { *this = VBOX_CHECKPOINT(); }

// Doesn't clear the record first: an element absent from the file leaves its field as it was, and
// a repeated one overwrites it.
int VBOX_CHECKPOINT::parse() {
    FILE_PTR f(orvex_fopen(CHECKPOINT_FILE, "r"));
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_SYNTAX;
    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            vboxlog_msg(msg::CHECKPOINT_UNEXPECTED_TEXT, xp.current_item);
            continue;
        }
        if (xp.item_matches("/vbox_checkpoint")) return 0;
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        // Unknown elements don't end the reading: "<foo>1</foo>" logs "foo", "1" and "/foo" as
        // separate items.
        vboxlog_msg(msg::CHECKPOINT_UNEXPECTED_TEXT, xp.current_item);
    }
    // Items ran out before the end tag.
    return ERR_XML_SYNTAX;
}

// Times keep six decimals: 12.3456789 is stored as 12.345679.
int VBOX_CHECKPOINT::write() {
    int rc = replace_file_atomically(
        CHECKPOINT_FILE,
        strprintf("<vbox_checkpoint>\n"
               "    <elapsed_time>%f</elapsed_time>\n"
               "    <cpu_time>%f</cpu_time>\n"
               "    <webapi_port>%d</webapi_port>\n"
               "    <remote_desktop_port>%d</remote_desktop_port>\n"
               "</vbox_checkpoint>\n",
               elapsed_time, cpu_time, webapi_port, remote_desktop_port));
    int r2 = create_once(WEBAPI_FILE,
                         strprintf("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port));
    int r3 = create_once(
        REMOTE_DESKTOP_FILE,
        strprintf("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
               remote_desktop_port));
    // All three files have been tried by now, so each failure is logged even though only the first
    // is returned.
    if (rc) vboxlog_msg(msg::CHECKPOINT_CANT_REPLACE, CHECKPOINT_FILE, rc);
    if (r2) vboxlog_msg(msg::CHECKPOINT_CANT_CREATE, WEBAPI_FILE, r2);
    if (r3) vboxlog_msg(msg::CHECKPOINT_CANT_CREATE, REMOTE_DESKTOP_FILE, r3);
    if (!rc) rc = r2;
    if (!rc) rc = r3;
    return rc;
}

// The new times stay in the record even when the write fails.
int VBOX_CHECKPOINT::update(double et, double ct) {
    elapsed_time = et;
    cpu_time = ct;
    return write();
}
