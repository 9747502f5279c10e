// Cgroup realization of units: controller masks, invalidation and the realize queue, cgroup paths,
// attachment and pruning, extended attributes, the manager's cgroup set-up and the unit lookups.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <linux/netfilter.h>

#include "cgroup-sandbox.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "context-unit.h"
#include "files.h"
#include "in-addr-prefix-util.h"
#include "live-child.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "nft-peer.h"
#include "pidref.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"

namespace {

using vxtest::Layout;
using vxtest::with_layout;

// Used by the tests that only work out masks, paths and queue entries. They write what they need
// into the manager by hand, such as m->cgroup_supported; tests that look at real cgroup
// directories pass kWithCgroups instead.
constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// A test run that still sets the cgroup tree up.
constexpr ManagerTestRunFlags kWithCgroups = MANAGER_TEST_DONT_OPEN_EXECUTOR;

// Reads the cgroup2 entry of /proc/PID/cgroup, the line that starts with "0::". For
// "0::/init.scope\n" i is 0 and the newline is at 14, so 14 - 0 - 3 = 11 characters from offset 3
// give "/init.scope". A process without such a line yields an empty string.
std::string cgroup_of(pid_t pid) {
        std::string s = vxtest::read_file("/proc/" + std::to_string(pid) + "/cgroup");
        size_t i = s.find("0::");
        return i == std::string::npos ? "" : s.substr(i + 3, s.find('\n', i) - i - 3);
}

bool is_dir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of an extended attribute of a cgroup directory, or "<none>".
std::string xattr_of(const std::string &dir, const char *name) {
        char buf[512];
        ssize_t n = getxattr(dir.c_str(), name, buf, sizeof buf);
        // Built from the returned length, not from a terminator: getxattr adds no NUL, and the log
        // filter value holds a 0xff byte that has to survive the comparison.
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Shared ground for all tests here: four unit types and one manager. The types are members, so
// they are still alive while the destructor body frees the manager and its units; C++ destroys
// members only after that body has run.
struct CGroupRealizeTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ContextUnitType scopes{UNIT_SCOPE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        // Services and scopes may delegate, slices keep the default of their table.
        // DelegateMaskByLayout switches the service flag off again to see Delegate= being ignored.
        CGroupRealizeTest() {
                services.table().can_delegate = true;
                scopes.table().can_delegate = true;
        }
        ~CGroupRealizeTest() override { manager_free(m); }

        void make_manager(RuntimeScope scope = RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags flags = kMinimal) {
                // The last argument of setenv is 0, so a runtime directory that is already set
                // stays in place.
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/tmp", 0); // only looked up
                // A failed ASSERT in a helper returns from the helper only, not from the test. A
                // test that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE, as the
                // memory-pressure test does.
                ASSERT_EQ(manager_new(scope, flags, &m), 0);
                // The expected masks count on a new unit asking for no controller by itself;
                // nothing.service in OwnMaskTable must come out as 0.
                vxtest::use_bare_cgroup_defaults(m);
        }
        // A loaded unit, in slice when one is named.
        CGroupContext *add(const char *name, const char *slice = nullptr) {
                // The returned context is a part of the unit, so the pointer is good only until
                // unit_free() on that unit. A unit that could not be added gives null.
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
        // Null until unit_setup_cgroup_runtime() or a realization has made the runtime. Tests that
        // set fields of it directly therefore create it first.
        CGroupRuntime *runtime(const char *name) { return unit_get_cgroup_runtime(unit(name)); }
        // Only scripts the state the unit reports; no process is started. The realize queue and
        // the family rule both decide by this state which units they act on.
        void active(const char *name) { vxtest::answers_of(unit(name)).active_state = UNIT_ACTIVE; }
};

// Every case gets a unit of its own, so settings cannot add up, and the whole mask is compared, so
// a surplus bit fails just as a missing one does.
TEST_F(CGroupRealizeTest, OwnMaskTable) {
        make_manager();
        struct Case {
                const char *name;
                // A plain function pointer is enough because the lambdas capture nothing. An
                // ASSERT inside one leaves just that lambda; the mask comparison after it still
                // runs.
                void (*set)(CGroupContext *c);
                unsigned want;
        };
        // Some settings bring more than one bit. CPU settings give cpu 0x1 and cpuacct 0x2,
        // together 0x3; IO and block IO settings both give the pair 0x18; a device rule or a
        // device policy gives 0x40 | 0x200 = 0x240. Start-up variants count like the regular ones,
        // and a mere "set" flag is enough for memory.
        const Case cases[] = {
                {"nothing.service", [](CGroupContext *) {}, 0},
                {"device.service",
                 [](CGroupContext *c) {
                         ASSERT_EQ(cgroup_context_add_device_allow(c, "/dev/null", CGROUP_DEVICE_READ), 0);
                 },
                 0x240},
                {"policy.service", [](CGroupContext *c) { c->device_policy = CGROUP_DEVICE_POLICY_STRICT; }, 0x240},
                {"weight.service", [](CGroupContext *c) { c->cpu_weight = 50; }, 0x3},
                {"shares.service", [](CGroupContext *c) { c->startup_cpu_shares = 50; }, 0x3},
                {"quota.service", [](CGroupContext *c) { c->cpu_quota_per_sec_usec = 1000; }, 0x3},
                {"cpuset.service", [](CGroupContext *c) { ASSERT_EQ(cpu_set_add(&c->cpuset_mems, 0), 0); }, 0x4},
                {"io.service", [](CGroupContext *c) { c->io_weight = 10; }, 0x18},
                {"blkio.service", [](CGroupContext *c) { c->blockio_accounting = true; }, 0x18},
                {"limit.service", [](CGroupContext *c) { c->memory_limit = 1 << 30; }, 0x20},
                {"high.service", [](CGroupContext *c) { c->memory_high = 1 << 30; }, 0x20},
                {"startuphigh.service", [](CGroupContext *c) { c->startup_memory_high_set = true; }, 0x20},
                {"tasks.service",
                 [](CGroupContext *c) {
                         c->tasks_max = CGroupTasksMax{10, 0};
                 },
                 0x80},
                {"ipacct.service", [](CGroupContext *c) { c->ip_accounting = true; }, 0x100},
                {"foreign.service",
                 [](CGroupContext *c) { ASSERT_EQ(cgroup_context_add_bpf_foreign_program(c, 1, "/sys/fs/bpf/p"), 0); },
                 0x400},
                {"ifaces.service",
                 [](CGroupContext *c) { ASSERT_GE(set_put_strdup(&c->restrict_network_interfaces, "lo"), 0); }, 0x1000},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                CGroupContext *ctx = add(c.name);
                ASSERT_NE(ctx, nullptr);
                c.set(ctx);
                EXPECT_EQ(unsigned(unit_get_own_mask(unit(c.name))), c.want);
        }

        // Settings do not count for a unit that is not loaded.
        CGroupContext *stub = add("stub.service");
        // On a loaded unit a weight yields 0x3, as weight.service shows, so the 0 expected below
        // can come only from the load state.
        stub->cpu_weight = 10;
        unit("stub.service")->load_state = UNIT_STUB;
        EXPECT_EQ(unit_get_own_mask(unit("stub.service")), 0u);

        // A slice's prefix sets put the firewall into its members' masks.
        CGroupContext *fw = add("fw.slice");
        add("member.service", "fw.slice");
        // Checked before the prefix is added, so that the 0x100 further down is known to come from
        // the slice; the member has no setting of its own.
        EXPECT_EQ(unit_get_own_mask(unit("member.service")), 0u);
        // Allocated on the heap because the set takes the prefix over and frees it through
        // in_addr_prefix_hash_ops_free. It must not be freed here, nor live on the stack.
        InAddrPrefix *p = static_cast<InAddrPrefix *>(calloc(1, sizeof(InAddrPrefix)));
        p->family = AF_INET;
        ASSERT_EQ(set_ensure_consume(&fw->ip_address_deny, &in_addr_prefix_hash_ops_free, p), 1);
        EXPECT_EQ(unit_get_own_mask(unit("member.service")), 0x100u);
}

TEST_F(CGroupRealizeTest, DisableControllersAndMembers) {
        make_manager();
        // Target and enable masks are cut down to what the manager supports. 0xFF admits the low
        // eight bits, enough for the cpu, cpuacct, memory and pids bits this test works with.
        m->cgroup_supported = CGroupMask(0xFF);
        CGroupContext *root = add("-.slice"), *s = add("s.slice", "-.slice"), *a = add("a.service", "s.slice"),
                      *b = add("b.service", "-.slice");
        ASSERT_TRUE(root && s && a && b);
        a->cpu_weight = 10;
        a->memory_accounting = true;
        b->tasks_accounting = true;

        // A members mask is the union over everything below a slice. a.service asks for cpu,
        // cpuacct and memory, 0x3 | 0x20 = 0x23, which is all s.slice sees. The root slice adds
        // the 0x80 of b.service and gets 0xA3, and this is also the siblings mask of b.service,
        // since that is its slice's members mask.
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0x23u);
        EXPECT_EQ(unit_get_members_mask(unit("-.slice")), 0xA3u);
        EXPECT_EQ(unit_get_siblings_mask(unit("b.service")), 0xA3u);

        s->disable_controllers = CGROUP_MASK_CPU;
        // The slice that carries the setting is covered along with its member: the ancestor
        // disable mask of s.slice includes its own disable_controllers.
        for (const char *name : {"s.slice", "a.service"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(unit_get_ancestor_disable_mask(unit(name)), CGROUP_MASK_CPU);
                EXPECT_FALSE(unit_get_target_mask(unit(name)) & CGROUP_MASK_CPU);
                EXPECT_FALSE(unit_get_enable_mask(unit(name)) & CGROUP_MASK_CPU);
        }
        // Only the named bit goes: 0x23 without cpu 0x1 leaves 0x22. The own mask checked below
        // keeps 0x23, because it states what the settings ask for before anything is disabled.
        EXPECT_EQ(unit_get_target_mask(unit("a.service")), 0x22u); // cpuacct and memory
        EXPECT_EQ(unit_get_enable_mask(unit("s.slice")), 0x22u);
        EXPECT_EQ(unit_get_own_mask(unit("a.service")), 0x23u);
        // Above the slice nothing is disabled.
        EXPECT_TRUE(unit_get_enable_mask(unit("-.slice")) & CGROUP_MASK_CPU);

        // The members mask is a cache until it is invalidated.
        ASSERT_NE(unit_setup_cgroup_runtime(unit("s.slice")), nullptr);
        ASSERT_NE(unit_setup_cgroup_runtime(unit("-.slice")), nullptr);
        ASSERT_NE(unit_setup_cgroup_runtime(unit("a.service")), nullptr);
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0x23u);
        a->memory_accounting = false;
        // Memory accounting is off, yet 0x20 is still in the answer: changing a context field does
        // not reach the cache. Whoever edits a setting has to invalidate, after which 0x23 becomes
        // 0x3.
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0x23u);
        unit_invalidate_cgroup_members_masks(unit("a.service"));
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0x3u);
        // Invalidation starts at the member and climbs through all its slices. Reading the mask of
        // s.slice just above refilled that one cache and left the root slice's alone.
        EXPECT_FALSE(runtime("-.slice")->cgroup_members_mask_valid);
}

