// Dispatching a received method call to the object tree: node callbacks, vtable methods with their
// access checks, and the standard Properties, Introspectable and ObjectManager interfaces.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <initializer_list>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-introspect.h"
#include "bus-message.h"
#include "bus-objects.h"
#include "bus-slot.h"
#include "bus-type.h"
#include "capability-util.h"
#include "log.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "vx-bus-private.h"

namespace {

constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";
constexpr char INTROSPECTABLE[] = "org.freedesktop.DBus.Introspectable";
constexpr char PEER[] = "org.freedesktop.DBus.Peer";
constexpr char OBJECT_MANAGER[] = "org.freedesktop.DBus.ObjectManager";

// An error reply; the call counts as answered also when it asked for no reply.
__attribute__((format(printf, 3, 4))) int reply_error(vx_bus_message *m, const char *name, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_bus_reply_method_errorfv(m, name, format, ap);
        va_end(ap);
        return r < 0 ? r : 1;
}

int check_access(vx_bus *bus, vx_bus_message *m, BusVtableMember *c, vx_bus_error *error) {
        if (bus->trusted || (bus_vtable_flags(c->vtable) & VX_BUS_VTABLE_UNPRIVILEGED))
                return 0;

        unsigned field = bus_vtable_capability_field(c->vtable);
        if (field == 0)
                field = bus_vtable_capability_field(c->parent->vtable);
        int capability = field == 0 ? CAP_SYS_ADMIN : static_cast<int>(field) - 1;

        int r = vx_bus_query_sender_privilege(m, capability);
        if (r < 0)
                return r;
        if (r > 0)
                return 0;
        return vx_bus_error_setf(error, BUS_ERROR_ACCESS_DENIED, "Access to %s.%s() not permitted.", c->interface,
                                 c->member);
}

int node_callbacks_run(vx_bus *bus, vx_bus_message *m, BusNodeCallback *first, bool require_fallback,
                       bool *found_object) {
        for (BusNodeCallback *c = first; c; c = c->next) {
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
                if (require_fallback && !c->is_fallback)
                        continue;
                *found_object = true;
                if (c->last_iteration == bus->dispatch_serial)
                        continue;
                c->last_iteration = bus->dispatch_serial;
                if (int r = vx_bus_message_rewind(m, true); r < 0)
                        return r;

                vx_bus_slot *slot = bus_slot_from_node_record(c);
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r;
                {
                        BusCurrentCallback current(bus, slot, c->callback, slot->userdata);
                        r = c->callback(m, slot->userdata, &error);
                }
                if (r = bus_maybe_reply_error(m, r, &error); r != 0)
                        return r;
                // The callback may have released its own registration.
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }
        return 0;
}

int method_callbacks_run(vx_bus *bus, vx_bus_message *m, BusVtableMember *c, bool *found_object) {
        const vx_bus_vtable *v = c->vtable;
        if (bus_vtable_flags(v) & VX_BUS_VTABLE_SENSITIVE)
                if (int r = vx_bus_message_sensitive(m); r < 0)
                        return r;

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (int r = check_access(bus, m, c, &error); r < 0)
                return bus_maybe_reply_error(m, r, &error);

        void *u;
        int r = node_vtable_get_userdata(bus, m->path, c->parent, &u, &error);
        if (r <= 0)
                return bus_maybe_reply_error(m, r, &error);
        if (bus_objects_of(bus)->nodes_changed)
                return 0;
        u = bus_vtable_member_userdata(v, u);

        *found_object = true;
        if (c->last_iteration == bus->dispatch_serial)
                return 0;
        c->last_iteration = bus->dispatch_serial;

        if (r = vx_bus_message_rewind(m, true); r < 0)
                return r;
        const char *signature = vx_bus_message_get_signature(m, true);
        if (!signature)
                return -EINVAL;
        if (!streq(strempty(v->x.method.signature), signature))
                return reply_error(m, BUS_ERROR_INVALID_ARGS, "Invalid arguments '%s' to call %s.%s(), expecting '%s'.",
                                   signature, c->interface, c->member, strempty(v->x.method.signature));

        // A return that answers the call must carry the declared signature.
        m->reply_signature = strempty(v->x.method.result);

        if (!v->x.method.handler) {
                r = vx_bus_reply_method_return(m, nullptr);
                return r < 0 ? r : 1;
        }
        vx_bus_slot *slot = bus_slot_from_node_record(c->parent);
        {
                BusCurrentCallback current(bus, slot, v->x.method.handler, u);
                r = v->x.method.handler(m, u, &error);
        }
        return bus_maybe_reply_error(m, r, &error);
}

// A getter or setter, with an error it set taking precedence.
template <class F>
int run_property_callback(vx_bus *bus, vx_bus_slot *slot, void *userdata, vx_bus_error *error, F f) {
        int r;
        {
                BusCurrentCallback current(bus, slot, nullptr, userdata);
                r = f();
        }
        if (r >= 0 && vx_bus_error_is_set(error))
                r = -vx_bus_error_get_errno(error);
        return r;
}

int invoke_property_get(vx_bus *bus, vx_bus_slot *slot, const vx_bus_vtable *v, const char *path, const char *interface,
                        const char *property, vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        if (v->x.property.get)
                return run_property_callback(bus, slot, userdata, error, [&] {
                        return v->x.property.get(bus, path, interface, property, reply, userdata, error);
                });

        // Without a getter the value is read where the handler pointer points.
        const char *s = v->x.property.signature;
        if (streq(s, "as"))
                return vx_bus_message_append_strv(reply, *static_cast<char ***>(userdata));
        if (IN_SET(s[0], 's', 'g'))
                return vx_bus_message_append_basic(reply, s[0], strempty(*static_cast<char **>(userdata)));
        if (s[0] == 'o') {
                const char *p = *static_cast<char **>(userdata);
                assert_return(p, -EINVAL);
                return vx_bus_message_append_basic(reply, 'o', p);
        }
        return vx_bus_message_append_basic(reply, s[0], userdata);
}

int invoke_property_set(vx_bus *bus, vx_bus_slot *slot, const vx_bus_vtable *v, const char *path, const char *interface,
                        const char *property, vx_bus_message *value, void *userdata, vx_bus_error *error) {
        if (v->x.property.set)
                return run_property_callback(bus, slot, userdata, error, [&] {
                        return v->x.property.set(bus, path, interface, property, value, userdata, error);
                });

        char type = v->x.property.signature[0];
        if (IN_SET(type, 's', 'o', 'g')) {
                const char *s;
                if (int r = vx_bus_message_read_basic(value, type, &s); r < 0)
                        return r;
                return free_and_strdup(static_cast<char **>(userdata), s);
        }
        return vx_bus_message_read_basic(value, type, userdata);
}

int property_get_set_callbacks_run(vx_bus *bus, vx_bus_message *m, BusVtableMember *c, bool require_fallback,
                                   bool is_get, bool *found_object) {
        const vx_bus_vtable *v = c->vtable;
        if (require_fallback && !c->parent->is_fallback)
                return 0;
        bool sensitive = bus_vtable_flags(v) & VX_BUS_VTABLE_SENSITIVE;
        if (sensitive)
                if (int r = vx_bus_message_sensitive(m); r < 0)
                        return r;

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        void *u;
        int r = node_vtable_get_userdata(bus, m->path, c->parent, &u, &error);
        if (r <= 0)
                return bus_maybe_reply_error(m, r, &error);
        if (bus_objects_of(bus)->nodes_changed)
                return 0;
        u = bus_vtable_member_userdata(v, u);
        *found_object = true;

        OwnedBusMessage reply;
        if (r = vx_bus_message_new_method_return(m, reply.put()); r < 0)
                return r;
        if (sensitive)
                if (r = vx_bus_message_sensitive(reply.get()); r < 0)
                        return r;

        vx_bus_slot *slot = bus_slot_from_node_record(c->parent);
        if (is_get) {
                if (r = vx_bus_message_open_container(reply.get(), 'v', v->x.property.signature); r < 0)
                        return r;
                r = invoke_property_get(bus, slot, v, m->path, c->interface, c->member, reply.get(), u, &error);
                if (r < 0)
                        return bus_maybe_reply_error(m, r, &error);
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
                if (r = vx_bus_message_close_container(reply.get()); r < 0)
                        return r;
        } else {
                if (bus_vtable_kind(v) != _VX_BUS_VTABLE_WRITABLE_PROPERTY)
                        return reply_error(m, BUS_ERROR_PROPERTY_READ_ONLY, "Property '%s' is not writable.",
                                           c->member);
                if (c->last_iteration == bus->dispatch_serial)
                        return 0;
                c->last_iteration = bus->dispatch_serial;

                char type;
                const char *contents;
                if (r = vx_bus_message_peek_type(m, &type, &contents); r < 0)
                        return r;
                if (type != 'v')
                        return reply_error(m, BUS_ERROR_INVALID_SIGNATURE,
                                           "Incorrect signature when setting property '%s', expected 'v', got '%.*s'.",
                                           c->member, type != 0 ? 1 : 0, &type);
                if (!streq(strempty(contents), v->x.property.signature))
                        return reply_error(m, BUS_ERROR_INVALID_ARGS,
                                           "Incorrect parameters for property '%s', expected '%s', got '%s'.",
                                           c->member, v->x.property.signature, strempty(contents));
                if (r = vx_bus_message_enter_container(m, 'v', contents); r < 0)
                        return r;
                if (r = check_access(bus, m, c, &error); r < 0)
                        return bus_maybe_reply_error(m, r, &error);
                r = invoke_property_set(bus, slot, v, m->path, c->interface, c->member, m, u, &error);
                if (r < 0)
                        return bus_maybe_reply_error(m, r, &error);
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
                if (r = vx_bus_message_exit_container(m); r < 0)
                        return r;
        }

        if (r = vx_bus_message_send(reply.get()); r < 0)
                return r;
        return 1;
}

int property_get_all_callbacks_run(vx_bus *bus, vx_bus_message *m, BusNode *n, bool require_fallback,
                                   const char *interface, bool *found_object) {
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(m, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "{sv}"); r < 0)
                return r;

