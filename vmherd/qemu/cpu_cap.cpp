// SPDX-License-Identifier: Apache-2.0
#include "cpu_cap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "error_numbers.h"
#include "filesys.h"
#include "messages.h"
#include "util.h"
#include "vboxlogging.h"

using std::string;

namespace qemu {

namespace {

constexpr int PERIOD_US = 100000;

// fputs only fills a buffer, so a value the kernel refuses may not show until fclose; release
// hands the file over so that this result can be checked and the file is closed once.
bool write_text(const string& path, const string& text) {
    FILE_PTR f(fopen(path.c_str(), "w"));
    if (!f) return false;
    if (fputs(text.c_str(), f.get()) < 0) return false;
    return fclose(f.release()) == 0;
}

// Padding both ends lets the first and last words match too, while "cpu" is not found inside
// "cpuset".
bool has_word(const string& text, const char* word) {
    string padded = " " + text + " ";
    for (char& c : padded) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return padded.find(string(" ") + word + " ") != string::npos;
}

// cgroup files report no size; read them as streams.
string slurp(const string& path) {
    std::ifstream f(path, std::ios::binary);
    return string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Made by this process with its own rights, or left by an earlier one of the same
// task and user: never a group of someone else's.
bool own_group(const string& g) {
    if (mkdir(g.c_str(), 0755) == 0) return true;
    struct stat st;
    return errno == EEXIST && lstat(g.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid();
}

}  // namespace

CPU_CAP::CPU_CAP(string cgroup_root) : root_(std::move(cgroup_root)) {}

CPU_CAP::~CPU_CAP() { stop_thread(); }

CPU_CAP_METHOD CPU_CAP::choose(const string& name) {
    if (has_word(slurp(root_ + "/cgroup.controllers"), "cpu") &&
        has_word(slurp(root_ + "/cgroup.subtree_control"), "cpu")) {
        string g = root_ + "/" + name;
        if (own_group(g) && orvex_file_exists((g + "/cpu.max").c_str())) {
            group_ = g;
            vboxlog_msg(msg::CPU_THROTTLE_CGROUP_V2, g.c_str());
            return CPU_CAP_METHOD::CGROUP_V2;
        }
        (void)rmdir(g.c_str());
    }
    if (orvex_file_exists((root_ + "/cpu/cpu.cfs_quota_us").c_str())) {
        string g = root_ + "/cpu/" + name;
        if (own_group(g) && orvex_file_exists((g + "/cpu.cfs_quota_us").c_str())) {
            group_ = g;
            vboxlog_msg(msg::CPU_THROTTLE_CGROUP_V1, g.c_str());
            return CPU_CAP_METHOD::CGROUP_V1;
        }
        (void)rmdir(g.c_str());
    }
    vboxlog_msg(
        msg::CPU_THROTTLE_DUTY_CYCLE);
    return CPU_CAP_METHOD::DUTY_CYCLE;
}

int CPU_CAP::write_limit(int percent, int vcpus) {
    // For 50 percent of 4 vcpus: 100000 * 50 / 100 * 4 = 200000, two full processors' time in each
    // period.
    long quota = static_cast<long>(PERIOD_US) * percent / 100 * (vcpus > 0 ? vcpus : 1);
    bool ok;
    if (method_ == CPU_CAP_METHOD::CGROUP_V2) {
        ok = write_text(group_ + "/cpu.max", (percent >= 100 ? string("max") : std::to_string(quota)) +
                                                 " " + std::to_string(PERIOD_US));
    } else {
        ok = write_text(group_ + "/cpu.cfs_period_us", std::to_string(PERIOD_US)) &&
             write_text(group_ + "/cpu.cfs_quota_us",
                        percent >= 100 ? string("-1") : std::to_string(quota));
    }
    return ok ? 0 : ERR_FWRITE;
}

int CPU_CAP::apply(int pid, int percent, int vcpus, const string& group_name) {
    if (pid <= 0) return ERR_NOT_FOUND;
    if (percent < 1) percent = 1;
    if (percent > 100) percent = 100;
    if (method_ == CPU_CAP_METHOD::NONE) {
        if (percent >= 100) return 0;  // nothing to cap yet: choose when there is
        method_ = choose(group_name);
    }
    if (method_ == CPU_CAP_METHOD::DUTY_CYCLE) {
        std::lock_guard<std::mutex> lock(mu_);
        pid_ = pid;
        percent_ = percent;
        if (!thread_.joinable()) {
            quit_ = false;
            thread_ = std::thread([this] { cycle(); });
        }
        cv_.notify_all();
        return 0;
    }
    int rc = write_limit(percent, vcpus);
    if (rc == 0 && !write_text(group_ + "/cgroup.procs", std::to_string(pid))) rc = ERR_FWRITE;
    if (rc) vboxlog_msg(msg::ERR_CANNOT_SET_CPU_LIMIT, group_.c_str());
    return rc;
}

void CPU_CAP::hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = on;
    cv_.notify_all();
}

// Runs the process for `percent` of each period and stops it for the rest; it is
// always left running when the cycle ends, is held, or the cap is lifted.
void CPU_CAP::cycle() {
    using std::chrono::microseconds;
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
        // With nothing to throttle the thread sleeps without a timeout until apply, hold or
        // stop_thread notifies it; the loop then tests everything again.
        if (held_ || percent_ >= 100 || pid_ <= 0) {
            cv_.wait(lock);
            continue;
        }
        // The waits release mu_, so apply may change pid_ meanwhile; the copy makes SIGCONT reach
        // the same process that was stopped.
        int pid = pid_;
        // At 30 percent, stop_us is 100000 - 30000 = 70000, which leaves a run of 30000.
        long stop_us = PERIOD_US - static_cast<long>(PERIOD_US) * percent_ / 100;
        cv_.wait_for(lock, microseconds(PERIOD_US - stop_us));
        if (quit_ || held_ || percent_ >= 100) continue;
        (void)kill(pid, SIGSTOP);
        // A notification cuts the stop short, and SIGCONT follows before quit_ or held_ is looked
        // at again, so no exit from the loop leaves the process stopped.
        cv_.wait_for(lock, microseconds(stop_us));
        (void)kill(pid, SIGCONT);
    }
}

void CPU_CAP::stop_thread() {
    {
        // The lock must be gone before join: cycle needs mu_ to wake and see quit_.
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ > 0) (void)kill(pid_, SIGCONT);
    pid_ = 0;
}

void CPU_CAP::remove(const string& group_name) {
    stop_thread();
    // Found by its name when this process did not make it (the guard's case).
    if (group_.empty() && !group_name.empty()) {
        for (const string& g : {root_ + "/" + group_name, root_ + "/cpu/" + group_name}) {
            struct stat st;
            if (lstat(g.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) group_ = g;
        }
    }
    if (group_.empty()) return;
    // Whatever still runs in the group goes back to the parent first.
    string procs = slurp(group_ + "/cgroup.procs");
    string parent = group_.substr(0, group_.rfind('/'));
    size_t b = 0;
    while (b < procs.size()) {
        size_t e = procs.find('\n', b);
        string pid = procs.substr(b, e == string::npos ? string::npos : e - b);
        if (!pid.empty()) (void)write_text(parent + "/cgroup.procs", pid);
        if (e == string::npos) break;
        b = e + 1;
    }
    // A real cgroup folder holds only the controller's files, which rmdir takes along;
    // a plain folder standing in for one needs them removed first.
    if (rmdir(group_.c_str()) != 0) {
        DirScanner scan(group_);
        string name;
        while (scan.scan(name)) (void)unlink((group_ + "/" + name).c_str());
        (void)rmdir(group_.c_str());
    }
    group_.clear();
    method_ = CPU_CAP_METHOD::NONE;
}

}  // namespace qemu
