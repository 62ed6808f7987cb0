// SPDX-License-Identifier: Apache-2.0
#include "messages.h"
#include "vboxjob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "error_numbers.h"
#include "filenames.h"
#include "filesys.h"
#include "hypervisors.h"
#include "parse.h"
#include "str_util.h"
#include "vboxlogging.h"

using std::string;

namespace {

constexpr int MAX_PORT = 65535;
// Intervals are printed and compared as whole seconds.
constexpr double MAX_SECONDS = INT_MAX;
// A value shown in a message is cut here: the message must stay one line.
constexpr size_t SHOWN_VALUE = 64;

enum class JOB_TYPE {
    TEXT,       // any string
    FILE_NAME,  // a plain file name
    NUMBER,     // a finite double within [min, max]
    INTEGER,    // a whole number within [min, max]
    FLAG,       // 0 or not 0; the empty element means set
    NAME_LIST,  // a plain file name appended to a list
    UPLOADS,    // a plain file name, appended as an intermediate upload
    PORT_FORWARD,
};

// One element the reader knows: its name, what its content is and where it goes.
// Adding an element to the job file is one line in the table below; "--check-job"
// knows it from then on.
template <class R>
struct JOB_FIELD {
    const char* name;
    JOB_TYPE type;
    string R::*text = nullptr;                 // TEXT, FILE_NAME
    double R::*number = nullptr;               // NUMBER
    int R::*integer = nullptr;                 // INTEGER
    bool R::*flag = nullptr;                   // FLAG
    std::vector<string> R::*names = nullptr;  // NAME_LIST
    double min = 0;                            // NUMBER, INTEGER
    double max = 0;
    const char* const* choices = nullptr;      // TEXT: the only values allowed, null-ended
};

using JT = JOB_TYPE;
using J = VBOX_JOB;
using PF = VBOX_PORT_FORWARD;

// In the order the keys are tried; names are unique, so the order only documents.
const JOB_FIELD<J> JOB_FIELDS[] = {
    {.name = "vm_disk_controller_type", .type = JT::TEXT, .text = &J::vm_disk_controller_type},
    {.name = "vm_disk_controller_model", .type = JT::TEXT, .text = &J::vm_disk_controller_model},
    {.name = "os_name", .type = JT::TEXT, .text = &J::os_name},
    {.name = "memory_size_mb", .type = JT::NUMBER, .number = &J::memory_size_mb, .min = 0,
     .max = MAX_MEMORY_MB},
    // Negative is allowed: start-up ends such a job with its own message.
    {.name = "job_duration", .type = JT::NUMBER, .number = &J::job_duration, .min = -HUGE_VAL,
     .max = HUGE_VAL},
    {.name = "minimum_checkpoint_interval", .type = JT::NUMBER,
     .number = &J::minimum_checkpoint_interval, .min = 0, .max = MAX_SECONDS},
    {.name = "minimum_heartbeat_interval", .type = JT::NUMBER,
     .number = &J::minimum_heartbeat_interval, .min = 0, .max = MAX_SECONDS},
    {.name = "fraction_done_filename", .type = JT::FILE_NAME, .text = &J::fraction_done_filename},
    {.name = "heartbeat_filename", .type = JT::FILE_NAME, .text = &J::heartbeat_filename},
    {.name = "completion_trigger_file", .type = JT::FILE_NAME, .text = &J::completion_trigger_file},
    {.name = "temporary_exit_trigger_file", .type = JT::FILE_NAME,
     .text = &J::temporary_exit_trigger_file},
    {.name = "enable_cern_dataformat", .type = JT::FLAG, .flag = &J::enable_cern_dataformat},
    {.name = "enable_network", .type = JT::FLAG, .flag = &J::enable_network},
    {.name = "network_bridged_mode", .type = JT::FLAG, .flag = &J::network_bridged_mode},
    {.name = "enable_shared_directory", .type = JT::FLAG, .flag = &J::enable_shared_directory},
    {.name = "enable_scratch_directory", .type = JT::FLAG, .flag = &J::enable_scratch_directory},
    {.name = "enable_floppyio", .type = JT::FLAG, .flag = &J::enable_floppyio},
    {.name = "enable_cache_disk", .type = JT::FLAG, .flag = &J::enable_cache_disk},
    {.name = "enable_isocontextualization", .type = JT::FLAG,
     .flag = &J::enable_isocontextualization},
    {.name = "enable_remotedesktop", .type = JT::FLAG, .flag = &J::enable_remotedesktop},
    {.name = "enable_kaldo", .type = JT::FLAG, .flag = &J::enable_kaldo},
    {.name = "enable_graphics_support", .type = JT::FLAG, .flag = &J::enable_graphics_support},
    {.name = "enable_vm_savestate_usage", .type = JT::FLAG, .flag = &J::enable_vm_savestate_usage},
    {.name = "disable_automatic_checkpoints", .type = JT::FLAG,
     .flag = &J::disable_automatic_checkpoints},
    {.name = "pf_guest_port", .type = JT::INTEGER, .integer = &J::pf_guest_port, .min = 0,
     .max = MAX_PORT},
    {.name = "pf_host_port", .type = JT::INTEGER, .integer = &J::pf_host_port, .min = 0,
     .max = MAX_PORT},
    {.name = "hypervisor", .type = JT::TEXT, .text = &J::hypervisor, .choices = HYPERVISOR_NAMES},
    {.name = "copy_to_shared", .type = JT::NAME_LIST, .names = &J::copy_to_shared},
    {.name = "trickle_trigger_file", .type = JT::NAME_LIST, .names = &J::trickle_trigger_files},
    {.name = "intermediate_upload_file", .type = JT::UPLOADS},
    {.name = "port_forward", .type = JT::PORT_FORWARD},
};

const JOB_FIELD<PF> PORT_FORWARD_FIELDS[] = {
    {.name = "is_remote", .type = JT::FLAG, .flag = &PF::is_remote},
    {.name = "host_port", .type = JT::INTEGER, .integer = &PF::host_port, .min = 0, .max = MAX_PORT},
    {.name = "guest_port", .type = JT::INTEGER, .integer = &PF::guest_port, .min = 0,
     .max = MAX_PORT},
    {.name = "nports", .type = JT::INTEGER, .integer = &PF::nports, .min = 0, .max = MAX_PORT},
};

template <class R, size_t N>
const JOB_FIELD<R>* find_field(const JOB_FIELD<R> (&table)[N], const char* item) {
    for (const auto& f : table) {
        size_t n = strlen(f.name);
        // The empty-element form "<name/>" is the element with no content.
        if (!strncmp(item, f.name, n) && (item[n] == 0 || (item[n] == '/' && item[n + 1] == 0))) {
            return &f;
        }
    }
    return nullptr;
}

string shown(const string& v) {
    string s = v.size() > SHOWN_VALUE ? v.substr(0, SHOWN_VALUE) + "..." : v;
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return s;
}

// "<name>"; built by appending, which also keeps GCC's -O3 restrict check quiet.
string tag(const string& name) {
    string s = "<";
    s += name;
    s += '>';
    return s;
}

string bound(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

enum class FILE_START { EMPTY, NOT_XML, TAG };

// What a file whose root is not <vbox_job> begins with, past white space, the
// XML declaration and comments: nothing, no tag, or the tag named `found` on
// line `at`.
FILE_START look_at_start(FILE* f, int& at, string& found) {
    rewind(f);
    string head(4096, '\0');
    head.resize(fread(head.data(), 1, head.size(), f));
    size_t i = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    at = 1;
    for (;;) {
        while (i < head.size() && isspace(static_cast<unsigned char>(head[i]))) {
            if (head[i++] == '\n') at++;
        }
        if (i >= head.size()) return FILE_START::EMPTY;
        if (head[i] != '<') return FILE_START::NOT_XML;
        const char* close = head.compare(i, 2, "<?") == 0      ? "?>"
                            : head.compare(i, 4, "<!--") == 0 ? "-->"
                                                              : nullptr;
        if (!close) break;
        size_t end = head.find(close, i);
        if (end == string::npos) return FILE_START::TAG;
        at += static_cast<int>(std::count(head.begin() + static_cast<long>(i),
                                          head.begin() + static_cast<long>(end), '\n'));
        i = end + strlen(close);
    }
    size_t end = head.find_first_of(" \t\r\n/>", i + 1);
    found = head.substr(i + 1, end == string::npos ? string::npos : end - i - 1);
    return FILE_START::TAG;
}

}  // namespace

// Reading state shared by the job's and the port forward's loops: the log lines
// the driver writes and the findings "--check-job" lists come from the same calls.
class JOB_READER {
public:
    JOB_READER(XML_PARSER& xp, MIOFILE& mf, JOB_REPORT& report, bool log, string path)
        : xp(xp), mf(mf), report(report), logging(log), path(std::move(path)) {}

