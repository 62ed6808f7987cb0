// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ending.h"
#include "error_numbers.h"
#include "exit_codes.h"
#include "filesys.h"
#include "guest_files.h"
#include "messages.h"
#include "slot_names.h"
#include "util.h"
#include "vboxlogging.h"
#include "vmherd.h"

using std::string;

// Takes a task from process start to the point where its machine may run, or returns the decision
// that ends it. vmherd_startup goes through its checks in order and returns at the first that
// fails; a recorded ending takes precedence over all of them. Job settings, command-line options
// and the checkpoint are then merged into the machine and the state. The sizing and offset
// functions ahead of it compute from their arguments alone, while the helpers after them touch the
// disk and the log.
int checkpoint_offset_from_draw(int r) {
    // Scales the draw to 0..100000 before the modulus: r = 1073741823 gives 49999.99..., cut to
    // 49999, then reduced by the range.
    return static_cast<int>(r / 2147483647.0 * 100000.0) % CHECKPOINT_OFFSET_RANGE;
}

unsigned int checkpoint_offset_seed(bool have_image, long image_mtime, long now) {
    uint32_t t = static_cast<uint32_t>(now);
    if (!have_image) return t;
    // Unsigned 32-bit product, so overflow wraps: 65536 * 65537 gives 65536.
    return static_cast<uint32_t>(image_mtime) * t;
}