// What a unit may hand down depends on whether the controllers sit on cgroup2 or on the older
// hierarchies, and on whether the unit runs as another user.
TEST_F(CGroupRealizeTest, DelegateMaskByLayout) {
        for (Layout layout : {Layout::Full, Layout::Hybrid}) {
                SCOPED_TRACE(vxtest::layout_name(layout));
                with_layout(layout, [&] {
                        // The detected layout is cached, so it is asked for anew inside the layout
                        // block, before the manager relies on it.
                        ASSERT_GE(cg_unified_cached(true), 0);
                        make_manager();
                        CGroupContext *c = add("d.service");
                        c->delegate = true;
                        // cpu and pids are 0x81; the result gains cpuacct 0x2 and becomes 0x83.
                        // The widening is for cpu alone: delegated io comes back without blkio,
                        // unlike in the own mask, where the two go together.
                        c->delegate_controllers = CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_PIDS);
                        EXPECT_EQ(unit_get_delegate_mask(unit("d.service")), 0x83u); // cpuacct joins cpu
                        c->delegate_controllers = CGROUP_MASK_IO;
                        EXPECT_EQ(unit_get_delegate_mask(unit("d.service")), CGROUP_MASK_IO);
                        // Back to the first set, so that the user name is the only difference from
                        // the 0x83 result above.
                        c->delegate_controllers = CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_PIDS);
                        ASSERT_EQ(free_and_strdup(&unit_get_exec_context(unit("d.service"))->user, "nobody"), 1);
                        // With a user set, controllers are still handed over in the full cgroup2
                        // layout but not in the hybrid one, where they live on the older
                        // hierarchies. The mask drops to 0 there while the unit as such still
                        // counts as delegated.
                        EXPECT_EQ(unit_get_delegate_mask(unit("d.service")), layout == Layout::Full ? 0x83u : 0u);
                        EXPECT_TRUE(unit_cgroup_delegate(unit("d.service")));
                        // A type that cannot delegate ignores Delegate=.
                        services.table().can_delegate = false;
                        EXPECT_FALSE(unit_cgroup_delegate(unit("d.service")));
                        EXPECT_EQ(unit_get_delegate_mask(unit("d.service")), 0u);
                });
        }
}

