// Printing a dbus-python object's properties: golden text for each formatting rule, the filter with
// and without expected values, the hook, the two flags, and the names found after the reply is gone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "bus-client.h"
#include "bus-message.h"
#include "bus-print-properties.h"
#include "dbus-broker.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "properties-peer.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

using vxtest::printed;
using vxtest::properties_peer_name;

// Two rules meet here: a null expected value lets anything through, while any other must equal the
// value. A value that passes is still left out when empty, unless BUS_PRINT_PROPERTY_SHOW_EMPTY is
// given. So an expected "" matches "" but prints nothing without that flag, and an expected "v"
// never matches a null value, flag or not.
TEST(BusPrintPropertyValue, WhenAValueIsPrinted) {
        const struct {
                const char *expected;
                BusPrintPropertyFlags flags;
                const char *value;
                const char *out;
        } cases[] = {
                {nullptr, {}, "v", "N=v\n"},
                {nullptr, {}, "", ""},
                {nullptr, {}, nullptr, ""},
                {nullptr, BUS_PRINT_PROPERTY_SHOW_EMPTY, nullptr, "N=\n"},
                {nullptr, BUS_PRINT_PROPERTY_ONLY_VALUE, "v", "v\n"},
                {"v", {}, "v", "N=v\n"},
                {"v", {}, "w", ""},
                {"v", BUS_PRINT_PROPERTY_SHOW_EMPTY, nullptr, ""},
                {"", {}, "", ""},
                {"", BUS_PRINT_PROPERTY_SHOW_EMPTY, "", "N=\n"},
        };
        for (auto &c : cases) {
                // The fallbacks are needed because building a std::string from a null pointer is
                // undefined.
                SCOPED_TRACE(std::string(c.expected ?: "(none)") + " " + (c.value ?: "(null)"));
                EXPECT_EQ(printed([&] { return bus_print_property_value("N", c.expected, c.flags, c.value); }), c.out);
        }
        // The comparison is made on the formatted text: 7 through %i becomes "7", which equals the
        // expected string.
        EXPECT_EQ(printed([] { return bus_print_property_valuef("N", "7", {}, "%i", 7); }), "N=7\n");
}

