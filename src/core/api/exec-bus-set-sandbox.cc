// The namespaces, protections and mount-namespace paths of a transient unit's processes, set over the bus.
#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mount.h>

#include "escape.h"
#include "mountpoint-util.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

constexpr char kPrivateTmp[] = "PrivateTmp", kPrivateUsers[] = "PrivateUsers",
               kProtectControlGroups[] = "ProtectControlGroups";

// PrivateTmp=, PrivateUsers= and ProtectControlGroups= as booleans: true is the mode's second value.
template <auto Member, auto Yes, auto No>
int set_mode_bool(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        int b;
        if (int r = vx_bus_message_read(message, "b", &b); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->*Member = b ? Yes : No;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, yes_no(b));
        return 1;
}

int format_namespaces(uint64_t v, char **ret) {
        return namespace_flags_to_string(static_cast<unsigned long>(v), ret);
}

int set_restrict_namespaces(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v = c->restrict_namespaces;
        int r = set_named_mask<format_namespaces>(u, name, &v, message, flags, error);
        if (r > 0)
                c->restrict_namespaces = static_cast<unsigned long>(v);
        return r;
}

int set_mount_flags(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        uint64_t v;
        if (int r = vx_bus_message_read(message, "t", &v); r < 0)
                return r;
        if (!IN_SET(v, UINT64_C(0), static_cast<uint64_t>(MS_SHARED), static_cast<uint64_t>(MS_SLAVE),
                    static_cast<uint64_t>(MS_PRIVATE)))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %" PRIu64, name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        c->mount_propagation_flag = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, strempty(mount_propagation_flag_to_string(v)));
        return 1;
}

// The entry after its "-" and then "+" prefixes.
char *path_list_path(char *entry) {
        if (*entry == '-')
                entry++;
        if (*entry == '+')
                entry++;
        return entry;
}

char ***path_list_of(ExecContext *c, const char *name) {
        if (streq(name, "ReadWriteDirectories") || streq(name, "ReadWritePaths"))
                return &c->read_write_paths;
        if (streq(name, "ReadOnlyDirectories") || streq(name, "ReadOnlyPaths"))
                return &c->read_only_paths;
        if (streq(name, "ExecPaths"))
                return &c->exec_paths;
        if (streq(name, "NoExecPaths"))
                return &c->no_exec_paths;
        if (streq(name, "ExtensionDirectories"))
                return &c->extension_directories;
        return &c->inaccessible_paths;
}