// Each step depends on the invalidated mask and queue state left by the one before, so the steps
// cannot be reordered or dropped singly.
TEST_F(CGroupRealizeTest, InvalidationAndQueue) {
        make_manager();
        add("a.service");
        add("b.service");
        Unit *a = unit("a.service"), *b = unit("b.service");

        unit_invalidate_cgroup(a, CGROUP_MASK_IO); // no runtime yet: nothing
        EXPECT_FALSE(a->in_cgroup_realize_queue);
        ASSERT_NE(unit_setup_cgroup_runtime(a), nullptr);
        // A fresh runtime has every controller invalidated already: nothing to queue.
        EXPECT_EQ(runtime("a.service")->cgroup_invalidated_mask, unsigned(_CGROUP_MASK_ALL));
        unit_invalidate_cgroup(a, CGROUP_MASK_IO);
        EXPECT_FALSE(a->in_cgroup_realize_queue);
        // From here on as after a realization that wrote everything.
        runtime("a.service")->cgroup_invalidated_mask = CGroupMask(0);
        unit_invalidate_cgroup(a, CGroupMask(0));
        EXPECT_FALSE(a->in_cgroup_realize_queue);
        unit_invalidate_cgroup(a, CGROUP_MASK_IO);
        // Invalidating io takes blkio along, which gives 0x18. That is why the later request for
        // blkio alone finds nothing new and does not queue the unit.
        EXPECT_EQ(runtime("a.service")->cgroup_invalidated_mask, 0x18u);
        EXPECT_TRUE(a->in_cgroup_realize_queue);
        // An already invalidated set queues nothing again.
        unit_remove_from_cgroup_realize_queue(a);
        unit_invalidate_cgroup(a, CGROUP_MASK_BLKIO);
        EXPECT_FALSE(a->in_cgroup_realize_queue);
        // One new bit is enough to queue the unit again. cpuacct brings cpu with it, so the mask
        // goes from 0x18 to 0x18 | 0x3 = 0x1B.
        unit_invalidate_cgroup(a, CGROUP_MASK_CPUACCT);
        EXPECT_EQ(runtime("a.service")->cgroup_invalidated_mask, 0x1Bu);
        EXPECT_TRUE(a->in_cgroup_realize_queue);

        // Unit a is still queued from the invalidation just above, so b goes behind it. Adding
        // either of them once more neither duplicates nor moves it: a stays first and b last.
        unit_add_to_cgroup_realize_queue(b);
        unit_add_to_cgroup_realize_queue(a);
        unit_add_to_cgroup_realize_queue(b);
        EXPECT_EQ(m->cgroup_realize_queue.first(), a);
        EXPECT_EQ(m->cgroup_realize_queue.tail, b);

        // Start-up units get the start-up sensitive controllers invalidated.
        ASSERT_NE(unit_setup_cgroup_runtime(b), nullptr);
        // Cleared so that the bits read back afterwards can come only from the start-up
        // invalidation.
        runtime("b.service")->cgroup_invalidated_mask = CGroupMask(0);
        ASSERT_GE(set_ensure_put(&m->startup_refresh_units, nullptr, b), 0);
        manager_invalidate_startup_units(m);
        // 0x1D is cpu 0x1, cpuset 0x4 and the io pair 0x18. cpuacct joins cpu as elsewhere, so the
        // whole value is 0x1F; memory is not among them.
        EXPECT_EQ(runtime("b.service")->cgroup_invalidated_mask, 0x1Du | CGROUP_MASK_CPUACCT);

        // The dispatcher unlinks an inactive unit without realizing it and counts both; a frozen active
        // unit fails without its cgroup being touched.
        active("b.service");
        // b is active and frozen while a was never made active, so a single dispatch meets both
        // special cases.
        b->freezer_state = FREEZER_FROZEN;
        unsigned n = 0;
        std::string log = vxtest::capture_log([&] { n = manager_dispatch_cgroup_realize_queue(m); });
        // The result counts units taken off the queue, not successes: one was dropped as inactive
        // and one failed.
        EXPECT_EQ(n, 2u);
        EXPECT_TRUE(m->cgroup_realize_queue.empty());
        EXPECT_FALSE(a->in_cgroup_realize_queue || b->in_cgroup_realize_queue);
        EXPECT_LOGGED(log, "b.service: Cannot realize cgroup for frozen unit.");
        EXPECT_LOGGED(log, "Failed to realize cgroups for queued unit b.service, ignoring: Device or resource busy");
        EXPECT_EQ(log.find("a.service"), std::string::npos) << log;
        EXPECT_EQ(runtime("b.service")->cgroup_path, nullptr);
        // The failed unit keeps its invalidated bits, so a later realization still knows what is
        // to be written. It is not put back on the queue by itself, which the final dispatch
        // returning 0 confirms.
        EXPECT_NE(runtime("b.service")->cgroup_invalidated_mask, 0u);
        EXPECT_EQ(unit_realize_cgroup(b), -EBUSY);
        EXPECT_EQ(manager_dispatch_cgroup_realize_queue(m), 0u);

        // Freeing a queued unit takes it off the queue.
        unit_add_to_cgroup_realize_queue(b);
        // b dangles from here on, so only the queue is looked at afterwards.
        unit_free(b);
        EXPECT_TRUE(m->cgroup_realize_queue.empty());
}

// The tree is -.slice with s.slice and other.service, and a, b and c in s.slice. Memory accounting
// on a.service puts 0x20 into the target masks of its siblings, which makes a realized sibling
// that lacks the bit out of date.
TEST_F(CGroupRealizeTest, FamilyRule) {
        make_manager();
        m->cgroup_supported = CGroupMask(0xFF);
        add("-.slice");
        add("s.slice", "-.slice");
        add("other.service", "-.slice");
        CGroupContext *a = add("a.service", "s.slice");
        add("b.service", "s.slice");
        add("c.service", "s.slice");
        a->memory_accounting = true;
        for (const char *name : {"-.slice", "s.slice", "other.service", "a.service", "b.service", "c.service"})
                ASSERT_NE(unit_setup_cgroup_runtime(unit(name)), nullptr);
        // b was realized and is out of date; c too, but inactive; other is up to date.
        for (const char *name : {"b.service", "c.service", "other.service"}) {
                runtime(name)->cgroup_realized = true;
                runtime(name)->cgroup_invalidated_mask = CGroupMask(0);
                active(name);
        }
        // The loop made c active along with the others. Turned inactive here, it is out of date
        // just like b, so its absence from the queue shows that the rule skips inactive units.
        vxtest::answers_of(unit("c.service")).active_state = UNIT_INACTIVE;
        Unit *o = unit("other.service");
        // Stores exactly what the unit needs now as its realized state. other.service then has no
        // reason to be queued, whereas b keeps a realized mask that lacks the 0x20 it needs.
        runtime("other.service")->cgroup_realized_mask = unit_get_target_mask(o);
        runtime("other.service")->cgroup_enabled_mask = unit_get_enable_mask(o);
        runtime("s.slice")->cgroup_members_mask_valid = true; // stale: the rule drops it

        unit_add_family_to_cgroup_realize_queue(unit("s.slice"));
        std::vector<std::string> queued;
        m->cgroup_realize_queue.for_each([&](Unit *u) { queued.push_back(u->id); });
        // Queue order matters: the members of a slice come before the slice, and the walk goes up
        // to the root. a.service is missing because it was never realized, other.service because
        // its masks match.
        EXPECT_EQ(queued, (std::vector<std::string>{"b.service", "s.slice", "-.slice"}));
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0x20u);

        // Freeing the one member that needed memory: b no longer differs from what it needs, while other (in
        // -.slice, which lost memory from below) does.
        while (Unit *u = m->cgroup_realize_queue.first())
                unit_remove_from_cgroup_realize_queue(u);
        // No explicit walk follows, as freeing the unit starts the rule itself. Without a.service
        // nothing needs memory: b, whose realized mask never had the bit, matches again, while
        // other.service was recorded with 0x20 and now needs 0.
        unit_free(unit("a.service"));
        queued.clear();
        m->cgroup_realize_queue.for_each([&](Unit *u) { queued.push_back(u->id); });
        EXPECT_EQ(queued, (std::vector<std::string>{"s.slice", "other.service", "-.slice"}));
        EXPECT_EQ(unit_get_members_mask(unit("s.slice")), 0u);
}

