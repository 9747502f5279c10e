// Interface naming schemes: the scheme table and the choice of this process's scheme, the name policy
// tables, and the attribute readers that honour the device database's allow properties.
#include "naming-scheme.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "device-private.h"
#include "log.h"
#include "proc-cmdline.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Oldest first: "latest" is the last row.
constexpr NamingScheme naming_schemes[] = {
        {"v238", 0x0},           {"v239", 0x3},
        {"v240", 0x1f},          {"v241", 0x3f},
        {"v243", 0xff},          {"v245", 0x1ff},
        {"v247", 0x3ff},         {"v249", 0x1fff},
        {"v250", 0x3fff},        {"v251", 0x7fff},
        {"v252", 0xffff},        {"v253", 0x1ffff},
        {"v254", 0x3ffff},       {"v255", 0x3bfff},
        {"v257", 0xfbfff},       {"dovan-8.0", 0x3},
        {"dovan-8.1", 0x3},      {"dovan-8.2", 0x3},
        {"dovan-8.3", 0x3},      {"dovan-8.4", 0x203},
        {"dovan-8.5", 0x203},    {"dovan-8.6", 0x203},
        {"dovan-8.7", 0xe03},    {"dovan-8.8", 0xe03},
        {"dovan-8.9", 0xe03},    {"dovan-8.10", 0xe03},
        {"dovan-9.0", 0x7fff},   {"dovan-9.1", 0x7fff},
        {"dovan-9.2", 0x7fff},   {"dovan-9.3", 0x27fff},
        {"dovan-9.4", 0x27fff},  {"dovan-9.5", 0x23fff},
        {"dovan-9.6", 0x23fff},  {"dovan-9.7", 0x23fff},
        {"dovan-9.8", 0x63fff},  {"dovan-9.9", 0x63fff},
        {"dovan-9.10", 0x63fff}, {"dovan-10.0-beta", 0x3bfff},
        {"dovan-10.0", 0xfbfff}, {"dovan-10.1", 0xfbfff},
        {"dovan-10.2", 0xfbfff}, {"dovan-10.3", 0xfbfff},
        {"dovan-10.4", 0xfbfff},
};
// A new row has to come with a new count here. Its position matters too, because
// naming_scheme_from_name() resolves "latest" by position, not by comparing version numbers.
static_assert(ELEMENTSOF(naming_schemes) == 43);

// Has to name a row of naming_schemes, since naming_scheme() asserts that the lookup succeeds. It
// is not the last row, so the default and "latest" are different choices.
constexpr const char DEFAULT_NAMING_SCHEME[] = "dovan-10.0";

// Indexed by NamePolicy, so the strings must stand in the order of the enum. The assertion below
// checks only the length and would not notice two swapped entries.
constexpr const char *const name_policy_table[] = {
        "kernel", "keep", "database", "onboard", "slot", "path", "mac",
};
static_assert(ELEMENTSOF(name_policy_table) == _NAMEPOLICY_MAX);

// Shares the index of name_policy_table. The two leading null entries keep "database" at index 2
// while giving "kernel" and "keep" no spelling here.
constexpr const char *const alternative_names_policy_table[] = {
        nullptr, nullptr, "database", "onboard", "slot", "path", "mac",
};
static_assert(ELEMENTSOF(alternative_names_policy_table) == _NAMEPOLICY_MAX);

// Null until naming_scheme() has decided. It points into the static table, so it is never freed
// and stays valid for the life of the process.
const NamingScheme *chosen_scheme = nullptr;

