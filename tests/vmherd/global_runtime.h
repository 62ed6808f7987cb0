// The production runtime seam, for controller tests that set the runtime's own
// globals (orvex_rt::aid, orvex_status) rather than a fake.
#pragma once

#include "vmherd.h"

inline VMHERD_RUNTIME& global_runtime() {
    static ORVEX_RUNTIME_CALLS calls;
    return calls;
}
