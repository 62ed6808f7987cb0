// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "error_numbers.h"

extern char** environ;

namespace {

std::atomic<bool> g_use_pidfd{true};

// Fallback slice where no process descriptor tells us when the child ends.
constexpr double SLICE = 0.025;
constexpr int SLICE_MS = 25;
// How long run_command leaves a child's output in the pipe while it waits for the exit.
constexpr double OUTPUT_GRACE = 0.25;
// Where the passed descriptors begin in the child.
constexpr int FIRST_PASSED_FD = 3;

// Milliseconds until `deadline` (seconds of `clock`, taken as real ones) for poll(),
// rounded up so a wake-up never comes just before it; -1 without a deadline.
int ms_until(double deadline, ORVEX_CLOCK& clock = monotonic_clock()) {
    if (deadline <= 0) return -1;
    double left = deadline - clock.now();
    if (left <= 0) return 0;
    if (left > 86400) left = 86400;
    return static_cast<int>(std::ceil(left * 1000));
}

double deadline_after(double timeout, ORVEX_CLOCK& clock = monotonic_clock()) {
    return timeout > 0 ? clock.now() + timeout : 0;
}

bool passed(double deadline, ORVEX_CLOCK& clock = monotonic_clock()) {
    return deadline > 0 && clock.now() >= deadline;
}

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

// The child's side of `opts`, in the order the file actions run: standard input,
// the output, the passed descriptors, the directory, the rest closed. `passed` are
// copies of opts.pass_fds numbered above every target, so no dup2 overwrites a
// source before it is copied.
int spawn_posix(char* const* argv, char* const* envp, int out_fd, const SpawnOptions& opts,
                const std::vector<UNIQUE_FD>& passed, pid_t& pid) {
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
    const int first_free = FIRST_PASSED_FD + static_cast<int>(passed.size());
    for (size_t i = 0; !rc && i < passed.size(); i++) {
        rc = posix_spawn_file_actions_adddup2(&s.fa_, passed[i].get(), FIRST_PASSED_FD + static_cast<int>(i));
    }
    if (!rc && !opts.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.fa_, opts.cwd.c_str());
    if (!rc && opts.close_other_fds) rc = posix_spawn_file_actions_addclosefrom_np(&s.fa_, first_free);

    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    if (!rc) rc = posix_spawnattr_setsigmask(&s.attr_, &none);
    if (!rc && opts.default_signals) {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        flags |= POSIX_SPAWN_SETSIGDEF;
        rc = posix_spawnattr_setsigdefault(&s.attr_, &all);
    }
    if (!rc && opts.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (!rc && opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        rc = posix_spawnattr_setpgroup(&s.attr_, 0);
    }
    if (!rc) rc = posix_spawnattr_setflags(&s.attr_, flags);
    if (!rc) rc = posix_spawnp(&pid, argv[0], &s.fa_, &s.attr_, argv, envp);
    return rc;
}
}  // namespace

void set_process_descriptors_enabled(bool on) { g_use_pidfd = on; }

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

    std::vector<UNIQUE_FD> passed;
    passed.reserve(opts.pass_fds.size());
    const int above_targets = FIRST_PASSED_FD + static_cast<int>(opts.pass_fds.size());
    for (int fd : opts.pass_fds) {
        passed.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, above_targets));
        if (!passed.back()) return errno;
    }

    pid_t pid = -1;
    int rc = spawn_posix(argv.data(), env, write_end.get(), opts, passed, pid);
    if (rc) return rc;
    pid_ = pid;
    own_group_ = opts.new_process_group || opts.new_session;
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

int run_command(const Command& cmd, double timeout, CommandResult& result, const SpawnOptions& opts,
                ORVEX_CLOCK& clock) {
    result = CommandResult();
    // Counted from before the spawn: the tool may be well on its way (a clock a test
    // moves once the tool says it hangs, say) before this thread runs again.
    const double deadline = deadline_after(timeout, clock);
    ChildProcess child;
    int rc = child.spawn(cmd, opts);
    if (rc) {
        result.spawn_error = rc;
        return ERR_EXEC;
    }
    // Another clock's seconds need not be real ones: look at it every slice.
    const bool real_clock = &clock == &monotonic_clock();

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
        int ms = ms_until(deadline, clock);
        if (!real_clock && deadline > 0) ms = std::min(ms, SLICE_MS);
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
        if (passed(deadline, clock)) {
            child.kill_and_reap();
            result.timed_out = true;
            return ERR_TIMEOUT;
        }
    }
}
