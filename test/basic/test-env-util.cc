// Environment variables of the process and environment blocks: validity, lookup, editing, merging,
// expansion and the process's own environment.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "death-text.h"
#include "env-util.h"
#include "linear-time.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"

// Runs the environment helpers against tables of small cases and short scripted sequences,
// comparing return codes, output pointers and resulting lists. Lists the helpers may edit or grow
// are built on the heap, mostly by block(), and converted with strv_to_vector() so that whole
// lists are compared at once. Most tests that change process variables do so inside
// vxtest::run_in_child(). An output pointer is often preset to 1, an address no helper hands out,
// to tell a written output from one left alone. The expansion and boolean cases are parameterized
// tests, and the death tests at the end cover the arguments that must not be NULL.
extern char **environ;

namespace {

using vxtest::strv_to_vector;

using Strings = std::vector<std::string>;

// A heap block the functions under test may free and grow.
OwnedStrv block(std::initializer_list<const char *> entries) {
        // One zeroed pointer is already a complete empty list, because its only element is the
        // terminating NULL. block({}) therefore yields a non-NULL empty list, which is a different
        // input from a NULL list.
        char **l = static_cast<char **>(calloc(1, sizeof(char *)));
        if (!l)
                throw std::bad_alloc();
        for (const char *e : entries)
                if (strv_extend(&l, e) < 0)
                        throw std::bad_alloc();
        return OwnedStrv{l};
}
// Overload for entries computed at run time, such as the thousand names of the merge test.
OwnedStrv block(const Strings &entries) {
        // An empty brace list converts to std::initializer_list by identity but to a vector only
        // through a constructor, so this picks the other overload and does not recurse.
        OwnedStrv l = block({});
        // Appending can move the pointer array, so the owner itself is passed through inout() and
        // ends up holding the current address.
        for (const std::string &e : entries)
                if (strv_extend(inout(l), e.c_str()) < 0)
                        throw std::bad_alloc();
        return l;
}

// Copies the strings out of environ at the moment of the call, so the result stays valid when the
// environment is changed afterwards. The order is kept, which lets a test check the position of
// variables too.
Strings environment() {
        return strv_to_vector(environ);
}

// ---- validity ----

TEST(EnvUtil, NameValidity) {
        struct Case {
                const char *name;
                bool valid;
        };
        // A name consists of ASCII letters, digits and underscores, does not start with a digit
        // and is not empty. The umlaut is a letter to a human reader but a sequence of bytes
        // outside ASCII here, so it is refused.
        const Case cases[] = {
                {"A", true},    {"_9", true},   {"abc_DEF_123", true}, {"9A", false}, {"", false},
                {"A-B", false}, {"A=B", false}, {"A B", false},        {"Ä", false},  {"A.B", false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(env_name_is_valid(c.name), c.valid);
        }
        // NULL is an ordinary invalid name for this form and gives false, not an assertion
        // failure.
        EXPECT_FALSE(env_name_is_valid(nullptr));

        // The explicit length looks at exactly that many bytes, NUL included.
        EXPECT_TRUE(env_name_is_valid_n("AB=1", 2));
        // Three bytes of the string are "AB=", and the equals sign is not a name character. With
        // two bytes the same string passed, so the check must not look past the length it is
        // given.
        EXPECT_FALSE(env_name_is_valid_n("AB=1", 3));
        EXPECT_FALSE(env_name_is_valid_n("A\0B", 3));
        EXPECT_FALSE(env_name_is_valid_n("A", 0));
        // NULL goes with length 0 and with SIZE_MAX, which means "up to the terminating NUL". With
        // a real length such as 1 it is a caller error and aborts, see RequiredArguments.
        EXPECT_FALSE(env_name_is_valid_n(nullptr, 0));
        EXPECT_FALSE(env_name_is_valid_n(nullptr, SIZE_MAX));
}

// The limits come from the space a whole assignment takes: name, equals sign, value and the
// terminating NUL together may not exceed the maximum. Each pair of checks sits exactly on the
// border, one byte apart.
TEST(EnvUtil, LengthLimitsFollowTheArgumentMaximum) {
        const size_t max = sc_arg_max();
        ASSERT_EQ(max, (size_t) sysconf(_SC_ARG_MAX));

        // A name must leave room for "=" and the NUL even if its value is empty: (max - 2) + 1 + 1
        // = max still fits, one more byte does not.
        EXPECT_TRUE(env_name_is_valid(std::string(max - 2, 'A').c_str()));
        EXPECT_FALSE(env_name_is_valid(std::string(max - 1, 'A').c_str()));

        // A value has one byte less than a name, because the shortest name in front of it takes a
        // byte as well: 1 + 1 + (max - 3) + 1 = max.
        EXPECT_TRUE(env_value_is_valid(std::string(max - 3, 'x').c_str()));
        EXPECT_FALSE(env_value_is_valid(std::string(max - 2, 'x').c_str()));

        // Name and value each within bounds, the whole assignment one byte too long.
        EXPECT_TRUE(env_assignment_is_valid(("A=" + std::string(max - 3, 'x')).c_str()));
        // The one-letter name above gave 2 + (max - 3) + 1 = max bytes. The second letter makes it
        // max + 1, although name and value would each pass their own check.
        EXPECT_FALSE(env_assignment_is_valid(("AB=" + std::string(max - 3, 'x')).c_str()));
}

TEST(EnvUtil, ValueAndAssignmentValidity) {
        struct Case {
                const char *s;
                bool value, assignment;
        };
        // Every string goes through both checks as a whole. As a value, "=" is an ordinary
        // character and only the UTF-8 encoding and the length matter, so "=x" passes. As an
        // assignment the string is split at the first "=", so "A=b=c" is the name "A" with the
        // value "b=c", while "=x" has an empty name and "A" has no "=" at all.
        const Case cases[] = {
                {"", true, false},          {"A=", true, true},         {"=x", true, false},
                {"A=b=c", true, true},      {"A=\n\t\x1b", true, true}, // control characters are fine
                {"A=\xc3\xa4", true, true}, {"A=\xff", false, false},   {"A=\xc3", false, false}, // truncated sequence
                {"1A=b", true, false},      {"A", true, false},         {"A B=c", true, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.s);
                EXPECT_EQ(env_value_is_valid(c.s), c.value);
                EXPECT_EQ(env_assignment_is_valid(c.s), c.assignment);
        }
        EXPECT_FALSE(env_value_is_valid(nullptr));
        EXPECT_FALSE(env_assignment_is_valid(nullptr));
}

TEST(EnvUtil, VectorValidity) {
        // Expected results of the three list checks: assignments only, names only, or a mixture of
        // both.
        struct Case {
                std::vector<const char *> l;
                bool block, names, either;
        };
        // What counts as a duplicate differs. The assignment check compares names, so "A=1" and
        // "A=2" clash while "A" and "AB" do not. The mixed check compares whole entries, so "A=1"
        // may stand beside "A=2" or a bare "A", and only an exact copy is refused.
        const Case cases[] = {
                {{}, true, true, true},
                {{"A=1", "B=2"}, true, false, true},
                {{"A=1", "A=2"}, false, false, true}, // a name assigned twice
                {{"A=1", "AB=2"}, true, false, true},
                {{"A=1", "A=1"}, false, false, false},
                {{"A", "B"}, false, true, true},
                {{"A", "A"}, false, false, false},
                {{"A", "A=1"}, false, false, true},
                {{"A=1", "9"}, false, false, false},
                {{"A=\xff"}, false, false, false},
        };
        for (const Case &c : cases) {
                std::vector<char *> v;
                for (const char *p : c.l)
                        v.push_back(const_cast<char *>(p));
                // The checks find the end of the list by its NULL. It also gives the empty case a
                // real, empty list, which the NULL lists below do not cover.
                v.push_back(nullptr);
                SCOPED_TRACE(testing::PrintToString(strv_to_vector(v.data())));
                EXPECT_EQ(strv_env_is_valid(v.data()), c.block);
                EXPECT_EQ(strv_env_name_is_valid(v.data()), c.names);
                EXPECT_EQ(strv_env_name_or_assignment_is_valid(v.data()), c.either);
        }
        // A NULL list counts as an empty one and is valid for all three.
        EXPECT_TRUE(strv_env_is_valid(nullptr));
        EXPECT_TRUE(strv_env_name_is_valid(nullptr));
        EXPECT_TRUE(strv_env_name_or_assignment_is_valid(nullptr));
}

// The checks of a long list cost linear time and still find a duplicate at its far end (each entry used to be
// looked for in the rest of the list: a hundred thousand entries blocked the manager for most of a minute).
TEST(EnvUtil, VectorValidityOfLongLists) {
        // One row per list check: the function, a generator for entry i, and an entry that must be
        // refused at the end. The duplicate follows the comparison of the check: "V0=other" shares
        // just the name with "V0=x", whereas the mixed check needs the exact text of entry 0,
        // "W0=x", since 0 is even and even entries are assignments.
        struct Case {
                const char *what;
                bool (*valid)(char **);
                std::string (*entry)(size_t i);
                std::string duplicate; // of the first entry, as the check compares it
        } cases[] = {
                {"assignments", strv_env_is_valid, [](size_t i) { return "V" + std::to_string(i) + "=x"; }, "V0=other"},
                {"names", strv_env_name_is_valid, [](size_t i) { return "V" + std::to_string(i); }, "V0"},
                {"names or assignments", strv_env_name_or_assignment_is_valid,
                 [](size_t i) { return std::string(i % 2 ? "V" : "W") + std::to_string(i) + (i % 2 ? "" : "=x"); },
                 "W0=x"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // Builds a list of n distinct entries. k carries the length from one append to the
                // next, so that building does not walk the list each time; this lambda runs inside
                // the measured function, where a quadratic build would hide the cost of the check.
                auto list = [&](size_t n) {
                        OwnedStrv l;
                        size_t k = 0;
                        for (size_t i = 0; i < n; i++)
                                if (strv_extend_with_size(inout(l), &k, c.entry(i).c_str()) < 0)
                                        throw std::bad_alloc();
                        return l;
                };
                EXPECT_TRUE(vxtest::grows_linearly(
                        [&](size_t n) {
                                // The list is built anew for the size asked for, and it must be
                                // valid: a check that stopped early at a duplicate would not show
                                // what a full pass costs.
                                OwnedStrv l = list(n);
                                EXPECT_TRUE(c.valid(l.get()));
                        },
                        5000));
                OwnedStrv l = list(1000);
                // The copy lands at index 1000 and its twin is entry 0, so they are as far apart
                // as the list allows. A check that compared only neighbours or a limited window
                // would miss it.
                ASSERT_EQ(strv_extend(inout(l), c.duplicate.c_str()), 0);
                EXPECT_FALSE(c.valid(l.get()));
        }
}

// ---- lookup ----

TEST(EnvUtil, StrvEnvGetN) {
        // Holds a name assigned twice, a longer name that starts with the same letter, a bare name
        // and an empty value. The pointer check below relies on "A=2" being the entry at index 2.
        auto l = block({"A=1", "AB=x", "A=2", "B", "C="});
        struct Case {
                const char *name;
                size_t n;
                const char *expected;
        };
        // An assigned but empty variable gives "" and a missing one NULL, so a caller can tell "C"
        // from "D". With {"AB", 1} the name is "A", whose last assignment is "2"; with length 0
        // the name is empty and nothing matches.
        const Case cases[] = {
                {"A", SIZE_MAX, "2"},                            // the last assignment wins
                {"AB", SIZE_MAX, "x"}, {"AB", 1, "2"},           // only the first n bytes are the name
                {"A", 0, nullptr},     {"B", SIZE_MAX, nullptr}, // a bare name assigns nothing
                {"C", SIZE_MAX, ""},   {"D", SIZE_MAX, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                char *v = strv_env_get_n(l.get(), c.name, c.n, ReplaceEnvFlags(0));
                if (!c.expected) {
                        EXPECT_EQ(v, nullptr);
                        continue;
                }
                EXPECT_STREQ(v, c.expected);
        }
        // A pointer into the entry, not a copy.
        EXPECT_EQ(strv_env_get(l.get(), "A"), l.get()[2] + 2);
        EXPECT_EQ(strv_env_get(nullptr, "A"), nullptr);
}

// The block is searched first and the process environment only if the flag asks for it and the
// block has no match. The last lookup passes 17, the length of "VX_TEST_ONLY_HERE", with a longer
// string; handing the uncut string to getenv() would find nothing.
TEST(EnvUtil, StrvEnvGetNFallsBackToTheProcessEnvironment) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("VX_TEST_ONLY_HERE", "proc", 1), 0);
                auto l = block({"VX_TEST_IN_BOTH=block"});
                ASSERT_EQ(setenv("VX_TEST_IN_BOTH", "proc", 1), 0);

                // Without the flag a variable that exists only in the process stays invisible.
                EXPECT_EQ(strv_env_get(l.get(), "VX_TEST_ONLY_HERE"), nullptr);
                EXPECT_STREQ(strv_env_get_n(l.get(), "VX_TEST_ONLY_HERE", SIZE_MAX, REPLACE_ENV_USE_ENVIRONMENT),
                             "proc");
                EXPECT_STREQ(strv_env_get_n(l.get(), "VX_TEST_IN_BOTH", SIZE_MAX, REPLACE_ENV_USE_ENVIRONMENT),
                             "block");
                // The name is cut to its length before the process environment is asked.
                EXPECT_STREQ(strv_env_get_n(l.get(), "VX_TEST_ONLY_HERE_AND_MORE", 17, REPLACE_ENV_USE_ENVIRONMENT),
                             "proc");
        });
}

