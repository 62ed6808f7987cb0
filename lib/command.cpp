// SPDX-License-Identifier: Apache-2.0
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "error_numbers.h"
#include "util.h"

extern char** environ;

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string text) {
    args_.push_back({std::move(text), false});
    return *this;
}

Command& Command::args(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) args_.push_back({t, false});
    return *this;
}

Command& Command::value(std::string text) {
    args_.push_back({std::move(text), true});
    return *this;
}

Command& Command::trailing_blank(bool on) {
    trailing_blank_ = on;
    return *this;
}

std::vector<std::string> Command::argv() const {
    std::vector<std::string> v;
    v.reserve(args_.size() + 1);
    v.push_back(program_);
    for (const auto& a : args_) v.push_back(a.text);
    return v;
}

std::string Command::rendered_args() const {
    std::string s;
    for (size_t i = 0; i < args_.size(); i++) {
        if (i) s += ' ';
        if (args_[i].quoted) {
            s += '"';
            s += args_[i].text;
            s += '"';
        } else {
            s += args_[i].text;
        }
    }
    if (trailing_blank_) s += ' ';
    return s;
}

std::string Command::rendered() const {
    std::string s = program_;
    if (!args_.empty() || trailing_blank_) s += ' ';
    // rendered_args() adds the trailing blank itself; avoid doubling it for an empty list.
    if (args_.empty()) return s;
    return s + rendered_args();
}

namespace {

std::atomic<bool> g_use_pidfd{true};
std::atomic<bool> g_spawn_by_clone{true};

// Fallback slice where no process descriptor tells us when the child ends.
constexpr double SLICE = 0.025;
constexpr int SLICE_MS = 25;
// How long run_command leaves a child's output in the pipe while it waits for the exit.
constexpr double OUTPUT_GRACE = 0.25;

// Milliseconds until `deadline` (monotonic seconds) for poll(), rounded up so a
// wake-up never comes just before it; -1 without a deadline.
int ms_until(double deadline) {
    if (deadline <= 0) return -1;
    double left = deadline - monotonic_time();
    if (left <= 0) return 0;
    if (left > 86400) left = 86400;
    return static_cast<int>(std::ceil(left * 1000));
}

double deadline_after(double timeout) { return timeout > 0 ? monotonic_time() + timeout : 0; }

bool passed(double deadline) { return deadline > 0 && monotonic_time() >= deadline; }

pid_t waitpid_eintr(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r == -1 && errno == EINTR);
    return r;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    if (!g_use_pidfd.load(std::memory_order_relaxed)) return -1;
    // Close-on-exec by itself. ENOSYS on kernels before 5.3: the caller falls back.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

enum class Drain { more, end_of_file };

// Reads what the (non-blocking) pipe holds now.
Drain drain(int fd, std::string& out) {
    constexpr size_t CHUNK = 16384;
    for (;;) {
        size_t used = out.size();
        out.resize(used + CHUNK);
        ssize_t r = read(fd, out.data() + used, CHUNK);
        out.resize(used + (r > 0 ? static_cast<size_t>(r) : 0));
        if (r > 0) continue;
        if (r == -1 && errno == EINTR) continue;
        if (r == -1 && errno == EAGAIN) return Drain::more;
        return Drain::end_of_file;  // end of file, or an error that will not mend
    }
}

// Waits up to `ms` for any of `fds` (EINTR counts as nothing yet); false on a poll error.
bool wait_any(struct pollfd* fds, nfds_t n, int ms) {
    int r = ::poll(fds, n, ms);
    if (r >= 0) return true;
    for (nfds_t i = 0; i < n; i++) fds[i].revents = 0;
    return errno == EINTR;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawn_file_actions_init(&fa_) == 0;
        if (ok_ && posix_spawnattr_init(&attr_) != 0) {
            posix_spawn_file_actions_destroy(&fa_);
            ok_ = false;
        }
    }
    ~SpawnSetup() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
            posix_spawn_file_actions_destroy(&fa_);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t fa_;
    posix_spawnattr_t attr_;

private:
    bool ok_ = false;
};

// Instrumented code must not run in a child that shares our memory: the sanitizers'
// own bookkeeping would be changed under the parent's feet.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEX_SPAWN_BY_CLONE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEX_SPAWN_BY_CLONE 0
#endif
#endif
#ifndef ORVEX_SPAWN_BY_CLONE
#define ORVEX_SPAWN_BY_CLONE 1
#endif

// The kernel's signal set is 64 bits; an all-zero kernel sigaction is SIG_DFL with
// no flags and an empty mask, whatever the layout of the architecture.
constexpr size_t kSigsetBytes = 8;
const uint64_t kAllZero[8] = {};