    XML_PARSER& xp;
    MIOFILE& mf;
    JOB_REPORT& report;
    bool logging;
    string path;  // as findings name the file
    // Elements being read, outermost first, for where a cut-short file ended.
    std::vector<string> open;
    // Items up to this end tag belong to an element already reported.
    string quiet_until;

    int line() const { return mf.line; }
    bool at_end() const { return mf.file && feof(mf.file); }

    void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!logging) return;
        char buf[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        vboxlog_msg("%s", buf);
    }
    void note(JOB_ISSUE::Kind kind, int at, string text) {
        report.issues.push_back({kind, at, std::move(text)});
    }
    void refuse(int at, const char* element, const string& value, const string& why) {
        string text = tag(element) + " value '" + shown(value) + "' " + why;
        log("ERROR: %s", text.c_str());
        note(JOB_ISSUE::Kind::REFUSED, at, text);
    }
    void ignore(const char* where, int at, const char* element, const string& value,
                const char* why) {
        string text = tag(element) + " value '" + shown(value) + "' " + why + "; ignored";
        log("%s: %s", where, text.c_str());
        note(JOB_ISSUE::Kind::IGNORED, at, text);
    }
    // An item that matches nothing: always in the log, a finding only when it is
    // not part of something already reported. The finding's own sentence follows
    // the raw lines it explains, so a reader of the log sees what the checker says.
    void unexpected(const char* where) {
        log(msg::UNEXPECTED_TEXT, where, xp.current_item);
        if (!quiet_until.empty()) {
            if (xp.item_is_tag && quiet_until == xp.current_item) {
                quiet_until.clear();
                explain_pending();
            }
            return;
        }
        string item = xp.current_item;
        if (!xp.item_is_tag) {
            explained(JOB_ISSUE::Kind::IGNORED, "stray text '" + shown(item) + "'");
            return;
        }
        if (item.empty() || item == "/") {
            explained(JOB_ISSUE::Kind::IGNORED, "an empty tag <" + item + ">");
            return;
        }
        if (item[0] == '/') {
            explained(JOB_ISSUE::Kind::IGNORED, "end tag <" + item + "> without its start");
            return;
        }
        bool empty = item.back() == '/';
        string name = empty ? item.substr(0, item.size() - 1) : item;
        string text = "unknown element <" + name + ">";
        string near = nearest_job_element(name);
        if (!near.empty()) text += "; did you mean <" + near + ">?";
        note(JOB_ISSUE::Kind::UNKNOWN, line(), text);
        if (empty) {
            explain(report.issues.size() - 1);
        } else {
            quiet_until = "/" + name;
            pending_explanation = report.issues.size();
        }
    }
    // A finding with its log line at once.
    void explained(JOB_ISSUE::Kind kind, string text) {
        note(kind, line(), std::move(text));
        explain(report.issues.size() - 1);
    }
    void explain(size_t index) {
        const JOB_ISSUE& i = report.issues[index];
        log(msg::JOB_FINDING, path.c_str(), i.line, i.text.c_str());
    }
    // The unknown element still open, whose sentence follows its end tag's line.
    void explain_pending() {
        if (pending_explanation) explain(pending_explanation - 1);
        pending_explanation = 0;
    }
    size_t pending_explanation = 0;  // 1 + the finding's index; 0 for none

