#include <cstdio>
#include <string>

#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

bool compose_floppy_context(APP_INIT_DATA& aid, VBOX_BASE& vm, string& text) {
    text.clear();
    if (!vm.enable_floppyio) return false;
    if (vm.enable_cern_dataformat) {
        char buf[256];
        text += "ORVEX_USERNAME=";
        text += aid.user_name;
        text += "\nORVEX_AUTHENTICATOR=";
        text += aid.authenticator;
        snprintf(buf, sizeof(buf), "%d", aid.userid);
        text += "\nORVEX_USERID=";
        text += buf;
        snprintf(buf, sizeof(buf), "%d", aid.hostid);
        text += "\nORVEX_HOSTID=";
        text += buf;
        snprintf(buf, sizeof(buf), "%.17g", aid.user_total_credit);
        text += "\nORVEX_USER_TOTAL_CREDIT=";
        text += buf;
        snprintf(buf, sizeof(buf), "%.17g", aid.host_total_credit);
        text += "\nORVEX_HOST_TOTAL_CREDIT=";
        text += buf;
        text += "\n";
    } else if (read_file_string(INIT_DATA_FILE, text)) {
        vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
        text.clear();
    }
    return true;
}

const char* set_floppy_image(APP_INIT_DATA& aid, VBOX_BASE& vm) {
    string text;
    if (!compose_floppy_context(aid, vm, text)) return "";
    (void)vm.write_floppy(text);
    return "";
}
