// Slice units: the nodes of the cgroup tree that group other units' resources. A slice's place in the
// tree is its name: a-b.slice lies in a.slice, which lies in the root slice "-.slice".
#include "slice.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "cgroup.h"
#include "job.h"
#include "manager-bus.h"
#include "manager.h"
#include "serialize.h"
#include "slice-bus.h"
#include "special.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit-name.h"

// The accounting switches the root slice turns on lead the context.
static_assert(offsetof(CGroupContext, cpu_accounting) == 0);
static_assert(offsetof(CGroupContext, memory_accounting) == 3);
static_assert(offsetof(CGroupContext, tasks_accounting) == 4);
static_assert(offsetof(CGroupContext, ip_accounting) == 5);

namespace {

// The cast works because Slice begins with its Unit, which slice.h pins with a static_assert. The
// assertion on the type keeps a unit of another kind, whose record is laid out differently, from
// being read as a Slice.
Slice *SLICE(Unit *u) {
        assert(u && u->type == UNIT_SLICE);
        return reinterpret_cast<Slice *>(u);
}

// There is no starting, stopping or failed state to map: whatever is not SLICE_ACTIVE counts as
// inactive.
UnitActiveState state_to_active_state(SliceState s) {
        return s == SLICE_ACTIVE ? UNIT_ACTIVE : UNIT_INACTIVE;
}

// Start, stop and coldplug all change the state through here, so the signal, the log line and the
// notification cannot be left out by one of them. A change signal still pending is sent before the
// new state is written, while the unit still has the state that signal speaks of.
void slice_set_state(Slice *s, SliceState state) {
        Unit *u = &s->meta;
        if (state != s->state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        SliceState old = s->state;
        s->state = state;
        if (state != old)
                log_unit_debug(u, "Changed %s -> %s", slice_state_to_string(old), slice_state_to_string(state));
        // Runs even when the state did not change. Both values are mapped first, since the generic
        // unit code knows active states and not slice states.
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

// The perpetual slices need no file: they exist whatever is installed.
int synthesize(Unit *u, const char *description) {
        // Both flags are set before slice_load() reads the unit's file. With default_dependencies
        // off, the step that makes a slice conflict with the shutdown target is skipped, so a
        // perpetual slice is not asked to stop there.
        u->perpetual = true;
        u->default_dependencies = false;
        return unit_set_default_texts(u, description, "man:vexmora.special(7)");
}

// A slice that already has a parent, for example from Slice=, keeps it here even when it does not
// fit the name; slice_verify() is what refuses the mismatch. For a-b.slice without one, a.slice is
// added as an implicit dependency. The root slice has no parent, and the zero result for it
// returns early.
int add_parent_slice(Unit *u) {
        if (unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr))
                return 0;
        char *raw = nullptr;
        int r = slice_build_parent_slice(u->id, &raw);
        OwnedStr parent{raw};
        if (r <= 0)
                return r;
        return unit_add_dependency_by_name(u, UNIT_IN_SLICE, parent.get(), /* add_reference= */ true,
                                           UNIT_DEPENDENCY_IMPLICIT);
}

// The text is only a nicety, so a name that cannot be turned into a path leaves the slice without
// one and loading goes on. Running out of memory is still an error. A description set earlier, by
// the file or by synthesize(), is kept.
int derive_description(Unit *u) {
        if (u->description)
                return 0;
        char *raw = nullptr;
        if (unit_name_to_path(u->id, &raw) < 0)
                return 0;
        OwnedStr path{raw};
        OwnedStr text{strjoin("Slice ", path.get())};
        if (!text)
                return -ENOMEM;
        return unit_set_description(u, text.get());
}

// Runs as the last step of loading, when the parent has been settled either by configuration or by
// add_parent_slice(). Each refusal is a negative errno that becomes the result of slice_load().
int slice_verify(Unit *u) {
        assert(u->load_state == UNIT_LOADED);
        if (!slice_name_is_valid(u->id))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "Slice name %s is not valid. Refusing.",
                                            u->id);
        char *raw = nullptr;
        int r = slice_build_parent_slice(u->id, &raw);
        OwnedStr parent{raw};
        if (r < 0)
                return log_unit_error_errno(u, r, "Failed to determine parent slice: %m");
        // In this test mode dependencies are left out on purpose, so a missing parent proves
        // nothing. The name itself has been checked by now.
        if (u->manager->test_run & MANAGER_TEST_RUN_IGNORE_DEPENDENCIES)
                return 0;
        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        // With a parent given by the name, the slice must have one and it must carry that name:
        // a-b.slice placed in c.slice is refused. Without one, which is the root slice, having any
        // parent at all is the error.
        if (parent ? !slice || !unit_has_name(slice, parent.get()) : slice != nullptr)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "Located outside of parent slice. Refusing.");
        return 0;
}

