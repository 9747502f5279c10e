// NUL-separated lists: lookup, splitting, parsing counted buffers and laying vectors out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "nulstr-util.h"
#include "owned.h"
#include "poisoned.h"
#include "set.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::strv_to_vector;

using V = std::vector<std::string>;

// The literal's own NUL is the list's final empty entry.
constexpr char kList[] = "alpha\0beta\0\0hidden\0";

TEST(Nulstr, GetStopsAtTheFirstEmptyEntry) {
        EXPECT_EQ(nulstr_get(kList, "alpha"), kList);
        EXPECT_EQ(nulstr_get(kList, "beta"), kList + 6);
        EXPECT_EQ(nulstr_get(kList, "hidden"), nullptr);
        EXPECT_EQ(nulstr_get(kList, "alp"), nullptr);
        EXPECT_EQ(nulstr_get(kList, ""), nullptr);
        EXPECT_EQ(nulstr_get(nullptr, "alpha"), nullptr);
}

TEST(Nulstr, RangeWalksTheEntries) {
        V seen;
        for (const char *s : nulstr_range(kList))
                seen.emplace_back(s);
        for (const char *s : nulstr_range(nullptr))
                seen.emplace_back(s);
        for (const char *s : nulstr_range("\0"))
                seen.emplace_back(s);
        EXPECT_EQ(seen, (V{"alpha", "beta"}));
}

TEST(Nulstr, SplitGivesAVectorNeverNull) {
        OwnedStrv l{strv_split_nulstr(kList)};
        EXPECT_EQ(strv_to_vector(l.get()), (V{"alpha", "beta"}));
        for (const char *list : {(const char *) nullptr, "\0"}) {
                OwnedStrv e{strv_split_nulstr(list)};
                ASSERT_NE(e, nullptr);
                EXPECT_TRUE(strv_isempty(e.get()));
        }
}

TEST(Nulstr, ParseCountedBuffers) {
        const struct {
                std::string buffer;
                bool drop;
                V expected;
        } cases[] = {
                {std::string("a\0\0", 3), false, {"a", ""}},
                {std::string("a\0\0", 3), true, {"a"}},
                {std::string("a\0b", 3), false, {"a", "b"}}, // the last entry needs no NUL
                {std::string("a\0b\0", 4), false, {"a", "b"}},
                {std::string("\0", 1), false, {""}},
                {std::string("\0\0\0", 3), true, {}},
                {std::string("\0x\0", 3), true, {"", "x"}}, // only trailing NULs are dropped
                {std::string(), false, {}},
                {std::string(), true, {}},
        };
        for (const auto &c : cases) {
                OwnedStrv l{strv_parse_nulstr_full(c.buffer.data(), c.buffer.size(), c.drop)};
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(strv_to_vector(l.get()), c.expected) << c.buffer.size() << (c.drop ? " drop" : "");
        }
        OwnedStrv of_null{strv_parse_nulstr(nullptr, 0)};
        ASSERT_NE(of_null, nullptr);
        EXPECT_TRUE(strv_isempty(of_null.get()));
}

TEST(NulstrDeathTest, ParseRefusesANullBufferWithASize) {
        EXPECT_DEATH(strv_parse_nulstr_full(nullptr, 1, false), vxtest::assertion_failed("s || size == 0"));
}

TEST(Nulstr, MakeLaysOutTheListAndCountsWithoutTheFinalNul) {
        char *m = nullptr;
        size_t size = 0;
        ASSERT_EQ(strv_make_nulstr(STRV_MAKE("a", "b"), &m, &size), 0);
        EXPECT_EQ(size, 4U);
        EXPECT_EQ(std::string(m, size + 1), std::string("a\0b\0\0", 5));
        free(m);

        auto none = STRV_MAKE();
        for (char **empty : {(char **) nullptr, (char **) none}) {
                vxtest::Poisoned<size_t> empty_size;
                ASSERT_EQ(strv_make_nulstr(empty, &m, empty_size.put()), 0);
                EXPECT_EQ(empty_size.get(), 0U);
                EXPECT_EQ(std::string(m, 2), std::string("\0\0", 2));
                free(m);
        }
}

// A vector without empty strings survives both directions; an empty string ends the list early.
TEST(Nulstr, RoundTrips) {
        const V cases[] = {{}, {"one"}, {"a", "bb", "ccc"}, {"x y", "\xc3\xa4", "z"}};
        for (const auto &c : cases) {
                char **l = nullptr;
                ScopeGuard g([&] { strv_free(l); });
                for (const auto &s : c)
                        ASSERT_EQ(strv_extend(&l, s.c_str()), 0);
                char *m = nullptr;
                size_t size = 0;
                ASSERT_EQ(strv_make_nulstr(l, &m, &size), 0);
                OwnedStr owner{m};

                OwnedStrv split{strv_split_nulstr(m)};
                EXPECT_EQ(strv_to_vector(split.get()), c);
                OwnedStrv parsed{strv_parse_nulstr(m, size)};
                EXPECT_EQ(strv_to_vector(parsed.get()), c);
                OwnedStrv dropped{strv_parse_nulstr_full(m, size + 1, true)};
                EXPECT_EQ(strv_to_vector(dropped.get()), c);
        }

        char *m = nullptr;
        size_t size = 0;
        ASSERT_EQ(strv_make_nulstr(STRV_MAKE("a", "", "b"), &m, &size), 0);
        OwnedStr owner{m};
        EXPECT_EQ(size, 5U);
        OwnedStrv split{strv_split_nulstr(m)};
        EXPECT_EQ(strv_to_vector(split.get()), (V{"a"}));
        OwnedStrv parsed{strv_parse_nulstr(m, size)}; // the counted form keeps it
        EXPECT_EQ(strv_to_vector(parsed.get()), (V{"a", "", "b"}));
}

// The list follows the set's own iteration order; an empty or missing set is the empty list.
TEST(SetMakeNulstr, LaysOutTheSetInIterationOrder) {
        OwnedSet s{_set_new(&string_hash_ops)};
        ASSERT_TRUE(s);
        char *m = nullptr;
        size_t size = 1;
        ASSERT_EQ(set_make_nulstr(s.get(), &m, &size), 0);
        EXPECT_EQ(std::string(m, 2), std::string("\0\0", 2));
        EXPECT_EQ(size, 0U);
        free(m);
        ASSERT_EQ(set_make_nulstr(nullptr, &m, &size), 0);
        EXPECT_EQ(std::string(m, 2), std::string("\0\0", 2));
        free(m);

        // Enough strings to leave the set's inline buckets.
        for (const char *k : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"})
                ASSERT_EQ(set_put(s.get(), k), 1);
        std::string expected;
        for (void *k : hashmap_values(s.get()))
                expected += std::string(static_cast<const char *>(k)) + '\0';
        ASSERT_EQ(set_make_nulstr(s.get(), &m, &size), 0);
        OwnedStr owner{m};
        EXPECT_EQ(size, expected.size());
        expected += '\0';
        EXPECT_EQ(std::string(m, size + 1), expected);
}

} // namespace
