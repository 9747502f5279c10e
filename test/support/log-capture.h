// What the library logs while a piece of a test runs, taken from standard error, and what it prints on
// standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "log.h"

namespace vxtest {

// Everything logged to the console while fn runs, debug messages included.
inline std::string capture_log(const std::function<void()> &fn) {
        log_set_target(LOG_TARGET_CONSOLE);
        log_open();
        log_set_max_level(LOG_DEBUG);
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
}

// Standard output of fn; r receives fn's result, where it has one.
template <class F>
std::string printed(F fn, int *r = nullptr) {
        testing::internal::CaptureStdout();
        if constexpr (std::is_void_v<std::invoke_result_t<F &>>)
                fn();
        else if (int result = fn(); r)
                *r = result;
        return testing::internal::GetCapturedStdout();
}

#define EXPECT_LOGGED(log, text) EXPECT_NE((log).find(text), std::string::npos) << (log)

} // namespace vxtest
