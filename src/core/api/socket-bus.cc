// The Socket interface of socket units.
#include "socket-bus.h"

const vx_bus_vtable bus_socket_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};
