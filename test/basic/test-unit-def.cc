// The unit vocabulary: name tables, bus names and the state maps.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "poisoned.h"
#include "unit-def.h"

namespace {

// Every name at its value, NULL on both sides of the table, exact and case-sensitive lookups.
template <class T>
void check_table(const char *(*to_string)(T), T (*from_string)(const char *), int max,
                 const std::vector<const char *> &names) {
        // Stops before the loop, which indexes names[i] up to max. An enum value added without a
        // name in the caller's list therefore fails here rather than reading past the vector.
        ASSERT_EQ(static_cast<size_t>(max), names.size());
        for (int i = 0; i < max; i++) {
                // The same lines check all the tables, so the trace is what tells which name
                // failed.
                SCOPED_TRACE(names[i]);
                // The position in the list is the numeric value: for unit types, "service" must be
                // 0 and "mount" 1. Checking both directions catches a table whose two functions
                // disagree.
                EXPECT_STREQ(to_string(static_cast<T>(i)), names[i]);
                EXPECT_EQ(from_string(names[i]), static_cast<T>(i));

                std::string upper = names[i];
                for (char &c : upper)
                        c = static_cast<char>(toupper(c));
                // A name that upper-casing leaves unchanged would be the valid name itself, and
                // the lookup would rightly succeed; hence the guard.
                if (upper != names[i]) {
                        EXPECT_EQ(from_string(upper.c_str()), -EINVAL);
                }
                // A trailing space must not be trimmed or overlooked, so a lookup that compares
                // only the length of the table's name would fail here.
                EXPECT_EQ(from_string((std::string(names[i]) + " ").c_str()), -EINVAL);
        }
        // One past the last value and one before the first must both give null instead of reading
        // outside the table.
        EXPECT_EQ(to_string(static_cast<T>(max)), nullptr);
        EXPECT_EQ(to_string(static_cast<T>(-1)), nullptr);
        // Null and the empty string are ordinary unknown names, reported with the same error as
        // any other.
        EXPECT_EQ(from_string(nullptr), -EINVAL);
        EXPECT_EQ(from_string(""), -EINVAL);
}

// Each list is written in the order of its enum, and check_table() deduces the enum from the two
// functions, which must agree on it. Reordering an enum, or inserting a value in its middle,
// breaks the matching list even if all the names are still there.
TEST(UnitDef, NameTablesAreTheBindingVocabulary) {
        check_table(unit_type_to_string, unit_type_from_string, _UNIT_TYPE_MAX,
                    {"service", "mount", "swap", "socket", "target", "device", "automount", "timer", "path", "slice",
                     "scope"});
        check_table(unit_load_state_to_string, unit_load_state_from_string, _UNIT_LOAD_STATE_MAX,
                    {"stub", "loaded", "not-found", "bad-setting", "error", "merged", "masked"});
        // This order is also the index of the glyph array in the StateMaps test, so a change here
        // needs the same change there.
        check_table(unit_active_state_to_string, unit_active_state_from_string, _UNIT_ACTIVE_STATE_MAX,
                    {"active", "reloading", "inactive", "failed", "activating", "deactivating", "maintenance",
                     "refreshing"});
        // The array of finished states in the StateMaps test is indexed in this order: "freezing"
        // is 1 and "thawing" is 5.
        check_table(freezer_state_to_string, freezer_state_from_string, _FREEZER_STATE_MAX,
                    {"running", "freezing", "frozen", "freezing-by-parent", "frozen-by-parent", "thawing"});
        check_table(unit_marker_to_string, unit_marker_from_string, _UNIT_MARKER_MAX,
                    {"needs-reload", "needs-restart"});
        check_table(notify_access_to_string, notify_access_from_string, _NOTIFY_ACCESS_MAX,
                    {"none", "all", "main", "exec"});
        // From here on, the state tables of the single unit types all begin with "dead", so a zero
        // state reads as dead. The other values are not shared: "running" is 2 here but 5 for
        // services, so a number must be turned into text by the function of its own type.
        check_table(automount_state_to_string, automount_state_from_string, _AUTOMOUNT_STATE_MAX,
                    {"dead", "waiting", "running", "failed"});
        check_table(device_state_to_string, device_state_from_string, _DEVICE_STATE_MAX,
                    {"dead", "tentative", "plugged"});
        // Some names begin with another whole name, such as "remounting" and "remounting-sigterm",
        // so a lookup has to compare complete strings.
        check_table(mount_state_to_string, mount_state_from_string, _MOUNT_STATE_MAX,
                    {"dead", "mounting", "mounting-done", "mounted", "remounting", "unmounting", "remounting-sigterm",
                     "remounting-sigkill", "unmounting-sigterm", "unmounting-sigkill", "failed", "cleaning"});
        check_table(path_state_to_string, path_state_from_string, _PATH_STATE_MAX,
                    {"dead", "waiting", "running", "failed"});
        check_table(scope_state_to_string, scope_state_from_string, _SCOPE_STATE_MAX,
                    {"dead", "start-chown", "running", "abandoned", "stop-sigterm", "stop-sigkill", "failed"});
        // 26 states, with "mounting" at 10 between the reload and the stop states. A state
        // inserted in the middle shifts the numbers of all that follow it.
        check_table(service_state_to_string, service_state_from_string, _SERVICE_STATE_MAX,
                    {"dead",
                     "condition",
                     "start-pre",
                     "start",
                     "start-post",
                     "running",
                     "exited",
                     "reload",
                     "reload-signal",
                     "reload-notify",
                     "mounting",
                     "stop",
                     "stop-watchdog",
                     "stop-sigterm",
                     "stop-sigkill",
                     "stop-post",
                     "final-watchdog",
                     "final-sigterm",
                     "final-sigkill",
                     "failed",
                     "dead-before-auto-restart",
                     "failed-before-auto-restart",
                     "dead-resources-pinned",
                     "auto-restart",
                     "auto-restart-queued",
                     "cleaning"});
        check_table(slice_state_to_string, slice_state_from_string, _SLICE_STATE_MAX, {"dead", "active"});
        check_table(socket_state_to_string, socket_state_from_string, _SOCKET_STATE_MAX,
                    {"dead", "start-pre", "start-chown", "start-post", "listening", "running", "stop-pre",
                     "stop-pre-sigterm", "stop-pre-sigkill", "stop-post", "final-sigterm", "final-sigkill", "failed",
                     "cleaning"});
        check_table(swap_state_to_string, swap_state_from_string, _SWAP_STATE_MAX,
                    {"dead", "activating", "activating-done", "active", "deactivating", "deactivating-sigterm",
                     "deactivating-sigkill", "failed", "cleaning"});
        check_table(target_state_to_string, target_state_from_string, _TARGET_STATE_MAX, {"dead", "active"});
        check_table(timer_state_to_string, timer_state_from_string, _TIMER_STATE_MAX,
                    {"dead", "waiting", "running", "elapsed", "failed"});
        // These names are in camel case, unlike those of the other tables. The first twelve form
        // two blocks of six in which the inverse stands six places later: "Requires" is 0 and
        // "RequiredBy" is 6. After them the two sides of a relation are neighbours, as in "Before"
        // and "After", except for "JoinsNamespaceOf", which stands alone.
        check_table(unit_dependency_to_string, unit_dependency_from_string, _UNIT_DEPENDENCY_MAX,
                    {"Requires",
                     "Requisite",
                     "Wants",
                     "BindsTo",
                     "PartOf",
                     "Upholds",
                     "RequiredBy",
                     "RequisiteOf",
                     "WantedBy",
                     "BoundBy",
                     "ConsistsOf",
                     "UpheldBy",
                     "Conflicts",
                     "ConflictedBy",
                     "Before",
                     "After",
                     "OnSuccess",
                     "OnSuccessOf",
                     "OnFailure",
                     "OnFailureOf",
                     "Triggers",
                     "TriggeredBy",
                     "PropagatesReloadTo",
                     "ReloadPropagatedFrom",
                     "PropagatesStopTo",
                     "StopPropagatedFrom",
                     "JoinsNamespaceOf",
                     "References",
                     "ReferencedBy",
                     "InSlice",
                     "SliceOf"});
}

TEST(UnitDef, BusInterfacesOfTypesAndNames) {
        const char *capitalized[] = {"Service",   "Mount", "Swap", "Socket", "Target", "Device",
                                     "Automount", "Timer", "Path", "Slice",  "Scope"};
        // A unit type added without a capitalized form stops the build, so the loop below cannot
        // run past the array.
        static_assert(std::size(capitalized) == _UNIT_TYPE_MAX);
        for (int t = 0; t < _UNIT_TYPE_MAX; t++) {
                UnitType type = static_cast<UnitType>(t);
                std::string interface = std::string("org.freedesktop.vexmora1.") + capitalized[t];
                EXPECT_EQ(unit_dbus_interface_from_type(type), interface);
                EXPECT_STREQ(unit_type_to_capitalized_string(type), capitalized[t]);
                std::string name = std::string("foo@bar.") + unit_type_to_string(type);
                EXPECT_EQ(unit_dbus_interface_from_name(name.c_str()), interface);
        }
        // The value just past the table and the invalid marker both give null, not an abort.
        for (UnitType t : {_UNIT_TYPE_MAX, _UNIT_TYPE_INVALID}) {
                EXPECT_EQ(unit_dbus_interface_from_type(t), nullptr);
                EXPECT_EQ(unit_type_to_capitalized_string(t), nullptr);
        }
        // The whole name must be valid, not just its ending: "@foo.service" ends in a known type
        // but has an empty prefix, and still gives null.
        for (const char *n : {"foo", "foo.bar", "@foo.service", "user@example.com", ""})
                EXPECT_EQ(unit_dbus_interface_from_name(n), nullptr) << n;
}

// Bytes that a bus path element cannot hold become '_' and two hex digits: '-' is _2d, '.' is _2e
// and '@' is _40. A digit is escaped only in front, so "1.service" starts with _31 while
// "a1.service" keeps its 1. An element must not be empty, so the empty name becomes a lone '_'.
TEST(UnitDef, BusPathsRoundTrip) {
        struct {
                const char *name;
                const char *path;
        } cases[] = {
                {"foo-bar.service", "/org/freedesktop/vexmora1/unit/foo_2dbar_2eservice"},
                {"1.service", "/org/freedesktop/vexmora1/unit/_31_2eservice"},
                {"a1.service", "/org/freedesktop/vexmora1/unit/a1_2eservice"},
                {"getty@tty1.service", "/org/freedesktop/vexmora1/unit/getty_40tty1_2eservice"},
                {"-.slice", "/org/freedesktop/vexmora1/unit/_2d_2eslice"},
                {"", "/org/freedesktop/vexmora1/unit/_"},
        };
        for (const auto &c : cases) {
                OwnedStr p{unit_dbus_path_from_name(c.name)};
                EXPECT_STREQ(p.get(), c.path) << c.name;

                vxtest::Poisoned<char *, free> n;
                // Decodes the path from the table, not the one just made, so an error in the
                // encoder cannot be cancelled out by a matching one in the decoder.
                ASSERT_EQ(unit_name_from_dbus_path(c.path, n.put()), 0);
                EXPECT_STREQ(n.get(), c.name);
        }

        // Not a unit path; the name is not checked otherwise.
        for (const char *p : {"/org/freedesktop/vexmora1/job/1", "/org/freedesktop/vexmora1/unit", "/", ""}) {
                // "/org/freedesktop/vexmora1/unit" is refused too: the prefix must be followed by
                // a slash and an element.
                vxtest::Poisoned<char *, free> n;
                EXPECT_EQ(unit_name_from_dbus_path(p, n.put()), -EINVAL) << p;
                EXPECT_TRUE(n.untouched());
        }
        vxtest::Poisoned<char *, free> n;
        // "foo" has no type suffix and is still returned, so a caller that needs a valid unit name
        // must check the result itself.
        ASSERT_EQ(unit_name_from_dbus_path("/org/freedesktop/vexmora1/unit/foo", n.put()), 0);
        EXPECT_STREQ(n.get(), "foo");
}

TEST(UnitDef, StateMaps) {
        // Indexed by active state: 0 is active with the black circle, 2 is inactive with the white
        // one and 3 is failed with the multiplication sign. The static_assert below ties the
        // length to the enum, but not the order.
        const SpecialGlyph glyphs[] = {SPECIAL_GLYPH_BLACK_CIRCLE, SPECIAL_GLYPH_CLOCKWISE_ARROW,
                                       SPECIAL_GLYPH_WHITE_CIRCLE, SPECIAL_GLYPH_MULTIPLICATION_SIGN,
                                       SPECIAL_GLYPH_BLACK_CIRCLE, SPECIAL_GLYPH_BLACK_CIRCLE,
                                       SPECIAL_GLYPH_WHITE_CIRCLE, SPECIAL_GLYPH_CLOCKWISE_ARROW};
        static_assert(std::size(glyphs) == _UNIT_ACTIVE_STATE_MAX);
        for (int s = 0; s < _UNIT_ACTIVE_STATE_MAX; s++)
                EXPECT_EQ(unit_active_state_to_glyph(static_cast<UnitActiveState>(s)), glyphs[s]) << s;
        // A negative state is an error value the caller gets back, while _UNIT_ACTIVE_STATE_MAX
        // aborts, as the death test shows.
        EXPECT_EQ(unit_active_state_to_glyph(_UNIT_ACTIVE_STATE_INVALID), -EINVAL);
        EXPECT_EQ(unit_active_state_to_glyph(static_cast<UnitActiveState>(-1)), -EINVAL);

        // Where each state ends up once its transition is over: freezing (1) gives frozen,
        // freezing-by-parent (3) gives frozen-by-parent and thawing (5) gives running. The settled
        // states map to themselves, so finishing a finished state changes nothing.
        const FreezerState finished[] = {FREEZER_RUNNING,          FREEZER_FROZEN,           FREEZER_FROZEN,
                                         FREEZER_FROZEN_BY_PARENT, FREEZER_FROZEN_BY_PARENT, FREEZER_RUNNING};
        static_assert(std::size(finished) == _FREEZER_STATE_MAX);
        for (int s = 0; s < _FREEZER_STATE_MAX; s++)
                EXPECT_EQ(freezer_state_finish(static_cast<FreezerState>(s)), finished[s]) << s;
}

// The expected text quotes the asserted expression, so rewording a condition in the code means
// changing it here as well. The first has only an upper bound, since negative states return an
// error there; the freezer map aborts on both sides. EXPECT_DEATH runs each call in a child
// process, so the abort does not end the test program.
TEST(UnitDefDeathTest, StatesOutsideTheMapsAbort) {
        EXPECT_DEATH(unit_active_state_to_glyph(_UNIT_ACTIVE_STATE_MAX),
                     vxtest::assertion_failed("state < _UNIT_ACTIVE_STATE_MAX"));
        EXPECT_DEATH(freezer_state_finish(_FREEZER_STATE_MAX),
                     vxtest::assertion_failed("state >= 0 && state < _FREEZER_STATE_MAX"));
        EXPECT_DEATH(freezer_state_finish(_FREEZER_STATE_INVALID),
                     vxtest::assertion_failed("state >= 0 && state < _FREEZER_STATE_MAX"));
}

} // namespace
