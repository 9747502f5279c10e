// Environment variables of the process and lists of key-value pairs.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "death-text.h"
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

TEST(EnvUtil, StrvEnvPairsGet) {
        struct Case {
                std::vector<const char *> pairs;
                const char *name, *expected;
        };
        const Case cases[] = {
                {{"A", "1", "B", "2", "A", "3"}, "A", "3"}, // the last match wins
                {{"A", "1", "B", "2", "A", "3"}, "B", "2"},
                {{"A", "1", "B", "2", "A", "3"}, "C", nullptr},
                {{"A", "B", "B", "x"}, "B", "x"}, // values are not keys
                {{"A", "B"}, "B", nullptr},
                {{"A", "1", "B"}, "B", nullptr}, // odd length: the last key has no value
                {{"A", "1", "A"}, "A", "1"},
                {{}, "A", nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<char *> l;
                for (const char *p : c.pairs)
                        l.push_back(const_cast<char *>(p));
                l.push_back(nullptr);
                char *v = strv_env_pairs_get(l.data(), c.name);
                if (c.expected) {
                        EXPECT_STREQ(v, c.expected);
                } else {
                        EXPECT_EQ(v, nullptr);
                }
        }
        EXPECT_EQ(strv_env_pairs_get(nullptr, "A"), nullptr);
}

TEST(EnvUtilDeathTest, StrvEnvPairsGetNeedsAName) {
        char *l[] = {nullptr};
        [[maybe_unused]] char *volatile sink;
        EXPECT_DEATH(sink = strv_env_pairs_get(l, nullptr), vxtest::assertion_failed("name"));
}

} // namespace
