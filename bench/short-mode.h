// The short mode CTest runs every benchmark in (VX_BENCH_SHORT=1): a few iterations of each measured
// region and no time or ratio judged, so that a benchmark that crashes or no longer matches the code
// fails the run without the run depending on the machine's load.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bench {

inline bool short_mode() {
        const char *v = getenv("VX_BENCH_SHORT");
        return v && strcmp(v, "1") == 0;
}

// How many of a program's units of work to do: full in a measured run, few in the short one.
inline int work_count(int full, int few) {
        return short_mode() ? few : full;
}

// The exit status of a run that judges a time or ratio against its aim: only a measured run does.
inline int judged(bool aim_met) {
        if (short_mode()) {
                printf("  (short mode: the aim is not judged)\n");
                return EXIT_SUCCESS;
        }
        return aim_met ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The exit status for a missing peer program or privilege, after its reason went out: 77, which CTest
// takes as a skip, except in CI (CI=true), where what scripts/setup.sh installs must be there.
inline int missing_peer() {
        const char *ci = getenv("CI");
        if (ci && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0)) {
                fprintf(stderr, "A peer that scripts/setup.sh installs is missing\n");
                return EXIT_FAILURE;
        }
        return 77;
}

} // namespace bench
