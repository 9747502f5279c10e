// Trackers of bus names: counting, iteration, the owner-change signal that drops a name, and the
// handler run from processing once the set is empty.
#include <stdlib.h>
#include <string.h>

#include "bus-control.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "bus-track.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"
#include "vx-bus-private.h"

namespace {

// Keeps a set of peer names per tracker and, for each name, a match on its owner changes that
// takes the name out of the set again. Adding a name installs the match first and then asks for
// the owner. Once the last name goes, the tracker is linked into its connection's queue, and
// bus_track_dispatch runs the handler from there. Matches of unique names that fall out of use are
// parked in a small ring on the connection and taken back when the same name is tracked again. A
// tracker holds a reference on its connection, while the connection links its trackers without
// one.
struct BusTrackItem {
        // Additions not yet removed in a recursive tracker, so three additions need three
        // removals; stays 1 in any other tracker.
        unsigned n_ref;
        // Also the key of the map entry, so the item has to leave the map before it is freed.
        char *name;
        vx_bus_slot *slot; // the NameOwnerChanged match of the name
};

// Keeps the match of a unique name no tracker holds now, in place of removing it at the broker.
// False when it is not kept.
bool park_match(vx_bus_slot *slot, const char *name) {
        vx_bus *bus = slot->bus;
        // Refused for names that do not start with a colon, for a slot without a connection, for
        // other slot types and once the connection is not open. The caller then still owns the
        // match and releases it.
        if (name[0] != ':' || !bus || slot->type != BUS_MATCH_CALLBACK || !bus_state_is_open(bus->state))
                return false;
        for (auto &e : bus->idle_track_matches)
                if (e.name && streq(e.name, name))
                        return false; // another tracker's match is kept already
        // Copied before the slot is changed, so a failed allocation leaves the slot as it was.
        char *copy = strdup(name);
        if (!copy)
                return false;
        if (vx_bus_slot_set_floating(slot, 1) < 0) {
                free(copy);
                return false;
        }
        // The tracker may be freed after this, so the handler must not find it. A null userdata is
        // also how on_name_owner_changed recognises a kept match.
        slot->userdata = nullptr;
        // The ring overwrites the position whose turn it is, even if unpark_match has emptied
        // another one. The old slot is saved first and released last, when the entry already
        // describes the new match.
        auto &e = bus->idle_track_matches[bus->idle_track_matches_next];
        bus->idle_track_matches_next = (bus->idle_track_matches_next + 1) % std::size(bus->idle_track_matches);
        vx_bus_slot *evicted = e.slot;
        free(e.name);
        e.name = copy;
        e.slot = slot;
        vx_bus_slot_unref(slot); // the connection's reference holds it now
        vx_bus_slot_unref(evicted);
        return true;
}

// The kept match of name, taken out of the keeping and held by the caller; NULL if none is kept.
// Nothing is taken from a connection that is no longer open: a kept match the broker refused went
// when the refusal closed the connection.
vx_bus_slot *unpark_match(vx_bus *bus, const char *name) {
        if (!bus_state_is_open(bus->state))
                return nullptr;
        for (auto &e : bus->idle_track_matches) {
                if (!e.name || !streq(e.name, name))
                        continue;
                // The caller's reference is taken before the slot stops floating, because the
                // connection's reference may be the last one until then.
                vx_bus_slot *slot = vx_bus_slot_ref(e.slot);
                (void) vx_bus_slot_set_floating(slot, 0);
                // Name and slot are cleared together; the null name makes later searches pass over
                // this position.
                free(e.name);
                e.name = nullptr;
                e.slot = nullptr;
                return slot;
        }
        return nullptr;
}

void track_item_free(BusTrackItem *i) {
        if (!i)
                return;
        // When parking succeeds it has taken over the item's reference. The name must still exist
        // here, since park_match compares and copies it. An item that never got a slot skips
        // parking, so a name that could not be allocated is not looked at.
        if (!i->slot || !park_match(i->slot, i->name))
                vx_bus_slot_unref(i->slot);
        free(i->name);
        free(i);
}

using OwnedTrackItem = Owned<BusTrackItem, track_item_free>;

// The map frees its items but not its keys, since a key is the item's own name and goes with it.
// Freeing or clearing the map therefore also parks or releases the matches.
const HashOps track_item_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr, typed_free<track_item_free>};

void bus_track_remove_from_queue(vx_bus_track *track) {
        // Does nothing for a tracker that is not queued, so callers need not check. Without a
        // predecessor the tracker is the head, and the head pointer of the connection moves on
        // instead.
        if (!track->in_queue)
                return;
        vx_bus *bus = track->bus;
        if (track->queue_prev)
                track->queue_prev->queue_next = track->queue_next;
        else
                bus->track_queue = track->queue_next;
        if (track->queue_next)
                track->queue_next->queue_prev = track->queue_prev;
        track->queue_prev = track->queue_next = nullptr;
        track->in_queue = false;
}

