// What the unit types need of the generic unit to run their processes: runtimes, spawn parameters,
// invocation IDs, helper children, state timers, dynamic-user references and the run-queue order.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "bpf-restrict-fs.h"
#include "cgroup-context.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "dynamic-user.h"
#include "exec-command.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "firewall-util.h"
#include "id128-util.h"
#include "install-preset.h"
#include "install-state.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "rm-rf.h"
#include "set.h"
#include "signal-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit.h"
#include "user-util.h"

namespace {

// The status a helper child exits with when it cannot join its unit's cgroup.
constexpr int EXIT_CGROUP = 219;

// A borrowed runtime gives the unit the namespaces of the unit that made it; what this unit asks for
// beyond them cannot be had there, and the unit does not run without it. Returns 0 or -EOPNOTSUPP.
int check_joined_runtime(Unit *u, const ExecContext *c, const ExecSharedRuntime *shared) {
        // Both stay NULL while nothing is missing. The chain below stops at the first gap, in the
        // order /tmp, network, IPC, so a unit lacking several of them reports just one.
        const char *setting = nullptr, *what = nullptr;
        // Either directory is enough to pass: the check fails only when the lender has neither.
        // For the two namespace kinds, a negative first descriptor of the storage socket pair
        // means the lender holds none.
        if (c->private_tmp == PRIVATE_TMP_CONNECTED && !shared->tmp_dir && !shared->var_tmp_dir)
                setting = "PrivateTmp=", what = "private /tmp";
        else if (exec_needs_network_namespace(c) && shared->netns_storage_socket[0] < 0)
                setting = c->network_namespace_path ? "NetworkNamespacePath=" : "PrivateNetwork=",
                what = "network namespace";
        else if (exec_needs_ipc_namespace(c) && shared->ipcns_storage_socket[0] < 0)
                setting = c->ipc_namespace_path ? "IPCNamespacePath=" : "PrivateIPC=", what = "IPC namespace";
        if (!setting)
                return 0;
        // The message names the lender through shared->id, since the setting to change may be in
        // that unit and not in this one.
        return log_unit_error_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                    "%s cannot be carried out: %s, whose namespaces this unit joins "
                                    "(JoinsNamespaceOf=), has no %s to share.",
                                    setting, shared->id, what);
}

} // namespace

// NULL covers two cases: the unit has no slot for a runtime, or the slot is still empty.
ExecRuntime *unit_get_exec_runtime(const Unit *u) {
        ExecRuntime **slot = unit_get_exec_runtime_slot(u);
        return slot ? *slot : nullptr;
}

int unit_setup_exec_runtime(Unit *u) {
        assert(u);

        ExecRuntime **slot = unit_get_exec_runtime_slot(u);
        // A filled slot is kept, so repeated calls are harmless and a runtime in use is not
        // replaced.
        if (!slot || *slot)
                return 0;

        // The units whose namespaces this one joins, transitively; the first of them holding a shared
        // runtime lends it.
        OwnedSet joined;
        if (int r = unit_get_transitive_dependency_set(u, UNIT_ATOM_JOINS_NAMESPACE_OF, joined.put()); r < 0)
                return r;
        OwnedExecSharedRuntime shared;
        for (void *p : set_items(joined.get())) {
                Unit *other = static_cast<Unit *>(p);
                // With create false and no context this only looks up a runtime under the other
                // unit's name. Success with shared still empty means that unit has none, so the
                // loop goes on to the next; a real error ends the setup.
                if (int r = exec_shared_runtime_acquire(u->manager, nullptr, other->id, /* create= */ false,
                                                        shared.put());
                    r < 0)
                        return r;
                if (shared)
                        break;
        }

        const ExecContext *c = unit_get_exec_context(u);
        if (!c)
                return 0;
        // Only a borrowed runtime is checked. One made below is created from this unit's own
        // context.
        if (shared)
                if (int r = check_joined_runtime(u, c, shared.get()); r < 0)
                        return r;
        // Nobody lends a runtime, so the unit gets its own. It is filed under u->id, the name by
        // which the lookup above finds it when another unit joins this one.
        if (!shared)
                if (int r = exec_shared_runtime_acquire(u->manager, c, u->id, /* create= */ true, shared.put()); r < 0)
                        return r;

        // On an early return the owners of shared and creds drop their references, so a failed
        // setup leaves the slot empty and nothing held.
        OwnedDynamicCreds creds;
        if (c->dynamic_user)
                if (int r = dynamic_creds_make(u->manager, c->user, c->group, creds.put()); r < 0)
                        return r;

        // The runtime takes both references only when it is made.
        if (int r = exec_runtime_make(u, c, shared.get(), creds.get(), slot); r < 0)
                return r;
        (void) shared.release();
        (void) creds.release();
        return 0;
}

