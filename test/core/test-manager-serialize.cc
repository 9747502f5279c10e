// The manager's state handed over to its next instance: the manager section, unit sections with their
// jobs, user and group references with their IPC clean-up, and the in-process reload of a test-run manager.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "dynamic-user.h"
#include "fd-util.h"
#include "fdset.h"
#include "initrd-util.h"
#include "job.h"
#include "files.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "notify-receiver.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "serialize.h"
#include "strv.h"
#include "unit-serialize.h"
#include "unit.h"
#include "user-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::capture_log;

// Or-ing two enumerators gives a plain integer, which C++ does not convert back to the enum by
// itself, hence the cast. Every manager_new call in these tests passes this value, so the writing
// and the reading instance are made alike.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// As the main loop hands a reload over: the manager is not running until it is done (so that what the
// mount table tells the device units meanwhile waits for their catch-up).
int reload_from_loop(Manager *m) {
        m->objective = MANAGER_RELOAD;
        int r = manager_reload(m);
        // The objective goes back to running whether or not the reload worked, so a caller learns
        // of a failure through the result alone.
        m->objective = MANAGER_OK;
        return r;
}

// Returns the whole content of a stream that was just written. The rewind does two things: it goes
// back to the start, and it is the repositioning the C standard asks for between writing to a
// stream and reading from it.
std::string read_all(FILE *f) {
        rewind(f);
        std::string s;
        // The character is kept as an int, so that a 0xff byte in the data is not taken for EOF.
        for (int c; (c = fgetc(f)) != EOF;)
                s += static_cast<char>(c);
        return s;
}

// The part of each line before its first '='. Later ones belong to the value: "env=A=b" gives
// "env". A line without '=' is kept whole, because find then returns npos and substr takes
// everything.
std::vector<std::string> keys_of(const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        for (const std::string &l : lines)
                out.push_back(l.substr(0, l.find('=')));
        return out;
}

// The manager section only: the lines up to the first empty one.
std::vector<std::string> manager_section(const std::string &s) {
        std::vector<std::string> out;
        for (const std::string &l : vxtest::lines_of(s)) {
                if (l.empty())
                        break;
                out.push_back(l);
        }
        return out;
}

// The scripted service type is a member, so it is in place before SetUp makes the manager and is
// still there when TearDown frees it: gtest runs TearDown before it destroys the fixture. Units of
// m therefore never outlive the type table they use.
struct SerializeTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // The machine's firmware may have left boot stamps: start from none.
                for (DualTimestamp &t : m->timestamps)
                        t = DualTimestamp{};
        }
        void TearDown() override { manager_free(m); }

        // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After
        // a failure the result may be null, so callers check it before they use the unit.
        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                return u;
        }

        // Puts a job on a unit directly, without a transaction. The job is first entered in the
        // manager's table under its id and then installed. The installed job must be j itself,
        // since callers go on to change it and to compare its id through this pointer.
        Job *install(Unit *u, JobType t) {
                Job *j = job_new(u, t);
                EXPECT_NE(j, nullptr);
                EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                EXPECT_EQ(job_install(j), j);
                return j;
        }

        // The whole state as written, with its descriptors.
        std::string serialize(Manager *from, FDSet *fds, int *r = nullptr, bool switching_root = false) {
                // The stream is closed on return, so only the text and the descriptors in fds are
                // left. The caller owns fds and has to keep it until the text is read back,
                // because the text refers to descriptors by number.
                FILE *f = nullptr;
                EXPECT_EQ(manager_open_serialization(from, &f), 0);
                OwnedFile owned{f};
                int k = manager_serialize(from, f, fds, switching_root);
                // A caller that passes r judges the result itself, as the test of a failing writer
                // does; for all others anything but 0 is a test failure. The text is returned in
                // both cases and may be incomplete after an error.
                if (r)
                        *r = k;
                else
                        EXPECT_EQ(k, 0);
                return read_all(f);
        }

        // Feeds text to the reader as if it came from an earlier instance and hands the log out on
        // request. Texts that name no descriptor can go without a set.
        int deserialize(Manager *into, const std::string &text, FDSet *fds = nullptr, std::string *log = nullptr) {
                OwnedFile f = vxtest::serialization_stream_of(text);
                // Starts at a value that is neither success nor a negative errno, so a call that
                // did not happen cannot pass for either of the results the tests expect.
                int r = 1;
                std::string l = capture_log([&] { r = manager_deserialize(into, f.get(), fds); });
                if (log)
                        *log = l;
                return r;
        }
};

