// Address prefix sets (adding, merging, reduction), configuration parsers of prefixes and paths with
// their messages, path checks, and socket-bind items.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "conf-parser.h"
#include "death-text.h"
#include "in-addr-prefix-util.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "set.h"

namespace {

using vxtest::assertion_failed;

InAddrPrefix prefix(const char *s) {
        InAddrPrefix p = {.family = AF_UNSPEC, .prefixlen = 0, .address = {}};
        if (in_addr_prefix_from_string_auto_full(s, PREFIXLEN_USE_FULL, &p.family, &p.address, &p.prefixlen) < 0)
                throw std::runtime_error(std::string("bad prefix ") + s);
        return p;
}

// Turns a set into sorted text so that it can be compared with a list, as the iteration order of a
// hash set says nothing useful. A null set gives an empty vector, and the rows that expect no
// prefixes rely on this.
std::vector<std::string> dump(Set *s) {
        std::vector<std::string> v;
        for (auto *p : set_items<InAddrPrefix *>(s)) {
                // The longest IPv6 text takes 46 bytes with its terminator and "/128" adds 4, so
                // 64 bytes are enough.
                char buf[64];
                EXPECT_EQ(in_addr_prefix_to_string(p->family, &p->address, p->prefixlen, buf, sizeof buf), 0);
                v.emplace_back(buf);
        }
        std::sort(v.begin(), v.end());
        return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
}

// Owns a set for the length of a test. Tests pass the address of s to functions that may create
// the set or free it and store null, and the destructor releases whatever is there at the end.
// Copying is disabled because two owners would free the same set twice.
struct PrefixSet {
        Set *s = nullptr;
        PrefixSet() = default;
        // Elements go in through in_addr_prefix_add(), so they are masked and duplicates collapse
        // just as in real use. A return of 0 for a duplicate is fine here; negative values alone
        // are errors.
        explicit PrefixSet(std::initializer_list<const char *> l) {
                for (const char *p : l) {
                        InAddrPrefix a = prefix(p);
                        if (in_addr_prefix_add(&s, &a) < 0)
                                throw std::runtime_error("add");
                }
        }
        ~PrefixSet() { set_free(s); }
        PrefixSet(const PrefixSet &) = delete;
        PrefixSet &operator=(const PrefixSet &) = delete;
};

TEST(InAddrPrefixAdd, MasksAndDeduplicates) {
        PrefixSet set;
        InAddrPrefix a = prefix("10.1.2.3/8");
        EXPECT_EQ(in_addr_prefix_add(&set.s, &a), 1);
        // The set starts as null and is created by the first successful add.
        ASSERT_NE(set.s, nullptr);
        InAddrPrefix b = prefix("10.0.0.0/8");
        EXPECT_EQ(in_addr_prefix_add(&set.s, &b), 0);
        // Same address, another length: another network.
        InAddrPrefix c = prefix("10.0.0.0/9");
        EXPECT_EQ(in_addr_prefix_add(&set.s, &c), 1);
        // The same masking for IPv6: the low 64 bits are cleared, leaving fd00::/64.
        InAddrPrefix d = prefix("fd00::1:2/64");
        EXPECT_EQ(in_addr_prefix_add(&set.s, &d), 1);
        EXPECT_EQ(dump(set.s), sorted({"10.0.0.0/8", "10.0.0.0/9", "fd00::/64"}));
        // The caller's prefix is not masked in place.
        char buf[64];
        ASSERT_EQ(in_addr_prefix_to_string(a.family, &a.address, a.prefixlen, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "10.1.2.3/8");
}

TEST(InAddrPrefixAdd, IPv4BytesPastTheAddressDoNotMatter) {
        // Only the 4 address bytes of an IPv4 prefix identify it.
        PrefixSet set;
        InAddrPrefix a = prefix("192.168.1.0/24"), b = a;
        // The address field has room for 16 IPv6 bytes. An IPv4 address uses the first 4, and the
        // other 12 are filled with garbage here; a 0 from the second add shows that neither
        // hashing nor comparison looks at them.
        memset(b.address.bytes + 4, 0xaa, 12);
        EXPECT_EQ(in_addr_prefix_add(&set.s, &a), 1);
        EXPECT_EQ(in_addr_prefix_add(&set.s, &b), 0);
}

// The prefix is built by hand because prefix() can produce just the two IP families. Another
// family is a mistake in the calling code and ends in an assertion, not in an error return.
TEST(InAddrPrefixAddDeathTest, RefusesOtherFamilies) {
        Set *s = nullptr;
        InAddrPrefix p = {.family = AF_UNIX, .prefixlen = 0, .address = {}};
        EXPECT_DEATH(in_addr_prefix_add(&s, &p), assertion_failed("IN_SET(prefix->family, AF_INET, AF_INET6)"));
}

// Merging returns 0 whether or not something was added, and an element already in the destination
// is no error. The source keeps its 3 elements and both sets are freed separately by their owners,
// so the destination must hold copies, not shared pointers.
TEST(InAddrPrefixesMerge, AddsMaskedCopies) {
        PrefixSet src{"10.0.0.0/8", "::1", "192.168.0.0/16"}, dest{"10.0.0.0/8"};
        EXPECT_EQ(in_addr_prefixes_merge(&dest.s, src.s), 0);
        EXPECT_EQ(dump(dest.s), sorted({"10.0.0.0/8", "::1/128", "192.168.0.0/16"}));
        EXPECT_EQ(set_size(src.s), 3U);

        PrefixSet empty;
        // A null source is an empty one, and no set is created for the destination in that case.
        EXPECT_EQ(in_addr_prefixes_merge(&empty.s, nullptr), 0);
        EXPECT_EQ(empty.s, nullptr);
}

TEST(InAddrPrefixesIsAny, NeedsBothFamilies) {
        PrefixSet v4{"0.0.0.0/0", "10.0.0.0/8"}, both{"0.0.0.0/0", "::/0"}, v6{"::/0"};
        EXPECT_FALSE(in_addr_prefixes_is_any(v4.s));
        EXPECT_FALSE(in_addr_prefixes_is_any(v6.s));
        EXPECT_TRUE(in_addr_prefixes_is_any(both.s));
        EXPECT_FALSE(in_addr_prefixes_is_any(nullptr));
}

TEST(InAddrPrefixesReduce, Table) {
        const struct {
                std::vector<const char *> in;
                std::vector<std::string> out;
        } cases[] = {
                {{"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/24", "::/0", "fd00::/8"},
                 {"10.0.0.0/8", "192.168.0.0/24", "::/0"}},
                {{}, {}},
                {{"0.0.0.0/0", "1.2.3.4", "10.0.0.0/8", "fe80::/64"}, {"0.0.0.0/0", "fe80::/64"}},
                // A chain: each element is covered by the next wider one, the widest stays.
                {{"10.1.2.3", "10.1.2.0/24", "10.1.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},
                // Siblings and neighbours are not covered.
                {{"10.0.0.0/9", "10.128.0.0/9", "11.0.0.0/8"}, {"10.0.0.0/9", "10.128.0.0/9", "11.0.0.0/8"}},
                // A /0 of one family covers nothing of the other.
                {{"::/0", "10.0.0.0/8", "10.0.0.1"}, {"10.0.0.0/8", "::/0"}},
                {{"fd00::/8", "fd12::/16", "fd12:3456::1", "fe00::/8", "::1"}, {"::1/128", "fd00::/8", "fe00::/8"}},
                {{"2001:db8::/127", "2001:db8::1"}, {"2001:db8::/127"}},
        };
        for (const auto &c : cases) {
                PrefixSet set;
                for (const char *p : c.in) {
                        InAddrPrefix a = prefix(p);
                        ASSERT_GE(in_addr_prefix_add(&set.s, &a), 0);
                }
                // The text is produced here, before the reduction, so a failure shows the set as
                // it went in.
                SCOPED_TRACE(testing::PrintToString(dump(set.s)));
                // The set is passed by value and changed in place; its pointer stays valid for the
                // comparison below.
                EXPECT_EQ(in_addr_prefixes_reduce(set.s), 0);
                std::vector<std::string> want = c.out;
                for (auto &w : want)
                        if (w.find('/') == std::string::npos)
                                w += w.find(':') == std::string::npos ? "/32" : "/128";
                EXPECT_EQ(dump(set.s), sorted(want));
        }
        // A null set has nothing to reduce and counts as success.
        EXPECT_EQ(in_addr_prefixes_reduce(nullptr), 0);
}

// Both are value parsers the ini-style parser can name in its tables.
static_assert(std::is_same_v<decltype(&config_parse_in_addr_prefixes), ConfigParserCallback>);
static_assert(std::is_same_v<decltype(&config_parse_path_or_ignore), ConfigParserCallback>);

// Runs the parser of prefixes on one assignment in section "Network" of "foo.conf", line 7.
int parse_prefixes(Set **s, int ltype, const char *rvalue) {
        // The file name, line, section and key given here reappear in the expected messages, such
        // as "foo.conf:7: ... [Network] IPAddressAllow=". The address of the set pointer is
        // passed, not the set, because the parser may have to create the set or free it.
        return config_parse_in_addr_prefixes("foo.service", "foo.conf", 7, "Network", 3, "IPAddressAllow", ltype,
                                             rvalue, s, nullptr);
}

TEST(ConfigParseInAddrPrefixes, Keywords) {
        const struct {
                int ltype;
                const char *rvalue;
                std::vector<std::string> out;
        } cases[] = {
                {AF_INET, "any localhost", {"0.0.0.0/0", "127.0.0.0/8"}},
                {AF_INET6, "any localhost", {"::/0", "::1/128"}},
                {AF_UNSPEC, "link-local", {"169.254.0.0/16", "fe80::/64"}},
                {AF_UNSPEC, "multicast", {"224.0.0.0/4", "ff00::/8"}},
                {AF_UNSPEC, "any", {"0.0.0.0/0", "::/0"}},
                {AF_UNSPEC, "LocalHost foo.localhost localhost.localdomain", {"127.0.0.0/8", "::1/128"}},
                {AF_UNSPEC, "  10.1.2.3/8\t fd00::1  ", {"10.0.0.0/8", "fd00::1/128"}},
                {AF_INET6, "link-local multicast", {"fe80::/64", "ff00::/8"}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.rvalue);
                PrefixSet set;
                EXPECT_EQ(parse_prefixes(&set.s, c.ltype, c.rvalue), 0);
                EXPECT_EQ(dump(set.s), sorted(c.out));
        }
}

TEST(ConfigParseInAddrPrefixes, AccumulatesAndEmptyValueFrees) {
        PrefixSet set;
        EXPECT_EQ(parse_prefixes(&set.s, AF_UNSPEC, "10.0.0.1"), 0);
        EXPECT_EQ(parse_prefixes(&set.s, AF_UNSPEC, "10.0.0.2 10.0.0.1"), 0);
        EXPECT_EQ(dump(set.s), sorted({"10.0.0.1/32", "10.0.0.2/32"}));
        EXPECT_EQ(parse_prefixes(&set.s, AF_UNSPEC, ""), 0);
        EXPECT_EQ(set.s, nullptr);
        EXPECT_EQ(parse_prefixes(&set.s, AF_UNSPEC, ""), 0);
        EXPECT_EQ(set.s, nullptr);
}

// A bad word does not make the assignment fail: the parser returns 0, logs one warning for that
// word and carries on with the next. In the AF_INET6 row both IPv4 words are refused with a
// message each, and fd00::/8 between them is still stored.
TEST(ConfigParseInAddrPrefixes, BadWordsAreLoggedAndSkipped) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                const struct {
                        int ltype;
                        const char *rvalue;
                        std::vector<std::string> out;
                        std::vector<std::string> messages;
                } cases[] = {
                        {AF_UNSPEC,
                         "10.0.0.1 bogus 10.0.0.2",
                         {"10.0.0.1/32", "10.0.0.2/32"},
                         {"foo.conf:7: Invalid address prefix is specified in [Network] IPAddressAllow=, ignoring "
                          "assignment: bogus"}},
                        // The family of ltype refuses addresses of the other one.
                        {AF_INET,
                         "::1 10.0.0.0/8",
                         {"10.0.0.0/8"},
                         {"foo.conf:7: Invalid address prefix is specified in [Network] IPAddressAllow=, ignoring "
                          "assignment: ::1"}},
                        {AF_INET6,
                         "10.0.0.1 fd00::/8 1.2.3.4/33",
                         {"fd00::/8"},
                         {"foo.conf:7: Invalid address prefix is specified in [Network] IPAddressAllow=, ignoring "
                          "assignment: 10.0.0.1",
                          "foo.conf:7: Invalid address prefix is specified in [Network] IPAddressAllow=, ignoring "
                          "assignment: 1.2.3.4/33"}},
                        {AF_UNSPEC,
                         "10.0.0.0/33",
                         {},
                         {"foo.conf:7: Invalid address prefix is specified in [Network] "
                          "IPAddressAllow=, ignoring assignment: 10.0.0.0/33"}},
                        // A bad escape stops the value; words before it stay.
                        {AF_UNSPEC,
                         "10.0.0.1 10.0.0.2\\",
                         {"10.0.0.1/32"},
                         {"foo.conf:7: Invalid syntax, ignoring: 10.0.0.1 10.0.0.2\\"}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.rvalue);
                        PrefixSet set;
                        EXPECT_EQ(parse_prefixes(&set.s, c.ltype, c.rvalue), 0);
                        EXPECT_EQ(dump(set.s), sorted(c.out));
                        // Draining takes the records out of the journal, so the next row starts
                        // with none.
                        auto records = journal.drain();
                        // This has to stop the lambda on a mismatch, because the loop below
                        // indexes the expected messages by the number of records.
                        ASSERT_EQ(records.size(), c.messages.size());
                        for (size_t i = 0; i < records.size(); i++) {
                                EXPECT_EQ(records[i].get("MESSAGE"), c.messages[i]);
                                // Priority 4 is the syslog level for warnings.
                                EXPECT_EQ(records[i].get("PRIORITY"), "4");
                                EXPECT_EQ(records[i].get("CONFIG_FILE"), "foo.conf");
                                EXPECT_EQ(records[i].get("CONFIG_LINE"), "7");
                                // These records carry the error of the failed parse, unlike those
                                // of the path checks further down.
                                EXPECT_TRUE(records[i].get("ERRNO").has_value());
                        }
                }
        });
}

// The value "any" is valid, so it is the address family alone that triggers the assertion.
TEST(ConfigParseInAddrPrefixesDeathTest, RefusesOtherLtype) {
        Set *s = nullptr;
        EXPECT_DEATH(parse_prefixes(&s, AF_UNIX, "any"),
                     assertion_failed("IN_SET(ltype, AF_UNSPEC, AF_INET, AF_INET6)"));
}

// A path is checked and simplified in one call. PATH_CHECK_FATAL does not alter the return value;
// it raises the message from level 4 to 3 and drops or changes the "ignoring" wording. Repeated
// slashes and "." are cleaned up, but ".." is refused, not resolved. The API VFS check works on
// whole components, so "/devices" is not below /dev. A string that is not UTF-8 is logged at level
// 3 even without the fatal flag, with the bad byte shown as U+FFFD, the bytes EF BF BD.
TEST(PathSimplifyAndWarn, Table) {
        const struct {
                const char *in;
                PathCheckFlags flags;
                int r;
                const char *out;     // the path afterwards, on success
                const char *message; // nullptr: nothing logged
                const char *priority;
        } cases[] = {
                {"/foo//bar/", PATH_CHECK_ABSOLUTE, 0, "/foo/bar", nullptr, nullptr},
                {"/foo//bar/", PATH_CHECK_ABSOLUTE | PATH_CHECK_KEEP_TRAILING_SLASH, 0, "/foo/bar/", nullptr, nullptr},
                {"./foo/./bar", PATH_CHECK_RELATIVE, 0, "foo/bar", nullptr, nullptr},
                {"foo", PathCheckFlags(0), 0, "foo", nullptr, nullptr},
                {"foo", PATH_CHECK_ABSOLUTE, -EINVAL, nullptr, "f.conf:3: X= path is not absolute, ignoring: foo", "4"},
                {"foo", PATH_CHECK_ABSOLUTE | PATH_CHECK_FATAL, -EINVAL, nullptr,
                 "f.conf:3: X= path is not absolute: foo", "3"},
                {"/foo", PATH_CHECK_RELATIVE, -EINVAL, nullptr, "f.conf:3: X= path is absolute, ignoring: /foo", "4"},
                {"/foo/../bar", PATH_CHECK_ABSOLUTE, -EINVAL, nullptr,
                 "f.conf:3: X= path is not normalized, ignoring: /foo/../bar", "4"},
                {"/foo/../bar", PATH_CHECK_FATAL, -EINVAL, nullptr, "f.conf:3: X= path is not normalized: /foo/../bar",
                 "3"},
                {"/dev/sda", PATH_CHECK_NON_API_VFS_DEV_OK, 0, "/dev/sda", nullptr, nullptr},
                {"/dev", PATH_CHECK_NON_API_VFS_DEV_OK, 0, "/dev", nullptr, nullptr},
                {"/dev/sda", PATH_CHECK_NON_API_VFS, -EINVAL, nullptr,
                 "f.conf:3: X= path is below API VFS, ignoring: /dev/sda", "4"},
                {"/dev//sda", PATH_CHECK_NON_API_VFS | PATH_CHECK_FATAL, -EINVAL, nullptr,
                 "f.conf:3: X= path is below API VFS, refusing: /dev/sda", "3"},
                {"/proc/self", PATH_CHECK_NON_API_VFS_DEV_OK, -EINVAL, nullptr,
                 "f.conf:3: X= path is below API VFS, ignoring: /proc/self", "4"},
                {"/sys", PATH_CHECK_NON_API_VFS_DEV_OK | PATH_CHECK_FATAL, -EINVAL, nullptr,
                 "f.conf:3: X= path is below API VFS, refusing: /sys", "3"},
                {"/devices", PATH_CHECK_NON_API_VFS, 0, "/devices", nullptr, nullptr},
                {"", PathCheckFlags(0), -EINVAL, nullptr, "f.conf:3: X= path has invalid length (0 bytes), ignoring.",
                 "4"},
                {"/a\xff", PATH_CHECK_ABSOLUTE, -EINVAL, nullptr,
                 "f.conf:3: String is not UTF-8 clean, ignoring assignment: /a\xef\xbf\xbd", "3"},
        };
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                for (const auto &c : cases) {
                        // PrintToString escapes unprintable bytes, which keeps the label readable
                        // for the row with \xff.
                        SCOPED_TRACE(testing::PrintToString(std::string(c.in)) + " flags " + std::to_string(c.flags));
                        // The path is rewritten in place, so each row needs a writable copy of its
                        // literal.
                        std::string buf = c.in;
                        EXPECT_EQ(path_simplify_and_warn(buf.data(), c.flags, nullptr, "f.conf", 3, "X"), c.r);
                        if (c.out) {
                                // The simplified path can be shorter than the buffer: "/foo//bar/"
                                // has 10 characters and becomes "/foo/bar" with 8. Comparing as C
                                // strings stops at the new terminator, whereas the size of buf is
                                // still the old one.
                                EXPECT_STREQ(buf.c_str(), c.out);
                        }
                        // Synthetic errors carry no ERRNO field.
                        EXPECT_TRUE(vxtest::logged(journal, c.message, {{"PRIORITY", c.priority}, {"ERRNO", nullptr}}));
                }

                // Over-long paths and components.
                std::string long_path = "/" + std::string(4096, 'a');
                // One slash and 4096 letters make 4097 bytes, which is more than PATH_MAX, 4096 on
                // Linux.
                EXPECT_EQ(path_simplify_and_warn(long_path.data(), PATH_CHECK_ABSOLUTE, nullptr, "f.conf", 3, "X"),
                          -EINVAL);
                // The message for a bad length gives the byte count and leaves out the path
                // itself.
                EXPECT_TRUE(vxtest::logged(journal, "f.conf:3: X= path has invalid length (4097 bytes), ignoring."));

                // The error is returned even when the level filters the message out.
                log_set_max_level(LOG_ERR);
                std::string rel = "foo";
                // Without PATH_CHECK_FATAL this message has level 4, which is less urgent than
                // LOG_ERR, 3, and is filtered out. The case stands last because the lowered level
                // would also suppress the warnings that the checks above wait for.
                EXPECT_EQ(path_simplify_and_warn(rel.data(), PATH_CHECK_ABSOLUTE, nullptr, "f.conf", 3, "X"), -EINVAL);
                EXPECT_TRUE(journal.drain().empty());
        });
}

