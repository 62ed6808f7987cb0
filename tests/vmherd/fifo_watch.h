// SPDX-License-Identifier: Apache-2.0
// A FIFO whose blocked reader is set free: if the code under test still waits in
// an open() after `seconds`, a writer opens and closes the FIFO, so the call
// returns (and the test fails) instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace drivertest {

class FifoWatch {
public:
    FifoWatch(const std::string& path, double seconds) : path_(path) {
        made_ = mkfifo(path.c_str(), 0600) == 0;
        watcher_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lk(mu_);
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            if (cv_.wait_until(lk, until, [this] { return done_; })) return;
            // O_NONBLOCK: opening for writing succeeds only while a reader waits.
            while (!done_) {
                int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    close(fd);
                    released_ = true;
                }
                cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return done_; });
            }
        });
    }
    ~FifoWatch() { (void)finish(); }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

    bool made() const { return made_; }
    // True when nothing had to be released.
    bool finish() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        return !released_;
    }

private:
    std::string path_;
    bool made_ = false;
    bool done_ = false;
    bool released_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread watcher_;
};

}  // namespace drivertest
