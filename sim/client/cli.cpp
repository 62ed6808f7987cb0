// SPDX-License-Identifier: Apache-2.0
#include "client/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vmherd_version.h"

namespace clientsim {

// The text is one raw string literal, so quotes and the "\n" in it print as written. Defaults and
// limits quoted here are plain words: a change to an option has to be repeated in this text by
// hand.
const char* usage_text() {
    return R"(Usage: orvex-client-sim --slot DIR [OPTIONS] [--] PROGRAM [ARGS...]

Stands in for the volunteer's client: prepares the slot directory DIR, starts
PROGRAM there (DIR is its working directory) and talks to it the way the client
does: heartbeats, control messages from a script, status, trickle and upload
messages, and the finish or temporary-exit files when it ends.

Slot:
  --slot DIR               slot directory (created when missing)
  --template DIR           copy the files of DIR into the slot first; an
                           init_data.xml there is used as the init data
  --init-data FILE         read the init data from FILE (shm_key and client_pid
                           are always set by the stand-in)
  --no-init-data           write no init_data.xml (the task runs standalone)
  --link NAME=PATH         write a link file NAME naming PATH (repeatable)
  --shm mmap|sysv|none     channels in "orvex_mmap_file" (default), in a System V
                           segment, or none at all
  --shm-key KEY            System V key to use (implies --shm sysv; default: a free one)
  --mmap-size BYTES        size of orvex_mmap_file (default 8192)
  --result-name NAME, --wu-name NAME, --checkpoint-period S, --ncpus N,
  --wu-cpu-time S          init data values

Host record (filled from this host as a client does: processor vendor, model and
feature flags from /proc/cpuinfo, memory from /proc/meminfo, processor count, OS
name and version from uname and /etc/os-release; each can be overridden):
  --p-vendor TEXT, --p-model TEXT, --p-features "FLAG ...", --p-ncpus N,
  --m-nbytes BYTES, --os-name TEXT, --os-version TEXT

Client behaviour:
  --client-pid self|PID    pass a process id as client_pid (the task then watches
                           that process instead of heartbeats; heartbeats stop
                           unless --heartbeat is given)
  --heartbeat / --no-heartbeat
                           send "<heartbeat/>" every second (default on)
  --script FILE            script steps, one per line: "at SECONDS ACTION"
  --at "SECONDS ACTION"    one script step (repeatable), e.g. --at "5 suspend"
  --upload-status NAME=N   answer the upload of NAME with status N
                           (default: 0 when the file exists, else -163)
  --upload-dir DIR         keep a copy of every uploaded file in DIR
  --max-restarts N         start the task again after up to N temporary exits
                           (default 0)
  --max-restart-delay S    wait at most S seconds before such a restart
  --timeout S              kill the task after S seconds in all

Script actions (times in seconds since the first start):
  suspend, resume, quit, abort    control messages
  reread [FILE]                   rewrite init_data.xml (from FILE), then ask the
                                  task to read it again
  network suspend|resume          network flag sent with each heartbeat
  heartbeat off|on                stop or resume heartbeats (a vanished client)
  wss BYTES, max_wss BYTES        working-set sizes sent with each heartbeat
  send CHANNEL TEXT               any text on a channel ("\n" for a line feed)
  hold CHANNEL, release CHANNEL   stop or resume taking the task's messages there

Output:
  --events FILE            every event as one JSON line
  --task-output FILE       append the task's stdout and stderr to FILE
  --env NAME=VALUE         add to the task's environment (repeatable)
  --live / --no-live       force the live status line on or off (default: on
                           when stdout is a terminal)
  -h, --help               this text
  --version                the stand-in's version and the runtime it speaks

Every option that takes a value also takes it as --option=VALUE.

Exit status: 0 when the task finished with status 0, 1 when it ended any other
way, 2 for bad arguments, 3 when the slot or the task could not be set up.
SIGINT, SIGTERM and SIGHUP end the task and then the stand-in.
ORVEX_TEST_CLOCK_SCALE=N makes all times run N times faster.
)";
}

std::string version_text() {
    return std::string("orvex-client-sim ") + VMHERD_VERSION + " (client runtime " +
           ORVEX_RUNTIME_VERSION + ")\n";
}

