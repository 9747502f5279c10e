// The object tree: the entry layout, what registration accepts and refuses, the nodes and member
// tables it leaves behind, child collection and the nearest object manager.
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-objects.h"
#include "bus-slot.h"
#include "sandbox.h"
#include "string-util.h"
#include "strv.h"
#include "vexmora/vx-bus-vtable.h"
#include "vx-bus-private.h"

namespace {

int handler_ok(vx_bus_message *m, void *, vx_bus_error *) {
        return vx_bus_reply_method_return(m, nullptr);
}

int get_string(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *, vx_bus_error *) {
        return vx_bus_message_append(reply, "s", "got");
}

// A vtable of one entry between start and end.
struct OneEntry {
        vx_bus_vtable v[3];
        explicit OneEntry(vx_bus_vtable e) : v{vx_bus_vtable_start(0), e, vx_bus_vtable_end()} {}
};

// A vtable laid out with another stride: each entry is the first words of e, padded with zeros.
struct Strided {
        std::vector<uint64_t> words;
        Strided(size_t element_size, std::initializer_list<vx_bus_vtable> entries) {
                size_t n = element_size / 8;
                words.assign(entries.size() * std::max<size_t>(n, 7), 0);
                size_t i = 0;
                for (const vx_bus_vtable &e : entries) {
                        memcpy(&words[i * n], &e, std::min(element_size, sizeof(e)));
                        i++;
                }
                // The start entry tells the stride.
                words[1] = element_size;
        }
        const vx_bus_vtable *get() const { return reinterpret_cast<const vx_bus_vtable *>(words.data()); }
};

OwnedBus new_bus() {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        return b;
}

// Whether nothing is registered: no nodes, no members.
bool tree_is_empty(vx_bus *b) {
        return hashmap_isempty(b->nodes) && hashmap_isempty(b->vtable_methods) && hashmap_isempty(b->vtable_properties);
}

BusVtableMember *find_member(Hashmap *table, const char *path, const char *interface, const char *member) {
        return bus_vtable_member_lookup(table, path, interface, member);
}

} // namespace

TEST(BusObjects, EntryLayout) {
        // The builders place kind and flags in the first word and the members where the layout says.
        constexpr vx_bus_vtable start = vx_bus_vtable_start(VX_BUS_VTABLE_CAPABILITY(22) | VX_BUS_VTABLE_HIDDEN);
        static_assert((start.type_and_flags & 0xff) == '<');
        static_assert(start.type_and_flags >> 8 == ((UINT64_C(23) << 40) | 0x2));
        static_assert(start.x.start.element_size == 56 && start.x.start.features == 1);
        EXPECT_EQ(start.x.start.vtable_format_reference, &vx_bus_object_vtable_format);
        EXPECT_EQ(vx_bus_object_vtable_format, 242u);
        EXPECT_EQ(bus_vtable_capability_field(&start), 23u);

        constexpr vx_bus_vtable m = vx_bus_vtable_method_with_offset("Frob", "s", "u", "what\0count\0", handler_ok, 16,
                                                                     VX_BUS_VTABLE_UNPRIVILEGED);
        uint64_t words[7];
        memcpy(words, &m, sizeof(words));
        EXPECT_EQ(words[0], uint64_t('M') | (UINT64_C(0x4) << 8));
        EXPECT_EQ(words[1], reinterpret_cast<uintptr_t>(m.x.method.member));
        EXPECT_EQ(words[4], reinterpret_cast<uintptr_t>(&handler_ok));
        EXPECT_EQ(words[5], 16u);
        EXPECT_STREQ(reinterpret_cast<const char *>(words[6]), "what");

        constexpr vx_bus_vtable p = vx_bus_vtable_writable_property("Name", "s", get_string, nullptr, 8, 0);
        memcpy(words, &p, sizeof(words));
        EXPECT_EQ(words[0], uint64_t('W'));
        EXPECT_EQ(words[3], reinterpret_cast<uintptr_t>(&get_string));
        EXPECT_EQ(words[4], 0u);
        EXPECT_EQ(words[5], 8u);
}

