// SPDX-License-Identifier: Apache-2.0
#include "vm_runtime.h"

// Strictly newer: a client at exactly the given version gives false.
bool is_orvex_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    // Reached only with equal majors, so 8.0.2 against 7.16.0 is already true above.
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}
