// Mount units: file systems mounted at a path. Here: the record's defaults, the load with its
// verification, the dependencies a mount adds implicitly and by default, the dump, the accessors of the
// bus layer and the perpetual root mount.
#include "mount.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup.h"
#include "exec-credential.h"
#include "exec-runtime.h"
#include "fstab-util.h"
#include "glyph-util.h"
#include "initrd-util.h"
#include "job.h"
#include "manager.h"
#include "mount-setup.h"
#include "mount-bus.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "utf8.h"
#include "vexmora/vx-event.h"

namespace {

// Indexed by MountExecCommand, so the strings must keep the enum's order: MOUNT_EXEC_UNMOUNT is 1
// and finds "ExecUnmount".
const char *const mount_exec_command_table[_MOUNT_EXEC_COMMAND_MAX] = {"ExecMount", "ExecUnmount", "ExecRemount"};

// Indexed by MountResult in the same way: MOUNT_FAILURE_TIMEOUT is 2 and finds "timeout". A result
// added to the enum without a string here would leave a null entry at the end, since the array's
// size comes from _MOUNT_RESULT_MAX.
const char *const mount_result_table[_MOUNT_RESULT_MAX] = {
        "success", "resources", "timeout", "exit-code", "signal", "core-dump", "start-limit-hit", "protocol",
};

// The spec itself is embedded in Mount, so just its strings are released; the cleared pointers
// then read as unset.
void mount_spec_done(MountSpec *p) {
        free_and_clear(p->what);
        free_and_clear(p->options);
        free_and_clear(p->fstype);
}

bool mount_is_network(const MountSpec *p) {
        // The option is tested before the type, so a disk file system such as ext4 on a network
        // block device counts as a network mount once it carries _netdev. A parsing error is
        // negative and falls through to the type.
        if (fstab_filter_options(p->options, "_netdev\0", nullptr, nullptr, nullptr, nullptr) > 0)
                return true;
        return p->fstype && fstype_is_network(p->fstype);
}

bool mount_spec_is_bind(const MountSpec *p) {
        return fstab_is_bind(p->options, p->fstype);
}

// names is a list of strings separated by NUL and ended by an empty one; callers write "loop\0"
// and the literal's own terminator supplies the end. An option parsing error counts as not having
// the option.
bool mount_spec_has_option(const MountSpec *p, const char *names) {
        return fstab_filter_options(p->options, names, nullptr, nullptr, nullptr, nullptr) > 0;
}

// The last of "nofail" and "fail" in the unit file decides whether the target waits for the mount.
bool mount_file_says_nofail(const Mount *m) {
        const char *found = nullptr;
        // The file's options are read even while the table spec is the effective one. A mount
        // known from the table alone, or options that fail to parse, give false. With
        // "nofail,fail" the last match is "fail", so the target waits.
        if (!m->from_file ||
            fstab_filter_options(m->file_spec.options, "nofail\0fail\0", &found, nullptr, nullptr, nullptr) <= 0)
                return false;
        return streq(found, "nofail");
}

// Tags each dependency with where its parameters came from. It tests from_table first, as
// mount_effective_spec does, so a mounted unit that also has a file gets the mountinfo tag.
UnitDependencyMask mount_source_mask(const Mount *m) {
        return m->from_table ? UNIT_DEPENDENCY_MOUNTINFO : UNIT_DEPENDENCY_MOUNT_FILE;
}

int mount_add_device_dependencies(Mount *m) {
        Unit *u = &m->meta;
        const MountSpec *p = mount_effective_spec(m);
        if (!p || !p->what)
                return 0;
        // A bind mount's source is a directory, and the kernel's names for the root and a network
        // root have no device unit to wait for.
        if (mount_spec_is_bind(p) || !is_device_path(p->what) || path_equal(p->what, "/dev/root") ||
            path_equal(p->what, "/dev/nfs") || path_equal(m->where, "/"))
                return 0;
        UnitDependencyMask mask = mount_source_mask(m);

        // Only a positive answer binds the mount to its device. An absent option, an unreadable
        // value and an explicit "no" all end in the weaker Requires.
        UnitDependency dep = mount_is_bound_to_device(m) > 0 ? UNIT_BINDS_TO : UNIT_REQUIRES;
        if (int r = unit_add_node_dependency(u, p->what, dep, mask); r < 0)
                return r;

        // Unless the option decides, a mount from a unit file also stops when its device is stopped.
        if (int r = mount_is_bound_to_device(m); r < 0) {
                // -EIDRM is the ordinary case of an absent option and is not worth a message;
                // other errors are logged and then handled as if the option were absent. An
                // explicit "no" returns 0 and never gets here, so it also turns off the stop
                // propagation below.
                if (r != -EIDRM)
                        log_unit_debug_errno(u, r, "Failed to get x-vexmora.device-bound= option, ignoring: %m");
                if (m->from_file)
                        if (int k = unit_add_node_dependency(u, p->what, UNIT_STOP_PROPAGATED_FROM, mask); k < 0)
                                return k;
        }
        return unit_add_blockdev_dependency(u, p->what, mask);
}

int mount_add_mount_dependencies(Mount *m) {
        Unit *u = &m->meta;
        // The root has no parent directory to wait for. For /var/lib/data the request names
        // /var/lib, not the mount point itself, so the unit does not ask for its own mount.
        if (!path_equal(m->where, "/")) {
                OwnedStr parent;
                if (int r = path_extract_directory(m->where, parent.put()); r < 0)
                        return r;
                // The implicit tag lies outside the mask that mount_add_non_exec_dependencies
                // strips, so this dependency survives a refresh.
                if (int r = unit_add_mounts_for(u, parent.get(), UNIT_DEPENDENCY_IMPLICIT, UNIT_MOUNT_REQUIRES); r < 0)
                        return r;
        }

        // The source of a bind or loop mount, and of any local mount, lives on a mount of its own.
        const MountSpec *f = &m->file_spec;
        // Being absolute is not enough: a CIFS source such as //server/share also starts with a
        // slash, and the network test keeps it from being taken for a local path. A bind or loop
        // mount passes even with _netdev, because its source is a path on this machine.
        if (m->from_file && f->what && path_is_absolute(f->what) &&
            (mount_spec_is_bind(f) || mount_spec_has_option(f, "loop\0") || !mount_is_network(f)))
                if (int r = unit_add_mounts_for(u, f->what, UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES); r < 0)
                        return r;

        // Units that loaded before this mount wait for it now; the temporary directory only orders them.
        bool pull = u->fragment_path && !unit_has_name(u, SPECIAL_TMP_MOUNT);
        // One pass per dependency type, because the type decides which dependency is pulled in
        // beside the ordering. Without a unit file pull is false, and the waiting units get
        // nothing more than After.
        for (int t = 0; t < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX; t++) {
                auto type = static_cast<UnitMountDependencyType>(t);
                Set *s = manager_get_units_needing_mounts_for(u->manager, m->where, type);
                for (void *item : set_items(s)) {
                        auto other = static_cast<Unit *>(item);
                        // The set may contain this mount, which must not be ordered after itself.
                        // Units that are not loaded are passed over.
                        if (other == u || other->load_state != UNIT_LOADED)
                                continue;
                        // The dependency is added to the waiting unit, not to this mount, and
                        // carries the path tag, so refreshing this mount's own dependencies does
                        // not depend on it.
                        if (int r = unit_add_dependency(other, UNIT_AFTER, u, true, UNIT_DEPENDENCY_PATH); r < 0)
                                return r;
                        if (!pull)
                                continue;
                        if (int r = unit_add_dependency(other, unit_mount_dependency_type_to_dependency_type(type), u,
                                                        true, UNIT_DEPENDENCY_PATH);
                            r < 0)
                                return r;
                }
        }
        return 0;
}

int mount_add_default_dependencies(Mount *m) {
        Unit *u = &m->meta;
        const MountSpec *p = mount_effective_spec(m);
        // mount_is_extrinsic is true for all mounts of a user manager, so these targets are added
        // by a system manager alone. The root mount drops out as well, as mount_load clears its
        // default_dependencies unless the unit file sets them again.
        if (!u->default_dependencies || mount_is_extrinsic(u) || !p)
                return 0;
        UnitDependencyMask mask = mount_source_mask(m);
        bool network = mount_is_network(p);

        const char *after, *before;
        // The mount point is tested before the network property: in the initrd, an NFS root on
        // /sysroot is ordered before the initrd's root target, not the remote one. It still gets
        // the network dependencies at the end of this method.
        if (in_initrd() && path_startswith(m->where, "/sysroot")) {
                after = SPECIAL_LOCAL_FS_PRE_TARGET;
                // /sysroot itself belongs to the root target, while something below it, such as
                // /sysroot/var, belongs to the target for the remaining initrd mounts.
                before = path_equal(m->where, "/sysroot") ? SPECIAL_INITRD_ROOT_FS_TARGET : SPECIAL_INITRD_FS_TARGET;
        } else if (in_initrd() && path_startswith(m->where, "/sysusr/usr")) {
                after = SPECIAL_LOCAL_FS_PRE_TARGET;
                before = SPECIAL_INITRD_USR_FS_TARGET;
        } else if (network) {
                after = SPECIAL_REMOTE_FS_PRE_TARGET;
                before = SPECIAL_REMOTE_FS_TARGET;
        } else {
                after = SPECIAL_LOCAL_FS_PRE_TARGET;
                before = SPECIAL_LOCAL_FS_TARGET;
        }

        // nofail removes just this ordering, so the target can be reached without waiting for the
        // mount. The ordering after the preparatory target and the conflict with the unmount
        // target remain.
        if (!mount_file_says_nofail(m))
                if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, before, true, mask); r < 0)
                        return r;
        if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, after, true, mask); r < 0)
                return r;
        // The conflict makes starting the unmount target stop this mount, and the ordering has
        // that stop finish before the target is reached.
        if (int r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_UMOUNT_TARGET, true,
                                                      mask);
            r < 0)
                return r;
        // The contents of a tmpfs can sit in swap. Ordered after swap, it is unmounted first on
        // the way down, so its pages need not be read back into memory when swap is turned off.
        // The comparison accepts an unset type.
        if (streq_ptr(p->fstype, "tmpfs"))
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_SWAP_TARGET, true, mask); r < 0)
                        return r;
        if (network) {
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_NETWORK_TARGET, true, mask); r < 0)
                        return r;
                // The network target above is ordering alone; this one is also pulled in with
                // Wants, so a failure to get online does not by itself fail the mount.
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_WANTS, UNIT_AFTER, SPECIAL_NETWORK_ONLINE_TARGET,
                                                              true, mask);
                    r < 0)
                        return r;
        }
        return 0;
}

