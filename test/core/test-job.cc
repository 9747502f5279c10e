// Jobs on a test-run manager with a scripted unit type: the vocabulary and merge rules, installation,
// running and the unit's answers, completion and its propagation, ordering and time-outs.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "activation-details.h"
#include "alloc-util.h"
#include "bus-client.h"
#include "dbus-broker.h"
#include "death-text.h"
#include "event-run.h"
#include "temp-dir.h"
#include "job.h"
#include "log-capture.h"
#include "manager-bus.h"
#include "manager.h"
#include "sandbox.h"
#include "set.h"
#include "string-util.h"
#include "scripted-unit.h"
#include "unit-dependency.h"
#include "timer.h"
#include "unit.h"
#include "virt.h"

namespace {

// The two flags are combined and cast back to the flags type, so that SetUp can hand them to
// manager_new as one constant.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// What job_type_lookup_merge is expected to return for a pair of types that do not merge. It is
// not _JOB_TYPE_INVALID, which is -EINVAL, so the two must not be mixed up when the merge table is
// extended.
constexpr JobType kConflict = static_cast<JobType>(-1);

// Fixture with a fresh system manager per test. The scripted service and target types are members,
// so they exist before SetUp makes the manager and are destroyed only after TearDown has freed it.
// Tests create units and jobs through the helpers below and steer the units through answers().
struct JobTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;

        // A fatal failure here keeps the test body from running, so the tests use m without
        // checking it.
        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }

        // Loaded, as units with jobs are: a start reaches the type for loaded units only.
        Unit *unit(const std::string &name) {
                Unit *u = vxtest::make_unit(m, name.c_str());
                // A failed make_unit is passed on as null rather than dereferenced here.
                if (u)
                        u->load_state = UNIT_LOADED;
                return u;
        }
        // Returns a live reference: a test may change the active state or the results between two
        // steps, and the next call into the unit sees the new values. The counters of starts and
        // stops are read the same way.
        static vxtest::ScriptedAnswers &answers(Unit *u) { return vxtest::answers_of(u); }

        // What a transaction does with one job: list it by id, install it, free it when it merged.
        Job *install(Unit *u, JobType t, bool refuse_late_merge = false) {
                // The returned job is not always the new one. When the new job merged, job_install
                // returns the job that was already there, and the new one is dropped. Callers must
                // use the result and never assume that it has the type they asked for: a
                // verify-active merged into a waiting start comes back as a start.
                Job *j = job_new(u, t);
                EXPECT_NE(j, nullptr);
                j->refuse_late_merge = refuse_late_merge;
                // The job has to be findable by id before job_install runs, just as in a
                // transaction.
                EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                Job *installed = job_install(j);
                if (installed != j) {
                        // The map entry goes first, because its key is read from the job and
                        // because the map must not keep a pointer to a freed job.
                        hashmap_remove_value(m->jobs, UINT_TO_PTR(j->id), j);
                        job_free(j);
                }
                return installed;
        }

        // Installs and queues the job, then runs the run queue once.
        Job *run(Unit *u, JobType t) {
                // The id is taken before the queue is dispatched, since running may finish and
                // free the job. The lookup by id then gives null, as it does for a nop, instead of
                // a pointer to freed memory.
                Job *j = install(u, t);
                JobId id = job_id(j);
                job_add_to_run_queue(j);
                manager_dispatch_run_queue(m);
                return job_lookup(m, id);
        }

        // Reads as "a has dependency d on b". The assertion is fatal only inside this helper, so a
        // test goes on after a failed call, though it is marked as failed.
        void depend(Unit *a, UnitDependency d, Unit *b) {
                ASSERT_GE(unit_add_dependency(a, d, b, false, UNIT_DEPENDENCY_FILE), 0);
        }

        // Result of the last finished job of each unit, from the debug log.
        static bool finished_with(const std::string &log, Unit *u, const char *type, const char *result) {
                // Looks for text such as " a.service/start finished, result=done" anywhere in the
                // captured log. The leading space keeps a unit whose longer name merely ends in
                // the same letters from matching.
                return log.find(std::string(" ") + u->id + "/" + type + " finished, result=" + result) !=
                       std::string::npos;
        }
};

using JobDeathTest = JobTest;

// Each list of names is in enumerator order, so the index of a name is also its numeric value.
// Inserting or moving an enumerator without changing the list here makes the test fail.
TEST(JobNames, TablesRoundTrip) {
        // The four enums are reached through plain int signatures, so that one loop can check them
        // all. The lambdas capture nothing, which is what lets them convert to function pointers.
        struct Table {
                const char *(*to)(int);
                int (*from)(const char *);
                std::vector<const char *> names;
        };
        const Table tables[] = {
                {[](int i) { return job_type_to_string(static_cast<JobType>(i)); },
                 [](const char *s) { return static_cast<int>(job_type_from_string(s)); },
                 {"start", "verify-active", "stop", "reload", "restart", "nop", "try-restart", "try-reload",
                  "reload-or-start"}},
                {[](int i) { return job_state_to_string(static_cast<JobState>(i)); },
                 [](const char *s) { return static_cast<int>(job_state_from_string(s)); },
                 {"waiting", "running"}},
                {[](int i) { return job_mode_to_string(static_cast<JobMode>(i)); },
                 [](const char *s) { return static_cast<int>(job_mode_from_string(s)); },
                 {"fail", "replace", "replace-irreversibly", "isolate", "flush", "ignore-dependencies",
                  "ignore-requirements", "triggering", "restart-dependencies"}},
                {[](int i) { return job_result_to_string(static_cast<JobResult>(i)); },
                 [](const char *s) { return static_cast<int>(job_result_from_string(s)); },
                 {"done", "canceled", "timeout", "failed", "dependency", "skipped", "invalid", "assert", "unsupported",
                  "collected", "once", "frozen"}},
        };
        for (const Table &t : tables) {
                for (size_t i = 0; i < t.names.size(); i++) {
                        EXPECT_STREQ(t.to(static_cast<int>(i)), t.names[i]);
                        EXPECT_EQ(t.from(t.names[i]), static_cast<int>(i));
                }
                // One past the last name has to be unknown, so a name added to a table but not to
                // the list here is noticed. For the job types this is the value 9.
                EXPECT_EQ(t.to(static_cast<int>(t.names.size())), nullptr);
                EXPECT_EQ(t.to(-1), nullptr);
                // Lookup is case-sensitive, and the empty string is an error like any other
                // unknown name.
                EXPECT_EQ(t.from("Start"), -EINVAL);
                EXPECT_EQ(t.from(""), -EINVAL);
        }
        // The limits cut the enum into ranges: values 0 to 4, start to restart, can merge with
        // each other; nop is 5 and may only appear in a transaction; from 6 on the types must be
        // collapsed first. Reordering the enum would break range checks that rely on this.
        EXPECT_EQ(_JOB_TYPE_MAX_MERGING, 5);
        EXPECT_EQ(_JOB_TYPE_MAX_IN_TRANSACTION, 6);
        EXPECT_EQ(_JOB_TYPE_INVALID, -EINVAL);
}