// The return value says whether a value was found: 1 or 0. A valid but unassigned name and an
// invalid name both give 0, and only the list in which the name ends up tells them apart.
TEST(EnvUtil, StrvEnvGetNValidatedRecordsUnsetAndBadNames) {
        auto l = block({"A=1"});
        char **unset = nullptr, **bad = nullptr;
        vxtest::Poisoned<char *> found;
        // Length 1 cuts "AXX" to "A", which the block assigns.
        EXPECT_EQ(strv_env_get_n_validated(l.get(), "AXX", 1, ReplaceEnvFlags(0), found.put(), &unset, &bad), 1);
        EXPECT_STREQ(found.take(), "1");
        EXPECT_EQ(strv_env_get_n_validated(l.get(), "B", SIZE_MAX, ReplaceEnvFlags(0), found.put(), &unset, &bad), 0);
        // Result 0 still writes the output: it becomes NULL and does not keep what the variable
        // held before.
        EXPECT_EQ(found.get(), nullptr);
        char *v;
        // "1x" starts with a digit and "" has no characters, so neither is a name. They go to the
        // bad list and not to the unset one, the empty string included.
        EXPECT_EQ(strv_env_get_n_validated(l.get(), "1x", 2, ReplaceEnvFlags(0), &v, &unset, &bad), 0);
        EXPECT_EQ(strv_env_get_n_validated(l.get(), "", 0, ReplaceEnvFlags(0), &v, &unset, &bad), 0);
        // Without lists nothing is recorded, and nothing fails.
        EXPECT_EQ(strv_env_get_n_validated(l.get(), "C", SIZE_MAX, ReplaceEnvFlags(0), &v, nullptr, nullptr), 0);

        EXPECT_EQ(strv_to_vector(unset), (Strings{"B"}));
        EXPECT_EQ(strv_to_vector(bad), (Strings{"1x", ""}));
        strv_free(unset);
        strv_free(bad);
}

