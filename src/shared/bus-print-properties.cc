// Printing properties in the "Name=value" style of the tools' show output.
#include "bus-print-properties.h"

#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "cap-list.h"
#include "escape.h"
#include "log.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "parse-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"

namespace {

// The namespace types a unit can be kept out of: mount, cgroup, UTS, IPC, user, PID, network.
constexpr uint64_t namespace_flags_all =
        CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// Pins the mask at build time: the mount flag is 0x00020000 and the other six fill bits 25 to 30.
// print_u64 compares against this exact value to choose between "yes" and "no", so a dropped flag
// would change its answer.
static_assert(namespace_flags_all == 0x7e020000);

bool name_is_any(const char *name, char *const *names) {
        return strv_contains(names, name);
}

bool name_ends_with_any(const char *name, char *const *suffixes) {
        for (const char *s : strv_range(suffixes))
                if (endswith(name, s))
                        return true;
        return false;
}

// Besides the suffix, four names are listed that end otherwise. They contain "USec", so print_u64
// has to ask this before its time span test, or a point in time would print as a duration.
// "ActiveEnterTimestampMonotonic" matches neither and prints as a plain number.
bool is_timestamp(const char *name) {
        return endswith(name, "Timestamp") ||
               name_is_any(name, STRV_MAKE("NextElapseUSecRealtime", "LastTriggerUSec", "TimeUSec", "RTCTimeUSec"));
}

// Counters and weights for which all ones means the value is not known.
bool is_unset_when_max(const char *name) {
        if (name_is_any(name, STRV_MAKE("CPUWeight", "StartupCPUWeight", "IOWeight", "StartupIOWeight", "CPUShares",
                                        "StartupCPUShares", "BlockIOWeight", "StartupBlockIOWeight", "MemoryCurrent",
                                        "MemoryAvailable", "TasksCurrent")))
                return true;
        // Both ends must match: "MemorySwapPeak" qualifies, while "MemoryMax" does not and is left
        // to is_limit, where all ones reads "infinity".
        if (startswith(name, "Memory") && name_ends_with_any(name, STRV_MAKE("Current", "Peak")))
                return true;
        // "IOReadBytes" matches here; "IPIngressBytes" begins with "IP" and so keeps its own "[no
        // data]" text in print_u64.
        if (startswith(name, "IO") && name_ends_with_any(name, STRV_MAKE("Bytes", "Operations")))
                return true;
        return endswith(name, "NSec");
}

// Limits for which all ones means there is none.
bool is_limit(const char *name) {
        // Memory and task limits match by suffix, so prefixed forms such as "StartupMemoryMax"
        // count too. Resource limits match by prefix, which covers both "LimitNOFILE" and
        // "LimitNOFILESoft".
        return name_ends_with_any(name, STRV_MAKE("MemoryLow", "MemoryMin", "MemoryHigh", "MemoryMax", "MemorySwapMax",
                                                  "MemoryZSwapMax", "MemoryLimit", "TasksMax")) ||
               startswith(name, "Limit") || startswith(name, "DefaultLimit");
}

// Takes ownership of value, a heap string, and frees it on return. NULL is taken as a failed
// allocation, so callers can hand over a freshly made string without checking it.
int print_owned(const char *name, const char *expected_value, BusPrintPropertyFlags flags, char *value) {
        OwnedStr s{value};
        if (!s)
                return -ENOMEM;
        bus_print_property_value(name, expected_value, flags, s.get());
        return 0;
}

// Picks the format from the name alone; the first test that matches wins, so special cases stand
// before broader ones. expected_value is compared with the finished text, not the number: for a
// CPUWeight of 0, "idle" matches and "0" does not. The result is 0 both when printed and when
// filtered out.
int print_u64(const char *name, const char *expected_value, BusPrintPropertyFlags flags, uint64_t u) {
        if (is_timestamp(name)) {
                char buf[FORMAT_TIMESTAMP_MAX];
                return bus_print_property_value(name, expected_value, flags,
                                                format_timestamp_style(buf, sizeof buf, u, TIMESTAMP_PRETTY));
        }
        // This name also contains "USec", so its unset value has to be caught before the general
        // time span branch takes it.
        if (streq(name, "ManagedOOMMemoryPressureDurationUSec") && u == UINT64_MAX)
                return bus_print_property_value(name, expected_value, flags, "[not set]");
        // Matches anywhere in the name, and returns for all ones too, so such a property never
        // reaches the limit and unset tests below.
        if (strstr(name, "USec")) {
                char buf[FORMAT_TIMESPAN_MAX];
                return bus_print_property_value(name, expected_value, flags, format_timespan(buf, sizeof buf, u, 0));
        }
        if (streq(name, "CoredumpFilter"))
                return bus_print_property_valuef(name, expected_value, flags, "0x%" PRIx64, u);
        if (streq(name, "RestrictNamespaces")) {
                // The mask holds the types still permitted, the reverse of the property's name: no
                // bit means fully restricted, "yes", and all seven mean "no". Anything between is
                // listed by name, for example 0x50000000 for user and network. Bits outside the
                // seven do not affect the first two answers.
                if ((u & namespace_flags_all) == 0)
                        return bus_print_property_value(name, expected_value, flags, "yes");
                if ((u & namespace_flags_all) == namespace_flags_all)
                        return bus_print_property_value(name, expected_value, flags, "no");
                char *s;
                if (int r = namespace_flags_to_string(u, &s); r < 0)
                        return r;
                return print_owned(name, expected_value, flags, s);
        }
        if (streq(name, "MountFlags")) {
                // The string is not freed here, unlike those passed to print_owned. A value
                // without a name is an error, which also ends a whole listing in
                // bus_message_print_all_properties.
                const char *s = mount_propagation_flag_to_string(u);
                if (!s)
                        return -EINVAL;
                return bus_print_property_value(name, expected_value, flags, s);
        }
        if (name_is_any(name, STRV_MAKE("CapabilityBoundingSet", "AmbientCapabilities"))) {
                char *s;
                if (int r = capability_set_to_string(u, &s); r < 0)
                        return r;
                return print_owned(name, expected_value, flags, s);
        }
        // Zero is special for the two CPU weights only; an IOWeight of 0 prints as "0".
        if (name_is_any(name, STRV_MAKE("CPUWeight", "StartupCPUWeight")) && u == 0)
                return bus_print_property_value(name, expected_value, flags, "idle");
        if (u == UINT64_MAX && is_unset_when_max(name))
                return bus_print_property_value(name, expected_value, flags, "[not set]");
        if (is_limit(name) && u == UINT64_MAX)
                return bus_print_property_value(name, expected_value, flags, "infinity");
        if (u == UINT64_MAX &&
            name_is_any(name, STRV_MAKE("IPIngressBytes", "IPIngressPackets", "IPEgressBytes", "IPEgressPackets")))
                return bus_print_property_value(name, expected_value, flags, "[no data]");
        return bus_print_property_valuef(name, expected_value, flags, "%" PRIu64, u);
}

// For the array printers, which write a value piece by piece and end the line themselves.
void print_name(const char *name, BusPrintPropertyFlags flags) {
        if (!(flags & BUS_PRINT_PROPERTY_ONLY_VALUE))
                printf("%s=", name);
}

// Prints elements as they are read. The name waits for the first one, because only then is it
// known that the array is not empty. Returns 1 even when nothing was printed, since the array has
// been consumed.
int print_string_array(const char *name, vx_bus_message *m, BusPrintPropertyFlags flags) {
        if (int r = vx_bus_message_enter_container(m, 'a', "s"); r < 0)
                return r;
        bool any = false;
        for (;;) {
                const char *s;
                int r = vx_bus_message_read_basic(m, 's', &s);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // Elements are separated by a space, so one that itself contains a space has to be
                // quoted to remain recognizable as a single element.
                OwnedStr quoted{shell_maybe_quote(s, static_cast<ShellQuoteFlags>(0))};
                if (!quoted)
                        return log_oom();
                if (!any)
                        print_name(name, flags);
                else
                        putchar(' ');
                fputs(quoted.get(), stdout);
                any = true;
        }
        if (!any && (flags & BUS_PRINT_PROPERTY_SHOW_EMPTY))
                print_name(name, flags);
        // An empty array leaves no trace without SHOW_EMPTY. With it the line is "Name=", or blank
        // when only values are wanted.
        if (any || (flags & BUS_PRINT_PROPERTY_SHOW_EMPTY))
                putchar('\n');
        // The array must be left again before the caller can leave the variant around it.
        if (int r = vx_bus_message_exit_container(m); r < 0)
                return r;
        return 1;
}

// Prints bytes as two digits and 32-bit numbers as eight, without separators: the bytes 10 and 255
// give "0aff", the numbers 1 and 2 give "0000000100000002". p points into the message and is not
// freed; n counts bytes, hence the division by 4 for numbers.
int print_hex_array(const char *name, vx_bus_message *m, char type, BusPrintPropertyFlags flags) {
        const void *p;
        size_t n;
        if (int r = vx_bus_message_read_array(m, type, &p, &n); r < 0)
                return r;
        // The array is already read, so this must be 1: a 0 would make
        // bus_message_print_all_properties skip the contents a second time.
        if (n == 0 && !(flags & BUS_PRINT_PROPERTY_SHOW_EMPTY))
                return 1;
        print_name(name, flags);
        if (type == 'y')
                for (size_t i = 0; i < n; i++)
                        printf("%02x", static_cast<const uint8_t *>(p)[i]);
        else
                for (size_t i = 0; i < n / 4; i++) {
                        // The elements arrive as raw message data. memcpy avoids assuming
                        // alignment, and the macro gets the message so that the number can be put
                        // in host byte order before printing.
                        uint32_t u;
                        memcpy(&u, static_cast<const uint8_t *>(p) + i * 4, 4);
                        printf("%08" PRIx32, BUS_MESSAGE_BSWAP32(m, u));
                }
        putchar('\n');
        return 1;
}

} // namespace

