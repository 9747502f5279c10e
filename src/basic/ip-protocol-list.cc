// Names of IP protocols: lower-case number-to-name table, the name dictionary and the parser.
#include "ip-protocol-list.h"

// The kernel's headers alone: the C library's lack some of these protocols.
#include <linux/in.h>
#include <linux/in6.h>

#include <array>
#include <errno.h>
#include <string_view>

#include "log.h"
#include "parse-util.h"
#include "perfect-hash.h"

namespace {

// Builds lookups in both directions from one list of protocols at compile time. An array indexed
// by number gives the lower-case name, and a perfect hash over the listed names gives a position
// in protocol_names, where the number is read. The hash must therefore be built from that same
// array in the same order. The parser tries the text as a name first and as a decimal number
// second.
struct ProtocolName {
        const char *name;
        int value;
};

// The numbers come from the kernel's headers. The alias HOPOPTS comes last so that 0 is "ip".
// clang-format off
#define P(p) ProtocolName{#p, IPPROTO_##p}
// clang-format on
constexpr ProtocolName protocol_names[] = {
        P(IP),     P(ICMP), P(IGMP),    P(IPIP),    P(TCP),      P(EGP),   P(PUP),   P(UDP),     P(IDP),
        P(TP),     P(DCCP), P(IPV6),    P(ROUTING), P(FRAGMENT), P(RSVP),  P(GRE),   P(ESP),     P(AH),
        P(ICMPV6), P(NONE), P(DSTOPTS), P(MTP),     P(BEETPH),   P(ENCAP), P(PIM),   P(COMP),    P(L2TP),
        P(SCTP),   P(MH),   P(UDPLITE), P(MPLS),    P(ETHERNET), P(RAW),   P(MPTCP), P(HOPOPTS),
};
#undef P

// Room for the longest name and its NUL: "FRAGMENT" has 8 characters, so this is 9.
constexpr size_t name_room = [] {
        size_t m = 0;
        for (const ProtocolName &p : protocol_names)
                m = std::string_view(p.name).size() > m ? std::string_view(p.name).size() : m;
        return m + 1;
}();

// The array starts zeroed, so the bytes after each copied name terminate it. It has static
// storage, which lets the table below and callers keep pointers into it.
constexpr auto lower_names = [] {
        std::array<std::array<char, name_room>, std::size(protocol_names)> t{};
        for (size_t i = 0; i < std::size(protocol_names); i++) {
                size_t j = 0;
                for (const char *p = protocol_names[i].name; *p; p++, j++)
                        t[i][j] = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
        }
        return t;
}();

// One past the highest number, for use as an array length: MPTCP is 262, which makes 263 slots.
constexpr int protocol_max = [] {
        int m = 0;
        for (const ProtocolName &p : protocol_names)
                m = p.value > m ? p.value : m;
        return m + 1;
}();

constexpr auto protocol_name_table = [] {
        std::array<const char *, protocol_max> t{};
        // The first entry for a number wins. Without the null check HOPOPTS would overwrite the
        // slot that IP filled. Numbers that are not listed keep a null pointer, which
        // ip_protocol_to_name() returns as it is.
        for (size_t i = 0; i < std::size(protocol_names); i++)
                if (!t[protocol_names[i].value])
                        t[protocol_names[i].value] = lower_names[i].data();
        return t;
}();

constexpr PerfectHash<std::size(protocol_names), PerfectHashCase::Ascii> protocol_dictionary{
        perfect_hash_keys(protocol_names, &ProtocolName::name)};
// Stops the build if no hash was found, for instance after the list has been extended, so lookups
// need no check of their own.
static_assert(protocol_dictionary.found(), "no perfect hash for the IP protocol names");

} // namespace

const char *ip_protocol_to_name(int n) {
        if (n < 0 || n >= protocol_max)
                return nullptr;
        return protocol_name_table[n];
}

int ip_protocol_from_name(const char *name) {
        assert_se(name);

        ssize_t i = protocol_dictionary.find(name);
        if (i < 0)
                return -EINVAL;
        return protocol_names[i].value;
}

const char *ip_protocol_to_tcp_udp(int n) {
        return n == IPPROTO_TCP ? "tcp" : n == IPPROTO_UDP ? "udp" : nullptr;
}

int ip_protocol_from_tcp_udp(const char *s) {
        int n = ip_protocol_from_name(s);
        // Also catches a failed lookup, since a negative error equals neither number: "icmp" (1)
        // and an unknown name both end in -EINVAL.
        if (n != IPPROTO_TCP && n != IPPROTO_UDP)
                return -EINVAL;
        return n;
}

int parse_ip_protocol_full(const char *s, bool relaxed) {
        assert_se(s);

        if (!*s)
                return 0;

        // The dictionary folds case itself, so a lower-cased copy would find nothing more.
        if (int n = ip_protocol_from_name(s); n >= 0)
                return n;

        int n;
        if (int r = safe_atoi(s, &n); r < 0)
                return r;
        // Returned as it is, a negative number would look like an error code to the caller.
        if (n < 0)
                return -ERANGE;
        // 200 has no name here, so it gives -EPROTONOSUPPORT when strict and 200 when relaxed.
        if (!relaxed && !ip_protocol_to_name(n))
                return -EPROTONOSUPPORT;
        return n;
}