TEST(EnvUtil, StrvEnvGetMerged) {
        struct Case {
                std::vector<const char *> pairs;
                Strings expected;
        };
        // The input alternates names and values, and each pair becomes one "name=value" entry.
        // Pairs are joined one by one without looking at earlier ones, so a name given twice
        // appears twice in the result.
        const Case cases[] = {
                {{"A", "1", "B", "x y"}, {"A=1", "B=x y"}},
                {{"A", "1", "B"}, {"A=1"}}, // a name without a value ends the list
                {{"A", ""}, {"A="}},
                {{"A", "1", "A", "2"}, {"A=1", "A=2"}},
                {{}, {}},
        };
        for (const Case &c : cases) {
                std::vector<char *> v;
                for (const char *p : c.pairs)
                        v.push_back(const_cast<char *>(p));
                v.push_back(nullptr);
                // The preset address shows that the output is written in every case, also when
                // there is nothing to return.
                char **m = (char **) 1;
                ASSERT_EQ(strv_env_get_merged(v.data(), &m), 0);
                EXPECT_EQ(strv_to_vector(m), c.expected);
                // An empty result is NULL and not an allocated empty list. strv_to_vector() turns
                // both into an empty vector, so the pointer needs a check of its own.
                if (c.expected.empty()) {
                        EXPECT_EQ(m, nullptr);
                }
                strv_free(m);
        }
        char **m = (char **) 1;
        ASSERT_EQ(strv_env_get_merged(nullptr, &m), 0);
        EXPECT_EQ(m, nullptr);
}

// ---- editing ----

TEST(EnvUtil, EnvMatch) {
        struct Case {
                const char *entry, *pattern;
                bool hit;
        };
        // A pattern without "=" is a name: it hits the bare entry and any assignment of that name,
        // but not a longer name such as "ab". A pattern with "=" must equal the entire entry, so
        // "a=" does not hit "a=b", and "a=b" does not hit "a=b=c".
        const Case cases[] = {
                {"a", "a", true},     {"a=", "a", true},    {"a=b", "a", true},   {"a", "a=", false},
                {"a=", "a=", true},   {"a=b", "a=", false}, {"a", "a=b", false},  {"a=", "a=b", false},
                {"a=b", "a=b", true}, {"ab=c", "a", false}, {"a=b", "ab", false}, {"a=b=c", "a=b", false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.entry) + " / " + c.pattern);
                EXPECT_EQ(env_match(c.entry, c.pattern), c.hit);
        }
}

TEST(EnvUtil, StrvEnvUnset) {
        struct Case {
                std::vector<const char *> patterns;
                Strings expected;
        };
        // The same rules as in EnvMatch, applied to a list. The pattern "a" takes out "a", "a="
        // and "a=x" and leaves "ab=2", while "a=" takes out just the entry with the empty value.
        // The remaining entries keep their order.
        const Case cases[] = {
                {{"a"}, {"b=1", "ab=2", "c"}},
                {{"a="}, {"a", "b=1", "a=x", "ab=2", "c"}},
                {{"a=x"}, {"a", "b=1", "a=", "ab=2", "c"}},
                {{"c", "b=1"}, {"a", "a=", "a=x", "ab=2"}},
                {{"zz"}, {"a", "b=1", "a=", "a=x", "ab=2", "c"}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.patterns));
                auto l = block({"a", "b=1", "a=", "a=x", "ab=2", "c"});
                // A single pattern can be tried with both functions. The block has to be rebuilt
                // in between because the first call has already removed its entries.
                if (c.patterns.size() == 1) {
                        // The list is edited in place and the same pointer comes back, so the
                        // owner's pointer remains the right one.
                        EXPECT_EQ(strv_env_unset(l.get(), c.patterns[0]), l.get());
                        EXPECT_EQ(strv_to_vector(l.get()), c.expected);
                        // The same through the many form.
                        l = block({"a", "b=1", "a=", "a=x", "ab=2", "c"});
                }
                // The call below spells out two pattern arguments, so a row with three patterns
                // would be tested only in part without this check.
                ASSERT_LE(c.patterns.size(), 2U);
                // With one pattern the second argument is NULL, which must remove nothing.
                EXPECT_EQ(strv_env_unset_many(l.get(), c.patterns[0], c.patterns.size() > 1 ? c.patterns[1] : nullptr),
                          l.get());
                EXPECT_EQ(strv_to_vector(l.get()), c.expected);
        }
        EXPECT_EQ(strv_env_unset(nullptr, "a"), nullptr);
        EXPECT_EQ(strv_env_unset_many(nullptr, "a"), nullptr);
}

TEST(EnvUtil, StrvEnvReplaceConsume) {
        // r is 0 when an entry of the name was replaced, 1 when the assignment was appended, and
        // negative when it was refused and the list kept as it was.
        struct Case {
                std::vector<const char *> before;
                const char *assignment;
                int r;
                Strings after;
        };
        // In the second row "A=0" at index 0 becomes "A=5" and the two later copies of "A=5"
        // disappear, which leaves "A=5", "B=2". "AB=1" and a bare "A" do not count as assignments
        // of "A", so those rows append and return 1.
        const Case cases[] = {
                // The first entry of the name is replaced; later exact copies go, other values stay.
                {{"A=1", "B=2", "A=1", "A=3"}, "A=1", 0, {"A=1", "B=2", "A=3"}},
                {{"A=0", "B=2", "A=5", "A=5"}, "A=5", 0, {"A=5", "B=2"}},
                {{"B=2", "AB=1"}, "A=1", 1, {"B=2", "AB=1", "A=1"}},
                {{"A", "B=2"}, "A=1", 1, {"A", "B=2", "A=1"}}, // a bare name is no assignment of it
                {{}, "A=", 1, {"A="}},
                {{"A=1"}, "A", -EINVAL, {"A=1"}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.assignment);
                // Starting from NULL means the row without entries passes a NULL list, which the
                // function must turn into an allocated one.
                char **l = nullptr;
                for (const char *e : c.before)
                        ASSERT_EQ(strv_extend(&l, e), 0);
                // Consumed in every case: the sanitizer catches a leak or a double free.
                EXPECT_EQ(strv_env_replace_consume(&l, strdup(c.assignment)), c.r);
                EXPECT_EQ(strv_to_vector(l), c.after);
                strv_free(l);
        }

        // The strdup form copies its argument, which is why literals may be passed. It returns the
        // same codes, and the refused "X" leaves "X=2" in place.
        char **l = nullptr;
        EXPECT_EQ(strv_env_replace_strdup(&l, "X=1"), 1);
        EXPECT_EQ(strv_env_replace_strdup(&l, "X=2"), 0);
        EXPECT_EQ(strv_env_replace_strdup(&l, "X"), -EINVAL);
        EXPECT_EQ(strv_to_vector(l), (Strings{"X=2"}));
        strv_free(l);
}

// An argument with "=" is taken as an assignment; a bare name takes its value from the process
// environment. A name that is not set there is not an error and yields an empty value, here
// "VX_TEST_UNSET=".
TEST(EnvUtil, StrvEnvReplaceStrdupPassthrough) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("VX_TEST_PASS", "from env", 1), 0);
                ASSERT_EQ(unsetenv("VX_TEST_UNSET"), 0);
                char **l = nullptr;
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "A=1"), 1);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "VX_TEST_PASS"), 1);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "VX_TEST_UNSET"), 1);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "A=2"), 0);
                // Unlike the plain replacement, which only needs an "=", this form validates names
                // and values. A digit in front, invalid UTF-8, a "-" in a name and an empty string
                // are each refused without touching the list.
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "9A=1"), -EINVAL);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "A=\xff"), -EINVAL);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, "A-B"), -EINVAL);
                EXPECT_EQ(strv_env_replace_strdup_passthrough(&l, ""), -EINVAL);
                // "A=2" took the place of "A=1" and therefore still comes first.
                EXPECT_EQ(strv_to_vector(l), (Strings{"A=2", "VX_TEST_PASS=from env", "VX_TEST_UNSET="}));
                strv_free(l);
        });
}