// The fields get values that differ from each other, so a value written under the wrong key shows.
// The first ten lines are compared in full. The rest is compared by key, as stamps and rate limits
// have no fixed value, and then a few of those lines are looked up one by one.
TEST_F(SerializeTest, ManagerKeysInTableOrder) {
        m->last_transaction_id = 41;
        m->current_job_id = 5;
        m->n_installed_jobs = 3;
        m->n_failed_jobs = 2;
        m->taint_logged = true;
        m->show_status_overridden = SHOW_STATUS_YES;
        // Stored and written in microseconds, so 7 s appears as 7000000. The other watchdogs are
        // not overridden and get no line, which the exact comparison of the lists below proves.
        m->watchdog_overridden[WATCHDOG_REBOOT] = 7 * USEC_PER_SEC;
        m->objective = MANAGER_REEXECUTE;
        m->soft_reboots_count = 4;
        dual_timestamp_now(&m->timestamps[MANAGER_TIMESTAMP_FINISH]);
        ASSERT_EQ(strv_extend(&m->client_environment, "A=b c"), 0);
        // Only references with the clean-up flag are written: 4242 and 4243 have it, 4244 does
        // not. The key list below therefore ends with a single destroy-ipc-gid.
        ASSERT_GE(manager_ref_uid(m, 4242, true), 0);
        ASSERT_GE(manager_ref_gid(m, 4243, true), 0);
        ASSERT_GE(manager_ref_gid(m, 4244, false), 0);

        OwnedFDSet fds{fdset_new()};
        std::vector<std::string> lines = manager_section(serialize(m, fds.get()));
        std::vector<std::string> expected = {
                "last-transaction-id=41",
                "current-job-id=5",
                "n-installed-jobs=3",
                "n-failed-jobs=2",
                "taint-logged=yes",
                "service-watchdogs=yes",
                "show-status-overridden=yes",
                "reboot-watchdog-overridden=7000000",
                "previous-objective=reexecute",
                "soft-reboots-count=4",
        };
        // Has to be fatal: with fewer than ten lines the iterators made from lines.begin() below
        // would point past the end.
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
        std::vector<std::string> keys = keys_of(lines);
        // Everything after the ten fixed lines. Of the stamps only finish was set by this test;
        // units-load comes from the serialization itself.
        std::vector<std::string> rest(keys.begin() + expected.size(), keys.end());
        EXPECT_EQ(rest, (std::vector<std::string>{"finish-timestamp", "units-load-timestamp", "env", "dump-ratelimit",
                                                  "reload-reexec-ratelimit", "event-loop-ratelimit", "destroy-ipc-uid",
                                                  "destroy-ipc-gid"}));
        // The space inside the value is written as the four characters \x20, while the '=' in it
        // stays as it is.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env=A=b\\x20c"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "destroy-ipc-uid=4242"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "destroy-ipc-gid=4243"), lines.end());
        // The count of reloads in progress must be balanced when the writer returns, or the
        // manager would go on as if a reload were still running.
        EXPECT_EQ(m->n_reloading, 0);
}

// The reading manager already has numbers of its own, and the fields follow different rules. Ids
// take the larger of both sides: 7 against 5 stays 7, and 2 against 41 becomes 41. Counters are
// summed: 1 and 3 give 4.
TEST_F(SerializeTest, ReadBackMergesWithTheReader) {
        m->last_transaction_id = 41;
        m->current_job_id = 5;
        m->n_installed_jobs = 3;
        m->taint_logged = true;
        m->service_watchdogs = true;
        m->watchdog_overridden[WATCHDOG_RUNTIME] = 9 * USEC_PER_SEC;
        m->objective = MANAGER_REEXECUTE;
        ASSERT_EQ(strv_extend(&m->client_environment, "A=b c"), 0);
        OwnedFDSet fds{fdset_new()};
        std::string text = serialize(m, fds.get());

        Manager *n = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
        Owned<Manager, manager_free> owned{n};
        // One id is set above the written value and one below it, so that neither "the file wins"
        // nor "the reader wins" would pass for the rule.
        n->current_job_id = 7;
        n->last_transaction_id = 2;
        n->n_installed_jobs = 1;
        ASSERT_EQ(deserialize(n, text, fds.get()), 0);
        EXPECT_EQ(n->current_job_id, 7u); // the larger one stays
        EXPECT_EQ(n->last_transaction_id, 41u);
        EXPECT_EQ(n->n_installed_jobs, 4u); // counters add
        EXPECT_TRUE(n->taint_logged);
        EXPECT_TRUE(n->service_watchdogs);
        EXPECT_EQ(n->watchdog_overridden[WATCHDOG_RUNTIME], 9 * USEC_PER_SEC);
        // What the writer was about to do arrives in a field of its own and does not become the
        // reader's current objective.
        EXPECT_EQ(n->previous_objective, MANAGER_REEXECUTE);
        EXPECT_TRUE(strv_contains(n->client_environment, "A=b c"));
        EXPECT_EQ(n->n_reloading, 0);
}

// The descriptor limit the first instance was started with comes back as the one units get, in place
// of the raised limit the next instance starts with; a configured default stays.
TEST_F(SerializeTest, StartingDescriptorLimitCrossesReexecution) {
        // Three limits with no number in common between them, so each check below tells which one
        // reached the field.
        const struct rlimit started = {1024, 4096}, raised = {524288, 524288}, configured = {2048, 8192};
        ASSERT_EQ(manager_set_saved_nofile(m, &started), 0);
        OwnedFDSet fds{fdset_new()};
        std::vector<std::string> lines = manager_section(serialize(m, fds.get()));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "saved-nofile=1024:4096"), lines.end());

        // Without a configured default the value read also becomes the units' limit, 1024:4096.
        // With one, the units keep 2048:8192, and only saved_nofile changes.
        for (bool configure : {false, true}) {
                SCOPED_TRACE(configure);
                Manager *n = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
                Owned<Manager, manager_free> owned{n};
                // Stands for the limit the next instance finds at its own start. It must be gone
                // after the read in both rounds.
                ASSERT_EQ(manager_set_saved_nofile(n, &raised), 0);
                if (configure) {
                        UnitDefaultSettings d;
                        unit_defaults_init(&d, RUNTIME_SCOPE_SYSTEM);
                        // The field points to a writable limit, while configured is a constant on
                        // the stack, so a heap copy goes in.
                        d.rlimit[RLIMIT_NOFILE] = static_cast<struct rlimit *>(memdup(&configured, sizeof configured));
                        ASSERT_EQ(manager_set_unit_defaults(n, &d), 0);
                        unit_defaults_done(&d);
                }
                // The second newline is the empty line that ends the manager section; no unit
                // sections follow.
                ASSERT_EQ(deserialize(n, "saved-nofile=1024:4096\n\n", fds.get()), 0);
                EXPECT_EQ(n->saved_nofile.rlim_cur, 1024u);
                EXPECT_EQ(n->saved_nofile.rlim_max, 4096u);
                const struct rlimit *d = n->unit_defaults.rlimit[RLIMIT_NOFILE];
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->rlim_cur, configure ? 2048u : 1024u);
                EXPECT_EQ(d->rlim_max, configure ? 8192u : 4096u);
        }
}

