// The introspection XML writer: the document head, the standard interfaces every object has, the
// interfaces of registered vtables, child nodes and the end of the document.
#include "bus-introspect.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-internal.h"
#include "bus-objects.h"
#include "bus-signature.h"
#include "log.h"
#include "string-util.h"

namespace {

// Writes an object's introspection XML into a memory stream and hands it over as one string. The
// calls go in document order: introspect_begin(), the default interfaces, one
// introspect_write_interface() per vtable, the child nodes, then introspect_finish(). The writer
// remembers the name of the interface element now open, and set_interface_name() is the only place
// that opens or closes elements for vtables, so neighbouring vtables of one interface share an
// element. introspect_done() releases what the writer holds.
constexpr char DOCTYPE[] = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                           "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// These are complete elements, indented to sit directly inside the node element. The text is
// fixed, so it has to be changed by hand if the handling of these interfaces changes.
constexpr char DEFAULT_INTERFACES[] = " <interface name=\"org.freedesktop.DBus.Peer\">\n"
                                      "  <method name=\"Ping\"/>\n"
                                      "  <method name=\"GetMachineId\">\n"
                                      "   <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
                                      "  </method>\n"
                                      " </interface>\n"
                                      " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                                      "  <method name=\"Introspect\">\n"
                                      "   <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                                      "  </method>\n"
                                      " </interface>\n"
                                      " <interface name=\"org.freedesktop.DBus.Properties\">\n"
                                      "  <method name=\"Get\">\n"
                                      "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
                                      "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
                                      "   <arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
                                      "  </method>\n"
                                      "  <method name=\"GetAll\">\n"
                                      "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
                                      "   <arg name=\"props\" direction=\"out\" type=\"a{sv}\"/>\n"
                                      "  </method>\n"
                                      "  <method name=\"Set\">\n"
                                      "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
                                      "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
                                      "   <arg name=\"value\" direction=\"in\" type=\"v\"/>\n"
                                      "  </method>\n"
                                      "  <signal name=\"PropertiesChanged\">\n"
                                      "   <arg type=\"s\" name=\"interface_name\"/>\n"
                                      "   <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
                                      "   <arg type=\"as\" name=\"invalidated_properties\"/>\n"
                                      "  </signal>\n"
                                      " </interface>\n";

// Kept apart from the defaults because only objects with an object manager announce it.
constexpr char OBJECT_MANAGER_INTERFACE[] =
        " <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"
        "  <method name=\"GetManagedObjects\">\n"
        "   <arg type=\"a{oa{sa{sv}}}\" name=\"object_paths_interfaces_and_properties\" direction=\"out\"/>\n"
        "  </method>\n"
        "  <signal name=\"InterfacesAdded\">\n"
        "   <arg type=\"o\" name=\"object_path\"/>\n"
        "   <arg type=\"a{sa{sv}}\" name=\"interfaces_and_properties\"/>\n"
        "  </signal>\n"
        "  <signal name=\"InterfacesRemoved\">\n"
        "   <arg type=\"o\" name=\"object_path\"/>\n"
        "   <arg type=\"as\" name=\"interfaces\"/>\n"
        "  </signal>\n"
        " </interface>\n";

// Makes name the open interface element (NULL: none). Returns 0 or -ENOMEM.
int set_interface_name(BusIntrospect *i, const char *name) {
        if (!i->interface_name && !name)
                return 0;
        // The same name again keeps the element open, so a second vtable for that interface adds
        // its members to it. This only merges vtables written one after the other; A, B, A gives
        // two elements for A.
        if (i->interface_name && name && streq(i->interface_name, name))
                return 0;
        // The copy is made before anything is written, so on -ENOMEM both the text and the open
        // element are as they were. With a NULL name nothing is allocated and the call can't fail,
        // which the callers that close an element rely on.
        char *copy = nullptr;
        if (name && !(copy = strdup(name)))
                return -ENOMEM;
        if (i->interface_name)
                fputs(" </interface>\n", i->m.f);
        if (name)
                fprintf(i->m.f, " <interface name=\"%s\">\n", name);
        free(i->interface_name);
        i->interface_name = copy;
        return 0;
}

// Name and value go out without XML escaping; the callers here pass literals that need none.
void write_annotation(FILE *f, const char *indent, const char *name, const char *value) {
        fprintf(f, "%s<annotation name=\"%s\" value=\"%s\"/>\n", indent, name, value);
}

// A member's annotations, each on a line of its own, in a fixed order.
void introspect_write_flags(BusIntrospect *i, char kind, uint64_t flags) {
        if (flags & VX_BUS_VTABLE_DEPRECATED)
                write_annotation(i->m.f, "   ", "org.freedesktop.DBus.Deprecated", "true");
        if (kind == _VX_BUS_VTABLE_METHOD && (flags & VX_BUS_VTABLE_METHOD_NO_REPLY))
                write_annotation(i->m.f, "   ", "org.freedesktop.DBus.Method.NoReply", "true");
        if (IN_SET(kind, _VX_BUS_VTABLE_PROPERTY, _VX_BUS_VTABLE_WRITABLE_PROPERTY)) {
                if (flags & VX_BUS_VTABLE_PROPERTY_EXPLICIT)
                        write_annotation(i->m.f, "   ", "org.freedesktop.vexmora1.Explicit", "true");
                // The first match wins, so a constant property reports "const" whatever its other
                // flags. A property with only EMITS_CHANGE gets no line, since "true" is what
                // D-Bus readers assume when the annotation is missing.
                const char *emits = (flags & VX_BUS_VTABLE_PROPERTY_CONST)                ? "const"
                                    : (flags & VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION) ? "invalidates"
                                    : !(flags & VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE)      ? "false"
                                                                                          : nullptr;
                if (emits)
                        write_annotation(i->m.f, "   ", "org.freedesktop.DBus.Property.EmitsChangedSignal", emits);
        }
        // On a bus that isn't trusted, methods and writable properties are marked as privileged
        // unless their row opts out with UNPRIVILEGED. Read-only properties and signals don't get
        // this mark.
        if (!i->trusted && IN_SET(kind, _VX_BUS_VTABLE_METHOD, _VX_BUS_VTABLE_WRITABLE_PROPERTY) &&
            !(flags & VX_BUS_VTABLE_UNPRIVILEGED))
                write_annotation(i->m.f, "   ", "org.freedesktop.vexmora1.Privileged", "true");
}

// One argument line per complete type of signature, named from *names while names are left.
void introspect_write_arguments(BusIntrospect *i, const char *signature, const char **names, const char *direction) {
        // The names cursor belongs to the caller and stays advanced afterwards, so a method's
        // output arguments go on where its inputs stopped. For "sa{sv}" the loop writes two
        // arguments, of types "s" and "a{sv}".
        for (const char *s = signature; *s != 0;) {
                size_t l;
                if (signature_element_length(s, &l) < 0)
                        return;
                // The precision cuts out one complete type, as the signature has no NUL after each
                // element.
                fprintf(i->m.f, "   <arg type=\"%.*s\"", static_cast<int>(l), s);
                // The empty string ends the list, so the cursor must not move past it; further
                // arguments are written without a name.
                if (**names != 0) {
                        fprintf(i->m.f, " name=\"%s\"", *names);
                        *names += strlen(*names) + 1;
                }
                if (direction)
                        fprintf(i->m.f, " direction=\"%s\"/>\n", direction);
                else
                        fputs("/>\n", i->m.f);
                s += l;
        }
}

} // namespace