// The table is symmetric, so the order of the two arguments does not matter. Stop merges only with
// itself. A start and a reload give reload-or-start, which lies outside the mergeable range and
// has to be collapsed before it can be used.
TEST(JobTypes, MergeTable) {
        // Rows and columns: start, verify-active, stop, reload, restart.
        const JobType want[5][5] = {
                {JOB_START, JOB_START, kConflict, JOB_RELOAD_OR_START, JOB_RESTART},
                {JOB_START, JOB_VERIFY_ACTIVE, kConflict, JOB_RELOAD, JOB_RESTART},
                {kConflict, kConflict, JOB_STOP, kConflict, kConflict},
                {JOB_RELOAD_OR_START, JOB_RELOAD, kConflict, JOB_RELOAD, JOB_RESTART},
                {JOB_RESTART, JOB_RESTART, kConflict, JOB_RESTART, JOB_RESTART},
        };
        // Both indexes stop at the last mergeable type, since looking up a type beyond it is an
        // assertion.
        for (int a = 0; a < _JOB_TYPE_MAX_MERGING; a++)
                for (int b = 0; b < _JOB_TYPE_MAX_MERGING; b++)
                        EXPECT_EQ(job_type_lookup_merge(static_cast<JobType>(a), static_cast<JobType>(b)), want[a][b])
                                << job_type_to_string(static_cast<JobType>(a)) << " + "
                                << job_type_to_string(static_cast<JobType>(b));
}

// Each call passes the first value beyond what the function accepts: nop is 5 where merging ends
// at 4, _JOB_TYPE_MAX is one past the last type, and try-restart is 6 where transaction types end
// at 5.
TEST_F(JobDeathTest, MergeOfANonMergingTypeIsAnAssertion) {
        // The comparison with 99 only gives the result a use; the assertion ends the child process
        // before anything is compared. The empty pattern accepts whatever the child prints.
        EXPECT_DEATH(EXPECT_NE(job_type_lookup_merge(JOB_NOP, JOB_START), 99), "");
        EXPECT_DEATH(job_type_to_access_method(_JOB_TYPE_MAX), "");
        EXPECT_DEATH(EXPECT_TRUE(job_type_is_redundant(JOB_TRY_RESTART, UNIT_ACTIVE)), "");
}

// The three conditional types depend on the unit's state at the moment of collapsing. While a unit
// is activating, for example, try-restart becomes a restart, but try-reload becomes a nop and
// reload-or-start becomes a start.
TEST_F(JobTest, CollapseAndMergeByActiveState) {
        Unit *u = unit("a.service");
        struct Case {
                UnitActiveState state;
                JobType try_restart, try_reload, reload_or_start;
        };
        const Case cases[] = {
                {UNIT_ACTIVE, JOB_RESTART, JOB_RELOAD, JOB_RELOAD},
                {UNIT_RELOADING, JOB_RESTART, JOB_RELOAD, JOB_RELOAD},
                {UNIT_REFRESHING, JOB_RESTART, JOB_RELOAD, JOB_RELOAD},
                {UNIT_ACTIVATING, JOB_RESTART, JOB_NOP, JOB_START},
                {UNIT_INACTIVE, JOB_NOP, JOB_NOP, JOB_START},
                {UNIT_FAILED, JOB_NOP, JOB_NOP, JOB_START},
                {UNIT_DEACTIVATING, JOB_NOP, JOB_NOP, JOB_START},
                {UNIT_MAINTENANCE, JOB_NOP, JOB_NOP, JOB_START},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(unit_active_state_to_string(c.state));
                // The same unit is used for all states; collapsing asks the unit for its state
                // each time, so setting the scripted answer is enough.
                answers(u).active_state = c.state;
                EXPECT_EQ(job_type_collapse(JOB_TRY_RESTART, u), c.try_restart);
                EXPECT_EQ(job_type_collapse(JOB_TRY_RELOAD, u), c.try_reload);
                EXPECT_EQ(job_type_collapse(JOB_RELOAD_OR_START, u), c.reload_or_start);
                // Types that may already appear in a transaction come back unchanged, whatever the
                // state.
                for (int t = 0; t < _JOB_TYPE_MAX_IN_TRANSACTION; t++)
                        EXPECT_EQ(job_type_collapse(static_cast<JobType>(t), u), t);

                // Start merged with reload gives reload-or-start, which is then collapsed by
                // state: an active unit ends up with a reload, an inactive one with a start. The
                // result is written back through the pointer.
                JobType a = JOB_START;
                EXPECT_EQ(job_type_merge_and_collapse(&a, JOB_RELOAD, u), 0);
                EXPECT_EQ(a, c.reload_or_start);
                for (JobType other : {JOB_START, JOB_VERIFY_ACTIVE, JOB_RELOAD, JOB_RESTART}) {
                        // A new variable for each round, because a successful merge would
                        // overwrite it. On a conflict the call returns -EEXIST and must leave the
                        // first type as it was.
                        JobType s = JOB_STOP;
                        EXPECT_EQ(job_type_merge_and_collapse(&s, other, u), -EEXIST);
                        EXPECT_EQ(s, JOB_STOP);
                }
        }
}

// A job is redundant when the unit is already where the job would bring it. Reload and restart are
// never redundant, as they do work in every state, and nop is redundant in all of them.
TEST(JobTypes, RedundancyAndAccessMethod) {
        const char *rows[] = {"start", "verify-active", "stop", "reload", "restart", "nop"};
        // Columns in UnitActiveState order: active, reloading, inactive, failed, activating, deactivating,
        // maintenance, refreshing.
        const char *want[] = {"yynnnnny", "yynnnnny", "nnyynnnn", "nnnnnnnn", "nnnnnnnn", "yyyyyyyy"};
        // Both enums serve as indexes into the strings, so a new unit state needs another column
        // in each row. Start in refreshing, for instance, reads the eighth letter of the first
        // row, a 'y'.
        for (int t = 0; t < _JOB_TYPE_MAX_IN_TRANSACTION; t++)
                for (int s = 0; s < _UNIT_ACTIVE_STATE_MAX; s++)
                        EXPECT_EQ(job_type_is_redundant(static_cast<JobType>(t), static_cast<UnitActiveState>(s)),
                                  want[t][s] == 'y')
                                << rows[t] << " in " << unit_active_state_to_string(static_cast<UnitActiveState>(s));

        // One method name per job type in enum order, up to reload-or-start. Types without a
        // method of their own borrow one: verify-active and nop use "reload", restart and
        // try-restart use "start".
        const char *methods[] = {"start", "reload", "stop", "reload", "start", "reload", "start", "reload", "reload"};
        for (int t = 0; t < _JOB_TYPE_MAX; t++)
                EXPECT_STREQ(job_type_to_access_method(static_cast<JobType>(t)), methods[t]);
}

// A positive result means that the first job has to wait for the second, a negative one that it
// goes first. The atom says how the first job's unit is ordered against the second's; no
// dependency is recorded between a and b here, so the result rests on the atom and the job types
// alone.
TEST_F(JobTest, CompareUnitsOrderedABeforeB) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        // These jobs are never installed, so several can exist for one unit at a time; OwnedJob
        // frees them at the end of the test.
        auto job = [](Unit *u, JobType t) { return OwnedJob{job_new(u, t)}; };
        auto a_start = job(a, JOB_START), b_start = job(b, JOB_START), a_stop = job(a, JOB_STOP),
             b_stop = job(b, JOB_STOP), b_restart = job(b, JOB_RESTART), nop = job(b, JOB_NOP);
        EXPECT_GT(job_compare(b_start.get(), a_start.get(), UNIT_ATOM_AFTER), 0);
        EXPECT_LT(job_compare(a_start.get(), b_start.get(), UNIT_ATOM_BEFORE), 0);
        // Stops run in the reverse order of starts, so a's stop waits for b's.
        EXPECT_GT(job_compare(a_stop.get(), b_stop.get(), UNIT_ATOM_BEFORE), 0);
        EXPECT_LT(job_compare(b_stop.get(), a_stop.get(), UNIT_ATOM_AFTER), 0);
        // When one side is a stop or a restart, that side goes first whatever the order of the
        // units. Hence a's start waits for b's stop even though a is ordered before b.
        EXPECT_GT(job_compare(a_start.get(), b_stop.get(), UNIT_ATOM_BEFORE), 0);
        EXPECT_GT(job_compare(a_start.get(), b_restart.get(), UNIT_ATOM_BEFORE), 0);

        // Zero means that neither job waits for the other. A nop takes no part in ordering, and
        // ignore_order on either of the two jobs is enough to lift the order in both directions.
        for (UnitDependencyAtom atom : {UNIT_ATOM_AFTER, UNIT_ATOM_BEFORE}) {
                EXPECT_EQ(job_compare(nop.get(), a_start.get(), atom), 0);
                EXPECT_EQ(job_compare(a_start.get(), nop.get(), atom), 0);
                b_start->ignore_order = true;
                EXPECT_EQ(job_compare(b_start.get(), a_start.get(), atom), 0);
                EXPECT_EQ(job_compare(a_start.get(), b_start.get(), atom), 0);
                b_start->ignore_order = false;
        }
}