// Log level and target belong to the whole process and not to m, so they are remembered before the
// read changes them.
TEST_F(SerializeTest, OverridesComeBackAsOverrides) {
        int level = log_get_max_level();
        std::string log;
        LogTarget target = log_get_target();
        ASSERT_EQ(deserialize(m,
                              "log-level-override=7\nlog-target-override=null\nshow-status-overridden=no\n"
                              "pretimeout-watchdog-governor-overridden=panic\n\n",
                              nullptr, &log),
                  0);
        EXPECT_TRUE(m->log_level_overridden);
        EXPECT_EQ(log_get_max_level(), 7);
        EXPECT_TRUE(m->log_target_overridden);
        EXPECT_EQ(log_get_target(), LOG_TARGET_NULL);
        EXPECT_EQ(m->show_status_overridden, SHOW_STATUS_NO);
        EXPECT_STREQ(m->watchdog_pretimeout_governor_overridden, "panic");
        // First the manager drops its overrides, then the remembered values are set directly.
        // Later tests in this process thus log as before, whatever the manager took for its
        // originals.
        manager_restore_original_log_target(m);
        manager_restore_original_log_level(m);
        log_set_max_level(level);
        log_set_target(target);
}

// Ten stamps are set here, and the serialization adds units-load, which makes the eleven of a
// plain re-execution. On leaving an initrd and on a soft reboot eight of them are held back and
// three are written.
TEST_F(SerializeTest, HostOnlyStampsStayBehindInInitrdAndSoftReboot) {
        for (ManagerTimestamp t :
             {MANAGER_TIMESTAMP_KERNEL, MANAGER_TIMESTAMP_USERSPACE, MANAGER_TIMESTAMP_FINISH,
              MANAGER_TIMESTAMP_SECURITY_START, MANAGER_TIMESTAMP_SECURITY_FINISH, MANAGER_TIMESTAMP_GENERATORS_START,
              MANAGER_TIMESTAMP_GENERATORS_FINISH, MANAGER_TIMESTAMP_UNITS_LOAD_START,
              MANAGER_TIMESTAMP_UNITS_LOAD_FINISH, MANAGER_TIMESTAMP_INITRD_UNITS_LOAD_FINISH})
                m->timestamps[t] = DualTimestamp{.realtime = 10, .monotonic = 20};
        struct Row {
                bool initrd;
                ManagerObjective objective;
                size_t stamps;
        } rows[] = {
                {false, MANAGER_REEXECUTE, 11}, // units-load is stamped by the serialization itself
                {true, MANAGER_SWITCH_ROOT, 3},
                {false, MANAGER_SOFT_REBOOT, 3},
        };
        // The initrd state is also process-wide: each row forces it, and the old answer is put
        // back after the loop.
        bool was = in_initrd();
        for (const Row &row : rows) {
                SCOPED_TRACE(row.stamps);
                in_initrd_force(row.initrd);
                m->objective = row.objective;
                OwnedFDSet fds{fdset_new()};
                size_t n = 0;
                // Stamps are counted by the ending of their key, so the count does not depend on
                // their names or their order.
                for (const std::string &k : keys_of(manager_section(serialize(m, fds.get()))))
                        if (k.ends_with("-timestamp"))
                                n++;
                EXPECT_EQ(n, row.stamps);
        }
        in_initrd_force(was);
}

// Each row is a stream with a single line, read into the same manager one after the other. A value
// that cannot be parsed is logged and skipped with result 0; the bus id is the one row here that
// fails the read.
TEST_F(SerializeTest, ReaderLines) {
        struct Row {
                const char *line;
                int result;
                const char *logged; // nullptr: nothing at notice or above
        } rows[] = {
                {"ready-sent=yes", 0, nullptr},
                {"kdbus-fd=3", 0, nullptr},
                {"honor-device-enumeration=no", 0, nullptr},
                {"no-such-key=1", 0, "Unknown serialization item 'no-such-key=1', ignoring."},
                {"current-job-id=x", 0, "Failed to parse current job id value 'x', ignoring."},
                {"n-failed-jobs=-1", 0, "Failed to parse failed jobs counter '-1', ignoring."},
                {"taint-logged=maybe", 0, "Failed to parse taint-logged flag 'maybe', ignoring."},
                {"previous-objective=fly", 0, "Failed to parse previous objective 'fly', ignoring."},
                {"log-level-override=99", 0, "Failed to parse log-level-override value '99', ignoring."},
                {"kexec-watchdog-overridden=soon", 0,
                 "Failed to parse kexec-watchdog-overridden value 'soon', ignoring."},
                {"notify-fd=77", 0, nullptr},   // not in the set: the manager keeps its own
                {"dynamic-user=x", 0, nullptr}, // a truncated stream: no descriptors after the name
                {"bus-id=0123", -EINVAL, nullptr},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.line);
                std::string log;
                // The set is empty on purpose: the number in the notify-fd row then names no
                // descriptor that was handed over, even if the process happens to have one with
                // that number.
                OwnedFDSet fds{fdset_new()};
                EXPECT_EQ(deserialize(m, std::string(row.line) + "\n\n", fds.get(), &log), row.result);
                // Rows without a message still check the log: the word all the messages above
                // share must not turn up, so an item that is accepted silently stays silent.
                if (row.logged)
                        EXPECT_LOGGED(log, row.logged);
                else
                        EXPECT_EQ(log.find("ignoring"), std::string::npos) << log;
                // Checked after every row, the failing one included: no line may leave the manager
                // with a descriptor it was not given, or with a reload still counted.
                EXPECT_EQ(m->notify_fd, -EBADF);
                EXPECT_EQ(m->n_reloading, 0);
        }
}

// A line the reader cannot use costs that line only: what comes after it is still read.
TEST_F(SerializeTest, UnreadableDynamicUserKeepsTheRest) {
        OwnedFDSet fds{fdset_new()};
        ASSERT_EQ(deserialize(m, "dynamic-user=x\ncurrent-job-id=42\n\n", fds.get()), 0);
        EXPECT_EQ(m->current_job_id, 42u);
        // The line held a name without its descriptors, and no half-made entry may remain from it.
        EXPECT_TRUE(hashmap_isempty(m->dynamic_users));
}

