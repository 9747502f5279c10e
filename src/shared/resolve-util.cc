// The DNS feature settings of the name-resolution programs and which DNS server addresses are acceptable.
#include "resolve-util.h"

#include <endian.h>

#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "string-table.h"

namespace {

constexpr const char *resolve_support_table[_RESOLVE_SUPPORT_MAX] = {
        "no",
        "resolve",
        "yes",
};

constexpr const char *dnssec_mode_table[_DNSSEC_MODE_MAX] = {
        "no",
        "allow-downgrade",
        "yes",
};

constexpr const char *dns_over_tls_mode_table[_DNS_OVER_TLS_MODE_MAX] = {
        "no",
        "opportunistic",
        "yes",
};

constexpr const char *dns_cache_mode_table[_DNS_CACHE_MODE_MAX] = {
        "no",
        "yes",
        "no-negative",
};

// A boolean picks yes or no, anything else must be one of the table's names.
template <class T, size_t N>
T from_string_with_boolean(const char *const (&table)[N], const char *s, T yes, T no) {
        if (!s)
                return static_cast<T>(-EINVAL);
        int b = parse_boolean(s);
        if (b > 0)
                return yes;
        if (b == 0)
                return no;
        return static_cast<T>(string_table_lookup(table, N, s));
}

// Stores what parse() makes of rvalue, or warns and leaves the setting alone.
template <class T>
int config_parse_enum(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                      void *data, T (*parse)(const char *)) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        T v = parse(rvalue);
        if (static_cast<int>(v) < 0)
                return log_syntax_parse_error(unit, filename, line, static_cast<int>(v), lvalue, rvalue);
        *static_cast<T *>(data) = v;
        return 1;
}

} // namespace

// Each setting's name pair and value parser.
#define DEFINE_RESOLVE_SETTING(name, type, yes, no)                                                                    \
        const char *name##_to_string(type p) {                                                                         \
                return string_table_name(name##_table, p);                                                             \
        }                                                                                                              \
        type name##_from_string(const char *s) {                                                                       \
                return from_string_with_boolean(name##_table, s, yes, no);                                             \
        }                                                                                                              \
        int config_parse_##name(const char *unit, const char *filename, unsigned line, const char * /*section*/,       \
                                unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue,      \
                                void *data, void * /*userdata*/) {                                                     \
                return config_parse_enum(unit, filename, line, lvalue, rvalue, data, name##_from_string);              \
        }

DEFINE_RESOLVE_SETTING(resolve_support, ResolveSupport, RESOLVE_SUPPORT_YES, RESOLVE_SUPPORT_NO)
DEFINE_RESOLVE_SETTING(dnssec_mode, DnssecMode, DNSSEC_YES, DNSSEC_NO)
DEFINE_RESOLVE_SETTING(dns_over_tls_mode, DnsOverTlsMode, DNS_OVER_TLS_YES, DNS_OVER_TLS_NO)
// True is plain caching: dropping negative answers is the setting one asks for by name.
DEFINE_RESOLVE_SETTING(dns_cache_mode, DnsCacheMode, DNS_CACHE_MODE_YES, DNS_CACHE_MODE_NO)

bool dns_server_address_valid(int family, const InAddrUnion *sa) {
        assert_se(sa);

        // Other families make the test fail too.
        if (in_addr_is_null(family, sa) != 0)
                return false;
        if (family == AF_INET6)
                return true;
        // Our own stub listeners: a server there would ask itself.
        return !IN_SET(be32toh(sa->in.s_addr), 0x7f000035U, 0x7f000036U);
}
