// Manager start-up: search paths, environment and unit generators with their output directories, unit
// enumeration, the manager's sockets and buses, coldplug and the ready state; the EFI variable lock-down.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "architecture.h"
#include "chattr-util.h"
#include "confidential-virt.h"
#include "dynamic-user.h"
#include "env-util.h"
#include "exec-util.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "fdset.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "initrd-util.h"
#include "install-preset.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "mkdir.h"
#include "mount-util.h"
#include "process-util.h"
#include "rm-rf.h"
#include "stat-util.h"
#include "strv.h"
#include "user-util.h"
#include "virt.h"

namespace {

// Given to execute_directories for environment generators and unit generators alike; in
// microseconds, 90,000,000.
constexpr usec_t generator_timeout = 90 * USEC_PER_SEC;

// Sets the file-creation mask for the guard's lifetime.
class UmaskScope {
      public:
        // umask() sets the new mask and returns the previous one in the same call, so there is no
        // separate read. The mask belongs to the whole process, so files created anywhere in it
        // are affected while the guard lives.
        explicit UmaskScope(mode_t mask) : old(umask(mask)) {}
        ~UmaskScope() { umask(old); }
        // A copy would restore the old mask at its own end, possibly while the original scope
        // still relies on the new one.
        UmaskScope(const UmaskScope &) = delete;
        UmaskScope &operator=(const UmaskScope &) = delete;

      private:
        mode_t old;
};

// Records the current time in the slot that manager_timestamp_initrd_mangle picks for t, which
// need not be t itself. Code that reads m->timestamps directly must take that mapping into
// account.
void stamp(Manager *m, ManagerTimestamp t) {
        dual_timestamp_now(&m->timestamps[manager_timestamp_initrd_mangle(t)]);
}

// The generators in a child with its own mount namespace, so that their read-only view of the system
// never reaches the manager.
int run_generators_sandboxed(Manager *m, char **paths) {
        ForkFlags flags = FORK_RESET_SIGNALS | FORK_WAIT | FORK_NEW_MOUNTNS | FORK_MOUNTNS_SLAVE;
        // is_dir() may return a negative error, hence the comparison with zero: a missing or
        // symlinked /tmp gets no private replacement.
        if (is_dir("/tmp", /* follow= */ false) > 0 && !MANAGER_IS_TEST_RUN(m))
                flags |= FORK_PRIVATE_TMP;

        // Zero means this is the child. Because of FORK_WAIT the parent continues only after the
        // child has finished, so the generators' output is complete on return.
        int r = safe_fork_full("(vx-gens)", nullptr, nullptr, 0, flags, nullptr);
        if (r == 0) {
                r = manager_execute_generators(m, paths, /* remount= */ true);
                // _exit() skips the exit handlers and buffered output inherited from the manager,
                // which would otherwise run a second time in the child. The precise error is lost:
                // the parent learns success or failure only.
                _exit(r >= 0 ? EXIT_SUCCESS : EXIT_FAILURE);
        }
        // These errors suggest that the namespace itself was refused, as can happen inside a
        // container. The fallback runs in the manager's own mount namespace, so remount must be
        // false: otherwise the manager's view of the system would turn read-only.
        if (IN_SET(r, -EPERM, -EACCES, -EINVAL)) {
                log_debug_errno(r, "Failed to fork off sandboxing environment for executing generators. "
                                   "Falling back to execute generators without sandboxing: %m");
                return manager_execute_generators(m, paths, /* remount= */ false);
        }
        // -EPROTO stands for a child that ran but ended unsuccessfully; it is returned without the
        // message about forking.
        if (r < 0 && r != -EPROTO)
                return log_error_errno(r, "Failed to fork off sandboxing environment for executing generators: %m");
        // A positive value from the fork is reduced to 0, so callers see a negative error or zero.
        return r < 0 ? r : 0;
}

// Offers the descriptors to one unit after another until the set is empty. The map has an entry
// for each name, so a unit with aliases can be asked more than once.
void manager_distribute_fds(Manager *m, FDSet *fds) {
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                (void) name;
                if (fdset_isempty(fds))
                        return;
                const UnitVTable *vt = unit_vtable[u->type];
                if (vt && vt->distribute_fds)
                        (void) vt->distribute_fds(u, fds);
        }
}

