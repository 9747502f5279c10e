// Unit cgroup paths, process attachment, pruning and NFT sets; the manager's cgroup set-up and the
// lookups from a cgroup path or a process to its unit.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bpf-devices.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "bpf-restrict-fs.h"
#include "bpf-restrict-ifaces.h"
#include "bpf-socket-bind.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "cgroup-internal.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "errno-util.h"
#include "fd-util.h"
#include "firewall-util.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "special.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"
#include "virt.h"

namespace {

// Ties units to cgroups in both directions: it gives a unit its path, moves processes into the
// realized cgroup, and leads from a path or a process back to a unit. The hinge is the manager's
// units_by_cgroup map, filled when a path is set, cleared of it on release, and read by the
// lookups. manager_setup_cgroup comes first, since it settles cgroup_root, the inotify descriptor
// and the supported controllers that the unit functions rely on; manager_shutdown_cgroup lets go
// of the root and descriptors. A unit's own state sits in its CGroupRuntime, which can outlive the
// cgroup so that accounting stays readable.
constexpr const char CGROUPS_AGENT_PATH[] = "/usr/lib/vexmora/vexmora-cgroups-agent";

// Cuts suffix off p when p ends with it.
bool strip_suffix(char *p, const char *suffix) {
        // The length test has to come before the pointer arithmetic: with n < k the unsigned n - k
        // would wrap and point outside the string. For "/a/system" and "/system", n is 9 and k is
        // 7, so the byte at index 2 becomes the terminator and "/a" remains.
        size_t n = strlen(p), k = strlen(suffix);
        if (n < k || !streq(p + n - k, suffix))
                return false;
        p[n - k] = '\0';
        return true;
}

// The pseudo-controllers whose programs this manager can install; the bits are added only when every
// probe answered.
int manager_probe_bpf_controllers(CGroupMask *supported) {
        // Bits are collected in a local first. Three of the probes can fail with a negative errno,
        // which ends the probing; the last two are plain yes or no answers.
        unsigned mask = 0;
        int r = bpf_firewall_supported();
        if (r < 0)
                return r;
        if (r > 0)
                mask |= CGROUP_MASK_BPF_FIREWALL;
        r = bpf_devices_supported();
        if (r < 0)
                return r;
        if (r > 0)
                mask |= CGROUP_MASK_BPF_DEVICES;
        // Foreign programs have no probe of their own: the bit depends just on every controller
        // being on the unified hierarchy.
        r = cg_all_unified();
        if (r < 0)
                return r;
        if (r > 0)
                mask |= CGROUP_MASK_BPF_FOREIGN;
        if (bpf_socket_bind_supported())
                mask |= CGROUP_MASK_BPF_SOCKET_BIND;
        if (bpf_restrict_ifaces_supported())
                mask |= CGROUP_MASK_BPF_RESTRICT_NETWORK_INTERFACES;
        *supported = CGroupMask(*supported | mask);
        return 0;
}

} // namespace

// Builds the path from three parts, the manager's root, the slice's path and the escaped unit
// name, without touching the unit or the file system. On success the caller owns *ret; on failure
// *ret is left unset.
int unit_default_cgroup_path(const Unit *u, char **ret) {
        assert(u);
        assert(ret);
        Manager *m = u->manager;
        if (unit_has_name(u, SPECIAL_ROOT_SLICE)) {
                // The root slice is the manager's own root, so it gets no name component.
                // cgroup_root is stored without a trailing slash, hence the result may be an empty
                // string, which callers print through empty_to_root.
                char *p = strdup(strempty(m->cgroup_root));
                if (!p)
                        return -ENOMEM;
                *ret = p;
                return 0;
        }

        OwnedStr slice_path;
        Unit *slice = unit_slice(const_cast<Unit *>(u));
        // A unit directly in the root slice, or in no slice at all, leaves slice_path empty, and
        // strempty below turns that into no component.
        if (slice && !unit_has_name(slice, SPECIAL_ROOT_SLICE))
                if (int r = cg_slice_to_path(slice->id, slice_path.put()); r < 0)
                        return r;
        OwnedStr escaped;
        if (int r = cg_escape(u->id, escaped.put()); r < 0)
                return r;

        // An empty root becomes "/" to keep the result absolute. With an empty root and no slice,
        // a name that escapes to x.service gives "/x.service"; with root "/foo" it gives
        // "/foo/x.service".
        const char *root = isempty(m->cgroup_root) ? "/" : m->cgroup_root;
        char *p = path_join(root, strempty(slice_path.get()), escaped.get());
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

// Returns 0 when the path is already the requested one, 1 when it changed and a negative errno on
// failure. The old path is released before the new one is registered, so after a failure the unit
// has no path. A NULL path just releases.
int unit_set_cgroup_path(Unit *u, const char *path) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (crt && streq_ptr(crt->cgroup_path, path))
                return 0;

        // Only the path and its watches go: accounting read back before the path stays with the runtime.
        unit_release_cgroup(u, false);
        // Fetched again because the unit may have had no runtime at all until now.
        crt = unit_setup_cgroup_runtime(u);
        if (!crt)
                return -ENOMEM;
        if (!path)
                return 1;

        OwnedStr copy{strdup(path)};
        if (!copy)
                return -ENOMEM;
        // The map stores the key pointer, not a copy, so the string must live as long as the
        // entry: the runtime takes ownership below and unit_release_cgroup removes the entry
        // before freeing it. If another unit already holds the path, the put fails and OwnedStr
        // frees the copy.
        if (int r = hashmap_ensure_put(&u->manager->units_by_cgroup, &path_hash_ops, copy.get(), u); r < 0)
                return r;
        assert_se(!crt->cgroup_path);
        crt->cgroup_path = copy.release();
        return 1;
}

