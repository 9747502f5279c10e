// Rate limits: at most `burst` events per window of `interval` on the monotonic clock.
#pragma once

#include <stdbool.h>

#include "time-util.h"

// Usually embedded in its owner and initialized with interval and burst only. An interval or
// burst of 0 disables limiting.
typedef struct RateLimit {
        usec_t interval;
        unsigned burst;
        unsigned num; // events in the current window, refused ones included; saturates
        usec_t begin; // start of the current window; 0 when none was started yet
} RateLimit;

#ifdef __cplusplus
extern "C" {
#endif

// True when the event may happen now; counts it either way.
bool ratelimit_below(RateLimit *rl);
// Events refused in the current window.
unsigned ratelimit_num_dropped(const RateLimit *rl) _pure_;
// End of the current window, or 0 when none was started.
usec_t ratelimit_end(const RateLimit *rl) _pure_;
// Time until the current window ends; 0 when none was started or it has passed.
usec_t ratelimit_left(const RateLimit *rl);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A message limited to 3 a minute for as long as its key (a log level, an error) stays the same; a new key
// starts the count afresh.
struct KeyedMessageLimit {
        RateLimit rl{60 * USEC_PER_SEC, 3, 0, 0};
        int key = 0;

        void rekey(int k) {
                if (key != k) {
                        rl = RateLimit{60 * USEC_PER_SEC, 3, 0, 0};
                        key = k;
                }
        }
        // True when the message may go out; *ret_dropped then gets the messages refused in the window that
        // just ended (0 while the window goes on).
        bool admit(unsigned *ret_dropped) {
                unsigned dropped_before = ratelimit_num_dropped(&rl);
                usec_t end_before = ratelimit_end(&rl);
                if (!ratelimit_below(&rl))
                        return false;
                *ret_dropped = end_before != ratelimit_end(&rl) ? dropped_before : 0;
                return true;
        }
};
#endif
