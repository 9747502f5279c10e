// The introspection XML writer: the document head, the standard interfaces every object has, the
// interfaces of registered vtables, child nodes and the end of the document.
#pragma once

#include <stdbool.h>

#include "memstream-util.h"
#include "ordered-set.h"
#include "owned.h"
#include "vexmora/vx-bus-vtable.h"

typedef struct BusIntrospect {
        MemStream m;
        char *interface_name; // the open interface element, NULL when none
        bool trusted;         // privilege annotations are left out
} BusIntrospect;

#ifdef __cplusplus
extern "C" {
#endif

// Starts the document. Returns 0 or -ENOMEM.
int introspect_begin(BusIntrospect *i, bool trusted);
// Peer, Introspectable and Properties, and ObjectManager when object_manager is set. Returns 0.
int introspect_write_default_interfaces(BusIntrospect *i, bool object_manager);
// The members of one registration's vtable inside the interface element of interface_name, which
// consecutive calls for one interface share. Returns 0 or -ENOMEM.
int introspect_write_interface(BusIntrospect *i, const char *interface_name, const vx_bus_vtable *v);
// Takes every path out of s (freeing it) and writes a child node for the part below prefix. Returns 0.
int introspect_write_child_nodes(BusIntrospect *i, OrderedSet *s, const char *prefix);
// Ends the document and hands out its text. Returns 0, the stream's error, or -ENOMEM.
int introspect_finish(BusIntrospect *i, char **ret);
// Releases the writer; called after success too.
void introspect_done(BusIntrospect *i);

#ifdef __cplusplus
}

// Releases an introspection buffer in the caller's frame at scope exit: BusIntrospectGuard g{&x};
using BusIntrospectGuard = Owned<BusIntrospect, introspect_done>;
#endif
