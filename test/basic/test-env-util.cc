// Environment variables of the process.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include "env-util.h"

namespace {

constexpr const char *name = "VX_TEST_ENV_BOOL";

struct BoolCase {
        const char *value; // NULL: unset
        int expected;
};

void PrintTo(const BoolCase &t, std::ostream *os) {
        *os << (t.value ? t.value : "unset");
}

class EnvBool : public ::testing::TestWithParam<BoolCase> {
      protected:
        void SetUp() override {
                if (GetParam().value)
                        ASSERT_EQ(setenv(name, GetParam().value, 1), 0);
                else
                        ASSERT_EQ(unsetenv(name), 0);
        }
        void TearDown() override { unsetenv(name); }
};

TEST_P(EnvBool, ParsesTheValueAndReportsUnsetApart) {
        EXPECT_EQ(getenv_bool(name), GetParam().expected);
        // Not a set-id program: the secure form reads the same.
        EXPECT_EQ(secure_getenv_bool(name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(EnvUtil, EnvBool,
                         ::testing::Values(BoolCase{nullptr, -ENXIO}, BoolCase{"yes", 1}, BoolCase{"1", 1},
                                           BoolCase{"off", 0}, BoolCase{"maybe", -EINVAL}, BoolCase{"", -EINVAL}));

} // namespace
