// Unit settings set over the bus: what the checking pass refuses, the lines the applying pass writes
// into a transient unit file or a drop-in, the generic setters, and the settings read back after a reload.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "bitmap.h"
#include "bus-settings.h"
#include "bus-error.h"
#include "bus-message.h"
#include "files.h"
#include "hashmap.h"
#include "manager.h"
#include "cgroup-sandbox.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace {

constexpr char kReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kBadUnitSetting[] = "org.freedesktop.vexmora1.BadUnitSetting";

using vxtest::array_of;
using vxtest::boolean;
using vxtest::i32;
using vxtest::Prop;
using vxtest::str;
using vxtest::strv;
using vxtest::u32;
using vxtest::u64;
using vxtest::unconnected_bus;
using vxtest::value_of;

struct Cond {
        const char *type;
        bool trigger, negate;
        const char *param;
};
Prop conds(const char *name, std::vector<Cond> l) {
        return {name, [=](vx_bus_message *m) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'v', "a(sbbs)"), 0);
                        ASSERT_GE(vx_bus_message_open_container(m, 'a', "(sbbs)"), 0);
                        for (const Cond &c : l)
                                ASSERT_GE(vx_bus_message_append(m, "(sbbs)", c.type, static_cast<int>(c.trigger),
                                                                static_cast<int>(c.negate), c.param),
                                          0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }};
}

std::vector<std::string> conditions_of(const Condition *c) {
        std::vector<std::string> out;
        for (; c; c = c->next)
                out.push_back(std::string(condition_type_to_string(c->type)) + "=" + (c->trigger ? "|" : "") +
                              (c->negate ? "!" : "") + c->parameter);
        return out;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("unit-set-properties") {}

        Unit *loaded(const char *name) {
                Unit *u = nullptr;
                EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                if (u)
                        u->load_state = UNIT_LOADED;
                return u;
        }

        // The whole call, as SetProperties makes it; on failure the error's name and text.
        int set(Unit *u, const std::vector<Prop> &props, UnitWriteFlags flags = UNIT_RUNTIME,
                std::string *err = nullptr, std::string *err_name = nullptr) {
                OwnedBusMessage msg = array_of(props);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = bus_unit_set_properties(u, msg.get(), flags, /* commit= */ true, &e);
                if (r < 0) {
                        EXPECT_TRUE(vx_bus_error_is_set(&e));
                        if (!err)
                                ADD_FAILURE() << "refused: " << (e.name ?: "") << ": " << (e.message ?: "");
                        if (err)
                                *err = e.message ? e.message : "";
                        if (err_name)
                                *err_name = e.name ? e.name : "";
                } else
                        EXPECT_EQ(vx_bus_message_at_end(msg.get(), true), 1) << "the array is left behind";
                return r;
        }

        std::string drop_in(const char *control, const char *unit, const std::string &setting) {
                return vxtest::read_file(dir / control + "/" + unit + ".d/50-" + setting + ".conf");
        }
};

constexpr char kTransientHeader[] =
        "# This is a transient unit file, created programmatically via the vexmora API. Do not edit.\n";

struct Refusal {
        const char *what;
        std::vector<Prop> props;
        const char *name;
        const char *text;
};