int bus_print_property_value(const char *name, const char *expected_value, BusPrintPropertyFlags flags,
                             const char *value) {
        assert_return(name, -EINVAL);
        bool show_empty = flags & BUS_PRINT_PROPERTY_SHOW_EMPTY;
        // Without an expected value only emptiness can suppress the line. With one, the text must
        // be equal; NULL never matches, and an empty value matching an empty expectation still
        // needs SHOW_EMPTY.
        if (!expected_value) {
                if (!show_empty && isempty(value))
                        return 0;
        } else if (!value || !streq(value, expected_value) || (isempty(value) && !show_empty))
                return 0;

        if (flags & BUS_PRINT_PROPERTY_ONLY_VALUE)
                puts(strempty(value));
        else
                printf("%s=%s\n", name, strempty(value));
        return 0;
}

// Formats first and filters afterwards, so expected_value has to be written as the output is:
// "0022" for a umask, not "18".
int bus_print_property_valuef(const char *name, const char *expected_value, BusPrintPropertyFlags flags,
                              const char *fmt, ...) {
        assert_return(name, -EINVAL);
        assert_return(fmt, -EINVAL);
        va_list ap;
        va_start(ap, fmt);
        char *s = nullptr;
        int r = vasprintf(&s, fmt, ap);
        va_end(ap);
        // After a failed vasprintf the content of s is undefined, so it is neither used nor freed.
        if (r < 0)
                return -ENOMEM;
        return print_owned(name, expected_value, flags, s);
}

