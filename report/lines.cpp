// SPDX-License-Identifier: Apache-2.0
#include "lines.h"

#include <cstring>

namespace report {

namespace {

// Splits a raw log line into stamp, process id and message, the message being a view into the
// caller's buffer. split_line tries the dated form, then the bare clock; both need pid_at to
// accept what follows the stamp, else the line stays Stamp::None with its whole text. A StampCache
// carries the last dated stamp from one call to the next and is the state shared between calls.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Counts days from 1970-01-01 with years that begin in March, so a leap day falls last. For
// 1970-01-01, y becomes 1969, era 4, yoe 369 and doy 306; 584388 + 135080 - 719468 gives 0.
long long days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "HH:MM:SS" at `at`; seconds of the day.
bool clock_at(std::string_view s, size_t at, long long& sod) {
    int h, mi, se;
    if (!digits(s, at, 2, h) || s.size() <= at + 2 || s[at + 2] != ':' ||
        !digits(s, at + 3, 2, mi) || s[at + 5] != ':' || !digits(s, at + 6, 2, se)) {
        return false;
    }
    if (h > 23 || mi > 59 || se > 60) return false;
    sod = h * 3600LL + mi * 60 + se;
    return true;
}

// " (PID):" at `at`, then an optional space; where the message begins, or 0.
size_t pid_at(std::string_view s, size_t at, int& pid) {
    if (at + 2 > s.size() || s[at] != ' ' || s[at + 1] != '(') return 0;
    size_t i = at + 2;
    long long v = 0;
    size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 10) {
        v = v * 10 + (s[i++] - '0');
    }
    // 0 can stand for failure because a message begins at least five bytes past `at`. An eleventh
    // digit stops here too, as it is not ')'.
    if (i == first || i + 1 >= s.size() || s[i] != ')' || s[i + 1] != ':') return 0;
    pid = static_cast<int>(v);
    i += 2;
    if (i < s.size() && s[i] == ' ') i++;
    return i;
}

}  // namespace

Line split_line(std::string_view raw, StampCache* cache) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    Line l;
    l.message = raw;
    // The cached text passed every check when it was stored, so equal bytes need just their pid
    // read.
    if (cache && cache->valid && raw.size() >= 19 && memcmp(raw.data(), cache->text, 19) == 0) {
        size_t msg = pid_at(raw, 19, l.pid);
        if (msg) {
            l.stamp = Stamp::Full;
            l.seconds = cache->seconds;
            l.message = raw.substr(msg);
        }
        return l;
    }
    int y, mo, d;
    long long sod;
    if (raw.size() >= 19 && digits(raw, 0, 4, y) && raw[4] == '-' && digits(raw, 5, 2, mo) &&
        raw[7] == '-' && digits(raw, 8, 2, d) && raw[10] == ' ' && clock_at(raw, 11, sod) &&
        mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
        size_t msg = pid_at(raw, 19, l.pid);
        if (msg) {
            l.stamp = Stamp::Full;
            l.seconds = days_from_civil(y, mo, d) * 86400 + sod;
            l.message = raw.substr(msg);
            if (cache) {
                memcpy(cache->text, raw.data(), 19);
                cache->seconds = l.seconds;
                cache->valid = true;
            }
        }
        return l;
    }
    if (raw.size() >= 8 && clock_at(raw, 0, sod)) {
        size_t msg = pid_at(raw, 8, l.pid);
        if (msg) {
            l.stamp = Stamp::Clock;
            l.seconds = sod;
            l.message = raw.substr(msg);
        }
    }
    return l;
}

}  // namespace report