// Every refusal comes from the checking pass: the valid Description before it is not applied either.
TEST(SetProperties, CheckingPassRefusesBeforeAnythingChanges) {
        const std::vector<Refusal> rows = {
                {"unknown name",
                 {str("NoSuchSetting", "x")},
                 kReadOnly,
                 "Cannot set property NoSuchSetting, or unknown property."},
                {"line break",
                 {str("Description", "x\n[Service]\nExecStartPre=/bin/evil")},
                 kInvalidArgs,
                 "Invalid Description setting: control character in value"},
                {"tab",
                 {str("Description", "a\tb")},
                 kInvalidArgs,
                 "Invalid Description setting: control character in value"},
                {"mixed markers",
                 {strv("Markers", {"+needs-reload", "needs-restart"})},
                 kBadUnitSetting,
                 "Bad marker syntax."},
                {"unknown marker",
                 {strv("Markers", {"-needs-nothing"})},
                 kBadUnitSetting,
                 "Unknown marker \"needs-nothing\"."},
                {"exit status",
                 {i32("FailureActionExitStatus", 256)},
                 kInvalidArgs,
                 "Exit status must be in range 0…255 or negative."},
                {"condition type",
                 {conds("Conditions", {{"AssertHost", false, false, "x"}})},
                 kInvalidArgs,
                 "Invalid condition type: AssertHost"},
                {"relative path",
                 {conds("Conditions", {{"ConditionPathExists", false, false, "etc/x"}})},
                 kInvalidArgs,
                 "Path in condition ConditionPathExists is not absolute: etc/x"},
                {"empty parameter",
                 {conds("Asserts", {{"AssertHost", false, false, ""}})},
                 kInvalidArgs,
                 "Condition parameter in AssertHost is empty"},
                {"mark in parameter",
                 {conds("Conditions", {{"ConditionHost", false, false, "!box"}})},
                 kInvalidArgs,
                 "Condition parameter in ConditionHost may not start with \"!\": !box"},
                {"condition line break",
                 {conds("Conditions", {{"ConditionHost", false, false, "a\nb"}})},
                 kInvalidArgs,
                 "Invalid ConditionHost setting: control character in value"},
                {"dependency kind",
                 {strv("TriggeredBy", {"a.service"})},
                 kInvalidArgs,
                 "Dependency type TriggeredBy may not be created transiently."},
                {"template", {strv("Wants", {"a@.service"})}, kInvalidArgs, "Invalid unit name a@.service"},
                {"url",
                 {strv("Documentation", {"man:a(1)", "gopher://x"})},
                 kInvalidArgs,
                 "Invalid URL in Documentation: gopher://x"},
                {"mount path",
                 {strv("RequiresMountsFor", {"/srv", "srv/data"})},
                 kInvalidArgs,
                 "Path specified in RequiresMountsFor is not absolute: srv/data"},
                {"job mode",
                 {str("OnFailureJobMode", "sideways")},
                 kInvalidArgs,
                 "Invalid OnFailureJobMode setting: sideways"},
                {"action", {str("FailureAction", "explode")}, kInvalidArgs, "Invalid FailureAction setting: explode"},
                {"collect mode", {str("CollectMode", "never")}, kInvalidArgs, "Invalid CollectMode setting: never"},
                {"source path", {str("SourcePath", "rel")}, kInvalidArgs, "Invalid SourcePath setting: rel"},
                {"reboot argument", {str("RebootArgument", std::string(256, 'a'))}, kInvalidArgs, nullptr},
                {"slice name", {str("Slice", "no such")}, kInvalidArgs, "Invalid unit name 'no such'"},
                {"not a slice",
                 {str("Slice", "other.service")},
                 kInvalidArgs,
                 "Unit name 'other.service' is not a slice"},
                {"wrong variant",
                 {u32("Description", 1)},
                 kInvalidArgs,
                 "Failed to set unit properties: Unexpected message contents"},
        };
        for (const Refusal &row : rows) {
                SCOPED_TRACE(row.what);
                Machine t;
                Unit *u = t.creating("web.service");
                ASSERT_NE(u, nullptr);
                std::vector<Prop> props = {str("Description", "first"), boolean("RefuseManualStart", true)};
                props.insert(props.end(), row.props.begin(), row.props.end());
                std::string err, name;
                EXPECT_LT(t.set(u, props, UNIT_RUNTIME, &err, &name), 0);
                EXPECT_EQ(name, row.name);
                if (row.text) {
                        EXPECT_EQ(err, row.text);
                }
                EXPECT_EQ(u->description, nullptr);
                EXPECT_FALSE(u->refuse_manual_start);
                EXPECT_EQ(Machine::transient_file(u), kTransientHeader);
        }
}

