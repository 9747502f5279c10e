// DNS names: labels and their escapes, whole names and their limits, equality, order and hashing,
// suffixes, reverse-lookup names, the wire format, service names and internationalised names (checked
// against the idn2 tool, and without the library).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "dns-name.h"
#include "files.h"
#include "log-listeners.h"
#include "log.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "set.h"
#include "siphash24.h"

namespace {

using namespace std::string_literals;

// The separator goes between copies and not after the last: repeat("a", 3, ".") is "a.a.a". With n
// of 0 the result is empty.
std::string repeat(const std::string &s, size_t n, const std::string &sep = "") {
        std::string r;
        for (size_t i = 0; i < n; i++)
                r += (i ? sep : "") + s;
        return r;
}

// The normalised text, or the error.
struct Normalized {
        // The return value of dns_name_concat: 0 or a negative errno.
        int r;
        // Empty on failure. The root comes out as ".", so an empty text is not mistaken for a
        // valid name.
        std::string text;
};
// Runs one name through dns_name_concat with a null second part, which checks it and writes it
// back with uniform escapes and no trailing dot. out starts as null, so a failed call that leaves
// it alone yields the empty text.
Normalized normalize(const std::string &s, DnsLabelFlags flags = DnsLabelFlags(0)) {
        char *out = nullptr;
        int r = dns_name_concat(s.c_str(), nullptr, flags, &out);
        OwnedStr o{out};
        return {r, o ? o.get() : ""};
}

// The key is fixed so that hashes from separate calls can be compared; names that count as equal
// must give the same value under it.
uint64_t hash_of(const char *name) {
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        SipHash state;
        siphash24_init(&state, key);
        dns_name_hash_func(name, &state);
        return siphash24_finalize(&state);
}

// Each call takes the leftmost label off *name and moves the pointer past it and its dot.
// "foo.bar" gives 3, "foo" and leaves "bar"; with DNS_LABEL_KEEP_FINAL_DOT, "foo." leaves "."
// instead of nothing.
TEST(DnsLabel, Unescape) {
        const struct {
                std::string in;
                DnsLabelFlags flags;
                // The length of the unescaped label, or a negative errno. Escapes count as one
                // byte, so 63 times "\097" is 63 although the text has 252 characters.
                int r;
                std::string label; // on success
                std::string rest;  // what *name points at afterwards
        } cases[] = {
                {"", DnsLabelFlags(0), 0, "", ""},
                {".", DnsLabelFlags(0), 0, "", ""},
                {"foo", DnsLabelFlags(0), 3, "foo", ""},
                {"foo.bar", DnsLabelFlags(0), 3, "foo", "bar"},
                {"foo.", DnsLabelFlags(0), 3, "foo", ""},
                {"foo.", DNS_LABEL_KEEP_FINAL_DOT, 3, "foo", "."},
                {".", DNS_LABEL_KEEP_FINAL_DOT, -EINVAL, "", ""},
                {"foo..", DnsLabelFlags(0), -EINVAL, "", ""},
                {"foo..", DNS_LABEL_KEEP_FINAL_DOT, 3, "foo", "."},
                {".foo", DnsLabelFlags(0), -EINVAL, "", ""},
                {"a\\.b.c", DnsLabelFlags(0), 3, "a.b", "c"},
                {"a\\\\b", DnsLabelFlags(0), 3, "a\\b", ""},
                {"\\065", DnsLabelFlags(0), 1, "A", ""},
                {"\\000x", DnsLabelFlags(0), 2, "\0x"s, ""},
                {"\\255", DnsLabelFlags(0), 1, "\xff", ""},
                {"\\256", DnsLabelFlags(0), -EINVAL, "", ""},
                {"\\06", DnsLabelFlags(0), -EINVAL, "", ""},
                {"a\\1", DnsLabelFlags(0), -EINVAL, "", ""},
                {"a\\", DnsLabelFlags(0), -EINVAL, "", ""},
                {"\\x", DnsLabelFlags(0), -EINVAL, "", ""},
                {"a\\065", DNS_LABEL_REFUSE_ESCAPES, -EINVAL, "", ""},
                {"a\tb", DnsLabelFlags(0), -EINVAL, "", ""},
                {"a\x7f", DnsLabelFlags(0), -EINVAL, "", ""},
                {"\xc3\xa9", DnsLabelFlags(0), 2, "\xc3\xa9", ""},
                {"a_b", DnsLabelFlags(0), 3, "a_b", ""},
                // Letters, digits and '-', neither first (unless escaped) nor last.
                {"a-b", DNS_LABEL_STRICT_LDH, 3, "a-b", ""},
                {"a_b", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"-ab", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"\\045ab", DNS_LABEL_STRICT_LDH, 3, "-ab", ""},
                {"ab-", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"ab-.c", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"ab\\045", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"a\\.b", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"a\\095", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {"\xc3\xa9", DNS_LABEL_STRICT_LDH, -EINVAL, "", ""},
                {repeat("a", 63), DnsLabelFlags(0), 63, repeat("a", 63), ""},
                {repeat("a", 64), DnsLabelFlags(0), -EINVAL, "", ""},
                {repeat("\\097", 63) + ".x", DnsLabelFlags(0), 63, repeat("a", 63), "x"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.in) + " flags " + std::to_string(c.flags));
                // p points into c.in itself, so that the failure branch can compare addresses and
                // not just text.
                const char *p = c.in.c_str();
                char label[DNS_LABEL_MAX + 1];
                // The filler makes the check of label[r] meaningful: a zero there must have been
                // written by the call.
                memset(label, 'X', sizeof label);
                int r = dns_label_unescape(&p, label, sizeof label, c.flags);
                EXPECT_EQ(r, c.r);
                if (r >= 0) {
                        // Built from the length and not up to a NUL, because "\000x" unescapes to
                        // a label whose first byte is zero.
                        EXPECT_EQ(std::string(label, r), c.label);
                        EXPECT_EQ(label[r], 0);
                        EXPECT_EQ(std::string(p), c.rest);
                } else
                        EXPECT_EQ(p, c.in.c_str()); // unchanged on failure
        }

        // The destination's size bounds the label: size-1 bytes and the NUL.
        const char *p = "abcd", *start = p;
        char small[4];
        // "abcd" needs five bytes with its NUL and the buffer has four. The pointer must stay put,
        // so a caller can retry with a larger buffer.
        EXPECT_EQ(dns_label_unescape(&p, small, sizeof small, DnsLabelFlags(0)), -ENOBUFS);
        EXPECT_EQ(p, start);
        p = "abc";
        // Three bytes and the NUL fill the buffer exactly.
        EXPECT_EQ(dns_label_unescape(&p, small, sizeof small, DnsLabelFlags(0)), 3);
        EXPECT_STREQ(small, "abc");
        // Counting only.
        p = "abc.d";
        // With a null destination the call still returns the length and advances p past the dot,
        // so labels can be walked without being stored.
        EXPECT_EQ(dns_label_unescape(&p, nullptr, DNS_LABEL_MAX + 1, DnsLabelFlags(0)), 3);
        EXPECT_STREQ(p, "d");
}

// Labels are taken from the right. The terminal starts at the name's NUL, moves left with each
// call and becomes NULL once the leftmost label has been returned, which ends the loop below.
TEST(DnsLabel, UnescapeSuffix) {
        // Whether a dot separates labels depends on the backslashes before it. An even number are
        // escaped backslashes and the dot separates, as in a\\.b with labels "b" and "a\"; an odd
        // number escapes the dot, as in a\\\.b with the single label "a\.b".
        const struct {
                const char *name;
                std::vector<std::string> labels; // right to left, until the terminal is NULL
        } cases[] = {
                {"", {""}},
                {".", {""}},
                {"a", {"a"}},
                {"a.b.c", {"c", "b", "a"}},
                {"a.b.c.", {"c", "b", "a"}},
                {"a\\.b.c", {"c", "a.b"}},
                {"a\\\\.b", {"b", "a\\"}},
                {"a\\\\\\.b", {"a\\.b"}},
                // An escaped trailing dot belongs to the last label.
                {"a\\.", {"a."}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                const char *t = c.name + strlen(c.name);
                std::vector<std::string> got;
                while (t) {
                        char label[DNS_LABEL_MAX + 1];
                        int r = dns_label_unescape_suffix(c.name, &t, label, sizeof label);
                        // Fatal, as the negative value would otherwise be used as a length on the
                        // next line and the loop might not end.
                        ASSERT_GE(r, 0);
                        got.emplace_back(label, r);
                }
                EXPECT_EQ(got, c.labels);

                // Past the first label the name has only empty labels.
                char label[DNS_LABEL_MAX + 1] = "X";
                // t is NULL here. A further call is allowed: it returns 0 and overwrites the "X"
                // with an empty string, so callers comparing names of different depth need no
                // special case.
                EXPECT_EQ(dns_label_unescape_suffix(c.name, &t, label, sizeof label), 0);
                EXPECT_STREQ(label, "");
        }

        // t starts at the NUL after "a..b". The first call returns "b"; the second meets the empty
        // label between the dots and fails, though the first had succeeded.
        const char *name = "a..b", *t = name + 4;
        char label[DNS_LABEL_MAX + 1];
        EXPECT_EQ(dns_label_unescape_suffix(name, &t, label, sizeof label), 1);
        EXPECT_EQ(dns_label_unescape_suffix(name, &t, label, sizeof label), -EINVAL);
}

// The opposite of dns_label_unescape for one label: a dot or backslash gets a backslash, and other
// bytes outside letters, digits, '-' and '_' become three decimal digits. A space, byte 32,
// becomes "\032".
TEST(DnsLabel, Escape) {
        const struct {
                std::string label;
                // Length of the escaped text without its NUL. The longest case is 63 bytes of four
                // characters each, 252.
                int r;
                std::string text;
        } cases[] = {
                {"abc-_09", 7, "abc-_09"},
                {"a.b", 4, "a\\.b"},
                {"a\\b", 4, "a\\\\b"},
                {"a b", 6, "a\\032b"},
                {"\xc3\xa9", 8, "\\195\\169"},
                {"\0"s, 4, "\\000"},
                {"", -EINVAL, ""},
                {repeat("a", 64), -EINVAL, ""},
                {repeat("\xff", 63), 252, repeat("\\255", 63)},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.label));
                char buf[DNS_LABEL_ESCAPED_MAX];
                // The label is passed with its size because it may contain a zero byte, as the
                // "\000" row does.
                EXPECT_EQ(dns_label_escape(c.label.data(), c.label.size(), buf, sizeof buf), c.r);
                if (c.r >= 0) {
                        EXPECT_EQ(std::string(buf), c.text);
                }

                vxtest::Poisoned<char *, free> out;
                // The allocating form must give the same return value, and on failure must leave
                // the caller's pointer as it was.
                EXPECT_EQ(dns_label_escape_new(c.label.data(), c.label.size(), out.put()), c.r);
                if (c.r >= 0) {
                        EXPECT_EQ(std::string(out.get()), c.text);
                } else {
                        EXPECT_TRUE(out.untouched());
                }
        }

