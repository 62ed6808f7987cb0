// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the runtime's tests: a scratch slot directory that is the
// current directory, captured standard error, and forked children.
#pragma once

#include "test_files.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using testfiles::slurp;
using testfiles::spit;

// A fresh directory that is the current directory while the object lives.
class SlotDir {
public:
    SlotDir() {
        char tmpl[] = "/tmp/orvex_api_XXXXXX";
        path_ = mkdtemp(tmpl);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~SlotDir() {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::filesystem::path old_;
};

// Standard error goes to a file while the object lives; text() reads it so far.
class StderrCapture {
public:
    StderrCapture() {
        path_ = std::filesystem::temp_directory_path() / ("orvex_stderr_" + std::to_string(getpid()));
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::filesystem::remove(path_);
    }
    std::string text() const {
        fflush(stderr);
        return slurp(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Runs `body` in a forked child and returns its raw wait status. The child
// ends with _exit(0) when the body returns, so only the runtime's own exits
// give other statuses. Fork only while this process has one thread.
inline int run_in_child(const std::function<void()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

inline int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1000 - WTERMSIG(wait_status);
}
