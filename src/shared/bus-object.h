// Static descriptions of bus objects: a path with its interface and children, printed as introspection
// data without a running service.
#pragma once

#include <stdbool.h>
#include <stdio.h>

// One object path. The vtables that implement its interface join this record with the object
// vtables themselves.
typedef struct BusObjectImplementation BusObjectImplementation;
struct BusObjectImplementation {
        const char *path;
        const char *interface;
        bool manager;                                   // the path is an object manager
        const BusObjectImplementation *const *children; // NULL-terminated, or NULL
};

#ifdef __cplusplus
extern "C" {
#endif

// Writes the introspection XML of the object whose path or interface is pattern to f, or for "list"
// one "path<TAB>interface" line per object, depth first. Returns 0, -ENOENT (logged) when no object
// matches, or the errors of writing the document.
int bus_introspect_implementations(FILE *f, const char *pattern, const BusObjectImplementation *const *bus_objects);

#ifdef __cplusplus
}
#endif
