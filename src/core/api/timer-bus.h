// The Timer interface of timer units and the settings a transient timer takes at creation.
#pragma once

#include "timer.h"
#include "unit.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Registered on every unit object of the type.
extern const vx_bus_vtable bus_timer_vtable[];

// The getters of the Timer at userdata: the monotonic values as a(stt) (-ENOMEM when a base name cannot
// be built), the calendar values as a(sst) (the error of formatting an expression), and the next monotonic
// elapse on CLOCK_MONOTONIC.
int property_get_monotonic_timers(vx_bus *bus, const char *path, const char *interface, const char *property,
                                  vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_calendar_timers(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error);
int property_get_next_elapse_monotonic(vx_bus *bus, const char *path, const char *interface, const char *property,
                                       vx_bus_message *reply, void *userdata, vx_bus_error *error);

// One setting of a transient timer being created: 1 when taken, 0 when the name is not the timer's or the
// unit is not a transient unit being created, or -errno with error set. Flags without UNIT_RUNTIME or
// UNIT_PERSISTENT only check the value.
int bus_timer_set_property(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error);

// Adds one monotonic value (µs) of the base, and its line under the drop-in name: 1, or -ENOMEM.
int timer_add_one_monotonic_spec(Timer *t, const char *name, TimerBase base, UnitWriteFlags flags, usec_t usec);
// Adds one calendar value from the expression: 1, -EINVAL with InvalidArgs "Invalid calendar spec", or
// the parser's other errors and -ENOMEM.
int timer_add_one_calendar_spec(Timer *t, const char *name, UnitWriteFlags flags, const char *str, vx_bus_error *error);

} // extern "C"
