// Loading a unit through its type, the dependencies every loaded unit gets implicitly, and the helpers
// the types' load operations call to add theirs.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "alloc-util.h"
#include "cgroup-context.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "chase.h"
#include "conf-files.h"
#include "device.h"
#include "fd-util.h"
#include "exec-credential.h"
#include "fileio.h"
#include "job.h"
#include "kill.h"
#include "load-dropin.h"
#include "load-fragment.h"
#include "log-context.h"
#include "log.h"
#include "manager-varlink.h"
#include "manager.h"
#include "path-util.h"
#include "siphash24.h"
#include "special.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-queue.h"
#include "unit.h"
#include "user-util.h"

namespace {

// Names of dynamic users are derived with this key; the users' state directories are named after them,
// so it never changes.
constexpr uint8_t dynamic_user_hash_key[16] = {0x5c, 0x1e, 0x93, 0x27, 0xa4, 0x0b, 0xf8, 0x61,
                                               0x3d, 0xc2, 0x76, 0x1f, 0xe9, 0x48, 0x05, 0xba};

// Calls f on path and each parent of it, the root ("/") last; stops at f's first error.
template <class F>
int foreach_path_prefix(const char *path, F f) {
        // A private copy, because the loop cuts it shorter in place. For "/var/lib/foo" f sees
        // "/var/lib/foo", "/var/lib", "/var" and "/", in that order. The path must be absolute:
        // the cut relies on strrchr() finding a slash.
        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;
        // Doubled or trailing slashes would otherwise make the cuts below yield the same directory
        // twice or an odd spelling of it.
        path_simplify(p.get());
        for (;;) {
                // Only negative results stop the walk. A positive one is dropped, so the caller
                // gets 0 once the root has been visited.
                if (int r = f(static_cast<const char *>(p.get())); r < 0)
                        return r;
                // Tested after the call and before the cut, so that the root is visited too, and
                // exactly once.
                if (streq(p.get(), "/"))
                        return 0;
                // When the only slash left is the leading one, as in "/var", it is kept and the
                // string becomes "/". Cutting at it would leave an empty string, and the test for
                // the root would not match.
                char *slash = strrchr(p.get(), '/');
                if (slash == p.get())
                        slash[1] = '\0';
                else
                        *slash = '\0';
        }
}

// Puts u into the manager's set of units needing the mounts at or below key.
int index_mounts_for(Unit *u, UnitMountDependencyType t, const char *key) {
        // There is one index for each dependency type, mapping a path to the set of units that
        // need it. The same path may thus be in several of them with different units.
        Hashmap **index = &u->manager->units_needing_mounts_for[t];
        auto *set = static_cast<Set *>(hashmap_get(*index, key));
        if (!set) {
                // The key and the set belong to the entry: freeing the unit frees both when it empties.
                OwnedStr k{strdup(key)};
                // The units are compared as plain pointers, so the set holds a unit once however
                // often it is added.
                Owned<Set, set_free> fresh{set_new(&trivial_hash_ops)};
                if (!k || !fresh)
                        return -ENOMEM;
                // The unit goes into the set before the set goes into the index, so a failure at
                // either step leaves no empty set behind. Until the two releases below, k and
                // fresh still free what was allocated.
                if (int r = set_put(fresh.get(), u); r < 0)
                        return r;
                if (int r = hashmap_ensure_put(index, &string_hash_ops, k.get(), fresh.get()); r < 0)
                        return r;
                (void) k.release();
                (void) fresh.release();
                return 0;
        }
        // A unit that is already in the set is no error, and positive results become 0, so callers
        // need to test for r < 0 only.
        int r = set_put(set, u);
        return r < 0 ? r : 0;
}

// The mount units of each path u needs, and of each parent: ordered after when loaded, pulled in when
// they have a file; those not made yet are only queued, and add the dependency themselves when they load.
int unit_add_mount_dependencies(Unit *u) {
        // Three levels: the dependency types, the paths recorded under each type by
        // unit_add_mounts_for(), and the prefixes of each path. The first error ends all three.
        for (int t = 0; t < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX; t++) {
                const void *key;
                void *value;
                Iterator i = ITERATOR_FIRST;
                while (hashmap_iterate(u->mounts_for[t], &i, &value, &key)) {
                        // The map's value is the dependency info itself packed into a pointer, not
                        // a pointer to memory. Its origin mask is handed on below, so the mount
                        // dependencies carry the origin of the setting that asked for the path.
                        UnitDependencyInfo info = unit_dependency_info_from_ptr(value);
                        int r = foreach_path_prefix(static_cast<const char *>(key), [&](const char *prefix) {
                                OwnedStr name;
                                // A prefix that gives no valid unit name is skipped, and the walk
                                // goes on to its parents. Other errors, such as lack of memory,
                                // end it.
                                if (int k = unit_name_from_path(prefix, ".mount", name.put()); k == -EINVAL)
                                        return 0;
                                else if (k < 0)
                                        return k;
                                Unit *mount = manager_get_unit(u->manager, name.get());
                                if (!mount)
                                        return std::min(manager_load_unit_prepare(u->manager, name.get(), nullptr,
                                                                                  nullptr, &mount),
                                                        0);
                                // A mount unit that needs its own path meets itself here, since
                                // home.mount is what "/home" translates to. Units that are masked,
                                // not found or not loaded yet are passed over as well.
                                if (mount == u || mount->load_state != UNIT_LOADED)
                                        return 0;
                                auto mask = static_cast<UnitDependencyMask>(info.origin_mask);
                                // The ordering is added even for a mount without a file, which the
                                // test below then keeps from being pulled in: if it is started
                                // anyway, u still waits for it.
                                if (int k = unit_add_dependency(u, UNIT_AFTER, mount, true, mask); k < 0)
                                        return k;
                                // The temporary directory is often a plain directory or set up early;
                                // pulling its mount in would only get in the way.
                                if (!mount->fragment_path || streq(mount->id, SPECIAL_TMP_MOUNT))
                                        return 0;
                                // The type of the map the path was found in decides how strongly
                                // the mount is pulled in.
                                UnitDependency d = unit_mount_dependency_type_to_dependency_type(
                                        static_cast<UnitMountDependencyType>(t));
                                return std::min(unit_add_dependency(u, d, mount, true, mask), 0);
                        });
                        if (r < 0)
                                return r;
                }
        }
        return 0;
}

// Places u after its slice and makes it require it. The slice must have been chosen before, for
// example by unit_set_default_slice(); a unit with none falls back to the root slice.
int unit_add_slice_dependencies(Unit *u) {
        if (!unit_get_cgroup_context(u))
                return 0;
        // A slice's own parent is part of its name; everything else got its slice from its settings.
        UnitDependencyMask mask = u->type == UNIT_SLICE ? UNIT_DEPENDENCY_IMPLICIT : UNIT_DEPENDENCY_FILE;
        // The origin mask passed on is the one chosen above, not that of the slice dependency
        // itself.
        if (Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr)) {
                // A unit loaded into a slice that is frozen or being frozen starts out as frozen
                // by its parent, so its state agrees with that of the slice from the beginning.
                if (!IN_SET(slice->freezer_state, FREEZER_RUNNING, FREEZER_THAWING))
                        u->freezer_state = FREEZER_FROZEN_BY_PARENT;
                return unit_add_two_dependencies(u, UNIT_AFTER, UNIT_REQUIRES, slice, true, mask);
        }
        // The root slice has no parent. Without this test it would be ordered after itself and
        // require itself.
        if (unit_has_name(u, SPECIAL_ROOT_SLICE))
                return 0;
        return unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES, SPECIAL_ROOT_SLICE, true, mask);
}

