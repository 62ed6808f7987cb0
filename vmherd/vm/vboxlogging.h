// SPDX-License-Identifier: Apache-2.0
// Log lines of the job driver and VM control: time stamp and pid, then the
// message, on standard error (the slot's stderr.txt).
#pragma once

// Returns the length of the formatted message part; a null format writes
// nothing and returns 0.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