// Gets the unit ready for spawning a process. Only the firewall programs and the exec runtime can
// make it fail; problems with realizing the cgroup or resetting the accounting are passed over.
int unit_prepare_exec(Unit *u) {
        assert(u);

        // Custom firewall programs are loaded first: the realized cgroup attaches them.
        if (int r = bpf_firewall_load_custom(u); r < 0)
                return r;
        (void) unit_realize_cgroup(u);

        // A requested reset happens once: the flag is cleared whatever the reset returned, so that
        // a later preparation does not wipe the counters again. The runtime is fetched after the
        // cgroup was realized, and so is seen as that step left it.
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u); crt && crt->reset_accounting) {
                (void) unit_reset_accounting(u);
                crt->reset_accounting = false;
        }

        unit_export_state_files(u);
        return unit_setup_exec_runtime(u);
}

// Fills p from the manager and the unit. The environment, confirm_spawn and unit_id are copies
// owned by p, while the cgroup path, credential directories and directory prefixes are borrowed
// pointers, valid only as long as the manager and the unit keep them. On error p is left partly
// filled.
int unit_set_exec_params(Unit *u, ExecParameters *p) {
        assert(u);
        assert(p);
        Manager *m = u->manager;

        // p may come from an earlier call, so the old list is freed before a new one is stored in
        // its place.
        p->environment = strv_free(p->environment);
        if (int r = manager_get_effective_environment(m, &p->environment); r < 0)
                return r;

        p->runtime_scope = m->scope;

        if (int r = free_and_strdup(&p->confirm_spawn, manager_get_confirm_spawn(m)); r < 0)
                return r;
        p->cgroup_supported = m->cgroup_supported;
        for (size_t i = 0; i < _EXEC_DIRECTORY_TYPE_MAX; i++)
                p->prefix[i] = m->directory_prefixes[i];

        // The three bits decided here are cleared first, so that a reused p does not keep a
        // delegation that no longer applies. Flags set by the caller for other purposes are kept.
        p->flags = ExecFlags(p->flags & ~(EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B | EXEC_DELEGATE));
        if (MANAGER_IS_SYSTEM(m))
                p->flags = ExecFlags(p->flags | EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B);
        if (unit_cgroup_delegate(u))
                p->flags = ExecFlags(p->flags | EXEC_DELEGATE);

        // Without a cgroup runtime the path is NULL and the ID further down is 0.
        const CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        p->cgroup_path = crt ? crt->cgroup_path : nullptr;
        p->received_credentials_directory = m->received_credentials_directory;
        p->received_encrypted_credentials_directory = m->received_encrypted_credentials_directory;
        p->shall_confirm_spawn = !!m->confirm_spawn;
        p->fallback_smack_process_label = m->unit_defaults.smack_process_label;

        // Looked up only when filesystem restriction is in use and p has no descriptor yet; a
        // later call with the same p keeps the one it has.
        if (m->restrict_fs_bpf && p->bpf_outer_map_fd < 0) {
                int fd = bpf_restrict_fs_map_fd(u);
                if (fd < 0)
                        return fd;
                p->bpf_outer_map_fd = fd;
        }

        // The second end of each pair is the one the spawned process talks through.
        p->user_lookup_fd = m->user_lookup_fds[1];
        p->handoff_timestamp_fd = m->handoff_timestamp_fds[1];
        // The pidref transport is handed out only when the unit type has a handler for what
        // arrives over it.
        if (UNIT_VTABLE(u)->notify_pidref)
                p->pidref_transport_fd = m->pidref_transport_fds[1];

        p->cgroup_id = crt ? crt->cgroup_id : 0;
        p->invocation_id = u->invocation_id;
        // Copies the whole fixed-size array, terminator included, so an unset ID arrives as an
        // empty string.
        memcpy(p->invocation_id_string, u->invocation_id_string, sizeof p->invocation_id_string);
        if (int r = free_and_strdup(&p->unit_id, u->id); r < 0)
                return r;
        p->debug_invocation = u->debug_invocation;
        return 0;
}