// What the child does between clone and exec, all prepared by the parent: the
// child only makes system calls on these values.
struct ChildSetup {
    char* const* argv;
    char* const* envp;
    const char* const* paths;  // where to look for the program, in order; null-terminated
    int out_fd;                // pipe for stdout and stderr, or -1
    const char* output_file;   // or append both streams here, or nullptr
    const char* cwd;           // or nullptr
    bool stdin_null;
    bool new_group;
    bool close_fds;
    volatile int err;          // why the child gave up before exec; 0 when it did not
};

[[noreturn]] void child_gives_up(ChildSetup* s, int err) {
    s->err = err ? err : ECHILD;
    _exit(127);
}

// dup2 onto itself keeps close-on-exec; the descriptor must survive the exec.
int put_on(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0);
    return dup2(fd, target) < 0 ? -1 : 0;
}

// Runs in the child on its own stack while the parent's thread waits (CLONE_VFORK).
// The order of the steps is posix_spawn's: signals, group, descriptors, directory.
int child_main(void* arg) {
    auto* s = static_cast<ChildSetup*>(arg);
    // Every signal is blocked (by the parent) until the dispositions are the defaults,
    // so no handler of ours ever runs here. The raw calls reach libc's own signals too.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, kAllZero, nullptr, kSigsetBytes);
    }
    if (s->new_group && setpgid(0, 0) != 0) child_gives_up(s, errno);
    if (s->stdin_null) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) child_gives_up(s, errno);
        if (fd != 0) {
            if (dup2(fd, 0) < 0) child_gives_up(s, errno);
            close(fd);
        }
    }
    if (s->out_fd >= 0) {
        if (put_on(s->out_fd, 1) != 0 || put_on(s->out_fd, 2) != 0) child_gives_up(s, errno);
    } else if (s->output_file) {
        int fd = open(s->output_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) child_gives_up(s, errno);
        if (put_on(fd, 1) != 0 || put_on(1, 2) != 0) child_gives_up(s, errno);
    }
    if (s->close_fds && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel without close_range: mark what the limit allows.
        struct rlimit lim;
        rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? lim.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top; fd++) (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (s->cwd && chdir(s->cwd) != 0) child_gives_up(s, errno);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, kAllZero, nullptr, kSigsetBytes);
    // The search of execvp: a missing or unreachable candidate moves on to the next; a
    // candidate that may not be run is the answer unless a later one runs.
    int err = ENOENT;
    bool denied = false;
    for (const char* const* p = s->paths; *p; p++) {
        execve(*p, s->argv, s->envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
        } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                   err != ETIMEDOUT) {
            child_gives_up(s, err);
        }
    }
    child_gives_up(s, denied ? EACCES : err);
}

// The places PATH names for `program` (itself when it holds a slash).
std::vector<std::string> exec_candidates(const std::string& program) {
    std::vector<std::string> v;
    if (program.find('/') != std::string::npos) {
        v.push_back(program);
        return v;
    }
    if (program.empty()) return v;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        v.push_back(dir.empty() ? program : dir + "/" + program);  // an empty entry: the current directory
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return v;
}

// One child stack for every spawn, and the places to look for the last program
// (the same one, once a second); the mutex keeps two threads from sharing them.
std::mutex g_child_stack_mutex;
alignas(64) char g_child_stack[65536];
struct Candidates {
    std::string program, path_env;
    bool have_path_env = false;
    std::vector<std::string> paths;
    std::vector<const char*> list;  // null-terminated
};
const char* const* candidates_for(const std::string& program) {
    static Candidates& c = *new Candidates;  // never destroyed: children may start during exit
    const char* path_env = getenv("PATH");
    if (c.list.empty() || c.program != program || c.have_path_env != (path_env != nullptr) ||
        (path_env && c.path_env != path_env)) {
        c.program = program;
        c.have_path_env = path_env != nullptr;
        c.path_env = path_env ? path_env : "";
        c.paths = exec_candidates(program);
        c.list.clear();
        for (const auto& p : c.paths) c.list.push_back(p.c_str());
        c.list.push_back(nullptr);
    }
    return c.list.data();
}

// clone(CLONE_VM | CLONE_VFORK) on that stack: what posix_spawnp does, without the
// mapping of a fresh stack and the checks of each file action. Returns 0 or an errno.
int spawn_by_clone(ChildSetup& setup, const std::string& program, pid_t& pid) {
    std::lock_guard<std::mutex> g(g_child_stack_mutex);
    setup.paths = candidates_for(program);
    // Every signal, libc's own included: none may reach a handler while the child
    // runs in our memory.
    const uint64_t all = ~0ull;
    uint64_t old = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, kSigsetBytes);
    setup.err = 0;
    pid_t p = clone(child_main, g_child_stack + sizeof g_child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    &setup);
    int clone_err = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kSigsetBytes);
    if (p < 0) return clone_err;
    if (setup.err) {
        waitpid_eintr(p, nullptr, 0);
        return setup.err;
    }
    pid = p;
    return 0;
}

