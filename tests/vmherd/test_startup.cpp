// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "driver_fakes.h"
#include "error_numbers.h"
#include "fifo_watch.h"
#include "hypervisor_choice.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;
using std::vector;

namespace {

// Tests the way from the command line to a machine that is ready to run. The first part covers
// argument parsing and the small rules that choose controller, CPU count, memory, names and
// checkpoint offset, mostly as tables of inputs and expected results. The second part runs
// vmherd_startup on a fake machine and client, with job, checkpoint and other files placed in the
// slot directory beforehand. Startup reads its input from st, vm, rt and those files, so a test
// has to prepare them before calling run_startup; the returned decision says whether the job goes
// on, and the effects are then read from vm, st and the log.
COMMAND_LINE read_line(vector<string> args) {
    vector<char*> argv{const_cast<char*>("vmherd")};
    for (auto& a : args) argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Without an errors vector, a refused option fails the test right here. Tests that expect a
// refusal have to pass one and look at it themselves.
VMHERD_OPTIONS scan(vector<string> args, vector<string>* errors = nullptr) {
    VMHERD_OPTIONS o = read_line(args).options;
    if (errors) {
        *errors = o.errors;
    } else {
        EXPECT_EQ(o.errors, vector<string>{}) << ::testing::PrintToString(args);
    }
    return o;
}

// One command line with the values expected for the five options. An option that is not taken has
// to stay at 0 or false, so each row also shows what was left alone.
struct CmdCase {
    vector<string> args;
    double trickle, nthreads, memory;
    int vmimage;
    bool register_only;
};

// Each argument is tested against the options in table order, and taking a value does not end
// those tests. For --trickle --nthreads 4, the value "--nthreads" reads as 0 for the trickle and
// then matches its own option, giving 4. For --nthreads --trickle 9, the trickle test is already
// past, so the 9 is never used. Numbers are read as far as they go: "3x" is 3, and text without a
// number is 0 without an error.
TEST(CommandLine, OptionsAndTheirQuirks) {
    const CmdCase cases[] = {
        {{}, 0, 0, 0, 0, false},
        {{"--trickle", "3600", "--nthreads", "2.5", "--memory_size_mb", "3000.2", "--vmimage",
          "2", "--register_only"},
         3600, 2.5, 3000.2, 2, true},
        {{"--bogus", "7", "--nthreads", "4"}, 0, 4, 0, 0, false},
        // A value spelled like an option is that option too.
        {{"--trickle", "--nthreads", "4"}, 0, 4, 0, 0, false},
        {{"--vmimage", "--register_only"}, 0, 0, 0, 0, true},
        // Out of table order: the later test is not reached by the value.
        {{"--nthreads", "--trickle", "9"}, 0, 0, 0, 0, false},
        // Last option without its value is ignored.
        {{"--trickle", "60", "--nthreads"}, 60, 0, 0, 0, false},
        {{"--vmimage"}, 0, 0, 0, 0, false},
        {{"--vmimage", "3x"}, 0, 0, 0, 3, false},
    };
    for (const auto& c : cases) {
        // Called without an errors vector, so each of these odd lines must also parse without a
        // refusal.
        VMHERD_OPTIONS o = scan(c.args);
        string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.trickle_period, c.trickle) << label;
        EXPECT_EQ(o.nthreads, c.nthreads) << label;
        EXPECT_EQ(o.memory_size_mb, c.memory) << label;
        EXPECT_EQ(o.vmimage, c.vmimage) << label;
        EXPECT_EQ(o.register_only, c.register_only) << label;
    }
}

// Both ends of a range are allowed: 4194304 passes for the memory size and 2147483647 for the
// image number. Negative, infinite and overlong values and nan are refused instead of being cut to
// fit.
TEST(CommandLine, ImpossibleValuesAreRefusedByName) {
    struct Case {
        vector<string> args;
        // Part of the expected message is enough; the first two rows spell it out in full to fix
        // the wording and the range shown.
        const char* error;  // empty: accepted
    } cases[] = {
        {{"--memory_size_mb", "-64"},
         "ERROR: command-line option --memory_size_mb has the value '-64': out of range (0 to "
         "4194304)"},
        {{"--memory_size_mb", "99999999999999999999"},
         "ERROR: command-line option --memory_size_mb has the value '99999999999999999999': out "
         "of range (0 to 4194304)"},
        {{"--memory_size_mb", "1e300"}, "--memory_size_mb has the value '1e300'"},
        {{"--memory_size_mb", "nan"}, "--memory_size_mb has the value 'nan'"},
        {{"--memory_size_mb", "4194304"}, ""},
        {{"--nthreads", "-2"}, "--nthreads has the value '-2'"},
        {{"--nthreads", "inf"}, "--nthreads has the value 'inf'"},
        {{"--trickle", "-1"}, "--trickle has the value '-1'"},
        {{"--vmimage", "99999999999"}, "--vmimage has the value '99999999999'"},
        {{"--vmimage", "-3"}, "--vmimage has the value '-3'"},
        {{"--vmimage", "2147483647"}, ""},
    };
    for (const auto& c : cases) {
        vector<string> errors;
        VMHERD_OPTIONS o = scan(c.args, &errors);
        string label = ::testing::PrintToString(c.args);
        if (!*c.error) {
            EXPECT_EQ(errors, vector<string>{}) << label;
            // For an accepted value only the absence of errors matters; the checks below expect
            // exactly one.
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << label;
        EXPECT_NE(errors[0].find(c.error), string::npos) << label << ": " << errors[0];
        // rfind with position 0 matches only at the very start, so this tests for a prefix.
        EXPECT_EQ(errors[0].rfind("ERROR: ", 0), 0u) << label;
        // A refused value is never kept.
        EXPECT_EQ(o.memory_size_mb, 0) << label;
        EXPECT_EQ(o.nthreads, 0) << label;
        EXPECT_EQ(o.vmimage, 0) << label;
    }
}

// The first request on the line decides: -h before --version gives help, and --help after
// --check-job mine.xml changes nothing. Other options before it are passed over. The job file is
// set for CHECK_JOB alone and falls back to vbox_job.xml when no name follows.
TEST(CommandLine, InfoRequestsTakeTheFirstAndCheckJobItsFile) {
    using K = INFO_REQUEST::Kind;
    struct Case {
        vector<string> args;
        K kind;
        const char* job_file;
    } cases[] = {
        {{"--trickle", "60"}, K::NONE, ""},
        {{"--nthreads", "2", "-h", "--version"}, K::HELP, ""},
        {{"--version", "--help"}, K::VERSION, ""},
        {{"--check-job"}, K::CHECK_JOB, "vbox_job.xml"},
        {{"--check-job", "mine.xml", "--help"}, K::CHECK_JOB, "mine.xml"},
        // A following option is no file name.
        {{"--check-job", "--version"}, K::CHECK_JOB, "vbox_job.xml"},
    };
    for (const auto& c : cases) {
        INFO_REQUEST r = read_line(c.args).info;
        EXPECT_EQ(r.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.job_file, c.job_file) << ::testing::PrintToString(c.args);
    }
}

// Two scans read the same arguments by different rules. The controller scan skips the value it has
// taken, so in --qemu-dir --accel tcg the directory is "--accel" and accel stays empty. The job's
// scan does not know these options and looks at each argument, which is why --hypervisor --trickle
// 5 sets both the name "--trickle" and a period of 5.
TEST(CommandLine, HypervisorOptionsConsumeTheirValuesAndTheLastWins) {
    struct Case {
        vector<string> args;
        const char *hypervisor, *qemu_dir, *accel;
        double trickle;  // the job's own scan reads past the value as before
    } cases[] = {
        {{}, "", "", "", 0},
        {{"--hypervisor", "qemu", "--accel", "tcg", "--qemu-dir", "/opt/q"}, "qemu", "/opt/q",
         "tcg", 0},
        {{"--hypervisor", "qemu", "--hypervisor", "vboxmanage"}, "vboxmanage", "", "", 0},
        // The value is the hypervisor's, yet the job's scan still sees the trickle.
        {{"--hypervisor", "--trickle", "5"}, "--trickle", "", "", 5},
        // A value spelled like a controller option is only a value to them.
        {{"--qemu-dir", "--accel", "tcg"}, "", "--accel", "", 0},
        {{"--accel"}, "", "", "", 0},
    };
    for (const auto& c : cases) {
        COMMAND_LINE cl = read_line(c.args);
        string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.hypervisor.hypervisor, c.hypervisor) << label;
        EXPECT_EQ(cl.hypervisor.qemu_dir, c.qemu_dir) << label;
        EXPECT_EQ(cl.hypervisor.accel, c.accel) << label;
        EXPECT_EQ(cl.options.trickle_period, c.trickle) << label;
    }
}

// An argument that resembles a known option is reported with the nearest one, in the order of the
// line. --memory-size_mb is reported although it stands where the value of --nthreads belongs.
// --foo is not, as no option is close to it, and --accel is known to the controller scan.
TEST(CommandLine, TyposAreFoundAmongValuesToo) {
    COMMAND_LINE cl = read_line({"--trickel", "60", "--nthreads", "--memory-size_mb", "--foo",
                                 "--accel", "tcg", "--nthread=2"});
    // Stops the test before the entries are indexed if there are fewer than three.
    ASSERT_EQ(cl.typos.size(), 3u);
    EXPECT_EQ(cl.typos[0].argument, "--trickel");
    EXPECT_EQ(cl.typos[0].nearest, "--trickle");
    EXPECT_EQ(cl.typos[1].argument, "--memory-size_mb");
    EXPECT_EQ(cl.typos[1].nearest, "--memory_size_mb");
    EXPECT_EQ(cl.typos[2].argument, "--nthread=2");
    EXPECT_EQ(cl.typos[2].nearest, "--nthreads");
}

// The command line goes before the job file, and with neither the choice is VBOXMANAGE. Names must
// match exactly, so "QEMU" is unknown. An unknown name on the command line is an error even if the
// job names a valid one: "xen" with "qemu" is refused.
TEST(HypervisorChoice, EachNameOfTheTableAndOnlyThose) {
    struct Case {
        const char *option, *job;
        bool known;
        HYPERVISOR hypervisor;
    } cases[] = {
        {"", "", true, HYPERVISOR::VBOXMANAGE},
        {"", "qemu", true, HYPERVISOR::QEMU},
        {"vboxmanage", "qemu", true, HYPERVISOR::VBOXMANAGE},
        {"qemu", "", true, HYPERVISOR::QEMU},
        {"", "QEMU", false, HYPERVISOR::VBOXMANAGE},
        {"xen", "qemu", false, HYPERVISOR::VBOXMANAGE},
    };
    for (const auto& c : cases) {
        HYPERVISOR_OPTIONS o;
        o.hypervisor = c.option;
        // Starts as the controller that is not expected, so a correct result has to have been
        // written by the call.
        HYPERVISOR h = c.hypervisor == HYPERVISOR::QEMU ? HYPERVISOR::VBOXMANAGE : HYPERVISOR::QEMU;
        qemu::QEMU_SETTINGS settings;
        testing::internal::CaptureStderr();
        bool known = choose_hypervisor(o, c.job, h, settings);
        // The capture ends before the first ASSERT, since leaving the test early would otherwise
        // keep stderr redirected.
        string log = testing::internal::GetCapturedStderr();
        string label = string(c.option) + "/" + c.job;
        ASSERT_EQ(known, c.known) << label;
        if (known) {
            EXPECT_EQ(h, c.hypervisor) << label;
            continue;
        }
        // The refusal names every controller there is.
        EXPECT_NE(log.find("ERROR: Unknown hypervisor"), string::npos) << log;
        // The table ends with a null pointer, so a new name in it is checked here without a change
        // to the test.
        for (size_t i = 0; HYPERVISOR_NAMES[i]; i++) {
            EXPECT_NE(log.find(HYPERVISOR_NAMES[i]), string::npos) << HYPERVISOR_NAMES[i] << log;
        }
    }
}

// The parts are compared in order, and a later one counts only if the earlier ones are equal.
// Against 7.2.16, 8.0.0 is newer although its other parts are smaller, 7.1.99 is not, and the same
// version is not newer either.
TEST(ClientVersion, StrictlyNewerInOrder) {
    struct Case {
        int ma, mi, re;
        bool newer;
    } cases[] = {{7, 2, 17, true}, {7, 2, 16, false}, {7, 2, 15, false}, {7, 3, 0, true},
                 {7, 1, 99, false}, {8, 0, 0, true},  {6, 99, 99, false}};
    for (const auto& c : cases) {
        APP_INIT_DATA aid;
        aid.major_version = c.ma;
        aid.minor_version = c.mi;
        aid.release = c.re;
        EXPECT_EQ(is_orvex_client_version_newer(aid, 7, 2, 16), c.newer)
            << c.ma << "." << c.mi << "." << c.re;
    }
}

// The draw is scaled to 0 to 100000, cut to a whole number and taken modulo 600. The largest draw
// gives 100000 % 600 = 400, half of it 49999 % 600 = 199. These values assume that the largest
// draw is 2147483647.
TEST(CheckpointOffset, DrawMapsIntoSixHundredSeconds) {
    EXPECT_EQ(checkpoint_offset_from_draw(0), 0);
    EXPECT_EQ(checkpoint_offset_from_draw(2147483647), 100000 % 600);
    EXPECT_EQ(checkpoint_offset_from_draw(1073741823), 49999 % 600);
    // The division is done in integers, so the draw is slightly below 599 steps: 21474 * 599
    // scales to about 598.98 and is cut to 598.
    EXPECT_EQ(checkpoint_offset_from_draw(2147483647 / 100000 * 599), 598);
    // With false the second argument is ignored and the time alone is the seed; with true the two
    // numbers are multiplied.
    EXPECT_EQ(checkpoint_offset_seed(false, 5, 1700000000), 1700000000u);
    // The product wraps at 32 bits.
    EXPECT_EQ(checkpoint_offset_seed(true, 1700000000, 3), 5100000000u % 4294967296u);
}

// A thread count from the options goes before the host's CPU count; the result is rounded up and
// at least 1, so 3.2 gives 4 and 0.5 gives 1. The limit of 32 holds for the option only: 40
// threads become 32 with clamped set, while a host with 40 CPUs keeps 40.
TEST(CpuCount, Rules) {
    struct Case {
        double nthreads, ncpus;
        const char* count;
        bool clamped;
    } cases[] = {{40, 4, "32", true},  {0, 6.5, "7", false}, {1, 1, "1", false},
                 {0, 0, "1", false},   {3.2, 1, "4", false}, {0, 40, "40", false},
                 {0.5, 2, "1", false}, {32, 1, "32", false}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so the function has to write it in both
        // directions.
        bool clamped = !c.clamped;
        EXPECT_EQ(choose_vm_cpu_count(c.nthreads, c.ncpus, clamped), c.count)
            << c.nthreads << " " << c.ncpus;
        EXPECT_EQ(clamped, c.clamped) << c.nthreads << " " << c.ncpus;
    }
}

// An option above 0 replaces the job's size, and fractions are rounded up: 3000.2 gives 3001 and
// 2048.4 gives 2049. A job size of 0.5 comes back unchanged.
TEST(MemorySize, Rules) {
    struct Case {
        double job, option, result;
    } cases[] = {{2048, 3000.2, 3001}, {2048.4, 0, 2049}, {0, 0, 0},
                 {0.5, 0, 0.5},       {0, 512, 512},     {1, 0.5, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(choose_memory_size_mb(c.job, c.option), c.result) << c.job << " " << c.option;
    }
}

// A standalone run has fixed names and ignores both slot and image number. A client run takes the
// master name from the result name, so both client rows have the same one, and uses the slot in
// the floppy's name. Image number 0 means no suffix. The name of a disk that the job does not
// enable stays empty.
TEST(Names, StandaloneAndClientRuns) {
    struct Case {
        bool standalone, floppy, cache, iso;
        int vmimage, slot;
        const char *master, *description, *image, *floppy_name, *cache_name, *iso_name;
    } cases[] = {
        {true, true, false, false, 2, 3, "orvex_standalone", "standalone", "vm_image.vdi",
         "vm_floppy.img", "", ""},
        {false, true, true, true, 2, 3, "orvex_900150983cd24fb0", "abc", "vm_image_2.vdi",
         "vm_floppy_3.img", "vm_cache.vdi", "vm_isocontext.iso"},
        {false, false, false, false, 0, 3, "orvex_900150983cd24fb0", "abc", "vm_image.vdi", "",
         "", ""},
    };
    for (const auto& c : cases) {
        FakeVM vm;
        vm.job.enable_floppyio = c.floppy;
        vm.job.enable_cache_disk = c.cache;
        vm.job.enable_isocontextualization = c.iso;
        APP_INIT_DATA aid;
        // result_name is a fixed array; snprintf keeps the text within it and ends it with a null
        // character.
        snprintf(aid.result_name, sizeof(aid.result_name), "abc");
        aid.slot = c.slot;
        set_vm_names(vm, aid, c.standalone, c.vmimage);
        EXPECT_EQ(vm.vm_master_name, c.master);
        EXPECT_EQ(vm.vm_master_description, c.description);
        EXPECT_EQ(vm.image_filename, c.image);
        EXPECT_EQ(vm.floppy_image_filename, c.floppy_name);
        EXPECT_EQ(vm.cache_disk_filename, c.cache_name);
        EXPECT_EQ(vm.iso_image_filename, c.iso_name);
    }
}

// A minimal valid job whose duration of 3600 seconds the past duration case exceeds by half a
// second.
const char* const JOB = "<vbox_job>\n<job_duration>3600</job_duration>\n</vbox_job>\n";

class Startup : public DriverFixture {
public:
    // Takes the options straight from read_line, not through scan, because refused options must
    // reach startup and be reported there. The log is stored before returning, so a test can still
    // search it after looking at the decision.
    EXIT_DECISION run_startup(vector<string> args = {}) {
        st.options = read_line(args).options;
        capture();
        EXIT_DECISION d = vmherd_startup(vm, rt, st);
        log = captured();
        return d;
    }
    string log;
};

// Each row breaks one thing, and startup has to end with the matching decision. The first rows
// write no job file and still get a temporary exit, which shows that the controller is checked
// before the job is read. Trouble with the host postpones the job by 86400 seconds, while a bad
// job file finishes it with an error code.
TEST_F(Startup, EarlyExits) {
    struct Case {
        const char* label;
        std::function<void(Startup&)> setup;
        EXIT_DECISION::Kind kind;
        // A delay in seconds for TEMPORARY_EXIT and an exit code for the other kinds.
        int code_or_delay;
        const char* reason;
        bool notice;
        // An empty text is found in any log, so it stands for no expectation.
        const char* log_line;
    };
    const Case cases[] = {
        {"no hypervisor", [](Startup& t) { t.vm.initialize_rc = ERR_NOT_FOUND; },
         EXIT_DECISION::Kind::TEMPORARY_EXIT, 86400, "Detection of VM Hypervisor failed.", false,
         "Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"},
        {"sandbox with window",
         [](Startup& t) { t.st.aid.using_sandbox = t.st.aid.vbox_window = true; },
         EXIT_DECISION::Kind::TEMPORARY_EXIT, 86400, "Incompatible configuration detected.",
         false,
         "Invalid configuration detected.\nNOTE: ORVEX cannot be installed as a service and run "
         "VirtualBox in headfull mode at the same time.\n"},
        {"bad version by substring", [](Startup& t) { t.vm.version = "4.2.60"; },
         EXIT_DECISION::Kind::TEMPORARY_EXIT, 86400,
         "Incompatible version of VirtualBox detected; please upgrade.", true,
         "Incompatible version of VirtualBox detected. Please upgrade to a later version.\n"},
        {"4.3.0", [](Startup& t) { t.vm.version = "4.3.0r1"; },
         EXIT_DECISION::Kind::TEMPORARY_EXIT, 86400,
         "Incompatible version of VirtualBox detected; please upgrade.", true, ""},
        {"not ready",
         [](Startup& t) {
             t.vm.system_ready = false;
             t.vm.system_ready_message = "Kernel driver missing.";
         },
         EXIT_DECISION::Kind::TEMPORARY_EXIT, 86400, "Kernel driver missing.", false,
         "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n"},
        {"no job file", [](Startup&) {}, EXIT_DECISION::Kind::FINISH, ERR_FOPEN, "", false,
         "ERROR: Cannot parse job file: -108\n"},
        {"broken job file", [](Startup&) { write_text("vbox_job.xml", "<vbox_job><os_name>"); },
         EXIT_DECISION::Kind::FINISH, ERR_XML_SYNTAX, "", false,
         "ERROR: Cannot parse job file: -112\n"},
        {"past duration",
         [](Startup&) {
             write_text("vbox_job.xml", JOB);
             write_text("vbox_checkpoint.xml",
                        "<vbox_checkpoint>\n<elapsed_time>3600.5</elapsed_time>\n"
                        "</vbox_checkpoint>\n");
         },
         EXIT_DECISION::Kind::RETURN, 197, "", false, ""},
        {"negative duration",
         [](Startup&) {
             write_text("vbox_job.xml", "<vbox_job><job_duration>-5</job_duration></vbox_job>");
         },
         EXIT_DECISION::Kind::RETURN, 197, "", false,
         "ERROR: The job file's job_duration is negative (-5.000000 seconds): the job's time is "
         "up before it starts.\n"},
        {"memory out of range",
         [](Startup&) {
             write_text("vbox_job.xml",
                        "<vbox_job><memory_size_mb>99999999999999999999</memory_size_mb></vbox_job>");
         },
         EXIT_DECISION::Kind::FINISH, ERR_XML_SYNTAX, "", false,
         "ERROR: <memory_size_mb> value '99999999999999999999' is out of range (0 to 4194304)\n"
         "ERROR: Cannot parse job file: -112\n"},
        {"a path for a guest file",
         [](Startup&) {
             write_text("vbox_job.xml",
                        "<vbox_job><trickle_trigger_file>../../outside/victim"
                        "</trickle_trigger_file></vbox_job>");
         },
         EXIT_DECISION::Kind::FINISH, ERR_XML_SYNTAX, "", false,
         "ERROR: <trickle_trigger_file> value '../../outside/victim' is not a plain file name"},
    };
    // Everything an earlier row may have changed is put back first, and only then does setup break
    // the one thing under test. Both files are removed because a leftover job file would let the
    // "no job file" row go on.
    for (const auto& c : cases) {
        vm.calls.clear();
        vm.initialize_rc = 0;
        vm.system_ready = true;
        vm.version = "7.0.14";
        // A new state drops elapsed time and options of the run before; the client's init data
        // then has to be filled in again.
        st = VMHERD_STATE();
        st.aid = rt.next_init_data;
        std::filesystem::remove("vbox_job.xml");
        std::filesystem::remove("vbox_checkpoint.xml");
        c.setup(*this);
        EXIT_DECISION d = run_startup();
        EXPECT_EQ(d.kind, c.kind) << c.label;
        if (c.kind == EXIT_DECISION::Kind::TEMPORARY_EXIT) {
            EXPECT_EQ(d.delay, c.code_or_delay) << c.label;
            EXPECT_TRUE(d.has_reason) << c.label;
            EXPECT_EQ(d.reason, c.reason) << c.label;
            EXPECT_EQ(d.is_notice, c.notice) << c.label;
        } else {
            EXPECT_EQ(d.code, c.code_or_delay) << c.label;
        }
        EXPECT_NE(log.find(c.log_line), string::npos) << c.label << "\n" << log;
        // The machine's logs are dumped once if its initialization failed and not at all in the
        // other rows.
        EXPECT_EQ(vm.count("dump_logs(true)"), vm.initialize_rc ? 1 : 0) << c.label;
    }
}

// The job file is valid here, so the refused option is the only reason to stop.
TEST_F(Startup, ImpossibleOptionEndsBeforeTheJobIsRead) {
    write_text("vbox_job.xml", JOB);
    EXIT_DECISION d = run_startup({"--memory_size_mb", "-64"});
    EXPECT_EQ(d.kind, EXIT_DECISION::Kind::FINISH);
    EXPECT_EQ(d.code, ERR_INVALID_PARAM);
    EXPECT_NE(log.find("ERROR: command-line option --memory_size_mb has the value '-64'"),
              string::npos)
        << log;
    // Startup logs this line when it goes on with a job; its absence shows that it ended earlier.
    EXPECT_EQ(log.find("Minimum checkpoint interval"), string::npos) << log;
}

// One run that succeeds, with input from the job file, the checkpoint, the client's init data and
// the command line, to show which source wins for each setting.
TEST_F(Startup, PreparesMachineFromJobInitDataAndCheckpoint) {
    write_text("vbox_job.xml",
               "<vbox_job>\n<memory_size_mb>2048.4</memory_size_mb>\n"
               "<enable_shared_directory>1</enable_shared_directory>\n"
               "<enable_floppyio>1</enable_floppyio>\n<pf_host_port>8080</pf_host_port>\n"
               "<heartbeat_filename>hb</heartbeat_filename>\n"
               "<copy_to_shared>present.txt</copy_to_shared>\n"
               "<copy_to_shared>missing.txt</copy_to_shared>\n"
               "<copy_to_shared>kept.txt</copy_to_shared>\n</vbox_job>\n");
    // The web port here is 0 while the job asks for 8080. The checkpoint has to win, as a resumed
    // job continues with the ports it recorded.
    write_text("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n<cpu_time>0</cpu_time>\n"
               "<webapi_port>0</webapi_port>\n<remote_desktop_port>5901</remote_desktop_port>\n"
               "</vbox_checkpoint>\n");
    // The scratch directory is created below the project directory, so that one has to exist
    // first.
    std::filesystem::create_directories(slot + "/project");
    write_text("present.txt", "slot copy");
    write_text("kept.txt", "slot copy");
    // The guest already has its own version of this file. Startup must neither overwrite it nor
    // log anything about it, or a restart would undo the guest's changes.
    write_text("shared/kept.txt", "guest copy");
    snprintf(st.aid.result_name, sizeof(st.aid.result_name), "abc");
    st.aid.slot = 4;
    st.aid.ncpus = 6.5;
    st.aid.vbox_window = true;
    vm.version_display = "VirtualBox 7.0.14";

    EXIT_DECISION d = run_startup({"--trickle", "600", "--vmimage", "1", "--register_only"});
    // The checks below are about a finished preparation and would say nothing after an early exit.
    ASSERT_EQ(d.kind, EXIT_DECISION::Kind::CONTINUE) << log;

    EXPECT_EQ(vm.vm_master_name, "orvex_900150983cd24fb0");
    EXPECT_EQ(vm.image_filename, "vm_image_1.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_4.img");
    // No --nthreads was given, so the host's 6.5 CPUs are rounded up to 7.
    EXPECT_EQ(vm.vm_cpu_count, "7");
    EXPECT_EQ(vm.job.memory_size_mb, 2049);
    EXPECT_FALSE(vm.headless);
    EXPECT_TRUE(vm.register_only);
    // Ports come from the checkpoint even when it holds 0.
    EXPECT_EQ(vm.job.pf_host_port, 0);
    EXPECT_EQ(vm.rd_host_port, 5901);
    EXPECT_EQ(st.elapsed_time, 100);
    EXPECT_EQ(st.starting_cpu_time, 0);
    EXPECT_EQ(st.trickle_period, 600);
    // The exact offset depends on the seed, so only its range is tested here.
    EXPECT_GE(st.random_checkpoint_offset, 0);
    EXPECT_LT(st.random_checkpoint_offset, 600);
    EXPECT_EQ(st.scratch_dir, slot + "/project/scratch");
    EXPECT_TRUE(is_dir((slot + "/project/scratch").c_str()));
    EXPECT_EQ(slurp("shared/present.txt"), "slot copy");
    EXPECT_EQ(slurp("shared/kept.txt"), "guest copy");

    // The job file names no heartbeat or checkpoint interval, so the 600 seconds in those lines
    // are not taken from it; the trickle interval is the one from the command line. The start of
    // the offset line is matched without its number, which varies.
    for (const char* line :
         {"Feature: Checkpoint interval offset (", "Feature: Enabling trickle-ups (Interval: "
                                                   "600.000000)\n",
          "Detected: VirtualBox 7.0.14\n", "Detected: Headless Mode Disabled\n",
          "Detected: Minimum checkpoint interval (600.000000 seconds)\n",
          "Detected: Heartbeat check (file: 'hb' every 600.000000 seconds)\n",
          "Successfully copied 'present.txt' to the shared directory.\n",
          "Failed to copy 'missing.txt' to the shared directory.\n"}) {
        EXPECT_NE(log.find(line), string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("'kept.txt'"), string::npos) << log;
}

// Neither end of a copy can be taken on trust: the source may be something other than a regular
// file, and the target may have been prepared by the guest. The good file comes last in the job's
// list, so its copy also shows that refusals before it do not stop the loop.
TEST_F(Startup, CopiesToSharedOnlyRegularFilesAndNeverThroughALink) {
    testfiles::TempDir outside("vmherd_outside");
    ASSERT_FALSE(outside.path().empty());
    write_text("vbox_job.xml",
               "<vbox_job>\n<enable_shared_directory>1</enable_shared_directory>\n"
               "<copy_to_shared>linked.txt</copy_to_shared>\n"
               "<copy_to_shared>pipe</copy_to_shared>\n"
               "<copy_to_shared>folder</copy_to_shared>\n"
               "<copy_to_shared>plain.txt</copy_to_shared>\n</vbox_job>\n");
    std::filesystem::create_directories(slot + "/project");
    write_text("linked.txt", "slot copy");
    write_text("plain.txt", "slot copy");
    std::filesystem::create_directories("folder");
    // The guest left a link where a copy will go: writing through it would
    // create or overwrite a file outside the slot.
    std::filesystem::create_symlink(outside / "planted", "shared/linked.txt");
    // Opening a FIFO for reading waits until someone opens it for writing, so a careless copy
    // would hang the whole startup. The watch turns that into a failed check.
    FifoWatch pipe(slot + "/pipe", 2);
    ASSERT_TRUE(pipe.made());

    EXIT_DECISION d = run_startup();
    EXPECT_TRUE(pipe.finish()) << "the copy blocked on a FIFO";
    ASSERT_EQ(d.kind, EXIT_DECISION::Kind::CONTINUE) << log;
    // The link's target did not exist before, so the file being there now would mean that the copy
    // had followed the link.
    EXPECT_FALSE(std::filesystem::exists(outside / "planted"));
    EXPECT_TRUE(std::filesystem::is_symlink("shared/linked.txt"));
    // symlink_status does not follow links, so even a dangling link at the target would count as
    // something created.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("shared/pipe")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("shared/folder")));
    EXPECT_EQ(slurp("shared/plain.txt"), "slot copy");
    // Each refused entry gives two lines: a warning saying what kind of file is in the way, and
    // the general failure to copy.
    for (const char* line :
         {"WARNING: Ignoring 'shared/linked.txt': it is a symbolic link, not a regular file.\n",
          "Failed to copy 'linked.txt' to the shared directory.\n",
          "WARNING: 'pipe' is a FIFO, not a regular file.\n",
          "Failed to copy 'pipe' to the shared directory.\n",
          "WARNING: 'folder' is a directory, not a regular file.\n",
          "Failed to copy 'folder' to the shared directory.\n",
          "Successfully copied 'plain.txt' to the shared directory.\n"}) {
        EXPECT_NE(log.find(line), string::npos) << line << "\n" << log;
    }
}

// Problems with the directories are logged but do not end startup, so the decision is still
// CONTINUE. The same run covers the standalone names and options that go beyond or below the job's
// values.
TEST_F(Startup, StandaloneAndDirectoryProblems) {
    write_text("vbox_job.xml",
               "<vbox_job>\n<enable_shared_directory>1</enable_shared_directory>\n"
               "<enable_floppyio>1</enable_floppyio>\n<memory_size_mb>512</memory_size_mb>\n"
               "</vbox_job>\n");
    std::filesystem::remove_all("shared");
    // A plain file takes the place of the directory, so it can't be created; the scratch name
    // below is blocked the same way.
    write_text("shared", "not a folder");
    // The presence of this file in the project directory is what makes startup report the
    // anonymous platform.
    write_text(slot + "/project/app_info.xml", "<app_info/>");
    write_text(slot + "/project/scratch", "not a folder either");
    rt.standalone = true;
    st.aid.ncpus = 1;

    // The image number 5 has no effect in a standalone run, 40 threads are cut to 32 although the
    // host has one CPU, and a memory size of 1 replaces the job's 512 even though it is smaller.
    EXIT_DECISION d = run_startup({"--vmimage", "5", "--nthreads", "40", "--memory_size_mb", "1"});
    ASSERT_EQ(d.kind, EXIT_DECISION::Kind::CONTINUE) << log;
    EXPECT_EQ(vm.vm_master_name, "orvex_standalone");
    EXPECT_EQ(vm.image_filename, "vm_image.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy.img");
    // vbox_window is not set in this test; the window comes from running standalone.
    EXPECT_FALSE(vm.headless);
    EXPECT_EQ(vm.vm_cpu_count, "32");
    EXPECT_EQ(vm.job.memory_size_mb, 1);
    for (const char* line :
         {"Detected: Anonymous Platform Enabled\n", "ERROR: 'shared' exists but is not a directory.\n",
          "ERROR: 'scratch' exists but is not a directory.\n",
          "WARNING: Virtualbox only allows up to 32 processors to be allocated to a VM, resetting "
          "to 32.  (40.000000 allocated)\n"}) {
        EXPECT_NE(log.find(line), string::npos) << line << "\n" << log;
    }
}

TEST_F(Startup, OffsetSeededFromImageTime) {
    write_text("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
    write_text("vm_image.vdi", "disk");
    // A fixed modification time makes the seed predictable, as it is one of the two factors when
    // the image exists.
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "vm_image.vdi", times, 0), 0);
    clock.advance(12345);
    ASSERT_EQ(run_startup().kind, EXIT_DECISION::Kind::CONTINUE);
    // Repeats startup's calculation: the seed is the image time multiplied by the clock's time,
    // and the first rand() after srand gives the draw. This works only if the clock still shows
    // the time that startup used, so nothing may advance it between the run and this line.
    srand(checkpoint_offset_seed(true, 1600000000, static_cast<long>(dtime())));
    EXPECT_EQ(st.random_checkpoint_offset, checkpoint_offset_from_draw(rand()));
}

}  // namespace