// The result tells the caller where the read position is: 1 means the value was consumed, even if
// a filter or emptiness kept it from being printed, and 0 means it is still unread and must be
// skipped.
int bus_print_property(const char *name, const char *expected_value, vx_bus_message *m, BusPrintPropertyFlags flags) {
        assert_return(name, -EINVAL);
        assert_return(m, -EINVAL);

        char type;
        const char *contents;
        if (int r = vx_bus_message_peek_type(m, &type, &contents); r < 0)
                return r;

        union {
                int b;
                int32_t i;
                uint32_t u;
                int64_t x;
                uint64_t t;
                double d;
                const char *s;
        } v;
        // This list has to agree with the cases below. A type read here but lacking a case would
        // return 0 with its value already gone; types not listed, such as 'y' or 'o' alone, stay
        // unread for the default branch.
        if (strchr("sbdixut", type))
                if (int r = vx_bus_message_read_basic(m, type, &v); r < 0)
                        return r;

        switch (type) {
        case 's':
                if (isempty(v.s) && !(flags & BUS_PRINT_PROPERTY_SHOW_EMPTY))
                        return 1;
                // A peer's control characters would reach the terminal.
                bus_print_property_value(name, expected_value, flags, string_has_cc(v.s, "\t") ? "[unprintable]" : v.s);
                return 1;
        case 'b':
                // Compares truth values rather than text, so "1", "true" and "yes" all select a
                // true property. Text that is no boolean parses to a negative number, equals
                // neither 0 nor 1, and prints nothing.
                if (expected_value && parse_boolean(expected_value) != !!v.b)
                        return 1;
                // The filter has been applied above; passing expected_value on would reject "true"
                // against the printed "yes".
                bus_print_property_value(name, nullptr, flags, v.b ? "yes" : "no");
                return 1;
        case 'd':
                // The printing helpers return 0 on success, which here would mean unread. "?: 1"
                // turns that into 1 and lets negative errors through.
                return bus_print_property_valuef(name, expected_value, flags, "%g", v.d) ?: 1;
        case 'i':
                return bus_print_property_valuef(name, expected_value, flags, "%" PRIi32, v.i) ?: 1;
        case 'x':
                return bus_print_property_valuef(name, expected_value, flags, "%" PRIi64, v.x) ?: 1;
        case 'u':
                // File modes and masks are read in octal: 18 prints as "0022" and 493 as "0755".
                if (strstr(name, "UMask") || strstr(name, "Mode"))
                        return bus_print_property_valuef(name, expected_value, flags, "%04o", v.u) ?: 1;
                // All ones is the invalid user or group ID. Only the exact names "UID" and "GID"
                // get this text; other names print the number.
                if (name_is_any(name, STRV_MAKE("UID", "GID")) && v.u == UINT32_MAX)
                        return bus_print_property_value(name, expected_value, flags, "[not set]") ?: 1;
                return bus_print_property_valuef(name, expected_value, flags, "%" PRIu32, v.u) ?: 1;
        case 't':
                return print_u64(name, expected_value, flags, v.t) ?: 1;
        case 'a':
                if (streq(contents, "s"))
                        return print_string_array(name, m, flags);
                // The element type selects the digit width in print_hex_array. Arrays of anything
                // else, such as structures, are not entered, so the 0 below is true to its
                // meaning.
                if (streq(contents, "y") || streq(contents, "u"))
                        return print_hex_array(name, m, contents[0], flags);
                return 0;
        default:
                return 0;
        }
}