// Keeps one rule: a unit with a non-null invocation ID is in the manager's table under that ID,
// and a unit with a null one is not. A null id clears the unit's ID.
int unit_set_invocation_id(Unit *u, vx_id128_t id) {
        assert(u);
        Manager *m = u->manager;

        if (vx_id128_equal(u->invocation_id, id))
                return 0;
        // This has to come before the field changes: the table's key points at the field, so a new
        // value would make the old entry impossible to find. Passing u limits the removal to an
        // entry that belongs to this unit.
        if (!vx_id128_is_null(u->invocation_id))
                (void) hashmap_remove_value(m->units_by_invocation, &u->invocation_id, u);

        // The entry is gone already, so clearing the ID and its text is enough.
        if (vx_id128_is_null(id)) {
                u->invocation_id = VX_ID128_NULL;
                u->invocation_id_string[0] = '\0';
                return 0;
        }

        u->invocation_id = id;
        vx_id128_to_string(id, u->invocation_id_string);
        // The table's key is the unit's own field, so the unit is added only after storing the ID.
        if (int r = hashmap_ensure_put(&m->units_by_invocation, &id128_hash_ops, &u->invocation_id, u); r < 0) {
                // Without a table entry the ID must not stay, or the next change would look for an
                // entry that was never added. The unit ends up with no ID; the previous one is not
                // restored.
                u->invocation_id = VX_ID128_NULL;
                u->invocation_id_string[0] = '\0';
                return r;
        }
        return 0;
}

int unit_acquire_invocation_id(Unit *u) {
        assert(u);
        vx_id128_t id;
        // The random ID goes into a local first, so a failure here leaves the unit's current ID
        // untouched.
        if (int r = vx_id128_randomize(&id); r < 0)
                return log_unit_error_errno(u, r, "Failed to generate invocation ID for unit: %m");
        if (int r = unit_set_invocation_id(u, id); r < 0)
                return log_unit_error_errno(u, r, "Failed to set invocation ID for unit: %m");
        // Queued only after the new ID is in place, so that what goes out on the bus shows it.
        unit_add_to_dbus_queue(u);
        return 0;
}

char *unit_dbus_path(Unit *u) {
        assert(u);
        if (!u->id)
                return nullptr;
        return unit_dbus_path_from_name(u->id);
}

char *unit_dbus_path_invocation_id(Unit *u) {
        assert(u);
        // With a null ID the text field is empty and would not name an object, so there is no path
        // to give.
        if (vx_id128_is_null(u->invocation_id))
                return nullptr;
        return unit_dbus_path_from_name(u->invocation_id_string);
}