// Any open descriptor will do here, because the reader is judged by where the number ends up and
// not by what is behind it.
TEST_F(SerializeTest, NotifySocketTakenFromTheSet) {
        OwnedFd fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd.get(), 0);
        // Noted before release() below gives the descriptor away; after that the wrapper no longer
        // knows the number.
        int number = fd.get();
        OwnedFDSet fds{fdset_new()};
        ASSERT_EQ(fdset_put(fds.get(), fd.release()), 1);
        ASSERT_EQ(
                deserialize(m, "notify-fd=" + std::to_string(number) + "\nnotify-socket=/run/x/notify\n\n", fds.get()),
                0);
        // The number is unchanged, so the descriptor was moved and not duplicated.
        EXPECT_EQ(m->notify_fd, number);
        EXPECT_STREQ(m->notify_socket, "/run/x/notify");
        // The manager now owns the descriptor. Were it still in the set as well, freeing the set
        // would close the manager's notification socket.
        EXPECT_TRUE(fdset_isempty(fds.get()));
}

TEST_F(SerializeTest, UnitSectionOfAGoneUnitIsSkipped) {
        // No table for mount units here: the name cannot be loaded any more.
        vxtest::NoUnitType no_mounts{UNIT_MOUNT};
        // The leading newline is an empty manager section. The section of the gone unit holds a
        // job, which has an empty line of its own before the one that ends the unit. The skip has
        // to pass both, or the reader would take up again in the wrong place and miss b.service.
        std::string text = "\n"
                           "gone.mount\n"
                           "freezer-state=frozen\n"
                           "job\n"
                           "job-id=9\n"
                           "job-type=start\n"
                           "\n"
                           "\n"
                           "b.service\n"
                           "freezer-state=frozen\n"
                           "\n";
        std::string log;
        ASSERT_EQ(deserialize(m, text, nullptr, &log), 0);
        EXPECT_LOGGED(log, "Failed to load unit \"gone.mount\", skipping deserialization");
        // Nobody loaded b.service before: the reader did so on meeting its section. That it is
        // frozen shows its lines were applied and not skipped with the others.
        Unit *b = manager_get_unit(m, "b.service");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->freezer_state, FREEZER_FROZEN);
        EXPECT_EQ(manager_get_job(m, 9), nullptr);
}

// Two units and three jobs are written by one manager and read by a second one that has loaded
// nothing, so whatever is found there came from the text.
TEST_F(SerializeTest, UnitSectionsRoundTripWithJobs) {
        Unit *a = load("a.service");
        Unit *b = load("b.service");
        ASSERT_TRUE(a && b);
        a->freezer_state = FREEZER_FROZEN;
        a->debug_invocation = true;
        Job *start = install(a, JOB_START);
        start->irreversible = true;
        // A no-op job has its own slot in the unit, nop_job, so a can hold it next to the start
        // job. Both have to come back, each in its slot.
        Job *nop = install(a, JOB_NOP);
        Job *stop = install(b, JOB_STOP);
        // The state is changed through the function and not by assignment; the reader is checked
        // for the matching count of running jobs further down.
        job_set_state(stop, JOB_RUNNING);
        // The ids are kept by value for the comparison with the jobs of the second manager.
        uint32_t ids[] = {start->id, nop->id, stop->id};

        OwnedFDSet fds{fdset_new()};
        std::string text = serialize(m, fds.get());
        // For a switch of the root directory no jobs are handed over. The search includes both
        // newlines so that it matches the line that opens a job and not keys such as "job-id=".
        EXPECT_EQ(serialize(m, fds.get(), nullptr, /* switching_root= */ true).find("\njob\n"), std::string::npos);

        Manager *n = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
        Owned<Manager, manager_free> owned{n};
        ASSERT_EQ(deserialize(n, text, fds.get()), 0);
        Unit *na = manager_get_unit(n, "a.service");
        Unit *nb = manager_get_unit(n, "b.service");
        ASSERT_TRUE(na && nb);
        EXPECT_EQ(na->freezer_state, FREEZER_FROZEN);
        EXPECT_TRUE(na->debug_invocation);
        ASSERT_TRUE(na->job && na->nop_job && nb->job);
        EXPECT_EQ(na->job->id, ids[0]);
        EXPECT_EQ(na->job->type, JOB_START);
        EXPECT_TRUE(na->job->irreversible);
        EXPECT_EQ(na->nop_job->id, ids[1]);
        EXPECT_EQ(nb->job->id, ids[2]);
        EXPECT_EQ(nb->job->state, JOB_RUNNING);
        // Of the three jobs only the stop job was running, and the reader has to count it anew
        // from the job's state.
        EXPECT_EQ(n->n_running_jobs, 1u);
        // The job must be reachable by id as well as through its unit; both paths lead to the same
        // object.
        EXPECT_EQ(manager_get_job(n, ids[2]), nb->job);
}

// An error from a unit type's writer ends up as the result of the whole serialization and still
// leaves the reload count balanced.
TEST_F(SerializeTest, FailingUnitWriterFailsTheSerialization) {
        services.table().serialize = [](Unit *, FILE *, FDSet *) { return -EIO; };
        services.table().deserialize_item = [](Unit *, const char *, const char *, FDSet *) { return 0; };
        ASSERT_TRUE(load("a.service"));
        OwnedFDSet fds{fdset_new()};
        // Starts as success, so the error seen below must have come from the call.
        int r = 0;
        (void) serialize(m, fds.get(), &r);
        EXPECT_EQ(r, -EIO);
        EXPECT_EQ(m->n_reloading, 0);
}