// Job ids are 32 bits wide and start again after the largest one. An id still listed in m->jobs
// must not be given out twice, because D-Bus paths and lookups depend on it.
TEST_F(JobTest, IdsWrapOnceAndSkipThoseInUse) {
        Unit *u = unit("a.service");
        Job *in_use = install(u, JOB_START);
        ASSERT_EQ(in_use->id, 1u);
        m->current_job_id = UINT32_MAX;
        // Declarators are initialised from left to right, so last takes UINT32_MAX and next is the
        // first id after the wrap. Neither 0 nor the 1 that in_use still holds is handed out.
        OwnedJob last{job_new(u, JOB_STOP)}, next{job_new(u, JOB_STOP)};
        EXPECT_EQ(last->id, UINT32_MAX);
        EXPECT_EQ(next->id, 2u); // 1 is taken
        EXPECT_EQ(m->current_job_id, 3u);
        job_finish_and_invalidate(in_use, JOB_CANCELED, false, false);
}

// Ids follow the order of creation, so x, y and z are jobs 1, 2 and 3 of the new manager. The
// sorted list, the path and the dump below all depend on that.
TEST_F(JobTest, SortDumpAndPath) {
        Unit *u = unit("a.service");
        OwnedJob x{job_new(u, JOB_START)}, y{job_new(u, JOB_STOP)}, z{job_new(u, JOB_RELOAD)};
        // By id the input is 3, 1, 3, 2, 1. Sorting and dropping the repeats leaves 1, 2, 3 and a
        // count of three; only the entries below the returned count are looked at.
        Job *list[] = {z.get(), x.get(), z.get(), y.get(), x.get()};
        ASSERT_EQ(sort_job_list(list, 5), 3u);
        EXPECT_EQ(list[0], x.get());
        EXPECT_EQ(list[1], y.get());
        EXPECT_EQ(list[2], z.get());
        EXPECT_EQ(sort_job_list(list, 1), 1u);
        EXPECT_EQ(sort_job_list(nullptr, 0), 0u);

        OwnedStr path{job_dbus_path(y.get())};
        EXPECT_STREQ(path.get(), "/org/freedesktop/vexmora1/job/2");

        y->irreversible = true;
        char *text = nullptr;
        size_t size = 0;
        // The stream owns a growing buffer, and text and size are only guaranteed to be current
        // after a flush or fclose. This is why the comparison comes after the stream is closed,
        // and why the buffer is freed by hand.
        FILE *f = open_memstream(&text, &size);
        job_dump(y.get(), f, "  ");
        // A null prefix prints like an empty one.
        job_dump(x.get(), f, nullptr);
        fclose(f);
        EXPECT_STREQ(text, "  -> Job 2:\n  \tAction: a.service -> stop\n  \tState: waiting\n  \tIrreversible: yes\n"
                           "  \tMay GC: no\n-> Job 1:\n\tAction: a.service -> start\n\tState: waiting\n"
                           "\tIrreversible: no\n\tMay GC: no\n");
        free(text);
}

// Follows the reference counts by hand. Each record starts with one reference owned by the test;
// the job adds its own only to the record it keeps, so first ends at 2 and second stays at 1.
TEST_F(JobTest, ActivationDetailsFirstOneWins) {
        Unit *u = unit("a.service");
        OwnedJob j{job_new(u, JOB_START)};
        auto *first = static_cast<ActivationDetails *>(calloc(1, sizeof(ActivationDetails)));
        auto *second = static_cast<ActivationDetails *>(calloc(1, sizeof(ActivationDetails)));
        first->n_ref = second->n_ref = 1;
        job_set_activation_details(j.get(), first);
        job_set_activation_details(j.get(), second);
        // Null details must not clear the stored ones, and a null job on the next line is accepted
        // and takes no reference.
        job_set_activation_details(j.get(), nullptr);
        job_set_activation_details(nullptr, second);
        EXPECT_EQ(j->activation_details, first);
        EXPECT_EQ(first->n_ref, 2u);
        EXPECT_EQ(second->n_ref, 1u);
        // Gives up the test's own references. The job still holds one on first, so that record
        // lives on until the job lets go of it.
        activation_details_unref(first);
        activation_details_unref(second);
}

// Covers what job_install does with a job already in the unit's slot. Conflicting types cancel the
// old job and put the new one in its place; mergeable ones keep the old job and its id. Merging
// into a running job sends it back to waiting when the new request needs work that the running one
// does not cover.
TEST_F(JobTest, InstallMatrix) {
        struct Case {
                const char *name;
                JobType installed;
                bool running;
                JobType incoming;
                bool refuse_late_merge;
                JobType want_type;
                bool want_same_job; // the installed job stays (merged), else the new one replaces it
                JobState want_state;
        };
        const Case cases[] = {
                {"start over waiting stop cancels it", JOB_STOP, false, JOB_START, false, JOB_START, false,
                 JOB_WAITING},
                {"stop over running start cancels it", JOB_START, true, JOB_STOP, false, JOB_STOP, false, JOB_WAITING},
                {"verify-active into waiting start", JOB_START, false, JOB_VERIFY_ACTIVE, false, JOB_START, true,
                 JOB_WAITING},
                {"equal start into running start", JOB_START, true, JOB_START, false, JOB_START, true, JOB_RUNNING},
                {"verify-active into running start", JOB_START, true, JOB_VERIFY_ACTIVE, false, JOB_START, true,
                 JOB_RUNNING},
                {"reload into running reload re-runs", JOB_RELOAD, true, JOB_RELOAD, false, JOB_RELOAD, true,
                 JOB_WAITING},
                {"start into running verify-active re-runs", JOB_VERIFY_ACTIVE, true, JOB_START, false, JOB_START, true,
                 JOB_WAITING},
                {"refuse_late_merge re-runs", JOB_START, true, JOB_START, true, JOB_START, true, JOB_WAITING},
                {"refuse_late_merge into waiting merges", JOB_START, false, JOB_START, true, JOB_START, true,
                 JOB_WAITING},
                {"nop into waiting nop", JOB_NOP, false, JOB_NOP, false, JOB_NOP, true, JOB_WAITING},
                {"nop into running nop", JOB_NOP, true, JOB_NOP, false, JOB_NOP, true, JOB_RUNNING},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // The index of the case goes into the name, so every case has a unit of its own
                // and nothing is carried over from the one before.
                Unit *u = unit(std::string("m") + std::to_string(&c - cases) + ".service");
                Job *old = install(u, c.installed);
                // Saved now, because a conflicting install finishes and frees the old job.
                uint32_t old_id = old->id;
                if (c.running)
                        job_set_state(old, JOB_RUNNING);
                // install() frees the incoming job if it merged, so from here on the job is read
                // back from the unit.
                std::string log = vxtest::capture_log([&] { install(u, c.incoming, c.refuse_late_merge); });
                // Nop jobs live in a slot of their own and do not compete with the unit's regular
                // job.
                Job *now = c.incoming == JOB_NOP ? u->nop_job : u->job;
                ASSERT_NE(now, nullptr);
                EXPECT_EQ(now->type, c.want_type);
                EXPECT_EQ(now->state, c.want_state);
                // Compares ids rather than pointers, as a freed job's address may be given to the
                // new one.
                EXPECT_EQ(now->id == old_id, c.want_same_job);
                EXPECT_EQ(manager_get_job(m, now->id), now);
                if (c.want_same_job) {
                        // A job that was running and is now waiting was merged with a re-run.
                        // Reload into a running reload does this, since the configuration may have
                        // changed after the first one began; an equal start into a running start
                        // stays running and logs the plain merge message instead.
                        bool rerun = c.running && c.want_state == JOB_WAITING;
                        EXPECT_EQ(log.find("Merged into running job, re-running: " + std::string(u->id) + "/") !=
                                          std::string::npos,
                                  rerun)
                                << log;
                        EXPECT_EQ(log.find("into installed job") != std::string::npos, !rerun) << log;
                }
                if (!c.want_same_job) {
                        EXPECT_EQ(manager_get_job(m, old_id), nullptr);
                        EXPECT_TRUE(log.find(std::string("finished, result=canceled")) != std::string::npos) << log;
                }
                job_finish_and_invalidate(now, JOB_CANCELED, false, true);
                // Cancelling a running job, by conflict or here, has to give back its place in the
                // running count. A leak would show in the first case that causes it.
                EXPECT_EQ(m->n_running_jobs, 0u);
        }
        EXPECT_TRUE(hashmap_isempty(m->jobs));
}