// Gives the unit its default path unless it has one already. Returns 0 in both cases, and -EINVAL
// for a unit type without a cgroup context.
int unit_pick_cgroup_path(Unit *u) {
        assert(u);
        if (!unit_get_cgroup_context(u))
                return -EINVAL;
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        if (!crt)
                return -ENOMEM;
        // An existing path wins over the default one, so repeated calls never move a unit to
        // another cgroup.
        if (crt->cgroup_path)
                return 0;
        OwnedStr path;
        if (int r = unit_default_cgroup_path(u, path.put()); r < 0)
                return log_unit_error_errno(u, r, "Failed to generate default cgroup path: %m");
        int r = unit_set_cgroup_path(u, path.get());
        // A clash with another unit's path gets its own message, since the general one would not
        // tell that the path is taken.
        if (r == -EEXIST)
                return log_unit_error_errno(u, r, "Control group %s exists already.", empty_to_root(path.get()));
        if (r < 0)
                return log_unit_error_errno(u, r, "Failed to set unit's control group path to %s: %m",
                                            empty_to_root(path.get()));
        return 0;
}

// Climbs from the unit through its slices to the nearest cgroup realized with every controller in
// mask. If the unit has one of two wanted bits and its slice has both, the slice's path is
// returned. The string belongs to that unit's runtime, so it is valid only until that path is
// released and must not be freed.
const char *unit_get_realized_cgroup_path(Unit *u, CGroupMask mask) {
        for (Unit *p = u; p; p = unit_slice(p)) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(p);
                if (crt && crt->cgroup_path && crt->cgroup_realized && (crt->cgroup_realized_mask & mask) == mask)
                        return crt->cgroup_path;
        }
        return nullptr;
}

// Adapts the lookup above to a callback taking a mask and a void pointer, which must be a Unit. An
// empty string, standing for the root, replaces NULL when no cgroup on the way up qualifies.
const char *migrate_callback(CGroupMask mask, void *userdata) {
        const char *p = unit_get_realized_cgroup_path(static_cast<Unit *>(userdata), mask);
        return p ? p : "";
}

// Asks the system manager over the bus to move one process, for a user manager that may not do so
// itself. It refuses in the system manager, which would be asking itself, and returns -EIO without
// a bus connection.
int unit_attach_pid_to_cgroup_via_bus(Unit *u, const char *path, pid_t pid) {
        assert(u);
        assert_se(pid > 0);
        Manager *m = u->manager;
        if (MANAGER_IS_SYSTEM(m))
                return -EINVAL;
        if (!m->system_bus)
                return -EIO;
        if (!path)
                return -EINVAL;
        // The path is sent relative to this manager's root, with a leading slash: for root "/u",
        // "/u/x.service" becomes "/x.service". A path outside the root, or one with "..", gives no
        // match.
        const char *relative =
                path_startswith_full(path, strempty(m->cgroup_root),
                                     PathPrefixFlags(PATH_PREFIX_REFUSE_DOT_DOT | PATH_PREFIX_LEADING_SLASH));
        if (!relative && path_equal(path, empty_to_root(m->cgroup_root)))
                relative = "/"; // the root itself
        if (!relative)
                return -EINVAL;
        if (isempty(relative))
                relative = "/";

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        // The "au" part of the signature takes an element count, here 1, followed by the elements.
        // The cast gives the variadic argument the exact type that "u" stands for.
        int r = bus_call_method(m->system_bus, bus_vexmora_mgr, "AttachProcessesToUnit", &error, nullptr, "ssau", "",
                                relative, 1, static_cast<uint32_t>(pid));
        if (r < 0)
                log_unit_debug_errno(u, r, "Failed to attach unit process %i via the bus: %s", pid,
                                     error.message ? error.message : strerror(-r));
        return r < 0 ? r : 0;
}