int introspect_begin(BusIntrospect *i, bool trusted) {
        // The old contents are overwritten and not released, so a writer that was used before has
        // to go through introspect_done() first.
        assert_se(i);
        *i = BusIntrospect{.m = {}, .interface_name = nullptr, .trusted = trusted};
        FILE *f = memstream_init(&i->m);
        if (!f)
                return -ENOMEM;
        fputs(DOCTYPE, f);
        fputs("<node>\n", f);
        return 0;
}

int introspect_write_default_interfaces(BusIntrospect *i, bool object_manager) {
        assert_se(i);
        // Has to run while no vtable interface is open: it doesn't close one, and the fixed
        // elements would end up nested inside it.
        fputs(DEFAULT_INTERFACES, i->m.f);
        if (object_manager)
                fputs(OBJECT_MANAGER_INTERFACE, i->m.f);
        return 0;
}

int introspect_write_interface(BusIntrospect *i, const char *interface_name, const vx_bus_vtable *v) {
        assert_se(i);
        assert_se(interface_name);
        assert_se(v);
        // This closes the previous interface if its name differs. The new element stays open on
        // return, to be closed by the next interface, the child nodes or the end of the document.
        if (int r = set_interface_name(i, interface_name); r < 0)
                return r;

        const vx_bus_vtable *start = v;
        // Stays empty for a vtable without names, which makes the argument writer leave out the
        // name attributes.
        const char *names = "";
        for (; bus_vtable_kind(v) != _VX_BUS_VTABLE_END; v = bus_vtable_next(start, v)) {
                char kind = bus_vtable_kind(v);
                uint64_t flags = bus_vtable_flags(v);
                // Hidden members are left out entirely. The start row is exempt from this test, as
                // its flags describe the interface and not a member.
                if (kind != _VX_BUS_VTABLE_START && (flags & VX_BUS_VTABLE_HIDDEN))
                        continue;
                switch (kind) {
                case _VX_BUS_VTABLE_START:
                        // Indented one level less than a member's annotations, because it belongs
                        // to the interface element itself.
                        if (flags & VX_BUS_VTABLE_DEPRECATED)
                                write_annotation(i->m.f, "  ", "org.freedesktop.DBus.Deprecated", "true");
                        break;
                case _VX_BUS_VTABLE_METHOD:
                        fprintf(i->m.f, "  <method name=\"%s\">\n", v->x.method.member);
                        // The names field is read only if the start row says that rows carry it.
                        // The cursor is set anew for each method, so names can't spill over from
                        // the member before.
                        if (bus_vtable_has_names(start))
                                names = strempty(v->x.method.names);
                        introspect_write_arguments(i, strempty(v->x.method.signature), &names, "in");
                        // Must follow the inputs, because both calls move the same cursor: with
                        // inputs "su", output "b" and names x, y, z, the output is named z.
                        introspect_write_arguments(i, strempty(v->x.method.result), &names, "out");
                        introspect_write_flags(i, kind, flags);
                        fputs("  </method>\n", i->m.f);
                        break;
                case _VX_BUS_VTABLE_SIGNAL:
                        fprintf(i->m.f, "  <signal name=\"%s\">\n", v->x.signal.member);
                        if (bus_vtable_has_names(start))
                                names = strempty(v->x.signal.names);
                        // Signal arguments have no direction, so NULL leaves that attribute out.
                        introspect_write_arguments(i, strempty(v->x.signal.signature), &names, nullptr);
                        introspect_write_flags(i, kind, flags);
                        fputs("  </signal>\n", i->m.f);
                        break;
                case _VX_BUS_VTABLE_PROPERTY:
                case _VX_BUS_VTABLE_WRITABLE_PROPERTY:
                        fprintf(i->m.f, "  <property name=\"%s\" type=\"%s\" access=\"%s\">\n", v->x.property.member,
                                v->x.property.signature,
                                kind == _VX_BUS_VTABLE_WRITABLE_PROPERTY ? "readwrite" : "read");
                        introspect_write_flags(i, kind, flags);
                        fputs("  </property>\n", i->m.f);
                        break;
                default:
                        break;
                }
        }
        return 0;
}