        bool found_interface = !interface || strv_contains(STRV_MAKE(PROPERTIES, PEER, INTROSPECTABLE), interface);
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = bus_node_for_each_object(
                bus, n, m->path, nullptr, require_fallback, &error, [&](BusNodeVtable *c, void *u) {
                        *found_object = true;
                        if (interface && !streq(c->interface, interface))
                                return 0;
                        found_interface = true;
                        int q = vtable_append_all_properties(bus, reply.get(), m->path, c, u, &error);
                        return q < 0 ? q : 0;
                });
        if (r < 0)
                return bus_maybe_reply_error(m, r, &error);
        if (bus_objects_of(bus)->nodes_changed)
                return 0;

        if (!*found_object)
                return 0;
        if (!found_interface)
                return reply_error(m, BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface '%s'.", interface);
        if (r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        if (r = vx_bus_message_send(reply.get()); r < 0)
                return r;
        return 1;
}

// One level of the interfaces of an object: each registration of the node at prefix (only fallbacks
// under require_fallback) with an object at path, an interface a deeper level wrote skipped.
int append_object_level(vx_bus *bus, vx_bus_message *m, Set **written, const char *prefix, const char *path,
                        bool require_fallback, bool with_properties, const std::function<int()> &before_first,
                        bool *found, vx_bus_error *error) {
        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, prefix));
        if (!n)
                return 0;
        const char *current = nullptr; // the interface last written at this level
        bool open = false;
        int r = bus_node_for_each_object(
                bus, n, path, nullptr, require_fallback, error, [&](BusNodeVtable *c, void *u) {
                        if (!*found) {
                                *found = true;
                                if (before_first)
                                        if (int q = before_first(); q < 0)
                                                return q;
                        }
                        // Registrations of one interface are adjacent: the first of them opens its entry.
                        if (!streq_ptr(current, c->interface)) {
                                if (set_contains(*written, c->interface))
                                        return 0;
                                if (open)
                                        if (int q = bus_message_close_containers(m, 2); q < 0)
                                                return q;
                                open = false;
                                if (int q = set_put_strdup(written, c->interface); q < 0)
                                        return q;
                                current = c->interface;
                                int q = with_properties ? bus_message_open_interface_entry(m, c->interface)
                                                        : vx_bus_message_append_basic(m, 's', c->interface);
                                if (q < 0)
                                        return q;
                                open = with_properties;
                        }
                        if (!with_properties)
                                return 0;
                        int q = vtable_append_all_properties(bus, m, path, c, u, error);
                        return q < 0 ? q : 0;
                });
        if (r < 0 || bus_objects_of(bus)->nodes_changed)
                return r;
        if (open)
                return bus_message_close_containers(m, 2);
        return 0;
}