// Pulls in the memory pressure service for units that asked to be killed under pressure. Each test
// that fails means there is nothing to add, and is not an error.
int unit_add_oom_dependencies(Unit *u) {
        CGroupContext *c = unit_get_cgroup_context(u);
        if (!u->default_dependencies || !c)
                return 0;
        // One of the two settings is enough: with swap on kill and pressure on auto the
        // dependencies are still added.
        if (c->moom_swap != MANAGED_OOM_KILL && c->moom_mem_pressure != MANAGED_OOM_KILL)
                return 0;
        // Covers both answers that rule this out: 0 for a hierarchy that is not fully unified, and
        // a negative error when that cannot be found out. Neither makes the unit fail to load.
        if (cg_all_unified() <= 0)
                return 0;
        CGroupMask mask;
        if (int r = cg_mask_supported(&mask); r < 0)
                return log_unit_debug_errno(u, r, "Failed to determine supported controllers: %m");
        if (!(mask & CGROUP_MASK_MEMORY))
                return 0;
        // Wants rather than requires, so that a unit still starts where the service is missing or
        // fails.
        return unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_WANTS, SPECIAL_MEMWARDD_SERVICE, true,
                                                 UNIT_DEPENDENCY_FILE);
}

// Remembers units that have separate cgroup settings for startup, so that the manager can find
// them without going through all units. Adding one twice does no harm, as this is a set.
int unit_add_startup_units(Unit *u) {
        if (!unit_has_startup_cgroup_constraints(u))
                return 0;
        int r = set_ensure_put(&u->manager->startup_refresh_units, &trivial_hash_ops, u);
        return r < 0 ? r : 0;
}

// An isolating job for each of several units would stop all but the last: refused.
int unit_validate_on_failure_job_mode(Unit *u, UnitDependencyAtom atom, int job_mode, const char *setting,
                                      const char *mode_setting) {
        if (job_mode != JOB_ISOLATE)
                return 0;
        // Only different units count: the same one reached through two dependencies matches first
        // and leaves several false.
        Unit *first = nullptr;
        bool several = false;
        unit_foreach_dependency_plain(u, atom, [&](Unit *other) {
                if (!first)
                        first = other;
                else if (other != first)
                        several = true;
                // Asks for more units until a second one has been found; what follows cannot
                // change the result.
                return !several;
        });
        if (!several)
                return 0;
        log_unit_error(u, "More than one %s dependencies specified but %sisolate set. Refusing.", setting,
                       mode_setting);
        // unit_load_fail() turns -ENOEXEC into UNIT_BAD_SETTING, so the unit shows up as badly
        // configured and not as failed for some other reason.
        return -ENOEXEC;
}