// The pointer to member chooses which hook of the unit type table to run, letting
// manager_enumerate_perpetual and manager_enumerate share the loop. Types without that hook are
// passed over.
void manager_enumerate_with(Manager *m, void (*const UnitVTable::*op)(Manager *)) {
        for (int t = 0; t < _UNIT_TYPE_MAX; t++) {
                UnitType type = static_cast<UnitType>(t);
                if (!unit_type_supported(type)) {
                        log_debug("Unit type .%s is not supported on this system.", unit_type_to_string(type));
                        continue;
                }
                if (auto fn = unit_vtable[t]->*op)
                        fn(m);
        }
}

// Called once deserialization is done. Values outside the enum, such as a negative one for no
// previous objective, are ignored before the name lookup; valid ones other than the three expected
// here are only logged.
void log_previous_objective(Manager *m) {
        ManagerObjective o = m->previous_objective;
        if (o < 0 || o >= _MANAGER_OBJECTIVE_MAX)
                return;
        if (IN_SET(o, MANAGER_REEXECUTE, MANAGER_SOFT_REBOOT, MANAGER_SWITCH_ROOT))
                log_debug("Launching as effect of a '%s' operation.", manager_objective_to_string(o));
        else
                log_warning("Got unexpected previous objective '%s', ignoring.", manager_objective_to_string(o));
        // The soft reboot is counted by the manager it brought up, not by the one that requested
        // it.
        if (o == MANAGER_SOFT_REBOOT)
                m->soft_reboots_count++;
}

// The private endpoint does not depend on a bus daemon and is set up in each case. A user manager
// connects to the system bus at once, since it does not run that bus, whereas the system manager
// waits until its own bus service is up.
void manager_setup_buses(Manager *m) {
        (void) bus_init_private(m);
        if (MANAGER_IS_USER(m))
                (void) bus_init_system(m);
        // During a reload this runs before coldplug, so the check is told to look at the
        // deserialized state of the bus units instead of their current one.
        if (manager_dbus_is_running(m, MANAGER_IS_RELOADING(m))) {
                (void) bus_init_api(m);
                if (MANAGER_IS_SYSTEM(m))
                        (void) bus_init_system(m);
        }
}

// Sets the file's modification time to the moment unit loading began. If that timestamp is still
// 0, the present time is used, as 0 would otherwise date the file to 1970.
void manager_touch_units_load_stamp(Manager *m) {
        usec_t t = m->timestamps[MANAGER_TIMESTAMP_UNITS_LOAD].realtime;
        if (int r = touch_file("/run/vexmora/vexmora-units-load", false, t > 0 ? t : now(CLOCK_REALTIME), UID_INVALID,
                               GID_INVALID, 0444);
            r < 0)
                log_debug_errno(r, "Failed to touch /run/vexmora/vexmora-units-load, ignoring: %m");
}

} // namespace

// Runs the programs found in the given directories and hands them the three output directories as
// arguments. Pass remount only from a process with its own mount namespace, since the read-only
// view would otherwise apply to the caller.
int manager_execute_generators(Manager *m, char **paths, bool remount) {
        OwnedStrv env;
        if (int r = build_generator_environment(m, env.put()); r < 0)
                return log_error_errno(r, "Failed to build generator environment: %m");

        // The listed trees keep their write access. A failed remount costs only the protection,
        // and the generators still run.
        if (remount) {
                static const char *const keep_writable[] = {"/sys", "/run", "/proc", "/dev/shm", "/tmp", nullptr};
                if (int r = bind_remount_recursive_with_mountinfo("/", MS_RDONLY, MS_RDONLY,
                                                                  const_cast<char **>(keep_writable), nullptr);
                    r < 0)
                        log_warning_errno(r, "Read-only bind remount failed, ignoring: %m");
        }

        // Each program's own path takes the first slot.
        char *argv[] = {const_cast<char *>("generator"), m->lookup_paths.generator, m->lookup_paths.generator_early,
                        m->lookup_paths.generator_late, nullptr};
        // The children inherit this mask, so a file requested with mode 0666 comes out as 0644
        // whatever mask the manager was started with.
        UmaskScope mask{022};
        // Generators run side by side, so none may count on another's output, and a failing one
        // does not stop the rest. No output callbacks are passed: the results are the files
        // written to the directories.
        return execute_directories(const_cast<const char *const *>(paths), generator_timeout, nullptr, nullptr, argv,
                                   env.get(),
                                   EXEC_DIR_PARALLEL | EXEC_DIR_IGNORE_ERRORS | EXEC_DIR_SET_VEXMORA_EXEC_PID |
                                           EXEC_DIR_WARN_WORLD_WRITABLE);
}

