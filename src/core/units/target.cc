// Target units: synchronization points that group other units. A target runs nothing; it is reached
// at once when started and its ordering against what it pulls in says when that counts.
#include "target.h"

#include <stdio.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "job.h"
#include "manager-bus.h"
#include "serialize.h"
#include "set.h"
#include "special.h"
#include "string-util.h"
#include "unit-dependency.h"

namespace {

// The cast relies on Target beginning with its Unit; the assertion rejects a null unit or one of
// another type before the memory is read as a Target.
Target *TARGET(Unit *u) {
        assert(u && u->type == UNIT_TARGET);
        return reinterpret_cast<Target *>(u);
}

// Any state but TARGET_ACTIVE counts as inactive, so a target never reports a transitional or
// failed state.
UnitActiveState state_to_active_state(TargetState s) {
        return s == TARGET_ACTIVE ? UNIT_ACTIVE : UNIT_INACTIVE;
}

// Start, stop and coldplug all change the state through here, so that the bus signal, the log line
// and the notification keep one order.
void target_set_state(Target *t, TargetState state) {
        Unit *u = &t->meta;
        // Must come before the assignment below, while the unit still shows its old state.
        if (state != t->state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        TargetState old = t->state;
        t->state = state;
        if (state != old)
                log_unit_debug(u, "Changed %s -> %s", target_state_to_string(old), target_state_to_string(state));
        // Runs even when old and new are equal; only the signal and the log line depend on a real
        // change.
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

int target_add_default_dependencies(Target *t) {
        Unit *u = &t->meta;
        // The snapshot lists a unit once per kind that reaches it; each is ordered once. It is taken whole
        // before the loop adds to the same maps.
        Unit **raw = nullptr;
        int n = unit_get_dependency_array(u, UNIT_ATOM_QUEUE_TARGET_DEFAULTS, &raw);
        if (n < 0)
                return n;
        // Takes over the array before the loop, so each early return frees it. The units it points
        // to are not freed.
        Owned<Unit *, free> snapshot{raw};
        OwnedSet seen;
        for (int i = 0; i < n; i++) {
                Unit *other = snapshot.get()[i];
                // Gives 0 for a unit already in the set. With a snapshot of A, B, A the third
                // entry yields 0 and is skipped, so A is ordered once.
                int r = set_ensure_put(inout(seen), nullptr, other);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if (r = unit_add_default_target_dependency(other, u); r < 0)
                        return r;
        }
        // The shutdown target must stop here, or it would conflict with itself and be ordered
        // before itself.
        if (unit_has_name(u, SPECIAL_SHUTDOWN_TARGET))
                return 0;
        // The conflict makes starting the shutdown target stop this one; the ordering makes that
        // stop finish first.
        return unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_SHUTDOWN_TARGET,
                                                 /* add_reference= */ true, UNIT_DEPENDENCY_DEFAULT);
}

const char *const finished_start_job[_JOB_RESULT_MAX] = {"Reached target %s."};
const char *const finished_stop_job[_JOB_RESULT_MAX] = {"Stopped target %s."};
// The tables above fill slot 0 by position, so their texts belong to JOB_DONE only while it is 0.
// The other results stay null.
static_assert(JOB_DONE == 0);

} // namespace

int target_load(Unit *u) {
        Target *t = TARGET(u);
        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        // Loading can succeed without the unit ending up loaded; such a unit gets no default
        // dependencies.
        if (u->load_state != UNIT_LOADED)
                return 0;
        if (!u->default_dependencies)
                return 0;
        return target_add_default_dependencies(t);
}

// Applies the state that target_deserialize_item stored. The unit must still be dead, and an equal
// state causes no notification.
int target_coldplug(Unit *u) {
        Target *t = TARGET(u);
        assert(t->state == TARGET_DEAD);
        if (t->deserialized_state != t->state)
                target_set_state(t, t->deserialized_state);
        return 0;
}

void target_dump(Unit *u, FILE *f, const char *prefix) {
        fprintf(f, "%sTarget State: %s\n", strempty(prefix), target_state_to_string(TARGET(u)->state));
}

int target_start(Unit *u) {
        Target *t = TARGET(u);
        assert(t->state == TARGET_DEAD);
        // Comes before the state change, so a failure leaves the target dead.
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;
        target_set_state(t, TARGET_ACTIVE);
        return 1;
}

int target_stop(Unit *u) {
        Target *t = TARGET(u);
        assert(t->state == TARGET_ACTIVE);
        target_set_state(t, TARGET_DEAD);
        return 1;
}

// Writes the state by name under the key that target_deserialize_item reads back.
int target_serialize(Unit *u, FILE *f, FDSet *fds) {
        (void) fds;
        (void) serialize_item(f, "state", target_state_to_string(TARGET(u)->state));
        return 0;
}

// Only records the state; target_coldplug applies it later. An unknown key or state name is logged
// and still returns 0, leaving deserialized_state as it was.
int target_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        (void) fds;
        Target *t = TARGET(u);
        if (streq(key, "state")) {
                TargetState s = target_state_from_string(value);
                if (s < 0)
                        log_unit_debug(u, "Failed to parse state: %s", value);
                else
                        t->deserialized_state = s;
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState target_active_state(Unit *u) {
        return state_to_active_state(TARGET(u)->state);
}

const char *target_sub_state_to_string(Unit *u) {
        return target_state_to_string(TARGET(u)->state);
}

// Hooks not named here are null. The sections string is a list of NUL-terminated names, ended by
// the empty string that the literal's own terminator forms.
const UnitVTable target_vtable = {
        .object_size = sizeof(Target),
        .sections = "Unit\0"
                    "Target\0"
                    "Install\0",
        .load = target_load,
        .coldplug = target_coldplug,
        .dump = target_dump,
        .start = target_start,
        .stop = target_stop,
        .serialize = target_serialize,
        .deserialize_item = target_deserialize_item,
        .active_state = target_active_state,
        .sub_state_to_string = target_sub_state_to_string,
        .status_message_formats =
                {
                        .finished_start_job = finished_start_job,
                        .finished_stop_job = finished_stop_job,
                },
        .can_fail = true,
        .notify_supervisor = true,
        .may_alias = true,
        .may_template = true,
};