// What a loaded unit gets on top of what its type added.
int unit_add_load_dependencies(Unit *u) {
        // Runs only for units in state UNIT_LOADED, from unit_load(). An error from any step below
        // is passed back there and takes the unit out of that state again, while dependencies
        // added up to then stay.
        unit_add_to_target_deps_queue(u);
        if (int r = unit_add_slice_dependencies(u); r < 0)
                return r;
        if (int r = unit_add_mount_dependencies(u); r < 0)
                return r;
        if (int r = unit_add_oom_dependencies(u); r < 0)
                return r;
        if (int r = unit_add_startup_units(u); r < 0)
                return r;
        // The job modes can be checked only now that the type's load operation has added the
        // dependencies they are counted over.
        if (int r = unit_validate_on_failure_job_mode(u, UNIT_ATOM_ON_SUCCESS, u->on_success_job_mode,
                                                      "OnSuccess=", "OnSuccessJobMode=");
            r < 0)
                return r;
        if (int r = unit_validate_on_failure_job_mode(u, UNIT_ATOM_ON_FAILURE, u->on_failure_job_mode,
                                                      "OnFailure=", "OnFailureJobMode=");
            r < 0)
                return r;
        // With a running timeout of 90s and a job timeout of 60s the job is over before the first
        // can expire. Infinity is excluded first, since it is larger than any finite job timeout
        // and would warn for units that set no running timeout.
        if (u->job_running_timeout != USEC_INFINITY && u->job_running_timeout > u->job_timeout)
                log_unit_warning(u, "JobRunningTimeoutSec= is greater than JobTimeoutSec=, it has no effect.");
        // The unit now counts among the members of its slice, so controller masks worked out
        // before are out of date.
        unit_invalidate_cgroup_members_masks(u);
        return 0;
}

// Records why loading failed and returns the error for unit_load() to pass on. The state decides
// before r does: a unit still in UNIT_STUB becomes not found whatever the error, and only one that
// got further is told apart by r.
int unit_load_fail(Unit *u, int r) {
        if (u->load_state == UNIT_STUB) {
                u->load_state = UNIT_NOT_FOUND;
                // Lets a later lookup tell whether the unit directories changed since.
                u->fragment_not_found_timestamp_hash = u->manager->unit_dirs_timestamp_hash;
        } else
                u->load_state = r == -ENOEXEC ? UNIT_BAD_SETTING : UNIT_ERROR;
        u->load_error = r;
        unit_add_to_dbus_queue(u);
        unit_add_to_gc_queue(u);
        return log_unit_debug_errno(u, r, "Failed to load configuration: %m");
}

// Gives units of a user manager the home directory as working directory if they set none. The
// string returned by get_home_dir() passes to the context.
int unit_patch_working_directory(Unit *u, ExecContext *ec) {
        if (!MANAGER_IS_USER(u->manager) || ec->working_directory)
                return 0;
        OwnedStr home;
        if (int r = get_home_dir(home.put()); r < 0)
                return r;
        ec->working_directory = home.release();
        // A home directory filled in as a mere default may be missing. One requested explicitly
        // through working_directory_home may not. The flag also makes unit_add_exec_dependencies()
        // want the directory's mounts instead of requiring them.
        if (!ec->working_directory_home)
                ec->working_directory_missing_ok = true;
        return 0;
}

// Completes user, group and sandboxing for a unit with a dynamic user. A user or group that is
// already set is kept.
int unit_patch_dynamic_user(Unit *u, ExecContext *ec) {
        if (!ec->dynamic_user)
                return 0;
        if (!ec->user) {
                OwnedStr prefix;
                if (int r = unit_name_to_prefix(u->id, prefix.put()); r < 0)
                        return r;
                // foo.service simply gets the user "foo". Instances of one template share a
                // prefix, and with it the user name.
                if (valid_user_group_name(prefix.get(), ValidUserFlags(0)))
                        ec->user = prefix.release();
                else {
                        // A prefix that is no valid user name is replaced by a hash of it. The
                        // fixed key makes the same prefix give the same name on every load, and
                        // the zero padding makes that name "_du" plus 16 hex digits, 19 characters
                        // in all.
                        uint64_t h = siphash24(prefix.get(), strlen(prefix.get()), dynamic_user_hash_key);
                        if (asprintf(&ec->user, "_du%016" PRIx64, h) < 0) {
                                // asprintf() leaves the pointer undefined on failure, so it is
                                // reset before anything can free or read it.
                                ec->user = nullptr;
                                return -ENOMEM;
                        }
                }
        }
        if (!ec->group) {
                // The user is set by now on every path, so it can serve as the group's name too.
                ec->group = strdup(ec->user);
                if (!ec->group)
                        return -ENOMEM;
        }
        // A user that may be recycled for another unit leaves nothing behind that the next one could see.
        if (ec->private_tmp == PRIVATE_TMP_NO)
                ec->private_tmp = PRIVATE_TMP_DISCONNECTED;
        // Set without looking at the old value, unlike the settings for /tmp and the home
        // directories around it, which are raised only from "no" and otherwise keep what was
        // configured.
        ec->protect_system = PROTECT_SYSTEM_STRICT;
        if (ec->protect_home == PROTECT_HOME_NO)
                ec->protect_home = PROTECT_HOME_READ_ONLY;
        ec->remove_ipc = true;
        ec->no_new_privileges = true;
        ec->restrict_suid_sgid = true;
        return 0;
}

