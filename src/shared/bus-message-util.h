// Readers and writers of fields that recur in the system's bus messages: ids, interface indexes,
// address families, IP addresses, DNS server lists, string sets and key/value lists, and texts and
// descriptors to dump. Readers consume exactly the fields named; value checks fill the error.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "in-addr-util.h"
#include "set.h"
#include "socket-address.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-id128.h"

#ifdef __cplusplus
extern "C" {
#endif

// "ay" of 0 or 16 bytes (-EINVAL otherwise); 1 for a non-null id, 0 for the null id. ret may be NULL.
int bus_message_read_id128(vx_bus_message *m, vx_id128_t *ret);
// "i" above 0, else InvalidArgs and -EINVAL.
int bus_message_read_ifindex(vx_bus_message *message, vx_bus_error *error, int *ret);
// "i" that is AF_INET or AF_INET6, else InvalidArgs and -EINVAL.
int bus_message_read_family(vx_bus_message *message, vx_bus_error *error, int *ret);
// "i" then "ay" of the family's size. Either out may be NULL.
int bus_message_read_in_addr_auto(vx_bus_message *message, vx_bus_error *error, int *ret_family, InAddrUnion *ret_addr);
// The elements of an "a(iay)" (or, extended, "a(iayqs)") array that the caller has not entered; the
// array is left entered at its end. The default ports 53 and 853 are stored as 0.
int bus_message_read_dns_servers(vx_bus_message *message, vx_bus_error *error, bool extended, InAddrFull ***ret_dns,
                                 size_t *ret_n_dns);

// An "as" argument of a call, refused without reading further once it has more than max strings, or more than
// max_bytes bytes of them in all (SIZE_MAX: no such bound): LimitsExceeded "Too many WHAT (more than MAX),
// refusing." or "Too long WHAT (more than MAX_BYTES bytes in all), refusing." and -ENOBUFS. 0 and the strings.
int bus_message_read_strv_bounded(vx_bus_message *m, const char *what, size_t max, size_t max_bytes,
                                  vx_bus_error *error, char ***ret);

// "as" with the strings of the set (NULL: empty).
int bus_message_append_string_set(vx_bus_message *m, Set *set);
// "a{ss}" of the alternating keys and values of l, up to the first NULL key or value.
int bus_message_append_strv_key_value(vx_bus_message *m, char **l);

// Writes an "s" or the contents of an "h" to standard output; failures are logged.
int bus_message_dump_string(vx_bus_message *message);
int bus_message_dump_fd(vx_bus_message *message);

#ifdef __cplusplus
}
#endif