// Lists how the return value of the unit's operation becomes a job state or a result. Zero and
// positive values leave the job running until the unit reports completion, -EAGAIN puts it back to
// waiting, and the other codes mostly end it at once. The meaning of -EBADR depends on the type: a
// start or stop keeps running, while a reload is skipped.
TEST_F(JobTest, RunMapsTheUnitsAnswers) {
        struct Case {
                JobType type;
                int answer;
                const char *result; // NULL: the job is still installed
                JobState state;
                int returned;
        };
        const Case cases[] = {
                {JOB_START, 0, nullptr, JOB_RUNNING, 0},
                {JOB_START, 1, nullptr, JOB_RUNNING, 1},
                {JOB_START, -EAGAIN, nullptr, JOB_WAITING, -EAGAIN},
                {JOB_START, -EBADR, nullptr, JOB_RUNNING, 0},
                {JOB_STOP, -EBADR, nullptr, JOB_RUNNING, 0},
                {JOB_START, -EALREADY, "done", {}, 0},
                {JOB_START, -ECOMM, "done", {}, 0},
                {JOB_RELOAD, -EBADR, "skipped", {}, 0},
                {JOB_START, -ENOEXEC, "invalid", {}, 0},
                {JOB_START, -EPROTO, "assert", {}, 0},
                {JOB_START, -EOPNOTSUPP, "unsupported", {}, 0},
                {JOB_STOP, -ENOLINK, "dependency", {}, 0},
                {JOB_START, -ESTALE, "once", {}, 0},
                {JOB_RELOAD, -EDEADLK, "frozen", {}, 0},
                {JOB_START, -EIO, "failed", {}, 0},
                {JOB_RESTART, -EPERM, "failed", {}, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(job_type_to_string(c.type)) + " answered " + std::to_string(c.answer));
                Unit *u = unit(std::string("r") + std::to_string(&c - cases) + ".service");
                // All three operations give the same answer, so the case need not say which one
                // its type reaches. A restart of an active unit begins with the stop.
                answers(u).start_result = answers(u).stop_result = answers(u).reload_result = c.answer;
                // Stops and reloads reach the type of an active unit only.
                if (c.type != JOB_START)
                        answers(u).active_state = UNIT_ACTIVE;
                Job *j = install(u, c.type);
                job_add_to_run_queue(j);
                int r = 0;
                // Calls the run function directly instead of dispatching the queue, because the
                // return value is part of what is checked.
                std::string log = vxtest::capture_log([&] { r = job_run_and_invalidate(j); });
                EXPECT_EQ(r, c.returned);
                if (!c.result) {
                        ASSERT_EQ(u->job, j);
                        EXPECT_EQ(j->state, c.state);
                        // The job is counted as running before the unit is asked, so an -EAGAIN
                        // has to take the count back down to zero.
                        EXPECT_EQ(m->n_running_jobs, c.state == JOB_RUNNING ? 1u : 0u);
                        // Ends the surviving job so that the count is zero again for the next
                        // case; the check above expects exactly one.
                        job_finish_and_invalidate(j, JOB_CANCELED, false, true);
                        continue;
                }
                // The job is gone at this point, so only the unit and the log may be consulted,
                // not j.
                EXPECT_EQ(u->job, nullptr);
                EXPECT_TRUE(finished_with(log, u, job_type_to_string(c.type), c.result)) << log;
        }
        EXPECT_EQ(m->n_running_jobs, 0u);
        // Done, skipped, assert, unsupported, dependency and once do not raise the failure
        // counter.
        EXPECT_EQ(m->n_failed_jobs, 4u); // invalid, frozen and the two failed
}

// Types that the run function handles without a plain call to the unit's start. Verify-active only
// looks at the state: it waits while the unit is activating and is skipped if the unit is
// inactive. A nop finishes as soon as it runs.
TEST_F(JobTest, VerifyActiveNopAndRestart) {
        Unit *u = unit("a.service");
        answers(u).active_state = UNIT_ACTIVATING;
        Job *j = install(u, JOB_VERIFY_ACTIVE);
        job_add_to_run_queue(j);
        EXPECT_EQ(job_run_and_invalidate(j), -EAGAIN);
        EXPECT_EQ(j->state, JOB_WAITING);
        EXPECT_EQ(m->n_running_jobs, 0u);

        answers(u).active_state = UNIT_INACTIVE;
        // Running took the job out of the queue, so it has to be queued again before the second
        // try.
        job_add_to_run_queue(j);
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(job_run_and_invalidate(j), 0); });
        EXPECT_TRUE(finished_with(log, u, "verify-active", "skipped")) << log;

        log = vxtest::capture_log([&] { EXPECT_EQ(run(u, JOB_NOP), nullptr); });
        EXPECT_TRUE(finished_with(log, u, "nop", "done")) << log;

        // The stop half of a restart done: the same job runs again as a start.
        answers(u).active_state = UNIT_ACTIVE;
        Job *r = run(u, JOB_RESTART);
        ASSERT_NE(r, nullptr);
        uint32_t id = r->id;
        EXPECT_EQ(answers(u).stops, 1u);
        // The scripted unit does not change its state by itself; the test plays the part of a unit
        // that has finished stopping.
        answers(u).active_state = UNIT_INACTIVE;
        // For a restart, done does not end the job. It is turned into a start in place, keeps its
        // id so that clients waiting for it are not affected, and goes back to the run queue.
        log = vxtest::capture_log([&] { job_finish_and_invalidate(r, JOB_DONE, true, false); });
        EXPECT_LOGGED(log, "Converting job a.service/restart -> a.service/start");
        ASSERT_EQ(u->job, r);
        EXPECT_EQ(r->id, id);
        EXPECT_EQ(r->type, JOB_START);
        EXPECT_EQ(r->state, JOB_WAITING);
        EXPECT_TRUE(r->in_run_queue);
        manager_dispatch_run_queue(m);
        EXPECT_EQ(answers(u).starts, 1u);
        EXPECT_EQ(r->state, JOB_RUNNING);
        // The job is a start now, so this second done really ends it.
        job_finish_and_invalidate(r, JOB_DONE, true, false);
        EXPECT_EQ(u->job, nullptr);
}