TEST_F(SerializeTest, TypeKeysGoToTheType) {
        // The hooks in the type table are plain function pointers, so the lambdas cannot capture
        // anything. A static variable can be used without a capture. It outlives the test, hence
        // the clear() that keeps repeated runs apart.
        static std::vector<std::string> seen;
        seen.clear();
        services.table().serialize = [](Unit *, FILE *f, FDSet *) {
                fputs("own-key=1\n", f);
                return 0;
        };
        services.table().deserialize_item = [](Unit *, const char *k, const char *v, FDSet *) {
                seen.push_back(std::string(k) + "=" + v);
                // The error for "bad" costs that key only: job-id, two lines further on, still
                // reaches the hook.
                return strcmp(k, "bad") == 0 ? -EINVAL : 0;
        };
        std::string log;
        // "job=3" is the old way to write a job and is refused by the common reader, so the type
        // does not see it. As it opened no job section, the "job-id=4" after it counts as a key of
        // the unit and goes to the type, and no job 4 comes into being.
        ASSERT_EQ(deserialize(m, "\na.service\nown-key=1\nbad=2\njob=3\njob-id=4\n\n", nullptr, &log), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"own-key=1", "bad=2", "job-id=4"}));
        EXPECT_LOGGED(log, "Failed to deserialize unit parameter 'bad', ignoring.");
        EXPECT_LOGGED(log, "Update from too old vexmora versions are unsupported, cannot deserialize job: 3");
        EXPECT_EQ(manager_get_job(m, 4), nullptr);
}

// Listening varlink sockets reach the new instance's server only when that server is made from them.
TEST(VarlinkSockets, ReachANewServerOnly) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // XDG_RUNTIME_DIR is where programs of a user find their runtime directory, and
                // the last row below makes a user manager. 0700 is the mode the standard for it
                // demands.
                vxtest::make_dirs("/run/user/0", 0700);
                ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);
                Manager *old = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &old), 0);
                Owned<Manager, manager_free> owned_old{old};
                ASSERT_EQ(manager_setup_varlink_server(old), 1);
                // The only listening socket of the old manager, which is why each serialization
                // below yields exactly one descriptor.
                ASSERT_EQ(vx_varlink_server_listen_address(old->varlink_server, "/run/io.test", 0600), 0);

                struct Row {
                        RuntimeScope scope;
                        bool had_server;
                        bool taken;
                } rows[] = {
                        {RUNTIME_SCOPE_SYSTEM, false, true},
                        {RUNTIME_SCOPE_SYSTEM, true, false},
                        {RUNTIME_SCOPE_USER, false, false},
                };
                // The old manager is written anew for each row, with a fresh set, so rows do not
                // share descriptors. Only a system manager without a server takes the socket: in
                // the second row there is a server already, and in the third the scope is another
                // one.
                for (const Row &row : rows) {
                        SCOPED_TRACE(testing::Message() << row.scope << " " << row.had_server);
                        OwnedFDSet fds{fdset_new()};
                        FILE *f = nullptr;
                        ASSERT_EQ(manager_open_serialization(old, &f), 0);
                        OwnedFile stream{f};
                        ASSERT_EQ(manager_serialize(old, f, fds.get(), false), 0);
                        rewind(f);
                        ASSERT_EQ(fdset_size(fds.get()), 1u);

                        Manager *n = nullptr;
                        ASSERT_EQ(manager_new(row.scope, kTestRun, &n), 0);
                        Owned<Manager, manager_free> owned{n};
                        if (row.had_server) {
                                ASSERT_EQ(manager_setup_varlink_server(n), 1);
                        }
                        ASSERT_EQ(manager_deserialize(n, f, fds.get()), 0);
                        // A descriptor that was used has left the set; one that was not stays
                        // there and is closed along with the set.
                        EXPECT_EQ(fdset_isempty(fds.get()), row.taken);
                        EXPECT_EQ(n->varlink_server != nullptr, row.taken || row.had_server);
                        if (!row.taken)
                                continue;
                        // The new server listens on the same socket and hands it on in turn.
                        OwnedFDSet again{fdset_new()};
                        ASSERT_EQ(manager_open_serialization(n, &f), 0);
                        OwnedFile out{f};
                        ASSERT_EQ(manager_serialize(n, f, again.get(), false), 0);
                        // The space at the end of the pattern closes the address, so a longer path
                        // that starts alike would not match.
                        EXPECT_NE(read_all(f).find("varlink-server-socket-address=/run/io.test "), std::string::npos);
                }
        });
}

TEST(UidRefs, CountsFlagsAndRoot) {
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        Owned<Manager, manager_free> owned{m};
        EXPECT_EQ(manager_ref_uid(m, 0, true), 0);
        EXPECT_EQ(m->uid_refs, nullptr); // root is never tracked
        ASSERT_EQ(manager_ref_uid(m, 1000, false), 0);
        ASSERT_EQ(manager_ref_uid(m, 1000, true), 0);
        ASSERT_EQ(manager_ref_uid(m, 1000, false), 0); // the flag stays
        // Looks up the raw entry of an id. The key is the id plus one, because id 0 would
        // otherwise be a null pointer.
        auto value = [&](Hashmap *h, uint32_t id) { return PTR_TO_UINT(hashmap_get(h, UINT_TO_PTR(id + 1))); };
        // The lower 31 bits count the references and the top bit is the clean-up flag. Three
        // references, one of them with the flag, give 0x80000003. Dropping one leaves 0x80000002:
        // the flag is not tied to the reference that brought it.
        EXPECT_EQ(value(m->uid_refs, 1000), 3u | 0x80000000u);
        manager_unref_uid(m, 1000, true);
        EXPECT_EQ(value(m->uid_refs, 1000), 2u | 0x80000000u);

        ASSERT_EQ(manager_ref_gid(m, 5, false), 0);
        // Key 6 is group 5. Its count is set to the largest that fits in 31 bits; one more would
        // spill into the flag bit. The reference is therefore refused, and the entry stays as it
        // was.
        ASSERT_GE(hashmap_replace(m->gid_refs, UINT_TO_PTR(6), UINT_TO_PTR(0x7fffffffu)), 0);
        EXPECT_EQ(manager_ref_gid(m, 5, false), -EOVERFLOW);
        EXPECT_EQ(value(m->gid_refs, 5), 0x7fffffffu);
}