// A counter rather than a flag, so reloading sections can nest. The returned pointer serves as a
// token to be given back through manager_reloading_stopp.
Manager *manager_reloading_start(Manager *m) {
        m->n_reloading++;
        dual_timestamp_now(&m->timestamps[MANAGER_TIMESTAMP_UNITS_LOAD]);
        return m;
}

// Takes the address of the token so that it can be used from a scope guard; a null token means no
// section was opened. It does not clear the token, so a caller that ends the section early must do
// so itself.
void manager_reloading_stopp(Manager **m) {
        if (!*m)
                return;
        // A second stop for the same start would drop the counter below zero.
        assert((*m)->n_reloading > 0);
        (*m)->n_reloading--;
}

// Assembles the variables describing the manager and the machine on top of the transient
// environment. *ret is written on success only and then belongs to the caller; on error the
// partial list is freed.
int build_generator_environment(Manager *m, char ***ret) {
        assert(m);
        assert(ret);

        // Works on a copy, so the variables added below do not end up in the manager's own
        // environment.
        OwnedStrv nl{strv_copy(m->transient_environment)};
        if (!nl)
                return -ENOMEM;

        if (int r = strv_env_assign(inout(nl), "VEXMORA_SCOPE", runtime_scope_to_string(m->scope)); r < 0)
                return r;
        if (MANAGER_IS_SYSTEM(m)) {
                if (int r = strv_env_assign(inout(nl), "VEXMORA_IN_INITRD", in_initrd() ? "1" : "0"); r < 0)
                        return r;
                // A count of zero is expressed by leaving the variable out.
                if (m->soft_reboots_count > 0)
                        if (int r = strv_env_assignf(inout(nl), "VEXMORA_SOFT_REBOOTS_COUNT", "%u",
                                                     m->soft_reboots_count);
                            r < 0)
                                return r;
                // Three states: negative means not known and sets no variable, 0 gives "0", and a
                // positive value gives "1".
                if (m->first_boot >= 0)
                        if (int r = strv_env_assign(inout(nl), "VEXMORA_FIRST_BOOT", m->first_boot ? "1" : "0"); r < 0)
                                return r;
        }

        // Negative is a failed detection, 0 means bare metal, and neither sets the variable.
        // Otherwise the value is the class, a colon and the name; enum values from
        // VIRTUALIZATION_CONTAINER_FIRST upwards count as containers, lower ones as machines.
        Virtualization v = detect_virtualization();
        if (v < 0)
                log_debug_errno(v, "Failed to detect virtualization, ignoring: %m");
        else if (v > 0)
                if (int r = strv_env_assignf(inout(nl), "VEXMORA_VIRTUALIZATION", "%s:%s",
                                             v >= VIRTUALIZATION_CONTAINER_FIRST ? "container" : "vm",
                                             virtualization_to_string(v));
                    r < 0)
                        return r;

        ConfidentialVirtualization cv = detect_confidential_virtualization();
        if (cv < 0)
                log_debug_errno(cv, "Failed to detect confidential virtualization, ignoring: %m");
        else if (cv > 0)
                if (int r = strv_env_assign(inout(nl), "VEXMORA_CONFIDENTIAL_VIRTUALIZATION",
                                            confidential_virtualization_to_string(cv));
                    r < 0)
                        return r;

        // The kernel's, which a program built for a narrower architecture of the same machine differs from.
        if (int r = strv_env_assign(inout(nl), "VEXMORA_ARCHITECTURE", architecture_to_string(uname_architecture()));
            r < 0)
                return r;

        *ret = nl.release();
        return 0;
}