// A unit may complete its job before its start operation has returned. By then the job is gone, so
// the run function must not apply the answer to it, and has to find out by id whether it still
// exists.
TEST_F(JobTest, StartThatFinishesItsOwnJobIsSurvived) {
        Unit *u = unit("a.service");
        for (int answer : {0, -EBADR, -EIO}) {
                answers(u).start_result = answer;
                // Runs inside the unit's start, that is, in the middle of job_run_and_invalidate.
                answers(u).on_start = [](Unit *self) { job_finish_and_invalidate(self->job, JOB_DONE, true, false); };
                Job *j = install(u, JOB_START);
                JobId id = job_id(j);
                job_add_to_run_queue(j);
                // Only -EBADR is turned into 0; the other two answers are returned as they are,
                // even though there is no job left to apply them to.
                EXPECT_EQ(job_run_and_invalidate(j), answer == -EBADR ? 0 : answer);
                EXPECT_EQ(job_lookup(m, id), nullptr);
                EXPECT_EQ(u->job, nullptr);
        }
        // The job had already ended as done, so the late -EIO must not be counted as a failure.
        EXPECT_EQ(m->n_failed_jobs, 0u);
}

// Each case installs a job on a and on some other units, finishes a's job with a result, and
// checks which of the others fail with it. Jobs that are not on the failed list must survive.
TEST_F(JobTest, FailuresPropagate) {
        // c requires b requires a; d conflicts with a; e has Requisite= on a.
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service"), *d = unit("d.service"),
             *e = unit("e.service");
        depend(b, UNIT_REQUIRES, a);
        depend(c, UNIT_BINDS_TO, b);
        depend(d, UNIT_CONFLICTS, a);
        depend(e, UNIT_REQUISITE, a);

        // One finishing job on a, the jobs installed next to it, and the units expected to lose
        // theirs. In the first case b fails through Requires= and c through its binding to b,
        // while d's start stays because only a failed stop matters to it.
        struct Case {
                const char *name;
                JobType type;
                JobResult result;
                std::vector<std::pair<Unit *, JobType>> others;
                std::vector<Unit *> failed; // left without a job, in this order of finishing
        };
        const Case cases[] = {
                {"a failed start fails the chain",
                 JOB_START,
                 JOB_FAILED,
                 {{b, JOB_START}, {c, JOB_VERIFY_ACTIVE}, {d, JOB_START}},
                 {b, c}},
                {"a failed stop fails the starts of units in conflict",
                 JOB_STOP,
                 JOB_FAILED,
                 {{d, JOB_START}, {b, JOB_START}},
                 {d}},
                {"a restart failure fails nothing", JOB_RESTART, JOB_FAILED, {{b, JOB_START}, {d, JOB_STOP}}, {}},
                {"a done start with the unit inactive fails Requisite=",
                 JOB_START,
                 JOB_DONE,
                 {{e, JOB_START}, {b, JOB_START}},
                 {e}},
        };
        for (const Case &k : cases) {
                SCOPED_TRACE(k.name);
                Job *j = install(a, k.type);
                for (auto [u, t] : k.others)
                        install(u, t);
                std::string log = vxtest::capture_log([&] { job_finish_and_invalidate(j, k.result, true, false); });
                // Positions in the log stand for order in time: each unit's first mention must
                // come later than that of the unit before it, so b's has to precede c's.
                size_t at = 0;
                for (Unit *u : k.failed) {
                        EXPECT_EQ(u->job, nullptr) << u->id;
                        size_t p = log.find(std::string(" ") + u->id + "/");
                        EXPECT_NE(p, std::string::npos);
                        EXPECT_GT(p, at) << "order of " << u->id;
                        at = p;
                        EXPECT_LOGGED(log, std::string(u->id) + ": Job " + u->id + "/");
                }
                EXPECT_EQ(log.find("result=dependency") != std::string::npos, !k.failed.empty()) << log;
                for (Unit *u : {a, b, c, d, e})
                        if (Job *left = u->job) {
                                // Whatever is still installed must not have been expected to fail.
                                // It is then cancelled, so that the next case begins with no jobs
                                // on the five units.
                                EXPECT_TRUE(std::find(k.failed.begin(), k.failed.end(), u) == k.failed.end());
                                job_finish_and_invalidate(left, JOB_CANCELED, false, true);
                        }
        }

        // Called on its own, the walk fails the chain's starts and leaves other kinds of job alone.
        install(b, JOB_START);
        install(c, JOB_START);
        install(d, JOB_STOP);
        // Needs no job on a: the walk starts from the unit's dependencies. The failure of b's
        // start carries on to c, which has no direct link to a.
        job_fail_dependencies(a, UNIT_ATOM_FAIL_WITH_START);
        EXPECT_EQ(b->job, nullptr);
        EXPECT_EQ(c->job, nullptr);
        ASSERT_NE(d->job, nullptr);
        job_finish_and_invalidate(d->job, JOB_CANCELED, false, true);
}

// A job that ends by time-out or a failed dependency starts the unit's OnFailure= units, and every
// finished job tells the units that trigger its unit.
TEST_F(JobTest, FinishingStartsOnFailureAndTellsTriggers) {
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        // Replaces the type's notification hook with one that records who was told about whom, in
        // the shared event list.
        timers.table().trigger_notify = [](Unit *t, Unit *other) {
                vxtest::scripted_events().push_back(std::string("trigger ") + t->id + " " + other->id);
        };
        Unit *a = unit("a.service"), *rescue = unit("rescue.service");
        // A whole timer record: the unit outlives the scripted table and is freed through the real one.
        Unit *t = reinterpret_cast<Unit *>(vxtest::make_unit<Timer>(m, "a.timer"));
        ASSERT_NE(t, nullptr);
        t->load_state = UNIT_LOADED;
        depend(a, UNIT_ON_FAILURE, rescue);
        depend(t, UNIT_TRIGGERS, a);

        // The unit itself did not fail in the first two cases, only its job did, so nothing else
        // would start the rescue unit. For a plain failed result this path leaves it alone.
        struct Case {
                JobResult result;
                bool rescued;
        };
        for (const Case &k :
             {Case{JOB_DEPENDENCY, true}, Case{JOB_TIMEOUT, true}, Case{JOB_FAILED, false}, Case{JOB_DONE, false}}) {
                SCOPED_TRACE(job_result_to_string(k.result));
                // The event list outlives a single round; clearing it lets the check below demand
                // exactly one notification, whatever the result was.
                vxtest::scripted_events().clear();
                Job *j = install(a, JOB_START);
                vxtest::capture_log([&] { job_finish_and_invalidate(j, k.result, false, false); });
                EXPECT_EQ(vxtest::scripted_events(), std::vector<std::string>{"trigger a.timer a.service"});
                EXPECT_EQ(rescue->job != nullptr, k.rescued);
                // The rescue job has to go before the next round, or the time-out's job would
                // still be there when the failed case expects none.
                if (rescue->job) {
                        EXPECT_EQ(rescue->job->type, JOB_START);
                        job_finish_and_invalidate(rescue->job, JOB_CANCELED, false, true);
                }
        }
}