        // Room for each form and the NUL, and no more.
        char buf[8];
        // The size includes the NUL: "ab" needs 3, an escaped dot 3 and an escaped space 5. One
        // less gives -ENOBUFS, not a shortened label.
        EXPECT_EQ(dns_label_escape("ab", 2, buf, 3), 2);
        EXPECT_EQ(dns_label_escape("ab", 2, buf, 2), -ENOBUFS);
        EXPECT_EQ(dns_label_escape(".", 1, buf, 3), 2);
        EXPECT_EQ(dns_label_escape(".", 1, buf, 2), -ENOBUFS);
        EXPECT_EQ(dns_label_escape(" ", 1, buf, 5), 4);
        EXPECT_EQ(dns_label_escape(" ", 1, buf, 4), -ENOBUFS);
        // A size of zero has no room even for the NUL.
        EXPECT_EQ(dns_label_escape("a", 1, buf, 0), -ENOBUFS);
}

TEST(DnsName, Normalize) {
        std::string label63 = repeat("a", 63);
        // 3 labels of 63 and one of 61: 63*3 + 61 + 3 dots = 253 bytes.
        std::string name253 = repeat(label63, 3, ".") + "." + repeat("b", 61);
        // One byte past the limit: 3 * 63 + 62 + 3 dots = 254.
        std::string name254 = repeat(label63, 3, ".") + "." + repeat("b", 62);
        // Guards the sum above, since the limit rows prove nothing if the name is not exactly 253
        // bytes.
        ASSERT_EQ(name253.size(), 253u);
        // Escapes count as the bytes they stand for.
        std::string escaped253 = repeat(label63, 3, ".") + "." + repeat("\\098", 61);
        // A valid result has one spelling: the trailing dot is dropped, the root is ".", and
        // needless escapes are resolved, so "\065\066c" becomes "ABc". Letter case is left alone;
        // ignoring it is the job of the comparison functions.
        const struct {
                std::string in;
                int r;
                std::string out;
        } cases[] = {
                {"", 0, "."},
                {".", 0, "."},
                {"example.com", 0, "example.com"},
                {"example.com.", 0, "example.com"},
                {"Example.COM", 0, "Example.COM"}, // case is kept
                {"a", 0, "a"},
                {"a.", 0, "a"},
                {"a..b", -EINVAL, ""},
                {".a", -EINVAL, ""},
                {"a.b..", -EINVAL, ""},
                {"..", -EINVAL, ""},
                {"a\\.b.com", 0, "a\\.b.com"},
                {"\\065\\066c", 0, "ABc"},
                {"\\256", -EINVAL, ""},
                {"a\\1", -EINVAL, ""},
                {"\xc3\xa9.example", 0, "\\195\\169.example"},
                {"a b", 0, "a\\032b"},
                {label63 + ".com", 0, label63 + ".com"},
                {repeat("a", 64) + ".com", -EINVAL, ""},
                {name253, 0, name253},
                {name253 + ".", 0, name253},
                {escaped253, 0, name253},
                {name254, -EINVAL, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.in));
                Normalized n = normalize(c.in);
                EXPECT_EQ(n.r, c.r);
                // On failure normalize returns an empty text, so there is only the error code to
                // compare.
                if (c.r >= 0) {
                        EXPECT_EQ(n.text, c.out);
                }
                // Validation alone gives the same verdict.
                EXPECT_EQ(dns_name_concat(c.in.c_str(), nullptr, DnsLabelFlags(0), nullptr), c.r);
        }

        EXPECT_EQ(normalize("foo-bar.example", DNS_LABEL_STRICT_LDH).r, 0);
        // The underscore passes without flags; DNS_LABEL_STRICT_LDH is what refuses it, and the
        // flag has to reach each label for that.
        EXPECT_EQ(normalize("foo_bar.example", DNS_LABEL_STRICT_LDH).r, -EINVAL);
        EXPECT_EQ(normalize("a\\.b", DNS_LABEL_REFUSE_ESCAPES).r, -EINVAL);

        // A very long text fails without building all of it.
        EXPECT_EQ(normalize(repeat("a", 100000, ".")).r, -EINVAL);
}