TEST(EnvUtil, StrvEnvAssign) {
        auto o = block({"A", "A=1", "B=2", "A=", "C=3"});
        // The list may be moved or changed by the calls below, so ownership leaves the wrapper for
        // the raw pointer, and strv_free() at the end releases it.
        char **l = o.release();

        // The codes are those of the replacement: 0 for a change in place, 1 for a new entry at
        // the end, -EINVAL for a name that is not valid.
        EXPECT_EQ(strv_env_assign(&l, "1B", "x"), -EINVAL);
        EXPECT_EQ(strv_env_assign(&l, "B", "new"), 0);
        EXPECT_EQ(strv_env_assign(&l, "D", ""), 1);
        // NULL removes every entry of the name, the bare one included.
        EXPECT_EQ(strv_env_assign(&l, "A", nullptr), 0);
        // Removing a name that is not there is no error and also gives 0.
        EXPECT_EQ(strv_env_assign(&l, "Z", nullptr), 0);
        EXPECT_EQ(strv_to_vector(l), (Strings{"B=new", "C=3", "D="}));

        // The value is built from a printf() format. A NULL format plays the part of a NULL value
        // and removes the name, as with "B" two calls below.
        EXPECT_EQ(strv_env_assignf(&l, "E", "%s-%d", "x", 42), 1);
        EXPECT_EQ(strv_env_assignf(&l, "C", "%i", 4), 0);
        EXPECT_EQ(strv_env_assignf(&l, "B", nullptr), 0);
        EXPECT_EQ(strv_env_assignf(&l, "E.", "%i", 1), -EINVAL);
        EXPECT_EQ(strv_to_vector(l), (Strings{"C=4", "D=", "E=x-42"}));

        // Pairs are applied in order; the first invalid name stops, keeping what came before.
        EXPECT_EQ(strv_env_assign_many(&l, "F", "1", "C", nullptr, "9", "x", "G", "never"), -EINVAL);
        // "F" was appended and "C" removed before "9" was refused. Those two changes stay, and "G"
        // was never reached, so a caller that needs all or nothing has to work on a copy.
        EXPECT_EQ(strv_to_vector(l), (Strings{"D=", "E=x-42", "F=1"}));
        EXPECT_EQ(strv_env_assign_many(&l, "D", "d", "H", "h"), 0);
        EXPECT_EQ(strv_to_vector(l), (Strings{"D=d", "E=x-42", "F=1", "H=h"}));
        strv_free(l);

        // Assigning into an empty block creates it.
        char **n = nullptr;
        EXPECT_EQ(strv_env_assign(&n, "A", "1"), 1);
        EXPECT_EQ(strv_to_vector(n), (Strings{"A=1"}));
        strv_free(n);
}

TEST(EnvUtil, StrvEnvClean) {
        // after is the list that remains. filtered holds what the callback was told about, in
        // order.
        struct Case {
                std::vector<const char *> before;
                Strings after, filtered;
        };
        // In the second row "A=1" and "B=2" fall because later entries assign the same names, and
        // they fall silently. Only "C" and "=x" are reported, as they are no valid assignments.
        // The callback is thus no complete record of what was removed.
        const Case cases[] = {
                // The valid entry falls as a duplicate of the invalid one behind it, which falls itself.
                {{"A=1", "A=\xff"}, {}, {"A=\xff"}},
                {{"A=1", "B=2", "A=3", "C", "=x", "B=4"}, {"A=3", "B=4"}, {"C", "=x"}},
                {{"B=1", "A=1", "C=1"}, {"B=1", "A=1", "C=1"}, {}},
                {{"A=1", "A=1"}, {"A=1"}, {}},
        };
        for (const Case &c : cases) {
                char **l = nullptr;
                for (const char *e : c.before)
                        ASSERT_EQ(strv_extend(&l, e), 0);
                SCOPED_TRACE(testing::PrintToString(strv_to_vector(l)));
                Strings filtered;
                // The callback is a plain function pointer, so the lambda cannot capture anything
                // and receives the result vector through the userdata pointer.
                l = strv_env_clean_with_callback(
                        l, [](const char *p, void *userdata) { static_cast<Strings *>(userdata)->emplace_back(p); },
                        &filtered);
                EXPECT_EQ(strv_to_vector(l), c.after);
                EXPECT_EQ(filtered, c.filtered);
                strv_free(l);
        }
        EXPECT_EQ(strv_env_clean(nullptr), nullptr);
}

// ---- building ----

TEST(EnvUtil, StrvEnvMerge) {
        auto a = block({"A=1", "B=2"});
        auto b = block({"A=3"});
        auto c = block({"C=x", "B=", "A=4", "D"});

        struct Case {
                char **got;
                Strings expected;
        };
        // The merges run while the table is initialized, and the inputs are used several times, so
        // merging must leave them unchanged. In the second row "A=3" comes first, "A=1" replaces
        // it there and "B=2" follows; then the last block appends "C=x", changes B to "B=" and A
        // to "A=4" in their places, and appends "D".
        const Case cases[] = {
                {strv_env_merge(a.get(), b.get()), {"A=3", "B=2"}},
                // Names keep the position of their first appearance; NULL blocks are empty.
                {strv_env_merge(static_cast<char **>(nullptr), b.get(), nullptr, a.get(), c.get()),
                 {"A=4", "B=", "C=x", "D"}},
                {strv_env_merge(a.get()), {"A=1", "B=2"}},
                {strv_env_merge(static_cast<char **>(nullptr)), {}},
                {strv_env_merge(), {}},
        };
        for (const Case &t : cases) {
                // Even without a single block the result is an allocated empty list, unlike the
                // NULL that strv_env_get_merged() gives for empty input.
                ASSERT_NE(t.got, nullptr);
                EXPECT_EQ(strv_to_vector(t.got), t.expected);
                strv_free(t.got);
        }

        // Long blocks are merged through an index of the names, to the same result; a bare name among them
        // still replaces every entry it begins, as a short merge does.
        Strings many, replaced;
        // The second block overrides the odd numbers only, so the expected list alternates between
        // old and new values: "V1=odd", "V2=2", "V3=odd". Each entry keeps its index, which shows
        // that order survives the merge.
        for (int i = 0; i < 1000; i++) {
                many.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
                replaced.push_back("V" + std::to_string(i) + "=" + (i % 2 ? "odd" : std::to_string(i)));
        }
        Strings odd;
        for (int i = 1; i < 1000; i += 2)
                odd.push_back("V" + std::to_string(i) + "=odd");
        auto m = block(many), o = block(odd);
        char **got = strv_env_merge(m.get(), o.get());
        EXPECT_EQ(strv_to_vector(got), replaced);
        strv_free(got);
        auto bare = block({"V99"});
        got = strv_env_merge(m.get(), bare.get());
        // The bare name replaces "V99=99" at index 99 and nothing is appended. "V990" to "V999"
        // start with the same characters but are other names; if they were hit as well, the length
        // would drop below 1000.
        ASSERT_EQ(strv_length(got), 1000u);
        EXPECT_STREQ(got[99], "V99");
        strv_free(got);
}

