// The unit side of the manager's queues: when a unit enters each, the tests their dispatchers make,
// releasing resources, and bringing units back to life after the state was read back.
#include "unit-queue.h"

#include <errno.h>

#include <initializer_list>

#include "cgroup.h"
#include "exec-command.h"
#include "exec-context.h"
#include "job.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-internal.h"
#include "manager.h"
#include "strv.h"
#include "unit-bus.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

bool unit_bus_tracked(Unit *u) {
        return u->bus_track && vx_bus_track_count(u->bus_track) > 0;
}

bool preserves_runtime_directory_until_stop(const Unit *u) {
        const ExecContext *c = unit_get_exec_context(u);
        return c && c->runtime_directory_preserve_mode == EXEC_PRESERVE_RESTART;
}

} // namespace

void unit_add_to_load_queue(Unit *u) {
        assert(u);
        if (u->type == _UNIT_TYPE_INVALID || u->load_state != UNIT_STUB)
                return;
        (void) unit_queue_add<UnitQueue::Load>(u);
}

void unit_add_to_cleanup_queue(Unit *u) {
        assert(u);
        (void) unit_queue_add<UnitQueue::Cleanup>(u);
}

void unit_add_to_gc_queue(Unit *u) {
        assert(u);
        if (u->in_cleanup_queue || u->in_gc_queue || !unit_may_gc(u))
                return;
        (void) unit_queue_add<UnitQueue::Gc>(u);
}

void unit_add_to_dbus_queue(Unit *u) {
        assert(u);
        if (u->load_state == UNIT_STUB || u->in_dbus_queue)
                return;
        // With nobody to hear it no signal is queued; a later subscriber gets change signals, not UnitNew.
        if (!manager_has_bus_listeners(u->manager) && !unit_bus_tracked(u)) {
                u->sent_dbus_new_signal = true;
                return;
        }
        (void) unit_queue_add<UnitQueue::Dbus>(u);
}

void unit_add_to_target_deps_queue(Unit *u) {
        assert(u);
        (void) unit_queue_add<UnitQueue::TargetDeps>(u);
}

void unit_submit_to_stop_when_unneeded_queue(Unit *u) {
        assert(u);
        if (u->in_stop_when_unneeded_queue || !u->stop_when_unneeded || !active_or_reloading(unit_active_state(u)))
                return;
        (void) unit_queue_add<UnitQueue::StopWhenUnneeded>(u);
}

void unit_submit_to_start_when_upheld_queue(Unit *u) {
        assert(u);
        if (u->in_start_when_upheld_queue || !inactive_or_failed(unit_active_state(u)) ||
            !unit_has_dependency(u, UNIT_ATOM_UPHELD, nullptr))
                return;
        (void) unit_queue_add<UnitQueue::StartWhenUpheld>(u);
}

void unit_submit_to_stop_when_bound_queue(Unit *u) {
        assert(u);
        if (u->in_stop_when_bound_queue || !active_or_reloading(unit_active_state(u)) ||
            !unit_has_dependency(u, UNIT_ATOM_BOUND_TO, nullptr))
                return;
        (void) unit_queue_add<UnitQueue::StopWhenBound>(u);
}

void unit_submit_to_release_resources_queue(Unit *u) {
        assert(u);
        if (u->in_release_resources_queue || unit_has_job(u) || u->perpetual || u->type == _UNIT_TYPE_INVALID)
                return;
        if (!UNIT_VTABLE(u)->release_resources && !preserves_runtime_directory_until_stop(u))
                return;
        (void) unit_queue_add<UnitQueue::ReleaseResources>(u);
}

bool unit_may_gc(Unit *u) {
        assert(u);
        if (unit_has_job(u) || u->perpetual)
                return false;
        // Pending cgroup events and bus signals are dealt with before the unit goes.
        if (u->in_cgroup_empty_queue || u->in_cgroup_oom_queue)
                return false;
        if (u->in_dbus_queue)
                return false;
        if (unit_bus_tracked(u))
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

        // No cgroup runtime or no cgroup path leaves nothing to wait for; anything else we cannot tell
        // about keeps the unit.
        int r = unit_cgroup_is_empty(u);
        if (r == 0 || (r < 0 && r != -ENXIO && r != -EOWNERDEAD))
                return false;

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
        // Kept across restarts only: once the unit is down for good they go.
        if (preserves_runtime_directory_until_stop(u))
                (void) exec_context_destroy_runtime_directory(unit_get_exec_context(u),
                                                              u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME]);
        if (u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->release_resources)
                UNIT_VTABLE(u)->release_resources(u);
}

int unit_coldplug(Unit *u) {
        assert(u);
        // Coldplugging one unit may coldplug others that lead back to it.
        if (u->coldplugged)
                return 0;
        u->coldplugged = true;

        int r = 0;
        auto keep_first = [&r](int k) {
                if (k < 0 && r == 0)
                        r = k;
        };

        if (!strv_isempty(u->deserialized_refs) && !u->manager->api_bus)
                log_unit_debug(u, "No API bus to track the %zu deserialized bus references on, dropping them.",
                               strv_length(u->deserialized_refs));
        else
                for (const char *name : strv_range(u->deserialized_refs))
                        keep_first(bus_unit_track_add_name(u, name));
        u->deserialized_refs = strv_free(u->deserialized_refs);

        const UnitVTable *vt = u->type != _UNIT_TYPE_INVALID ? UNIT_VTABLE(u) : nullptr;
        if (vt && vt->coldplug)
                keep_first(vt->coldplug(u));

        for (Job *j : {u->job, u->nop_job})
                if (j)
                        keep_first(job_coldplug(j));

        unit_modify_nft_set(u, /* add= */ true);
        return r;
}

void unit_catchup(Unit *u) {
        assert(u);
        const UnitVTable *vt = u->type != _UNIT_TYPE_INVALID ? UNIT_VTABLE(u) : nullptr;
        if (vt && vt->catchup)
                vt->catchup(u);
        unit_cgroup_catchup(u);
}