// Follows a job that is not runnable yet: it stays waiting, leaves the run queue, and comes back
// only when the job it waits for ends. No polling is involved, so a missed wake-up would leave it
// waiting forever.
TEST_F(JobTest, OrderingHoldsBackAndWakes) {
        // a before b: b's start waits for a's.
        Unit *a = unit("a.service"), *b = unit("b.service");
        depend(a, UNIT_BEFORE, b);
        Job *ja = install(a, JOB_START), *jb = install(b, JOB_START);
        job_add_to_run_queue(jb);
        // The job is held back before the unit is asked, which is why the count of starts is still
        // zero below.
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(job_run_and_invalidate(jb), -EAGAIN); });
        EXPECT_LOGGED(log, "b.service: starting held back, waiting for: a.service");
        EXPECT_EQ(jb->state, JOB_WAITING);
        EXPECT_FALSE(jb->in_run_queue);
        EXPECT_EQ(answers(b).starts, 0u);

        Job **list = nullptr;
        // The result is the number of jobs found, and the list belongs to the caller.
        // job_get_before gives the jobs this one waits for, job_get_after those that wait for it.
        ASSERT_EQ(job_get_before(jb, &list), 1);
        EXPECT_EQ(list[0], ja);
        free(list);
        ASSERT_EQ(job_get_after(ja, &list), 1);
        EXPECT_EQ(list[0], jb);
        free(list);
        EXPECT_EQ(job_get_before(ja, &list), 0);
        free(list);
        // Setting the flag on b's job alone hides the order from both sides: a's job no longer
        // sees a waiter and b's no longer sees anything to wait for.
        jb->ignore_order = true;
        EXPECT_EQ(job_get_after(ja, &list), 0);
        free(list);
        EXPECT_EQ(job_get_before(jb, &list), 0);
        // With nothing found the list is null, so there is nothing to free.
        EXPECT_EQ(list, nullptr);
        jb->ignore_order = false;

        // a's stop now waits for b's stop, the reverse order.
        job_finish_and_invalidate(ja, JOB_DONE, true, false);
        EXPECT_TRUE(jb->in_run_queue); // woken by the end of a's job
        manager_dispatch_run_queue(m);
        EXPECT_EQ(answers(b).starts, 1u);
        job_finish_and_invalidate(jb, JOB_DONE, true, false);

        // Both units have to be active, or their stops would end without reaching the scripted
        // type.
        answers(a).active_state = answers(b).active_state = UNIT_ACTIVE;
        Job *sb = install(b, JOB_STOP), *sa = install(a, JOB_STOP);
        job_add_to_run_queue(sa);
        log = vxtest::capture_log([&] { EXPECT_EQ(job_run_and_invalidate(sa), -EAGAIN); });
        EXPECT_LOGGED(log, "a.service: stopping held back, waiting for: b.service");
        job_finish_and_invalidate(sb, JOB_DONE, true, false);
        // The end of b's stop has put a's stop back into the run queue, so a single dispatch is
        // enough.
        manager_dispatch_run_queue(m);
        EXPECT_EQ(answers(a).stops, 1u);
        job_finish_and_invalidate(sa, JOB_DONE, true, false);
}

// y can be reached through two dependencies but must be listed once, so the count is 2 and not 3.
// The result is sorted by job id: z's job was installed first and comes before y's, although the
// dependency on y has no such rank.
TEST_F(JobTest, WaitingListsAreSortedAndDuplicateFree) {
        // x is ordered before y through two kinds (After= on y and Before= on x), and before z.
        Unit *x = unit("x.service"), *y = unit("y.service"), *z = unit("z.service");
        depend(x, UNIT_BEFORE, z);
        depend(x, UNIT_BEFORE, y);
        depend(y, UNIT_AFTER, x);
        Job *jz = install(z, JOB_START), *jy = install(y, JOB_START), *jx = install(x, JOB_START);
        Job **list = nullptr;
        ASSERT_EQ(job_get_after(jx, &list), 2);
        EXPECT_EQ(list[0], jz);
        EXPECT_EQ(list[1], jy);
        free(list);
        for (Job *j : {jx, jy, jz})
                job_finish_and_invalidate(j, JOB_CANCELED, false, true);
}

// Uses real time on the manager's event loop. The wait time-out runs from installation and the
// running time-out from the moment the job starts to run; there is one timer, which may be moved
// earlier but never later.
TEST_F(JobTest, TimeOutsRunOnTheLoop) {
        Unit *u = unit("a.service");
        u->job_timeout = 50 * USEC_PER_MSEC;
        u->job_running_timeout = USEC_PER_SEC;
        Job *j = install(u, JOB_START);
        // Taken before the timer is armed, so it is a lower bound for the deadline however slow
        // the machine is. Only lower bounds are checked, to keep the test independent of load.
        usec_t before = now(CLOCK_MONOTONIC);
        ASSERT_EQ(job_start_timer(j, false), 0);
        usec_t wait_deadline;
        ASSERT_EQ(job_get_timeout(j, &wait_deadline), 1);
        EXPECT_GE(wait_deadline, before + u->job_timeout);
        EXPECT_GE(j->begin_usec, before);

        // Running later never moves the earlier wait deadline.
        job_add_to_run_queue(j);
        manager_dispatch_run_queue(m);
        ASSERT_EQ(j->state, JOB_RUNNING);
        usec_t t;
        ASSERT_EQ(job_get_timeout(j, &t), 1);
        // The running time-out would end about a second from now, the wait time-out 50 ms after
        // the timer was armed. The earlier one has to stay.
        EXPECT_EQ(t, wait_deadline);
        EXPECT_GE(j->begin_running_usec, j->begin_usec);

        // The time-out frees the job inside the loop, so the loop's condition may only use the id.
        JobId id = job_id(j);
        std::string log = vxtest::capture_log(
                [&] { vxtest::run_event_until(m->event_loop, [&] { return job_lookup(m, id) == nullptr; }); });
        EXPECT_LOGGED(log, "a.service: Job a.service/start timed out.");
        EXPECT_TRUE(finished_with(log, u, "start", "timeout")) << log;
        EXPECT_LOGGED(log, "a.service: Job a.service/start failed with result 'timeout'.");
        EXPECT_GE(now(CLOCK_MONOTONIC), wait_deadline);

        // A running time-out shorter than the wait one moves the timer earlier.
        u->job_timeout = 10 * USEC_PER_SEC;
        // Now the wait deadline is 10 s away and the running one 20 ms, so starting to run has to
        // pull the timer forward.
        u->job_running_timeout = 20 * USEC_PER_MSEC;
        j = install(u, JOB_START);
        ASSERT_EQ(job_start_timer(j, false), 0);
        ASSERT_EQ(job_get_timeout(j, &t), 1);
        job_add_to_run_queue(j);
        manager_dispatch_run_queue(m);
        usec_t running;
        ASSERT_EQ(job_get_timeout(j, &running), 1);
        EXPECT_LT(running, t);
        job_finish_and_invalidate(j, JOB_CANCELED, false, true);
}

