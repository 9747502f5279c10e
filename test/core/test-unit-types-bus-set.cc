// The settings that scope, slice, mount, swap and automount units take over the bus: the lines a unit
// being created gets and the values it stores, the refusals with their texts, what a loaded unit still
// takes, and the values the loader reads back; then the type interfaces as a client reads them.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "automount.h"
#include "bus-settings.h"
#include "dbus-broker.h"
#include "device.h"
#include "bus-error.h"
#include "bus-message.h"
#include "cgroup-sandbox.h"
#include "files.h"
#include "hashmap.h"
#include "live-child.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "missing-peer.h"
#include "manager.h"
#include "mount.h"
#include "pidref.h"
#include "scope.h"
#include "set.h"
#include "swap.h"
#include "unit-set-properties.h"
#include "unit.h"

namespace {

using vxtest::Prop;

// Supplies two kinds of unit to the tests: creating() from the base gives one that is still being
// made, and loaded() below gives one read from disk. The setters answer differently to the two, so
// most tests here depend on which one they ask for.
struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("type-bus-set") {}

        // A unit loaded from a file of the search path, so neither transient nor being created. Before any
        // other unit is loaded: the loader lists the directory once.
        Unit *loaded(const char *name, const std::string &text) {
                // The file has to be in place before manager_load_unit runs, because the loader
                // finds the unit by name in that directory.
                vxtest::write_file(dir / (std::string("transient/") + name), text);
                Unit *u = nullptr;
                // These are EXPECT and not ASSERT because gtest's ASSERT macros return without a
                // value and cannot be used in a function that returns one. After a failure the
                // function still returns, possibly with null, so callers check the pointer before
                // using it.
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                EXPECT_TRUE(u && u->load_state == UNIT_LOADED);
                return u;
        }
};

// What a setter answered. In r, 1 means the property was taken, 0 means this type does not take it
// in the unit's present state, and a negative errno is a refusal. Both strings are empty when no
// bus error was filled in, which is how a bare errno is told from a refusal with a text.
struct Outcome {
        int r;
        std::string error_name, error_text;
};

// One property through the type's own setter, as the framework offers it.
Outcome set(Unit *u, const Prop &p, UnitWriteFlags flags = UNIT_RUNTIME) {
        // The call goes straight to the type's entry in the vtable and not through
        // bus_unit_set_properties, so a test sees the raw 0 for a property that is not taken. The
        // message holds only the value; the name travels as a separate argument.
        OwnedBusMessage msg = vxtest::value_of(p);
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        int r = UNIT_VTABLE(u)->bus_set_property(u, p.name.c_str(), msg.get(), flags, &e);
        // The strings are copied into the result before the guard's destructor runs, so the
        // Outcome does not depend on the bus error that ends with this function.
        return {r, e.name ? e.name : "", e.message ? e.message : ""};
}

// An array of unsigned 32-bit numbers. The lambda captures the vector by value because it runs
// only when set() builds the message, long after this function has returned. The length handed
// over is in bytes: two PIDs make 8, and an empty vector makes a valid array with no elements.
Prop au(const char *name, std::vector<uint32_t> pids) {
        return vxtest::custom(name, "au", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_append_array(m, 'u', pids.data(), pids.size() * sizeof(uint32_t)), 0);
        });
}

