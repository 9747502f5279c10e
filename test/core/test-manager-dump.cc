// The manager's dump: the header of a full dump, the selection by patterns, the string forms and the test-run
// summary.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "dbus-broker.h"
#include "malloc-string.h"
#include "manager.h"
#include "missing-peer.h"
#include "scripted-unit.h"
#include "temp-dir.h"
#include "time-format.h"
#include "unit-search-path.h"
#include "vexmora/vx-bus.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

struct ManagerDumpTest : testing::Test {
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::TempDir units{"vx-manager-dump-units"}; // the search path: no drop-ins
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, units.path()), 0);
                for (const char *name : {"a.target", "b.target"}) {
                        Job *j = nullptr;
                        ASSERT_EQ(manager_add_job_by_name(m, JOB_START, name, JOB_REPLACE, nullptr, nullptr, &j), 0);
                        ASSERT_NE(j, nullptr);
                }
                Unit *c = vxtest::make_unit(m, "c.target");
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(unit_add_name(c, "alias-of-c.target"), 0);
        }
        void TearDown() override {
                manager_free(m);
                vxtest::scripted_answers().clear();
        }

        std::string dump(std::vector<const char *> patterns, bool with_patterns = true) {
                patterns.push_back(nullptr);
                char *s = nullptr;
                EXPECT_EQ(
                        manager_get_dump_string(m, with_patterns ? const_cast<char **>(patterns.data()) : nullptr, &s),
                        0);
                return vxtest::take_string(s);
        }
};

size_t count(const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1))
                n++;
        return n;
}

TEST_F(ManagerDumpTest, FullDump) {
        m->timestamps[MANAGER_TIMESTAMP_KERNEL] = {.realtime = 0, .monotonic = 1500 * USEC_PER_MSEC};
        m->timestamps[MANAGER_TIMESTAMP_USERSPACE] = {.realtime = 1700000000 * USEC_PER_SEC,
                                                      .monotonic = 2 * USEC_PER_SEC};
        std::string s = dump({}, /* with_patterns= */ false);

        EXPECT_EQ(s.rfind("Manager: vexmora ", 0), 0u) << s;
        EXPECT_EQ(count(s, "\nFeatures: "), 1u) << s;
        // Only the stamps that are set; one without a realtime part is a span.
        EXPECT_EQ(count(s, "Timestamp "), 2u) << s;
        EXPECT_EQ(count(s, "\nTimestamp kernel: 1.500000s\n"), 1u) << s;
        char buf[FORMAT_TIMESTAMP_MAX];
        EXPECT_EQ(
                count(s, std::string("\nTimestamp userspace: ") +
                                 format_timestamp_style(buf, sizeof buf, 1700000000 * USEC_PER_SEC, TIMESTAMP_PRETTY) +
                                 "\n"),
                1u)
                << s;
        // Every unit once under its primary name, and every job.
        for (const char *u : {"a.target", "b.target", "c.target"})
                EXPECT_EQ(count(s, std::string(" Unit ") + u + ":\n"), 1u) << s;
        EXPECT_EQ(count(s, "alias-of-c"), 1u) << "only as the unit's alias: " << s;
        EXPECT_EQ(count(s, "\tAlias: alias-of-c.target\n"), 1u) << s;
        EXPECT_EQ(count(s, "\tAction: a.target -> start\n"), 2u) << "the unit's job and the job list: " << s;
}

// Every subscribed client once, in a full dump only.
TEST_F(ManagerDumpTest, Subscribers) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "no dbus-daemon";
        vxtest::TempDir dir("vx-manager-dump");
        vxtest::DbusBroker broker(dir.path());
        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        const char *me = nullptr;
        ASSERT_EQ(broker.connect_client(bus.put(), m->event_loop, &me), 0);
        ASSERT_GE(vx_bus_track_new(bus.get(), &m->subscribed, nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_track_add_name(m->subscribed, me), 0);

        std::string s = dump({}, /* with_patterns= */ false);
        EXPECT_EQ(count(s, std::string("\nSubscribed: ") + me + "\n"), 1u) << s;
        EXPECT_EQ(count(dump({"a.target"}), "Subscribed"), 0u);
        m->subscribed = vx_bus_track_unref(m->subscribed);
}

TEST_F(ManagerDumpTest, Patterns) {
        struct Row {
                std::vector<const char *> patterns;
                std::vector<const char *> units;
        } rows[] = {
                {{"a.*"}, {"a.target"}},
                {{"[bc].target", "nothing"}, {"b.target", "c.target"}},
                {{"zzz*"}, {}},
                // An empty list selects everything, but is no full dump.
                {{}, {"a.target", "b.target", "c.target"}},
        };
        for (const Row &row : rows) {
                std::string s = dump(row.patterns);
                SCOPED_TRACE(s);
                // The header's lines; the units' own timestamp lines are indented.
                for (const char *header : {"Manager:", "Features:", "Timestamp ", "Subscribed:"})
                        EXPECT_EQ(count("\n" + s, std::string("\n") + header), 0u) << header;
                size_t jobs = 0;
                for (const char *u : row.units) {
                        EXPECT_EQ(count(s, std::string(" Unit ") + u + ":\n"), 1u) << u;
                        jobs += std::string(u) != "c.target";
                }
                EXPECT_EQ(count(s, " Unit "), row.units.size());
                EXPECT_EQ(count(s, "-> Job "), 2 * jobs);
                if (row.units.empty()) {
                        EXPECT_EQ(s, "");
                }
        }
}

TEST_F(ManagerDumpTest, JobsStringAndPrefix) {
        const char *patterns[] = {"b.target", nullptr};
        char *s = nullptr;
        ASSERT_EQ(manager_get_dump_jobs_string(m, const_cast<char **>(patterns), "  ", &s), 0);
        std::string jobs = vxtest::take_string(s);
        EXPECT_EQ(jobs.rfind("  -> Job ", 0), 0u) << jobs;
        EXPECT_EQ(count(jobs, "  \tAction: b.target -> start\n"), 1u) << jobs;
        EXPECT_EQ(count(jobs, "a.target"), 0u) << jobs;
}

TEST_F(ManagerDumpTest, TestSummary) {
        testing::internal::CaptureStdout();
        manager_test_summary(m);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        size_t units = out.find("-> By units:\n"), jobs = out.find("-> By jobs:\n");
        ASSERT_EQ(units, 0u) << out;
        ASSERT_NE(jobs, std::string::npos) << out;
        EXPECT_EQ(count(out.substr(0, jobs), " Unit "), 3u) << out;
        EXPECT_EQ(count(out.substr(jobs), "\n\t-> Job "), 2u) << out;
        EXPECT_EQ(count(out.substr(jobs), "\n\t\tAction: "), 2u) << out;
        // Every dumped line carries the tab.
        EXPECT_EQ(count(out, "\n"), count(out, "\n\t") + 2) << "only the jobs header and the end lack it: " << out;
}

} // namespace
