// Slots: the handles of reply callbacks and broadcast matches on a netlink connection, owned by the
// caller or, floating, by the connection.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "netlink-internal.h"
#include "string-util.h"

namespace {

// Unlinks the slot from the connection's list. The head moves only if it points at this slot, so a
// slot that is in no list leaves the list alone.
void slot_list_remove(vx_netlink *nl, vx_netlink_slot *slot) {
        if (slot->slots_prev)
                slot->slots_prev->slots_next = slot->slots_next;
        else if (nl->slots == slot)
                nl->slots = slot->slots_next;
        if (slot->slots_next)
                slot->slots_next->slots_prev = slot->slots_prev;
        // Cleared links make a second removal a no-op.
        slot->slots_next = slot->slots_prev = nullptr;
}

// A match enters the list only once it is complete: one that failed before is in no list.
void match_list_remove(vx_netlink *nl, vx_netlink_slot *slot) {
        // The links of this list are slot pointers stored in the match part of each slot, apart
        // from the links of the list of all slots.
        NetlinkMatchCallback *c = &slot->match_callback;
        if (c->match_prev)
                c->match_prev->match_callback.match_next = c->match_next;
        else if (nl->match_callbacks == slot)
                nl->match_callbacks = c->match_next;
        if (c->match_next)
                c->match_next->match_callback.match_prev = c->match_prev;
        c->match_next = c->match_prev = nullptr;
}

// Runs when the last reference is gone. It passes false because the count is already 0, and
// dropping the connection's hold again would trip the assertion in vx_netlink_slot_unref(). The
// destroy callback runs after the disconnect, when the slot no longer has a connection.
void slot_free(vx_netlink_slot *slot) {
        netlink_slot_disconnect(slot, false);
        if (slot->destroy_callback)
                slot->destroy_callback(slot->userdata);
        free(slot->description);
        free(slot);
}

} // namespace

// Creates a slot with one reference and links it to the connection. For a floating slot that
// reference belongs to the connection and the returned pointer is borrowed; otherwise it belongs
// to the caller. The callback part is zeroed and left for the caller to fill in.
int netlink_slot_allocate(vx_netlink *nl, bool floating, NetlinkSlotType type, size_t extra, void *userdata,
                          const char *description, vx_netlink_slot **ret) {
        assert_se(nl);
        assert_se(ret);
        assert_se(extra <= sizeof(NetlinkMatchCallback) && extra <= sizeof(vx_netlink_slot));

        Owned<vx_netlink_slot, free> slot{static_cast<vx_netlink_slot *>(calloc(1, sizeof(vx_netlink_slot)))};
        if (!slot)
                return -ENOMEM;
        // Copied before the slot is linked or references the connection, so a failure here only
        // has to free memory.
        if (description) {
                slot->description = strdup(description);
                if (!slot->description)
                        return -ENOMEM;
        }
        slot->n_ref = 1;
        slot->type = type;
        slot->floating = floating;
        slot->netlink = nl;
        slot->userdata = userdata;
        // A slot held by the caller keeps its connection alive. A floating one must not, or the
        // two would hold each other.
        if (!floating)
                vx_netlink_ref(nl);

        slot->slots_next = nl->slots;
        if (nl->slots)
                nl->slots->slots_prev = slot.get();
        nl->slots = slot.get();

        *ret = TAKE_PTR(slot);
        return 0;
}

