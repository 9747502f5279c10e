// Effective values, login and password verdicts, and lookup filters of user records.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <functional>
#include <string>
#include <vector>

#include "json-text.h"
#include "sandbox.h"
#include "strv.h"
#include "time-util.h"
#include "user-record.h"

namespace {

constexpr UserRecordLoadFlags kAll = 0x1f8080;
// One day in microseconds, 86,400,000,000, the unit of the record's time fields.
constexpr uint64_t kDay = 24 * 3600 * USEC_PER_SEC;

// A failed load is reported with EXPECT, since ASSERT can't be used in a function that returns a
// value. The test then goes on with the record as it is.
OwnedUserRecord load(const std::string &text) {
        OwnedJsonVariant v = vxtest::json_parse(text.c_str());
        OwnedUserRecord u(user_record_new());
        EXPECT_EQ(user_record_load(u.get(), v.get(), kAll), 0) << text;
        return u;
}

// Wraps a list of JSON members, given without braces, into a record for uid 1000. The comma is
// added only when there are such members, since a trailing one would be invalid JSON. No gid is
// set, which lets the tests below check that it follows the uid.
OwnedUserRecord user(const std::string &fields = "") {
        return load("{\"userName\":\"account\",\"uid\":1000" + (fields.empty() ? "" : "," + fields) + "}");
}

struct VerdictCase {
        const char *name;
        // The time is passed in when the test runs. The parameters are built once at program
        // start, so a time stored there would be older than the test.
        std::function<void(UserRecord *, uint64_t now)> set;
        int blocked;
};

class Blocked : public testing::TestWithParam<VerdictCase> {};

TEST_P(Blocked, Verdict) {
        OwnedUserRecord u = user();
        // The tested function reads the clock again a little later. The cases use offsets of a
        // whole day, so the gap between the two readings can't change a verdict.
        GetParam().set(u.get(), now(CLOCK_REALTIME));
        EXPECT_EQ(user_record_test_blocked(u.get()), GetParam().blocked);
}

// Each time limit has its own error code, so a case fails when the wrong check answers first. The
// last argument turns the case name into the test name, for which gtest allows letters, digits and
// underscores and demands that no name occurs twice.
INSTANTIATE_TEST_SUITE_P(
        UserRecordQuery, Blocked,
        testing::Values(
                VerdictCase{"open", [](UserRecord *, uint64_t) {}, 0},
                VerdictCase{"locked",
                            [](UserRecord *u, uint64_t n) {
                                    u->locked = 1;
                                    u->not_before_usec = n + kDay; // locked wins
                            },
                            -ENOLCK},
                VerdictCase{"not_yet", [](UserRecord *u, uint64_t n) { u->not_before_usec = n + kDay; }, -EL2HLT},
                VerdictCase{"expired", [](UserRecord *u, uint64_t n) { u->not_after_usec = n - kDay; }, -EL3HLT},
                VerdictCase{"from_the_future", [](UserRecord *u, uint64_t n) { u->last_change_usec = n + kDay; },
                            -ESTALE},
                VerdictCase{"window_open",
                            [](UserRecord *u, uint64_t n) {
                                    // With all three times set, the account is open as long as now
                                    // lies between the first two and the last change is in the
                                    // past.
                                    u->not_before_usec = n - kDay;
                                    u->not_after_usec = n + kDay;
                                    u->last_change_usec = n - kDay;
                            },
                            0}),
        [](const auto &p) { return std::string(p.param.name); });

// The policy is described in days after the last change. A policy without a known change time
// gives -ENETDOWN, and one with a change time ahead of the clock gives -ESTALE. A warning period
// alone is no policy: future_without_policy has just that and a change time in the future, and
// still passes.
struct PasswordCase {
        const char *name;
        // Days, relative to now for last; -1 leaves a field unset.
        int64_t last_days_ago, min, max, warn, inactive;
        // For the first field, -2 stands for a change one day in the future. The other four are
        // durations and not points in time.
        int r;
        bool change_now = false;
};

class PasswordChange : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordChange, Verdict) {
        const PasswordCase &c = GetParam();
        OwnedUserRecord u = user();
        uint64_t n = now(CLOCK_REALTIME);
        // A negative count becomes UINT64_MAX, the value by which the record marks a field as
        // unset.
        auto days = [](int64_t d) { return d < 0 ? UINT64_MAX : static_cast<uint64_t>(d) * kDay; };
        // An unset change time must not go through the subtraction: n - UINT64_MAX wraps around to
        // n + 1, a moment just ahead and not an unset field.
        if (c.last_days_ago != -1)
                u->last_password_change_usec = c.last_days_ago == -2 ? n + kDay : n - days(c.last_days_ago);
        u->password_change_min_usec = days(c.min);
        u->password_change_max_usec = days(c.max);
        u->password_change_warn_usec = days(c.warn);
        u->password_change_inactive_usec = days(c.inactive);
        u->password_change_now = c.change_now;
        EXPECT_EQ(user_record_test_password_change_required(u.get()), c.r);
}

