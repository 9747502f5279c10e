// Driving an event loop in tests: iterations until a condition holds, each waiting for the next event.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "time-util.h"
#include "vexmora/vx-event.h"

namespace vxtest {

// Runs iterations of e until done() holds; a failure when that takes longer than timeout.
inline void run_event_until(vx_event *e, const std::function<bool()> &done, usec_t timeout = 10 * USEC_PER_SEC) {
        usec_t deadline = now(CLOCK_MONOTONIC) + timeout;
        while (!done()) {
                usec_t n = now(CLOCK_MONOTONIC);
                ASSERT_LT(n, deadline) << "the loop did not get there in time";
                ASSERT_GE(vx_event_run(e, deadline - n), 0);
        }
}

} // namespace vxtest