// A failed outcome is tested first because it maps to 3 whatever the other fields hold. Status 0
// needs three things at once: the outcome is finished, the finish status is 0 and the process
// itself exited with 0. A finish status of 0 with an exit status of 1 therefore gives 1.
int exit_code_for(const RunResult& r) {
    if (r.outcome == Outcome::failed) return 3;
    if (r.outcome == Outcome::finished && r.exit_files.finish_status == 0 && r.exit_status == 0) {
        return 0;
    }
    return 1;
}

// Accepts a number only if it fills the whole text: "1e3" gives 1000, while "5s" leaves end at the
// "s" and fails. The isfinite test is needed because strtod also reads "inf" and "nan". v may be
// overwritten even when the answer is false.
static bool to_double(const char* s, double& v) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    v = strtod(s, &end);
    return errno == 0 && *end == 0 && std::isfinite(v);
}

// Reads base 10 only, so "0x10" stops at the "x" and is refused. The value is read as a long and
// compared with the int limits before it is narrowed; v keeps its old value on failure.
static bool to_int(const char* s, int& v) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    long l = strtol(s, &end, 10);
    if (errno != 0 || *end != 0 || l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    return true;
}

// Splits at the first '=', so "A=b=c" gives "A" and "b=c". An empty name is refused, but an empty
// value passes; callers that can't use one check for it themselves.
static bool split_pair(const std::string& s, std::string& a, std::string& b) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    a = s.substr(0, eq);
    b = s.substr(eq + 1);
    return true;
}