// With the last change 10 days ago, expires_soon has a maximum of 30 and a warning of 25 days, so
// the warning began on day 5. In the fine case it begins on day 25. Under expired, day 5 has
// passed but a change is still allowed; with 1 day of inactivity, day 6 has passed as well and the
// account is rejected. A minimum of 20 days forbids a change on day 10: that turns an expired
// password into a rejection, and a mere warning into -EROFS.
INSTANTIATE_TEST_SUITE_P(UserRecordQuery, PasswordChange,
                         testing::Values(PasswordCase{"admin_says_now", 10, -1, -1, -1, -1, -EKEYREVOKED, true},
                                         PasswordCase{"no_policy", -1, -1, -1, -1, -1, 0},
                                         PasswordCase{"policy_without_timestamp", -1, 1, -1, -1, -1, -ENETDOWN},
                                         PasswordCase{"changed_in_the_future", -2, 1, -1, -1, -1, -ESTALE},
                                         PasswordCase{"future_without_policy", -2, -1, -1, 3, -1, 0},
                                         PasswordCase{"expires_soon", 10, 1, 30, 25, -1, -EKEYEXPIRED},
                                         PasswordCase{"expired", 10, 1, 5, -1, -1, -EOWNERDEAD},
                                         PasswordCase{"expired_for_good", 10, 1, 5, -1, 1, -EKEYREJECTED},
                                         PasswordCase{"expired_not_permitted", 10, 20, 5, -1, -1, -EKEYREJECTED},
                                         PasswordCase{"too_early_no_max", 10, 20, -1, -1, -1, -EROFS},
                                         PasswordCase{"warn_not_permitted", 10, 20, 30, 25, -1, -EROFS},
                                         PasswordCase{"fine", 10, 1, 30, 5, -1, 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// UINT64_MAX means unset, so UINT64_MAX - 1 is the largest value that counts as set. Added to any
// real time it wraps around: last + min would come out as last - 2, a moment already past. The
// verdicts show that such a sum is taken as a point never reached.
TEST(UserRecordQuery, PasswordChangeSumsThatOverflowAreNeverReached) {
        OwnedUserRecord u = user();
        u->last_password_change_usec = now(CLOCK_REALTIME) - kDay;
        u->password_change_min_usec = UINT64_MAX - 1; // last + min overflows: never permitted
        EXPECT_EQ(user_record_test_password_change_required(u.get()), -EROFS);
        // The minimum is unset again, as it would otherwise forbid the change and hide the verdict
        // on the maximum.
        u->password_change_min_usec = UINT64_MAX;
        u->password_change_max_usec = UINT64_MAX - 1; // never expires
        EXPECT_EQ(user_record_test_password_change_required(u.get()), 0);
        // The change was a day ago, so a maximum of half a day ended about twelve hours ago.
        u->password_change_max_usec = kDay / 2;            // expired
        u->password_change_inactive_usec = UINT64_MAX - 1; // max + inactive overflows: not dead for good
        EXPECT_EQ(user_record_test_password_change_required(u.get()), -EOWNERDEAD);
}

// Without a begin and a count there is nothing to work from, and the result is UINT64_MAX.
// Otherwise 0 means that a try is allowed at once, and another value is the time of the next one.
TEST(UserRecordQuery, RatelimitNextTry) {
        OwnedUserRecord u = user();
        EXPECT_EQ(user_record_ratelimit_next_try(u.get()), UINT64_MAX);
        // One second ago, so that the default interval of a minute is still running in the checks
        // below.
        uint64_t begin = now(CLOCK_REALTIME) - USEC_PER_SEC;
        u->ratelimit_begin_usec = begin;
        // One try below the default limit of 30, so no waiting is needed. At 30 the next try has
        // to wait for the end of the interval, 60 seconds after its begin.
        u->ratelimit_count = 29;
        EXPECT_EQ(user_record_ratelimit_next_try(u.get()), 0u);
        u->ratelimit_count = 30;
        EXPECT_EQ(user_record_ratelimit_next_try(u.get()), begin + 60 * USEC_PER_SEC);
        // Begin plus interval would overflow here, and the result is UINT64_MAX instead of a
        // wrapped time that looks long past.
        u->ratelimit_interval_usec = UINT64_MAX - 1;
        EXPECT_EQ(user_record_ratelimit_next_try(u.get()), UINT64_MAX);
        // Back to the default interval, so that the begin in the future is what decides the last
        // check.
        u->ratelimit_interval_usec = UINT64_MAX;
        u->ratelimit_begin_usec = now(CLOCK_REALTIME) + kDay;
        EXPECT_EQ(user_record_ratelimit_next_try(u.get()), UINT64_MAX);
}

// These members form the whole record, including the user name, because the cases vary the name
// and leave out the uid, which the user() helper sets itself.
struct DispositionCase {
        const char *fields;
        // An int, since it holds either a disposition or a negative error code.
        int disposition;
};

class Disposition : public testing::TestWithParam<DispositionCase> {};

TEST_P(Disposition, FromUid) {
        OwnedUserRecord u = load(std::string("{") + GetParam().fields + "}");
        EXPECT_EQ(user_record_disposition(u.get()), GetParam().disposition);
}

// The uid normally decides, by the range it falls in. Two things come before it: the name "nobody"
// is intrinsic even with uid 4000, and an explicit disposition makes uid 5 regular. With neither a
// uid nor a disposition there is nothing to go by, and the result is -EINVAL.
INSTANTIATE_TEST_SUITE_P(UserRecordQuery, Disposition,
                         testing::Values(DispositionCase{R"("userName":"a","uid":1000)", USER_REGULAR},
                                         DispositionCase{R"("userName":"a","uid":65534)", USER_INTRINSIC},
                                         DispositionCase{R"("userName":"nobody","uid":4000)", USER_INTRINSIC},
                                         DispositionCase{R"("userName":"a","uid":0)", USER_INTRINSIC},
                                         DispositionCase{R"("userName":"a","uid":5)", USER_SYSTEM},
                                         DispositionCase{R"("userName":"a","uid":61184)", USER_DYNAMIC},
                                         DispositionCase{R"("userName":"a","uid":524288)", USER_CONTAINER},
                                         DispositionCase{R"("userName":"a","uid":2147352577)", USER_FOREIGN},
                                         DispositionCase{R"("userName":"a","uid":2147483648)", USER_RESERVED},
                                         DispositionCase{R"("userName":"a")", -EINVAL},
                                         DispositionCase{R"("userName":"a","uid":5,"disposition":"regular")",
                                                         USER_REGULAR}));

// Values out of range are moved into it instead of being refused. A time cost of 1 µs becomes one
// millisecond and a memory cost of 1 becomes 1024 bytes. The sector size goes down to a power of
// two: 1000 becomes 512.
TEST(UserRecordQuery, LuksAccessors) {
        OwnedUserRecord u = user(R"("luksPbkdfTimeCostUSec":1,"luksPbkdfMemoryCost":1,"luksSectorSize":1000)");
        EXPECT_EQ(user_record_luks_pbkdf_time_cost_usec(u.get()), 1000u);
        EXPECT_EQ(user_record_luks_pbkdf_memory_cost(u.get()), 1024u);
        EXPECT_EQ(user_record_luks_sector_size(u.get()), 512u);
        EXPECT_EQ(user_record_luks_pbkdf_parallel_threads(u.get()), 1u);

        // PBKDF2 knows neither a memory cost nor threads, so both are reported as 0. The time cost
        // is UINT64_MAX - 1, the largest value that isn't the unset mark; it is limited to what
        // fits 32 bits in milliseconds. A sector size of 8192 comes down to 4096, and 0 iterations
        // become 1.
        u = user(R"("luksSectorSize":8192,"luksPbkdfType":"pbkdf2","luksPbkdfForceIterations":0,)"
                 R"("luksPbkdfTimeCostUSec":18446744073709551614)");
        EXPECT_EQ(user_record_luks_sector_size(u.get()), 4096u);
        EXPECT_EQ(user_record_luks_pbkdf_memory_cost(u.get()), 0u);
        EXPECT_EQ(user_record_luks_pbkdf_parallel_threads(u.get()), 0u);
        EXPECT_EQ(user_record_luks_pbkdf_force_iterations(u.get()), 1u);
        EXPECT_EQ(user_record_luks_pbkdf_time_cost_usec(u.get()), UINT64_C(4294967295) * 1000);

        // 3000 is rounded down to 2048 and not to the nearest power. The other fields are unset
        // and show the defaults: half a second, 64 MiB, and UINT64_MAX for no forced iteration
        // count.
        u = user(R"("luksSectorSize":3000)");
        EXPECT_EQ(user_record_luks_sector_size(u.get()), 2048u);
        EXPECT_EQ(user_record_luks_pbkdf_time_cost_usec(u.get()), 500000u);
        EXPECT_EQ(user_record_luks_pbkdf_memory_cost(u.get()), UINT64_C(64) << 20);
        EXPECT_EQ(user_record_luks_pbkdf_force_iterations(u.get()), UINT64_MAX);
}

struct ImageCase {
        const char *fields;
        // Three states: 1 for yes, 0 for no, -1 when the record doesn't tell.
        int removable;
        bool discard, offline_discard;
};

class Image : public testing::TestWithParam<ImageCase> {};

TEST_P(Image, RemovableAndDiscard) {
        OwnedUserRecord u = user(GetParam().fields);
        EXPECT_EQ(user_record_removable(u.get()), GetParam().removable);
        EXPECT_EQ(user_record_luks_discard(u.get()), GetParam().discard);
        EXPECT_EQ(user_record_luks_offline_discard(u.get()), GetParam().offline_discard);
        // Set on the loaded record directly. The last check then has to give 0 in each case,
        // including those where the storage said 1 or -1 before.
        u->removable = 0; // a status value wins over what the storage implies
        EXPECT_EQ(user_record_removable(u.get()), 0);
}

// A LUKS image counts as removable when it is a device node. The path /devices/x shows that "/dev"
// must match as a whole path component and not as a string prefix. Online discard defaults to on
// for the device and off for an image file, while offline discard is on for both. An explicit
// luksDiscard of false turns off both for the device. A record without a storage type gives -1.
INSTANTIATE_TEST_SUITE_P(
        UserRecordQuery, Image,
        testing::Values(ImageCase{R"("storage":"luks","imagePath":"/dev/sdb1")", 1, true, true},
                        ImageCase{R"("storage":"luks","imagePath":"/home/account.home")", 0, false, true},
                        ImageCase{R"("storage":"luks","imagePath":"/devices/x")", 0, false, true},
                        ImageCase{R"("storage":"cifs")", 0, false, false},
                        ImageCase{R"("homeDirectory":"/home/account")", -1, false, true},
                        ImageCase{R"("storage":"luks","imagePath":"/dev/sdb1","luksDiscard":false)", 1, false, false}));

TEST(UserRecordQuery, FallbacksAndDefaults) {
        // The fallbacks come from the status section, which needs this machine's ID: set them here.
        auto fallback = [](UserRecord *r, const char *shell, const char *home, bool use) {
                // The strings are duplicated because the record owns these fields. The old
                // pointers are overwritten without being freed, so this is meant for a freshly
                // loaded record without a status section.
                r->fallback_shell = shell ? strdup(shell) : nullptr;
                r->fallback_home_directory = home ? strdup(home) : nullptr;
                r->use_fallback = use;
        };
        // The fallback shell replaces an ordinary shell, as the /bin/fish record below shows, but
        // not nologin: a fallback must not open an account that its shell keeps closed.
        OwnedUserRecord u = user(R"("shell":"/usr/sbin/nologin","homeDirectory":"/home/account")");
        fallback(u.get(), "/bin/zsh", "/var/fallback", true);
        EXPECT_STREQ(user_record_shell(u.get()), "/usr/sbin/nologin");
        EXPECT_STREQ(user_record_home_directory(u.get()), "/var/fallback");
        EXPECT_STREQ(user_record_image_path(u.get()), "/home/account"); // no fallback step

        u = user(R"("shell":"/bin/fish")");
        // With no fallback home given, the usual one is used even though the fallback is switched
        // on.
        fallback(u.get(), "/bin/zsh", nullptr, true);
        EXPECT_STREQ(user_record_shell(u.get()), "/bin/zsh");
        EXPECT_STREQ(user_record_home_directory(u.get()), "/home/account"); // derived on load
        u = user();
        // Both fallbacks are present but switched off, so the record's own values and the defaults
        // for a regular user apply.
        fallback(u.get(), "/bin/zsh", "/var/fallback", false);
        EXPECT_STREQ(user_record_home_directory(u.get()), "/home/account"); // derived on load
        EXPECT_STREQ(user_record_shell(u.get()), "/bin/bash");
        // The record has no gid, so the uid serves as one.
        EXPECT_EQ(user_record_gid(u.get()), 1000u);

        u = load(R"({"userName":"root","uid":0})");
        EXPECT_STREQ(user_record_shell(u.get()), "/bin/sh");
        EXPECT_STREQ(user_record_home_directory(u.get()), "/root");
        // A system user gets other defaults: no login shell, the root directory as home, no list
        // of fields it may change itself, and UINT32_MAX, the full scale, as its limit for /tmp.
        u = load(R"({"userName":"daemon","uid":2,"gid":7})");
        EXPECT_STREQ(user_record_shell(u.get()), "/usr/sbin/nologin");
        EXPECT_STREQ(user_record_home_directory(u.get()), "/");
        EXPECT_EQ(user_record_gid(u.get()), 7u);
        EXPECT_EQ(user_record_self_modifiable_fields(u.get()), nullptr);
        EXPECT_EQ(user_record_tmp_limit_scale(u.get()), UINT32_MAX);

        u = user(R"("mountNoSuid":true,"mountNoDevices":false,"mountNoExecute":true)");
        // An option set to false adds no flag, so the mask holds the two that are true.
        EXPECT_EQ(user_record_mount_flags(u.get()), static_cast<unsigned long>(MS_NOSUID | MS_NOEXEC));
        // The scale runs up to UINT32_MAX, and 0xCCCCCCCC is 80% of that: 4294967295 × 0.8 =
        // 3435973836.
        EXPECT_EQ(user_record_tmp_limit_scale(u.get()), UINT32_C(0xCCCCCCCC));
        EXPECT_EQ(user_record_dev_shm_limit_scale(u.get()), UINT32_C(0xCCCCCCCC));
        EXPECT_TRUE(strv_contains(user_record_self_modifiable_fields(u.get()), "realName"));
        EXPECT_TRUE(strv_contains(user_record_self_modifiable_blobs(u.get()), "avatar"));
        EXPECT_TRUE(strv_contains(user_record_self_modifiable_privileged(u.get()), "hashedPassword"));

        // Empty lists of its own allow nothing: they are no missing lists that fall back to the defaults.
        u = user(R"("selfModifiableFields":[],"selfModifiableBlobs":[],"selfModifiablePrivileged":[])");
        for (char **l : {user_record_self_modifiable_fields(u.get()), user_record_self_modifiable_blobs(u.get()),
                         user_record_self_modifiable_privileged(u.get())}) {
                // An empty list is a valid pointer to a lone NULL, and a missing one is a null
                // pointer. The ASSERT has to come first, as the next check reads through the
                // pointer.
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l[0], nullptr);
        }
}

// Unset sets are reported as UINT64_MAX, which keeps them apart from an empty set with the value
// 0.
TEST(UserRecordQuery, Capabilities) {
        OwnedUserRecord u = user();
        EXPECT_EQ(user_record_capability_bounding_set(u.get()), UINT64_MAX);
        EXPECT_EQ(user_record_capability_ambient_set(u.get()), UINT64_MAX);
        u = user(R"("capabilityBoundingSet":["CAP_CHOWN","CAP_NO_SUCH","CAP_KILL"],)"
                 R"("capabilityAmbientSet":["CAP_KILL","CAP_NET_RAW"])");
        // The bit positions are the kernel's capability numbers, 0 for CAP_CHOWN and 5 for
        // CAP_KILL, so the bounding set is 0x21. The unknown name is skipped without an error.
        // CAP_NET_RAW isn't in the bounding set and therefore drops out of the ambient set.
        const uint64_t chown = UINT64_C(1) << 0, kill = UINT64_C(1) << 5;
        EXPECT_EQ(user_record_capability_bounding_set(u.get()), chown | kill);
        EXPECT_EQ(user_record_capability_ambient_set(u.get()), kill);
}

// The preferred language comes first, then the additional ones in their order without repeats:
// de_DE, fr_FR, it_IT, three entries and not four.
TEST(UserRecordQuery, Languages) {
        OwnedUserRecord u = user(R"("preferredLanguage":"de_DE","additionalLanguages":["fr_FR","de_DE","it_IT"])");
        OwnedStrv l;
        ASSERT_EQ(user_record_languages(u.get(), l.put()), 0);
        ASSERT_EQ(strv_length(l.get()), 3u);
        EXPECT_STREQ(l.get()[0], "de_DE");
        EXPECT_STREQ(l.get()[2], "it_IT");
        // A record without languages succeeds with a null list. The holder still had the list from
        // above, so the null also shows that the output is written.
        u = user();
        ASSERT_EQ(user_record_languages(u.get(), l.put()), 0);
        EXPECT_EQ(l.get(), nullptr);
}

struct MatchCase {
        const char *name;
        const char *record; // fields after userName "account"
        // Strings to look for in the names of the record; an empty list leaves this filter out.
        std::vector<std::string> fuzzy;
        // One bit per disposition, at the position of its enum value. The uid bounds in the next
        // line are both inclusive.
        uint64_t mask;
        uint32_t min, max;
        bool match;
};

class Match : public testing::TestWithParam<MatchCase> {};

TEST_P(Match, Filter) {
        const MatchCase &c = GetParam();
        OwnedUserRecord u = load(std::string(R"({"userName":"account",)") + c.record + "}");
        OwnedStrv names;
        for (const std::string &s : c.fuzzy)
                ASSERT_EQ(strv_extend(inout(names), s.c_str()), 0);
        // The filter is filled by position, so the values have to follow the order of the
        // structure's fields. It borrows the name list, which must outlive the call. The empty
        // last field leaves the UUID filter off.
        UserDBMatch m = {names.get(), c.mask, c.min, c.max, {}};
        EXPECT_EQ(user_record_match(u.get(), &m), c.match);
}

// 0x7F has the lowest seven bits set, one for each of the seven dispositions used in the tests
// above.
constexpr uint64_t kAllDispositions = 0x7F, kRegular = 1u << USER_REGULAR;

// The filters must all agree for a record to match. Text is searched as a substring without regard
// to case, in the user name, real name, e-mail address and aliases. Failing that, a small edit
// distance will do: "accuont" differs from "account" in two letters and matches, "accuonx" in
// three and doesn't. In system_user_by_mask the uid is in range, and the explicit disposition
// alone excludes the record. The upper bound 0xFFFFFFFE is the highest usable uid, since the value
// above it is the invalid one.
INSTANTIATE_TEST_SUITE_P(
        UserRecordQuery, Match,
        testing::Values(
                MatchCase{"substring_any_case",
                          R"("uid":1000,"realName":"Test Account")",
                          {"acc"},
                          kAllDispositions,
                          0,
                          0xFFFFFFFE,
                          true},
                MatchCase{"distance_two", R"("uid":1000)", {"accuont"}, kAllDispositions, 0, 0xFFFFFFFE, true},
                MatchCase{"distance_three", R"("uid":1000)", {"accuonx"}, kAllDispositions, 0, 0xFFFFFFFE, false},
                MatchCase{"short_strings_need_substring",
                          R"("uid":1000)",
                          {"acx"},
                          kAllDispositions,
                          0,
                          0xFFFFFFFE,
                          false},
                MatchCase{"alias", R"("uid":1000,"aliases":["zebra"])", {"ZEB"}, kAllDispositions, 0, 0xFFFFFFFE, true},
                MatchCase{"email",
                          R"("uid":1000,"emailAddress":"x@example.org")",
                          {"example"},
                          kAllDispositions,
                          0,
                          0xFFFFFFFE,
                          true},
                MatchCase{"system_user_out_of_range", R"("uid":500)", {"account"}, kRegular, 1000, 60000, false},
                MatchCase{"system_user_by_mask",
                          R"("uid":1500,"disposition":"system")",
                          {"account"},
                          kRegular,
                          1000,
                          60000,
                          false},
                MatchCase{"regular_in_range", R"("uid":1500)", {"account"}, kRegular, 1000, 60000, true},
                MatchCase{"upper_bound_inclusive", R"("uid":60000)", {}, kAllDispositions, 1000, 60000, true},
                MatchCase{"above_range", R"("uid":60001)", {}, kAllDispositions, 1000, 60000, false}),
        [](const auto &p) { return std::string(p.param.name); });

TEST(UserRecordQuery, MatchUuid) {
        OwnedUserRecord u = user(R"("uuid":"3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d")");
        // Open in every respect: no names, all dispositions, the whole uid range and no UUID. Such
        // a filter counts as not set, and a null filter accepts the record too.
        UserDBMatch m = {nullptr, 0x7F, 0, 0xFFFFFFFE, {}};
        EXPECT_FALSE(userdb_match_is_set(&m));
        EXPECT_TRUE(user_record_match(u.get(), nullptr));
        ASSERT_EQ(vx_id128_from_string("3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d", &m.uuid), 0);
        EXPECT_TRUE(userdb_match_is_set(&m));
        EXPECT_TRUE(user_record_match(u.get(), &m));
        // A single differing criterion is enough to reject the record, although the others are
        // still wide open.
        ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &m.uuid), 0);
        EXPECT_FALSE(user_record_match(u.get(), &m));
}

