// Reading and writing kernel parameters under /proc/sys, with an optional record of what was written.
#include "sysctl-util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "alloc-util.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "socket-util.h"
#include "string-util.h"

namespace {

// "/proc/sys/" + property, simplified; NULL with -EINVAL when it leaves /proc/sys, -ENOMEM.
int sysctl_path(const char *property, char **ret) {
        OwnedStr p{path_join("/proc/sys", property)};
        if (!p)
                return -ENOMEM;
        path_simplify(p.get());
        if (!path_is_normalized(p.get()))
                return -EINVAL;
        *ret = TAKE_PTR(p);
        return 0;
}

// Replaces the recorded value of path; the old entry is released only once the new one is in.
int shadow_record(Hashmap **shadow, const char *path, const char *value) {
        OwnedStr k{strdup(path)}, v{strdup(value)};
        if (!k || !v)
                return -ENOMEM;
        if (int r = hashmap_ensure_allocated(shadow, &path_hash_ops_free_free); r < 0)
                return r;

        void *old_key = nullptr;
        void *old_value = hashmap_get2(*shadow, path, &old_key);
        if (int r = hashmap_replace(*shadow, k.get(), v.get()); r < 0)
                return r;
        (void) TAKE_PTR(k);
        (void) TAKE_PTR(v);
        free(old_key);
        free(old_value);
        return 0;
}

const char *ip_family_dir(int af) {
        return af == AF_INET ? "ipv4" : "ipv6";
}

// "net/ipvX/<kind>/<ifname>/<property>", or "net/ipvX/<property>" without an interface.
int ip_property_path(int af, const char *kind, const char *ifname, const char *property, char **ret) {
        if (!IN_SET(af, AF_INET, AF_INET6))
                return -EAFNOSUPPORT;

        char *p;
        if (ifname) {
                if (!ifname_valid_full(ifname, IFNAME_VALID_RESERVED))
                        return -EINVAL;
                p = strjoin("net/", ip_family_dir(af), "/", kind, "/", ifname, "/", property);
        } else
                p = strjoin("net/", ip_family_dir(af), "/", property);
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

} // namespace

char *sysctl_normalize(char *s) {
        assert_se(s);

        // Only a dotted name swaps its separators; a path keeps its dots, as in interface names.
        char *n = strpbrk(s, "/.");
        if (n && *n == '.')
                for (char *p = n; *p; p++) {
                        if (*p == '.')
                                *p = '/';
                        else if (*p == '/')
                                *p = '.';
                }

        path_simplify(s);
        if (s[0] == '/' && s[1] != 0)
                memmove(s, s + 1, strlen(s));
        return s;
}

int sysctl_write_full(const char *property, const char *value, Hashmap **shadow) {
        assert_se(property);
        assert_se(value);

        OwnedStr p;
        if (int r = sysctl_path(property, p.put()); r < 0)
                return r;

        log_debug("Setting '%s' to '%s'", p.get(), value);

        int r = write_string_file(p.get(), value,
                                  WRITE_STRING_FILE_VERIFY_ON_FAILURE | WRITE_STRING_FILE_UNBUFFERED |
                                          WRITE_STRING_FILE_SKIP_UNCHANGED);
        if (r < 0)
                return r;

        // Recorded only once written, so the record never claims a value the kernel refused.
        if (shadow)
                if (int q = shadow_record(shadow, p.get(), value); q < 0)
                        return q;
        return r;
}

int sysctl_writef(const char *property, const char *format, ...) {
        assert_se(property);
        assert_se(format);

        OwnedStr v;
        va_list ap;
        va_start(ap, format);
        int r = vasprintf(v.put(), format, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;

        return sysctl_write_full(property, v.get(), nullptr);
}

int sysctl_write_ip_property(int af, const char *ifname, const char *property, const char *value, Hashmap **shadow) {
        assert_se(property);
        assert_se(value);

        OwnedStr p;
        if (int r = ip_property_path(af, "conf", ifname, property, p.put()); r < 0)
                return r;
        return sysctl_write_full(p.get(), value, shadow);
}

int sysctl_write_ip_neighbor_property(int af, const char *ifname, const char *property, const char *value,
                                      Hashmap **shadow) {
        assert_se(ifname);
        assert_se(property);
        assert_se(value);

        OwnedStr p;
        if (int r = ip_property_path(af, "neigh", ifname, property, p.put()); r < 0)
                return r;
        return sysctl_write_full(p.get(), value, shadow);
}

int sysctl_read(const char *property, char **ret) {
        assert_se(property);

        OwnedStr p;
        if (int r = sysctl_path(property, p.put()); r < 0)
                return r;

        OwnedStr value;
        int r = read_virtual_file(p.get(), SIZE_MAX, ret ? value.put() : nullptr, nullptr);
        if (r < 0)
                return r;

        if (ret) {
                delete_trailing_chars(value.get(), "\n\r");
                *ret = TAKE_PTR(value);
        }
        return r;
}

int sysctl_read_ip_property(int af, const char *ifname, const char *property, char **ret) {
        assert_se(property);

        OwnedStr p;
        if (int r = ip_property_path(af, "conf", ifname, property, p.put()); r < 0)
                return r;
        return sysctl_read(p.get(), ret);
}

int sysctl_read_ip_property_int(int af, const char *ifname, const char *property, int *ret) {
        assert_se(ret);

        OwnedStr s;
        if (int r = sysctl_read_ip_property(af, ifname, property, s.put()); r < 0)
                return r;
        return safe_atoi(s.get(), ret);
}

int sysctl_read_ip_property_uint32(int af, const char *ifname, const char *property, uint32_t *ret) {
        assert_se(ret);

        OwnedStr s;
        if (int r = sysctl_read_ip_property(af, ifname, property, s.put()); r < 0)
                return r;

        static_assert(sizeof(unsigned) == sizeof(uint32_t));
        unsigned u;
        if (int r = safe_atou_full(s.get(), 0, &u); r < 0)
                return r;
        *ret = u;
        return 0;
}

bool socket_ipv6_is_enabled(void) {
        if (!socket_ipv6_is_supported())
                return false;

        OwnedStr v;
        if (int r = sysctl_read_ip_property(AF_INET6, "all", "disable_ipv6", v.put()); r < 0) {
                log_debug_errno(r, "Unexpected error reading 'net.ipv6.conf.all.disable_ipv6' sysctl: %m");
                return true;
        }

        int r = parse_boolean(v.get());
        if (r < 0) {
                log_debug_errno(r, "Failed to pare 'net.ipv6.conf.all.disable_ipv6' sysctl: %m");
                return true;
        }
        return !r;
}
