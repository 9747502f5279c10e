// The manager's clock watch and unit audit records on a whole machine: the clock is set for real (for
// scripted units and for a timer loaded from its file), and with no audit daemon the kernel writes the
// records to its log, those sent directly and those of units' state changes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <libaudit.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audit-fd.h"
#include "bus-error.h"
#include "event-run.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "pid1-handover.h"
#include "scripted-unit.h"
#include "temp-dir.h"
#include "timer.h"
#include "unit-search-path.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

std::vector<std::string> calls;

// The kernel prints audit records under printk's rate limit, which a burst of records (its own among them)
// would run into.
void unlimit_printk() {
        int fd = open("/proc/sys/kernel/printk_ratelimit", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, "0\n", 2), 2) << strerror(errno);
        close(fd);
}

// The manager's audit socket in *fd, with the kernel taking user records and printing them unlimited.
void audit_on(int *fd) {
        *fd = get_audit_fd();
        ASSERT_GE(*fd, 0);
        // Without a daemon to switch it on, the kernel drops user records.
        ASSERT_GT(audit_set_enabled(*fd, 1), 0);
        ASSERT_NO_FATAL_FAILURE(unlimit_printk());
}

void set_clock_to_now() {
        struct timespec ts;
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
        ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
}

TEST(ManagerWatchesGuest, SettingTheClockTellsEachUnitOnce) {
        vxtest::ScriptedUnitType timers{UNIT_TIMER};
        timers.table().time_change = [](Unit *u) { calls.push_back(u->id); };
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        Unit *u = vxtest::make_unit(m, "t.timer");
        ASSERT_TRUE(u);
        ASSERT_EQ(unit_add_name(u, "alias-a.timer"), 0);
        ASSERT_EQ(unit_add_name(u, "alias-b.timer"), 0);
        ASSERT_TRUE(vxtest::make_unit(m, "other.timer"));
        m->test_run = ManagerTestRunFlags(0);
        ASSERT_EQ(manager_setup_time_change(m), 0);

        for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round);
                calls.clear();
                vx_event_source *before = vx_event_source_ref(m->time_change_source);
                ASSERT_NO_FATAL_FAILURE(set_clock_to_now());
                std::string log = vxtest::capture_log(
                        [&] { vxtest::run_event_until(m->event_loop, [] { return calls.size() >= 2; }); });
                EXPECT_LOGGED(log, "Time has been changed");
                std::sort(calls.begin(), calls.end());
                EXPECT_EQ(calls, (std::vector<std::string>{"other.timer", "t.timer"}));
                // A fresh watch waits for the next setting (the second round).
                EXPECT_NE(m->time_change_source, before);
                vx_event_source_unref(before);
        }
        m->test_run = kTestRun;
        manager_free(m);
}

// A timer that waits for the clock alone has no elapse to arm; setting the clock starts its unit.
TEST(ManagerWatchesGuest, ClockChangeTimerStartsItsUnitWhenTheClockIsSet) {
        vxtest::TempDir scratch{"vx-clock-timer"};
        std::string dir = scratch / "units";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        vxtest::write_file(dir + "/jump.target", "[Unit]\nDefaultDependencies=no\n");
        vxtest::write_file(dir + "/jump.timer",
                           "[Unit]\nDefaultDependencies=no\n[Timer]\nOnClockChange=yes\nUnit=jump.target\n");
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        ASSERT_EQ(vxtest::set_unit_search_path(m, dir), 0);
        // Outside a test run each change re-arms the watch.
        m->test_run = ManagerTestRunFlags(0);
        ASSERT_EQ(manager_setup_time_change(m), 0);
        ASSERT_NE(m->time_change_source, nullptr);

        Unit *u = nullptr;
        ASSERT_GE(manager_load_unit_prepare(m, "jump.timer", nullptr, nullptr, &u), 0);
        manager_dispatch_load_queue(m);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        Timer *t = reinterpret_cast<Timer *>(u);
        Unit *target = manager_get_unit(m, "jump.target");
        ASSERT_NE(target, nullptr);
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        ASSERT_EQ(manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  0);
        vxtest::run_event_until(m->event_loop, [&] { return t->state == TIMER_WAITING && !u->job; });
        EXPECT_EQ(t->monotonic_event_source, nullptr);
        EXPECT_EQ(t->realtime_event_source, nullptr);
        EXPECT_EQ(unit_active_state(target), UNIT_INACTIVE);
        EXPECT_FALSE(timestamp_is_set(t->last_trigger.realtime));

        usec_t before = now(CLOCK_REALTIME);
        ASSERT_NO_FATAL_FAILURE(set_clock_to_now());
        std::string log = vxtest::capture_log([&] {
                vxtest::run_event_until(m->event_loop, [&] { return unit_active_state(target) == UNIT_ACTIVE; });
        });
        EXPECT_LOGGED(log, "Time has been changed");
        EXPECT_LOGGED(log, "Time change, triggering activation.");
        EXPECT_EQ(unit_active_state(target), UNIT_ACTIVE) << log;
        EXPECT_EQ(t->state, TIMER_RUNNING);
        EXPECT_GE(t->last_trigger.realtime, before);
        m->test_run = kTestRun;
        manager_free(m);
}

