// Units: creation, naming, loading through the type, teardown, and the unit side of the manager's
// queues.
#include "unit.h"

#include <errno.h>

#include <initializer_list>

#include "alloc-util.h"
#include "cgroup.h"
#include "exec-context.h"
#include "dynamic-user.h"
#include "exec-runtime.h"
#include "glyph-util.h"
#include "job.h"
#include "log-context.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "pidref.h"
#include "string-table.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "user-util.h"

const UnitVTable *unit_vtable[_UNIT_TYPE_MAX] = {};

namespace {

constexpr const char *collect_mode_table[_COLLECT_MODE_MAX] = {"inactive", "inactive-or-failed"};

bool unit_type_may_alias(UnitType t) {
        return t == UNIT_SERVICE || t == UNIT_SOCKET || t == UNIT_TARGET || t == UNIT_DEVICE || t == UNIT_TIMER ||
               t == UNIT_PATH;
}

bool unit_type_may_template(UnitType t) {
        return t == UNIT_SERVICE || t == UNIT_SOCKET || t == UNIT_TARGET || t == UNIT_TIMER || t == UNIT_PATH;
}

bool unit_has_job(const Unit *u) {
        return u->job || u->nop_job;
}

bool active_or_reloading(UnitActiveState s) {
        return s == UNIT_ACTIVE || s == UNIT_RELOADING || s == UNIT_REFRESHING;
}

bool inactive_or_failed(UnitActiveState s) {
        return s == UNIT_INACTIVE || s == UNIT_FAILED;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(collect_mode, CollectMode, collect_mode_table)

Unit *unit_new(Manager *m, size_t size) {
        assert(m);
        assert(size >= sizeof(Unit));
        auto *u = static_cast<Unit *>(calloc(1, size));
        if (!u)
                return nullptr;
        u->manager = m;
        u->type = _UNIT_TYPE_INVALID;
        u->default_dependencies = true;
        u->collect_mode = COLLECT_INACTIVE;
        u->start_ratelimit = m->unit_defaults.start_limit;
        u->auto_start_stop_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 16};
        u->job_timeout = u->job_running_timeout = USEC_INFINITY;
        u->condition_result = true;
        u->ref_uid = UID_INVALID;
        u->ref_gid = GID_INVALID;
        return u;
}

bool unit_has_name(const Unit *u, const char *name) {
        assert(u);
        assert(name);
        return streq_ptr(name, u->id) || set_contains(u->aliases, name);
}

void unit_dump(Unit *u, FILE *f, const char *prefix) {
        assert(u);
        assert(f);
        const char *p = strempty(prefix);
        fprintf(f, "%s%s Unit %s:\n", p, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), u->id);

        OwnedStr inner{strjoin(p, "\t")};
        if (!inner)
                return;
        if (u->job)
                job_dump(u->job, f, inner.get());
        if (u->nop_job)
                job_dump(u->nop_job, f, inner.get());
}

