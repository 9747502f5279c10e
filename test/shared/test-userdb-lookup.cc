// User database lookups: NSS entries converted to records, the synthetic records, drop-in record
// files, and the order in which lookups and enumerations take their sources.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "json-text.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"
#include "user-record-nss.h"
#include "userdb-dropin.h"
#include "userdb-peer.h"
#include "userdb.h"

namespace {

using vxtest::json_format;

// ---- Conversion ----

struct PasswdCase {
        // Serves only as the suffix of the generated test's name, so it must be unique in the list
        // below and made of characters gtest accepts, which is why the cases use underscores.
        const char *name;
        const char *gecos;
        // The cases show which hashes reach the record. "$6$salt$hash" behind a "!" and a lone "!"
        // are kept, while "*", "x" and "!!x" add no privileged section, nor does a hash that is
        // not valid UTF-8.
        const char *hash; // NULL: no shadow entry
        // Shadow dates and ages are counted in days, with -1 for unset. The record holds
        // microseconds, so a value of 2 becomes 2 * 86400 * 1000000 = 172800000000.
        long expire, lstchg, min;
        // Compared as text with the whole record, so it also proves which fields are absent and in
        // what order the others come.
        const char *json;
};

// Has no state of its own: each case builds its passwd and shadow entries on the stack of the test
// body.
class NssPasswd : public testing::TestWithParam<PasswdCase> {};

// Converts one passwd entry, with or without a shadow entry, and compares the JSON and the section
// mask. Everything but the comment field and the shadow values is the same for each case, so a
// difference in the output comes from those.
TEST_P(NssPasswd, Record) {
        const PasswdCase &c = GetParam();
        struct passwd pw = {};
        pw.pw_name = const_cast<char *>("alice");
        pw.pw_uid = 1000;
        pw.pw_gid = 1000;
        pw.pw_gecos = const_cast<char *>(c.gecos);
        pw.pw_dir = const_cast<char *>("/home/alice");
        // An empty shell must leave no trace: none of the expected texts has a "shell" field.
        pw.pw_shell = const_cast<char *>("");
        struct spwd sp = {};
        // Must equal pw_name, since the conversion refuses a shadow entry that belongs to another
        // name.
        sp.sp_namp = pw.pw_name;
        sp.sp_pwdp = const_cast<char *>(c.hash);
        sp.sp_expire = c.expire;
        sp.sp_lstchg = c.lstchg;
        sp.sp_min = c.min;
        // The limits that no case varies are set to unset rather than left at 0, because 0 would
        // be a real number of days and could add fields to each expected text.
        sp.sp_max = sp.sp_warn = sp.sp_inact = -1;
        OwnedUserRecord u;
        // A null hash means passing no shadow entry at all, which is a different input from an
        // entry with unset values. In that case the zeros in the date columns are never read.
        ASSERT_EQ(nss_passwd_to_user_record(&pw, c.hash ? &sp : nullptr, u.put()), 0);
        EXPECT_EQ(json_format(u->json), c.json);
        // The expected mask is derived from the expected JSON: a case whose text has a
        // "privileged" section must also have the privileged bit, and for the others an extra bit
        // is a failure as well.
        uint32_t mask = USER_RECORD_REGULAR;
        if (strstr(c.json, "privileged"))
                mask |= USER_RECORD_PRIVILEGED;
        EXPECT_EQ(static_cast<uint32_t>(u->mask), mask);
}

// BASE opens the object and ends in a comma, and HOME has neither a trailing comma nor a closing
// brace. A case therefore puts optional fields with their own commas around HOME and closes the
// object itself.
#define BASE R"({"userName":"alice","uid":1000,"gid":1000,)"
#define HOME R"("homeDirectory":"/home/alice")"

// The day 213503982 is the last that fits: times 86400000000 it gives 18446744044800000000, just
// below 2^64, and one day more would overflow. Beyond it the timestamp is dropped, but
// "passwordChangeNow":false stays, since the day is still not 0. Expiry days 0 and 1 both only
// lock the account, and day 2 is the first to yield a "notAfterUSec". A colon in the comment field
// becomes a space, and a real name equal to the user name is left out.
INSTANTIATE_TEST_SUITE_P(
        UserDB, NssPasswd,
        testing::Values(
                PasswdCase{"no_shadow", "Alice", nullptr, 0, 0, 0, BASE R"("realName":"Alice",)" HOME "}"},
                PasswdCase{"gecos_is_name", "alice", nullptr, 0, 0, 0, BASE HOME "}"},
                PasswdCase{"gecos_colon", "A:B", nullptr, 0, 0, 0, BASE R"("realName":"A B",)" HOME "}"},
                PasswdCase{"expire_unset", "", "x", -1, -1, -1, BASE HOME "}"},
                PasswdCase{"expire_0", "", "x", 0, -1, -1, BASE HOME R"(,"locked":true})"},
                PasswdCase{"expire_1", "", "x", 1, -1, -1, BASE HOME R"(,"locked":true})"},
                PasswdCase{"expire_2", "", "x", 2, -1, -1, BASE HOME R"(,"locked":false,"notAfterUSec":172800000000})"},
                PasswdCase{"lstchg_0", "", "*", -1, 0, -1, BASE HOME R"(,"passwordChangeNow":true})"},
                PasswdCase{"lstchg_1", "", "*", -1, 1, -1,
                           BASE HOME R"(,"passwordChangeNow":false,"lastPasswordChangeUSec":86400000000})"},
                PasswdCase{"lstchg_beyond", "", "*", -1, 213503983, -1, BASE HOME R"(,"passwordChangeNow":false})"},
                PasswdCase{"min_bounds", "", "!!x", -1, -1, 213503982,
                           BASE HOME R"(,"passwordChangeMinUSec":18446744044800000000})"},
                PasswdCase{"min_beyond", "", "x", -1, -1, 213503983, BASE HOME "}"},
                PasswdCase{"locked_hash", "", "!$6$salt$hash", -1, -1, -1,
                           BASE HOME R"(,"privileged":{"hashedPassword":["!$6$salt$hash"]}})"},
                PasswdCase{"lone_bang", "", "!", -1, -1, -1, BASE HOME R"(,"privileged":{"hashedPassword":["!"]}})"},
                PasswdCase{"not_utf8", "", "$6$\xff\xfe", -1, -1, -1, BASE HOME "}"}),
        [](const auto &p) { return std::string(p.param.name); });

// The refusals must come without an output pointer too, so null is passed throughout: a caller
// that only wants validation gets the same answer as one that wants the record.
TEST(UserDB, NssConversionRefusals) {
        struct passwd pw = {};
        pw.pw_name = const_cast<char *>("");
        // The name is checked although the rest of the entry is zeroed, so an empty name alone is
        // enough for -EINVAL.
        EXPECT_EQ(nss_passwd_to_user_record(&pw, nullptr, nullptr), -EINVAL);
        pw.pw_name = const_cast<char *>("alice");
        struct spwd sp = {};
        // The names differ, "alice" against "bob": shadow data must not be attached to another
        // account.
        sp.sp_namp = const_cast<char *>("bob");
        EXPECT_EQ(nss_passwd_to_user_record(&pw, &sp, nullptr), -EINVAL);
        // A relative home is refused by the record itself.
        pw.pw_dir = const_cast<char *>("home/alice");
        // Only the sign is checked, because the error comes from loading the record and its exact
        // code is not part of what this test fixes.
        EXPECT_LT(nss_passwd_to_user_record(&pw, nullptr, nullptr), 0);
}

// Merges a group entry with its gshadow entry. The lists are "a", "b", "a", "\xff" and "b", "c",
// and the result is a, b, a, c.
TEST(UserDB, NssGroupMembers) {
        // The repeated "a" stays, as duplicates within the group's own list are not removed, and
        // "\xff" is dropped without failing the conversion because it is not valid UTF-8.
        char *gr_mem[] = {const_cast<char *>("a"), const_cast<char *>("b"), const_cast<char *>("a"),
                          const_cast<char *>("\xff"), nullptr};
        // "b" is already a member and is not added again; "c" is new and goes to the end.
        char *sg_mem[] = {const_cast<char *>("b"), const_cast<char *>("c"), nullptr};
        // Administrators get a field of their own and are not added to the members: "d" appears
        // only there.
        char *sg_adm[] = {const_cast<char *>("d"), nullptr};
        struct group gr = {};
        gr.gr_name = const_cast<char *>("wheel");
        gr.gr_gid = 10;
        gr.gr_mem = gr_mem;
        struct sgrp sg = {};
        sg.sg_namp = gr.gr_name;
        sg.sg_passwd = const_cast<char *>("!");
        sg.sg_mem = sg_mem;
        sg.sg_adm = sg_adm;
        OwnedGroupRecord g;
        ASSERT_EQ(nss_group_to_group_record(&gr, &sg, g.put()), 0);
        EXPECT_EQ(json_format(g->json), R"({"groupName":"wheel","gid":10,"members":["a","b","a","c"],)"
                                        R"("privileged":{"hashedPassword":["!"]},"administrators":["d"]})");
        // The same rule as for users: a gshadow entry under another name is an error, not
        // something to ignore.
        sg.sg_namp = const_cast<char *>("other");
        EXPECT_EQ(nss_group_to_group_record(&gr, &sg, nullptr), -EINVAL);
}

// Foreign ids map a number n to 0x7FFE0000 + n, for users and groups alike. For example n = 5
// gives 0x7FFE0005 and the name "foreign-5".
TEST(UserDB, SyntheticForeign) {
        struct Case {
                uid_t n;
                int r;
        };
        // The edges of the range: 65534 is the last number accepted, 65535 is refused although it
        // would still fit in 16 bits, and 65536 lies outside the 16-bit range. A refusal is
        // -ESRCH, so it reads as "no such user" and not as a bad argument.
        for (Case c : {Case{0, 0}, Case{5, 0}, Case{65534, 0}, Case{65535, -ESRCH}, Case{65536, -ESRCH}}) {
                OwnedUserRecord u;
                EXPECT_EQ(synthetic_foreign_user_build(c.n, u.put()), c.r) << c.n;
                OwnedGroupRecord g;
                EXPECT_EQ(synthetic_foreign_group_build(c.n, g.put()), c.r) << c.n;
                // A refused number yields no record, so the fields below must not be read.
                if (c.r < 0)
                        continue;
                EXPECT_EQ(u->uid, 0x7FFE0000u + c.n);
                EXPECT_EQ(user_record_disposition(u.get()), USER_FOREIGN);
                EXPECT_EQ(std::string(u->user_name), "foreign-" + std::to_string(c.n));
                EXPECT_EQ(g->gid, 0x7FFE0000u + c.n);
        }
        // The full text for n = 0, where 0x7FFE0000 is 2147352576 in decimal. The record is locked
        // and has a nologin shell and no home directory.
        OwnedUserRecord u;
        ASSERT_EQ(synthetic_foreign_user_build(0, u.put()), 0);
        EXPECT_EQ(json_format(u->json),
                  R"({"userName":"foreign-0","realName":"Foreign System Image UID 0","uid":2147352576,)"
                  R"("gid":2147352576,"shell":"/usr/sbin/nologin","locked":true,"disposition":"foreign"})");
}

// ---- The sandbox: NSS over fixture files, drop-in directories ----

constexpr const char *kPasswd = "root:x:0:0:root:/root:/bin/sh\n"
                                "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                                "123:x:1001:1001::/home/n:/bin/sh\n"
                                "bob:x:1002:1002::/home/bob:/bin/sh\n";
// bob is left out on purpose of the tests: LookupOrder relies on him to show that a missing shadow
// entry does not make a record incomplete.
constexpr const char *kShadow = "root:!:19000::::::\n"
                                "alice:$6$salt$hash:19000:0:99999:7:::\n";
// wheel supplies the two NSS memberships, alice and bob, that the membership tests expect ahead of
// those from other sources. The other two groups have no listed members.
constexpr const char *kGroup = "root:x:0:\n"
                               "wheel:x:10:alice,bob\n"
                               "alice:x:1000:\n";
// The last field repeats alice, who is in the group file already, so a merged wheel must still
// have two members and not three.
constexpr const char *kGshadow = "wheel:!::alice\n";

vxtest::SandboxOptions nss_sandbox() {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        return o;
}

// A tmpfs over /etc with the account databases and an nsswitch.conf naming only "files" (the
// child has made no lookup yet, so NSS reads this one), and the drop-in directories.
void dropin_dirs(bool dont_synthesize_nobody = false, bool bypass_services = true) {
        // The loader's cache stays, so that getent and the service peers still start.
        std::string cache = vxtest::read_file("/etc/ld.so.cache");
        // The new mount hides the real /etc, so the cache has to be read before it and written
        // back after it. Swapping these steps would lose the cache for the rest of the sandbox.
        vxtest::mount_tmpfs("/etc");
        vxtest::write_file("/etc/ld.so.cache", cache);
        vxtest::write_file("/etc/passwd", kPasswd);
        // The mode matters: the tests that drop to uid 1000 count on being unable to open this
        // file.
        vxtest::write_file("/etc/shadow", kShadow, 0600);
        vxtest::write_file("/etc/group", kGroup);
        vxtest::write_file("/etc/gshadow", kGshadow, 0600);
        // With "files" alone, no other NSS module can add accounts from the host to the expected
        // lists.
        vxtest::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n");
        vxtest::make_dirs("/etc/vexmora");
        // The file's presence is the whole setting, so its content is empty.
        if (dont_synthesize_nobody)
                vxtest::write_file("/etc/vexmora/dont-synthesize-nobody", "");
        vxtest::make_dirs("/etc/userdb");
        vxtest::make_dirs("/run/userdb");
        vxtest::make_dirs("/run/host/userdb");
        // Tests that start service peers pass false here, as with this variable set the lookups
        // would not ask them.
        if (bypass_services)
                setenv("VEXMORA_BYPASS_USERDB", "1", 1);
}

// Builds the smallest record a drop-in file needs. The name is pasted in without escaping, and
// extra must start with its own comma: ("carol", 2000, R"(,"realName":"usr")") gives a userName, a
// uid and a realName.
std::string user_json(const char *name, unsigned uid, const char *extra = "") {
        return std::string(R"({"userName":")") + name + R"(","uid":)" + std::to_string(uid) + extra + "}";
}

// The members membershipdb_by_group_strv() lists for wheel, or what it returned instead of 0.
std::vector<std::string> wheel_members() {
        // A failure comes back as a single made-up entry instead of an assertion, so the
        // comparison in the calling test fails and prints the code.
        char **members = nullptr;
        if (int r = membershipdb_by_group_strv("wheel", 0, &members); r != 0)
                return {"returned " + std::to_string(r)};
        std::vector<std::string> got;
        // Accepts a null list as well as an empty one, and copies the strings so that the list can
        // be freed before returning.
        for (char **m = members; m && *m; m++)
                got.push_back(*m);
        strv_free(members);
        return got;
}

// The same name is written to the directories from the lowest precedence to the highest: /usr/lib,
// /run/host, /run, /etc. Each new file must win over those before it, which stay in place. The
// order of the steps is thus the test itself.
TEST(UserDB, DropinPrecedenceAndNames) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                dropin_dirs();
                // /usr/lib gets an overlay whose changes stay in the sandbox's /tmp.
                vxtest::make_dirs("/tmp/ovl/upper");
                // An overlay needs its work directory on the same filesystem as the upper one,
                // hence both are under one parent.
                vxtest::make_dirs("/tmp/ovl/work");
                // The mount has to precede the creation of /usr/lib/userdb, or the directory would
                // be made in the real /usr/lib. Where overlays are not available the test is
                // skipped instead.
                if (mount("overlay", "/usr/lib", "overlay", 0,
                          "lowerdir=/usr/lib,upperdir=/tmp/ovl/upper,workdir=/tmp/ovl/work") < 0)
                        GTEST_SKIP() << "no overlay: " << strerror(errno);
                vxtest::make_dirs("/usr/lib/userdb");
                vxtest::write_file("/usr/lib/userdb/carol.user", user_json("carol", 2000, R"(,"realName":"usr")"));
                OwnedUserRecord u;
                ASSERT_EQ(dropin_user_record_by_name("carol", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "usr");
                vxtest::write_file("/run/host/userdb/carol.user", user_json("carol", 2000, R"(,"realName":"host")"));
                ASSERT_EQ(dropin_user_record_by_name("carol", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "host");
                vxtest::write_file("/run/userdb/carol.user", user_json("carol", 2000, R"(,"realName":"run")"));
                ASSERT_EQ(dropin_user_record_by_name("carol", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "run");
                vxtest::write_file("/etc/userdb/carol.user", user_json("carol", 2000, R"(,"realName":"etc")"));
                ASSERT_EQ(dropin_user_record_by_name("carol", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "etc");
                EXPECT_FALSE(u->incomplete);

                // The longest name is looked up (its companion's name would be too long: there is none)...
                std::string longest(250, 'a');
                // 250 characters plus the 5 of ".user" make 255, the longest file name Linux
                // allows. With ".user-privileged" it would be 266, and that must count as a
                // missing companion, not as an error.
                vxtest::write_file("/run/userdb/" + longest + ".user", user_json(longest.c_str(), 5));
                ASSERT_EQ(dropin_user_record_by_name(longest.c_str(), nullptr, 0, u.put()), 0);
                EXPECT_FALSE(u->incomplete);
                // ...a longer one cannot be a file name: no file is looked for, nothing is written.
                vxtest::Poisoned<UserRecord *> pu;
                // 251 + 5 = 256 is one too many. The answer is -ESRCH and not a name-too-long
                // error, so a lookup can go on to other sources.
                EXPECT_EQ(dropin_user_record_by_name(std::string(251, 'a').c_str(), nullptr, 0, pu.put()), -ESRCH);
                EXPECT_TRUE(pu.untouched());
                vxtest::Poisoned<GroupRecord *> pg;
                // ".group" is one character longer than ".user", so for groups 250 characters are
                // already too many.
                EXPECT_EQ(dropin_group_record_by_name(std::string(250, 'a').c_str(), nullptr, 0, pg.put()), -ESRCH);
                EXPECT_TRUE(pg.untouched());
                // A slash would lead the path out of the directory, so such a name cannot match a
                // file.
                EXPECT_EQ(dropin_user_record_by_name("a/b", nullptr, 0, nullptr), -ESRCH);
                EXPECT_EQ(dropin_user_record_by_name("nobody-here", nullptr, 0, nullptr), -ESRCH);

                // The file name and the record must agree. Here the file says dave and the record
                // carol, and below the file says 1000 and the record 1001; both are -EINVAL,
                // unlike the -ESRCH of a file that does not exist.
                vxtest::write_file("/run/userdb/dave.user", user_json("carol", 2001));
                EXPECT_EQ(dropin_user_record_by_name("dave", nullptr, 0, nullptr), -EINVAL);
                vxtest::write_file("/run/userdb/1000.user", user_json("zed", 1001));
                EXPECT_EQ(dropin_user_record_by_uid(1000, nullptr, 0, nullptr), -EINVAL);
                // Both fall through to the next source: NSS knows uid 1000.
                ASSERT_EQ(userdb_by_uid(1000, nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->user_name, "alice");
        });
}

// Walks through the states of the companion file: absent, readable, skipped by flag, and
// unreadable. Only the last two make a record incomplete, because only then may privileged data
// exist that the caller did not get.
TEST(UserDB, DropinCompanion) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                dropin_dirs();
                vxtest::write_file("/etc/userdb/erin.user", user_json("erin", 2002));
                OwnedUserRecord u;
                ASSERT_EQ(dropin_user_record_by_name("erin", nullptr, 0, u.put()), 0);
                EXPECT_FALSE(u->incomplete); // no companion: nothing privileged exists

                // Written with mode 0600 so that root reads it here and the child with uid 1000
                // cannot.
                vxtest::write_file("/etc/userdb/erin.user-privileged", R"({"privileged":{"hashedPassword":["$6$x"]}})",
                                   0600);
                ASSERT_EQ(dropin_user_record_by_name("erin", nullptr, 0, u.put()), 0);
                EXPECT_FALSE(u->incomplete);
                EXPECT_TRUE(u->mask & USER_RECORD_PRIVILEGED);

                // The flag skips the companion even for a caller who could read it, and the record
                // is marked accordingly.
                ASSERT_EQ(dropin_user_record_by_name("erin", nullptr, USERDB_NO_SHADOW, u.put()), 0);
                EXPECT_TRUE(u->incomplete);
                EXPECT_FALSE(u->mask & USER_RECORD_PRIVILEGED);
                // Without the companion's say-so a privileged section in the main file is refused.
                vxtest::write_file("/etc/userdb/fay.user",
                                   user_json("fay", 2003, R"(,"privileged":{"hashedPassword":["$6$y"]})"));
                EXPECT_LT(dropin_user_record_by_name("fay", nullptr, USERDB_NO_SHADOW, nullptr), 0);

                // Read by someone the companion's mode shuts out.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // The group ids go first: once the user id is dropped, the process may no
                        // longer change them. Exit status 2 tells a failed setup from a failed
                        // check, which is 1.
                        if (setresgid(1000, 1000, 1000) < 0 || setresuid(1000, 1000, 1000) < 0)
                                vxtest::exit_child(2);
                        UserRecord *v = nullptr;
                        int r = dropin_user_record_by_name("erin", nullptr, 0, &v);
                        // The result is tested first, so the record is not touched when the lookup
                        // failed.
                        bool ok = r == 0 && v->incomplete && !(v->mask & USER_RECORD_PRIVILEGED);
                        user_record_unref(v);
                        // The child must end here, or it would run the remainder of the test a
                        // second time.
                        vxtest::exit_child(ok ? 0 : 1);
                }
                int status = 0;
                // gtest failures in the child would not reach this process, so its exit status
                // carries the verdict.
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
}

// Each source in turn, for the same kind of lookup.
TEST(UserDB, LookupOrder) {
        // Only NSS knows alice at first. A drop-in is added later, and flags then remove sources
        // one by one to show what answers next.
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                dropin_dirs();
                OwnedUserRecord u;
                // NSS, with its shadow data.
                ASSERT_EQ(userdb_by_name("alice", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "Alice");
                EXPECT_FALSE(u->incomplete);
                EXPECT_TRUE(u->mask & USER_RECORD_PRIVILEGED);
                // As with a drop-in's companion, not asking for the shadow data leaves the record
                // marked incomplete.
                ASSERT_EQ(userdb_by_name("alice", nullptr, USERDB_NO_SHADOW, u.put()), 0);
                EXPECT_TRUE(u->incomplete);
                // Someone the shadow database refuses gets the record without its privileged section.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        if (setresgid(1000, 1000, 1000) < 0 || setresuid(1000, 1000, 1000) < 0)
                                vxtest::exit_child(2);
                        UserRecord *v = nullptr;
                        int k = userdb_by_name("alice", nullptr, 0, &v);
                        // Being denied the shadow database is no error for the lookup: it succeeds
                        // with less data and says so through the incomplete flag.
                        bool ok = k == 0 && v->incomplete && !(v->mask & USER_RECORD_PRIVILEGED);
                        user_record_unref(v);
                        vxtest::exit_child(ok ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                // bob has no shadow entry: complete anyway.
                ASSERT_EQ(userdb_by_name("bob", nullptr, 0, u.put()), 0);
                // Incomplete means that access was refused or not attempted, not that there was
                // nothing to find.
                EXPECT_FALSE(u->incomplete);
                // A drop-in comes before NSS.
                vxtest::write_file("/run/userdb/alice.user", user_json("alice", 1000, R"(,"realName":"dropin")"));
                ASSERT_EQ(userdb_by_name("alice", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "dropin");
                // Skipping drop-ins brings the NSS record back, so the file overrides it for the
                // lookup and does not replace it.
                ASSERT_EQ(userdb_by_name("alice", nullptr, USERDB_SKIP_DROPIN, u.put()), 0);
                EXPECT_STREQ(u->real_name, "Alice");

                // Services are bypassed in this sandbox, so only the synthetic records are left,
                // and alice is not among them.
                EXPECT_EQ(userdb_by_name("alice", nullptr, USERDB_SKIP_DROPIN | USERDB_SKIP_NSS, nullptr), -ESRCH);
                // root is still found without NSS because it is built in. The next check switches
                // the built-in records off and gets -ESRCH, which proves where this one came from.
                EXPECT_EQ(userdb_by_name("root", nullptr, USERDB_SKIP_NSS, nullptr), 0);
                EXPECT_EQ(userdb_by_name("root", nullptr, USERDB_SKIP_NSS | USERDB_NO_SYNTHETIC_INTRINSIC, nullptr),
                          -ESRCH);
                // With the flag a numeric name is taken as an id, so "0" is looked up as uid 0.
                // Without it "0" is not a valid user name, and the result is -EINVAL rather than
                // "not found".
                ASSERT_EQ(userdb_by_name("0", nullptr, USERDB_NUMERIC_NAMES, u.put()), 0);
                EXPECT_STREQ(u->user_name, "root");
                EXPECT_EQ(userdb_by_name("0", nullptr, 0, nullptr), -EINVAL);

                // Synthetic foreign records by name and id.
                ASSERT_EQ(userdb_by_name("foreign-5", nullptr, 0, u.put()), 0);
                EXPECT_EQ(u->uid, 0x7FFE0005u);
                // A leading zero is refused, so foreign-5 remains the only spelling for its uid.
                // The number 65536 below is past the end of the range.
                EXPECT_EQ(userdb_by_name("foreign-05", nullptr, 0, nullptr), -ESRCH);
                EXPECT_EQ(userdb_by_name("foreign-65536", nullptr, 0, nullptr), -ESRCH);
                EXPECT_EQ(userdb_by_name("foreign-5", nullptr, USERDB_NO_SYNTHETIC_FOREIGN, nullptr), -ESRCH);
                // By id the number is the distance from the base: 0x7FFE0007 - 0x7FFE0000 = 7.
                ASSERT_EQ(userdb_by_uid(0x7FFE0007, nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->user_name, "foreign-7");
                OwnedGroupRecord g;
                ASSERT_EQ(groupdb_by_gid(0x7FFE0007, nullptr, 0, g.put()), 0);
                EXPECT_STREQ(g->group_name, "foreign-7");

                // A record that fails the filter.
                UserDBMatch m{nullptr, USER_DISPOSITION_MASK_ALL, 5000, UINT32_MAX - 1, {}};
                // alice has uid 1000 and the filter starts at 5000. The result differs from -ESRCH
                // so that a caller can tell "exists but does not match" from "does not exist".
                EXPECT_EQ(userdb_by_name("alice", &m, 0, nullptr), -ENOEXEC);

                ASSERT_EQ(groupdb_by_name("wheel", nullptr, 0, g.put()), 0);
                EXPECT_FALSE(g->incomplete);
                // alice is named in both group and gshadow but counted once, next to bob.
                EXPECT_EQ(strv_length(g->members), 2u);
        });
}

// Runs the same checks in two separate sandboxes, with and without the marker file, so that
// nothing from the first run carries over to the second.
TEST(UserDB, SyntheticNobody) {
        for (bool dont : {false, true}) {
                vxtest::run_in_sandbox(nss_sandbox(), [&](vxtest::Sandbox &) {
                        dropin_dirs(dont);
                        EXPECT_EQ(userdb_by_uid(65534, nullptr, 0, nullptr), dont ? -ESRCH : 0);
                        EXPECT_EQ(groupdb_by_name("nobody", nullptr, 0, nullptr), dont ? -ESRCH : 0);
                        OwnedUserDBIterator it;
                        ASSERT_EQ(userdb_all(nullptr, 0, it.put()), 0);
                        std::vector<std::string> names;
                        for (OwnedUserRecord u; userdb_iterator_get(it.get(), nullptr, u.put()) == 0;)
                                names.push_back(u->user_name);
                        // Counting, rather than searching, also catches a nobody that is listed
                        // twice.
                        EXPECT_EQ(std::count(names.begin(), names.end(), "nobody"), dont ? 0 : 1) << dont;
                });
        }
}

// NSS first, then drop-ins, then root (already seen here) and nobody; an entry our records refuse
// is skipped, not the end of the listing.
TEST(UserDB, Enumeration) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                dropin_dirs();
                // Enumeration takes drop-ins from the files named by id. The same record under its
                // name, written below, must not make carol appear twice.
                vxtest::write_file("/run/userdb/2000.user", user_json("carol", 2000));
                vxtest::write_file("/run/userdb/2001.user", user_json("wrong", 2002));  // skipped
                vxtest::write_file("/run/userdb/carol.user", user_json("carol", 2000)); // not listed
                OwnedUserDBIterator it;
                ASSERT_EQ(userdb_all(nullptr, 0, it.put()), 0);
                std::vector<std::string> names;
                int r;
                // The result is kept because the loop stops on an error as well as at the end;
                // only -ESRCH means that the listing was complete.
                for (OwnedUserRecord u; (r = userdb_iterator_get(it.get(), nullptr, u.put())) == 0;)
                        names.push_back(u->user_name);
                EXPECT_EQ(r, -ESRCH);
                // "123" is absent because an all-digit user name is refused by the records, and
                // root appears once although both NSS and the built-in records have it.
                EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "bob", "carol", "nobody"}));
                // The C library's own view of the same fixture: the NSS part, "123" included.
                EXPECT_EQ(vxtest::run_command("getent passwd | cut -d: -f1 | tr '\\n' ' '"), "root alice 123 bob ");