    // Reads the current element's content and checks it; true when stored.
    template <class R>
    bool read(const JOB_FIELD<R>& f, R& rec, const char* where);
};

template <class R>
bool JOB_READER::read(const JOB_FIELD<R>& f, R& rec, const char* where) {
    int at = line();
    bool empty_form = xp.current_item[strlen(xp.current_item) - 1] == '/';
    string text;
    open.push_back(f.name);
    // Numbers and flags are short: a small buffer spares the string reader's large one.
    bool short_value = f.type == JT::NUMBER || f.type == JT::INTEGER || f.type == JT::FLAG;
    char small[1024];
    bool ok = short_value ? xp.parse_str(f.name, small, sizeof small) : xp.parse_string(f.name, text);
    if (ok && short_value) text = small;
    if (!ok) {
        // A nested element or the end of the file where the value belongs.
        log(msg::UNEXPECTED_TEXT, where, f.name);
        if (!at_end()) {
            open.pop_back();
            note(JOB_ISSUE::Kind::IGNORED, at,
                 tag(f.name) + " holds an element where its value belongs; ignored");
            explain(report.issues.size() - 1);
            quiet_until = string("/") + f.name;
        }
        return false;
    }
    open.pop_back();

    switch (f.type) {
        case JT::TEXT:
            if (f.choices && !text.empty()) {
                bool known = false;
                string list;
                for (const char* const* c = f.choices; *c; c++) {
                    known = known || text == *c;
                    list += (list.empty() ? "" : ", ") + string(*c);
                }
                if (!known) {
                    refuse(at, f.name, text, "is not one of: " + list);
                    return false;
                }
            }
            rec.*f.text = text;
            return true;
        case JT::FILE_NAME:
        case JT::NAME_LIST:
        case JT::UPLOADS:
            // An empty name is the element's default, "no file": a job that spells the
            // default out is valid. It names nothing, so nothing is added either.
            if (text.empty()) {
                if (f.type == JT::FILE_NAME) rec.*f.text = text;
                note(JOB_ISSUE::Kind::CONFLICT, at, tag(f.name) + " is empty: it names no file");
                return true;
            }
            if (!is_plain_file_name(text)) {
                refuse(at, f.name, text,
                       "is not a plain file name (no '/', not '.' or '..')");
                return false;
            }
            if (f.type == JT::FILE_NAME) rec.*f.text = text;
            if (f.type == JT::NAME_LIST) (rec.*f.names).push_back(text);
            if constexpr (std::is_same_v<R, VBOX_JOB>) {
                if (f.type == JT::UPLOADS) {
                    VBOX_INTERMEDIATE_UPLOAD iu;
                    iu.clear();
                    iu.file = text;
                    rec.intermediate_uploads.push_back(iu);
                }
            }
            return true;
        case JT::FLAG: {
            if (empty_form) {
                rec.*f.flag = true;
                return true;
            }
            char* end;
            errno = 0;
            long v = strtol(text.c_str(), &end, 0);
            if (text.empty() || *end || errno) {
                ignore(where, at, f.name, text, "is not a number (0 or 1)");
                return false;
            }
            rec.*f.flag = v != 0;
            return true;
        }
        case JT::NUMBER:
        case JT::INTEGER: {
            double v = 0;
            if (!text.empty()) {
                char* end;
                // Whole numbers as the int reader takes them (0x.., 0..); anything
                // else that is a number is still a number, to be range-checked.
                errno = 0;
                long long whole = strtoll(text.c_str(), &end, 0);
                if (f.type == JT::INTEGER && !*end && !errno) {
                    v = static_cast<double>(whole);
                } else {
                    v = strtod(text.c_str(), &end);
                    if (*end) {
                        ignore(where, at, f.name, text, "is not a number");
                        return false;
                    }
                }
            }
            if (!std::isfinite(v) || v < f.min || v > f.max) {
                string range = f.min == -HUGE_VAL ? "is not a finite number"
                                                  : "is out of range (" + bound(f.min) + " to " +
                                                        bound(f.max) + ")";
                refuse(at, f.name, text, range);
                return false;
            }
            if (f.type == JT::NUMBER) {
                rec.*f.number = v;
                return true;
            }
            if (v != std::floor(v)) {
                refuse(at, f.name, text, "is not a whole number");
                return false;
            }
            rec.*f.integer = static_cast<int>(v);
            return true;
        }
        case JT::PORT_FORWARD:
            break;
    }
    return false;
}