int unit_add_name(Unit *u, const char *text) {
        assert(u);
        assert(text);
        Manager *m = u->manager;

        OwnedStr name;
        if (unit_name_is_valid(text, UNIT_NAME_TEMPLATE)) {
                if (!u->instance) {
                        log_unit_debug(u, "Instance is not set when adding name '%s'.", text);
                        return -EINVAL;
                }
                if (int r = unit_name_replace_instance_full(text, u->instance, false, name.put()); r < 0)
                        return log_unit_debug_errno(u, r, "Failed to build instance name from '%s': %m", text);
        } else {
                name.reset(strdup(text));
                if (!name)
                        return -ENOMEM;
        }

        if (unit_has_name(u, name.get()))
                return 0;
        if (hashmap_contains(m->units, name.get())) {
                log_unit_debug(u, "Unit already exist when adding name '%s'.", name.get());
                return -EEXIST;
        }
        if (!unit_name_is_valid(name.get(), UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE)) {
                log_unit_debug(u, "Name '%s' is invalid.", name.get());
                return -EINVAL;
        }
        UnitType t = unit_name_to_type(name.get());
        if (t < 0 || !unit_vtable[t]) {
                log_unit_debug(u, "failed to derive unit type from name '%s'.", name.get());
                return -EINVAL;
        }
        if (u->type != _UNIT_TYPE_INVALID && t != u->type) {
                log_unit_debug(u, "Unit type is illegal: u->type(%d) and t(%d) for name '%s'.", u->type, t, name.get());
                return -EINVAL;
        }

        OwnedStr instance;
        if (int r = unit_name_to_instance(name.get(), instance.put()); r < 0)
                return log_unit_debug_errno(u, r, "Failed to extract instance from name '%s': %m", name.get());
        if (instance && !unit_type_may_template(t)) {
                log_unit_debug(u, "Templates are not allowed for name '%s'.", name.get());
                return -EINVAL;
        }
        if (u->type != _UNIT_TYPE_INVALID && !streq_ptr(u->instance, instance.get())) {
                log_unit_debug(u, "Cannot add name %s, the instances don't match (\"%s\" != \"%s\").", name.get(),
                               u->instance ? u->instance : "", instance ? instance.get() : "");
                return -EINVAL;
        }
        if (u->id && !unit_type_may_alias(t)) {
                log_unit_debug(u, "Cannot add name %s, aliases are not allowed for %s units.", name.get(),
                               unit_type_to_string(t));
                return -EEXIST;
        }
        if (hashmap_size(m->units) >= MANAGER_MAX_NAMES) {
                log_unit_warning(u, "Cannot add name, manager has too many units.");
                return -E2BIG;
        }

        if (int r = hashmap_ensure_put(&m->units, &string_hash_ops, name.get(), u); r < 0)
                return log_unit_debug_errno(u, r, "Add unit to hashmap failed for name '%s': %m", name.get());

        if (u->id) {
                if (int r = set_ensure_put(&u->aliases, &string_hash_ops_free, name.get()); r < 0) {
                        hashmap_remove(m->units, name.get());
                        return r;
                }
                (void) name.release();
        } else {
                u->type = t;
                u->id = name.release();
                u->instance = instance.release();
                m->units_per_type[t].prepend(u);
                if (UNIT_VTABLE(u)->init)
                        UNIT_VTABLE(u)->init(u);
        }
        unit_add_to_dbus_queue(u);
        return 0;
}

Unit *unit_follow_merge(Unit *u) {
        assert(u);
        while (u->load_state == UNIT_MERGED) {
                assert(u->merged_into);
                u = u->merged_into;
        }
        return u;
}

namespace {

void *unit_context_at(const Unit *u, size_t UnitVTable::*offset) {
        assert(u);
        if (u->type < 0 || u->type >= _UNIT_TYPE_MAX || !unit_vtable[u->type])
                return nullptr;
        size_t o = unit_vtable[u->type]->*offset;
        if (o == 0)
                return nullptr;
        return reinterpret_cast<uint8_t *>(const_cast<Unit *>(u)) + o;
}

} // namespace

ExecContext *unit_get_exec_context(const Unit *u) {
        return static_cast<ExecContext *>(unit_context_at(u, &UnitVTable::exec_context_offset));
}

CGroupContext *unit_get_cgroup_context(const Unit *u) {
        return static_cast<CGroupContext *>(unit_context_at(u, &UnitVTable::cgroup_context_offset));
}

ExecRuntime **unit_get_exec_runtime_slot(const Unit *u) {
        return static_cast<ExecRuntime **>(unit_context_at(u, &UnitVTable::exec_runtime_offset));
}

int unit_load(Unit *u) {
        assert(u);
        if (u->in_load_queue) {
                u->manager->load_queue.remove(u);
                u->in_load_queue = false;
        }
        if (u->type == _UNIT_TYPE_INVALID)
                return -EINVAL;
        if (u->load_state != UNIT_STUB)
                return 0;

        int r = UNIT_VTABLE(u)->load ? UNIT_VTABLE(u)->load(u) : 0;
        if (r >= 0 && u->load_state == UNIT_STUB && !UNIT_VTABLE(u)->load)
                u->load_state = UNIT_LOADED;
        if (r < 0) {
                u->load_state = u->load_state == UNIT_STUB ? UNIT_NOT_FOUND
                                : r == -ENOEXEC            ? UNIT_BAD_SETTING
                                                           : UNIT_ERROR;
                u->load_error = r;
                unit_add_to_dbus_queue(u);
                unit_add_to_gc_queue(u);
                return log_unit_debug_errno(u, r, "Failed to load configuration: %m");
        }
        assert(u->load_state != UNIT_STUB);

        if (u->load_state == UNIT_LOADED)
                unit_add_to_target_deps_queue(u);
        assert((u->load_state == UNIT_MERGED) == !!u->merged_into);
        unit_add_to_dbus_queue(unit_follow_merge(u));
        unit_add_to_gc_queue(u);
        return 0;
}