// Many settings in one call apply in linear time and in order, a name set again keeping its place with the
// later value (each used to merge the whole list again: cubic time); one more than the limit is refused
// before anything changes.
TEST(SetProperties, ManySettingsUpToTheLimit) {
        Machine t;
        Unit *u = t.creating("web.service");
        ASSERT_NE(u, nullptr);
        std::vector<Prop> props;
        for (unsigned i = 0; i + 1 < UNIT_PROPERTIES_MAX; i++)
                props.push_back(strv("Environment", {"V" + std::to_string(i % 3000) + "=" + std::to_string(i)}));
        props.push_back(strv("Environment", {"V0=last"}));
        usec_t start = now(CLOCK_MONOTONIC);
        ASSERT_EQ(t.set(u, props), static_cast<int>(UNIT_PROPERTIES_MAX));
        EXPECT_LT(now(CLOCK_MONOTONIC) - start, 10 * USEC_PER_SEC);
        char **env = unit_get_exec_context(u)->environment;
        ASSERT_EQ(strv_length(env), 3000u);
        EXPECT_STREQ(env[0], "V0=last");
        EXPECT_STREQ(env[1], "V1=3001");
        EXPECT_STREQ(env[1095], "V1095=1095");

        Unit *v = t.creating("more.service");
        ASSERT_NE(v, nullptr);
        props.push_back(str("Description", "one too many"));
        std::string err, name;
        EXPECT_LT(t.set(v, props, UNIT_RUNTIME, &err, &name), 0);
        EXPECT_EQ(name, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_EQ(err, "Too many properties (more than 4096), refusing.");
        EXPECT_EQ(unit_get_exec_context(v)->environment, nullptr);
        EXPECT_EQ(v->description, nullptr);
}

TEST(SetProperties, UnitLevelSettingsOnlyWhileCreating) {
        Machine t;
        Unit *u = t.loaded("web.service");
        ASSERT_NE(u, nullptr);
        std::string err, name;
        EXPECT_LT(t.set(u, {boolean("RefuseManualStart", true)}, UNIT_RUNTIME, &err, &name), 0);
        EXPECT_EQ(name, kReadOnly);
        EXPECT_EQ(err, "Cannot set property RefuseManualStart, or unknown property.");
        EXPECT_FALSE(u->refuse_manual_start);

        // A loaded transient unit is no longer being created.
        Unit *v = t.creating("made.service");
        ASSERT_NE(v, nullptr);
        v->load_state = UNIT_LOADED;
        EXPECT_LT(t.set(v, {strv("Wants", {"a.service"})}, UNIT_RUNTIME, &err, &name), 0);
        EXPECT_EQ(name, kReadOnly);
}

// The slice is refused by the unit's type, before its value is even read (a "u" here).
TEST(SetProperties, SliceRefusedByTypeBeforeTheValue) {
        Machine t;
        struct Row {
                const char *unit;
                const char *text;
        };
        for (const Row &row : {Row{"box.target", "The slice property is only available for units with control groups."},
                               Row{"box.slice", "Slice may not be set for slice units."},
                               Row{"init.scope", "Cannot set slice for init.scope"}}) {
                SCOPED_TRACE(row.unit);
                Unit *u = nullptr;
                ASSERT_GE(manager_load_unit_prepare(t.m, row.unit, nullptr, nullptr, &u), 0);
                // Being created, whether or not the type could really be made transient.
                u->transient = true;
                u->load_state = UNIT_STUB;
                std::string err, name;
                EXPECT_LT(t.set(u, {u32("Slice", 7)}, UNIT_RUNTIME, &err, &name), 0);
                EXPECT_EQ(name, kInvalidArgs);
                EXPECT_EQ(err, row.text);
        }
}

TEST(SetProperties, CheckingCallChangesNothing) {
        Machine t;
        Unit *u = t.creating("web.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(t.set(u, {str("Description", "d"), boolean("AllowIsolate", true), strv("Wants", {"a.service"})},
                        UnitWriteFlags(0)),
                  0);
        EXPECT_EQ(u->description, nullptr);
        EXPECT_FALSE(u->allow_isolate);
        EXPECT_EQ(manager_get_unit(t.m, "a.service"), nullptr);
        EXPECT_EQ(Machine::transient_file(u), kTransientHeader);
}