TEST(BusObjects, RegistrationRefusals) {
        constexpr uint64_t C = VX_BUS_VTABLE_PROPERTY_CONST, E = VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE,
                           I = VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION, X = VX_BUS_VTABLE_PROPERTY_EXPLICIT,
                           U = VX_BUS_VTABLE_UNPRIVILEGED, N = VX_BUS_VTABLE_METHOD_NO_REPLY;
        struct {
                const char *what;
                vx_bus_vtable entry;
                int result;
        } cases[] = {
                {"method", vx_bus_vtable_method("Frob", "s", "u", handler_ok, 0), 0},
                {"method without handler or signatures", vx_bus_vtable_method("Frob", nullptr, "", nullptr, 0), 0},
                {"method with names",
                 vx_bus_vtable_method_with_names("Frob", "sa{sv}", "u", "a\0b\0c\0", handler_ok, 0), 0},
                {"method with a name too few",
                 vx_bus_vtable_method_with_names("Frob", "ss", "u", "a\0b\0", handler_ok, 0), -EINVAL},
                {"method with a name too many",
                 vx_bus_vtable_method_with_names("Frob", "s", "", "a\0b\0", handler_ok, 0), -EINVAL},
                {"method emitting changes", vx_bus_vtable_method("Frob", "", "", handler_ok, E), -EINVAL},
                {"method without handler but a signature", vx_bus_vtable_method("Frob", "s", "", nullptr, 0), -EINVAL},
                {"method with a bad name", vx_bus_vtable_method("Fr.ob", "", "", handler_ok, 0), -EINVAL},
                {"method with a bad signature", vx_bus_vtable_method("Frob", "a", "", handler_ok, 0), -EINVAL},
                {"method with a dict entry at the top", vx_bus_vtable_method("Frob", "{sv}", "", handler_ok, 0),
                 -EINVAL},
                {"signal", vx_bus_vtable_signal_with_names("Changed", "su", "what\0count\0", 0), 0},
                {"unprivileged signal", vx_bus_vtable_signal("Changed", "s", U), -EINVAL},
                {"signal with a bad signature", vx_bus_vtable_signal("Changed", "(s", 0), -EINVAL},
                {"property", vx_bus_vtable_property("Count", "u", nullptr, 0, E), 0},
                {"string vector without getter", vx_bus_vtable_property("Tags", "as", nullptr, 0, C), 0},
                {"dictionary with getter", vx_bus_vtable_property("Map", "a{sv}", get_string, 0, 0), 0},
                {"dictionary without getter", vx_bus_vtable_property("Map", "a{sv}", nullptr, 0, 0), -EINVAL},
                {"property of two types", vx_bus_vtable_property("Two", "ss", get_string, 0, 0), -EINVAL},
                {"const and emitting changes", vx_bus_vtable_property("Count", "u", nullptr, 0, C | E), -EINVAL},
                {"invalidating and emitting changes", vx_bus_vtable_property("Count", "u", nullptr, 0, I | E), -EINVAL},
                {"emitting changes and explicit", vx_bus_vtable_property("Count", "u", nullptr, 0, E | X), -EINVAL},
                {"invalidating and explicit", vx_bus_vtable_property("Count", "u", nullptr, 0, I | X), 0},
                {"read-only unprivileged", vx_bus_vtable_property("Count", "u", nullptr, 0, U), -EINVAL},
                {"property without reply", vx_bus_vtable_property("Count", "u", nullptr, 0, N), -EINVAL},
                {"writable", vx_bus_vtable_writable_property("Name", "s", nullptr, nullptr, 0, U | E), 0},
                {"writable const", vx_bus_vtable_writable_property("Name", "s", nullptr, nullptr, 0, C), -EINVAL},
                {"writable container without setter",
                 vx_bus_vtable_writable_property("Tags", "as", nullptr, nullptr, 0, 0), -EINVAL},
                {"a second start", vx_bus_vtable_start(0), -EINVAL},
                {"an unknown kind", {.type_and_flags = 'Q', .x = {.start = {}}}, -EINVAL},
        };
        OwnedBus b = new_bus();
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                OneEntry v(c.entry);
                OwnedBusSlot slot;
                EXPECT_EQ(vx_bus_add_object_vtable(b.get(), slot.put(), "/a/b", "com.example.I", v.v, nullptr),
                          c.result);
                EXPECT_EQ(!slot, c.result < 0);
                EXPECT_EQ(hashmap_isempty(b.get()->nodes), c.result < 0);
                slot.reset();
                EXPECT_TRUE(tree_is_empty(b.get()));
        }
}

