// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ending.h"
#include "error_numbers.h"
#include "exit_codes.h"
#include "filesys.h"
#include "guest_files.h"
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

namespace {

// Guest-chosen names live in fixed buffers: names are cut to 255 characters.
string bounded_name(const string& name) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", name.c_str());
    return buf;
}

// The next piece of `rest` as fgets() with a buffer of `size` bytes would read
// it: through a line break, or size - 1 bytes. As with fgets, a NUL byte ends
// what the caller sees of the piece.
bool next_piece(std::string_view& rest, size_t size, string& piece) {
    if (rest.empty()) return false;
    size_t n = rest.find('\n');
    n = n == std::string_view::npos ? rest.size() : n + 1;
    // One byte of the buffer is reserved for the terminator, as in fgets. With size 1024, a
    // 3000-byte line comes out as pieces of 1023, 1023 and 954 bytes.
    if (n > size - 1) n = size - 1;
    piece.assign(rest.data(), n);
    // The piece is shortened at its first NUL, but the full n bytes are still consumed, so
    // whatever follows the NUL in this piece is skipped.
    piece.resize(strnlen(piece.c_str(), piece.size()));
    rest.remove_prefix(n);
    return true;
}

// The completion and temporary-exit files share one layout: a number, the
// notice flag, then the message.
int read_exit_file(const string& name, bool& is_notice, string& message) {
    message.clear();
    GUEST_FILE f = open_guest_file(name);
    if (!f.usable()) return 0;
    string text;
    bool cut = false;
    if (read_guest_prefix(f.fd.get(), EXIT_FILE_READ_LIMIT, text, cut)) return 0;
    if (cut) {
        vboxlog_msg(msg::WARN_SHARED_TOO_LARGE,
                    name.c_str(), EXIT_FILE_READ_LIMIT, EXIT_FILE_READ_LIMIT);
    }
    std::string_view rest(text);
    string piece;
    int first = 0;
    if (next_piece(rest, 1024, piece)) {
        first = atoi(piece.c_str());
        if (next_piece(rest, 1024, piece)) {
            is_notice = atoi(piece.c_str()) != 0;
            while (next_piece(rest, 1024, piece)) message += piece;
        }
    }
    return first;
}