// A nonzero nthreads wins over ncpus, and fractions round up: nthreads 0 with ncpus 2.5 gives "3",
// nthreads 1 with ncpus 8 gives "1", nthreads 40 gives "32" with `clamped` set.
string choose_vm_cpu_count(double nthreads, double ncpus, bool& clamped) {
    clamped = false;
    if (!(ncpus > 1 || nthreads > 1)) return "1";
    double n;
    if (nthreads > 32) {
        clamped = true;
        n = 32;
    } else if (nthreads == 0) {
        n = ncpus;
    } else {
        n = nthreads;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%d", static_cast<int>(ceil(n)));
    return buf;
}

// A nonzero option replaces the job's value: job 2048 with option 1500.2 gives 1501, with option 0
// it stays 2048. When neither exceeds 1, the job's value is returned unrounded.
double choose_memory_size_mb(double job_memory_mb, double option_memory_mb) {
    if (job_memory_mb > 1 || option_memory_mb > 1) {
        return option_memory_mb != 0 ? ceil(option_memory_mb) : ceil(job_memory_mb);
    }
    return job_memory_mb;
}

namespace {

void draw_checkpoint_offset(VMHERD_STATE& st) {
    struct stat vm_image_stat;
    long now = static_cast<long>(dtime());
    bool have_image = stat("vm_image.vdi", &vm_image_stat) == 0;
    // The stat buffer is read only when stat() succeeded, as it is uninitialized otherwise.
    // Seeding has to come before the rand() below.
    srand(checkpoint_offset_seed(have_image, have_image ? vm_image_stat.st_mtime : 0, now));
    st.random_checkpoint_offset = checkpoint_offset_from_draw(rand());
    vboxlog_msg(msg::FEATURE_CHECKPOINT_OFFSET, static_cast<int>(st.random_checkpoint_offset));
}

// Problems are only logged, under `label`; the caller gets no result and startup goes on.
void prepare_directory(const string& path, const char* label) {
    if (orvex_file_exists(path.c_str())) {
        if (!is_dir(path.c_str())) {
            vboxlog_msg(msg::ERR_NOT_A_DIRECTORY, label);
        }
        return;
    }
    int rc = orvex_mkdir(path.c_str());
    if (rc) vboxlog_msg(msg::ERR_CANNOT_CREATE_DIRECTORY, label, orvexerror(rc));
}

void prepare_shared_directories(MACHINE& vm, VMHERD_STATE& st) {
    // Fills st.scratch_dir, which is used two lines down. The shared directory has to exist before
    // the copies into it.
    vm.get_scratch_directory(st.scratch_dir);
    prepare_directory("shared", "shared");
    prepare_directory(st.scratch_dir, "scratch");
    for (const string& name : vm.job.copy_to_shared) {
        switch (copy_to_shared_dir(name)) {
            case COPY_RESULT::COPIED:
                vboxlog_msg(msg::COPIED_TO_SHARED, name.c_str());
                break;
            case COPY_RESULT::KEPT:
                break;
            case COPY_RESULT::FAILED:
                vboxlog_msg(msg::COPY_TO_SHARED_FAILED, name.c_str());
                break;
        }
    }
}

}  // namespace

EXIT_DECISION vmherd_startup(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st) {
    ENDING_RECORD recorded;
    // 0 means a record was read: the earlier run had already decided to end, so that ending is
    // carried on and no new start is made.
    if (read_ending_record(recorded) == 0) {
        return carry_on_recorded_ending(vm, rt, st, recorded);
    }

    if (vm.initialize()) {
        vboxlog_msg(msg::HYPERVISOR_NOT_DETECTED);
        vm.dump_hypervisor_logs(true);
        return EXIT_DECISION::temporary(TEMPORARY_EXIT_DELAY, msg::REASON_HYPERVISOR_NOT_DETECTED,
                                        false);
    }

    if (!st.options.errors.empty()) {
        // Logs every option error before the single finish, so one run shows them all.
        for (const string& e : st.options.errors) vboxlog_msg("%s", e.c_str());
        return EXIT_DECISION::finish(ERR_INVALID_PARAM);
    }
    st.trickle_period = st.options.trickle_period;
    if (st.options.register_only) vm.register_only = true;

    draw_checkpoint_offset(st);
    if (st.trickle_period > 0) {
        vboxlog_msg(msg::FEATURE_TRICKLE_UPS, st.trickle_period);
    }
    if (const string display = vm.hypervisor_display(); !display.empty()) {
        vboxlog_msg(msg::DETECTED_HYPERVISOR, display.c_str());
    }

    bool standalone = rt.is_standalone();
    if (orvex_file_exists((string(st.aid.project_dir) + "/app_info.xml").c_str())) {
        vboxlog_msg(msg::DETECTED_ANONYMOUS_PLATFORM_ENABLED);
    }
    if (st.aid.using_sandbox) vboxlog_msg(msg::DETECTED_SANDBOX_CONFIGURATION_ENABLED);
    if (st.aid.vbox_window || standalone) {
        vboxlog_msg(msg::DETECTED_HEADLESS_MODE_DISABLED);
        vm.headless = false;
    }

    // Checked before the job file is read; the exit is temporary, so the task itself isn't
    // finished by it.
    if (st.aid.using_sandbox && st.aid.vbox_window) {
        vboxlog_msg(msg::INVALID_CONFIGURATION);
        vboxlog_msg(
            msg::NOTE_SERVICE_NOT_HEADFULL);
        return EXIT_DECISION::temporary(TEMPORARY_EXIT_DELAY,
                                        msg::REASON_INVALID_CONFIGURATION, false);
    }

    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        // Matches anywhere in the version string, so a suffix after the number doesn't hide a
        // listed version.
        if (vm.hypervisor_version().find(bad) != string::npos) {
            vboxlog_msg(
                msg::INCOMPATIBLE_VERSION);
            return EXIT_DECISION::temporary(
                TEMPORARY_EXIT_DELAY,
                msg::REASON_INCOMPATIBLE_VERSION, true);
        }
    }

    // On failure st.message carries the reason, which becomes the text of the temporary exit.
    if (!vm.is_system_ready(st.message)) {
        vboxlog_msg(
            msg::HYPERVISOR_UNREACHABLE);
        return EXIT_DECISION::temporary(TEMPORARY_EXIT_DELAY, st.message.c_str(), false);
    }

    // Everything below that reads vm.job depends on this: the heartbeat settings, the shared
    // directory, the names and the memory size.
    int rc = vm.job.parse();
    if (rc) {
        vboxlog_msg(msg::ERR_CANNOT_PARSE_JOB_FILE, rc);
        return EXIT_DECISION::finish(rc);
    }
    vboxlog_msg(msg::DETECTED_MIN_CHECKPOINT_INTERVAL, vm.job.minimum_checkpoint_interval);
    if (!vm.job.heartbeat_filename.empty()) {
        vboxlog_msg(msg::DETECTED_HEARTBEAT_CHECK,
                    vm.job.heartbeat_filename.c_str(), vm.job.minimum_heartbeat_interval);
    }

    if (vm.job.enable_shared_directory) prepare_shared_directories(vm, st);

    set_vm_names(vm, st.aid, standalone, st.options.vmimage);

    bool clamped = false;
    vm.vm_cpu_count = choose_vm_cpu_count(st.options.nthreads, st.aid.ncpus, clamped);
    if (clamped) {
        vboxlog_msg(
            msg::WARN_AT_MOST_32_PROCESSORS,
            st.options.nthreads);
    }
    // Overwrites the job's own value, so later readers of vm.job see the size actually chosen.
    vm.job.memory_size_mb = choose_memory_size_mb(vm.job.memory_size_mb, st.options.memory_size_mb);

    if (st.aid.vbox_window && !st.aid.using_sandbox) vm.headless = false;

    (void)st.checkpoint.parse();
    // The parse result is ignored, so a checkpoint that can't be read doesn't stop startup; these
    // lines take whatever st.checkpoint then holds.
    vm.job.pf_host_port = st.checkpoint.webapi_port;
    vm.rd_host_port = st.checkpoint.remote_desktop_port;
    st.elapsed_time = st.checkpoint.elapsed_time;
    st.starting_cpu_time = st.checkpoint.cpu_time;

    // Needs the elapsed time restored just above. 0 means no limit, and the limit itself still
    // passes: with 3600, an elapsed 3600 goes on and 3601 ends. A negative duration is exceeded
    // even at elapsed 0, and is logged as an error first.
    if (vm.job.job_duration != 0 && st.elapsed_time > vm.job.job_duration) {
        if (vm.job.job_duration < 0) {
            vboxlog_msg(
                msg::ERR_NEGATIVE_JOB_DURATION,
                vm.job.job_duration);
        }
        return EXIT_DECISION::plain_return(EXIT_TIME_LIMIT_EXCEEDED);
    }
    // The guest had already finished, so its completion file is handled now instead of running the
    // machine again.
    if (completed_before_restart(vm)) return check_completion_file(vm, rt, st);
    return EXIT_DECISION::proceed();
}
