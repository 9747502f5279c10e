// D-Bus names and object paths, the pattern tests of match rules, address escaping and argument names.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "alloc-util.h"
#include "bus-internal.h"
#include "log-listeners.h"
#include "vexmora/vx-bus.h"

namespace {

// A path of exactly n characters: "/" and elements of 'a' separated by "/".
std::string path_of_length(size_t n) {
        std::string p = "/";
        while (p.size() < n)
                p += (p.size() % 64 == 0) ? '/' : 'a';
        return p;
}

TEST(BusNames, ObjectPaths) {
        struct {
                std::string p;
                bool valid;
        } cases[] = {
                {"/", true},
                {"/0", true},
                {"/a/b_C/9", true},
                {path_of_length(BUS_PATH_LENGTH_MAX), true},
                {path_of_length(BUS_PATH_LENGTH_MAX + 1), false},
                {"//", false},
                {"/a/", false},
                {"/a//b", false},
                {"a", false},
                {"", false},
                {"/a-b", false},
                {"/a.b", false},
                {"/\xc3\xa4", false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.p.substr(0, 40));
                EXPECT_EQ(object_path_is_valid(c.p.c_str()), c.valid);
                EXPECT_EQ(vx_bus_object_path_is_valid(c.p.c_str()), c.valid ? 1 : 0);
        }
        EXPECT_FALSE(object_path_is_valid(nullptr));
        EXPECT_EQ(vx_bus_object_path_is_valid(nullptr), -EINVAL);
}

TEST(BusNames, InterfaceMemberAndBusNames) {
        std::string long_name = "a." + std::string(253, 'b');
        std::string too_long = long_name + "c";
        struct {
                std::string name;
                bool interface, member, service;
        } cases[] = {
                {"a.b", true, false, true},
                {"_a._b", true, false, true},
                {"org.example.Foo1", true, false, true},
                {long_name, true, false, true},
                {too_long, false, false, false},
                {"a", false, true, false},
                {"1Foo", false, true, false},
                {"Foo_1", false, true, false},
                {std::string(255, 'x'), false, true, false},
                {std::string(256, 'x'), false, false, false},
                {".a.b", false, false, false},
                {"a..b", false, false, false},
                {"a.b.", false, false, false},
                {"a.1b", false, false, false},
                {"a.b-c", false, false, true},
                {"a-b.c_d", false, false, true},
                {":1.42", false, false, true},
                {":a.b", false, false, true},
                {":1", false, false, false},
                {":", false, false, false},
                {"org.1example", false, false, false},
                {"Foo.Bar", true, false, true},
                {"", false, false, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name.substr(0, 40));
                EXPECT_EQ(interface_name_is_valid(c.name.c_str()), c.interface);
                EXPECT_EQ(member_name_is_valid(c.name.c_str()), c.member);
                EXPECT_EQ(service_name_is_valid(c.name.c_str()), c.service);
                EXPECT_EQ(vx_bus_interface_name_is_valid(c.name.c_str()), c.interface ? 1 : 0);
                EXPECT_EQ(vx_bus_member_name_is_valid(c.name.c_str()), c.member ? 1 : 0);
                EXPECT_EQ(vx_bus_service_name_is_valid(c.name.c_str()), c.service ? 1 : 0);
        }
        EXPECT_FALSE(interface_name_is_valid(nullptr));
        EXPECT_FALSE(member_name_is_valid(nullptr));
        EXPECT_FALSE(service_name_is_valid(nullptr));
        EXPECT_EQ(vx_bus_interface_name_is_valid(nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_member_name_is_valid(nullptr), -EINVAL);
        EXPECT_EQ(vx_bus_service_name_is_valid(nullptr), -EINVAL);
}

TEST(BusNames, InterfaceNameWithSpecialCharacterIsLogged) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                EXPECT_FALSE(interface_name_is_valid("a.b-c\n"));
                EXPECT_TRUE(logged(journal, "The interface a.b-c\\n is invalid as it contains special character"));
                // Dots, emptiness and length are refused silently.
                EXPECT_FALSE(interface_name_is_valid("a..b"));
                EXPECT_FALSE(interface_name_is_valid("a"));
                EXPECT_TRUE(logged(journal, nullptr));
        });
}

