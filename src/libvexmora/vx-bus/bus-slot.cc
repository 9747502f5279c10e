// Slots: allocation, ending a registration, references, floating ownership and the accessors.
#include "bus-slot.h"

#include <stddef.h>
#include <stdlib.h>

#include <algorithm>

#include "bus-control.h"
#include "hashmap.h"
#include "log.h"
#include "prioq.h"
#include "string-util.h"
#include "vx-bus-private.h"

vx_bus_slot *bus_slot_allocate(vx_bus *bus, bool floating, BusSlotType type, size_t payload_size, void *userdata) {
        assert_se(bus);

        // The payload lives in the same allocation, behind the common fields.
        size_t size = std::max(sizeof(vx_bus_slot), offsetof(vx_bus_slot, reply_callback) + payload_size);
        auto slot = static_cast<vx_bus_slot *>(calloc(1, size));
        if (!slot)
                return nullptr;
        slot->n_ref = 1;
        slot->type = type;
        slot->floating = floating;
        slot->bus = bus;
        slot->userdata = userdata;
        if (!floating)
                vx_bus_ref(bus);

        slot->slots_next = bus->slots;
        if (bus->slots)
                bus->slots->slots_prev = slot;
        bus->slots = slot;
        return slot;
}

static void filter_unlink(vx_bus *bus, vx_bus_slot *slot) {
        BusFilterCallback *f = &slot->filter_callback;
        if (f->filters_prev)
                f->filters_prev->filter_callback.filters_next = f->filters_next;
        else if (bus->filters == slot)
                bus->filters = f->filters_next;
        if (f->filters_next)
                f->filters_next->filter_callback.filters_prev = f->filters_prev;
        f->filters_next = f->filters_prev = nullptr;
}

// Takes an object-tree registration off its node, which goes when nothing else holds it.
template <class T>
static void node_record_unlink(vx_bus *bus, T *r, T *BusNode::*list) {
        if (!r->node)
                return;
        bus_list_remove(r->node->*list, r);
        bus->nodes_changed = true;
        bus_node_gc(bus, r->node);
        r->node = nullptr;
}

void bus_slot_disconnect(vx_bus_slot *slot, bool unref) {
        assert_se(slot);

        vx_bus *bus = slot->bus;
        if (!bus)
                return;

        switch (slot->type) {
        case BUS_REPLY_CALLBACK:
                if (slot->reply_callback.cookie != 0)
                        ordered_hashmap_remove(bus->reply_callbacks, &slot->reply_callback.cookie);
                if (slot->reply_callback.timeout_usec != 0)
                        prioq_remove(bus->reply_callbacks_prioq, slot, &slot->reply_callback.prioq_idx);
                break;
        case BUS_FILTER_CALLBACK:
                bus->filters_changed = true;
                filter_unlink(bus, slot);
                break;
        case BUS_MATCH_CALLBACK: {
                BusMatchCallback *c = &slot->match_callback;
                // The broker drops a closed connection's rules itself.
                if (slot->match_added && bus_state_is_open(bus->state))
                        (void) bus_remove_match_internal(bus, c->match_string);
                slot->match_added = false;
                if (c->install_slot) {
                        bus_slot_disconnect(c->install_slot, true);
                        c->install_slot = vx_bus_slot_unref(c->install_slot);
                }
                bus->matches_changed = true;
                bus_match_remove(&bus->match_callbacks, c);
                bus_name_owner_unref(TAKE_PTR(c->sender_owner));
                free(c->match_string);
                c->match_string = nullptr;
                break;
        }
        case BUS_NODE_CALLBACK:
                node_record_unlink(bus, &slot->node_callback, &BusNode::callbacks);
                break;
        case BUS_NODE_ENUMERATOR:
                node_record_unlink(bus, &slot->node_enumerator, &BusNode::enumerators);
                break;
        case BUS_NODE_OBJECT_MANAGER:
                node_record_unlink(bus, &slot->node_object_manager, &BusNode::object_managers);
                break;
        case BUS_NODE_VTABLE: {
                BusNodeVtable *c = &slot->node_vtable;
                if (c->node && c->interface)
                        bus_node_vtable_remove_members(bus, c, nullptr);
                free(c->interface);
                c->interface = nullptr;
                node_record_unlink(bus, c, &BusNode::vtables);
                break;
        }
        default:
                assert_not_reached();
        }

        slot->type = _BUS_SLOT_DISCONNECTED;
        slot->bus = nullptr;
        if (slot->slots_prev)
                slot->slots_prev->slots_next = slot->slots_next;
        else if (bus->slots == slot)
                bus->slots = slot->slots_next;
        if (slot->slots_next)
                slot->slots_next->slots_prev = slot->slots_prev;
        slot->slots_next = slot->slots_prev = nullptr;

        if (!slot->floating)
                vx_bus_unref(bus);
        else if (unref)
                vx_bus_slot_unref(slot);
}

