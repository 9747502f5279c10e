// Tests of image policies: the string syntax both ways, effective flags, set operations and the two parsers
// for settings and arguments.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "alloc-util.h"
#include "image-policy.h"
#include "log-capture.h"
#include "poisoned.h"

using vxtest::Poisoned;

namespace {

using OwnedPolicy = Owned<ImagePolicy, free>;

// A parse error is recorded together with the text but does not end the test, so callers that
// dereference the result check it with ASSERT_TRUE first.
OwnedPolicy parse(const char *s) {
        OwnedPolicy p;
        EXPECT_EQ(image_policy_from_string(s, p.put()), 0) << s;
        return p;
}

// A null policy is valid input and is printed like the one that allows everything, which
// WholePolicyShorthands checks.
std::string format(const ImagePolicy *p, bool simplify) {
        OwnedStr s;
        EXPECT_EQ(image_policy_to_string(p, simplify, s.put()), 0);
        // A std::string must not be built from a null pointer, so a failed call yields the empty
        // string here.
        return s ? s.get() : "";
}

std::string format_flags(int flags, bool simplify) {
        OwnedStr s;
        EXPECT_EQ(partition_policy_flags_to_string(static_cast<PartitionPolicyFlags>(flags), simplify, s.put()), 0);
        return s ? s.get() : "";
}

// C++ does not convert an int to an enumeration by itself; with this the tables can hold plain
// hexadecimal masks.
PartitionPolicyFlags flags(int f) {
        return static_cast<PartitionPolicyFlags>(f);
}

// Covers the constant policies as well as the functions, since other modules look up both by their
// plain names.
TEST(ImagePolicy, InterfaceIsExported) {
        for (const char *name : {"partition_policy_flags_from_string",
                                 "partition_policy_flags_to_string",
                                 "image_policy_from_string",
                                 "image_policy_to_string",
                                 "partition_policy_flags_extend",
                                 "partition_policy_flags_reduce",
                                 "partition_policy_normalized_flags",
                                 "image_policy_get",
                                 "image_policy_get_exhaustively",
                                 "image_policy_equiv_allow",
                                 "image_policy_equiv_ignore",
                                 "image_policy_equiv_deny",
                                 "image_policy_flags_all_match",
                                 "image_policy_equal",
                                 "image_policy_equivalent",
                                 "image_policy_intersect",
                                 "config_parse_image_policy",
                                 "parse_image_policy_argument",
                                 "image_policy_bsearch",
                                 "image_policy_allow",
                                 "image_policy_deny",
                                 "image_policy_ignore",
                                 "image_policy_layerpack",
                                 "image_policy_layerpack_strict",
                                 "image_policy_etcpack",
                                 "image_policy_etcpack_strict",
                                 "image_policy_container",
                                 "image_policy_host",
                                 "image_policy_service"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// The masks in these tests fall into three groups. The uses take 0x3f: verity and signed share
// 0x03, then encrypted 0x04, unprotected 0x08, unused 0x10 and absent 0x20. Read-only-off is 0x40
// and read-only-on 0x80; growfs-off is 0x100 and growfs-on 0x200. So "open+read-only-on" is 0x3f +
// 0x80 = 0xbf, and "ignore+growfs-off" is 0x30 + 0x100 = 0x130.
TEST(PartitionPolicyFlags, WordsBothWays) {
        const struct {
                const char *text;
                int flags;
        } parsed[] = {
                {"", 0},
                {"-", 0},
                {"open+read-only-on", 0x0bf},
                {" verity + signed ", 0x003},
                {"ignore+growfs-off", 0x130},
        };
        for (const auto &c : parsed)
                EXPECT_EQ(partition_policy_flags_from_string(c.text), c.flags) << c.text;
        // An empty word is an error once there is a "+", although the empty string as a whole
        // means no flags. Words are case-sensitive.
        for (const char *bad : {"verity++signed", "foo", "open+", "OPEN"})
                EXPECT_EQ(partition_policy_flags_from_string(bad), -EBADRQC) << bad;

        const struct {
                int flags;
                // The full form names every bit that is set. The simple one uses "open" for 0x3f
                // and "ignore" for 0x30, and drops the attributes when both of each pair are set,
                // as that restricts nothing: 0x3c0 becomes "-". 0x2f lacks the unused bit, has no
                // short word and stays as it is.
                const char *full, *simple;
        } formatted[] = {
                {0x3c0, "read-only-on+read-only-off+growfs-off+growfs-on", "-"},
                {0x03f, "verity+signed+encrypted+unprotected+unused+absent", "open"},
                {0x030, "unused+absent", "ignore"},
                {0x2f, "verity+signed+encrypted+unprotected+absent", "verity+signed+encrypted+unprotected+absent"},
                {0x0, "-", "-"},
                {0x288, "unprotected+read-only-on+growfs-on", "unprotected+read-only-on+growfs-on"},
                {0x140, "read-only-off+growfs-off", "read-only-off+growfs-off"},
        };
        for (const auto &c : formatted) {
                EXPECT_EQ(format_flags(c.flags, false), c.full) << std::hex << c.flags;
                EXPECT_EQ(format_flags(c.flags, true), c.simple) << std::hex << c.flags;
        }
        // Poisoned starts the output off with a marker, and untouched() tells whether the failing
        // call wrote over it.
        Poisoned<char *, free> s;
        EXPECT_EQ(partition_policy_flags_to_string(_PARTITION_POLICY_FLAGS_INVALID, false, s.put()), -EINVAL);
        EXPECT_TRUE(s.untouched());
}

TEST(ImagePolicy, WholePolicyShorthands) {
        const struct {
                const char *text;
                // 0x30 is unused and absent, 0x3f all six uses, 0x20 absent alone. The empty
                // string is another spelling of "-" and is printed as such.
                int default_flags;
                const char *simple;
        } cases[] = {
                {"", 0x30, "-"},
                {"-", 0x30, "-"},
                {"*", 0x3f, "*"},
                {"~", 0x20, "~"},
        };
        for (const auto &c : cases) {
                OwnedPolicy p = parse(c.text);
                ASSERT_TRUE(p);
                EXPECT_EQ(p->default_flags, c.default_flags) << c.text;
                // A shorthand sets the default and creates no rule for a single partition.
                EXPECT_EQ(p->n_policies, 0u) << c.text;
                EXPECT_EQ(format(p.get(), true), c.simple) << c.text;
        }
        EXPECT_EQ(format(nullptr, false), "=verity+signed+encrypted+unprotected+unused+absent");
        EXPECT_EQ(format(nullptr, true), "*");
        EXPECT_EQ(format(&image_policy_layerpack, false),
                  "root=verity+signed+encrypted+unprotected+absent:usr=verity+signed+encrypted+unprotected+absent:"
                  "=unused+absent");
}

// Formatting without simplify gives back the same policy; with it, one that acts the same.
TEST(ImagePolicy, RoundTrips) {
        const struct {
                // Rules are printed in the order of the designators, not as written and not by
                // alphabet: root comes before usr, and srv before root-verity. A policy that names
                // no default gets "=unused+absent". Where full is null, the exact text is left
                // open and the round trip alone is checked.
                const char *text, *full;
        } cases[] = {
                {"usr=signed:root=verity", "root=verity:usr=signed:=unused+absent"},
                {"root=verity+signed+encrypted+unprotected+absent", nullptr},
                {"home=encrypted:=open", "home=encrypted:=verity+signed+encrypted+unprotected+unused+absent"},
                {" root = signed+read-only-on : = absent ", "root=signed+read-only-on:=absent"},
                {"root-verity=unprotected:srv=-", "srv=-:root-verity=unprotected:=unused+absent"},
                {"=ignore:esp=unprotected+growfs-off", "esp=unprotected+growfs-off:=unused+absent"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                OwnedPolicy p = parse(c.text);
                ASSERT_TRUE(p);
                std::string full = format(p.get(), false);
                if (c.full) {
                        EXPECT_EQ(full, c.full);
                }
                // Equality goes rule by rule, so the full form must lose nothing, not even a rule
                // that has no effect.
                OwnedPolicy again = parse(full.c_str());
                EXPECT_TRUE(image_policy_equal(p.get(), again.get())) << full;

                std::string simple = format(p.get(), true);
                OwnedPolicy simplified = parse(simple.c_str());
                // The simplified text may have dropped rules, so it is compared by effect. The
                // result is an int, and asking for exactly 1 keeps a negative error from passing
                // as true.
                EXPECT_EQ(image_policy_equivalent(p.get(), simplified.get()), 1) << simple;
        }
        for (const ImagePolicy *constant :
             {&image_policy_container, &image_policy_host, &image_policy_service, &image_policy_etcpack_strict}) {
                OwnedPolicy again = parse(format(constant, false).c_str());
                EXPECT_TRUE(image_policy_equal(constant, again.get()));
        }
}

TEST(ImagePolicy, ParseErrorsLeaveOutputUntouched) {
        // The errors tell the causes apart: ENOTUNIQ for a partition or default given twice,
        // EBADSLT for an unknown partition, EBADRQC for an unknown flag and EINVAL for a rule
        // without "=" or an empty rule between colons.
        const struct {
                const char *text;
                int error;
        } cases[] = {
                {"root=verity:root=signed", -ENOTUNIQ},
                {"=open:=ignore", -ENOTUNIQ},
                {"rot=open", -EBADSLT},
                {"root=foo", -EBADRQC},
                {"root", -EINVAL},
                {"root=open::usr=open", -EINVAL},
                {"root=verity:root=foo", -ENOTUNIQ}, // the duplicate is found before the flags are read
        };
        for (const auto &c : cases) {
                Poisoned<ImagePolicy *, free> p;
                EXPECT_EQ(image_policy_from_string(c.text, p.put()), c.error) << c.text;
                EXPECT_TRUE(p.untouched()) << c.text;
                // A null output checks the syntax alone and must report the same error as a real
                // one.
                EXPECT_EQ(image_policy_from_string(c.text, nullptr), c.error) << c.text;
        }
        EXPECT_EQ(image_policy_from_string("root=open", nullptr), 0);
}

TEST(ImagePolicy, NormalizedFlags) {
        const struct {
                PartitionDesignator d;
                // Home with 0x0f loses the two verity bits, leaving 0x0c, and gets both attribute
                // pairs in full because none was given: 0x0c + 0x3c0 = 0x3cc. A verity partition
                // keeps unprotected alone, so 0x07 leaves no use at all and 0x3c0 remains; the
                // uses are not filled up again after that. Root with 0x081 has a use and a
                // read-only flag, so just the growfs pair is added: 0x081 + 0x300 = 0x381.
                int in, out;
        } cases[] = {
                // home has no verity partition
                {PARTITION_HOME, 0x0f, 0x3cc},
                // a verity or signature partition is the protection itself
                {PARTITION_ROOT_VERITY, 0x0f, 0x3c8},
                {PARTITION_USR_VERITY_SIG, 0x07, 0x3c0},
                // absent: attributes cannot matter
                {PARTITION_ROOT, 0x20, 0x020},
                {PARTITION_ROOT, 0x2a0, 0x020},
                // nothing said of a part: all of it
                {PARTITION_ROOT, 0x0, 0x3ff},
                {PARTITION_ROOT, 0x081, 0x381},
        };
        for (const auto &c : cases) {
                PartitionPolicy p = {c.d, flags(c.in)};
                EXPECT_EQ(partition_policy_normalized_flags(&p), c.out)
                        << partition_designator_to_string(c.d) << " " << std::hex << c.in;
        }
        // Extending fills a group in which no bit is set: 0x008 gains both attribute pairs, 0x3c0.
        EXPECT_EQ(partition_policy_flags_extend(flags(0x008)), 0x3c8);
        EXPECT_EQ(partition_policy_flags_reduce(flags(0x3ff)), 0);
        // Reducing is the reverse and clears a group that is complete. 0x1bf is 0x3f + 0x80 +
        // 0x100: the uses go, while the two attributes stay because each is just half of its pair.
        EXPECT_EQ(partition_policy_flags_reduce(flags(0x1bf)), 0x180);
}

TEST(ImagePolicy, VerityPartitionsFollowTheirDataPartition) {
        OwnedPolicy signed_root = parse("root=signed"), encrypted_root = parse("root=encrypted");
        // Nothing is said of root-verity itself. A signed root needs its verity data and its
        // signature, so both partitions are derived as unprotected, 0x08, with the attributes left
        // open, 0x3c0.
        EXPECT_EQ(image_policy_get(signed_root.get(), PARTITION_ROOT_VERITY), 0x3c8);
        EXPECT_EQ(image_policy_get(signed_root.get(), PARTITION_ROOT_VERITY_SIG), 0x3c8);

        // An encrypted root does not use verity, so nothing can be derived and the lookup reports
        // that there is no rule.
        EXPECT_EQ(image_policy_get(encrypted_root.get(), PARTITION_ROOT_VERITY), -EINVAL);
        EXPECT_EQ(image_policy_get(encrypted_root.get(), PARTITION_ROOT_VERITY_SIG), -EINVAL);
        // Then the default (ignore) as that designator has it.
        EXPECT_EQ(image_policy_get_exhaustively(encrypted_root.get(), PARTITION_ROOT_VERITY), 0x3f0);

        OwnedPolicy verity_root = parse("root=verity+absent");
        // The absent bit of the root carries over, as its verity partition may then be absent too:
        // 0x3c0 + 0x20 + 0x08 = 0x3e8. Verity without signed asks for no signature partition, so
        // that one has no rule.
        EXPECT_EQ(image_policy_get(verity_root.get(), PARTITION_ROOT_VERITY), 0x3e8);
        EXPECT_EQ(image_policy_get(verity_root.get(), PARTITION_ROOT_VERITY_SIG), -EINVAL);

        EXPECT_EQ(image_policy_get(signed_root.get(), PARTITION_HOME), -EINVAL);
        // A null policy allows everything, but home cannot have verity, so 0x03 is taken out of
        // 0x3ff.
        EXPECT_EQ(image_policy_get(nullptr, PARTITION_HOME), 0x3fc);
        EXPECT_EQ(image_policy_bsearch(nullptr, PARTITION_ROOT), nullptr);
        // Swap has a rule of its own in this constant: encrypted, unprotected or absent, 0x04 +
        // 0x08 + 0x20.
        EXPECT_EQ(image_policy_bsearch(&image_policy_host, PARTITION_SWAP)->flags, 0x2c);
        // The search returns rules that stand in the policy and derives nothing from the root
        // rule, unlike image_policy_get().
        EXPECT_EQ(image_policy_bsearch(&image_policy_host, PARTITION_ROOT_VERITY), nullptr);
}

TEST(ImagePolicy, EquivalenceAndEquality) {
        EXPECT_TRUE(image_policy_equal(nullptr, &image_policy_allow));
        EXPECT_TRUE(image_policy_equiv_allow(nullptr));
        EXPECT_TRUE(image_policy_equiv_deny(&image_policy_deny));
        EXPECT_TRUE(image_policy_equiv_ignore(&image_policy_ignore));
        EXPECT_FALSE(image_policy_equiv_ignore(&image_policy_service));

        // Spelled out, a rule that says what the default says changes nothing.
        OwnedPolicy spelled = parse("home=open:=open"), plain = parse("*");
        // The rule for home makes the two unequal although it repeats the default. Equivalence
        // looks at the effect, and the simplified form leaves such a rule out.
        EXPECT_FALSE(image_policy_equal(spelled.get(), plain.get()));
        EXPECT_EQ(image_policy_equivalent(spelled.get(), plain.get()), 1);
        EXPECT_EQ(format(spelled.get(), true), "*");

        OwnedPolicy ro = parse("home=open+read-only-on:=open");
        EXPECT_EQ(image_policy_equivalent(ro.get(), plain.get()), 0);
        EXPECT_EQ(image_policy_equivalent(&image_policy_deny, &image_policy_ignore), 0);
}

TEST(ImagePolicy, Intersection) {
        OwnedPolicy both;
        ASSERT_EQ(image_policy_intersect(&image_policy_allow, &image_policy_deny, both.put()), 0);
        // The flags in common are what remains: 0x3f and 0x20 share the absent bit alone.
        EXPECT_EQ(both->default_flags, PARTITION_POLICY_ABSENT);
        EXPECT_EQ(both->n_policies, 0u);

        OwnedPolicy verity = parse("root=verity"), signed_root = parse("root=signed");
        Poisoned<ImagePolicy *, free> none;
        // The two root rules have no use in common, so no partition could satisfy both. That is an
        // error, not a policy with empty flags, and the output is not written.
        EXPECT_EQ(image_policy_intersect(verity.get(), signed_root.get(), none.put()), -ENAVAIL);
        EXPECT_TRUE(none.untouched());
        OwnedPolicy ro_on = parse("=read-only-on"), ro_off = parse("=read-only-off");
        // Contradicting attributes are enough for the same error, even though neither policy
        // limits the uses. The output may be null here too.
        EXPECT_EQ(image_policy_intersect(ro_on.get(), ro_off.get(), nullptr), -ENAVAIL);

        OwnedPolicy service_and_verity;
        // The open default takes nothing away, so the rules of the service policy for the other
        // partitions and its default come out unchanged, and root is limited to verity and signed.
        OwnedPolicy any_root = parse("root=verity+signed:=open");
        ASSERT_EQ(image_policy_intersect(&image_policy_service, any_root.get(), service_and_verity.put()), 0);
        EXPECT_EQ(format(service_and_verity.get(), false),
                  "root=verity+signed:usr=verity+signed+encrypted+unprotected+absent:"
                  "home=encrypted+unprotected+absent:srv=encrypted+unprotected+absent:"
                  "tmp=encrypted+unprotected+absent:var=encrypted+unprotected+absent:=unused+absent");
}

TEST(ImagePolicy, ConfigParserAndArgument) {
        ImagePolicy *p = nullptr;
        EXPECT_EQ(config_parse_image_policy("u", "f", 1, "S", 1, "RootImagePolicy", 0, "root=signed", &p, nullptr), 1);
        ASSERT_TRUE(p);
        EXPECT_EQ(format(p, false), "root=signed:=unused+absent");

        const struct {
                const char *value;
                int error;
                const char *message;
        } bad[] = {
                {"root=open:root=open", -ENOTUNIQ, "Duplicate rule in image policy, refusing: "},
                {"rot=open", -EBADSLT, "Unknown partition type in image policy, refusing: "},
                {"root=bar", -EBADRQC, "Unknown partition policy flag in image policy, refusing: "},
                {"root", -EINVAL, "Failed to parse image policy, refusing: "},
        };
        for (const auto &c : bad) {
                // Kept outside the lambda because capture_log() returns the messages.
                int r = 0;
                std::string log = vxtest::capture_log([&] {
                        r = config_parse_image_policy("u", "f", 1, "S", 1, "RootImagePolicy", 0, c.value, &p, nullptr);
                });
                EXPECT_EQ(r, c.error) << c.value;
                EXPECT_LOGGED(log, std::string(c.message) + c.value);
                ASSERT_TRUE(p);
                // A refused value must leave the policy from the earlier assignment in place, and
                // readable.
                EXPECT_EQ(format(p, false), "root=signed:=unused+absent") << c.value;
        }
        // An empty assignment is no error: it drops the policy and sets the pointer back to null.
        EXPECT_EQ(config_parse_image_policy("u", "f", 1, "S", 1, "RootImagePolicy", 0, "", &p, nullptr), 1);
        EXPECT_EQ(p, nullptr);

        // The argument parser returns 0 on success, where the configuration parser returns 1.
        EXPECT_EQ(parse_image_policy_argument("usr=verity", &p), 0);
        ASSERT_TRUE(p);
        ImagePolicy *before = p;
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(parse_image_policy_argument("usr=x", &p), -EBADRQC); });
        EXPECT_LOGGED(log, "Unknown partition policy flag in image policy: usr=x");
        // Comparing the pointers shows that the old policy was not replaced, not even by an equal
        // copy.
        EXPECT_EQ(p, before);
        // Both parsers store into a plain pointer that the caller owns, so the last policy is
        // freed by hand.
        free(p);
}

} // namespace
