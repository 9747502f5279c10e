// D-Bus type codes and the signature grammar: classes, alignments, sizes, nesting and length limits.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "bus-signature.h"
#include "bus-type.h"

namespace {

// Zero repetitions give the empty string. The limit tests use this to build inputs exactly at a
// bound and one past it.
std::string repeat(const std::string &s, size_t n) {
        std::string r;
        for (size_t i = 0; i < n; i++)
                r += s;
        return r;
}

TEST(BusType, ClassesAlignmentsAndSizes) {
        // A code without a fixed size still has an alignment: a string aligns to 4 for its length
        // word, but its size is -EINVAL. Being trivial is more than having a fixed size: 'h' has
        // size 4 like 'u' and is basic, yet it is not trivial.
        struct {
                char code;
                bool basic, trivial, container;
                int alignment, size;
        } cases[] = {
                {'y', true, true, false, 1, 1},        {'b', true, true, false, 4, 4},
                {'n', true, true, false, 2, 2},        {'q', true, true, false, 2, 2},
                {'i', true, true, false, 4, 4},        {'u', true, true, false, 4, 4},
                {'x', true, true, false, 8, 8},        {'t', true, true, false, 8, 8},
                {'d', true, true, false, 8, 8},        {'h', true, false, false, 4, 4},
                {'s', true, false, false, 4, -EINVAL}, {'o', true, false, false, 4, -EINVAL},
                {'g', true, false, false, 1, -EINVAL}, {'a', false, false, true, 4, -EINVAL},
                {'v', false, false, true, 1, -EINVAL}, {'r', false, false, true, 8, -EINVAL},
                {'e', false, false, true, 8, -EINVAL},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.code);
                EXPECT_TRUE(bus_type_is_valid(c.code));
                EXPECT_EQ(bus_type_is_basic(c.code), c.basic);
                EXPECT_EQ(bus_type_is_trivial(c.code), c.trivial);
                EXPECT_EQ(bus_type_is_container(c.code), c.container);
                EXPECT_EQ(bus_type_get_alignment(c.code), c.alignment);
                EXPECT_EQ(bus_type_get_size(c.code), c.size);
                // Only the low 8 bits of the code count.
                EXPECT_TRUE(bus_type_is_valid(c.code | 0x100));
        }

        // The brackets belong to the signature grammar and are not type codes themselves. The last
        // entry is 0x80 | 0x79 = 0xf9: bit 7 takes part in the comparison, whereas bit 8, set in
        // the loop above, is dropped.
        for (int c : {0, int{'('}, int{')'}, int{'{'}, int{'}'}, int{'z'}, int{'A'}, 0x80 | 'y'}) {
                SCOPED_TRACE(c);
                EXPECT_FALSE(bus_type_is_valid(c));
                EXPECT_FALSE(bus_type_is_basic(c));
                EXPECT_FALSE(bus_type_is_container(c));
                EXPECT_EQ(bus_type_get_size(c), -EINVAL);
        }
        // Alignment is more lenient than validity: an opening bracket answers with the 8 of the
        // struct or dict entry it starts, while a closing one starts nothing and fails.
        EXPECT_EQ(bus_type_get_alignment('('), 8);
        EXPECT_EQ(bus_type_get_alignment('{'), 8);
        EXPECT_EQ(bus_type_get_alignment(')'), -EINVAL);
        EXPECT_EQ(bus_type_get_alignment('}'), -EINVAL);
        EXPECT_EQ(bus_type_get_alignment(0), -EINVAL);
}