TEST(PathSimplifyAndWarnDeathTest, ContradictoryFlags) {
        // The path is a plain absolute one and would pass by itself, so the deaths below come from
        // the flags. It is an array because the function takes a writable string.
        char p[] = "/foo";
        EXPECT_DEATH(path_simplify_and_warn(p, PATH_CHECK_ABSOLUTE | PATH_CHECK_RELATIVE, nullptr, "f", 1, "X"),
                     "Assertion .* failed");
        EXPECT_DEATH(
                path_simplify_and_warn(p, PATH_CHECK_NON_API_VFS | PATH_CHECK_NON_API_VFS_DEV_OK, nullptr, "f", 1, "X"),
                "Assertion .* failed");
}

// Here ltype decides how serious a bad path is: with 0 it is logged as a warning and the call
// returns 0, with 1 it is an error and the call returns -ENOEXEC. In both cases the earlier value
// survives. An empty string clears the setting to null, and a lone "-" is stored as it stands,
// without the test for an absolute path.
TEST(ConfigParsePathOrIgnore, Table) {
        const struct {
                int ltype;
                const char *rvalue;
                int r;
                std::optional<std::string> stored; // nullopt: NULL
                const char *message;
        } cases[] = {
                {0, "-", 0, "-", nullptr},
                {1, "-", 0, "-", nullptr},
                {0, "/foo//bar/", 0, "/foo/bar", nullptr},
                {0, "", 0, std::nullopt, nullptr},
                {0, "foo", 0, "/old", "u.conf:9: Path= path is not absolute, ignoring: foo"},
                {1, "foo", -ENOEXEC, "/old", "u.conf:9: Path= path is not absolute: foo"},
                {1, "/a/../b", -ENOEXEC, "/old", "u.conf:9: Path= path is not normalized: /a/../b"},
                // "-" is literal only on its own.
                {0, "-/foo", 0, "/old", "u.conf:9: Path= path is not absolute, ignoring: -/foo"},
        };
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.rvalue);
                        // The old value lives on the heap, like the one a former assignment would
                        // have left, because the parser replaces and releases it. Starting from
                        // "/old" also makes it visible whether a refused path left the setting
                        // alone.
                        char *s = strdup("/old");
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(config_parse_path_or_ignore("u.service", "u.conf", 9, "Service", 1, "Path", c.ltype,
                                                              c.rvalue, &s, nullptr),
                                  c.r);
                        if (c.stored)
                                EXPECT_STREQ(s, c.stored->c_str());
                        else
                                EXPECT_EQ(s, nullptr);
                        // Whatever the parser left is released here: the old string, its
                        // replacement or null, which free() accepts.
                        free(s);
                        // The row's ltype also predicts the level, 3 for the fatal form and 4 for
                        // the ignored one, and the message has to name the unit it came from.
                        EXPECT_TRUE(vxtest::logged(journal, c.message,
                                                   {{"PRIORITY", c.ltype ? "3" : "4"}, {"USER_UNIT", "u.service"}}));
                }
        });
}