int mount_add_extras(Mount *m) {
        Unit *u = &m->meta;
        // This has to come first: mount_effective_spec, which the dependency code below relies on,
        // ignores file_spec until from_file is set.
        if (u->fragment_path)
                m->from_file = true;
        // Without Where= the path comes from the unit name: home-data.mount becomes /home/data. A
        // path already set is kept, and mount_verify later checks it against the name.
        if (!m->where) {
                if (int r = unit_name_to_path(u->id, &m->where); r < 0) {
                        if (r == -ENAMETOOLONG)
                                log_unit_error_errno(u, r,
                                                     "Failed to derive mount point path from unit name, because unit "
                                                     "name is hashed. Set \"Where=\" in the unit file explicitly.");
                        return r;
                }
        }
        // Simplified in place before anything uses it, so /srv//data/ becomes /srv/data and the
        // description, the dependencies and the name built in mount_verify all see one spelling.
        path_simplify(m->where);
        if (!u->description)
                if (int r = unit_set_description(u, m->where); r < 0)
                        return r;
        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        if (int r = unit_add_exec_dependencies(u, &m->exec_context); r < 0)
                return r;
        if (int r = unit_set_default_slice(u); r < 0)
                return r;
        // Runs last because it needs the final path and from_file.
        return mount_add_non_exec_dependencies(m);
}