// What the applying pass writes into the transient file, and what it stores.
TEST(SetProperties, LinesOfAUnitBeingCreated) {
        Machine t;
        Unit *u = t.creating("web.service");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(t.set(u,
                        {
                                u64("JobTimeoutUSec", 0),
                                i32("FailureActionExitStatus", -5),
                                i32("SuccessActionExitStatus", 7),
                                conds("Conditions", {{"ConditionHost", true, false, "a%b"},
                                                     {"ConditionPathExists", false, true, "/etc/x"}}),
                                conds("Asserts", {}),
                                strv("Documentation", {"man:a(1)", "https://example.org/%41 b"}),
                                strv("RequiresMountsFor", {"/srv/my data", "//srv//%x/"}),
                                strv("Wants", {"a.service"}),
                                strv("RequiresOverridable", {"b.service"}),
                                str("Slice", "box.slice"),
                                str("Description", "50% \"done\""),
                                str("JobTimeoutRebootArgument", ""),
                        }),
                  12);
        EXPECT_EQ(u->job_timeout, USEC_INFINITY);
        EXPECT_EQ(u->job_running_timeout, USEC_INFINITY);
        EXPECT_FALSE(u->job_running_timeout_set);
        EXPECT_EQ(u->failure_action_exit_status, -1);
        EXPECT_EQ(u->success_action_exit_status, 7);
        // The list has the last entry first; the file keeps the order of the array.
        EXPECT_EQ(conditions_of(u->conditions),
                  (std::vector<std::string>{"ConditionPathExists=!/etc/x", "ConditionHost=|a%b"}));
        EXPECT_STREQ(u->description, "50% \"done\"");
        EXPECT_STREQ(unit_slice_name(u), "box.slice");
        EXPECT_TRUE(hashmap_contains(u->mounts_for[UNIT_MOUNT_REQUIRES], "/srv/my data"));
        EXPECT_TRUE(hashmap_contains(u->mounts_for[UNIT_MOUNT_REQUIRES], "/srv/%x"));
        EXPECT_NE(manager_get_unit(t.m, "b.service"), nullptr);

        EXPECT_EQ(Machine::transient_file(u), std::string(kTransientHeader) +
                                                      "[Unit]\n"
                                                      "JobTimeoutSec=0\n"
                                                      "FailureActionExitStatus=\n"
                                                      "SuccessActionExitStatus=7\n"
                                                      "ConditionHost=|a%%b\n"
                                                      "ConditionPathExists=!/etc/x\n"
                                                      "AssertNull=\n"
                                                      "Documentation=\"man:a(1)\"\n"
                                                      "Documentation=\"https://example.org/%%41 b\"\n"
                                                      "RequiresMountsFor=\"/srv/my data\"\n"
                                                      "RequiresMountsFor=\"/srv/%%x\"\n"
                                                      "Wants=a.service\n"
                                                      "Requires=b.service\n"
                                                      "\n[Service]\n"
                                                      "Slice=box.slice\n"
                                                      "\n[Unit]\n"
                                                      "Description=50%% \"done\"\n"
                                                      "JobTimeoutRebootArgument=\n");
}

TEST(SetProperties, ExplicitRunningTimeoutWins) {
        Machine t;
        Unit *u = t.creating("web.service");
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(t.set(u, {u64("JobTimeoutUSec", 0), u64("JobRunningTimeoutUSec", 5 * USEC_PER_SEC),
                            u64("JobTimeoutUSec", 1500)}),
                  3);
        EXPECT_EQ(u->job_timeout, 1500u);
        EXPECT_EQ(u->job_running_timeout, 5 * USEC_PER_SEC);
        EXPECT_TRUE(u->job_running_timeout_set);
}

