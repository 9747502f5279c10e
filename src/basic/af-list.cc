// Names of socket address families: number-to-name table and the name dictionary.
#include "af-list.h"

#include <array>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "log.h"
#include "perfect-hash.h"

namespace {

struct FamilyName {
        const char *name;
        int value;
};

// The numbers come from the C library's headers. Aliases follow the names they alias, so that the
// first name of a number is the one af_to_name() gives.
// clang-format off
#define A(f) FamilyName{#f, (f)}
// clang-format on
constexpr FamilyName family_names[] = {
        A(AF_UNIX),       A(AF_INET),    A(AF_AX25),      A(AF_IPX),     A(AF_APPLETALK), A(AF_NETROM),  A(AF_BRIDGE),
        A(AF_ATMPVC),     A(AF_X25),     A(AF_INET6),     A(AF_ROSE),    A(AF_DECnet),    A(AF_NETBEUI), A(AF_SECURITY),
        A(AF_KEY),        A(AF_NETLINK), A(AF_PACKET),    A(AF_ASH),     A(AF_ECONET),    A(AF_ATMSVC),  A(AF_RDS),
        A(AF_SNA),        A(AF_IRDA),    A(AF_PPPOX),     A(AF_WANPIPE), A(AF_LLC),       A(AF_IB),      A(AF_MPLS),
        A(AF_CAN),        A(AF_TIPC),    A(AF_BLUETOOTH), A(AF_IUCV),    A(AF_RXRPC),     A(AF_ISDN),    A(AF_PHONET),
        A(AF_IEEE802154), A(AF_CAIF),    A(AF_ALG),       A(AF_NFC),     A(AF_VSOCK),     A(AF_KCM),     A(AF_QIPCRTR),
        A(AF_SMC),        A(AF_XDP),     A(AF_MCTP),      A(AF_LOCAL),   A(AF_FILE),      A(AF_ROUTE),
};
#undef A

constexpr int family_max = [] {
        int m = 0;
        for (const FamilyName &f : family_names)
                m = f.value > m ? f.value : m;
        return m + 1;
}();

constexpr auto family_name_table = [] {
        std::array<const char *, family_max> t{};
        for (const FamilyName &f : family_names)
                if (!t[f.value])
                        t[f.value] = f.name;
        return t;
}();

// Every number below the bound has a name: a gap would mean a family left out of the list.
static_assert([] {
        for (int i = 1; i < family_max; i++)
                if (!family_name_table[i])
                        return false;
        return true;
}());

constexpr PerfectHash<std::size(family_names), PerfectHashCase::Ascii> family_dictionary{
        perfect_hash_keys(family_names, &FamilyName::name)};
static_assert(family_dictionary.found(), "no perfect hash for the address family names");

} // namespace

const char *af_to_name(int id) {
        if (id <= 0 || id >= family_max)
                return nullptr;
        return family_name_table[id];
}

int af_from_name(const char *name) {
        assert_se(name);

        ssize_t i = family_dictionary.find(name);
        if (i < 0)
                return -EINVAL;
        return family_names[i].value;
}

int af_max(void) {
        return family_max;
}

const char *af_to_ipv4_ipv6(int family) {
        return family == AF_INET ? "ipv4" : family == AF_INET6 ? "ipv6" : nullptr;
}

int af_from_ipv4_ipv6(const char *s) {
        if (!s)
                return AF_UNSPEC;
        if (strcmp(s, "ipv4") == 0)
                return AF_INET;
        if (strcmp(s, "ipv6") == 0)
                return AF_INET6;
        return AF_UNSPEC;
}
