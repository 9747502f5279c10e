// The object tree: nodes, the six registrations with the checks a vtable passes, and the lookups
// that dispatch, introspection and the change signals share.
#include "bus-objects.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-signature.h"
#include "bus-slot.h"
#include "bus-type.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "vx-bus-private.h"

const unsigned vx_bus_object_vtable_format = 242;

namespace {

void vtable_member_hash_func(const BusVtableMember *m, SipHash *state) {
        string_hash_func(m->path, state);
        string_hash_func(m->interface, state);
        string_hash_func(m->member, state);
}

int vtable_member_compare_func(const BusVtableMember *a, const BusVtableMember *b) {
        if (int r = strcmp(a->path, b->path); r != 0)
                return r;
        if (int r = strcmp(a->interface, b->interface); r != 0)
                return r;
        return strcmp(a->member, b->member);
}

} // namespace

const HashOps vtable_member_hash_ops = {
        .hash = typed_hash<vtable_member_hash_func>,
        .compare = typed_compare<vtable_member_compare_func>,
        .free_key = nullptr,
        .free_value = free,
};

BusCurrentCallback::BusCurrentCallback(vx_bus *bus, vx_bus_slot *slot, vx_bus_message_handler_t handler, void *userdata)
    : bus_(bus), slot_(vx_bus_slot_ref(slot)), saved_slot_(bus->current_slot), saved_handler_(bus->current_handler),
      saved_userdata_(bus->current_userdata) {
        bus->current_slot = slot_;
        bus->current_handler = handler;
        bus->current_userdata = userdata;
}

BusCurrentCallback::~BusCurrentCallback() {
        bus_->current_slot = saved_slot_;
        bus_->current_handler = saved_handler_;
        bus_->current_userdata = saved_userdata_;
        vx_bus_slot_unref(slot_);
}

// Nodes.

BusNode *bus_node_allocate(vx_bus *bus, const char *path) {
        assert_se(bus);
        assert_se(path && path[0] == '/');

        if (auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, path)))
                return n;
        if (hashmap_ensure_allocated(&bus_objects_of(bus)->nodes, &string_hash_ops) < 0)
                return nullptr;
        OwnedStr s{strdup(path)};
        if (!s)
                return nullptr;

        BusNode *parent = nullptr;
        if (!streq(path, "/")) {
                const char *e = strrchr(path, '/');
                OwnedStr p{e == path ? strdup("/") : strndup(path, e - path)};
                if (!p || !(parent = bus_node_allocate(bus, p.get())))
                        return nullptr;
        }

        Owned<BusNode, free> n{static_cast<BusNode *>(calloc(1, sizeof(BusNode)))};
        if (!n || hashmap_put(bus_objects_of(bus)->nodes, s.get(), n.get()) < 0) {
                bus_node_gc(bus, parent); // a parent made for this node alone goes again
                return nullptr;
        }
        n->path = TAKE_PTR(s);
        n->parent = parent;
        if (parent)
                bus_list_prepend(parent->child, n.get());
        return TAKE_PTR(n);
}

void bus_node_gc(vx_bus *bus, BusNode *n) {
        assert_se(bus);
        while (n && !n->child && !n->callbacks && !n->vtables && !n->enumerators && !n->object_managers) {
                assert_se(hashmap_remove(bus_objects_of(bus)->nodes, n->path) == n);
                BusNode *parent = n->parent;
                if (parent)
                        bus_list_remove(parent->child, n);
                free(n->path);
                free(n);
                n = parent;
        }
}

// Vtables.

const vx_bus_vtable *bus_vtable_next(const vx_bus_vtable *start, const vx_bus_vtable *v) {
        return reinterpret_cast<const vx_bus_vtable *>(reinterpret_cast<const uint8_t *>(v) +
                                                       start->x.start.element_size);
}

bool bus_vtable_has_names(const vx_bus_vtable *start) {
        return start->x.start.element_size >= sizeof(vx_bus_vtable) && start->x.start.vtable_format_reference &&
               (start->x.start.features & _VX_BUS_VTABLE_PARAM_NAMES);
}

void *bus_vtable_member_userdata(const vx_bus_vtable *v, void *u) {
        size_t offset = bus_vtable_kind(v) == _VX_BUS_VTABLE_METHOD ? v->x.method.offset : v->x.property.offset;
        if (!u || (bus_vtable_flags(v) & VX_BUS_VTABLE_ABSOLUTE_OFFSET))
                return reinterpret_cast<void *>(offset);
        return static_cast<uint8_t *>(u) + offset;
}

