// String vectors: building, growing, searching, ordering, splitting, joining and re-wrapping.
#include <gtest/gtest.h>

#include <errno.h>
#include <fnmatch.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "linear-time.h"
#include "log.h"
#include "owned.h"
#include "poisoned.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::assertion_failed;
using vxtest::strv_to_vector;
using V = std::vector<std::string>;

// Builds the vector from calloc and strdup alone, so fixtures made this way do not depend on the
// functions under test. calloc zeroes the one extra slot, which becomes the terminator. Each
// string is its own heap block, so a test may hand single elements or the whole array to a freeing
// function. An empty list gives an allocated array holding just the terminator, which is a
// different input from a null pointer.
char **make_strv(std::initializer_list<const char *> items) {
        char **l = static_cast<char **>(calloc(items.size() + 1, sizeof(char *)));
        size_t i = 0;
        for (const char *s : items)
                l[i++] = strdup(s);
        return l;
}

// The sanitizer's allocator reports exactly what was asked for; glibc may round up.
size_t capacity(char **l) {
        // Turns usable bytes into pointer slots, dropping any remainder. On 64-bit glibc a request
        // for 2 pointers (16 bytes) reports 24 usable bytes, so this returns 3.
        return malloc_usable_size(l) / sizeof(char *);
}
#if defined(__SANITIZE_ADDRESS__)
// A macro rather than a function, so that a failure is reported at the caller's line and the
// caller can append a message with <<.
#define EXPECT_CAPACITY(l, n) EXPECT_EQ(capacity(l), size_t(n))
#else
// A lower bound is what can be checked here: a vector that asked for 2 slots may report 3, and an
// exact comparison would fail.
#define EXPECT_CAPACITY(l, n) EXPECT_GE(capacity(l), size_t(n))
#endif

// A null pointer and an allocated array without elements both have length 0. The empty string in
// the middle of the last vector counts as an element, because the null pointer ends the vector and
// not an empty text.
TEST(OwnedStrv, LengthCountsToTheTerminator) {
        EXPECT_EQ(strv_length(nullptr), 0U);
        OwnedStrv empty{make_strv({})};
        EXPECT_EQ(strv_length(empty.get()), 0U);
        OwnedStrv three{make_strv({"a", "", "c"})};
        EXPECT_EQ(strv_length(three.get()), 3U);
}

// The sanitizer's leak check proves that every string and the array are released.
TEST(OwnedStrv, FreeFormsReleaseEverythingAndReturnNull) {
        // The null return lets a caller free a vector and clear its variable in one assignment.
        // Both forms also accept null.
        EXPECT_EQ(strv_free(nullptr), nullptr);
        EXPECT_EQ(strv_free_erase(nullptr), nullptr);
        EXPECT_EQ(strv_free(make_strv({"a", "b"})), nullptr);
        EXPECT_EQ(strv_free_erase(make_strv({"secret", "other secret"})), nullptr);

        // The forms ending in p take the address of the variable and set it to null, which is why
        // the second call on the same variable finds nothing left to free.
        char **l = make_strv({"x"});
        strv_freep(&l);
        EXPECT_EQ(l, nullptr);
        strv_freep(&l);

        l = make_strv({"password"});
        strv_free_erasep(&l);
        EXPECT_EQ(l, nullptr);
        strv_free_erasep(&l);

        // calloc leaves many[1] null, so the list has a hole between two vectors. The count
        // therefore has to be passed: a null entry is passed over and does not end the list. The
        // outer array belongs to the call as well, and the test does not free it.
        char ***many = static_cast<char ***>(calloc(3, sizeof(char **)));
        many[0] = make_strv({"a"});
        many[2] = make_strv({"b", "c"});
        strv_free_many(many, 3);
        // A null array is accepted together with a count of 0. The death test that follows covers
        // a null array with a count of 1.
        strv_free_many(nullptr, 0);
}

// EXPECT_DEATH runs the statement in a child process, so the abort does not end the test program.
// GoogleTest runs suites whose names end in DeathTest before the others. The string given to
// assertion_failed is the text of the asserted expression, so rewording that assertion means
// changing it here too.
TEST(StrvDeathTest, FreeManyRefusesAMissingArray) {
        EXPECT_DEATH(strv_free_many(nullptr, 1), assertion_failed("strvs || n == 0"));
}

TEST(OwnedStrv, NewSkipsMarkersAndStopsAtNull) {
        // STRV_IGNORE is passed over and the list goes on, whereas a null pointer ends it, so
        // "never" is not picked up. This call writes its own terminator, which the strv_new calls
        // below do not need to do.
        OwnedStrv a{strv_new_internal("a", STRV_IGNORE, "b", (const char *) nullptr, "never", (const char *) nullptr)};
        EXPECT_EQ(strv_to_vector(a.get()), (V{"a", "b"}));

        // A list that ends at once still yields an allocated vector, so a null result from
        // strv_new can be told apart from an empty one.
        OwnedStrv empty{strv_new(nullptr)};
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(strv_isempty(empty.get()));

        // A null variable in the middle cuts the vector short and "y" is lost. An optional value
        // that should merely be left out has to be passed as STRV_IGNORE.
        const char *maybe = nullptr;
        OwnedStrv cut{strv_new("x", maybe, "y")};
        EXPECT_EQ(strv_to_vector(cut.get()), (V{"x"}));
}

TEST(OwnedStrv, CopyForms) {
        OwnedStrv l{strv_new("a", "b", "c")};
        // A count above the length means the whole vector. SIZE_MAX is the edge that needs
        // clamping before any arithmetic, since SIZE_MAX + 1 wraps to 0 and would size the copy
        // wrongly. A count of 0 gives an allocated empty vector.
        const struct {
                size_t n;
                V expected;
        } cases[] = {{0, {}}, {2, {"a", "b"}}, {3, {"a", "b", "c"}}, {7, {"a", "b", "c"}}, {SIZE_MAX, {"a", "b", "c"}}};
        for (const auto &c : cases) {
                OwnedStrv copy{strv_copy_n(l.get(), c.n)};
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(strv_to_vector(copy.get()), c.expected) << c.n;
                // EXPECT_NE on char pointers compares addresses, not text. Different addresses for
                // equal strings show that the copy owns its own. With n = 0 there is no copied
                // string to compare, so that row is left out.
                if (!c.expected.empty()) {
                        EXPECT_NE(copy.get()[0], l.get()[0]); // deep copy
                }
        }
        // strv_copy turns null into an allocated empty vector, while strv_copy_unless_empty below
        // stores null for the same input.
        OwnedStrv of_null{strv_copy(nullptr)};
        ASSERT_NE(of_null, nullptr);
        EXPECT_TRUE(strv_isempty(of_null.get()));

        char *empty[] = {nullptr};
        // The output starts out poisoned, so reading null afterwards shows that the call stored it
        // and did not just leave the variable alone.
        vxtest::Poisoned<char **> ret;
        EXPECT_EQ(strv_copy_unless_empty(nullptr, ret.put()), 0);
        EXPECT_EQ(ret.take(), nullptr);
        EXPECT_EQ(strv_copy_unless_empty(empty, ret.put()), 0);
        EXPECT_EQ(ret.take(), nullptr);
        // A return of 1 means a copy was made and now belongs to the caller, hence the owner
        // below. A return of 0 means null was stored and there is nothing to free.
        EXPECT_EQ(strv_copy_unless_empty(l.get(), ret.put()), 1);
        OwnedStrv owner{ret.take()};
        EXPECT_EQ(strv_to_vector(owner.get()), strv_to_vector(l.get()));
}

