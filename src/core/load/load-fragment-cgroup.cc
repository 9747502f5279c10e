// The parsers of the resource-control settings: CPU quota and sets, memory and tasks limits,
// delegation, the userspace OOM killer's settings, controllers and interfaces, the per-device I/O and
// access lists, BPF programs, socket-bind rules and firewall sets.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "cgroup-context.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "cpu-set-util.h"
#include "extract-word.h"
#include "firewall-util.h"
#include "in-addr-prefix-util.h"
#include "limits-util.h"
#include "list.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-name.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// Parsers that write several fields get the whole CGroupContext through data and come through
// here. Others, such as config_parse_tasks_max, get a pointer to their one field and cast it
// themselves, so the directive table must pair each key with the right kind of pointer.
CGroupContext *context(void *data) {
        assert(data);
        return static_cast<CGroupContext *>(data);
}

// May return null: config_parse_tasks_max tests for that before it reaches for the manager's
// defaults. The unit is const because the parsers use it for expanding specifiers and reading
// defaults, while their results go through data.
const Unit *parser_unit(void *userdata) {
        return static_cast<const Unit *>(userdata);
}

// Exact, case-sensitive comparison against a short list, which lets one parser give groups of keys
// different rules.
bool key_in(const char *lvalue, std::initializer_list<const char *> keys) {
        for (const char *k : keys)
                if (streq(lvalue, k))
                        return true;
        return false;
}

// The type is known from the name alone, which is valid by the time a file is parsed.
const UnitVTable *type_of(const char *unit) {
        // A name without a known type yields a negative value, so the sign is tested before it is
        // used as an index into unit_vtable.
        UnitType t = unit_name_to_type(unit);
        return t >= 0 ? unit_vtable[t] : nullptr;
}

// Logs its own refusal, so a caller just returns 0 and parsing goes on with the next line. A unit
// whose type has no vtable is refused like one that cannot delegate.
bool type_can_delegate(const char *unit, const char *filename, unsigned line, const char *lvalue) {
        const UnitVTable *vt = type_of(unit);
        if (vt && vt->can_delegate)
                return true;
        log_syntax(unit, LOG_WARNING, filename, line, 0, "%s= setting not supported for this unit type, ignoring.",
                   lvalue);
        return false;
}

// The counterpart of type_can_delegate for the userspace OOM killer's settings. Its callers ask
// before they look at the value, so even an empty assignment is refused on an unsupported type.
bool type_has_managed_oom(const char *unit, const char *filename, unsigned line, const char *lvalue) {
        const UnitVTable *vt = type_of(unit);
        if (vt && vt->can_set_managed_oom)
                return true;
        log_syntax(unit, LOG_WARNING, filename, line, 0, "%s= is not supported for this unit type, ignoring.", lvalue);
        return false;
}

// A zeroed entry that takes path, appended to the list.
template <class T>
T *append_entry(T **head, OwnedStr &path) {
        // Zeroed memory gives the entry null links and zero values. Where zero is itself a
        // meaningful limit, the caller has to fill in its defaults after this returns.
        auto *e = static_cast<T *>(calloc(1, sizeof(T)));
        if (!e)
                return nullptr;
        // Ownership moves only once the allocation has succeeded; on failure the caller's OwnedStr
        // still frees the path. Afterwards the caller's string is empty, so a lookup by path has
        // to come before this call.
        e->path = path.release();
        // Appending at the tail keeps the entries in the order of the configuration lines.
        list_append(head, e);
        return e;
}

// The messages of one per-device key.
struct DeviceMessages {
        // Both strings are used as format strings with the whole value as their one argument, so
        // each needs exactly one %s.
        const char *split;   // the value cannot be split
        const char *missing; // no path or no setting
};

// Splits "PATH SETTING": 1 with the expanded, simplified path and the setting, 0 when the failure was
// logged, or -ENOMEM.
int device_and_setting(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                       void *userdata, const DeviceMessages &msg, OwnedStr *ret_path, const char **ret_setting) {
        // p is a cursor into rvalue. With "/dev/sda 5M" the extraction takes "/dev/sda" into word
        // and leaves p at "5M".
        const char *p = rvalue;
        OwnedStr word;
        // Unquoting lets a device path contain spaces when it is written in quotes. The rest of
        // the line is not unquoted and goes to the caller's own value parser.
        int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, msg.split, rvalue);
                return 0;
        }
        // The cursor is null once the value has been used up, hence the test before skipping
        // blanks.
        if (p)
                p += strspn(p, WHITESPACE);
        // Catches a blank value as well as a path with nothing after it; isempty() also accepts
        // the null cursor.
        if (r == 0 || isempty(p)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, msg.missing, rvalue);
                return 0;
        }
        OwnedStr path;
        // Specifiers are expanded after the split, so blanks that come out of an expansion cannot
        // shift the border between path and setting. A result of 0 or less goes straight back to
        // the caller, which returns it in turn.
        if (r = expand_or_warn(parser_unit(userdata), unit, filename, line, word.get(), AS_PATH, true, path.put());
            r <= 0)
                return r;
        // Must follow the expansion, since list entries are found by comparing path strings: two
        // spellings of one path should become the same string before cgroup_list_find_path sees
        // them.
        if (path_simplify_and_warn(path.get(), PathCheckFlags(0), unit, filename, line, lvalue) < 0)
                return 0;
        *ret_path = std::move(path);
        *ret_setting = p;
        // The outputs are written on this path alone. The setting points into rvalue and is not a
        // copy, so it must be used before the parser returns, while the path is owned by the
        // caller.
        return 1;
}

