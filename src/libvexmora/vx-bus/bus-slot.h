// Slots: the handles of the registrations on a connection, with the payload of each kind.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bus-match.h"
#include "bus-objects.h"
#include "owned.h"
#include "vexmora/vx-bus.h"

typedef enum BusSlotType : int8_t {
        BUS_REPLY_CALLBACK,
        BUS_FILTER_CALLBACK,
        BUS_MATCH_CALLBACK,
        BUS_NODE_CALLBACK,
        BUS_NODE_ENUMERATOR,
        BUS_NODE_VTABLE,
        BUS_NODE_OBJECT_MANAGER,
        _BUS_SLOT_TYPE_MAX,
        _BUS_SLOT_DISCONNECTED = -EINVAL,
} BusSlotType;

// A pending method call: in the connection's reply table under its cookie while it waits, and in
// its timeout queue while the timeout is not 0.
struct BusReplyCallback {
        vx_bus_message_handler_t callback;
        uint64_t timeout_usec; // absolute monotonic once running, relative before; 0 = none
        uint64_t cookie;       // 0 = no longer waiting
        unsigned prioq_idx;
};

struct BusFilterCallback {
        vx_bus_message_handler_t callback;
        unsigned last_iteration; // the dispatch serial of its last run
        vx_bus_slot *filters_next, *filters_prev;
};

struct vx_bus_slot {
        unsigned n_ref;
        BusSlotType type;
        bool floating;
        bool match_added;
        vx_bus *bus;
        void *userdata;
        vx_bus_destroy_t destroy_callback;
        char *description;
        vx_bus_slot *slots_next, *slots_prev;
        union {
                BusReplyCallback reply_callback;
                BusFilterCallback filter_callback;
                BusMatchCallback match_callback;
                BusNodeCallback node_callback;
                BusNodeEnumerator node_enumerator;
                BusNodeVtable node_vtable;
                BusNodeObjectManager node_object_manager;
        };
};

static inline vx_bus_slot *bus_slot_from_match(BusMatchCallback *c) {
        return reinterpret_cast<vx_bus_slot *>(reinterpret_cast<char *>(c) - offsetof(vx_bus_slot, match_callback));
}

// The slot whose payload is the object-tree registration r.
template <class T>
static inline vx_bus_slot *bus_slot_from_node_record(T *r) {
        return reinterpret_cast<vx_bus_slot *>(reinterpret_cast<char *>(r) - offsetof(vx_bus_slot, node_callback));
}

using OwnedBusSlot = Owned<vx_bus_slot, vx_bus_slot_unref>;

#ifdef __cplusplus
extern "C" {
#endif

// A new slot of type, zero-filled, at the head of the connection's slot list; a non-floating one
// holds a reference on the connection. NULL when memory runs out.
vx_bus_slot *bus_slot_allocate(vx_bus *bus, bool floating, BusSlotType type, size_t payload_size, void *userdata);
// Ends the registration; a floating slot with unref also loses the connection's reference on it.
void bus_slot_disconnect(vx_bus_slot *slot, bool unref);

#ifdef __cplusplus
}
#endif