UnitActiveState unit_active_state(Unit *u) {
        assert(u);
        u = unit_follow_merge(u);
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->active_state)
                return UNIT_INACTIVE;
        return UNIT_VTABLE(u)->active_state(u);
}

bool unit_will_restart(Unit *u) {
        assert(u);
        return u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->will_restart && UNIT_VTABLE(u)->will_restart(u);
}

int unit_start(Unit *u, ActivationDetails *details) {
        assert(u);
        (void) details; // handed to the type once activation details reach the units
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->start)
                return -EBADR;
        return UNIT_VTABLE(u)->start(u);
}

int unit_stop(Unit *u) {
        assert(u);
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->stop)
                return -EBADR;
        return UNIT_VTABLE(u)->stop(u);
}

int unit_reload(Unit *u) {
        assert(u);
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->reload)
                return -EBADR;
        return UNIT_VTABLE(u)->reload(u);
}

bool unit_inactive_or_pending(Unit *u) {
        assert(u);
        UnitActiveState state = unit_active_state(u);
        if (state == UNIT_INACTIVE || state == UNIT_FAILED || state == UNIT_DEACTIVATING)
                return true;
        return u->job && u->job->type == JOB_STOP;
}

bool unit_active_or_pending(Unit *u) {
        assert(u);
        if (IN_SET(unit_active_state(u), UNIT_ACTIVE, UNIT_RELOADING, UNIT_ACTIVATING, UNIT_REFRESHING))
                return true;
        return u->job && IN_SET(u->job->type, JOB_START, JOB_RESTART, JOB_RELOAD_OR_START);
}

void unit_reset_failed(Unit *u) {
        assert(u);
        if (u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->reset_failed)
                UNIT_VTABLE(u)->reset_failed(u);
        u->start_ratelimit.num = 0;
        u->start_ratelimit.begin = 0;
        u->start_limit_hit = false;
        u->debug_invocation = false;
}

void unit_add_to_load_queue(Unit *u) {
        assert(u);
        if (u->type == _UNIT_TYPE_INVALID || u->load_state != UNIT_STUB || u->in_load_queue)
                return;
        u->manager->load_queue.prepend(u);
        u->in_load_queue = true;
}

void unit_add_to_cleanup_queue(Unit *u) {
        assert(u);
        if (u->in_cleanup_queue)
                return;
        u->manager->cleanup_queue.prepend(u);
        u->in_cleanup_queue = true;
}

void unit_add_to_gc_queue(Unit *u) {
        assert(u);
        if (u->in_cleanup_queue || u->in_gc_queue || !unit_may_gc(u))
                return;
        u->manager->gc_unit_queue.prepend(u);
        u->in_gc_queue = true;
}

void unit_add_to_dbus_queue(Unit *u) {
        assert(u);
        if (u->load_state == UNIT_STUB || u->in_dbus_queue)
                return;
        // Nobody listens until the bus interfaces exist: later subscribers get change signals only.
        if (!manager_has_bus_listeners(u->manager)) {
                u->sent_dbus_new_signal = true;
                return;
        }
        u->manager->dbus_unit_queue.prepend(u);
        u->in_dbus_queue = true;
}

void unit_add_to_target_deps_queue(Unit *u) {
        assert(u);
        if (u->in_target_deps_queue)
                return;
        u->manager->target_deps_queue.prepend(u);
        u->in_target_deps_queue = true;
}

void unit_submit_to_stop_when_unneeded_queue(Unit *u) {
        assert(u);
        if (u->in_stop_when_unneeded_queue || !u->stop_when_unneeded || !active_or_reloading(unit_active_state(u)))
                return;
        u->manager->stop_when_unneeded_queue.prepend(u);
        u->in_stop_when_unneeded_queue = true;
}

