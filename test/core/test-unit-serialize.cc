// A unit's section of the serialized state: the exact text written, the reader's rules for bad and odd
// values, what a switch of the root leaves out, and passing over a section, on a test-run manager with a
// scripted unit type whose own keys are the lines it read.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cgroup.h"
#include "context-unit.h"
#include "dbus-broker.h"
#include "fdset.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "scripted-unit.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-serialize.h"
#include "unit.h"
#include "user-util.h"

namespace {

using vxtest::capture_log;

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The type's own keys: what its deserialize-item operation was given, written back first.
std::vector<std::string> &type_items() {
        static std::vector<std::string> items;
        return items;
}

int type_serialize(Unit *, FILE *f, FDSet *) {
        for (const std::string &s : type_items())
                (void) fprintf(f, "%s\n", s.c_str());
        return 0;
}

int type_deserialize_item(Unit *, const char *key, const char *value, FDSet *) {
        if (streq(key, "type-bad"))
                return -EINVAL;
        type_items().push_back(std::string(key) + "=" + value);
        return 0;
}

struct UnitSerializeTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        OwnedFDSet fds{fdset_new()};

        void SetUp() override {
                services.table().serialize = type_serialize;
                services.table().deserialize_item = type_deserialize_item;
                type_items().clear();
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        }
        void TearDown() override { manager_free(m); }

        Unit *unit(const char *name = "a.service") {
                Unit *u = vxtest::make_unit(m, name);
                if (u) {
                        u->start_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 5};
                        u->auto_start_stop_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 16};
                }
                return u;
        }

        std::string write(Unit *u, bool switching_root = false) {
                int r = 1;
                std::string s = vxtest::written_to_stream(
                        [&](FILE *f) { return unit_serialize_state(u, f, fds.get(), switching_root); }, &r);
                EXPECT_EQ(r, 0);
                return s;
        }

        // Reads the section text (without the id line); the log of reading it.
        std::string read(Unit *u, const std::string &text, int expect = 0) {
                OwnedFile f = vxtest::serialization_stream_of(text);
                return capture_log([&] { EXPECT_EQ(unit_deserialize_state(u, f.get(), fds.get()), expect); });
        }
};

const std::string kGoldenKeys = "type-one=1\n"
                                "type-two=two words\n"
                                "state-change-timestamp=1700000000000000 5000000\n"
                                "inactive-exit-timestamp=1700000001000000 6000000\n"
                                "active-enter-timestamp=1700000002000000 7000000\n"
                                "active-exit-timestamp=1700000003000000 8000000\n"
                                "inactive-enter-timestamp=1700000004000000 9000000\n"
                                "condition-timestamp=1700000005000000 10000000\n"
                                "assert-timestamp=1700000006000000 11000000\n"
                                "start-ratelimit=4000000 10000000 2 5\n"
                                "auto-start-stop-ratelimit=0 10000000 0 16\n"
                                "condition-result=no\n"
                                "assert-result=yes\n"
                                "transient=yes\n"
                                "in-audit=yes\n"
                                "debug-invocation=no\n"
                                "exported-invocation-id=yes\n"
                                "exported-log-level-max=no\n"
                                "exported-log-extra-fields=yes\n"
                                "exported-log-rate-limit-interval=no\n"
                                "exported-log-rate-limit-burst=yes\n"
                                "ref-uid=4711\n"
                                "ref-gid=4712\n"
                                "invocation-id=0123456789abcdef0123456789abcdef\n"
                                "freezer-state=frozen\n"
                                "markers=needs-reload needs-restart\n";
const std::string kGoldenJob = "job\n"
                               "job-id=7\n"
                               "job-type=start\n"
                               "job-state=waiting\n"
                               "job-irreversible=no\n"
                               "job-sent-dbus-new-signal=no\n"
                               "job-ignore-order=no\n"
                               "\n";