// Either part may be null, empty or the root and then adds nothing, also no stray dot. A trailing
// dot on the first part is not doubled: "a." and "b.c" give "a.b.c".
TEST(DnsName, Concat) {
        const struct {
                const char *a, *b;
                int r;
                const char *out;
        } cases[] = {
                {nullptr, nullptr, 0, "."},
                {nullptr, "b.c.", 0, "b.c"},
                {"a", nullptr, 0, "a"},
                {"a.", "b.c", 0, "a.b.c"},
                {"", "b", 0, "b"},
                {".", "b", 0, "b"},
                {"a", ".", 0, "a"},
                {"a..", "b", -EINVAL, nullptr},
                {"a", "..b", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                // The fallback is needed for the null rows, because building a std::string from a
                // null pointer is undefined.
                SCOPED_TRACE(std::string(c.a ?: "(null)") + " + " + (c.b ?: "(null)"));
                vxtest::Poisoned<char *, free> out;
                EXPECT_EQ(dns_name_concat(c.a, c.b, DnsLabelFlags(0), out.put()), c.r);
                if (c.r >= 0) {
                        EXPECT_STREQ(out.get(), c.out);
                } else {
                        // A bad second part is found after the first has been processed; even then
                        // nothing may be handed out.
                        EXPECT_TRUE(out.untouched());
                }
        }

        // The limit applies to the joined name.
        std::string a = repeat(repeat("a", 63), 3, "."), b61 = repeat("b", 61), b62 = repeat("b", 62);
        // a is 3 * 63 + 2 dots = 191 bytes. A joining dot and 61 more make 253, and 62 make 254,
        // although each part is valid by itself.
        EXPECT_EQ(dns_name_concat(a.c_str(), b61.c_str(), DnsLabelFlags(0), nullptr), 0);
        EXPECT_EQ(dns_name_concat(a.c_str(), b62.c_str(), DnsLabelFlags(0), nullptr), -EINVAL);
}

TEST(DnsName, CountLabels) {
        // 127 one-letter labels with 126 dots are 253 bytes, the most labels a name can hold. One
        // more makes 255 bytes and is refused.
        std::string n127 = repeat("a", 127, "."), n128 = repeat("a", 128, ".");
        EXPECT_EQ(dns_name_count_labels(n127.c_str()), 127);
        EXPECT_EQ(dns_name_count_labels((n127 + ".").c_str()), 127);
        EXPECT_EQ(dns_name_count_labels(n128.c_str()), -EINVAL);
        EXPECT_EQ(dns_name_count_labels(""), 0);
        EXPECT_EQ(dns_name_count_labels("."), 0);
        // The escaped dot belongs to the first label, so this counts as two labels and not three.
        EXPECT_EQ(dns_name_count_labels("a\\.b.c"), 2);
        EXPECT_EQ(dns_name_count_labels("a..b"), -EINVAL);
}

// Equality, ordering and hashing have to agree, or containers keyed by name would hold duplicates
// or miss entries. The pairs are put through all three functions.
TEST(DnsName, EqualityOrderAndHash) {
        const struct {
                const char *a, *b;
                // 1 for equal, 0 for different, negative when a name is invalid. Callers can't
                // treat the result as a plain boolean, since an error is nonzero too.
                int equal;
        } pairs[] = {
                {"example.com", "example.com", 1},
                {"Example.COM", "example.com.", 1},
                {"", ".", 1},
                {"\\065", "a", 1},
                {"a\\.b", "A\\.B.", 1},
                {"a\\.", "A\\.", 1},
                {"\xc3\xa9", "\\195\\169", 1},
                {"\xc3\xa9", "\xc3\x89", 0}, // only ASCII letters fold
                {"a.b", "a\\.b", 0},
                {"a", "b", 0},
                {"a", "a.a", 0},
                {"a..b", "a.b", -EINVAL},
        };
        for (const auto &c : pairs) {
                SCOPED_TRACE(std::string(c.a) + " / " + c.b);
                EXPECT_EQ(dns_name_equal(c.a, c.b), c.equal);
                if (c.equal > 0) {
                        // Required by hash tables: names that compare equal but hash differently
                        // would not find each other.
                        EXPECT_EQ(hash_of(c.a), hash_of(c.b));
                        EXPECT_EQ(dns_name_compare_func(c.a, c.b), 0);
                        EXPECT_EQ(dns_name_compare_func(c.b, c.a), 0);
                } else if (c.equal == 0) {
                        EXPECT_NE(dns_name_compare_func(c.a, c.b), 0);
                        // Different names may collide in principle; with the fixed key of hash_of
                        // the outcome for these pairs does not vary between runs.
                        EXPECT_NE(hash_of(c.a), hash_of(c.b));
                }
        }

        // From the rightmost label; a name that runs out sorts first.
        const char *ordered[] = {"",          "example",    "a.example", "B.example", "c.b.example",
                                 "z.example", "a.fexample", "\\128"};
        // Compares each pair in both directions, so the sign must flip when the arguments are
        // swapped. "B.example" between "a" and "c.b" shows that case is ignored, "a.fexample"
        // after "z.example" that the last label decides first, and "\128" at the end that bytes
        // compare as unsigned.
        for (size_t i = 0; i < std::size(ordered); i++)
                for (size_t j = 0; j < std::size(ordered); j++) {
                        int k = dns_name_compare_func(ordered[i], ordered[j]);
                        EXPECT_EQ(k < 0, i < j) << ordered[i] << " vs " << ordered[j];
                        EXPECT_EQ(k == 0, i == j) << ordered[i] << " vs " << ordered[j];
                }
        // Invalid names fall back to the bytes.
        EXPECT_EQ(dns_name_compare_func("a..b", "a..b"), 0);
        // A lone backslash at the end is an incomplete escape, so both names are invalid; the
        // order must still be consistent, because a comparison function has no way to report an
        // error.
        EXPECT_LT(dns_name_compare_func("a\\", "b\\"), 0);
        EXPECT_GT(dns_name_compare_func("b\\", "a\\"), 0);

        // Asks whether the middle argument lies after the first and before the third.
        EXPECT_TRUE(dns_name_between("a", "b", "c"));
        EXPECT_TRUE(dns_name_between("c", "d", "a")); // a wrapped interval
        // When the first bound sorts after the last, the interval runs past the end and starts
        // again. "0" sorts before "a" and so lies in the wrapped part, as "d" does after "c".
        EXPECT_TRUE(dns_name_between("c", "0", "a"));
        // A name equal to the lower bound is outside.
        EXPECT_FALSE(dns_name_between("a", "a", "c"));
        EXPECT_FALSE(dns_name_between("a", "d", "c"));
        // "b" lies between "a" and "c", which is just the gap the wrapped interval leaves out.
        EXPECT_FALSE(dns_name_between("c", "b", "a"));
}

// The set is handed heap copies, and the test does not free them itself: a stored copy goes with
// the set, and a duplicate must be dealt with on insertion.
TEST(DnsName, HashOpsJoinEqualNames) {
        Set *s = set_new(&dns_name_hash_ops_free);
        ASSERT_TRUE(s);
        for (const char *n : {"Example.COM", "example.com.", "EXAMPLE.com", "other.example"})
                EXPECT_GE(set_ensure_consume(&s, &dns_name_hash_ops_free, strdup(n)), 0);
        // Three spellings of example.com share one entry and other.example is the second.
        EXPECT_EQ(set_size(s), 2u);
        // The lookup uses a spelling that was not inserted, so it depends on both the hash and the
        // comparison ignoring case.
        EXPECT_TRUE(set_contains(s, "example.COM"));
        EXPECT_FALSE(set_contains(s, "example.org"));
        set_free(s);
}

// Matching goes by whole labels, not by characters: "aexample.com" does not end in "example.com",
// and "ab.c" does not start with "a".
TEST(DnsName, SuffixesAndPrefixes) {
        const struct {
                const char *name, *suffix;
                int r;
        } endswith[] = {
                {"a.example.com", "example.com", 1},
                {"a.example.com", "Example.COM.", 1},
                {"example.com", "example.com", 1},
                {"a.example.com", "", 1},
                {"a.example.com", ".", 1},
                {"example.com", "a.example.com", 0},
                {"aexample.com", "example.com", 0},
                {"a.b.a.b.c", "a.b.c", 1},
                {"a.a.a.b", "a.a.b", 1},
                {"a..b", "b", -EINVAL},
                {"a.b", "..b", -EINVAL},
        };
        // In "a.b.a.b.c" the start of the suffix "a.b.c" also occurs earlier in the name. A
        // partial match that fails must not settle the answer; the same goes for "a.a.a.b" and
        // "a.a.b".
        for (const auto &c : endswith)
                EXPECT_EQ(dns_name_endswith(c.name, c.suffix), c.r) << c.name << " / " << c.suffix;

        const struct {
                const char *name, *prefix;
                int r;
        } startswith[] = {
                {"a.example.com", "a.example", 1}, {"a.example.com", "A", 1}, {"a.example.com", "", 1},
                {"a.example.com", "example", 0},   {"a", "a.b", 0},           {"ab.c", "a", 0},
                {"a..b", "a.b", -EINVAL},
        };
        // The empty prefix matches, and a prefix with more labels than the name gives 0, not an
        // error.
        for (const auto &c : startswith)
                EXPECT_EQ(dns_name_startswith(c.name, c.prefix), c.r) << c.name << " / " << c.prefix;

        // An empty old suffix matches at the end of the name, so the new one is appended:
        // "a.example.com" with "x" gives "a.example.com.x". When the whole name is the suffix, the
        // new suffix alone is left.
        const struct {
                const char *name, *old_suffix, *new_suffix;
                int r;
                const char *out;
        } change[] = {
                {"a.example.com", "example.com", "example.org", 1, "a.example.org"},
                {"a.b.example.COM.", "Example.com", "x", 1, "a.b.x"},
                {"example.com", "example.com", "x.y", 1, "x.y"},
                {"a.b.a.b.c", "a.b.c", "d", 1, "a.b.d"},
                {"a.example.com", "", "x", 1, "a.example.com.x"},
                {"a.example.com", "example.org", "x", 0, nullptr},
        };
        for (const auto &c : change) {
                SCOPED_TRACE(c.name);
                // Begins as the sentinel so that the row without a match can tell an out pointer
                // set to NULL from one that was not written.
                char *out = vxtest::sentinel<char>;
                EXPECT_EQ(dns_name_change_suffix(c.name, c.old_suffix, c.new_suffix, &out), c.r);
                OwnedStr o{out};
                if (c.out) {
                        EXPECT_STREQ(o.get(), c.out);
                } else {
                        // No match returns 0 with NULL, and the caller goes on using its original
                        // name.
                        EXPECT_EQ(o.get(), nullptr);
                }
        }

        const struct {
                const char *a, *b, *suffix;
        } common[] = {
                {"a.example.com", "b.example.com", "example.com"},
                {"a.example.com", "x.y.EXAMPLE.com.", "example.com"},
                {"example.com", "a.b.example.com", "example.com"},
                {"a.b.c", "a.b.c", "a.b.c"},
                {"a.b", "c.d", ""},
                {"a.b", "", ""},
                {"", "a.b", ""},
        };
        for (const auto &c : common) {
                // The result borrows from the first name: nothing is allocated, and it lives as
                // long as that string does.
                const char *p = nullptr;
                EXPECT_EQ(dns_name_common_suffix(c.a, c.b, &p), 0) << c.a << " / " << c.b;
                ASSERT_TRUE(p);
                // Compared as a name, because the result keeps the spelling of the first argument
                // and may differ from the expected text in case or a trailing dot.
                EXPECT_EQ(dns_name_equal(p, c.suffix), 1) << c.a << " / " << c.b << ": " << p;
                EXPECT_TRUE(p >= c.a && p <= c.a + strlen(c.a)); // a pointer into a
        }

        const char *p = nullptr;
        // Keeps the last 2 labels and returns how many were passed over: 3 - 2 = 1.
        EXPECT_EQ(dns_name_suffix("a.b.c", 2, &p), 1);
        EXPECT_STREQ(p, "b.c");
        // Keeping none passes over all three and leaves p at the end of the string.
        EXPECT_EQ(dns_name_suffix("a.b.c", 0, &p), 3);
        EXPECT_STREQ(p, "");
        EXPECT_EQ(dns_name_suffix("a.b.c", 3, &p), 0);
        EXPECT_STREQ(p, "a.b.c");
        // Asking for more labels than the name has is an error here, unlike in dns_name_skip
        // below.
        EXPECT_EQ(dns_name_suffix("a.b.c", 4, &p), -EINVAL);

        // Skips labels from the left, returning 1 while there are enough of them, 0 when the name
        // runs out, and a negative errno for a bad label.
        EXPECT_EQ(dns_name_skip("a.b.c", 0, &p), 1);
        EXPECT_STREQ(p, "a.b.c");
        EXPECT_EQ(dns_name_skip("a.b.c", 2, &p), 1);
        EXPECT_STREQ(p, "c");
        // Skipping exactly all labels is still a success; the empty rest is the root.
        EXPECT_EQ(dns_name_skip("a.b.c", 3, &p), 1);
        EXPECT_STREQ(p, "");
        // p was already left at an empty string, so it is changed first to make sure the next call
        // sets it.
        p = "X";
        EXPECT_EQ(dns_name_skip("a.b.c", 4, &p), 0);
        EXPECT_STREQ(p, "");
        EXPECT_EQ(dns_name_skip("a..b", 2, &p), -EINVAL);

        EXPECT_EQ(dns_name_equal_skip("x.a.b", 1, "A.b"), 1);
        EXPECT_EQ(dns_name_equal_skip("x.a.b", 0, "a.b"), 0);
        EXPECT_EQ(dns_name_equal_skip("x.a.b", 2, "b"), 1);
        // Skipping 2 labels of "x" runs out, which means no match, even though the rest would be
        // empty like the name it is compared with.
        EXPECT_EQ(dns_name_equal_skip("x", 2, ""), 0);
}

// An invalid name such as "a..b" makes the first function return an error, while the boolean ones
// answer false.
TEST(DnsName, Predicates) {
        const struct {
                const char *name;
                // About the text, not the name: "." and "a." give 1, and "a\." gives 0 because its
                // dot is escaped and part of the label. "a.." gives 1 although it is not a valid
                // name.
                int dot_suffixed;
                bool root, single, dont_resolve;
        } cases[] = {
                {"", 0, true, false, false},
                {".", 1, true, false, false},
                {"a", 0, false, true, false},
                {"a.", 1, false, true, false},
                {"a.b", 0, false, false, false},
                {"a.b.", 1, false, false, false},
                {"a\\.", 0, false, true, false},
                {"a..", 1, false, false, false},
                {"a..b", -EINVAL, false, false, false},
                {"foo.invalid", 0, false, false, true},
                {"foo.ALT.", 1, false, false, true},
                {"1.0.in-addr.arpa", 0, false, false, true},
                {"1.2.3.4.in-addr.arpa", 0, false, false, false},
                {"255.255.255.255.in-addr.arpa", 0, false, false, true},
                {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa", 0, false, false, true},
                {"invalidx", 0, false, true, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(dns_name_dot_suffixed(c.name), c.dot_suffixed);
                EXPECT_EQ(dns_name_is_root(c.name), c.root);
                EXPECT_EQ(dns_name_is_single_label(c.name), c.single);
                EXPECT_EQ(dns_name_dont_resolve(c.name), c.dont_resolve);
        }

        // Null and the empty string are refused, but "." is accepted, so the empty text is not
        // treated as the root here as it is in dns_name_concat.
        const struct {
                const char *name;
                int r;
        } valid_or_address[] = {
                {nullptr, 0}, {"", 0}, {"192.0.2.1", 1}, {"::1", 1}, {"example.com", 1}, {"a..b", 0}, {".", 1},
        };
        for (const auto &c : valid_or_address)
                EXPECT_EQ(dns_name_is_valid_or_address(c.name), c.r) << (c.name ?: "(null)");
}

TEST(DnsName, ReverseLookupNames) {
        InAddrUnion a4, a6;
        // An IPv4 address fills just four bytes of the union; the rest is cleared so that it has a
        // defined value.
        memset(&a4, 0, sizeof a4);
        memset(&a6, 0, sizeof a6);
        ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &a4.in), 1);
        ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::567:89ab", &a6.in6), 1);

        // The 32 hex digits of the address, lowest first and with the zeros written out. The
        // address ends in 0567:89ab, so the name begins with b.a.9.8.7.6.5.0.
        const std::string v6name = "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
        const struct {
                int family;
                const InAddrUnion *a;
                std::string name;
        } cases[] = {
                {AF_INET, &a4, "1.2.0.192.in-addr.arpa"},
                {AF_INET6, &a6, v6name},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::Poisoned<char *, free> out;
                ASSERT_EQ(dns_name_reverse(c.family, c.a, out.put()), 0);
                EXPECT_EQ(std::string(out.get()), c.name);

                int family = -1;
                InAddrUnion back;
                // A pattern that is not zero, so bytes the call failed to write show up in the
                // comparison.
                memset(&back, 0xa5, sizeof back);
                EXPECT_EQ(dns_name_address(c.name.c_str(), &family, &back), 1);
                EXPECT_EQ(family, c.family);
                // Limited to the bytes the family uses, 4 or 16, as the remainder of the union
                // means nothing for IPv4.
                EXPECT_EQ(memcmp(&back, c.a, c.family == AF_INET ? 4 : 16), 0);
        }
        vxtest::Poisoned<char *, free> out;
        EXPECT_EQ(dns_name_reverse(AF_UNIX, &a4, out.put()), -EAFNOSUPPORT);
        EXPECT_TRUE(out.untouched());

        // Hex digits and the ip6.arpa suffix both have to be recognised in upper case.
        std::string upper = v6name;
        for (char &ch : upper)
                ch = toupper(ch);
        const struct {
                std::string name;
                int r;
                // What family holds after the call; -1 means it was not written. That can happen
                // with a return value of 0 as well, as the five-label row shows, so family should
                // be read only after checking for 1.
                int family;
        } parse[] = {
                {"1.2.0.192.in-addr.arpa.", 1, AF_INET},
                {upper, 1, AF_INET6},
                {"example.com", 0, AF_UNSPEC},
                {"arpa", 0, AF_UNSPEC},
                {"2.0.192.in-addr.arpa", -EINVAL, -1},
                {"1111.2.0.192.in-addr.arpa", -EINVAL, -1},
                {"256.2.0.192.in-addr.arpa", -ERANGE, -1},
                {"x.2.0.192.in-addr.arpa", -EINVAL, -1},
                {"9.1.2.0.192.in-addr.arpa", 0, -1}, // five labels: the rest is not in-addr.arpa
                {"1.ip6.arpa", -EINVAL, -1},
                {"g" + v6name.substr(1), -EINVAL, -1},
                {"1" + v6name, -EINVAL, -1},
        };
        for (const auto &c : parse) {
                SCOPED_TRACE(c.name);
                int family = -1;
                InAddrUnion back;
                memset(&back, 0xa5, sizeof back);
                EXPECT_EQ(dns_name_address(c.name.c_str(), &family, &back), c.r);
                EXPECT_EQ(family, c.family);
                // A name that is no reverse name returns 0 with AF_UNSPEC and a cleared address,
                // so the pattern must be gone from the whole union.
                if (c.family == AF_UNSPEC) {
                        InAddrUnion zero;
                        memset(&zero, 0, sizeof zero);
                        EXPECT_EQ(memcmp(&back, &zero, sizeof zero), 0);
                }
        }
}

// Returns the encoded bytes, or an empty string on failure. The two can't be confused, since even
// the root takes one byte. With canonical set, letters are lowered. ret, when given, receives the
// length or the errno.
std::string wire(const char *name, bool canonical = false, int *ret = nullptr) {
        uint8_t buf[512];
        int r = dns_name_to_wire_format(name, buf, sizeof buf, canonical);
        if (ret)
                *ret = r;
        // Uses the length, because the encoding ends in a zero byte and labels may contain more of
        // them.
        return r < 0 ? "" : std::string(reinterpret_cast<char *>(buf), r);
}

TEST(DnsName, WireFormat) {
        EXPECT_EQ(wire("example.com"), "\7example\3com\0"s);
        EXPECT_EQ(wire("Example.COM.", true), "\7example\3com\0"s);
        EXPECT_EQ(wire("Example.COM."), "\7Example\3COM\0"s);
        EXPECT_EQ(wire(""), "\0"s);
        EXPECT_EQ(wire("."), "\0"s);
        // A 3-byte label whose dot is data, then a 1-byte label holding zero, then the root byte.
        // Unescaping comes before the length bytes are written.
        EXPECT_EQ(wire("a\\.b.\\000"), "\3a.b\1\0\0"s);
        int r = 0;
        wire("a..b", false, &r);
        EXPECT_EQ(r, -EINVAL);

        // 13 bytes are exactly what "example.com" takes: 1 + 7, 1 + 3 and the root byte.
        uint8_t buf[13];
        EXPECT_EQ(dns_name_to_wire_format("example.com", buf, 13, false), 13);
        // 12 bytes hold both labels but not the root byte, and 8 hold just the first label with
        // its length. Both must fail without writing past the given size.
        EXPECT_EQ(dns_name_to_wire_format("example.com", buf, 12, false), -ENOBUFS);
        EXPECT_EQ(dns_name_to_wire_format("example.com", buf, 8, false), -ENOBUFS);

        // 253 bytes of text are 255 on the wire; anything longer is refused.
        std::string n253 = repeat(repeat("a", 63), 3, ".") + "." + repeat("b", 61);
        // Each of the 3 dots turns into a length byte, and the first label's length byte and the
        // root byte come on top: 253 + 2 = 255.
        EXPECT_EQ(wire(n253.c_str()).size(), 255u);
        std::string n254 = repeat(repeat("a", 63), 3, ".") + "." + repeat("b", 62);
        // The returned string is not needed, just the error code put in r.
        wire(n254.c_str(), false, &r);
        EXPECT_EQ(r, -EINVAL);

        // Round trips, with what follows the name left for the caller.
        for (const char *name : {"example.com", "a\\.b.c", "\\195\\169.x", "a\\032b", "_srv._tcp.local"}) {
                SCOPED_TRACE(name);
                // The four extra bytes stand for the rest of a packet; the parser must stop at the
                // root byte and not read them as labels.
                std::string w = wire(name) + "tail";
                const uint8_t *p = reinterpret_cast<const uint8_t *>(w.data());
                size_t left = w.size();
                vxtest::Poisoned<char *, free> text;
                // p and left are moved on together on success, which lets a caller parse the next
                // field from the same pair.
                int n = dns_name_from_wire_format(&p, &left, text.put());
                ASSERT_GE(n, 0);
                // The return value is the length of the text without its NUL.
                EXPECT_EQ(static_cast<size_t>(n), strlen(text.get()));
                EXPECT_EQ(dns_name_equal(text.get(), name), 1) << text.get();
                EXPECT_EQ(left, 4u);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), left), "tail");
        }
        {
                std::string w = wire(n253.c_str());
                const uint8_t *p = reinterpret_cast<const uint8_t *>(w.data());
                size_t left = w.size();
                vxtest::Poisoned<char *, free> text;
                EXPECT_EQ(dns_name_from_wire_format(&p, &left, text.put()), 253);
                EXPECT_EQ(text.get(), n253);
                // The name used up the whole buffer, and its final root byte was counted too.
                EXPECT_EQ(left, 0u);
        }

        // Three labels of 63 and one of 61 or 62 with their length bytes, then the root byte: 255 and 256.
        std::string w255 = repeat("\77" + repeat("a", 63), 3) + "\75" + repeat("a", 61) + "\0"s;
        // The length bytes are octal: \77 is 63, \75 is 61 and \76 is 62. The sizes are 3 * 64 +
        // 62 + 1 = 255 and 3 * 64 + 63 + 1 = 256.
        std::string w256 = repeat("\77" + repeat("a", 63), 3) + "\76" + repeat("a", 62) + "\0"s;
        // The root parses to the empty text with length 0, where dns_name_concat writes ".". The
        // row starting with \x40 has a length of 64, one more than a label may have. A null text
        // on a successful row means that only the length is checked.
        const struct {
                std::string in;
                int r;
                const char *text;
        } cases[] = {
                {"\0"s, 0, ""},
                {"\3abc\0"s, 3, "abc"},
                {"\1.\0"s, 2, "\\."},
                {"", -EBADMSG, nullptr},
                {"\3abc", -EBADMSG, nullptr},    // ends right after a label
                {"\4abc", -EMSGSIZE, nullptr},   // a label past the end
                {"\xc0\x0c", -EBADMSG, nullptr}, // a compression pointer
                {"\x40" + repeat("a", 64) + "\0"s, -EBADMSG, nullptr},
                {w255, 253, nullptr},
                {w256, -EMSGSIZE, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 8)) + " size " + std::to_string(c.in.size()));
                const uint8_t *p = reinterpret_cast<const uint8_t *>(c.in.data()), *start = p;
                size_t left = c.in.size();
                vxtest::Poisoned<char *, free> text;
                EXPECT_EQ(dns_name_from_wire_format(&p, &left, text.put()), c.r);
                if (c.r < 0) {
                        // Failure is all or nothing: no text, and position and remaining size as
                        // before, even when several labels had already been read, as with the
                        // 256-byte name.
                        EXPECT_TRUE(text.untouched());
                        EXPECT_EQ(p, start);
                        EXPECT_EQ(left, c.in.size());
                } else if (c.text) {
                        EXPECT_STREQ(text.get(), c.text);
                }
        }
}