// The name asked for: $NET_NAMING_SCHEME, unless it begins with ":", which lets the command line decide.
const char *requested_scheme_name(const char *cmdline, const char *env) {
        if (!env)
                return cmdline;
        // With "v255" on the command line, an environment value of "v250" gives "v250", while
        // ":v250" gives "v255". Without a command-line value, ":v250" gives "v250", the colon
        // being skipped.
        if (env[0] != ':')
                return env;
        return cmdline ? cmdline : env + 1;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(name_policy, NamePolicy, name_policy_table)
DEFINE_STRING_TABLE_LOOKUP(alternative_names_policy, NamePolicy, alternative_names_policy_table)

const NamingScheme *naming_scheme_from_name(const char *name) {
        assert_se(name);

        // Handled before the scan because no row bears this name; at present it yields
        // "dovan-10.4".
        if (streq(name, "latest"))
                return &naming_schemes[ELEMENTSOF(naming_schemes) - 1];
        for (const NamingScheme &s : naming_schemes)
                if (streq(s.name, name))
                        return &s;
        return nullptr;
}

const NamingScheme *naming_scheme(void) {
        if (chosen_scheme)
                return chosen_scheme;

        OwnedStr cmdline;
        // A failed read is only logged, as the environment or the default can still settle the
        // scheme.
        int r = proc_cmdline_get_key("net.naming_scheme", ProcCmdlineFlags(0), cmdline.put());
        if (r < 0)
                log_debug_errno(r, "Failed to read the kernel command line, ignoring: %m");

        // The name may point into cmdline, which is freed on return. That is why the table row is
        // cached and not the name.
        if (const char *name = requested_scheme_name(cmdline.get(), getenv("NET_NAMING_SCHEME"))) {
                if (const NamingScheme *s = naming_scheme_from_name(name)) {
                        log_info("Using interface naming scheme '%s'.", s->name);
                        chosen_scheme = s;
                        return s;
                }
                // An unknown name leads straight to the default; the other source is not tried. As
                // the default is then cached, the warning is not repeated on later calls.
                log_warning("Unknown interface naming scheme '%s' requested, ignoring.", name);
        }

        chosen_scheme = naming_scheme_from_name(DEFAULT_NAMING_SCHEME);
        assert_se(chosen_scheme);
        log_info("Using default interface naming scheme '%s'.", chosen_scheme->name);
        return chosen_scheme;
}

int naming_sysattr_allowed(vx_device *device, const char *sysattr) {
        assert_se(device);
        assert_se(sysattr);

        // For example, "phys_port_name" becomes ID_NET_NAME_ALLOW_PHYS_PORT_NAME once upper-cased.
        OwnedStr key{strjoin("ID_NET_NAME_ALLOW_", sysattr)};
        if (!key)
                return -ENOMEM;
        ascii_strupper(key.get());

        int r = device_get_property_bool(device, key.get());
        // Only a missing property passes the question on to the general one. A specific 1
        // therefore wins over a general 0, and a malformed specific value is reported instead of
        // being skipped.
        if (r != -ENOENT)
                return r;
        r = device_get_property_bool(device, "ID_NET_NAME_ALLOW");
        return r == -ENOENT ? 1 : r;
}

namespace {

// 0 when names may use the attribute, else what the readers return in its place.
int sysattr_refusal(vx_device *device, const char *sysattr) {
        // Folds three outcomes into two: an error passes through, "not allowed" (0) becomes
        // -ENOENT, and "allowed" (1) becomes 0. The readers below thus need to test only for a
        // negative value.
        int r = naming_sysattr_allowed(device, sysattr);
        if (r < 0)
                return r;
        return r == 0 ? -ENOENT : 0;
}

} // namespace

int device_get_sysattr_int_filtered(vx_device *device, const char *sysattr, int *ret_value) {
        // The permission is checked before the attribute is read, so a refusal leaves *ret_value
        // untouched.
        if (int r = sysattr_refusal(device, sysattr); r < 0)
                return r;
        return device_get_sysattr_int(device, sysattr, ret_value);
}

int device_get_sysattr_unsigned_filtered(vx_device *device, const char *sysattr, unsigned *ret_value) {
        if (int r = sysattr_refusal(device, sysattr); r < 0)
                return r;
        return device_get_sysattr_unsigned_full(device, sysattr, 0, ret_value);
}

int device_get_sysattr_bool_filtered(vx_device *device, const char *sysattr) {
        // This reader has no output argument, so its return value carries the answer. A refusal
        // stays distinct from a false attribute because it is negative.
        if (int r = sysattr_refusal(device, sysattr); r < 0)
                return r;
        return device_get_sysattr_bool(device, sysattr);
}

int device_get_sysattr_value_filtered(vx_device *device, const char *sysattr, const char **ret_value) {
        if (int r = sysattr_refusal(device, sysattr); r < 0)
                return r;
        return vx_device_get_sysattr_value(device, sysattr, ret_value);
}