void bus_node_vtable_remove_members(vx_bus *bus, BusNodeVtable *c, const vx_bus_vtable *until) {
        for (const vx_bus_vtable *v = bus_vtable_next(c->vtable, c->vtable);
             v != until && bus_vtable_kind(v) != _VX_BUS_VTABLE_END; v = bus_vtable_next(c->vtable, v)) {
                Hashmap *table;
                if (bus_vtable_kind(v) == _VX_BUS_VTABLE_METHOD)
                        table = bus_objects_of(bus)->vtable_methods;
                else if (bus_vtable_is_property(v))
                        table = bus_objects_of(bus)->vtable_properties;
                else
                        continue;
                BusVtableMember *m =
                        bus_vtable_member_lookup(table, c->node->path, c->interface, bus_vtable_member_name(v));
                // Only this registration's own records: a clash left another's in place.
                if (m && m->parent == c) {
                        hashmap_remove(table, m);
                        free(m);
                }
        }
}

namespace {

bool signature_is_basic(const char *s) {
        return s[0] != 0 && s[1] == 0 && bus_type_is_basic(s[0]);
}

// The member record for entry v into table; -EEXIST when the key is taken.
int add_member(Hashmap *table, BusNode *n, BusNodeVtable *c, const vx_bus_vtable *v) {
        Owned<BusVtableMember, free> m{static_cast<BusVtableMember *>(malloc(sizeof(BusVtableMember)))};
        if (!m)
                return -ENOMEM;
        *m = {.path = n->path,
              .interface = c->interface,
              .member = bus_vtable_member_name(v),
              .parent = c,
              .last_iteration = 0,
              .vtable = v};
        if (int r = hashmap_put(table, m.get(), m.get()); r < 0)
                return r;
        (void) TAKE_PTR(m);
        return 0;
}

int check_method(const vx_bus_vtable *v, const char **names, ArgNamesFlags *flags) {
        const char *in = strempty(v->x.method.signature), *out = strempty(v->x.method.result);
        uint64_t f = bus_vtable_flags(v);
        if (!member_name_is_valid(v->x.method.member) || !signature_is_valid(in, false) ||
            !signature_is_valid(out, false) || !names_are_valid(in, names, flags) ||
            !names_are_valid(out, names, flags) || (!v->x.method.handler && !(isempty(in) && isempty(out))) ||
            (f & (VX_BUS_VTABLE_PROPERTY_CONST | VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE |
                  VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION)))
                return -EINVAL;
        return 0;
}

int check_signal(const vx_bus_vtable *v, const char **names, ArgNamesFlags *flags) {
        const char *s = strempty(v->x.signal.signature);
        if (!member_name_is_valid(v->x.signal.member) || !signature_is_valid(s, false) ||
            !names_are_valid(s, names, flags) || (bus_vtable_flags(v) & VX_BUS_VTABLE_UNPRIVILEGED))
                return -EINVAL;
        return 0;
}

int check_property(const vx_bus_vtable *v) {
        const char *s = v->x.property.signature;
        uint64_t f = bus_vtable_flags(v);
        bool writable = bus_vtable_kind(v) == _VX_BUS_VTABLE_WRITABLE_PROPERTY;
        if (writable && ((!v->x.property.set && !(s && bus_type_is_basic(s[0]))) || (f & VX_BUS_VTABLE_PROPERTY_CONST)))
                return -EINVAL;

        uint64_t emits = f & (VX_BUS_VTABLE_PROPERTY_CONST | VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE |
                              VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION);
        if (!member_name_is_valid(v->x.property.member) || !s || !signature_is_single(s, false) ||
            (!v->x.property.get && !signature_is_basic(s) && !streq(s, "as")) || (f & VX_BUS_VTABLE_METHOD_NO_REPLY) ||
            (emits & (emits - 1)) != 0 ||
            ((f & VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE) && (f & VX_BUS_VTABLE_PROPERTY_EXPLICIT)) ||
            (!writable && (f & VX_BUS_VTABLE_UNPRIVILEGED)))
                return -EINVAL;
        return 0;
}

// Checks every entry after the start and enters the methods and properties into the tables. On
// failure the records entered so far are removed again.
int add_members(vx_bus *bus, BusNode *n, BusNodeVtable *c) {
        const vx_bus_vtable *start = c->vtable;
        const vx_bus_vtable *v = bus_vtable_next(start, start);
        int r = 0;
        for (; bus_vtable_kind(v) != _VX_BUS_VTABLE_END; v = bus_vtable_next(start, v)) {
                const char *names = "";
                ArgNamesFlags flags = ARG_NAMES_FIRST_LIST;
                switch (bus_vtable_kind(v)) {
                case _VX_BUS_VTABLE_METHOD:
                        if (bus_vtable_has_names(start))
                                names = strempty(v->x.method.names);
                        r = check_method(v, &names, &flags);
                        if (r >= 0)
                                r = add_member(bus_objects_of(bus)->vtable_methods, n, c, v);
                        break;
                case _VX_BUS_VTABLE_SIGNAL:
                        if (bus_vtable_has_names(start))
                                names = strempty(v->x.signal.names);
                        flags = ARG_NAMES_SINGLE_LIST;
                        r = check_signal(v, &names, &flags);
                        break;
                case _VX_BUS_VTABLE_PROPERTY:
                case _VX_BUS_VTABLE_WRITABLE_PROPERTY:
                        r = check_property(v);
                        if (r >= 0)
                                r = add_member(bus_objects_of(bus)->vtable_properties, n, c, v);
                        break;
                default:
                        r = -EINVAL;
                }
                if (r < 0)
                        break;
        }
        if (r < 0) {
                c->node = n; // for the keys of what was entered
                bus_node_vtable_remove_members(bus, c, v);
                c->node = nullptr;
        }
        return r;
}

bool is_standard_interface(const char *interface) {
        return strv_contains(STRV_MAKE("org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                                       "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.ObjectManager"),
                             interface);
}

int bus_add_object(vx_bus *bus, vx_bus_slot **slot, bool fallback, const char *path, vx_bus_message_handler_t callback,
                   void *userdata) {
        BUS_OBJECT_CHECK(bus, path);
        assert_return(callback, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (bus->objects_owner)
                return -EBUSY;

        BusNode *n = bus_node_allocate(bus, path);
        if (!n)
                return -ENOMEM;
        vx_bus_slot *s = bus_slot_allocate(bus, !slot, BUS_NODE_CALLBACK, sizeof(BusNodeCallback), userdata);
        if (!s) {
                bus_node_gc(bus, n);
                return -ENOMEM;
        }
        BusNodeCallback *c = &s->node_callback;
        c->node = n;
        c->is_fallback = fallback;
        c->callback = callback;
        bus_list_prepend(n->callbacks, c);
        bus_objects_of(bus)->nodes_changed = true;
        if (slot)
                *slot = s;
        return 0;
}

int add_object_vtable_internal(vx_bus *bus, vx_bus_slot **slot, const char *path, const char *interface,
                               const vx_bus_vtable *vtable, bool fallback, vx_bus_object_find_t find, void *userdata) {
        BUS_OBJECT_CHECK(bus, path);
        assert_return(interface_name_is_valid(interface), -EINVAL);
        assert_return(vtable, -EINVAL);
        assert_return(bus_vtable_kind(vtable) == _VX_BUS_VTABLE_START, -EINVAL);
        assert_return(vtable->x.start.element_size == 48 || vtable->x.start.element_size >= sizeof(vx_bus_vtable),
                      -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        assert_return(!is_standard_interface(interface), -EINVAL);
        if (bus->objects_owner)
                return -EBUSY;

        if (int r = hashmap_ensure_allocated(&bus_objects_of(bus)->vtable_methods, &vtable_member_hash_ops); r < 0)
                return r;
        if (int r = hashmap_ensure_allocated(&bus_objects_of(bus)->vtable_properties, &vtable_member_hash_ops); r < 0)
                return r;

        BusNode *n = bus_node_allocate(bus, path);
        if (!n)
                return -ENOMEM;
        ScopeGuard collect{[&] { bus_node_gc(bus, n); }};

        BusNodeVtable *existing = nullptr;
        for (BusNodeVtable *i = n->vtables; i; i = i->next) {
                if (i->is_fallback != fallback)
                        return -EPROTOTYPE;
                if (streq(i->interface, interface)) {
                        if (i->vtable == vtable)
                                return -EEXIST;
                        existing = i;
                }
        }

        OwnedBusSlot s{bus_slot_allocate(bus, !slot, BUS_NODE_VTABLE, sizeof(BusNodeVtable), userdata)};
        if (!s)
                return -ENOMEM;
        BusNodeVtable *c = &s.get()->node_vtable;
        c->is_fallback = fallback;
        c->vtable = vtable;
        c->find = find;
        if (!(c->interface = strdup(interface)))
                return -ENOMEM;
        if (int r = add_members(bus, n, c); r < 0)
                return r;

        c->node = n;
        bus_list_insert_after(n->vtables, existing, c);
        bus_objects_of(bus)->nodes_changed = true;
        collect.disarm();
        if (slot)
                *slot = s.get();
        (void) s.release(); // held by the caller, or by the connection when floating
        return 0;
}

int add_node_record(vx_bus *bus, vx_bus_slot **slot, const char *path, BusSlotType type,
                    vx_bus_node_enumerator_t callback, void *userdata) {
        if (bus->objects_owner)
                return -EBUSY;
        BusNode *n = bus_node_allocate(bus, path);
        if (!n)
                return -ENOMEM;
        size_t size = type == BUS_NODE_ENUMERATOR ? sizeof(BusNodeEnumerator) : sizeof(BusNodeObjectManager);
        vx_bus_slot *s = bus_slot_allocate(bus, !slot, type, size, userdata);
        if (!s) {
                bus_node_gc(bus, n);
                return -ENOMEM;
        }
        if (type == BUS_NODE_ENUMERATOR) {
                s->node_enumerator.node = n;
                s->node_enumerator.callback = callback;
                bus_list_prepend(n->enumerators, &s->node_enumerator);
        } else {
                s->node_object_manager.node = n;
                bus_list_prepend(n->object_managers, &s->node_object_manager);
        }
        bus_objects_of(bus)->nodes_changed = true;
        if (slot)
                *slot = s;
        return 0;
}

} // namespace

int vx_bus_add_object(vx_bus *bus, vx_bus_slot **slot, const char *path, vx_bus_message_handler_t callback,
                      void *userdata) {
        return bus_add_object(bus, slot, false, path, callback, userdata);
}

int vx_bus_add_fallback(vx_bus *bus, vx_bus_slot **slot, const char *prefix, vx_bus_message_handler_t callback,
                        void *userdata) {
        return bus_add_object(bus, slot, true, prefix, callback, userdata);
}

int vx_bus_add_object_vtable(vx_bus *bus, vx_bus_slot **slot, const char *path, const char *interface,
                             const vx_bus_vtable *vtable, void *userdata) {
        return add_object_vtable_internal(bus, slot, path, interface, vtable, false, nullptr, userdata);
}

int vx_bus_add_fallback_vtable(vx_bus *bus, vx_bus_slot **slot, const char *prefix, const char *interface,
                               const vx_bus_vtable *vtable, vx_bus_object_find_t find, void *userdata) {
        return add_object_vtable_internal(bus, slot, prefix, interface, vtable, true, find, userdata);
}

int vx_bus_add_node_enumerator(vx_bus *bus, vx_bus_slot **slot, const char *path, vx_bus_node_enumerator_t callback,
                               void *userdata) {
        BUS_OBJECT_CHECK(bus, path);
        assert_return(callback, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        return add_node_record(bus, slot, path, BUS_NODE_ENUMERATOR, callback, userdata);
}

int vx_bus_add_object_manager(vx_bus *bus, vx_bus_slot **slot, const char *path) {
        BUS_OBJECT_CHECK(bus, path);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        return add_node_record(bus, slot, path, BUS_NODE_OBJECT_MANAGER, nullptr, nullptr);
}

// Lookups.

int node_vtable_get_userdata(vx_bus *bus, const char *path, BusNodeVtable *c, void **ret, vx_bus_error *error) {
        vx_bus_slot *s = bus_slot_from_node_record(c);
        void *u = s->userdata;
        if (c->find) {
                void *found = nullptr;
                int r;
                {
                        BusCurrentCallback current(bus, s, nullptr, u);
                        r = c->find(bus, path, c->interface, u, &found, error);
                }
                if (r < 0)
                        return r;
                if (vx_bus_error_is_set(error))
                        return -vx_bus_error_get_errno(error);
                if (r == 0)
                        return 0;
                u = found;
        }
        if (ret)
                *ret = u;
        return 1;
}

int bus_node_exists(vx_bus *bus, BusNode *n, const char *path, bool require_fallback) {
        assert_se(bus);
        assert_se(n);

        if (!require_fallback && (n->enumerators || n->object_managers || n->callbacks))
                return 1;
        if (require_fallback)
                for (BusNodeCallback *k = n->callbacks; k; k = k->next)
                        if (k->is_fallback)
                                return 1;

        for (BusNodeVtable *c = n->vtables; c; c = c->next) {
                if (require_fallback && !c->is_fallback)
                        continue;
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = node_vtable_get_userdata(bus, path, c, nullptr, &error);
                if (r != 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }
        return 0;
}

namespace {

// Moves the enumerator's answer into s: paths at or below prefix, others dropped.
int add_enumerated(OrderedSet *s, const char *prefix, char **children) {
        for (char *k : strv_range(children))
                if (!object_path_is_valid(k)) {
                        strv_free(children);
                        return -EINVAL;
                }
        int r = 0;
        for (char **k = children; k && *k; k++) {
                if (r < 0 || !object_path_startswith(*k, prefix)) {
                        free(*k);
                        continue;
                }
                if (int q = ordered_set_consume(s, *k); q < 0 && q != -EEXIST)
                        r = q;
        }
        free(children);
        return r;
}

int add_subtree_to_set(vx_bus *bus, const char *prefix, BusNode *n, bool recursive, OrderedSet *s,
                       vx_bus_error *error) {
        for (BusNodeEnumerator *e = n->enumerators; e; e = e->next) {
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
                vx_bus_slot *slot = bus_slot_from_node_record(e);
                OwnedStrv children;
                int r;
                {
                        BusCurrentCallback current(bus, slot, nullptr, slot->userdata);
                        r = e->callback(bus, prefix, slot->userdata, children.put(), error);
                }
                if (r >= 0 && vx_bus_error_is_set(error))
                        r = -vx_bus_error_get_errno(error);
                if (r < 0)
                        return r;
                if (r = add_enumerated(s, prefix, TAKE_PTR(children)); r < 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed) // before e is looked at again
                        return 0;
        }
        if (bus_objects_of(bus)->nodes_changed)
                return 0;

        for (BusNode *child = n->child; child; child = child->next) {
                if (!object_path_startswith(child->path, prefix))
                        continue;
                if (int r = ordered_set_put_strdup(&s, child->path); r < 0)
                        return r;
                if (recursive && !child->object_managers) {
                        if (int r = add_subtree_to_set(bus, prefix, child, true, s, error); r != 0)
                                return r;
                        if (bus_objects_of(bus)->nodes_changed)
                                return 0;
                }
        }
        return 0;
}

} // namespace

int get_child_nodes(vx_bus *bus, const char *prefix, BusNode *n, bool recursive, OrderedSet **ret,
                    vx_bus_error *error) {
        assert_se(bus);
        assert_se(prefix);
        assert_se(n);
        assert_se(ret);

        OwnedOrderedSetFree s{ordered_set_new(&string_hash_ops_free)};
        if (!s)
                return -ENOMEM;
        if (int r = add_subtree_to_set(bus, prefix, n, recursive, s.get(), error); r < 0)
                return r;
        *ret = TAKE_PTR(s);
        return 0;
}

int bus_find_parent_object_manager(vx_bus *bus, BusNode **ret, const char *path, bool *ret_path_has) {
        assert_se(bus);
        assert_se(path);

        auto n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, path));
        if (n) {
                if (ret_path_has)
                        *ret_path_has = !!n->object_managers;
        } else
                (void) bus_path_foreach_prefix(path, [&](const char *prefix) {
                        n = static_cast<BusNode *>(hashmap_get(bus_objects_of(bus)->nodes, prefix));
                        return n ? 1 : 0;
                });

        while (n && !n->object_managers)
                n = n->parent;
        if (ret)
                *ret = n;
        return !!n;
}

int bus_share_objects(vx_bus *bus, vx_bus *owner) {
        assert_return(bus, -EINVAL);
        assert_return(owner && owner != bus, -EINVAL);
        if (owner->objects_owner)
                return -EINVAL;
        if (bus->objects_owner || !hashmap_isempty(bus->nodes))
                return -EBUSY;
        bus->objects_owner = vx_bus_ref(owner);
        return 0;
}