// A guest's message for the log line that ends it with a period: its own trailing
// line breaks would leave that period alone on a line, and its own period would
// double it.
string message_for_log(const string& message) {
    string s = message;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

bool read_fraction_done(double& fraction_done, MACHINE& vm) {
    GUEST_FILE f = open_guest_file(vm.job.fraction_done_filename);
    if (!f.usable()) return false;
    string tail;
    if (read_guest_tail(f.fd.get(), f.st, PROGRESS_TAIL_BYTES, tail)) return false;
    std::string_view rest(tail);
    string piece;
    bool have = false;
    double value = 0;
    while (next_piece(rest, 256, piece)) {
        double v;
        // "nan" scans as a number but is no progress.
        if (sscanf(piece.c_str(), "%lf", &v) == 1 && !std::isnan(v)) {
            value = v;
            have = true;
        }
    }
    // A file caught empty while the guest rewrites it, or one without a number,
    // says nothing.
    if (!have) return false;
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    fraction_done = value;
    return true;
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, string& message,
                               MACHINE& vm) {
    exit_code = static_cast<unsigned long>(
        read_exit_file(vm.job.completion_trigger_file, is_notice, message));
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, string& message, MACHINE& vm) {
    delay = read_exit_file(vm.job.temporary_exit_trigger_file, is_notice, message);
}

void check_trickle_triggers(MACHINE& vm, VMHERD_RUNTIME& rt) {
    for (const string& entry : vm.job.trickle_trigger_files) {
        string name = bounded_name(entry);
        GUEST_FILE f = open_guest_file(name);
        if (!f.usable()) continue;
        vboxlog_msg(msg::REPORTING_TRICKLE, name.c_str());
        string content;
        bool cut = false;
        if (read_guest_prefix(f.fd.get(), TRICKLE_FILE_LIMIT, content, cut)) {
            vboxlog_msg(msg::ERR_CANNOT_READ_TRICKLE, name.c_str());
        } else if (cut) {
            // Half a message would tell the project something the guest never said.
            vboxlog_msg(msg::ERR_TRICKLE_TOO_LARGE, name.c_str(), TRICKLE_FILE_LIMIT);
        } else {
            content.resize(strnlen(content.c_str(), content.size()));
            int rc = rt.send_trickle_up(name.c_str(), content.c_str());
            if (rc) vboxlog_msg(msg::SEND_TRICKLE_UP_FAILED, orvexerror(rc), rc);
        }
        (void)remove_guest_file(name);
    }
}

void check_intermediate_uploads(MACHINE& vm, VMHERD_RUNTIME& rt) {
    for (VBOX_INTERMEDIATE_UPLOAD& u : vm.job.intermediate_uploads) {
        if (u.ignore) continue;
        string name = bounded_name(u.file);
        if (!u.reported) {
            struct stat sb;
            // A link or anything else is never offered for upload.
            if (look_at_guest_file(name, sb) != GUEST_FILE_KIND::REGULAR) continue;
            vboxlog_msg(msg::REPORTING_UPLOAD, name.c_str());
            int rc = rt.upload_file(name);
            if (rc) {
                vboxlog_msg(msg::UPLOAD_FILE_FAILED, orvexerror(rc));
                u.ignore = true;
            } else {
                u.reported = true;
            }
            continue;
        }
        // The client's answer stands whatever the guest did with the file since.
        int status = rt.upload_status(name);
        if (status == ERR_NOT_FOUND) continue;
        if (status == 0) {
            vboxlog_msg(msg::UPLOADED, name.c_str());
        } else {
            vboxlog_msg(msg::UPLOAD_FAILED, name.c_str(), orvexerror(status));
        }
        u.ignore = true;
    }
}

namespace {

bool upload_pending(const VBOX_INTERMEDIATE_UPLOAD& u) { return u.reported && !u.ignore; }

}  // namespace

void wait_for_intermediate_uploads(MACHINE& vm, VMHERD_RUNTIME& rt, double seconds) {
    // A file written since the last look (the guest ran until the power-off) is
    // reported too: the pass that would have seen it never comes.
    check_intermediate_uploads(vm, rt);
    auto& uploads = vm.job.intermediate_uploads;
    if (std::none_of(uploads.begin(), uploads.end(), upload_pending)) return;
    vboxlog_msg(msg::WAITING_FOR_UPLOADS, static_cast<int>(seconds));
    const double until = dtime() + seconds;
    for (;;) {
        check_intermediate_uploads(vm, rt);
        if (std::none_of(uploads.begin(), uploads.end(), upload_pending)) return;
        double left = until - dtime();
        if (left <= 0) break;
        orvex_sleep(left < 0.5 ? left : 0.5);
    }
    for (const VBOX_INTERMEDIATE_UPLOAD& u : uploads) {
        if (!upload_pending(u)) continue;
        vboxlog_msg(msg::UPLOAD_NOT_FINISHED,
                    static_cast<int>(seconds), bounded_name(u.file).c_str());
    }
}

void check_trickle_period(double& elapsed_time, double& trickle_period,
                          double& last_trickle_report_time, VMHERD_RUNTIME& rt) {
    if (trickle_period > elapsed_time - last_trickle_report_time) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg(msg::STATUS_REPORT_TRICKLE);
    char body[256];
    snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int rc = rt.send_trickle_up("cpu_time", body);
    if (rc) vboxlog_msg(msg::TRICKLE_UP_FAILED, rc);
}

EXIT_DECISION check_heartbeat(MACHINE& vm, VMHERD_STATE& st, LOOP_STATE& ls) {
    if (vm.job.heartbeat_filename.empty()) return EXIT_DECISION::proceed();
    double wait = ls.first_heartbeat_check ? FIRST_HEARTBEAT_CHECK : vm.job.minimum_heartbeat_interval;
    if (st.elapsed_time < ls.last_heartbeat_elapsed_time + wait) return EXIT_DECISION::proceed();

    bool bad = false;
    if (!shared_file_exists(vm.job.heartbeat_filename)) {
        bad = true;
        vboxlog_msg(msg::HEARTBEAT_FILE_MISSING);
    }
    struct stat hb;
    if (shared_stat(vm.job.heartbeat_filename, &hb)) {
        bad = true;
        vboxlog_msg(msg::HEARTBEAT_NO_STATUS, errno);
    }
    if (!bad) {
        int mtime = static_cast<int>(hb.st_mtime);
        if (!ls.first_heartbeat_check && mtime <= ls.last_heartbeat_mtime) {
            vboxlog_msg(msg::HEARTBEAT_MISSING_BEAT);
            bad = true;
        } else {
            ls.first_heartbeat_check = false;
            ls.last_heartbeat_elapsed_time = st.elapsed_time;
            ls.last_heartbeat_mtime = mtime;
            return EXIT_DECISION::proceed();
        }
    }
    return end_task(vm, EXIT_DECISION::finish(EXIT_ABORTED), ENDING_CLEANUP::REMOVE,
                    aborted_steps(vm));
}

EXIT_DECISION check_completion_file(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st) {
    if (!shared_file_exists(vm.job.completion_trigger_file)) return EXIT_DECISION::proceed();
    vboxlog_msg(msg::COMPLETION_FILE_DETECTED);
    read_completion_file_info(st.exit_code, st.is_notice, st.message, vm);
    if (string shown = message_for_log(st.message); !shown.empty()) {
        vboxlog_msg(msg::COMPLETION_MESSAGE, shown.c_str());
    }
    int code = static_cast<int>(st.exit_code);
    return end_task(vm,
                    st.is_notice ? EXIT_DECISION::finish_message(code, st.message, true)
                                 : EXIT_DECISION::finish(code),
                    ENDING_CLEANUP::REMOVE,
                    {.before =
                         [&] {
                             // Files the guest wrote before its completion file go out with
                             // the job.
                             check_intermediate_uploads(vm, rt);
                             vm.reset_vm_process_priority();
                         },
                     .after = [&] { wait_for_intermediate_uploads(vm, rt, FINAL_UPLOAD_WAIT); }});
}

EXIT_DECISION check_temporary_exit_file(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                                        LOOP_STATE& ls) {
    if (!shared_file_exists(vm.job.temporary_exit_trigger_file)) return EXIT_DECISION::proceed();
    vboxlog_msg(msg::TEMPORARY_EXIT_FILE_DETECTED);
    read_temporary_exit_file_info(st.temp_delay, st.is_notice, st.message, vm);
    if (string shown = message_for_log(st.message); !shown.empty()) {
        vboxlog_msg(msg::TEMPORARY_EXIT_MESSAGE, shown.c_str());
    }
    // Recorded before the guest's file goes: a kill from here on still ends this way.
    return end_task(vm,
                    st.is_notice ? EXIT_DECISION::temporary(st.temp_delay, st.message.c_str(), true)
                                 : EXIT_DECISION::temporary(st.temp_delay, nullptr, false),
                    ENDING_CLEANUP::POWEROFF,
                    {.before =
                         [&] {
                             (void)shared_delete_file(vm.job.temporary_exit_trigger_file);
                             vm.reset_vm_process_priority();
                             take_ending_checkpoint(vm, rt, st, ls);
                         },
                     .after = {}});
}