TEST(UserRecordQuery, MatchesUserName) {
        OwnedUserRecord u = user(R"("realm":"example.org","aliases":["acct","a@b"])");
        for (const char *yes : {"account", "account@example.org", "acct", "acct@example.org", "a@b", "a@b@example.org"})
                EXPECT_TRUE(user_record_matches_user_name(u.get(), yes)) << yes;
        for (const char *no : {"acc", "acct@other.org", "account@other.org", "@example.org", "b"})
                EXPECT_FALSE(user_record_matches_user_name(u.get(), no)) << no;
}

TEST(UserRecordQuery, Comparisons) {
        // The first two records have the same content; the third differs from them by lacking a
        // change time.
        OwnedUserRecord a = user(R"("lastChangeUSec":5)"), b = user(R"("lastChangeUSec":5)"), c = user();
        EXPECT_TRUE(user_record_equal(a.get(), b.get()));
        EXPECT_FALSE(user_record_equal(a.get(), c.get()));
        // Compatible asks only whether both records can describe the same user. Different content
        // is fine, while another realm, as in the record d below, is not.
        EXPECT_TRUE(user_record_compatible(a.get(), c.get()));
        EXPECT_EQ(user_record_compare_last_change(a.get(), b.get()), 0);
        // A record without a change time sorts as older than one that has it, and swapping the
        // arguments flips the sign.
        EXPECT_EQ(user_record_compare_last_change(c.get(), a.get()), -1);
        EXPECT_EQ(user_record_compare_last_change(a.get(), c.get()), 1);
        OwnedUserRecord d = load(R"({"userName":"account","realm":"x.org"})");
        EXPECT_FALSE(user_record_compatible(a.get(), d.get()));

        // Differs from the first record in its privileged section alone. Compared by the regular
        // section the two are equal; once the mask includes the privileged section they are not.
        OwnedUserRecord p = user(R"("lastChangeUSec":5,"privileged":{"hashedPassword":["$6$x"]})");
        EXPECT_EQ(user_record_masked_equal(a.get(), p.get(), USER_RECORD_REGULAR), 1);
        EXPECT_EQ(user_record_masked_equal(a.get(), p.get(),
                                           static_cast<UserRecordMask>(USER_RECORD_REGULAR | USER_RECORD_PRIVILEGED)),
                  0);
}

