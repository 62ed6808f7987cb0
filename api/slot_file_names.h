// SPDX-License-Identifier: Apache-2.0
// Names of the files the runtime keeps in a task's slot, for whoever else looks at
// the slot (the guard, tests).
#pragma once

#define LOCKFILE "orvex_lockfile"
#define FINISH_CALLED_FILE "orvex_finish_called"
#define TEMPORARY_EXIT_FILE "orvex_temporary_exit"
#define TRICKLE_UP_FILENAME "trickle_up.xml"
#define GRAPHICS_STATUS_FILE "graphics_status.xml"
#define UPLOAD_FILE_REQ_PREFIX "orvex_ufr_"
#define UPLOAD_FILE_STATUS_PREFIX "orvex_ufs_"