int mount_verify(Mount *m) {
        Unit *u = &m->meta;
        assert(u->load_state == UNIT_LOADED);
        // The unit loaded, but there is no unit file, no table entry and no perpetual flag, so
        // nothing says what to mount.
        if (!m->from_file && !m->from_table && !u->perpetual)
                return -ENOENT;

        OwnedStr name;
        if (int r = unit_name_from_path(m->where, ".mount", name.put()); r < 0)
                return log_unit_error_errno(u, r, "Failed to generate unit name from mount path: %m");
        // The path is turned into a name and compared with the unit's. A unit called data.mount
        // with Where=/srv/data is refused, because that path gives srv-data.mount.
        if (!unit_has_name(u, name.get()))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Where= setting doesn't match unit name. Refusing.");
        if (mount_point_is_api(m->where) || mount_point_ignore(m->where))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Cannot create mount unit for API file system '%s'. Refusing.", m->where);
        if (mount_point_is_credentials(u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME], m->where))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Cannot create mount unit for credential mount '%s'. Refusing.", m->where);
        // A unit file without What= is refused even while the table supplies a source, since the
        // file alone could not mount it again. A perpetual unit is exempt.
        if (m->from_file && !m->file_spec.what && !u->perpetual)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "What= setting is missing. Refusing.");
        return 0;
}