                // The range 1000 to 1999 leaves out root with 0 and carol with 2000. "123" has the
                // matching uid 1001 but stays refused. The same filter goes to both the start of
                // the listing and each step.
                UserDBMatch m{nullptr, USER_DISPOSITION_MASK_ALL, 1000, 1999, {}};
                ASSERT_EQ(userdb_all(&m, USERDB_NO_SYNTHETIC_INTRINSIC, it.put()), 0);
                names.clear();
                for (OwnedUserRecord u; userdb_iterator_get(it.get(), &m, u.put()) == 0;)
                        names.push_back(u->user_name);
                EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));

                // With services bypassed, NSS and drop-ins skipped, nothing is left to enumerate.
                // That is reported at the start, even though the built-in records were not
                // switched off.
                EXPECT_EQ(userdb_all(nullptr, USERDB_SKIP_NSS | USERDB_SKIP_DROPIN, it.put()), -ENOLINK);

                vxtest::write_file("/run/userdb/3000.group", R"({"groupName":"staff","gid":3000})");
                ASSERT_EQ(groupdb_all(nullptr, 0, it.put()), 0);
                names.clear();
                for (OwnedGroupRecord g; (r = groupdb_iterator_get(it.get(), nullptr, g.put())) == 0;)
                        names.push_back(g->group_name);
                EXPECT_EQ(r, -ESRCH);
                // Groups follow the same order of sources: the NSS groups, then the drop-in staff,
                // then nobody, with root not repeated.
                EXPECT_EQ(names, (std::vector<std::string>{"root", "wheel", "alice", "staff", "nobody"}));
        });
}