// The mount-namespace path lists: the line names only the entries that are new to the list, as the
// loader appends every one it reads.
int set_path_list(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (char **i = l.get(); i && *i; i++) {
                char *entry = *i, *path = path_list_path(entry);
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s", name);
                path_simplify(path);
                if (int r = bus_setter_check_text(name, entry, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char ***list = path_list_of(c, name);
        if (strv_isempty(l.get()))
                return empty_list(u, flags, name, list);
        // The new entries, borrowed from l.
        Owned<char *, free> added{malloc_array<char *>(strv_length(l.get()) + 1)};
        if (!added)
                return -ENOMEM;
        size_t n = 0;
        for (char *entry : strv_range(l.get())) {
                if (strv_contains(*list, entry))
                        continue;
                if (int r = strv_extend(list, entry); r < 0)
                        return r;
                added.get()[n++] = entry;
        }
        added.get()[n] = nullptr;
        // Each entry is quoted: a backslash goes before quotes and backslashes within it.
        OwnedStr joined{
                unit_concat_strv(added.get(), UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_EXEC_SYNTAX))};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, joined.get());
        return 1;
}

// The loader appends what each line names: the reset line goes first, then the whole list.
int set_exec_search_path(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (const char *p : strv_range(l.get())) {
                if (!path_is_absolute(p) || !path_is_normalized(p) || strchr(p, ':'))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s", name);
                if (int r = bus_setter_check_text(name, p, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        UnitWriteFlags esc = UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS);
        if (strv_isempty(l.get()))
                return empty_list(u, esc, name, &c->exec_search_path);
        if (int r = strv_extend_strv(&c->exec_search_path, l.get(), true); r < 0)
                return r;
        OwnedStr joined{strv_join(c->exec_search_path, ":")};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, esc, name, "ExecSearchPath=");
        bus_setter_write_settingf(u, esc, name, "ExecSearchPath=%s", joined.get());
        return 1;
}

// A bind-mount path as the loader's field splitter reads it back: a backslash before each character
// that would end the field or start a quote.
char *escape_bind_path(const char *p) {
        return shell_escape(p, ": \t\"'");
}

int set_bind_paths(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        auto each = [&](const char *source, const char *destination, int ignore_enoent, uint64_t mount_flags) {
                if (!path_is_absolute(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not absolute.",
                                                 source);
                if (!path_is_absolute(destination))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Destination path %s is not absolute.",
                                                 destination);
                if (mount_flags & ~static_cast<uint64_t>(MS_REC))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Unknown mount flags.");
                for (const char *p : {source, destination})
                        if (int k = bus_setter_check_text(name, p, flags, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                BindMount b = {};
                b.source = const_cast<char *>(source);
                b.destination = const_cast<char *>(destination);
                b.read_only = strstr(name, "ReadOnly");
                b.recursive = mount_flags & MS_REC;
                b.ignore_enoent = ignore_enoent;
                if (int k = bind_mount_add(&c->bind_mounts, &c->n_bind_mounts, &b); k < 0)
                        return k;
                OwnedStr s{escape_bind_path(source)}, d{escape_bind_path(destination)};
                if (!s || !d)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s%s:%s:%s",
                                          name, ignore_enoent ? "-" : "", s.get(), d.get(),
                                          b.recursive ? "rbind" : "norbind");
                return 0;
        };
        int any = bus_setter_read_each<const char *, const char *, int, uint64_t>(message, "(ssbt)", each);
        if (any < 0)
                return any;
        if (!any && unit_write_flags_is_applying(flags)) {
                bind_mount_free_many(c->bind_mounts, c->n_bind_mounts);
                c->bind_mounts = nullptr;
                c->n_bind_mounts = 0;
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

int set_temporary_filesystems(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                              vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        auto each = [&](const char *path, const char *options) {
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Mount point %s is not absolute.",
                                                 path);
                for (const char *t : {path, options})
                        if (int k = bus_setter_check_text(name, t, flags, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                if (int k = temporary_filesystem_add(&c->temporary_filesystems, &c->n_temporary_filesystems, path,
                                                     options);
                    k < 0)
                        return k;
                // The loader takes the entry apart at blanks and quotes, then cuts the path off at the first
                // ":", honouring a backslash before the next character each time.
                OwnedStr in_entry{shell_escape(path, ":")};
                if (!in_entry)
                        return -ENOMEM;
                OwnedStr p{shell_escape(in_entry.get(), " \t\"'")}, o{shell_escape(options, " \t\"'")};
                if (!p || !o)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", name,
                                          p.get(), o.get());
                return 0;
        };
        int any = bus_setter_read_each<const char *, const char *>(message, "(ss)", each);
        if (any < 0)
                return any;
        if (!any && unit_write_flags_is_applying(flags)) {
                temporary_filesystem_free_many(c->temporary_filesystems, c->n_temporary_filesystems);
                c->temporary_filesystems = nullptr;
                c->n_temporary_filesystems = 0;
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

const BusPropertySetter sandbox_rows[] = {
        {"PrivateDevices", MEMBER(private_devices, bus_set_transient_bool)},
        {"PrivateNetwork", MEMBER(private_network, bus_set_transient_bool)},
        {"PrivateIPC", MEMBER(private_ipc, bus_set_transient_bool)},
        {"RemoveIPC", MEMBER(remove_ipc, bus_set_transient_bool)},
        {"ProtectKernelTunables", MEMBER(protect_kernel_tunables, bus_set_transient_bool)},
        {"ProtectKernelModules", MEMBER(protect_kernel_modules, bus_set_transient_bool)},
        {"ProtectKernelLogs", MEMBER(protect_kernel_logs, bus_set_transient_bool)},
        {"ProtectClock", MEMBER(protect_clock, bus_set_transient_bool)},
        {"ProtectHostname", MEMBER(protect_hostname, bus_set_transient_bool)},
        {"PrivateMounts", MEMBER(private_mounts, bus_set_transient_tristate)},
        {"MountAPIVFS", MEMBER(mount_apivfs, bus_set_transient_tristate)},
        {"BindLogSockets", MEMBER(bind_log_sockets, bus_set_transient_tristate)},
        {"RootDirectory", MEMBER(root_directory, bus_set_transient_path)},
        {"NetworkNamespacePath", MEMBER(network_namespace_path, bus_set_transient_path)},
        {"IPCNamespacePath", MEMBER(ipc_namespace_path, bus_set_transient_path)},
        {"ProtectSystem", MEMBER(protect_system, bus_set_transient_enum<protect_system_from_string>)},
        {"ProtectHome", MEMBER(protect_home, bus_set_transient_enum<protect_home_from_string>)},
        {"ProtectProc", MEMBER(protect_proc, bus_set_transient_enum<protect_proc_from_string>)},
        {"ProcSubset", MEMBER(proc_subset, bus_set_transient_enum<proc_subset_from_string>)},
        {"PrivatePIDs",
         MEMBER(private_pids, (bus_set_transient_enum<private_pids_from_string, private_pids_to_string>) )},
        {"PrivateTmpEx",
         MEMBER(private_tmp, (bus_set_transient_enum<private_tmp_from_string, private_tmp_to_string, kPrivateTmp>) )},
        {"PrivateUsersEx",
         MEMBER(private_users,
                (bus_set_transient_enum<private_users_from_string, private_users_to_string, kPrivateUsers>) )},
        {"ProtectControlGroupsEx",
         MEMBER(protect_control_groups,
                (bus_set_transient_enum<protect_control_groups_from_string, protect_control_groups_to_string,
                                        kProtectControlGroups>) )},
        {"PrivateTmp", set_mode_bool<&ExecContext::private_tmp, PRIVATE_TMP_CONNECTED, PRIVATE_TMP_NO>},
        {"PrivateUsers", set_mode_bool<&ExecContext::private_users, PRIVATE_USERS_SELF, PRIVATE_USERS_NO>},
        {"ProtectControlGroups",
         set_mode_bool<&ExecContext::protect_control_groups, PROTECT_CONTROL_GROUPS_YES, PROTECT_CONTROL_GROUPS_NO>},
        {"RestrictNamespaces", set_restrict_namespaces},
        {"MountFlags", set_mount_flags},
        {"ReadWritePaths", set_path_list},
        {"ReadOnlyPaths", set_path_list},
        {"InaccessiblePaths", set_path_list},
        {"ExecPaths", set_path_list},
        {"NoExecPaths", set_path_list},
        {"ExtensionDirectories", set_path_list},
        {"ReadWriteDirectories", set_path_list},
        {"ReadOnlyDirectories", set_path_list},
        {"InaccessibleDirectories", set_path_list},
        {"ExecSearchPath", set_exec_search_path},
        {"BindPaths", set_bind_paths},
        {"BindReadOnlyPaths", set_bind_paths},
        {"TemporaryFileSystem", set_temporary_filesystems},
};

} // namespace

const BusPropertySetterTable sandbox_setters{sandbox_rows, false};

} // namespace exec_bus_set
