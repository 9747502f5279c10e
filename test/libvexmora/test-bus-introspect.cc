// Introspection XML: the document of an object with every kind of member and annotation, compared
// with the expected text and read back by xmllint and dbus-python's parser; trusted connections,
// fallbacks and child nodes.
#include <stddef.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bus-client.h"
#include "bus-introspect.h"
#include "files.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-bus-vtable.h"
#include "vx-bus-private.h"

namespace {

int handler(vx_bus_message *m, void *, vx_bus_error *) {
        return vx_bus_reply_method_return(m, nullptr);
}

int get_map(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *, vx_bus_error *) {
        return vx_bus_message_append(reply, "a{sv}", 0);
}

int get_pair(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *, vx_bus_error *) {
        return vx_bus_message_append(reply, "(ss)", "a", "b");
}

int set_any(vx_bus *, const char *, const char *, const char *, vx_bus_message *, void *, vx_bus_error *) {
        return 0;
}

constexpr uint64_t U = VX_BUS_VTABLE_UNPRIVILEGED;

const vx_bus_vtable frob_vtable[] = {
        vx_bus_vtable_start(VX_BUS_VTABLE_DEPRECATED),
        vx_bus_vtable_method_with_names("Frob", "s", "u", "what\0count\0", handler, 0),
        vx_bus_vtable_method("Poke", "ua{sv}", "", handler, U | VX_BUS_VTABLE_METHOD_NO_REPLY),
        vx_bus_vtable_method("Old", "", "", handler, U | VX_BUS_VTABLE_DEPRECATED),
        vx_bus_vtable_method("Hidden", "", "", handler, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_signal_with_names("Changed", "so", "reason\0where\0", 0),
        vx_bus_vtable_signal("Bare", "(ii)", VX_BUS_VTABLE_DEPRECATED),
        vx_bus_vtable_property("Fixed", "u", nullptr, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        vx_bus_vtable_property("Stale", "s", nullptr, 0, VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_property("Quiet", "b", nullptr, 0, 0),
        vx_bus_vtable_property("Live", "t", nullptr, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Map", "a{sv}", get_map, 0,
                               VX_BUS_VTABLE_PROPERTY_EXPLICIT | VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
        vx_bus_vtable_writable_property("Mode", "s", nullptr, nullptr, 0, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_writable_property("Free", "(ss)", get_pair, set_any, 0, U),
        vx_bus_vtable_end(),
};
// More of the same interface, without argument names.
const vx_bus_vtable frob_more_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_method("Twiddle", "as", "b", handler, 0),
        vx_bus_vtable_end(),
};
const vx_bus_vtable hidden_vtable[] = {
        vx_bus_vtable_start(VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_method("Nothing", "", "", handler, 0),
        vx_bus_vtable_end(),
};

int enumerate(vx_bus *, const char *, void *, char ***ret, vx_bus_error *) {
        *ret = strv_new("/a/b/c", "/elsewhere");
        return 0;
}

struct Introspected : vxtest::DirectPair {
        Introspected() {
                vx_bus *s = server.get();
                EXPECT_EQ(vx_bus_add_object_vtable(s, nullptr, "/a", "com.example.Frob1", frob_vtable, nullptr), 0);
                EXPECT_EQ(vx_bus_add_object_vtable(s, nullptr, "/a", "com.example.Hidden1", hidden_vtable, nullptr), 0);
                EXPECT_EQ(vx_bus_add_object_vtable(s, nullptr, "/a", "com.example.Frob1", frob_more_vtable, nullptr),
                          0);
                EXPECT_EQ(vx_bus_add_node_enumerator(s, nullptr, "/a", enumerate, nullptr), 0);
                EXPECT_EQ(vx_bus_add_object_manager(s, nullptr, "/a"), 0);
                EXPECT_EQ(vx_bus_add_object(s, nullptr, "/a/d", handler, nullptr), 0);
                EXPECT_EQ(vx_bus_add_fallback_vtable(s, nullptr, "/f", "com.example.Frob1", frob_more_vtable, nullptr,
                                                     nullptr),
                          0);
                run();
        }

        // The document the client gets for path.
        std::string introspect(const char *path) {
                OwnedBusMessage reply = call(new_call(path, "org.freedesktop.DBus.Introspectable", "Introspect").get());
                const char *xml = nullptr;
                EXPECT_EQ(vx_bus_message_read(reply.get(), "s", &xml), 1);
                return xml ?: "";
        }
};

} // namespace

TEST(BusIntrospect, DocumentOfAnObject) {
        Introspected p;
        std::string xml = p.introspect("/a");
        EXPECT_EQ(xml, vxtest::read_file(VX_TEST_INTROSPECT_GOLDEN));

        vxtest::TempDir dir("vx-bus-introspect");
        std::string file = dir.file("object.xml", xml);
        if (access("/usr/bin/xmllint", X_OK) == 0) {
                int status;
                std::string out = vxtest::run_command("/usr/bin/xmllint --noout --nonet " + file + " 2>&1", &status);
                EXPECT_EQ(status, 0) << out;
                EXPECT_EQ(out, "");
        }
        // dbus-python's parser, which its proxies use to learn the signatures of methods.
        int status;
        vxtest::run_command("/usr/bin/python3 -c 'import dbus' 2>/dev/null", &status);
        if (status == 0) {
                EXPECT_EQ(vxtest::run_command("/usr/bin/python3 -c 'import sys\n"
                                              "from dbus._expat_introspect_parser import process_introspection_data\n"
                                              "m = process_introspection_data(open(sys.argv[1]).read())\n"
                                              "print(sorted(k for k in m if k.startswith(\"com.\")))\n"
                                              "print(m[\"com.example.Frob1.Frob\"], m[\"com.example.Frob1.Poke\"])' " +
                                              file),
                          "['com.example.Frob1.Frob', 'com.example.Frob1.Old', 'com.example.Frob1.Poke', "
                          "'com.example.Frob1.Twiddle']\ns ua{sv}\n");
        }
}

TEST(BusIntrospect, TrustedFallbacksAndChildren) {
        Introspected p;
        p.server.get()->trusted = true;
        std::string xml = p.introspect("/a");
        EXPECT_EQ(xml.find("org.freedesktop.vexmora1.Privileged"), std::string::npos) << xml;
        EXPECT_NE(xml.find(" <node name=\"b/c\"/>\n"), std::string::npos) << xml;

        // A fallback's interface at the paths below it, without the object manager of another path.
        xml = p.introspect("/f/any/where");
        EXPECT_NE(xml.find(" <interface name=\"com.example.Frob1\">\n  <method name=\"Twiddle\">\n"), std::string::npos)
                << xml;
        EXPECT_EQ(xml.find("ObjectManager"), std::string::npos) << xml;
        EXPECT_TRUE(xml.ends_with(" </interface>\n</node>\n")) << xml;

        // A node with children only: the standard interfaces and the children.
        xml = p.introspect("/");
        EXPECT_TRUE(xml.ends_with(" </interface>\n <node name=\"f\"/>\n <node name=\"a\"/>\n</node>\n")) << xml;
        EXPECT_EQ(xml.find("com.example"), std::string::npos) << xml;
}