// Tells whether at least one directory exists, so that callers can skip creating directories and
// forking when there is nothing to run. It does not check whether the directory holds any
// programs.
bool generator_path_any(char *const *paths) {
        for (const char *p : strv_range(paths)) {
                if (access(p, F_OK) >= 0)
                        return true;
                // Absence is normal; any other error is logged and the search goes on with the
                // next path.
                if (errno != ENOENT)
                        log_warning_errno(errno, "Failed to check if generator dir '%s' exists, assuming not: %m", p);
        }
        return false;
}

// Either all three paths are set or nothing is created. A failure does not stop the loop, and the
// first error wins: if the first directory fails with -EROFS and the third with -EACCES, the
// result is -EROFS.
int lookup_paths_mkdir_generator(LookupPaths *p) {
        assert(p);
        if (!p->generator || !p->generator_early || !p->generator_late)
                return -EINVAL;
        int r = 0;
        for (const char *d : {p->generator, p->generator_early, p->generator_late})
                if (int q = mkdir_p_label(d, 0755); q < 0 && r == 0)
                        r = q;
        return r;
}

// Relies on rmdir() refusing a directory that is not empty: output directories with generated
// units survive, unused ones disappear, and the errors need no handling.
void lookup_paths_trim_generator(LookupPaths *p) {
        assert(p);
        for (const char *d : {p->generator, p->generator_early, p->generator_late})
                if (d)
                        (void) rmdir(d);
}

// Deletes the directories together with their contents, unlike lookup_paths_trim_generator, and
// also the temporary directory. Paths that are unset are skipped.
void lookup_paths_flush_generator(LookupPaths *p) {
        assert(p);
        for (const char *d : {p->generator, p->generator_early, p->generator_late, p->temporary_dir})
                if (d)
                        (void) rm_rf_at(AT_FDCWD, d, RM_RF_ROOT | RM_RF_PHYSICAL);
}

// Must run before manager_run_generators, because build_generator_environment copies the transient
// environment that is filled in here. A test run takes part only when its flag asks for it.
int manager_run_environment_generators(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m) && !(m->test_run & MANAGER_TEST_RUN_ENV_GENERATORS))
                return 0;

        OwnedStrv paths{generator_binary_paths_internal(m->scope, /* env_generator= */ true)};
        if (!paths)
                return log_oom();
        if (!generator_path_any(paths.get()))
                return 0;

        // One argument for each gathering stage. All three point to the same field, so what the
        // programs print ends up in m->transient_environment.
        void *const args[] = {&m->transient_environment, &m->transient_environment, &m->transient_environment};
        UmaskScope mask{022};
        return execute_directories(const_cast<const char *const *>(paths.get()), generator_timeout, gather_environment,
                                   args, nullptr, m->transient_environment,
                                   EXEC_DIR_PARALLEL | EXEC_DIR_IGNORE_ERRORS | EXEC_DIR_SET_VEXMORA_EXEC_PID);
}

// Returns 0 without touching the output directories if no generator directory exists. Only the
// system manager uses the sandbox; a user manager runs its generators directly.
int manager_run_generators(Manager *m) {
        assert(m);
        if (MANAGER_IS_TEST_RUN(m) && !(m->test_run & MANAGER_TEST_RUN_GENERATORS))
                return 0;

        OwnedStrv paths{generator_binary_paths_internal(m->scope, /* env_generator= */ false)};
        if (!paths)
                return log_oom();
        if (!generator_path_any(paths.get()))
                return 0;

        int r = lookup_paths_mkdir_generator(&m->lookup_paths);
        if (r < 0)
                log_error_errno(r, "Failed to create generator directories: %m");
        else if (MANAGER_IS_USER(m))
                r = manager_execute_generators(m, paths.get(), /* remount= */ false);
        else
                r = run_generators_sandboxed(m, paths.get());

        // Runs after failures too, so directories that were created but never filled do not stay
        // behind.
        lookup_paths_trim_generator(&m->lookup_paths);
        return r;
}