void unit_submit_to_start_when_upheld_queue(Unit *u) {
        assert(u);
        if (u->in_start_when_upheld_queue || !inactive_or_failed(unit_active_state(u)) ||
            !unit_has_dependency(u, UNIT_ATOM_UPHELD, nullptr))
                return;
        u->manager->start_when_upheld_queue.prepend(u);
        u->in_start_when_upheld_queue = true;
}

void unit_submit_to_stop_when_bound_queue(Unit *u) {
        assert(u);
        if (u->in_stop_when_bound_queue || !active_or_reloading(unit_active_state(u)) ||
            !unit_has_dependency(u, UNIT_ATOM_BOUND_TO, nullptr))
                return;
        u->manager->stop_when_bound_queue.prepend(u);
        u->in_stop_when_bound_queue = true;
}

void unit_submit_to_release_resources_queue(Unit *u) {
        assert(u);
        if (u->in_release_resources_queue || unit_has_job(u) || u->perpetual || u->type == _UNIT_TYPE_INVALID ||
            !UNIT_VTABLE(u)->release_resources)
                return;
        u->manager->release_resources_queue.prepend(u);
        u->in_release_resources_queue = true;
}

bool unit_may_gc(Unit *u) {
        assert(u);
        if (unit_has_job(u) || u->perpetual)
                return false;
        if (u->in_cgroup_empty_queue || u->in_cgroup_oom_queue || u->in_dbus_queue)
                return false;
        UnitActiveState s = unit_active_state(u);
        if (u->collect_mode == COLLECT_INACTIVE ? s != UNIT_INACTIVE : !inactive_or_failed(s))
                return false;
        for (UnitDependencyAtom a : {UNIT_ATOM_ON_SUCCESS, UNIT_ATOM_ON_FAILURE}) {
                bool pending = false;
                unit_foreach_dependency_plain(u, a, [&](Unit *o) {
                        pending = unit_has_job(o);
                        return !pending;
                });
                if (pending)
                        return false;
        }
        if (u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->may_gc && !UNIT_VTABLE(u)->may_gc(u))
                return false;
        return true;
}

bool unit_is_unneeded(Unit *u) {
        assert(u);
        if (!u->stop_when_unneeded || unit_active_state(u) != UNIT_ACTIVE || unit_has_job(u))
                return false;
        bool needed = false;
        unit_foreach_dependency_plain(u, UNIT_ATOM_KEEPS_NEEDED, [&](Unit *o) {
                needed = unit_has_job(o) || !inactive_or_failed(unit_active_state(o)) || unit_will_restart(o);
                return !needed;
        });
        return !needed;
}

bool unit_is_upheld_by_active(Unit *u, Unit **ret_culprit) {
        assert(u);
        Unit *culprit = nullptr;
        if (inactive_or_failed(unit_active_state(u)) && !unit_has_job(u))
                unit_foreach_dependency_plain(u, UNIT_ATOM_UPHELD, [&](Unit *o) {
                        if (!unit_has_job(o) && active_or_reloading(unit_active_state(o)))
                                culprit = o;
                        return !culprit;
                });
        if (ret_culprit)
                *ret_culprit = culprit;
        return culprit;
}

bool unit_is_bound_by_inactive(Unit *u, Unit **ret_culprit) {
        assert(u);
        Unit *culprit = nullptr;
        if (unit_active_state(u) == UNIT_ACTIVE && !unit_has_job(u))
                unit_foreach_dependency_plain(u, UNIT_ATOM_BOUND_TO, [&](Unit *o) {
                        if (!unit_has_job(o) && inactive_or_failed(unit_active_state(o)))
                                culprit = o;
                        return !culprit;
                });
        if (ret_culprit)
                *ret_culprit = culprit;
        return culprit;
}

void unit_release_resources(Unit *u) {
        assert(u);
        if (unit_has_job(u) || u->perpetual || !inactive_or_failed(unit_active_state(u)) || unit_will_restart(u))
                return;
        if (u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->release_resources)
                UNIT_VTABLE(u)->release_resources(u);
}

int unit_add_default_target_dependency(Unit *u, Unit *target) {
        assert(u);
        assert(target);
        if (target->type != UNIT_TARGET || !target->default_dependencies || target->load_state != UNIT_LOADED)
                return 0;
        // A target ordered before the unit would make a cycle; the unit's own ordering wins.
        if (unit_has_dependency(target, UNIT_ATOM_BEFORE, u))
                return 0;
        return unit_add_dependency(target, UNIT_AFTER, u, true, UNIT_DEPENDENCY_DEFAULT);
}