// A notice and nothing more: the callers go on to parse and store the value. They call it before
// the test for an empty value, so a reset line warns too.
void deprecated_blockio(const char *unit, const char *filename, unsigned line, const char *lvalue) {
        log_syntax(unit, LOG_WARNING, filename, line, 0,
                   "Unit uses %s=; please use IO*= settings instead. Support for %s= will be removed soon.", lvalue,
                   lvalue);
}

} // namespace

// The quota is kept as CPU microseconds per second of wall-clock time. The unbounded percentage
// parser is used because a quota above 100% is valid: it stands for more than one CPU.
DECLARE_CONFIG_PARSER(config_parse_cpu_quota) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        if (isempty(rvalue)) {
                c->cpu_quota_per_sec_usec = USEC_INFINITY;
                return 0;
        }
        int r = parse_permyriad_unbounded(rvalue);
        // Zero is refused together with parse errors, since a quota of no time at all would leave
        // the unit unable to run. The earlier quota stays in force.
        if (r <= 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid CPU quota '%s', ignoring.", rvalue);
                return 0;
        }
        // One permyriad of a second is 100 microseconds: "20%" parses to 2000 and gives 200000,
        // and "150%" gives 15000 and then 1500000. The cast comes first so that the product is
        // computed in usec_t and not in int.
        c->cpu_quota_per_sec_usec = static_cast<usec_t>(r) * 100U;
        return 0;
}

// Here data is the CPUSet itself, so the same code can serve any key that has such a field. lvalue
// is passed on for the messages.
DECLARE_CONFIG_PARSER(config_parse_allowed_cpuset) {
        (void) section, (void) section_line, (void) ltype;
        OwnedStr k;
        // Specifiers are expanded as plain text before the list is parsed, so a specifier may
        // supply part of the CPU list.
        if (int r = expand_or_warn(parser_unit(userdata), unit, filename, line, rvalue, AS_TEXT, true, k.put()); r <= 0)
                return r;
        // The set logs its own failures.
        (void) parse_cpu_set_extend(k.get(), static_cast<CPUSet *>(data), true, unit, filename, line, lvalue);
        // A rejected CPU list still returns 0, so one bad line does not stop the rest of the file.
        return 0;
}

