// The object tree: its nodes, the registrations hung on them, the member tables the dispatcher
// looks methods and properties up in, and the walks that dispatch, introspection and the change
// signals share.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include <functional>

#include "alloc-util.h"
#include "hashmap.h"
#include "log.h"
#include "ordered-set.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

typedef struct BusNode BusNode;
typedef struct BusNodeCallback BusNodeCallback;
typedef struct BusNodeVtable BusNodeVtable;
typedef struct BusNodeEnumerator BusNodeEnumerator;
typedef struct BusNodeObjectManager BusNodeObjectManager;

// One per path with a registration at or below it. Every list is newest first, except vtables:
// registrations of one interface stay adjacent, in registration order.
struct BusNode {
        char *path;           // key of the connection's nodes table
        BusNode *parent;      // NULL only for "/"
        BusNode *child;       // head of the children
        BusNode *next, *prev; // siblings within the parent's children
        BusNodeCallback *callbacks;
        BusNodeVtable *vtables;
        BusNodeEnumerator *enumerators;
        BusNodeObjectManager *object_managers;
};

// The registrations, each the payload of its slot.
struct BusNodeCallback {
        BusNode *node;
        bool is_fallback;
        unsigned last_iteration; // the dispatch serial of its last run
        vx_bus_message_handler_t callback;
        BusNodeCallback *next, *prev;
};

struct BusNodeVtable {
        BusNode *node; // NULL until the registration succeeded
        bool is_fallback;
        char *interface;
        const vx_bus_vtable *vtable; // the start entry of a static array
        vx_bus_object_find_t find;   // NULL for plain objects
        BusNodeVtable *next, *prev;
};

struct BusNodeEnumerator {
        BusNode *node;
        vx_bus_node_enumerator_t callback;
        BusNodeEnumerator *next, *prev;
};

struct BusNodeObjectManager {
        BusNode *node;
        BusNodeObjectManager *next, *prev;
};

// A method or property of a registered vtable, keyed by (path, interface, member); the strings are
// borrowed from the node, the registration and the entry.
struct BusVtableMember {
        const char *path;
        const char *interface;
        const char *member;
        BusNodeVtable *parent;
        unsigned last_iteration;
        const vx_bus_vtable *vtable; // the member's own entry
};

// Lists linked through the records' own next and prev.
template <class T>
static inline void bus_list_insert_after(T *&head, T *after, T *item) {
        if (!after) {
                item->prev = nullptr;
                item->next = head;
                if (head)
                        head->prev = item;
                head = item;
                return;
        }
        item->prev = after;
        item->next = after->next;
        if (after->next)
                after->next->prev = item;
        after->next = item;
}
template <class T>
static inline void bus_list_prepend(T *&head, T *item) {
        bus_list_insert_after(head, static_cast<T *>(nullptr), item);
}
template <class T>
static inline void bus_list_remove(T *&head, T *item) {
        if (item->prev)
                item->prev->next = item->next;
        else if (head == item)
                head = item->next;
        if (item->next)
                item->next->prev = item->prev;
        item->next = item->prev = nullptr;
}

static inline char bus_vtable_kind(const vx_bus_vtable *v) {
        return static_cast<char>(v->type_and_flags & 0xff);
}
static inline uint64_t bus_vtable_flags(const vx_bus_vtable *v) {
        return v->type_and_flags >> 8;
}
// The member name of a method, signal or property entry.
static inline const char *bus_vtable_member_name(const vx_bus_vtable *v) {
        switch (bus_vtable_kind(v)) {
        case _VX_BUS_VTABLE_METHOD:
                return v->x.method.member;
        case _VX_BUS_VTABLE_SIGNAL:
                return v->x.signal.member;
        default:
                return v->x.property.member;
        }
}
// The capability field of an entry: the capability plus one, 0 when unset.
static inline unsigned bus_vtable_capability_field(const vx_bus_vtable *v) {
        return static_cast<unsigned>((bus_vtable_flags(v) & VX_BUS_VTABLE_CAPABILITY_MASK) >> 40);
}
static inline bool bus_vtable_is_property(const vx_bus_vtable *v) {
        char k = bus_vtable_kind(v);
        return k == _VX_BUS_VTABLE_PROPERTY || k == _VX_BUS_VTABLE_WRITABLE_PROPERTY;
}

// The checks every registration and change signal starts with: a connection that resolves, a valid path.
#define BUS_OBJECT_CHECK(bus, path)                                                                                    \
        BUS_CHECK(bus);                                                                                                \
        assert_return(object_path_is_valid(path), -EINVAL)

extern const HashOps vtable_member_hash_ops;

// The member record of (path, interface, member) in one of the member tables; NULL when none.
static inline BusVtableMember *bus_vtable_member_lookup(Hashmap *table, const char *path, const char *interface,
                                                        const char *member) {
        BusVtableMember key = {.path = path,
                               .interface = interface,
                               .member = member,
                               .parent = nullptr,
                               .last_iteration = 0,
                               .vtable = nullptr};
        return static_cast<BusVtableMember *>(hashmap_get(table, &key));
}

