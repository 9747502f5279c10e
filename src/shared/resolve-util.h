// The DNS feature settings of the name-resolution programs (name tables, text and configuration parsers
// that also take booleans) and which DNS server addresses are acceptable.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "in-addr-util.h"

typedef enum ResolveSupport {
        RESOLVE_SUPPORT_NO,
        RESOLVE_SUPPORT_RESOLVE,
        RESOLVE_SUPPORT_YES,
        _RESOLVE_SUPPORT_MAX,
        _RESOLVE_SUPPORT_INVALID = -EINVAL,
} ResolveSupport;

typedef enum DnssecMode {
        DNSSEC_NO,
        DNSSEC_ALLOW_DOWNGRADE,
        DNSSEC_YES,
        _DNSSEC_MODE_MAX,
        _DNSSEC_MODE_INVALID = -EINVAL,
} DnssecMode;

typedef enum DnsOverTlsMode {
        DNS_OVER_TLS_NO,
        DNS_OVER_TLS_OPPORTUNISTIC,
        DNS_OVER_TLS_YES,
        _DNS_OVER_TLS_MODE_MAX,
        _DNS_OVER_TLS_MODE_INVALID = -EINVAL,
} DnsOverTlsMode;

typedef enum DnsCacheMode {
        DNS_CACHE_MODE_NO,
        DNS_CACHE_MODE_YES,
        DNS_CACHE_MODE_NO_NEGATIVE,
        _DNS_CACHE_MODE_MAX,
        _DNS_CACHE_MODE_INVALID = -EINVAL,
} DnsCacheMode;

#ifdef __cplusplus
extern "C" {
#endif

// The name of a value; NULL outside the table. _from_string takes a boolean (true: the strongest
// setting, "yes"; false: "no") or a name, compared case-sensitively; -EINVAL for anything else and NULL.
const char *resolve_support_to_string(ResolveSupport p) _const_;
ResolveSupport resolve_support_from_string(const char *s) _pure_;
const char *dnssec_mode_to_string(DnssecMode p) _const_;
DnssecMode dnssec_mode_from_string(const char *s) _pure_;
const char *dns_over_tls_mode_to_string(DnsOverTlsMode p) _const_;
DnsOverTlsMode dns_over_tls_mode_from_string(const char *s) _pure_;
const char *dns_cache_mode_to_string(DnsCacheMode p) _const_;
DnsCacheMode dns_cache_mode_from_string(const char *s) _pure_;

// Value parsers (ConfigParserCallback) storing into the enumeration data points at. Returns 1 when
// stored; a value that does not parse is warned about, leaves the setting unchanged and gives 0.
int config_parse_resolve_support(const char *unit, const char *filename, unsigned line, const char *section,
                                 unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                 void *userdata);
int config_parse_dnssec_mode(const char *unit, const char *filename, unsigned line, const char *section,
                             unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                             void *userdata);
int config_parse_dns_over_tls_mode(const char *unit, const char *filename, unsigned line, const char *section,
                                   unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                   void *userdata);
int config_parse_dns_cache_mode(const char *unit, const char *filename, unsigned line, const char *section,
                                unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                void *userdata);

// Whether a DNS server may be configured at the address: not the any-address, not our own stub
// resolver's 127.0.0.53 and 127.0.0.54; false for families other than AF_INET and AF_INET6.
bool dns_server_address_valid(int family, const InAddrUnion *sa);

#ifdef __cplusplus
}
#endif
