// SPDX-License-Identifier: Apache-2.0
// Each test runs in a fresh temporary directory that stands for the slot; the
// helpers read and write its files and pick the messages out of log lines.
#pragma once

#include "test_files.h"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace slot_test {

using testfiles::slurp;

inline void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The message parts of vboxlog_msg lines, without time stamp and pid.
inline std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("): ");
        out.push_back(p == std::string::npos ? line : line.substr(p + 3));
    }
    return out;
}

class SlotDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(slot_.path().empty());
        ASSERT_TRUE(slot_.enter());
    }
    void TearDown() override { EXPECT_TRUE(slot_.leave()); }
    testfiles::WorkDir slot_{"slot_test"};
};

}  // namespace slot_test