// An array of file descriptors without elements, made by opening the container and closing it at
// once.
Prop ah_empty(const char *name) {
        return vxtest::custom(name, "ah", [](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "h"), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// Each row appends exactly its line to the file of a unit being created.
struct Row {
        Prop prop;
        std::string line;
};

// The file is read anew before each row and compared as a whole afterwards, so a row fails if it
// changes earlier text as well as if its own line is wrong. Rows are therefore order dependent:
// the first setting written to a fresh file also brings the section header, and later rows, even
// in a second call on the same unit, must not expect it again.
void expect_lines(Unit *u, const std::vector<Row> &rows) {
        for (const Row &row : rows) {
                std::string before = Machine::transient_file(u);
                Outcome o = set(u, row.prop);
                ASSERT_EQ(o.r, 1) << row.prop.name << ": " << o.error_text;
                EXPECT_EQ(Machine::transient_file(u), before + row.line) << row.prop.name;
        }
}

TEST(MountSetProperties, LinesAndStoredValuesOfAMountBeingCreated) {
        Machine t;
        Unit *u = t.creating("run-x.mount");
        ASSERT_NE(u, nullptr);
        // The cast holds only while the Unit is the first member of Mount, so that both have the
        // same address. The other reinterpret_casts between units and their types rest on the same
        // layout.
        Mount *m = reinterpret_cast<Mount *>(u);
        expect_lines(u, {
                                {vxtest::str("Where", "/run/x"), "[Mount]\nWhere=/run/x\n"},
                                {vxtest::str("What", "LABEL=data"), "What=/dev/disk/by-label/data\n"},
                                {vxtest::str("Options", "size=1M,mode=0700"), "Options=size=1M,mode=0700\n"},
                                {vxtest::str("Type", "tmpfs"), "Type=tmpfs\n"},
                                {vxtest::u64("TimeoutUSec", 0), "TimeoutSec=0\n"},
                                {vxtest::u32("DirectoryMode", 0711), "DirectoryMode=0711\n"},
                                {vxtest::boolean("SloppyOptions", true), "SloppyOptions=yes\n"},
                                {vxtest::boolean("LazyUnmount", true), "LazyUnmount=yes\n"},
                                {vxtest::boolean("ForceUnmount", true), "ForceUnmount=yes\n"},
                                {vxtest::boolean("ReadWriteOnly", true), "ReadWriteOnly=yes\n"},
                        });
        // The translated node is what the unit holds, not the label.
        EXPECT_STREQ(m->file_spec.what, "/dev/disk/by-label/data");
        EXPECT_STREQ(m->where, "/run/x");
        EXPECT_STREQ(m->file_spec.fstype, "tmpfs");
        // The line written above says TimeoutSec=0, but the unit stores USEC_INFINITY: for a
        // mount, zero means no timeout. File text and stored value have to be checked separately
        // for this reason.
        EXPECT_EQ(m->timeout_usec, USEC_INFINITY);
        EXPECT_EQ(m->directory_mode, 0711u);
        EXPECT_TRUE(m->sloppy_options && m->lazy_unmount && m->force_unmount && m->read_write_only);

        // "%" is doubled for the reader; an empty What clears the source.
        expect_lines(u, {{vxtest::str("What", "/dev/a%b"), "What=/dev/a%%b\n"}, {vxtest::str("What", ""), "What=\n"}});
        // The row with /dev/a%b comes first so that there is a source to clear. The empty string
        // ends as a null pointer, not as an empty string.
        EXPECT_EQ(m->file_spec.what, nullptr);

        // What the mount does not take goes on to the execution and kill settings, and then nowhere.
        expect_lines(u, {{vxtest::i32("Nice", 5), "Nice=5\n"}, {vxtest::str("KillMode", "mixed"), "KillMode=mixed\n"}});
        // The line in the file alone would not show that the value reached the mount's own
        // execution and kill contexts, so both are read here.
        EXPECT_EQ(m->exec_context.nice, 5);
        EXPECT_EQ(m->kill_context.kill_mode, KILL_MIXED);
        EXPECT_EQ(set(u, vxtest::str("Frob", "x")).r, 0);
}

// The limit is on the translated path, in checking calls as well; a refusal changes nothing.
TEST(MountSetProperties, WhatTooLongOnceTranslated) {
        Machine t;
        Unit *u = t.creating("run-x.mount");
        ASSERT_NE(u, nullptr);
        const std::string prefix = "/dev/disk/by-label/";
        // The prefix is 19 characters long, so 4076 letters give a path of exactly 4095, the
        // longest accepted, and 4077 give 4096, the shortest refused. The LABEL= tag does not
        // count, since it is gone once the value is translated.
        const std::string fits(4095 - prefix.size(), 'a'), over(4096 - prefix.size(), 'a');
        std::string before = Machine::transient_file(u);
        // Flags of 0 ask for a check only, and UNIT_RUNTIME asks for the value to be applied. Both
        // must refuse alike; otherwise a value could pass the check and then fail halfway through
        // a list of properties.
        for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                Outcome o = set(u, vxtest::str("What", "LABEL=" + over), flags);
                EXPECT_EQ(o.r, -EINVAL);
                EXPECT_EQ(o.error_name, BUS_ERROR_INVALID_ARGS);
                EXPECT_EQ(o.error_text, "Resolved What=" + prefix + over + " too long");
        }
        EXPECT_EQ(Machine::transient_file(u), before);
        EXPECT_EQ(reinterpret_cast<Mount *>(u)->file_spec.what, nullptr);

        ASSERT_EQ(set(u, vxtest::str("What", "LABEL=" + fits)).r, 1);
        EXPECT_EQ(strlen(reinterpret_cast<Mount *>(u)->file_spec.what), 4095u);
        // A newline would end the line and start another directive.
        Outcome o = set(u, vxtest::str("What", "/dev/x\nType=ext4"), UnitWriteFlags(0));
        // The flags were 0 in this call, so the newline is caught while checking, before any value
        // is stored or line written.
        EXPECT_EQ(o.r, -EINVAL);
        EXPECT_EQ(o.error_text, "Invalid What setting: control character in value");
}

// Only resource control is open on a loaded mount; the framework turns the 0 into PropertyReadOnly.
TEST(MountSetProperties, ALoadedMountTakesOnlyResourceControl) {
        Machine t;
        Unit *u = t.loaded("run-y.mount", "[Mount]\nWhat=tmpfs\nWhere=/run/y\nType=tmpfs\n");
        ASSERT_NE(u, nullptr);
        for (const Prop &p : {vxtest::str("What", "/dev/sda1"), vxtest::str("Options", "ro"),
                              vxtest::u64("TimeoutUSec", 5), vxtest::str("KillMode", "mixed")})
                EXPECT_EQ(set(u, p).r, 0) << p.name;
        // The calls above used the default UNIT_RUNTIME, so they were real attempts to write. The
        // source from the file must still be there after them.
        EXPECT_STREQ(reinterpret_cast<Mount *>(u)->file_spec.what, "tmpfs");
        EXPECT_EQ(set(u, vxtest::u64("CPUWeight", 300)).r, 1);
        EXPECT_EQ(unit_get_cgroup_context(u)->cpu_weight, 300u);

        // The same property now goes in as a list through bus_unit_set_properties, the way a
        // client's request would, so the 0 seen above comes back as a negative result with an
        // error name.
        OwnedBusMessage msg = vxtest::array_of({vxtest::str("What", "/dev/sda1")});
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        EXPECT_LT(bus_unit_set_properties(u, msg.get(), UNIT_RUNTIME, true, &e), 0);
        EXPECT_STREQ(e.name, BUS_ERROR_PROPERTY_READ_ONLY);
}

// A swap is never transient: it takes resource control and none of its own settings.
TEST(SwapSetProperties, OnlyResourceControl) {
        Machine t;
        Unit *u = t.loaded("dev-vdz.swap", "[Swap]\nWhat=/dev/vdz\n");
        ASSERT_NE(u, nullptr);
        for (const Prop &p : {vxtest::str("What", "/dev/vdy"), vxtest::i32("Priority", 5), vxtest::str("Options", "x"),
                              vxtest::u64("TimeoutUSec", 5), vxtest::str("KillMode", "mixed")})
                EXPECT_EQ(set(u, p).r, 0) << p.name;
        // 1 << 20 is 1048576 bytes. This row shows that the zeros above come from the properties
        // themselves and not from a setter that takes nothing.
        EXPECT_EQ(set(u, vxtest::u64("MemoryMax", 1 << 20)).r, 1);
        EXPECT_EQ(unit_get_cgroup_context(u)->memory_max, uint64_t{1} << 20);
        // Unlike a mount, not even a swap being made takes them.
        u->load_state = UNIT_STUB;
        // The two fields are set by hand to give the loaded swap the look of a unit being created,
        // the state in which a mount does take What. Both are put back below so that teardown
        // meets the unit as it was loaded.
        u->transient = true;
        EXPECT_EQ(set(u, vxtest::str("What", "/dev/vdy"), UnitWriteFlags(0)).r, 0);
        u->transient = false;
        u->load_state = UNIT_LOADED;
}

TEST(AutomountSetProperties, SettingsOnlyWhileCreating) {
        Machine t;
        // The loaded unit is made before creating() is called for the other one, in keeping with
        // the order that loaded() asks for.
        Unit *v = t.loaded("run-w.automount", "[Automount]\nWhere=/run/w\n");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(set(v, vxtest::str("Where", "/run/v")).r, 0);
        EXPECT_STREQ(AUTOMOUNT(v)->where, "/run/w");

        Unit *u = t.creating("run-z.automount");
        ASSERT_NE(u, nullptr);
        Automount *a = AUTOMOUNT(u);
        expect_lines(u, {
                                {vxtest::str("Where", "/run/z"), "[Automount]\nWhere=/run/z\n"},
                                {vxtest::str("ExtraOptions", "nosuid"), "ExtraOptions=nosuid\n"},
                                {vxtest::u64("TimeoutIdleUSec", 0), "TimeoutIdleSec=0\n"},
                                {vxtest::u32("DirectoryMode", 0700), "DirectoryMode=0700\n"},
                        });
        EXPECT_STREQ(a->where, "/run/z");
        EXPECT_STREQ(a->extra_options, "nosuid");
        // As with a mount's timeout, the zero is written as given but stored as USEC_INFINITY,
        // meaning that the automount does not expire when idle.
        EXPECT_EQ(a->timeout_idle_usec, USEC_INFINITY);
        EXPECT_EQ(a->directory_mode, 0700u);
        // An automount takes no resource control, even while it is being created, whereas mounts,
        // swaps, slices and scopes do.
        EXPECT_EQ(set(u, vxtest::u64("CPUWeight", 100)).r, 0);
}

// A slice's own setter knows resource control only, whether the slice is being made or not.
TEST(SliceSetProperties, OnlyResourceControl) {
        Machine t;
        Unit *u = t.creating("box.slice");
        ASSERT_NE(u, nullptr);
        // Description belongs to the [Unit] section and not to the slice type, so the slice's own
        // setter passes it by with 0 just like the settings of other types.
        for (const Prop &p : {vxtest::u64("TimeoutStopUSec", 5), vxtest::str("What", "x"), au("PIDs", {1}),
                              vxtest::str("Description", "x")})
                EXPECT_EQ(set(u, p).r, 0) << p.name;
        // The [Slice] header arrives with this row, so the declined properties before it had not
        // opened the section.
        expect_lines(u, {{vxtest::u64("CPUWeight", 50), "[Slice]\nCPUWeight=50\n"}});
        EXPECT_EQ(unit_get_cgroup_context(u)->cpu_weight, 50u);
}

// The members are initialised after the Machine base and in the order written, so u exists before
// s is cast from it. creating() may give null, which each test checks before it uses either
// pointer.
struct ScopeMachine : Machine {
        Unit *u = creating("x.scope");
        Scope *s = reinterpret_cast<Scope *>(u);
        // A derived destructor runs before that of its base, so the borrowed bus is detached
        // before the base class tears anything down.
        ~ScopeMachine() {
                m->api_bus = nullptr; // never the manager's: it is not to release it
        }
};

TEST(ScopeSetProperties, LinesAndStoredValuesOfAScopeBeingCreated) {
        ScopeMachine t;
        ASSERT_NE(t.u, nullptr);
        // Times are given in microseconds and written in the largest fitting unit without loss:
        // 1500 becomes 1.500ms and 7 * USEC_PER_SEC becomes 7s. Signal 2 is written by name, as
        // INT without its SIG prefix.
        expect_lines(t.u, {
                                  {vxtest::u64("TimeoutStopUSec", 1500), "[Scope]\nTimeoutStopSec=1.500ms\n"},
                                  // Zero stays zero here.
                                  {vxtest::u64("RuntimeMaxUSec", 0), "RuntimeMaxSec=0\n"},
                                  {vxtest::u64("RuntimeRandomizedExtraUSec", 7 * USEC_PER_SEC),
                                   "RuntimeRandomizedExtraSec=7s\n"},
                                  {vxtest::str("OOMPolicy", "kill"), "OOMPolicy=kill\n"},
                                  {vxtest::i32("KillSignal", 2), "KillSignal=INT\n"},
                                  {vxtest::str("User", "nobody"), "User=nobody\n"},
                                  {vxtest::str("Group", "nogroup"), "Group=nogroup\n"},
                          });
        EXPECT_EQ(t.s->timeout_stop_usec, 1500u);
        EXPECT_EQ(t.s->runtime_max_usec, 0u);
        EXPECT_EQ(t.s->runtime_rand_extra_usec, 7 * USEC_PER_SEC);
        EXPECT_EQ(t.s->oom_policy, OOM_KILL);
        EXPECT_STREQ(t.s->user, "nobody");
        EXPECT_STREQ(t.s->group, "nogroup");
        EXPECT_EQ(set(t.u, vxtest::str("Frob", "x")).r, 0);

        // Resource control is taken on a scope in any state, the rest only while it is a stub.
        t.u->load_state = UNIT_LOADED;
        EXPECT_EQ(set(t.u, vxtest::u64("TimeoutStopUSec", 5)).r, 0);
        EXPECT_EQ(set(t.u, vxtest::str("KillMode", "mixed")).r, 0);
        EXPECT_EQ(set(t.u, vxtest::u64("CPUWeight", 200)).r, 1);
        // The declined value of 5 must not have replaced the 1500 stored while the scope was a
        // stub.
        EXPECT_EQ(t.s->timeout_stop_usec, 1500u);
        t.u->load_state = UNIT_STUB;
}

// Refusals come with their texts and change nothing; a process given twice is accepted.
TEST(ScopeSetProperties, ProcessesAndController) {
        ScopeMachine t;
        ASSERT_NE(t.u, nullptr);
        std::string before = Machine::transient_file(t.u);
        // An empty error_name means that the setter returns only an errno and fills in no bus
        // error. A null error_text skips the comparison of the text, which is needed for the row
        // whose message contains the PID of this run; that text is checked after the loop.
        struct {
                Prop prop;
                int r;
                const char *error_name, *error_text;
        } refusals[] = {
                {au("PIDs", {}), -EINVAL, "", ""},
                {ah_empty("PIDFDs"), -EINVAL, "", ""},
                {vxtest::str("OOMPolicy", "bogus"), -EINVAL, BUS_ERROR_INVALID_ARGS,
                 "Invalid OOMPolicy setting: bogus"},
                // The test's own process runs this manager.
                {au("PIDs", {static_cast<uint32_t>(getpid())}), -EINVAL, BUS_ERROR_INVALID_ARGS, nullptr},
                // Not on the manager's API bus: no name could be watched.
                {vxtest::str("Controller", ":1.5"), -EOPNOTSUPP, "org.freedesktop.DBus.Error.NotSupported",
                 "Sorry, Controller= logic only supported via the bus."},
        };
        for (const auto &row : refusals)
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        Outcome o = set(t.u, row.prop, flags);
                        EXPECT_EQ(o.r, row.r) << row.prop.name;
                        EXPECT_EQ(o.error_name, row.error_name) << row.prop.name;
                        if (row.error_text) {
                                EXPECT_EQ(o.error_text, row.error_text) << row.prop.name;
                        }
                }
        EXPECT_EQ(t.s->controller, nullptr);
        EXPECT_EQ(set(t.u, au("PIDs", {static_cast<uint32_t>(getpid())})).error_text,
                  "Process " + std::to_string(getpid()) + " is a manager process, refusing.");

        // The scope needs a live process other than the test itself, which is refused as the
        // manager's own. The child is declared before its PID is used and lives until the end of
        // the test.
        vxtest::LiveChild child;
        const uint32_t pid = static_cast<uint32_t>(child.pid());
        // The first call repeats a PID within one array and the second repeats it across calls.
        // Both must answer 1, since a duplicate is not an error.
        ASSERT_EQ(set(t.u, au("PIDs", {pid, pid})).r, 1);
        EXPECT_EQ(set(t.u, au("PIDs", {pid})).r, 1);
        // Watched once, as the one process it is.
        EXPECT_EQ(set_size(t.u->pids), 1u);
        // watch_pids is keyed by PidRef and not by a bare number, so the lookup needs a reference
        // of its own to the child; the guard lets go of it at the end of the test.
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
        PidRefGuard guard{&ref};
        // The entry must lead back to this very scope, which is how news about the process finds
        // its unit.
        EXPECT_EQ(hashmap_get(t.m->watch_pids, &ref), t.u);

        // On the API bus the name is checked, stored and cleared; none of it is written.
        t.m->api_bus = vxtest::unconnected_bus();
        Outcome o = set(t.u, vxtest::str("Controller", "a..b"));
        EXPECT_EQ(o.error_name, BUS_ERROR_INVALID_ARGS);
        EXPECT_EQ(o.error_text, "Controller 'a..b' is not a valid bus name.");
        // This is a check only: a valid name is answered with 1, yet the controller stays null
        // until a call with UNIT_RUNTIME stores it.
        EXPECT_EQ(set(t.u, vxtest::str("Controller", ":1.5"), UnitWriteFlags(0)).r, 1);
        EXPECT_EQ(t.s->controller, nullptr);
        // Both forms of bus name are accepted, the unique one that starts with a colon and the
        // well-known one with dots. The second replaces the first without a clearing call in
        // between.
        for (const char *name : {":1.5", "org.example.Ctl"}) {
                ASSERT_EQ(set(t.u, vxtest::str("Controller", name)).r, 1);
                EXPECT_STREQ(t.s->controller, name);
        }
        ASSERT_EQ(set(t.u, vxtest::str("Controller", "")).r, 1);
        EXPECT_EQ(t.s->controller, nullptr);
        // The comparison covers the whole test, so the accepted PIDs have left no line in the file
        // either.
        EXPECT_EQ(Machine::transient_file(t.u), before);
}

