// Sets of IP address prefixes, checked configuration paths and socket-bind rule items.
#include "in-addr-prefix-util.h"

#include <stdlib.h>
#include <string.h>

#include <bitset>

#include "af-list.h"
#include "alloc-util.h"
#include "extract-word.h"
#include "hostname-util.h"
#include "ip-protocol-list.h"
#include "log.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "utf8.h"

void in_addr_prefix_hash_func(const InAddrPrefix *a, SipHash *state) {
        assert_se(a);
        assert_se(state);
        siphash24_compress(&a->family, sizeof(a->family), state);
        siphash24_compress(&a->prefixlen, sizeof(a->prefixlen), state);
        in_addr_hash_func(&a->address, a->family, state);
}

int in_addr_prefix_compare_func(const InAddrPrefix *x, const InAddrPrefix *y) {
        assert_se(x);
        assert_se(y);
        if (x->family != y->family)
                return x->family < y->family ? -1 : 1;
        if (x->prefixlen != y->prefixlen)
                return x->prefixlen < y->prefixlen ? -1 : 1;
        return memcmp(&x->address, &y->address, FAMILY_ADDRESS_SIZE(x->family));
}

const HashOps in_addr_prefix_hash_ops = {typed_hash<in_addr_prefix_hash_func>,
                                         typed_compare<in_addr_prefix_compare_func>, nullptr, nullptr};
const HashOps in_addr_prefix_hash_ops_free = {typed_hash<in_addr_prefix_hash_func>,
                                              typed_compare<in_addr_prefix_compare_func>, typed_free<free>, nullptr};

int in_addr_prefix_add(Set **prefixes, const InAddrPrefix *prefix) {
        assert_se(prefixes);
        assert_se(prefix);
        assert_se(IN_SET(prefix->family, AF_INET, AF_INET6));

        Owned<InAddrPrefix, free> copy{static_cast<InAddrPrefix *>(calloc(1, sizeof(InAddrPrefix)))};
        if (!copy)
                return -ENOMEM;
        copy->family = prefix->family;
        copy->prefixlen = prefix->prefixlen;
        copy->address = prefix->address;
        assert_se(in_addr_mask(copy->family, &copy->address, copy->prefixlen) == 0);

        return set_ensure_consume(prefixes, &in_addr_prefix_hash_ops_free, TAKE_PTR(copy));
}

int in_addr_prefixes_merge(Set **dest, Set *src) {
        assert_se(dest);
        for (auto *p : set_items<InAddrPrefix *>(src))
                if (int r = in_addr_prefix_add(dest, p); r < 0)
                        return r;
        return 0;
}

bool in_addr_prefixes_is_any(Set *prefixes) {
        const InAddrPrefix any4 = {.family = AF_INET, .prefixlen = 0, .address = {}};
        const InAddrPrefix any6 = {.family = AF_INET6, .prefixlen = 0, .address = {}};
        return set_contains(prefixes, &any4) && set_contains(prefixes, &any6);
}

namespace {

// Which prefix lengths of one family occur in a set, /0 included.
struct LengthsSeen {
        std::bitset<129> lengths;
        unsigned max;
};

bool prefix_is_covered(Set *prefixes, const InAddrPrefix *p, const LengthsSeen &seen) {
        if (seen.lengths[0])
                return true;
        for (unsigned m = 1; m < p->prefixlen; m++) {
                if (!seen.lengths[m])
                        continue;
                InAddrPrefix wider = *p;
                wider.prefixlen = m;
                assert_se(in_addr_mask(wider.family, &wider.address, m) == 0);
                if (set_contains(prefixes, &wider))
                        return true;
        }
        return false;
}

} // namespace

int in_addr_prefixes_reduce(Set *prefixes) {
        LengthsSeen seen4 = {.lengths = {}, .max = 32}, seen6 = {.lengths = {}, .max = 128};

        for (auto *p : set_items<InAddrPrefix *>(prefixes)) {
                LengthsSeen *seen = p->family == AF_INET ? &seen4 : p->family == AF_INET6 ? &seen6 : nullptr;
                if (!seen)
                        assert_not_reached();
                assert_se(p->prefixlen <= seen->max);
                seen->lengths.set(p->prefixlen);
        }

        // Removing the entry just returned keeps the walk valid.
        for (auto *p : set_items<InAddrPrefix *>(prefixes)) {
                if (p->prefixlen == 0)
                        continue;
                if (!prefix_is_covered(prefixes, p, p->family == AF_INET ? seen4 : seen6))
                        continue;
                assert_se(set_remove(prefixes, p) == p);
                free(p);
        }
        return 0;
}

