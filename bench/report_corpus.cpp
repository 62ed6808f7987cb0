// SPDX-License-Identifier: Apache-2.0
// Writes a corpus for timing vmherd-report: N task folders, each a "stderr.txt" of about
// SIZE_KB made from the scenario logs in tests/report/data with guest lines added.
// Usage: bench_report_corpus DATA_DIR OUT_DIR N SIZE_KB
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Loads each stderr.txt found under DATA_DIR as a template, then writes N task logs by cycling
// through the templates. Each log is a template split at one point, with generated guest lines
// filling the gap until the size is reached. There is no randomness, so the same inputs give the
// same corpus.
int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s DATA_DIR OUT_DIR N SIZE_KB\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<std::string>> templates;
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(argv[1])) {
        if (e.path().filename() == "stderr.txt") found.push_back(e.path());
    }
    // Directory iteration order is unspecified; sorting keeps the pairing of task number and
    // template stable between runs.
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) {
        std::ifstream f(p);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        templates.push_back(std::move(lines));
    }
    if (templates.empty()) {
        fprintf(stderr, "no stderr.txt under %s\n", argv[1]);
        return 1;
    }
    long n = atol(argv[3]);
    size_t size = static_cast<size_t>(atol(argv[4])) * 1024;
    for (long i = 0; i < n; i++) {
        const std::vector<std::string>& t = templates[static_cast<size_t>(i) % templates.size()];
        // Filler goes after the first guest line, or at the middle when the template has none.
        size_t at = t.size() / 2;
        for (size_t k = 0; k < t.size(); k++) {
            if (t[k].find("Guest Log:") != std::string::npos) {
                at = k + 1;
                break;
            }
        }
        // Counting the whole template up front, newlines included, reserves room for its tail:
        // with SIZE_KB 64 and a 10000-byte template, filler covers the remaining 55536 bytes,
        // overshooting by less than one line. A template already that large gets none.
        size_t base = 0;
        for (const std::string& l : t) base += l.size() + 1;
        std::string stamp = t[at - 1].size() > 30 ? t[at - 1].substr(0, t[at - 1].find("): ") + 3) : "";
        std::ostringstream out;
        for (size_t k = 0; k < at; k++) out << t[k] << '\n';
        size_t written = base;
        for (long j = 0; written < size; j++) {
            char line[200];
            int len = snprintf(line, sizeof line, "%sGuest Log: [job] step %ld of task %ld, checksum %08lx\n",
                               stamp.c_str(), j, i, static_cast<unsigned long>(j * 2654435761u));
            out << line;
            written += static_cast<size_t>(len);
        }
        for (size_t k = at; k < t.size(); k++) out << t[k] << '\n';
        fs::path dir = fs::path(argv[2]) / ("task-" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream(dir / "stderr.txt") << out.str();
    }
    return 0;
}
