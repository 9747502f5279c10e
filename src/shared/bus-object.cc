// Static descriptions of bus objects: a path with its interface, vtables and children, registered in
// one call and printed as introspection data without a running service.
#include "bus-object.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-introspect.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "ordered-set.h"
#include "string-util.h"
#include "vexmora/vx-bus.h"

namespace {

// Prints a parent before its children and finishes that subtree before the next sibling. A null
// list prints nothing, which is what ends the recursion at objects without children.
void list_paths(FILE *f, const BusObjectImplementation *const *bus_objects) {
        for (size_t i = 0; bus_objects && bus_objects[i]; i++) {
                fprintf(f, "%s\t%s\n", bus_objects[i]->path, bus_objects[i]->interface);
                list_paths(f, bus_objects[i]->children);
        }
}

// Depth first, as listed: the first object whose path or interface is pattern.
const BusObjectImplementation *find_implementation(const char *pattern,
                                                   const BusObjectImplementation *const *bus_objects) {
        // With entries A (child C) and B the order is A, C, B. When several entries share a path,
        // a search by path yields the first of them, and bus_introspect_implementations() builds
        // on that.
        for (size_t i = 0; bus_objects && bus_objects[i]; i++) {
                const BusObjectImplementation *impl = bus_objects[i];
                if (streq(pattern, impl->path) || streq(pattern, impl->interface))
                        return impl;
                if (const BusObjectImplementation *c = find_implementation(pattern, impl->children))
                        return c;
        }
        return nullptr;
}

// Writes both kinds of vtable under the one interface name of the entry. Failures are logged here,
// so callers pass the result on without logging it again.
int introspect_write_implementation(BusIntrospect *intro, const BusObjectImplementation *impl) {
        for (size_t i = 0; impl->vtables && impl->vtables[i]; i++)
                if (int r = introspect_write_interface(intro, impl->interface, impl->vtables[i]); r < 0)
                        return log_error_errno(r, "Failed to write introspection data: %m");
        // This list ends at a pair whose vtable is null, unlike the list above, which ends at a
        // null pointer. A pair without a vtable therefore hides whatever follows it.
        for (size_t i = 0; impl->fallback_vtables && impl->fallback_vtables[i].vtable; i++)
                if (int r = introspect_write_interface(intro, impl->interface, impl->fallback_vtables[i].vtable); r < 0)
                        return log_error_errno(r, "Failed to write introspection data: %m");
        return 0;
}

} // namespace

// Registers the entry itself and then calls itself for each child with the same userdata, so the
// callbacks of a whole tree must agree on what that pointer is.
int bus_add_implementation(vx_bus *bus, const BusObjectImplementation *impl, void *userdata) {
        assert_se(bus);
        assert_se(impl);

        log_debug("Registering bus object implementation for path=%s iface=%s", impl->path, impl->interface);
        for (size_t i = 0; impl->vtables && impl->vtables[i]; i++)
                if (int r = vx_bus_add_object_vtable(bus, nullptr, impl->path, impl->interface, impl->vtables[i],
                                                     userdata);
                    r < 0)
                        return log_error_errno(r, "Failed to register bus path %s with interface %s: %m", impl->path,
                                               impl->interface);
        // Each pair brings its own object_find callback, and impl->path acts as the prefix under
        // which the vtable applies.
        for (size_t i = 0; impl->fallback_vtables && impl->fallback_vtables[i].vtable; i++)
                if (int r = vx_bus_add_fallback_vtable(bus, nullptr, impl->path, impl->interface,
                                                       impl->fallback_vtables[i].vtable,
                                                       impl->fallback_vtables[i].object_find, userdata);
                    r < 0)
                        return log_error_errno(r, "Failed to register bus path %s with interface %s: %m", impl->path,
                                               impl->interface);
        if (impl->node_enumerator)
                if (int r = vx_bus_add_node_enumerator(bus, nullptr, impl->path, impl->node_enumerator, userdata);
                    r < 0)
                        return log_error_errno(r, "Failed to add node enumerator for %s: %m", impl->path);
        if (impl->manager)
                if (int r = vx_bus_add_object_manager(bus, nullptr, impl->path); r < 0)
                        return log_error_errno(r, "Failed to add object manager for %s: %m", impl->path);
        // A child's failure was already logged by the inner call. It stops the loop, so later
        // siblings are not registered.
        for (size_t i = 0; impl->children && impl->children[i]; i++)
                if (int r = bus_add_implementation(bus, impl->children[i], userdata); r != 0)
                        return r;
        return 0;
}

int bus_introspect_implementations(FILE *f, const char *pattern, const BusObjectImplementation *const *bus_objects) {
        assert_se(f);
        assert_se(pattern);

        // Handled before the search, so the word is free for this use: an object path starts with
        // a slash and a D-Bus interface name contains a dot, so neither can be "list".
        if (streq(pattern, "list")) {
                list_paths(f, bus_objects);
                return 0;
        }

        // A negative result of the name check counts as not an interface. The flag picks the
        // wording of the error below and decides whether the main object at the same path is
        // printed too.
        bool is_interface = vx_bus_interface_name_is_valid(pattern) > 0;
        const BusObjectImplementation *impl = find_implementation(pattern, bus_objects);
        if (!impl)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT), "%s %s not found",
                                       is_interface ? "Interface" : "Object path", pattern);

        BusIntrospect intro;
        BusIntrospectGuard done{&intro};
        int r = introspect_begin(&intro, false);
        // The standard interfaces go in ahead of the object's own ones, and impl->manager tells
        // the writer whether this path is an object manager. One check below covers both steps.
        if (r >= 0)
                r = introspect_write_default_interfaces(&intro, impl->manager);
        if (r < 0)
                return log_error_errno(r, "Failed to write introspection data: %m");

        // An interface's fallback vtables follow the object at the same path.
        const BusObjectImplementation *main_impl = nullptr;
        if (impl->fallback_vtables && is_interface) {
                main_impl = find_implementation(impl->path, bus_objects);
                if (main_impl && (r = introspect_write_implementation(&intro, main_impl)) < 0)
                        return r;
        }
        // When the lookup above came back to impl, its interfaces are already written, and the
        // comparison avoids writing them twice.
        if (impl != main_impl && (r = introspect_write_implementation(&intro, impl)) < 0)
                return r;

        // Children may share a path, for instance a plain entry and a fallback entry. The set
        // keeps one copy of each path, in the order of the list.
        OwnedOrderedSetFree nodes;
        for (size_t i = 0; impl->children && impl->children[i]; i++)
                if (ordered_set_put_strdup(inout(nodes), impl->children[i]->path) < 0)
                        return log_oom();
        if (r = introspect_write_child_nodes(&intro, nodes.get(), impl->path); r < 0)
                return r;

        OwnedStr xml;
        if (r = introspect_finish(&intro, xml.put()); r < 0)
                return log_error_errno(r, "Failed to write introspection data: %m");
        // The document reaches f only here, once it is finished, so a failure in an earlier step
        // leaves no partial XML in the output.
        fputs(xml.get(), f);
        return 0;
}
