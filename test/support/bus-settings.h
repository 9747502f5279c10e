// Settings as a bus client sends them, "a(sv)" arrays and single variants built by the test, and a
// test-run manager whose transient and control directories are scratch ones the loader reads back: for
// tests of the setters that write unit-file lines.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "bus-message.h"
#include "files.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace vxtest {

// One (name, variant) pair: value appends the variant.
struct Prop {
        std::string name;
        std::function<void(vx_bus_message *)> value;
};

inline Prop str(const char *name, std::string v) {
        return {name, [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "s", v.c_str()), 0); }};
}
inline Prop boolean(const char *name, bool v) {
        return {name,
                [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "b", static_cast<int>(v)), 0); }};
}
inline Prop u32(const char *name, uint32_t v) {
        return {name, [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "u", v), 0); }};
}
inline Prop u64(const char *name, uint64_t v) {
        return {name, [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "t", v), 0); }};
}
inline Prop i32(const char *name, int32_t v) {
        return {name, [=](vx_bus_message *m) { ASSERT_GE(vx_bus_message_append(m, "v", "i", v), 0); }};
}
inline Prop strv(const char *name, std::vector<std::string> l) {
        return {name, [=](vx_bus_message *m) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'v', "as"), 0);
                        ASSERT_GE(vx_bus_message_open_container(m, 'a', "s"), 0);
                        for (const std::string &s : l)
                                ASSERT_GE(vx_bus_message_append(m, "s", s.c_str()), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }};
}
inline Prop bytes(const char *name, std::vector<uint8_t> b) {
        return {name, [=](vx_bus_message *m) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'v', "ay"), 0);
                        ASSERT_GE(vx_bus_message_append_array(m, 'y', b.data(), b.size()), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }};
}
// A value of any signature, appended inside its variant by fill.
inline Prop custom(const char *name, std::string signature, std::function<void(vx_bus_message *)> fill) {
        return {name, [=](vx_bus_message *m) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'v', signature.c_str()), 0);
                        fill(m);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }};
}

// A bus object that builds messages and sends nothing.
inline vx_bus *unconnected_bus() {
        static vx_bus *bus = [] {
                vx_bus *b = nullptr;
                EXPECT_EQ(vx_bus_new(&b), 0);
                b->state = BUS_RUNNING;
                return b;
        }();
        return bus;
}

// A sealed call whose body is the "a(sv)" array, positioned before it; head, when given, appends its own
// entries first.
inline OwnedBusMessage array_of(const std::vector<Prop> &props,
                                const std::function<void(vx_bus_message *)> &head = nullptr) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(unconnected_bus(), m.put(), nullptr, "/", "io.vexmora.Test", "Set"),
                  0);
        EXPECT_GE(vx_bus_message_open_container(m.get(), 'a', "(sv)"), 0);
        if (head)
                head(m.get());
        for (const Prop &p : props) {
                EXPECT_GE(vx_bus_message_open_container(m.get(), 'r', "sv"), 0);
                EXPECT_GE(vx_bus_message_append(m.get(), "s", p.name.c_str()), 0);
                p.value(m.get());
                EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        }
        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        return m;
}

// A call holding one value, positioned inside its variant as a setter gets it.
inline OwnedBusMessage value_of(const Prop &p) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(unconnected_bus(), m.put(), nullptr, "/", "io.vexmora.Test", "Set"),
                  0);
        p.value(m.get());
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        EXPECT_GE(vx_bus_message_enter_container(m.get(), 'v', nullptr), 0);
        return m;
}

// A test-run manager whose transient and control directories are scratch ones, found by the loader.
struct SettingsMachine {
        TempDir dir;
        Manager *m = nullptr;

        explicit SettingsMachine(const char *prefix) : dir{prefix} {
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                for (const char *d : {"transient", "control", "run-control"})
                        EXPECT_EQ(mkdir((dir / d).c_str(), 0755), 0);
                EXPECT_EQ(set_unit_search_path(m, dir / "transient:" + dir / "control:" + dir / "run-control"), 0);
                LookupPaths &lp = m->lookup_paths;
                set_path(lp.transient, dir / "transient");
                set_path(lp.persistent_control, dir / "control");
                set_path(lp.runtime_control, dir / "run-control");
        }
        ~SettingsMachine() { manager_free(m); }
        SettingsMachine(const SettingsMachine &) = delete;
        SettingsMachine &operator=(const SettingsMachine &) = delete;

        // A transient unit as the bus has it while creating it: looked for, not found, made transient.
        Unit *creating(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                if (u) {
                        EXPECT_EQ(unit_make_transient(u), 0);
                }
                return u;
        }
        static std::string transient_file(Unit *u) {
                if (u->transient_file)
                        fflush(u->transient_file);
                return read_file(u->fragment_path);
        }
        // The transient file's lines after its header.
        static std::string lines(Unit *u) {
                std::string s = transient_file(u);
                return s.substr(s.find('\n') + 1);
        }
        // One property through a type's or a context's setter, called as setter(name, message, flags, error): its
        // result, and on failure the error's text.
        template <class Setter>
        static int set_one(Setter &&setter, const Prop &p, UnitWriteFlags flags, std::string *err) {
                OwnedBusMessage msg = value_of(p);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = setter(p.name.c_str(), msg.get(), flags, &e);
                if (r < 0 && err)
                        *err = e.message ? e.message : "";
                else if (r < 0)
                        ADD_FAILURE() << p.name << " refused: " << (e.message ?: "") << " (" << r << ")";
                return r;
        }
        // The pairs through the setter framework: its result, and on failure the error's name and text.
        static int set(Unit *u, const std::vector<Prop> &props, std::string *err = nullptr) {
                OwnedBusMessage msg = array_of(props);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = bus_unit_set_properties(u, msg.get(), UNIT_RUNTIME, true, &e);
                if (r < 0 && err)
                        *err = std::string(e.name ?: "") + ": " + (e.message ?: "");
                else if (r < 0)
                        ADD_FAILURE() << props[0].name << " refused: " << (e.message ?: "") << " (" << r << ")";
                return r;
        }

      private:
        static void set_path(char *&field, const std::string &p) {
                free(field);
                field = strdup(p.c_str());
                ASSERT_NE(field, nullptr);
        }
};

// What a client reads with GetAll of interface over the private socket of a test-run user manager that loaded
// the unit file name with content from a scratch directory.
inline std::string client_get_all(const std::string &name, const std::string &content, const std::string &interface) {
        TempDir dir{"client-get-all"};
        dir.file(name, content);
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        Manager *m = nullptr;
        EXPECT_EQ(manager_new(RUNTIME_SCOPE_USER,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m),
                  0);
        if (!m)
                return "";
        std::string all;
        Unit *u = nullptr;
        EXPECT_EQ(set_unit_search_path(m, dir.path(), RUNTIME_SCOPE_USER), 0);
        EXPECT_EQ(manager_load_unit(m, name.c_str(), nullptr, nullptr, &u), 0);
        if (u && u->load_state == UNIT_LOADED && bus_init_private(m) == 0) {
                char *path = unit_dbus_path(u);
                all = run_while_serving(
                        m->event_loop, manager_bus_client("") + " unix:path=" + dir / "vexmora/private" + " " +
                                               (path ?: "") + " org.freedesktop.DBus.Properties GetAll s:" + interface);
                free(path);
        } else
                ADD_FAILURE() << name << " not loaded or no private socket";
        manager_free(m);
        return all;
}

} // namespace vxtest