// Works in two halves: the value is first turned into a byte count by rules that depend on the
// key, then the count is stored in the field the key names. A rejected value returns before the
// second half, so neither the field nor its flag changes.
DECLARE_CONFIG_PARSER(config_parse_memory_limit) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        // UINT64_MAX stands for "no limit". The word "infinity" takes none of the branches below
        // and so keeps this value.
        uint64_t bytes = UINT64_MAX;
        if (isempty(rvalue)) {
                // Among empty assignments, the protections named here fall back to 0, which
                // protects nothing. Other keys keep UINT64_MAX.
                if (key_in(lvalue,
                           {"DefaultMemoryLow", "DefaultMemoryMin", "MemoryLow", "StartupMemoryLow", "MemoryMin"}))
                        bytes = 0;
        } else if (!streq(rvalue, "infinity")) {
                // A percentage is tried first and is taken of physical memory: "50%" parses to
                // 5000 and is scaled by 5000/10000. A value such as "512M" fails that test and is
                // read as a size with base 1024, giving 536870912 bytes.
                if (int r = parse_permyriad(rvalue); r >= 0)
                        bytes = physical_memory_scale(static_cast<uint64_t>(r), 10000U);
                else if (r = parse_size(rvalue, 1024, &bytes); r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid memory limit '%s', ignoring: %m",
                                   rvalue);
                        return 0;
                }
                // For these keys zero is a sensible request: no swap, or no protection. For the
                // others a limit of zero bytes is refused.
                bool zero_ok = key_in(lvalue, {"MemorySwapMax", "StartupMemorySwapMax", "MemoryZSwapMax",
                                               "StartupMemoryZSwapMax", "MemoryLow", "StartupMemoryLow", "MemoryMin",
                                               "DefaultMemoryLow", "DefaultStartupMemoryLow", "DefaultMemoryMin"});
                // UINT64_MAX is reserved for "no limit", so a number that reaches it is rejected
                // instead of quietly lifting the limit. Empty values and "infinity" do not pass
                // through this check.
                if (bytes >= UINT64_MAX || (bytes == 0 && !zero_ok)) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Memory limit '%s' out of range, ignoring.",
                                   rvalue);
                        return 0;
                }
        }

        // Fields with a _set companion record that the key was assigned at all, and an empty
        // assignment counts as well. A key routed here without a branch in this chain ends in
        // -EINVAL, so a new memory key needs both a table entry and a branch.
        if (streq(lvalue, "DefaultMemoryMin"))
                c->default_memory_min = bytes, c->default_memory_min_set = true;
        else if (streq(lvalue, "DefaultMemoryLow"))
                c->default_memory_low = bytes, c->default_memory_low_set = true;
        else if (streq(lvalue, "DefaultStartupMemoryLow"))
                c->default_startup_memory_low = bytes, c->default_startup_memory_low_set = true;
        else if (streq(lvalue, "MemoryMin"))
                c->memory_min = bytes, c->memory_min_set = true;
        else if (streq(lvalue, "MemoryLow"))
                c->memory_low = bytes, c->memory_low_set = true;
        else if (streq(lvalue, "StartupMemoryLow"))
                c->startup_memory_low = bytes, c->startup_memory_low_set = true;
        else if (streq(lvalue, "MemoryHigh"))
                c->memory_high = bytes;
        else if (streq(lvalue, "StartupMemoryHigh"))
                c->startup_memory_high = bytes, c->startup_memory_high_set = true;
        else if (streq(lvalue, "MemoryMax"))
                c->memory_max = bytes;
        else if (streq(lvalue, "StartupMemoryMax"))
                c->startup_memory_max = bytes, c->startup_memory_max_set = true;
        else if (streq(lvalue, "MemorySwapMax"))
                c->memory_swap_max = bytes;
        else if (streq(lvalue, "StartupMemorySwapMax"))
                c->startup_memory_swap_max = bytes, c->startup_memory_swap_max_set = true;
        else if (streq(lvalue, "MemoryZSwapMax"))
                c->memory_zswap_max = bytes;
        else if (streq(lvalue, "StartupMemoryZSwapMax"))
                c->startup_memory_zswap_max = bytes, c->startup_memory_zswap_max_set = true;
        else if (streq(lvalue, "MemoryLimit")) {
                // The old key keeps its own field and is not folded into memory_max. The warning
                // appears only for values that passed the checks above.
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Unit uses MemoryLimit=; please use MemoryMax= instead. Support for MemoryLimit= will be "
                           "removed soon.");
                c->memory_limit = bytes;
        } else
                return -EINVAL;
        return 0;
}

// Stores a value and a scale. A scale of 10000 marks a fraction that is kept unresolved, and a
// scale of 0 marks a plain count.
DECLARE_CONFIG_PARSER(config_parse_tasks_max) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        auto *t = static_cast<CGroupTasksMax *>(data);
        assert(t);
        // Empty means the manager's configured default, which differs from "infinity" below.
        // Without a unit there is no manager to ask, so the limit is left unset.
        if (isempty(rvalue)) {
                const Unit *u = parser_unit(userdata);
                *t = u ? u->manager->unit_defaults.tasks_max : CGROUP_TASKS_MAX_UNSET;
                return 0;
        }
        if (streq(rvalue, "infinity")) {
                *t = CGROUP_TASKS_MAX_UNSET;
                return 0;
        }
        // "40%" is stored as {4000, 10000}. The fraction is kept as written, with no task count
        // worked out here.
        if (int r = parse_permyriad(rvalue); r >= 0) {
                *t = CGroupTasksMax{static_cast<uint64_t>(r), 10000U};
                return 0;
        }
        // Base 0 lets the usual C prefixes choose the number base. The value lands in a local
        // first, so a failed parse leaves the previous limit alone.
        unsigned long long v;
        if (int r = safe_atollu_full(rvalue, 0, &v); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid maximum tasks value '%s', ignoring: %m",
                           rvalue);
                return 0;
        }
        // At least one task must be allowed, and UINT64_MAX is kept out of the plain counts.
        // "4096" passes and is stored as {4096, 0}.
        if (v < 1 || v >= UINT64_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Maximum tasks value '%s' out of range, ignoring.",
                           rvalue);
                return 0;
        }
        *t = CGroupTasksMax{v, 0};
        return 0;
}