// Adds to the device list what other settings of the unit need in order to work. Types without a
// cgroup context have no such list.
int unit_patch_device_policy(Unit *u, const ExecContext *ec) {
        CGroupContext *cc = unit_get_cgroup_context(u);
        if (!cc)
                return 0;
        // Has to come before the next test: with private_devices the policy is no longer AUTO
        // there, so the entries below are added. A policy that was set explicitly is left alone.
        if (ec->private_devices && cc->device_policy == CGROUP_DEVICE_POLICY_AUTO)
                cc->device_policy = CGROUP_DEVICE_POLICY_CLOSED;
        // Neither a policy nor a list was given. Adding entries would turn the empty list into one
        // that names a few devices, so it is left untouched.
        if (cc->device_policy == CGROUP_DEVICE_POLICY_AUTO && !cc->device_allow)
                return 0;

        const auto rw = static_cast<CGroupDevicePermissions>(CGROUP_DEVICE_READ | CGROUP_DEVICE_WRITE);
        // The control nodes are only opened, so reading and writing is enough. The block device
        // classes also get mknod, as attaching an image can bring up new nodes.
        const auto rwm = static_cast<CGroupDevicePermissions>(rw | CGROUP_DEVICE_MKNOD);
        if (ec->root_image || ec->n_mount_images > 0) {
                // Attaching an image needs loop devices, and verity or encryption the device mapper.
                for (const char *dev : {"/dev/loop-control", "/dev/mapper/control"})
                        if (int r = cgroup_context_add_or_update_device_allow(cc, dev, rw); r < 0)
                                return r;
                for (const char *dev : {"block-loop", "block-blkext", "block-device-mapper"})
                        if (int r = cgroup_context_add_or_update_device_allow(cc, dev, rwm); r < 0)
                                return r;
                for (const char *name : {SPECIAL_MODPROBE_LOOP_SERVICE, SPECIAL_MODPROBE_DM_MOD_SERVICE,
                                         SPECIAL_MODPROBE_DM_VERITY_SERVICE})
                        if (int r = unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_WANTS, name, true,
                                                                      UNIT_DEPENDENCY_FILE);
                            r < 0)
                                return r;
        }
        // Read access only: the unit may still ask the hardware clock for the time but cannot set
        // it through the device.
        if (ec->protect_clock)
                if (int r = cgroup_context_add_or_update_device_allow(cc, "char-rtc", CGROUP_DEVICE_READ); r < 0)
                        return r;
        if (exec_context_has_encrypted_credentials(ec))
                if (int r = cgroup_context_add_or_update_device_allow(cc, "char-tpm", rw); r < 0)
                        return r;
        return 0;
}

// Refuses combinations of settings that cannot work together. It runs at the end of
// unit_patch_contexts(), so it sees the values filled in there, such as a working directory taken
// from the user's home.
int unit_check_exec_context(Unit *u, const ExecContext *ec) {
        if (ec->dynamic_user && MANAGER_IS_USER(u->manager)) {
                log_unit_error(u, "DynamicUser= enabled for user unit, which is not supported. Refusing.");
                return -ENOEXEC;
        }
        if (ec->dynamic_user && ec->working_directory_home) {
                log_unit_error(u, "WorkingDirectory=~ is not allowed under DynamicUser=yes. Refusing.");
                return -ENOEXEC;
        }
        // Without a mount namespace these directories are acceptable. With one, the API file
        // systems may be replaced for the unit, so the path need not lead to the same place.
        if (ec->working_directory && exec_needs_mount_namespace(ec, nullptr, nullptr) &&
            (path_startswith(ec->working_directory, "/proc") || path_startswith(ec->working_directory, "/sys") ||
             path_startswith(ec->working_directory, "/dev"))) {
                log_unit_error(u, "WorkingDirectory= may not be below /proc/, /sys/ or /dev/ when using mount "
                                  "namespacing. Refusing.");
                return -ENOEXEC;
        }
        // The type is judged by whether it implements notify_pidref, not by comparing it with the
        // service type.
        if (ec->private_pids != PRIVATE_PIDS_NO && !UNIT_VTABLE(u)->notify_pidref) {
                log_unit_error(u, "PrivatePIDs= setting is only supported for service units. Refusing.");
                return -ENOEXEC;
        }
        // Not every type has a kill context, so kc may be null and the check is then skipped. With
        // PAM a helper process stays around to close the session, and the two refused modes would
        // leave it running when the unit stops.
        const KillContext *kc = unit_get_kill_context(u);
        if (ec->pam_name && kc && IN_SET(kc->kill_mode, KILL_PROCESS, KILL_NONE)) {
                log_unit_error(u, "Unit has PAM enabled. Kill mode must be set to 'control-group' or 'mixed'. "
                                  "Refusing.");
                return -ENOEXEC;
        }
        return 0;
}

// A file the unit was loaded from changed since: gone, unreadable, or touched after mtime.
bool file_changed(const char *path, usec_t mtime) {
        // Without a path there is nothing that could change. Files in /proc and /sys are made by
        // the kernel, and their timestamps say nothing about their content.
        if (!path || path_startswith(path, "/proc") || path_startswith(path, "/sys"))
                return false;
        struct stat st;
        if (stat(path, &st) < 0)
                return true;
        // Only a later time counts: a file replaced by one with an older timestamp is taken as
        // unchanged.
        return timespec_load(&st.st_mtim) > mtime;
}

// Compares the main unit file with what was true at load time. A masked unit needs its own test,
// as a later timestamp does not show whether the mask is gone.
bool fragment_changed(Unit *u) {
        if (u->load_state == UNIT_MASKED)
                // Unmasked: the file is no longer empty or a link to /dev/null.
                return u->fragment_path && null_or_empty_path_with_root(u->fragment_path, nullptr) <= 0;
        return file_changed(u->fragment_path, u->fragment_mtime);
}