// Detaches the slot from its connection and undoes its registration. A second call returns at
// once, as netlink is null by then. With unref set, a floating slot also loses the connection's
// reference, which may free it.
void netlink_slot_disconnect(vx_netlink_slot *slot, bool unref) {
        assert_se(slot);

        vx_netlink *nl = slot->netlink;
        if (!nl)
                return;

        switch (slot->type) {
        case NETLINK_REPLY_CALLBACK: {
                NetlinkReplyCallback *c = &slot->reply_callback;
                // After its reply or its time-out the connection took the callback out already.
                (void) hashmap_remove_value(nl->reply_callbacks, UINT_TO_PTR(c->serial), slot);
                // A callback without a time-out was never put in the queue, so there is nothing to
                // take out.
                if (c->timeout != USEC_INFINITY)
                        (void) prioq_remove(nl->reply_callbacks_prioq, slot, &c->prioq_idx);
                break;
        }
        case NETLINK_MATCH_CALLBACK: {
                NetlinkMatchCallback *c = &slot->match_callback;
                match_list_remove(nl, slot);
                // Each group the match joined gives back one reference. Failures are ignored,
                // since the slot goes away regardless.
                for (size_t i = 0; i < c->n_groups; i++)
                        (void) socket_broadcast_group_unref(nl, c->groups[i]);
                c->n_groups = 0;
                free(c->groups);
                c->groups = nullptr;
                break;
        }
        default:
                assert_not_reached();
        }

        // All fields are cleared and the list is updated before a reference is dropped. Either
        // unref below may free its object, and slot_free() calls back into this function, where
        // the null netlink ends it.
        slot->type = _NETLINK_SLOT_INVALID;
        slot->netlink = nullptr;
        slot_list_remove(nl, slot);

        if (!slot->floating)
                vx_netlink_unref(nl);
        else if (unref)
                vx_netlink_slot_unref(slot);
}

vx_netlink_slot *vx_netlink_slot_ref(vx_netlink_slot *slot) {
        if (slot)
                slot->n_ref++;
        return slot;
}

vx_netlink_slot *vx_netlink_slot_unref(vx_netlink_slot *slot) {
        if (!slot)
                return nullptr;
        assert_se(slot->n_ref > 0);
        if (--slot->n_ref == 0)
                slot_free(slot);
        return nullptr;
}

// Null once the slot is disconnected. No reference is taken for the caller.
vx_netlink *vx_netlink_slot_get_netlink(vx_netlink_slot *slot) {
        assert_return(slot, nullptr);
        return slot->netlink;
}

void *vx_netlink_slot_get_userdata(vx_netlink_slot *slot) {
        assert_return(slot, nullptr);
        return slot->userdata;
}

// Hands back the old pointer without running the destroy callback on it, so the caller must
// release it if needed.
void *vx_netlink_slot_set_userdata(vx_netlink_slot *slot, void *userdata) {
        assert_return(slot, nullptr);
        void *old = slot->userdata;
        slot->userdata = userdata;
        return old;
}

int vx_netlink_slot_get_destroy_callback(vx_netlink_slot *slot, vx_netlink_destroy_t *ret) {
        assert_return(slot, -EINVAL);
        if (ret)
                *ret = slot->destroy_callback;
        return slot->destroy_callback != nullptr;
}

// Null removes the callback. It receives whatever userdata is set when the slot is freed, not the
// value at registration.
int vx_netlink_slot_set_destroy_callback(vx_netlink_slot *slot, vx_netlink_destroy_t callback) {
        assert_return(slot, -EINVAL);
        slot->destroy_callback = callback;
        return 0;
}

int vx_netlink_slot_get_floating(vx_netlink_slot *slot) {
        assert_return(slot, -EINVAL);
        return slot->floating;
}

// Switches who holds whom. Returns 1 on a change, 0 if the state already matches, even for a
// disconnected slot, and -ESTALE if a disconnected slot would have to change.
int vx_netlink_slot_set_floating(vx_netlink_slot *slot, int b) {
        assert_return(slot, -EINVAL);

        if (slot->floating == !!b)
                return 0;
        if (!slot->netlink)
                return -ESTALE;

        vx_netlink *nl = slot->netlink;
        if (b) {
                // The connection takes over the caller's hold on the slot.
                vx_netlink_slot_ref(slot);
                // Set before the connection is released, since that may be its last reference and
                // its teardown must see the slot as floating.
                slot->floating = true;
                vx_netlink_unref(nl);
        } else {
                // The connection is referenced first. Dropping the slot's reference afterwards
                // frees the slot if the caller holds none of its own.
                vx_netlink_ref(nl);
                slot->floating = false;
                vx_netlink_slot_unref(slot);
        }
        return 1;
}

// The string still belongs to the slot and is valid until the description changes or the slot is
// freed.
int vx_netlink_slot_get_description(vx_netlink_slot *slot, const char **ret) {
        assert_return(slot, -EINVAL);
        if (ret)
                *ret = slot->description;
        return slot->description != nullptr;
}

int vx_netlink_slot_set_description(vx_netlink_slot *slot, const char *description) {
        assert_return(slot, -EINVAL);
        return free_and_strdup(&slot->description, description);
}