// A type is two labels that each begin with an underscore, with an optional trailing dot. The
// stricter DNS-SD check also refuses "_x-1._foo", whose second label is neither _tcp nor _udp.
TEST(DnsService, TypesAndNames) {
        const struct {
                const char *type;
                bool valid, dnssd;
        } types[] = {
                {"_ipp._tcp", true, true},   {"_http._udp.", true, true},       {"_x-1._foo", true, false},
                {"_ipp", false, false},      {"_ipp._tcp.local", false, false}, {"ipp._tcp", false, false},
                {"_1pp._tcp", false, false}, {"_._tcp", false, false},          {"_ipp._t_p", false, false},
                {nullptr, false, false},
        };
        for (const auto &c : types) {
                EXPECT_EQ(dns_srv_type_is_valid(c.type), c.valid) << (c.type ?: "(null)");
                EXPECT_EQ(dnssd_srv_type_is_valid(c.type), c.dnssd) << (c.type ?: "(null)");
        }

        // The limit for a service name is one label, 63 bytes.
        std::string n63 = repeat("a", 63), n64 = repeat("a", 64);
        // Service names are plain text before escaping, so spaces and UTF-8 letters are fine. The
        // && makes both functions accept each name.
        for (const char *n : {"My Printer", "Drucker \xc3\xa4", n63.c_str()})
                EXPECT_TRUE(dns_service_name_is_valid(n) && dns_subtype_name_is_valid(n)) << n;
        // Control characters, invalid UTF-8 and null are refused, and the || makes both functions
        // do so. The cast gives the null pointer the type of the other elements, without which the
        // list has no common type.
        for (const char *n : {"", "a\tb", "\xff", n64.c_str(), static_cast<const char *>(nullptr)})
                EXPECT_FALSE(dns_service_name_is_valid(n) || dns_subtype_name_is_valid(n)) << (n ?: "(null)");
}

