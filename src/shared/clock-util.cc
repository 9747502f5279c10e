// The hardware clock's time scale and the kernel's time zone.
#include "clock-util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "string-util.h"
#include "time-util.h"

// Reads the hardware clock's time scale from the third line of the adjtime file, and hands the
// kernel the current local offset from UTC. The two functions share no state and do not call each
// other, so the caller decides whether the first answer leads to the second call.
int clock_is_localtime(const char *adjtime_path) {
        OwnedFile f{fopen(adjtime_path ?: "/etc/adjtime", "re")};
        if (!f)
                return errno == ENOENT ? 0 : -errno;

        // Drift and calibration come first; only the third line tells the time scale.
        for (int i = 0; i < 2; i++) {
                int r = read_line(f.get(), LONG_LINE_MAX, nullptr);
                // A file that ends before its third line returns 0 here, the same answer as for
                // UTC.
                if (r <= 0)
                        return r;
        }
        OwnedStr line;
        int r = read_line(f.get(), LONG_LINE_MAX, line.put());
        if (r <= 0)
                return r;
        return streq(line.get(), "LOCAL");
}

int clock_set_timezone(int *ret_minutesdelta) {
        struct tm tm;
        if (int r = localtime_or_gmtime_usec(now(CLOCK_REALTIME), false, &tm); r < 0)
                return r;

        int minutesdelta = static_cast<int>(tm.tm_gmtoff / 60);
        // The kernel counts minutes west of UTC, so the sign flips: a tm_gmtoff of 7200 gives
        // minutesdelta 120 and tz_minuteswest -120.
        struct timezone tz = {.tz_minuteswest = -minutesdelta, .tz_dsttime = 0};
        if (settimeofday(nullptr, &tz) < 0)
                return -errno;
        if (ret_minutesdelta)
                *ret_minutesdelta = minutesdelta;
        return 0;
}