// Moves each process into the unit's cgroup, or into suffix_path below it, realizing the cgroup
// first. Returns how many were moved, or the first attach error; a process that cannot be moved
// does not stop the others.
int unit_attach_pids_to_cgroup(Unit *u, Set *pids, const char *suffix_path) {
        assert(u);
        Manager *m = u->manager;
        if (!unit_get_cgroup_context(u))
                return -EINVAL;
        // A suffix names a cgroup below the unit's own: ".." or a relative one could leave it.
        if (!isempty(suffix_path) && (!path_is_absolute(suffix_path) || !path_is_normalized(suffix_path)))
                return -EINVAL;
        // With nothing to move, neither the filters are loaded nor the cgroup realized.
        if (set_isempty(pids))
                return 0;

        // Custom filters are in place before the processes enter the cgroup.
        if (int r = bpf_firewall_load_custom(u); r < 0)
                return r;
        if (int r = unit_realize_cgroup(u); r < 0)
                return r;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        // Must be read after realization, which is where the runtime and its path may first come
        // into being.
        assert_se(crt);

        OwnedStr joined;
        const char *p;
        if (!isempty(suffix_path)) {
                joined.reset(path_join(strempty(crt->cgroup_path), suffix_path));
                if (!joined)
                        return -ENOMEM;
                p = joined.get();
        } else
                p = empty_to_root(crt->cgroup_path);

        // The delegated controllers matter only for the legacy hierarchies further down, where
        // they decide whether the suffix path may be used.
        CGroupMask delegated = unit_get_delegate_mask(u);
        int ret = 0;
        for (PidRef *pid : hashmap_values<PidRef *>(pids)) {
                // The process may have exited and its number may have gone to another one.
                // Checking right before the move avoids attaching a stranger; a vanished process
                // counts neither as moved nor as an error.
                if (int r = pidref_verify(pid); r < 0) {
                        log_unit_info_errno(
                                u, r, "PID %i vanished before we could move it to target cgroup '%s', skipping: %m",
                                pid->pid, p);
                        continue;
                }
                int r = cg_attach(VEXMORA_CGROUP_CONTROLLER, p, pid->pid);
                if (r < 0) {
                        // Only a user manager that was denied permission gets a second try through
                        // the bus. The first failure is then logged at debug level, as it may
                        // still turn out well.
                        bool again = MANAGER_IS_USER(m) && IN_SET(r, -EACCES, -EPERM);
                        log_unit_full_errno(u, again ? LOG_DEBUG : LOG_INFO, r,
                                            "Couldn't move process %i to%s requested cgroup '%s': %m", pid->pid,
                                            again ? " directly" : "", p);
                        if (again) {
                                int z = unit_attach_pid_to_cgroup_via_bus(u, p, pid->pid);
                                if (z >= 0) {
                                        // The count grows only while no error is stored. With
                                        // results moved, -ENOENT, moved, ret goes 1, -ENOENT,
                                        // -ENOENT, so a later success cannot hide the first
                                        // failure.
                                        if (ret >= 0)
                                                ret++;
                                        // Having gone through the bus, this process skips the
                                        // per-controller attachment below.
                                        continue;
                                }
                                log_unit_info_errno(u, z,
                                                    "Couldn't move process %i to requested cgroup '%s' (directly or "
                                                    "via the system bus): %m",
                                                    pid->pid, p);
                        }
                        // Keeps the original error of the direct attempt, not the one from the
                        // bus.
                        if (ret >= 0)
                                ret = r;
                        continue;
                }
                if (ret >= 0)
                        ret++;

                // On the unified hierarchy the single attach above covers every controller. On
                // legacy ones each controller has its own tree, and the process has to be placed
                // in each separately.
                int unified = cg_all_unified();
                if (unified < 0)
                        return unified;
                if (unified > 0)
                        continue;
                for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++) {
                        CGroupMask bit = CGROUP_CONTROLLER_TO_MASK(c);
                        if (!(m->cgroup_supported & bit))
                                continue;
                        const char *name = cgroup_controller_to_string(static_cast<CGroupController>(c));
                        // Only a controller both delegated and realized for this unit may have the
                        // requested sub-cgroup in its tree. If attaching there fails, control
                        // falls through to the unit's realized cgroup.
                        if ((delegated & bit) && (crt->cgroup_realized_mask & bit)) {
                                int q = cg_attach(name, p, pid->pid);
                                if (q >= 0)
                                        continue;
                                log_unit_debug_errno(u, q,
                                                     "Failed to attach PID %i to requested cgroup %s in controller %s, "
                                                     "falling back to unit's cgroup: %m",
                                                     pid->pid, p, name);
                        }
                        // The unit itself may lack this controller, in which case the nearest
                        // slice that has it takes the process. If none has it, the process stays
                        // where it is in that tree.
                        const char *realized = unit_get_realized_cgroup_path(u, bit);
                        if (!realized)
                                continue;
                        // Errors here are logged but do not change ret: the process already sits
                        // in the cgroup that the manager tracks it by.
                        if (int q = cg_attach(name, realized, pid->pid); q < 0)
                                log_unit_debug_errno(u, q,
                                                     "Failed to attach PID %i to realized cgroup %s in controller %s, "
                                                     "ignoring: %m",
                                                     pid->pid, realized, name);
                }
        }
        return ret;
}