// Which of the IPC objects of owner uid the IPC namespace still has, by `ipcs`.
std::string ipcs_of(uid_t uid) {
        // With -c, ipcs prints the creator's user in the third column; the objects in this test
        // are created by their owners, so it is the owner too. The column holds a number only for
        // users without a name, which is what the comparison needs. The single quotes keep $3 from
        // the shell.
        std::string cmd = "ipcs -c 2>/dev/null | awk '$3 == \"" + std::to_string(uid) + "\" {print}'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        for (int c; p && (c = fgetc(p)) != EOF;)
                out += static_cast<char>(c);
        if (p)
                pclose(p);
        return out;
}

// A unit's user with the clean-up flag that no unit references after the reload loses its IPC objects;
// another one without the flag keeps them.
TEST(UidRefs, UnreferencedAfterReloadLosesItsIpc) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The clean-up removes objects by their owner, so it gets an IPC namespace of its
                // own. Where the kernel refuses one the test is skipped, not failed.
                if (unshare(CLONE_NEWIPC) < 0)
                        GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
                // POSIX objects would be looked for here: keep the machine's own out of reach.
                ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
                // Mounted after the unshare, since an mqueue mount shows the queues of the IPC
                // namespace it is made in. Kernels without POSIX queues lack the directory and
                // need no cover.
                if (access("/dev/mqueue", F_OK) == 0) {
                        ASSERT_EQ(mount("mqueue", "/dev/mqueue", "mqueue", 0, nullptr), 0);
                }
                // Both users get the same set: a shared memory segment, a message queue and a
                // semaphore pair. setpriv makes them under the user's own id, so that the owner
                // matches. The two users then differ only in the flag given further down.
                for (uid_t uid : {4242u, 4343u}) {
                        std::string cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                          " --clear-groups sh -c 'ipcmk -M 4096 && ipcmk -Q && ipcmk -S 2' >/dev/null";
                        ASSERT_EQ(system(cmd.c_str()), 0);
                }
                // Proves that the listing finds such objects at all; without this the empty result
                // after the reload would say nothing.
                ASSERT_NE(ipcs_of(4242), "");

                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Owned<Manager, manager_free> owned{m};
                ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);
                // These references belong to no unit. The reload counts references again from what
                // the units hold, so both users come out with none, and the flag alone decides
                // what happens to their objects.
                ASSERT_EQ(manager_ref_uid(m, 4242, true), 0);
                ASSERT_EQ(manager_ref_uid(m, 4343, false), 0);
                // An ASSERT inside a lambda leaves the lambda only; the checks below then still
                // run.
                std::string log = capture_log([&] { ASSERT_EQ(reload_from_loop(m), 0); });
                EXPECT_LOGGED(log, "Found unreferenced UID 4242 after reload/reexec. Cleaning up.");
                EXPECT_EQ(ipcs_of(4242), "");
                EXPECT_NE(ipcs_of(4343), "");
                // Both entries are gone, also the one whose objects were kept. The table itself
                // may be missing when nothing is tracked, hence the test for null.
                EXPECT_EQ(m->uid_refs ? hashmap_size(m->uid_refs) : 0u, 0u);
        });
}

// Runs the main loop of m for one pass over its queues and whatever events are due, as the main program does
// after start-up and after each reload.
void run_loop_once(Manager *m) {
        // The loop runs until the manager's objective changes, so a deferred event is queued that
        // sets it to exit. The event fires in the first pass, and the loop returns that same
        // objective.
        vx_event_source *s = nullptr;
        auto end = [](vx_event_source *, void *userdata) {
                static_cast<Manager *>(userdata)->objective = MANAGER_EXIT;
                return 0;
        };
        ASSERT_EQ(vx_event_add_defer(m->event_loop, &s, end, m), 0);
        ASSERT_EQ(vx_event_source_set_enabled(s, VX_EVENT_ONESHOT), 0);
        m->objective = MANAGER_OK;
        EXPECT_EQ(manager_loop(m), MANAGER_EXIT);
        vx_event_source_unref(s);
        // The exit was only the way out of the loop. The manager goes on being used, by a reload
        // or another pass, and must count as running.
        m->objective = MANAGER_OK;
}

// The supervisor hears that the manager is ready, that a reload began, and that it is ready again once the loop
// runs after the reload: each once.
TEST(ManagerReload, TellsTheSupervisorOfReloadAndReadiness) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The receiver exists and its address is in the environment before the manager is
                // made, so that not even the first message can be missed.
                vxtest::NotifyReceiver receiver(vxtest::NotifyReceiver::abstract_name());
                ASSERT_EQ(setenv("NOTIFY_SOCKET", receiver.address().c_str(), 1), 0);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Owned<Manager, manager_free> owned{m};
                ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);
                run_loop_once(m);
                auto msg = receiver.next();
                ASSERT_TRUE(msg);
                EXPECT_EQ(msg->payload, "READY=1\nSTATUS=Ready.");
                // This flag is what keeps readiness from being announced twice. Announcing a
                // reload clears it, and the next pass of the loop then sends READY=1 again.
                EXPECT_TRUE(m->readiness_sent);

                manager_send_reloading(m);
                msg = receiver.next();
                ASSERT_TRUE(msg);
                // Only the beginning is compared, as the time stamp after it differs from run to
                // run.
                EXPECT_TRUE(msg->payload.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << msg->payload;
                EXPECT_FALSE(m->readiness_sent);
                ASSERT_EQ(reload_from_loop(m), 0);
                // Nothing more while the manager has not looked at its state again.
                EXPECT_FALSE(receiver.next(50).has_value());

                run_loop_once(m);
                msg = receiver.next();
                ASSERT_TRUE(msg);
                EXPECT_EQ(msg->payload, "READY=1\nSTATUS=Ready.");
                // A further pass with nothing changed sends nothing, since the flag is set again.
                run_loop_once(m);
                EXPECT_FALSE(receiver.next(50).has_value());
                unsetenv("NOTIFY_SOCKET");
        });
}

