// The introspection XML writer: the document head, the standard interfaces every object has, child
// nodes and the end of the document.
#include "bus-introspect.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-internal.h"
#include "log.h"
#include "string-util.h"

namespace {

constexpr char DOCTYPE[] = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                           "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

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
        if (i->interface_name && name && streq(i->interface_name, name))
                return 0;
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

} // namespace

int introspect_begin(BusIntrospect *i, bool trusted) {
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
        fputs(DEFAULT_INTERFACES, i->m.f);
        if (object_manager)
                fputs(OBJECT_MANAGER_INTERFACE, i->m.f);
        return 0;
}

int introspect_write_child_nodes(BusIntrospect *i, OrderedSet *s, const char *prefix) {
        assert_se(i);
        assert_se(prefix);
        if (int r = set_interface_name(i, nullptr); r < 0)
                return r;
        while (char *node = static_cast<char *>(ordered_set_steal_first(s))) {
                const char *e = object_path_startswith(node, prefix);
                if (!isempty(e))
                        fprintf(i->m.f, " <node name=\"%s\"/>\n", e);
                free(node);
        }
        return 0;
}

int introspect_finish(BusIntrospect *i, char **ret) {
        assert_se(i);
        assert_se(ret);
        if (int r = set_interface_name(i, nullptr); r < 0)
                return r;
        fputs("</node>\n", i->m.f);
        return memstream_finalize(&i->m, ret, nullptr);
}

void introspect_done(BusIntrospect *i) {
        if (!i)
                return;
        memstream_done(&i->m);
        free(i->interface_name);
        i->interface_name = nullptr;
}