// Help and version return at once, without looking at later words or at the required options; an
// error in an earlier word still comes first.
CliResult parse_command_line(int argc, const char* const* argv, ClientSimOptions& o,
                             std::string& error) {
    bool heartbeat_given = false;
    int i = 1;
    // "--option=VALUE": the value given with the option itself.
    std::string inline_value;
    bool has_inline = false;
    bool inline_used = false;
    // The value of the option at argv[i].
    auto need = [&]() -> const char* {
        if (has_inline) {
            inline_used = true;
            return inline_value.c_str();
        }
        if (i + 1 >= argc) {
            error = std::string(argv[i]) + " needs a value";
            return nullptr;
        }
        // Moving i here makes the loop step over the value. The next word is taken whatever it
        // looks like, so "--slot --live" names a directory "--live".
        return argv[++i];
    };
    // snprintf cuts a value that is too long to n - 1 characters and still ends it with a zero.
    auto copy_to = [](char* field, size_t n, const char* v) { snprintf(field, n, "%s", v); };
    // Options whose value is kept as it is.
    const std::pair<const char*, std::string*> texts[] = {
        {"--slot", &o.slot.dir},
        {"--template", &o.slot.template_dir},
        {"--init-data", &o.slot.init_data_file},
        {"--upload-dir", &o.slot.upload_dir},
        {"--events", &o.events_file},
        {"--task-output", &o.task_output},
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        has_inline = inline_used = false;
        // Only the first '=' separates option and value: "--env=A=b" becomes the option "--env"
        // with the value "A=b". Short options are not split.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        const char* v = nullptr;
        double d;
        int n;
        std::string k, val;
        if (a == "--") {
            // Steps past the separator, so it does not become the task's program; words after it
            // may begin with '-'.
            i++;
            break;
        }
        if (a == "-h" || a == "--help") return CliResult::help;
        if (a == "--version") return CliResult::version;
        // The first word that is not an option begins the task's command.
        if (a.empty() || a[0] != '-') break;
        std::string* text = nullptr;
        for (const auto& [name, field] : texts) {
            if (a == name) text = field;
        }
        if (text) {
            if (!(v = need())) return CliResult::error;
            *text = v;
        } else if (a == "--no-init-data") {
            o.slot.write_init_data = false;
        } else if (a == "--link") {
            if (!(v = need())) return CliResult::error;
            // The name may hold no '/', so it stays a plain file name; the path may contain both
            // '/' and further '=' signs.
            if (!split_pair(v, k, val) || val.empty() || k.find('/') != std::string::npos) {
                error = std::string("--link needs NAME=PATH, got \"") + v + "\"";
                return CliResult::error;
            }
            o.slot.links.emplace_back(k, val);
        } else if (a == "--shm") {
            if (!(v = need())) return CliResult::error;
            std::string s = v;
            if (s == "mmap") o.slot.shm = ShmKind::mmap_file;
            else if (s == "sysv") o.slot.shm = ShmKind::sysv;
            else if (s == "none") o.slot.shm = ShmKind::none;
            else {
                error = "--shm must be mmap, sysv or none, not \"" + s + "\"";
                return CliResult::error;
            }
        } else if (a == "--shm-key") {
            if (!(v = need())) return CliResult::error;
            // 0 would be IPC_PRIVATE and -1 means the mapped file.
            if (!to_int(v, n) || n == 0 || n == -1) {
                error = std::string("--shm-key needs a key other than 0 and -1, got \"") + v + "\"";
                return CliResult::error;
            }
            // Giving a key also selects the kind. Since options apply in order, a later "--shm
            // mmap" changes the kind back but leaves the key stored.
            o.slot.shm = ShmKind::sysv;
            o.slot.shm_key = n;
        } else if (a == "--mmap-size" || a == "--max-restarts") {
            if (!(v = need())) return CliResult::error;
            // Negative numbers must be refused before the cast to size_t below, which would turn
            // them into huge sizes. 0 is allowed for both options.
            if (!to_int(v, n) || n < 0) {
                error = a + " needs " + (a == "--mmap-size" ? "a number of bytes" : "a count of 0 or more") +
                        ", got \"" + v + "\"";
                return CliResult::error;
            }
            if (a == "--mmap-size") o.slot.mmap_size = static_cast<size_t>(n);
            else o.max_restarts = n;
        } else if (a == "--result-name" || a == "--wu-name") {
            if (!(v = need())) return CliResult::error;
            // The size is written out here, unlike the sizeof used for the host fields, so it must
            // not exceed the room in either name field.
            if (a == "--result-name") copy_to(o.slot.init_data.result_name, 256, v);
            else copy_to(o.slot.init_data.wu_name, 256, v);
        } else if (a == "--checkpoint-period" || a == "--ncpus" || a == "--wu-cpu-time" ||
                   a == "--max-restart-delay" || a == "--timeout") {
            if (!(v = need())) return CliResult::error;
            // Zero and fractions are both accepted, for instance "--ncpus 0.5".
            if (!to_double(v, d) || d < 0) {
                error = a + " needs a number of 0 or more, got \"" + v + "\"";
                return CliResult::error;
            }
            if (a == "--checkpoint-period") o.slot.init_data.checkpoint_period = d;
            else if (a == "--ncpus") o.slot.init_data.ncpus = d;
            else if (a == "--wu-cpu-time") o.slot.init_data.wu_cpu_time = d;
            else if (a == "--max-restart-delay") o.max_restart_delay = d;
            else o.timeout = d;
        } else if (a == "--client-pid") {
            if (!(v = need())) return CliResult::error;
            if (std::string(v) == "self") {
                o.slot.client_pid = static_cast<int>(getpid());
            } else if (!to_int(v, n) || n <= 0) {
                error = std::string("--client-pid needs \"self\" or a process id, got \"") + v + "\"";
                return CliResult::error;
            } else {
                o.slot.client_pid = n;
            }
        } else if (a == "--heartbeat" || a == "--no-heartbeat") {
            o.heartbeat = a == "--heartbeat";
            // Remembers an explicit choice, so that the rule for --client-pid at the end leaves it
            // alone.
            heartbeat_given = true;
        } else if (a == "--script") {
            if (!(v = need())) return CliResult::error;
            if (!read_script_file(v, o.script, error)) return CliResult::error;
        } else if (a == "--at") {
            if (!(v = need())) return CliResult::error;
            ScriptStep s;
            if (!parse_step(v, s, error)) {
                // Puts the step's own text before the parser's message, since several --at options
                // may be given.
                error = std::string("--at \"") + v + "\": " + error;
                return CliResult::error;
            }
            // Steps are appended in the order of the command line and are not sorted by time here.
            o.script.push_back(s);
        } else if (a == "--upload-status") {
            if (!(v = need())) return CliResult::error;
            // An empty status fails in to_int, but a negative one such as "out=-163" is valid.
            // Naming the same file again replaces its status.
            if (!split_pair(v, k, val) || !to_int(val.c_str(), n)) {
                error = std::string("--upload-status needs NAME=STATUS, got \"") + v + "\"";
                return CliResult::error;
            }
            o.slot.upload_status[k] = n;
        } else if (a == "--env") {
            if (!(v = need())) return CliResult::error;
            // The value may be empty: "--env NAME=" stores an empty string for NAME.
            if (!split_pair(v, k, val)) {
                error = std::string("--env needs NAME=VALUE, got \"") + v + "\"";
                return CliResult::error;
            }
            o.env[k] = val;
        } else if (a == "--live" || a == "--no-live") {
            o.live = a == "--live" ? ClientSimOptions::Live::on : ClientSimOptions::Live::off;
        } else if (a == "--p-vendor" || a == "--p-model" || a == "--p-features" ||
                   a == "--os-name" || a == "--os-version") {
            if (!(v = need())) return CliResult::error;
            HOST_INFO& h = o.slot.init_data.host_info;
            // sizeof gives the room in each field only while these fields are arrays; with
            // pointers it would give the size of the pointer.
            if (a == "--p-vendor") copy_to(h.p_vendor, sizeof h.p_vendor, v);
            else if (a == "--p-model") copy_to(h.p_model, sizeof h.p_model, v);
            else if (a == "--p-features") copy_to(h.p_features, sizeof h.p_features, v);
            else if (a == "--os-name") copy_to(h.os_name, sizeof h.os_name, v);
            else copy_to(h.os_version, sizeof h.os_version, v);
        } else if (a == "--p-ncpus") {
            if (!(v = need())) return CliResult::error;
            if (!to_int(v, n) || n < 1) {
                error = std::string("--p-ncpus needs a count of 1 or more, got \"") + v + "\"";
                return CliResult::error;
            }
            o.slot.init_data.host_info.p_ncpus = n;
        } else if (a == "--m-nbytes") {
            if (!(v = need())) return CliResult::error;
            // Read as a double because memory sizes outgrow an int: 8589934592 would fail in
            // to_int but passes here.
            if (!to_double(v, d) || d < 0) {
                error = std::string("--m-nbytes needs a number of bytes, got \"") + v + "\"";
                return CliResult::error;
            }
            o.slot.init_data.host_info.m_nbytes = d;
        } else {
            error = "unknown option \"" + a + "\"";
            return CliResult::error;
        }
        // Catches values on options that never call need(), such as "--live=yes". The option has
        // already taken effect by now, but the error return ends the parse.
        if (has_inline && !inline_used) {
            error = a + " takes no value";
            return CliResult::error;
        }
    }
    // i stands at the first word of the command, or at argc when there is none. The words are
    // copied unchanged, so options meant for the task are not interpreted here.
    for (; i < argc; i++) o.task.emplace_back(argv[i]);
    // An empty value, as in "--slot=", ends up here too and is reported as missing.
    if (o.slot.dir.empty()) {
        error = "--slot DIR is required";
        return CliResult::error;
    }
    if (o.task.empty()) {
        error = "no task program given (put it last, after \"--\")";
        return CliResult::error;
    }
    // Checked after the loop so that the order does not matter: "--heartbeat --client-pid self"
    // and the reverse both keep heartbeats on, while "--client-pid self" alone turns them off.
    if (o.slot.client_pid != 0 && !heartbeat_given) o.heartbeat = false;
    return CliResult::run;
}