// Between two walks of a slice's family only the members that may have changed are looked at again:
// each case below must still queue the sibling whose masks went out of date.
TEST_F(CGroupRealizeTest, FamilyRuleAcrossWalks) {
        make_manager();
        m->cgroup_supported = CGroupMask(0xFF);
        add("-.slice");
        add("s.slice", "-.slice");
        CGroupContext *a = add("a.service", "s.slice");
        add("b.service", "s.slice");
        a->memory_accounting = true;
        for (const char *name : {"-.slice", "s.slice", "a.service", "b.service"})
                ASSERT_NE(unit_setup_cgroup_runtime(unit(name)), nullptr);
        Unit *b = unit("b.service");
        runtime("b.service")->cgroup_realized = true;
        runtime("b.service")->cgroup_invalidated_mask = CGroupMask(0);
        active("b.service");
        // Plays the part of a successful realization of b by recording the masks it needs at this
        // moment. Any later change to its siblings makes the two differ.
        auto up_to_date = [&] {
                runtime("b.service")->cgroup_realized_mask = unit_get_target_mask(b);
                runtime("b.service")->cgroup_enabled_mask = unit_get_enable_mask(b);
        };
        // Empties the queue before walking, because a unit that is still queued would not be added
        // again and the result would mix two walks. Returns the ids in queue order.
        auto walk = [&] {
                while (Unit *u = m->cgroup_realize_queue.first())
                        unit_remove_from_cgroup_realize_queue(u);
                unit_add_family_to_cgroup_realize_queue(unit("s.slice"));
                std::vector<std::string> queued;
                m->cgroup_realize_queue.for_each([&](Unit *u) { queued.push_back(u->id); });
                return queued;
        };
        const std::vector<std::string> slices{"s.slice", "-.slice"}, with_b{"b.service", "s.slice", "-.slice"};
        up_to_date();
        // The walk is done twice with no change in between, so that the cases below start from a
        // family already seen as up to date.
        EXPECT_EQ(walk(), slices);
        EXPECT_EQ(walk(), slices);

        // A new member that needs the task counter.
        add("c.service", "s.slice")->tasks_accounting = true;
        // The new sibling raises what b needs from 0x20 to 0xA0, while its realized mask still
        // says 0x20.
        EXPECT_EQ(walk(), with_b);
        up_to_date();
        EXPECT_EQ(walk(), slices);

        // A member's settings changed and the loader said so.
        a->memory_accounting = false;
        unit_invalidate_cgroup_members_masks(unit("a.service"));
        EXPECT_EQ(walk(), with_b);

        // A member that stays out of date, as when its realization fails, is queued on every walk; once
        // inactive it is left alone, and queued again when it is active while still out of date.
        EXPECT_EQ(walk(), with_b);
        vxtest::answers_of(b).active_state = UNIT_INACTIVE;
        EXPECT_EQ(walk(), slices);
        active("b.service");
        EXPECT_EQ(walk(), with_b);
        up_to_date();
        EXPECT_EQ(walk(), slices);

        // Leaving the slice, by being freed, changes what the others need.
        unit_free(unit("c.service"));
        // Without c.service the 0x80 it brought is no longer needed, so the recorded masks of b
        // are too large this time. A surplus controller counts as out of date just as a lacking
        // one does.
        EXPECT_EQ(walk(), with_b);
}

TEST_F(CGroupRealizeTest, DefaultPathsAndClaims) {
        make_manager();
        add("-.slice");
        add("system.slice", "-.slice");
        add("a-b.slice", "-.slice");
        add("foo.service", "system.slice");
        add("bar.service", "-.slice");
        add("deep.service", "a-b.slice");
        add("cgroup.odd.service", "-.slice");
        add("init.scope", "-.slice");
        struct Case {
                const char *root, *name, *want;
        };
        // A slice name unfolds into its parents, so a-b.slice lies below a.slice although no
        // a.slice unit is added here. A name beginning with "cgroup." gets an underscore in front,
        // as it could clash with the kernel's own files in a cgroup directory. The root slice adds
        // nothing, which leaves just the manager's root.
        const Case cases[] = {
                {"", "foo.service", "/system.slice/foo.service"},
                {"", "bar.service", "/bar.service"},
                {"", "init.scope", "/init.scope"},
                {"", "deep.service", "/a.slice/a-b.slice/deep.service"},
                {"", "cgroup.odd.service", "/_cgroup.odd.service"},
                {"", "-.slice", ""},
                {"/payload", "foo.service", "/payload/system.slice/foo.service"},
                {"/payload", "-.slice", "/payload"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.root) + " " + c.name);
                // The return value is 0 when the string is already the same, as in most steps of
                // the loop, so only negative values are errors.
                ASSERT_GE(free_and_strdup(&m->cgroup_root, c.root), 0);
                char *p = nullptr;
                ASSERT_EQ(unit_default_cgroup_path(unit(c.name), &p), 0);
                EXPECT_STREQ(p, c.want);
                // The path is handed to the caller, who has to free it.
                free(p);
        }
        // The last case left "/payload" as the root; the claims below expect paths without it.
        ASSERT_GE(free_and_strdup(&m->cgroup_root, ""), 0);

        Unit *foo = unit("foo.service"), *bar = unit("bar.service");
        EXPECT_EQ(unit_pick_cgroup_path(foo), 0);
        EXPECT_STREQ(runtime("foo.service")->cgroup_path, "/system.slice/foo.service");
        // Setting the path a unit already has returns 0, a real change returns 1. The checks below
        // tell the two apart.
        EXPECT_EQ(unit_set_cgroup_path(foo, "/system.slice/foo.service"), 0);
        EXPECT_EQ(manager_get_unit_by_cgroup(m, "/system.slice/foo.service"), foo);

        // A path another unit holds is refused, and the unit keeps none.
        ASSERT_EQ(unit_set_cgroup_path(foo, "/bar.service"), 1);
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(unit_pick_cgroup_path(bar), -EEXIST); });
        EXPECT_LOGGED(log, "bar.service: Control group /bar.service exists already.");
        EXPECT_EQ(runtime("bar.service")->cgroup_path, nullptr);
        // The lookup climbs to parent paths, but system.slice has not picked a path in this test,
        // so nothing up there can answer for the released one.
        EXPECT_EQ(manager_get_unit_by_cgroup(m, "/system.slice/foo.service"), nullptr);

        // A new path keeps what the runtime read before it.
        runtime("foo.service")->cgroup_id = 42;
        runtime("foo.service")->warned_clamping_cpu_quota_period = true;
        CGroupRuntime *before = runtime("foo.service");
        ASSERT_EQ(unit_set_cgroup_path(foo, "/elsewhere"), 1);
        // Changing the path keeps the runtime object and its other fields, so a pointer to it
        // stays usable. Setting a null path likewise drops only the path.
        EXPECT_EQ(runtime("foo.service"), before);
        EXPECT_TRUE(before->warned_clamping_cpu_quota_period);
        EXPECT_EQ(manager_get_unit_by_cgroup(m, "/bar.service"), nullptr);
        ASSERT_EQ(unit_set_cgroup_path(foo, nullptr), 1);
        EXPECT_EQ(before->cgroup_path, nullptr);

        // A type without resource control has no path.
        Unit *t = vxtest::make_unit(m, "t.target");
        EXPECT_EQ(unit_pick_cgroup_path(t), -EINVAL);
}

