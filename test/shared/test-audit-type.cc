// Audit record type names, against the numbers of the kernel's own audit header.
#include <gtest/gtest.h>

#include <linux/audit.h>

#include "audit-type.h"

namespace {

// Checks audit_type_to_string() in two ways: a table of single numbers with their expected names,
// then a sweep over a whole span of numbers that counts the names found. The table pins down exact
// spellings and the gaps around them, and the sweep catches a name that appears or vanishes at a
// number the table does not list.
struct Row {
        int type;
        const char *name; // nullptr: no name
};

// Pastes and stringizes the same token, so KERNEL_ROW(SYSCALL) becomes { AUDIT_SYSCALL, "SYSCALL"
// }: the number comes from the kernel header, the name from the spelling here.
#define KERNEL_ROW(n)                                                                                                  \
        { AUDIT_##n, #n }

} // namespace

TEST(AuditType, Names) {
        const Row rows[] = {
                {999, nullptr},
                {1000, "GET"},
                {1019, "GET_FEATURE"},
                {1020, nullptr},
                {1099, nullptr},
                {1300, "SYSCALL"},
                {1301, nullptr},
                {1400, "AVC"},
                {1423, nullptr},
                {2507, "VIRT_MIGRATE_OUT"},
                {2508, nullptr},
                {8559, nullptr},
                {8560, "MESSAGE_TEXT_MAX"},
                {8561, nullptr},
                {0, nullptr},
                {-1, nullptr},
                {-1300, nullptr},
                // The kernel's numbers, whatever header version this machine has.
                KERNEL_ROW(USER),
                KERNEL_ROW(LOGIN),
                KERNEL_ROW(TTY_SET),
                KERNEL_ROW(SYSCALL),
                KERNEL_ROW(PATH),
                KERNEL_ROW(EXECVE),
                KERNEL_ROW(PROCTITLE),
                KERNEL_ROW(BPF),
                KERNEL_ROW(AVC),
                KERNEL_ROW(MAC_POLICY_LOAD),
                KERNEL_ROW(ANOM_PROMISCUOUS),
                KERNEL_ROW(INTEGRITY_RULE),
                KERNEL_ROW(KERNEL),
                KERNEL_ROW(FIRST_USER_MSG),
        };
        for (const Row &r : rows) {
                const char *name = audit_type_to_string(r.type);
                if (!r.name) {
                        // The message is streamed only when the check fails, and name is then not
                        // null.
                        EXPECT_EQ(name, nullptr) << r.type << " gave " << name;
                        continue;
                }
                // FIRST_USER_MSG is the range's first number, USER_AUTH, not a name of its own.
                EXPECT_STREQ(name, r.type == AUDIT_FIRST_USER_MSG ? "USER_AUTH" : r.name) << r.type;
        }
}

TEST(AuditType, EveryNameInItsRange) {
        int named = 0;
        for (int t = -10; t < 10000; t++)
                if (const char *name = audit_type_to_string(t)) {
                        named++;
                        // The range is only an outer bound: 1020 lies inside it and has no name.
                        EXPECT_TRUE((t >= 1000 && t <= 2507) || t == 8560) << t << " " << name;
                        EXPECT_NE(name[0], '\0');
                }
        // An exact total, so adding or removing a name between -10 and 9999 means changing this
        // number too.
        EXPECT_EQ(named, 223);
}