// Appending one element resizes to n + 2 pointers rounded up to a power of two.
TEST(StrvCapacity, PushGrowsByPowersOfTwo) {
        char **l = nullptr;
        // The guard captures l by reference. Growing may move the array, and the guard has to free
        // the address that l holds at the end, not the one it had when the guard was made.
        ScopeGuard g([&] { strv_free(l); });
        // Traced with n as the length before the push: n = 0 needs 2 slots, n = 1 needs 3 and gets
        // 4, n = 2 needs 4, n = 3 needs 5 and gets 8, which lasts up to n = 6, and n = 7 needs 9
        // and gets 16.
        const size_t expected[] = {2, 4, 4, 8, 8, 8, 8, 16};
        // SIZE_MAX asks the first call to count the vector. The call stores the true length back,
        // so later calls can start from the known n, which must keep matching the vector.
        size_t n = SIZE_MAX; // unknown: counted
        for (size_t i = 0; i < ELEMENTSOF(expected); i++) {
                ASSERT_EQ(strv_extend_with_size(&l, &n, "x"), 0);
                EXPECT_EQ(n, i + 1);
                EXPECT_CAPACITY(l, expected[i]) << "after push " << i + 1;
        }
        EXPECT_EQ(strv_length(l), ELEMENTSOF(expected));
}

// Appending k at once resizes to n + k + 1 pointers rounded up to a power of two.
TEST(StrvCapacity, BulkAppendReservesOnce) {
        char **l = nullptr;
        ScopeGuard g([&] { strv_free(l); });
        // Three strings into an empty vector need 0 + 3 + 1 = 4 slots. The next step needs 3 + 3 +
        // 1 = 7 and gets 8, and the last needs 6 + 2 + 1 = 9 and gets 16.
        ASSERT_EQ(strv_extend_many(&l, "a", "b", "c"), 0);
        EXPECT_CAPACITY(l, 4);
        OwnedStrv b{strv_new("d", "e", "f")};
        // This form returns the number of strings added, while the other bulk appends here return
        // 0 on success.
        ASSERT_EQ(strv_extend_strv(&l, b.get(), false), 3);
        EXPECT_CAPACITY(l, 8);
        ASSERT_EQ(strv_extend_n(&l, "g", 2), 0);
        EXPECT_CAPACITY(l, 16);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b", "c", "d", "e", "f", "g", "g"}));
}

// A length the arithmetic cannot hold fails before anything is allocated or taken over.
TEST(StrvCapacity, ImpossibleLengthIsOutOfMemory) {
        OwnedStrv l{strv_new("a")};
        char **before = l.get();

        char *value = strdup("v");
        // The length is made up, since the vector holds one string. A push needs n + 2 slots, and
        // SIZE_MAX - 1 + 2 wraps to 0. SIZE_MAX itself would not do here, because it asks for
        // counting.
        size_t n = SIZE_MAX - 1;
        // p is a second copy of the address that l owns. That is sound as long as the calls below
        // fail before reallocating, which the comparisons with before confirm. After a successful
        // push, l could hold a stale address.
        char **p = l.get();
        EXPECT_EQ(strv_push_with_size(&p, &n, value), -ENOMEM);
        EXPECT_EQ(p, before);
        EXPECT_EQ(n, SIZE_MAX - 1);
        free(value); // still the caller's

        n = SIZE_MAX - 1;
        // The push form leaves the string with the caller on failure, while the consume form takes
        // it whatever the outcome, so no pointer to "w" is kept here.
        EXPECT_EQ(strv_consume_with_size(&p, &n, strdup("w")), -ENOMEM); // freed by the call

        // Here it is the repeat count that overflows: the existing length plus SIZE_MAX plus the
        // terminator does not fit in size_t.
        EXPECT_EQ(strv_extend_n(&p, "x", SIZE_MAX), -ENOMEM);
        EXPECT_EQ(p, before);
        EXPECT_EQ(strv_to_vector(p), (V{"a"}));
}

// A null value counts as nothing to append and returns success, so callers can pass optional
// strings without testing them. l is still null at the end, which shows that not even an empty
// array was allocated, and so no guard is needed.
TEST(StrvAppend, NullValuesDoNothing) {
        char **l = nullptr;
        EXPECT_EQ(strv_push(&l, nullptr), 0);
        EXPECT_EQ(strv_consume(&l, nullptr), 0);
        EXPECT_EQ(strv_extend(&l, nullptr), 0);
        EXPECT_EQ(strv_push_pair(&l, nullptr, nullptr), 0);
        EXPECT_EQ(strv_extend_n(&l, nullptr, 3), 0);
        EXPECT_EQ(strv_extend_n(&l, "x", 0), 0);
        EXPECT_EQ(strv_extend_many(&l), 0);
        EXPECT_EQ(strv_extend_many(&l, nullptr, nullptr), 0);
        EXPECT_EQ(strv_extend_assignment(&l, "A", nullptr), 0);
        EXPECT_EQ(strv_insert(&l, 0, nullptr), 0);
        EXPECT_EQ(strv_prepend(&l, nullptr), 0);
        EXPECT_EQ(strv_consume_prepend(&l, nullptr), 0);
        EXPECT_EQ(l, nullptr);
}

// The forms differ in ownership. Push and consume take over a heap string, which is why they are
// given strdup results here, while the extend forms copy their argument and can be given literals.
TEST(StrvAppend, EachFormAppendsInOrder) {
        char **l = nullptr;
        ScopeGuard g([&] { strv_free(l); });

        ASSERT_EQ(strv_push(&l, strdup("push")), 0);
        ASSERT_EQ(strv_consume(&l, strdup("consume")), 0);
        ASSERT_EQ(strv_extend(&l, "extend"), 0);
        // A pair may have either half missing: the null half is left out and the other is
        // appended, so this call and the next add one string each.
        ASSERT_EQ(strv_push_pair(&l, strdup("p1"), nullptr), 0);
        ASSERT_EQ(strv_consume_pair(&l, nullptr, strdup("c2")), 0);
        ASSERT_EQ(strv_consume_pair(&l, strdup("c3"), strdup("c4")), 0);
        ASSERT_EQ(strv_extendf(&l, "%s-%d", "f", 7), 0);
        ASSERT_EQ(strv_extend_n(&l, "n", 2), 0);
        // A null among the values of strv_extend_many is skipped and "m2" is still appended,
        // whereas a null inside strv_new ends the list.
        const char *skipped = nullptr;
        ASSERT_EQ(strv_extend_many(&l, "m1", skipped, "m2"), 0);
        ASSERT_EQ(strv_extend_assignment(&l, "KEY", "value"), 0);
        EXPECT_EQ(strv_to_vector(l),
                  (V{"push", "consume", "extend", "p1", "c2", "c3", "c4", "f-7", "n", "n", "m1", "m2", "KEY=value"}));
}