TEST_F(CGroupRealizeTest, AttachThroughTheBusNeedsAUserManagerWithABus) {
        make_manager();
        add("a.service");
        // The two errors tell the reasons apart: -EINVAL for a manager that is not a user manager,
        // -EIO for a user manager that has no bus connection.
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit("a.service"), "/a.service", getpid()), -EINVAL);
        manager_free(m);
        // The fixture's destructor frees whatever m holds. Cleared here, m cannot still point to
        // the dead manager if the next make_manager() fails.
        m = nullptr;
        make_manager(RUNTIME_SCOPE_USER);
        add("b.service");
        EXPECT_EQ(unit_attach_pid_to_cgroup_via_bus(unit("b.service"), "/b.service", getpid()), -EIO);
}

TEST_F(CGroupRealizeTest, LookupByPath) {
        make_manager();
        add("-.slice");
        add("system.slice", "-.slice");
        add("foo.service", "system.slice");
        // Only paths that units have claimed can answer a lookup, so all three units pick theirs
        // first.
        ASSERT_EQ(unit_pick_cgroup_path(unit("-.slice")), 0);
        ASSERT_EQ(unit_pick_cgroup_path(unit("system.slice")), 0);
        ASSERT_EQ(unit_pick_cgroup_path(unit("foo.service")), 0);
        struct Case {
                std::string path;
                const char *want;
        };
        // The lookup strips one component at a time until a claimed path is left. Among the long
        // ones, a component that merely begins with "foo.service" must fall through to
        // system.slice. The last path is 26 characters of prefix plus PATH_MAX - 27, so PATH_MAX -
        // 1 in all, the longest that fits a PATH_MAX buffer with its terminator.
        const Case cases[] = {
                {"/system.slice/foo.service", "foo.service"},
                {"/system.slice/foo.service/sub/x", "foo.service"},
                {"/system.slice/other.service", "system.slice"},
                {"/system.slice", "system.slice"},
                {"/unknown/x", nullptr},
                {"/", nullptr},
                {"-.slice", nullptr},
                // Longer than a stack buffer: the walk still finds the unit.
                {"/system.slice/foo.service/" + std::string(3 * PATH_MAX, 'y') + "/z", "foo.service"},
                {"/system.slice/foo.service" + std::string(PATH_MAX, 'y'), "system.slice"},
                {"/system.slice/foo.service/" + std::string(PATH_MAX - 27, 'y'), "foo.service"},
        };
        for (const Case &c : cases) {
                // Some of the paths run to thousands of characters, so the trace shows just the
                // beginning.
                SCOPED_TRACE(c.path.substr(0, 64));
                Unit *u = manager_get_unit_by_cgroup(m, c.path.c_str());
                // EXPECT_STREQ takes two null pointers as equal and a null and a string as
                // different, so one check covers both found and not found.
                EXPECT_STREQ(u ? u->id : nullptr, c.want);
        }
        // The root slice holds the empty path, which no process path reaches.
        EXPECT_EQ(manager_get_unit_by_cgroup(m, ""), unit("-.slice"));
}

TEST_F(CGroupRealizeTest, LookupByProcess) {
        make_manager(RUNTIME_SCOPE_USER);
        add("init.scope");
        PidRef self = PIDREF_NULL, one = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&self, getpid()), 0);
        one.pid = 1;
        // The manager's own process belongs to init.scope. PID 1 does not belong to a user
        // manager's units, and neither PID 0 nor a null reference finds a unit.
        EXPECT_EQ(manager_get_unit_by_pidref(m, &self), unit("init.scope"));
        EXPECT_EQ(manager_get_unit_by_pidref(m, &one), nullptr);
        EXPECT_EQ(manager_get_unit_by_pid(m, 0), nullptr);
        EXPECT_EQ(manager_get_unit_by_pidref(m, nullptr), nullptr);
        pidref_done(&self);

        // The watched tables answer for a process no unit's cgroup claims.
        add("w.service");
        add("x.service");
        vxtest::LiveChild child;
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
        // Creates the table with an empty entry for the process; the array is put in its place
        // just below.
        ASSERT_GE(hashmap_ensure_put(&m->watch_pids_more, &pidref_hash_ops, &ref, nullptr), 0);
        // A null-terminated list of the units watching one process. The lookup answers with the
        // first, here x.service, until an entry in watch_pids takes precedence.
        Unit *more[] = {unit("x.service"), unit("w.service"), nullptr};
        ASSERT_EQ(hashmap_replace(m->watch_pids_more, &ref, more), 0);
        EXPECT_EQ(manager_get_unit_by_pidref(m, &ref), unit("x.service"));
        ASSERT_GE(hashmap_ensure_put(&m->watch_pids, &pidref_hash_ops, &ref, unit("w.service")), 0);
        EXPECT_EQ(manager_get_unit_by_pidref_watching(m, &ref), unit("w.service"));
        EXPECT_EQ(manager_get_unit_by_pid(m, child.pid()), unit("w.service"));
        // Both tables hold pointers to ref, and one also to the array, all of them on this stack.
        // They are emptied before ref is released and before the fixture frees the manager.
        hashmap_clear(m->watch_pids);
        hashmap_clear(m->watch_pids_more);
        pidref_done(&ref);
}

// The manager sits in init.scope: realizing that cgroup makes its memory-pressure source again; other
// units leave it alone.
TEST_F(CGroupRealizeTest, InitScopeRenewsTheMemoryPressureSource) {
        if (access("/proc/pressure/memory", F_OK) < 0)
                GTEST_SKIP() << "no pressure stall information";
        with_layout(Layout::Full, [&] {
                // A value inherited from the environment could direct the watch elsewhere, so it
                // is removed before the manager makes its source.
                ASSERT_EQ(unsetenv("MEMORY_PRESSURE_WATCH"), 0);
                ASSERT_NO_FATAL_FAILURE(make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups));
                vx_event_source *first = m->memory_pressure_source;
                ASSERT_TRUE(first) << "made by manager_new";
                // Held, so that a new source cannot take the old one's address.
                vx_event_source_ref(first);
                add("-.slice");
                add("system.slice", "-.slice");
                add("foo.service", "system.slice");
                add("init.scope", "-.slice");
                // foo.service goes first to show that realizing an ordinary unit keeps the source.
                // Only the realization of init.scope may replace it.
                EXPECT_EQ(unit_realize_cgroup(unit("foo.service")), 0);
                EXPECT_EQ(m->memory_pressure_source, first);
                EXPECT_EQ(unit_realize_cgroup(unit("init.scope")), 0);
                EXPECT_TRUE(m->memory_pressure_source);
                EXPECT_NE(m->memory_pressure_source, first);
                // The replaced source has been switched off, not just forgotten. The extra
                // reference taken above is what allows it to be asked at all, and it is given back
                // next.
                EXPECT_EQ(vx_event_source_get_enabled(first, nullptr), 0);
                vx_event_source_unref(first);
        });
}

