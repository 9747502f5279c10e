// The twelve unit queues of the manager, each a list head in the manager with a link and a membership
// bit in every unit, and the one set of operations over them.
#pragma once

#include "manager.h"
#include "unit.h"

enum class UnitQueue {
        Load,
        Gc,
        Cleanup,
        CgroupRealize,
        CgroupEmpty,
        CgroupOom,
        StartWhenUpheld,
        StopWhenBound,
        StopWhenUnneeded,
        ReleaseResources,
        Dbus,
        TargetDeps,
};

// Where queue Q keeps its head and its membership bit. The bits are bit-fields, so they are reached
// through functions rather than member pointers.
template <UnitQueue Q>
struct UnitQueueTraits;

#define VX_UNIT_QUEUE(q, head_field, bit)                                                                              \
        template <>                                                                                                    \
        struct UnitQueueTraits<UnitQueue::q> {                                                                         \
                static auto &head(Manager *m) { return m->head_field; }                                                \
                static bool in(const Unit *u) { return u->bit; }                                                       \
                static void set(Unit *u, bool b) { u->bit = b; }                                                       \
        };
VX_UNIT_QUEUE(Load, load_queue, in_load_queue)
VX_UNIT_QUEUE(Gc, gc_unit_queue, in_gc_queue)
VX_UNIT_QUEUE(Cleanup, cleanup_queue, in_cleanup_queue)
VX_UNIT_QUEUE(CgroupRealize, cgroup_realize_queue, in_cgroup_realize_queue)
VX_UNIT_QUEUE(CgroupEmpty, cgroup_empty_queue, in_cgroup_empty_queue)
VX_UNIT_QUEUE(CgroupOom, cgroup_oom_queue, in_cgroup_oom_queue)
VX_UNIT_QUEUE(StartWhenUpheld, start_when_upheld_queue, in_start_when_upheld_queue)
VX_UNIT_QUEUE(StopWhenBound, stop_when_bound_queue, in_stop_when_bound_queue)
VX_UNIT_QUEUE(StopWhenUnneeded, stop_when_unneeded_queue, in_stop_when_unneeded_queue)
VX_UNIT_QUEUE(ReleaseResources, release_resources_queue, in_release_resources_queue)
VX_UNIT_QUEUE(Dbus, dbus_unit_queue, in_dbus_queue)
VX_UNIT_QUEUE(TargetDeps, target_deps_queue, in_target_deps_queue)
#undef VX_UNIT_QUEUE

template <UnitQueue Q>
bool unit_in_queue(const Unit *u) {
        return UnitQueueTraits<Q>::in(u);
}

// Puts the unit at the head of the queue: true, or false when it is on it already.
template <UnitQueue Q>
bool unit_queue_add(Unit *u) {
        using T = UnitQueueTraits<Q>;
        if (T::in(u))
                return false;
        T::head(u->manager).prepend(u);
        T::set(u, true);
        return true;
}

// As unit_queue_add(), at the tail, for a queue worked through in the order units came.
template <UnitQueue Q>
bool unit_queue_add_tail(Unit *u) {
        using T = UnitQueueTraits<Q>;
        if (T::in(u))
                return false;
        T::head(u->manager).append(u);
        T::set(u, true);
        return true;
}

// Takes the unit off the queue: true, or false when it was not on it.
template <UnitQueue Q>
bool unit_queue_remove(Unit *u) {
        using T = UnitQueueTraits<Q>;
        if (!T::in(u))
                return false;
        T::head(u->manager).remove(u);
        T::set(u, false);
        return true;
}

// Takes the first unit off the queue, or NULL when it is empty.
template <UnitQueue Q>
Unit *unit_queue_pop(Manager *m) {
        using T = UnitQueueTraits<Q>;
        Unit *u = T::head(m).pop();
        if (u)
                T::set(u, false);
        return u;
}

// Takes the unit off every queue, as it goes.
inline void unit_remove_from_all_queues(Unit *u) {
        (void) unit_queue_remove<UnitQueue::Load>(u);
        (void) unit_queue_remove<UnitQueue::Gc>(u);
        (void) unit_queue_remove<UnitQueue::Cleanup>(u);
        (void) unit_queue_remove<UnitQueue::CgroupRealize>(u);
        (void) unit_queue_remove<UnitQueue::CgroupEmpty>(u);
        (void) unit_queue_remove<UnitQueue::CgroupOom>(u);
        (void) unit_queue_remove<UnitQueue::StartWhenUpheld>(u);
        (void) unit_queue_remove<UnitQueue::StopWhenBound>(u);
        (void) unit_queue_remove<UnitQueue::StopWhenUnneeded>(u);
        (void) unit_queue_remove<UnitQueue::ReleaseResources>(u);
        (void) unit_queue_remove<UnitQueue::Dbus>(u);
        (void) unit_queue_remove<UnitQueue::TargetDeps>(u);
}