TEST(BusPrintPropertyValue, NamesExported) {
        // Looks the names up in the running process as plain C symbols. A function that is
        // renamed, given C++ linkage or hidden from the library's exports gives null here.
        for (const char *name :
             {"bus_map_all_properties", "bus_message_map_all_properties", "bus_map_id128", "bus_map_strv_sort",
              "bus_map_job_id", "bus_print_property_value", "bus_print_property_valuef", "bus_print_property",
              "bus_message_print_all_properties", "bus_print_all_properties"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Each test has a private broker and one connection to it. The peer with the printed objects runs
// just for the length of a with_peer body, so the calls to print belong inside one.
class BusPrintProperties : public ::testing::Test {
      protected:
        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::properties_peer_available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
                // Timestamps print in local time.
                setenv("TZ", "UTC", 1);
                // Makes the C library take up the new zone at once. The golden timestamps depend
                // on it, and it stays in force for the rest of the process.
                tzset();
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                bus_ = vxtest::connect_to(*broker_);
        }

        // Drops the arguments the peer helper passes on, since the tests address the peer by its
        // fixed name and never by its pid.
        void with_peer(const std::function<void()> &body) {
                vxtest::with_properties_peer(bus_.get(), broker_->address(),
                                             [&](const std::string &, pid_t) { body(); });
        }

        // Returns what was printed and, if r is given, stores the result code there. A null filter
        // prints everything. A set handed out through found belongs to the caller, who has to free
        // it.
        std::string print(const char *path, BusPrintPropertyFlags flags, char **filter = nullptr,
                          BusPrintPropertyHook hook = nullptr, int *r = nullptr, Set **found = nullptr) {
                return printed(
                        [&] {
                                return bus_print_all_properties(bus_.get(), properties_peer_name, path, hook, filter,
                                                                flags, found);
                        },
                        r);
        }

        // Destroyed from the bottom up: the connection closes before its broker stops, and the
        // directory goes last.
        vxtest::TempDir dir_{"vx-bus-print-properties"};
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus bus_;
};

TEST_F(BusPrintProperties, EachRuleByTypeAndName) {
        with_peer([&] {
                int r;
                // The lines follow the order of the reply. How a number is shown depends on the
                // property's name as well as its type: UMask holds 18 and prints as octal 0022,
                // while TasksCurrent stays a plain 5. Empty properties such as Description are
                // missing, as is Pair, whose type cannot be printed.
                EXPECT_EQ(print("/print/a", {}, nullptr, nullptr, &r),
                          "InactiveExitTimestamp=Tue 2023-11-14 22:13:20 UTC\n"
                          "TimeoutStartUSec=1min 30s\n"
                          "TimeoutStopUSec=infinity\n"
                          "UID=[not set]\n"
                          "GID=5\n"
                          "UMask=0022\n"
                          "RestrictNamespaces=yes\n"
                          "CPUWeight=idle\n"
                          "MemoryMax=infinity\n"
                          "MemoryCurrent=[not set]\n"
                          "IPIngressBytes=[no data]\n"
                          "TasksCurrent=5\n"
                          "ActiveState=failed\n"
                          "ExecPaths=\"with space\" plain\n"
                          "Blob=01ab\n"
                          "Words=00000001deadbeef\n"
                          "Tabbed=a\tb\n"
                          "Lines=[unprintable]\n"
                          "Escape=[unprintable]\n"
                          "Enabled=yes\n"
                          "Nice=-3\n");
                // Values shown as [unprintable] do not make the listing fail.
                EXPECT_EQ(r, 0);

                // The same properties with other values take other branches: RestrictNamespaces
                // turns from yes to no and MemoryMax from infinity to a number. CoredumpFilter
                // prints in hexadecimal and the capability set as names.
                EXPECT_EQ(print("/print/b", {}), "RestrictNamespaces=no\n"
                                                 "CPUWeight=[not set]\n"
                                                 "MemoryMax=1024\n"
                                                 "ActiveState=active\n"
                                                 "MountFlags=shared\n"
                                                 "CoredumpFilter=0x33\n"
                                                 "CapabilityBoundingSet=cap_chown cap_sys_admin\n");

                // A mount flag without a name ends the listing with what was printed so far.
                EXPECT_EQ(print("/print/c", {}, nullptr, nullptr, &r), "RestrictNamespaces=mnt\n");
                EXPECT_EQ(r, -EINVAL);
        });
}

TEST_F(BusPrintProperties, ShowEmptyAndOnlyValue) {
        with_peer([&] {
                std::string all = print("/print/a", BUS_PRINT_PROPERTY_SHOW_EMPTY);
                // Each pattern includes the line end, so the first three prove the value is really
                // empty. UMask shows that the flag leaves filled values as they were.
                for (const char *line : {"ActiveEnterTimestamp=\n", "Description=\n", "NoPaths=\n",
                                         "Pair=[unprintable]\n", "UMask=0022\n"})
                        EXPECT_NE(all.find(line), std::string::npos) << line << all;
                // An empty property appears at its own place in the reply, here the very first,
                // and is not gathered at the end.
                EXPECT_TRUE(all.starts_with("ActiveEnterTimestamp=\nInactiveExitTimestamp=")) << all;

                // Four names give three lines: ActiveEnterTimestamp is empty and is dropped.
                // Adding the flag in the next call turns each empty value into a blank line, so
                // two names give two newlines.
                EXPECT_EQ(print("/print/a", BUS_PRINT_PROPERTY_ONLY_VALUE,
                                STRV_MAKE("UMask", "ExecPaths", "Blob", "ActiveEnterTimestamp")),
                          "0022\n\"with space\" plain\n01ab\n");
                EXPECT_EQ(print("/print/a", BUS_PRINT_PROPERTY_ONLY_VALUE | BUS_PRINT_PROPERTY_SHOW_EMPTY,
                                STRV_MAKE("NoPaths", "ActiveEnterTimestamp")),
                          "\n\n");
        });
}

TEST_F(BusPrintProperties, FilterWithExpectedValues) {
        with_peer([&] {
                // Expected values are compared by type. For a boolean, on matches a value printed
                // as yes; a umask is matched in its octal form, so UMask=18 fails though the
                // number is right. An expected value that is no boolean, such as maybe, skips that
                // property and lets the listing go on.
                const struct {
                        const char *path;
                        std::vector<const char *> filter;
                        const char *out;
                } cases[] = {
                        {"/print/a", {"ActiveState=failed"}, "ActiveState=failed\n"},
                        {"/print/b", {"ActiveState=failed"}, ""},
                        {"/print/b", {"ActiveState"}, "ActiveState=active\n"},
                        {"/print/a", {"Enabled=on", "Nice=-3"}, "Enabled=yes\nNice=-3\n"},
                        {"/print/a", {"Enabled=no", "Nice=3", "UMask=18"}, ""},
                        {"/print/a", {"Enabled=maybe", "UMask=0022"}, "UMask=0022\n"},
                        // With an expected value an unprintable type is skipped silently.
                        {"/print/a", {"Pair=x"}, ""},
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(std::string(c.path) + " " + c.filter[0]);
                        // The printer takes a null-terminated array of non-const strings, hence
                        // the casts and the null at the end. The array borrows the literals and
                        // does not copy them.
                        std::vector<char *> filter;
                        for (const char *f : c.filter)
                                filter.push_back(const_cast<char *>(f));
                        filter.push_back(nullptr);
                        // Run with the show-empty flag throughout, so a mismatch is seen to print
                        // nothing at all, not even a name with an empty value.
                        EXPECT_EQ(print(c.path, BUS_PRINT_PROPERTY_SHOW_EMPTY, filter.data()), c.out);
                }
        });
}

// Shows the three answers a hook can give: 1 when it has printed the value itself, 0 to leave the
// value to the default printing, and a negative errno to stop the listing.
int hook_umask(const char *name, const char *, vx_bus_message *m, BusPrintPropertyFlags) {
        if (streq(name, "UMask")) {
                uint32_t u;
                // Reading the value moves the message past it. A hook that returns 1 must do this,
                // and one that returns 0 must leave the value unread for the printer.
                EXPECT_EQ(vx_bus_message_read_basic(m, 'u', &u), 1);
                printf("umask is %u\n", u);
                return 1;
        }
        return streq(name, "GID") ? -EBADE : 0;
}

TEST_F(BusPrintProperties, HookAndFoundNames) {
        with_peer([&] {
                int r;
                Set *found = nullptr;
                // GID is not in the filter, so the hook's error for it does not occur here. The
                // number 18 is the same umask that prints as 0022 elsewhere, and Pair is asked for
                // but prints nothing.
                EXPECT_EQ(print("/print/a", {}, STRV_MAKE("UID", "UMask", "Pair"), hook_umask, &r, &found),
                          "UID=[not set]\numask is 18\n");
                EXPECT_EQ(r, 0);
                // Every name of the answer, still there after the reply was released.
                EXPECT_EQ(set_size(found), 25u);
                // Most of these names are outside the filter, so the set is filled whether or not
                // a property is printed. Its 25 entries are the 21 lines of the full listing plus
                // ActiveEnterTimestamp, Description, NoPaths and Pair.
                for (const char *name : {"ActiveEnterTimestamp", "Pair", "Nice", "GID"})
                        EXPECT_TRUE(set_contains(found, name)) << name;
                // The set was handed over to the test, so it is released here.
                set_free(found);

                // The hook's failure ends the listing.
                EXPECT_EQ(print("/print/a", {}, nullptr, hook_umask, &r),
                          "InactiveExitTimestamp=Tue 2023-11-14 22:13:20 UTC\n"
                          "TimeoutStartUSec=1min 30s\n"
                          "TimeoutStopUSec=infinity\n"
                          "UID=[not set]\n");
                // GID follows UID in the reply, so the listing stops there: the lines before it
                // stay printed, and the hook's own error code comes back unchanged.
                EXPECT_EQ(r, -EBADE);
        });
}

} // namespace
