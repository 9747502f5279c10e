// Match rules on a connection: registering them, installing them at the broker and taking its
// answer, and following the owners of the well-known names that their senders name.
#include <stdlib.h>

#include "alloc-util.h"
#include "bus-control.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-match.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "hash-funcs.h"
#include "log.h"
#include "string-util.h"
#include "vx-bus-private.h"

namespace {

using OwnedNameOwner = Owned<BusNameOwner, bus_name_owner_unref>;

// An unknown owner counts as none: nothing passes for the name until the driver said who owns it.
int set_owner(BusNameOwner *o, const char *owner) {
        // The old string goes first, so when strdup() fails the record reads as having no owner
        // rather than keeping a stale one.
        free(o->owner);
        o->owner = nullptr;
        if (!isempty(owner) && !(o->owner = strdup(owner)))
                return -ENOMEM;
        return 0;
}

// Runs when the record's own rule catches an owner change. Except after a failed copy it returns
// 0, because a non-zero result ends the dispatch in process_match() and rules of the application
// may watch the same name.
int on_owner_changed(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto o = static_cast<BusNameOwner *>(userdata);
        const char *name, *old_owner, *new_owner;
        if (vx_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
                return 0;
        // Read while a synchronous lookup waited: what it answered is newer.
        if (m->read_seq <= o->known_seq)
                return 0;
        // When a name is given up the broker sends an empty new owner, which set_owner() turns
        // into NULL.
        if (int r = set_owner(o, new_owner); r < 0)
                return r;
        return 0;
}

// Takes the answer to the asynchronous GetNameOwner. Errors other than "has no owner" do not fail
// the rule: the owner becomes NULL and a later owner change can still fill it in.
int on_owner_lookup(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto o = static_cast<BusNameOwner *>(userdata);
        // The call is over, so the record gives up its reference. The slot outlives this line
        // because dispatch_reply() holds a reference of its own while the handler runs.
        o->lookup = vx_bus_slot_unref(o->lookup);
        o->known_seq = m->read_seq;

        const char *owner = nullptr;
        if (const vx_bus_error *e = vx_bus_message_get_error(m)) {
                if (!vx_bus_error_has_name(e, BUS_ERROR_NAME_HAS_NO_OWNER))
                        log_debug("vx-bus: cannot tell who owns %s, taking nobody for it: %s", o->name,
                                  strempty(e->message));
        } else if (vx_bus_message_read(m, "s", &owner) < 0)
                owner = nullptr;
        if (int r = set_owner(o, owner); r < 0)
                return r;
        return 1;
}

// The owner record of name, shared with the other rules naming it. A new one subscribes to the
// name's owner changes before it asks for the owner, and both go out before the rule's own
// AddMatch: by the time the broker's answer to that makes the rule run, the owner is known.
int name_owner_acquire(vx_bus *bus, const char *name, bool asynchronous, BusNameOwner **ret) {
        if (auto o = static_cast<BusNameOwner *>(hashmap_get(bus->name_owners, name))) {
                // The record already has its subscription, so a further rule sends nothing. Each
                // rule gives its count back through bus_name_owner_unref().
                o->n_ref++;
                *ret = o;
                return 0;
        }

        if (int r = hashmap_ensure_allocated(&bus->name_owners, &string_hash_ops); r < 0)
                return r;
        // The zeroed memory matters for the early returns below: the guard's
        // bus_name_owner_unref() then finds NULL slots and strings and passes over them.
        OwnedNameOwner o{static_cast<BusNameOwner *>(calloc(1, sizeof(BusNameOwner)))};
        if (!o)
                return -ENOMEM;
        o->n_ref = 1;
        if (!(o->name = strdup(name)))
                return -ENOMEM;
        // The map's key is the record's own copy of the name, so the entry has to leave the map
        // before that copy is freed.
        if (int r = hashmap_put(bus->name_owners, o->name, o.get()); r < 0)
                return r;
        // Set only once the record is in the map. While bus is NULL, an unref after an earlier
        // error leaves the map alone.
        o->bus = bus;

        // Both slots float, so that they keep no reference on the connection, and hold one of ours.
        OwnedStr rule{bus_name_owner_changed_match(name)};
        if (!rule)
                return -ENOMEM;
        if (int r = bus_add_match_full(bus, &o->match_slot, asynchronous, rule.get(), on_owner_changed, nullptr,
                                       o.get(), 0);
            r < 0)
                return r;
        (void) vx_bus_slot_set_floating(o->match_slot, 1);

        if (asynchronous) {
                if (int r = vx_bus_call_method_async(bus, &o->lookup, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE,
                                                     "GetNameOwner", on_owner_lookup, o.get(), "s", name);
                    r < 0)
                        return r;
                (void) vx_bus_slot_set_floating(o->lookup, 1);
        } else {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                OwnedBusMessage reply;
                // This call reads the socket until its answer comes and leaves other messages in
                // the read queue. If an owner change was read as 11 and the answer as 12,
                // known_seq becomes 12: on_owner_changed() later ignores the queued 11 and applies
                // 13.
                int r = vx_bus_call_method(bus, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE, "GetNameOwner", &error,
                                           reply.put(), "s", name);
                bool no_owner = r < 0 && vx_bus_error_has_name(&error, BUS_ERROR_NAME_HAS_NO_OWNER);
                // A name without an owner is a valid answer and leaves owner NULL. Any other
                // failure ends the registration, unlike in on_owner_lookup(), where the caller has
                // long returned.
                if (r < 0 && !no_owner)
                        return r;
                // An error answer is not handed out, but it was the last message read.
                o->known_seq = reply ? reply.get()->read_seq : bus->read_seq;
                const char *owner = nullptr;
                if (!no_owner && (r = vx_bus_message_read(reply.get(), "s", &owner)) < 0)
                        return r;
                if (r = set_owner(o.get(), owner); r < 0)
                        return r;
        }

        *ret = TAKE_PTR(o);
        return 0;
}

// The well-known name a rule's sender names, other than the driver's own, which only the driver
// signs with; NULL when there is none.
const char *well_known_sender(const BusMatchComponent *components, size_t n_components) {
        for (size_t i = 0; i < n_components; i++) {
                const char *v = components[i].value_str;
                if (components[i].type != BUS_MATCH_SENDER || !v)
                        continue;
                // The first sender component with a value decides. ":1.5" is a unique name, which
                // does not change hands, so it needs no record and gives NULL; "org.example.Foo"
                // is returned and gets one.
                if (v[0] == ':' || streq(v, DRIVER_SERVICE) || !service_name_is_valid(v))
                        return nullptr;
                return v;
        }
        return nullptr;
}

// Runs the install callback as if it were the match slot's own handler.
int run_install_callback(vx_bus *bus, vx_bus_slot *slot, vx_bus_message *m, vx_bus_error *ret_error) {
        // During the answer to AddMatch these fields describe the reply slot. They must be put
        // back, since run_slot_callback() unrefs bus->current_slot afterwards and would otherwise
        // drop a reference on the match slot.
        vx_bus_slot *saved_slot = bus->current_slot;
        vx_bus_message_handler_t saved_handler = bus->current_handler;
        void *saved_userdata = bus->current_userdata;
        bus->current_slot = slot;
        bus->current_handler = slot->match_callback.install_callback;
        bus->current_userdata = slot->userdata;
        int r = slot->match_callback.install_callback(m, slot->userdata, ret_error);
        bus->current_slot = saved_slot;
        bus->current_handler = saved_handler;
        bus->current_userdata = saved_userdata;
        return r;
}

// Receives the broker's answer to an asynchronous AddMatch, with the match slot as userdata. An
// install callback decides by its result what a refusal means; without one a refusal closes the
// connection.
int add_match_callback(vx_bus_message *m, void *userdata, vx_bus_error *ret_error) {
        // The install callback may drop the caller's reference on the slot, and c lies inside it,
        // so one is held until the end.
        OwnedBusSlot slot{vx_bus_slot_ref(static_cast<vx_bus_slot *>(userdata))};
        BusMatchCallback *c = &slot.get()->match_callback;
        vx_bus *bus = slot.get()->bus;

        const vx_bus_error *e = vx_bus_message_get_error(m);
        if (e)
                log_debug("Unable to add match %s, failing connection: %s", c->match_string, strempty(e->message));
        else
                log_debug("Match %s successfully installed.", c->match_string);

        int r = 1;
        if (c->install_callback)
                r = run_install_callback(bus, slot.get(), m, ret_error);
        else if (e)
                bus_enter_closing(bus);

        c->install_slot = vx_bus_slot_unref(c->install_slot);
        // A floating slot has no holder who could release it after the refusal, so it leaves the
        // connection here. Other slots stay until their holder lets go.
        if (e && slot.get()->floating)
                bus_slot_disconnect(slot.get(), true);
        return r;
}

} // namespace

void bus_name_owner_unref(BusNameOwner *o) {
        if (!o)
                return;
        assert_se(o->n_ref > 0);
        if (--o->n_ref > 0)
                return;

        if (o->bus)
                hashmap_remove(o->bus->name_owners, o->name);
        for (vx_bus_slot *s : {o->lookup, o->match_slot})
                if (s) {
                        // The slots are floating, so the connection holds them too. Without the
                        // disconnect their handlers could still run, with the freed record as
                        // userdata.
                        bus_slot_disconnect(s, true);
                        vx_bus_slot_unref(s);
                }
        free(o->owner);
        free(o->name);
        free(o);
}

// Parses the rule, makes its slot, follows the sender's owner, installs the rule at the broker and
// adds it to the local tree, in that order. *slot is written only when all of it worked; on an
// earlier return the guards release what was made.
int bus_add_match_full(vx_bus *bus, vx_bus_slot **slot, bool asynchronous, const char *match,
                       vx_bus_message_handler_t callback, vx_bus_message_handler_t install_callback, void *userdata,
                       uint64_t timeout_usec) {
        BUS_CHECK(bus);
        assert_return(match, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);

        BusMatchComponent *components = nullptr;
        size_t n_components = 0;
        if (int r = bus_match_parse(match, &components, &n_components); r < 0)
                return r;
        ScopeGuard free_components{[&] { bus_match_parse_free(components, n_components); }};

        // Without a slot to hand back, the slot is made floating, and the connection keeps it.
        OwnedBusSlot s{bus_slot_allocate(bus, !slot, BUS_MATCH_CALLBACK, sizeof(BusMatchCallback), userdata)};
        if (!s)
                return -ENOMEM;
        BusMatchCallback *c = &s.get()->match_callback;
        c->callback = callback;
        c->install_callback = install_callback;

        // A connection without a broker has nowhere to install a rule, and a rule of local scope
        // is matched here alone. Both skip to the local tree and get no sender_owner.
        if (bus->bus_client && bus_match_get_scope(components, n_components) != BUS_MATCH_LOCAL) {
                if (!(c->match_string = strdup(match)))
                        return -ENOMEM;
                // Messages routed by a broker carry the sender's unique name, so a rule naming a
                // well-known one needs the current owner to compare with.
                if (const char *name = well_known_sender(components, n_components))
                        if (int r = name_owner_acquire(bus, name, asynchronous, &c->sender_owner); r < 0)
                                return r;

                if (asynchronous) {
                        if (int r = bus_add_match_internal_async(bus, &c->install_slot, match, add_match_callback,
                                                                 s.get(), timeout_usec);
                            r < 0)
                                return r;
                        (void) vx_bus_slot_set_floating(c->install_slot, 1);
                } else if (int r = bus_add_match_internal(bus, match, timeout_usec, &c->after); r < 0)
                        return r;
                s.get()->match_added = true;
        }

        // When a handler adds a rule during process_match(), this flag makes it go over the rules
        // once more for the message in hand.
        bus->matches_changed = true;
        if (int r = bus_match_add(&bus->match_callbacks, components, n_components, c); r < 0)
                return r;

        // A floating slot's reference is the connection's from now on.
        vx_bus_slot *added = TAKE_PTR(s);
        if (slot)
                *slot = added;
        return 0;
}

// Returns only after the broker answered AddMatch, so a refusal is the return value here.
int vx_bus_add_match(vx_bus *bus, vx_bus_slot **slot, const char *match, vx_bus_message_handler_t callback,
                     void *userdata) {
        return bus_add_match_full(bus, slot, false, match, callback, nullptr, userdata, 0);
}

// Returns before the broker answered, so 0 means only that the request is under way.
int vx_bus_add_match_async(vx_bus *bus, vx_bus_slot **slot, const char *match, vx_bus_message_handler_t callback,
                           vx_bus_message_handler_t install_callback, void *userdata) {
        return bus_add_match_full(bus, slot, true, match, callback, install_callback, userdata, 0);
}