// On a loaded unit: a drop-in per setting in the directory the flags choose.
TEST(SetProperties, LiveSettingsOfALoadedUnit) {
        Machine t;
        Unit *u = t.loaded("web.service");
        ASSERT_NE(u, nullptr);
        constexpr char header[] = "# This is a drop-in unit file extension, created via \"vexctl set-property\"\n"
                                  "# or an equivalent operation. Do not edit.\n";

        ASSERT_EQ(t.set(u, {str("Description", "100% sure")}, UNIT_PERSISTENT), 1);
        EXPECT_STREQ(u->description, "100% sure");
        EXPECT_EQ(t.drop_in("control", "web.service", "Description"),
                  std::string(header) + "[Unit]\nDescription=100%% sure\n");
        ASSERT_EQ(t.set(u, {str("Description", "later")}, UNIT_RUNTIME), 1);
        EXPECT_EQ(t.drop_in("run-control", "web.service", "Description"),
                  std::string(header) + "[Unit]\nDescription=later\n");

        const uint32_t reload = 1u << UNIT_MARKER_NEEDS_RELOAD, restart = 1u << UNIT_MARKER_NEEDS_RESTART;
        struct Row {
                std::vector<std::string> markers;
                uint32_t before, after;
        };
        for (const Row &row :
             {Row{{"needs-reload"}, restart, reload}, Row{{"-needs-reload"}, reload | restart, restart},
              Row{{"+needs-restart", "-needs-reload"}, reload, restart}, Row{{}, reload, reload}}) {
                u->markers = row.before;
                ASSERT_EQ(t.set(u, {strv("Markers", row.markers)}), 1);
                EXPECT_EQ(u->markers, row.after);
        }
        EXPECT_EQ(vxtest::entries(t.dir / "run-control/web.service.d"),
                  (std::vector<std::string>{"50-Description.conf"}));
}

// A failed write leaves the change in memory and logs nothing the caller sees.
TEST(SetProperties, FailedWriteKeepsTheChange) {
        Machine t;
        Unit *u = t.loaded("web.service");
        ASSERT_NE(u, nullptr);
        vxtest::write_file(t.dir / "run-control/web.service.d", "not a directory");
        EXPECT_EQ(t.set(u, {str("Description", "kept")}), 1);
        EXPECT_STREQ(u->description, "kept");
}

