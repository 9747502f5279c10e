// Compile-time perfect hashing: every key found, near misses refused, case modes, failures.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "perfect-hash.h"

namespace {

constexpr std::array<std::string_view, 9> words = {
        "Exec", "ExecStart", "ExecStop", "Type", "User", "Group", "WorkingDirectory", "x", "",
};
constexpr PerfectHash<words.size()> exact{words};
constexpr PerfectHash<words.size(), PerfectHashCase::Ascii> folded{words};
static_assert(exact.found() && folded.found());
static_assert(exact.min_length() == 0 && exact.max_length() == 16);
// Usable in constant expressions, so keyword tables can be checked while compiling.
static_assert(exact.find("Group") == 5 && exact.find("group") == -1 && folded.find("GROUP") == 5);

// Equal keys (under the table's case mode) can have no perfect hash.
constexpr std::array<std::string_view, 3> duplicates = {"a", "b", "a"};
static_assert(!PerfectHash<3>{duplicates}.found());
constexpr std::array<std::string_view, 2> case_twins = {"Name", "name"};
static_assert(PerfectHash<2>{case_twins}.found());
static_assert(!PerfectHash<2, PerfectHashCase::Ascii>{case_twins}.found());

// A table the size of the largest configuration sections, built from generated keys.
constexpr size_t n_generated = 700;
constexpr auto generated_text = [] {
        std::array<std::array<char, 8>, n_generated> t{};
        for (size_t i = 0; i < n_generated; i++) {
                t[i] = {'K', 'e', 'y', char('0' + i / 100), char('0' + i / 10 % 10), char('0' + i % 10)};
                t[i][6] = i % 2 ? 'X' : 0; // two lengths
        }
        return t;
}();
constexpr auto generated = [] {
        std::array<std::string_view, n_generated> k{};
        for (size_t i = 0; i < n_generated; i++)
                k[i] = std::string_view{generated_text[i].data()};
        return k;
}();
constexpr PerfectHash<n_generated> big{generated};
static_assert(big.found());

// Every variant of key that changes one byte, drops the last byte or adds one.
std::vector<std::string> near_misses(std::string_view key) {
        std::vector<std::string> v;
        for (size_t i = 0; i < key.size(); i++)
                for (char c : {'a', 'Z', '0', '\x01', '\xc3'}) {
                        std::string s{key};
                        if (s[i] == c)
                                continue;
                        s[i] = c;
                        v.push_back(s);
                }
        if (!key.empty())
                v.emplace_back(key.substr(0, key.size() - 1));
        v.push_back(std::string{key} + "a");
        v.push_back(std::string{key} + '\0');
        return v;
}

template <class Table, size_t N>
void expect_exactly_keys(const Table &table, const std::array<std::string_view, N> &keys, bool fold) {
        for (size_t i = 0; i < N; i++) {
                SCOPED_TRACE(std::string{keys[i]});
                EXPECT_EQ(table.find(keys[i]), (ssize_t) i);
                for (const std::string &miss : near_misses(keys[i])) {
                        // A near miss may only hit a key that it equals (under the case mode).
                        ssize_t j = table.find(miss);
                        if (j < 0)
                                continue;
                        bool equal =
                                keys[j].size() == miss.size() &&
                                (fold ? strncasecmp(keys[j].data(), miss.data(), miss.size()) == 0 : keys[j] == miss);
                        EXPECT_TRUE(equal) << miss;
                }
        }
}

TEST(PerfectHash, FindsEveryKeyAndOnlyKeys) {
        expect_exactly_keys(exact, words, false);
        expect_exactly_keys(folded, words, true);
        expect_exactly_keys(big, generated, false);
        EXPECT_EQ(exact.find("Exe"), -1);
        EXPECT_EQ(exact.find("ExecStar"), -1);
        EXPECT_EQ(exact.find("WorkingDirectoryX"), -1); // longer than every key
        EXPECT_EQ(big.find("Key700"), -1);
        EXPECT_EQ(big.find("Key001"), -1); // only the odd keys carry the X
        EXPECT_EQ(big.find("Key001X"), 1);
}

TEST(PerfectHash, CaseModes) {
        struct Case {
                const char *key;
                ssize_t exact, folded;
        } cases[] = {
                {"ExecStart", 1, 1}, {"execstart", -1, 1}, {"EXECSTART", -1, 1},
                {"eXECsTOP", -1, 2}, {"X", -1, 7},         {"x", 7, 7},
                {"Type", 3, 3},      {"TYPE ", -1, -1},    {"W0rkingDirectory", -1, -1},
        };
        for (const Case &c : cases) {
                EXPECT_EQ(exact.find(c.key), c.exact) << c.key;
                EXPECT_EQ(folded.find(c.key), c.folded) << c.key;
        }

        // Folding is ASCII only: bytes above 0x7f are compared as they are.
        constexpr std::array<std::string_view, 1> accented = {"caf\xc3\xa9"};
        constexpr PerfectHash<1, PerfectHashCase::Ascii> one{accented};
        static_assert(one.found());
        EXPECT_EQ(one.find("CAF\xc3\xa9"), 0);
        EXPECT_EQ(one.find("CAF\xc3\x89"), -1);
}

// The hash reads whole words at run time and bytes while compiling: both give the same value for every
// length, short or long, whole words or not.
TEST(PerfectHash, RunTimeHashIsTheCompileTimeOne) {
        static constexpr char text[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        constexpr size_t n = sizeof text - 1;
        constexpr auto at_compile_time = [] {
                std::array<uint64_t, n + 1> h{};
                for (size_t i = 0; i <= n; i++)
                        h[i] = perfect_hash_detail::hash({text, i}, 7, PerfectHashCase::Exact);
                return h;
        }();
        for (size_t i = 0; i <= n; i++) {
                std::string copy(text, i); // a key need not lie in a longer string
                EXPECT_EQ(perfect_hash_detail::hash(copy, 7, PerfectHashCase::Exact), at_compile_time[i]) << i;
        }
}

} // namespace
