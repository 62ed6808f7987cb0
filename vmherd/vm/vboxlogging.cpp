// SPDX-License-Identifier: Apache-2.0
#include "vboxlogging.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "util.h"

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;
    char stamp[64];
    time_t t = static_cast<time_t>(dtime());
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);

    va_list ap;
    va_start(ap, format);
    // One lock for the whole line: the runtime's timer thread writes to stderr too.
    flockfile(stderr);
    fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
    int n = vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
    va_end(ap);
    return n;
}
