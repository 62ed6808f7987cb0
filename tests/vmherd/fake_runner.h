// SPDX-License-Identifier: Apache-2.0
// A command runner that answers in memory: every command is recorded, and scripted
// answers are matched against its words, so controller tests need no process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command_runner.h"

namespace vboxtest {

class FakeRunner : public COMMAND_RUNNER {
public:
    struct Answer {
        std::string match;
        int count;  // answers left; -1 never runs out
        RUN_RESULT result;
    };
    struct Call {
        std::vector<std::string> argv;  // program first
        double timeout;
    };
    std::vector<Answer> answers;
    std::vector<Call> calls;
    // Runs before each answer, as a tool's side effects would (a log written, say).
    std::function<void(const Command&)> on_run;

    // The first answer whose `match` is part of the command's words joined by blanks
    // (without the program and a leading "-q") and that has not run out answers;
    // without one the tool printed nothing and exited with 0.
    void answer(const std::string& match, const std::string& output, int count = -1) {
        RUN_RESULT r;
        r.outcome = RUN_OUTCOME::EXITED;
        r.exit_status = 0;
        r.output = output;
        answers.push_back({match, count, r});
    }
    void answer(const std::string& match, const RUN_RESULT& result, int count = -1) {
        answers.push_back({match, count, result});
    }

    static std::string words(const Command& c) {
        std::string joined;
        for (const Command::Arg& a : c.arguments()) {
            if (joined.empty() && a.text == "-q") continue;
            if (!joined.empty()) joined += ' ';
            joined += a.text;
        }
        return joined;
    }

    RUN_RESULT run(const Command& c, double timeout_seconds) override {
        calls.push_back({c.argv(), timeout_seconds});
        if (on_run) on_run(c);
        const std::string joined = words(c);
        for (Answer& a : answers) {
            if (a.count == 0 || joined.find(a.match) == std::string::npos) continue;
            if (a.count > 0) a.count--;
            return a.result;
        }
        RUN_RESULT r;
        r.outcome = RUN_OUTCOME::EXITED;
        r.exit_status = 0;
        return r;
    }
};

}  // namespace vboxtest