struct MaskCase {
        const char *json;
        int r;
        uint64_t mask;
};

class DispositionsMask : public testing::TestWithParam<MaskCase> {};

TEST_P(DispositionsMask, Dispatch) {
        OwnedJsonVariant v = vxtest::json_parse(GetParam().json);
        // An arbitrary start value. A failing dispatch has to leave it in place, so in error cases
        // 77 is expected and the mask of the case is ignored.
        uint64_t mask = 77;
        EXPECT_EQ(json_dispatch_dispositions_mask("dispositionMask", v.get(), 0, &mask), GetParam().r);
        EXPECT_EQ(mask, GetParam().r == 0 ? GetParam().mask : 77u);
}

// JSON null gives UINT64_MAX, while an empty array selects nothing and gives 0. System and regular
// are bits 1 and 3, together 0x0A. One bad entry fails the whole array: "system" is valid in both
// mixed rows, yet the output stays unchanged, so no partial mask is stored.
INSTANTIATE_TEST_SUITE_P(UserRecordQuery, DispositionsMask,
                         testing::Values(MaskCase{"null", 0, UINT64_MAX}, MaskCase{"[]", 0, 0},
                                         MaskCase{R"(["system","regular"])", 0, 0x0A},
                                         MaskCase{R"(["system","bogus"])", -EINVAL, 0},
                                         MaskCase{R"(["system",3])", -EINVAL, 0}, MaskCase{R"("system")", -EINVAL, 0}));

} // namespace