namespace {

int add_keyword_prefixes(Set **prefixes, int ltype, const char *v4, uint8_t len4, const char *v6, uint8_t len6) {
        const struct {
                int family;
                const char *address;
                uint8_t prefixlen;
        } wanted[] = {{AF_INET, v4, len4}, {AF_INET6, v6, len6}};

        for (const auto &w : wanted) {
                if (ltype != AF_UNSPEC && ltype != w.family)
                        continue;
                InAddrPrefix p = {.family = w.family, .prefixlen = w.prefixlen, .address = {}};
                assert_se(in_addr_from_string(w.family, w.address, &p.address) == 0);
                if (int r = in_addr_prefix_add(prefixes, &p); r < 0)
                        return r;
        }
        return 0;
}

} // namespace

int config_parse_in_addr_prefixes(const char *unit, const char *filename, unsigned line, const char *section,
                                  unsigned /*section_line*/, const char *lvalue, int ltype, const char *rvalue,
                                  void *data, void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);
        assert_se(IN_SET(ltype, AF_UNSPEC, AF_INET, AF_INET6));

        Set **prefixes = static_cast<Set **>(data);
        if (isempty(rvalue)) {
                *prefixes = set_free(*prefixes);
                return 0;
        }

        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags{});
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;

                const char *w = word.get();
                if (streq(w, "any"))
                        r = add_keyword_prefixes(prefixes, ltype, "0.0.0.0", 0, "::", 0);
                else if (is_localhost(w))
                        r = add_keyword_prefixes(prefixes, ltype, "127.0.0.0", 8, "::1", 128);
                else if (streq(w, "link-local"))
                        r = add_keyword_prefixes(prefixes, ltype, "169.254.0.0", 16, "fe80::", 64);
                else if (streq(w, "multicast"))
                        r = add_keyword_prefixes(prefixes, ltype, "224.0.0.0", 4, "ff00::", 8);
                else {
                        InAddrPrefix a = {.family = ltype, .prefixlen = 0, .address = {}};
                        if (ltype == AF_UNSPEC)
                                r = in_addr_prefix_from_string_auto_full(w, PREFIXLEN_USE_FULL, &a.family, &a.address,
                                                                         &a.prefixlen);
                        else
                                r = in_addr_prefix_from_string(w, ltype, &a.address, &a.prefixlen);
                        if (r == -ENOMEM)
                                return log_oom();
                        if (r < 0) {
                                log_syntax(unit, LOG_WARNING, filename, line, r,
                                           "Invalid address prefix is specified in [%s] %s=, ignoring assignment: %s",
                                           section ?: "", lvalue, w);
                                continue;
                        }
                        r = in_addr_prefix_add(prefixes, &a);
                }
                if (r < 0)
                        return log_oom();
        }
}

int path_simplify_and_warn(char *path, PathCheckFlags flags, const char *unit, const char *filename, unsigned line,
                           const char *lvalue) {
        assert_se(path);
        assert_se(lvalue);
        assert_se(!((flags & PATH_CHECK_ABSOLUTE) && (flags & PATH_CHECK_RELATIVE)));
        assert_se(!((flags & PATH_CHECK_NON_API_VFS) && (flags & PATH_CHECK_NON_API_VFS_DEV_OK)));

        const bool fatal = flags & PATH_CHECK_FATAL;
        const int level = fatal ? LOG_ERR : LOG_WARNING;
        const char *suffix = fatal ? "" : ", ignoring";

        if (!utf8_is_valid(path))
                return log_syntax_invalid_utf8(unit, LOG_ERR, filename, line, path);

        if ((flags & (PATH_CHECK_ABSOLUTE | PATH_CHECK_RELATIVE)) != 0) {
                bool absolute = path_is_absolute(path);
                if ((flags & PATH_CHECK_RELATIVE) && absolute)
                        return log_syntax(unit, level, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                          "%s= path is absolute%s: %s", lvalue, suffix, path);
                if ((flags & PATH_CHECK_ABSOLUTE) && !absolute)
                        return log_syntax(unit, level, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                          "%s= path is not absolute%s: %s", lvalue, suffix, path);
        }

        path_simplify_full(path,
                           (flags & PATH_CHECK_KEEP_TRAILING_SLASH) ? PATH_SIMPLIFY_KEEP_SLASH : PathSimplifyFlags(0));

        if (!path_is_valid(path))
                return log_syntax(unit, level, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                  "%s= path has invalid length (%zu bytes)%s.", lvalue, strlen(path), suffix);

        if (!path_is_normalized(path))
                return log_syntax(unit, level, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                  "%s= path is not normalized%s: %s", lvalue, suffix, path);

        if ((flags & (PATH_CHECK_NON_API_VFS | PATH_CHECK_NON_API_VFS_DEV_OK)) && path_below_api_vfs(path)) {
                if ((flags & PATH_CHECK_NON_API_VFS_DEV_OK) && path_startswith(path, "/dev"))
                        return 0;
                return log_syntax(unit, level, filename, line, SYNTHETIC_ERRNO(EINVAL),
                                  "%s= path is below API VFS%s: %s", lvalue, fatal ? ", refusing" : ", ignoring", path);
        }

        return 0;
}

