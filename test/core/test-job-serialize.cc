// Jobs inside their unit's section of the serialized state: the lines written, the reader's rules,
// installation of a read job and its coldplug, on a test-run manager with a scripted unit type.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "activation-details.h"
#include "dbus-broker.h"
#include "fd-util.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "missing-peer.h"
#include "scripted-activation-details.h"
#include "scripted-unit.h"
#include "serialize.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

std::string written(Job *j) {
        FILE *f = nullptr;
        EXPECT_EQ(open_serialization_file("vexmora-test", &f), 0);
        OwnedFile owned{f};
        EXPECT_EQ(job_serialize(j, f), 0);
        rewind(f);
        std::string s;
        for (int c; (c = fgetc(f)) != EOF;)
                s += static_cast<char>(c);
        return s;
}

struct JobSerializeTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        Unit *u = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                u = vxtest::make_unit(m, "a.service");
                ASSERT_NE(u, nullptr);
        }
        void TearDown() override { manager_free(m); }

        // A raw job read from text; the log of reading it in *log.
        Job *read(const std::string &text, std::string *log = nullptr, int expect = 0) {
                Job *j = job_new_raw(u);
                EXPECT_NE(j, nullptr);
                OwnedFile f = vxtest::serialization_stream_of(text);
                std::string l = capture_log([&] { EXPECT_EQ(job_deserialize(j, f.get()), expect); });
                if (log)
                        *log = l;
                return j;
        }

        // Reads and installs: the installation's result; the job is freed when it fails.
        int read_and_install(const std::string &text, Job **ret = nullptr, std::string *log = nullptr) {
                Job *j = read(text, log);
                int r = 1;
                std::string l = capture_log([&] { r = job_install_deserialized(j); });
                if (log)
                        *log += l;
                if (r < 0)
                        job_free(j);
                else if (ret)
                        *ret = j;
                return r;
        }
};

TEST_F(JobSerializeTest, WaitingStartJobWritesExactlyItsLines) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "no dbus-daemon";
        vxtest::TempDir dir("vx-job-serialize");
        vxtest::DbusBroker broker(dir.path());
        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        const char *me = nullptr;
        ASSERT_EQ(broker.connect_client(bus.put(), m->event_loop, &me), 0);

        u->job_timeout = 60 * USEC_PER_SEC;
        Job *j = job_new(u, JOB_START);
        ASSERT_NE(j, nullptr);
        ASSERT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
        ASSERT_EQ(job_install(j), j);
        j->irreversible = true;
        ASSERT_EQ(job_start_timer(j, false), 0);
        ASSERT_GE(vx_bus_track_new(bus.get(), &j->bus_track, nullptr, nullptr), 0);
        ASSERT_GE(vx_bus_track_set_recursive(j->bus_track, 1), 0);
        ASSERT_GE(vx_bus_track_add_name(j->bus_track, me), 0);
        ASSERT_GE(vx_bus_track_add_name(j->bus_track, me), 0);

        std::string expected = "job-id=" + std::to_string(j->id) +
                               "\n"
                               "job-type=start\n"
                               "job-state=waiting\n"
                               "job-irreversible=yes\n"
                               "job-sent-dbus-new-signal=" +
                               (j->sent_dbus_new_signal ? "yes" : "no") +
                               "\n"
                               "job-ignore-order=no\n"
                               "job-begin=" +
                               std::to_string(j->begin_usec) + "\nsubscribed=" + me + "\nsubscribed=" + me + "\n\n";
        std::string text = written(j);
        EXPECT_EQ(text, expected);

        Job *n = read(text);
        OwnedJob owned{n};
        EXPECT_EQ(n->id, j->id);
        EXPECT_EQ(n->type, JOB_START);
        EXPECT_EQ(n->state, JOB_WAITING);
        EXPECT_TRUE(n->irreversible);
        EXPECT_FALSE(n->ignore_order);
        EXPECT_EQ(n->begin_usec, j->begin_usec);
        EXPECT_EQ(strv_length(n->deserialized_clients), 2u);
        EXPECT_STREQ(n->deserialized_clients[0], me);
        EXPECT_STREQ(n->deserialized_clients[1], me);
        j->bus_track = vx_bus_track_unref(j->bus_track);
}

TEST_F(JobSerializeTest, ActivationDetailsRoundTrip) {
        vxtest::ScriptedActivationDetailsType timers;
        Job *j = read("job-id=3\njob-type=start\nactivation-details-unit-type=timer\n"
                      "activation-details-unit-name=a.timer\n\n");
        OwnedJob owned{j};
        ASSERT_NE(j->activation_details, nullptr);
        EXPECT_EQ(j->activation_details->trigger_unit_type, UNIT_TIMER);
        EXPECT_STREQ(j->activation_details->trigger_unit_name, "a.timer");
        EXPECT_NE(written(j).find("activation-details-unit-type=timer\nactivation-details-unit-name=a.timer\n"),
                  std::string::npos);
}

