// The scope unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

#include "cgroup-context.h"
#include "kill.h"
#include "manager.h"
#include "unit-def.h"
#include "unit.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"

typedef enum ScopeResult {
        SCOPE_SUCCESS,
        SCOPE_FAILURE_RESOURCES,
        SCOPE_FAILURE_TIMEOUT,
        SCOPE_FAILURE_OOM_KILL,
        _SCOPE_RESULT_MAX,
        _SCOPE_RESULT_INVALID = -22,
} ScopeResult;

typedef struct Scope {
        Unit meta;
        KillContext kill_context;
        CGroupContext cgroup_context;

        ScopeState state, deserialized_state;
        ScopeResult result;

        usec_t runtime_max_usec;
        usec_t runtime_rand_extra_usec;
        usec_t timeout_stop_usec;

        char *controller;               // the bus name of the client that controls the scope
        vx_bus_track *controller_track; // its presence on the bus
        bool was_abandoned;

        vx_event_source *timer_event_source;

        char *user, *group; // the control group goes to them before the scope runs
        OomPolicy oom_policy;
} Scope;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Scope>);
static_assert(offsetof(Scope, meta) == 0);
static_assert(std::is_aggregate_v<Scope> && std::is_trivially_destructible_v<Scope>);
static_assert(SCOPE_DEAD == 0 && SCOPE_SUCCESS == 0, "a zeroed scope is dead and clean");

extern "C" {

extern const UnitVTable scope_vtable;

const char *scope_result_to_string(ScopeResult i) _const_;
ScopeResult scope_result_from_string(const char *s) _pure_;

// The table's operations. Load refuses a scope that was not created over the bus (-ENOENT), and one
// with no process to adopt ("Scope has no PIDs. Refusing.", -ENOENT) unless it is "init.scope" or the
// manager is reloading. Start refuses "init.scope" and a failed scope (-EPERM), a stopping one
// (-EAGAIN); it moves the processes into the cgroup (-ECHILD when none was left) or first hands the
// cgroup to User= in a "(vx-chown-cgroup)" child (1).
void scope_init(Unit *u);
void scope_done(Unit *u);
int scope_load(Unit *u);
int scope_coldplug(Unit *u);
void scope_dump(Unit *u, FILE *f, const char *prefix);
int scope_start(Unit *u);
int scope_stop(Unit *u);
int scope_serialize(Unit *u, FILE *f, FDSet *fds);
int scope_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState scope_active_state(Unit *u);
const char *scope_sub_state_to_string(Unit *u);
void scope_sigchld_event(Unit *u, pid_t pid, int code, int status);
void scope_reset_failed(Unit *u);
void scope_notify_cgroup_empty_event(Unit *u);
void scope_notify_cgroup_oom_event(Unit *u, bool managed_oom);
// 1 with the armed deadline, 0 when none, or the error of reading it.
int scope_get_timeout(Unit *u, usec_t *ret);
// Makes "init.scope" exist, due to come up running; a failure to create it is logged.
void scope_enumerate_perpetual(Manager *m);

// The client gives the scope up: -EPERM for "init.scope", -ESTALE unless running or abandoned; else
// the controller is forgotten and the scope is abandoned: 0.
int scope_abandon(Scope *s);

// The state machine's steps, for the bus side and the tests.
void scope_set_state(Scope *s, ScopeState state);
void scope_enter_dead(Scope *s, ScopeResult f);
void scope_enter_signal(Scope *s, ScopeState state, ScopeResult f);
int scope_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata);
// The absolute deadline of a running scope: its active-enter time plus RuntimeMaxSec= and a random
// share of RuntimeRandomizedExtraSec=, saturating at infinity.
usec_t scope_running_timeout(Scope *s);

} // extern "C"