namespace {

// Forgets the watch *wd of the cgroup's file; the kernel ends a watch itself when its file goes with the
// cgroup, and only one still there is removed, or its failure would be no failure.
void release_watch(Unit *u, const char *cgroup_path, const char *file, const char *kind, Hashmap *map, int *wd) {
        // A negative descriptor means no watch was set, which also makes a second release
        // harmless.
        if (*wd < 0)
                return;
        Manager *m = u->manager;
        OwnedStr path;
        // Counts as gone only if the path could be built and access reports ENOENT. For any other
        // outcome, such as a NULL path or a permission error, the removal is still attempted.
        bool gone = cgroup_path && cg_get_path(VEXMORA_CGROUP_CONTROLLER, cgroup_path, file, path.put()) >= 0 &&
                    access(path.get(), F_OK) < 0 && errno == ENOENT;
        if (!gone && inotify_rm_watch(m->cgroup_inotify_fd, *wd) < 0)
                log_unit_debug_errno(u, errno, "Failed to remove cgroup %s inotify watch %i for %s, ignoring: %m", kind,
                                     *wd, u->id);
        // The map entry goes in either case, so that a later event carrying this number no longer
        // leads to the unit.
        hashmap_remove(map, INT_TO_PTR(*wd));
        *wd = -1;
}

} // namespace

// Drops the manager's ties to the unit's cgroup: both watches, the map entry and the path string.
// It does not remove the cgroup from the file system. With drop_cgroup_runtime the runtime is
// freed too, and pointers to it held by callers become invalid.
void unit_release_cgroup(Unit *u, bool drop_cgroup_runtime) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return;
        Manager *m = u->manager;
        // The watches go first because release_watch needs the path, which is freed further down,
        // to tell whether the watched file still exists.
        release_watch(u, crt->cgroup_path, "cgroup.events", "control", m->units_by_control_wd,
                      &crt->cgroup_control_inotify_wd);
        release_watch(u, crt->cgroup_path, "memory.events", "memory", m->units_by_memory_wd,
                      &crt->cgroup_memory_inotify_wd);
        if (crt->cgroup_path) {
                // The map's key is this very string, so the entry has to go before the memory
                // does.
                hashmap_remove(m->units_by_cgroup, crt->cgroup_path);
                free(crt->cgroup_path);
                crt->cgroup_path = nullptr;
        }
        if (drop_cgroup_runtime)
                u->cgroup_runtime = cgroup_runtime_free(u->cgroup_runtime);
}

