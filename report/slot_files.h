// SPDX-License-Identifier: Apache-2.0
// What a slot adds to its "stderr.txt": the client stand-in's events (how each run
// really ended, progress and CPU time, the client's requests, the uploads' answers),
// "vbox_trace.txt" (the names of the snapshots taken and restored) and the client's
// "init_data.xml" (the host).
#pragma once

#include <string>
#include <string_view>

#include "task.h"

namespace report {

// Applies the events file's JSON lines to `task`; run N is the task's execution N.
void apply_events(Task& task, std::string_view jsonl);

// The host from the client's "init_data.xml" when the log states none.
void apply_init_data(Task& task, std::string_view xml);

// Names the task's checkpoints and restores from the VBoxManage trace.
void apply_trace(Task& task, std::string_view trace);

}  // namespace report