// The generic setters other types and contexts build on, called as their dispatchers call them.
TEST(GenericSetters, ReadCheckStoreAndWrite) {
        Machine t;
        Unit *u = t.creating("web.service");
        ASSERT_NE(u, nullptr);
        mode_t mode = 0;
        unsigned number = 0;
        char *user = nullptr, *text = nullptr;
        int tristate = -1;
        size_t size = 0;
        ExitStatusSet statuses = {};
        struct Row {
                Prop value;
                std::function<int(vx_bus_message *, UnitWriteFlags, vx_bus_error *)> call;
                const char *error; // or nullptr
        };
        auto call = [&](auto setter, auto *field) {
                return [=](vx_bus_message *m, UnitWriteFlags f, vx_bus_error *e) {
                        return setter(u, "X", field, m, f, e);
                };
        };
        const std::vector<Row> rows = {
                {u32("", 0750), call(bus_set_transient_mode_t, &mode), nullptr},
                {u32("", 42), call(bus_set_transient_unsigned, &number), nullptr},
                {str("", "web-user"), call(bus_set_transient_user_relaxed, &user), nullptr},
                {str("", "a:b"), call(bus_set_transient_user_relaxed, &user), "Invalid X setting: a:b"},
                {str("", "50%"), call(bus_set_transient_string, &text), nullptr},
                {str("", "x\r"), call(bus_set_transient_string, &text),
                 "Invalid X setting: control character in value"},
                {boolean("", true), call(bus_set_transient_tristate, &tristate), nullptr},
                {u64("", 65536), call(bus_set_transient_size_t_check_truncation, &size), nullptr},
        };
        for (const Row &row : rows) {
                for (UnitWriteFlags f : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        OwnedBusMessage m = value_of(row.value);
                        vx_bus_error e = {};
                        BusErrorGuard e_guard{&e};
                        int r = row.call(m.get(), f, &e);
                        if (row.error) {
                                EXPECT_EQ(r, -EINVAL);
                                EXPECT_STREQ(e.message, row.error);
                        } else
                                EXPECT_EQ(r, 1);
                }
        }
        EXPECT_EQ(mode, 0750u);
        EXPECT_EQ(number, 42u);
        EXPECT_STREQ(user, "web-user");
        EXPECT_STREQ(text, "50%");
        EXPECT_EQ(tristate, 1);
        EXPECT_EQ(size, 65536u);
        free(user);
        free(text);

        auto exit_statuses = [&](std::vector<int32_t> codes, std::vector<int32_t> signals, std::string *err) {
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(unconnected_bus(), m.put(), nullptr, "/", "io.vexmora.Test",
                                                         "Set"),
                          0);
                EXPECT_GE(vx_bus_message_open_container(m.get(), 'r', "aiai"), 0);
                EXPECT_GE(vx_bus_message_append_array(m.get(), 'i', codes.data(), codes.size() * sizeof(int32_t)), 0);
                EXPECT_GE(vx_bus_message_append_array(m.get(), 'i', signals.data(), signals.size() * sizeof(int32_t)),
                          0);
                EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
                EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = bus_set_transient_exit_status(u, "SuccessExitStatus", &statuses, m.get(), UNIT_RUNTIME, &e);
                if (r < 0 && err)
                        *err = e.message;
                return r;
        };
        std::string err;
        EXPECT_EQ(exit_statuses({256}, {}, &err), -EINVAL);
        EXPECT_EQ(err, "Invalid status code in SuccessExitStatus: 256");
        for (int32_t sig : {0, 65, -1}) {
                EXPECT_EQ(exit_statuses({1}, {sig}, &err), -EINVAL);
                EXPECT_EQ(err, "Invalid signal in SuccessExitStatus: " + std::to_string(sig));
        }
        EXPECT_TRUE(bitmap_isclear(&statuses.status));
        EXPECT_EQ(exit_statuses({3}, {SIGTERM, 64}, nullptr), 1);
        EXPECT_TRUE(bitmap_isset(&statuses.status, 3));
        EXPECT_TRUE(bitmap_isset(&statuses.signal, SIGTERM));
        EXPECT_TRUE(bitmap_isset(&statuses.signal, 64));
        EXPECT_EQ(exit_statuses({}, {}, nullptr), 1);
        EXPECT_TRUE(bitmap_isclear(&statuses.signal));
        exit_status_set_free(&statuses);

        std::string file = Machine::transient_file(u);
        for (const char *line : {"X=0750\n", "X=42\n", "X=web-user\n", "X=50%%\n", "X=yes\n", "X=65536\n",
                                 "SuccessExitStatus=3\nSuccessExitStatus=TERM\nSuccessExitStatus=RTMIN+30\n"
                                 "SuccessExitStatus=\n"})
                EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
}

