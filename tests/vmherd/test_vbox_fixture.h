// SPDX-License-Identifier: Apache-2.0
// A temporary slot directory, a manual clock, a fake runtime and the management tool
// answering in memory, for the controller's tests; ToolSlotFixture puts the scripted
// tool binary first on PATH instead, for the runner's own tests and the command lines
// the tool receives.
#pragma once

#include "fake_runner.h"
#include "fake_runtime.h"
#include "test_files.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init_data.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace vboxtest {

using testfiles::lines_of;
using testfiles::slurp;

inline void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// The init data both controller fixtures start from.
inline void set_init_data(APP_INIT_DATA& aid, const std::string& slot_dir, int slot_number) {
    aid.clear();
    aid.slot = slot_number;
    aid.major_version = 7;
    aid.minor_version = 4;
    aid.release = 22;
    strcpy(aid.project_dir, (slot_dir + "/project").c_str());
    strcpy(aid.host_info.p_features, "fpu vmx sse2");
}

// The production runner with the program taken from one directory, not searched on PATH.
// A test that waits for a command's time-out can shorten it for the commands whose
// line holds a text, so the wait takes a moment instead of the controller's real one.
class DirectoryRunner : public COMMAND_RUNNER {
public:
    explicit DirectoryRunner(std::string dir, ORVEX_CLOCK& clock = monotonic_clock())
        : dir_(std::move(dir)), spawn_(clock) {}
    RUN_RESULT run(const Command& c, double timeout_seconds) override {
        Command there(dir_ + "/" + c.program());
        for (const Command::Arg& a : c.arguments()) {
            if (a.quoted) {
                there.value(a.text);
            } else {
                there.arg(a.text);
            }
        }
        return spawn_.run(there, timeout_seconds);
    }

private:
    std::string dir_;
    SPAWN_RUNNER spawn_;
};

// Runs through whichever runner the fixture picked.
class SwitchRunner : public COMMAND_RUNNER {
public:
    COMMAND_RUNNER* target = nullptr;
    RUN_RESULT run(const Command& c, double timeout_seconds) override {
        return target->run(c, timeout_seconds);
    }
};

// A manual clock on which each second slept may count as several.
class StretchableClock : public ORVEX_MANUAL_CLOCK {
public:
    double stretch = 1;
    void sleep(double seconds) override {
        ORVEX_MANUAL_CLOCK::sleep(seconds);
        advance((stretch - 1) * seconds);
    }
};

class SlotFixture : public ::testing::Test {
protected:
    testfiles::WorkDir dir{"vbox_test"};
    std::string slot;
    std::string fake_dir;
    std::string old_path;
    StretchableClock clock;
    // The tools' time-outs pass only when a test moves this clock.
    ORVEX_MANUAL_CLOCK tool_clock;
    drivertest::FakeRuntime rt;
    FakeRunner runner;
    SPAWN_RUNNER spawn{tool_clock};
    SwitchRunner runner_used;
    vboxmanage::VBOX_VM vm{rt, runner_used, clock};

    explicit SlotFixture(bool tool = false) : tool_(tool) {
        runner_used.target = tool ? static_cast<COMMAND_RUNNER*>(&spawn) : &runner;
    }

    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        slot = dir.path();
        ASSERT_TRUE(dir.enter());
        if (tool_) {
            fake_dir = slot + "/fake";
            std::filesystem::create_directories(fake_dir + "/bin");
            std::filesystem::create_symlink(std::string(ORVEX_BIN_DIR) + "/fake_vboxmanage",
                                            fake_dir + "/bin/VBoxManage");
            const char* p = getenv("PATH");
            old_path = p ? p : "";
            setenv("PATH", (fake_dir + "/bin:" + old_path).c_str(), 1);
            setenv("FAKE_VBM_DIR", fake_dir.c_str(), 1);
        }
        set_init_data(rt.next_init_data, slot, 3);

        vm.vm_master_name = "orvex_0123456789abcdef";
        vm.vm_master_name = vm.vm_master_name;
        vm.vm_master_description = "job result_1";
        vm.vm_cpu_count = "2";
        vm.job.memory_size_mb = 512.7;
        vm.job.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        vm.virtualbox_version = "5.2.8";
    }

    void TearDown() override {
        if (tool_) {
            setenv("PATH", old_path.c_str(), 1);
            unsetenv("FAKE_VBM_DIR");
        }
        if (!dir.leave()) ADD_FAILURE() << "chdir back";
    }

    // One answer of the tool: in memory (see fake_runner.h), or for the scripted binary
    // (see tests/progs/fake_vboxmanage.cpp); both match the same way.
    void script(const std::string& match, const std::string& output, int count = -1) {
        if (!tool_) {
            runner.answer(match, output, count);
            return;
        }
        std::string escaped;
        for (char c : output) {
            if (c == '\n') escaped += "\\n";
            else if (c == '\t') escaped += "\\t";
            else if (c == '\\') escaped += "\\\\";
            else escaped += c;
        }
        std::ofstream f(fake_dir + "/script", std::ios::app);
        f << match << "\t" << count << "\t" << escaped << "\n";
    }

    void clear_script() {
        runner.answers.clear();
        if (tool_) std::filesystem::remove(fake_dir + "/script");
    }

    std::vector<std::string> replay() { return lines_of(slurp(slot + "/vbox_replay.txt")); }
    void clear_replay() { std::filesystem::remove(slot + "/vbox_replay.txt"); }

    // Argument vectors the tool received, in order.
    std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> out;
        if (!tool_) {
            for (const FakeRunner::Call& c : runner.calls) {
                out.emplace_back(c.argv.begin() + 1, c.argv.end());
            }
            return out;
        }
        std::vector<std::string> l = lines_of(slurp(fake_dir + "/calls"));
        for (size_t i = 0; i < l.size();) {
            size_t n = std::stoul(l[i++]);
            std::vector<std::string> call(l.begin() + static_cast<long>(i),
                                          l.begin() + static_cast<long>(i + n));
            i += n;
            out.push_back(call);
        }
        return out;
    }

    // "VBoxManage -q " + text, with the slot directory put in for "SLOT".
    std::string line(std::string text) {
        for (size_t p = text.find("SLOT"); p != std::string::npos; p = text.find("SLOT", p)) {
            text.replace(p, 4, slot);
            p += slot.size();
        }
        return "VBoxManage -q " + text;
    }

private:
    bool tool_;
};

class ToolSlotFixture : public SlotFixture {
protected:
    ToolSlotFixture() : SlotFixture(true) {}
};

}  // namespace vboxtest