// An item is made of family, protocol and ports in that order, each optional and separated by
// colons; an empty part or a wrong order is -EINVAL. The port count is last - first + 1, so
// 8000-8010 gives 11. The full range would be 65536, too large for uint16_t, so a count of 0
// stands for all ports, while port "0" alone has count 1. Protocol names ignore case, family names
// do not. 65536 is merely out of range, but 99999999999 overflows the integer parse and gives
// -ERANGE.
TEST(ParseSocketBindItem, Table) {
        const struct {
                const char *s;
                int r;
                int family, protocol;
                uint16_t nr_ports, port_min;
        } cases[] = {
                {"any", 0, AF_UNSPEC, 0, 0, 0},
                {"ipv4:tcp:80", 0, AF_INET, IPPROTO_TCP, 1, 80},
                {"tcp:8000-8010", 0, AF_UNSPEC, IPPROTO_TCP, 11, 8000},
                {"ipv6", 0, AF_INET6, 0, 0, 0},
                {"80", 0, AF_UNSPEC, 0, 1, 80},
                {"0-65535", 0, AF_UNSPEC, 0, 0, 0},
                {"0", 0, AF_UNSPEC, 0, 1, 0},
                {"65535", 0, AF_UNSPEC, 0, 1, 65535},
                {"1-65535", 0, AF_UNSPEC, 0, 65535, 1},
                {"UDP", 0, AF_UNSPEC, IPPROTO_UDP, 0, 0},
                {"ipv6:udp", 0, AF_INET6, IPPROTO_UDP, 0, 0},
                {"ipv6:any", 0, AF_INET6, 0, 0, 0},
                {"ipv4:udp:any", 0, AF_INET, IPPROTO_UDP, 0, 0},
                {"tcp:ipv4:80", -EINVAL, 0, 0, 0, 0},
                {"ipv4::80", -EINVAL, 0, 0, 0, 0},
                {"ipv4:tcp:80:90", -EINVAL, 0, 0, 0, 0},
                {"", -EINVAL, 0, 0, 0, 0},
                {":80", -EINVAL, 0, 0, 0, 0},
                {"ipv4:", -EINVAL, 0, 0, 0, 0},
                {"IPv4", -EINVAL, 0, 0, 0, 0},
                {"sctp:80", -EINVAL, 0, 0, 0, 0},
                {"80:tcp", -EINVAL, 0, 0, 0, 0},
                {"ipv4:ipv6", -EINVAL, 0, 0, 0, 0},
                {"90-80", -EINVAL, 0, 0, 0, 0},
                {"65536", -EINVAL, 0, 0, 0, 0},
                {"tcp:1-70000", -EINVAL, 0, 0, 0, 0},
                {"tcp:99999999999", -ERANGE, 0, 0, 0, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.s);
                // The outputs are new for each row, so a value written by an earlier row cannot
                // satisfy a later check.
                vxtest::Poisoned<int> family, protocol;
                vxtest::Poisoned<uint16_t> nr, min;
                EXPECT_EQ(parse_socket_bind_item(c.s, family.put(), protocol.put(), nr.put(), min.put()), c.r);
                EXPECT_TRUE(family.after(c.r, c.family));
                EXPECT_TRUE(protocol.after(c.r, c.protocol));
                EXPECT_TRUE(nr.after(c.r, c.nr_ports));
                EXPECT_TRUE(min.after(c.r, c.port_min));
        }
}