// What the mount, automount and scope setters write reads back the same after a reload.
TEST(UnitTypesSetProperties, RoundTripThroughAReload) {
        // The body is a lambda, so a failing ASSERT inside leaves only the lambda and not the test
        // function around it.
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *mnt = t.creating("run-x.mount");
                Unit *am = t.creating("run-z.automount");
                Unit *sc = t.creating("x.scope");
                ASSERT_TRUE(mnt && am && sc);
                // A scope loads only with a process to adopt; after a reload it needs none.
                vxtest::LiveChild child;
                for (const Prop &p :
                     {au("PIDs", {static_cast<uint32_t>(child.pid())}), vxtest::u64("TimeoutStopUSec", 1500),
                      vxtest::u64("RuntimeMaxUSec", 0), vxtest::u64("RuntimeRandomizedExtraUSec", 7 * USEC_PER_SEC),
                      vxtest::str("OOMPolicy", "kill"), vxtest::i32("KillSignal", 2), vxtest::str("User", "daemon"),
                      vxtest::str("Group", "adm")})
                        ASSERT_EQ(set(sc, p).r, 1) << p.name;
                for (const Prop &p : {vxtest::str("Where", "/run/x"), vxtest::str("What", "LABEL=da%ta"),
                                      vxtest::str("Type", "tmpfs"), vxtest::str("Options", "size=1M"),
                                      vxtest::u64("TimeoutUSec", 1500), vxtest::u32("DirectoryMode", 0711),
                                      vxtest::boolean("LazyUnmount", true), vxtest::boolean("SloppyOptions", true),
                                      vxtest::boolean("ForceUnmount", true), vxtest::boolean("ReadWriteOnly", true)})
                        ASSERT_EQ(set(mnt, p).r, 1) << p.name;
                for (const Prop &p : {vxtest::str("Where", "/run/z"), vxtest::str("ExtraOptions", "nosuid"),
                                      vxtest::u64("TimeoutIdleUSec", 0), vxtest::u32("DirectoryMode", 0700)})
                        ASSERT_EQ(set(am, p).r, 1) << p.name;
                for (Unit *u : {mnt, am, sc})
                        unit_add_to_load_queue(u);
                // The setters leave all three units as stubs. Dispatching the queue runs the
                // loader over the files they wrote, and only a unit that reaches UNIT_LOADED is
                // worth carrying through the reload.
                manager_dispatch_load_queue(t.m);
                for (Unit *u : {mnt, am, sc})
                        ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);

                // The objective says reload just for the length of the call and returns to
                // MANAGER_OK before the units are examined.
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                // The units are looked up by name again, because mnt, am and sc are pointers from
                // before the reload and must not be relied on after it.
                Mount *m = reinterpret_cast<Mount *>(manager_get_unit(t.m, "run-x.mount"));
                Automount *a = reinterpret_cast<Automount *>(manager_get_unit(t.m, "run-z.automount"));
                ASSERT_TRUE(m && a);
                ASSERT_EQ(m->meta.load_state, UNIT_LOADED);
                EXPECT_STREQ(m->where, "/run/x");
                // The percent sign of the label da%ta was encoded as \x25, its hexadecimal code,
                // when the label became a device path. The doubled backslash in the literal is a
                // single one in the value.
                EXPECT_STREQ(m->file_spec.what, "/dev/disk/by-label/da\\x25ta");
                EXPECT_STREQ(m->file_spec.fstype, "tmpfs");
                EXPECT_STREQ(m->file_spec.options, "size=1M");
                // 1500 microseconds is one and a half milliseconds, so the value survives only if
                // the written time keeps its fraction; rounding to whole milliseconds would show
                // here.
                EXPECT_EQ(m->timeout_usec, 1500u);
                EXPECT_EQ(m->directory_mode, 0711u);
                EXPECT_TRUE(m->lazy_unmount && m->sloppy_options && m->force_unmount && m->read_write_only);
                Scope *scope = reinterpret_cast<Scope *>(manager_get_unit(t.m, "x.scope"));
                ASSERT_TRUE(scope && scope->meta.load_state == UNIT_LOADED);
                EXPECT_EQ(scope->timeout_stop_usec, 1500u);
                EXPECT_EQ(scope->runtime_max_usec, 0u);
                EXPECT_EQ(scope->runtime_rand_extra_usec, 7 * USEC_PER_SEC);
                EXPECT_EQ(scope->oom_policy, OOM_KILL);
                // Written as the name INT and parsed back into the number 2.
                EXPECT_EQ(scope->kill_context.kill_signal, 2);
                EXPECT_STREQ(scope->user, "daemon");
                EXPECT_STREQ(scope->group, "adm");
                EXPECT_STREQ(a->where, "/run/z");
                EXPECT_STREQ(a->extra_options, "nosuid");
                // The file holds TimeoutIdleSec=0, so the loader has to turn zero into
                // USEC_INFINITY just as the setter did.
                EXPECT_EQ(a->timeout_idle_usec, USEC_INFINITY);
                EXPECT_EQ(a->directory_mode, 0700u);
        });
}