// A boolean replaces the mask and a list adds to it; a bad name in a list still turns delegation on:
// unit files rely on both.
DECLARE_CONFIG_PARSER(config_parse_delegate) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        if (!type_can_delegate(unit, filename, line, lvalue))
                return 0;
        // An empty value still turns delegation on but asks for no controllers. Turning it off
        // takes a false boolean.
        if (isempty(rvalue)) {
                c->delegate = true;
                c->delegate_controllers = CGroupMask(0);
                return 0;
        }
        // Tried before the list, so a value that reads as a boolean is never looked up as a
        // controller name.
        if (int b = parse_boolean(rvalue); b >= 0) {
                c->delegate = b;
                // True requests the full set of version 2 controllers; false clears the mask along
                // with the flag, so a later list starts from nothing.
                c->delegate_controllers = b ? CGroupMask(CGROUP_MASK_V2) : CGroupMask(0);
                return 0;
        }
        // Names are gathered in a local mask, so a syntax error halfway through the line leaves
        // the context as it was.
        unsigned mask = 0;
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        break;
                // The sign is checked before the value is made into a bit, since an unknown name
                // has no valid bit position.
                CGroupController cc = cgroup_controller_from_string(word.get());
                if (cc < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, cc, "Invalid controller name '%s', ignoring",
                                   word.get());
                        continue;
                }
                mask |= CGROUP_CONTROLLER_TO_MASK(cc);
        }
        // The new bits are joined to those of earlier lines: "memory" followed by "cpu" delegates
        // both. If no name on the line was known, the mask stays the same while the flag is still
        // set.
        c->delegate = true;
        c->delegate_controllers = CGroupMask(c->delegate_controllers | mask);
        return 0;
}

// Subject to the same unit type check as delegation itself, because the subgroup lies inside the
// delegated tree.
DECLARE_CONFIG_PARSER(config_parse_delegate_subgroup) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        if (!type_can_delegate(unit, filename, line, lvalue))
                return 0;
        if (isempty(rvalue)) {
                free_and_clear(c->delegate_subgroup);
                return 0;
        }
        // A name that would need escaping is refused rather than altered, so the stored name can
        // be used literally as a cgroup directory name.
        if (cg_needs_escape(rvalue)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid control group name, ignoring: %s", rvalue);
                return 0;
        }
        // The context holds its own copy, which replaces and frees the earlier one.
        if (free_and_strdup(&c->delegate_subgroup, rvalue) < 0)
                return log_oom();
        return 0;
}

// data is the mode field itself; lvalue serves the messages only, so keys with the same kind of
// field can share this parser.
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mode) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        auto *mode = static_cast<ManagedOOMMode *>(data);
        assert(mode);
        if (!type_has_managed_oom(unit, filename, line, lvalue))
                return 0;
        if (isempty(rvalue)) {
                *mode = MANAGED_OOM_AUTO;
                return 0;
        }
        // The name is converted into a local, because the failure value is negative and must not
        // end up in the field.
        ManagedOOMMode m = managed_oom_mode_from_string(rvalue);
        if (m < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, m, "Invalid syntax, ignoring: %s", rvalue);
                return 0;
        }
        *mode = m;
        return 0;
}

// Stores the limit as a fraction of UINT32_MAX instead of a percentage. Zero is what an empty
// assignment stores.
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mem_pressure_limit) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        auto *limit = static_cast<uint32_t *>(data);
        assert(limit);
        if (!type_has_managed_oom(unit, filename, line, lvalue))
                return 0;
        if (isempty(rvalue)) {
                *limit = 0;
                return 0;
        }
        // The bounded parser stops at 100%, so the scaled result fits in 32 bits. "50%" gives
        // 5000, and (5000 * 4294967295 + 5000) / 10000 is 2147483648. The product itself needs 64
        // bits, hence the cast below.
        int r = parse_permyriad(rvalue);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse memory pressure limit value, ignoring: %s", rvalue);
                return 0;
        }
        // Rounded, so that 100% is the whole of UINT32_MAX.
        *limit = static_cast<uint32_t>((static_cast<uint64_t>(r) * UINT32_MAX + 5000U) / 10000U);
        return 0;
}

// USEC_INFINITY in this field means that no duration was configured, which is why the same value
// is not accepted from the user.
DECLARE_CONFIG_PARSER(config_parse_managed_oom_mem_pressure_duration_sec) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        auto *usec = static_cast<usec_t *>(data);
        assert(usec);
        if (!type_has_managed_oom(unit, filename, line, lvalue))
                return 0;
        if (isempty(rvalue)) {
                *usec = USEC_INFINITY; // the OOM killer's own default
                return 0;
        }
        usec_t v;
        if (int r = parse_sec(rvalue, &v); r < 0)
                return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
        // Times are in microseconds, so "500ms" becomes 500000 and is refused for being below
        // 1000000. An explicit infinity would be mistaken for the unset state.
        if (v < USEC_PER_SEC || v == USEC_INFINITY) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "%s= must be at least 1s and less than infinity, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        *usec = v;
        return 0;
}

