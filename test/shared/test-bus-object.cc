// Static object descriptions: registering one with its vtables, fallbacks, enumerator, object
// manager and children, and the interfaces its introspection data shows.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bus-object.h"
#include "bus-objects.h"
#include "bus-slot.h"
#include "files.h"
#include "strv.h"
#include "vx-bus-private.h"

namespace {

// Both methods below share this handler. Its empty method return fits the empty result signatures
// they declare.
int handler(vx_bus_message *m, void *, vx_bus_error *) {
        return vx_bus_reply_method_return(m, nullptr);
}

// Claims each path it is asked about: returning 1 means found, and the registration's own userdata
// stands in for the object, so no lookup by path is needed.
int find_all(vx_bus *, const char *, const char *, void *userdata, void **found, vx_bus_error *) {
        *found = userdata;
        return 1;
}

// Names one object below the fallback path. The list is newly made for the caller, who gets it
// through ret.
int enumerate(vx_bus *, const char *, void *, char ***ret, vx_bus_error *) {
        *ret = strv_new("/o/unit/a");
        return 0;
}

// Reload has no flags, while Start carries VX_BUS_VTABLE_UNPRIVILEGED. That difference is why the
// introspection test expects a Privileged annotation on Reload and none inside Start.
const vx_bus_vtable manager_vtable[] = {vx_bus_vtable_start(0), vx_bus_vtable_method("Reload", "", "", handler, 0),
                                        vx_bus_vtable_end()};
const vx_bus_vtable unit_vtable[] = {vx_bus_vtable_start(0),
                                     vx_bus_vtable_method("Start", "", "", handler, VX_BUS_VTABLE_UNPRIVILEGED),
                                     vx_bus_vtable_end()};
// Holds a property and no method, so registering it adds to the bus's property table and leaves
// the method table to Reload.
const vx_bus_vtable unit_plain_vtable[] = {vx_bus_vtable_start(0), vx_bus_vtable_property("Id", "s", nullptr, 0, 0),
                                           vx_bus_vtable_end()};

const vx_bus_vtable *const manager_vtables[] = {manager_vtable, nullptr};
const vx_bus_vtable *const unit_plain_vtables[] = {unit_plain_vtable, nullptr};
// Each fallback vtable travels with the function that finds its objects, and a pair of nulls ends
// the array.
const BusFallbackVtablePair unit_fallbacks[] = {{unit_vtable, find_all}, {nullptr, nullptr}};

// The object at /o/unit itself, and the fallback below it.
const BusObjectImplementation unit_plain = {
        .path = "/o/unit", .interface = "org.example.Unit0", .vtables = unit_plain_vtables, .children = nullptr};
// Shares its path with unit_plain, and one bus refuses to hold a plain and a fallback vtable there
// together. It therefore stays out of the manager's children and is listed separately for
// introspection.
const BusObjectImplementation unit_fallback = {.path = "/o/unit",
                                               .interface = "org.example.Unit1",
                                               .fallback_vtables = unit_fallbacks,
                                               .node_enumerator = enumerate,
                                               .children = nullptr};
const BusObjectImplementation *const children[] = {&unit_plain, nullptr};
const BusObjectImplementation manager = {.path = "/o",
                                         .interface = "org.example.Manager1",
                                         .vtables = manager_vtables,
                                         .manager = true,
                                         .children = children};
// The order counts: the manager, with unit_plain below it, comes before the fallback, and a lookup
// by path takes the first match.
const BusObjectImplementation *const objects[] = {&manager, &unit_fallback, nullptr};

std::string introspect(const char *pattern) {
        // Starts as a failure, so a writer that never ran cannot pass for a success.
        int r = -1;
        std::string s = vxtest::written_to_stream(
                [&](FILE *f) { return bus_introspect_implementations(f, pattern, objects); }, &r);
        EXPECT_EQ(r, 0);
        return s;
}

} // namespace

TEST(BusObject, RegisteredWithEverythingItDescribes) {
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        int data = 0;
        // One call registers the whole tree: the child at /o/unit comes along with the manager,
        // which the next call and the node lookup below rely on.
        ASSERT_EQ(bus_add_implementation(b.get(), &manager, &data), 0);
        ASSERT_EQ(bus_add_implementation(b.get(), &unit_fallback, &data), -EPROTOTYPE); // /o/unit is plain already

        BusNode *n = static_cast<BusNode *>(hashmap_get(b.get()->nodes, "/o"));
        ASSERT_NE(n, nullptr);
        EXPECT_NE(n->object_managers, nullptr);
        // The userdata given at registration must be reachable from the node's vtable record
        // through the slot that holds it.
        EXPECT_EQ(vx_bus_slot_get_userdata(bus_slot_from_node_record(n->vtables)), &data);
        EXPECT_TRUE(hashmap_contains(b.get()->nodes, "/o/unit"));
        // Reload is the one method and Id the one property. Had the refused fallback left Start
        // behind, the method count would be 2.
        EXPECT_EQ(hashmap_size(b.get()->vtable_methods), 1u);
        EXPECT_EQ(hashmap_size(b.get()->vtable_properties), 1u);

        // Needs a fresh bus, because on the first one /o/unit is already taken by the plain
        // vtable.
        OwnedBus c;
        ASSERT_EQ(vx_bus_new(c.put()), 0);
        ASSERT_EQ(bus_add_implementation(c.get(), &unit_fallback, nullptr), 0);
        n = static_cast<BusNode *>(hashmap_get(c.get()->nodes, "/o/unit"));
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->vtables && n->vtables->is_fallback && n->enumerators);
}

TEST(BusObject, IntrospectionShowsTheVtables) {
        std::string xml = introspect("org.example.Manager1");
        // Compares the tail of the document, so whatever precedes the interface is not pinned. The
        // child appears by its name relative to /o, not by its full path.
        EXPECT_NE(xml.find(" <interface name=\"org.example.Manager1\">\n  <method name=\"Reload\">\n"
                           "   <annotation name=\"org.freedesktop.vexmora1.Privileged\" value=\"true\"/>\n"
                           "  </method>\n </interface>\n <node name=\"unit\"/>\n</node>\n"),
                  std::string::npos)
                << xml;

        // Asked for by interface, a fallback comes after the object at the same path.
        xml = introspect("org.example.Unit1");
        size_t plain = xml.find(" <interface name=\"org.example.Unit0\">\n  <property name=\"Id\"");
        size_t fallback = xml.find(" <interface name=\"org.example.Unit1\">\n  <method name=\"Start\">\n  </method>\n");
        // Both searches must be checked before the comparison: npos is the largest size_t, so a
        // missing fallback would satisfy the less-than below.
        EXPECT_NE(plain, std::string::npos) << xml;
        EXPECT_NE(fallback, std::string::npos) << xml;
        EXPECT_LT(plain, fallback);
        // By path, the first object there alone.
        xml = introspect("/o/unit");
        EXPECT_EQ(xml.find("org.example.Unit1"), std::string::npos) << xml;
}