// Tries to delete the unit's cgroup and, once it holds no processes, forgets its path and realized
// state. The runtime itself stays, with the accounting figures in it. Without a path there is
// nothing to do.
void unit_prune_cgroup(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return;
        // The getters keep what they read, so the final figures stay readable once the cgroup is gone.
        (void) unit_get_cpu_usage(u, nullptr);
        (void) unit_get_memory_accounting(u, CGROUP_MEMORY_PEAK, nullptr);
        (void) unit_get_memory_accounting(u, CGROUP_MEMORY_SWAP_PEAK, nullptr);
        (void) unit_get_io_accounting(u, _CGROUP_IO_ACCOUNTING_METRIC_INVALID, nullptr);
        (void) bpf_restrict_fs_cleanup(u);
        // Has to run before the release, while the runtime still describes the cgroup whose id was
        // added to the sets.
        unit_modify_nft_set(u, false);

        bool is_root_slice = unit_has_name(u, SPECIAL_ROOT_SLICE);
        // The last argument says whether the top cgroup itself goes too; for the root slice it is
        // false, because that is the manager's own root. -EBUSY is logged quietly, as processes
        // left inside are an ordinary reason.
        if (int r = cg_trim_everywhere(u->manager->cgroup_supported, crt->cgroup_path, !is_root_slice); r < 0)
                log_unit_full_errno(u, r == -EBUSY ? LOG_DEBUG : LOG_WARNING, r,
                                    "Failed to destroy cgroup %s, ignoring: %m", empty_to_root(crt->cgroup_path));
        if (is_root_slice)
                return;
        // Zero means processes remain and a negative value means the state is unknown. Either way
        // path, watches and realized state are kept, so the unit can still be found by its cgroup.
        if (cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path) <= 0)
                return;

        unit_release_cgroup(u, false);
        // Passing false above keeps the same runtime object, which is why crt may still be used
        // from here on.
        assert_se(crt == unit_get_cgroup_runtime(u));
        assert_se(!crt->cgroup_path);
        // With the flag and masks cleared, unit_get_realized_cgroup_path passes over this unit and
        // goes on to its slice.
        crt->cgroup_realized = false;
        crt->cgroup_realized_mask = crt->cgroup_enabled_mask = CGroupMask(0);
        crt->bpf_device_control_installed = bpf_program_free(crt->bpf_device_control_installed);
}

// Adds the unit's cgroup id to the configured NFT sets, or deletes it from them. Failures are
// logged and the loop goes on, so one bad set does not keep the others from being updated.
void unit_modify_nft_set(Unit *u, bool add) {
        assert(u);
        Manager *m = u->manager;
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        // An id of 0 is treated as not known, and without one there is no element to add or
        // delete.
        if (!MANAGER_IS_SYSTEM(m) || !c || cg_all_unified() <= 0 || !crt || crt->cgroup_id == 0)
                return;
        // The firewall context is opened on first use and kept in the manager, so units without
        // NFT sets share the one that is already open.
        if (!m->fw_ctx && fw_ctx_new_full(&m->fw_ctx, false) < 0)
                return;
        for (size_t i = 0; i < c->nft_set_context.n_sets; i++) {
                const NFTSet *s = &c->nft_set_context.sets[i];
                // The sets in the context can come from other sources too; those hold something
                // other than a cgroup id and are left alone.
                if (s->source != NFT_SET_SOURCE_CGROUP)
                        continue;
                uint64_t id = crt->cgroup_id;
                int r = nft_set_element_modify_any(m->fw_ctx, add, s->nfproto, s->table, s->set, &id, sizeof id);
                if (r < 0)
                        log_warning_errno(r,
                                          "Failed to %s NFT set: family %s, table %s, set %s, cgroup %" PRIu64
                                          ", ignoring: %m",
                                          add ? "add" : "delete", nfproto_to_string(s->nfproto), s->table, s->set, id);
                else
                        log_debug("%s NFT set: family %s, table %s, set %s, cgroup %" PRIu64, add ? "Added" : "Deleted",
                                  nfproto_to_string(s->nfproto), s->table, s->set, id);
        }
}

// True for a system manager outside a container whose root is the top of the hierarchy. In a
// container the root may look like "/" as well, which is why the path alone does not settle it.
bool manager_owns_host_root_cgroup(Manager *m) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m))
                return false;
        if (detect_container() > 0)
                return false;
        return empty_or_root(m->cgroup_root);
}

bool unit_has_host_root_cgroup(const Unit *u) {
        assert(u);
        return manager_owns_host_root_cgroup(u->manager) && unit_has_name(u, SPECIAL_ROOT_SLICE);
}