// Lines add up: each one contributes controllers to the mask, and only an empty assignment takes
// them away again.
DECLARE_CONFIG_PARSER(config_parse_disable_controllers) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        if (isempty(rvalue)) {
                c->disable_controllers = CGroupMask(0);
                return 0;
        }
        // Parsed into a fresh mask so that the result of this line can be judged by itself before
        // it is merged.
        CGroupMask m = CGroupMask(0);
        int r = cg_mask_from_string(rvalue, &m);
        if (r == -ENOMEM)
                return log_oom();
        // A zero mask with no error means that the line named no known controller. It is reported
        // like a syntax error, and the existing mask stays.
        if (r < 0 || m == 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid cgroup string: %s, ignoring", rvalue);
                return 0;
        }
        c->disable_controllers = CGroupMask(c->disable_controllers | m);
        return 0;
}

// Keeps one set of names plus a flag that says whether the set lists what is allowed or what is
// denied. A line of the same polarity adds names, and one of the opposite polarity removes them.
DECLARE_CONFIG_PARSER(config_parse_restrict_network_interfaces) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        CGroupContext *c = context(data);
        // The flag need not be reset here: an empty set makes the next assignment choose the
        // polarity afresh.
        if (isempty(rvalue)) {
                c->restrict_network_interfaces = set_free_free(c->restrict_network_interfaces);
                return 0;
        }
        const char *p = rvalue;
        // Moves p past the inversion mark, so the loop below sees nothing but interface names.
        bool invert = take_invert(&p);
        // The first assignment after a reset decides the polarity.
        if (set_isempty(c->restrict_network_interfaces))
                c->restrict_network_interfaces_is_allow_list = !invert;
        // While an allow list is active, "eth0 eth1" has invert false and adds both; a following
        // inverted "eth1" has invert true, equal to the flag, and removes it, leaving eth0. On an
        // empty set the flag was just set to !invert, so this comes out true.
        bool add = invert != c->restrict_network_interfaces_is_allow_list;
        // A second cursor is used so that p still points at the full list for the error message.
        for (const char *v = p;;) {
                OwnedStr word;
                int r = extract_first_word(&v, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                // Names ahead of the syntax error have already been applied and stay applied,
                // unlike in config_parse_delegate, which stores its result at the end.
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Trailing garbage in %s, ignoring: %s", lvalue,
                                   p);
                        return 0;
                }
                if (r == 0)
                        return 0;
                // Alternative interface names are accepted too; they may be longer than the
                // kernel's ordinary names. A bad name costs just itself, and the rest of the line
                // is still read.
                if (!ifname_valid_full(word.get(), IFNAME_VALID_ALTNAME)) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid interface name, ignoring: %s",
                                   word.get());
                        continue;
                }
                if (!add) {
                        // The set owned the string and hands it back on removal, so it is freed
                        // here. A name that was not in the set gives null, which free() ignores.
                        // Removing the last name makes the set empty, and the next line then picks
                        // the polarity anew.
                        free(set_remove(c->restrict_network_interfaces, word.get()));
                        continue;
                }
                // The set is passed by address so that the first name can create it. A name
                // already present is not an error.
                if (set_put_strdup(&c->restrict_network_interfaces, word.get()) < 0)
                        return log_oom();
        }
}

DECLARE_CONFIG_PARSER(config_parse_cgroup_nft_set) {
        // Only the data argument changes: the shared parser expects the NFT set list, while the
        // table hands over the whole context.
        CGroupContext *c = context(data);
        return config_parse_nft_set(unit, filename, line, section, section_line, lvalue, ltype, rvalue,
                                    &c->nft_set_context, userdata);
}