// Realization, attachment and pruning in a cgroup2 tree of the test's own; the manager sets up its
// tree there as at boot.
TEST_F(CGroupRealizeTest, RealizeAttachPrune) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                vxtest::LiveChild stray; // a process of the root that the set-up moves
                make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups);
                EXPECT_STREQ(m->cgroup_root, "");
                EXPECT_EQ(cgroup_of(getpid()), "/init.scope");
                EXPECT_EQ(cgroup_of(stray.pid()), "/init.scope");
                EXPECT_GE(m->cgroup_pin_fd, 0);
                EXPECT_GE(m->cgroup_inotify_fd, 0);
                stray.reap();

                add("-.slice");
                add("system.slice", "-.slice");
                CGroupContext *c = add("foo.service", "system.slice");
                add("init.scope", "-.slice");
                for (const char *name : {"-.slice", "system.slice", "foo.service"})
                        active(name);
                Unit *foo = unit("foo.service");
                // The id is kept in binary and as text, and the attributes carry the text. Both
                // forms are filled here, and both are cleared later to make the attributes go
                // away.
                ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &foo->invocation_id), 0);
                vx_id128_to_string(foo->invocation_id, foo->invocation_id_string);
                c->delegate = true;
                c->moom_preference = MANAGED_OOM_PREFERENCE_AVOID;
                c->coredump_receive = true;
                ASSERT_GE(set_put_strdup(&unit_get_exec_context(foo)->log_filter_allowed_patterns, "ab"), 0);
                ASSERT_GE(set_put_strdup(&unit_get_exec_context(foo)->log_filter_denied_patterns, "cd"), 0);
                foo->survive_final_kill_signal = true;

                // An empty set realizes nothing; a suffix must stay below the unit's cgroup.
                Set *pids = set_new(&pidref_hash_ops);
                // Has to come before anything else touches foo: the checks that no runtime and no
                // directory exist would mean nothing after a first realization.
                EXPECT_EQ(unit_attach_pids_to_cgroup(foo, pids, nullptr), 0);
                EXPECT_EQ(runtime("foo.service"), nullptr);
                EXPECT_FALSE(is_dir("/sys/fs/cgroup/system.slice"));
                // The set is still empty, yet the result is -EINVAL and not 0, so the suffix is
                // checked before the empty set is let through. Refused are a path without a
                // leading slash, one with "..", and one with a doubled slash.
                for (const char *bad : {"sub", "/a/../b", "/a//b", "/.."})
                        EXPECT_EQ(unit_attach_pids_to_cgroup(foo, pids, bad), -EINVAL) << bad;

                vxtest::LiveChild child, gone;
                PidRef a = PIDREF_NULL, b = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&a, child.pid()), 0);
                // Both references are taken while the processes are alive. Reaping one afterwards
                // leaves a reference to a process that has vanished.
                ASSERT_EQ(pidref_set_pid(&b, gone.pid()), 0);
                gone.reap();
                ASSERT_EQ(set_put(pids, &a), 1);
                ASSERT_EQ(set_put(pids, &b), 1);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = unit_attach_pids_to_cgroup(foo, pids, nullptr); });
                // The result counts the processes moved: one child arrived, and the vanished one
                // is skipped with a log line rather than failing the call.
                EXPECT_EQ(r, 1);
                EXPECT_LOGGED(log, "PID " + std::to_string(b.pid) +
                                           " vanished before we could move it to target cgroup "
                                           "'/system.slice/foo.service', skipping");
                EXPECT_EQ(cgroup_of(child.pid()), "/system.slice/foo.service");
                CGroupRuntime *crt = runtime("foo.service");
                ASSERT_NE(crt, nullptr);
                EXPECT_TRUE(crt->cgroup_realized);
                EXPECT_NE(crt->cgroup_id, 0u);
                // Attaching realized the unit on the way, its parent slice included. An empty
                // invalidated mask means that everything pending has been written.
                EXPECT_EQ(crt->cgroup_invalidated_mask, 0u);
                EXPECT_TRUE(runtime("system.slice")->cgroup_realized);
                EXPECT_TRUE(unit_has_mask_realized(foo, unit_get_target_mask(foo), unit_get_enable_mask(foo)));
                EXPECT_STREQ(unit_get_realized_cgroup_path(foo, CGroupMask(0)), "/system.slice/foo.service");
                EXPECT_STREQ(migrate_callback(CGroupMask(0), foo), "/system.slice/foo.service");

                // The attributes of the system manager.
                const std::string dir = "/sys/fs/cgroup/system.slice/foo.service";
                EXPECT_EQ(xattr_of(dir, "trusted.invocation_id"), "0123456789abcdef0123456789abcdef");
                EXPECT_EQ(xattr_of(dir, "user.invocation_id"), "0123456789abcdef0123456789abcdef");
                EXPECT_EQ(xattr_of(dir, "trusted.delegate"), "1");
                EXPECT_EQ(xattr_of(dir, "user.delegate"), "1");
                EXPECT_EQ(xattr_of(dir, "user.coredump_receive"), "1");
                EXPECT_EQ(xattr_of(dir, "user.memwardd_avoid"), "1");
                EXPECT_EQ(xattr_of(dir, "user.memwardd_omit"), "<none>");
                EXPECT_EQ(xattr_of(dir, "user.survive_final_kill_signal"), "1");
                // A 0xff byte separates the allowed patterns from the denied ones. The literal is
                // split because a hex escape takes in all hex digits that follow, and "c" and "d"
                // would be read as part of it.
                EXPECT_EQ(xattr_of(dir, "user.scrivend_log_filter_patterns"), std::string("ab\xff"
                                                                                          "cd"));
                EXPECT_EQ(xattr_of("/sys/fs/cgroup/system.slice", "trusted.delegate"), "<none>");

                // Realized again with the settings gone: every attribute goes, the others' flip.
                foo->invocation_id = VX_ID128_NULL;
                foo->invocation_id_string[0] = '\0';
                c->moom_preference = MANAGED_OOM_PREFERENCE_OMIT;
                c->delegate = false;
                foo->survive_final_kill_signal = false;
                // Only the allowed patterns are cleared, so the attribute remains and starts with
                // the bare separator.
                set_clear_free(unit_get_exec_context(foo)->log_filter_allowed_patterns);
                // The new settings leave the unit's controller masks as they were. An invalidated
                // controller gives the realization something to do, and the attributes are brought
                // up to date along with it.
                unit_invalidate_cgroup(foo, CGROUP_MASK_PIDS);
                EXPECT_EQ(unit_realize_cgroup(foo), 0);
                // coredump_receive is still set on the context, yet its attribute goes too: it is
                // written only together with delegation, which was switched off.
                for (const char *gone_attr :
                     {"trusted.invocation_id", "user.invocation_id", "trusted.delegate", "user.delegate",
                      "user.coredump_receive", "user.memwardd_avoid", "user.survive_final_kill_signal"})
                        EXPECT_EQ(xattr_of(dir, gone_attr), "<none>") << gone_attr;
                EXPECT_EQ(xattr_of(dir, "user.memwardd_omit"), "1");
                EXPECT_EQ(xattr_of(dir, "user.scrivend_log_filter_patterns"), std::string("\xff"
                                                                                          "cd"));

                // A process in a cgroup deeper than the unit's belongs to the unit; a reused PID does not.
                EXPECT_EQ(manager_get_unit_by_pidref(m, &a), foo);
                PidRef pinned = PIDREF_NULL;
                {
                        vxtest::LiveChild brief;
                        ASSERT_EQ(cg_attach(VEXMORA_CGROUP_CONTROLLER, "/system.slice/foo.service", brief.pid()), 0);
                        ASSERT_EQ(pidref_set_pid(&pinned, brief.pid()), 0);
                        // The reference must hold a pidfd, for that is how the lookup after this
                        // block can tell that the process is gone, whatever becomes of its number.
                        ASSERT_GE(pinned.fd, 0);
                        EXPECT_EQ(manager_get_unit_by_pidref_cgroup(m, &pinned), foo);
                }
                EXPECT_EQ(manager_get_unit_by_pidref_cgroup(m, &pinned), nullptr);
                pidref_done(&pinned);

                // Pruning: a populated cgroup keeps its path; an empty one goes; the root slice never does.
                unit_prune_cgroup(foo);
                EXPECT_STREQ(runtime("foo.service")->cgroup_path, "/system.slice/foo.service");
                EXPECT_TRUE(is_dir(dir));
                child.reap();
                unit_prune_cgroup(foo);
                EXPECT_FALSE(is_dir(dir));
                EXPECT_EQ(runtime("foo.service"), crt);
                EXPECT_EQ(crt->cgroup_path, nullptr);
                EXPECT_FALSE(crt->cgroup_realized);
                // With its path given up, foo no longer answers, and the lookup climbs to
                // system.slice, which is realized in this test.
                EXPECT_EQ(manager_get_unit_by_cgroup(m, "/system.slice/foo.service"), unit("system.slice"));

                ASSERT_EQ(unit_realize_cgroup(unit("-.slice")), 0);
                unit_prune_cgroup(unit("-.slice"));
                EXPECT_STREQ(runtime("-.slice")->cgroup_path, "");
                EXPECT_TRUE(is_dir("/sys/fs/cgroup/init.scope"));
                // The set holds pointers to the two references, so it is freed before they are
                // released.
                set_free(pids);
                pidref_done(&a);
                pidref_done(&b);
        });
}