TEST_F(UnitSerializeTest, GoldenSectionReadsBackAndWritesUnchanged) {
        Unit *u = unit();
        ASSERT_NE(u, nullptr);
        std::string section = kGoldenKeys + kGoldenJob + "\n";
        read(u, section);
        EXPECT_EQ(type_items(), (std::vector<std::string>{"type-one=1", "type-two=two words"}));
        EXPECT_EQ(u->start_ratelimit.begin, 4000000u);
        EXPECT_EQ(u->start_ratelimit.num, 2u);
        EXPECT_FALSE(u->condition_result);
        EXPECT_TRUE(u->in_audit);
        EXPECT_EQ(u->ref_uid, 4711u);
        EXPECT_EQ(u->ref_gid, 4712u);
        EXPECT_STREQ(u->invocation_id_string, "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(u->freezer_state, FREEZER_FROZEN);
        ASSERT_NE(u->job, nullptr);
        EXPECT_EQ(u->job->type, JOB_START);

        EXPECT_EQ(write(u), "a.service\n" + section);
        EXPECT_EQ(write(u, /* switching_root= */ true), "a.service\n" + kGoldenKeys + "\n");
}

TEST_F(UnitSerializeTest, FreshUnitWritesOnlyTheAlwaysKeys) {
        Unit *u = unit();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(write(u), "a.service\n"
                            "start-ratelimit=0 10000000 0 5\n"
                            "auto-start-stop-ratelimit=0 10000000 0 16\n"
                            "transient=no\n"
                            "in-audit=no\n"
                            "debug-invocation=no\n"
                            "exported-invocation-id=no\n"
                            "exported-log-level-max=no\n"
                            "exported-log-extra-fields=no\n"
                            "exported-log-rate-limit-interval=no\n"
                            "exported-log-rate-limit-burst=no\n"
                            "freezer-state=running\n"
                            "\n");
}

TEST_F(UnitSerializeTest, CGroupRuntimeKeysSitBetweenFlagsAndReferences) {
        vxtest::ContextUnitType sockets{UNIT_SOCKET};
        Unit *u = &vxtest::make_context_unit(m, "a.socket")->meta;
        ASSERT_NE(unit_setup_cgroup_runtime(u), nullptr);
        u->ref_uid = 4711; // order only: no reference is taken, none dropped
        std::string text = write(u);
        u->ref_uid = UID_INVALID;
        size_t flags = text.find("exported-log-rate-limit-burst=no\n"), runtime = text.find("cpu-usage-base="),
               ref = text.find("ref-uid=4711\n");
        ASSERT_NE(runtime, std::string::npos) << text;
        EXPECT_LT(flags, runtime);
        EXPECT_LT(runtime, ref);

        // A realized cgroup of the previous instance gets all its settings written again.
        Unit *v = &vxtest::make_context_unit(m, "b.socket")->meta;
        CGroupRuntime *crt = unit_setup_cgroup_runtime(v);
        ASSERT_NE(crt, nullptr);
        read(v, "cgroup-realized=yes\n");
        EXPECT_TRUE(crt->cgroup_realized);
        EXPECT_EQ(crt->cgroup_invalidated_mask & _CGROUP_MASK_ALL, _CGROUP_MASK_ALL);
        EXPECT_TRUE(crt->cgroup_invalidated_mask & CGROUP_MASK_BPF_FIREWALL);
        unit_free(u);
        unit_free(v);
}

TEST_F(UnitSerializeTest, BusReferencesAreWrittenOncePerReference) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "no dbus-daemon";
        vxtest::TempDir dir("vx-unit-serialize");
        vxtest::DbusBroker broker(dir.path());
        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        const char *me = nullptr;
        ASSERT_EQ(broker.connect_client(bus.put(), m->event_loop, &me), 0);

        Unit *u = unit();
        ASSERT_NE(u, nullptr);
        ASSERT_GE(vx_bus_track_new(bus.get(), &u->bus_track, nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_track_set_recursive(u->bus_track, 1), 0);
        ASSERT_GE(vx_bus_track_add_name(u->bus_track, me), 0);
        ASSERT_GE(vx_bus_track_add_name(u->bus_track, me), 0);
        std::string text = write(u);
        std::string refs = std::string("freezer-state=running\nref=") + me + "\nref=" + me + "\n\n";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), refs.size())), refs);
        u->bus_track = vx_bus_track_unref(u->bus_track);

        Unit *v = unit("b.service");
        ASSERT_NE(v, nullptr);
        read(v, text.substr(text.find('\n') + 1));
        EXPECT_EQ(strv_length(v->deserialized_refs), 2u);
}

