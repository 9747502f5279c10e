// Dispatching method calls to the objects registered on a connection.
#include "bus-objects.h"

#include "bus-message.h"
#include "hashmap.h"
#include "vx-bus-private.h"

int bus_process_object(vx_bus *bus, vx_bus_message *m) {
        if (bus->monitor || m->header->type != VX_BUS_MESSAGE_METHOD_CALL || hashmap_isempty(bus->nodes))
                return 0;
        // Broadcast calls are never answered.
        if (bus->bus_client && !m->destination)
                return 0;
        // Objects cannot be registered yet, so nothing below the check above can claim a path.
        return 0;
}
