// The DNS feature settings: names, booleans per setting, the configuration parsers, and which DNS server
// addresses are acceptable.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <type_traits>

#include "conf-parser.h"
#include "log-listeners.h"
#include "resolve-util.h"

namespace {

// Each setting's pair of functions and parser, as ints.
struct Setting {
        // Doubles as the key handed to the parser and as the text expected in its warning, so it
        // has to match what the parser prints.
        const char *name;
        // Takes a plain int, so that one signature serves four enum types and values outside the
        // enum, such as 3 or -EINVAL, can be passed too.
        const char *(*to_string)(int);
        int (*from_string)(const char *);
        ConfigParserCallback parse;
        // What "true", "on" or "1" must give. This need not be the last name: for DnsCacheMode it
        // is 1, while names[2] is "no-negative".
        int boolean_true;
        // Indexed by the enum value: names[i] must be the name of value i, which both loops over
        // the table rely on.
        const char *names[3];
};

// The conversion functions are template arguments, not parameters, so the lambdas below capture
// nothing and can decay to the plain function pointers that Setting stores.
template <class T, const char *(*ToString)(T), T (*FromString)(const char *)>
constexpr Setting setting(const char *name, ConfigParserCallback parse, T yes, const char *n0, const char *n1,
                          const char *n2) {
        return {name,
                [](int v) { return ToString(static_cast<T>(v)); },
                [](const char *s) { return static_cast<int>(FromString(s)); },
                parse,
                static_cast<int>(yes),
                {n0, n1, n2}};
}

// The names must stand in enum order. DnsCacheMode is the odd one: its "yes" sits in the middle,
// so its boolean true is 1 where the other three have 2.
const Setting kSettings[] = {
        setting<ResolveSupport, resolve_support_to_string, resolve_support_from_string>(
                "ResolveSupport", config_parse_resolve_support, RESOLVE_SUPPORT_YES, "no", "resolve", "yes"),
        setting<DnssecMode, dnssec_mode_to_string, dnssec_mode_from_string>("DnssecMode", config_parse_dnssec_mode,
                                                                            DNSSEC_YES, "no", "allow-downgrade", "yes"),
        setting<DnsOverTlsMode, dns_over_tls_mode_to_string, dns_over_tls_mode_from_string>(
                "DnsOverTlsMode", config_parse_dns_over_tls_mode, DNS_OVER_TLS_YES, "no", "opportunistic", "yes"),
        setting<DnsCacheMode, dns_cache_mode_to_string, dns_cache_mode_from_string>(
                "DnsCacheMode", config_parse_dns_cache_mode, DNS_CACHE_MODE_YES, "no", "yes", "no-negative"),
};

// Handing a parser to setting() would accept one that merely converts to the callback type; this
// asks for the very same type.
static_assert(std::is_same_v<decltype(&config_parse_dnssec_mode), ConfigParserCallback>);

TEST(ResolveSettings, NamesAndBooleans) {
        for (const auto &s : kSettings) {
                SCOPED_TRACE(s.name);
                for (int i = 0; i < 3; i++) {
                        EXPECT_STREQ(s.to_string(i), s.names[i]);
                        EXPECT_EQ(s.from_string(s.names[i]), i);
                }
                // 3 is the first value past the end. -EINVAL is what from_string gives for a bad
                // name, so feeding such a failure back must yield null and not a wild table
                // access.
                EXPECT_EQ(s.to_string(3), nullptr);
                EXPECT_EQ(s.to_string(-1), nullptr);
                EXPECT_EQ(s.to_string(-EINVAL), nullptr);

                // -2 can serve as the marker because the other expected results are 0 and -EINVAL.
                const struct {
                        const char *text;
                        int value; // -2: the setting's true
                } cases[] = {
                        {"true", -2},
                        {"On", -2},
                        {"YES", -2},
                        {"1", -2},
                        {"t", -2},
                        {"off", 0},
                        {"FALSE", 0},
                        {"0", 0},
                        {"n", 0},
                        {"maybe", -EINVAL},
                        {"", -EINVAL},
                        {"Yes ", -EINVAL},
                        {"No-Negative", -EINVAL},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.text);
                        // "true" is expected to give 2 for DnssecMode but 1 for DnsCacheMode.
                        // "No-Negative" fails even for DnsCacheMode, whose own name is lower case,
                        // and "Yes " fails for its trailing space.
                        EXPECT_EQ(s.from_string(c.text), c.value == -2 ? s.boolean_true : c.value);
                }
                // Only booleans ignore case: the other names must be written as they are.
                for (std::string name : s.names) {
                        // "YES" and "NO" would be accepted as booleans. What remains is, for
                        // example, "allow-downgrade", which must fail as "ALLOW-DOWNGRADE". The
                        // loop variable is a copy, so the table keeps its spelling.
                        if (name == "yes" || name == "no")
                                continue;
                        for (auto &ch : name)
                                ch = static_cast<char>(toupper(ch));
                        EXPECT_EQ(s.from_string(name.c_str()), -EINVAL) << name;
                }
                EXPECT_EQ(s.from_string(nullptr), -EINVAL);
        }
        EXPECT_EQ(dns_cache_mode_from_string("true"), DNS_CACHE_MODE_YES) << "1, not the strongest mode";
        EXPECT_EQ(dnssec_mode_from_string("true"), DNSSEC_YES);
}

