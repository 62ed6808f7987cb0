// SPDX-License-Identifier: Apache-2.0
// For targets whose parser reads a file of the current directory: one scratch slot
// for the whole run, in which each input is written and parsed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace fuzzslot {

inline std::string& dir() {
    static std::string d;
    return d;
}

inline std::vector<std::string>& files() {
    static std::vector<std::string> f;
    return f;
}

// Makes /tmp/fuzz_NAME_XXXXXX; at exit it goes, with the files named here.
inline void make(const std::string& name, std::initializer_list<const char*> leftovers) {
    std::string tmpl = "/tmp/fuzz_" + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir() = tmpl;
    files().assign(leftovers.begin(), leftovers.end());
    atexit([] {
        for (const std::string& f : files()) unlink((dir() + "/" + f).c_str());
        rmdir(dir().c_str());
    });
}

// Writes the input to `file` in the slot and runs `body` there. The fuzzer's own
// paths are relative to the start directory, so only each run moves.
template <class F>
void run_in(const char* file, const uint8_t* data, size_t size, F body) {
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(dir().c_str()) != 0) abort();
    FILE* f = fopen(file, "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    body();
    if (fchdir(home) != 0) abort();
    close(home);
}

}  // namespace fuzzslot