Unit *unit_free(Unit *u) {
        if (!u)
                return nullptr;
        Manager *m = u->manager;

        unit_unref_uid_gid(u, /* destroy_now= */ false);
        for (Job *j : {u->job, u->nop_job})
                if (j) {
                        job_uninstall(j);
                        job_free(j);
                }
        u->auto_start_stop_event_source = vx_event_source_disable_unref(u->auto_start_stop_event_source);
        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        unit_release_cgroup(u, /* drop_cgroup_runtime= */ true);
        if (u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->done)
                UNIT_VTABLE(u)->done(u);
        unit_unwatch_all_pids(u);
        if (m->startup_refresh_units)
                set_remove(m->startup_refresh_units, u);
        set_remove(m->failed_units, u);

        for (const char *alias : hashmap_values<const char *>(u->aliases))
                if (hashmap_get(m->units, alias) == u)
                        hashmap_remove(m->units, alias);
        if (u->id && hashmap_get(m->units, u->id) == u)
                hashmap_remove(m->units, u->id);

        unit_free_dependencies(u);
        // Its siblings' controllers may shrink now that it is gone.
        if (slice && slice->type == UNIT_SLICE)
                unit_add_family_to_cgroup_realize_queue(slice);
        if (u->on_console)
                manager_unref_console(m);

        if (u->type != _UNIT_TYPE_INVALID)
                m->units_per_type[u->type].remove(u);
        if (u->in_load_queue)
                m->load_queue.remove(u);
        if (u->in_dbus_queue)
                m->dbus_unit_queue.remove(u);
        if (u->in_cleanup_queue)
                m->cleanup_queue.remove(u);
        if (u->in_gc_queue)
                m->gc_unit_queue.remove(u);
        unit_remove_from_cgroup_realize_queue(u);
        if (u->in_cgroup_empty_queue)
                m->cgroup_empty_queue.remove(u);
        if (u->in_cgroup_oom_queue)
                m->cgroup_oom_queue.remove(u);
        if (u->in_target_deps_queue)
                m->target_deps_queue.remove(u);
        if (u->in_stop_when_unneeded_queue)
                m->stop_when_unneeded_queue.remove(u);
        if (u->in_start_when_upheld_queue)
                m->start_when_upheld_queue.remove(u);
        if (u->in_stop_when_bound_queue)
                m->stop_when_bound_queue.remove(u);
        if (u->in_release_resources_queue)
                m->release_resources_queue.remove(u);

        condition_free_list(u->conditions);
        free(u->description);
        free(u->fragment_path);
        free(u->job_timeout_reboot_arg);
        free(u->instance);
        set_free_free(u->aliases);
        free(u->id);
        free(u);
        return nullptr;
}

namespace {

// Drops u from the array of the other watchers of pid, re-keying the entry when the key was u's copy.
void unwatch_more(Manager *m, Unit *u, const PidRef *pid) {
        void *key = nullptr;
        auto *array = static_cast<Unit **>(hashmap_get2(m->watch_pids_more, pid, &key));
        if (!array)
                return;
        size_t n = 0, j = 0;
        for (; array[n]; n++)
                if (array[n] != u)
                        array[j++] = array[n];
        array[j] = nullptr;
        if (j == n)
                return;
        hashmap_remove(m->watch_pids_more, pid);
        if (j == 0) {
                free(array);
                return;
        }
        // The first remaining watcher's copy keys the entry now; re-adding a removed entry cannot fail.
        assert_se(hashmap_put(m->watch_pids_more, set_get(array[0]->pids, pid), array) >= 0);
}

} // namespace

