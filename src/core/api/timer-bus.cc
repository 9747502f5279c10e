// The Timer interface of timer units.
#include "timer-bus.h"

const vx_bus_vtable bus_timer_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