// Returns in both processes, like fork: 1 in the parent with ret naming the child, 0 in the child
// with ret null, negative when no child was made. The child must finish with _exit and not return
// into the manager's code.
int unit_fork_helper_process(Unit *u, const char *name, bool into_cgroup, PidRef *ret) {
        assert(u);
        assert(name);
        assert(ret);

        CGroupRuntime *crt = nullptr;
        if (into_cgroup) {
                (void) unit_realize_cgroup(u);
                // Done before the fork, because a runtime allocated in the child would exist only
                // in the child's copy of memory, and because the parent can still report -ENOMEM.
                crt = unit_setup_cgroup_runtime(u);
                if (!crt)
                        return -ENOMEM;
        }

        PidRef child = PIDREF_NULL;
        // The death signal ends the helper with SIGTERM if the manager dies, so no helper is left
        // behind.
        int r = pidref_safe_fork_full(name, nullptr, nullptr, 0, ForkFlags(FORK_DEATHSIG_SIGTERM | FORK_REOPEN_LOG),
                                      &child);
        if (r < 0)
                return r;
        if (r > 0) {
                *ret = child;
                return 1;
        }

        // The child: crash signals take their default action, a closed pipe is an error, not death.
        (void) sigaction_many(&sigaction_default, SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT, SIGABRT);
        (void) sigaction_many(&sigaction_ignore, SIGPIPE);
        // The child has no use for its copy of the reference; the caller sees a null one instead.
        pidref_done(&child);

        if (crt && crt->cgroup_path) {
                // The child moves itself before it returns to its caller's code, so the work that
                // follows runs inside the unit's cgroup. If joining fails it exits at once, and
                // the parent learns of it only through the exit status.
                r = cg_attach_everywhere(u->manager->cgroup_supported, crt->cgroup_path, 0);
                if (r < 0) {
                        // The root cgroup has an empty path, shown as "/" to keep the message
                        // readable.
                        log_unit_error_errno(u, r, "Failed to join unit cgroup %s: %m",
                                             isempty(crt->cgroup_path) ? "/" : crt->cgroup_path);
                        _exit(EXIT_CGROUP);
                }
        }
        *ret = PIDREF_NULL;
        return 0;
}

// Returns 0 in the parent with ret naming the watched child; the child never returns from here.
// When the watch cannot be set up, ret is not written.
int unit_fork_and_watch_rm_rf(Unit *u, char **paths, PidRef *ret) {
        assert(u);
        assert(ret);

        PidRef child = PIDREF_NULL;
        int r = unit_fork_helper_process(u, "(vx-rmrf)", /* into_cgroup= */ true, &child);
        if (r < 0)
                return r;
        if (r == 0) {
                // One path that cannot be removed does not stop the others. The failure is
                // remembered and becomes the exit status, the only result the parent gets; a path
                // that is already gone is no failure.
                int status = EXIT_SUCCESS;
                for (char *path : strv_range(paths))
                        if (int k = rm_rf_at(AT_FDCWD, path, RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_MISSING_OK); k < 0) {
                                log_error_errno(k, "Failed to remove '%s': %m", path);
                                status = EXIT_FAILURE;
                        }
                // _exit skips the exit handlers and stream flushing inherited from the manager,
                // which must not run a second time in the child.
                _exit(status);
        }

        // Holds the reference until the watch is in place; after that the caller owns it through
        // ret and the guard lets go.
        PidRefGuard guard{&child};
        if (int k = unit_watch_pidref(u, &child, /* exclusive= */ true); k < 0)
                return k;
        *ret = child;
        guard.release();
        return 0;
}

// Arms the timer before spawning, so that the cleaning does not run without its time limit.
int unit_start_clean(Unit *u, char **paths, usec_t timeout, vx_event_source **timer, vx_event_time_handler_t handler,
                     PidRef *control_pid) {
        int r = unit_arm_timer(u, timer, /* relative= */ true, timeout, handler);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to install timer: %m");
        else if (r = unit_fork_and_watch_rm_rf(u, paths, control_pid); r < 0)
                log_unit_warning_errno(u, r, "Failed to spawn cleaning task: %m");
        // Reached for a failure of either step. The timer is dropped and the caller's pointer
        // reset, so that no timeout fires for a cleaning that did not start.
        if (r < 0)
                *timer = vx_event_source_disable_unref(*timer);
        return r;
}

// The runtime directory goes only when the caller asks for it and the settings do not preserve it.
// Credentials and the mount namespace directory are removed in either case, and failures are
// ignored throughout.
void unit_destroy_runtime_data(Unit *u, const ExecContext *context, bool destroy_runtime_dir) {
        assert(u);
        assert(context);
        const char *runtime_prefix = u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME];

        if (destroy_runtime_dir && context->runtime_directory_preserve_mode == EXEC_PRESERVE_NO)
                (void) exec_context_destroy_runtime_directory(context, runtime_prefix);
        (void) exec_context_destroy_credentials(context, runtime_prefix, u->id);
        (void) exec_context_destroy_mount_ns_dir(u);
}