// Walks the dictionary once, and every path through an entry must consume its value and close what
// it opened, or the next entry could not be read. An error ends the walk at that property.
int bus_message_print_all_properties(vx_bus_message *m, BusPrintPropertyHook hook, char **filter,
                                     BusPrintPropertyFlags flags, Set **found_properties) {
        assert_return(m, -EINVAL);

        if (int r = vx_bus_message_enter_container(m, 'a', "{sv}"); r < 0)
                return r;

        for (;;) {
                int r = vx_bus_message_enter_container(m, 'e', "sv");
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                // Points into m. It is recorded below before the filter is consulted, so
                // found_properties also gets names that are not printed.
                const char *name;
                if (r = vx_bus_message_read_basic(m, 's', &name); r < 0)
                        return r;

                // Copies: the set outlives the reply the names come from.
                if (found_properties)
                        if (r = set_put_strdup(found_properties, name); r < 0)
                                return log_oom();

                // The "=" keeps a filter for one property from matching a longer name: "Id=" is no
                // prefix of "IdleHint=yes".
                OwnedStr name_with_equal{strjoin(name, "=")};
                if (!name_with_equal)
                        return log_oom();

                const char *expected_value = nullptr;
                // A bare name in the filter wins over a "Name=value" entry for the same property:
                // expected_value stays NULL and any value prints.
                bool show = !filter || strv_contains(filter, name);
                if (!show) {
                        // The match is the text after the prefix: for ActiveState, the filter
                        // entry "ActiveState=active" yields "active".
                        expected_value = strv_find_startswith(filter, name_with_equal.get());
                        show = expected_value;
                }

                if (!show) {
                        if (r = vx_bus_message_skip(m, "v"); r < 0)
                                return r;
                } else {
                        const char *contents;
                        if (r = vx_bus_message_peek_type(m, nullptr, &contents); r < 0)
                                return r;
                        if (r = vx_bus_message_enter_container(m, 'v', contents); r < 0)
                                return r;

                        // The hook sees the value first, inside the variant. If it returns 0 it
                        // must have read nothing, as the built-in printing starts from the same
                        // position; if it returns more than 0 it must have consumed the value,
                        // because nothing here skips it.
                        r = hook ? hook(name, expected_value, m, flags) : 0;
                        if (r < 0)
                                return r;
                        if (r == 0) {
                                r = bus_print_property(name, expected_value, m, flags);
                                if (r < 0)
                                        return r;
                                if (r == 0) {
                                        // A value that cannot be formatted cannot be compared with
                                        // an expected one either, so the placeholder appears only
                                        // without one.
                                        if (!expected_value && (flags & BUS_PRINT_PROPERTY_SHOW_EMPTY))
                                                printf("%s=[unprintable]\n", name);
                                        // Neither the hook nor the built-in printing read the
                                        // value, so it is passed over by its signature before the
                                        // variant is closed.
                                        if (r = vx_bus_message_skip(m, contents); r < 0)
                                                return r;
                                }
                        }

                        if (r = vx_bus_message_exit_container(m); r < 0)
                                return r;
                }

                if (r = vx_bus_message_exit_container(m); r < 0)
                        return r;
        }

        if (int r = vx_bus_message_exit_container(m); r < 0)
                return r;
        return 0;
}

int bus_print_all_properties(vx_bus *bus, const char *destination, const char *path, BusPrintPropertyHook hook,
                             char **filter, BusPrintPropertyFlags flags, Set **found_properties) {
        assert_se(path);

        // The guard and the owned reply release both on every return. The reply has to live until
        // printing is done, because the names and strings read from it point into it.
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        OwnedBusMessage reply;
        if (int r = vx_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Properties", "GetAll", &error,
                                       reply.put(), "s", "");
            r < 0)
                return r;
        return bus_message_print_all_properties(reply.get(), hook, filter, flags, found_properties);
}