TEST(UserDB, Memberships) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                dropin_dirs();
                // The file name carries the membership as user:group. "alice.membership" has no
                // separator and "alice:whe:el.membership" has two, so neither may show up in any
                // result below.
                for (const char *f : {"carol:wheel.membership", "alice:audio.membership", "alice.membership",
                                      "alice:whe:el.membership"})
                        vxtest::write_file(std::string("/run/userdb/") + f, "{}\n"); // an empty file masks
                // Drains an iterator into "user:group" strings. The two strings of each step
                // belong to the caller and are freed here. Any nonzero result ends the loop, so an
                // error looks like the end and shows only as missing pairs.
                auto pairs = [](UserDBIterator *it) {
                        std::vector<std::string> out;
                        char *u, *g;
                        while (membershipdb_iterator_get(it, &u, &g) == 0) {
                                out.push_back(std::string(u) + ":" + g);
                                free(u);
                                free(g);
                        }
                        return out;
                };
                OwnedUserDBIterator it;
                ASSERT_EQ(membershipdb_all(0, it.put()), 0);
                EXPECT_EQ(pairs(it.get()),
                          (std::vector<std::string>{"alice:wheel", "bob:wheel", "alice:audio", "carol:wheel"}));
                // The user filter applies to both sources: one pair comes from the group file and
                // the other from a drop-in.
                ASSERT_EQ(membershipdb_by_user("alice", 0, it.put()), 0);
                EXPECT_EQ(pairs(it.get()), (std::vector<std::string>{"alice:wheel", "alice:audio"}));
                ASSERT_EQ(membershipdb_by_group("wheel", 0, it.put()), 0);
                EXPECT_EQ(pairs(it.get()), (std::vector<std::string>{"alice:wheel", "bob:wheel", "carol:wheel"}));

                // alice is now in wheel through NSS and through a drop-in, yet the member list
                // must name her once.
                vxtest::write_file("/etc/userdb/alice:wheel.membership", "{}\n");
                EXPECT_EQ(wheel_members(), (std::vector<std::string>{"alice", "bob", "carol"}));
                // A colon separates user and group, so it cannot be part of a user name: an
                // invalid argument, not an empty result.
                EXPECT_EQ(membershipdb_by_user("a:b", 0, it.put()), -EINVAL);
        });
}