int unit_watch_pidref(Unit *u, const PidRef *pid, bool exclusive) {
        assert(u);
        assert(pidref_is_set(pid));
        Manager *m = u->manager;

        if (exclusive)
                manager_unwatch_pidref(m, pid);
        if (set_get(u->pids, pid))
                return 0;

        PidRef *copy = nullptr;
        if (int r = pidref_dup(pid, &copy); r < 0)
                return r;
        if (int r = set_ensure_consume(&u->pids, &pidref_hash_ops_free, copy); r < 0)
                return r;

        int r;
        Unit *first = static_cast<Unit *>(hashmap_get(m->watch_pids, copy));
        if (!first)
                r = hashmap_ensure_put(&m->watch_pids, &pidref_hash_ops, copy, u);
        else {
                void *key = nullptr;
                Unit **old = static_cast<Unit **>(hashmap_get2(m->watch_pids_more, copy, &key));
                size_t n = 0;
                while (old && old[n])
                        n++;
                Unit **array = malloc_array<Unit *>(n + 2);
                if (!array)
                        r = -ENOMEM;
                else {
                        for (size_t i = 0; i < n; i++)
                                array[i] = old[i];
                        array[n] = u;
                        array[n + 1] = nullptr;
                        if (old)
                                r = hashmap_replace(m->watch_pids_more, key, array);
                        else
                                r = hashmap_ensure_put(&m->watch_pids_more, &pidref_hash_ops, copy, array);
                        if (r < 0)
                                free(array);
                        else
                                free(old);
                }
        }
        if (r < 0) {
                pidref_free(static_cast<PidRef *>(set_remove(u->pids, copy)));
                return r;
        }
        return 0;
}

void unit_unwatch_pidref(Unit *u, const PidRef *pid) {
        assert(u);
        Manager *m = u->manager;
        PidRef *copy = static_cast<PidRef *>(set_get(u->pids, pid));
        if (!copy)
                return;

        if (hashmap_get(m->watch_pids, pid) == u) {
                hashmap_remove(m->watch_pids, pid);
                // Another watcher moves up into the single-unit map.
                auto *array = static_cast<Unit **>(hashmap_get(m->watch_pids_more, pid));
                if (array && array[0]) {
                        Unit *next = array[0];
                        unwatch_more(m, next, pid);
                        assert_se(hashmap_put(m->watch_pids, set_get(next->pids, pid), next) >= 0);
                }
        } else
                unwatch_more(m, u, pid);

        pidref_free(static_cast<PidRef *>(set_remove(u->pids, copy)));
}

void unit_unwatch_pid(Unit *u, pid_t pid) {
        PidRef p = {.pid = pid, .fd = -EBADF, .pidfd_id = 0};
        unit_unwatch_pidref(u, &p);
}

void unit_unwatch_all_pids(Unit *u) {
        assert(u);
        while (PidRef *p = static_cast<PidRef *>(set_first(u->pids)))
                unit_unwatch_pidref(u, p);
        u->pids = set_free(u->pids);
}

const char *unit_status_string(Unit *u, char **ret_combined) {
        assert(u);
        StatusUnitFormat f = u->manager->status_unit_format;
        if (f == STATUS_UNIT_FORMAT_NAME || isempty(u->description) || streq(u->description, u->id))
                return u->id;
        if (f == STATUS_UNIT_FORMAT_COMBINED && ret_combined) {
                *ret_combined = strjoin(u->id, " - ", u->description);
                if (*ret_combined)
                        return *ret_combined;
        }
        return u->description;
}

Condition *unit_find_failed_condition(Unit *u) {
        assert(u);
        if (u->condition_result)
                return nullptr;
        // A failed plain clause decides alone; failed trigger clauses only when none held.
        Condition *trigger = nullptr;
        for (Condition *c = u->conditions; c; c = c->next) {
                if (!IN_SET(c->result, CONDITION_FAILED, CONDITION_ERROR))
                        continue;
                if (!c->trigger)
                        return c;
                if (!trigger)
                        trigger = c;
        }
        return trigger;
}

int unit_coldplug(Unit *u) {
        assert(u);
        if (u->coldplugged)
                return 0;
        u->coldplugged = true;
        const UnitVTable *vt = unit_vtable[u->type];
        int r = vt && vt->coldplug ? vt->coldplug(u) : 0;
        // A job's timer failing to come back leaves it without time-out; that is not the unit's failure.
        for (Job *j : {u->job, u->nop_job})
                if (j)
                        (void) job_coldplug(j);
        return r;
}

void unit_catchup(Unit *u) {
        assert(u);
        const UnitVTable *vt = unit_vtable[u->type];
        if (vt && vt->catchup)
                vt->catchup(u);
        unit_cgroup_catchup(u);
}