void bus_track_add_to_queue(vx_bus_track *track) {
        // A tracker is queued at most once, and only if it is empty, has a handler and still is in
        // the connection's list. n_adding holds it back while vx_bus_track_add_name is asking
        // about a name. Callers can call this after any removal and leave the decision to these
        // tests.
        if (track->in_queue || track->n_adding > 0 || !hashmap_isempty(track->names) || !track->handler ||
            !track->in_list)
                return;
        vx_bus *bus = track->bus;
        // Linked at the head, so the tracker queued last is dispatched first.
        track->queue_prev = nullptr;
        track->queue_next = bus->track_queue;
        if (bus->track_queue)
                bus->track_queue->queue_prev = track;
        bus->track_queue = track;
        track->in_queue = true;
        bus_events_changed(bus);
}

void bus_track_remove_from_list(vx_bus_track *track) {
        // Leaving the list also ends queueing, because bus_track_add_to_queue refuses a tracker
        // whose in_list is false.
        if (!track->in_list)
                return;
        vx_bus *bus = track->bus;
        if (track->tracks_prev)
                track->tracks_prev->tracks_next = track->tracks_next;
        else
                bus->tracks = track->tracks_next;
        if (track->tracks_next)
                track->tracks_next->tracks_prev = track->tracks_prev;
        track->tracks_prev = track->tracks_next = nullptr;
        track->in_list = false;
}

void track_remove_name_fully(vx_bus_track *track, const char *name, bool gone = false) {
        // The name argument may be the item's own string, as it is from track_item_unref, so it
        // must not be read once the item is freed.
        auto i = static_cast<BusTrackItem *>(hashmap_remove(track->names, name));
        // Releasing the match here leaves a null slot, so track_item_free does not park it.
        if (i && gone) // nothing more to hear of it
                i->slot = vx_bus_slot_unref(i->slot);
        track_item_free(i);
        bus_track_add_to_queue(track);
        // Ends a running iteration: vx_bus_track_next returns NULL until vx_bus_track_first starts
        // over.
        track->modified = true;
}

// Lowers a count; the last one drops the name.
void track_item_unref(vx_bus_track *track, BusTrackItem *i) {
        if (i->n_ref > 1) {
                i->n_ref--;
                return;
        }
        track_remove_name_fully(track, i->name);
}

vx_bus_track *track_free(vx_bus_track *track) {
        // Both unlinking steps go through track->bus, and freeing the names may park matches
        // there, so the reference on the connection is dropped after them. The destroy callback
        // runs when the names are gone and gets the userdata, not the tracker.
        bus_track_remove_from_list(track);
        bus_track_remove_from_queue(track);
        hashmap_free(track->names);
        vx_bus_unref(track->bus);
        if (track->destroy_callback)
                track->destroy_callback(track->userdata);
        free(track);
        return nullptr;
}

// The name changed hands or lost its owner: either way the one tracked is gone.
// A kept match has no tracker.
int on_name_owner_changed(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto track = static_cast<vx_bus_track *>(userdata);
        const char *name, *old_owner, *new_owner;
        // A signal that cannot be read is ignored, and the name stays tracked.
        if (vx_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
                return 0;
        // A tracker drops the name whatever its count is. A kept match is taken out of the ring
        // and released, since a broker does not give a unique name out again.
        if (track)
                track_remove_name_fully(track, name, /* gone= */ true);
        else
                vx_bus_slot_unref(unpark_match(vx_bus_message_get_bus(m), name));
        return 0;
}

// The sender of a message of the tracker's own connection.
int sender_of(vx_bus_track *track, vx_bus_message *m, const char **ret) {
        // A unique name has a meaning only at the broker that gave it out, so a sender seen on
        // another connection is refused.
        if (vx_bus_message_get_bus(m) != track->bus)
                return -EINVAL;
        const char *sender = vx_bus_message_get_sender(m);
        if (!sender)
                return -EINVAL;
        *ret = sender;
        return 0;
}

} // namespace

int vx_bus_track_new(vx_bus *bus, vx_bus_track **ret, vx_bus_track_handler_t handler, void *userdata) {
        assert_return(bus, -EINVAL);
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        assert_return(ret, -EINVAL);
        // Owner changes are announced by a broker, so a connection not marked as a bus client is
        // refused.
        if (!bus->bus_client)
                return -EINVAL;

        // Zeroed memory leaves the flags false and the name map unallocated until the first name
        // is added.
        auto track = static_cast<vx_bus_track *>(calloc(1, sizeof(vx_bus_track)));
        if (!track)
                return -ENOMEM;
        track->n_ref = 1;
        track->handler = handler;
        track->userdata = userdata;
        track->bus = vx_bus_ref(bus);
        track->tracks_next = bus->tracks;
        if (bus->tracks)
                bus->tracks->tracks_prev = track;
        bus->tracks = track;
        track->in_list = true;
        // A new tracker is empty, so one with a handler is queued at once, and the handler runs
        // unless a name is added before the queue is processed. in_list must be set by now, or the
        // queue would refuse it.
        bus_track_add_to_queue(track);
        *ret = track;
        return 0;
}