namespace {

struct SelfChangeCase {
        const char *name;
        const char *current, *incoming; // fields after userName "account"
        // 1 when the user may make this change without an administrator, 0 when not.
        int r;
};

class SelfChange : public testing::TestWithParam<SelfChangeCase> {};

TEST_P(SelfChange, Allowed) {
        const SelfChangeCase &c = GetParam();
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        opts.net_ns = false;
        // Per-machine sections are matched against this ID, so the result would otherwise depend
        // on the host that runs the test. The value must stay the same as the one in kHere.
        opts.files = {{"/etc/machine-id", "3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d\n"}};
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // Loading and checking both happen inside the sandbox, so that whichever step
                // looks up the machine ID finds the file above.
                OwnedUserRecord cur = load(std::string(R"({"userName":"account",)") + c.current + "}"),
                                inc = load(std::string(R"({"userName":"account",)") + c.incoming + "}");
                EXPECT_EQ(user_record_self_changes_allowed(cur.get(), inc.get()), c.r);
        });
}

constexpr const char *kHere = R"("matchMachineId":"3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d")";
constexpr const char *kThere = R"("matchMachineId":"0123456789abcdef0123456789abcdef")";

// Builds members with one per-machine section, for example
// "uid":1000,"perMachine":[{"matchMachineId":"…","shell":"/bin/a"}]. The match argument is a
// complete member, quotes included.
std::string per_machine(const char *match, const char *shell) {
        return std::string(R"("uid":1000,"perMachine":[{)") + match + R"(,"shell":")" + shell + R"("}])";
}