// The three token parsers share one signature and so receive pointers they have no use for. The
// starting values -1 and 7 are none of the results expected here, which makes a stray write show
// up.
TEST(SocketBindTokens, EachWritesOnlyItsOwnOutputs) {
        int family = -1, protocol = -1;
        uint16_t nr = 7, min = 7;
        EXPECT_EQ(parse_af_token("ipv6", &family, &protocol, &nr, &min), 0);
        EXPECT_EQ(family, AF_INET6);
        // A complete item may be "any", but the family token refuses the word, so it has to be
        // handled outside this parser.
        EXPECT_EQ(parse_af_token("any", &family, &protocol, &nr, &min), -EINVAL);
        EXPECT_EQ(parse_ip_protocol_token("Tcp", &family, &protocol, &nr, &min), 0);
        EXPECT_EQ(protocol, IPPROTO_TCP);
        EXPECT_EQ(parse_ip_protocol_token("icmp", &family, &protocol, &nr, &min), -EINVAL);
        // After one success and one failure of the protocol parser, the family still has its
        // earlier value and the port fields still hold 7.
        EXPECT_EQ(family, AF_INET6);
        EXPECT_EQ(nr, 7);
        EXPECT_EQ(min, 7);
        // A single port is a range of one: count 1, starting at 53.
        EXPECT_EQ(parse_ip_ports_token("53", &family, &protocol, &nr, &min), 0);
        EXPECT_EQ(nr, 1);
        EXPECT_EQ(min, 53);
        EXPECT_EQ(parse_ip_ports_token("x", &family, &protocol, &nr, &min), -EINVAL);
        // A failed parse leaves the results of the previous success in place, so callers must go
        // by the return value and not by the outputs.
        EXPECT_EQ(nr, 1);
        EXPECT_EQ(family, AF_INET6);
        EXPECT_EQ(protocol, IPPROTO_TCP);
}

} // namespace
