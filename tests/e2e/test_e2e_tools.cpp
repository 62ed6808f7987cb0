// SPDX-License-Identifier: Apache-2.0
// The client stand-in as a command, the way a project runs it: its summary line
// and the host record it hands to vmherd.
#include <sys/wait.h>

#include "process.h"
#include "e2e_fixture.h"

namespace {

class StandInCommand : public e2e::E2E {
protected:
    // Runs orvex-client-sim with `args` before "-- vmherd"; its stdout.
    std::string client(std::vector<std::string> args, int& status) {
        Command c(bin("orvex-client-sim"));
        c.arg("--slot=" + slot).arg("--template").arg(job_dir).arg("--no-live");
        for (auto& a : args) c.arg(a);
        c.arg("--").arg(bin("vmherd"));
        SpawnOptions o;
        o.new_process_group = false;
        ChildProcess p;
        if (p.spawn(c, o)) return "spawn failed";
        std::string out;
        (void)p.read_output(out);
        WaitResult w = p.wait();
        status = w.exited() && WIFEXITED(w.status) ? WEXITSTATUS(w.status) : -1;
        return out;
    }
    void job_file(const std::string& os_name) {
        spit(job_dir + "/vbox_job.xml",
             "<vbox_job><os_name>" + os_name +
                 "</os_name><memory_size_mb>256</memory_size_mb>"
                 "<enable_shared_directory>1</enable_shared_directory>"
                 "<completion_trigger_file>completion</completion_trigger_file>"
                 "<temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>"
                 "</vbox_job>\n");
    }
};

TEST_F(StandInCommand, SummaryGivesTheFinishMessageAndTheTemporaryExitReason) {
    job_file("Linux26");
    guest("sleep 2\ncomplete 3 notice all done\nsleep 3600\n");
    int status = 0;
    std::string out = client({}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("finish status 3, notice \"all done\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("left running"), std::string::npos) << out;

    std::filesystem::remove_all(slot);
    guest("sleep 2\ntempexit 60 notice come back later\nsleep 3600\n");
    out = client({}, status);
    EXPECT_NE(out.find("temporary exit 60s, notice \"come back later\"\n"), std::string::npos) << out;
}

TEST_F(StandInCommand, SummaryNamesTheMachineATimeOutLeftRunning) {
    job_file("Linux26");
    guest("sleep 3600\n");
    int status = 0;
    std::string out = client({"--timeout=150"}, status);
    EXPECT_EQ(status, 1);
    // 150 scaled seconds: long enough for the machine to be running when the task is killed.
    ASSERT_EQ(machines().size(), 1u);
    std::string name = machines()[0].get("name");
    ASSERT_FALSE(name.empty());
    EXPECT_NE(out.find("machine \"" + name + "\" was left running; stop it with: VBoxManage controlvm " +
                       name + " poweroff"),
              std::string::npos)
        << out;
}

// A 64-bit guest needs the processor's virtualisation flag in the host record,
// which the command fills from this host; the override stands in for a host with it.
TEST_F(StandInCommand, SixtyFourBitGuestRunsWithTheFlagInTheHostRecord) {
    job_file("Ubuntu_64");
    guest("sleep 1\ncomplete 0 done\nsleep 3600\n");
    int status = 0;
    std::string out = client({"--p-features=fpu vmx sse2"}, status);
    EXPECT_EQ(status, 0) << out << log();
    EXPECT_EQ(log().find("VM type requires acceleration"), std::string::npos) << log();
    EXPECT_NE(slurp(slot + "/init_data.xml").find("<p_features>fpu vmx sse2</p_features>"),
              std::string::npos);
}

}  // namespace