// Each device has one entry holding an array with a slot per limit type, so lines for different
// types on one device meet in the same entry.
DECLARE_CONFIG_PARSER(config_parse_io_limit) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        // The key itself selects the slot. The assertion holds as long as the directive table
        // sends only IO limit keys here.
        CGroupIOLimitType type = cgroup_io_limit_type_from_string(lvalue);
        assert(type >= 0);
        // Resets this one type on all devices and keeps the entries, because they may carry limits
        // of other types.
        if (isempty(rvalue)) {
                for (CGroupIODeviceLimit *l = c->io_device_limits; l; l = l->next)
                        l->limits[type] = cgroup_io_limit_defaults[type];
                return 0;
        }
        OwnedStr path;
        const char *setting;
        if (int r = device_and_setting(unit, filename, line, lvalue, rvalue, userdata,
                                       {"Failed to extract device node and bandwidth from '%s', ignoring.",
                                        "Invalid device node or bandwidth specified in '%s', ignoring."},
                                       &path, &setting);
            r <= 0)
                return r;
        // "infinity" skips the size parser and keeps this value, which lifts the limit.
        uint64_t num = UINT64_MAX;
        // Sizes use base 1000, unlike the memory limits: "5M" is 5000000. Zero is refused, as it
        // would stop the device's I/O altogether.
        if (!streq(setting, "infinity") && (parse_size(setting, 1000, &num) < 0 || num == 0)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid IO limit '%s', ignoring.", setting);
                return 0;
        }
        // Searched before append_entry() takes the path away. When an entry already exists, the
        // path is simply freed at the end of the function.
        CGroupIODeviceLimit *l = cgroup_list_find_path(c->io_device_limits, path.get());
        if (!l) {
                l = append_entry(&c->io_device_limits, path);
                if (!l)
                        return log_oom();
                // The fresh entry is all zeros, which would read as limits of zero, so every slot
                // gets its default before the one from this line is written.
                for (int i = 0; i < _CGROUP_IO_LIMIT_TYPE_MAX; i++)
                        l->limits[i] = cgroup_io_limit_defaults[i];
        }
        // Overwrites the slot, so the last line for a device and type wins.
        l->limits[type] = num;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_blockio_bandwidth) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        // Any key other than the read one is treated as the write direction, so the table must
        // send just these two here.
        bool read = streq(lvalue, "BlockIOReadBandwidth");
        deprecated_blockio(unit, filename, line, lvalue);
        if (isempty(rvalue)) {
                // Only this direction, as for the IO limits: the bus writes each direction's list after a reset
                // line of its own, and the other direction must survive it.
                for (CGroupBlockIODeviceBandwidth *b = c->blockio_device_bandwidths; b; b = b->next)
                        (read ? b->rbps : b->wbps) = UINT64_MAX;
                return 0;
        }
        OwnedStr path;
        const char *setting;
        if (int r = device_and_setting(unit, filename, line, lvalue, rvalue, userdata,
                                       {"Failed to extract device node and bandwidth from '%s', ignoring.",
                                        "Invalid device node or bandwidth specified in '%s', ignoring."},
                                       &path, &setting);
            r <= 0)
                return r;
        uint64_t bytes;
        // There is no branch for "infinity" as in config_parse_io_limit; a direction is lifted
        // again by an empty assignment.
        if (parse_size(setting, 1000, &bytes) < 0 || bytes == 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid Block IO Bandwidth '%s', ignoring.", setting);
                return 0;
        }
        // Read and write limits of a device share one entry, so a write line after a read line
        // finds the entry the read line made.
        CGroupBlockIODeviceBandwidth *b = cgroup_list_find_path(c->blockio_device_bandwidths, path.get());
        if (!b) {
                b = append_entry(&c->blockio_device_bandwidths, path);
                if (!b)
                        return log_oom();
                // Both directions start out unlimited. Without this, setting the read limit of a
                // new device would leave its write limit at the zero from the allocation.
                b->rbps = b->wbps = UINT64_MAX;
        }
        (read ? b->rbps : b->wbps) = bytes;
        return 0;
}

// Unlike the IO limits, each valid line appends an entry without looking for an earlier one, so a
// device named twice is listed twice, in line order.
DECLARE_CONFIG_PARSER(config_parse_io_device_weight) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        if (isempty(rvalue)) {
                // Frees the head until the list is empty. This relies on the helper unlinking the
                // entry and moving the head forward.
                while (c->io_device_weights)
                        cgroup_context_free_io_device_weight(c, c->io_device_weights);
                return 0;
        }
        OwnedStr path;
        const char *setting;
        if (int r = device_and_setting(unit, filename, line, lvalue, rvalue, userdata,
                                       {"Failed to extract device path and weight from '%s', ignoring.",
                                        "Invalid device path or weight specified in '%s', ignoring."},
                                       &path, &setting);
            r <= 0)
                return r;
        uint64_t weight;
        // UINT64_MAX can come back without an error but is no usable weight for a device. In that
        // case r is not negative, so -EINVAL is supplied to give %m something to print.
        if (int r = cg_weight_parse(setting, &weight); r < 0 || weight == UINT64_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, r < 0 ? r : -EINVAL,
                           "IO weight '%s' invalid, ignoring: %m", setting);
                return 0;
        }
        // Comes after all the checks, so a bad weight leaves no half-filled entry on the list.
        CGroupIODeviceWeight *w = append_entry(&c->io_device_weights, path);
        if (!w)
                return log_oom();
        w->weight = weight;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_io_device_latency) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        // An empty value drops the entries outright. Each holds a single target, so there is
        // nothing of another key to preserve, in contrast to config_parse_io_limit.
        if (isempty(rvalue)) {
                while (c->io_device_latencies)
                        cgroup_context_free_io_device_latency(c, c->io_device_latencies);
                return 0;
        }
        OwnedStr path;
        const char *setting;
        if (int r = device_and_setting(unit, filename, line, lvalue, rvalue, userdata,
                                       {"Failed to extract device path and latency from '%s', ignoring.",
                                        "Invalid device path or latency specified in '%s', ignoring."},
                                       &path, &setting);
            r <= 0)
                return r;
        usec_t usec;
        // A bare "25ms" becomes 25000. No range is checked beyond what parse_sec() itself accepts.
        if (int r = parse_sec(setting, &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse timer value, ignoring: %s", setting);
                return 0;
        }
        CGroupIODeviceLatency *l = append_entry(&c->io_device_latencies, path);
        if (!l)
                return log_oom();
        // The target is kept in microseconds, as parsed.
        l->target_usec = usec;
        return 0;
}