void unit_modify_user_nft_set(Unit *u, bool add, NFTSetSource source, uint32_t element) {
        assert(u);
        Manager *m = u->manager;

        // Only the system manager touches netfilter sets; for a user manager the call does
        // nothing.
        if (!MANAGER_IS_SYSTEM(m))
                return;
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c)
                return;
        // The netfilter connection is opened only for a unit that names a set of this source.
        bool any = false;
        for (size_t i = 0; i < c->nft_set_context.n_sets; i++)
                any = any || c->nft_set_context.sets[i].source == source;
        if (!any)
                return;
        // The connection is kept in the manager, so later calls and other units reuse it. If it
        // cannot be opened, the sets are left as they are.
        if (!m->fw_ctx && fw_ctx_new_full(&m->fw_ctx, /* init_tables= */ false) < 0)
                return;

        for (size_t i = 0; i < c->nft_set_context.n_sets; i++) {
                const NFTSet *s = &c->nft_set_context.sets[i];
                if (s->source != source)
                        continue;
                // The element is passed as the raw four bytes of the number, which is why its size
                // goes along.
                int r = nft_set_element_modify_any(m->fw_ctx, add, s->nfproto, s->table, s->set, &element,
                                                   sizeof element);
                // A set that cannot be changed is logged and the rest are still tried; callers are
                // not told.
                if (r < 0)
                        log_unit_warning_errno(
                                u, r, "Failed to %s NFT set: family %s, table %s, set %s, ID %u, ignoring: %m",
                                add ? "add" : "delete", nfproto_to_string(s->nfproto), s->table, s->set, element);
                else
                        log_unit_debug(u, "%s NFT set: family %s, table %s, set %s, ID %u", add ? "Added" : "Deleted",
                                       nfproto_to_string(s->nfproto), s->table, s->set, element);
        }
}

// Returns 1 when a reference was newly taken, 0 when there was nothing new to take, negative on
// failure. A unit holds at most one UID and one GID: asking for a different one gives -EBUSY. For
// example, a unit holding UID 1000 and no GID that is called with 1000 and 100 takes only the GID
// and returns 1.
int unit_ref_uid_gid(Unit *u, uid_t uid, gid_t gid) {
        assert(u);

        const ExecContext *c = unit_get_exec_context(u);
        bool clean_ipc = c && c->remove_ipc;
        Manager *m = u->manager;

        int r = 0;
        bool new_uid = false, new_gid = false;
        if (uid_is_valid(uid)) {
                if (uid_is_valid(u->ref_uid) && u->ref_uid != uid)
                        r = -EBUSY;
                else if (!uid_is_valid(u->ref_uid)) {
                        r = manager_ref_uid(m, uid, clean_ipc);
                        new_uid = r >= 0;
                }
        }
        // Skipped when the UID step failed, so there is no GID reference to undo in that case.
        if (r >= 0 && gid_is_valid(gid)) {
                if (gid_is_valid(u->ref_gid) && u->ref_gid != gid)
                        r = -EBUSY;
                else if (!gid_is_valid(u->ref_gid)) {
                        r = manager_ref_gid(m, gid, clean_ipc);
                        new_gid = r >= 0;
                }
                // Undoes only a UID reference taken in this very call. One held from before stays,
                // since u->ref_uid still records it.
                if (r < 0 && new_uid) {
                        manager_unref_uid(m, uid, /* destroy_now= */ false);
                        new_uid = false;
                }
        }
        if (r < 0)
                return log_unit_warning_errno(u, r, "Couldn't add UID/GID reference to unit, proceeding without: %m");

        // The fields are written only once both steps have succeeded, so they match the references
        // really held.
        if (new_uid)
                u->ref_uid = uid;
        if (new_gid)
                u->ref_gid = gid;

        // Both IDs go to the sets as given: the invalid one matches no process.
        unit_modify_user_nft_set(u, /* add= */ true, NFT_SET_SOURCE_USER, uid);
        unit_modify_user_nft_set(u, /* add= */ true, NFT_SET_SOURCE_GROUP, gid);
        return new_uid || new_gid;
}

