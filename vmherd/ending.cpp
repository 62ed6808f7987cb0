// SPDX-License-Identifier: Apache-2.0
#include "ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "guest_files.h"
#include "messages.h"
#include "slot_names.h"
#include "util.h"
#include "vboxcheckpoint.h"
#include "vboxlogging.h"

using std::string;

namespace {

// Line-based, one "key value" a line in a fixed order, then the message's length
// and its bytes as they are (a guest's message may hold anything).
constexpr const char* HEADER = "vmherd ending 1";

// RETURN and CONTINUE give an empty word, which the parser refuses, so a record made from them
// cannot be read back.
const char* kind_word(EXIT_DECISION::Kind k) {
    switch (k) {
        case EXIT_DECISION::Kind::FINISH: return "finish";
        case EXIT_DECISION::Kind::FINISH_MESSAGE: return "finish_message";
        case EXIT_DECISION::Kind::TEMPORARY_EXIT: return "temporary_exit";
        default: return "";
    }
}

const char* cleanup_word(ENDING_CLEANUP c) {
    switch (c) {
        case ENDING_CLEANUP::REMOVE: return "remove";
        case ENDING_CLEANUP::SAVE: return "save";
        case ENDING_CLEANUP::POWEROFF: return "poweroff";
    }
    return "";
}

// Reads "key value\n" at `pos`; false unless the key matches.
bool field(const string& text, size_t& pos, const char* key, string& value) {
    size_t nl = text.find('\n', pos);
    if (nl == string::npos) return false;
    string line = text.substr(pos, nl - pos);
    size_t klen = strlen(key);
    // The space after the key is checked as well, so "codec 5" does not pass for "code". The value
    // itself may be empty. On failure `pos` stays where it was.
    if (line.compare(0, klen, key) != 0 || line.size() < klen + 1 || line[klen] != ' ') return false;
    value = line.substr(klen + 1);
    pos = nl + 1;
    return true;
}

bool to_int(const string& s, long long lo, long long hi, long long& v) {
    if (s.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number.
    errno = 0;
    char* end = nullptr;
    long long x = strtoll(s.c_str(), &end, 10);
    // Only the form the writer uses: no sign but '-', no leading zeros.
    if (errno || *end || x < lo || x > hi || std::to_string(x) != s) return false;
    v = x;
    return true;
}

bool int_field(const string& text, size_t& pos, const char* key, long long lo, long long hi,
               long long& v) {
    string s;
    return field(text, pos, key, s) && to_int(s, lo, hi, v);
}

// How the machine goes down once the ending is recorded. A restarted driver does not
// know the machine's state and looks first: one already saved or off is left so.
enum class MACHINE_STATE { KNOWN, UNKNOWN };

void bring_down(MACHINE& vm, ENDING_CLEANUP c, MACHINE_STATE state) {
    if (c == ENDING_CLEANUP::REMOVE) {
        // Every step of the clean-up tolerates what is already gone.
        vm.cleanup();
        return;
    }
    if (state == MACHINE_STATE::UNKNOWN) {
        vm.poll(false);
        if (!vm.online) return;
    }
    if (c == ENDING_CLEANUP::SAVE) {
        (void)vm.stop();
    } else {
        (void)vm.poweroff();
    }
}

// The loop's own reading can be ten passes old (none before the tenth pass), and a
// checkpoint that records 0 makes the next start pass its snapshot by.
void read_job_cpu_time_now(MACHINE& vm, const VMHERD_STATE& st, LOOP_STATE& ls) {
    // A failed reading (0) keeps the last one.
    ls.job_cpu_time = std::max(ls.job_cpu_time, vm.get_vm_cpu_time() + st.starting_cpu_time);
}

void write_work_unit_output() {
    if (FILE_PTR f{fopen("output", "w")}) fputs("Work Unit completed!\n", f.get());
}

// What follows the record, live or after a restart; `vm` is null when the machine
// must not be touched.
void complete_ending(MACHINE* vm, const ENDING_RECORD& r, MACHINE_STATE state) {
    if (vm) bring_down(*vm, r.cleanup, state);
    if (r.work_unit_output) write_work_unit_output();
}

}  // namespace

string format_ending_record(const ENDING_RECORD& r) {
    const EXIT_DECISION& d = r.decision;
    // Only fixed words and ints go through this buffer. An int takes at most 11 characters, so 512
    // bytes are ample; the name and the message have no fixed limit and are appended to the string
    // instead.
    char buf[512];
    snprintf(buf, sizeof(buf),
             "%s\nkind %s\ncode %d\ndelay %d\nreason %d\nnotice %d\ncleanup %s\noutput %d\n",
             HEADER, kind_word(d.kind), d.code, d.delay, d.has_reason ? 1 : 0,
             d.is_notice ? 1 : 0, cleanup_word(r.cleanup), r.work_unit_output ? 1 : 0);
    string text = buf;
    text += "vm " + r.vm_name + "\n";
    // The length lets the message hold newlines: "a", newline, "b" is stored as "message 3" and
    // then those three bytes.
    text += "message " + std::to_string(d.reason.size()) + "\n";
    text += d.reason;
    return text;
}

bool parse_ending_record(const string& text, ENDING_RECORD& out) {
    size_t pos = 0;
    if (text.compare(0, strlen(HEADER) + 1, string(HEADER) + "\n") != 0) return false;
    pos = strlen(HEADER) + 1;
    // Filled in on the side and copied to `out` at the very end, so a record that fails halfway
    // leaves the caller's value untouched.
    ENDING_RECORD r;
    string s;
    if (!field(text, pos, "kind", s)) return false;
    if (s == "finish") {
        r.decision.kind = EXIT_DECISION::Kind::FINISH;
    } else if (s == "finish_message") {
        r.decision.kind = EXIT_DECISION::Kind::FINISH_MESSAGE;
    } else if (s == "temporary_exit") {
        r.decision.kind = EXIT_DECISION::Kind::TEMPORARY_EXIT;
    } else {
        return false;
    }
    long long code, delay, reason, notice, output, length;
    // The int limits are checked here, which makes the later casts to int lossless.
    if (!int_field(text, pos, "code", INT_MIN, INT_MAX, code)) return false;
    if (!int_field(text, pos, "delay", INT_MIN, INT_MAX, delay)) return false;
    if (!int_field(text, pos, "reason", 0, 1, reason)) return false;
    if (!int_field(text, pos, "notice", 0, 1, notice)) return false;
    if (!field(text, pos, "cleanup", s)) return false;
    if (s == "remove") {
        r.cleanup = ENDING_CLEANUP::REMOVE;
    } else if (s == "save") {
        r.cleanup = ENDING_CLEANUP::SAVE;
    } else if (s == "poweroff") {
        r.cleanup = ENDING_CLEANUP::POWEROFF;
    } else {
        return false;
    }
    if (!int_field(text, pos, "output", 0, 1, output)) return false;
    if (!field(text, pos, "vm", r.vm_name)) return false;
    if (!int_field(text, pos, "message", 0, LLONG_MAX, length)) return false;
    // The rest must be exactly the message. With "message 5", four bytes left mean a cut record
    // and six mean something extra; both are refused. The length cannot be negative here, so the
    // cast is exact.
    if (text.size() - pos != static_cast<unsigned long long>(length)) return false;
    r.decision.code = static_cast<int>(code);
    r.decision.delay = static_cast<int>(delay);
    r.decision.has_reason = reason != 0;
    r.decision.is_notice = notice != 0;
    r.work_unit_output = output != 0;
    r.decision.reason = text.substr(pos);
    out = r;
    return true;
}

int write_ending_record(const ENDING_RECORD& r) {
    return replace_file_atomically(ENDING_RECORD_FILE, format_ending_record(r));
}

int read_ending_record(ENDING_RECORD& r) {
    if (!orvex_file_exists(ENDING_RECORD_FILE)) return ERR_NOT_FOUND;
    string text;
    if (read_file_bytes(ENDING_RECORD_FILE, text) || !parse_ending_record(text, r)) {
        vboxlog_msg(msg::ERR_CANNOT_READ_ENDING, ENDING_RECORD_FILE);
        return ERR_XML_SYNTAX;
    }
    return 0;
}

void remove_ending_record() {
    if (unlink(ENDING_RECORD_FILE) == 0) {
        // Without flushing the directory, a power loss could bring the removed record back, and
        // the next start would carry out the ending again.
        UNIQUE_FD dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) (void)fsync(dir.get());
    }
}

