// SPDX-License-Identifier: Apache-2.0
// The statuses a task ends with, and the delay a temporary exit asks for, by name:
// the client, the project and the report read these numbers, so they never change.
#pragma once

// The diagnostics' catcher ends the process with it after a fatal signal.
inline constexpr int EXIT_FATAL_SIGNAL = 193;
// The client's abort, a silent guest heartbeat, or a machine that stopped early
// without an exit code of its own.
inline constexpr int EXIT_ABORTED = 194;
// The recorded elapsed time is already past the job's duration (a plain return).
inline constexpr int EXIT_TIME_LIMIT_EXCEEDED = 197;
// The guest said the job ran out of memory.
inline constexpr int EXIT_OUT_OF_MEMORY = 205;

// Seconds a temporary exit asks the client to wait, unless the guest names its own.
inline constexpr int TEMPORARY_EXIT_DELAY = 86400;