// Finds the manager's root, sets up the event sources, moves the manager into its own scope below
// that root and works out the supported controllers. The order matters, since later steps use the
// root, the mount path and the hierarchy mode found earlier. An error can leave it partly set up,
// with the fields filled so far still in the manager.
int manager_setup_cgroup(Manager *m) {
        assert(m);
        free(m->cgroup_root);
        m->cgroup_root = nullptr;
        if (int r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, 0, &m->cgroup_root); r < 0)
                return log_error_errno(r, "Cannot determine cgroup we are running in: %m");

        // The manager may already sit in a sub-cgroup, for instance after re-executing, and the
        // root is the cgroup above it. At most one suffix is cut: the later ones are tried only in
        // a system manager and only if the one before did not match. "/a/system" gives "/a".
        if (!strip_suffix(m->cgroup_root, SPECIAL_INIT_SCOPE_LEAF.s) && MANAGER_IS_SYSTEM(m))
                if (!strip_suffix(m->cgroup_root, SPECIAL_SYSTEM_SLICE_LEAF.s))
                        (void) strip_suffix(m->cgroup_root, "/system");
        // The top of the hierarchy is stored as "" rather than "/", so that other paths can be
        // appended directly; code that needs a real path goes through empty_to_root.
        delete_trailing_chars(m->cgroup_root, "/");

        OwnedStr fs;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, m->cgroup_root, nullptr, fs.put()); r < 0)
                return log_error_errno(r, "Cannot find cgroup mount point: %m");

        if (int r = cg_unified_cached(true); r < 0)
                return log_error_errno(r, "Couldn't determine if we are running in the unified hierarchy: %m");
        int all = cg_all_unified();
        if (all < 0)
                return log_error_errno(all, "Couldn't determine whether we are in all unified mode: %m");
        if (all > 0)
                log_debug("Unified cgroup hierarchy is located at %s.", fs.get());
        else {
                int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
                if (r < 0)
                        return log_error_errno(
                                r, "Failed to determine whether vexmora's own controller is in unified mode: %m");
                if (r > 0)
                        log_debug("Unified cgroup hierarchy is located at %s. Controllers are on legacy hierarchies.",
                                  fs.get());
                else
                        log_debug("Using cgroup controller name=vexmora. File system hierarchy is at %s.", fs.get());
        }

        // Dropping any earlier source first lets this function run again without leaving a second
        // one behind.
        m->cgroup_empty_source = vx_event_source_disable_unref(m->cgroup_empty_source);
        if (int r = vx_event_add_defer(m->event_loop, &m->cgroup_empty_source, on_cgroup_empty_event, m); r < 0)
                return log_error_errno(r, "Failed to create cgroup empty event source: %m");
        if (int r = vx_event_source_set_priority(m->cgroup_empty_source, -2); r < 0)
                return log_error_errno(r, "Failed to set priority of cgroup empty event source: %m");
        // The source starts disabled, as there is no empty cgroup to handle yet.
        if (int r = vx_event_source_set_enabled(m->cgroup_empty_source, VX_EVENT_OFF); r < 0)
                return log_error_errno(r, "Failed to disable cgroup empty event source: %m");
        (void) vx_event_source_set_description(m->cgroup_empty_source, "cgroup-empty");

        // Two ways to learn that a cgroup ran empty: on the unified hierarchy inotify watches on
        // its files, otherwise a release agent, which is installed only by a system manager that
        // owns the host's root and is not in a test run.
        if (cg_unified_controller(VEXMORA_CGROUP_CONTROLLER) > 0) {
                m->cgroup_inotify_source = vx_event_source_disable_unref(m->cgroup_inotify_source);
                // The source goes before the descriptor it polls, and the old descriptor is closed
                // before the new one is stored over it.
                m->cgroup_inotify_fd = safe_close(m->cgroup_inotify_fd);
                m->cgroup_inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                if (m->cgroup_inotify_fd < 0)
                        return log_error_errno(errno, "Failed to create control group inotify object: %m");
                if (int r = vx_event_add_io(m->event_loop, &m->cgroup_inotify_source, m->cgroup_inotify_fd, EPOLLIN,
                                            on_cgroup_inotify_event, m);
                    r < 0)
                        return log_error_errno(r, "Failed to watch control group inotify object: %m");
                if (int r = vx_event_source_set_priority(m->cgroup_inotify_source, -10); r < 0)
                        return log_error_errno(r, "Failed to set priority of inotify event source: %m");
                (void) vx_event_source_set_description(m->cgroup_inotify_source, "cgroup-inotify");
        } else if (MANAGER_IS_SYSTEM(m) && manager_owns_host_root_cgroup(m) && !MANAGER_IS_TEST_RUN(m)) {
                int r = cg_install_release_agent(VEXMORA_CGROUP_CONTROLLER, CGROUPS_AGENT_PATH);
                if (r < 0)
                        log_warning_errno(r, "Failed to install release agent, ignoring: %m");
                else if (r > 0)
                        log_debug("Installed release agent.");
                else
                        log_debug("Release agent already installed.");
        }

        OwnedStr scope{path_join(empty_to_root(m->cgroup_root), SPECIAL_INIT_SCOPE)};
        if (!scope)
                return log_oom();
        // The pid 0 stands for the calling process, so the manager itself enters the scope. In a
        // test run a failure here is tolerated, and the migration, the pin and the memory
        // attribute are skipped.
        int r = cg_create_and_attach(VEXMORA_CGROUP_CONTROLLER, scope.get(), 0);
        if (r >= 0) {
                // Processes left in the root are moved too: on the unified hierarchy a cgroup
                // other than the real root cannot both hold processes and enable domain
                // controllers for its children.
                r = cg_migrate(VEXMORA_CGROUP_CONTROLLER, empty_to_root(m->cgroup_root), VEXMORA_CGROUP_CONTROLLER,
                               scope.get(), CGroupFlags(0));
                if (r < 0)
                        log_warning_errno(r, "Couldn't move remaining userspace processes, ignoring: %m");
                m->cgroup_pin_fd = safe_close(m->cgroup_pin_fd);
                // The open O_PATH descriptor keeps the hierarchy from being unmounted while the
                // manager runs; it gives no read access to the directory.
                m->cgroup_pin_fd = open(fs.get(), O_PATH | O_CLOEXEC | O_DIRECTORY);
                if (m->cgroup_pin_fd < 0)
                        return log_error_errno(errno, "Failed to open pin file: %m");
                if (all == 0 && !MANAGER_IS_TEST_RUN(m))
                        (void) cg_set_attribute("memory", "/", "memory.use_hierarchy", "1");
        } else if (!MANAGER_IS_TEST_RUN(m))
                return log_error_errno(r, "Failed to create %s control group: %m", scope.get());

        if (r = cg_mask_supported_subtree(m->cgroup_root, &m->cgroup_supported); r < 0)
                return log_error_errno(r, "Failed to determine supported controllers: %m");
        // Has to follow the call above, because it adds its bits to the mask that is already in
        // cgroup_supported.
        if (r = manager_probe_bpf_controllers(&m->cgroup_supported); r < 0)
                return log_error_errno(r, "Failed to determine supported bpf-based pseudo-controllers: %m");

        for (int c = 0; c < _CGROUP_CONTROLLER_MAX; c++)
                log_debug("Controller '%s' supported: %s",
                          cgroup_controller_to_string(static_cast<CGroupController>(c)),
                          (m->cgroup_supported & CGROUP_CONTROLLER_TO_MASK(c)) ? "yes" : "no");
        return 0;
}

