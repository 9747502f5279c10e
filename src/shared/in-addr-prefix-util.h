// Sets of IP address prefixes, checked configuration paths and socket-bind rule items.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "in-addr-util.h"

typedef struct Set Set;

typedef struct InAddrPrefix {
        int family; // AF_INET or AF_INET6
        uint8_t prefixlen;
        InAddrUnion address;
} InAddrPrefix;

typedef enum PathCheckFlags : unsigned {
        PATH_CHECK_FATAL = 1 << 0,               // log at error level; the caller treats the setting as fatal
        PATH_CHECK_ABSOLUTE = 1 << 1,            // must be absolute
        PATH_CHECK_RELATIVE = 1 << 2,            // must be relative
        PATH_CHECK_KEEP_TRAILING_SLASH = 1 << 3, // simplification keeps a trailing slash
        PATH_CHECK_NON_API_VFS = 1 << 4,         // refuse paths below /dev, /sys and /proc
        PATH_CHECK_NON_API_VFS_DEV_OK = 1 << 5,  // the same, but below /dev is fine
} PathCheckFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(PathCheckFlags)

extern "C" {
#endif

// Family as a 4-byte int, the prefix length byte, then the 4 or 16 address bytes.
void in_addr_prefix_hash_func(const InAddrPrefix *a, SipHash *state);
// By family, then prefix length, then the address bytes.
int in_addr_prefix_compare_func(const InAddrPrefix *x, const InAddrPrefix *y) _pure_;

extern const HashOps in_addr_prefix_hash_ops;
// Frees the elements: the ops of every prefix set below.
extern const HashOps in_addr_prefix_hash_ops_free;

// Adds a copy of prefix, masked to its length, to *prefixes (created on first use). Returns 1 when
// added, 0 when an equal network was present, or -ENOMEM.
int in_addr_prefix_add(Set **prefixes, const InAddrPrefix *prefix);
// Adds every element of src to *dest. Returns 0 or the first error.
int in_addr_prefixes_merge(Set **dest, Set *src);
// Both 0.0.0.0/0 and ::/0 are in the set.
bool in_addr_prefixes_is_any(Set *prefixes);
// Drops every element that another element covers. The set must own its elements (they are freed).
// Returns 0.
int in_addr_prefixes_reduce(Set *prefixes);

// Value parser of a prefix set (data: Set **). ltype AF_UNSPEC, AF_INET or AF_INET6 limits the
// families taken. Bad words are logged and skipped; returns 0, or -ENOMEM.
int config_parse_in_addr_prefixes(const char *unit, const char *filename, unsigned line, const char *section,
                                  unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                  void *userdata);

// Checks path and simplifies it in place, logging what is wrong as a message about filename:line.
// Returns 0, or -EINVAL.
int path_simplify_and_warn(char *path, PathCheckFlags flags, const char *unit, const char *filename, unsigned line,
                           const char *lvalue);

// Value parser of an absolute path where "-" is kept as it is (data: char **); an empty value
// stores NULL. A bad path is ignored, or with a nonzero ltype returns -ENOEXEC. Returns 0, -ENOEXEC
// or -ENOMEM.
int config_parse_path_or_ignore(const char *unit, const char *filename, unsigned line, const char *section,
                                unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                                void *userdata);

// A socket-bind item "[ipv4|ipv6:][tcp|udp:]any|port|low-high". Parts not given stay AF_UNSPEC, 0,
// 0 ports (all) and 0. Returns 0, -EINVAL for a malformed item, -ERANGE for a port out of range,
// or -ENOMEM; the outputs are written only on success.
int parse_socket_bind_item(const char *str, int *address_family, int *ip_protocol, uint16_t *nr_ports,
                           uint16_t *port_min);
// The token parsers behind it; each writes only its own outputs. Return 0 or -EINVAL (the port
// parser also -ERANGE).
int parse_af_token(const char *token, int *family, int *ip_protocol, uint16_t *nr_ports, uint16_t *port_min);
int parse_ip_protocol_token(const char *token, int *family, int *ip_protocol, uint16_t *nr_ports, uint16_t *port_min);
int parse_ip_ports_token(const char *token, int *family, int *ip_protocol, uint16_t *nr_ports, uint16_t *port_min);

#ifdef __cplusplus
}
#endif
