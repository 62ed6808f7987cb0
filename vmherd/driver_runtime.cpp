// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "messages.h"
#include "vboxlogging.h"
#include "vmherd.h"

EXIT_DECISION EXIT_DECISION::finish(int code) {
    EXIT_DECISION d;
    d.kind = Kind::FINISH;
    d.code = code;
    return d;
}

EXIT_DECISION EXIT_DECISION::finish_message(int code, const std::string& message, bool notice) {
    EXIT_DECISION d;
    d.kind = Kind::FINISH_MESSAGE;
    d.code = code;
    d.reason = message;
    d.is_notice = notice;
    return d;
}

EXIT_DECISION EXIT_DECISION::temporary(int delay, const char* reason, bool notice) {
    EXIT_DECISION d;
    d.kind = Kind::TEMPORARY_EXIT;
    d.delay = delay;
    // A null reason and an empty one are different things, but a std::string cannot hold null. The
    // flag keeps them apart, and carry_out turns false back into nullptr.
    d.has_reason = reason != nullptr;
    if (reason) d.reason = reason;
    d.is_notice = notice;
    return d;
}

EXIT_DECISION EXIT_DECISION::plain_return(int code) {
    EXIT_DECISION d;
    d.kind = Kind::RETURN;
    d.code = code;
    return d;
}

int carry_out(const EXIT_DECISION& d) {
    switch (d.kind) {
        case EXIT_DECISION::Kind::FINISH:
            orvex_finish(d.code);
        case EXIT_DECISION::Kind::FINISH_MESSAGE:
            orvex_finish_message(d.code, d.reason.c_str(), d.is_notice);
        case EXIT_DECISION::Kind::TEMPORARY_EXIT: {
            int rc = orvex_temporary_exit(d.delay, d.has_reason ? d.reason.c_str() : nullptr,
                                          d.is_notice);
            // The exit file could not be written. Leaving without a finish file makes the
            // client start the task again, which is what a temporary exit asks for.
            vboxlog_msg(msg::ERR_CANNOT_RECORD_TEMPORARY_EXIT, rc);
            orvex_exit(0);
        }
        case EXIT_DECISION::Kind::RETURN:
        case EXIT_DECISION::Kind::CONTINUE:
            break;
    }
    return d.code;
}

// Hands out a reference, not a copy, so a caller that keeps it sees later changes to the status.
ORVEX_STATUS& ORVEX_RUNTIME_CALLS::status() { return orvex_status; }
bool ORVEX_RUNTIME_CALLS::is_standalone() { return orvex_is_standalone() != 0; }
int ORVEX_RUNTIME_CALLS::parse_init_data_file() { return orvex_parse_init_data_file(); }
void ORVEX_RUNTIME_CALLS::get_init_data(APP_INIT_DATA& aid) { orvex_get_init_data_p(&aid); }

int ORVEX_RUNTIME_CALLS::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                           double fraction_done) {
    return orvex_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int ORVEX_RUNTIME_CALLS::report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                               double fraction_done, int other_pid,
                                               double bytes_sent, double bytes_received) {
    return orvex_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                       bytes_sent, bytes_received);
}

bool ORVEX_RUNTIME_CALLS::time_to_checkpoint() { return orvex_time_to_checkpoint() != 0; }
int ORVEX_RUNTIME_CALLS::checkpoint_completed() { return orvex_checkpoint_completed(); }

int ORVEX_RUNTIME_CALLS::send_trickle_up(const char* variety, const char* text) {
    return orvex_send_trickle_up(variety, text);
}

int ORVEX_RUNTIME_CALLS::upload_file(std::string& name) { return orvex_upload_file(name); }
int ORVEX_RUNTIME_CALLS::upload_status(std::string& name) { return orvex_upload_status(name); }
void ORVEX_RUNTIME_CALLS::web_graphics_url(const char* url) { orvex_web_graphics_url(url); }
void ORVEX_RUNTIME_CALLS::remote_desktop_addr(const char* addr) {
    orvex_remote_desktop_addr(addr);
}

int ORVEX_RUNTIME_CALLS::write_graphics_status(double cpu_time, double elapsed_time,
                                               double fraction_done) {
    return orvex_write_graphics_status(cpu_time, elapsed_time, fraction_done);
}