// Gives back what manager_setup_cgroup acquired and, on request, trims the cgroups below the root.
// Fields are reset to what the release helpers return, or to NULL, so stale pointers do not
// linger.
void manager_shutdown_cgroup(Manager *m, bool delete_root) {
        assert(m);
        // Needs cgroup_root, so it comes before that is freed. The false keeps the root cgroup
        // itself and removes only what lies below it.
        if (delete_root && m->cgroup_root && !(m->test_run & MANAGER_TEST_RUN_MINIMAL))
                (void) cg_trim(VEXMORA_CGROUP_CONTROLLER, empty_to_root(m->cgroup_root), false);
        m->cgroup_empty_source = vx_event_source_disable_unref(m->cgroup_empty_source);
        m->cgroup_oom_source = vx_event_source_disable_unref(m->cgroup_oom_source);
        // The event sources are dropped around the maps and before the inotify descriptor is
        // closed, so that none is left polling a closed one.
        m->units_by_control_wd = hashmap_free(m->units_by_control_wd);
        m->units_by_memory_wd = hashmap_free(m->units_by_memory_wd);
        m->cgroup_inotify_source = vx_event_source_disable_unref(m->cgroup_inotify_source);
        m->cgroup_inotify_fd = safe_close(m->cgroup_inotify_fd);
        m->cgroup_pin_fd = safe_close(m->cgroup_pin_fd);
        free(m->cgroup_root);
        m->cgroup_root = nullptr;
}