TEST(EnvUtil, StrvEnvDelete) {
        // Entries are removed by the matching rules of EnvMatch. "A" removes "A=1" and spares
        // "AB=5"; "C=3" removes exactly that entry and spares "C=4"; "E" matches nothing.
        auto x = block({"A=1", "B=2", "C=3", "D", "AB=5", "C=4"});
        auto l1 = block({"A"});
        auto l2 = block({"C=3", "D", "E"});

        // The second argument is the number of lists that follow, and it must agree with them,
        // since a variadic function cannot count its arguments.
        char **r = strv_env_delete(x.get(), 2, l1.get(), l2.get());
        EXPECT_EQ(strv_to_vector(r), (Strings{"B=2", "AB=5", "C=4"}));
        strv_free(r);

        r = strv_env_delete(x.get(), 0);
        EXPECT_EQ(strv_to_vector(r), strv_to_vector(x.get()));
        EXPECT_NE(r[0], x.get()[0]); // copies
        strv_free(r);

        // A NULL source gives an allocated empty list, so the result can be walked without a check
        // for NULL.
        r = strv_env_delete(nullptr, 1, l1.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[0], nullptr);
        strv_free(r);
}

// ---- expansion ----

constexpr ReplaceEnvFlags ALL = REPLACE_ENV_ALLOW_BRACELESS | REPLACE_ENV_ALLOW_EXTENDED;
// Without flags only "${NAME}" and the escape "$$" are special; all other text is copied.
constexpr ReplaceEnvFlags NONE = ReplaceEnvFlags(0);

// One expansion: the flags, the block and the format that go in, and the text and the two name
// lists that must come out. The lists default to empty, so a row names them only when it expects
// something in them.
struct ExpandCase {
        ReplaceEnvFlags flags;
        std::vector<const char *> env;
        const char *format;
        const char *expected;
        Strings unset = {}, bad = {};
};

// googletest finds this function by argument-dependent lookup and uses it to describe the
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const ExpandCase &c, std::ostream *os) {
        *os << "\"" << c.format << "\" flags " << (int) c.flags;
}

class ReplaceEnv : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ReplaceEnv, Expands) {
        const ExpandCase &c = GetParam();
        char **env = nullptr;
        for (const char *e : c.env)
                ASSERT_EQ(strv_extend(&env, e), 0);
        // Ownership is taken only after the loop, because strv_extend() may move the array while
        // it grows. env stays in use below as a plain alias.
        OwnedStrv env_owner{env};

        // Both lists start at a preset address, so a call that left them unwritten when they are
        // empty would be noticed.
        char *s = nullptr, **unset = (char **) 1, **bad = (char **) 1;
        ASSERT_EQ(replace_env_full(c.format, SIZE_MAX, env, c.flags, &s, &unset, &bad), 0);
        EXPECT_STREQ(s, c.expected);
        EXPECT_EQ(strv_to_vector(unset), c.unset);
        EXPECT_EQ(strv_to_vector(bad), c.bad);
        free(s);
        strv_free(unset);
        strv_free(bad);

        // The lists are optional, and without them the text is the same.
        ASSERT_EQ(replace_env(c.format, env, c.flags, &s), 0);
        EXPECT_STREQ(s, c.expected);
        free(s);
        // The text itself is optional too: a caller may ask for nothing but the return code.
        EXPECT_EQ(replace_env_full(c.format, SIZE_MAX, env, c.flags, nullptr, nullptr, nullptr), 0);
}

// A name runs up to the first "}", so "${A{B}" asks for "A{B", which is invalid and expands to
// nothing. "$$" is consumed first from the left: "$${A}" becomes "$" followed by the plain text
// "{A}", while "$$${A}" becomes "$" followed by the value. Without the extended flag "${A:-b}" is
// copied as it stands, and so is anything that is not closed.
INSTANTIATE_TEST_SUITE_P(
        Plain, ReplaceEnv,
        ::testing::Values(ExpandCase{NONE, {}, "x$$y", "x$y"}, ExpandCase{NONE, {}, "${A}", "", {"A"}},
                          ExpandCase{NONE, {}, "${}", "", {}, {""}}, ExpandCase{NONE, {}, "$A", "$A"},
                          ExpandCase{NONE, {}, "${A:-b}", "${A:-b}"}, ExpandCase{NONE, {}, "abc$", "abc$"},
                          ExpandCase{NONE, {}, "$", "$"}, ExpandCase{NONE, {}, "x${A", "x${A"},
                          ExpandCase{NONE, {}, "a${A}b${A}c", "abc", {"A", "A"}}, // met twice, listed twice
                          ExpandCase{NONE, {"A=1", "B=x y"}, "[${A}${B}]", "[1x y]"},
                          ExpandCase{NONE, {"A=1"}, "${A}}", "1}"}, ExpandCase{NONE, {"A=1"}, "$${A}", "${A}"},
                          ExpandCase{NONE, {"A=1"}, "$$${A}", "$1"},
                          ExpandCase{NONE, {"A=1"}, "${A{B}", "", {}, {"A{B"}},
                          ExpandCase{NONE, {"A=1", "B=2"}, "${A$B}", "", {}, {"A$B"}},
                          ExpandCase{NONE, {"A=1"}, "${ A}", "", {}, {" A"}},
                          ExpandCase{NONE, {"A=1", "A=2"}, "${A}", "2"}, ExpandCase{NONE, {"A="}, "<${A}>", "<>"}));

// ":-" takes its text when the name is unset, ":+" when it is set, and the unset name is recorded
// in both cases. The chosen text is expanded in turn: in "${A:-${B}}" A is recorded and B supplies
// "1". An unknown operator or a missing "}" leaves the text as it is. A name without braces ends
// at the first character that cannot belong to it, so "$A_B.c" reads "A_B" and keeps ".c".
INSTANTIATE_TEST_SUITE_P(
        Extended, ReplaceEnv,
        ::testing::Values(ExpandCase{ALL, {"B=1"}, "${A:-${B}}", "1", {"A"}}, ExpandCase{ALL, {}, "$A/x", "/x", {"A"}},
                          ExpandCase{ALL, {}, "$1", "", {}, {"1"}}, ExpandCase{ALL, {}, "${A:x}", "${A:x}"},
                          ExpandCase{ALL, {}, "${A:x}${B:-y}", "${A:x}y", {"B"}},
                          // Presence decides, not emptiness.
                          ExpandCase{ALL, {"A="}, "${A:-x}", ""}, ExpandCase{ALL, {"A="}, "${A:+x}", "x"},
                          ExpandCase{ALL, {}, "${A:+x}", "", {"A"}}, ExpandCase{ALL, {"A=v"}, "${A:-x}", "v"},
                          ExpandCase{ALL, {}, "${A:-{x}}", "{x}", {"A"}}, ExpandCase{ALL, {}, "${A:-x", "${A:-x"},
                          ExpandCase{ALL, {}, "${A:}", "${A:}"}, ExpandCase{ALL, {}, "${A:=x}", "${A:=x}"},
                          ExpandCase{ALL, {"C=3"}, "${A:-${B:-${C}}}", "3", {"A", "B"}},
                          ExpandCase{ALL, {"A=1"}, "${A:+<${B}>}", "<>", {"B"}},
                          // Names the nested expansion reports again are not added twice.
                          ExpandCase{ALL, {}, "${X}${A:-${X}${Y}}", "", {"X", "A", "Y"}},
                          ExpandCase{ALL, {}, "${1:-x}", "x", {}, {"1"}},
                          ExpandCase{ALL, {"B=1"}, "${A:-$B}", "1", {"A"}},
                          ExpandCase{ALL, {"A=1", "B=2"}, "$A$B", "12"}, ExpandCase{ALL, {"A=1"}, "$$A", "$A"},
                          ExpandCase{ALL, {}, "$-", "$-"}, ExpandCase{ALL, {}, "x$", "x$"},
                          ExpandCase{ALL, {"A_B=v"}, "$A_B.c", "v.c"}, ExpandCase{ALL, {"A=1"}, "$A", "1"},
                          // Each flag alone.
                          ExpandCase{REPLACE_ENV_ALLOW_BRACELESS, {}, "${A:-b}", "${A:-b}"},
                          ExpandCase{REPLACE_ENV_ALLOW_BRACELESS, {"A=1"}, "$A${A}", "11"},
                          ExpandCase{REPLACE_ENV_ALLOW_EXTENDED, {}, "$A${A:-d}", "$Ad", {"A"}}));