// ---- With services ----

#define SVC_USER(name, uid, real)                                                                                      \
        R"({"parameters":{"record":{"userName":")" name R"(","uid":)" #uid R"(,"realName":")" real                     \
        R"(","service":"t"}}})"

// Services come first; a record they found but that fails the filter ends the lookup; with no
// service to ask the lookup goes on to the other sources.
TEST(UserDB, LookupWithServices) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                vxtest::UserdbPeer found("found", "{\"replies\":[" SVC_USER("alice", 1000, "service") "]}");
                vxtest::UserdbPeer non_matching(
                        "non-matching", R"({"replies":[{"error":"io.vexmora.UserDatabase.NonMatchingRecordFound"}]})");
                // The second argument leaves services enabled; the variable set below then chooses
                // which of the two peers is asked.
                dropin_dirs(false, false);
                vxtest::write_file("/run/userdb/alice.user", user_json("alice", 1000, R"(,"realName":"dropin")"));
                OwnedUserRecord u;
                setenv("VEXMORA_ONLY_USERDB", "found", 1);
                ASSERT_EQ(userdb_by_name("alice", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "service");
                setenv("VEXMORA_ONLY_USERDB", "non-matching", 1);
                // The drop-in file for alice exists and would match, but is not reached: the
                // service's answer is final.
                EXPECT_EQ(userdb_by_name("alice", nullptr, 0, nullptr), -ENOEXEC);
                // No peer has this name, so there is nothing to ask, and the drop-in answers
                // instead of an error.
                setenv("VEXMORA_ONLY_USERDB", "io.vexmora.Nothing", 1);
                ASSERT_EQ(userdb_by_name("alice", nullptr, 0, u.put()), 0);
                EXPECT_STREQ(u->real_name, "dropin");
                EXPECT_EQ(userdb_by_name("root", nullptr, USERDB_SKIP_NSS, nullptr), 0);
                // The peer was asked once, by the first lookup. The later ones had another service
                // selected and must not have contacted it.
                EXPECT_EQ(found.calls().size(), 1u);
        });
}

