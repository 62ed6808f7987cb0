// SPDX-License-Identifier: Apache-2.0
// The statuses a task ends with and the delays the driver keeps, by name: the
// client and the project read these numbers, so they never change.
#pragma once

// ---- finish statuses of the driver's own (others are the guest's or ERR_* codes) ----

// The client's abort, a silent guest heartbeat, or a machine that stopped early
// without an exit code of its own.
inline constexpr int EXIT_ABORTED = 194;
// The recorded elapsed time is already past the job's duration (a plain return).
inline constexpr int EXIT_TIME_LIMIT_EXCEEDED = 197;
// The guest said the job ran out of memory.
inline constexpr int EXIT_OUT_OF_MEMORY = 205;

// ---- delays, in seconds ----

// What a temporary exit asks the client to wait unless the guest names its own.
inline constexpr int TEMPORARY_EXIT_DELAY = 86400;
// How long the launch waits for the machine to come online.
inline constexpr double ONLINE_TIMEOUT = 300;
// A failed launch lets the client see the machine's process before it ends.
inline constexpr double FAILED_LAUNCH_PAUSE = 5;
// Elapsed time before the guest's heartbeat is first looked at.
inline constexpr double FIRST_HEARTBEAT_CHECK = 600;
// Passes between readings of the network counters.
inline constexpr double NETWORK_USAGE_PERIOD = 600;
// Elapsed time between status reports in the log.
inline constexpr double STATUS_REPORT_PERIOD = 6000;
// The first checkpoint comes up to this much later, so that tasks started
// together do not all snapshot at once.
inline constexpr int CHECKPOINT_OFFSET_RANGE = 600;