// The member pointer picks the field, so one body serves both accessors. Unlike
// mount_effective_spec, the choice is made per field: a mounted unit whose table entry lacks the
// value falls back to the unit file's.
char *escaped_or_empty(const Mount *m, char *MountSpec::*field) {
        const char *v = nullptr;
        if (m->from_table && m->table_spec.*field)
                v = m->table_spec.*field;
        else if (m->from_file && m->file_spec.*field)
                v = m->file_spec.*field;
        return utf8_escape_invalid(v ?: "");
}

} // namespace

// Expanded outside the unnamed namespace because mount.h declares these functions for other files.
DEFINE_STRING_TABLE_LOOKUP(mount_exec_command, MountExecCommand, mount_exec_command_table)
DEFINE_STRING_TABLE_LOOKUP(mount_result, MountResult, mount_result_table)

void mount_init(Unit *u) {
        Mount *m = MOUNT(u);
        assert(u->load_state == UNIT_STUB);
        const UnitDefaultSettings *d = &u->manager->unit_defaults;
        // The manager's defaults are filled in while the unit is still a stub, so that what the
        // unit file sets afterwards replaces them.
        m->timeout_usec = d->timeout_start_usec;
        m->exec_context.std_output = d->std_output;
        m->exec_context.std_error = d->std_error;
        m->directory_mode = 0755;
        m->exec_context.same_pgrp = true;
        // The record starts zeroed, and 0 is MOUNT_EXEC_MOUNT, so "no command" has to be stored
        // explicitly.
        m->control_command_id = _MOUNT_EXEC_COMMAND_INVALID;
        m->control_pid = PIDREF_NULL;
        // Isolating another target does not stop mounts that it does not name.
        u->ignore_on_isolate = true;
}

void mount_done(Unit *u) {
        Mount *m = MOUNT(u);
        free_and_clear(m->where);
        mount_spec_done(&m->table_spec);
        mount_spec_done(&m->file_spec);
        m->exec_runtime = exec_runtime_free(m->exec_runtime);
        exec_command_done_array(m->exec_command, _MOUNT_EXEC_COMMAND_MAX);
        // This pointer does not own its command, so it is cleared and not freed.
        m->control_command = nullptr;
        unit_unwatch_pidref_done(u, &m->control_pid);
        // Disabled as well as released: another reference could otherwise keep the timer alive and
        // let it fire after the record is gone.
        m->timer_event_source = vx_event_source_disable_unref(m->timer_event_source);
}

