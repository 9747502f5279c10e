// Waiting for units of the service manager to reach a state: out of maintenance, stopped, or without
// a job; each unit referenced in the manager while it is waited for.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

typedef struct BusWaitForUnits BusWaitForUnits;

typedef enum BusWaitForUnitsState {
        BUS_WAIT_UNITS_SUCCESS,
        BUS_WAIT_UNITS_FAILURE,
        BUS_WAIT_UNITS_RUNNING,
        _BUS_WAIT_UNITS_STATE_MAX,
        _BUS_WAIT_UNITS_STATE_INVALID = -EINVAL,
} BusWaitForUnitsState;

typedef enum BusWaitForUnitsFlags : unsigned {
        BUS_WAIT_FOR_MAINTENANCE_EXIT = 1 << 0, // out of "maintenance"; a failed clean or live mount counts as failure
        BUS_WAIT_FOR_STOPPED = 1 << 1,          // "inactive" or "failed" (a failure)
        BUS_WAIT_FOR_NO_JOB = 1 << 2,           // no job queued
        BUS_WAIT_REFERENCED = 1 << 3,           // internal: the unit holds our reference
        _BUS_WAIT_FOR_TARGET = BUS_WAIT_FOR_MAINTENANCE_EXIT | BUS_WAIT_FOR_STOPPED | BUS_WAIT_FOR_NO_JOB,
} BusWaitForUnitsFlags;

// Called once per unit: good when it reached its target, else when waiting for it ended otherwise.
typedef void (*bus_wait_for_units_unit_callback)(BusWaitForUnits *d, const char *unit_path, bool good, void *userdata);

#ifdef __cplusplus
FLAGS_OPERATORS(BusWaitForUnitsFlags)

extern "C" {
#endif

// Watches bus for the end of the connection. Returns 0, -ENOMEM, or the error of requesting the match.
int bus_wait_for_units_new(vx_bus *bus, BusWaitForUnits **ret);
// Every callback still pending is called with good false.
BusWaitForUnits *bus_wait_for_units_free(BusWaitForUnits *d);
BusWaitForUnitsState bus_wait_for_units_state(BusWaitForUnits *d) _pure_;
// Waits for unit as flags (at least one target bit) say. Returns 1, 0 when the unit is waited for
// already (the new callback is not recorded), -ENOMEM, or the error of asking the manager.
int bus_wait_for_units_add_unit(BusWaitForUnits *d, const char *unit, BusWaitForUnitsFlags flags,
                                bus_wait_for_units_unit_callback callback, void *userdata);
// Processes the connection until no unit is left. Returns BUS_WAIT_UNITS_SUCCESS or _FAILURE, the
// error of processing, or -ENOTCONN once the connection was lost.
int bus_wait_for_units_run(BusWaitForUnits *d);

#ifdef __cplusplus
}

#include "owned.h"
using OwnedBusWaitForUnits = Owned<BusWaitForUnits, bus_wait_for_units_free>;
#endif