// Reload of a started test-run manager in the sandbox: units and jobs come back as they were.
TEST(ManagerReload, KeepsJobsAndCounters) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Owned<Manager, manager_free> owned{m};
                ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);

                Job *job = nullptr;
                Unit *u = nullptr;
                ASSERT_EQ(manager_load_unit(m, "a.service", nullptr, nullptr, &u), 0);
                // The job comes from a real transaction here, so that the transaction number and
                // the job counters move as they do in a running manager.
                ASSERT_EQ(manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, nullptr,
                                               &job),
                          0);
                // Kept by value: the reload replaces units and jobs with new objects, so u and job
                // must not be followed after it. The unit is looked up again by name below.
                uint32_t id = job->id;
                uint64_t transaction = m->last_transaction_id;
                EXPECT_GT(transaction, 0u);
                m->taint_logged = true;
                unsigned installed = m->n_installed_jobs;

                std::string log = capture_log([&] { ASSERT_EQ(reload_from_loop(m), 0); });
                EXPECT_EQ(log.find("Deserialization failed"), std::string::npos) << log;
                u = manager_get_unit(m, "a.service");
                ASSERT_NE(u, nullptr);
                ASSERT_NE(u->job, nullptr);
                EXPECT_EQ(u->job->id, id);
                EXPECT_EQ(u->job->state, JOB_WAITING);
                // A waiting job has to be queued again, or it would sit in the unit and never be
                // run.
                EXPECT_TRUE(u->job->in_run_queue);
                // Reading adds the counters to those of the reader. In a reload within one process
                // both sides are the same manager, and the number must still not double.
                EXPECT_EQ(m->n_installed_jobs, installed);
                EXPECT_TRUE(m->taint_logged);
                EXPECT_EQ(m->last_transaction_id, transaction);
                EXPECT_EQ(m->n_reloading, 0);
                EXPECT_TRUE(m->reloading_done_pending);
                EXPECT_EQ(m->objective, MANAGER_OK);
                // The end of the reload goes out once, with the bus queue.
                EXPECT_GE(manager_dispatch_dbus_queue(m), 1u);
                EXPECT_FALSE(m->reloading_done_pending);

                Unit *v = nullptr;
                ASSERT_EQ(manager_load_unit(m, "b.service", nullptr, nullptr, &v), 0);
                ASSERT_EQ(manager_add_job_full(m, JOB_START, v, JOB_REPLACE, TransactionAddFlags(0), nullptr, nullptr,
                                               &job),
                          0);
                // The numbers go on from where they were. Starting over would give new jobs the
                // ids of those that survived the reload.
                EXPECT_GT(m->last_transaction_id, transaction);
                EXPECT_GT(job->id, id);
        });
}

// Freeing a manager with jobs queued, some waiting for others and one running, after each way the main
// program ends a manager's loop: at once (exit), after reading its state back (reload), after writing it out
// for the next instance (re-execution).
TEST(ManagerFree, WithQueuedJobsInEveryObjective) {
        // Every objective gets a sandbox and a manager of its own, as each round ends with the
        // manager freed.
        for (ManagerObjective objective : {MANAGER_EXIT, MANAGER_RELOAD, MANAGER_REEXECUTE}) {
                SCOPED_TRACE(manager_objective_to_string(objective));
                vxtest::SandboxOptions o;
                o.net_ns = false;
                vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        vxtest::ScriptedUnitType services{UNIT_SERVICE};
                        // Each needs the one before and is ordered after it, so that their jobs wait in turn; a
                        // stays activating, so that its job keeps running.
                        const char *chain[] = {"a.service", "b.service", "c.service", "d.service"};
                        // Gives b, c and d their predecessor: b needs a, c needs b, d needs c. The
                        // name is captured by value, because the callback runs when the unit is
                        // loaded, after this loop has moved on.
                        for (size_t i = 1; i < ELEMENTSOF(chain); i++)
                                vxtest::scripted_answers()[chain[i]].on_load = [need = chain[i - 1]](Unit *u) {
                                        EXPECT_GE(unit_add_two_dependencies_by_name(u, UNIT_AFTER, UNIT_REQUIRES, need,
                                                                                    true, UNIT_DEPENDENCY_FILE),
                                                  0);
                                };
                        vxtest::scripted_answers()["a.service"].active_state = UNIT_ACTIVATING;
                        // Beside them: a reload of an active unit, a no-op job of an inactive one next to its
                        // own start, and a stop that d is ordered after.
                        vxtest::scripted_answers()["e.service"].active_state = UNIT_ACTIVE;
                        vxtest::scripted_answers()["g.service"].active_state = UNIT_ACTIVE;
                        vxtest::scripted_answers()["g.service"].on_load = [](Unit *u) {
                                EXPECT_GE(unit_add_dependency_by_name(u, UNIT_BEFORE, "d.service", true,
                                                                      UNIT_DEPENDENCY_FILE),
                                          0);
                        };

                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                        Owned<Manager, manager_free> owned{m};
                        ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);
                        Unit *d = nullptr;
                        ASSERT_EQ(manager_load_unit(m, "d.service", nullptr, nullptr, &d), 0);
                        // Through the requirements this one request brings in start jobs for all
                        // of a, b, c and d.
                        ASSERT_EQ(manager_add_job_full(m, JOB_START, d, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                                       nullptr, nullptr),
                                  0);
                        const struct {
                                const char *unit;
                                JobType type;
                        } more[] = {
                                {"e.service", JOB_RELOAD},
                                {"f.service", JOB_START},
                                {"f.service", JOB_TRY_RESTART},
                                {"g.service", JOB_STOP},
                        };
                        // The mode is JOB_FAIL, so a request that conflicts with a queued job
                        // gives an error instead of pushing that job out; the four jobs of the
                        // chain stay as they are.
                        for (auto [name, type] : more) {
                                Unit *u = nullptr;
                                ASSERT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                                ASSERT_EQ(manager_add_job_full(m, type, u, JOB_FAIL, TransactionAddFlags(0), nullptr,
                                                               nullptr, nullptr),
                                          0)
                                        << name << " " << job_type_to_string(type);
                        }
                        // The try-restart of the inactive f became a no-op job next to the start
                        // job, the eighth job until the queue is run.
                        ASSERT_NE(manager_get_unit(m, "f.service")->nop_job, nullptr);
                        manager_dispatch_run_queue(m);
                        // Seven remain: the starts of a, b, c, d and f, the reload of e and the
                        // stop of g. Four of them run: a, e, f and g. b waits for a, c for b, and
                        // d for both c and g.
                        ASSERT_EQ(hashmap_size(m->jobs), 7u); // the no-op job is done at once
                        ASSERT_EQ(m->n_running_jobs, 4u);

                        m->objective = objective;
                        if (objective == MANAGER_RELOAD) {
                                // Called directly and not through reload_from_loop, so that the
                                // objective is still reload when the manager is freed.
                                ASSERT_EQ(manager_reload(m), 0);
                                EXPECT_EQ(hashmap_size(m->jobs), 7u);
                        }
                        if (objective == MANAGER_REEXECUTE) {
                                FILE *f = nullptr;
                                ASSERT_EQ(manager_open_serialization(m, &f), 0);
                                OwnedFile stream{f};
                                OwnedFDSet fds{fdset_new()};
                                // Writing the state out does not take the jobs away: the manager
                                // is freed with all of them still there.
                                ASSERT_EQ(manager_serialize(m, f, fds.get(), /* switching_root= */ false), 0);
                        }
                        // The step under test. Jobs refer to each other and to units, so the order
                        // of tearing down matters; a crash here is the failure. The scripted type
                        // is still in place, as it was declared earlier in this block.
                        owned.reset();
                });
        }
}