void manager_enumerate_perpetual(Manager *m) {
        assert(m);
        if (m->test_run & MANAGER_TEST_RUN_MINIMAL)
                return;
        manager_enumerate_with(m, &UnitVTable::enumerate_perpetual);
}

// Enumeration may leave units waiting in the load queue. Emptying it here means that
// deserialization and coldplug find the units loaded.
void manager_enumerate(Manager *m) {
        assert(m);
        manager_enumerate_with(m, &UnitVTable::enumerate);
        manager_dispatch_load_queue(m);
}

// Brings the units into the state restored for them. One unit's failure is logged and does not
// keep the others from being handled.
void manager_coldplug(Manager *m) {
        assert(m);
        log_debug("Invoking unit coldplug() handlers%s", special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, false));
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // The map holds a unit under each of its names. If b.service is an alias of
                // a.service, both entries lead to the unit with id a.service, and only the entry
                // a.service is processed. Comparing pointers first saves the string comparison
                // when the key is the id itself.
                if (u->id != name && strcmp(u->id, name) != 0)
                        continue; // an alias
                if (int r = unit_coldplug(u); r < 0)
                        log_warning_errno(r, "We couldn't coldplug %s, proceeding anyway: %m", u->id);
        }
}

// Last stage of start-up, entered after coldplug and after the reloading section has ended. The
// journal and bus connections are checked again before units catch up with changes that happened
// while the manager was not watching.
void manager_ready(Manager *m) {
        assert(m);
        m->objective = MANAGER_OK;
        manager_recheck_journal(m);
        manager_recheck_dbus(m);

        log_debug("Invoking unit catchup() handlers%s", special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, false));
        // The same alias filter as in manager_coldplug, so each unit catches up once.
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units))
                if (u->id == name || strcmp(u->id, name) == 0)
                        unit_catchup(u);

        if (MANAGER_IS_SYSTEM(m))
                manager_touch_units_load_stamp(m);
}