// Start and stop records of the system manager; none from a user manager or while reloading.
TEST(ManagerWatchesGuest, UnitAuditRecordsInTheKernelLog) {
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(audit_on(&fd));
        vxtest::KernelLog klog;
        ASSERT_TRUE(klog.ok());
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run", 1), 0); // for the user manager
        for (RuntimeScope scope : {RUNTIME_SCOPE_USER, RUNTIME_SCOPE_SYSTEM}) {
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
                Unit *quiet = vxtest::make_unit(m, "vxw-quiet.service");
                ASSERT_TRUE(quiet);
                if (scope == RUNTIME_SCOPE_USER)
                        manager_send_unit_audit(m, quiet, AUDIT_SERVICE_START, true);
                m->n_reloading = 1;
                manager_send_unit_audit(m, quiet, AUDIT_SERVICE_STOP, true);
                m->n_reloading = 0;
                if (scope == RUNTIME_SCOPE_SYSTEM) {
                        Unit *u = vxtest::make_unit(m, "vxw-foo@bar.service");
                        ASSERT_TRUE(u);
                        manager_send_unit_audit(m, u, AUDIT_SERVICE_START, true);
                        manager_send_unit_audit(m, u, AUDIT_SERVICE_STOP, false);
                }
                manager_free(m);
        }
        std::string start = klog.wait_for("unit=vxw-");
        EXPECT_NE(start.find("type=1130"), std::string::npos) << start;
        EXPECT_NE(start.find("unit=vxw-foo@bar "), std::string::npos) << "the first record is the system's: " << start;
        EXPECT_NE(start.find("res=success"), std::string::npos) << start;
        std::string stop = klog.wait_for("unit=vxw-");
        EXPECT_NE(stop.find("type=1131"), std::string::npos) << stop;
        EXPECT_NE(stop.find("unit=vxw-foo@bar "), std::string::npos) << stop;
        EXPECT_NE(stop.find("res=failed"), std::string::npos) << stop;
        EXPECT_EQ(get_audit_fd(), fd) << "the socket stays open";
}

// A unit's own state changes send the records, paired: start and stop around a run, and for a start that
// fails before the unit was ever active a start record with res=failed and no stop record.
TEST(ManagerWatchesGuest, StateChangesSendPairedAuditRecords) {
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(audit_on(&fd));
        vxtest::KernelLog klog;
        ASSERT_TRUE(klog.ok());
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        services.table().audit_start_message_type = AUDIT_SERVICE_START;
        services.table().audit_stop_message_type = AUDIT_SERVICE_STOP;
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        // What a type's state setter does: the new state, then the report.
        auto change = [](Unit *u, UnitActiveState os, UnitActiveState ns) {
                vxtest::answers_of(u).active_state = ns;
                unit_notify(u, os, ns, UnitNotifyFlags(0));
        };
        Unit *ok = vxtest::make_unit(m, "vxa-ok.service"), *bad = vxtest::make_unit(m, "vxa-bad.service"),
             *end = vxtest::make_unit(m, "vxa-end.service");
        ASSERT_TRUE(ok && bad && end);
        for (Unit *u : {ok, bad, end})
                u->load_state = UNIT_LOADED;
        change(ok, UNIT_INACTIVE, UNIT_ACTIVATING);
        change(ok, UNIT_ACTIVATING, UNIT_ACTIVE);
        change(ok, UNIT_ACTIVE, UNIT_INACTIVE);
        change(bad, UNIT_INACTIVE, UNIT_ACTIVATING);
        change(bad, UNIT_ACTIVATING, UNIT_FAILED);
        change(end, UNIT_INACTIVE, UNIT_ACTIVE);
        manager_free(m);

        // Up to the start of vxa-end.service, which came last.
        std::vector<std::string> records;
        for (std::string r; (r = klog.wait_for("unit=vxa-")) != "";) {
                records.push_back(r);
                if (r.find("unit=vxa-end ") != std::string::npos)
                        break;
        }
        std::string all;
        for (const std::string &r : records)
                all += r + "\n";
        ASSERT_EQ(records.size(), 4u) << all;
        const struct {
                const char *type, *unit, *res;
        } want[] = {
                {"type=1130", "unit=vxa-ok ", "res=success"},
                {"type=1131", "unit=vxa-ok ", "res=success"},
                {"type=1130", "unit=vxa-bad ", "res=failed"},
                {"type=1130", "unit=vxa-end ", "res=success"},
        };
        for (size_t i = 0; i < records.size(); i++) {
                SCOPED_TRACE(records[i]);
                EXPECT_NE(records[i].find(want[i].type), std::string::npos);
                EXPECT_NE(records[i].find(want[i].unit), std::string::npos);
                EXPECT_NE(records[i].find(want[i].res), std::string::npos);
        }
}

} // namespace
