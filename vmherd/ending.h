// SPDX-License-Identifier: Apache-2.0
// How the task ends, once decided, survives a kill: the decision is recorded in
// the slot before the first destructive step of its clean-up, and a start that
// finds the record finishes that clean-up and ends the same way.
#pragma once

#include <functional>
#include <string>

#include "vmherd.h"

// The record, in the slot; removed once the finish or temporary-exit file is written.
inline constexpr const char* ENDING_RECORD_FILE = "vbox_exit_decision";

// What is left to do on the machine after the decision.
enum class ENDING_CLEANUP {
    REMOVE,    // power off, deregister, delete snapshots and media
    SAVE,      // save its state (the machine is kept)
    POWEROFF,  // power it off (the machine is kept)
};

struct ENDING_RECORD {
    EXIT_DECISION decision;
    ENDING_CLEANUP cleanup = ENDING_CLEANUP::REMOVE;
    bool work_unit_output = false;  // write "output" as a reached job duration does
    std::string vm_name;            // the machine the clean-up is for
};

std::string format_ending_record(const ENDING_RECORD& r);
// False for anything but a whole record of this format.
[[nodiscard]] bool parse_ending_record(const std::string& text, ENDING_RECORD& r);
// Durable write (temporary file, fsync, rename, fsync of the directory).
[[nodiscard]] int write_ending_record(const ENDING_RECORD& r);
// 0; ERR_NOT_FOUND without a record; ERR_XML_SYNTAX for one that cannot be read (logged).
[[nodiscard]] int read_ending_record(ENDING_RECORD& r);
// Run by the runtime once the finish or temporary-exit file is written.
void remove_ending_record();

// What a live ending does besides recording itself and bringing the machine down:
// `before` runs between the record and the clean-up (so a kill there still ends
// as decided), `after` once the machine is down.
struct ENDING_STEPS {
    std::function<void()> before;
    std::function<void()> after;
};

// Every ending that brings the machine down goes through here: records `d` and its clean-up (a failed write is
// logged and the ending goes on), runs `steps.before`, then brings the machine down
// and writes the work-unit output as a restart carrying out the record would, and
// runs `steps.after`. Returns `d`.
[[nodiscard]] EXIT_DECISION end_task(MACHINE& vm, const EXIT_DECISION& d,
                                     ENDING_CLEANUP cleanup, const ENDING_STEPS& steps = {},
                                     bool work_unit_output = false);

// Our own process's priority goes back before the machine goes down.
[[nodiscard]] ENDING_STEPS priority_reset_first(MACHINE& vm);
// An aborted job: the priority first, then the hypervisor's logs once the machine is gone.
[[nodiscard]] ENDING_STEPS aborted_steps(MACHINE& vm);

// Start-up with a record: finish its clean-up (each step safe to repeat; a machine
// already gone is no error) and return the recorded decision. The machine's names
// come from `st.options` as the first execution had them.
[[nodiscard]] EXIT_DECISION carry_on_recorded_ending(MACHINE& vm, VMHERD_RUNTIME& rt,
                                                     VMHERD_STATE& st, const ENDING_RECORD& r);

// An ending that keeps the machine snapshots it first, with the job's CPU time read
// now; the checkpoint file follows only a snapshot that was taken.
void take_ending_checkpoint(MACHINE& vm, VMHERD_RUNTIME& rt, VMHERD_STATE& st, LOOP_STATE& ls);

// A completion file in "shared" with neither machine nor disk left: the first
// execution's clean-up ran, its end did not. That is the job's end, not a new start.
[[nodiscard]] bool completed_before_restart(MACHINE& vm);