// Follows config_parse_io_device_weight step by step but fills the legacy list, which has its own
// entry type and is reset separately.
DECLARE_CONFIG_PARSER(config_parse_blockio_device_weight) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        deprecated_blockio(unit, filename, line, lvalue);
        if (isempty(rvalue)) {
                while (c->blockio_device_weights)
                        cgroup_context_free_blockio_device_weight(c, c->blockio_device_weights);
                return 0;
        }
        OwnedStr path;
        const char *setting;
        if (int r = device_and_setting(unit, filename, line, lvalue, rvalue, userdata,
                                       {"Failed to extract device node and weight from '%s', ignoring.",
                                        "Invalid device node or weight specified in '%s', ignoring."},
                                       &path, &setting);
            r <= 0)
                return r;
        uint64_t weight;
        // The legacy block I/O controller has a weight range of its own, so the parser for the IO
        // weights cannot stand in for this one.
        if (int r = cg_blkio_weight_parse(setting, &weight); r < 0 || weight == UINT64_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, r < 0 ? r : -EINVAL,
                           "Invalid block IO weight '%s', ignoring: %m", setting);
                return 0;
        }
        CGroupBlockIODeviceWeight *w = append_entry(&c->blockio_device_weights, path);
        if (!w)
                return log_oom();
        w->weight = weight;
        return 0;
}

// Does its own splitting instead of calling device_and_setting(), because here the second part is
// optional and the first may be a group name rather than a path.
DECLARE_CONFIG_PARSER(config_parse_device_allow) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        if (isempty(rvalue)) {
                while (c->device_allow)
                        cgroup_context_free_device_allow(c, c->device_allow);
                return 0;
        }
        const char *p = rvalue;
        OwnedStr word;
        int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
        if (r == -ENOMEM)
                return log_oom();
        // Zero means there was no word at all, which is reported in the same way as a syntax
        // error.
        if (r <= 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to extract device path and rights from '%s', ignoring.", rvalue);
                return 0;
        }
        OwnedStr path;
        // Expanded before the prefix test, so a specifier may also produce a group name.
        if (r = expand_or_warn(parser_unit(userdata), unit, filename, line, word.get(), AS_PATH, true, path.put());
            r <= 0)
                return r;
        // A driver group from /proc/devices, resolved when the cgroup is realized.
        if (!startswith(path.get(), "block-") && !startswith(path.get(), "char-")) {
                // Names with a "block-" or "char-" prefix skip this block: they are not file
                // system paths and would fail the device node check.
                if (path_simplify_and_warn(path.get(), PathCheckFlags(0), unit, filename, line, lvalue) < 0)
                        return 0;
                // Checked on the simplified path, so redundant slashes do not matter to the test.
                if (!valid_device_node_path(path.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid device node path '%s', ignoring.",
                                   path.get());
                        return 0;
                }
        }
        if (p)
                p += strspn(p, WHITESPACE);
        // Stays 0 when the line gives no rights, and that 0 is handed on as it is. "/dev/null rw"
        // leaves p at "rw", whereas "/dev/null" alone leaves nothing to parse.
        CGroupDevicePermissions perm = CGroupDevicePermissions(0);
        if (!isempty(p)) {
                perm = cgroup_device_permissions_from_string(p);
                // Bad rights drop the whole line instead of adding the device with fewer rights
                // than were asked for.
                if (perm < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, perm, "Invalid device rights '%s', ignoring.", p);
                        return 0;
                }
        }
        if (cgroup_context_add_device_allow(c, path.get(), perm) < 0)
                return log_oom();
        return 0;
}