void unit_notify_cgroup_oom(Unit *u, bool managed) {
        assert(u);
        if (UNIT_VTABLE(u)->notify_cgroup_oom)
                UNIT_VTABLE(u)->notify_cgroup_oom(u, managed);
}

void unit_freezer_complete(Unit *u, FreezerState kernel_state) {
        assert(u);
        assert(IN_SET(kernel_state, FREEZER_RUNNING, FREEZER_FROZEN));
        FreezerState target = freezer_state_finish(u->freezer_state);
        bool reached = (kernel_state == FREEZER_FROZEN) == IN_SET(target, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT);
        FreezerState next = reached ? target : kernel_state;
        if (next != u->freezer_state)
                log_unit_debug(u, "Freezer state changed %s -> %s", freezer_state_to_string(u->freezer_state),
                               freezer_state_to_string(next));
        u->freezer_state = next;
}

bool unit_type_supported(UnitType t) {
        if (t < 0 || t >= _UNIT_TYPE_MAX || !unit_vtable[t])
                return false;
        return !unit_vtable[t]->supported || unit_vtable[t]->supported();
}

void unit_next_freezer_state(Unit *u, FreezerAction action, FreezerState *ret_next, FreezerState *ret_objective) {
        assert(u);
        assert(action >= 0);
        assert(action < _FREEZER_ACTION_MAX);
        assert(ret_next);
        assert(ret_objective);

        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        FreezerState parent = slice ? slice->freezer_state : FREEZER_RUNNING;
        bool parent_running = IN_SET(parent, FREEZER_RUNNING, FREEZER_THAWING);
        FreezerState current = u->freezer_state, next = current;
        switch (action) {
        case FREEZER_FREEZE:
                next = IN_SET(current, FREEZER_FROZEN, FREEZER_FROZEN_BY_PARENT) ? FREEZER_FROZEN : FREEZER_FREEZING;
                break;
        case FREEZER_THAW:
                if (current == FREEZER_FREEZING)
                        next = parent_running ? FREEZER_THAWING : FREEZER_FREEZING_BY_PARENT;
                else if (current == FREEZER_FROZEN)
                        next = parent_running ? FREEZER_THAWING : FREEZER_FROZEN_BY_PARENT;
                break;
        case FREEZER_PARENT_FREEZE:
                if (IN_SET(current, FREEZER_RUNNING, FREEZER_THAWING))
                        next = FREEZER_FREEZING_BY_PARENT;
                break;
        case FREEZER_PARENT_THAW:
                if (IN_SET(current, FREEZER_FREEZING_BY_PARENT, FREEZER_FROZEN_BY_PARENT, FREEZER_THAWING))
                        next = FREEZER_THAWING;
                break;
        default:
                assert_not_reached();
        }

        FreezerState objective = freezer_state_finish(next);
        if (objective == FREEZER_FROZEN_BY_PARENT)
                objective = FREEZER_FROZEN;
        assert(IN_SET(objective, FREEZER_RUNNING, FREEZER_FROZEN));
        *ret_next = next;
        *ret_objective = objective;
}

void unit_set_freezer_state(Unit *u, FreezerState state) {
        assert(u);
        assert(state >= 0);
        assert(state < _FREEZER_STATE_MAX);
        if (u->freezer_state == state)
                return;
        log_unit_debug(u, "Freezer state changed %s -> %s", freezer_state_to_string(u->freezer_state),
                       freezer_state_to_string(state));
        u->freezer_state = state;
        unit_add_to_dbus_queue(u);
}