EXIT_DECISION end_task(MACHINE& vm, const EXIT_DECISION& d, ENDING_CLEANUP cleanup,
                       const ENDING_STEPS& steps, bool work_unit_output) {
    ENDING_RECORD r;
    r.decision = d;
    r.cleanup = cleanup;
    r.work_unit_output = work_unit_output;
    r.vm_name = vm.vm_master_name;
    int rc = write_ending_record(r);
    if (rc) vboxlog_msg(msg::ERR_CANNOT_RECORD_ENDING, rc);
    if (steps.before) steps.before();
    complete_ending(&vm, r, MACHINE_STATE::KNOWN);
    if (steps.after) steps.after();
    return d;
}

ENDING_STEPS priority_reset_first(MACHINE& vm) {
    return {.before = [&vm] { vm.reset_vm_process_priority(); }, .after = {}};
}

ENDING_STEPS aborted_steps(MACHINE& vm) {
    return {.before = [&vm] { vm.reset_vm_process_priority(); },
            .after = [&vm] { vm.dump_hypervisor_logs(true); }};
}

EXIT_DECISION carry_on_recorded_ending(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                                       const ENDING_RECORD& r) {
    const EXIT_DECISION& d = r.decision;
    if (d.kind == EXIT_DECISION::Kind::TEMPORARY_EXIT) {
        vboxlog_msg(msg::RECORDED_TEMPORARY_EXIT, d.delay);
    } else {
        vboxlog_msg(msg::RECORDED_FINISH, d.code);
    }
    MACHINE* machine = nullptr;
    if (vm.initialize()) {
        vboxlog_msg(msg::HYPERVISOR_NOT_DETECTED_NO_CLEAN_UP);
    } else if (int rc = vm.job.parse()) {
        vboxlog_msg(msg::ERR_CANNOT_PARSE_JOB_FILE_NO_CLEAN_UP, rc);
    } else {
        // Only the image number matters here; the first execution judged the rest.
        set_vm_names(vm, st.aid, rt.is_standalone(), st.options.vmimage);
        if (vm.vm_master_name != r.vm_name) {
            vboxlog_msg(msg::ERR_RECORDED_VM_NOT_THIS_TASKS,
                        r.vm_name.c_str(), vm.vm_master_name.c_str());
        } else {
            machine = &vm;
        }
    }
    complete_ending(machine, r, MACHINE_STATE::UNKNOWN);
    return d;
}

void take_ending_checkpoint(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st,
                            LOOP_STATE& ls) {
    read_job_cpu_time_now(vm, st, ls);
    if (vm.create_snapshot(st.elapsed_time).is_ok()) {
        (void)st.checkpoint.update(st.elapsed_time, ls.job_cpu_time);
        rt.checkpoint_completed();
    }
}

bool completed_before_restart(MACHINE& vm) {
    if (!vm.job.enable_shared_directory || !shared_file_exists(vm.job.completion_trigger_file)) {
        return false;
    }
    if (orvex_file_exists(vm.image_filename.c_str())) return false;
    return vm.is_registered() == ERR_NOT_FOUND;
}