// A failing probe stops the file with the path listed: it fails only where the cgroup hierarchy cannot
// be told, and then nothing of the unit's firewall could work.
DECLARE_CONFIG_PARSER(config_parse_ip_filter_bpf_progs) {
        (void) section, (void) section_line, (void) ltype;
        // data is the string list itself, so the ingress and egress keys can share this parser,
        // each with its own list.
        auto *paths = static_cast<char ***>(data);
        assert(paths);
        if (isempty(rvalue)) {
                *paths = strv_free(*paths);
                return 0;
        }
        OwnedStr path;
        if (int r = expand_or_warn(parser_unit(userdata), unit, filename, line, rvalue, AS_PATH, true, path.put());
            r <= 0)
                return r;
        // An absolute path is demanded here, which the device parsers do not ask for through this
        // flag.
        if (path_simplify_and_warn(path.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                return 0;
        // A path already listed is skipped, and path then frees its copy. Otherwise release()
        // hands the string to the list, and the order of the two tests ensures it is not given up
        // for a duplicate.
        if (!strv_contains(*paths, path.get()) && strv_consume(paths, path.release()) < 0)
                return log_oom();

        int r = bpf_firewall_supported();
        if (r < 0)
                return r;
        // Missing support is not an error at this point: the path remains listed and parsing
        // carries on after the message.
        if (r < BPF_FIREWALL_SUPPORTED_WITH_MULTI) {
                // Static, so it covers all units the process loads: the first occurrence is logged
                // as a warning and later ones at debug level.
                static bool warned = false;
                log_full(warned ? LOG_DEBUG : LOG_WARNING,
                         "File %s:%u configures an IP firewall with BPF programs (%s=%s), but the local system does "
                         "not support BPF/cgroup based firewalling with multiple filters.\n"
                         "Starting this unit will fail! (This warning is only shown for the first loaded unit using "
                         "IP firewalling.)",
                         filename, line, lvalue, rvalue);
                warned = true;
        }
        return 0;
}

// Takes "TYPE:PATH". For "egress:/sys/fs/bpf/prog" the word is "egress" and p is left at the path
// after the colon.
DECLARE_CONFIG_PARSER(config_parse_bpf_foreign_program) {
        (void) section, (void) section_line, (void) ltype;
        CGroupContext *c = context(data);
        if (isempty(rvalue)) {
                while (c->bpf_foreign_programs)
                        cgroup_context_remove_bpf_foreign_program(c, c->bpf_foreign_programs);
                return 0;
        }
        const char *p = rvalue;
        OwnedStr word;
        // The colon replaces blanks as the separator and no unquoting is done, so quote characters
        // would be taken as part of the value.
        int r = extract_first_word(&p, word.put(), ":", ExtractFlags(0));
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse foreign BPF program, ignoring: %s",
                           rvalue);
                return 0;
        }
        // Covers a missing type as well as a type with no path behind it.
        if (r == 0 || isempty(p)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid syntax in %s=, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        // Resolved before the path is expanded, so a line with an unknown type is dropped without
        // further work.
        int attach_type = bpf_cgroup_attach_type_from_string(word.get());
        if (attach_type < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, attach_type, "Unknown BPF attach type=%s, ignoring: %s",
                           word.get(), rvalue);
                return 0;
        }
        OwnedStr path;
        // Calls the expander directly and sorts the errors here: running out of memory ends the
        // parse, while a bad specifier costs only this line, with both the path and the full value
        // in the message.
        r = unit_full_printf_full(parser_unit(userdata), p, AS_PATH, path.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in '%s', ignoring: %s", p, rvalue);
                return 0;
        }
        if (path_simplify_and_warn(path.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                return 0;
        // A failure here is returned and not passed over, since the value has been checked by now
        // and the fault is not in the line.
        if (r = cgroup_context_add_bpf_foreign_program(c, static_cast<uint32_t>(attach_type), path.get()); r < 0)
                return log_error_errno(r, "Failed to add foreign BPF program to cgroup context: %m");
        return 0;
}

// The list head arrives through data, so this code does not depend on which rule list it fills.
// Rules are added without comparing them to those already there.
DECLARE_CONFIG_PARSER(config_parse_cgroup_socket_bind) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        auto *head = static_cast<CGroupSocketBindItem **>(data);
        assert(head);
        // The helper's result is stored back into the head, so the list can be extended again by
        // later lines.
        if (isempty(rvalue)) {
                *head = cgroup_context_remove_socket_bind(head);
                return 0;
        }
        int family, protocol;
        uint16_t nr_ports, port_min;
        // The four outputs are read only after both error checks have passed, since they are not
        // initialized above.
        int r = parse_socket_bind_item(rvalue, &family, &protocol, &nr_ports, &port_min);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Unable to parse %s= assignment, ignoring: %s", lvalue,
                           rvalue);
                return 0;
        }
        // The item lives on the stack for this call, so the list has to receive a duplicate and
        // not this address.
        const CGroupSocketBindItem item = {
                .address_family = family, .ip_protocol = protocol, .nr_ports = nr_ports, .port_min = port_min};
        if (cgroup_context_add_socket_bind_item_dup(head, &item) < 0)
                return log_oom();
        return 0;
}