int unit_setup_exec_runtime(Unit *u) {
        assert(u);

        ExecRuntime **slot = unit_get_exec_runtime_slot(u);
        if (!slot)
                return 0;
        if (*slot)
                return 0;

        // The units whose namespaces this one joins, transitively, nearest first; the first of them
        // holding a runtime lends it.
        Owned<Unit *, free> walk;
        size_t n = 0;
        if (!GREEDY_REALLOC(inout(walk), 1))
                return -ENOMEM;
        walk.get()[n++] = u;
        ExecSharedRuntime *shared = nullptr;
        for (size_t i = 0; i < n && !shared; i++) {
                bool oom = false;
                unit_foreach_dependency_plain(walk.get()[i], UNIT_ATOM_JOINS_NAMESPACE_OF, [&](Unit *other) {
                        for (size_t j = 0; j < n; j++)
                                if (walk.get()[j] == other)
                                        return true;
                        if (!GREEDY_REALLOC(inout(walk), n + 1)) {
                                oom = true;
                                return false;
                        }
                        walk.get()[n++] = other;
                        return true;
                });
                if (oom)
                        return -ENOMEM;
                for (size_t j = i + 1; j < n && !shared; j++)
                        if (int r = exec_shared_runtime_acquire(u->manager, nullptr, walk.get()[j]->id,
                                                                /* create= */ false, &shared);
                            r < 0)
                                return r;
        }

        const ExecContext *c = unit_get_exec_context(u);
        if (!c)
                return 0;
        if (!shared)
                if (int r = exec_shared_runtime_acquire(u->manager, c, u->id, /* create= */ true, &shared); r < 0)
                        return r;

        DynamicCreds *creds = nullptr;
        if (c->dynamic_user)
                if (int r = dynamic_creds_make(u->manager, c->user, c->group, &creds); r < 0) {
                        exec_shared_runtime_unref(shared);
                        return r;
                }

        if (int r = exec_runtime_make(u, c, shared, creds, slot); r < 0) {
                exec_shared_runtime_unref(shared);
                dynamic_creds_unref(creds);
                return r;
        }
        return 0;
}

int unit_ref_uid_gid(Unit *u, uid_t uid, gid_t gid) {
        assert(u);

        const ExecContext *c = unit_get_exec_context(u);
        bool clean_ipc = c && c->remove_ipc;
        Manager *m = u->manager;
        bool new_uid = uid_is_valid(uid) && uid != u->ref_uid;
        bool new_gid = gid_is_valid(gid) && gid != u->ref_gid;

        if (new_uid)
                if (int r = manager_ref_uid(m, uid, clean_ipc); r < 0)
                        return r;
        if (new_gid)
                if (int r = manager_ref_gid(m, gid, clean_ipc); r < 0) {
                        if (new_uid)
                                manager_unref_uid(m, uid, false);
                        return r;
                }

        if (new_uid) {
                if (uid_is_valid(u->ref_uid))
                        manager_unref_uid(m, u->ref_uid, false);
                u->ref_uid = uid;
        }
        if (new_gid) {
                if (gid_is_valid(u->ref_gid))
                        manager_unref_gid(m, u->ref_gid, false);
                u->ref_gid = gid;
        }
        return new_uid || new_gid;
}

void unit_unref_uid_gid(Unit *u, bool destroy_now) {
        assert(u);
        if (uid_is_valid(u->ref_uid))
                manager_unref_uid(u->manager, u->ref_uid, destroy_now);
        if (gid_is_valid(u->ref_gid))
                manager_unref_gid(u->manager, u->ref_gid, destroy_now);
        u->ref_uid = UID_INVALID;
        u->ref_gid = GID_INVALID;
}

int unit_notify_user_lookup(Unit *u, uid_t uid, gid_t gid) {
        assert(u);
        int r = unit_ref_uid_gid(u, uid, gid);
        if (r > 0)
                unit_add_to_dbus_queue(u);
        return r;
}

bool unit_log_level_test(const Unit *u, int level) {
        assert(u);
        if (u->debug_invocation)
                return true;
        const ExecContext *c = unit_get_exec_context(u);
        return !c || c->log_level_max < 0 || c->log_level_max >= LOG_PRI(level);
}

int log_unit_internal(const Unit *u, int level, int error, const char *file, int line, const char *func,
                      const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r;
        if (!u)
                r = log_internalv(level, error, file, line, func, format, ap);
        else if (!unit_log_level_test(u, level))
                r = -ERRNO_VALUE(error);
        else {
                const ExecContext *c = unit_get_exec_context(u);
                LOG_CONTEXT_PUSH_IOV(c ? c->log_extra_fields : nullptr, c ? c->n_log_extra_fields : 0);
                r = log_object_internalv(level, error, file, line, func, u->manager->unit_log_field_name, u->id,
                                         u->manager->invocation_log_field_name, u->invocation_id_string, format, ap);
        }
        va_end(ap);
        return r;
}