TEST(BusPatterns, SimpleAndComplex) {
        struct {
                const char *pattern, *value;
                bool path_simple, path_complex;
        } paths[] = {
                {"/a", "/a", true, true},        {"/a", "/a/b", true, false},     {"/a/b", "/a", false, false},
                {"/a/b", "/a/bc", false, false}, {"/a/b/", "/a/b/c", true, true}, {"/a/b", "/a/", false, true},
                {"/a/", "/a/b/c", true, true},   {"/a/b/c", "/a/", false, true},  {"/", "/a", true, true},
                {"/a", "/", false, true},        {nullptr, nullptr, true, true},  {nullptr, "/a", false, false},
                {"/a", nullptr, false, false},
        };
        for (const auto &c : paths) {
                SCOPED_TRACE(std::string(c.pattern ?: "NULL") + " ~ " + (c.value ?: "NULL"));
                EXPECT_EQ(path_simple_pattern(c.pattern, c.value), c.path_simple);
                EXPECT_EQ(path_complex_pattern(c.pattern, c.value), c.path_complex);
        }

        struct {
                const char *pattern, *value;
                bool simple, complex;
        } namespaces[] = {
                {"org.a", "org.a", true, true},
                {"org.a", "org.a.b", true, false},
                {"org.a", "org.ab", false, false},
                {"org.a.", "org.a.b", true, true},
                {"org.a.b", "org.a.", false, true},
                {"", "", true, true},
                {"", ".x", true, false},
                {"", "x", false, false},
        };
        for (const auto &c : namespaces) {
                SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.value);
                EXPECT_EQ(namespace_simple_pattern(c.pattern, c.value), c.simple);
                EXPECT_EQ(namespace_complex_pattern(c.pattern, c.value), c.complex);
        }
}

TEST(BusNames, ObjectPathStartswith) {
        struct {
                const char *path, *prefix, *rest;
        } cases[] = {
                {"/a/b", "/a", "b"},     {"/a", "/a", ""},         {"/ab", "/a", nullptr},
                {"/a", "/", "a"},        {"/", "/", ""},           {"/a/b/c", "/a/b", "c"},
                {"/a", "/a/b", nullptr}, {"/a/b", "/a/", nullptr}, {"a/b", "a", nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.path) + " below " + c.prefix);
                const char *r = object_path_startswith(c.path, c.prefix);
                if (!c.rest)
                        EXPECT_EQ(r, nullptr);
                else {
                        ASSERT_NE(r, nullptr);
                        EXPECT_STREQ(r, c.rest);
                        // The rest points into the path.
                        EXPECT_EQ(r, c.path + strlen(c.path) - strlen(c.rest));
                }
        }
}

TEST(BusNames, AddressEscape) {
        struct {
                const char *in, *out;
        } cases[] = {
                {"a b=c", "a%20b%3dc"},
                {"/run/user/1000/bus", "/run/user/1000/bus"},
                {"A_z-9.", "A_z-9."},
                {"\xff\x01%", "%ff%01%25"},
                {"", ""},
        };
        for (const auto &c : cases) {
                OwnedStr e{bus_address_escape(c.in)};
                ASSERT_TRUE(e);
                EXPECT_STREQ(e.get(), c.out);
        }
}

TEST(BusNames, ArgumentNames) {
        // A method with names for both lists: the first call leaves the cursor at the second list.
        {
                const char *names = "a\0b\0out\0";
                ArgNamesFlags flags = ARG_NAMES_FIRST_LIST;
                EXPECT_TRUE(names_are_valid("sa{sv}", &names, &flags));
                EXPECT_EQ(flags, ARG_NAMES_PRESENT);
                EXPECT_STREQ(names, "out");
                EXPECT_TRUE(names_are_valid("u", &names, &flags));
                EXPECT_STREQ(names, "");
        }
        // Without names neither list is looked at.
        {
                const char *names = "";
                ArgNamesFlags flags = ARG_NAMES_FIRST_LIST;
                EXPECT_TRUE(names_are_valid("s", &names, &flags));
                EXPECT_EQ(flags, ArgNamesFlags{});
                EXPECT_TRUE(names_are_valid("u", &names, &flags));
        }
        struct {
                const char *signature;
                const char *names;
                ArgNamesFlags flags;
                bool valid;
        } cases[] = {
                {"ss", "a\0\0", ARG_NAMES_SINGLE_LIST, false},   // too few
                {"s", "a\0b\0\0", ARG_NAMES_SINGLE_LIST, false}, // too many for a signal
                {"s", "a\0b\0\0", ARG_NAMES_FIRST_LIST, true},   // the rest is the output list
                {"s", "1a\0\0", ARG_NAMES_SINGLE_LIST, true},    {"s", "a.b\0\0", ARG_NAMES_SINGLE_LIST, false},
                {"a(", "a\0\0", ARG_NAMES_SINGLE_LIST, false},   {"", "\0", ARG_NAMES_PRESENT, true},
                {"", "x\0\0", ARG_NAMES_PRESENT, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.signature);
                const char *names = c.names;
                ArgNamesFlags flags = c.flags;
                EXPECT_EQ(names_are_valid(c.signature, &names, &flags), c.valid);
        }
}

} // namespace