// The same with posix_spawnp, for the sanitizer builds.
int spawn_posix(char* const* argv, char* const* envp, int out_fd, const SpawnOptions& opts, pid_t& pid) {
    SpawnSetup s;
    if (!s.ok()) return ENOMEM;
    int rc = 0;
    if (opts.stdin_null) rc = posix_spawn_file_actions_addopen(&s.fa_, 0, "/dev/null", O_RDONLY, 0);
    if (!rc && opts.capture_output) {
        rc = posix_spawn_file_actions_adddup2(&s.fa_, out_fd, 1);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&s.fa_, out_fd, 2);
    } else if (!rc && !opts.output_file.empty()) {
        rc = posix_spawn_file_actions_addopen(&s.fa_, 1, opts.output_file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&s.fa_, 1, 2);
    }
    if (!rc && !opts.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.fa_, opts.cwd.c_str());
    if (!rc && opts.close_other_fds) rc = posix_spawn_file_actions_addclosefrom_np(&s.fa_, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (!rc) rc = posix_spawnattr_setsigmask(&s.attr_, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&s.attr_, &all);
    if (!rc && opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        rc = posix_spawnattr_setpgroup(&s.attr_, 0);
    }
    if (!rc) rc = posix_spawnattr_setflags(&s.attr_, flags);
    if (!rc) rc = posix_spawnp(&pid, argv[0], &s.fa_, &s.attr_, argv, envp);
    return rc;
}

}  // namespace

void set_process_descriptors_enabled(bool on) { g_use_pidfd = on; }

void set_spawn_method(SpawnMethod m) { g_spawn_by_clone = m == SpawnMethod::clone_vfork; }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_) {
    other.pid_ = -1;
    other.own_group_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (running()) kill_and_reap();
        pid_ = other.pid_;
        out_ = std::move(other.out_);
        pidfd_ = std::move(other.pidfd_);
        own_group_ = other.own_group_;
        other.pid_ = -1;
        other.own_group_ = false;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (running()) kill_and_reap();
}

void ChildProcess::close_output() { out_.reset(); }