TEST(BusObjects, ElementSizes) {
        // 48 is the layout without names; 56 and more carry them, and words beyond the seventh are ignored.
        for (auto [size, result] : {std::pair{48, 0}, {56, 0}, {64, 0}, {0, -EINVAL}, {50, -EINVAL}, {55, -EINVAL}}) {
                SCOPED_TRACE(size);
                Strided v(size ? size : 56, {vx_bus_vtable_start(0),
                                             vx_bus_vtable_method_with_names("Frob", "s", "", "what\0", handler_ok, 0),
                                             vx_bus_vtable_end()});
                v.words[1] = size;
                OwnedBus b = new_bus();
                OwnedBusSlot slot;
                EXPECT_EQ(vx_bus_add_object_vtable(b.get(), slot.put(), "/a", "com.example.I", v.get(), nullptr),
                          result);
                EXPECT_EQ(!!find_member(b.get()->vtable_methods, "/a", "com.example.I", "Frob"), result == 0);
                if (result == 0) {
                        EXPECT_EQ(bus_vtable_has_names(v.get()), size >= 56);
                }
        }

        // Names are read only with the feature bit and the format marker.
        vx_bus_vtable start = vx_bus_vtable_start(0);
        EXPECT_TRUE(bus_vtable_has_names(&start));
        start.x.start.features = 0;
        EXPECT_FALSE(bus_vtable_has_names(&start));
        start = vx_bus_vtable_start(0);
        start.x.start.vtable_format_reference = nullptr;
        EXPECT_FALSE(bus_vtable_has_names(&start));
}