TEST(EnvUtil, ReplaceEnvStopsAtTheLength) {
        auto env = block({"A=1"});
        struct Case {
                const char *format;
                size_t n;
                ReplaceEnvFlags flags;
                const char *expected;
        };
        // Bytes past the length do not exist for the parser. With 4 bytes "${A}" is complete and
        // gives "1"; with 3 the closing brace is cut off and "${A" is copied. "ab$$cd" cut to 3
        // ends in a single "$", which stands for itself. A NUL ends the format even when the
        // length is SIZE_MAX.
        const Case cases[] = {
                {"${A}xyz", 4, NONE, "1"}, {"${A}xyz", 3, NONE, "${A"}, {"ab$$cd", 3, NONE, "ab$"},
                {"$AB", 2, ALL, "1"},      {"$A", 1, ALL, "$"},         {"ab\0${A}", SIZE_MAX, NONE, "ab"},
                {"", 0, NONE, ""},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.format);
                char *s = nullptr;
                ASSERT_EQ(replace_env_full(c.format, c.n, env.get(), c.flags, &s, nullptr, nullptr), 0);
                EXPECT_STREQ(s, c.expected);
                free(s);
        }
}

TEST(EnvUtil, ReplaceEnvBoundsTheNestingOfTakenBranches) {
        // nested(2) is "${Z:-${Z:-x}}". Z is never assigned, so every default is taken and each
        // level needs one more round of expansion.
        auto nested = [](size_t depth) {
                std::string s;
                for (size_t i = 0; i < depth; i++)
                        s += "${Z:-";
                return s + "x" + std::string(depth, '}');
        };
        auto env = block({"A=1"});

        char *s = nullptr;
        // 64 levels are the deepest nesting that still succeeds.
        ASSERT_EQ(replace_env(nested(64).c_str(), env.get(), ALL, &s), 0);
        EXPECT_STREQ(s, "x");
        free(s);

        // One level more fails as a whole, with nothing handed out.
        s = (char *) 1;
        // After an error all three outputs must hold their old values, so a caller has nothing to
        // free and must not read them.
        char **unset = (char **) 1, **bad = (char **) 1;
        EXPECT_EQ(replace_env_full(nested(65).c_str(), SIZE_MAX, env.get(), ALL, &s, &unset, &bad), -EINVAL);
        EXPECT_EQ(s, (char *) 1);
        EXPECT_EQ(unset, (char **) 1);
        EXPECT_EQ(bad, (char **) 1);

        // Branches not taken cost no depth: any nesting of them is fine.
        std::string deep;
        // A is assigned, so the outermost default is skipped as text and the 9999 levels inside it
        // are not expanded. Finding the matching brace must therefore not count towards the limit.
        for (size_t i = 0; i < 10000; i++)
                deep += "${A:-";
        deep += "x" + std::string(10000, '}');
        ASSERT_EQ(replace_env(deep.c_str(), env.get(), ALL, &s), 0);
        EXPECT_STREQ(s, "1");
        free(s);
}

TEST(EnvUtil, ReplaceEnvUsesTheProcessEnvironmentWhenAsked) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("VX_TEST_P", "proc", 1), 0);
                auto env = block({"B=blk"});
                char *s = nullptr, **unset = nullptr;
                // One variable comes from the process and one from the block. The third is in
                // neither: it expands to nothing, leaving the text with its trailing slash, and is
                // listed as unset.
                ASSERT_EQ(replace_env_full("${VX_TEST_P}/${B}/${VX_TEST_NONE}", SIZE_MAX, env.get(),
                                           REPLACE_ENV_USE_ENVIRONMENT, &s, &unset, nullptr),
                          0);
                EXPECT_STREQ(s, "proc/blk/");
                EXPECT_EQ(strv_to_vector(unset), (Strings{"VX_TEST_NONE"}));
                free(s);
                strv_free(unset);

                // The same block without the flag: the process variable is now unknown and the
                // result is an empty string, not NULL.
                ASSERT_EQ(replace_env("${VX_TEST_P}", env.get(), NONE, &s), 0);
                EXPECT_STREQ(s, "");
                free(s);
        });
}

TEST(EnvUtil, ReplaceEnvArgv) {
        // Values chosen for word splitting: quotes that join two words, nothing at all, a mix of
        // blank, tab and newline, and a quote that is never closed.
        auto env = block({"FOO=a 'b c'", "BAR=", "WORDS=1 2\t3\n", "Q=a 'b"});
        struct Case {
                std::vector<const char *> argv;
                Strings expected, unset, bad;
        };
        // An argument "$NAME" is replaced by the words of the value, so one argument may become
        // none or many, and quotes are honoured. "${NAME}" inside an argument is replaced as plain
        // text, and the argument stays one argument with its quotes. In the row with six arguments
        // the four braced ones each leave an empty string while "$A" and "$9" leave nothing, which
        // makes four.
        const Case cases[] = {
                {{"$FOO"}, {"a", "b c"}},
                {{"$NOPE"}, {}, {"NOPE"}},
                {{"pre${FOO}post"}, {"prea 'b c'post"}},
                {{"${FOO}"}, {"a 'b c'"}},
                {{"$FOO$BAR"}, {}, {}, {"FOO$BAR"}},
                {{"$"}, {}, {}, {""}},
                {{"$$FOO"}, {"$FOO"}},
                {{"$BAR"}, {}},                  // an empty value has no words
                {{"$Q"}, {"a", "b"}},            // an unbalanced quote is tolerated
                {{"$FOO/x"}, {}, {}, {"FOO/x"}}, // the whole rest of the word is the name
                {{"x", "$WORDS", "y", "$WORDS", "z"}, {"x", "1", "2", "3", "y", "1", "2", "3", "z"}},
                // Sorted, without duplicates, from both kinds of arguments.
                {{"${B}", "$A", "${B}", "$9", "${9}", "${A}"}, {"", "", "", ""}, {"A", "B"}, {"9"}},
                {{}, {}},
        };
        for (const Case &c : cases) {
                std::vector<char *> argv;
                for (const char *p : c.argv)
                        argv.push_back(const_cast<char *>(p));
                argv.push_back(nullptr);
                SCOPED_TRACE(testing::PrintToString(c.argv));

                char **r = nullptr, **unset = (char **) 1, **bad = (char **) 1;
                ASSERT_EQ(replace_env_argv(argv.data(), env.get(), &r, &unset, &bad), 0);
                // The result is an allocated list even when no argument remains, as for "$NOPE"
                // alone.
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(strv_to_vector(r), c.expected);
                EXPECT_EQ(strv_to_vector(unset), c.unset);
                EXPECT_EQ(strv_to_vector(bad), c.bad);
                strv_free(r);
                strv_free(unset);
                strv_free(bad);

                ASSERT_EQ(replace_env_argv(argv.data(), env.get(), &r, nullptr, nullptr), 0);
                EXPECT_EQ(strv_to_vector(r), c.expected);
                strv_free(r);
        }
}

// Takes a NULL block and still may not fall back to the process, although the variable is set
// there. "$VX_TEST_P" gives no argument at all, "${VX_TEST_P}" gives an empty one, and the name
// they share is listed once.
TEST(EnvUtil, ReplaceEnvArgvIgnoresTheProcessEnvironment) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("VX_TEST_P", "proc", 1), 0);
                char *argv[] = {(char *) "$VX_TEST_P", (char *) "${VX_TEST_P}", nullptr};
                char **r = nullptr, **unset = nullptr;
                ASSERT_EQ(replace_env_argv(argv, nullptr, &r, &unset, nullptr), 0);
                EXPECT_EQ(strv_to_vector(r), (Strings{""}));
                EXPECT_EQ(strv_to_vector(unset), (Strings{"VX_TEST_P"}));
                strv_free(r);
                strv_free(unset);
        });
}