// One object of GetManagedObjects, its entry opened when the first registration has it.
int object_manager_serialize_path_and_fallbacks(vx_bus *bus, vx_bus_message *reply, const char *path,
                                                vx_bus_error *error) {
        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, path));
        bool has_object_manager = n && n->object_managers, opened = false;
        int r = bus_append_object_interfaces(
                bus, reply, path, true,
                [&] {
                        opened = true;
                        int q = vx_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
                        if (q >= 0)
                                q = vx_bus_message_append_basic(reply, 'o', path);
                        if (q >= 0)
                                q = vx_bus_message_open_container(reply, 'a', "{sa{sv}}");
                        if (q >= 0)
                                q = bus_append_standard_interfaces(reply, has_object_manager, true);
                        return q;
                },
                error);
        if (r < 0)
                return r;
        if (bus_objects_of(bus)->nodes_changed)
                return 0;
        if (opened)
                if (r = bus_message_close_containers(reply, 2); r < 0)
                        return r;
        return 1;
}

int process_get_managed_objects(vx_bus *bus, vx_bus_message *m, BusNode *n) {
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        OwnedOrderedSetFree s;
        if (int r = get_child_nodes(bus, m->path, n, true, s.put(), &error); r < 0)
                return bus_maybe_reply_error(m, r, &error);
        if (bus_objects_of(bus)->nodes_changed)
                return 0;

        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(m, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "{oa{sa{sv}}}"); r < 0)
                return r;
        for (const char *path : ordered_set_items<const char *>(s.get())) {
                int r = object_manager_serialize_path_and_fallbacks(bus, reply.get(), path, &error);
                if (r < 0)
                        return bus_maybe_reply_error(m, r, &error);
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        if (int r = vx_bus_message_send(reply.get()); r < 0)
                return r;
        return 1;
}