// The order matters: the set entry and the reference are both found by the stored ID, so the field
// is reset last. Because it is then invalid, a second call does not drop the reference twice.
void unit_unref_uid_gid(Unit *u, bool destroy_now) {
        assert(u);
        Manager *m = u->manager;

        unit_modify_user_nft_set(u, /* add= */ false, NFT_SET_SOURCE_USER, u->ref_uid);
        if (uid_is_valid(u->ref_uid))
                manager_unref_uid(m, u->ref_uid, destroy_now);
        u->ref_uid = UID_INVALID;

        unit_modify_user_nft_set(u, /* add= */ false, NFT_SET_SOURCE_GROUP, u->ref_gid);
        if (gid_is_valid(u->ref_gid))
                manager_unref_gid(m, u->ref_gid, destroy_now);
        u->ref_gid = GID_INVALID;
}

int unit_notify_user_lookup(Unit *u, uid_t uid, gid_t gid) {
        assert(u);
        int r = unit_ref_uid_gid(u, uid, gid);
        // Only a newly taken reference is announced on the bus; a repeated lookup with the same
        // IDs returns 0 and queues nothing.
        if (r > 0)
                unit_add_to_dbus_queue(u);
        return r;
}

// Sets, moves or switches off a unit's timer through one call. With usec an absolute time or, if
// relative is true, a span from now, USEC_INFINITY means no timeout: it turns an existing source
// off and creates none where there is none.
int unit_arm_timer(Unit *u, vx_event_source **source, bool relative, usec_t usec, vx_event_time_handler_t handler) {
        assert(u);
        assert(source);
        assert(handler);

        // An existing source is reused with its handler: the handler argument counts only when the
        // source is created. Switching it off keeps the source for the next arming.
        if (*source) {
                if (usec == USEC_INFINITY)
                        return vx_event_source_set_enabled(*source, VX_EVENT_OFF);
                int r = relative ? vx_event_source_set_time_relative(*source, usec)
                                 : vx_event_source_set_time(*source, usec);
                if (r < 0)
                        return r;
                // A one-shot source is off after it has fired, so a new time alone would not make
                // it fire again.
                return vx_event_source_set_enabled(*source, VX_EVENT_ONESHOT);
        }
        if (usec == USEC_INFINITY)
                return 0;

        // The unit is passed as the handler's user data, so a source must not outlive its unit.
        int r = relative ? vx_event_add_time_relative(u->manager->event_loop, source, CLOCK_MONOTONIC, usec, 0, handler,
                                                      u)
                         : vx_event_add_time(u->manager->event_loop, source, CLOCK_MONOTONIC, usec, 0, handler, u);
        if (r < 0)
                return r;

        // Only a label for debugging, such as "service-timer"; snprintf cuts it to fit, and a
        // failure to set it is ignored.
        char description[64];
        snprintf(description, sizeof description, "%s-timer", unit_type_to_string(u->type));
        (void) vx_event_source_set_description(*source, description);
        return 0;
}

// Returns 1 with the expiry time in ret, 0 when no timeout is pending, or a negative error. ret is
// written only in the first case, so check the result before reading it.
int unit_timer_get_timeout(vx_event_source *source, usec_t *ret) {
        assert(ret);
        if (!source)
                return 0;
        int enabled;
        if (int r = vx_event_source_get_enabled(source, &enabled); r < 0)
                return r;
        // A source that is off can still carry the time of its last arming, which must not pass
        // for a pending one.
        if (enabled == VX_EVENT_OFF)
                return 0;
        uint64_t t;
        if (int r = vx_event_source_get_time(source, &t); r < 0)
                return r;
        if (t == USEC_INFINITY)
                return 0;
        *ret = t;
        return 1;
}

bool unit_needs_console(Unit *u) {
        assert(u);
        // Checked first, so an inactive or failed unit does not hold the console, whatever its
        // type or settings say.
        if (inactive_or_failed(unit_active_state(u)))
                return false;
        if (UNIT_VTABLE(u)->needs_console)
                return UNIT_VTABLE(u)->needs_console(u);
        // A type that says nothing holds the console while its settings may write to it.
        const ExecContext *c = unit_get_exec_context(u);
        return c && exec_context_may_touch_console(c);
}