int introspect_write_child_nodes(BusIntrospect *i, OrderedSet *s, const char *prefix) {
        assert_se(i);
        assert_se(prefix);
        // Child nodes belong to the outer node element, so an open interface has to be closed
        // first.
        assert_se(set_interface_name(i, nullptr) >= 0); // closing allocates nothing
        // Empties the set: each string is taken out and freed here, so the entries must come from
        // malloc() and the caller can't use them afterwards.
        while (char *node = static_cast<char *>(ordered_set_steal_first(s))) {
                const char *e = object_path_startswith(node, prefix);
                // Names are written relative to prefix: "/a/b" under "/a" becomes "b". A path that
                // isn't below prefix gives NULL and prefix itself gives "", and both are skipped.
                // The result points into node, which is why node is freed only after printing.
                if (!isempty(e))
                        fprintf(i->m.f, " <node name=\"%s\"/>\n", e);
                free(node);
        }
        return 0;
}

int introspect_finish(BusIntrospect *i, char **ret) {
        assert_se(i);
        assert_se(ret);
        // Closes the last interface when no child nodes were written; after
        // introspect_write_child_nodes() it does nothing. It also frees the stored name.
        assert_se(set_interface_name(i, nullptr) >= 0);
        fputs("</node>\n", i->m.f);
        // The finished text goes to the caller through ret; its length isn't asked for.
        return memstream_finalize(&i->m, ret, nullptr);
}

// Serves as cleanup after failure as well as success, and accepts NULL. Clearing the name keeps a
// repeated call from freeing it twice.
void introspect_done(BusIntrospect *i) {
        if (!i)
                return;
        memstream_done(&i->m);
        free(i->interface_name);
        i->interface_name = nullptr;
}