int process_introspect(vx_bus *bus, vx_bus_message *m, BusNode *n, bool require_fallback, bool *found_object) {
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        OwnedStr s;
        int r = introspect_path(bus, m->path, n, require_fallback, false, found_object, s.put(), &error);
        if (r < 0)
                return bus_maybe_reply_error(m, r, &error);
        if (r == 0)
                return 0;
        r = vx_bus_reply_method_return(m, "s", s.get());
        return r < 0 ? r : 1;
}

int standard_interfaces_run(vx_bus *bus, vx_bus_message *m, BusNode *n, const char *p, bool require_fallback,
                            bool *found_object) {
        const char *interface = m->interface, *member = m->member;
        if (streq(interface, PROPERTIES) && (streq(member, "Get") || streq(member, "Set"))) {
                if (int r = vx_bus_message_rewind(m, true); r < 0)
                        return r;
                const char *iface, *property;
                if (vx_bus_message_read(m, "ss", &iface, &property) < 0)
                        return reply_error(m, BUS_ERROR_INVALID_ARGS, "Expected interface and member parameters");
                BusVtableMember *v =
                        bus_vtable_member_lookup(bus_objects_of(bus)->vtable_properties, p, iface, property);
                if (!v)
                        return 0;
                return property_get_set_callbacks_run(bus, m, v, require_fallback, streq(member, "Get"), found_object);
        }
        if (streq(interface, PROPERTIES) && streq(member, "GetAll")) {
                if (int r = vx_bus_message_rewind(m, true); r < 0)
                        return r;
                const char *iface;
                if (vx_bus_message_read(m, "s", &iface) < 0)
                        return reply_error(m, BUS_ERROR_INVALID_ARGS, "Expected interface parameter");
                return property_get_all_callbacks_run(bus, m, n, require_fallback, isempty(iface) ? nullptr : iface,
                                                      found_object);
        }
        if (streq(interface, INTROSPECTABLE) && streq(member, "Introspect")) {
                if (!isempty(vx_bus_message_get_signature(m, true)))
                        return reply_error(m, BUS_ERROR_INVALID_ARGS, "Expected no parameters");
                return process_introspect(bus, m, n, require_fallback, found_object);
        }
        if (streq(interface, OBJECT_MANAGER) && streq(member, "GetManagedObjects")) {
                if (!isempty(vx_bus_message_get_signature(m, true)))
                        return reply_error(m, BUS_ERROR_INVALID_ARGS, "Expected no parameters");
                if (require_fallback || !n->object_managers)
                        return 0;
                return process_get_managed_objects(bus, m, n);
        }
        return 0;
}