// The function measures the first complete element and ignores what follows it, so "sy" gives 1
// and "a{ss}}" gives 5 in spite of the stray brace. Arrays and brackets may each nest 32 deep: 32
// 'a' and a 'y' make 33 characters, 32 bracket pairs around a 'y' make 65. A dict entry standing
// alone is measured too, so callers that don't want one must refuse it themselves.
TEST(BusSignature, ElementLength) {
        struct {
                std::string s;
                int r;
                size_t length;
        } cases[] = {
                {"y", 0, 1},
                {"v", 0, 1},
                {"sy", 0, 1},
                {"a{sv}", 0, 5},
                {"a{ss}}", 0, 5},
                {"{sv}", 0, 4},
                {"(ia(sv))u", 0, 8},
                {"aai", 0, 3},
                {repeat("a", 32) + "y", 0, 33},
                {repeat("a", 33) + "y", -EINVAL, 0},
                {repeat("(", 32) + "y" + repeat(")", 32), 0, 65},
                {repeat("(", 33) + "y" + repeat(")", 33), -EINVAL, 0},
                // Dict entries nest with structs: 31 structs around one entry reach the limit.
                {"a" + repeat("(", 31) + "{sy}" + repeat(")", 31), -EINVAL, 0},
                {repeat("(", 31) + "a{sy}" + repeat(")", 31), 0, 67},
                {repeat("(", 32) + "a{sy}" + repeat(")", 32), -EINVAL, 0},
                {"", -EINVAL, 0},
                {"()", -EINVAL, 0},
                {"{}", -EINVAL, 0},
                {"{sv", -EINVAL, 0},
                {"(i", -EINVAL, 0},
                {"a", -EINVAL, 0},
                {"{vs}", -EINVAL, 0},
                {"{sss}", -EINVAL, 0},
                {"{s}", -EINVAL, 0},
                {"a{(s)v}", -EINVAL, 0},
                {"(s{sv})", -EINVAL, 0}, // a dict entry only right inside an array
                {")", -EINVAL, 0},
                {"r", -EINVAL, 0},
                {"e", -EINVAL, 0},
                {"z", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.s);
                // The odd start value shows whether a failing call leaves the caller's length
                // alone.
                size_t l = 4711;
                EXPECT_EQ(signature_element_length(c.s.c_str(), &l), c.r);
                EXPECT_EQ(l, c.r < 0 ? 4711 : c.length);
        }
        size_t l = 4711;
        EXPECT_EQ(signature_element_length(nullptr, &l), -EINVAL);
        EXPECT_EQ(l, 4711u);
}

// A single signature must be used up by its first element: "a{ss}}" fails because that element
// covers 5 of its 6 characters. A pair is a basic type followed by one single element, as in a
// dict entry, so "vs" fails on its key and "s{sv}" on its value.
TEST(BusSignature, SingleAndPair) {
        struct {
                const char *s;
                // The first two are the results of signature_is_single() with bare dict entries
                // refused and allowed.
                bool single, single_dict, pair;
        } cases[] = {
                {"y", true, true, false},        {"a{sv}", true, true, false},   {"{sv}", false, true, false},
                {"a{ss}}", false, false, false}, {"sv", false, false, true},     {"s(ii)", false, false, true},
                {"vs", false, false, false},     {"s{sv}", false, false, false}, {"ss s", false, false, false},
                {"", false, false, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.s);
                EXPECT_EQ(signature_is_single(c.s, false), c.single);
                EXPECT_EQ(signature_is_single(c.s, true), c.single_dict);
                EXPECT_EQ(signature_is_pair(c.s), c.pair);
        }
        EXPECT_FALSE(signature_is_single(nullptr, true));
        EXPECT_FALSE(signature_is_pair(nullptr));
}

// Unlike a single signature, a valid one may hold any number of elements, including none.
TEST(BusSignature, Valid) {
        EXPECT_TRUE(signature_is_valid("", false));
        EXPECT_TRUE(signature_is_valid("a{sv}as(ii)", false));
        EXPECT_FALSE(signature_is_valid("{sv}", false));
        EXPECT_TRUE(signature_is_valid("{sv}", true));
        // The flag admits dict entries at every top-level position, not just the first.
        EXPECT_TRUE(signature_is_valid("{sv}{ss}", true));
        EXPECT_FALSE(signature_is_valid("a{sv}}", true));
        EXPECT_FALSE(signature_is_valid("i(", false));
        EXPECT_FALSE(signature_is_valid(nullptr, true));

        // 255 characters of valid elements are accepted, 256 are not, however they are split.
        EXPECT_TRUE(signature_is_valid(repeat("i", 255).c_str(), false));
        EXPECT_FALSE(signature_is_valid(repeat("i", 256).c_str(), false));
        // "a(ii)" has 5 characters, so these two come to 250 + 5 = 255 and 251 + 5 = 256.
        EXPECT_TRUE(signature_is_valid((repeat("i", 250) + "a(ii)").c_str(), false));
        EXPECT_FALSE(signature_is_valid((repeat("i", 251) + "a(ii)").c_str(), false));
}

} // namespace
