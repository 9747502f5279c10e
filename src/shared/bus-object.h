// Static descriptions of bus objects: a path with its interface, vtables and children, registered
// in one call and printed as introspection data without a running service.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "vexmora/vx-bus-vtable.h"

typedef struct BusFallbackVtablePair {
        const vx_bus_vtable *vtable;
        vx_bus_object_find_t object_find;
} BusFallbackVtablePair;

// One object path (for fallback vtables the prefix). Every list may be NULL.
typedef struct BusObjectImplementation BusObjectImplementation;
struct BusObjectImplementation {
        const char *path;
        const char *interface;
        const vx_bus_vtable *const *vtables;           // NULL-terminated
        const BusFallbackVtablePair *fallback_vtables; // ended by a pair with a NULL vtable
        vx_bus_node_enumerator_t node_enumerator;
        bool manager;                                   // the path is an object manager
        const BusObjectImplementation *const *children; // NULL-terminated
};

#ifdef __cplusplus
extern "C" {
#endif

// Registers the vtables, the enumerator, the object manager and then the children, all floating and
// with userdata. Returns 0 or the first failure (logged); what was registered before it stays.
int bus_add_implementation(vx_bus *bus, const BusObjectImplementation *impl, void *userdata);
// Writes the introspection XML of the object whose path or interface is pattern to f, or for "list"
// one "path<TAB>interface" line per object, depth first. Returns 0, -ENOENT (logged) when no object
// matches, or the errors of writing the document.
int bus_introspect_implementations(FILE *f, const char *pattern, const BusObjectImplementation *const *bus_objects);

#ifdef __cplusplus
}
#endif
