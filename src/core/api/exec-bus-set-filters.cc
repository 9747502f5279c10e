// A transient unit's system-call, address-family and file-system filters and its security labels, set over
// the bus.
#include <errno.h>

#include <seccomp.h>

#include "af-list.h"
#include "bpf-restrict-fs.h"
#include "errno-list.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

// SELinux labels never begin with "-", which the loader reads as the ignore-failure prefix.
int set_selinux_context(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (s[0] == '-')
                return bus_setter_invalid_setting(error, name, s);
        // The check is given the same flags as the write below, so both go by the same escaping.
        if (int r = bus_setter_check_text(name, s, flags | UNIT_ESCAPE_SPECIFIERS, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // An empty string is stored as null, meaning no label, and the line then becomes the empty
        // assignment.
        if (int r = free_and_strdup(&c->selinux_context, isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, flags | UNIT_ESCAPE_SPECIFIERS, name, "%s=%s", name, s);
        return 1;
}

// A leading "@" marks a group, which is looked up in the filter sets. For a single call, only
// __NR_SCMP_ERROR means unknown: libseccomp gives other negative numbers to calls that exist on
// some architecture but not on this one, and those count as resolved.
bool syscall_name_resolves(const char *name) {
        if (name[0] == '@')
                return syscall_filter_set_find(name);
        return seccomp_syscall_resolve_name(name) != __NR_SCMP_ERROR;
}

// An entry of SystemCallFilter= ("name" or "name:errno") or of SystemCallLog= (the name alone): its call
// or group, pointing into the entry or into buf, and its errno, -1 for none.
struct SyscallEntry {
        // Holds the name split off from a "name:errno" entry and stays empty when name points into
        // the caller's string. The name is therefore good only while both this struct and the list
        // it came from exist.
        OwnedStr buf;
        const char *name;
        int error;
};

// Returns 0, -EINVAL for an entry the setting refuses, or -ENOMEM.
template <bool Filter>
int split_syscall_entry(const char *s, bool allow, SyscallEntry *ret) {
        // A log entry carries no errno, so nothing is split: "read:EPERM" would be taken whole as
        // a name.
        if (!Filter) {
                ret->name = s;
                ret->error = -1;
                return 0;
        }
        int e;
        OwnedStr n;
        // Parse failures other than lack of memory are folded into -EINVAL, so callers have just
        // two errors to tell apart.
        if (int r = parse_syscall_and_errno(s, n.put(), &e); r < 0)
                return r == -ENOMEM ? r : -EINVAL;
        // An errno says how a refused call fails, which makes no sense for a call being allowed.
        // "mount:EPERM" is accepted in a deny list and refused in an allow list.
        if (allow && e >= 0)
                return -EINVAL;
        // The string moves into buf first, and name is then taken from there, so the pointer
        // outlives the local n.
        ret->buf.reset(n.release());
        ret->name = ret->buf.get();
        ret->error = e;
        return 0;
}

// Appends a blank (unless *line is empty) and the entry in the form the loader reads back. Returns 0 or
// -ENOMEM.
int extend_syscall_line(char **line, const char *name, int error) {
        // The kill marker is tested first because it is not a real errno and must be written as a
        // word. Otherwise "mount" with -1 stays "mount", with EPERM it becomes "mount:EPERM", and
        // an errno that has no name is written as its number.
        if (error == SECCOMP_ERROR_NUMBER_KILL)
                return strextendf_with_separator(line, " ", "%s:kill", name);
        if (error < 0)
                return strextendf_with_separator(line, " ", "%s", name);
        if (const char *e = errno_to_name(error))
                return strextendf_with_separator(line, " ", "%s:%s", name, e);
        return strextendf_with_separator(line, " ", "%s:%i", name, error);
}

// SystemCallFilter= and SystemCallLog=. Every entry is checked in checking calls too, so that a bad
// one is refused before earlier properties are applied; names that resolve to no call or group are
// ignored and left out of the line.
template <bool Filter>
int set_syscalls(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        // First pass: it only splits the entries to find bad ones, and the results are thrown
        // away. The second pass below splits them again, once it is certain that the whole list is
        // good.
        for (const char *s : strv_range(l.get())) {
                SyscallEntry e;
                if (int r = split_syscall_entry<Filter>(s, allow, &e); r < 0)
                        return r == -ENOMEM ? r : bus_setter_invalid_setting(error, name, s);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // References to the fields of the chosen setting, so that the rest of the function can
        // serve both without further cases.
        Hashmap *&map = Filter ? c->syscall_filter : c->syscall_log;
        bool &allow_list = Filter ? c->syscall_allow_list : c->syscall_log_allow_list;
        // An empty list drops the table whichever way the flag was set. The next call then starts
        // a new one and decides its kind afresh.
        if (strv_isempty(l.get())) {
                allow_list = false;
                map = hashmap_free(map);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        bool created = false;
        // The first call with entries decides whether the table is an allow list or a deny list.
        // Later calls keep that kind, even when their own flag says the opposite.
        if (!map) {
                map = hashmap_new(nullptr);
                if (!map)
                        return log_oom();
                created = true;
                allow_list = allow;
                // Only a new allow list of the filter is seeded with the "@default" group. The log
                // setting and deny lists start out empty.
                if (Filter && allow)
                        if (int r = seccomp_parse_syscall_filter("@default", -1, map,
                                                                 SECCOMP_PARSE_PERMISSIVE | SECCOMP_PARSE_ALLOW_LIST,
                                                                 u->id, nullptr, 0);
                            r < 0)
                                return r;
        }
        // Two separate facts go to the parser: INVERT follows the flag of this call, ALLOW_LIST
        // the kind of the table. A deny call on a table that began as an allow list sets both.
        SeccompParseFlags pf = SECCOMP_PARSE_LOG | SECCOMP_PARSE_PERMISSIVE;
        if (!allow)
                pf |= SECCOMP_PARSE_INVERT;
        if (allow_list)
                pf |= SECCOMP_PARSE_ALLOW_LIST;
        OwnedStr line;
        for (const char *s : strv_range(l.get())) {
                SyscallEntry e;
                // Checked above: only memory can run out here.
                if (int r = split_syscall_entry<Filter>(s, allow, &e); r < 0)
                        return r;
                // Being permissive, the parser does not fail on an unknown name. Such a name is
                // then left out of the line by the test that follows, so "read nosuchcall" is
                // written as "read".
                if (int r = seccomp_parse_syscall_filter(e.name, e.error, map, pf, u->id, nullptr, 0); r < 0)
                        return r;
                if (!syscall_name_resolves(e.name))
                        continue;
                if (int r = extend_syscall_line(inout(line), e.name, e.error); r < 0)
                        return r;
        }
        // Nothing resolved: a new table still has to come back, with no entries in it.
        const char *text = strempty(line.get());
        // The table existed before and this call named nothing known, so there is no change to
        // record.
        if (isempty(text) && !created)
                return 1;
        // An empty assignment would read back as a reset and lose the allow list. Naming
        // "@default", which the new table was seeded with, keeps it. A new deny list is written as
        // a lone "~" instead.
        if (isempty(text) && Filter && allow)
                text = "@default";
        bus_setter_write_settingf(u, flags, name, "%s=%s%s", name, allow ? "" : "~", text);
        return 1;
}

int set_syscall_archs(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        size_t n = strv_length(l.get());
        Owned<uint32_t, free> archs{malloc_array<uint32_t>(n)};
        if (!archs)
                return -ENOMEM;
        // All names are turned into numbers before the applying test, so an unknown architecture
        // is refused in checking calls too and before the set is touched.
        for (size_t i = 0; i < n; i++)
                if (seccomp_arch_from_string(l.get()[i], &archs.get()[i]) < 0)
                        return bus_setter_invalid_setting(error, name, l.get()[i]);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // There is no early return for the empty list: the loop below then does nothing, and the
        // joined text is empty, which gives the resetting line.
        if (n == 0)
                c->syscall_archs = set_free(c->syscall_archs);
        // The set holds each number plus one, because libseccomp's native architecture is 0 and
        // would otherwise be stored as a null pointer. Whoever reads the set has to subtract the
        // one again.
        for (size_t i = 0; i < n; i++)
                if (set_ensure_put(&c->syscall_archs, nullptr, UINT_TO_PTR(archs.get()[i] + 1)) < 0)
                        return -ENOMEM;
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, joined.get());
        return 1;
}

int set_syscall_errno(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        // Linux errno values end at 4095, so 0 and 4096 are both refused. The kill marker is let
        // through as the single exception.
        if ((v < 1 || v > 4095) && v != SECCOMP_ERROR_NUMBER_KILL)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->syscall_errno = v;
        // The loader takes the marker by its word; its number is no errno.
        if (v == SECCOMP_ERROR_NUMBER_KILL)
                bus_setter_write_settingf(u, flags, name, "%s=kill", name);
        else
                bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        return 1;
}

// Every family name is checked in checking calls too, as for the system-call filter.
int set_address_families(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        for (const char *s : strv_range(l.get()))
                if (af_from_name(s) < 0)
                        return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // With an empty list the flag alone carries the meaning. An allow list of nothing is
        // written as "none" and permits no family, while an empty deny list is written as the bare
        // assignment and lifts the restriction. In both cases the set is freed, so the next call
        // with entries decides the kind anew.
        if (strv_isempty(l.get())) {
                c->address_families_allow_list = allow;
                c->address_families = set_free(c->address_families);
                bus_setter_write_settingf(u, flags, name, "RestrictAddressFamilies=%s", allow ? "none" : "");
                return 1;
        }
        // The kind is fixed together with the creation of the set, and the comparison in the loop
        // below relies on it.
        if (!c->address_families) {
                c->address_families = set_new(nullptr);
                if (!c->address_families)
                        return log_oom();
                c->address_families_allow_list = allow;
        }
        for (const char *s : strv_range(l.get())) {
                int af = af_from_name(s); // a family: checked above
                // A call of the set's own kind adds, one of the other kind takes away. If the set
                // allows AF_INET and AF_UNIX, a deny call for AF_INET leaves AF_UNIX; if the set
                // denies AF_INET, an allow call for it removes that entry. Removing a family that
                // is not in the set does nothing.
                if (c->address_families_allow_list == allow) {
                        if (set_put(c->address_families, INT_TO_PTR(af)) < 0)
                                return -ENOMEM;
                } else
                        set_remove(c->address_families, INT_TO_PTR(af));
        }
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        // The line repeats what this call asked for, "~" included, and not the set that came out
        // of it.
        bus_setter_write_settingf(u, flags, name, "RestrictAddressFamilies=%s%s", allow ? "" : "~", joined.get());
        return 1;
}

int set_restrict_filesystems(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                             vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool allow;
        OwnedStrv l;
        if (int r = bus_read_flagged_strv(message, &allow, l.put()); r < 0)
                return r;
        // Only the text of each name is checked at this stage. Whether it names a known file
        // system is left to the parser further down.
        for (const char *s : strv_range(l.get()))
                if (int r = bus_setter_check_text(name, s, flags, error); r < 0)
                        return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Unlike for address families, the flag does not matter here: an empty list always lifts
        // the restriction, and there is no "none" form.
        if (strv_isempty(l.get())) {
                c->restrict_filesystems_allow_list = false;
                c->restrict_filesystems = set_free_free(c->restrict_filesystems);
                bus_setter_write_settingf(u, flags, name, "RestrictFileSystems=");
                return 1;
        }
        // The set itself is not created here; the parser is handed the address of the pointer. The
        // kind must be settled before the parse flags are put together, since they are derived
        // from it.
        if (!c->restrict_filesystems)
                c->restrict_filesystems_allow_list = allow;
        // As for system calls, INVERT comes from this call and ALLOW_LIST from the kind the set
        // already has.
        FilesystemParseFlags pf = FILESYSTEM_PARSE_LOG;
        if (!allow)
                pf |= FILESYSTEM_PARSE_INVERT;
        if (c->restrict_filesystems_allow_list)
                pf |= FILESYSTEM_PARSE_ALLOW_LIST;
        for (const char *s : strv_range(l.get()))
                if (int r = bpf_restrict_fs_parse_filesystem(s, &c->restrict_filesystems, pf, u->id, nullptr, 0); r < 0)
                        return r;
        OwnedStr joined{strv_join(l.get(), " ")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s%s", name, allow ? "" : "~", joined.get());
        return 1;
}

// AppArmorProfile= and SmackProcessLabel=: "-" in front asks to ignore a failure to apply it.
template <bool Smack>
int set_security_label(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        // An int and not a bool, because the bus library stores a boolean as an int and would
        // write past a smaller variable.
        int ignore;
        const char *s;
        if (int r = vx_bus_message_read(message, "(bs)", &ignore, &s); r < 0)
                return r;
        if (int r = bus_setter_check_text(name, s, flags, error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char *&label = Smack ? c->smack_process_label : c->apparmor_profile;
        if (int r = free_and_strdup(&label, isempty(s) ? nullptr : s); r < 0)
                return r;
        // The ignore flag is kept only along with a label. Clearing the label clears the flag too,
        // so it can't linger and apply to a label set later.
        bool b = !isempty(s) && ignore;
        if (Smack)
                c->smack_process_label_ignore = b;
        else
                c->apparmor_profile_ignore = b;
        // The pair (true, "x") is written as "AppArmorProfile=-x" and (false, "x") as
        // "AppArmorProfile=x", so the flag travels in the prefix.
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s%s", name,
                                  ignore ? "-" : "", s);
        return 1;
}

// The template arguments pick the fields: true is the filter and false the log for set_syscalls(),
// while for set_security_label() true is Smack and false AppArmor. Swapping them would still
// compile and store into the wrong setting.
const BusPropertySetter filters_rows[] = {
        {"MemoryDenyWriteExecute", MEMBER(memory_deny_write_execute, bus_set_transient_bool)},
        {"RestrictRealtime", MEMBER(restrict_realtime, bus_set_transient_bool)},
        {"RestrictSUIDSGID", MEMBER(restrict_suid_sgid, bus_set_transient_bool)},
        {"LockPersonality", MEMBER(lock_personality, bus_set_transient_bool)},
        {"SELinuxContext", set_selinux_context},
        {"SystemCallFilter", set_syscalls<true>},
        {"SystemCallLog", set_syscalls<false>},
        {"SystemCallArchitectures", set_syscall_archs},
        {"SystemCallErrorNumber", set_syscall_errno},
        {"RestrictAddressFamilies", set_address_families},
        {"RestrictFileSystems", set_restrict_filesystems},
        {"AppArmorProfile", set_security_label<false>},
        {"SmackProcessLabel", set_security_label<true>},
};

} // namespace

const BusPropertySetterTable filters_setters{filters_rows, false};

} // namespace exec_bus_set