UnitFileState unit_get_unit_file_state(Unit *u) {
        assert(u);
        // A negative stored value means not looked up yet. A unit without a fragment has no file
        // to look up and gets back whatever is stored.
        if (!u->fragment_path || u->unit_file_state >= 0)
                return UnitFileState(u->unit_file_state);

        UnitFileState state;
        // A failed lookup is reported as a bad unit file and not as an error, since the return
        // type has no room for one.
        if (unit_file_get_state(u->manager->scope, nullptr, u->id, &state) < 0)
                state = UNIT_FILE_BAD;
        u->unit_file_state = state;
        return state;
}

int unit_get_unit_file_preset(Unit *u) {
        assert(u);
        // The answer is kept in the unit, so the preset files are not consulted again once one was
        // found.
        if (!u->fragment_path || u->unit_file_preset >= 0)
                return u->unit_file_preset;

        OwnedStr name;
        int r = path_extract_filename(u->fragment_path, name.put());
        // path_extract_filename answers O_DIRECTORY for a path that ends in a slash. That names a
        // directory and cannot be a unit file, so it becomes an error.
        if (r >= 0 && r == O_DIRECTORY)
                r = -EISDIR;
        if (r >= 0)
                r = unit_file_query_preset(u->manager->scope, nullptr, name.get(), nullptr);
        // Errors are stored too, but being negative they do not pass the test at the top, so the
        // next call tries again.
        u->unit_file_preset = r;
        return r;
}

namespace {

// A unit without cgroup settings counts as weight 100, so it ranks level with a unit explicitly
// given 100 and behind one given 200.
uint64_t unit_cpu_weight(Unit *u, ManagerState state) {
        const CGroupContext *c = unit_get_cgroup_context(u);
        return c ? cgroup_context_cpu_weight(c, state) : 100;
}

int unit_nice(Unit *u) {
        const ExecContext *c = unit_get_exec_context(u);
        return c ? c->nice : 0;
}

} // namespace

void unit_priority_keys(Unit *u, uint64_t *ret_weight, int *ret_nice) {
        // As unit_compare_priority() weighs it: the start-up weight counts only while the manager starts.
        const CGroupContext *c = unit_get_cgroup_context(u);
        // UINT64_MAX marks a start-up weight that is not set. The manager's state is then
        // irrelevant, and MANAGER_RUNNING saves looking it up.
        bool startup = c && c->startup_cpu_weight != UINT64_MAX;
        *ret_weight = c ? unit_cpu_weight(u, startup ? manager_state(u->manager) : MANAGER_RUNNING) : 100;
        *ret_nice = unit_nice(u);
}

// A negative result puts a first. The higher type value wins, then the larger CPU weight, then the
// lower nice level, then the name. Among units of one type, weight 200 goes before 100 whatever
// their nice levels; at equal weight, nice -5 goes before 0.
int unit_compare_priority(Unit *a, Unit *b) {
        if (a->type != b->type)
                return a->type > b->type ? -1 : 1;
        // The state is looked up only when a weight could depend on it: a start-up weight is set. Any
        // state other than start-up then gives the same weights.
        const CGroupContext *ca = unit_get_cgroup_context(a), *cb = unit_get_cgroup_context(b);
        if (ca || cb) {
                bool startup =
                        (ca && ca->startup_cpu_weight != UINT64_MAX) || (cb && cb->startup_cpu_weight != UINT64_MAX);
                // Both weights are taken for the same state, so one comparison cannot mix a
                // start-up weight with a normal one.
                ManagerState state = startup ? manager_state(a->manager) : MANAGER_RUNNING;
                uint64_t wa = unit_cpu_weight(a, state), wb = unit_cpu_weight(b, state);
                if (wa != wb)
                        return wa > wb ? -1 : 1;
        }
        if (int na = unit_nice(a), nb = unit_nice(b); na != nb)
                return na < nb ? -1 : 1;
        // The name settles what is left, so units with different names never compare equal and
        // their order does not depend on how they were inserted.
        return strcmp(a->id, b->id);
}
