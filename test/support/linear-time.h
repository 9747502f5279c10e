// Whether the work of a call grows linearly with its input, judged by the processor time of the calling
// thread (which the machine's other load inflates far less than the clock) at two sizes, with a wide margin.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "time-util.h"

namespace vxtest {

// The processor time f takes in the calling thread.
inline usec_t thread_cpu_time(const std::function<void()> &f) {
        struct timespec a, b;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        f();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        return timespec_load(&b) - timespec_load(&a);
}

// run(10 n) takes at most 30 times what run(n) takes (each at least 2 ms, below which the clock's grain and a
// cache miss decide): linear work passes with room to spare, quadratic work takes 100 times as long.
inline ::testing::AssertionResult grows_linearly(const std::function<void(size_t)> &run, size_t n) {
        usec_t small = thread_cpu_time([&] { run(n); });
        usec_t big = thread_cpu_time([&] { run(10 * n); });
        usec_t floor = 2 * USEC_PER_MSEC;
        if (std::max(big, floor) <= 30 * std::max(small, floor))
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "n=" << n << " took " << small << " us, 10n took " << big << " us";
}

} // namespace vxtest
