#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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

void real_pause(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

// Polling slice: short enough to notice a deadline or an exited child promptly,
// also when the clock runs fast under test.
constexpr double SLICE = 0.025;

int slice_ms(double deadline) {
    double s = SLICE;
    if (deadline > 0) s = std::min(s, std::max(0.0, deadline - dtime()));
    return static_cast<int>(s * 1000) + (s > 0 ? 1 : 0);
}

pid_t waitpid_eintr(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Reads what the pipe holds now; false at end of file or on a read error.
bool read_available(int fd, std::string& out, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return true;  // nothing yet (EINTR included)
    char buf[4096];
    ssize_t r;
    do {
        r = read(fd, buf, sizeof buf);
    } while (r == -1 && errno == EINTR);
    if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        return true;
    }
    return false;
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

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), own_group_(other.own_group_) {
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.own_group_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (running()) kill_and_reap();
        close_pipe();
        pid_ = other.pid_;
        out_fd_ = other.out_fd_;
        own_group_ = other.own_group_;
        other.pid_ = -1;
        other.out_fd_ = -1;
        other.own_group_ = false;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (running()) kill_and_reap();
    close_pipe();
}

void ChildProcess::close_pipe() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

int ChildProcess::spawn(const Command& cmd, const SpawnOptions& opts) {
    if (running()) return EBUSY;
    close_pipe();

    SpawnSetup s;
    if (!s.ok()) return ENOMEM;

    int pipefd[2] = {-1, -1};
    if (opts.capture_output) {
        if (pipe(pipefd) != 0) return errno;
        // Only the child's stdout/stderr copies may outlive exec; other children
        // spawned meanwhile must not hold our pipe open.
        fcntl(pipefd[0], F_SETFD, FD_CLOEXEC);
        fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    }
    auto close_both = [&] {
        for (int& fd : pipefd)
            if (fd >= 0) close(fd), fd = -1;
    };

    int rc = 0;
    if (opts.stdin_null) rc = posix_spawn_file_actions_addopen(&s.fa_, 0, "/dev/null", O_RDONLY, 0);
    if (!rc && opts.capture_output) {
        rc = posix_spawn_file_actions_adddup2(&s.fa_, pipefd[1], 1);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&s.fa_, pipefd[1], 2);
    } else if (!rc && !opts.output_file.empty()) {
        rc = posix_spawn_file_actions_addopen(&s.fa_, 1, opts.output_file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&s.fa_, 1, 2);
    }
    if (!rc && !opts.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.fa_, opts.cwd.c_str());

    // The child starts with default signal handling and nothing blocked, whatever
    // this process (timer thread, SIGALRM handler) has set up.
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
    if (rc) {
        close_both();
        return rc;
    }

    std::vector<std::string> args = cmd.argv();
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        std::string key = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
        if (!opts.env.count(key)) env_store.emplace_back(*e);
    }
    for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    envp.reserve(env_store.size() + 1);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, argv[0], &s.fa_, &s.attr_, argv.data(), envp.data());
    if (rc) {
        close_both();
        return rc;
    }
    pid_ = pid;
    own_group_ = opts.new_process_group;
    if (opts.capture_output) {
        close(pipefd[1]);
        out_fd_ = pipefd[0];
    }
    return 0;
}

bool ChildProcess::read_output(std::string& out, double deadline) {
    while (out_fd_ >= 0) {
        if (deadline > 0 && dtime() >= deadline) return false;
        if (!read_available(out_fd_, out, deadline > 0 ? slice_ms(deadline) : -1)) close_pipe();
    }
    return true;
}

int ChildProcess::wait(double deadline) {
    if (!running()) return -1;
    int status = 0;
    if (deadline <= 0) {
        if (waitpid_eintr(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return status;
    }
    for (;;) {
        if (poll(status)) return status;
        if (!running()) return -1;
        if (dtime() >= deadline) return -2;
        real_pause(SLICE);
    }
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
    close_pipe();
}

pid_t ChildProcess::release() {
    pid_t p = pid_;
    pid_ = -1;
    own_group_ = false;
    close_pipe();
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
    const double deadline = timeout > 0 ? dtime() + timeout : 0;
    auto time_out = [&] {
        child.kill_and_reap();
        result.timed_out = true;
        return ERR_TIMEOUT;
    };

    int fd = child.output_fd();
    while (fd >= 0) {
        if (deadline > 0 && dtime() >= deadline) return time_out();
        if (!read_available(fd, result.output, slice_ms(deadline))) break;
        int status = -1;
        // Not running without a status: someone else reaped it; it has ended all the same.
        if (child.poll(status) || !child.running()) {
            // Whatever the tool wrote is in the pipe by now; a helper it left behind
            // may hold the pipe open for much longer, so do not wait for end of file.
            for (;;) {
                struct pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0 || !read_available(fd, result.output, 0)) break;
            }
            result.wait_status = status;
            return 0;
        }
    }
    int status = child.wait(deadline);
    if (status == -2) return time_out();
    result.wait_status = status;
    return 0;
}