// Joining takes the service name as plain text and escapes it into a single label; splitting
// undoes that. In "My Printer.1" the space becomes "\032" and the dot "\.", so the name can't be
// taken for two labels.
TEST(DnsService, JoinAndSplit) {
        const struct {
                // The name and the domain may be null and are then left out; the type has to be
                // valid.
                const char *name, *type, *domain;
                int r;
                const char *joined;
        } join[] = {
                {"My Printer.1", "_ipp._tcp", "local", 0, "My\\032Printer\\.1._ipp._tcp.local"},
                {nullptr, "_ipp._tcp", "local.", 0, "_ipp._tcp.local"},
                {nullptr, "_ipp._tcp", nullptr, 0, "_ipp._tcp"},
                {"x", "ipp._tcp", "local", -EINVAL, nullptr},
                {"a\tb", "_ipp._tcp", "local", -EINVAL, nullptr},
                {"x", "_ipp._tcp", "a..b", -EINVAL, nullptr},
        };
        for (const auto &c : join) {
                SCOPED_TRACE(c.joined ?: "(fails)");
                vxtest::Poisoned<char *, free> out;
                EXPECT_EQ(dns_service_join(c.name, c.type, c.domain, out.put()), c.r);
                if (c.r >= 0) {
                        EXPECT_STREQ(out.get(), c.joined);
                } else {
                        EXPECT_TRUE(out.untouched());
                }
        }

        // Text without a service type is not an error: the whole of it is returned as the domain,
        // with null name and type. "\009x" goes the same way, as the tab it stands for makes it no
        // valid service name. An empty domain is given as ".".
        const struct {
                const char *joined;
                int r;
                const char *name, *type, *domain;
        } split[] = {
                {"My\\032Printer\\.1._ipp._tcp.local", 0, "My Printer.1", "_ipp._tcp", "local"},
                {"_ipp._tcp.local.", 0, nullptr, "_ipp._tcp", "local"},
                {"_ipp._tcp", 0, nullptr, "_ipp._tcp", "."},
                {"host.local", 0, nullptr, nullptr, "host.local"},
                {"\\009x._ipp._tcp.local", 0, nullptr, nullptr, "\\009x._ipp._tcp.local"},
                {"x._ipp.local", 0, nullptr, nullptr, "x._ipp.local"},
                {"", 0, nullptr, nullptr, "."},
                {"a..b", -EINVAL, nullptr, nullptr, nullptr},
        };
        for (const auto &c : split) {
                SCOPED_TRACE(c.joined);
                char *name = vxtest::sentinel<char>, *type = vxtest::sentinel<char>, *domain = vxtest::sentinel<char>;
                EXPECT_EQ(dns_service_split(c.joined, &name, &type, &domain), c.r);
                if (c.r < 0) {
                        // After a failed call the out pointers still hold the sentinel.
                        EXPECT_EQ(name, vxtest::sentinel<char>);
                        EXPECT_EQ(domain, vxtest::sentinel<char>);
                        // Leaves before the OwnedStr lines, which would otherwise try to free
                        // sentinels.
                        continue;
                }
                OwnedStr n{name}, t{type}, d{domain};
                // Optionals keep a null name apart from an empty one and avoid building a string
                // from null.
                EXPECT_EQ(n ? std::optional<std::string>(n.get()) : std::nullopt,
                          c.name ? std::optional<std::string>(c.name) : std::nullopt);
                EXPECT_EQ(t ? std::optional<std::string>(t.get()) : std::nullopt,
                          c.type ? std::optional<std::string>(c.type) : std::nullopt);
                EXPECT_STREQ(d.get(), c.domain);
        }
        // Every out is optional.
        EXPECT_EQ(dns_service_split("x._ipp._tcp.local", nullptr, nullptr, nullptr), 0);
}

