// Names of IP protocols ("tcp") and the parser of protocol settings.
#pragma once

#include <stdbool.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The lower-case name of protocol number n ("tcp" for 6), or NULL for numbers without a name.
const char *ip_protocol_to_name(int n) _const_;
// The number of a protocol name in any ASCII case ("HOPOPTS" too, for 0), or -EINVAL.
int ip_protocol_from_name(const char *name);

// "tcp" for 6, "udp" for 17, else NULL.
const char *ip_protocol_to_tcp_udp(int n) _const_;
// 6 or 17 for a name of TCP or UDP in any case, else -EINVAL.
int ip_protocol_from_tcp_udp(const char *s);

// A protocol name or a decimal number; the empty text is 0. Returns the number, -ERANGE for a
// negative one, the errors of safe_atoi(), or -EPROTONOSUPPORT for a number without a name unless
// relaxed.
int parse_ip_protocol_full(const char *s, bool relaxed);

#ifdef __cplusplus
}
#endif
