// String vectors: freeing, erasing, counting and splitting.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "owned.h"
#include "strv.h"

namespace {

char **make_strv(std::initializer_list<const char *> items) {
        char **l = static_cast<char **>(calloc(items.size() + 1, sizeof(char *)));
        size_t i = 0;
        for (const char *s : items)
                l[i++] = strdup(s);
        return l;
}

TEST(Strv, LengthCountsToTheTerminator) {
        EXPECT_EQ(strv_length(nullptr), 0U);
        Owned<char *, strv_free> empty{make_strv({})};
        EXPECT_EQ(strv_length(empty.get()), 0U);
        Owned<char *, strv_free> three{make_strv({"a", "", "c"})};
        EXPECT_EQ(strv_length(three.get()), 3U);
}

// The sanitizer's leak check proves that every string and the array are released.
TEST(Strv, FreeFormsReleaseEverythingAndReturnNull) {
        EXPECT_EQ(strv_free(nullptr), nullptr);
        EXPECT_EQ(strv_free_erase(nullptr), nullptr);
        EXPECT_EQ(strv_free(make_strv({"a", "b"})), nullptr);
        EXPECT_EQ(strv_free_erase(make_strv({"secret", "other secret"})), nullptr);

        char **l = make_strv({"x"});
        strv_freep(&l);
        EXPECT_EQ(l, nullptr);
        strv_freep(&l);

        l = make_strv({"password"});
        strv_free_erasep(&l);
        EXPECT_EQ(l, nullptr);
        strv_free_erasep(&l);
}

std::vector<std::string> to_vector(char *const *l) {
        std::vector<std::string> v;
        for (; l && *l; l++)
                v.emplace_back(*l);
        return v;
}

TEST(StrvSplit, Table) {
        using V = std::vector<std::string>;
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
                Owned<char *, strv_free> owner{l};
                ASSERT_NE(l, nullptr) << '"' << c.s << '"';
                EXPECT_EQ(to_vector(l), c.expected) << '"' << c.s << '"';
        }
}

// An extraction error is returned, the partial vector released and the output left alone.
TEST(StrvSplit, ErrorLeavesOutputUntouched) {
        char *sentinel[] = {nullptr};
        char **l = sentinel;
        EXPECT_EQ(strv_split_full(&l, "a 'b", nullptr, EXTRACT_UNQUOTE), -EINVAL);
        EXPECT_EQ(l, sentinel);
}

} // namespace
