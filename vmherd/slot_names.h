// SPDX-License-Identifier: Apache-2.0
// The names a task's machine and its files have in the slot. A start and a restart
// that carries out a recorded ending derive them alike, so the record finds its machine.
#pragma once

#include "init_data.h"
#include "machine.h"

// Machine, image and floppy names from the run mode and init data.
void set_vm_names(MACHINE& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage);
