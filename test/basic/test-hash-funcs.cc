// Hash operations: the bytes each hash function feeds, the compare orders, and for every record that
// equal keys hash alike and that its release slots release.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <string>
#include <string_view>
#include <vector>

#include "death-text.h"
#include "hash-funcs.h"
#include "path-util.h"
#include "strv.h"

namespace {

using vxtest::assertion_failed;

// Both helpers below must use this same key, or equal input would give different hashes. A fixed
// key also makes a failure repeatable.
constexpr uint8_t kKey[16] = {0x6b, 0x1c, 0x03, 0xf2, 0x90, 0x47, 0xaa, 0x5e,
                              0x11, 0xd8, 0x72, 0x3b, 0xc4, 0x09, 0xee, 0x65};

// Runs one hash function on a fresh state. The function only feeds bytes; starting and finalizing
// the state is left to the caller, so several fields can be fed into one hash.
uint64_t hash_with(hash_func_t f, const void *p) {
        SipHash state;
        siphash24_init(&state, kKey);
        f(p, &state);
        return siphash24_finalize(&state);
}

// The reference value: it equals hash_with() when the function fed exactly these bytes, so a
// missing or extra byte shows up as a different hash. The empty case passes "" because an empty
// view may hold a null data pointer.
uint64_t hash_of_bytes(std::string_view b) {
        return siphash24(b.empty() ? "" : b.data(), b.size(), kKey);
}

TEST(StringHashFunc, FeedsTheStringAndItsNul) {
        // The explicit length is needed to keep the NUL in the view; built from the literal alone
        // it would be empty.
        EXPECT_EQ(hash_with(string_hash_func, ""), hash_of_bytes(std::string_view("\0", 1)));
        EXPECT_EQ(hash_with(string_hash_func, "abc"), hash_of_bytes(std::string_view("abc\0", 4)));

        SipHash state;
        siphash24_init(&state, kKey);
        string_hash_func("", &state);
        // Counts the bytes fed so far. Even an empty string feeds its NUL, so it still leaves a
        // mark when hashed next to other fields.
        EXPECT_EQ(state.inlen, 1u);
}

TEST(PathHashFunc, FeedsTheNormalizedComponents) {
        // A component of 255 bytes is still accepted and one of 256 is over-long, so these lie on
        // either side of the limit.
        std::string x255(255, 'x'), x256(256, 'x');
        // Repeated slashes, "." components and trailing slashes drop out, but ".." stays since it
        // is not resolved. The leading slash is kept, so "/a/b" and "a/b" differ. An absolute path
        // whose first component is over-long is expected to feed two slashes, while "/a/" before
        // such a component feeds each slash once.
        struct {
                std::string path, fed;
        } cases[] = {
                {"/a/b", "/a/b"},
                {"/a//b/", "/a/b"},
                {"/a/./b", "/a/b"},
                {"//a/b/.", "/a/b"},
                {"a/b", "a/b"},
                {"./a//b/", "a/b"},
                {"/", "/"},
                {"///./", "/"},
                {"", ""},
                {".", ""},
                {"/../a/..", "/../a/.."},
                {"/" + x255 + "/", "/" + x255},
                {"/" + x255 + "/.b/..c", "/" + x255 + "/.b/..c"},
                {"a/.", "a"},
                // From an over-long component on, the rest is fed as a string, NUL included.
                {"/a/" + x256 + "//./b", "/a/" + x256 + "//./b" + std::string(1, '\0')},
                {"a//" + x256, "a/" + x256 + std::string(1, '\0')},
                {"/" + x256, "//" + x256 + std::string(1, '\0')},
        };
        for (auto &c : cases)
                EXPECT_EQ(hash_with(path_hash_func, c.path.c_str()), hash_of_bytes(c.fed)) << c.path;
}

// A hash table needs paths that compare equal to hash alike, or a lookup misses an existing entry.
// The test also demands the reverse, which a hash cannot promise in general but which holds for
// this fixed key and list.
TEST(PathHashFunc, AgreesWithPathCompare) {
        std::string x256(256, 'x');
        std::vector<std::string> paths = {"",
                                          ".",
                                          "/",
                                          "//",
                                          "/.",
                                          "a",
                                          "./a",
                                          "a/",
                                          "a/.",
                                          "/a",
                                          "//a//",
                                          "/a/.",
                                          "a/b",
                                          "a//b",
                                          "a/./b/",
                                          "/a/b",
                                          "/a//b/",
                                          "/a/./b",
                                          "/ab",
                                          "/a/b/c",
                                          "/a/..",
                                          "/a/../",
                                          "..",
                                          "../",
                                          "/" + x256,
                                          "//" + x256,
                                          "/a/" + x256,
                                          "/a//" + x256,
                                          "/a/" + x256 + "/",
                                          "a/" + x256};
        for (auto &a : paths)
                for (auto &b : paths) {
                        // For example, "/a//b/" and "/a/./b" compare as equal and must share a
                        // hash, while "/ab" and "/a/b" must not. Each path is also paired with
                        // itself.
                        bool same = path_compare(a.c_str(), b.c_str()) == 0;
                        EXPECT_EQ(hash_with(path_hash_func, a.c_str()) == hash_with(path_hash_func, b.c_str()), same)
                                << '"' << a << "\" and \"" << b << '"';
                }
}

TEST(PathHashFuncDeathTest, NullArguments) {
        // Properly initialized, so that the null path is the only thing wrong in the first call.
        SipHash state;
        siphash24_init(&state, kKey);
        EXPECT_DEATH(path_hash_func(nullptr, &state), assertion_failed("q"));
        EXPECT_DEATH(path_hash_func("/a", nullptr), assertion_failed("state"));
}

TEST(TrivialHashFunc, FeedsThePointerValueOnly) {
        // Not a readable address: the object must never be touched.
        const void *p = reinterpret_cast<const void *>(uintptr_t(16));
        // Takes the address of p itself, so the expected input is the pointer's own bytes and not
        // what it points to.
        EXPECT_EQ(hash_with(trivial_hash_func, p), hash_of_bytes(std::string_view((const char *) &p, sizeof(p))));
}

TEST(Uint64HashFunc, FeedsTheNumbersBytes) {
        uint64_t v = UINT64_C(0x0102030405060708);
        // The expected bytes are read from v in memory order, so the test holds on machines of
        // either byte order. Eight distinct bytes make a truncated or reordered read visible.
        EXPECT_EQ(hash_with(uint64_hash_func, &v), hash_of_bytes(std::string_view((const char *) &v, sizeof(v))));
}

TEST(CompareFuncs, Orders) {
        // Setting the top bit catches a compare that subtracts or treats the numbers as signed:
        // 2^63 would then seem negative and sort below 1. big2 holds the same value at another
        // address, so equality has to come from the content.
        uint64_t small = 1, big = UINT64_C(1) << 63, big2 = UINT64_C(1) << 63;
        // Raw dev_t values order these the other way round: minor bits above 7 sit above the major.
        dev_t d_1_300 = makedev(1, 300), d_2_0 = makedev(2, 0), d_2_0b = makedev(2, 0);
        // The higher major must win even against a minor with all 20 bits set.
        dev_t d_big_major = makedev(0x1000, 0), d_small_major = makedev(0xfff, 0xfffff);
        // Minor 256 has a zero low byte, so a compare that looked only at the low eight bits would
        // place it before 255.
        dev_t d_5_256 = makedev(5, 256), d_5_255 = makedev(5, 255);
        // Never dereferenced. As signed numbers these would be 1 and -1, so the case also checks
        // that addresses are ordered as unsigned.
        const void *lo = reinterpret_cast<const void *>(uintptr_t(1));
        const void *hi = reinterpret_cast<const void *>(UINTPTR_MAX);
        // Confirms the premise of the case: 1:300 is encoded as 0x10012c and 2:0 as 0x200, so
        // comparing raw values would give the opposite sign.
        ASSERT_GT(d_1_300, d_2_0);

        struct {
                const char *name;
                compare_func_t f;
                const void *a, *b;
                // Compared exactly, so these functions must return -1, 0 or 1 and not just the
                // right sign.
                int expected;
        } cases[] = {
                {"uint64 1 < 2^63", uint64_compare_func, &small, &big, -1},
                {"uint64 2^63 > 1", uint64_compare_func, &big, &small, 1},
                {"uint64 equal", uint64_compare_func, &big, &big2, 0},
                {"trivial low < high", trivial_compare_func, lo, hi, -1},
                {"trivial high > low", trivial_compare_func, hi, lo, 1},
                {"trivial same", trivial_compare_func, hi, hi, 0},
                {"devt 1:300 < 2:0", devt_compare_func, &d_1_300, &d_2_0, -1},
                {"devt 2:0 > 1:300", devt_compare_func, &d_2_0, &d_1_300, 1},
                {"devt equal", devt_compare_func, &d_2_0, &d_2_0b, 0},
                {"devt 4096:0 > 4095:1048575", devt_compare_func, &d_big_major, &d_small_major, 1},
                {"devt 5:256 > 5:255", devt_compare_func, &d_5_256, &d_5_255, 1},
        };
        for (auto &c : cases)
                EXPECT_EQ(c.f(c.a, c.b), c.expected) << c.name;
}

// qsort() passes pointers to the elements, so str_compare() receives the address of a char pointer
// and has to follow it once. Passing the strings themselves would be wrong.
TEST(StrCompare, ComparesTheStringsOfArrayElements) {
        const char *v[] = {"b", "", "ab", "a", "B"};
        qsort(v, 5, sizeof(v[0]), str_compare);
        EXPECT_STREQ(v[0], "");
        // Byte order puts uppercase first: "B" is 0x42 and "a" is 0x61. A prefix sorts before the
        // longer string, hence "a" before "ab".
        EXPECT_STREQ(v[1], "B");
        EXPECT_STREQ(v[2], "a");
        EXPECT_STREQ(v[3], "ab");
        EXPECT_STREQ(v[4], "b");
        EXPECT_EQ(str_compare(&v[2], &v[2]), 0);
}

enum class Kind { String, Path, Pointer, Uint64, Devt };

// Two equal keys at different addresses (the same pointer for identity keys) and one different key.
struct Keys {
        // The returned key pointers lead into these members, so the object must outlive their use,
        // and another call to get() with a string or path kind may invalidate them.
        std::string s1, s2, s3;
        uint64_t u1 = 42, u2 = 42, u3 = 43;
        dev_t d1 = makedev(8, 1), d2 = makedev(8, 1), d3 = makedev(8, 2);