#ifdef __cplusplus
extern "C" {
#endif

// The walks give up with 0 whenever a callback changed the tree (nodes_changed), so that the caller
// starts over.

BusNode *bus_node_allocate(vx_bus *bus, const char *path);
// Removes n and then its parents while nothing is attached to them. NULL is ignored.
void bus_node_gc(vx_bus *bus, BusNode *n);

const vx_bus_vtable *bus_vtable_next(const vx_bus_vtable *start, const vx_bus_vtable *v);
bool bus_vtable_has_names(const vx_bus_vtable *start);
// Removes the member records c put into the tables, from its array up to (not including) until
// (NULL: all of it).
void bus_node_vtable_remove_members(vx_bus *bus, BusNodeVtable *c, const vx_bus_vtable *until);

// 1 with the object pointer in *ret (may be NULL) when c has an object at path, 0 when not, or the
// error of its find callback.
int node_vtable_get_userdata(vx_bus *bus, const char *path, BusNodeVtable *c, void **ret, vx_bus_error *error);
// The pointer a method handler, getter or setter of entry v gets for the object pointer u.
void *bus_vtable_member_userdata(const vx_bus_vtable *v, void *u);
// 1 when something exists at path for node n, 0 when not, or a negative errno.
int bus_node_exists(vx_bus *bus, BusNode *n, const char *path, bool require_fallback);
// The paths of the children of n at or below prefix, the enumerators' answers first; with
// recursive the whole subtree down to nodes with an object manager of their own. 0 and a new set,
// or a negative errno and no set.
int get_child_nodes(vx_bus *bus, const char *prefix, BusNode *n, bool recursive, OrderedSet **ret, vx_bus_error *error);
// 1 with the node of the nearest object manager at or above path, 0 when none; *ret_path_has
// tells whether path's own node has one (untouched when path has no node). -ENOMEM.
int bus_find_parent_object_manager(vx_bus *bus, BusNode **ret, const char *path, bool *ret_path_has);

// Dispatch and standard interfaces.
// Peer, Introspectable, Properties and, with object_manager, ObjectManager: as "{sa{sv}}" entries
// with empty dictionaries, or as names.
int bus_append_standard_interfaces(vx_bus_message *m, bool object_manager, bool as_entries);
// Opens the entry "sa{sv}" of interface and its dictionary; closes the n containers open last.
int bus_message_open_interface_entry(vx_bus_message *m, const char *interface);
int bus_message_close_containers(vx_bus_message *m, unsigned n);
#ifdef __cplusplus
}
#endif
// The interfaces of the object at path, from its own node and then the fallbacks above it, each
// once (the deepest level's): entries with their properties, or names. before_first (may be empty)
// runs before the first is written. Returns 0 or a negative errno; the caller tests nodes_changed.
int bus_append_object_interfaces(vx_bus *bus, vx_bus_message *m, const char *path, bool with_properties,
                                 const std::function<int()> &before_first, vx_bus_error *error);
#ifdef __cplusplus
extern "C" {
#endif
int vtable_append_one_property(vx_bus *bus, vx_bus_message *reply, const char *path, BusNodeVtable *c,
                               const vx_bus_vtable *v, void *userdata, vx_bus_error *error);
// 1, 0 when the tree changed, or a negative errno.
int vtable_append_all_properties(vx_bus *bus, vx_bus_message *reply, const char *path, BusNodeVtable *c, void *userdata,
                                 vx_bus_error *error);
// The introspection XML of path for node n (NULL: looked up). 1 with the text, 0 when nothing
// exists there or the tree changed (unless ignore_changes), -ENOENT without a node, or a negative
// errno.
int introspect_path(vx_bus *bus, const char *path, BusNode *n, bool require_fallback, bool ignore_changes,
                    bool *found_object, char **ret, vx_bus_error *error);

// 1 when the call was answered, 0 when nothing claims its path (or it is not for the tree), or a
// negative errno.
int bus_process_object(vx_bus *bus, vx_bus_message *m);

#ifdef __cplusplus
}
#endif

// Calls f for each prefix of path, longest first, down to "/" ("/" itself has none); stops at the
// first non-zero result of f and returns it, or -ENOMEM.
template <class F>
static inline int bus_path_foreach_prefix(const char *path, F f) {
        OwnedStr prefix{strdup(path)};
        if (!prefix)
                return -ENOMEM;
        for (;;) {
                char *e = strrchr(prefix.get(), '/');
                if (!e || prefix.get()[1] == 0)
                        return 0;
                e[e == prefix.get() ? 1 : 0] = 0;
                if (int r = f(prefix.get()); r != 0)
                        return r;
        }
}

// Calls f(registration, object pointer) for each vtable registration of n (only the fallbacks
// under require_fallback; only those of interface unless it is NULL) that has an object at path, in
// list order. A negative result of a find callback or any non-zero one of f is returned; 0 after
// the last, or at once when the tree changed.
template <class F>
static inline int bus_node_for_each_object(vx_bus *bus, BusNode *n, const char *path, const char *interface,
                                           bool require_fallback, vx_bus_error *error, F f);

// Records the callback the connection runs, for the slot accessors, and restores what was recorded
// before: callbacks may run inside other callbacks.
class BusCurrentCallback {
      public:
        BusCurrentCallback(vx_bus *bus, vx_bus_slot *slot, vx_bus_message_handler_t handler, void *userdata);
        ~BusCurrentCallback();
        BusCurrentCallback(const BusCurrentCallback &) = delete;
        BusCurrentCallback &operator=(const BusCurrentCallback &) = delete;

      private:
        vx_bus *bus_;
        vx_bus_slot *slot_, *saved_slot_;
        vx_bus_message_handler_t saved_handler_;
        void *saved_userdata_;
};

#include "vx-bus-private.h"

template <class F>
static inline int bus_node_for_each_object(vx_bus *bus, BusNode *n, const char *path, const char *interface,
                                           bool require_fallback, vx_bus_error *error, F f) {
        for (BusNodeVtable *c = n->vtables; c; c = c->next) {
                if ((require_fallback && !c->is_fallback) || (interface && strcmp(c->interface, interface) != 0))
                        continue;
                void *u;
                int r = node_vtable_get_userdata(bus, path, c, &u, error);
                if (r < 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
                if (r == 0)
                        continue;
                if (r = f(c, u); r != 0)
                        return r;
                if (bus_objects_of(bus)->nodes_changed)
                        return 0;
        }
        return 0;
}
