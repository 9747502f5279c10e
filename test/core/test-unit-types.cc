// The eleven unit types' tables: their flags, contexts and naming rules, and units of each made and freed.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "automount.h"
#include "cgroup.h"
#include "device.h"
#include "hevo-util.h"
#include "manager.h"
#include "mount.h"
#include "nulstr-util.h"
#include "path.h"
#include "scope.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "swap.h"
#include "target.h"
#include "timer.h"
#include "unit.h"
#include "virt.h"

namespace {

struct TypeRow {
        UnitType type;
        const UnitVTable *table;
        size_t object_size;
        // transient, delegate, trigger, fail, once only, no switch-root, gc jobs, managed OOM, plymouth,
        // supervisor: 'y' or '-'
        const char *flags;
        int audit_start, audit_stop;
        const char *contexts; // e: exec, c: cgroup, k: kill, r: exec runtime, g: cgroup runtime
        const char *private_section;
        const char *section; // the type's section in its unit files
        bool alias, instance;
};

const TypeRow rows[] = {
        {UNIT_SERVICE, &service_vtable, sizeof(Service), "yy-y---yy-", 1130, 1131, "eckrg", "Service", "Service", true,
         true},
        {UNIT_MOUNT, &mount_vtable, sizeof(Mount), "y--y-y--y-", 0, 0, "eckrg", "Mount", "Mount", false, false},
        {UNIT_SWAP, &swap_vtable, sizeof(Swap), "---y----y-", 0, 0, "eckrg", "Swap", "Swap", false, false},
        {UNIT_SOCKET, &socket_vtable, sizeof(Socket), "y-yy------", 0, 0, "eckrg", "Socket", "Socket", true, true},
        {UNIT_TARGET, &target_vtable, sizeof(Target), "---y-----y", 0, 0, "", nullptr, "Target", true, true},
        {UNIT_DEVICE, &device_vtable, sizeof(Device), "------y---", 0, 0, "", nullptr, "Device", true, false},
        {UNIT_AUTOMOUNT, &automount_vtable, sizeof(Automount), "y-yy-y----", 0, 0, "", "Automount", "Automount", false,
         false},
        {UNIT_TIMER, &timer_vtable, sizeof(Timer), "y-yy------", 0, 0, "", "Timer", "Timer", true, true},
        {UNIT_PATH, &path_vtable, sizeof(Path), "y-yy------", 0, 0, "", "Path", "Path", true, true},
        {UNIT_SLICE, &slice_vtable, sizeof(Slice), "y------y--", 0, 0, "cg", "Slice", "Slice", false, false},
        {UNIT_SCOPE, &scope_vtable, sizeof(Scope), "yy-yy--y--", 0, 0, "ckg", "Scope", "Scope", false, false},
};
static_assert(std::size(rows) == _UNIT_TYPE_MAX);

std::string flags_of(const UnitVTable *t) {
        std::string s;
        for (bool b : {t->can_transient, t->can_delegate, t->can_trigger, t->can_fail, t->once_only,
                       t->exclude_from_switch_root_serialization, t->gc_jobs, t->can_set_managed_oom,
                       t->notify_plymouth, t->notify_supervisor})
                s += b ? 'y' : '-';
        return s;
}

std::vector<std::string> sections_of(const UnitVTable *t) {
        std::vector<std::string> v;
        for (const char *s : nulstr_range(t->sections))
                v.emplace_back(s);
        return v;
}

// Whether p points at a whole T inside the unit's object.
template <class T>
bool inside(const Unit *u, const T *p) {
        auto *base = reinterpret_cast<const uint8_t *>(u);
        auto *at = reinterpret_cast<const uint8_t *>(p);
        return at >= base + sizeof(Unit) && at + sizeof(T) <= base + unit_vtable[u->type]->object_size;
}

struct UnitTypesTest : testing::Test {
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        // A unit of the row's type under the name made of prefix and the type's suffix; NULL on failure.
        Unit *named(const TypeRow &row, const std::string &prefix, int *ret = nullptr) {
                Unit *u = unit_new(m, unit_vtable[row.type]->object_size);
                EXPECT_NE(u, nullptr);
                if (!u)
                        return nullptr;
                int r = unit_add_name(u, name(row, prefix).c_str());
                if (ret)
                        *ret = r;
                if (r < 0)
                        return unit_free(u);
                return u;
        }
        static std::string name(const TypeRow &row, const std::string &prefix) {
                return prefix + "." + unit_type_to_string(row.type);
        }
};

TEST_F(UnitTypesTest, TablesInTypeOrderWithTheirFlagsAndSections) {
        for (const TypeRow &row : rows) {
                SCOPED_TRACE(unit_type_to_string(row.type));
                const UnitVTable *t = unit_vtable[row.type];
                ASSERT_EQ(t, row.table);
                EXPECT_EQ(t->object_size, row.object_size);
                EXPECT_EQ(flags_of(t), row.flags);
                EXPECT_EQ(t->audit_start_message_type, row.audit_start);
                EXPECT_EQ(t->audit_stop_message_type, row.audit_stop);
                EXPECT_STREQ(t->private_section, row.private_section);
                EXPECT_EQ(sections_of(t), (std::vector<std::string>{"Unit", row.section, "Install"}));
                EXPECT_EQ(t->may_alias, row.alias);
                EXPECT_EQ(t->may_template, row.instance);
                // Device units need a device manager, which a read-only /sys rules out; swap needs a
                // kernel with swap, outside a container; automount units the kernel's autofs.
                bool supported = row.type == UNIT_DEVICE ? hevo_available() > 0
                                 : row.type == UNIT_SWAP ? access("/proc/swaps", F_OK) >= 0 && detect_container() <= 0
                                 : row.type == UNIT_AUTOMOUNT ? access("/dev/autofs", F_OK) >= 0
                                                              : true;
                EXPECT_EQ(unit_type_supported(row.type), supported);
        }
}

TEST_F(UnitTypesTest, ContextsLieInsideTheObjectOfTheTypesThatHaveThem) {
        Unit *stub = unit_new(m, sizeof(Service));
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(unit_get_exec_context(stub), nullptr);
        EXPECT_EQ(unit_get_cgroup_context(stub), nullptr);
        EXPECT_EQ(unit_get_kill_context(stub), nullptr);
        EXPECT_EQ(unit_get_exec_runtime_slot(stub), nullptr);
        EXPECT_EQ(unit_setup_cgroup_runtime(stub), nullptr);
        unit_free(stub);

        for (const TypeRow &row : rows) {
                SCOPED_TRACE(unit_type_to_string(row.type));
                Unit *u = named(row, "a");
                ASSERT_NE(u, nullptr);
                std::string have = row.contexts;
                auto has = [&](char c) { return have.find(c) != std::string::npos; };

                ExecContext *e = unit_get_exec_context(u);
                CGroupContext *c = unit_get_cgroup_context(u);
                KillContext *k = unit_get_kill_context(u);
                ExecRuntime **r = unit_get_exec_runtime_slot(u);
                EXPECT_EQ(e != nullptr, has('e'));
                EXPECT_EQ(c != nullptr, has('c'));
                EXPECT_EQ(k != nullptr, has('k'));
                EXPECT_EQ(r != nullptr, has('r'));
                EXPECT_TRUE(!e || inside(u, e));
                EXPECT_TRUE(!c || inside(u, c));
                EXPECT_TRUE(!k || inside(u, k));
                EXPECT_TRUE(!r || inside(u, r));
                EXPECT_TRUE(!r || !*r);

                // The runtime is made only for types that keep one; freeing the unit gives it back.
                EXPECT_EQ(unit_setup_cgroup_runtime(u) != nullptr, has('g'));
                EXPECT_EQ(u->cgroup_runtime != nullptr, has('g'));
        }
}

TEST_F(UnitTypesTest, EachTypeTakesAliasesAndInstancesAsItsTableSays) {
        for (const TypeRow &row : rows) {
                SCOPED_TRACE(unit_type_to_string(row.type));
                Unit *u = named(row, "first");
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->type, row.type);
                EXPECT_EQ(unit_add_name(u, name(row, "second").c_str()), row.alias ? 0 : -EEXIST);
                EXPECT_EQ(unit_has_name(u, name(row, "second").c_str()), row.alias);
                EXPECT_EQ(manager_get_unit(m, name(row, "second").c_str()), row.alias ? u : nullptr);

                int r = 0;
                Unit *instance = named(row, "tmpl@inst", &r);
                EXPECT_EQ(r, row.instance ? 0 : -EINVAL);
                if (instance) {
                        EXPECT_STREQ(instance->instance, "inst");
                        // An alias of an instance takes the unit's instance into its template.
                        EXPECT_EQ(unit_add_name(instance, name(row, "other@").c_str()), row.alias ? 0 : -EEXIST);
                        EXPECT_EQ(manager_get_unit(m, name(row, "other@inst").c_str()) == instance, row.alias);
                }
        }
        // Freed by the manager, contexts, aliases and runtimes included: the sanitizer sees no leak.
}

TEST_F(UnitTypesTest, AnyTypeCanBeFreedRightAfterCreation) {
        for (const TypeRow &row : rows) {
                Unit *u = unit_new(m, unit_vtable[row.type]->object_size);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(unit_free(u), nullptr);
                Unit *v = named(row, "gone");
                ASSERT_NE(v, nullptr);
                (void) unit_setup_cgroup_runtime(v);
                unit_free(v);
                EXPECT_EQ(manager_get_unit(m, name(row, "gone").c_str()), nullptr);
        }
}

} // namespace