// A serialization means that an earlier instance's state is taken over; null means a fresh start.
// fds may be null as well. The order of the steps matters: generators before enumeration,
// enumeration before deserialization, and deserialization before coldplug.
int manager_startup(Manager *m, FILE *serialization, FDSet *fds) {
        assert(m);

        if (int r = lookup_paths_init_or_warn(
                    &m->lookup_paths, m->scope,
                    MANAGER_IS_TEST_RUN(m) ? LOOKUP_PATHS_TEMPORARY_GENERATED : LookupPathsFlags(0), nullptr);
            r < 0)
                return r;

        stamp(m, MANAGER_TIMESTAMP_GENERATORS_START);
        int r = manager_run_environment_generators(m);
        if (r >= 0)
                r = manager_run_generators(m);
        // Taken before the error check, so the interval is closed even when a generator run fails.
        stamp(m, MANAGER_TIMESTAMP_GENERATORS_FINISH);
        if (r < 0)
                return r;

        // Compared with 1 because a negative value means not known. Presets are applied before
        // enumeration, so the units enabled by them are already seen in this start.
        if (m->first_boot == 1 && MANAGER_IS_SYSTEM(m) && !MANAGER_IS_TEST_RUN(m)) {
                r = unit_file_preset_all(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), nullptr, UNIT_FILE_PRESET_FULL,
                                         nullptr, nullptr);
                if (r < 0)
                        log_full_errno(r == -EEXIST ? LOG_NOTICE : LOG_WARNING, r,
                                       "Failed to populate /etc with preset unit settings, ignoring: %m");
                else
                        log_info("Populated /etc with preset unit settings.");
        }

        lookup_paths_log(&m->lookup_paths);

        Manager *reloading = serialization ? manager_reloading_start(m) : nullptr;
        // Ends the section on each early return below. The token is captured by reference, so the
        // guard sees later changes to it, and on a fresh start it is null and the guard does
        // nothing.
        ScopeGuard stop_reloading{[&reloading] { manager_reloading_stopp(&reloading); }};
        // Transient units left by an earlier run must not be picked up by the enumeration below.
        // When state is taken over they are still in use and stay. Without RM_RF_ROOT the
        // directory itself is kept.
        if (!serialization && m->lookup_paths.transient)
                (void) rm_rf_at(AT_FDCWD, m->lookup_paths.transient, RmRfFlags(0));

        stamp(m, MANAGER_TIMESTAMP_UNITS_LOAD_START);
        manager_enumerate_perpetual(m);
        manager_enumerate(m);
        stamp(m, MANAGER_TIMESTAMP_UNITS_LOAD_FINISH);

        // Comes after enumeration so that saved state is applied to units that are already loaded.
        if (serialization)
                if (r = manager_deserialize(m, serialization, fds); r < 0)
                        return log_error_errno(r, "Deserialization failed: %m");

        log_previous_objective(m);

        // Descriptors still in the set after deserialization are offered to the units.
        if (fds)
                manager_distribute_fds(m, fds);

        // These five channels are required: failure to set up one aborts start-up, whereas bus and
        // Varlink problems further down do not.
        if (r = manager_setup_notify(m); r < 0)
                return r;
        if (r = manager_setup_cgroups_agent(m); r < 0)
                return r;
        if (r = manager_setup_user_lookup_fd(m); r < 0)
                return r;
        if (r = manager_setup_handoff_timestamp_fd(m); r < 0)
                return r;
        if (r = manager_setup_pidref_transport_fd(m); r < 0)
                return r;

        manager_setup_buses(m);
        if (r = manager_varlink_init(m); r < 0)
                log_warning_errno(r, "Failed to set up Varlink, ignoring: %m");

        // Coldplug lets units take up their references again, so the clean-up calls must follow
        // it. Run earlier, they could drop users, IDs or runtimes that a unit still needs.
        manager_coldplug(m);
        dynamic_user_vacuum(m, /* close_user= */ true);
        manager_vacuum_uid_refs(m);
        manager_vacuum_gid_refs(m);
        exec_shared_runtime_vacuum(m);

        if (serialization)
                m->reloading_done_pending = true;
        // Ended by hand, because manager_ready must run outside the reloading section. Clearing
        // the token and disarming the guard prevent a second decrement: with the counter going
        // from 1 to 0 here, another stop would trip the assertion.
        manager_reloading_stopp(&reloading);
        reloading = nullptr;
        stop_reloading.disarm();

        manager_ready(m);
        manager_set_switching_root(m, false);
        return 0;
}

// Makes the variable readable by its owner only, as efivarfs files are commonly readable by all
// users. Best effort: errors are logged and the caller is not told.
void lock_down_efi_variables(void) {
        OwnedFd fd{open("/sys/firmware/efi/efivars/LoaderSystemToken-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f",
                        O_RDONLY | O_CLOEXEC)};
        // Systems without EFI or without this variable give ENOENT, which is no reason for a
        // message.
        if (!fd) {
                if (errno != ENOENT)
                        log_warning_errno(errno, "Unable to open LoaderSystemToken EFI variable, ignoring: %m");
                return;
        }
        // The immutable flag has to go first, since the kernel refuses a mode change on an
        // immutable file. A value of 0 under the mask FS_IMMUTABLE_FL clears this one flag and
        // leaves the others alone.
        if (int r = chattr_full(fd.get(), nullptr, 0, FS_IMMUTABLE_FL, nullptr, nullptr, ChattrFlags(0)); r < 0)
                log_warning_errno(r,
                                  "Failed to drop FS_IMMUTABLE_FL from LoaderSystemToken EFI variable, ignoring: %m");
        // Tried even if clearing the flag failed, because the file may not have been immutable. A
        // read-only descriptor is enough for fchmod(), which depends on ownership and privilege
        // rather than on the open mode.
        if (fchmod(fd.get(), 0600) < 0)
                log_warning_errno(errno,
                                  "Failed to reduce access mode of LoaderSystemToken EFI variable, ignoring: %m");
}