// job_get_timeout combines the job's own timer with a deadline supplied by the unit type, and the
// earlier one wins. It returns 1 with a time, 0 if there is no deadline, or the type's negative
// error.
TEST_F(JobTest, GetTimeoutWithAndWithoutTheTypesOwn) {
        Unit *u = unit("a.service");
        Job *j = install(u, JOB_START);
        // Starts as non-zero, so that the zero checked below must have been written by the call.
        usec_t t = 1;
        EXPECT_EQ(job_get_timeout(j, &t), 0); // neither a timer nor the type's operation
        EXPECT_EQ(t, 0u);

        // Static, because the hook is a plain function pointer and its lambda cannot capture
        // locals.
        static usec_t own;
        static int own_result;
        services.table().get_timeout = [](Unit *, usec_t *ret) {
                *ret = own;
                return own_result;
        };
        struct Case {
                // With a type deadline of 1 µs and a timer a second away, the type's value is
                // returned. With USEC_INFINITY and 0 from the type, the timer's time is returned,
                // or nothing if there is no timer either. An error from the type is passed on.
                usec_t own;
                int own_result;
                usec_t job_timeout; // infinity: no timer
                int want;
                bool want_own; // else the timer's time, when want is 1
        };
        const Case cases[] = {
                {12345, 1, USEC_INFINITY, 1, true},    {USEC_INFINITY, 0, USEC_INFINITY, 0, false},
                {1, 1, USEC_PER_SEC, 1, true},         {USEC_INFINITY, 0, USEC_PER_SEC, 1, false},
                {0, -EIO, USEC_INFINITY, -EIO, false},
        };
        for (const Case &c : cases) {
                own = c.own;
                own_result = c.own_result;
                u->job_timeout = c.job_timeout;
                // Drops the timer of the previous case. Otherwise a case with an infinite time-out
                // would still see the old deadline.
                j->timer_event_source = vx_event_source_disable_unref(j->timer_event_source);
                ASSERT_EQ(job_start_timer(j, false), 0);
                uint64_t timer = 0;
                if (j->timer_event_source) {
                        ASSERT_EQ(vx_event_source_get_time(j->timer_event_source, &timer), 0);
                }
                // A marker that differs from every expected time, so a call that forgets to write
                // its result is noticed.
                t = 7;
                EXPECT_EQ(job_get_timeout(j, &t), c.want);
                if (c.want == 1) {
                        EXPECT_EQ(t, c.want_own ? c.own : timer);
                } else if (c.want == 0) {
                        EXPECT_EQ(t, 0u);
                }
        }
        job_finish_and_invalidate(j, JOB_CANCELED, false, true);
}

// Only installed jobs count as running, and each counts once however often its state is set. When
// the last one ends, the timer behind the progress display has to go too.
TEST_F(JobTest, RunningCountAndItsDisplay) {
        Unit *u = unit("a.service");
        OwnedJob loose{job_new(u, JOB_START)};
        job_set_state(loose.get(), JOB_RUNNING);
        EXPECT_EQ(m->n_running_jobs, 0u); // not installed
        job_set_state(loose.get(), JOB_WAITING);

        Job *j = install(u, JOB_START);
        job_set_state(j, JOB_RUNNING);
        job_set_state(j, JOB_RUNNING);
        EXPECT_EQ(m->n_running_jobs, 1u);
        // Puts a source in the manager's progress slot, so that its removal at the end of the job
        // can be seen. The callback has nothing to do.
        ASSERT_EQ(vx_event_add_defer(
                          m->event_loop, &m->jobs_in_progress_source, [](vx_event_source *, void *) { return 0; },
                          nullptr),
                  0);
        job_finish_and_invalidate(j, JOB_DONE, true, false);
        EXPECT_EQ(m->n_running_jobs, 0u);
        EXPECT_EQ(m->jobs_in_progress_source, nullptr);
        // A running total of installations: it is not lowered when the job ends, and the job that
        // was never installed is not in it.
        EXPECT_EQ(m->n_installed_jobs, 1u);
}

// Goes through the reasons that keep a job from being collected: a pending change signal, another
// job waiting for it, a client on the private bus or on a message bus, being a nop, and a unit
// type that does not allow it. Each is set and lifted on its own, so that a single reason decides
// each check.
TEST_F(JobTest, MayGc) {
        services.table().gc_jobs = true;
        Unit *a = unit("a.service"), *b = unit("b.service");
        Job *j = install(a, JOB_START);
        EXPECT_TRUE(j->in_dbus_queue);
        EXPECT_FALSE(job_may_gc(j)); // its change signal has not gone out
        bus_job_send_change_signal(j);
        EXPECT_TRUE(job_may_gc(j));

        // A job another one waits for stays.
        depend(a, UNIT_BEFORE, b);
        Job *k = install(b, JOB_START);
        bus_job_send_change_signal(k);
        // j is held by k, which is ordered after it, while nothing waits for k itself. Collecting
        // j would let k start without its predecessor having run.
        EXPECT_FALSE(job_may_gc(j));
        EXPECT_TRUE(job_may_gc(k));
        job_finish_and_invalidate(k, JOB_CANCELED, false, true);
        EXPECT_TRUE(job_may_gc(j));

        j->ref_by_private_bus = true;
        // The set only has to be non-empty for this check, so the job's own address serves as the
        // entry. It is removed right after the one call made with it in place.
        ASSERT_GE(ordered_set_ensure_put(&m->private_bus_connections, nullptr, j), 0);
        EXPECT_FALSE(job_may_gc(j));
        ordered_set_remove(m->private_bus_connections, j);
        EXPECT_TRUE(job_may_gc(j));
        // The flag is cleared by job_may_gc itself once it finds no private connection left, so
        // the call is not a pure query.
        EXPECT_FALSE(j->ref_by_private_bus);

        // The message bus part needs a broker program; without one it is left out and the rest of
        // the test still runs.
        if (vxtest::DbusBroker::available()) {
                vxtest::TempDir dir("vx-job-track");
                vxtest::DbusBroker broker(dir.path());
                Owned<vx_bus, vx_bus_flush_close_unref> bus;
                ASSERT_EQ(broker.connect_client(bus.put()), 0);
                const char *me = nullptr;
                ASSERT_GE(vx_bus_get_unique_name(bus.get(), &me), 0);
                ASSERT_GE(vx_bus_track_new(bus.get(), &j->bus_track, nullptr, nullptr), 0);
                // The client tracks its own unique name, which is enough to stand for an
                // interested peer. Removing that name empties the tracker and lifts the hold.
                ASSERT_GE(vx_bus_track_add_name(j->bus_track, me), 0);
                EXPECT_FALSE(job_may_gc(j));
                ASSERT_GE(vx_bus_track_remove_name(j->bus_track, me), 0);
                EXPECT_TRUE(job_may_gc(j));
                // Has to happen before the bus goes out of scope, and the field is reset so that
                // freeing the job later does not touch the tracker again.
                j->bus_track = vx_bus_track_unref(j->bus_track);
        }

        Job *n = install(a, JOB_NOP);
        bus_job_send_change_signal(n);
        // Sending its signal is not enough for a nop: it stays until it has run.
        EXPECT_FALSE(job_may_gc(n));
        job_finish_and_invalidate(n, JOB_DONE, false, true);

        services.table().gc_jobs = false;
        EXPECT_FALSE(job_may_gc(j));
        job_finish_and_invalidate(j, JOB_CANCELED, false, true);
}

// Jobs taken down during a reload are going to come back, so clients must not be told that they
// were removed. The same install and finish is done with and without a reload in progress, and the
// signals are counted.
TEST_F(JobTest, UninstallWhileReloadingSendsNoJobRemoved) {
        Unit *u = unit("a.service");
        // A ready private connection hears every job signal.
        vxtest::DirectPair pair;
        // Lets both ends finish their handshake, as only a ready connection gets the signals.
        pair.run();
        // The set gets a reference of its own, apart from the one held by the pair.
        ASSERT_GE(ordered_set_ensure_put(&m->private_bus_connections, nullptr, vx_bus_ref(pair.server.get())), 0);
        for (int reloading : {0, 1}) {
                m->n_reloading = reloading;
                Job *j = install(u, JOB_START);
                job_finish_and_invalidate(j, JOB_CANCELED, false, true);
                int removed = 0;
                // Reads until nothing is pending, so that no signal of this round is counted in
                // the next one. A step may also make progress without yielding a message, hence
                // the test of got below.
                for (;;) {
                        OwnedBusMessage got;
                        int r = vx_bus_process(pair.client.get(), got.put());
                        ASSERT_GE(r, 0);
                        if (r == 0)
                                break;
                        if (got && streq_ptr(vx_bus_message_get_member(got.get()), "JobRemoved"))
                                removed++;
                }
                EXPECT_EQ(removed, reloading ? 0 : 1) << "reloading " << reloading;
        }
        // Put back before TearDown, which would otherwise free a manager that believes it is
        // reloading.
        m->n_reloading = 0;
}

