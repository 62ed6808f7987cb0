// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <string>

#include "messages.h"
#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

// Composes the text for the machine's floppy, either as NAME=value lines or as the raw init data
// file, and writes it through the machine. A false result means the job has no floppy, so
// set_floppy_image() writes nothing.
bool compose_floppy_context(APP_INIT_DATA& aid, MACHINE& vm, string& text) {
    text.clear();
    if (!vm.job.enable_floppyio) return false;
    if (vm.job.enable_cern_dataformat) {
        auto line = [&text](const char* name, const char* value) {
            text += name;
            text += value;
            text += '\n';
        };
        char buf[64];
        line("ORVEX_USERNAME=", aid.user_name);
        line("ORVEX_AUTHENTICATOR=", aid.authenticator);
        snprintf(buf, sizeof(buf), "%d", aid.userid);
        line("ORVEX_USERID=", buf);
        snprintf(buf, sizeof(buf), "%d", aid.hostid);
        line("ORVEX_HOSTID=", buf);
        // 17 significant digits let a double be read back exactly.
        snprintf(buf, sizeof(buf), "%.17g", aid.user_total_credit);
        line("ORVEX_USER_TOTAL_CREDIT=", buf);
        snprintf(buf, sizeof(buf), "%.17g", aid.host_total_credit);
        line("ORVEX_HOST_TOTAL_CREDIT=", buf);
    } else if (read_file_string(INIT_DATA_FILE, text)) {
        // A failed read still returns true with empty text, so the floppy is written with no
        // content rather than skipped.
        vboxlog_msg(msg::WARN_FLOPPY_INIT_DATA);
        text.clear();
    }
    return true;
}

const char* set_floppy_image(APP_INIT_DATA& aid, MACHINE& vm) {
    string text;
    if (!compose_floppy_context(aid, vm, text)) return "";
    (void)vm.write_floppy(text);
    return "";
}
