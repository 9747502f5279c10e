// Capability names and the text forms of capability sets.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <linux/capability.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "cap-list.h"
#include "capability-util.h"
#include "log-listeners.h"
#include "poisoned.h"
#include "strv.h"

namespace {

constexpr uint64_t bit(int cap) {
        return UINT64_C(1) << cap;
}

std::string set_to_string(uint64_t set) {
        OwnedStr s;
        EXPECT_EQ(capability_set_to_string(set, s.put()), 0);
        return s ? s.get() : "(null)";
}

std::string set_to_string_negative(uint64_t set) {
        OwnedStr s;
        EXPECT_EQ(capability_set_to_string_negative(set, s.put()), 0);
        return s ? s.get() : "(null)";
}

TEST(CapabilityNames, TableMatchesTheKernelsNumbering) {
        EXPECT_EQ(capability_list_length(), 41);
        const struct {
                int cap;
                const char *name;
        } cases[] = {
                {CAP_CHOWN, "cap_chown"},           {CAP_SETPCAP, "cap_setpcap"},   {CAP_SYS_ADMIN, "cap_sys_admin"},
                {CAP_AUDIT_READ, "cap_audit_read"}, {40, "cap_checkpoint_restore"},
        };
        for (const auto &c : cases)
                EXPECT_STREQ(capability_to_name(c.cap), c.name) << c.cap;
        EXPECT_EQ(capability_to_name(41), nullptr);
        EXPECT_EQ(capability_to_name(-1), nullptr);
}

TEST(CapabilityNames, ToStringFormatsUnnamedNumbersUpTo62) {
        char buf[8];
        EXPECT_STREQ(capability_to_string(CAP_KILL, buf), "cap_kill");
        EXPECT_STREQ(capability_to_string(41, buf), "0x29");
        EXPECT_EQ(capability_to_string(41, buf), buf);
        EXPECT_STREQ(capability_to_string(62, buf), "0x3e");
        EXPECT_EQ(capability_to_string(63, buf), nullptr);
        EXPECT_EQ(capability_to_string(-1, buf), nullptr);
}

TEST(CapabilityNames, FromName) {
        const struct {
                const char *name;
                int expected;
        } cases[] = {
                {"cap_chown", 0},
                {"CAP_CHOWN", 0},
                {"Cap_Chown", 0},
                {"cap_checkpoint_restore", 40},
                {"5", 5},
                {"0x10", 16},
                {"62", 62},
                {"63", -EINVAL},
                {"-1", -EINVAL},
                {"chown", -EINVAL},
                {"cap_chown ", -EINVAL},
                {"cap_chow", -EINVAL},
                {"", -EINVAL},
        };
        for (const auto &c : cases)
                EXPECT_EQ(capability_from_name(c.name), c.expected) << c.name;
}

TEST(CapabilitySet, ToString) {
        EXPECT_EQ(set_to_string(0), "");
        EXPECT_EQ(set_to_string(bit(0) | bit(5)), "cap_chown cap_kill");
        // What the running kernel lacks is not printed.
        EXPECT_EQ(set_to_string(bit(cap_last_cap() + 1)), "");
}

TEST(CapabilitySet, NegativeFormIsTakenOnlyWhenShorter) {
        uint64_t all = all_capabilities();
        EXPECT_EQ(set_to_string_negative(all), "~");
        EXPECT_EQ(set_to_string_negative(0), "");
        EXPECT_EQ(set_to_string_negative(bit(CAP_KILL)), "cap_kill");
        EXPECT_EQ(set_to_string_negative(all & ~bit(CAP_KILL)), "~cap_kill");
        // Bits beyond the kernel's last capability don't count.
        EXPECT_EQ(set_to_string_negative(UINT64_MAX), "~");
}

TEST(CapabilitySet, ToStrv) {
        vxtest::Poisoned<char **, strv_free> l;
        EXPECT_EQ(capability_set_to_strv(0, l.put()), 0);
        EXPECT_EQ(l.get(), nullptr);
        EXPECT_EQ(capability_set_to_strv(bit(CAP_SETPCAP) | bit(CAP_CHOWN), l.put()), 0);
        OwnedStr joined{strv_join(l.get(), ",")};
        EXPECT_STREQ(joined.get(), "cap_chown,cap_setpcap");
}

TEST(CapabilitySet, FromString) {
        const struct {
                const char *text;
                int expected;
                uint64_t set;
        } cases[] = {
                {"", 1, 0},
                {"cap_chown cap_kill", 1, bit(0) | bit(5)},
                {"cap_chown bogus cap_kill", 0, bit(0) | bit(5)},
                {"'CAP_KILL' \"cap_setpcap\" 21", 1, bit(5) | bit(8) | bit(21)},
                {"  cap_kill\tcap_kill\n", 1, bit(5)},
                {"63 cap_kill", 0, bit(5)},
                {"cap_kill 'cap_chown", 1, bit(0) | bit(5)}, // relaxed: an open quote ends the text
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint64_t> set;
                EXPECT_EQ(capability_set_from_string(c.text, set.put()), c.expected) << c.text;
                EXPECT_TRUE(set.after(0, c.set)) << c.text;
        }
        EXPECT_EQ(capability_set_from_string("cap_kill bogus", nullptr), 0);
}

TEST(CapabilitySet, TextFormsReadBack) {
        for (uint64_t set : {UINT64_C(0), bit(0), bit(CAP_SYS_ADMIN) | bit(CAP_NET_RAW), all_capabilities(),
                             all_capabilities() & ~bit(3)}) {
                uint64_t back = 0;
                EXPECT_EQ(capability_set_from_string(set_to_string(set).c_str(), &back), 1);
                EXPECT_EQ(back, set);
        }
}

TEST(CapabilitySet, UnknownWordsAreLoggedAtDebugLevel) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                uint64_t set;
                EXPECT_EQ(capability_set_from_string("cap_kill bogus", &set), 0);
                EXPECT_TRUE(vxtest::logged(journal, "Failed to parse capability 'bogus', ignoring: Invalid argument",
                                           {{"PRIORITY", "7"}}));
        });
}

} // namespace