// Positions refer to the vector as it is at that moment. After "b" and "a" it is a, b. Inserting
// "d" at 2 appends it, and inserting "c" at 2 then pushes "d" to 3. SIZE_MAX is clamped to the end
// like any other position past it.
TEST(StrvAppend, InsertClampsAndPrependGoesFirst) {
        char **l = nullptr;
        ScopeGuard g([&] { strv_free(l); });

        ASSERT_EQ(strv_insert(&l, 5, strdup("b")), 0); // clamped to the end of the empty vector
        ASSERT_EQ(strv_insert(&l, 0, strdup("a")), 0);
        ASSERT_EQ(strv_insert(&l, 2, strdup("d")), 0);
        ASSERT_EQ(strv_insert(&l, 2, strdup("c")), 0);
        ASSERT_EQ(strv_insert(&l, SIZE_MAX, strdup("e")), 0);
        // strv_prepend copies its argument and so takes a literal. strv_consume_prepend takes over
        // the string it is given.
        ASSERT_EQ(strv_prepend(&l, "0"), 0);
        ASSERT_EQ(strv_consume_prepend(&l, strdup("-1")), 0);
        EXPECT_EQ(strv_to_vector(l), (V{"-1", "0", "a", "b", "c", "d", "e"}));
}

TEST(StrvDeathTest, RequiredArguments) {
        // The value is null too, which strv_insert otherwise accepts as nothing to do. The missing
        // vector address is still caught, so that check comes before the early return.
        EXPECT_DEATH(strv_insert(nullptr, 0, nullptr), assertion_failed("l"));
        char **l = nullptr;
        // The result is used: a call to a pure function whose result is dropped may be left out.
        EXPECT_DEATH(printf("%p", (void *) strv_find(l, nullptr)), assertion_failed("name"));
        // Escaping works on a single separator character, so a two-character separator is refused
        // when escaping is on. The refusal does not depend on the vector, which is null here.
        EXPECT_DEATH(strv_join_full(l, "::", nullptr, true), assertion_failed("!escape_separator || strlen(sep) == 1"));
        EXPECT_DEATH(fputstrv(nullptr, l, nullptr, nullptr), assertion_failed("f"));
}

TEST(StrvExtendStrv, CopiesAndFilters) {
        // The result is the number of strings added, not the new length. In the third row b and a
        // are already present and the second c repeats the first, so b, c, a, c adds one string.
        // Filtering therefore also drops duplicates inside b.
        const struct {
                V initial, b;
                bool filter;
                int result;
                V expected;
        } cases[] = {
                {{}, {"a", "a"}, true, 1, {"a"}},
                {{}, {"a", "a"}, false, 2, {"a", "a"}},
                {{"a", "b"}, {"b", "c", "a", "c"}, true, 1, {"a", "b", "c"}},
                {{"a"}, {}, true, 0, {"a"}},
        };
        for (const auto &c : cases) {
                char **l = nullptr;
                ScopeGuard g([&] { strv_free(l); });
                for (const auto &s : c.initial)
                        ASSERT_EQ(strv_extend(&l, s.c_str()), 0);
                // For a row with no strings the loop does not run and b stays null, so the last
                // row also shows that a null source adds nothing.
                char **b = nullptr;
                ScopeGuard gb([&] { strv_free(b); });
                for (const auto &s : c.b)
                        ASSERT_EQ(strv_extend(&b, s.c_str()), 0);

                EXPECT_EQ(strv_extend_strv(&l, b, c.filter), c.result);
                EXPECT_EQ(strv_to_vector(l), c.expected);
                EXPECT_EQ(strv_to_vector(b), c.b); // b is only read
        }
}

// Filtering a long list costs linear time, keeps the first of each string in its order and skips what the
// target holds (each string used to be looked for in the whole target).
TEST(StrvExtendStrv, FiltersLongListsInLinearTime) {
        // Builds n strings named "s" plus from + i * step. k starts at 0, the true length of a
        // null vector, and is carried along so that appends need no recount; counting each time
        // would make the setup itself quadratic and spoil the measurement. It throws because
        // GoogleTest's ASSERT macros can only be used in functions returning void.
        auto filled = [](size_t from, size_t n, size_t step) {
                char **l = nullptr;
                size_t k = 0;
                for (size_t i = 0; i < n; i++)
                        if (strv_extend_with_size(&l, &k, ("s" + std::to_string(from + i * step)).c_str()) < 0)
                                throw std::bad_alloc();
                return OwnedStrv{l};
        };
        EXPECT_TRUE(vxtest::grows_linearly(
                [&](size_t n) {
                        // The target holds the even numbers and b holds 0 to n - 1, so the odd
                        // numbers below n are new. For n = 6, b brings s0 to s5 and s1, s3 and s5
                        // are added, which is n / 2.
                        OwnedStrv l = filled(0, n, 2), b = filled(0, n, 1);
                        EXPECT_EQ(strv_extend_strv(inout(l), b.get(), true), static_cast<int>(n / 2));
                },
                5000));
        // The target ends at s99 and b is s98, s99, s100, s101 and a second s100. Two are already
        // present and one is a repeat, so two are added, at indexes 100 and 101 in the order of b.
        OwnedStrv l = filled(0, 100, 1), b = filled(98, 4, 1);
        ASSERT_EQ(strv_extend(inout(b), "s100"), 0);
        EXPECT_EQ(strv_extend_strv(inout(l), b.get(), true), 2);
        ASSERT_EQ(strv_length(l.get()), 102u);
        EXPECT_STREQ(l.get()[100], "s100");
        EXPECT_STREQ(l.get()[101], "s101");
}

TEST(StrvExtendStrv, ConsumeMovesTheStrings) {
        // An empty target is replaced by b itself, de-duplicated when filtering.
        char **l = nullptr;
        // With an empty target the array itself changes hands, which is why l and b compare equal
        // as addresses. After the call b must not be freed separately.
        char **b = make_strv({"a", "b", "a"});
        EXPECT_EQ(strv_extend_strv_consume(&l, b, true), 2);
        EXPECT_EQ(l, b);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b"}));

        // Strings already present are freed, the rest moved without copying.
        char **c = make_strv({"b", "c", "c", "d"});
        // The address has to be read before the call, because c and its array belong to the call
        // from then on. Finding the same address in l[2] afterwards shows the string was moved,
        // not duplicated.
        char *moved = c[1];
        EXPECT_EQ(strv_extend_strv_consume(&l, c, true), 2);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b", "c", "d"}));
        EXPECT_EQ(l[2], moved);

        // Without filtering, "a" is appended although the vector already has one. The two calls
        // after it add nothing, but the allocated empty source is still taken over, so the test
        // does not free it.
        EXPECT_EQ(strv_extend_strv_consume(&l, make_strv({"a"}), false), 1);
        EXPECT_EQ(strv_extend_strv_consume(&l, nullptr, false), 0);
        EXPECT_EQ(strv_extend_strv_consume(&l, make_strv({}), true), 0);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b", "c", "d", "a"}));
        strv_free(l);

        // An empty but allocated target is released when replaced.
        l = make_strv({});
        EXPECT_EQ(strv_extend_strv_consume(&l, make_strv({"x"}), false), 1);
        EXPECT_EQ(strv_to_vector(l), (V{"x"}));
        strv_free(l);
}