// The same life of a cgroup wherever the layout puts the manager's own hierarchy.
TEST_F(CGroupRealizeTest, PathsAttachAndPruneInEachLayout) {
        struct Case {
                Layout layout;
                const char *mount;
        };
        // Where the manager's own hierarchy is mounted in each layout. cgroup paths do not include
        // the mount point, so the checks on directories put it in front.
        const Case cases[] = {
                {Layout::Full, "/sys/fs/cgroup"},
                {Layout::Hybrid, "/sys/fs/cgroup/unified"},
                {Layout::Legacy, "/sys/fs/cgroup/vexmora"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(vxtest::layout_name(c.layout));
                with_layout(c.layout, [&] {
                        ASSERT_GE(cg_unified_cached(true), 0);
                        make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups);
                        // Watched through inotify only where the manager's hierarchy is cgroup2.
                        EXPECT_EQ(m->cgroup_inotify_source != nullptr, c.layout != Layout::Legacy);
                        EXPECT_EQ(m->cgroup_inotify_fd >= 0, c.layout != Layout::Legacy);
                        char *own = nullptr;
                        // PID 0 stands for the calling process, which the set-up has moved to
                        // init.scope below the root it found.
                        ASSERT_EQ(cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, 0, &own), 0);
                        EXPECT_STREQ(own, (std::string(m->cgroup_root) + "/init.scope").c_str());
                        free(own);
                        add("-.slice");
                        add("system.slice", "-.slice");
                        add("foo.service", "system.slice");
                        for (const char *name : {"-.slice", "system.slice", "foo.service"})
                                active(name);
                        Unit *foo = unit("foo.service");

                        vxtest::LiveChild child;
                        PidRef ref = PIDREF_NULL;
                        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
                        Set *pids = set_new(&pidref_hash_ops);
                        ASSERT_EQ(set_put(pids, &ref), 1);
                        EXPECT_EQ(unit_attach_pids_to_cgroup(foo, pids, "/sub"), -ENOENT); // not made for us
                        // The unit's cgroup is made by the manager, but a suffix below it has to
                        // exist already. Once the directory is there, the same call succeeds and
                        // reports one process moved.
                        vxtest::make_dirs(std::string(c.mount) + m->cgroup_root + "/system.slice/foo.service/sub");
                        EXPECT_EQ(unit_attach_pids_to_cgroup(foo, pids, "/sub"), 1);
                        std::string unit_path = std::string(m->cgroup_root) + "/system.slice/foo.service";
                        char *path = nullptr;
                        ASSERT_EQ(cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, child.pid(), &path), 0);
                        EXPECT_EQ(std::string(path), unit_path + "/sub");
                        free(path);
                        // The process sits in "/sub", which no unit has claimed; the lookup climbs
                        // one level and finds foo.
                        EXPECT_EQ(manager_get_unit_by_pid(m, child.pid()), foo);

                        unit_prune_cgroup(foo);
                        EXPECT_TRUE(is_dir(std::string(c.mount) + unit_path));
                        child.reap();
                        // Now that the child is gone the whole subtree can go, including the "sub"
                        // directory that the test made itself.
                        unit_prune_cgroup(foo);
                        EXPECT_FALSE(is_dir(std::string(c.mount) + unit_path));
                        EXPECT_EQ(runtime("foo.service")->cgroup_path, nullptr);
                        set_free(pids);
                        pidref_done(&ref);
                });
        }
}

// A member whose needs shrank gives its controllers up when its slice is realized, so that the slice
// can disable them.
TEST_F(CGroupRealizeTest, DisablePassDropsUnwantedControllers) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups);
                // Declares memory and pids as supported whatever the machine offers. The checks
                // below read the recorded masks, not the kernel's files.
                m->cgroup_supported = CGroupMask(m->cgroup_supported | CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS);
                add("-.slice");
                add("s.slice", "-.slice");
                add("s-t.slice", "s.slice");
                CGroupContext *a = add("a.service", "s-t.slice");
                for (const char *name : {"-.slice", "s.slice", "s-t.slice", "a.service"})
                        active(name);
                a->memory_accounting = true;
                a->tasks_accounting = true;
                // Realizing the service realizes the slices above it too, so s-t.slice is expected
                // to hold memory as well.
                ASSERT_EQ(unit_realize_cgroup(unit("a.service")), 0);
                EXPECT_TRUE(runtime("a.service")->cgroup_realized_mask & CGROUP_MASK_MEMORY);
                EXPECT_TRUE(runtime("s-t.slice")->cgroup_realized_mask & CGROUP_MASK_MEMORY);

                a->memory_accounting = false;
                unit_invalidate_cgroup_members_masks(unit("a.service"));
                // Only the outermost of the two slices is realized, yet the drop has to reach
                // s-t.slice and a.service below it. cgroup2 refuses to disable a controller for
                // children as long as one of them has it enabled for its own children, so the
                // lower levels give it up first.
                ASSERT_EQ(unit_realize_cgroup(unit("s.slice")), 0);
                EXPECT_FALSE(runtime("a.service")->cgroup_realized_mask & CGROUP_MASK_MEMORY);
                // pids is still wanted, so only the unwanted controller goes.
                EXPECT_TRUE(runtime("a.service")->cgroup_realized_mask & CGROUP_MASK_PIDS);
                EXPECT_FALSE(runtime("s-t.slice")->cgroup_realized_mask & CGROUP_MASK_MEMORY);
                EXPECT_FALSE(runtime("s.slice")->cgroup_realized_mask & CGROUP_MASK_MEMORY);
        });
}