// ---- the process environment ----

TEST(EnvUtil, SetUnsetPutenvSetenvf) {
        vxtest::run_in_child([] {
                EXPECT_EQ(set_unset_env("VX_A", "1", false), 0);
                // Without permission to overwrite, the old value stays and the call still reports
                // success, so 0 does not mean that the new value is in effect.
                EXPECT_EQ(set_unset_env("VX_A", "2", false), 0);
                EXPECT_STREQ(getenv("VX_A"), "1");
                EXPECT_EQ(set_unset_env("VX_A", "2", true), 0);
                EXPECT_STREQ(getenv("VX_A"), "2");
                // A NULL value removes the variable.
                EXPECT_EQ(set_unset_env("VX_A", nullptr, true), 0);
                EXPECT_EQ(getenv("VX_A"), nullptr);
                EXPECT_EQ(set_unset_env("VX=A", "1", true), -EINVAL);

                // The string is split at its first "=", so the value keeps the second one.
                EXPECT_EQ(putenv_dup("VX_B=x=y", true), 0);
                EXPECT_STREQ(getenv("VX_B"), "x=y");
                EXPECT_EQ(putenv_dup("VX_B=z", false), 0);
                EXPECT_STREQ(getenv("VX_B"), "x=y");
                // A string without "=" is refused and does not unset the variable, which a plain
                // putenv() does in glibc.
                EXPECT_EQ(putenv_dup("VX_B", true), -EINVAL);
                EXPECT_EQ(putenv_dup("=v", true), -EINVAL); // setenv() refuses the empty name

                EXPECT_EQ(setenvf("VX_C", true, "%s-%d", "n", 7), 0);
                EXPECT_STREQ(getenv("VX_C"), "n-7");
                // An equal value is left alone: the environment keeps the very same string.
                const char *before = getenv("VX_C");
                EXPECT_EQ(setenvf("VX_C", true, "n-%d", 7), 0);
                // Compares the addresses and not the text: pointers that getenv() gave out earlier
                // stay valid when the value does not change.
                EXPECT_EQ(getenv("VX_C"), before);
                EXPECT_EQ(setenvf("VX_C", false, "other"), 0);
                EXPECT_STREQ(getenv("VX_C"), "n-7");
                // A NULL format removes the variable, as a NULL value does in set_unset_env().
                EXPECT_EQ(setenvf("VX_C", true, nullptr), 0);
                EXPECT_EQ(getenv("VX_C"), nullptr);
        });
}

TEST(EnvUtil, SetFullEnvironment) {
        vxtest::run_in_child([] {
                auto env = block({"A=1", "B=x=y", "C="});
                // The block replaces the entire environment: nothing that was there before may
                // remain, and the order of the block is kept.
                ASSERT_EQ(set_full_environment(env.get()), 0);
                EXPECT_EQ(environment(), (Strings{"A=1", "B=x=y", "C="}));

                auto bad = block({"D=1", "BAD", "E=2"});
                // The old variables are gone by the time "BAD" is refused, "D=1" has been set and
                // "E=2" has not. After a failure the environment is thus neither the old nor the
                // new one.
                EXPECT_EQ(set_full_environment(bad.get()), -EINVAL);
                EXPECT_EQ(environment(), (Strings{"D=1"}));

                ASSERT_EQ(set_full_environment(nullptr), 0);
                EXPECT_EQ(environment(), Strings{});
        });
}

TEST(EnvUtil, SetenvExecPidAndLogLevel) {
        vxtest::run_in_child([] {
                // Taken inside the lambda, so it is the id of the very process that calls the
                // function.
                const std::string pid = std::to_string(getpid());

                ASSERT_EQ(unsetenv("VEXMORA_EXEC_PID"), 0);
                // The argument limits the call to updating: a variable that is not set is left
                // unset and the result is 0. With false it is created and the result is 1.
                EXPECT_EQ(setenv_vexmora_exec_pid(true), 0);
                EXPECT_EQ(getenv("VEXMORA_EXEC_PID"), nullptr);
                EXPECT_EQ(setenv_vexmora_exec_pid(false), 1);
                EXPECT_STREQ(getenv("VEXMORA_EXEC_PID"), pid.c_str());

                ASSERT_EQ(setenv("VEXMORA_EXEC_PID", "*", 1), 0);
                // A value of exactly "*" is kept and reported with 0. The test with "**" makes
                // sure the whole value is compared and not just its first character.
                EXPECT_EQ(setenv_vexmora_exec_pid(false), 0);
                EXPECT_STREQ(getenv("VEXMORA_EXEC_PID"), "*");
                ASSERT_EQ(setenv("VEXMORA_EXEC_PID", "**", 1), 0);
                EXPECT_EQ(setenv_vexmora_exec_pid(false), 1);
                EXPECT_STREQ(getenv("VEXMORA_EXEC_PID"), pid.c_str());
                ASSERT_EQ(setenv("VEXMORA_EXEC_PID", "1", 1), 0);
                // The variable exists with another id, so the updating form replaces it.
                EXPECT_EQ(setenv_vexmora_exec_pid(true), 1);
                EXPECT_STREQ(getenv("VEXMORA_EXEC_PID"), pid.c_str());

                log_set_max_level(LOG_NOTICE);
                // Writes the current maximum level by name and overwrites what is there: the
                // second call turns "notice" into "debug".
                EXPECT_EQ(setenv_vexmora_log_level(), 0);
                EXPECT_STREQ(getenv("VEXMORA_LOG_LEVEL"), "notice");
                log_set_max_level(LOG_DEBUG);
                EXPECT_EQ(setenv_vexmora_log_level(), 0);
                EXPECT_STREQ(getenv("VEXMORA_LOG_LEVEL"), "debug");
        });
}

TEST(EnvUtil, GetenvStealErase) {
        vxtest::run_in_child([] {
                ASSERT_EQ(setenv("VX_SECRET", "hunter2", 1), 0);
                // The C library keeps strings made by setenv() allocated after unsetenv().
                char *in_env = getenv("VX_SECRET");
                char *copy = nullptr;
                EXPECT_EQ(getenv_steal_erase("VX_SECRET", &copy), 1);
                EXPECT_STREQ(copy, "hunter2");
                // The value had 7 characters, and each must now be a zero byte in the old memory.
                // The explicit length matters, as a C string would end at the first zero and hide
                // what follows.
                EXPECT_EQ(std::string(in_env, 7), std::string(7, '\0'));
                EXPECT_EQ(getenv("VX_SECRET"), nullptr);
                free(copy);

                // For an unset variable the output must be overwritten with NULL, so the caller
                // can free it in either case.
                copy = (char *) 1;
                EXPECT_EQ(getenv_steal_erase("VX_SECRET", &copy), 0);
                EXPECT_EQ(copy, nullptr);

                ASSERT_EQ(setenv("VX_SECRET", "x", 1), 0);
                // Without an output pointer the variable is still removed and reported as found.
                EXPECT_EQ(getenv_steal_erase("VX_SECRET", nullptr), 1);
                EXPECT_EQ(getenv("VX_SECRET"), nullptr);
        });
}