TEST(StrvExtendStrv, BiconcatAndUtf8Only) {
        char **l = nullptr;
        ScopeGuard g([&] { strv_free(l); });
        OwnedStrv b{strv_new("x", "y")};

        // These calls return 0 on success and not a count. A null prefix or suffix acts like an
        // empty one, and a null source adds nothing even when both affixes are given.
        EXPECT_EQ(strv_extend_strv_biconcat(&l, "<", b.get(), ">"), 0);
        EXPECT_EQ(strv_extend_strv_biconcat(&l, nullptr, b.get(), nullptr), 0);
        EXPECT_EQ(strv_extend_strv_biconcat(&l, "p", nullptr, "s"), 0);
        EXPECT_EQ(strv_to_vector(l), (V{"<x>", "<y>", "x", "y"}));

        // The byte 0xff cannot occur in UTF-8, and the last string is a lead byte without its
        // continuation, so both are left out. "x" is valid but filtered as already present, which
        // leaves two strings to add.
        OwnedStrv mixed{strv_new("ok", "bad\xff", "gr\xc3\xbc\xc3\x9f", "x", "\xc3")};
        EXPECT_EQ(strv_extend_strv_utf8_only(&l, mixed.get(), true), 2);
        EXPECT_EQ(strv_to_vector(l), (V{"<x>", "<y>", "x", "y", "ok", "gr\xc3\xbc\xc3\x9f"}));
}