// The cases below keep pointers into these strings, so they need static storage and have to be
// defined before the cases in this file, which is the order of their initialization.
const std::string here_a = per_machine(kHere, "/bin/a"), here_b = per_machine(kHere, "/bin/b"),
                  there_a = per_machine(kThere, "/bin/a"), there_b = per_machine(kThere, "/bin/b");

// The current record decides what may change. In widened_list_and_uid the new record adds uid to
// its own list, which doesn't help it. An empty list in the current record takes away the defaults
// that allow the first case. An added unknown privileged member is refused although the keys are
// unchanged. A shell may change in a section that applies to this machine but not in one for
// another machine, and a difference in the secret section doesn't count.
INSTANTIATE_TEST_SUITE_P(
        UserRecordQuery, SelfChange,
        testing::Values(SelfChangeCase{"real_name", R"("uid":1000,"realName":"A")", R"("uid":1000,"realName":"B")", 1},
                        SelfChangeCase{"widened_list_and_uid", R"("uid":1000,"realName":"A")",
                                       R"("realName":"A","selfModifiableFields":["realName","uid"],"uid":1001)", 0},
                        SelfChangeCase{"own_list_narrower", R"("uid":1000,"selfModifiableFields":[],"realName":"A")",
                                       R"("uid":1000,"selfModifiableFields":[],"realName":"B")", 0},
                        SelfChangeCase{"password_hint", R"("uid":1000,"privileged":{"passwordHint":"a"})",
                                       R"("uid":1000,"privileged":{"passwordHint":"b"})", 1},
                        SelfChangeCase{"privileged_kept", R"("uid":1000,"privileged":{"sshAuthorizedKeys":["a"]})",
                                       R"("uid":1000,"privileged":{"sshAuthorizedKeys":["a"],"x":1})", 0},
                        SelfChangeCase{"per_machine_here", here_a.c_str(), here_b.c_str(), 1},
                        SelfChangeCase{"per_machine_elsewhere", there_a.c_str(), there_b.c_str(), 0},
                        SelfChangeCase{"secret_ignored", R"("uid":1000,"secret":{"password":["a"]})",
                                       R"("uid":1000,"secret":{"password":["b"]})", 1}),
        [](const auto &p) { return std::string(p.param.name); });

} // namespace