int mount_load(Unit *u) {
        Mount *m = MOUNT(u);
        assert(u->load_state == UNIT_STUB);

        // The root is recognised before the unit file is read, because perpetual decides below
        // whether that file is required. Settings made here act as defaults that the file can
        // still change.
        if (unit_has_name(u, SPECIAL_ROOT_MOUNT)) {
                u->default_dependencies = false;
                u->perpetual = true;
                m->exec_context.std_input = EXEC_INPUT_NULL;
                m->exec_context.std_output = EXEC_OUTPUT_NULL;
                if (!u->description)
                        (void) unit_set_description(u, "Root Mount");
        }

        // A mount that is already in the kernel's table, or the root, exists whether or not a file
        // describes it, so a missing file is an error only for the others.
        bool required = !m->from_table && !u->perpetual;
        int r = unit_load_fragment_and_dropin(u, required);
        if (required && u->load_state != UNIT_LOADED)
                return r;
        // A merged unit is loaded as the unit it merged into.
        if (u->load_state == UNIT_MERGED)
                return r;

        // A mounted or perpetual unit is completed even when reading its file failed, so it still
        // has its path and dependencies. That is why r is examined only afterwards; when both
        // steps fail, the loading error is returned and not q.
        int q = 0;
        if (u->load_state == UNIT_LOADED || m->from_table || u->perpetual)
                q = mount_add_extras(m);
        if (r < 0)
                return r;
        if (q < 0)
                return q;
        // mount_verify asserts a loaded unit, so any other state without an error ends here.
        if (u->load_state != UNIT_LOADED)
                return 0;
        return mount_verify(m);
}

int mount_add_non_exec_dependencies(Mount *m) {
        Unit *u = &m->meta;
        // Both tags are removed, not just the current one: when a file system is mounted or
        // unmounted, the effective spec switches between table and file, and the tag of the
        // previous source would otherwise linger.
        constexpr auto ours = static_cast<UnitDependencyMask>(UNIT_DEPENDENCY_MOUNTINFO | UNIT_DEPENDENCY_MOUNT_FILE);
        unit_remove_dependencies(u, ours);
        // A unit whose path has not been set or derived yet has nothing to attach the dependencies
        // to; the old ones are gone by then.
        if (!m->where)
                return 0;
        if (int r = mount_add_device_dependencies(m); r < 0)
                return r;
        if (int r = mount_add_mount_dependencies(m); r < 0)
                return r;
        return mount_add_default_dependencies(m);
}

int mount_is_bound_to_device(Mount *m) {
        const MountSpec *p = mount_effective_spec(m);
        if (!p)
                return 0;
        OwnedStr value;
        int r = fstab_filter_options(p->options, "x-vexmora.device-bound\0", nullptr, value.put(), nullptr, nullptr);
        if (r < 0)
                return r;
        // An absent option gets an error of its own so that callers can tell it from an explicit
        // "no", which gives 0. mount_add_device_dependencies adds stop propagation in the first
        // case and not in the second.
        if (r == 0)
                return -EIDRM;
        // The bare option counts as yes, and so does one with nothing after the equals sign. Other
        // values go to parse_boolean: "no" gives 0, and an unreadable word gives a negative error.
        if (isempty(value.get()))
                return 1;
        return parse_boolean(value.get());
}

bool mount_is_extrinsic(Unit *u) {
        Mount *m = MOUNT(u);
        // A user manager cannot mount or unmount: every mount it sees is somebody else's.
        if (MANAGER_IS_USER(u->manager))
                return true;
        const MountSpec *p = mount_effective_spec(m);
        // Without parameters or a path there is nothing to judge by, and the unit counts as an
        // ordinary one.
        if (!p || !m->where)
                return false;
        return fstab_is_extrinsic(m->where, p->options);
}

