// UID classification: the system ranges read from login.defs fixtures below a root, and which users log
// to the system journal.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "sandbox.h"
#include "temp-dir.h"
#include "uid-classification.h"

namespace {

// Positional initialisers follow this order: uid minimum, uid maximum, gid minimum, gid maximum.
// The defaulted equality lets EXPECT_EQ compare all four bounds at once.
struct Defs {
        uid_t uid_min, uid_max;
        gid_t gid_min, gid_max;
        bool operator==(const Defs &) const = default;
};

Defs defs_of(const UGIDAllocationRange &r) {
        return {r.system_uid_min, r.system_uid_max, r.system_gid_min, r.system_gid_max};
}

} // namespace

TEST(ReadLoginDefs, Fixtures) {
        // A minimum above its maximum falls back to 201, or to one below the maximum if that is
        // lower: 500 with 400 gives 201, 500 with 150 gives 149. A repeated key takes its last
        // value, and the malformed lines in the last row leave the defaults standing.
        struct {
                const char *content;
                Defs expected;
        } cases[] = {
                {"", {201, 999, 201, 999}},
                {"SYS_UID_MIN 100\nSYS_UID_MAX\t500\nSYS_GID_MIN   300\nSYS_GID_MAX 400\n", {100, 500, 300, 400}},
                {"SYS_UID_MIN 500\nSYS_UID_MAX 400\n", {201, 400, 201, 999}},
                {"SYS_UID_MIN 500\nSYS_UID_MAX 150\n", {149, 150, 201, 999}},
                // 0 is read as 1; the minimum above it is then reset to one below.
                {"SYS_UID_MAX 0\nSYS_GID_MIN 0\n", {0, 1, 1, 999}},
                {"SYS_UID_MAX 300\nSYS_UID_MAX 400\n", {201, 400, 201, 999}},
                {"SYS_UID_MAX bogus\n# SYS_UID_MIN 5\n SYS_UID_MIN 5\nSYS_UID_MINIMUM 7\nSYS_UID_MIN\n",
                 {201, 999, 201, 999}},
        };
        for (auto &c : cases) {
                vxtest::TempDir root("vx-login-defs");
                vxtest::make_dir(root / "etc");
                vxtest::write_file(root / "etc/login.defs", c.content);
                // A fresh range per case keeps bounds from an earlier fixture out of the
                // comparison.
                UGIDAllocationRange r;
                // With a null path the file is looked up below the root; an empty file still
                // returns 1.
                EXPECT_EQ(read_login_defs(&r, nullptr, root.path().c_str()), 1) << c.content;
                EXPECT_EQ(defs_of(r), c.expected) << c.content;
        }
}

TEST(ReadLoginDefs, MissingOverlongAndExplicitPath) {
        vxtest::TempDir root("vx-login-defs");
        UGIDAllocationRange r;
        // A missing file returns 0 rather than an error, and the range still receives the
        // defaults.
        EXPECT_EQ(read_login_defs(&r, nullptr, root.path().c_str()), 0);
        EXPECT_EQ(defs_of(r), (Defs{201, 999, 201, 999}));

        // The 3000 characters before the newline form a single line, too long for the reader.
        std::string f = root.file("long.defs", std::string(3000, 'x') + "\n");
        EXPECT_EQ(read_login_defs(&r, f.c_str(), nullptr), -ENOBUFS);

        // An explicit path needs no root, and the range is reusable after the failed call.
        f = root.file("other.defs", "SYS_GID_MAX 555\n");
        EXPECT_EQ(read_login_defs(&r, f.c_str(), nullptr), 1);
        EXPECT_EQ(r.system_gid_max, 555u);
}

TEST(UidClassification, SystemAndJournalUsers) {
        // The machine's own /etc stays untouched: the sandbox's root is ours.
        vxtest::run_in_sandbox({.files = {{"/etc/login.defs", "SYS_UID_MAX 499\nSYS_GID_MAX 599\n"}}},
                               [](vxtest::Sandbox &) {
                                       // Both maxima are inclusive; under the default of 999, 500
                                       // and 600 would count as system ids.
                                       EXPECT_TRUE(uid_is_system(499));
                                       EXPECT_FALSE(uid_is_system(500));
                                       EXPECT_TRUE(gid_is_system(599));
                                       EXPECT_FALSE(gid_is_system(600));
                                       for (uid_t u : {0U, 499U, 61184U, 65519U, 65534U, 2147352576U, 2147418111U})
                                               EXPECT_TRUE(uid_for_system_journal(u)) << u;
                                       // 500, 65520 and 2147418112 each sit one past an accepted
                                       // id above, pinning the upper edges; 65534 is accepted
                                       // although 65535 is not.
                                       for (uid_t u : {500U, 60000U, 65520U, 65535U, 2147418112U})
                                               EXPECT_FALSE(uid_for_system_journal(u)) << u;
                               });
}