// The drop-in files found now for each of the unit's names, or -ENOMEM.
int unit_find_dropin_paths(Unit *u, char ***ret) {
        // Collects privately and hands the list to ret only at the end, so ret is untouched on
        // failure. The list stays null if no drop-in exists, which is a valid empty list.
        OwnedStrv all;
        auto add = [&](const char *name) -> int {
                // For foo.service the directories looked for are called foo.service.d, below each
                // entry of the search path.
                OwnedStr dir{strjoin(name, ".d")};
                if (!dir)
                        return -ENOMEM;
                OwnedStrv found;
                if (int r = conf_files_list_dropins(found.put(), dir.get(), u->manager->lookup_paths.root_dir,
                                                    u->manager->lookup_paths.search_path);
                    r < 0)
                        return r;
                // A file can turn up under more than one of the unit's names. It is listed once,
                // so that the comparison in dropins_changed() is not upset by repeats.
                for (char *f : strv_range(found.get()))
                        if (!strv_contains(all.get(), f))
                                if (int r = strv_extend(inout(all), f); r < 0)
                                        return r;
                return 0;
        };
        if (int r = add(u->id); r < 0)
                return r;
        for (const char *alias : hashmap_values<const char *>(u->aliases))
                if (int r = add(alias); r < 0)
                        return r;
        *ret = all.release();
        return 0;
}

bool dropins_changed(Unit *u) {
        if (!u->manager->lookup_paths.search_path)
                return false; // no search path was set up: no drop-in can have come or gone
        OwnedStrv now_found;
        if (unit_find_dropin_paths(u, now_found.put()) < 0)
                return true; // cannot tell: better reloaded once too often
        // Catches files added or removed since loading; the order in which the names were searched
        // does not matter. Files edited in place keep the list equal and are caught by the loop
        // below.
        if (!strv_equal_ignore_order(now_found.get(), u->dropin_paths))
                return true;
        // One timestamp stands for all drop-ins, so each file is compared with the same time.
        for (const char *p : strv_range(u->dropin_paths))
                if (file_changed(p, u->dropin_mtime))
                        return true;
        return false;
}

} // namespace

// Takes u from UNIT_STUB to its final load state: write out transient settings, run the type's
// load operation, add the common dependencies, then queue the announcements. Any failure on the
// way goes through unit_load_fail(), which sets the matching state and returns the error.
int unit_load(Unit *u) {
        assert(u);
        (void) unit_queue_remove<UnitQueue::Load>(u);
        if (u->type == _UNIT_TYPE_INVALID)
                return -EINVAL;
        // Already loaded, merged, masked or failed: nothing is done, so calling this again is
        // harmless. An earlier failure is not reported again either; callers have to look at
        // load_state for that.
        if (u->load_state != UNIT_STUB)
                return 0;

        // Settings of a transient unit must be in its file before the load operation reads it
        // back.
        if (int r = unit_flush_transient_file(u); r < 0)
                return unit_load_fail(u, r);

        int r = UNIT_VTABLE(u)->load ? UNIT_VTABLE(u)->load(u) : 0;
        if (r < 0)
                return unit_load_fail(u, r);
        // A type without a load operation has nothing to read and counts as loaded. Types that
        // have one must set the state themselves, which the assertion below enforces.
        if (u->load_state == UNIT_STUB && !UNIT_VTABLE(u)->load)
                u->load_state = UNIT_LOADED;
        assert(u->load_state != UNIT_STUB);

        // Masked and merged units get no dependencies of their own. On failure the state is
        // UNIT_LOADED, not UNIT_STUB, so the unit ends as UNIT_BAD_SETTING or UNIT_ERROR and not
        // as not found.
        if (u->load_state == UNIT_LOADED)
                if (r = unit_add_load_dependencies(u); r < 0)
                        return unit_load_fail(u, r);

        assert((u->load_state == UNIT_MERGED) == !!u->merged_into);
        // After a merge the change is announced for the unit that survived, while u itself goes to
        // the garbage collection queue as it is now only a leftover.
        unit_add_to_dbus_queue(unit_follow_merge(u));
        unit_add_to_gc_queue(u);
        (void) manager_varlink_send_managed_oom_update(u);
        return 0;
}

// For the types' load operations: reads the unit file, then the drop-ins. With fragment_required
// false a unit without a file is still loaded, for units whose settings can come from elsewhere.
int unit_load_fragment_and_dropin(Unit *u, bool fragment_required) {
        assert(u);
        if (int r = unit_load_fragment(u); r < 0)
                return r;
        // Still a stub after a successful read means that no file was found. The state is
        // deliberately left at UNIT_STUB when returning -ENOENT, because unit_load_fail() then
        // records UNIT_NOT_FOUND.
        if (u->load_state == UNIT_STUB) {
                if (fragment_required)
                        return -ENOENT;
                u->load_state = UNIT_LOADED;
        }

        // Reading the file may have merged u into another unit, for instance when its name is an
        // alias. The drop-ins and the source time belong to the unit that remains.
        u = unit_follow_merge(u);
        if (int r = unit_load_dropin(u); r < 0)
                return r;
        if (u->source_path) {
                struct stat st;
                // If the source cannot be read, 0 is stored. Any later modification time is
                // greater, so file_changed() will report the unit as changed once the file
                // appears.
                u->source_mtime = stat(u->source_path, &st) >= 0 ? timespec_load(&st.st_mtim) : 0;
        }
        return 0;
}