int config_parse_path_or_ignore(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                unsigned /*section_line*/, const char *lvalue, int ltype, const char *rvalue,
                                void *data, void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        char **s = static_cast<char **>(data);
        if (isempty(rvalue)) {
                free(*s);
                *s = nullptr;
                return 0;
        }

        OwnedStr n{strdup(rvalue)};
        if (!n)
                return log_oom();

        if (!streq(n.get(), "-")) {
                PathCheckFlags flags = PATH_CHECK_ABSOLUTE | (ltype ? PATH_CHECK_FATAL : PathCheckFlags(0));
                if (path_simplify_and_warn(n.get(), flags, unit, filename, line, lvalue) < 0)
                        return ltype ? -ENOEXEC : 0;
        }

        free(*s);
        *s = TAKE_PTR(n);
        return 0;
}

int parse_af_token(const char *token, int *family, int * /*ip_protocol*/, uint16_t * /*nr_ports*/,
                   uint16_t * /*port_min*/) {
        assert_se(token);
        assert_se(family);

        int af = af_from_ipv4_ipv6(token);
        if (af == AF_UNSPEC)
                return -EINVAL;
        *family = af;
        return 0;
}

int parse_ip_protocol_token(const char *token, int * /*family*/, int *ip_protocol, uint16_t * /*nr_ports*/,
                            uint16_t * /*port_min*/) {
        assert_se(token);
        assert_se(ip_protocol);

        int proto = ip_protocol_from_tcp_udp(token);
        if (proto < 0)
                return -EINVAL;
        *ip_protocol = proto;
        return 0;
}

int parse_ip_ports_token(const char *token, int * /*family*/, int * /*ip_protocol*/, uint16_t *nr_ports,
                         uint16_t *port_min) {
        assert_se(token);
        assert_se(nr_ports);
        assert_se(port_min);

        if (streq(token, "any")) {
                *nr_ports = 0;
                *port_min = 0;
                return 0;
        }

        uint16_t low, high;
        if (int r = parse_ip_port_range(token, &low, &high, /* allow_zero= */ true); r < 0)
                return r;
        // The whole range 0-65535 wraps to 0 ports, which means all of them.
        *nr_ports = static_cast<uint16_t>(high - low + 1);
        *port_min = low;
        return 0;
}

int parse_socket_bind_item(const char *str, int *address_family, int *ip_protocol, uint16_t *nr_ports,
                           uint16_t *port_min) {
        using TokenParser = int (*)(const char *, int *, int *, uint16_t *, uint16_t *);
        static const TokenParser parsers[] = {parse_af_token, parse_ip_protocol_token, parse_ip_ports_token};

        assert_se(str);
        assert_se(address_family);
        assert_se(ip_protocol);
        assert_se(nr_ports);
        assert_se(port_min);

        if (isempty(str))
                return -EINVAL;

        int af = AF_UNSPEC, proto = 0;
        uint16_t n = 0, min = 0;
        size_t cursor = 0;
        int r = 0;
        const char *p = str;

        while (cursor < ELEMENTSOF(parsers)) {
                OwnedStr token;
                int k = extract_first_word(&p, token.put(), ":", EXTRACT_EMPTY_FIELDS);
                if (k < 0)
                        return k;
                if (k == 0)
                        break;
                if (isempty(token.get()))
                        return -EINVAL;

                // A token that one parser refuses is offered to the next one.
                while (cursor < ELEMENTSOF(parsers)) {
                        r = parsers[cursor++](token.get(), &af, &proto, &n, &min);
                        if (r == -ENOMEM)
                                return r;
                        if (r >= 0)
                                break;
                }
        }
        if (r < 0)
                return r;
        if (!isempty(p))
                return -EINVAL;

        *address_family = af;
        *ip_protocol = proto;
        *nr_ports = n;
        *port_min = min;
        return 0;
}