// NSS, then the services' records; one service that cannot enumerate does not hide the others', and
// the listing ends with -ESRCH after them.
TEST(UserDB, EnumerationWithServices) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                vxtest::UserdbPeer lists("lists", "{\"replies\":[" SVC_USER("svc-a", 3000, "a") "," SVC_USER(
                                                          "nobody", 65534, "theirs") "]}");
                vxtest::UserdbPeer cannot(
                        "cannot", R"({"replies":[{"error":"io.vexmora.UserDatabase.EnumerationNotSupported"}]})");
                dropin_dirs(false, false);
                OwnedUserDBIterator it;
                ASSERT_EQ(userdb_all(nullptr, 0, it.put()), 0);
                std::vector<std::string> names;
                int r;
                for (OwnedUserRecord u; (r = userdb_iterator_get(it.get(), nullptr, u.put())) == 0;)
                        names.push_back(u->user_name);
                EXPECT_EQ(r, -ESRCH);
                // The service's nobody replaces the built-in one.
                EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "bob", "svc-a", "nobody"}));
                // Shows that this service really was asked and failed, so the complete listing
                // above is not just the result of leaving it out.
                EXPECT_EQ(cannot.calls().size(), 1u);

                // Only the service that cannot enumerate, and no other source: its error.
                setenv("VEXMORA_ONLY_USERDB", "cannot", 1);
                // Starting the listing still succeeds, since the service's reply is only seen when
                // the first entry is fetched.
                ASSERT_EQ(userdb_all(nullptr, USERDB_SKIP_NSS | USERDB_NO_SYNTHETIC_INTRINSIC, it.put()), 0);
                // The error surfaces here because no other service answered; in the first listing
                // the same reply was passed over.
                EXPECT_EQ(userdb_iterator_get(it.get(), nullptr, nullptr), -EOPNOTSUPP);
        });
}

