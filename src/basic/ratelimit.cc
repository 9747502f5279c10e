// Rate limits: at most `burst` events per window of `interval` on the monotonic clock.
#include "ratelimit.h"

#include <limits.h>

#include "log.h"

bool ratelimit_below(RateLimit *rl) {
        assert_se(rl);

        if (rl->interval == 0 || rl->burst == 0)
                return true;

        usec_t ts = now(CLOCK_MONOTONIC);
        // A reading at or before begin counts as no time passed, so the unsigned subtraction can't
        // wrap.
        usec_t since = ts == USEC_INFINITY ? USEC_INFINITY : ts > rl->begin ? ts - rl->begin : 0;

        // An event exactly interval after begin still belongs to the old window.
        if (rl->begin == 0 || since > rl->interval) {
                rl->begin = ts;
                rl->num = 1;
                return true;
        }

        // Wrapping to 0 would let events through again.
        if (rl->num == UINT_MAX)
                return false;
        rl->num++;
        // With burst 3 the calls counted 1 to 3 pass; the fourth is refused but stays counted for
        // ratelimit_num_dropped().
        return rl->num <= rl->burst;
}

unsigned ratelimit_num_dropped(const RateLimit *rl) {
        assert_se(rl);

        if (rl->num == UINT_MAX)
                return UINT_MAX;
        return rl->num > rl->burst ? rl->num - rl->burst : 0;
}

usec_t ratelimit_end(const RateLimit *rl) {
        assert_se(rl);

        if (rl->begin == 0)
                return 0;
        // Compares by subtraction because the sum itself could overflow.
        if (rl->interval > USEC_INFINITY - rl->begin)
                return USEC_INFINITY;
        return rl->begin + rl->interval;
}

usec_t ratelimit_left(const RateLimit *rl) {
        assert_se(rl);

        if (rl->begin == 0)
                return 0;

        usec_t end = ratelimit_end(rl);
        if (end == USEC_INFINITY)
                return USEC_INFINITY;

        usec_t ts = now(CLOCK_MONOTONIC);
        return end > ts ? end - ts : 0;
}