// NFTSet=cgroup:inet:t:s puts the cgroup's id into the set while the cgroup exists.
TEST_F(CGroupRealizeTest, NftSetHoldsTheCgroupId) {
        if (!vxtest::have_nft())
                VX_SKIP_MISSING_PEER() << "nft is not installed";
        with_layout(Layout::Full, [&] {
                // A network namespace of its own keeps the table and set made below apart from the
                // machine's firewall rules.
                ASSERT_EQ(unshare(CLONE_NEWNET), 0);
                ASSERT_GE(cg_unified_cached(true), 0);
                vxtest::nft("add table inet t");
                vxtest::nft("add set inet t s '{ type cgroupsv2; }'");
                make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups);
                add("-.slice");
                CGroupContext *c = add("n.service", "-.slice");
                active("n.service");
                // Entries are written with the attributes, so the unit needs a controller: pids stands in for
                // one the machine offers (its files are not there, which realization only logs).
                m->cgroup_supported = CGROUP_MASK_PIDS;
                c->tasks_accounting = true;
                ASSERT_EQ(nft_set_add(&c->nft_set_context, NFT_SET_SOURCE_CGROUP, NFPROTO_INET, "t", "s"), 0);
                // An entry with another source names the same set. Realizing the cgroup must not
                // act on it, so exactly one element is expected afterwards.
                ASSERT_EQ(nft_set_add(&c->nft_set_context, NFT_SET_SOURCE_USER, NFPROTO_INET, "t", "s"), 0);

                std::string log = vxtest::capture_log([&] { ASSERT_EQ(unit_realize_cgroup(unit("n.service")), 0); });
                uint64_t id = runtime("n.service")->cgroup_id;
                ASSERT_NE(id, 0u);
                EXPECT_LOGGED(log, "Added NFT set: family inet, table t, set s, cgroup " + std::to_string(id));
                // The set stores the numeric id, but nft lists the element as the cgroup path the
                // id belongs to, hence the unit name.
                EXPECT_EQ(vxtest::nft_set_elements("inet", "t", "s"), R"(["n.service"])");

                unit_prune_cgroup(unit("n.service"));
                // Pruning takes the element out together with the directory, so no id of a removed
                // cgroup is left behind in the set.
                EXPECT_EQ(vxtest::nft_set_elements("inet", "t", "s"), "[]");
                EXPECT_FALSE(is_dir("/sys/fs/cgroup/n.service"));
        });
}

TEST_F(CGroupRealizeTest, UserManagerWritesItsFourAttributes) {
        with_layout(Layout::Full, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager(RUNTIME_SCOPE_USER, kWithCgroups);
                add("-.slice");
                CGroupContext *c = add("u.service", "-.slice");
                active("u.service");
                Unit *u = unit("u.service");
                ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &u->invocation_id), 0);
                vx_id128_to_string(u->invocation_id, u->invocation_id_string);
                // Set although a user manager writes no delegate attribute, because the coredump
                // attribute depends on delegation.
                c->delegate = true;
                c->coredump_receive = true;
                c->moom_preference = MANAGED_OOM_PREFERENCE_OMIT;
                u->survive_final_kill_signal = true;
                ASSERT_GE(set_put_strdup(&unit_get_exec_context(u)->log_filter_denied_patterns, "x"), 0);
                ASSERT_EQ(unit_realize_cgroup(u), 0);
                const std::string dir = "/sys/fs/cgroup/u.service";
                EXPECT_EQ(xattr_of(dir, "user.memwardd_omit"), "1");
                EXPECT_EQ(xattr_of(dir, "user.coredump_receive"), "1");
                EXPECT_EQ(xattr_of(dir, "user.scrivend_log_filter_patterns"), std::string("\xff"
                                                                                          "x"));
                // These settings were all given above, so a missing attribute comes from the
                // manager's scope and not from a missing setting.
                for (const char *none : {"user.invocation_id", "user.delegate", "user.survive_final_kill_signal"})
                        EXPECT_EQ(xattr_of(dir, none), "<none>") << none;
        });
}

TEST_F(CGroupRealizeTest, SetupRootStripping) {
        struct Case {
                RuntimeScope scope;
                const char *start, *root;
        };
        // A system manager strips a trailing init.scope, system.slice or system from the cgroup it
        // starts in; a user manager strips init.scope only. So "/u/system.slice" stays whole and
        // init.scope is made below it.
        const Case cases[] = {
                {RUNTIME_SCOPE_SYSTEM, "/init.scope", ""},
                {RUNTIME_SCOPE_SYSTEM, "/payload/system.slice", "/payload"},
                {RUNTIME_SCOPE_SYSTEM, "/payload/system", "/payload"},
                {RUNTIME_SCOPE_SYSTEM, "/payload", "/payload"},
                {RUNTIME_SCOPE_USER, "/u/init.scope", "/u"},
                {RUNTIME_SCOPE_USER, "/u/system.slice", "/u/system.slice"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.start);
                with_layout(Layout::Full, [&] {
                        ASSERT_GE(cg_unified_cached(true), 0);
                        vxtest::make_dirs(std::string("/sys/fs/cgroup") + c.start);
                        // The manager derives its root from the cgroup it runs in, so the test
                        // moves itself (PID 0) there before making one.
                        ASSERT_EQ(cg_attach(VEXMORA_CGROUP_CONTROLLER, c.start, 0), 0);
                        make_manager(c.scope, kWithCgroups);
                        EXPECT_STREQ(m->cgroup_root, c.root);
                        EXPECT_EQ(cgroup_of(getpid()), std::string(c.root) + "/init.scope");
                        EXPECT_EQ(manager_owns_host_root_cgroup(m), false); // a container, or not the root
                        manager_shutdown_cgroup(m, true);
                        // Shutting down resets the fields as well: a null root and -EBADF for the
                        // descriptor, so later code cannot take them for live values.
                        EXPECT_EQ(m->cgroup_root, nullptr);
                        EXPECT_EQ(m->cgroup_pin_fd, -EBADF);
                });
        }
}

TEST_F(CGroupRealizeTest, SetupOnLegacyHierarchy) {
        with_layout(Layout::Legacy, [&] {
                ASSERT_GE(cg_unified_cached(true), 0);
                make_manager(RUNTIME_SCOPE_SYSTEM, kWithCgroups);
                // Without cgroup2 there is no inotify watch on the manager's hierarchy. Empty
                // cgroups are reported through cgroup_empty_source, and the tree is pinned all the
                // same.
                EXPECT_EQ(m->cgroup_inotify_fd, -EBADF);
                EXPECT_EQ(m->cgroup_inotify_source, nullptr);
                EXPECT_NE(m->cgroup_empty_source, nullptr);
                EXPECT_GE(m->cgroup_pin_fd, 0);
        });
}

} // namespace