int ChildProcess::spawn(const Command& cmd, const SpawnOptions& opts) {
    if (running()) return EBUSY;
    out_.reset();
    pidfd_.reset();

    // Only the child's stdout/stderr copies may outlive exec; other children
    // spawned meanwhile must not hold our pipe open.
    UNIQUE_FD read_end, write_end;
    if (opts.capture_output) {
        if (int e = make_cloexec_pipe(read_end, write_end)) return e;
    }

    std::vector<std::string> args = cmd.argv();
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Our own environment as it is, unless something is added or overridden.
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    if (!opts.env.empty()) {
        for (char** e = environ; e && *e; e++) {
            const char* eq = strchr(*e, '=');
            std::string key = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
            if (!opts.env.count(key)) env_store.emplace_back(*e);
        }
        for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
        envp.reserve(env_store.size() + 1);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char* const* env = opts.env.empty() ? environ : envp.data();

    // Either way the child starts with default signal handling and nothing blocked,
    // whatever this process (timer thread, SIGALRM handler) has set up.
    pid_t pid = -1;
    int rc;
    if (ORVEX_SPAWN_BY_CLONE && g_spawn_by_clone.load(std::memory_order_relaxed)) {
        ChildSetup setup{};
        setup.argv = argv.data();
        setup.envp = env;
        setup.out_fd = opts.capture_output ? write_end.get() : -1;
        setup.output_file = !opts.capture_output && !opts.output_file.empty() ? opts.output_file.c_str() : nullptr;
        setup.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
        setup.stdin_null = opts.stdin_null;
        setup.new_group = opts.new_process_group;
        setup.close_fds = opts.close_other_fds;
        rc = spawn_by_clone(setup, args[0], pid);
    } else {
        rc = spawn_posix(argv.data(), env, write_end.get(), opts, pid);
    }
    if (rc) return rc;
    pid_ = pid;
    own_group_ = opts.new_process_group;
    // The child is ours and unreaped, so its id cannot name another process yet.
    pidfd_.reset(open_pidfd(pid));
    if (opts.capture_output) {
        // Only our end: the child's copy decides when the pipe reaches its end.
        fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
        out_ = std::move(read_end);
    }
    return 0;
}

bool ChildProcess::read_output(std::string& out, double timeout) {
    const double deadline = deadline_after(timeout);
    while (out_) {
        if (drain(out_.get(), out) == Drain::end_of_file) {
            out_.reset();
            break;
        }
        if (passed(deadline)) return false;
        struct pollfd p = {out_.get(), POLLIN, 0};
        if (!wait_any(&p, 1, ms_until(deadline))) return false;
    }
    return true;
}

WaitResult ChildProcess::wait(double timeout) {
    WaitResult w;
    if (!running()) return w;
    const double deadline = deadline_after(timeout);
    if (deadline > 0) {
        for (int status = 0;;) {
            if (poll(status)) return {WaitOutcome::exited, status};
            if (!running()) return w;
            if (passed(deadline)) return {WaitOutcome::timed_out, -1};
            if (pidfd_) {
                struct pollfd p = {pidfd_.get(), POLLIN, 0};
                if (!wait_any(&p, 1, ms_until(deadline))) pidfd_.reset();
            } else {
                struct pollfd none = {-1, 0, 0};  // ignored: a pause of one slice
                (void)wait_any(&none, 1, std::min(ms_until(deadline), SLICE_MS));
            }
        }
    }
    int status = 0;
    if (waitpid_eintr(pid_, &status, 0) != pid_) {
        pid_ = -1;
        return w;
    }
    pid_ = -1;
    return {WaitOutcome::exited, status};
}

bool ChildProcess::poll(int& status) {
    if (!running()) return false;
    int st = 0;
    pid_t r = waitpid_eintr(pid_, &st, WNOHANG);
    if (r == pid_) {
        status = st;
        pid_ = -1;
        return true;
    }
    if (r == -1) pid_ = -1;  // not our child any more (reaped elsewhere)
    return false;
}

void ChildProcess::kill_and_reap() {
    if (running()) {
        // The zombie keeps its id and group until reaped, so neither can be reused here.
        kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int status;
        waitpid_eintr(pid_, &status, 0);
        pid_ = -1;
    }
    out_.reset();
}

pid_t ChildProcess::release() {
    pid_t p = pid_;
    pid_ = -1;
    own_group_ = false;
    out_.reset();
    pidfd_.reset();
    return p;
}

int run_command(const Command& cmd, double timeout, CommandResult& result, const SpawnOptions& opts) {
    result = CommandResult();
    ChildProcess child;
    int rc = child.spawn(cmd, opts);
    if (rc) {
        result.spawn_error = rc;
        return ERR_EXEC;
    }
    const double deadline = deadline_after(timeout);

    // One poll on both the output and the child's end. For a short grace the child's
    // end alone is watched: what a quick tool writes waits in the pipe, so the tool
    // wakes us once, at its exit; a tool that writes more than the pipe holds is only
    // held up until the grace is over. Without a process descriptor, the child's end
    // is looked for every SLICE.
    const double grace_end = monotonic_time() + OUTPUT_GRACE;
    for (;;) {
        struct pollfd fds[2];
        nfds_t n = 0;
        const int out = child.output_fd(), proc = child.process_fd();
        const bool in_grace = proc >= 0 && monotonic_time() < grace_end;
        if (out >= 0 && !in_grace) fds[n++] = {out, POLLIN, 0};
        if (proc >= 0) fds[n++] = {proc, POLLIN, 0};
        int ms = ms_until(deadline);
        if (in_grace) {
            int grace_ms = ms_until(grace_end);
            ms = ms < 0 ? grace_ms : std::min(ms, grace_ms);
        }
        if (proc < 0) ms = ms < 0 ? SLICE_MS : std::min(ms, SLICE_MS);
        if (n == 0) fds[n++] = {-1, 0, 0};  // nothing left to watch: a plain pause
        if (!wait_any(fds, n, ms)) {
            // poll itself failed (out of memory): look again a slice later, do not spin.
            struct timespec slice = {0, static_cast<long>(SLICE * 1e9)};
            nanosleep(&slice, nullptr);
        }
        if (out >= 0 && drain(out, result.output) == Drain::end_of_file) child.close_output();
        int status = -1;
        // Not running without a status: someone else reaped it; it has ended all the same.
        if (child.poll(status) || !child.running()) {
            // Whatever the tool wrote is in the pipe by now; a helper it left behind
            // may hold the pipe open for much longer, so do not wait for end of file.
            if (child.output_fd() >= 0) (void)drain(child.output_fd(), result.output);
            result.wait_status = status;
            return 0;
        }
        if (passed(deadline)) {
            child.kill_and_reap();
            result.timed_out = true;
            return ERR_TIMEOUT;
        }
    }
}