vx_bus_track *vx_bus_track_ref(vx_bus_track *track) {
        if (!track)
                return nullptr;
        assert_se(track->n_ref > 0 && track->n_ref < UINT32_MAX);
        track->n_ref++;
        return track;
}

vx_bus_track *vx_bus_track_unref(vx_bus_track *track) {
        if (!track)
                return nullptr;
        assert_se(track->n_ref > 0);
        if (--track->n_ref > 0)
                return nullptr;
        return track_free(track);
}

int vx_bus_track_add_name(vx_bus_track *track, const char *name) {
        assert_return(track, -EINVAL);
        assert_return(name && service_name_is_valid(name), -EINVAL);

        // A name that is already tracked gives 0 and keeps its match. Only a recursive tracker
        // counts the repetition.
        if (auto i = static_cast<BusTrackItem *>(hashmap_get(track->names, name))) {
                if (track->recursive) {
                        if (i->n_ref == UINT32_MAX)
                                return -EOVERFLOW;
                        i->n_ref++;
                }
                bus_track_remove_from_queue(track);
                return 0;
        }

        if (int r = hashmap_ensure_allocated(&track->names, &track_item_hash_ops); r < 0)
                return r;
        OwnedTrackItem i{static_cast<BusTrackItem *>(calloc(1, sizeof(BusTrackItem)))};
        if (!i)
                return -ENOMEM;
        i->n_ref = 1;
        i->name = strdup(name);
        if (!i->name)
                return -ENOMEM;

        // Not dispatched while it is being filled; back in the queue should the name not be added.
        bus_track_remove_from_queue(track);
        // Guards run in reverse order of their declaration. A failure after the map insert first
        // takes the name out, then this one queues the tracker if it is empty, and last the item
        // is freed. Queueing before the removal would find a name in the set and do nothing.
        ScopeGuard requeue{[&] { bus_track_add_to_queue(track); }};
        OwnedStr rule{bus_name_owner_changed_match(name)};
        if (!rule)
                return -ENOMEM;
        // A parked match spares a new request to the broker. Its userdata must point to a tracker
        // again, or the handler would take it for a kept match.
        if ((i->slot = unpark_match(track->bus, name)))
                i->slot->userdata = track;
        else if (int r = vx_bus_add_match_async(track->bus, &i->slot, rule.get(), on_name_owner_changed, nullptr,
                                                track);
                 r < 0)
                return r;
        if (int r = hashmap_put(track->names, i->name, i.get()); r < 0)
                return r;
        ScopeGuard unput{[&] { hashmap_remove(track->names, i->name); }};

        // A name without an owner cannot be tracked.
        track->n_adding++;
        // The match is requested before the owner is asked for, so an owner that leaves between
        // the two steps still causes a signal.
        int r = vx_bus_get_name_creds(track->bus, name, 0, nullptr);
        // Lowered before the return below, since the requeue guard would be refused while the
        // count is above zero.
        track->n_adding--;
        if (r < 0)
                return r;

        // From here on the map owns the item, so both guards and the local owner have to let go of
        // it.
        unput.disarm();
        requeue.disarm();
        (void) TAKE_PTR(i);
        bus_track_remove_from_queue(track);
        track->modified = true;
        return 1;
}

int vx_bus_track_add_sender(vx_bus_track *track, vx_bus_message *m) {
        assert_return(track, -EINVAL);
        assert_return(m, -EINVAL);
        const char *sender;
        if (int r = sender_of(track, m, &sender); r < 0)
                return r;
        return vx_bus_track_add_name(track, sender);
}

int vx_bus_track_remove_name(vx_bus_track *track, const char *name) {
        assert_return(name, -EINVAL);
        if (!track)
                return 0;
        auto i = static_cast<BusTrackItem *>(hashmap_get(track->names, name));
        if (!i)
                return 0;
        // A result of 1 means that a count was lowered; in a recursive tracker the name may still
        // be held.
        track_item_unref(track, i);
        return 1;
}

int vx_bus_track_remove_sender(vx_bus_track *track, vx_bus_message *m) {
        assert_return(m, -EINVAL);
        if (!track)
                return 0;
        const char *sender;
        if (int r = sender_of(track, m, &sender); r < 0)
                return r;
        return vx_bus_track_remove_name(track, sender);
}

