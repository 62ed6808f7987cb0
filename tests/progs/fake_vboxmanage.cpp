// SPDX-License-Identifier: Apache-2.0
// A scripted stand-in for the management tool, for the controller's unit tests.
//
// $FAKE_VBM_DIR/calls   gets one record per run: the argument count, then each
//                       argument on its own line.
// $FAKE_VBM_DIR/script  holds lines "MATCH<TAB>COUNT<TAB>OUTPUT": the first line whose
//                       MATCH is a substring of the arguments joined by blanks (without
//                       "-q") and whose COUNT is not 0 answers; COUNT is then lowered
//                       (-1 never runs out). In OUTPUT, "\n" is a line break and "\t" a
//                       tab; a leading "@sleep=N;" waits N seconds first, "@exit=N;"
//                       sets the exit status, "@fork;" leaves a child that sleeps a minute
//                       with the output pipe open (its pid in $FAKE_VBM_DIR/child).
//                       Without a matching line: no output, status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == 'n') { out += '\n'; i++; continue; }
            if (n == 't') { out += '\t'; i++; continue; }
            if (n == '\\') { out += '\\'; i++; continue; }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = getenv("FAKE_VBM_DIR");
    if (!dir) return 3;
    std::string base(dir);

    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream calls(base + "/calls", std::ios::app);
        calls << args.size() << "\n";
        for (const auto& a : args) calls << a << "\n";
    }
    std::string joined;
    for (const auto& a : args) {
        if (a == "-q" && joined.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += a;
    }

    std::vector<std::string> lines;
    {
        std::ifstream script(base + "/script");
        std::string line;
        while (std::getline(script, line)) lines.push_back(line);
    }
    std::string answer;
    bool found = false;
    for (auto& line : lines) {
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        std::string match = line.substr(0, t1);
        int count = atoi(line.substr(t1 + 1, t2 - t1 - 1).c_str());
        if (count == 0 || joined.find(match) == std::string::npos) continue;
        answer = unescape(line.substr(t2 + 1));
        if (count > 0) {
            line = match + "\t" + std::to_string(count - 1) + "\t" + line.substr(t2 + 1);
        }
        found = true;
        break;
    }
    if (found) {
        std::ofstream script(base + "/script", std::ios::trunc);
        for (const auto& l : lines) script << l << "\n";
    }

    int status = 0;
    for (;;) {
        if (answer.rfind("@sleep=", 0) == 0) {
            size_t semi = answer.find(';');
            sleep(static_cast<unsigned>(atoi(answer.substr(7, semi - 7).c_str())));
            answer.erase(0, semi + 1);
        } else if (answer.rfind("@fork;", 0) == 0) {
            answer.erase(0, 6);
            pid_t child = fork();
            if (child == 0) {
                sleep(60);
                _exit(0);
            }
            std::ofstream(base + "/child") << child << "\n";
        } else if (answer.rfind("@exit=", 0) == 0) {
            size_t semi = answer.find(';');
            status = atoi(answer.substr(6, semi - 6).c_str());
            answer.erase(0, semi + 1);
        } else {
            break;
        }
    }
    fwrite(answer.data(), 1, answer.size(), stdout);
    return status;
}
