// The Slice interface of slice units.
#include "slice-bus.h"

const vx_bus_vtable bus_slice_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
