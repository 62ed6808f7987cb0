// SPDX-License-Identifier: Apache-2.0
#include "guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "filesys.h"
#include "messages.h"
#include "process.h"
#include "slot_file_names.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace {

// The read end of the link, as the guard finds it: the first passed descriptor.
constexpr int LINK_FD = 3;
// Without a sign from the slot, the guard looks again this often (real time).
constexpr int RECHECK_MS = 10000;

// A controller made for the guard reads nothing of the client: no runtime runs here.
class GUARD_RUNTIME : public VMHERD_RUNTIME {
public:
    ORVEX_STATUS flags;
    ORVEX_STATUS& status() override { return flags; }
    bool is_standalone() override { return true; }
    int parse_init_data_file() override { return 0; }
    void get_init_data(APP_INIT_DATA& aid) override { aid.clear(); }
    int report_app_status(double, double, double) override { return 0; }
    int report_app_status_aux(double, double, double, int, double, double) override {
        return 0;
    }
    bool time_to_checkpoint() override { return false; }
    int checkpoint_completed() override { return 0; }
    int send_trickle_up(const char*, const char*) override { return 0; }
    int upload_file(string&) override { return 0; }
    int upload_status(string&) override { return 0; }
    void web_graphics_url(const char*) override {}
    void remote_desktop_addr(const char*) override {}
    int write_graphics_status(double, double, double) override { return 0; }
};

int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Blocks until vmherd is gone; true when it said it ends on its own.
bool wait_for_owner(pid_t owner, int link) {
    UNIQUE_FD pidfd(pidfd_of(owner));
    for (;;) {
        struct pollfd p[2] = {{link, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = poll(p, pidfd.get() >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A byte on the link is an own exit; end of file without one, or the pid's
        // end, is a kill.
        if (p[0].revents) {
            char c;
            ssize_t r;
            do {
                r = read(link, &c, 1);
            } while (r < 0 && errno == EINTR);
            return r == 1;
        }
        if (p[1].revents) {
            int flags = fcntl(link, F_GETFL);
            if (flags >= 0) (void)fcntl(link, F_SETFL, flags | O_NONBLOCK);
            char c;
            return read(link, &c, 1) == 1;
        }
    }
}

// Makes each missing directory of `dir` (absolute), private to the user.
void make_private_dirs(const string& dir) {
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        (void)mkdir(dir.substr(0, at).c_str(), 0700);
        if (at == string::npos) break;
    }
}

void log_to(const string& hypervisor_home) {
    string path = guard_log_path(hypervisor_home, getenv("XDG_STATE_HOME"), getenv("HOME"));
    if (path.empty()) {
        // No usable $HOME: the account's own home.
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) {
            path = guard_log_path("", nullptr, pw.pw_dir);
        }
    }
    if (path.empty()) return;  // nowhere of the user's: stderr stays /dev/null
    make_private_dirs(path.substr(0, path.rfind('/')));
    UNIQUE_FD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) (void)dup2(fd.get(), 2);
}

}  // namespace

string guard_log_path(const string& hypervisor_home, const char* xdg_state_home,
                      const char* user_home) {
    // An absolute directory other than "/" (no one's to write into: the home of a
    // daemon's account, say), without its trailing slashes.
    auto usable = [](const char* p, string& dir) {
        if (!p || p[0] != '/') return false;
        dir = p;
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        return !dir.empty();
    };
    string dir;
    if (usable(hypervisor_home.c_str(), dir)) return dir + "/" + GUARD_LOG_FILE;
    if (usable(xdg_state_home, dir)) return dir + "/vmherd/" + GUARD_LOG_FILE;
    if (usable(user_home, dir)) return dir + "/.local/state/vmherd/" + GUARD_LOG_FILE;
    return "";
}

int GUARD_LINK::start(const string& program, MACHINE& vm) {
    if (pid_ > 0) return EBUSY;
    UNIQUE_FD read_end, write_end;
    if (int e = make_cloexec_pipe(read_end, write_end)) return e;

    Command c(program);
    c.arg(GUARD_ARGUMENT).arg(std::to_string(getpid()));
    for (const string& w : vm.guard_identity()) c.arg(w);
    SpawnOptions o;
    o.new_process_group = false;
    o.new_session = true;
    o.capture_output = false;
    o.output_file = "/dev/null";
    // Nothing of ours but the link: not the client's pipes, not the slot lock.
    o.pass_fds = {read_end.get()};
    o.close_other_fds = true;
    ChildProcess guard;
    if (int e = guard.spawn(c, o)) return e;
    // It outlives us by design; a kill of ours must not take it along.
    pid_ = guard.release();
    link_ = std::move(write_end);
    return 0;
}