// Reloading needs options from a unit file to apply; a mount known from the table alone has none.
bool mount_can_reload(Unit *u) {
        return MOUNT(u)->from_file;
}

const char *mount_sub_state_to_string(Unit *u) {
        return mount_state_to_string(MOUNT(u)->state);
}

bool mount_may_gc(Unit *u) {
        // A mounted file system is never collected.
        return !MOUNT(u)->from_table;
}

PidRef *mount_control_pid(Unit *u) {
        return &MOUNT(u)->control_pid;
}

char *mount_get_what_escaped(const Mount *m) {
        return escaped_or_empty(m, &MountSpec::what);
}

char *mount_get_options_escaped(const Mount *m) {
        return escaped_or_empty(m, &MountSpec::options);
}

const char *mount_get_fstype(const Mount *m) {
        // Falls back from table to file as escaped_or_empty does, but returns the record's own
        // string. The caller must not free it or keep it beyond a change of the spec or
        // mount_done.
        if (m->from_table && m->table_spec.fstype)
                return m->table_spec.fstype;
        if (m->from_file)
                return m->file_spec.fstype;
        return nullptr;
}

void mount_dump(Unit *u, FILE *f, const char *prefix) {
        Mount *m = MOUNT(u);
        prefix = strempty(prefix);
        // What, type and options are printed from the effective spec, so a mounted unit shows the
        // kernel's values and not those of its file. With neither source p is null, and each use
        // below checks for that.
        const MountSpec *p = mount_effective_spec(m);
        char buf[FORMAT_TIMESPAN_MAX];

        fprintf(f,
                "%sMount State: %s\n"
                "%sResult: %s\n"
                "%sClean Result: %s\n"
                "%sWhere: %s\n"
                "%sWhat: %s\n"
                "%sFile System Type: %s\n"
                "%sOptions: %s\n"
                "%sFrom /proc/self/mountinfo: %s\n"
                "%sFrom fragment: %s\n"
                "%sExtrinsic: %s\n"
                "%sDirectoryMode: %04o\n"
                "%sSloppyOptions: %s\n"
                "%sLazyUnmount: %s\n"
                "%sForceUnmount: %s\n"
                "%sReadWriteOnly: %s\n"
                "%sTimeoutSec: %s\n",
                prefix, strna(mount_state_to_string(m->state)), prefix, strna(mount_result_to_string(m->result)),
                prefix, strna(mount_result_to_string(m->clean_result)), prefix, strna(m->where), prefix,
                strna(p ? p->what : nullptr), prefix, strna(p ? p->fstype : nullptr), prefix,
                strna(p ? p->options : nullptr), prefix, yes_no(m->from_table), prefix, yes_no(m->from_file), prefix,
                yes_no(mount_is_extrinsic(u)), prefix, m->directory_mode, prefix, yes_no(m->sloppy_options), prefix,
                yes_no(m->lazy_unmount), prefix, yes_no(m->force_unmount), prefix, yes_no(m->read_write_only), prefix,
                format_timespan(buf, sizeof(buf), m->timeout_usec, USEC_PER_SEC));

        if (pidref_is_set(&m->control_pid))
                fprintf(f, "%sControl PID: %i\n", prefix, m->control_pid.pid);

        exec_context_dump(&m->exec_context, f, prefix);
        kill_context_dump(&m->kill_context, f, prefix);
        cgroup_context_dump(u, f, prefix);

        OwnedStr deeper{strjoin(prefix, "\t")};
        for (int i = 0; i < _MOUNT_EXEC_COMMAND_MAX; i++) {
                // A command that was never set has no argv and is left out of the dump.
                if (!m->exec_command[i].argv)
                        continue;
                fprintf(f, "%s%s %s:\n", prefix, special_glyph_full(SPECIAL_GLYPH_ARROW_RIGHT, false),
                        mount_exec_command_to_string(static_cast<MountExecCommand>(i)));
                // If the deeper prefix could not be allocated, the command is still printed, at
                // the outer indentation.
                exec_command_dump(&m->exec_command[i], f, deeper.get() ?: prefix);
        }
}