TEST(ManagerReload, FailingSerializationLeavesTheManagerAlone) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                // The type gets a writer that fails and a reader that would accept anything, so
                // the error can only come from the writing half of the reload.
                services.table().serialize = [](Unit *, FILE *, FDSet *) { return -EIO; };
                services.table().deserialize_item = [](Unit *, const char *, const char *, FDSet *) { return 0; };
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Owned<Manager, manager_free> owned{m};
                ASSERT_EQ(manager_startup(m, nullptr, nullptr), 0);
                Unit *u = nullptr;
                ASSERT_EQ(manager_load_unit(m, "a.service", nullptr, nullptr, &u), 0);
                // Start-up may have left this set. It is cleared so that the check at the end
                // shows what the failed reload did.
                m->reloading_done_pending = false;
                EXPECT_EQ(manager_reload(m), -EIO);
                // The very same object, not a unit loaded again under the same name: the state is
                // written before anything is torn down, so a failed write leaves the units
                // untouched.
                EXPECT_EQ(manager_get_unit(m, "a.service"), u);
                EXPECT_EQ(m->n_reloading, 0);
                EXPECT_FALSE(m->reloading_done_pending);
        });
}

// Across a real exec of a stand-in for the main program: the same notification socket, job and transaction
// numbers, nothing but the handed-over descriptors left, the waiting job runs in the new instance, and a
// dynamic user keeps its UID and the lock on it, which no other process can take meanwhile.
TEST(ManagerReexec, StateCrossesARealExec) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        // The file that lckpwdf() of the C library locks, provided empty in the sandbox.
        o.files = {{"/etc/.pwd.lock", ""}};
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                std::string report = "/tmp/reexec-report";
                std::string cmd = std::string(VX_REEXEC_STAND_IN_PATH) + " first " + report;
                // An exec keeps the process, so system() returns only when the last program in the
                // chain has ended and the report is complete.
                ASSERT_EQ(system(cmd.c_str()), 0);
                FILE *f = fopen(report.c_str(), "re");
                ASSERT_NE(f, nullptr);
                std::vector<std::string> lines;
                char buf[512];
                while (fgets(buf, sizeof buf, f))
                        lines.emplace_back(buf);
                fclose(f);
                // The first line is the reference from before the exec; the two others are
                // compared with it.
                ASSERT_EQ(lines.size(), 3u);
                // Cuts one value out of a report line: with "job=5 state=waiting" and the key
                // "job" the value starts at 4 and ends before the space, which gives "5". The
                // newline ends a value as well, because fgets leaves it in the line.
                auto field = [](const std::string &line, const std::string &key) {
                        size_t p = line.find(key + "=");
                        EXPECT_NE(p, std::string::npos) << line;
                        p += key.size() + 1;
                        return line.substr(p, line.find_first_of(" \n", p) - p);
                };
                for (const char *key : {"inode", "job", "transaction", "uid", "flock"}) {
                        EXPECT_EQ(field(lines[1], key), field(lines[0], key)) << key;
                        EXPECT_EQ(field(lines[2], key), field(lines[0], key)) << key;
                }
                // Equal numbers prove little if they are all zero, so the first instance must
                // really have had a job and a transaction.
                EXPECT_NE(field(lines[0], "job"), "0");
                EXPECT_NE(field(lines[0], "transaction"), "0");
                // Right after the exec the job is back but has not run, and no descriptor is left
                // over. The last line shows the same job running, started once, so the exec
                // neither lost nor repeated it.
                EXPECT_EQ(field(lines[1], "state"), "waiting");
                EXPECT_EQ(field(lines[1], "left"), "0");
                EXPECT_EQ(field(lines[1], "started"), "0");
                EXPECT_EQ(field(lines[2], "started"), "1");
                EXPECT_EQ(field(lines[2], "state"), "running");
                EXPECT_TRUE(uid_is_dynamic(std::stoul(field(lines[0], "uid")))) << lines[0];
                // Together with the comparison above this means that the lock on the user id was
                // held in all three reports.
                EXPECT_EQ(field(lines[0], "flock"), "1");
        });
}

} // namespace