vx_bus_slot *vx_bus_slot_ref(vx_bus_slot *slot) {
        if (!slot)
                return nullptr;
        assert_se(slot->n_ref > 0 && slot->n_ref < UINT_MAX);
        slot->n_ref++;
        return slot;
}

vx_bus_slot *vx_bus_slot_unref(vx_bus_slot *slot) {
        if (!slot)
                return nullptr;
        assert_se(slot->n_ref > 0);
        if (--slot->n_ref > 0)
                return nullptr;

        bus_slot_disconnect(slot, false);
        if (slot->destroy_callback)
                slot->destroy_callback(slot->userdata);
        free(slot->description);
        free(slot);
        return nullptr;
}

vx_bus *vx_bus_slot_get_bus(vx_bus_slot *slot) {
        assert_return(slot, nullptr);
        return slot->bus;
}

void *vx_bus_slot_get_userdata(vx_bus_slot *slot) {
        assert_return(slot, nullptr);
        return slot->userdata;
}

void *vx_bus_slot_set_userdata(vx_bus_slot *slot, void *userdata) {
        assert_return(slot, nullptr);
        void *old = slot->userdata;
        slot->userdata = userdata;
        return old;
}

int vx_bus_slot_set_destroy_callback(vx_bus_slot *slot, vx_bus_destroy_t callback) {
        assert_return(slot, -EINVAL);
        slot->destroy_callback = callback;
        return 0;
}

int vx_bus_slot_get_destroy_callback(vx_bus_slot *slot, vx_bus_destroy_t *callback) {
        assert_return(slot, -EINVAL);
        if (callback)
                *callback = slot->destroy_callback;
        return !!slot->destroy_callback;
}

int vx_bus_slot_get_floating(vx_bus_slot *slot) {
        assert_return(slot, -EINVAL);
        return slot->floating;
}

int vx_bus_slot_set_floating(vx_bus_slot *slot, int b) {
        assert_return(slot, -EINVAL);
        if (slot->floating == !!b)
                return 0;
        if (!slot->bus)
                return -ESTALE;

        slot->floating = !!b;
        if (b) {
                vx_bus_slot_ref(slot);
                vx_bus_unref(slot->bus);
        } else {
                vx_bus_ref(slot->bus);
                vx_bus_slot_unref(slot);
        }
        return 1;
}

int vx_bus_slot_get_description(vx_bus_slot *slot, const char **description) {
        assert_return(slot, -EINVAL);
        assert_return(description, -EINVAL);
        if (slot->description)
                *description = slot->description;
        else if (slot->type == BUS_MATCH_CALLBACK)
                *description = slot->match_callback.match_string;
        else
                return -ENXIO;
        return 0;
}

int vx_bus_slot_set_description(vx_bus_slot *slot, const char *description) {
        assert_return(slot, -EINVAL);
        if (int r = free_and_strdup(&slot->description, description); r < 0)
                return r;
        return 0;
}

#define DEFINE_SLOT_CURRENT_GETTER(type, name, field)                                                                  \
        type name(vx_bus_slot *slot) {                                                                                 \
                assert_return(slot, nullptr);                                                                          \
                assert_return(slot->bus, nullptr);                                                                     \
                if (slot->bus->current_slot != slot)                                                                   \
                        return nullptr;                                                                                \
                return slot->bus->field;                                                                               \
        }

DEFINE_SLOT_CURRENT_GETTER(vx_bus_message *, vx_bus_slot_get_current_message, current_message)
DEFINE_SLOT_CURRENT_GETTER(vx_bus_message_handler_t, vx_bus_slot_get_current_handler, current_handler)
DEFINE_SLOT_CURRENT_GETTER(void *, vx_bus_slot_get_current_userdata, current_userdata)