int object_find_and_run(vx_bus *bus, vx_bus_message *m, const char *p, bool require_fallback, bool *found_object) {
        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, p));
        if (!n)
                return 0;

        if (int r = node_callbacks_run(bus, m, n->callbacks, require_fallback, found_object); r != 0)
                return r;
        if (bus_objects_of(bus)->nodes_changed)
                return 0;
        // A call without interface reaches no member, but still tells whether the object exists.
        if (m->interface && m->member) {
                BusVtableMember *v =
                        bus_vtable_member_lookup(bus_objects_of(bus)->vtable_methods, p, m->interface, m->member);
                if (v && (v->parent->is_fallback || !require_fallback)) {
                        if (int r = method_callbacks_run(bus, m, v, found_object); r != 0)
                                return r;
                        if (bus_objects_of(bus)->nodes_changed)
                                return 0;
                }

                if (int r = standard_interfaces_run(bus, m, n, p, require_fallback, found_object); r != 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }

        if (!*found_object) {
                int r = bus_node_exists(bus, n, m->path, require_fallback);
                if (r < 0)
                        return bus_maybe_reply_error(m, r, nullptr);
                if (r > 0 && !bus_objects_of(bus)->nodes_changed)
                        *found_object = true;
        }
        return 0;
}

} // namespace

int bus_append_standard_interfaces(vx_bus_message *m, bool object_manager, bool as_entries) {
        for (const char *i : {PEER, INTROSPECTABLE, PROPERTIES, object_manager ? OBJECT_MANAGER : nullptr}) {
                if (!i)
                        continue;
                int r = as_entries ? vx_bus_message_append(m, "{sa{sv}}", i, 0)
                                   : vx_bus_message_append_basic(m, 's', i);
                if (r < 0)
                        return r;
        }
        return 0;
}

int bus_message_open_interface_entry(vx_bus_message *m, const char *interface) {
        if (int r = vx_bus_message_open_container(m, 'e', "sa{sv}"); r < 0)
                return r;
        if (int r = vx_bus_message_append_basic(m, 's', interface); r < 0)
                return r;
        return vx_bus_message_open_container(m, 'a', "{sv}");
}

int bus_message_close_containers(vx_bus_message *m, unsigned n) {
        for (; n > 0; n--)
                if (int r = vx_bus_message_close_container(m); r < 0)
                        return r;
        return 0;
}

int bus_append_object_interfaces(vx_bus *bus, vx_bus_message *m, const char *path, bool with_properties,
                                 const std::function<int()> &before_first, vx_bus_error *error) {
        OwnedSetFree written;
        bool found = false;
        int r = append_object_level(bus, m, inout(written), path, path, false, with_properties, before_first, &found,
                                    error);
        if (r < 0 || bus_objects_of(bus)->nodes_changed)
                return r;
        r = bus_path_foreach_prefix(path, [&](const char *prefix) {
                int q = append_object_level(bus, m, inout(written), prefix, path, true, with_properties, before_first,
                                            &found, error);
                return q < 0 ? q : bus_objects_of(bus)->nodes_changed ? 1 : 0;
        });
        return r < 0 ? r : 0;
}

int vtable_append_one_property(vx_bus *bus, vx_bus_message *reply, const char *path, BusNodeVtable *c,
                               const vx_bus_vtable *v, void *userdata, vx_bus_error *error) {
        if (int r = vx_bus_message_open_container(reply, 'e', "sv"); r < 0)
                return r;
        if (int r = vx_bus_message_append_basic(reply, 's', v->x.property.member); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply, 'v', v->x.property.signature); r < 0)
                return r;
        if (int r = invoke_property_get(bus, bus_slot_from_node_record(c), v, path, c->interface, v->x.property.member,
                                        reply, bus_vtable_member_userdata(v, userdata), error);
            r < 0)
                return r;
        if (bus_objects_of(bus)->nodes_changed)
                return 0;
        return bus_message_close_containers(reply, 2);
}