unsigned vx_bus_track_count(vx_bus_track *track) {
        // Counts distinct names, however often each was added.
        return track ? hashmap_size(track->names) : 0;
}

int vx_bus_track_count_name(vx_bus_track *track, const char *name) {
        assert_return(name && service_name_is_valid(name), -EINVAL);
        if (!track)
                return 0;
        auto i = static_cast<BusTrackItem *>(hashmap_get(track->names, name));
        if (!i)
                return 0;
        return static_cast<int>(track->recursive ? i->n_ref : 1);
}

int vx_bus_track_count_sender(vx_bus_track *track, vx_bus_message *m) {
        assert_return(m, -EINVAL);
        if (!track)
                return 0;
        const char *sender;
        if (int r = sender_of(track, m, &sender); r < 0)
                return r;
        return vx_bus_track_count_name(track, sender);
}

const char *vx_bus_track_contains(vx_bus_track *track, const char *name) {
        assert_return(name, nullptr);
        if (!track || !hashmap_get(track->names, name))
                return nullptr;
        // This is the caller's own string and not the map's key, so it outlives the removal of the
        // name.
        return name;
}

const char *vx_bus_track_first(vx_bus_track *track) {
        if (!track)
                return nullptr;
        // Clearing the flag allows vx_bus_track_next to continue. The strings both functions
        // return belong to the tracker's items and go away with them.
        track->modified = false;
        track->iterator = ITERATOR_FIRST;
        const void *key = nullptr;
        if (!hashmap_iterate(track->names, &track->iterator, nullptr, &key))
                return nullptr;
        return static_cast<const char *>(key);
}

const char *vx_bus_track_next(vx_bus_track *track) {
        if (!track || track->modified)
                return nullptr;
        const void *key = nullptr;
        if (!hashmap_iterate(track->names, &track->iterator, nullptr, &key))
                return nullptr;
        return static_cast<const char *>(key);
}

int vx_bus_track_set_recursive(vx_bus_track *track, int b) {
        assert_return(track, -EINVAL);
        if (track->recursive == !!b)
                return 0;
        // The mode is fixed while names are held: one added twice without recursion has a count of
        // 1, and the first removal in recursive mode would already drop it.
        if (!hashmap_isempty(track->names))
                return -EBUSY;
        track->recursive = !!b;
        return 0;
}

int vx_bus_track_get_recursive(vx_bus_track *track) {
        assert_return(track, -EINVAL);
        return track->recursive;
}

vx_bus *vx_bus_track_get_bus(vx_bus_track *track) {
        assert_return(track, nullptr);
        return track->bus;
}

void *vx_bus_track_get_userdata(vx_bus_track *track) {
        assert_return(track, nullptr);
        return track->userdata;
}

void *vx_bus_track_set_userdata(vx_bus_track *track, void *userdata) {
        assert_return(track, nullptr);
        void *old = track->userdata;
        track->userdata = userdata;
        return old;
}

int vx_bus_track_set_destroy_callback(vx_bus_track *track, vx_bus_destroy_t callback) {
        assert_return(track, -EINVAL);
        track->destroy_callback = callback;
        return 0;
}

int vx_bus_track_get_destroy_callback(vx_bus_track *track, vx_bus_destroy_t *ret) {
        assert_return(track, -EINVAL);
        if (ret)
                *ret = track->destroy_callback;
        // Gives 1 if a callback is set and 0 if not, so ret may be NULL for a mere test.
        return !!track->destroy_callback;
}

void bus_track_dispatch(vx_bus_track *track) {
        assert_se(track->handler);
        // Dequeued before the handler runs, so that the tracker can be queued afresh. The extra
        // reference lets the handler drop the last other one without the tracker being freed
        // during this call.
        bus_track_remove_from_queue(track);
        vx_bus_track_ref(track);
        // A result of 0 asks for another run, which is granted if the tracker is still empty. A
        // positive result ends the matter, and a negative one is just logged.
        int r = track->handler(track, track->userdata);
        if (r < 0)
                log_debug_errno(r, "Failed to process track handler: %m");
        else if (r == 0)
                bus_track_add_to_queue(track);
        vx_bus_track_unref(track);
}

void bus_track_close(vx_bus_track *track) {
        if (!track->in_list)
                return;
        // Leaving the list first makes a second call return early and keeps the emptied tracker
        // out of the queue.
        bus_track_remove_from_list(track);
        if (hashmap_isempty(track->names))
                return;
        hashmap_clear(track->names);
        track->modified = true;
        if (track->handler) {
                vx_bus_track_ref(track);
                // Unlike in bus_track_dispatch, a result of 0 does not bring another run.
                int r = track->handler(track, track->userdata);
                if (r < 0)
                        log_debug_errno(r, "Failed to process track handler: %m");
                vx_bus_track_unref(track);
        }
}
