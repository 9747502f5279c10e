// I/O scheduling class names and priority levels.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "death-text.h"
#include "ioprio-util.h"
#include "owned.h"
#include "poisoned.h"

namespace {

using vxtest::assertion_failed;

// Runs tables of inputs against expected results for converting I/O scheduling class numbers to
// text and back, and for parsing priority levels. Errors are negative errno codes, and results
// arrive through a pointer or as the return value. A null string gives the class parser -EINVAL
// but makes the priority parser abort.
TEST(IoprioUtil, ClassNames) {
        struct Case {
                int ioprio_class;
                const char *text;
        } cases[] = {
                {IOPRIO_CLASS_NONE, "none"},
                {IOPRIO_CLASS_RT, "realtime"},
                {IOPRIO_CLASS_BE, "best-effort"},
                {IOPRIO_CLASS_IDLE, "idle"},
                {4, "4"},
                {7, "7"},
                {8, "8"},
        };
        for (const Case &c : cases) {
                char *s = nullptr;
                ASSERT_EQ(ioprio_class_to_string_alloc(c.ioprio_class, &s), 0);
                OwnedStr guard{s};
                EXPECT_STREQ(s, c.text);
                EXPECT_EQ(ioprio_class_from_string(c.text), c.ioprio_class);
        }

        // One slot serves both failing calls, just past either end of 0 to 8, so the final check
        // shows that neither wrote to it.
        vxtest::Poisoned<char *> s;
        EXPECT_EQ(ioprio_class_to_string_alloc(9, s.put()), -ERANGE);
        EXPECT_EQ(ioprio_class_to_string_alloc(-1, s.put()), -ERANGE);
        EXPECT_TRUE(s.untouched());
}

// Numbers are accepted next to names, in decimal or hex: "0x2" gives 2. Here 9 and -1 give
// -EINVAL, where the conversion to text gives -ERANGE.
TEST(IoprioUtil, ClassFromString) {
        struct Case {
                const char *s;
                int expected;
        } cases[] = {
                {"0", 0},        {"3", 3},           {"03", 3},     {"0x2", 2},        {"8", 8},
                {"9", -EINVAL},  {"-1", -EINVAL},    {"", -EINVAL}, {"Idle", -EINVAL}, {"best effort", -EINVAL},
                {"rt", -EINVAL}, {"idle ", -EINVAL},
        };
        for (const Case &c : cases)
                EXPECT_EQ(ioprio_class_from_string(c.s), c.expected) << c.s;
        EXPECT_EQ(ioprio_class_from_string(nullptr), -EINVAL);
}

// Two kinds of failure: "8" fits an int but lies outside 0 to 7 and gives -EINVAL, whereas
// "99999999999" overflows a 32-bit int and gives -ERANGE.
TEST(IoprioUtil, ParsePriority) {
        struct Case {
                const char *s;
                int ret, value;
        } cases[] = {
                {"0", 0, 0},
                {"7", 0, 7},
                {"4", 0, 4},
                {"8", -EINVAL, 0},
                {"-1", -EINVAL, 0},
                {"x", -EINVAL, 0},
                {"", -EINVAL, 0},
                {"99999999999", -ERANGE, 0},
                {"-99999999999", -ERANGE, 0},
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<int> v;
                EXPECT_EQ(ioprio_parse_priority(c.s, v.put()), c.ret) << c.s;
                EXPECT_TRUE(v.after(c.ret, c.value)) << c.s;
        }
}

TEST(IoprioUtilDeathTest, NullArguments) {
        // Only supplies a valid address, so that the check on s is the one that fails.
        int v;
        EXPECT_DEATH(ioprio_parse_priority(nullptr, &v), assertion_failed("s"));
        EXPECT_DEATH(ioprio_parse_priority("1", nullptr), assertion_failed("ret"));
}

} // namespace