TEST(StrvReorder, InPlaceOperations) {
        using Op = char **(*) (char **);
        // Functions of the same signature share one table. uniq keeps the first of each string in
        // its original place, sort keeps duplicates, and sort_uniq drops them. Reversal is tried
        // with an odd and an even length because the middle element exists only in the odd case.
        const struct {
                const char *name;
                Op op;
                V in, expected;
        } cases[] = {
                {"uniq", strv_uniq, {"b", "a", "b", "c", "a"}, {"b", "a", "c"}},
                {"sort", strv_sort, {"b", "", "c", "a", "b"}, {"", "a", "b", "b", "c"}},
                {"sort_uniq", strv_sort_uniq, {"b", "a", "b", "c", "a", "a"}, {"a", "b", "c"}},
                {"sort_uniq", strv_sort_uniq, {"z"}, {"z"}},
                {"reverse", strv_reverse, {"a", "b", "c"}, {"c", "b", "a"}},
                {"reverse", strv_reverse, {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
        };
        for (const auto &c : cases) {
                char **l = nullptr;
                ScopeGuard g([&] { strv_free(l); });
                for (const auto &s : c.in)
                        ASSERT_EQ(strv_extend(&l, s.c_str()), 0);
                // The returned pointer is the argument itself: the operation works in place, so a
                // caller need not store the result. Null comes back as null.
                EXPECT_EQ(c.op(l), l);
                EXPECT_EQ(strv_to_vector(l), c.expected) << c.name;
                EXPECT_EQ(c.op(nullptr), nullptr) << c.name;
        }

        // The matches include two neighbours at the end, so removal must look again at the
        // position it has just closed up. The array stays where it is.
        OwnedStrv l{strv_new("a", "x", "b", "x", "x")};
        EXPECT_EQ(strv_remove(l.get(), "x"), l.get());
        EXPECT_EQ(strv_to_vector(l.get()), (V{"a", "b"}));
        EXPECT_EQ(strv_remove(nullptr, "x"), nullptr);

        // The result points into the same array and must not be freed. Skipping past the end stops
        // at the terminator: 5 steps in a vector of 2 give l + 2, which reads as an empty vector.
        EXPECT_EQ(strv_skip(l.get(), 0), l.get());
        EXPECT_EQ(strv_skip(l.get(), 1), l.get() + 1);
        EXPECT_EQ(strv_skip(l.get(), 5), l.get() + 2);
        EXPECT_EQ(strv_skip(nullptr, 1), nullptr);
}

TEST(StrvQuery, Finds) {
        OwnedStrv l{strv_new("Alpha", "beta", "gamma", "beta")};
        char **p = l.get();

        // Comparing addresses tells the first "beta" from the second one at p[3]. The result is
        // the vector's own string, not a copy, and it is valid only as long as the vector is.
        EXPECT_EQ(strv_find(p, "beta"), p[1]);
        EXPECT_EQ(strv_find(p, "alpha"), nullptr);
        EXPECT_EQ(strv_find(nullptr, "x"), nullptr);
        EXPECT_TRUE(strv_contains(p, "gamma"));
        EXPECT_FALSE(strv_contains(p, "gam"));

        EXPECT_EQ(strv_find_case(p, "ALPHA"), p[0]);
        EXPECT_EQ(strv_find_case(p, "BETA"), p[1]);
        EXPECT_EQ(strv_find_case(p, "Alph"), nullptr);

        // strv_find_prefix returns the whole element, while strv_find_startswith returns the part
        // after the prefix.
        EXPECT_EQ(strv_find_prefix(p, "ga"), p[2]);
        EXPECT_EQ(strv_find_prefix(p, "x"), nullptr);
        EXPECT_STREQ(strv_find_startswith(p, "ga"), "mma");
        // When the prefix is the entire element, the remainder is an empty string and not null.
        // Callers have to test for null to learn whether something matched.
        EXPECT_EQ(strv_find_startswith(p, "beta"), p[1] + 4);

        // The order of the candidates decides, not their length. "bar" does not match, "foo" does
        // and leaves "bar"; had "fo" been tried first, the result would be "obar".
        EXPECT_STREQ(startswith_strv("foobar", STRV_MAKE("bar", "foo", "fo")), "bar");
        EXPECT_EQ(startswith_strv("foobar", STRV_MAKE("x")), nullptr);
        const char *s = "unit.service";
        // Again the first matching candidate wins: ".service" starts at offset 4 of
        // "unit.service", and the shorter "e", which also matches, comes later. The empty suffix
        // in the next check matches at the terminator.
        EXPECT_EQ(endswith_strv(s, STRV_MAKE(".socket", ".service", "e")), s + 4);
        EXPECT_EQ(endswith_strv(s, STRV_MAKE("")), s + strlen(s));
        EXPECT_EQ(endswith_strv(s, STRV_MAKE(".timer")), nullptr);

        // Pair lists: the first needle present wins, and within it the last assignment.
        auto pairs = STRV_MAKE("A", "1", "B", "2", "A", "3");
        EXPECT_STREQ(strv_find_first_field(STRV_MAKE("X", "A", "B"), pairs), "3");
        EXPECT_STREQ(strv_find_first_field(STRV_MAKE("B", "A"), pairs), "2");
        EXPECT_EQ(strv_find_first_field(STRV_MAKE("1"), pairs), nullptr); // values are not keys
        EXPECT_EQ(strv_find_first_field(nullptr, pairs), nullptr);
}

TEST(StrvQuery, ClosestMatch) {
        // A name that is a prefix of some element is settled first, by the shortest remainder. For
        // "stat" this picks "status", two letters longer, although "start" is just one edit away.
        // If there is no such element, the smallest edit distance wins, up to 5. For "st" the
        // remainders are "art", "atus" and "op", so "stop" is chosen.
        const struct {
                std::vector<const char *> l;
                const char *name, *expected;
        } cases[] = {
                {{"status", "start", "stop"}, "stat", "status"},
                {{"start", "status", "stop"}, "st", "stop"},        // shortest remainder
                {{"ab", "ac"}, "a", "ab"},                          // equal remainders: earlier
                {{"start", "stop"}, "strat", "start"},              // one transposition
                {{"ab", "cd"}, "xy", "ab"},                         // equal distances: earlier
                {{"abcdefghij", "a"}, "abcdefghij1", "abcdefghij"}, // distance 1 beats 10
                {{"a", "b"}, "xyzzyxyzzy", nullptr},                // further than 5 edits
                {{"abcdef"}, "abcdefghijk", "abcdef"},              // 5 edits: still close enough
                {{"abcdef"}, "abcdefghijkl", nullptr},              // 6 edits
                {{}, "x", nullptr},
        };
        for (const auto &c : cases) {
                // The vector borrows the strings of the table and owns nothing. The cast only fits
                // the parameter type, and r points to one of these strings, so nothing is freed.
                std::vector<char *> l;
                for (const char *s : c.l)
                        l.push_back(const_cast<char *>(s));
                l.push_back(nullptr);
                const char *r = strv_find_closest(l.data(), c.name);
                if (c.expected)
                        EXPECT_STREQ(r, c.expected) << c.name;
                else
                        EXPECT_EQ(r, nullptr) << c.name;
        }
        EXPECT_EQ(strv_find_closest(nullptr, "x"), nullptr);
}

TEST(StrvQuery, FnmatchReportsTheFirstMatchingPattern) {
        auto patterns = STRV_MAKE("*.conf", "a*", "*");
        // Starts at a value that is not a possible answer for three patterns, so the 0 below must
        // have been stored by the call. "a.conf" matches all three patterns and the first is
        // reported, while "bx" matches only the last.
        size_t i = 7;
        EXPECT_TRUE(strv_fnmatch_full(patterns, "a.conf", 0, &i));
        EXPECT_EQ(i, 0U);
        EXPECT_TRUE(strv_fnmatch_full(patterns, "bx", 0, &i));
        EXPECT_EQ(i, 2U);
        EXPECT_TRUE(strv_fnmatch(patterns, "anything"));

        auto one = STRV_MAKE("a*");
        EXPECT_TRUE(strv_fnmatch_full(one, "a/b", 0, &i));
        // With FNM_PATHNAME a star does not match a slash, so "a*" no longer covers "a/b". On a
        // miss the position is set to SIZE_MAX and does not keep its earlier value.
        EXPECT_FALSE(strv_fnmatch_full(one, "a/b", FNM_PATHNAME, &i)); // flags are passed on
        EXPECT_EQ(i, SIZE_MAX);
        EXPECT_FALSE(strv_fnmatch_full(nullptr, "x", 0, &i));
        EXPECT_EQ(i, SIZE_MAX);
}

TEST(StrvQuery, SetRelations) {
        EXPECT_TRUE(strv_is_uniq(nullptr));
        EXPECT_TRUE(strv_is_uniq(STRV_MAKE("a", "b")));
        EXPECT_FALSE(strv_is_uniq(STRV_MAKE("a", "b", "a")));

        EXPECT_TRUE(strv_overlap(STRV_MAKE("a", "b"), STRV_MAKE("c", "b")));
        EXPECT_FALSE(strv_overlap(STRV_MAKE("a"), STRV_MAKE("b")));
        EXPECT_FALSE(strv_overlap(nullptr, STRV_MAKE("b")));

        // The vectors are compared as sets: a, b, a equals b, a because repeats do not count. The
        // two checks that follow put the extra string on one side and then on the other, since
        // looking in one direction would miss one of them.
        EXPECT_TRUE(strv_equal_ignore_order(STRV_MAKE("a", "b", "a"), STRV_MAKE("b", "a")));
        EXPECT_FALSE(strv_equal_ignore_order(STRV_MAKE("a", "b"), STRV_MAKE("a")));
        EXPECT_FALSE(strv_equal_ignore_order(STRV_MAKE("a"), STRV_MAKE("a", "b")));
        // Null and an allocated empty vector are equal here, as they are for strv_compare.
        EXPECT_TRUE(strv_equal_ignore_order(nullptr, STRV_MAKE()));
        auto same = STRV_MAKE("x");
        char **p = same;
        EXPECT_TRUE(strv_equal_ignore_order(p, p));
}

TEST(StrvQuery, CompareOrdersElementByElement) {
        // The first differing element decides. In a, c against a, b, z it is c against b, so the
        // shorter vector is the greater one. Length matters only when one vector runs out first.
        // The null flags make a row pass a null pointer instead of an allocated empty vector.
        const struct {
                std::vector<const char *> a, b;
                bool a_null, b_null;
                int sign;
        } cases[] = {
                {{}, {}, true, true, 0},
                {{}, {}, true, false, 0},
                {{}, {"a"}, false, false, -1},
                {{}, {""}, true, false, -1}, // NULL is smaller than a vector holding ""
                {{"a"}, {}, false, true, 1},
                {{"a"}, {"a"}, false, false, 0},
                {{"a"}, {"a", "b"}, false, false, -1}, // proper prefix
                {{"a", "c"}, {"a", "b", "z"}, false, false, 1},
                {{"a", "b"}, {"b"}, false, false, -1},
                {{"a", "b"}, {"a", "d"}, false, false, -1},
        };
        // Reduces the result to -1, 0 or 1, so that the test relies on the sign and not on the
        // size of the number.
        auto sign = [](int r) { return (r > 0) - (r < 0); };
        for (const auto &c : cases) {
                std::vector<char *> a, b;
                for (const char *s : c.a)
                        a.push_back(const_cast<char *>(s));
                for (const char *s : c.b)
                        b.push_back(const_cast<char *>(s));
                a.push_back(nullptr);
                b.push_back(nullptr);
                char **pa = c.a_null ? nullptr : a.data(), **pb = c.b_null ? nullptr : b.data();
                EXPECT_EQ(sign(strv_compare(pa, pb)), c.sign);
                // Swapping the arguments must flip the sign. Sorting needs this symmetry, and it
                // also covers each null row from the other side.
                EXPECT_EQ(sign(strv_compare(pb, pa)), -c.sign);
        }
}

TEST(StrvSplit, Table) {
        // Null separators mean whitespace. Runs of separators collapse unless EXTRACT_EMPTY_FIELDS
        // is set: two spaces between a and b then enclose one empty field. The result is the
        // number of words, or a negative errno value.
        const struct {
                const char *s, *separators;
                ExtractFlags flags;
                V expected;
        } cases[] = {
                {"", nullptr, ExtractFlags(0), {}},
                {" \t\n ", nullptr, ExtractFlags(0), {}},
                {"a  b", nullptr, ExtractFlags(0), {"a", "b"}},
                {"a  b", " ", EXTRACT_EMPTY_FIELDS, {"a", "", "b"}},
                {"a:b;c", ":;", ExtractFlags(0), {"a", "b", "c"}},
                {"'x y' z", nullptr, EXTRACT_UNQUOTE, {"x y", "z"}},
                // Enough words to grow the vector several times.
                {"1 2 3 4 5 6 7 8 9", nullptr, ExtractFlags(0), {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        };
        for (const auto &c : cases) {
                char **l = nullptr;
                EXPECT_EQ(strv_split_full(&l, c.s, c.separators, c.flags), (int) c.expected.size())
                        << '"' << c.s << '"';
                OwnedStrv owner{l};
                // A split that finds no words still returns an allocated empty vector with the
                // count 0, so the caller has something to free on every success.
                ASSERT_NE(l, nullptr) << '"' << c.s << '"';
                EXPECT_EQ(strv_to_vector(l), c.expected) << '"' << c.s << '"';
        }

        OwnedStrv conv{strv_split("a,b", ",")};
        EXPECT_EQ(strv_to_vector(conv.get()), (V{"a", "b"}));
}

// An extraction error is returned, the partial vector released and the output left alone.
TEST(StrvSplit, ErrorLeavesOutputUntouched) {
        // One poisoned variable serves all three failures, and none of them may write to it. In
        // the first, "a" has already been extracted when the open quote is reached. The third
        // fails because a word may have at most two fields.
        vxtest::Poisoned<char **> l;
        EXPECT_EQ(strv_split_full(l.put(), "a 'b", nullptr, EXTRACT_UNQUOTE), -EINVAL);
        EXPECT_EQ(strv_split_newlines_full(l.put(), "a\n'b", EXTRACT_UNQUOTE), -EINVAL);
        EXPECT_EQ(strv_split_colon_pairs(l.put(), "a:b:c"), -EINVAL);
        EXPECT_TRUE(l.untouched());
        // Without EXTRACT_UNQUOTE a quote is an ordinary character, so an open one is not an
        // error.
        OwnedStrv plain{strv_split("'x", nullptr)};
        EXPECT_EQ(strv_to_vector(plain.get()), (V{"'x"}));
}

TEST(StrvSplit, NewlinesDropAFinalEmptyLine) {
        // The line break at the end of the text does not start another line, even with
        // EXTRACT_EMPTY_FIELDS: "a\n\nb\n" keeps the empty line in the middle and drops the one at
        // the end. A carriage return before the line feed does not become part of the line.
        const struct {
                const char *s;
                ExtractFlags flags;
                V expected;
        } cases[] = {
                {"a\nb\n", ExtractFlags(0), {"a", "b"}},
                {"a\r\nb", ExtractFlags(0), {"a", "b"}},
                {"a\n\nb\n", EXTRACT_EMPTY_FIELDS, {"a", "", "b"}},
                {"", ExtractFlags(0), {}},
        };
        for (const auto &c : cases) {
                char **l = nullptr;
                EXPECT_EQ(strv_split_newlines_full(&l, c.s, c.flags), (int) c.expected.size()) << c.s;
                OwnedStrv owner{l};
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(strv_to_vector(l), c.expected) << c.s;
        }
        OwnedStrv conv{strv_split_newlines("x\ny\n")};
        EXPECT_EQ(strv_to_vector(conv.get()), (V{"x", "y"}));
}

TEST(StrvSplit, AndExtendReturnsTheNewLength) {
        char **l = make_strv({"a"});
        ScopeGuard g([&] { strv_free(l); });
        // The result is the length of the whole vector and not the number of words added: a is
        // filtered out, b and c join the one string already there, and that makes 3. The next call
        // does not filter, so a second a makes 4.
        EXPECT_EQ(strv_split_and_extend_full(&l, "b a c", nullptr, true, ExtractFlags(0)), 3);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b", "c"}));
        EXPECT_EQ(strv_split_and_extend_full(&l, "a", nullptr, false, ExtractFlags(0)), 4);
        // "x" is split off before the open quote fails, yet it does not reach the vector. The
        // words are appended only once the whole text has been split.
        EXPECT_EQ(strv_split_and_extend_full(&l, "x 'y", nullptr, false, EXTRACT_UNQUOTE), -EINVAL);
        EXPECT_EQ(strv_to_vector(l), (V{"a", "b", "c", "a"}));
}

TEST(StrvSplit, ColonPairs) {
        // The result is flat: each word gives two elements, and the count is of elements, not
        // pairs. A word without a colon gets an empty second half. A leading colon is skipped as a
        // separator, so ":b" makes b the first half. A quoted or escaped character does not
        // separate, and C-style escapes are resolved: \x41 becomes "A".
        const struct {
                const char *s;
                V expected;
        } cases[] = {
                {"a:b c", {"a", "b", "c", ""}},
                {":b", {"b", ""}},
                {"", {}},
                {"   ", {}},
                {"  x:y \t z:w ", {"x", "y", "z", "w"}},
                {"'a b':c", {"a b", "c"}},
                {"a\\:b:c", {"a:b", "c"}},
                {"k:\\x41", {"k", "A"}},
        };
        for (const auto &c : cases) {
                char **l = nullptr;
                EXPECT_EQ(strv_split_colon_pairs(&l, c.s), (int) c.expected.size()) << c.s;
                OwnedStrv owner{l};
                ASSERT_NE(l, nullptr) << c.s;
                EXPECT_EQ(strv_to_vector(l), c.expected) << c.s;
        }
}

TEST(StrvJoin, Table) {
        // A null separator means one space. The prefix goes before each element and the separator
        // between elements, so two empty strings joined by ":" give ":". An empty vector gives ""
        // without the prefix.
        const struct {
                std::vector<const char *> l;
                const char *separator, *prefix;
                bool escape;
                const char *expected;
        } cases[] = {
                {{"a", "b:c"}, ":", nullptr, true, "a:b\\:c"},
                {{"a", "b:c"}, ":", nullptr, false, "a:b:c"},
                {{"a b", "c\\d"}, nullptr, nullptr, true, "a\\ b c\\d"}, // only the separator is escaped
                {{"a", "b"}, nullptr, nullptr, false, "a b"},
                {{"a", "b"}, ", ", "-", false, "-a, -b"},
                {{"x"}, "::", "p/", false, "p/x"},
                {{"", ""}, ":", nullptr, false, ":"},
                {{}, ":", "pre", false, ""},
        };
        for (const auto &c : cases) {
                std::vector<char *> l;
                for (const char *s : c.l)
                        l.push_back(const_cast<char *>(s));
                l.push_back(nullptr);
                OwnedStr j{strv_join_full(l.data(), c.separator, c.prefix, c.escape)};
                EXPECT_STREQ(j.get(), c.expected);
        }
        // Joining a null vector also gives an allocated empty string, which the caller has to
        // free.
        OwnedStr of_null{strv_join(nullptr, ":")};
        EXPECT_STREQ(of_null.get(), "");
}

TEST(StrvJoin, ShellEscapeReplacesEachElement) {
        // The backslash is escaped although it is not in the list of characters given, so "x\\y"
        // gets a second one. Without that, an original backslash could not be told from one added
        // by the escaping. The array keeps its address while its contents change.
        OwnedStrv l{strv_new("a b", "x\\y", "q\"")};
        EXPECT_EQ(strv_shell_escape(l.get(), " \""), l.get());
        EXPECT_EQ(strv_to_vector(l.get()), (V{"a\\ b", "x\\\\y", "q\\\""}));
        EXPECT_EQ(strv_shell_escape(nullptr, " "), nullptr);
}

struct RebreakCase {
        size_t width;
        V in, expected;
};

// Wraps the strings of in and returns the lines as a vector. l borrows the text of in, which has
// to outlive the call. The check is EXPECT and not ASSERT because ASSERT cannot be used in a
// function that returns a value. The return value is copied out before owner frees ret.
V rebreak(size_t width, const V &in) {
        std::vector<char *> l;
        for (const auto &s : in)
                l.push_back(const_cast<char *>(s.c_str()));
        l.push_back(nullptr);
        char **ret = nullptr;
        EXPECT_EQ(strv_rebreak_lines(l.data(), width, &ret), 0);
        OwnedStrv owner{ret};
        return strv_to_vector(ret);
}

TEST(StrvRebreak, Table) {
        // Widths are in columns and a line may fill the width exactly. "hello world" takes 11
        // columns and breaks at 10. The two wide pairs with a space take 4 + 1 + 4 = 9, so they
        // fit at 9 and not at 8. "ab\ncd ef" needs one column for the line break and 5 for "cd
        // ef", so it fits at 6 and breaks at 5.
        const RebreakCase cases[] = {
                {10, {"hello world again"}, {"hello", "world", "again"}},
                {10, {"abcdefghijklmnopqrst"}, {"abcdefghijklmnopqrst"}}, // no whitespace: never broken
                {10, {""}, {""}},
                {10, {"   "}, {""}},
                {10, {"foo   "}, {"foo"}},                                   // trailing whitespace dropped
                {10, {"  indented text here"}, {"  indented", "text here"}}, // leading whitespace kept
                {5, {"aa bb", "cc dd ee"}, {"aa bb", "cc dd", "ee"}},        // elements are wrapped separately
                {6, {"ab\ncd ef"}, {"ab\ncd ef"}}, // a line break restarts the count (and takes a column)
                {5, {"ab\ncd ef"}, {"ab\ncd", "ef"}},
                {10, {"ab\tcd ef"}, {"ab", "cd ef"}}, // a tab is 8 columns
                {8,
                 {"\xe6\xbc\xa2\xe5\xad\x97 \xe6\xbc\xa2\xe5\xad\x97"}, // wide characters are 2 columns
                 {"\xe6\xbc\xa2\xe5\xad\x97", "\xe6\xbc\xa2\xe5\xad\x97"}},
                {9,
                 {"\xe6\xbc\xa2\xe5\xad\x97 \xe6\xbc\xa2\xe5\xad\x97"},
                 {"\xe6\xbc\xa2\xe5\xad\x97 \xe6\xbc\xa2\xe5\xad\x97"}},
                {3, {"\xff\xfe ab"}, {"\xff\xfe", "ab"}}, // invalid bytes count one column each
                {SIZE_MAX, {"a b c", ""}, {"a b c", ""}},
        };
        // The failure message reads the first input string, so each row must have at least one.
        for (const auto &c : cases)
                EXPECT_EQ(rebreak(c.width, c.in), c.expected) << c.in[0] << " @" << c.width;

        vxtest::Poisoned<char **> ret;
        // A null vector succeeds with a null result, and there is nothing to free. An element that
        // is empty or all whitespace gives one empty line instead, as the rows above show.
        EXPECT_EQ(strv_rebreak_lines(nullptr, 10, ret.put()), 0);
        EXPECT_EQ(ret.get(), nullptr);
}

// Two places where a literal reading of the wrapping rules loses text or mis-measures a line.
TEST(StrvRebreak, KeepsTextBeforeATrailingLineBreakAndMeasuresWrappedLinesExactly) {
        // The final line break is trimmed as trailing whitespace, and the text before it stays. A
        // line break between words is kept, and an element made of nothing else still yields one
        // empty line.
        EXPECT_EQ(rebreak(10, {"foo\n"}), (V{"foo"}));
        EXPECT_EQ(rebreak(10, {"foo\nbar \n "}), (V{"foo\nbar"}));
        EXPECT_EQ(rebreak(10, {"\n"}), (V{""}));
        // After "abcd" is cut off at the wide character, "e<wide> fgh" is 7 columns and fits.
        EXPECT_EQ(rebreak(7, {"abcd e\xe6\xbc\xa2 fgh"}), (V{"abcd", "e\xe6\xbc\xa2 fgh"}));
}

// Invalid bytes are not an error for the caller, so the debug message is the only sign of them.
// Death tests match the text written to standard error, hence the console target. The child
// process keeps the changed log settings away from other tests, and _exit ends it without running
// exit handlers.
TEST(StrvRebreakDeathTest, InvalidUtf8IsLoggedAtDebugLevel) {
        EXPECT_EXIT(
                {
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        char **ret = nullptr;
                        (void) strv_rebreak_lines(STRV_MAKE("a\xff"), 10, &ret);
                        strv_free(ret);
                        _exit(0);
                },
                ::testing::ExitedWithCode(0), "Comment to line break contains invalid UTF-8, ignoring\\.");
}

TEST(StrvOutput, FputstrvSeparatesAcrossCalls) {
        char *buf = nullptr;
        size_t size = 0;
        // The stream owns buf and may move it while writing. The pointer and size are valid only
        // after a flush or close, so the text is compared after fclose and then freed by the test.
        FILE *f = open_memstream_unlocked(&buf, &size);
        ASSERT_NE(f, nullptr);

        EXPECT_EQ(fputstrv(f, STRV_MAKE("a", "b", "c"), nullptr, nullptr), 0);
        // The flag says whether something has already been written. Being true, it puts a
        // separator before "x", and it stays true so that "y" gets one as well. The first call
        // passes no flag and so starts without a separator.
        bool space = true;
        EXPECT_EQ(fputstrv(f, STRV_MAKE("x"), ", ", &space), 0);
        EXPECT_TRUE(space);
        EXPECT_EQ(fputstrv(f, STRV_MAKE("y", "z"), ", ", &space), 0);
        // An empty vector writes nothing and leaves the flag false, so a later call would still
        // start without a separator.
        space = false;
        EXPECT_EQ(fputstrv(f, nullptr, "|", &space), 0);
        EXPECT_FALSE(space);
        ASSERT_EQ(fclose(f), 0);
        EXPECT_STREQ(buf, "a b c, x, y, z");
        free(buf);
}

TEST(StrvOutput, FputstrvReportsWriteErrors) {
        // /dev/full accepts the open and fails writes for lack of space, which gives a dependable
        // write error.
        FILE *f = fopen("/dev/full", "we");
        if (!f)
                GTEST_SKIP() << "no /dev/full";
        // Without a buffer the error appears during fputstrv itself. A buffered stream would take
        // the few bytes and fail only at fclose. setvbuf has to come before any other operation on
        // the stream.
        setvbuf(f, nullptr, _IONBF, 0);
        EXPECT_EQ(fputstrv(f, STRV_MAKE("a", "b"), nullptr, nullptr), -EIO);
        fclose(f);
}

// The prefix is repeated on each line, strv_print writes none, and a null vector prints nothing.
TEST(StrvOutput, PrintWritesOneLinePerElement) {
        testing::internal::CaptureStdout();
        strv_print_full(STRV_MAKE("a", "b"), "> ");
        strv_print(STRV_MAKE("c"));
        strv_print(nullptr);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "> a\n> b\nc\n");
}

TEST(StrvCpp, RangesAndLiterals) {
        V seen;
        OwnedStrv l{strv_new("a", "b")};
        for (char *s : strv_range(l.get()))
                seen.emplace_back(s);
        // A null vector is an empty range, so a loop needs no check first. The cast picks the
        // const element type, so both kinds of vector are covered.
        for (const char *s : strv_range(static_cast<const char *const *>(nullptr)))
                seen.emplace_back(s);
        EXPECT_EQ(seen, (V{"a", "b"}));

        auto lit = STRV_MAKE("x", "y");
        // The literal keeps its pointers in an array member that includes the terminator: two
        // strings take 3 slots, while strv_length counts 2.
        EXPECT_EQ(ELEMENTSOF(lit.v), 3U);
        EXPECT_EQ(lit[2], nullptr);
        EXPECT_EQ(strv_length(lit), 2U);
        EXPECT_TRUE(strv_isempty(STRV_MAKE()));
}

// String-vector maps of both kinds (as pointer types: the tables are opaque); the fixture frees the
// map, so that LeakSanitizer sees whether it owns every key and vector.
template <class MapPtr>
class StringStrvMap : public ::testing::Test {
      protected:
        // hashmap_free is used for both map types, and also when h is still null because a test
        // made no map.
        ~StringStrvMap() override { hashmap_free(h); }

        // Returns the keys in the order of iteration, which means something only for
        // OrderedHashmap, where it is the order of insertion.
        V keys() const {
                V k;
                for (auto [key, l] : hashmap_entries<const char *, char **>(h))
                        k.emplace_back(key);
                return k;
        }
        // Copies the map into one sorted by key, so that the two map types can be compared with
        // the same expected value whatever their order of iteration.
        std::map<std::string, V> contents() const {
                std::map<std::string, V> m;
                for (auto [key, l] : hashmap_entries<const char *, char **>(h))
                        m[key] = strv_to_vector(l);
                return m;
        }

        // Starts as null on purpose: the first put creates the map through the address it is
        // given.
        MapPtr h = nullptr;
};
using StringStrvMapTypes = ::testing::Types<Hashmap *, OrderedHashmap *>;
TYPED_TEST_SUITE(StringStrvMap, StringStrvMapTypes);

TYPED_TEST(StringStrvMap, PutAddsCopiesOnce) {
        // Arrays and not literals, because the test overwrites them after the put. The result is 1
        // when a value was added and 0 when the key already has it.
        char key[] = "k", value[] = "x";
        EXPECT_EQ(string_strv_hashmap_put(&this->h, key, value), 1);
        ASSERT_NE(this->h, nullptr);
        key[0] = value[0] = '?'; // the map holds copies
        // If the map had kept the caller's pointers, its key would now read "?" and this put would
        // add a new entry and return 1.
        EXPECT_EQ(string_strv_hashmap_put(&this->h, "k", "x"), 0);
        EXPECT_EQ(string_strv_hashmap_put(&this->h, "j", "x"), 1);
        // Enough values that the vector moves while it grows.
        for (int i = 0; i < 20; i++)
                EXPECT_EQ(string_strv_hashmap_put(&this->h, "k", std::to_string(i).c_str()), 1);
        EXPECT_EQ(string_strv_hashmap_put(&this->h, "k", "7"), 0);

        V k_values{"x"};
        for (int i = 0; i < 20; i++)
                k_values.push_back(std::to_string(i));
        EXPECT_EQ(this->contents(), (std::map<std::string, V>{{"j", {"x"}}, {"k", k_values}}));
        // "k" went in first, so the ordered map lists it before "j" although "j" sorts lower. The
        // plain map promises no order and is not checked.
        if constexpr (std::is_same_v<TypeParam, OrderedHashmap *>) {
                EXPECT_EQ(this->keys(), (V{"k", "j"}));
        }
}

// An existing key whose value is not a vector makes the insertion fail: the copies made for it
// must not stay behind, and the caller's map is neither changed nor freed.
TYPED_TEST(StringStrvMap, FailedInsertionLeavesNothingBehind) {
        // The map is made by hand so that it can hold a null value. string_hash_ops compares keys
        // by their text, so the "k" of a later call finds this entry even at another address.
        if constexpr (std::is_same_v<TypeParam, OrderedHashmap *>)
                this->h = ordered_hashmap_new(&string_hash_ops);
        else
                this->h = hashmap_new(&string_hash_ops);
        ASSERT_NE(this->h, nullptr);
        TypeParam before = this->h;
        ASSERT_EQ(hashmap_put(this->h, "k", nullptr), 1);

        // The key is taken but has no vector to add to, so the put reports -EEXIST.
        EXPECT_EQ(string_strv_hashmap_put(&this->h, "k", "v"), -EEXIST);
        EXPECT_EQ(this->h, before);
        EXPECT_EQ(hashmap_size(this->h), 1U);
        // Both checks are needed: hashmap_get returns null for a missing key and for a stored null
        // value, and hashmap_contains tells the two apart.
        EXPECT_TRUE(hashmap_contains(this->h, "k"));
        EXPECT_EQ(hashmap_get(this->h, "k"), nullptr);
}

TEST(StringStrvMap, RemoveDropsValuesThenTheEntry) {
        Hashmap *h = nullptr;
        ScopeGuard g([&] { hashmap_free(h); });
        for (const char *v : {"x", "y"})
                ASSERT_EQ(string_strv_hashmap_put(&h, "a", v), 1);
        ASSERT_EQ(string_strv_hashmap_put(&h, "b", "x"), 1);

        // A value that is not in the vector, or a key that is not in the map, leaves everything as
        // it was. That holds for the null value too, which otherwise removes a whole entry.
        string_strv_hashmap_remove(h, "a", "absent");
        string_strv_hashmap_remove(h, "absent", "x");
        string_strv_hashmap_remove(h, "absent", nullptr);
        EXPECT_EQ(hashmap_size(h), 2U);

        string_strv_hashmap_remove(h, "a", "x");
        // The vector is looked up again after the removal because it belongs to the map. A pointer
        // kept from before may be stale once a value or the entry has gone.
        EXPECT_EQ(strv_to_vector(static_cast<char **>(hashmap_get(h, "a"))), (V{"y"}));
        string_strv_hashmap_remove(h, "a", "y"); // the vector empties: the key goes too
        EXPECT_FALSE(hashmap_contains(h, "a"));
        EXPECT_EQ(hashmap_size(h), 1U);

        string_strv_hashmap_remove(h, "b", nullptr); // the whole entry
        EXPECT_TRUE(hashmap_isempty(h));
        // A null map is accepted and there is nothing to remove from it, in contrast to a null
        // key.
        string_strv_hashmap_remove(nullptr, "b", "x");

        // The emptied map is still the caller's, and still owns what it is given.
        EXPECT_EQ(string_strv_hashmap_put(&h, "c", "z"), 1);
}

// In the removal h is null, which would otherwise be accepted, so the key is checked before the
// map is looked at.
TEST(StringStrvMapDeathTest, RequiredArguments) {
        Hashmap *h = nullptr;
        OrderedHashmap *o = nullptr;
        EXPECT_DEATH(string_strv_hashmap_put(&h, nullptr, "v"), assertion_failed("key"));
        EXPECT_DEATH(string_strv_ordered_hashmap_put(&o, "k", nullptr), assertion_failed("value"));
        EXPECT_DEATH(string_strv_hashmap_remove(h, nullptr, "v"), assertion_failed("key"));
}

} // namespace