TEST_F(UnitSerializeTest, BadAndOddValues) {
        struct Row {
                const char *what;
                std::function<void(Unit *)> before;
                std::string text;
                std::function<void(Unit *)> check;
                const char *logged; // nullptr: no expectation
        };
        usec_t t0 = now(CLOCK_REALTIME);
        const Row rows[] = {
                {"unknown marker word", [](Unit *u) { u->markers = 1u << UNIT_MARKER_NEEDS_RESTART; },
                 "markers=needs-reload bogus\n",
                 [](Unit *u) {
                         EXPECT_EQ(u->markers, (1u << UNIT_MARKER_NEEDS_RELOAD) | (1u << UNIT_MARKER_NEEDS_RESTART));
                 },
                 "Unknown unit marker \"bogus\", ignoring."},
                {"rate limit of another interval", nullptr, "start-ratelimit=4000000 20000000 3 5\n",
                 [](Unit *u) {
                         EXPECT_EQ(u->start_ratelimit.begin, 4000000u);
                         EXPECT_EQ(u->start_ratelimit.num, 0u);
                         EXPECT_EQ(u->start_ratelimit.interval, 10 * USEC_PER_SEC);
                 },
                 nullptr},
                {"rate limit of another burst", nullptr, "auto-start-stop-ratelimit=4000000 10000000 3 7\n",
                 [](Unit *u) {
                         EXPECT_EQ(u->auto_start_stop_ratelimit.begin, 4000000u);
                         EXPECT_EQ(u->auto_start_stop_ratelimit.num, 0u);
                         EXPECT_EQ(u->auto_start_stop_ratelimit.burst, 16u);
                 },
                 nullptr},
                {"job line with a value", nullptr, "job=5 start\njob-id=5\njob-type=start\n\n",
                 [](Unit *u) {
                         EXPECT_EQ(u->job, nullptr);
                         EXPECT_EQ(type_items(), (std::vector<std::string>{"job-id=5", "job-type=start"}));
                 },
                 "Update from too old vexmora versions are unsupported, cannot deserialize job: 5 start"},
                {"no state change time", nullptr, "transient=yes\n",
                 [t0](Unit *u) { EXPECT_GE(u->state_change_timestamp.realtime, t0); }, nullptr},
                {"zero state change time", nullptr, "state-change-timestamp=0 0\n",
                 [t0](Unit *u) { EXPECT_GE(u->state_change_timestamp.realtime, t0); }, nullptr},
                {"no condition result", [](Unit *u) { u->condition_result = false; },
                 "condition-timestamp=1700000005000000 10000000\n",
                 [](Unit *u) {
                         EXPECT_FALSE(u->condition_result);
                         EXPECT_EQ(u->condition_timestamp.monotonic, 10000000u);
                 },
                 nullptr},
                {"unknown key", nullptr, "no-such-key=1\n",
                 [](Unit *) { EXPECT_EQ(type_items(), std::vector<std::string>{"no-such-key=1"}); }, nullptr},
                {"type refuses its key", nullptr, "type-bad=1\n", nullptr,
                 "Failed to deserialize unit parameter 'type-bad', ignoring."},
                {"bad boolean", [](Unit *u) { u->in_audit = true; }, "in-audit=maybe\n",
                 [](Unit *u) { EXPECT_TRUE(u->in_audit); }, "Failed to parse \"in-audit=maybe\", ignoring."},
                {"bad timestamp", nullptr, "active-enter-timestamp=-1 5\n",
                 [](Unit *u) { EXPECT_EQ(u->active_enter_timestamp.monotonic, 0u); }, nullptr},
                {"bad ids", nullptr, "invocation-id=xyz\nref-uid=-3\nfreezer-state=melting\n",
                 [](Unit *u) {
                         EXPECT_STREQ(u->invocation_id_string, "");
                         EXPECT_FALSE(uid_is_valid(u->ref_uid));
                         EXPECT_EQ(u->freezer_state, FREEZER_RUNNING);
                 },
                 "Failed to parse \"freezer-state=melting\", ignoring."},
        };
        int i = 0;
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                type_items().clear();
                std::string name = "row" + std::to_string(i++) + ".service";
                Unit *u = unit(name.c_str());
                ASSERT_NE(u, nullptr);
                if (row.before)
                        row.before(u);
                std::string log = read(u, row.text);
                if (row.check)
                        row.check(u);
                if (row.logged) {
                        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
                }
        }
}

TEST_F(UnitSerializeTest, SwitchRootLeavesOutExcludedTypes) {
        EXPECT_TRUE(unit_vtable[UNIT_MOUNT]->exclude_from_switch_root_serialization);
        EXPECT_TRUE(unit_vtable[UNIT_AUTOMOUNT]->exclude_from_switch_root_serialization);
        vxtest::ScriptedUnitType mounts{UNIT_MOUNT};
        mounts.table().exclude_from_switch_root_serialization = true;
        Unit *u = vxtest::make_unit(m, "a.mount");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(write(u, /* switching_root= */ true), "");
        EXPECT_EQ(write(u).rfind("a.mount\n", 0), 0u);
        unit_free(u); // while the scripted table is still in place
}

TEST_F(UnitSerializeTest, SkipPassesExactlyOneSection) {
        // The section's jobs and its end, then the next section; then a section the stream cuts short.
        OwnedFile f = vxtest::serialization_stream_of("x=1\njob\njob-id=3\n\njob\njob-id=4\n\n\nb.service\n"
                                                      "job=old\ny=2\n");
        capture_log([&] { EXPECT_EQ(unit_deserialize_state_skip(f.get()), 1); });
        char buf[64];
        ASSERT_NE(fgets(buf, sizeof buf, f.get()), nullptr);
        EXPECT_STREQ(buf, "b.service\n");
        EXPECT_EQ(unit_deserialize_state_skip(f.get()), 0);
}

using UnitSerializeDeathTest = UnitSerializeTest;

TEST_F(UnitSerializeDeathTest, TypeWithOnlyOneOperationIsAnAssertion) {
#ifdef NDEBUG
        GTEST_SKIP() << "assertions are compiled out";
#else
        services.table().deserialize_item = nullptr;
        Unit *u = unit();
        ASSERT_NE(u, nullptr);
        EXPECT_DEATH(write(u), "");
#endif
}

} // namespace