// GetAll of each type's own interface over the private socket: the values of the unit's record, and
// nothing at all for a target.
TEST(UnitTypesBus, PropertiesAsClientsReadThem) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // If the client or the event loop hangs, SIGALRM ends the process after two minutes. The
        // alarm is cancelled only after the manager is freed, so teardown is covered too.
        alarm(120);
        vxtest::TempDir dir{"unit-types-bus-get"};
        // Set before the manager is made, since the private socket that the client connects to
        // below lies under this directory.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ASSERT_EQ(mkdir((dir / "units").c_str(), 0755), 0);
        dir.file("units/run-w.mount", "[Mount]\nWhat=/dev/vdz\nWhere=/run/w\nType=ext4\nOptions=noatime\n"
                                      "TimeoutSec=7\nDirectoryMode=0711\nLazyUnmount=yes\n");
        dir.file("units/run-w.automount", "[Automount]\nWhere=/run/w\nExtraOptions=nosuid\nTimeoutIdleSec=9\n");
        dir.file("units/dev-vdy.swap", "[Swap]\nWhat=/dev/vdy\nPriority=3\nOptions=discard\n");
        dir.file("units/t.target", "[Unit]\nDescription=T\n");
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "units", RUNTIME_SCOPE_USER), 0);
        // The device is the one name here without a file in the units directory, and it still has
        // to load.
        for (const char *name : {"run-w.mount", "run-w.automount", "dev-vdy.swap", "t.target", "dev-vdx.device"}) {
                Unit *u = nullptr;
                ASSERT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0) << name;
                ASSERT_EQ(u->load_state, UNIT_LOADED) << name;
        }
        Device *d = reinterpret_cast<Device *>(manager_get_unit(m, "dev-vdx.device"));
        // No real device stands behind the unit, so the path is filled in by hand. strdup gives
        // the unit a heap string of its own in place of a pointer to a literal.
        d->sysfs = strdup("/sys/devices/virtual/block/vdx");
        ASSERT_EQ(bus_init_private(m), 0);
        // The client is a separate command, and the manager's event loop has to run while it
        // waits, or its call would get no answer. The slash operator binds tighter than plus, so
        // the socket path is joined first and then put into the command line as a whole.
        auto get_all = [&](const char *object, const char *interface) {
                return vxtest::run_while_serving(m->event_loop, vxtest::manager_bus_client() +
                                                                        " unix:path=" + dir / "vexmora/private" +
                                                                        " /org/freedesktop/vexmora1/unit/" + object +
                                                                        " org.freedesktop.DBus.Properties GetAll "
                                                                        "s:org.freedesktop.vexmora1." +
                                                                        interface);
        };
        // Object names escape each character that is not a letter or digit as an underscore and
        // its hex code: the dash is _2d and the dot _2e, so run-w.mount becomes run_2dw_2emount.
        const struct {
                const char *object, *interface;
                // Fragments of the client's output. Modes appear in decimal: 0711 is 457, and 493
                // is 0755, which the automount has without its file setting it. TimeoutSec=7 is
                // shown as 7000000 microseconds, and 4294967295, the largest 32-bit value, stands
                // for a UID or GID that is not set. Fragments that end after the colon ask only
                // that the property is present. The Device and Target rows give the whole
                // dictionary with its braces, so an extra property would fail them.
                std::vector<std::string> want;
        } rows[] = {
                {"run_2dw_2emount",
                 "Mount",
                 {"\"Where\": \"/run/w\"", "\"What\": \"/dev/vdz\"", "\"Type\": \"ext4\"", "\"Options\": \"noatime\"",
                  "\"TimeoutUSec\": 7000000", "\"ControlPID\": 0", "\"DirectoryMode\": 457", "\"LazyUnmount\": true",
                  "\"ForceUnmount\": false", "\"Result\": \"success\"", "\"ReloadResult\": \"success\"",
                  "\"UID\": 4294967295", "\"ExecMount\": []", "\"CPUWeight\": ", "\"KillMode\": ", "\"Nice\": "}},
                {"run_2dw_2eautomount",
                 "Automount",
                 {"\"Where\": \"/run/w\"", "\"ExtraOptions\": \"nosuid\"", "\"DirectoryMode\": 493",
                  "\"Result\": \"success\"", "\"TimeoutIdleUSec\": 9000000"}},
                {"dev_2dvdy_2eswap",
                 "Swap",
                 {"\"What\": \"/dev/vdy\"", "\"Priority\": 3", "\"Options\": \"discard\"", "\"ControlPID\": 0",
                  "\"Result\": \"success\"", "\"GID\": 4294967295", "\"ExecActivate\": []", "\"MemoryMax\": "}},
                {"dev_2dvdx_2edevice", "Device", {" {\"SysFSPath\": \"/sys/devices/virtual/block/vdx\"}\n"}},
                {"t_2etarget", "Target", {" {}\n"}},
        };
        for (const auto &row : rows) {
                std::string all = get_all(row.object, row.interface);
                // Each fragment is searched for separately, so the order of the properties in the
                // reply does not matter.
                for (const std::string &want : row.want)
                        EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
        }
        // This manager comes from manager_new and not from the Machine fixture, so the test frees
        // it itself.
        manager_free(m);
        alarm(0);
}

} // namespace