// Records that u needs the mounts for path and enters u under each prefix in the manager's index,
// so a mount unit appearing later can find it. The dependencies themselves are added by
// unit_add_mount_dependencies(), so for them to be covered the path must be recorded before
// unit_load() reaches that step.
int unit_add_mounts_for(Unit *u, const char *path, UnitDependencyMask mask, UnitMountDependencyType type) {
        assert(u);
        assert(path);
        assert(type >= 0 && type < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX);
        if (!path_is_absolute(path))
                return -EINVAL;
        // Saves the copy in the common case that the path was added before in the same spelling.
        // The first mask stays; that of a repeated call is not merged in.
        if (hashmap_contains(u->mounts_for[type], path))
                return 0;
        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;
        path_simplify(p.get());
        // Paths with ".." are refused, since cutting them at slashes would not give their real
        // parents.
        if (!path_is_normalized(p.get()))
                return -EPERM;
        // Looked up again because simplifying may have turned it into a known path: "/var//lib/"
        // becomes "/var/lib".
        if (hashmap_contains(u->mounts_for[type], p.get()))
                return 0;
        UnitDependencyInfo info = {static_cast<uint16_t>(mask), 0};
        // Still valid after p is released below, since the map then owns the very same string as
        // its key.
        const char *stored = p.get();
        if (int r = hashmap_ensure_put(&u->mounts_for[type], &path_hash_ops_free, stored,
                                       unit_dependency_info_to_ptr(info));
            r < 0)
                return r;
        (void) p.release();

        // The prefixes as freeing the unit cuts them: the root as "", then each parent, then the path.
        // Freeing the unit takes it out of every entry the map names, also after a failure here.
        if (int r = index_mounts_for(u, type, ""); r < 0)
                return r;
        char buf[PATH_MAX];
        strcpy(buf, stored);
        size_t n = strlen(buf);
        // Starts at 1 to pass over the leading slash, whose prefix "" was added above. For
        // "/var/lib/foo" the entries are "", "/var", "/var/lib" and, after the loop,
        // "/var/lib/foo".
        for (size_t i = 1; i < n; i++)
                if (buf[i] == '/') {
                        buf[i] = '\0';
                        int r = index_mounts_for(u, type, buf);
                        // Put back before r is looked at, as the next prefix has to contain this
                        // slash again.
                        buf[i] = '/';
                        if (r < 0)
                                return r;
                }
        // The root is already in the index as "", so it must not be entered a second time as "/".
        if (!streq(buf, "/"))
                if (int r = index_mounts_for(u, type, buf); r < 0)
                        return r;
        return 0;
}

// Derives mounts and orderings from the execution settings. The mounts are recorded for any
// manager, the rest only for the system one.
int unit_add_exec_dependencies(Unit *u, ExecContext *c) {
        assert(u);
        assert(c);
        const UnitDependencyMask file = UNIT_DEPENDENCY_FILE;
        if (c->working_directory)
                if (int r = unit_add_mounts_for(u, c->working_directory, file,
                                                c->working_directory_missing_ok ? UNIT_MOUNT_WANTS
                                                                                : UNIT_MOUNT_REQUIRES);
                    r < 0)
                        return r;
        for (const char *p : {static_cast<const char *>(c->root_directory), static_cast<const char *>(c->root_image)})
                if (p)
                        if (int r = unit_add_mounts_for(u, p, file, UNIT_MOUNT_WANTS); r < 0)
                                return r;

        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                // Directory types for which the manager has no prefix are left out. Otherwise a
                // prefix "/var/lib" and an item "foo" record "/var/lib/foo".
                const char *base = u->manager->directory_prefixes[t];
                if (!base)
                        continue;
                for (size_t i = 0; i < c->directories[t].n_items; i++) {
                        OwnedStr p{path_join(base, c->directories[t].items[i].path)};
                        if (!p)
                                return -ENOMEM;
                        if (int r = unit_add_mounts_for(u, p.get(), file, UNIT_MOUNT_REQUIRES); r < 0)
                                return r;
                }
        }

        // What follows are services of the system the user's manager does not order against.
        if (!MANAGER_IS_SYSTEM(u->manager))
                return 0;

        // These directories are on file systems that may be read-only until they are remounted.
        // This only orders the unit; it does not pull the service in.
        if (c->directories[EXEC_DIRECTORY_STATE].n_items > 0 || c->directories[EXEC_DIRECTORY_CACHE].n_items > 0 ||
            c->directories[EXEC_DIRECTORY_LOGS].n_items > 0)
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_REMOUNT_FS_SERVICE, true, file); r < 0)
                        return r;

        // Only the connected variant lives below the host's /tmp and /var/tmp, so the disconnected
        // one needs neither their mounts nor the service that sets them up.
        if (c->private_tmp == PRIVATE_TMP_CONNECTED) {
                for (const char *p : {"/tmp", "/var/tmp"})
                        if (int r = unit_add_mounts_for(u, p, file, UNIT_MOUNT_WANTS); r < 0)
                                return r;
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_TMPFILES_SETUP_SERVICE, true, file);
                    r < 0)
                        return r;
        }

        if (c->root_image)
                if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_HEVOD_SERVICE, true, file); r < 0)
                        return r;

        // A unit with a log namespace uses that namespace's own instances and requires them. The
        // return at the end skips the ordering after the general log socket below.
        if (c->log_namespace) {
                static const struct {
                        const char *prefix, *suffix;
                } log_units[] = {
                        {"vexmora-scrivend", ".socket"},
                        {"vexmora-scrivend-varlink", ".socket"},
                        {"vexmora-scrivend-sync", ".service"},
                };
                for (const auto &l : log_units) {
                        OwnedStr name;
                        if (int r = unit_name_build(l.prefix, c->log_namespace, l.suffix, name.put()); r < 0)
                                return r;
                        if (int r = unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES, name.get(), true,
                                                                      file);
                            r < 0)
                                return r;
                }
                return 0;
        }
        // Both streams would add the same dependency, so the first one that leads to the log is
        // enough and ends the function.
        for (ExecOutput o : {c->std_output, c->std_error})
                if (IN_SET(o, EXEC_OUTPUT_KMSG, EXEC_OUTPUT_KMSG_AND_CONSOLE, EXEC_OUTPUT_JOURNAL,
                           EXEC_OUTPUT_JOURNAL_AND_CONSOLE))
                        return std::min(unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_SCRIVEND_SOCKET, true, file),
                                        0);
        return 0;
}