// The start of shutdown is stamped only for a start job of shutdown.target, not for its stop or
// for another target.
TEST_F(JobTest, ShutdownMagicStampsTheStart) {
        Unit *t = unit("shutdown.target"), *other = unit("other.target");
        m->scope = RUNTIME_SCOPE_USER; // no sync of the machine's file systems from a test
        m->console_output_suppressed = true;
        // The case that stamps comes last, because the timestamp stays once it is set. Until then
        // it is zero and so lies before any current time.
        for (auto [u, type, stamped] :
             {std::tuple{other, JOB_START, false}, std::tuple{t, JOB_STOP, false}, std::tuple{t, JOB_START, true}}) {
                OwnedJob j{job_new(u, type)};
                usec_t before = now(CLOCK_MONOTONIC);
                job_shutdown_magic(j.get());
                EXPECT_EQ(m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START].monotonic >= before, stamped);
        }
        EXPECT_GT(m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START].realtime, 0u);
        EXPECT_TRUE(m->console_output_suppressed); // the user manager leaves the console alone
        // Restores the scope the manager was created with before TearDown frees it.
        m->scope = RUNTIME_SCOPE_SYSTEM;
}

// The system manager in a PID namespace, which counts as a container: the console is no longer
// suppressed and no sync of the file systems starts.
TEST_F(JobTest, ShutdownMagicOfTheSystemManagerInAContainer) {
        Unit *t = unit("shutdown.target");
        vxtest::run_in_sandbox(vxtest::SandboxOptions{}, [&](vxtest::Sandbox &) {
                // A precondition: without a detected container the system manager would go on to
                // sync the machine's file systems.
                ASSERT_GT(detect_container(), 0);
                m->console_output_suppressed = true;
                OwnedJob j{job_new(t, JOB_START)};
                usec_t before = now(CLOCK_MONOTONIC);
                job_shutdown_magic(j.get());
                EXPECT_GE(m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START].monotonic, before);
                EXPECT_FALSE(m->console_output_suppressed);
                int status;
                // A sync would run in a child process. -1 with ECHILD shows that there is no child
                // at all, whereas 0 would mean that one is still running.
                EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1); // no child of ours
                EXPECT_EQ(errno, ECHILD);
        });
}

// Freeing a unit has to clear both of its job slots, the regular one and the nop one, as well as
// their entries in the manager's map. The id is read beforehand, since j is invalid afterwards.
TEST_F(JobTest, UnitFreeTakesItsJobs) {
        Unit *u = unit("a.service");
        Job *j = install(u, JOB_START);
        install(u, JOB_NOP);
        JobId id = job_id(j);
        unit_free(u);
        EXPECT_EQ(job_lookup(m, id), nullptr);
        EXPECT_TRUE(hashmap_isempty(m->jobs));
}

} // namespace

namespace {

// Each unit requires the one before it; a failed start of the first fails all the others' starts, in
// chain order, without the chain's length deciding the depth of the stack.
TEST_F(JobTest, LongRequirementChainFailsInOrder) {
        // Long enough that a walk recursing once per unit would need a very deep stack.
        constexpr int kChain = 20000;
        std::vector<Unit *> units;
        for (int i = 0; i < kChain; i++) {
                units.push_back(unit("c" + std::to_string(i) + ".service"));
                if (i > 0)
                        depend(units[i], UNIT_REQUIRES, units[i - 1]);
                install(units[i], JOB_START);
        }
        std::string log =
                vxtest::capture_log([&] { job_finish_and_invalidate(units[0]->job, JOB_FAILED, true, false); });
        size_t at = 0;
        // A few places stand for the whole chain, as each search scans the log from its start. The
        // space before and the suffix after the number keep c1 from matching c10.
        for (int i : {1, 2, 3, kChain / 2, kChain - 1}) {
                size_t p = log.find(" c" + std::to_string(i) + ".service/start finished, result=dependency");
                ASSERT_NE(p, std::string::npos) << i;
                EXPECT_GT(p, at) << i;
                at = p;
        }
        for (Unit *u : units)
                EXPECT_EQ(u->job, nullptr) << u->id;
        EXPECT_TRUE(hashmap_isempty(m->jobs));
        // Only the first unit's own failure is counted; the 19999 jobs that ended with a
        // dependency result are not.
        EXPECT_EQ(m->n_failed_jobs, 1u);
}

} // namespace

namespace {

// A dependency link sits in two lists at once, the subject's and the object's. Freeing it has to
// repair both, whichever position it holds.
TEST_F(JobTest, DependencyLinksListAndUnlink) {
        Unit *u = unit("a.service"), *v = unit("b.service");
        OwnedJob a{job_new(u, JOB_START)}, b{job_new(v, JOB_START)}, c{job_new(v, JOB_STOP)};
        // A link without a subject appears only in the object list of the job it points at.
        JobDependency *anchor = job_dependency_new(nullptr, a.get(), true, false);
        JobDependency *ab = job_dependency_new(a.get(), b.get(), true, false);
        JobDependency *ac = job_dependency_new(a.get(), c.get(), false, true);
        ASSERT_TRUE(anchor && ab && ac);
        EXPECT_EQ(a->subject_list, ac); // prepended
        EXPECT_EQ(ac->subject_link.next, ab);
        EXPECT_EQ(a->object_list, anchor);
        // Pins the order of the two flags in job_dependency_new, which are easily swapped: matters
        // comes first, then conflicts.
        EXPECT_TRUE(ac->conflicts && !ac->matters);

        // Removes the head of a's list, so the head moves on to ab, and ab must no longer point
        // back at the freed link.
        job_dependency_free(ac);
        EXPECT_EQ(a->subject_list, ab);
        EXPECT_EQ(ab->subject_link.prev, nullptr);
        EXPECT_EQ(c->object_list, nullptr);
        job_dependency_free(ab);
        job_dependency_free(anchor);
        EXPECT_EQ(a->subject_list, nullptr);
        EXPECT_EQ(a->object_list, nullptr);
        EXPECT_EQ(b->object_list, nullptr);
}

// The queues hold bare pointers to jobs, so a job that is freed while still in one of them would
// leave a dangling entry for the next dispatch.
TEST_F(JobTest, FreeLeavesEveryQueue) {
        services.table().gc_jobs = true;
        Unit *u = unit("a.service");
        // Far enough away that the timer exists but cannot fire during the test.
        u->job_timeout = USEC_PER_HOUR;
        Job *j = install(u, JOB_START);
        // Installation leaves a change signal pending, and such a job may not be collected.
        // Sending it comes first, so that the job qualifies for the collection queue; it is then
        // put back into the D-Bus queue by hand.
        bus_job_send_change_signal(j);
        job_add_to_gc_queue(j);
        job_add_to_dbus_queue(j);
        job_add_to_run_queue(j);
        ASSERT_EQ(job_start_timer(j, false), 0);
        ASSERT_NE(j->timer_event_source, nullptr);
        EXPECT_TRUE(j->in_gc_queue && j->in_dbus_queue && j->in_run_queue);
        // Uninstalling detaches the job from the unit and the manager, and freeing comes after
        // that. Together they must leave all three queues empty.
        job_uninstall(j);
        job_free(j);
        EXPECT_TRUE(m->gc_job_queue.empty());
        EXPECT_TRUE(m->dbus_job_queue.empty());
        EXPECT_TRUE(prioq_isempty(m->run_queue));
        EXPECT_EQ(u->job, nullptr);
        services.table().gc_jobs = false;
}

} // namespace