TEST(UserDB, MembershipsWithServices) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                // alice is also in wheel through NSS, so of the two replies only dave may add a
                // member.
                vxtest::UserdbPeer peer("svc", R"({"replies":[{"parameters":{"userName":"dave","groupName":"wheel"}},)"
                                               R"({"parameters":{"userName":"alice","groupName":"wheel"}}]})");
                dropin_dirs(false, false);
                vxtest::write_file("/run/userdb/carol:wheel.membership", "{}\n");
                EXPECT_EQ(wheel_members(), (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
                // One query is enough, and it carries the group name, so the service can filter on
                // its side instead of sending every membership.
                EXPECT_EQ(peer.calls(), std::vector<std::string>{R"({"groupName":"wheel","service":"svc"})"});
        });
}

// A service's membership reply that names only the user (or only the group) is refused with the rest of
// that service's answer, as an invalid record is: it used to stay stored and abort the process at the next.
TEST(UserDB, HalfAMembershipIsRefused) {
        vxtest::run_in_sandbox(nss_sandbox(), [](vxtest::Sandbox &) {
                // The incomplete reply comes first and a valid one follows, so the test covers
                // what happens after the bad entry and not just the entry itself.
                vxtest::UserdbPeer peer("svc", R"({"replies":[{"parameters":{"userName":"eve"}},)"
                                               R"({"parameters":{"userName":"dave","groupName":"wheel"}}]})");
                dropin_dirs(false, false);
                // A drop-in member next to the two from NSS shows that the service's failure costs
                // only its own answer.
                vxtest::write_file("/run/userdb/carol:wheel.membership", "{}\n");
                // No dave: the service failed.
                EXPECT_EQ(wheel_members(), (std::vector<std::string>{"alice", "bob", "carol"}));
        });
}

} // namespace