        // The string and path cases leave the switch to share the assignment at the end, while the
        // other kinds set their pointers and return directly.
        void get(Kind k, const void **a, const void **b, const void **c) {
                switch (k) {
                case Kind::String:
                        s1 = "key", s2 = "key", s3 = "kez";
                        break;
                case Kind::Path:
                        // The first two differ as text but name the same normalized path; the
                        // third lacks the leading slash and so counts as different.
                        s1 = "/a//b/", s2 = "/a/./b", s3 = "a/b";
                        break;
                // u1 and u2 both hold 42, so the different key has equal content. Only a compare
                // and a hash that look at the address can tell them apart.
                case Kind::Pointer:
                        *a = *b = &u1;
                        *c = &u2;
                        return;
                case Kind::Uint64:
                        *a = &u1, *b = &u2, *c = &u3;
                        return;
                case Kind::Devt:
                        *a = &d1, *b = &d2, *c = &d3;
                        return;
                }
                *a = s1.c_str(), *b = s2.c_str(), *c = s3.c_str();
        }
};

// Each row states which functions and release slots a record must have, and the loop then
// exercises them with keys of the matching kind. A new record needs a row here to be covered.
TEST(HashOps, Records) {
        struct {
                const char *name;
                const HashOps *ops;
                Kind kind;
                hash_func_t hash;
                bool free_key, free_value, strv_value;
        } cases[] = {
                {"string_hash_ops", &string_hash_ops, Kind::String, string_hash_func, false, false, false},
                {"string_hash_ops_free", &string_hash_ops_free, Kind::String, string_hash_func, true, false, false},
                {"string_hash_ops_value_free", &string_hash_ops_value_free, Kind::String, string_hash_func, false, true,
                 false},
                {"string_hash_ops_free_free", &string_hash_ops_free_free, Kind::String, string_hash_func, true, true,
                 false},
                {"string_hash_ops_free_strv_free", &string_hash_ops_free_strv_free, Kind::String, string_hash_func,
                 true, true, true},
                {"path_hash_ops", &path_hash_ops, Kind::Path, path_hash_func, false, false, false},
                {"path_hash_ops_free", &path_hash_ops_free, Kind::Path, path_hash_func, true, false, false},
                {"path_hash_ops_free_free", &path_hash_ops_free_free, Kind::Path, path_hash_func, true, true, false},
                {"trivial_hash_ops", &trivial_hash_ops, Kind::Pointer, trivial_hash_func, false, false, false},
                {"trivial_hash_ops_free", &trivial_hash_ops_free, Kind::Pointer, trivial_hash_func, true, false, false},
                {"trivial_hash_ops_value_free", &trivial_hash_ops_value_free, Kind::Pointer, trivial_hash_func, false,
                 true, false},
                {"trivial_hash_ops_free_free", &trivial_hash_ops_free_free, Kind::Pointer, trivial_hash_func, true,
                 true, false},
                {"uint64_hash_ops", &uint64_hash_ops, Kind::Uint64, uint64_hash_func, false, false, false},
                {"uint64_hash_ops_value_free", &uint64_hash_ops_value_free, Kind::Uint64, uint64_hash_func, false, true,
                 false},
                {"devt_hash_ops", &devt_hash_ops, Kind::Devt, uint64_hash_func, false, false, false},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                const HashOps *ops = c.ops;
                // devt_hash_ops shares uint64_hash_func, which reads eight bytes from the key, so
                // it depends on dev_t being 64 bits wide.
                EXPECT_EQ(ops->hash, c.hash);

                Keys keys;
                const void *a, *b, *other;
                keys.get(c.kind, &a, &b, &other);
                EXPECT_EQ(ops->compare(a, b), 0);
                EXPECT_EQ(hash_with(ops->hash, a), hash_with(ops->hash, b));
                int r = ops->compare(a, other);
                EXPECT_NE(r, 0);
                // Swapping the arguments must flip the sign. Since r is known not to be 0, this
                // one equality covers both directions.
                EXPECT_EQ(ops->compare(other, a) > 0, r < 0);
                // A collision would not break a table, but unequal hashes here show that the
                // function reads the part of the key that differs.
                EXPECT_NE(hash_with(ops->hash, a), hash_with(ops->hash, other));

                // What the slots are handed must be released (the leak checker sees the rest).
                EXPECT_EQ(ops->free_key != nullptr, c.free_key);
                EXPECT_EQ(ops->free_value != nullptr, c.free_value);
                // The slot takes over a heap copy. The keys above live inside the Keys object and
                // must not be handed to it.
                if (ops->free_key)
                        ops->free_key(strdup("key"));
                // The value has to match the slot: a strv slot frees each string and the array, so
                // it needs a real string array. The cast gives both branches of the conditional a
                // common type.
                if (ops->free_value)
                        ops->free_value(c.strv_value ? (void *) strv_new("a", "b") : strdup("value"));
        }
}

// String keys compare as strcmp() does: sign and all.
TEST(HashOps, StringCompareIsStrcmp) {
        for (auto [a, b] : {std::pair{"a", "b"}, {"b", "a"}, {"abc", "abd"}, {"", "x"}, {"same", "same"}}) {
                int r = string_hash_ops.compare(a, b), e = strcmp(a, b);
                // strcmp() promises only a sign, so both results are reduced to -1, 0 or 1 first:
                // a result of -3 becomes 0 - 1 = -1.
                EXPECT_EQ((r > 0) - (r < 0), (e > 0) - (e < 0)) << a << " " << b;
        }
        EXPECT_LT(path_hash_ops.compare("/a", "/b"), 0);
        // Absolute paths sort after relative ones, the opposite of strcmp(), where '/' comes
        // before 'a'.
        EXPECT_GT(path_hash_ops.compare("/a", "a"), 0);
}

} // namespace