void GUARD_LINK::own_exit() {
    if (!link_) return;
    ssize_t r;
    do {
        r = write(link_.get(), "x", 1);
    } while (r < 0 && errno == EINTR);
    link_.reset();
}

bool GUARD_SLOT::capture(const string& path) {
    dir = path;
    struct stat s;
    if (stat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return false;
    dev = s.st_dev;
    ino = s.st_ino;
    return true;
}

GUARD_VERDICT guard_check(GUARD_SLOT& slot, bool machine_files_present) {
    struct stat s;
    if (stat(slot.dir.c_str(), &s) != 0 || s.st_dev != slot.dev || s.st_ino != slot.ino) {
        return GUARD_VERDICT::SLOT_GONE;
    }
    // A lock is only looked at (F_GETLK), never taken: a new vmherd must get it.
    string lock = slot.dir + "/" + LOCKFILE;
    UNIQUE_FD fd(open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() >= 0) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
            return GUARD_VERDICT::NEW_OWNER;
        }
    }
    if (machine_files_present) {
        slot.machine_seen = true;
        return GUARD_VERDICT::WAIT;
    }
    if (!slot.machine_seen && fd.get() >= 0) return GUARD_VERDICT::WAIT;
    return GUARD_VERDICT::SLOT_GONE;
}

int guard_main(int argc, char** argv, const CONTROLLER_FACTORY& make_controller) {
    if (argc < 3) return 2;
    orvex_clock_from_env();
    pid_t owner = static_cast<pid_t>(atoi(argv[2]));
    GUARD_RUNTIME rt;
    std::unique_ptr<MACHINE> vm = make_controller(rt);
    if (!vm || owner <= 0 || !vm->adopt_guard_identity(std::vector<string>(argv + 3, argv + argc))) {
        return 2;
    }
    GUARD_SLOT slot;
    string slot_dir;
    (void)vm->get_slot_directory(slot_dir);
    const bool seen = slot.capture(slot_dir);
    slot.machine_seen = seen && vm->is_vm_machine_configuration_available();
    // Out of the slot, so nothing here depends on it; tool traces go beside the log.
    const string home = vm->guard_home();
    if (home.empty() || chdir(home.c_str()) != 0) (void)chdir("/");

    UNIQUE_FD link(LINK_FD);
    if (wait_for_owner(owner, link.get())) return 0;
    link.reset();

    // From here on, a sign from the slot (deleted, emptied, a new vmherd's files)
    // wakes the guard early; without one it looks every RECHECK_MS.
    UNIQUE_FD events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.get() >= 0 && seen) {
        (void)inotify_add_watch(events.get(), slot.dir.c_str(),
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_CREATE |
                                    IN_MOVED_FROM | IN_ONLYDIR);
    }
    for (;;) {
        GUARD_VERDICT v = seen ? guard_check(slot, vm->is_vm_machine_configuration_available())
                               : GUARD_VERDICT::SLOT_GONE;
        if (v == GUARD_VERDICT::NEW_OWNER) return 0;
        if (v == GUARD_VERDICT::SLOT_GONE) break;
        struct pollfd p = {events.get(), POLLIN, 0};
        if (poll(&p, events.get() >= 0 ? 1 : 0, RECHECK_MS) > 0) {
            char buf[4096];
            while (read(events.get(), buf, sizeof buf) > 0) {
            }
        }
    }

    log_to(home);
    vboxlog_msg(msg::GUARD_DRIVER_GONE,
                static_cast<int>(owner), slot.dir.c_str(), vm->vm_master_name.c_str());
    int rc = vm->remove_orphaned_machine();
    if (rc) {
        vboxlog_msg(msg::GUARD_NOT_POWERED_OFF, vm->vm_master_name.c_str(), rc);
    } else {
        vboxlog_msg(msg::GUARD_REMOVED, vm->vm_master_name.c_str());
    }
    return 0;
}
