// Tests of the volatile mode names and the kernel command line option.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "poisoned.h"
#include "sandbox.h"
#include "volatile-util.h"

namespace {

// Checks the mapping between mode names and values, then the mode read from a kernel command line
// that is supplied through an environment variable. Boolean words are accepted beside the four
// names, and unknown text gives -EINVAL.
TEST(VolatileMode, Names) {
        const struct {
                const char *s;
                int mode;
        } cases[] = {
                {"no", VOLATILE_NO}, {"yes", VOLATILE_YES}, {"state", VOLATILE_STATE}, {"overlay", VOLATILE_OVERLAY},
                {"1", VOLATILE_YES}, {"on", VOLATILE_YES},  {"true", VOLATILE_YES},    {"y", VOLATILE_YES},
                {"0", VOLATILE_NO},  {"off", VOLATILE_NO},  {"false", VOLATILE_NO},    {"n", VOLATILE_NO},
                {"", -EINVAL},       {"States", -EINVAL},   {"tmpfs", -EINVAL},
        };
        for (const auto &c : cases)
                EXPECT_EQ(volatile_mode_from_string(c.s), c.mode) << c.s;
        EXPECT_STREQ(volatile_mode_to_string(VOLATILE_OVERLAY), "overlay");
        EXPECT_EQ(volatile_mode_to_string(_VOLATILE_MODE_MAX), nullptr);
}

// The result tells whether the option was present, not whether it turns anything on:
// "vexmora.volatile=no" gives 1, a missing option gives 0, and both store VOLATILE_NO. The bare
// option counts as yes.
TEST(QueryVolatileMode, KernelCommandLine) {
        const struct {
                const char *cmdline;
                int result;
                int mode; // -1: untouched
        } cases[] = {
                {"quiet", 0, VOLATILE_NO},
                {"quiet vexmora.volatile", 1, VOLATILE_YES},
                {"vexmora.volatile=state", 1, VOLATILE_STATE},
                {"vexmora.volatile=no", 1, VOLATILE_NO},
                {"vexmora.volatile=bogus", -EINVAL, -1},
        };
        for (const auto &c : cases) {
                // One child per row keeps the changed environment out of the parent and the other
                // rows.
                vxtest::run_in_child([&c] {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        // Lets the bogus row prove that a failed query writes nothing.
                        vxtest::Poisoned<VolatileMode> m;
                        EXPECT_EQ(query_volatile_mode(m.put()), c.result) << c.cmdline;
                        if (c.mode < 0)
                                EXPECT_TRUE(m.untouched()) << c.cmdline;
                        else
                                EXPECT_EQ(m.get(), c.mode) << c.cmdline;
                });
        }
}

} // namespace
