// DNS domain names in their text form: label escaping, validation and normalisation, case-insensitive
// equality, order and hashing, suffixes, reverse-lookup names, the wire format, service discovery names
// and the ASCII form of internationalised names.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hash-funcs.h"
#include "in-addr-util.h"
#include "macro.h"

// Unescaped bytes of one label.
#define DNS_LABEL_MAX 63
// The escaped text of one label, with its NUL: every byte may take four characters.
#define DNS_LABEL_ESCAPED_MAX (DNS_LABEL_MAX * 4 + 1)
// Unescaped bytes of a name: the labels and one dot between neighbours.
#define DNS_HOSTNAME_MAX 253
// A name in the wire format, its root label included.
#define DNS_WIRE_FORMAT_HOSTNAME_MAX 255
#define DNS_N_LABELS_MAX 127

typedef enum DnsLabelFlags : unsigned {
        DNS_LABEL_STRICT_LDH = 1 << 0,     // only letters, digits and '-', which neither starts nor ends a label
        DNS_LABEL_REFUSE_ESCAPES = 1 << 1, // every backslash is an error
        DNS_LABEL_KEEP_FINAL_DOT = 1 << 2, // a trailing dot is left unconsumed
} DnsLabelFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(DnsLabelFlags)

extern "C" {
#endif

// Reads the label at *name into dest (at most size-1 bytes and a NUL; NULL only counts) and moves
// *name past it and its dot. Returns the label's length (0 at the end of the name), -EINVAL for
// invalid text (empty labels inside a name, over 63 bytes, bad escapes, control bytes, what flags
// refuse) or -ENOBUFS when dest is too small; *name stays on failure.
int dns_label_unescape(const char **name, char *dest, size_t size, DnsLabelFlags flags);
// Reads the label that ends at *label_terminal (the name's NUL or a dot), scanning backwards, and
// moves *label_terminal to the dot in front of it, or to NULL after the first label; a NULL
// *label_terminal gives the empty label. Returns the length or the errors of dns_label_unescape().
int dns_label_unescape_suffix(const char *name, const char **label_terminal, char *dest, size_t size);
// Writes the escaped text of a label of 1 to 63 bytes into dest. Returns its length, -EINVAL for
// another length, or -ENOBUFS when dest is too small.
int dns_label_escape(const char *p, size_t l, char *dest, size_t size);
// The same into a new buffer of DNS_LABEL_ESCAPED_MAX bytes; also -ENOMEM.
int dns_label_escape_new(const char *p, size_t l, char **ret);

// Joins a and b (either may be NULL) into canonical text ("." for the root). With ret NULL it only
// checks. Returns 0, -EINVAL for an invalid name or one of more than 253 bytes, -ENOBUFS, -ENOMEM.
int dns_name_concat(const char *a, const char *b, DnsLabelFlags flags, char **ret);

// Label by label, ASCII case ignored, a trailing dot ignored: 1 or 0, or the error of the first
// invalid label.
int dns_name_equal(const char *x, const char *y);
// dns_name_equal() of a without its first n labels and b; 0 when a has fewer.
int dns_name_equal_skip(const char *a, unsigned n, const char *b);
// Whether name ends in the labels of suffix (the root ends every name): 1, 0 or a negative errno.
int dns_name_endswith(const char *name, const char *suffix);
// Whether name begins with the labels of prefix: 1, 0 or a negative errno.
int dns_name_startswith(const char *name, const char *prefix);

// Orders from the rightmost label, each pair compared without ASCII case, so that a.example sorts
// after example. Names that do not unescape are ordered by strcmp().
int dns_name_compare_func(const char *a, const char *b);
// Names that dns_name_equal() calls equal feed the same bytes.
void dns_name_hash_func(const char *name, SipHash *state);
// a < b < c in the order above, or, when c does not sort after a, b < c or a < b.
bool dns_name_between(const char *a, const char *b, const char *c);

// Keys are DNS names; the second frees them.
extern const HashOps dns_name_hash_ops;
extern const HashOps dns_name_hash_ops_free;

// name with old_suffix replaced by new_suffix: 1 and the new name, 0 and NULL when name does not
// end in old_suffix, or a negative errno.
int dns_name_change_suffix(const char *name, const char *old_suffix, const char *new_suffix, char **ret);
// Points *ret into a at the longest run of labels at its end that b ends with too. Returns 0 or
// -EINVAL (an invalid name, more than 127 labels).
int dns_name_common_suffix(const char *a, const char *b, const char **ret);
// Points *ret at the last n labels of name and returns the number of labels in front of them;
// -EINVAL when name has fewer than n labels or is invalid.
int dns_name_suffix(const char *name, unsigned n, const char **ret);
// Points *ret past the first n labels: 1, or 0 with *ret at "" when name has fewer; -EINVAL.
int dns_name_skip(const char *a, unsigned n, const char **ret);
// The number of labels, or -EINVAL (more than 127 too).
int dns_name_count_labels(const char *name);
// 1 when the name ends in an unescaped dot ("." too), 0 when not, or -EINVAL.
int dns_name_dot_suffixed(const char *name);

bool dns_name_is_root(const char *name);
bool dns_name_is_single_label(const char *name);
// Names under 0.in-addr.arpa, the broadcast and unspecified reverse names, invalid and alt.
bool dns_name_dont_resolve(const char *name);
// An IP address or a valid name: 1 or 0 (NULL and "" are not), or a negative errno.
int dns_name_is_valid_or_address(const char *name);

// The in-addr.arpa or ip6.arpa name of the address. Returns 0, -EAFNOSUPPORT, -ENOMEM.
int dns_name_reverse(int family, const InAddrUnion *a, char **ret);
// 1 with the address of a complete reverse-lookup name; 0 with AF_UNSPEC and zeros for any other
// name; -EINVAL for a malformed one below either zone.
int dns_name_address(const char *name, int *ret_family, InAddrUnion *ret_address);

// Writes the uncompressed wire form (lower-cased when canonical). Returns the bytes written,
// -ENOBUFS, or -EINVAL for an invalid name or a form over 255 bytes.
int dns_name_to_wire_format(const char *domain, uint8_t *buffer, size_t size, bool canonical);
// Reads one uncompressed wire-format name at *data, moving *data and *length past it. Returns the
// length of the text ("" for the root), -EBADMSG for empty, cut or compressed input, -EMSGSIZE for a
// name over 255 bytes or a label past the end, -ENOMEM; *data and *length stay on failure.
int dns_name_from_wire_format(const uint8_t **data, size_t *length, char **ret);

// Service types: exactly two labels "_letter[letters digits -]*" (such as _ipp._tcp); for service
// discovery also ending in _tcp or _udp.
bool dns_srv_type_is_valid(const char *name);
bool dnssd_srv_type_is_valid(const char *name);
// 1 to 63 bytes of valid UTF-8 without control characters.
bool dns_service_name_is_valid(const char *name);
bool dns_subtype_name_is_valid(const char *name);
// name (optional, escaped as one label), type and domain joined. Returns 0, -EINVAL, -ENOMEM.
int dns_service_join(const char *name, const char *type, const char *domain, char **ret);
// Takes a joined service name apart; each out is optional and gets NULL for a part that is absent.
// Returns 0, or the error of normalising the domain.
int dns_service_split(const char *joined, char **ret_name, char **ret_type, char **ret_domain);

// The ASCII form of an internationalised name: 1 and the form, 0 and NULL when no conversion
// applies (also without libidn2), -ENOSPC for a name or label too long, -EINVAL, -ENOMEM.
int dns_name_apply_idna(const char *name, char **ret);

#ifdef __cplusplus
}
#endif