TEST(ResolveSettings, ParsersStoreOrWarnOnce) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                for (const auto &s : kSettings) {
                        SCOPED_TRACE(s.name);
                        // Starts at a value that neither of the next two assignments stores, so
                        // that both writes show: 1, then 2, then 0.
                        int v = 1;
                        // The parser returns 1 when it stored a value and 0 when it ignored the
                        // line; a bad value is not a negative error.
                        EXPECT_EQ(s.parse(nullptr, "vx.conf", 4, "Resolve", 1, s.name, 0, s.names[2], &v, nullptr), 1);
                        EXPECT_EQ(v, 2);
                        EXPECT_EQ(s.parse(nullptr, "vx.conf", 5, "Resolve", 1, s.name, 0, "no", &v, nullptr), 1);
                        EXPECT_EQ(v, 0);
                        // Looked at before the bad value below is parsed, because that one does
                        // log.
                        EXPECT_TRUE(vxtest::logged(journal, nullptr));

                        // v is 0 by now. Setting it back to 1 exposes a parser that resets the
                        // setting to "no" on failure.
                        v = 1;
                        EXPECT_EQ(s.parse(nullptr, "vx.conf", 6, "Resolve", 1, s.name, 0, "maybe", &v, nullptr), 0);
                        EXPECT_EQ(v, 1);
                        // The line number 6 passed above has to turn up twice, in the text prefix
                        // and in the CONFIG_LINE field. Priority 4 is a warning.
                        std::string message = "vx.conf:6: Failed to parse " + std::string(s.name) +
                                              "=maybe, ignoring: Invalid argument";
                        EXPECT_TRUE(vxtest::logged(journal, message, {{"PRIORITY", "4"}, {"CONFIG_LINE", "6"}}));
                }
        });
}

TEST(DnsServerAddressValid, Table) {
        const struct {
                int family;
                const char *address;
                bool valid;
        } cases[] = {
                {AF_INET, "127.0.0.53", false},   {AF_INET, "127.0.0.54", false}, {AF_INET, "127.0.0.55", true},
                {AF_INET, "127.0.0.1", true},     {AF_INET, "192.0.2.1", true},   {AF_INET, "0.0.0.0", false},
                {AF_INET6, "::1", true},          {AF_INET6, "::", false},        {AF_INET6, "::ffff:127.0.0.53", true},
                {AF_INET6, "2001:db8::35", true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.address);
                InAddrUnion a = {};
                ASSERT_EQ(in_addr_from_string(c.family, c.address, &a), 0);
                EXPECT_EQ(dns_server_address_valid(c.family, &a), c.valid);
        }
        InAddrUnion a = {};
        // Makes the address non-null, so the two refusals below can only come from the family.
        a.bytes[0] = 1;
        EXPECT_FALSE(dns_server_address_valid(AF_UNIX, &a));
        EXPECT_FALSE(dns_server_address_valid(AF_UNSPEC, &a));
}

} // namespace