// The single initializer lands in slot 0, which the assertion below ties to JOB_DONE. The other
// results keep a null entry in both tables.
const char *const finished_start_job[_JOB_RESULT_MAX] = {"Created slice %s."};
const char *const finished_stop_job[_JOB_RESULT_MAX] = {"Removed slice %s."};
static_assert(JOB_DONE == 0);

} // namespace

// Set at creation and so before any file is read. Isolating another unit then does not stop the
// slices that the remaining units live in.
void slice_init(Unit *u) {
        assert(u->load_state == UNIT_STUB);
        u->ignore_on_isolate = true;
}

// The order matters. The texts and flags of the perpetual slices come before the file, the parent
// and the default dependencies come after it because they depend on what it set, and the check of
// the name and parent comes last. The first error ends the load.
int slice_load(Unit *u) {
        assert(u->type == UNIT_SLICE);
        if (unit_has_name(u, SPECIAL_ROOT_SLICE))
                if (int r = synthesize(u, "Root Slice"); r < 0)
                        return r;
        if (MANAGER_IS_SYSTEM(u->manager) && unit_has_name(u, SPECIAL_SYSTEM_SLICE))
                if (int r = synthesize(u, "System Slice"); r < 0)
                        return r;
        // No file is required, so a slice that is merely named by another unit, or implied as a
        // parent, still loads.
        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ false); r < 0)
                return r;
        // A unit that ended up in another load state, a masked one for instance, gets no
        // dependencies and is not verified. That is not an error of the load.
        if (u->load_state != UNIT_LOADED)
                return 0;
        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        if (int r = add_parent_slice(u); r < 0)
                return r;
        if (u->default_dependencies)
                if (int r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET,
                                                              /* add_reference= */ true, UNIT_DEPENDENCY_DEFAULT);
                    r < 0)
                        return r;
        if (int r = derive_description(u); r < 0)
                return r;
        return slice_verify(u);
}

// Brings back the state that slice_deserialize_item() or slice_make_perpetual() stored. Until then
// the slice must be dead, as a zeroed object is. A stored dead state needs no transition and sends
// no notification.
int slice_coldplug(Unit *u) {
        Slice *s = SLICE(u);
        assert(s->state == SLICE_DEAD);
        if (s->deserialized_state != s->state)
                slice_set_state(s, s->deserialized_state);
        return 0;
}

void slice_dump(Unit *u, FILE *f, const char *prefix) {
        fprintf(f, "%sSlice State: %s\n", strempty(prefix), slice_state_to_string(SLICE(u)->state));
        cgroup_context_dump(u, f, prefix);
}

// There is no process to wait for, so the slice is active on return. Only a failure to get an
// invocation ID stops the start; the results of realizing the cgroup and of resetting the
// accounting are ignored.
int slice_start(Unit *u) {
        Slice *s = SLICE(u);
        assert(s->state == SLICE_DEAD);
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;
        (void) unit_realize_cgroup(u);
        (void) unit_reset_accounting(u);
        slice_set_state(s, SLICE_ACTIVE);
        return 1;
}

// Valid only for an active slice. Like the start it finishes at once, so no intermediate state
// exists.
int slice_stop(Unit *u) {
        Slice *s = SLICE(u);
        assert(s->state == SLICE_ACTIVE);
        // The cgroup goes with the generic handling of the unit turning inactive.
        slice_set_state(s, SLICE_DEAD);
        return 1;
}

// The state is written as its name, not its number, and slice_deserialize_item() reads the same
// "state" key back.
int slice_serialize(Unit *u, FILE *f, FDSet *fds) {
        (void) fds;
        (void) serialize_item(f, "state", slice_state_to_string(SLICE(u)->state));
        return 0;
}

