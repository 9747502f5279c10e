// Skipping for a missing peer program or package that scripts/setup.sh installs: a skip on a developer's
// machine, a failure in CI (CI=true), where a broken install step must not pass as green.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace vxtest {

// Whether this run must have every peer that the set-up installs.
inline bool peers_required() {
        const char *ci = getenv("CI");
        return ci && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}

inline ::testing::TestPartResult::Type missing_peer_result() {
        return peers_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

} // namespace vxtest

// As GTEST_SKIP(), streamed the same way, for a program or package the set-up installs: a failure in CI.
#define VX_SKIP_MISSING_PEER()                                                                                         \
        return GTEST_MESSAGE_(::vxtest::peers_required() ? "A peer that scripts/setup.sh installs is missing" : "",    \
                              ::vxtest::missing_peer_result())