// Every unit-level setting set on a new unit reads back equal from its file after a reload.
TEST(SetProperties, RoundTripThroughAReload) {
        // The slice's cgroup is made when it loads: in a scratch cgroup tree of the test's own.
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.slice");
                ASSERT_NE(u, nullptr);
                const std::vector<Prop> props = {
                        str("SourcePath", "/etc/box%.conf"),
                        boolean("StopWhenUnneeded", true),
                        boolean("RefuseManualStart", true),
                        boolean("RefuseManualStop", true),
                        boolean("AllowIsolate", true),
                        boolean("DefaultDependencies", false),
                        boolean("SurviveFinalKillSignal", true),
                        str("OnSuccessJobMode", "fail"),
                        str("OnFailureJobMode", "isolate"),
                        boolean("IgnoreOnIsolate", true),
                        u64("JobTimeoutUSec", 1500),
                        u64("JobRunningTimeoutUSec", 90 * USEC_PER_MINUTE + 7),
                        str("JobTimeoutAction", "reboot"),
                        str("JobTimeoutRebootArgument", "rescue 50%"),
                        u64("StartLimitIntervalUSec", 2 * USEC_PER_SEC + 1),
                        u32("StartLimitBurst", 9),
                        str("StartLimitAction", "poweroff"),
                        str("FailureAction", "exit"),
                        str("SuccessAction", "halt-force"),
                        i32("FailureActionExitStatus", 3),
                        i32("SuccessActionExitStatus", 0),
                        str("RebootArgument", "again"),
                        str("CollectMode", "inactive-or-failed"),
                        conds("Conditions", {{"ConditionHost", true, false, "box%1"},
                                             {"ConditionPathExists", false, true, "/srv/a b"}}),
                        conds("Asserts", {{"AssertKernelCommandLine", false, false, "x=\"1 2\""}}),
                        strv("Documentation", {"man:box(8)", "https://example.org/%20x"}),
                        strv("RequiresMountsFor", {"/srv/my data", "/srv/50%"}),
                        strv("WantsMountsFor", {"/var/a\\b"}),
                        strv("Wants", {"a.service"}),
                        strv("After", {"a.service", "b.service"}),
                        str("Description", "box at 100%"),
                };
                ASSERT_EQ(t.set(u, props), static_cast<int>(props.size()));
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);

                // What the unit holds, written down so that the two instances compare.
                auto settings = [](Unit *x) {
                        std::vector<std::string> s = {
                                strempty(x->source_path),
                                std::to_string(x->stop_when_unneeded) + std::to_string(x->refuse_manual_start) +
                                        std::to_string(x->refuse_manual_stop) + std::to_string(x->allow_isolate) +
                                        std::to_string(x->default_dependencies) +
                                        std::to_string(x->survive_final_kill_signal) +
                                        std::to_string(x->ignore_on_isolate),
                                std::to_string(x->on_success_job_mode) + "/" + std::to_string(x->on_failure_job_mode),
                                std::to_string(x->job_timeout) + "/" + std::to_string(x->job_running_timeout),
                                std::to_string(x->job_timeout_action) + "/" + strempty(x->job_timeout_reboot_arg),
                                std::to_string(x->start_ratelimit.interval) + "/" +
                                        std::to_string(x->start_ratelimit.burst),
                                std::to_string(x->start_limit_action) + "/" + std::to_string(x->failure_action) + "/" +
                                        std::to_string(x->success_action),
                                std::to_string(x->failure_action_exit_status) + "/" +
                                        std::to_string(x->success_action_exit_status) + "/" + strempty(x->reboot_arg),
                                std::to_string(x->collect_mode),
                                strempty(x->description),
                        };
                        for (const std::string &c : conditions_of(x->conditions))
                                s.push_back(c);
                        for (const std::string &c : conditions_of(x->asserts))
                                s.push_back(c);
                        for (char *d : strv_range(x->documentation))
                                s.push_back(d);
                        for (auto type : {UNIT_MOUNT_REQUIRES, UNIT_MOUNT_WANTS})
                                for (const char *p : {"/srv/my data", "/srv/50%", "/var/a\\b"})
                                        if (hashmap_contains(x->mounts_for[type], p))
                                                s.push_back(std::to_string(type) + p);
                        for (const char *other : {"a.service", "b.service"}) {
                                Unit *dep = manager_get_unit(x->manager, other);
                                s.push_back(std::string(other) +
                                            (dep && unit_has_dependency(x, UNIT_ATOM_AFTER, dep) ? " after" : "") +
                                            (dep && unit_has_dependency(x, UNIT_ATOM_START_OPTIONAL, dep) ? " wanted"
                                                                                                          : ""));
                        }
                        return s;
                };
                std::vector<std::string> before = settings(u);
                EXPECT_EQ(before[3], "1500/5400000007");
                EXPECT_EQ(before.back(), "b.service after");

                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.slice");
                ASSERT_NE(v, nullptr);
                EXPECT_TRUE(v->transient);
                EXPECT_EQ(settings(v), before) << Machine::transient_file(v);
        });
}

} // namespace
