// SPDX-License-Identifier: Apache-2.0
// The page a project reads first names everything vmherd reads from it.
#include <gtest/gtest.h>

#include <string>

#include "test_files.h"
#include "usage.h"
#include "vboxjob.h"

namespace {

// Searches the text of docs/jobs.md and of the built-in help for names taken from the program's
// own tables, so a new option or element fails here until it is described.
std::string jobs_page() { return testfiles::slurp(std::string(ORVEX_SOURCE_DIR) + "/docs/jobs.md"); }

TEST(Docs, JobsPageNamesEveryOptionAndElement) {
    const std::string page = jobs_page();
    ASSERT_FALSE(page.empty());
    for (const VMHERD_OPTION& o : vmherd_options()) {
        // The opening bar ties the match to a table cell; with no closing backtick, an argument
        // may follow the name.
        EXPECT_NE(page.find(std::string("| `") + o.name), std::string::npos)
            << o.name << " has no row in the options table of docs/jobs.md";
    }
    for (const std::string& name : job_element_names()) {
        EXPECT_NE(page.find("`" + name + "`"), std::string::npos)
            << "<" << name << "> is not described in docs/jobs.md";
    }
}

TEST(Docs, HelpNamesBothHypervisorsAndTheExitStatus) {
    const std::string help = vmherd_usage();
    // The last example is the modulo rule at work: 256 - 108 = 148.
    for (const char* text : {"QEMU", "VirtualBox", "--hypervisor NAME", "--qemu-dir DIR",
                             "--accel NAME", "modulo 256", "-108 exits 148"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

}  // namespace