// Makes u depend on the device unit for a node. A value that is no path below /dev/ or /sys/, such
// as a network share, is ignored and gives 0, so callers may pass any mount source.
int unit_add_node_dependency(Unit *u, const char *what, UnitDependency dep, UnitDependencyMask mask) {
        assert(u);
        if (isempty(what) || !(path_startswith(what, "/dev/") || path_startswith(what, "/sys/")))
                return 0;
        if (!unit_type_supported(UNIT_DEVICE))
                return 0;
        OwnedStr name;
        if (int r = unit_name_from_path(what, ".device", name.put()); r < 0)
                return r;
        Unit *device;
        if (int r = manager_load_unit(u->manager, name.get(), nullptr, nullptr, &device); r < 0)
                return r;
        // Turns a plain requirement into a binding if the device asks for it, so that u also stops
        // when the device goes away. Weaker dependencies are left as they are.
        if (dep == UNIT_REQUIRES && device_shall_be_bound_by(device, u))
                dep = UNIT_BINDS_TO;
        // A user manager cannot hold a device: it only wants it.
        return unit_add_two_dependencies(u, UNIT_AFTER, MANAGER_IS_SYSTEM(u->manager) ? dep : UNIT_WANTS, device, true,
                                         mask);
}

// Orders u after the target for preparing a block device. /dev/sda1 is escaped to "dev-sda1",
// which gives blockdev@dev-sda1.target. Unlike for device units, paths in /sys/ do not count, as
// they are no block devices.
int unit_add_blockdev_dependency(Unit *u, const char *what, UnitDependencyMask mask) {
        assert(u);
        if (isempty(what) || !path_startswith(what, "/dev/") || !unit_type_supported(UNIT_DEVICE))
                return 0;
        OwnedStr escaped, name;
        if (int r = unit_name_path_escape(what, escaped.put()); r < 0)
                return r;
        if (int r = unit_name_build("blockdev", escaped.get(), ".target", name.put()); r < 0)
                return r;
        return unit_add_dependency_by_name(u, UNIT_AFTER, name.get(), true, mask);
}

// Returns 1 if the slice was changed, 0 if u was in it already, and a negative error if the move
// is refused. A slice cannot be moved, as its parent follows from its name.
int unit_set_slice(Unit *u, Unit *slice) {
        assert(u);
        assert(slice);
        if (!unit_get_cgroup_context(u))
                return -EOPNOTSUPP;
        if (u->type == UNIT_SLICE || slice->type != UNIT_SLICE)
                return -EINVAL;
        Unit *current = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        // Comes before the tests for activity, so that setting the current slice once more
        // succeeds on a running unit too.
        if (current == slice)
                return 0;
        // A running unit, or one whose cgroup exists below its old slice, cannot move.
        if (unit_active_state(u) != UNIT_INACTIVE)
                return -EBUSY;
        if (current && u->cgroup_runtime && u->cgroup_runtime->cgroup_realized)
                return -EBUSY;
        if (unit_has_name(u, SPECIAL_INIT_SCOPE) && !unit_has_name(slice, SPECIAL_ROOT_SLICE))
                return -EPERM;
        // A unit is in one slice only, so the old dependency goes first. It is found by its origin
        // mask, which is why the new one below has to be added with the same mask.
        if (current)
                unit_remove_dependencies(u, UNIT_DEPENDENCY_SLICE_PROPERTY);
        if (int r = unit_add_dependency(u, UNIT_IN_SLICE, slice, true, UNIT_DEPENDENCY_SLICE_PROPERTY); r < 0)
                return r;
        return 1;
}

// Picks a slice for a unit that has none; an explicit choice is kept. As the result of
// unit_set_slice() is passed on, success may be 1 as well as 0.
int unit_set_default_slice(Unit *u) {
        assert(u);
        Manager *m = u->manager;
        if ((m->test_run & MANAGER_TEST_RUN_IGNORE_DEPENDENCIES) || unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr))
                return 0;
        const char *kind = MANAGER_IS_SYSTEM(m) ? "system" : "app";
        OwnedStr name;
        if (u->instance) {
                OwnedStr prefix;
                if (int r = unit_name_to_prefix(u->id, prefix.put()); r < 0)
                        return r;
                // Escaped once more, so that a "-" in the template's name is no slice separator.
                OwnedStr escaped{unit_name_escape(prefix.get())};
                if (!escaped)
                        return -ENOMEM;
                name.reset(strjoin(kind, "-", escaped.get(), ".slice"));
        } else if (u->perpetual || (UNIT_VTABLE(u)->is_extrinsic && UNIT_VTABLE(u)->is_extrinsic(u)))
                name.reset(strdup(SPECIAL_ROOT_SLICE));
        else
                name.reset(strjoin(kind, ".slice"));
        if (!name)
                return -ENOMEM;
        Unit *slice;
        if (int r = manager_load_unit(m, name.get(), nullptr, nullptr, &slice); r < 0)
                return r;
        return unit_set_slice(u, slice);
}