TEST(BusObjects, Preconditions) {
        OwnedBus b = new_bus();
        OneEntry v(vx_bus_vtable_method("Frob", "", "", handler_ok, 0));
        vx_bus_vtable not_start[] = {vx_bus_vtable_method("Frob", "", "", handler_ok, 0), vx_bus_vtable_end()};

        EXPECT_EQ(vx_bus_add_object_vtable(nullptr, nullptr, "/a", "com.example.I", v.v, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_object_vtable(VX_BUS_DEFAULT_SYSTEM, nullptr, "/a", "com.example.I", v.v, nullptr),
                  -ENOPKG);
        EXPECT_EQ(vx_bus_add_object_vtable(b.get(), nullptr, "a", "com.example.I", v.v, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_object_vtable(b.get(), nullptr, "/a", "com", v.v, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_object_vtable(b.get(), nullptr, "/a", "com.example.I", nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_object_vtable(b.get(), nullptr, "/a", "com.example.I", not_start, nullptr), -EINVAL);
        for (const char *standard : {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                                     "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.ObjectManager"}) {
                EXPECT_EQ(vx_bus_add_object_vtable(b.get(), nullptr, "/a", standard, v.v, nullptr), -EINVAL);
                EXPECT_EQ(vx_bus_add_fallback_vtable(b.get(), nullptr, "/a", standard, v.v, nullptr, nullptr), -EINVAL);
        }
        EXPECT_EQ(vx_bus_add_object(b.get(), nullptr, "/a", nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_fallback(b.get(), nullptr, "/a/", handler_ok, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_node_enumerator(b.get(), nullptr, "/a", nullptr, nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_add_object_manager(b.get(), nullptr, "//"), -EINVAL);
        EXPECT_TRUE(tree_is_empty(b.get()));

        // A forked child may not touch its parent's connection.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
                vxtest::exit_child(
                        vx_bus_add_object_vtable(b.get(), nullptr, "/a", "com.example.I", v.v, nullptr) == -ECHILD &&
                                        vx_bus_add_object(b.get(), nullptr, "/a", handler_ok, nullptr) == -ECHILD &&
                                        vx_bus_add_object_manager(b.get(), nullptr, "/a") == -ECHILD
                                ? 0
                                : 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BusObjects, DuplicatesAndRollback) {
        OwnedBus b = new_bus();
        vx_bus *bus = b.get();
        static const vx_bus_vtable first[] = {vx_bus_vtable_start(0),
                                              vx_bus_vtable_method("One", "", "", handler_ok, 0),
                                              vx_bus_vtable_property("Count", "u", nullptr, 0, 0), vx_bus_vtable_end()};
        static const vx_bus_vtable second[] = {vx_bus_vtable_start(0),
                                               vx_bus_vtable_method("Two", "", "", handler_ok, 0),
                                               vx_bus_vtable_property("Size", "t", nullptr, 0, 0), vx_bus_vtable_end()};
        // Its method is new, its property clashes with first's.
        static const vx_bus_vtable clashing[] = {
                vx_bus_vtable_start(0), vx_bus_vtable_method("Three", "", "", handler_ok, 0),
                vx_bus_vtable_property("Count", "u", nullptr, 0, 0), vx_bus_vtable_end()};
        // A clash inside one array.
        static const vx_bus_vtable twice[] = {vx_bus_vtable_start(0),
                                              vx_bus_vtable_method("Four", "", "", handler_ok, 0),
                                              vx_bus_vtable_method("Four", "", "", handler_ok, 0), vx_bus_vtable_end()};

        OwnedBusSlot s1, s2;
        ASSERT_EQ(vx_bus_add_object_vtable(bus, s1.put(), "/a", "com.example.I", first, nullptr), 0);
        EXPECT_EQ(vx_bus_add_object_vtable(bus, nullptr, "/a", "com.example.I", first, nullptr), -EEXIST);
        // The same array under another interface is another registration.
        ASSERT_EQ(vx_bus_add_object_vtable(bus, s2.put(), "/a", "com.example.J", first, nullptr), 0);
        EXPECT_EQ(vx_bus_add_object_vtable(bus, nullptr, "/a", "com.example.I", clashing, nullptr), -EEXIST);
        EXPECT_EQ(vx_bus_add_object_vtable(bus, nullptr, "/a", "com.example.I", twice, nullptr), -EEXIST);
        EXPECT_EQ(find_member(bus->vtable_methods, "/a", "com.example.I", "Three"), nullptr);
        EXPECT_EQ(find_member(bus->vtable_methods, "/a", "com.example.I", "Four"), nullptr);
        // The clash left first's own record in place.
        BusVtableMember *count = find_member(bus->vtable_properties, "/a", "com.example.I", "Count");
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->parent, &s1.get()->node_vtable);

        OwnedBusSlot s3;
        ASSERT_EQ(vx_bus_add_object_vtable(bus, s3.put(), "/a", "com.example.I", second, nullptr), 0);
        EXPECT_EQ(hashmap_size(bus->vtable_methods), 3u);
        EXPECT_EQ(hashmap_size(bus->vtable_properties), 3u);

        // Registrations of one interface stay adjacent, in registration order.
        BusNode *n = static_cast<BusNode *>(hashmap_get(bus->nodes, "/a"));
        ASSERT_NE(n, nullptr);
        std::vector<BusNodeVtable *> order;
        for (BusNodeVtable *c = n->vtables; c; c = c->next)
                order.push_back(c);
        EXPECT_EQ(order, (std::vector<BusNodeVtable *>{&s2.get()->node_vtable, &s1.get()->node_vtable,
                                                       &s3.get()->node_vtable}));

        // Plain and fallback vtables do not mix on one node.
        EXPECT_EQ(vx_bus_add_fallback_vtable(bus, nullptr, "/a", "com.example.K", second, nullptr, nullptr),
                  -EPROTOTYPE);
        ASSERT_EQ(vx_bus_add_fallback_vtable(bus, nullptr, "/f", "com.example.K", second, nullptr, nullptr), 0);
        EXPECT_EQ(vx_bus_add_object_vtable(bus, nullptr, "/f", "com.example.L", first, nullptr), -EPROTOTYPE);

        // Releasing one registration takes exactly its members.
        s3.reset();
        EXPECT_EQ(find_member(bus->vtable_methods, "/a", "com.example.I", "Two"), nullptr);
        EXPECT_NE(find_member(bus->vtable_methods, "/a", "com.example.I", "One"), nullptr);
        EXPECT_NE(find_member(bus->vtable_methods, "/a", "com.example.J", "One"), nullptr);
}

TEST(BusObjects, NodesComeAndGoWithTheirRegistrations) {
        // Before the connection: its floating registrations still point at the table when it goes.
        OneEntry v(vx_bus_vtable_method("Frob", "", "", handler_ok, 0));
        OwnedBus b = new_bus();
        vx_bus *bus = b.get();

        OwnedBusSlot deep, manager;
        ASSERT_EQ(vx_bus_add_object_vtable(bus, deep.put(), "/a/b/c", "com.example.I", v.v, nullptr), 0);
        for (const char *p : {"/", "/a", "/a/b", "/a/b/c"})
                EXPECT_TRUE(hashmap_contains(bus->nodes, p)) << p;
        EXPECT_EQ(hashmap_size(bus->nodes), 4u);
        ASSERT_EQ(vx_bus_add_object_manager(bus, manager.put(), "/a"), 0);

        bool path_has = true;
        BusNode *found;
        EXPECT_EQ(bus_find_parent_object_manager(bus, &found, "/a/b/c/d/e", &path_has), 1);
        EXPECT_STREQ(found->path, "/a");
        EXPECT_TRUE(path_has); // untouched: the path has no node
        EXPECT_EQ(bus_find_parent_object_manager(bus, &found, "/a/b", &path_has), 1);
        EXPECT_FALSE(path_has);
        EXPECT_EQ(bus_find_parent_object_manager(bus, &found, "/a", &path_has), 1);
        EXPECT_TRUE(path_has);
        EXPECT_EQ(bus_find_parent_object_manager(bus, &found, "/x", nullptr), 0);
        EXPECT_EQ(found, nullptr);

        deep.reset();
        EXPECT_EQ(hashmap_size(bus->nodes), 2u); // the manager holds / and /a
        manager.reset();
        EXPECT_TRUE(tree_is_empty(bus));

        // Floating registrations go with the connection.
        ASSERT_EQ(vx_bus_add_object_vtable(bus, nullptr, "/a/b", "com.example.I", v.v, nullptr), 0);
        ASSERT_EQ(vx_bus_add_fallback(bus, nullptr, "/a", handler_ok, nullptr), 0);
        ASSERT_EQ(vx_bus_add_object_manager(bus, nullptr, "/"), 0);
}

namespace {

int enumerate(vx_bus *, const char *, void *userdata, char ***ret, vx_bus_error *) {
        *ret = strv_copy(static_cast<char **>(userdata));
        return 0;
}

} // namespace

TEST(BusObjects, ChildNodes) {
        OwnedBus b = new_bus();
        vx_bus *bus = b.get();
        ASSERT_EQ(vx_bus_add_object(bus, nullptr, "/a/b/c", handler_ok, nullptr), 0);
        ASSERT_EQ(vx_bus_add_object(bus, nullptr, "/a/d", handler_ok, nullptr), 0);
        ASSERT_EQ(vx_bus_add_object_manager(bus, nullptr, "/a/m"), 0);
        ASSERT_EQ(vx_bus_add_object(bus, nullptr, "/a/m/hidden", handler_ok, nullptr), 0);
        // Paths outside the prefix are dropped, duplicates of children merged.
        auto answer = STRV_MAKE("/a/e", "/x", "/a/d", "/a/e/f");
        OwnedBusSlot e;
        ASSERT_EQ(vx_bus_add_node_enumerator(bus, e.put(), "/a", enumerate, static_cast<char **>(answer)), 0);
        BusNode *n = static_cast<BusNode *>(hashmap_get(bus->nodes, "/a"));

        // Walks give up on a changed tree; the registrations above changed it.
        bus->nodes_changed = false;
        auto collect = [&](bool recursive) {
                OrderedSet *s = nullptr;
                EXPECT_EQ(get_child_nodes(bus, "/a", n, recursive, &s, nullptr), 0);
                std::vector<std::string> paths;
                for (const char *p : ordered_set_items<const char *>(s))
                        paths.push_back(p);
                ordered_set_free_free(s);
                std::sort(paths.begin(), paths.end());
                return paths;
        };
        EXPECT_EQ(collect(false), (std::vector<std::string>{"/a/b", "/a/d", "/a/e", "/a/e/f", "/a/m"}));
        // Recursively the subtree, but not below another object manager.
        EXPECT_EQ(collect(true), (std::vector<std::string>{"/a/b", "/a/b/c", "/a/d", "/a/e", "/a/e/f", "/a/m"}));

        // An enumerator that releases itself ends the walk, which gives up on the changed tree.
        auto release_self = [](vx_bus *, const char *, void *userdata, char ***ret, vx_bus_error *) {
                vx_bus_slot_unref(*static_cast<vx_bus_slot **>(userdata));
                *ret = nullptr;
                return 0;
        };
        vx_bus_slot *once = nullptr;
        ASSERT_EQ(vx_bus_add_node_enumerator(bus, &once, "/a", release_self, &once), 0);
        bus->nodes_changed = false;
        OrderedSet *partial = nullptr;
        EXPECT_EQ(get_child_nodes(bus, "/a", n, false, &partial, nullptr), 0);
        EXPECT_TRUE(bus->nodes_changed);
        ordered_set_free_free(partial);

        // One answer that is no object path fails the collection.
        auto bad = STRV_MAKE("/a/ok", "not a path");
        ASSERT_EQ(vx_bus_slot_set_userdata(e.get(), static_cast<char **>(bad)), static_cast<char **>(answer));
        OrderedSet *s = reinterpret_cast<OrderedSet *>(0x1);
        bus->nodes_changed = false;
        EXPECT_EQ(get_child_nodes(bus, "/a", n, false, &s, nullptr), -EINVAL);
        EXPECT_EQ(s, reinterpret_cast<OrderedSet *>(0x1));
}
