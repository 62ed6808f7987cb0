// SPDX-License-Identifier: Apache-2.0
#include "command.h"

#include <gtest/gtest.h>

namespace {

// Each row states two renderings of one command, with and without the program name. value() puts
// its text in double quotes, even when it is empty, while arg() leaves it bare. trailing_blank()
// ends both forms with a space, and a command without arguments gets no separator after its name.
TEST(Command, Rendering) {
    struct Case {
        Command cmd;
        const char* rendered;
        const char* args;
    } cases[] = {
        {Command("VBoxManage").arg("-q").arg("showvminfo").value("NAME").arg("--machinereadable"),
         "VBoxManage -q showvminfo \"NAME\" --machinereadable",
         "-q showvminfo \"NAME\" --machinereadable"},
        {Command("VBoxManage").args({"-q", "list", "vms"}), "VBoxManage -q list vms", "-q list vms"},
        {Command("VBoxManage").arg("showvminfo").value("vm").arg("--machinereadable").trailing_blank(),
         "VBoxManage showvminfo \"vm\" --machinereadable ", "showvminfo \"vm\" --machinereadable "},
        {Command("tool").arg("--description").value(""), "tool --description \"\"", "--description \"\""},
        {Command("tool"), "tool", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cmd.rendered(), c.rendered);
        EXPECT_EQ(c.cmd.rendered_args(), c.args);
    }
}

}  // namespace