std::string summary_line(const RunResult& r) {
    std::string s = "orvex-client-sim: " + std::string(outcome_name(r.outcome)) + " after " +
                    std::to_string(r.runs) + " run" + (r.runs == 1 ? "" : "s") +
                    ", exit status " + std::to_string(r.exit_status);
    if (r.term_signal) s += ", signal " + std::to_string(r.term_signal);
    // One line: a message's own line ends are shown as spaces.
    auto quoted = [](std::string m) {
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        for (char& ch : m) {
            if (ch == '\n' || ch == '\r') ch = ' ';
        }
        return "\"" + m + "\"";
    };
    const ExitFiles& x = r.exit_files;
    if (x.finish_called) {
        s += ", finish status " + std::to_string(x.finish_status);
        if (x.finish_has_message) {
            s += std::string(", ") + (x.finish_notice ? "notice " : "message ") +
                 quoted(x.finish_message);
        }
    }
    if (x.temporary_exit) {
        s += ", temporary exit " + std::to_string(x.temporary_delay) + "s";
        if (x.temporary_has_reason) {
            s += std::string(", ") + (x.temporary_notice ? "notice " : "reason ") +
                 quoted(x.temporary_reason);
        }
    }
    std::string failed;
    for (const Event& e : r.events) {
        if (e.type != "upload" || e.num("status") == 0) continue;
        failed += (failed.empty() ? "" : ", ") + e.str("name") + " (" +
                  std::to_string(static_cast<long long>(e.num("status"))) + " " +
                  e.str("error") + ")";
    }
    if (!failed.empty()) s += "; upload failed: " + failed;
    return s;
}

}  // namespace clientsim
