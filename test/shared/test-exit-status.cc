// Exit statuses: names, classes and clean ends.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include "exit-status.h"

namespace {

constexpr ExitStatusClass every_class = EXIT_STATUS_LIBC | EXIT_STATUS_VEXMORA | EXIT_STATUS_LSB | EXIT_STATUS_BSD;

TEST(ExitStatus, ToStringByClass) {
        const struct {
                int status;
                ExitStatusClass mask;
                const char *name;
        } cases[] = {
                {0, EXIT_STATUS_LIBC, "SUCCESS"},
                {203, EXIT_STATUS_VEXMORA, "EXEC"},
                {203, EXIT_STATUS_LIBC, nullptr},
                {203, every_class, "EXEC"},
                {3, EXIT_STATUS_LSB | EXIT_STATUS_BSD, "NOTIMPLEMENTED"},
                {77, EXIT_STATUS_BSD, "NOPERM"},
                {245, every_class, "KSM"},
                {255, EXIT_STATUS_VEXMORA, "EXCEPTION"},
                {223, every_class, nullptr},
                {234, every_class, nullptr},
                {100, every_class, nullptr},
                {256, every_class, nullptr},
                {-1, every_class, nullptr},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(exit_status_to_string(c.status, c.mask), c.name) << c.status;
}

TEST(ExitStatus, TableHas68NamesEachWithOneClass) {
        int named = 0;
        for (int i = 0; i < 256; i++) {
                const ExitStatusMapping &m = exit_status_mappings[i];
                EXPECT_EQ(!!m.name, m.class_ != 0) << i;
                if (!m.name)
                        continue;
                named++;
                EXPECT_EQ(__builtin_popcount(m.class_), 1) << i;
                EXPECT_EQ(exit_status_from_string(m.name), i) << m.name;
        }
        EXPECT_EQ(named, 68);
}

TEST(ExitStatus, Class) {
        const struct {
                int status;
                const char *name;
        } cases[] = {
                {0, "libc"},      {1, "libc"},    {3, "LSB"},     {77, "BSD"},    {200, "vexmora"},
                {255, "vexmora"}, {100, nullptr}, {223, nullptr}, {256, nullptr}, {-1, nullptr},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(exit_status_class(c.status), c.name) << c.status;
}

TEST(ExitStatus, FromString) {
        const struct {
                const char *text;
                int expected;
        } cases[] = {
                {"KSM", 245},     {"SUCCESS", 0},  {"ksm", -EINVAL}, {"255", 255}, {"0x10", -EINVAL},
                {"256", -ERANGE}, {"-1", -ERANGE}, {"", -EINVAL},    {"010", 10},
        };
        for (const auto &c : cases)
                EXPECT_EQ(exit_status_from_string(c.text), c.expected) << c.text;
}

class ExitStatusSetTest : public testing::Test {
      protected:
        ~ExitStatusSetTest() override { exit_status_set_free(&set); }
        ExitStatusSet set{};
};

TEST_F(ExitStatusSetTest, CleanExit) {
        const struct {
                int code, status;
                ExitClean clean;
                bool with_set, expected;
        } cases[] = {
                {CLD_EXITED, 0, EXIT_CLEAN_COMMAND, false, true},
                {CLD_EXITED, 1, EXIT_CLEAN_DAEMON, false, false},
                {CLD_EXITED, 42, EXIT_CLEAN_COMMAND, false, false},
                {CLD_EXITED, 42, EXIT_CLEAN_COMMAND, true, true},
                {CLD_KILLED, SIGTERM, EXIT_CLEAN_DAEMON, false, true},
                {CLD_KILLED, SIGPIPE, EXIT_CLEAN_DAEMON, false, true},
                {CLD_KILLED, SIGTERM, EXIT_CLEAN_COMMAND, false, false},
                {CLD_KILLED, SIGTERM, EXIT_CLEAN_COMMAND, true, true},
                {CLD_KILLED, SIGUSR1, EXIT_CLEAN_DAEMON, true, true},
                {CLD_KILLED, SIGKILL, EXIT_CLEAN_DAEMON, true, false},
                // A core dump is never clean, whatever the set holds.
                {CLD_DUMPED, SIGUSR1, EXIT_CLEAN_DAEMON, true, false},
                {CLD_TRAPPED, 0, EXIT_CLEAN_DAEMON, true, false},
        };
        ASSERT_EQ(bitmap_set(&set.status, 42), 0);
        ASSERT_EQ(bitmap_set(&set.signal, SIGTERM), 0);
        ASSERT_EQ(bitmap_set(&set.signal, SIGUSR1), 0);
        for (const auto &c : cases)
                EXPECT_EQ(is_clean_exit(c.code, c.status, c.clean, c.with_set ? &set : nullptr), c.expected)
                        << c.code << " " << c.status << " " << c.clean << " " << c.with_set;
}

TEST_F(ExitStatusSetTest, TestAndEmptiness) {
        EXPECT_TRUE(exit_status_set_is_empty(nullptr));
        EXPECT_TRUE(exit_status_set_is_empty(&set));

        ASSERT_EQ(bitmap_set(&set.signal, SIGUSR1), 0);
        EXPECT_FALSE(exit_status_set_is_empty(&set));
        EXPECT_TRUE(exit_status_set_test(&set, CLD_KILLED, SIGUSR1));
        EXPECT_TRUE(exit_status_set_test(&set, CLD_DUMPED, SIGUSR1));
        EXPECT_FALSE(exit_status_set_test(&set, CLD_EXITED, SIGUSR1));
        EXPECT_FALSE(exit_status_set_test(&set, CLD_TRAPPED, SIGUSR1));

        ASSERT_EQ(bitmap_set(&set.status, 7), 0);
        EXPECT_TRUE(exit_status_set_test(&set, CLD_EXITED, 7));
        EXPECT_FALSE(exit_status_set_test(&set, CLD_KILLED, 7));

        exit_status_set_free(&set);
        EXPECT_TRUE(exit_status_set_is_empty(&set));
        EXPECT_EQ(set.status.bitmaps, nullptr);
        EXPECT_EQ(set.signal.bitmaps, nullptr);
}

} // namespace