// Returns the unit for the path itself or, failing that, for the closest parent cgroup that has
// one. This is what makes processes in sub-cgroups that a unit created for itself count as that
// unit's.
Unit *manager_get_unit_by_cgroup(Manager *m, const char *cgroup) {
        assert(m);
        assert(cgroup);
        if (Unit *u = static_cast<Unit *>(hashmap_get(m->units_by_cgroup, cgroup)))
                return u;

        // Paths are short in practice: the stack holds them, the heap only an over-long one.
        char stack[PATH_MAX];
        OwnedStr heap;
        size_t n = strlen(cgroup);
        char *p = stack;
        // The test includes equality because the terminator needs a byte too: with a PATH_MAX of
        // 4096, 4095 characters fit on the stack and 4096 go to the heap. A working copy is needed
        // since the loop writes into it.
        if (n >= sizeof stack) {
                heap.reset(strdup(cgroup));
                if (!heap)
                        return nullptr;
                p = heap.get();
        } else
                memcpy(stack, cgroup, n + 1);

        // Cuts one component per round and looks again: "/a.slice/b.service/sub" is tried as
        // "/a.slice/b.service", then "/a.slice". The loop ends when the only slash left is the
        // leading one.
        for (;;) {
                char *slash = strrchr(p, '/');
                if (!slash || slash == p)
                        break;
                *slash = '\0';
                if (Unit *u = static_cast<Unit *>(hashmap_get(m->units_by_cgroup, p)))
                        return u;
        }
        // The map is keyed by path, never by a unit's name: the root cgroup has no unit here.
        return nullptr;
}

// Reads the process's cgroup path and looks it up. NULL covers both a path that cannot be read, as
// when the process is gone, and one that belongs to no unit.
Unit *manager_get_unit_by_pidref_cgroup(Manager *m, const PidRef *pid) {
        assert(m);
        OwnedStr cgroup;
        if (cg_pidref_get_path(VEXMORA_CGROUP_CONTROLLER, pid, cgroup.put()) < 0)
                return nullptr;
        return manager_get_unit_by_cgroup(m, cgroup.get());
}

// Finds a unit that watches this process explicitly, whatever cgroup it is in. When several units
// watch it, watch_pids holds one and an array in watch_pids_more the others; the first found is
// returned.
Unit *manager_get_unit_by_pidref_watching(Manager *m, const PidRef *pid) {
        assert(m);
        if (!pidref_is_set(pid))
                return nullptr;
        if (Unit *u = static_cast<Unit *>(hashmap_get(m->watch_pids, pid)))
                return u;
        if (Unit **array = static_cast<Unit **>(hashmap_get(m->watch_pids_more, pid)))
                return array[0];
        return nullptr;
}

// Resolves a process to one unit, by cgroup first and by watch second. Cgroup membership takes
// precedence because children inherit it, so it also gives the right answer for processes nobody
// watches.
Unit *manager_get_unit_by_pidref(Manager *m, const PidRef *pid) {
        assert(m);
        if (!pidref_is_set(pid))
                return nullptr;
        // The manager itself belongs to the init scope, which is fetched by name and so does not
        // depend on the cgroup map being filled.
        if (pidref_is_self(pid))
                return static_cast<Unit *>(hashmap_get(m->units, SPECIAL_INIT_SCOPE));
        // Reached only if PID 1 is not this manager, as in a user manager; then it belongs to no
        // unit known here.
        if (pid->pid == 1)
                return nullptr;
        if (Unit *u = manager_get_unit_by_pidref_cgroup(m, pid))
                return u;
        return manager_get_unit_by_pidref_watching(m, pid);
}

Unit *manager_get_unit_by_pid(Manager *m, pid_t pid) {
        assert(m);
        if (pid < 1)
                return nullptr;
        // Without a pidfd the process is known by number alone, so a reused number cannot be told
        // from the original process. Callers that hold a PidRef should pass it to
        // manager_get_unit_by_pidref directly.
        PidRef p = {.pid = pid, .fd = -EBADF, .pidfd_id = 0};
        return manager_get_unit_by_pidref(m, &p);
}
