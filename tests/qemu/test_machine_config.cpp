// SPDX-License-Identifier: Apache-2.0
// "machine.json": the files earlier versions wrote still load and are written back
// byte for byte; a member out of shape refuses the file.
#include <gtest/gtest.h>

#include "machine_config.h"

using qemu::MACHINE_CONFIG;

namespace {

// As the controller wrote it before it had a struct for it (a machine with a
// checkpoint, a base, the remote desktop and two forwards).
const char* const WRITTEN_BEFORE = R"({
  "args": [
    "-name",
    "orvex_0123456789abcdef",
    "-m",
    "256"
  ],
  "bases": [
    {
      "image": "/slot/vm_image.vdi",
      "overlay": "/slot/orvex_0123456789abcdef/vm_image.qcow2"
    }
  ],
  "cap_group": "vmherd-orvex_0123456789abcdef-3-4242",
  "current": "orvex_60",
  "disks": [
    "vm_image.qcow2"
  ],
  "network": {
    "enabled": true,
    "forwards": [
      {
        "guest": 22,
        "host": 20022,
        "remote": true,
        "web": false
      },
      {
        "guest": 80,
        "host": 41234,
        "remote": false,
        "web": true
      }
    ]
  },
  "nodes": [
    "disk0"
  ],
  "rd_port": 5901,
  "saved_state": true,
  "snapshots": [
    "orvex_30",
    "orvex_60"
  ],
  "vcpus": 2
}
)";

// The fixture text doubles as the expected output, so its layout is part of the check: two-space
// indent, member names in alphabetical order at each level, and a newline after the closing brace.
// Changing any of these in the formatter fails the last comparison, even when the values survive.
TEST(MachineConfig, AFileOfTheEarlierFormatLoadsAndIsWrittenBackAsItWas) {
    MACHINE_CONFIG c;
    std::string error;
    ASSERT_TRUE(qemu::parse_machine_config(WRITTEN_BEFORE, c, error)) << error;
    EXPECT_EQ(c.args, (std::vector<std::string>{"-name", "orvex_0123456789abcdef", "-m", "256"}));
    EXPECT_EQ(c.nodes, std::vector<std::string>{"disk0"});
    EXPECT_EQ(c.disks, std::vector<std::string>{"vm_image.qcow2"});
    EXPECT_EQ(c.vcpus, 2);
    EXPECT_EQ(c.snapshots, (std::vector<std::string>{"orvex_30", "orvex_60"}));
    EXPECT_EQ(c.current, "orvex_60");
    EXPECT_TRUE(c.saved_state);
    EXPECT_EQ(c.rd_port, 5901);
    // A fatal assertion, because the next line indexes the list: with EXPECT the test would go on
    // and read past the end of an empty vector.
    ASSERT_EQ(c.bases.size(), 1u);
    EXPECT_EQ(c.bases[0].overlay, "/slot/orvex_0123456789abcdef/vm_image.qcow2");
    EXPECT_EQ(c.cap_group, "vmherd-orvex_0123456789abcdef-3-4242");
    // Stops when the network is absent, since the lines below dereference it; the size check after
    // it guards the two indexed forwards in the same way.
    ASSERT_TRUE(c.network);
    ASSERT_EQ(c.network->forwards.size(), 2u);
    EXPECT_EQ(c.network->forwards[0].host, 20022);
    EXPECT_TRUE(c.network->forwards[0].remote);
    EXPECT_TRUE(c.network->forwards[1].web);
    std::string text;
    ASSERT_TRUE(qemu::format_machine_config(c, text));
    EXPECT_EQ(text, WRITTEN_BEFORE);
}

// Files of older versions lack members: they take the defaults, and a machine
// without "network" keeps its network in its arguments.
TEST(MachineConfig, AbsentMembersTakeTheirDefaults) {
    MACHINE_CONFIG c;
    // Given a value beforehand, so that the test can tell a port the parser clears from one it
    // leaves alone: the text has no "rd_port", and the 7 must be gone afterwards.
    c.rd_port = 7;
    std::string error;
    ASSERT_TRUE(qemu::parse_machine_config(R"({"args": ["-m", "64"]})", c, error)) << error;
    EXPECT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.vcpus, 1);
    EXPECT_TRUE(c.snapshots.empty());
    EXPECT_EQ(c.current, "");
    EXPECT_FALSE(c.saved_state);
    EXPECT_FALSE(c.rd_port) << "an absent port leaves the one the checkpoint gave";
    EXPECT_FALSE(c.network);
}

// The error names the offending member by its path, with list positions counted from zero: an
// overlay of 3 in the second base gives 'bases[1].overlay'. The rows cover a missing member, a
// wrong type, a fraction and values out of range. 70000 is above the highest port, 65535, and
// 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer holds.
TEST(MachineConfig, AMemberOutOfShapeRefusesTheFileAndIsNamed) {
    struct Case {
        const char* text;
        const char* named;
    } cases[] = {
        {R"({"nodes": []})", "'args'"},
        {R"([1])", "not a JSON object"},
        {R"({"args": )", "not a JSON object"},
        {R"({"args": ["-m", 64]})", "'args'"},
        {R"({"args": [], "snapshots": "orvex_60"})", "'snapshots'"},
        {R"({"args": [], "vcpus": 0})", "'vcpus'"},
        {R"({"args": [], "vcpus": 2.5})", "'vcpus'"},
        {R"({"args": [], "rd_port": 70000})", "'rd_port'"},
        {R"({"args": [], "rd_port": 18446744073709551615})", "'rd_port'"},
        {R"({"args": [], "saved_state": 1})", "'saved_state'"},
        {R"({"args": [], "current": null})", "'current'"},
        {R"({"args": [], "bases": [{"image": "a"}, {"image": "b", "overlay": 3}]})", "'bases[1].overlay'"},
        {R"({"args": [], "network": {"enabled": true, "forwards": [{"host": -1, "guest": 22}]}})",
         "'network.forwards[0].host'"},
        {R"({"args": [], "network": {"enabled": "yes"}})", "'network.enabled'"},
        {R"({"args": [], "network": []})", "'network'"},
    };
    for (const auto& c : cases) {
        MACHINE_CONFIG config;
        // An absent "current" becomes empty when a file is accepted, as the test above shows.
        // Keeping this value therefore proves that a refusal does not even reset the caller's
        // struct to its defaults.
        config.current = "untouched";
        std::string error;
        EXPECT_FALSE(qemu::parse_machine_config(c.text, config, error)) << c.text;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(config.current, "untouched") << "a refused file changes nothing";
    }
}

TEST(MachineConfig, TextThatJsonCannotHoldIsNotWritten) {
    MACHINE_CONFIG c;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, though a Linux file name may hold
    // them. The formatter has to report this by returning false, because a replaced character
    // would name another file.
    c.args = {"-drive", "file=/slot/\xff\xfe.qcow2"};
    std::string text = "before";
    EXPECT_FALSE(qemu::format_machine_config(c, text));
}

}  // namespace