// What the idn2 tool makes of name (lookup, non-transitional), or nullopt when it refuses it.
std::optional<std::string> idn2_tool(const std::string &name) {
        int status = 0;
        // The name is put between single quotes in a shell command, so it must not contain one.
        // The UTF-8 locale makes the tool read the bytes as UTF-8, and "--" ends its options.
        std::string out = vxtest::run_command("LC_ALL=C.UTF-8 idn2 --tr46nt -- '" + name + "' 2>/dev/null", &status);
        if (status != 0)
                return std::nullopt;
        // The tool ends its output with a newline, which would spoil the comparison.
        while (!out.empty() && out.back() == '\n')
                out.pop_back();
        return out;
}

TEST(DnsName, IdnaMatchesTheIdn2Tool) {
        if (access("/usr/bin/idn2", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "the idn2 tool is not installed";

        // The first name is written as two literals because the "c" of "cher" is a hex digit and
        // would be read as part of the \xbc escape.
        for (const char *name :
             {"b\xc3\xbc"
              "cher.example",
              "\xe6\x97\xa5\xe6\x9c\xac.jp", "caf\xc3\xa9.fr", "xn--bcher-kva.example", "Example.COM"}) {
                SCOPED_TRACE(name);
                char *out = vxtest::sentinel<char>;
                int r = dns_name_apply_idna(name, &out);
                OwnedStr o{out};
                // Both 1, a converted name, and 0, no conversion, are good results; an error ends
                // the test.
                ASSERT_GE(r, 0);
                std::optional<std::string> peer = idn2_tool(name);
                ASSERT_TRUE(peer.has_value());
                if (r == 1) {
                        EXPECT_EQ(std::string(o.get()), *peer);
                } else {
                        // With 0 there is no new name and out is set to NULL, so the caller keeps
                        // the one it passed in.
                        EXPECT_EQ(o.get(), nullptr);
                }
        }

        // A lower-case ASCII name comes back as it is.
        char *out = nullptr;
        // Returns 1 even though the text is unchanged, so 1 means that a result was produced and
        // not that it differs.
        EXPECT_EQ(dns_name_apply_idna("example.com", &out), 1);
        OwnedStr o{out};
        EXPECT_STREQ(o.get(), "example.com");

        // A label of hyphens in the third and fourth place is not converted; an over-long name is refused.
        out = vxtest::sentinel<char>;
        EXPECT_EQ(dns_name_apply_idna("ab--c\xc3\xa9.example", &out), 0);
        EXPECT_EQ(out, nullptr);
        std::string long_name = repeat("a\xc3\xa9", 100, ".") + ".example";
        out = vxtest::sentinel<char>;
        // A name that is too long as a whole gives -ENOSPC and a single label that is too long
        // gives -EINVAL, further down. Neither writes to out, which is why the second call can
        // reuse the sentinel.
        EXPECT_EQ(dns_name_apply_idna(long_name.c_str(), &out), -ENOSPC);
        EXPECT_EQ(out, vxtest::sentinel<char>);
        std::string long_label = repeat("\xc3\xa9", 64) + ".example";
        EXPECT_EQ(dns_name_apply_idna(long_label.c_str(), &out), -EINVAL);
        EXPECT_EQ(out, vxtest::sentinel<char>);
}

// Without the library, in a process of its own where an empty file hides it.
constexpr char kIdnHiddenEnv[] = "VX_TEST_DNS_NAME_IDN_HIDDEN";

TEST(DnsName, IdnaWithoutTheLibrary) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // Covers several places where the library may be installed; a directory without it
                // is passed over.
                for (const char *dir :
                     {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib"})
                        if (vxtest::exists(dir + "/libidn2.so.0"s)) {
                                // The empty file covers the library's path but is no loadable
                                // object, so loading it fails while the real file stays as it is.
                                vxtest::write_file("/tmp/empty", "");
                                vxtest::bind_mount("/tmp/empty", dir + "/libidn2.so.0"s);
                        }
                // A library already loaded into this process would stay usable despite the mounts.
                // Running the test binary afresh makes the loader look at the path again.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        // Set after the fork, so the variable reaches the probe and not the tests
                        // that run in the parent.
                        setenv(kIdnHiddenEnv, "1", 1);
                        // The filter has to match the name of the probe suite below. If no test
                        // matched, or the probe skipped itself, the exit status could still be 0
                        // and this test would pass without checking anything.
                        execl("/proc/self/exe", "test-dns-name", "--gtest_filter=DnsNameIdnHiddenProbe.*",
                              static_cast<char *>(nullptr));
                        // Reached just when execl fails. The nonzero status fails the check in the
                        // parent, and _exit keeps the child from running the parent's remaining
                        // tests or exit handlers.
                        _exit(127);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
}

// In an ordinary run the variable is unset and the probe skips itself, as the library would still
// be visible there.
TEST(DnsNameIdnHiddenProbe, Probe) {
        if (!getenv(kIdnHiddenEnv))
                GTEST_SKIP() << "run by DnsName.IdnaWithoutTheLibrary";
        char *out = vxtest::sentinel<char>;
        EXPECT_EQ(dns_name_apply_idna("b\xc3\xbc"
                                      "cher.example",
                                      &out),
                  0);
        // A missing library looks like a name that needs no conversion: 0 and NULL instead of an
        // error, so callers carry on with the original name.
        EXPECT_EQ(out, nullptr);
}

} // namespace