// Orders a target after a unit it pulls in, so that it is reached only when the unit is up. Both
// sides must be loaded and have default dependencies enabled; otherwise nothing is added and 0
// returned.
int unit_add_default_target_dependency(Unit *u, Unit *target) {
        assert(u);
        assert(target);
        if (target->type != UNIT_TARGET || !target->default_dependencies || target->load_state != UNIT_LOADED)
                return 0;
        if (!u->default_dependencies || u->load_state != UNIT_LOADED)
                return 0;
        // A target ordered before the unit would make a cycle; the unit's own ordering wins.
        if (unit_has_dependency(target, UNIT_ATOM_BEFORE, u))
                return 0;
        return unit_add_dependency(target, UNIT_AFTER, u, true, UNIT_DEPENDENCY_DEFAULT);
}

// Fills in defaults and applies what some settings imply for others. The order matters: the device
// policy and the final check look at values that the steps before may have changed.
int unit_patch_contexts(Unit *u) {
        assert(u);
        ExecContext *ec = unit_get_exec_context(u);
        if (!ec)
                return 0;

        for (int i = 0; i < _RLIMIT_MAX; i++) {
                const struct rlimit *d = u->manager->unit_defaults.rlimit[i];
                // A limit the unit sets itself wins. The default is copied, as the context needs
                // memory of its own while the original belongs to the manager.
                if (ec->rlimit[i] || !d)
                        continue;
                ec->rlimit[i] = static_cast<struct rlimit *>(memdup(d, sizeof *d));
                if (!ec->rlimit[i])
                        return -ENOMEM;
        }

        if (int r = unit_patch_working_directory(u, ec); r < 0)
                return r;

        // Bits are only cleared, so a set the unit has already narrowed is never widened. The
        // 64-bit constant is needed: CAP_SYSLOG is 34 and CAP_WAKE_ALARM 35, beyond a 32-bit
        // shift.
        if (ec->private_devices)
                ec->capability_bounding_set &= ~((UINT64_C(1) << CAP_MKNOD) | (UINT64_C(1) << CAP_SYS_RAWIO));
        if (ec->protect_kernel_modules)
                ec->capability_bounding_set &= ~(UINT64_C(1) << CAP_SYS_MODULE);
        if (ec->protect_kernel_logs)
                ec->capability_bounding_set &= ~(UINT64_C(1) << CAP_SYSLOG);
        if (ec->protect_clock)
                ec->capability_bounding_set &= ~((UINT64_C(1) << CAP_SYS_TIME) | (UINT64_C(1) << CAP_WAKE_ALARM));

        if (int r = unit_patch_dynamic_user(u, ec); r < 0)
                return r;

        for (ExecDirectory &d : ec->directories)
                exec_directory_sort(&d);

        if (int r = unit_patch_device_policy(u, ec); r < 0)
                return r;

        return unit_check_exec_context(u, ec);
}

// Loads the unit of the same name with another suffix: foo.socket with type ".service" gives
// foo.service.
int unit_load_related_unit(Unit *u, const char *type, Unit **ret) {
        assert(u);
        assert(type);
        OwnedStr name;
        if (int r = unit_name_change_suffix(u->id, type, name.put()); r < 0)
                return r;
        // Aliases count as well as the main name, so a unit cannot end up related to itself.
        if (unit_has_name(u, name.get()))
                return -EINVAL;
        return manager_load_unit(u->manager, name.get(), nullptr, nullptr, ret);
}

// Returns -ELOOP if the path leads through a symlink, as the mount would then appear at another
// path than the one the unit is named after.
int unit_fail_if_noncanonical(Unit *u, const char *where) {
        assert(u);
        assert(where);
        OwnedStr canonical;
        // The path may not exist yet, so missing parts are accepted. If the check itself fails the
        // unit is given the benefit of the doubt and may go on.
        if (int r = chase(where, nullptr, CHASE_NONEXISTENT, canonical.put(), nullptr); r < 0) {
                log_unit_debug_errno(u, r, "Failed to check %s for symlinks, ignoring: %m", where);
                return 0;
        }
        if (path_equal(canonical.get(), where))
                return 0;
        // Only the message depends on the log level; -ELOOP is returned either way.
        if (unit_log_level_test(u, LOG_ERR)) {
                Manager *m = u->manager;
                const ExecContext *c = unit_get_exec_context(u);
                LOG_CONTEXT_PUSH_IOV(c ? c->log_extra_fields : nullptr, c ? c->n_log_extra_fields : 0);
                // The invocation field only once there is an invocation.
                const bool invoked = u->invocation_id_string[0];
                // A null format ends the list of fields, so without an invocation the two
                // arguments after it are not read.
                log_struct(LOG_ERR, LOG_MESSAGE_ID("1dee0369c7fc4736b7099b38ecb46ee7"),
                           LOG_MESSAGE("%s: Mount path %s is not canonical (contains a symlink).", u->id, where),
                           "WHERE=%s", where, "%s%s", m->unit_log_field_name, u->id, invoked ? "%s%s" : nullptr,
                           m->invocation_log_field_name, u->invocation_id_string);
        }
        return -ELOOP;
}

// Tells whether the files on disk differ from what u was loaded from. The tests go from cheap to
// costly: a flag, then one or two files, and the search for drop-ins last.
bool unit_need_daemon_reload(Unit *u) {
        assert(u);
        if (u->manager->unit_file_state_outdated)
                return true;
        if (fragment_changed(u) || file_changed(u->source_path, u->source_mtime))
                return true;
        // Drop-ins matter only for a unit that was really loaded; for a masked or missing one the
        // main file decides alone.
        return u->load_state == UNIT_LOADED && dropins_changed(u);
}

// Replaces a value that is already set, so that processes started later with this environment look
// for units in the same place.
int setenv_unit_path(const char *p) {
        assert(p);
        if (setenv("VEXMORA_UNIT_PATH", p, 1) < 0)
                return -errno;
        return 0;
}
