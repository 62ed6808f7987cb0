// SPDX-License-Identifier: Apache-2.0
// Whole-file, line, scratch-directory and process helpers shared by every test binary.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testfiles {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

// A fresh directory /tmp/PREFIX_XXXXXX, removed with all it holds; path() is
// empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TempDir that is the working directory from enter() until leave() (or the end
// of the object), so a test's relative paths land in it.
class WorkDir : public TempDir {
public:
    using TempDir::TempDir;
    ~WorkDir() { (void)leave(); }

    // False when the directory is missing or the current one cannot be read.
    [[nodiscard]] bool enter() {
        char buf[4096];
        if (path().empty() || !getcwd(buf, sizeof buf)) return false;
        old_ = buf;
        return chdir(path().c_str()) == 0;
    }
    // Back to where enter() came from; false when that fails.
    [[nodiscard]] bool leave() {
        if (old_.empty()) return true;
        std::string to;
        to.swap(old_);
        return chdir(to.c_str()) == 0;
    }

private:
    std::string old_;
};

// The state letter of a process from /proc ('R', 'S', 'Z', ...), 0 when it is gone.
inline char proc_state(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos || p + 2 >= s.size()) return 0;
    return s[p + 2];
}

inline bool alive(pid_t pid) {
    char st = proc_state(pid);
    return st != 0 && st != 'Z' && st != 'X';
}

// How many times slower than a normal build this build's programs run: the build
// sets it (sanitizers), E2E_SLOWDOWN overrides it. Every wait's ceiling grows by it.
inline double slowdown() {
    if (const char* env = getenv("E2E_SLOWDOWN")) {
        double d = atof(env);
        if (d >= 1) return d;
    }
#ifdef VMHERD_TEST_SLOWDOWN
    return VMHERD_TEST_SLOWDOWN;
#else
    return 1;
#endif
}

// Waits in real time until `pred` holds. `seconds` (times the slowdown) is only a
// guard against a hang: false once it has passed without the event.
template <class F>
bool eventually(F pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * slowdown());
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace testfiles