// The value goes to deserialized_state and not to state, because the notification belongs to
// coldplug. An unknown key or an unreadable value is only logged, and 0 is returned, so one odd
// entry does not end the whole restore.
int slice_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        (void) fds;
        Slice *s = SLICE(u);
        if (streq(key, "state")) {
                SliceState st = slice_state_from_string(value);
                if (st < 0)
                        log_unit_debug(u, "Failed to parse state: %s", value);
                else
                        s->deserialized_state = st;
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState slice_active_state(Unit *u) {
        return state_to_active_state(SLICE(u)->state);
}

const char *slice_sub_state_to_string(Unit *u) {
        return slice_state_to_string(SLICE(u)->state);
}

// The walk ends at the first member that cannot freeze, and that member's answer is the result.
// With no members the initial true stands.
bool slice_can_freeze(Unit *u) {
        assert(u->type == UNIT_SLICE);
        bool can = true;
        unit_foreach_dependency_plain(u, UNIT_ATOM_SLICE_OF, [&](Unit *member) {
                can = unit_can_freeze(member);
                return can;
        });
        return can;
}

// A request made on this slice directly is checked against all members before any is touched, so
// an unsupported one leaves nothing half frozen. It is then answered with a warning and 0.
int slice_freezer_action(Unit *u, FreezerAction action) {
        assert(u->type == UNIT_SLICE);
        assert(action >= 0 && action < _FREEZER_ACTION_MAX);
        // A freeze coming from a parent was checked further up.
        if (action == FREEZER_FREEZE && !slice_can_freeze(u)) {
                log_unit_warning(u, "Requested freezer operation is not supported by all children of the slice.");
                return 0;
        }
        // Members get the parent form so that they can tell a request passed down from one made on
        // them. A parent form arriving here is passed on unchanged, which carries it through
        // nested slices.
        FreezerAction member_action = action == FREEZER_FREEZE ? FREEZER_PARENT_FREEZE
                                      : action == FREEZER_THAW ? FREEZER_PARENT_THAW
                                                               : action;
        int r = 0;
        // Members first, so that nothing runs on below a slice that reports frozen.
        unit_foreach_dependency_plain(u, UNIT_ATOM_SLICE_OF, [&](Unit *member) {
                // A member type without a freezer operation is skipped. The first negative result
                // ends the walk, and the slice's own cgroup is then left alone; members handled
                // before it are not rolled back.
                if (UNIT_VTABLE(member)->freezer_action)
                        r = UNIT_VTABLE(member)->freezer_action(member, member_action);
                return r >= 0;
        });
        if (r < 0)
                return r;
        return unit_cgroup_freezer_action(u, action);
}

// Works on a unit that already exists as well as on a new one, so calling it twice for a name does
// not create a second unit.
int slice_make_perpetual(Manager *m, const char *name, Unit **ret) {
        assert(m && name);
        Unit *u = manager_get_unit(m, name);
        if (!u)
                if (int r = unit_new_for_name(m, sizeof(Slice), name, &u); r < 0)
                        return log_error_errno(r, "Failed to allocate the special %s unit: %m", name);
        u->perpetual = true;
        // The slice is not started by a job. Coldplug sees this stored state and moves the slice
        // from dead to active.
        SLICE(u)->deserialized_state = SLICE_ACTIVE;
        unit_add_to_load_queue(u);
        unit_add_to_dbus_queue(u);
        if (ret)
                *ret = u;
        return 0;
}

void slice_enumerate_perpetual(Manager *m) {
        assert(m);
        Unit *root = nullptr;
        // Accounting is turned on only after the root slice was obtained, since root is not set
        // when that failed. It is also limited to a manager that owns the host's root cgroup.
        if (slice_make_perpetual(m, SPECIAL_ROOT_SLICE, &root) >= 0 && manager_owns_host_root_cgroup(m)) {
                CGroupContext *c = unit_get_cgroup_context(root);
                c->cpu_accounting = true;
                c->memory_accounting = true;
                c->tasks_accounting = true;
        }
        if (MANAGER_IS_SYSTEM(m))
                (void) slice_make_perpetual(m, SPECIAL_SYSTEM_SLICE, nullptr);
}

// Links the functions above into the generic unit code. The object size and the context offset
// must describe Slice itself, because generic code allocates the object and finds its cgroup
// context through them.
const UnitVTable slice_vtable = {
        .object_size = sizeof(Slice),
        .cgroup_context_offset = offsetof(Slice, cgroup_context),
        .has_cgroup_runtime = true,
        .private_section = "Slice",
        .sections = "Unit\0"
                    "Slice\0"
                    "Install\0",
        .init = slice_init,
        .load = slice_load,
        .coldplug = slice_coldplug,
        .dump = slice_dump,
        .start = slice_start,
        .stop = slice_stop,
        .freezer_action = slice_freezer_action,
        .can_freeze = slice_can_freeze,
        .serialize = slice_serialize,
        .deserialize_item = slice_deserialize_item,
        .active_state = slice_active_state,
        .sub_state_to_string = slice_sub_state_to_string,
        .bus_set_property = bus_slice_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .enumerate_perpetual = slice_enumerate_perpetual,
        .status_message_formats =
                {
                        .finished_start_job = finished_start_job,
                        .finished_stop_job = finished_stop_job,
                },
        .can_transient = true,
        .can_set_managed_oom = true,
};
