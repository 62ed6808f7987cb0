// SPDX-License-Identifier: Apache-2.0
// Which controller runs the job, and what happens when it cannot be had.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "error_numbers.h"

using namespace e2e;
using clientsim::Outcome;

namespace {

// The tests select a controller through the job file or the command line and check how far the
// driver gets. A name it does not know finishes the task with an error, a known program that is
// not installed gives a temporary exit, and a valid name runs the job to its end.
class HypervisorChoice : public E2E {};

TEST_F(HypervisorChoice, AnUnknownNameEndsTheTaskBeforeAnyMachine) {
    // An empty element leaves the hypervisor out of the job file, so that row depends on its
    // arguments alone. Its hypervisor name is valid, which shows that the acceleration is checked
    // separately.
    struct Case {
        const char* element;               // in vbox_job.xml, or empty
        std::vector<std::string> args;     // on the command line
        const char* logged;
    } cases[] = {
        {"xen", {}, "ERROR: Unknown hypervisor 'xen'"},
        {"qemu", {"--hypervisor", "VirtualBox"}, "ERROR: Unknown hypervisor 'VirtualBox'"},  // the command line wins
        {"", {"--hypervisor", "qemu", "--accel", "hvf"}, "ERROR: Unknown acceleration 'hvf'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        fresh_scenario();
        JobSpec j;
        if (*c.element) j.extra = std::string("  <hypervisor>") + c.element + "</hypervisor>\n";
        job(j);
        guest("sleep 3600\n");
        auto r = run(options(c.args));
        ASSERT_EQ(r.outcome, Outcome::finished);
        EXPECT_EQ(r.exit_files.finish_status, ERR_INVALID_PARAM);
        EXPECT_TRUE(contains(log(), c.logged)) << log();
        EXPECT_FALSE(contains(log(), "Create VM."));
        // Not even the discovery of VirtualBox may have run, so the names must be checked before
        // any tool is called.
        EXPECT_TRUE(tool_runs().empty());
        EXPECT_TRUE(machines().empty());
    }
}

TEST_F(HypervisorChoice, QemuNotFoundIsTheMissingHypervisorRow) {
    JobSpec j;
    j.extra = "  <hypervisor>qemu</hypervisor>\n";
    job(j);
    guest("sleep 3600\n");
    // The directory does not exist, so the outcome does not depend on whether the host has QEMU
    // installed.
    auto r = run(options({"--qemu-dir", root + "/no-qemu-here"}));
    ASSERT_EQ(r.outcome, Outcome::temporary_exit);
    EXPECT_EQ(r.exit_files.temporary_reason, "Detection of VM Hypervisor failed.");
    EXPECT_TRUE(contains(log(), "The QEMU program 'qemu-system-x86_64' was not found in " + root + "/no-qemu-here"))
        << log();
    EXPECT_TRUE(contains(log(), "Could not detect VM Hypervisor."));
}

TEST_F(HypervisorChoice, TheJobFileCanNameTheDefault) {
    JobSpec j;
    // The guest sleeps far longer than 20 s, so a status of 0 here means that the job reached its
    // duration under the named controller.
    j.job_duration = 20;
    j.extra = "  <hypervisor>vboxmanage</hypervisor>\n";
    job(j);
    guest("sleep 3600\n");
    auto r = run();
    ASSERT_EQ(r.outcome, Outcome::finished);
    EXPECT_EQ(r.exit_status, 0) << log();
    EXPECT_TRUE(contains(log(), "Detected: VirtualBox VboxManage Interface"));
    EXPECT_FALSE(contains(log(), "unexpected text"));
}

}  // namespace
