// Hardware addresses: the parser's forms and refusals, text forms, ordering and hash operations.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "ether-addr-util.h"
#include "hex.h"
#include "owned.h"
#include "poisoned.h"
#include "set.h"
#include "siphash24.h"

namespace {

using vxtest::assertion_failed;

// Reads only the first `length` bytes, so whatever lies behind them in the array can't influence a
// comparison with the table's text.
std::string hex(const HwAddr &a) {
        return vxtest::to_hex({a.bytes, a.length});
}

// Fills the whole struct with 0x5a before hw_addr_set() runs, so a test built on this can't pass
// merely because unused memory happened to be zero. An empty vector gives an address of length 0.
HwAddr make(std::vector<uint8_t> bytes) {
        HwAddr a;
        memset(&a, 0x5a, sizeof a);
        hw_addr_set(&a, bytes.data(), bytes.size());
        return a;
}

// `r` is the exact return value. `bytes` is null in the failing rows, where the loop checks that
// the output was left alone and doesn't read it.
struct ParseCase {
        const char *text;
        size_t expected_len;
        int r;
        const char *bytes; // hex of the result
};

// As an expected length, SIZE_MAX lets the text decide how many bytes there are.
constexpr size_t ANY = SIZE_MAX;

const ParseCase parse_cases[] = {
        {"00:11:22:33:44:55", 6, 0, "001122334455"},
        {"00-11-22-33-44-55", 6, 0, "001122334455"},
        {"0011.2233.4455", 6, 0, "001122334455"},
        {"0:1:2:3:4:5", 6, 0, "000102030405"},
        {"1.2.3", 6, 0, "000100020003"},
        {"AB:cd:Ef:01:02:03", 6, 0, "abcdef010203"},
        {"00:11:22:33:44", 6, -EINVAL, nullptr},
        {"00:11:22:33:44:55:66", 6, -EINVAL, nullptr},
        {"00:11-22:33:44:55", 6, -EINVAL, nullptr},
        {"000:11:22:33:44:55", 6, -EINVAL, nullptr},
        {"00112.2233.4455", 6, -EINVAL, nullptr},
        {"00:11:22:33:44:", 6, -EINVAL, nullptr},
        {":00:11:22:33:44:55", 6, -EINVAL, nullptr},
        {"00::11:22:33:44", 6, -EINVAL, nullptr},
        {"00:11:22:33:44:5g", 6, -EINVAL, nullptr},
        {"00:11:22:33:44:55 ", 6, -EINVAL, nullptr},
        {" 00:11:22:33:44:55", 6, -EINVAL, nullptr},
        {"0011.2233.4455.", 6, -EINVAL, nullptr},
        {"", 6, -EINVAL, nullptr},
        // IP addresses, only for the lengths that can hold one.
        {"192.0.2.1", 0, 0, "c0000201"},
        {"192.0.2.1", 4, 0, "c0000201"},
        {"192.0.2.1", 6, -EINVAL, nullptr},
        {"192.0.2.1", 16, -EINVAL, nullptr},
        {"192.0.2.1", ANY, 0, "0192000000020001"},
        {"2001:db8::1", 0, 0, "20010db8000000000000000000000001"},
        {"2001:db8::1", 16, 0, "20010db8000000000000000000000001"},
        {"2001:db8::1", 4, -EINVAL, nullptr},
        {"2001:db8::1", ANY, -EINVAL, nullptr},
        {"1.2.3.4", 16, -EINVAL, nullptr},
        // Lengths: 0 takes 4, 6, 16 or 20 bytes, SIZE_MAX anything up to 32.
        {"1:2", ANY, 0, "0102"},
        {"12", ANY, -EINVAL, nullptr},
        {"1:2", 0, -EINVAL, nullptr},
        {"1:2:3:4", 0, 0, "01020304"},
        {"1:2:3:4:5", 0, -EINVAL, nullptr},
        {"1.2.3", 0, 0, "000100020003"},
        {"0:1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:10:11:12:13", 0, 0, "000102030405060708090a0b0c0d0e0f10111213"},
        {"0:1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:10:11:12:13:14", 0, -EINVAL, nullptr},
        {"0001.0203.0405.0607.0809.0a0b.0c0d.0e0f.1011.1213", 20, 0, "000102030405060708090a0b0c0d0e0f10111213"},
        {"1:2:3", 3, 0, "010203"},
        {"1.2", 3, -EINVAL, nullptr},
        {"1.2", 4, 0, "00010002"},
        {"1:2:3:4:5:6:7:8", 8, 0, "0102030405060708"},
        {"1:2:3:4:5:6:7", 8, -EINVAL, nullptr},
        {"ff:ff", 1, -EINVAL, nullptr},
};

TEST(ParseHwAddr, Forms) {
        for (const ParseCase &c : parse_cases) {
                // The cast prints SIZE_MAX as -1, which is easier to spot in a failure message
                // than the full number.
                SCOPED_TRACE(std::string(c.text) + " / " + std::to_string((ssize_t) c.expected_len));
                vxtest::Poisoned<HwAddr> a;
                // Stops at a wrong result, because which of the checks below applies depends on
                // it.
                ASSERT_EQ(parse_hw_addr_full(c.text, c.expected_len, a.put()), c.r);
                if (c.r < 0)
                        EXPECT_TRUE(a.untouched());
                else
                        EXPECT_EQ(hex(a.get()), c.bytes);
        }
}

// Builds two texts that differ by one field, to put the upper limit of 32 bytes between them.
TEST(ParseHwAddr, LongestAddresses) {
        std::string text32, text33;
        for (int i = 0; i < 33; i++) {
                // The colon goes in front of each field but the first, so neither text ends in a
                // separator, which would be refused for another reason than its length.
                std::string field = (i ? ":" : "") + std::to_string(i % 10);
                if (i < 32)
                        text32 += field;
                text33 += field;
        }
        HwAddr a;
        ASSERT_EQ(parse_hw_addr_full(text32.c_str(), ANY, &a), 0);
        EXPECT_EQ(a.length, 32U);
        EXPECT_EQ(parse_hw_addr_full(text32.c_str(), 32, &a), 0);
        EXPECT_EQ(parse_hw_addr_full(text33.c_str(), ANY, &a), -EINVAL);
        EXPECT_EQ(parse_hw_addr_full(text33.c_str(), 32, &a), -EINVAL);
        // 32 bytes fit the type, but length 0 accepts only 4, 6, 16 or 20.
        EXPECT_EQ(parse_hw_addr_full(text32.c_str(), 0, &a), -EINVAL);
}

TEST(ParseHwAddr, Ether) {
        struct ether_addr a, b;
        ASSERT_EQ(parse_ether_addr("00:11:22:33:44:55", &a), 0);
        ASSERT_EQ(parse_ether_addr("0011.2233.4455", &b), 0);
        // Both notations must give the same six bytes. The check of the last octet then ties the
        // result to the input's order.
        EXPECT_EQ(ether_addr_compare(&a, &b), 0);
        EXPECT_EQ(a.ether_addr_octet[5], 0x55);

        // The two IP addresses are in the list because six bytes can hold neither, so they fail
        // here although the general parser takes them for other lengths.
        for (const char *bad : {"00:11:22:33:44", "00:11:22:33:44:55:66", "00:11-22:33:44:55", "000:11:22:33:44:55",
                                "192.0.2.1", "2001:db8::1"}) {
                vxtest::Poisoned<struct ether_addr> c;
                EXPECT_EQ(parse_ether_addr(bad, c.put()), -EINVAL) << bad;
                EXPECT_TRUE(c.untouched()) << bad;
        }
}

// 33 is the first length past the maximum and, unlike SIZE_MAX, has no special meaning.
TEST(ParseHwAddrDeathTest, Assertions) {
        HwAddr a;
        EXPECT_DEATH(parse_hw_addr_full("1:2", 33, &a),
                     assertion_failed("expected_len <= HW_ADDR_MAX_SIZE || expected_len == SIZE_MAX"));
        EXPECT_DEATH(parse_hw_addr_full(nullptr, 6, &a), assertion_failed("s"));
        EXPECT_DEATH(parse_hw_addr_full("1:2", 6, nullptr), assertion_failed("ret"));
        uint8_t bytes[33] = {};
        EXPECT_DEATH(hw_addr_set(&a, bytes, 33), assertion_failed("length <= HW_ADDR_MAX_SIZE"));
        // A byte takes three characters as text, two digits and a colon or the final NUL, so this
        // has room for one byte more than the maximum.
        char buf[HW_ADDR_TO_STRING_MAX + 3];
        // Set directly, since hw_addr_set() would already abort on 33.
        a.length = 33;
        EXPECT_DEATH(hw_addr_to_string_full(&a, {}, buf), assertion_failed("addr->length <= HW_ADDR_MAX_SIZE"));
}

TEST(HwAddrToString, Forms) {
        char buf[HW_ADDR_TO_STRING_MAX];
        HwAddr a = make({0x0a, 0xff});
        EXPECT_STREQ(hw_addr_to_string_full(&a, {}, buf), "0a:ff");
        EXPECT_STREQ(hw_addr_to_string_full(&a, HW_ADDR_TO_STRING_NO_COLON, buf), "0aff");
        a = make({});
        // Overwrites the earlier text, so the empty string below can only come from a terminator
        // written by the call for length 0.
        memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(hw_addr_to_string_full(&a, {}, buf), "");
}

// Starts at two bytes because a single byte's text has no separator, and the parser refuses such
// text, as "12" in the table shows.
TEST(HwAddrToString, RoundTrips) {
        // Every length a parser can give back, with the largest text filling the buffer exactly.
        for (size_t n = 2; n <= HW_ADDR_MAX_SIZE; n++) {
                SCOPED_TRACE(n);
                std::vector<uint8_t> bytes;
                for (size_t i = 0; i < n; i++)
                        bytes.push_back((uint8_t) (i * 37 + 0xf0));
                HwAddr a = make(bytes);
                // Two digits per byte, n - 1 colons and the NUL make 3n. For n = 2 the text is
                // "f0:15", five characters and the terminator.
                std::vector<char> buf(3 * n);
                hw_addr_to_string_full(&a, {}, buf.data());
                EXPECT_EQ(strlen(buf.data()), 3 * n - 1);

                vxtest::Poisoned<HwAddr> b;
                ASSERT_EQ(parse_hw_addr_full(buf.data(), ANY, b.put()), 0);
                EXPECT_EQ(hw_addr_compare(&a, &b.get()), 0);
                // Poisons the output again, so the second parse can't pass on what the first one
                // left.
                b.reset();
                ASSERT_EQ(parse_hw_addr_full(buf.data(), n, b.put()), 0);
                EXPECT_EQ(hw_addr_compare(&a, &b.get()), 0);
        }

        struct ether_addr e = {{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}}, back;
        char text[ETHER_ADDR_TO_STRING_MAX];
        EXPECT_STREQ(ether_addr_to_string(&e, text), "de:ad:be:ef:00:01");
        ASSERT_EQ(parse_ether_addr(text, &back), 0);
        EXPECT_EQ(ether_addr_compare(&e, &back), 0);
        char *s = nullptr;
        ASSERT_EQ(ether_addr_to_string_alloc(&e, &s), 0);
        // Takes over the allocated string only after the call succeeded, and frees it when the
        // test ends.
        OwnedStr guard{s};
        EXPECT_STREQ(s, "de:ad:be:ef:00:01");
}

// Bit 0 of the first octet marks multicast and must be cleared, bit 1 marks a locally administered
// address and must be set. 0xfd loses bit 0 to become 0xfc and gains bit 1 to become 0xfe. The
// other octets stay.
TEST(EtherAddr, MarkRandom) {
        struct ether_addr a = {{0x03, 0, 0, 0, 0, 0}};
        EXPECT_EQ(ether_addr_mark_random(&a), &a);
        EXPECT_EQ(a.ether_addr_octet[0], 0x02);
        struct ether_addr b = {{0xfd, 1, 2, 3, 4, 5}};
        ether_addr_mark_random(&b);
        EXPECT_EQ(b.ether_addr_octet[0], 0xfe);
        EXPECT_EQ(b.ether_addr_octet[5], 5);
}

TEST(HwAddr, CompareAndHash) {
        // Length decides before content; bytes past the length never count.
        HwAddr four = make({0xff, 0xff, 0xff, 0xff}), six = make({0, 0, 0, 0, 0, 0});
        // The shorter address has the larger bytes, so comparing content first would give the
        // opposite order.
        EXPECT_LT(hw_addr_compare(&four, &six), 0);
        EXPECT_GT(hw_addr_compare(&six, &four), 0);
        HwAddr four_again = four;
        memset(four_again.bytes + 4, 0x11, HW_ADDR_MAX_SIZE - 4);
        EXPECT_EQ(hw_addr_compare(&four, &four_again), 0);
        HwAddr lower = make({0xff, 0xff, 0xff, 0xfe});
        EXPECT_LT(hw_addr_compare(&lower, &four), 0);

        // The hash input: the length as 8 bytes, then the address bytes.
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t input[8 + 4];
        uint64_t length = 4;
        // Copies the length in the machine's own byte order, as the expected input needs it.
        memcpy(input, &length, 8);
        memcpy(input + 8, four.bytes, 4);
        SipHash state;
        siphash24_init(&state, key);
        // Hashes the copy with the changed tail, while the expected value is built from `four`:
        // equal addresses must hash alike whatever follows their length.
        hw_addr_hash_ops.hash(&four_again, &state);
        EXPECT_EQ(siphash24_finalize(&state), siphash24(input, sizeof input, key));

        struct ether_addr e = {{1, 2, 3, 4, 5, 6}};
        siphash24_init(&state, key);
        // An Ethernet address has a fixed size, so its hash input is just the six octets with no
        // length in front.
        ether_addr_hash_ops.hash(&e, &state);
        EXPECT_EQ(siphash24_finalize(&state), siphash24(e.ether_addr_octet, 6, key));
}

TEST(HwAddr, HashOpsInASet) {
        OwnedSet set;
        // Adds a heap copy whose bytes past the length hold `tail`. The set keeps the allocation
        // only when the result is positive; for a duplicate or an error it still belongs to this
        // function and is freed here.
        auto put = [&](std::vector<uint8_t> bytes, uint8_t tail) {
                HwAddr *a = static_cast<HwAddr *>(malloc(sizeof(HwAddr)));
                memset(a, tail, sizeof *a);
                hw_addr_set(a, bytes.data(), bytes.size());
                // set_ensure_put() may create the set and store it through the pointer, so
                // ownership is lifted out of the guard for the call and put back afterwards.
                Set *s = set.release();
                int r = set_ensure_put(&s, &hw_addr_hash_ops_free, a);
                set.reset(s);
                if (r <= 0)
                        free(a);
                return r;
        };
        EXPECT_EQ(put({1, 2, 3, 4}, 0x00), 1);
        EXPECT_EQ(put({1, 2, 3, 4}, 0xff), 0);
        // The first entry also has zeros after its four bytes, so only the length tells these two
        // apart.
        EXPECT_EQ(put({1, 2, 3, 4, 0, 0}, 0x00), 1);
        EXPECT_EQ(put({1, 2, 3, 5}, 0x00), 1);
        EXPECT_EQ(set_size(set.get()), 3U);
        // An address on the stack with another tail than the stored one still finds it.
        HwAddr probe = make({1, 2, 3, 4, 0, 0});
        EXPECT_TRUE(set_contains(set.get(), &probe));
}

} // namespace