TEST_F(JobSerializeTest, ReaderRules) {
        struct Row {
                const char *line;
                const char *logged;
        } rows[] = {
                {"job-id=x", "Failed to parse job id value: x"},
                {"job-type=fly", "Failed to parse job type: fly"},
                {"job-type=try-restart", "Cannot deserialize job of type: try-restart"},
                {"job-state=sleeping", "Failed to parse job state: sleeping"},
                {"job-irreversible=perhaps", "Failed to parse job irreversible flag: perhaps"},
                {"job-sent-dbus-new-signal=2", "Failed to parse job sent_dbus_new_signal flag: 2"},
                {"job-ignore-order=", "Failed to parse job ignore_order flag: "},
                {"activation-details-unit-name=a.timer", "Failed to parse job ActivationDetails element: a.timer"},
                {"job-color=blue", "Unknown job serialization key: job-color"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.line);
                std::string log;
                Job *j = read(std::string(row.line) + "\n\n", &log);
                EXPECT_LOGGED(log, row.logged);
                EXPECT_EQ(j->type, _JOB_TYPE_INVALID);
                EXPECT_EQ(j->id, 0u);
                job_free(j);
        }
}

TEST_F(JobSerializeTest, NoNeverClearsAFlag) {
        Job *j = read("job-irreversible=yes\njob-irreversible=no\njob-ignore-order=yes\njob-ignore-order=no\n\n");
        OwnedJob owned{j};
        EXPECT_TRUE(j->irreversible);
        EXPECT_TRUE(j->ignore_order);
}

TEST_F(JobSerializeTest, ReadingStopsAtTheEmptyLine) {
        OwnedFile f = vxtest::serialization_stream_of("job-id=4\njob-type=stop\n\nnext-key=1\n");
        Job *j = job_new_raw(u);
        OwnedJob owned{j};
        EXPECT_EQ(job_deserialize(j, f.get()), 0);
        EXPECT_EQ(j->id, 4u);
        EXPECT_EQ(j->type, JOB_STOP);
        char buf[32] = {};
        ASSERT_NE(fgets(buf, sizeof buf, f.get()), nullptr);
        EXPECT_STREQ(buf, "next-key=1\n");
}

TEST_F(JobSerializeTest, InstallRefusals) {
        std::string log;
        EXPECT_EQ(read_and_install("job-id=5\njob-type=try-restart\n\n", nullptr, &log), -EINVAL);
        EXPECT_LOGGED(log, "Invalid job type n/a in deserialization.");

        Job *first = nullptr;
        ASSERT_EQ(read_and_install("job-id=5\njob-type=start\njob-state=running\n\n", &first), 0);
        EXPECT_EQ(u->job, first);
        EXPECT_TRUE(first->installed);
        EXPECT_EQ(m->n_running_jobs, 1u);
        EXPECT_EQ(manager_get_job(m, 5), first);

        EXPECT_EQ(read_and_install("job-id=6\njob-type=stop\n\n", nullptr, &log), -EEXIST);
        EXPECT_LOGGED(log, "Unit already has a job installed. Not installing deserialized job.");
        // The nop slot is free, but the id is taken.
        EXPECT_EQ(read_and_install("job-id=5\njob-type=nop\n\n", nullptr, &log), -EEXIST);
        EXPECT_LOGGED(log, "Job ID 5 already used, cannot deserialize job.");
        EXPECT_EQ(u->nop_job, nullptr);

        m->current_job_id = 40;
        Job *nop = nullptr;
        ASSERT_EQ(read_and_install("job-type=nop\n\n", &nop, &log), 0);
        EXPECT_EQ(nop->id, 40u);
        EXPECT_EQ(u->nop_job, nop);
        EXPECT_LOGGED(log, "Reinstalled deserialized job a.service/nop as 40");
        // Neither merged nor queued nor announced.
        EXPECT_FALSE(nop->in_run_queue || nop->in_dbus_queue || nop->in_gc_queue);
}

TEST_F(JobSerializeTest, ColdplugQueuesAndArmsTheTimer) {
        usec_t now_usec = now(CLOCK_MONOTONIC);
        u->job_timeout = 100 * USEC_PER_SEC;
        u->job_running_timeout = 5 * USEC_PER_SEC;
        struct Row {
                std::string text;
                bool in_run_queue;
                usec_t deadline; // 0: no timer
        } rows[] = {
                {"job-id=7\njob-type=start\n\n", true, 0},
                {"job-id=7\njob-type=start\njob-state=running\njob-begin=" + std::to_string(now_usec) +
                         "\njob-begin-running=" + std::to_string(now_usec + USEC_PER_SEC) + "\n\n",
                 false, now_usec + 6 * USEC_PER_SEC},
                {"job-id=7\njob-type=start\njob-begin=" + std::to_string(now_usec) + "\n\n", true,
                 now_usec + 100 * USEC_PER_SEC},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.text);
                Job *j = nullptr;
                ASSERT_EQ(read_and_install(row.text, &j), 0);
                EXPECT_EQ(job_coldplug(j), 0);
                EXPECT_EQ(j->in_run_queue, row.in_run_queue);
                if (row.deadline == 0)
                        EXPECT_EQ(j->timer_event_source, nullptr);
                else {
                        ASSERT_NE(j->timer_event_source, nullptr);
                        uint64_t t = 0;
                        ASSERT_EQ(vx_event_source_get_time(j->timer_event_source, &t), 0);
                        EXPECT_EQ(t, row.deadline);
                        const char *d = nullptr;
                        ASSERT_EQ(vx_event_source_get_description(j->timer_event_source, &d), 0);
                        EXPECT_STREQ(d, "job-timeout");
                }
                job_uninstall(j);
                job_free(j);
        }
}

} // namespace