bool JOB_REPORT::refused() const {
    return std::any_of(issues.begin(), issues.end(),
                       [](const JOB_ISSUE& i) { return i.kind == JOB_ISSUE::Kind::REFUSED; });
}

bool JOB_REPORT::given_element(const string& name) const {
    return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
}

bool is_plain_file_name(const string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == string::npos && name.find('\0') == string::npos;
}

std::vector<string> job_element_names() {
    std::vector<string> out;
    for (const auto& f : JOB_FIELDS) out.emplace_back(f.name);
    for (const auto& f : PORT_FORWARD_FIELDS) out.emplace_back(f.name);
    return out;
}

string nearest_job_element(const string& name) {
    string best;
    size_t best_d = SIZE_MAX;
    for (const string& known : job_element_names()) {
        size_t d = edit_distance(name, known);
        if (d < best_d) {
            best_d = d;
            best = known;
        }
    }
    // Beyond a third of the name it is a guess, not a typo.
    return best_d <= std::max<size_t>(2, name.size() / 3) ? best : "";
}

void VBOX_PORT_FORWARD::clear() { *this = VBOX_PORT_FORWARD(); }

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    JOB_REPORT report;
    MIOFILE none;
    JOB_READER reader(xp, xp.source ? *xp.source : none, report, true, "vbox_job.xml");
    return parse(xp, reader);
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp, JOB_READER& reader) {
    const char* where = msg::PORT_FORWARD_PARSER;
    while (!xp.get_item()) {
        if (xp.item_matches("/port_forward")) {
            if (!host_port) {
                reader.log(msg::UNSPECIFIED_HOST_PORT, where);
                reader.note(JOB_ISSUE::Kind::IGNORED, reader.line(), "<port_forward> without <host_port>");
                return ERR_XML_SYNTAX;
            }
            if (!guest_port) {
                reader.log(msg::UNSPECIFIED_GUEST_PORT, where);
                reader.note(JOB_ISSUE::Kind::IGNORED, reader.line(), "<port_forward> without <guest_port>");
                return ERR_XML_SYNTAX;
            }
            return 0;
        }
        const JOB_FIELD<PF>* f = xp.item_is_tag ? find_field(PORT_FORWARD_FIELDS, xp.current_item) : nullptr;
        if (f) {
            (void)reader.read(*f, *this, where);
            continue;
        }
        reader.unexpected(where);
    }
    return ERR_XML_SYNTAX;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() { *this = VBOX_INTERMEDIATE_UPLOAD(); }

void VBOX_JOB::clear() { *this = VBOX_JOB(); }

int VBOX_JOB::parse() {
    char path[1024];
    // Fails only for a null name or buffer; a name it cannot resolve comes back as it is.
    (void)orvex_resolve_filename("vbox_job.xml", path, sizeof(path));
    JOB_REPORT report;
    return parse_file(path, report, true);
}

int VBOX_JOB::parse_file(const char* path, JOB_REPORT& report, bool log) {
    const char* where = msg::JOB_PARSER;
    FILE_PTR f(orvex_fopen(path, "r"));
    if (!f) {
        if (log) vboxlog_msg(msg::JOB_FILE_CANT_OPEN, where, path);
        report.issues.push_back({JOB_ISSUE::Kind::SYNTAX, 0, "cannot open the job file"});
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    JOB_READER reader(xp, mf, report, log, path);
    if (!xp.parse_start("vbox_job")) {
        int at = mf.line;
        string found;
        switch (look_at_start(f.get(), at, found)) {
            case FILE_START::EMPTY:
                reader.log(msg::JOB_FILE_EMPTY, where);
                reader.note(JOB_ISSUE::Kind::SYNTAX, 0, "the file is empty");
                break;
            case FILE_START::NOT_XML:
                reader.log(msg::JOB_FILE_NOT_XML, where, at);
                reader.note(JOB_ISSUE::Kind::SYNTAX, at,
                            "the file is not XML (it does not begin with '<')");
                break;
            case FILE_START::TAG:
                reader.log(msg::JOB_FILE_NO_ROOT, where, mf.line);
                reader.note(JOB_ISSUE::Kind::SYNTAX, at,
                            found.empty() ? "expected the root element <vbox_job>"
                                          : "expected the root element <vbox_job>, found <" +
                                                shown(found) + ">");
                break;
        }
        return ERR_XML_SYNTAX;
    }

    reader.open.push_back("vbox_job");
    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            reader.unexpected(where);
            continue;
        }
        if (xp.item_matches("/vbox_job")) {
            return report.refused() ? ERR_XML_SYNTAX : 0;
        }
        const JOB_FIELD<J>* field = find_field(JOB_FIELDS, xp.current_item);
        if (!field) {
            reader.unexpected(where);
            continue;
        }
        report.given.emplace_back(field->name, mf.line);
        if (field->type != JT::PORT_FORWARD) {
            (void)reader.read(*field, *this, where);
            continue;
        }
        if (xp.current_item[strlen(xp.current_item) - 1] == '/') {
            reader.note(JOB_ISSUE::Kind::IGNORED, mf.line, "empty <port_forward/>; ignored");
            continue;
        }
        int at = mf.line;
        size_t refused_before = report.issues.size();
        VBOX_PORT_FORWARD pf;
        pf.clear();
        reader.open.push_back("port_forward");
        // A rule with a missing port is kept all the same.
        if (pf.parse(xp, reader) == 0 || !reader.at_end()) reader.open.pop_back();
        bool bad = std::any_of(report.issues.begin() + static_cast<long>(refused_before),
                               report.issues.end(), [](const JOB_ISSUE& i) {
                                   return i.kind == JOB_ISSUE::Kind::REFUSED;
                               });
        if (bad) continue;
        if (pf.nports == 0) {
            port_forwards.push_back(pf);
            continue;
        }
        if (pf.host_port + pf.nports - 1 > MAX_PORT || pf.guest_port + pf.nports - 1 > MAX_PORT) {
            reader.refuse(at, "nports", std::to_string(pf.nports),
                          "goes past port " + std::to_string(MAX_PORT));
            continue;
        }
        for (int i = 0; i < pf.nports; i++) {
            VBOX_PORT_FORWARD p;
            p.host_port = pf.host_port + i;
            p.guest_port = pf.guest_port + i;
            p.is_remote = pf.is_remote;
            p.nports = 0;
            port_forwards.push_back(p);
        }
    }

    // The file ended, or an item did not fit, before "</vbox_job>".
    reader.explain_pending();
    string inside = reader.open.empty() ? "vbox_job" : reader.open.back();
    if (strnlen(xp.current_item, sizeof xp.current_item) >= sizeof xp.current_item - 1) {
        reader.log(msg::JOB_FILE_ITEM_TOO_LONG,
                   where, mf.line, inside.c_str(), static_cast<int>(sizeof xp.current_item) - 1);
        reader.note(JOB_ISSUE::Kind::SYNTAX, mf.line,
                    "an item inside <" + inside + "> is too long");
    } else if (!reader.at_end()) {
        // The scanner takes a NUL byte for the end of the input.
        reader.log(msg::JOB_FILE_NUL_BYTE, where, mf.line, inside.c_str());
        reader.note(JOB_ISSUE::Kind::SYNTAX, mf.line, "a NUL byte inside <" + inside + ">");
    } else {
        reader.log(msg::JOB_FILE_CUT_SHORT, where, mf.line, inside.c_str(), inside.c_str());
        reader.note(JOB_ISSUE::Kind::SYNTAX, mf.line,
                    "the file ends inside <" + inside + ">; expected </" + inside + ">");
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