void mount_enumerate_perpetual(Manager *m) {
        assert(m);
        // The unit may already exist at this point; it is then reused, and the settings below are
        // applied to it either way.
        Unit *u = manager_get_unit(m, SPECIAL_ROOT_MOUNT);
        if (!u)
                if (int r = unit_new_for_name(m, sizeof(Mount), SPECIAL_ROOT_MOUNT, &u); r < 0) {
                        log_error_errno(r, "Failed to allocate the special -.mount unit: %m");
                        return;
                }
        u->perpetual = true;
        // The root is mounted whenever the manager runs, so the unit is given the mounted state as
        // though it had been read back from serialized data.
        MOUNT(u)->deserialized_state = MOUNT_MOUNTED;
        // The unit is only queued here; mount_load completes it when the queue is worked off.
        unit_add_to_load_queue(u);
        unit_add_to_dbus_queue(u);
}

namespace {

// Filled by index, so the texts do not depend on the order of the job results. Results not named
// here stay null, meaning this type has no text of its own for them.
constexpr auto finished_start_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Mounted %s.";
        t[JOB_TIMEOUT] = "Timed out mounting %s.";
        t[JOB_FAILED] = "Failed to mount %s.";
        return t;
}();
// Like the start table, this has static storage, which mount_vtable needs because it keeps the
// pointer from data().
constexpr auto finished_stop_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Unmounted %s.";
        t[JOB_TIMEOUT] = "Timed out unmounting %s.";
        t[JOB_FAILED] = "Failed unmounting %s.";
        return t;
}();

} // namespace

// Generic unit code reaches this type through the table: object_size tells how much to allocate
// for a Mount, and the offsets locate the embedded contexts from the Unit pointer, which works
// because meta is the first member. Members must be initialised in their declared order, and a
// handler not listed stays null. sections is a NUL-separated list like the option names above.
const UnitVTable mount_vtable = {
        .object_size = sizeof(Mount),
        .exec_context_offset = offsetof(Mount, exec_context),
        .cgroup_context_offset = offsetof(Mount, cgroup_context),
        .kill_context_offset = offsetof(Mount, kill_context),
        .exec_runtime_offset = offsetof(Mount, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Mount",
        .sections = "Unit\0"
                    "Mount\0"
                    "Install\0",
        .init = mount_init,
        .done = mount_done,
        .load = mount_load,
        .coldplug = mount_coldplug,
        .catchup = mount_catchup,
        .dump = mount_dump,
        .start = mount_start,
        .stop = mount_stop,
        .reload = mount_reload,
        .clean = mount_clean,
        .can_clean = mount_can_clean,
        .can_reload = mount_can_reload,
        .serialize = mount_serialize,
        .deserialize_item = mount_deserialize_item,
        .active_state = mount_active_state,
        .sub_state_to_string = mount_sub_state_to_string,
        .will_restart = unit_will_restart_default,
        .may_gc = mount_may_gc,
        .is_extrinsic = mount_is_extrinsic,
        .sigchld_event = mount_sigchld_event,
        .reset_failed = mount_reset_failed,
        .handoff_timestamp = mount_handoff_timestamp,
        .bus_set_property = bus_mount_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .get_timeout = mount_get_timeout,
        .control_pid = mount_control_pid,
        .enumerate_perpetual = mount_enumerate_perpetual,
        .enumerate = mount_enumerate,
        .shutdown = mount_shutdown,
        .test_startable = mount_test_startable,
        .subsystem_ratelimited = mount_subsystem_ratelimited,
        .status_message_formats =
                {
                        .starting_stopping = {"Mounting %s...", "Unmounting %s..."},
                        .finished_start_job = finished_start_job.data(),
                        .finished_stop_job = finished_stop_job.data(),
                },
        .can_transient = true,
        .can_fail = true,
        .exclude_from_switch_root_serialization = true,
        .notify_plymouth = true,
};