int vtable_append_all_properties(vx_bus *bus, vx_bus_message *reply, const char *path, BusNodeVtable *c, void *userdata,
                                 vx_bus_error *error) {
        const vx_bus_vtable *start = c->vtable;
        if (bus_vtable_flags(start) & VX_BUS_VTABLE_HIDDEN)
                return 1;
        if (bus_vtable_flags(start) & VX_BUS_VTABLE_SENSITIVE)
                if (int r = vx_bus_message_sensitive(reply); r < 0)
                        return r;

        bool is_return = reply->header->type == VX_BUS_MESSAGE_METHOD_RETURN;
        for (const vx_bus_vtable *v = bus_vtable_next(start, start); bus_vtable_kind(v) != _VX_BUS_VTABLE_END;
             v = bus_vtable_next(start, v)) {
                uint64_t flags = bus_vtable_flags(v);
                if (!bus_vtable_is_property(v) || (flags & (VX_BUS_VTABLE_HIDDEN | VX_BUS_VTABLE_PROPERTY_EXPLICIT)))
                        continue;
                if (!is_return && (flags & VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION))
                        continue;
                if (int r = vtable_append_one_property(bus, reply, path, c, v, userdata, error); r < 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }
        return 1;
}

int introspect_path(vx_bus *bus, const char *path, BusNode *n, bool require_fallback, bool ignore_changes,
                    bool *found_object, char **ret, vx_bus_error *error) {
        assert_se(bus);
        assert_se(path);
        assert_se(ret);

        if (!n && !(n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, path))))
                return -ENOENT;

        OwnedOrderedSetFree s;
        if (int r = get_child_nodes(bus, path, n, false, s.put(), error); r < 0)
                return r;
        if (bus_objects_of(bus)->nodes_changed && !ignore_changes)
                return 0;

        BusIntrospect intro;
        BusIntrospectGuard done{&intro};
        if (int r = introspect_begin(&intro, bus->trusted); r < 0)
                return r;
        if (int r = introspect_write_default_interfaces(&intro, !require_fallback && n->object_managers); r < 0)
                return r;

        bool empty = ordered_set_isempty(s.get());
        for (BusNodeVtable *c = n->vtables; c; c = c->next) {
                if (require_fallback && !c->is_fallback)
                        continue;
                int r = node_vtable_get_userdata(bus, path, c, nullptr, error);
                if (r < 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed && !ignore_changes)
                        return 0;
                if (r == 0)
                        continue;
                empty = false;
                if (bus_vtable_flags(c->vtable) & VX_BUS_VTABLE_HIDDEN)
                        continue;
                if (r = introspect_write_interface(&intro, c->interface, c->vtable); r < 0)
                        return r;
        }
        if (empty) {
                int r = bus_node_exists(bus, n, path, require_fallback);
                if (r <= 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed && !ignore_changes)
                        return 0;
        }

        if (found_object)
                *found_object = true;
        if (int r = introspect_write_child_nodes(&intro, s.get(), path); r < 0)
                return r;
        if (int r = introspect_finish(&intro, ret); r < 0)
                return r;
        return 1;
}

int bus_process_object(vx_bus *bus, vx_bus_message *m) {
        assert_se(bus);
        assert_se(m);

        if (bus->monitor || m->header->type != VX_BUS_MESSAGE_METHOD_CALL ||
            hashmap_isempty(bus_objects_of(bus)->nodes))
                return 0;
        // Broadcast calls are never answered.
        if (bus->bus_client && !m->destination)
                return 0;

        bool found_object = false;
        do {
                bus_objects_of(bus)->nodes_changed = false;
                if (int r = object_find_and_run(bus, m, m->path, false, &found_object); r != 0)
                        return r;
                int r = bus_path_foreach_prefix(m->path, [&](const char *prefix) {
                        if (bus_objects_of(bus)->nodes_changed)
                                return 0;
                        return object_find_and_run(bus, m, prefix, true, &found_object);
                });
                if (r != 0)
                        return r;
        } while (bus_objects_of(bus)->nodes_changed);

        if (!found_object)
                return 0;

        if (vx_bus_message_is_method_call(m, PROPERTIES, "Get") > 0 ||
            vx_bus_message_is_method_call(m, PROPERTIES, "Set") > 0) {
                const char *interface = nullptr, *property = nullptr;
                (void) vx_bus_message_rewind(m, true);
                (void) vx_bus_message_read(m, "ss", &interface, &property);
                return reply_error(m, BUS_ERROR_UNKNOWN_PROPERTY, "Unknown interface %s or property %s.",
                                   interface ?: "(null)", property ?: "(null)");
        }
        return reply_error(m, BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s or interface %s.", m->member,
                           m->interface ?: "(null)");
}
