// User and group identities: validity of ids and names for ids.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/types.h>

#include <string>

#include "alloc-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "user-util.h"

namespace {

TEST(UserUtil, UidIsValid) {
        struct Case {
                uid_t uid;
                bool valid;
        } cases[] = {
                {0, true},     {1, true},          {1000, true},        {65534, true},      {65535, false},
                {65536, true}, {(uid_t) -2, true}, {(uid_t) -1, false}, {0x7FFFFFFF, true},
        };
        for (const Case &c : cases)
                EXPECT_EQ(uid_is_valid(c.uid), c.valid) << c.uid;
}

TEST(UserUtil, ParseUid) {
        struct Case {
                const char *text;
                int r;
                uid_t uid;
        } cases[] = {
                {"0", 0, 0},          {"1000", 0, 1000},      {"4294967294", 0, 4294967294U},
                {"65535", -ENXIO, 0}, {"4294967295", -ENXIO}, {"4294967296", -ERANGE},
                {"+5", -EINVAL},      {" 5", -EINVAL},        {"05", -EINVAL},
                {"-1", -EINVAL},      {"", -EINVAL},          {"12a", -EINVAL},
                {"0x10", -EINVAL},
        };
        for (const Case &c : cases) {
                vxtest::Poisoned<uid_t> uid;
                EXPECT_EQ(parse_uid(c.text, uid.put()), c.r) << c.text;
                EXPECT_TRUE(uid.after(c.r, c.uid)) << c.text;
        }
        EXPECT_EQ(parse_uid("7", nullptr), 0);
}

TEST(UserUtil, UidToName) {
        // A user database of our own, so that the answers don't depend on the machine's.
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = false;
        o.files = {
                {"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"},
                {"/etc/passwd", "root:x:0:0::/root:/bin/sh\n"
                                "vxtester:x:4242:4242::/:/bin/false\n"
                                "fakenobody:x:65534:65534::/:/bin/false\n"
                                "minus:x:65535:65535::/:/bin/false\n"},
        };
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                struct Case {
                        uid_t uid;
                        const char *name;
                } cases[] = {
                        {0, "root"},
                        {4242, "vxtester"},
                        {4711, "4711"},    // no record
                        {65534, "nobody"}, // built in, whatever the database says
                        {65535, "65535"},  // never valid: the database isn't asked
                        {(uid_t) -1, "4294967295"},
                };
                for (const Case &c : cases) {
                        OwnedStr n{uid_to_name(c.uid)};
                        ASSERT_TRUE(n);
                        EXPECT_STREQ(n.get(), c.name) << c.uid;
                }
        });
}

} // namespace
