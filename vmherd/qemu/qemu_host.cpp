// SPDX-License-Identifier: Apache-2.0
#include "qemu_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "filesys.h"
#include "util.h"

using std::string;

namespace qemu {

namespace {
bool contains(const string& text, const char* needle) { return text.find(needle) != string::npos; }
}  // namespace

bool parse_accel(const string& text, ACCEL& accel) {
    if (text == "kvm") {
        accel = ACCEL::KVM;
    } else if (text == "tcg") {
        accel = ACCEL::TCG;
    } else {
        return false;
    }
    return true;
}

const char* accel_name(ACCEL accel) { return accel == ACCEL::KVM ? "kvm" : "tcg"; }

bool cpu_flags_have_virtualization(const string& cpuinfo) {
    size_t pos = 0;
    while ((pos = cpuinfo.find("flags", pos)) != string::npos) {
        // The word must begin a line: the "flags" inside a "vmx flags" line does not count.
        bool line_start = pos == 0 || cpuinfo[pos - 1] == '\n';
        size_t end = cpuinfo.find('\n', pos);
        string line = cpuinfo.substr(pos, end == string::npos ? string::npos : end - pos);
        // Steps past the five letters just found, so each search moves on and the loop ends.
        pos += 5;
        size_t colon = line.find(':');
        if (!line_start || colon == string::npos) continue;
        // Spaces at both ends let the first and last flag match as whole words; a longer name such
        // as "svm_lock" does not match " svm ".
        string words = " " + line.substr(colon + 1) + " ";
        for (char& c : words) {
            if (c == '\t') c = ' ';
        }
        if (contains(words, " vmx ") || contains(words, " svm ")) return true;
    }
    return false;
}

ACCEL choose_accel(ACCEL forced, bool kvm_usable, const string& cpuinfo) {
    // A forced KVM is returned even when `kvm_usable` is false; the probes matter for AUTO alone.
    if (forced != ACCEL::AUTO) return forced;
    return kvm_usable && cpu_flags_have_virtualization(cpuinfo) ? ACCEL::KVM : ACCEL::TCG;
}

string find_program(const string& name, const string& dir, const string& search_path) {
    auto usable = [](const string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    // A given `dir` is the only place looked in: a program missing there is not taken from
    // `search_path`.
    if (!dir.empty()) {
        string p = dir + "/" + name;
        return usable(p) ? p : "";
    }
    size_t b = 0;
    for (;;) {
        size_t e = search_path.find(':', b);
        string d = search_path.substr(b, e == string::npos ? string::npos : e - b);
        // An empty entry means the working directory, as in a shell: ":/bin" tries "./name" before
        // "/bin/name".
        if (d.empty()) d = ".";
        string p = d + "/" + name;
        if (usable(p)) return p;
        if (e == string::npos) return "";
        b = e + 1;
    }
}

bool parse_version(const string& output, string& version) {
    static const string key = "version ";
    size_t at = output.find(key);
    if (at == string::npos) return false;
    size_t b = at + key.size(), e = b;
    if (b >= output.size() || !isdigit(static_cast<unsigned char>(output[b]))) return false;
    int dots = 0;
    while (e < output.size() && (isdigit(static_cast<unsigned char>(output[e])) ||
                                 (output[e] == '.' && dots < 2))) {
        if (output[e] == '.') dots++;
        e++;
    }
    // Three parts are required: "8.2" has one dot too few, and "8.2." ends in a dot; both are
    // refused and `version` stays as it was.
    if (dots != 2 || !isdigit(static_cast<unsigned char>(output[e - 1]))) return false;
    version = output.substr(b, e - b);
    return true;
}

// Names are compared exactly. Pausing, saving and restoring keep `online` set beside their own
// flag, while the error states set `crashed` alone.
MACHINE_STATE_FLAGS state_flags(const string& s) {
    MACHINE_STATE_FLAGS f;
    if (s == "running" || s == "debug" || s == "colo") {
        f.online = true;
    } else if (s == "paused" || s == "suspended") {
        f.online = true;
        f.suspended = true;
    } else if (s == "save-vm" || s == "finish-migrate") {
        f.online = true;
        f.saving = true;
    } else if (s == "restore-vm" || s == "inmigrate" || s == "prelaunch") {
        f.online = true;
        f.restoring = true;
    } else if (s == "internal-error" || s == "io-error" || s == "guest-panicked" ||
               s == "watchdog") {
        f.crashed = true;
    } else {
        f.other = true;  // "shutdown", "postmigrate", or none at all
    }
    return f;
}

bool logged_host_out_of_memory(const string& log) {
    return contains(log, "cannot set up guest memory") || contains(log, "Cannot allocate memory");
}

bool logged_accel_in_use(const string& log) {
    return contains(log, "failed to initialize kvm: Device or resource busy");
}

bool logged_accel_unavailable(const string& log) {
    // The busy message also contains "failed to initialize kvm", so it is ruled out first;
    // otherwise one failure would be reported both as in use and as unavailable.
    if (logged_accel_in_use(log)) return false;
    return contains(log, "Could not access KVM kernel module") ||
           contains(log, "failed to initialize kvm") || contains(log, "failed to initialize KVM");
}

bool logged_accel_failed(const string& log) {
    return contains(log, "KVM internal error") || contains(log, "kvm run failed");
}

bool snapshot_blocked_by_share(const string& error) {
    return contains(error, "Migration is disabled when VirtFS export path");
}

bool wait_process_end(int pid, double seconds, ORVEX_CLOCK& clock) {
    if (pid <= 0) return true;
    // A process descriptor becomes readable when its process ends, even before the parent has
    // reaped it, so poll() can wait for that.
    UNIQUE_FD fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() < 0) {
        if (errno == ESRCH) return true;
        // No process descriptors (an old kernel): look every 20 ms instead.
        const double deadline = clock.now() + seconds;
        while (process_exists(pid)) {
            if (clock.now() >= deadline) return false;
            clock.sleep(0.02);
        }
        return true;
    }
    const double deadline = clock.now() + seconds;
    for (;;) {
        // At most 100 ms at a time: the clock may run faster than real time.
        const double left = deadline - clock.now();
        // The added 1 keeps a remainder under a millisecond from rounding to 0 and spinning:
        // 0.0004 s left waits 1 ms, 5 s left waits 100. With no time left, poll() still looks
        // once, so `seconds` of 0 is a plain check.
        int ms = left <= 0 ? 0 : std::min(100, static_cast<int>(left * 1000) + 1);
        pollfd p{fd.get(), POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        // A signal only restarts the wait; after another poll() error the process is looked up
        // directly.
        if (n < 0 && errno != EINTR) return !process_exists(pid);
        if (left <= 0) return false;
    }
}

void create_private(const string& path) {
    // Without O_TRUNC, what an existing file holds is kept. O_NOFOLLOW keeps a link at `path` from
    // being opened.
    UNIQUE_FD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode given to open() applies only to a file it creates; one already there is narrowed
    // here.
    make_private(path);
}

void make_private(const string& path) {
    struct stat st;
    // chmod() follows links and would change the target, so links are left out.
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // Set-id and sticky bits go as well: 0644 becomes 0600 and 0755 becomes 0700, while 0600 needs
    // no call.
    if (st.st_mode & 07077) (void)chmod(path.c_str(), st.st_mode & 0700);
}

// "a,b" becomes "a,,b", which QEMU reads as one value with a comma instead of the start of a new
// option.
string option_value(const string& value) {
    string s;
    for (char c : value) {
        s += c;
        if (c == ',') s += ',';
    }
    return s;
}

// Tries a real IPv4 bind and closes the socket on return, so the port is tested but not reserved.
// Port 0 lets the kernel pick one and says nothing about a given port.
bool port_free(int port, bool any_address) {
    UNIQUE_FD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    // As QEMU and passt bind: a connection of the last run in TIME_WAIT is no owner.
    int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    // Any failed bind counts as not free, also one refused for lack of rights on a low port.
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// Both ends are included; a `first` above `last` gives 0.
int free_local_port(int first, int last) {
    for (int port = first; port <= last; port++) {
        if (port_free(port, false)) return port;
    }
    return 0;
}

bool logged_host_resource_busy(const string& log) {
    // Searches all of the text passed in, so an earlier start's failure would match too: the
    // caller should pass only the current start's part of the log.
    return contains(log, "Address already in use") ||
           contains(log, "Failed to find an available port") ||
           contains(log, "Could not set up host forwarding rule");
}

}  // namespace qemu