TEST(EnvUtil, SecureGetenvUint64) {
        vxtest::run_in_child([] {
                struct Case {
                        const char *value;
                        int r;
                        uint64_t expected;
                };
                // The base follows the prefix as in C: "0x10" is 16 and "010" is octal 8. The
                // largest 64-bit value is accepted, and "-1" is out of range and does not wrap
                // around to it. Unset gives -ENXIO, which differs from the -EINVAL of an empty
                // value.
                const Case cases[] = {
                        {nullptr, -ENXIO, 0}, {"10", 0, 10},       {"0x10", 0, 16},
                        {"010", 0, 8},        {"abc", -EINVAL, 0}, {"18446744073709551615", 0, UINT64_MAX},
                        {"-1", -ERANGE, 0},   {"", -EINVAL, 0},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.value ?: "unset");
                        if (c.value)
                                ASSERT_EQ(setenv("VX_NUM", c.value, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VX_NUM"), 0);
                        vxtest::Poisoned<uint64_t> u;
                        EXPECT_EQ(secure_getenv_uint64("VX_NUM", u.put()), c.r);
                        EXPECT_TRUE(u.after(c.r, c.expected));
                }
        });
}

// The value is split at colons, and one unusable path refuses the whole list, even if the paths
// before it were fine.
TEST(EnvUtil, GetenvPathList) {
        struct Case {
                const char *value;
                int r;
                Strings paths;
                const char *message;
        };
        // "/a:" splits into "/a" and an empty path, and the message names the empty one. In "/a:/"
        // the first path is accepted and the second, the root directory, spoils the list. An empty
        // value is an error with a message, whereas an unset variable returns -ENXIO and has no
        // message to expect.
        const Case cases[] = {
                {"/a:/b", 1, {"/a", "/b"}, nullptr},
                {"/usr/lib", 1, {"/usr/lib"}, nullptr},
                {"/a:", -EINVAL, {}, "Path '' is not absolute, refusing."},
                {"/a::/b", -EINVAL, {}, "Path '' is not absolute, refusing."},
                {"a:/b", -EINVAL, {}, "Path 'a' is not absolute, refusing."},
                {"/a/./b", -EINVAL, {}, "Path '/a/./b' is not normalized, refusing."},
                {"/a:/", -EINVAL, {}, "Path '/' is the root fs, refusing."},
                {"/b//", -EINVAL, {}, "Path '/b//' is not normalized, refusing."},
                {"", -EINVAL, {}, "No paths specified, refusing."},
                {nullptr, -ENXIO, {}, nullptr},
        };
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.value ?: "unset");
                        if (c.value)
                                ASSERT_EQ(setenv("VX_PATHS", c.value, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VX_PATHS"), 0);

                        char **l = (char **) 1;
                        EXPECT_EQ(getenv_path_list("VX_PATHS", &l), c.r);
                        if (c.r > 0) {
                                EXPECT_EQ(strv_to_vector(l), c.paths);
                                strv_free(l);
                        } else {
                                // On failure the output keeps its preset address, so there is
                                // nothing for the caller to free.
                                EXPECT_EQ(l, (char **) 1);
                        }

                        // Synthetic errors: no ERRNO field.
                        EXPECT_TRUE(vxtest::logged(journal, c.message, {{"PRIORITY", "7"}, {"ERRNO", std::nullopt}}));
                }
        });
}

// ---- pre-existing: booleans and pair lists ----

constexpr const char *name = "VX_TEST_ENV_BOOL";

// One value of the variable and the result expected from both readers.
struct BoolCase {
        const char *value; // NULL: unset
        int expected;
};

// Prints the value as the description of the parameter, with a word of its own for NULL.
void PrintTo(const BoolCase &t, std::ostream *os) {
        *os << (t.value ? t.value : "unset");
}

class EnvBool : public ::testing::TestWithParam<BoolCase> {};

// Unset gives -ENXIO and a value that is no boolean gives -EINVAL, the empty string among them.
// Callers can therefore apply a default to the first and complain about the second.
TEST_P(EnvBool, ParsesTheValueAndReportsUnsetApart) {
        vxtest::run_in_child([&] {
                if (GetParam().value)
                        ASSERT_EQ(setenv(name, GetParam().value, 1), 0);
                else
                        ASSERT_EQ(unsetenv(name), 0);
                EXPECT_EQ(getenv_bool(name), GetParam().expected);
                // Not a set-id program: the secure form reads the same.
                EXPECT_EQ(secure_getenv_bool(name), GetParam().expected);
        });
}

INSTANTIATE_TEST_SUITE_P(EnvUtil, EnvBool,
                         ::testing::Values(BoolCase{nullptr, -ENXIO}, BoolCase{"yes", 1}, BoolCase{"1", 1},
                                           BoolCase{"off", 0}, BoolCase{"maybe", -EINVAL}, BoolCase{"", -EINVAL}));

TEST(EnvUtil, StrvEnvPairsGet) {
        struct Case {
                std::vector<const char *> pairs;
                const char *name, *expected;
        };
        // The list is read two strings at a time. {"A", "B", "B", "x"} is A with value "B" and B
        // with value "x", so a search that stepped one string at a time would return the wrong
        // "B". A last name without a value is ignored and does not hide an earlier pair: {"A",
        // "1", "A"} still gives "1".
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

// ---- assertions ----

TEST(EnvUtilDeathTest, StrvEnvPairsGetNeedsAName) {
        char *l[] = {nullptr};
        // A write to a volatile variable has to be carried out, so the compiler cannot drop the
        // call whose result is otherwise unused.
        [[maybe_unused]] char *volatile sink;
        EXPECT_DEATH(sink = strv_env_pairs_get(l, nullptr), vxtest::assertion_failed("name"));
}

TEST(EnvUtilDeathTest, RequiredArguments) {
        // An empty list, and two outputs that serve as valid arguments so that the NULL under test
        // is what the assertion meets. EXPECT_DEATH runs each statement in a separate process, so
        // s and v stay NULL here and nothing needs freeing.
        char *l[] = {nullptr};
        char *s = nullptr;
        char **v = nullptr;
        EXPECT_DEATH(env_name_is_valid_n(nullptr, 1), vxtest::assertion_failed("e"));
        EXPECT_DEATH(strv_env_get_n(l, nullptr, SIZE_MAX, NONE), vxtest::assertion_failed("name"));
        // Only the value output is required; the two name lists may be NULL, as the test of the
        // validated lookup shows.
        EXPECT_DEATH(strv_env_get_n_validated(l, "A", SIZE_MAX, NONE, nullptr, nullptr, nullptr),
                     vxtest::assertion_failed("ret"));
        EXPECT_DEATH(strv_env_get_merged(l, nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(strv_env_unset(l, nullptr), vxtest::assertion_failed("p"));
        EXPECT_DEATH(strv_env_assignf(nullptr, "A", "x"), vxtest::assertion_failed("l"));
        EXPECT_DEATH(strv_env_assignf(&v, nullptr, "x"), vxtest::assertion_failed("key"));
        EXPECT_DEATH(strv_env_assign_many(static_cast<char ***>(nullptr), "A", "1"), vxtest::assertion_failed("l"));
        EXPECT_DEATH(replace_env_full(nullptr, SIZE_MAX, l, NONE, &s, nullptr, nullptr),
                     vxtest::assertion_failed("format"));
        // Both arguments are NULL, and the expected text fixes which one is checked first: the
        // name.
        EXPECT_DEATH(secure_getenv_uint64(nullptr, nullptr), vxtest::assertion_failed("p"));
        EXPECT_DEATH(set_unset_env(nullptr, "x", true), vxtest::assertion_failed("name"));
        EXPECT_DEATH(setenvf(nullptr, true, "x"), vxtest::assertion_failed("name"));
        EXPECT_DEATH(getenv_steal_erase(nullptr, &s), vxtest::assertion_failed("name"));
        EXPECT_DEATH(getenv_path_list(nullptr, &v), vxtest::assertion_failed("name"));
        EXPECT_DEATH(getenv_path_list("PATH", nullptr), vxtest::assertion_failed("ret_paths"));
}

} // namespace
