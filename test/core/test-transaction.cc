// Transactions on a test-run manager with scripted unit types: cycle breaking, the resolution of several
// jobs of one unit, the modes' treatment of installed jobs, and installation.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus-error.h"
#include "job.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "log-context.h"
#include "manager.h"
#include "scripted-unit.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "transaction.h"
#include "unit-dependency.h"
#include "unit-file.h"
#include "unit.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
// The three refusals share -EDEADLK as their return value, so the tests tell them apart by these
// error names.
constexpr const char *kCyclic = "org.freedesktop.vexmora1.TransactionOrderIsCyclic";
constexpr const char *kDestructive = "org.freedesktop.vexmora1.TransactionIsDestructive";
constexpr const char *kConflicting = "org.freedesktop.vexmora1.TransactionJobsConflicting";

// A test builds units with unit() and depend(), starts a transaction with anchor(), adds jobs with
// pull() or lets the dependency walk add them, and ends with activate(). Services and targets are
// scripted types, so their states are whatever the test answers.
struct TransactionTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;
        // Owned by the fixture: TearDown aborts whatever is left here. A test that frees the
        // transaction itself must therefore set this back to null or start another one.
        Transaction *tr = nullptr;
        vx_bus_error error = {};
        // Declared after error, so it is destroyed first, while the error it guards still exists.
        // Tests that provoke several errors free it in between.
        BusErrorGuard error_guard{&error};

        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override {
                // The transaction's jobs refer to units of the manager, so they go first.
                transaction_abort_and_free(tr);
                manager_free(m);
        }

        Unit *unit(const std::string &name, UnitActiveState state = UNIT_INACTIVE) {
                Unit *u = vxtest::make_unit(m, name.c_str());
                // A fresh unit is a stub, which transactions refuse; marking it loaded by hand
                // skips the loader. The active state is the scripted answer to later queries.
                u->load_state = UNIT_LOADED;
                vxtest::answers_of(u).active_state = state;
                return u;
        }
        void depend(Unit *a, UnitDependency d, Unit *b) {
                // The origin is given as the unit file, as if the setting had been read from one.
                // A failed assertion leaves this helper and not the calling test.
                ASSERT_GE(unit_add_dependency(a, d, b, false, UNIT_DEPENDENCY_FILE), 0);
        }

        // A new transaction with its anchor job.
        Job *anchor(Unit *u, JobType t = JOB_START, bool irreversible = false) {
                // The number is drawn from the manager's own counter, so tests can look the
                // transaction up by last_transaction_id afterwards.
                tr = transaction_new(irreversible, ++m->last_transaction_id);
                EXPECT_NE(tr, nullptr);
                // No job asks for this one, which is what makes it the anchor. Its dependencies
                // are walked in the same call, so a unit with Requires= or Wants= brings further
                // jobs along.
                EXPECT_EQ(transaction_add_job_and_dependencies(tr, t, u, nullptr, TX_LINK_MATTERS, &error), 0);
                return tr->anchor_job;
        }
        // A job pulled in by `by`, as the dependency walk adds them.
        Job *pull(Job *by, Unit *u, JobType t, unsigned flags = 0) {
                // The link is made even if the units have no dependency between them, so tests can
                // shape a job graph freely. The lookup that follows is needed because the call
                // returns no job; a unit that already had one of this type gives that same job
                // back.
                EXPECT_EQ(transaction_add_job_and_dependencies(tr, t, u, by, TransactionAddFlags(flags), &error), 0);
                // The map holds the head of a list for each unit, chained by transaction_next, as
                // a unit can have jobs of several types before activation.
                for (Job *j = static_cast<Job *>(hashmap_get(tr->jobs, u)); j; j = j->transaction_next)
                        if (j->type == t)
                                return j;
                ADD_FAILURE() << "no " << job_type_to_string(t) << " job for " << u->id;
                return nullptr;
        }

        int activate(JobMode mode, Set *affected = nullptr) {
                // On success the jobs belong to the manager and the emptied transaction is freed
                // at once; on failure tr stays, to be inspected and then aborted.
                int r = transaction_activate(tr, m, mode, affected, &error);
                if (r >= 0)
                        tr = transaction_free(tr);
                return r;
        }

        // A job installed beforehand, as an earlier transaction leaves it.
        Job *installed(Unit *u, JobType t, bool irreversible = false, JobState state = JOB_WAITING) {
                // Entered in the manager's table before it is installed, and given its state last.
                // job_install hands back the same job, which holds as long as the unit has none to
                // merge with.
                Job *j = job_new(u, t);
                j->irreversible = irreversible;
                EXPECT_GE(hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j), 0);
                EXPECT_EQ(job_install(j), j);
                if (state != JOB_WAITING)
                        job_set_state(j, state);
                return j;
        }

        static JobType job_type_of(Unit *u) { return u->job ? u->job->type : _JOB_TYPE_INVALID; }
        // Nop jobs sit in a slot of their own, so looking at job alone would miss them.
        static bool has_job(Unit *u) { return u->job || u->nop_job; }

        // Units are looked for in dir alone, and the manager's name maps count as current.
        void search_only(const vxtest::TempDir &dir) {
                strv_free(m->lookup_paths.search_path);
                m->lookup_paths.search_path = strv_new(dir.path().c_str());
                ASSERT_NE(m->lookup_paths.search_path, nullptr);
                // Stores the hash of the directories as they stand now. Without it a unit marked
                // not found would be looked for again on first use, which other tests here count
                // on.
                lookup_paths_timestamp_hash_same(&m->lookup_paths, 0, &m->unit_dirs_timestamp_hash);
        }

        // A load of name finds it once file exists, and else records it as not found in the directories
        // as they are.
        static void loads_when_present(const char *name, const std::string &file) {
                // The path is captured by value because the callback runs long after this function
                // has returned.
                vxtest::scripted_answers()[name].on_load = [file](Unit *u) {
                        bool found = access(file.c_str(), F_OK) == 0;
                        vxtest::answers_of(u).load_state = found ? UNIT_LOADED : UNIT_NOT_FOUND;
                        // Remembering the current hash marks the failed search as up to date, so
                        // the unit is left alone until the directories change.
                        u->fragment_not_found_timestamp_hash = found ? 0 : u->manager->unit_dirs_timestamp_hash;
                };
        }
};

TEST_F(TransactionTest, OrderingCycleIsBrokenOnlyWhereTheJobDoesNotMatter) {
        // link is the flag of the pull from a to b and decides the outcome: with 0 the job of b
        // can be given up, with TX_LINK_MATTERS nothing in the cycle can.
        struct Row {
                unsigned link;
                int r;
                JobType b_job;
                const char *logged;
        } rows[] = {
                {0, 0, _JOB_TYPE_INVALID, ": Job b.service/start deleted to break ordering cycle starting with "},
                {TX_LINK_MATTERS, -EDEADLK, _JOB_TYPE_INVALID, ": Unable to break cycle starting with "},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.link);
                Unit *a = unit("a.service"), *b = unit("b.service");
                depend(a, UNIT_AFTER, b);
                depend(b, UNIT_AFTER, a);
                // Ordering alone pulls nothing in, so b's job has to be added by hand for both
                // units to be in the cycle.
                pull(anchor(a), b, JOB_START, row.link);
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = activate(JOB_REPLACE); });
                EXPECT_EQ(r, row.r);
                EXPECT_LOGGED(log, row.logged);
                EXPECT_LOGGED(log, "Found ordering cycle on ");
                EXPECT_EQ(job_type_of(b), row.b_job);
                if (r == 0)
                        EXPECT_EQ(job_type_of(a), JOB_START);
                else {
                        EXPECT_TRUE(vx_bus_error_has_name(&error, kCyclic));
                        EXPECT_EQ(vx_bus_error_get_errno(&error), EDEADLK);
                        EXPECT_STREQ(error.message, "Transaction order is cyclic. See system logs for details.");
                        EXPECT_LOGGED(log, "Requested transaction contains an unfixable cyclic ordering dependency: "
                                           "Transaction order is cyclic.");
                        EXPECT_EQ(job_type_of(a), _JOB_TYPE_INVALID);
                }
                // Broken or not, the cycle is recorded under the transaction's number. The lookup
                // passes the address of the counter, so entries have to be compared by value.
                EXPECT_TRUE(set_contains(m->transactions_with_ordering_cycle, &m->last_transaction_id));
                transaction_abort_and_free(tr);
                tr = nullptr;
                vx_bus_error_free(&error);
                // The next row uses the same unit names, so jobs and units of this one have to be
                // gone, after the transaction that refers to them.
                manager_clear_jobs_and_units(m);
        }
}

// The search also goes through installed jobs, and the text runs from the job that closed the cycle
// back to where it started.
TEST_F(TransactionTest, CycleTextNamesThePath) {
        Unit *x = unit("x.service"), *y = unit("y.service"), *z = unit("z.service");
        depend(y, UNIT_AFTER, z);
        depend(x, UNIT_AFTER, y);
        depend(z, UNIT_AFTER, x);
        // The jobs of x and y are not part of the transaction, so they cannot be dropped from it
        // to break the cycle, and z is the anchor; hence the failure.
        installed(x, JOB_START);
        installed(y, JOB_START);
        anchor(z);
        int r = 0;
        std::string log = vxtest::capture_log([&] { r = activate(JOB_REPLACE); });
        EXPECT_EQ(r, -EDEADLK);
        EXPECT_LOGGED(log, "z.service: Found ordering cycle on x.service/start; has dependency on y.service/start, "
                           "z.service/start\n");
        // The walk marks jobs through this pointer. Installed jobs outlive the transaction, so a
        // mark left behind would be picked up by a later walk.
        EXPECT_EQ(x->job->marker, nullptr);
        EXPECT_EQ(y->job->marker, nullptr);
}

TEST_F(TransactionTest, CycleRecordsAreCapped) {
        Unit *a = unit("a.service"), *b = unit("b.service");
        depend(a, UNIT_AFTER, b);
        depend(b, UNIT_AFTER, a);
        // Fails on every call, so nothing is installed and a and b can be used again; anchor()
        // draws a new number, which makes for a new record.
        auto cyclic = [&] {
                pull(anchor(a), b, JOB_START, TX_LINK_MATTERS);
                EXPECT_EQ(activate(JOB_REPLACE), -EDEADLK);
                transaction_abort_and_free(tr);
                tr = nullptr;
                vx_bus_error_free(&error);
        };
        // Keeps thousands of identical failures out of the log.
        log_set_max_level(LOG_EMERG);
        for (unsigned i = 0; i < 4096; i++)
                cyclic();
        EXPECT_EQ(set_size(m->transactions_with_ordering_cycle), 4096u);
        // Number 4097 fails like the others but is not recorded: the set keeps its size and the
        // latest number is missing from it.
        std::string log = vxtest::capture_log(cyclic);
        EXPECT_LOGGED(log, "Too many transactions with ordering cycle, suppressing record.");
        EXPECT_EQ(set_size(m->transactions_with_ordering_cycle), 4096u);
        EXPECT_FALSE(set_contains(m->transactions_with_ordering_cycle, &m->last_transaction_id));
}

// A start and a stop of one unit that nothing needs: the stop goes, unless a conflict asked for it.
TEST_F(TransactionTest, StartAndStopOfOneUnitResolveByTheConflict) {
        // left is the job type installed on s in the end, after the choice between start and stop
        // and after jobs that change nothing have been dropped.
        struct Row {
                unsigned stop_link;
                UnitActiveState state;
                JobType left;
        } rows[] = {
                {0, UNIT_INACTIVE, JOB_START},
                {TX_LINK_CONFLICTS, UNIT_INACTIVE, _JOB_TYPE_INVALID},
                {0, UNIT_ACTIVE, _JOB_TYPE_INVALID},
                {TX_LINK_CONFLICTS, UNIT_ACTIVE, JOB_STOP},
        };
        // For the inactive unit, the start survives in row one, while in row two the stop wins and
        // then has nothing to stop. For the active unit it is the other way round: the start is
        // dropped as pointless, and the stop asked for by the conflict is installed.
        for (const Row &row : rows) {
                SCOPED_TRACE(testing::Message() << row.stop_link << " " << row.state);
                Unit *t = unit("t.target"), *s = unit("s.service", row.state);
                Job *a = anchor(t);
                // Neither pull carries TX_LINK_MATTERS, so both jobs may be given up.
                pull(a, s, JOB_START);
                pull(a, s, JOB_STOP, row.stop_link);
                EXPECT_EQ(activate(JOB_REPLACE), 0);
                EXPECT_EQ(job_type_of(s), row.left);
                EXPECT_EQ(job_type_of(t), JOB_START);
                manager_clear_jobs_and_units(m);
        }
}

TEST_F(TransactionTest, ConflictingJobsThatBothMatterAreRefused) {
        Unit *t = unit("t.target"), *s = unit("s.service");
        Job *a = anchor(t);
        // Both links matter, so dropping either job would break what t asked for, and a start and
        // a stop cannot be merged.
        pull(a, s, JOB_START, TX_LINK_MATTERS);
        pull(a, s, JOB_STOP, TX_LINK_MATTERS);
        int r = 0;
        std::string log = vxtest::capture_log([&] { r = activate(JOB_REPLACE); });
        EXPECT_EQ(r, -EDEADLK);
        EXPECT_TRUE(vx_bus_error_has_name(&error, kConflicting));
        EXPECT_LOGGED(log, "Requested transaction contains unmergeable jobs: Transaction contains conflicting jobs");
        EXPECT_LOGGED(log, " for s.service. Probably contradicting requirement dependencies configured.");
        EXPECT_EQ(s->job, nullptr);
        // A refusal installs nothing at all, not even the anchor, which had no conflict itself.
        EXPECT_EQ(t->job, nullptr);
}

// Mode fail drops the stop of a running unit, and whatever needed that stop, before anything else.
TEST_F(TransactionTest, ModeFailSparesRunningUnits) {
        for (JobMode mode : {JOB_FAIL, JOB_REPLACE}) {
                SCOPED_TRACE(job_mode_to_string(mode));
                Unit *t = unit("t.target"), *w = unit("w.service"), *r = unit("r.service", UNIT_ACTIVE);
                // w is pulled in by a link that does not matter, while w's link to the stop of r
                // does. Dropping the stop thus takes w with it and ends there, with t still
                // started.
                Job *wj = pull(anchor(t), w, JOB_START);
                pull(wj, r, JOB_STOP, TX_LINK_MATTERS);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(activate(mode), 0); });
                EXPECT_EQ(job_type_of(t), JOB_START);
                EXPECT_EQ(job_type_of(w), mode == JOB_FAIL ? _JOB_TYPE_INVALID : JOB_START);
                EXPECT_EQ(job_type_of(r), mode == JOB_FAIL ? _JOB_TYPE_INVALID : JOB_STOP);
                if (mode == JOB_FAIL) {
                        EXPECT_LOGGED(log, "r.service: r.service/stop would stop a running service.");
                        EXPECT_LOGGED(log, "Deleting job w.service/start as dependency of job r.service/stop");
                }
                manager_clear_jobs_and_units(m);
        }
}

TEST_F(TransactionTest, InstalledJobsDecideWhatIsDestructive) {
        // irreversible describes the stop that is already queued; the new start conflicts with it
        // in each row.
        struct Row {
                JobMode mode;
                bool irreversible;
                int r;
        } rows[] = {
                {JOB_FAIL, false, -EDEADLK},
                {JOB_REPLACE, false, 0},
                {JOB_FAIL, true, -EDEADLK},
                {JOB_REPLACE, true, -EDEADLK},
                {JOB_REPLACE_IRREVERSIBLY, true, -EDEADLK},
                {JOB_ISOLATE, true, -EDEADLK},
                {JOB_FLUSH, true, -EDEADLK},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(testing::Message() << job_mode_to_string(row.mode) << " " << row.irreversible);
                Unit *s = unit("s.service", UNIT_ACTIVE);
                // The number is kept and not the pointer, since a replaced job is freed.
                JobId stop = job_id(installed(s, JOB_STOP, row.irreversible));
                // The anchor is itself irreversible in one row; that gives it no right over an
                // installed irreversible job.
                anchor(s, JOB_START, row.mode == JOB_REPLACE_IRREVERSIBLY);
                EXPECT_EQ(activate(row.mode), row.r);
                if (row.r < 0) {
                        EXPECT_TRUE(vx_bus_error_has_name(&error, kDestructive));
                        EXPECT_STREQ(error.message, "Transaction for s.service/start is destructive (s.service has "
                                                    "'stop' job queued, but 'start' is included in transaction).");
                        // The refused transaction leaves the queued stop in place as the unit's
                        // job.
                        EXPECT_EQ(job_lookup(m, stop), s->job);
                } else {
                        // Replaced: the number is gone from the manager's table and a start stands
                        // in its place.
                        EXPECT_EQ(job_lookup(m, stop), nullptr);
                        EXPECT_EQ(job_type_of(s), JOB_START);
                }
                transaction_abort_and_free(tr);
                tr = nullptr;
                vx_bus_error_free(&error);
                manager_clear_jobs_and_units(m);
        }
}

// Isolate and flush cancel the installed jobs of units the transaction leaves alone; only flush collects
// the jobs nothing pulled in.
TEST_F(TransactionTest, IsolateAndFlushCancelOutsideJobs) {
        // outside_kept is about o, which the transaction does not touch; loose_installed is about
        // l, whose job loses its link before activation.
        struct Row {
                JobMode mode;
                bool outside_kept;
                bool loose_installed;
        } rows[] = {
                {JOB_REPLACE, true, false},
                {JOB_ISOLATE, false, true},
                {JOB_FLUSH, false, false},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(job_mode_to_string(row.mode));
                Unit *t = unit("t.target"), *o = unit("o.service"), *k = unit("k.service"), *l = unit("l.service");
                Unit *in = unit("in.service");
                // Shields k from cancellation in all three rows, flush included.
                k->ignore_on_isolate = true;
                JobId oj = job_id(installed(o, JOB_START)), kj = job_id(installed(k, JOB_START));
                JobId inj = job_id(installed(in, JOB_START));
                Job *a = anchor(t);
                pull(a, in, JOB_START);
                Job *loose = pull(a, l, JOB_START);
                // Removes the one link that pulled l in. Replace and flush then collect the job as
                // garbage, while isolate installs it.
                job_dependency_free(loose->object_list);
                EXPECT_EQ(activate(row.mode), 0);
                EXPECT_EQ(job_lookup(m, oj) != nullptr, row.outside_kept);
                EXPECT_NE(job_lookup(m, kj), nullptr);
                EXPECT_EQ(job_lookup(m, inj), in->job); // merged into
                EXPECT_EQ(l->job != nullptr, row.loose_installed);
                manager_clear_jobs_and_units(m);
        }
}

TEST_F(TransactionTest, MergingIntoARunningJobKeepsItsId) {
        Unit *s = unit("s.service"), *w = unit("w.service");
        // Already running, so swapping it for a new job would lose track of the work under way;
        // the anchor's start is merged into it instead.
        Job *old = installed(s, JOB_START, false, JOB_RUNNING);
        pull(anchor(s), w, JOB_START);
        OwnedSet affected{set_new(nullptr)};
        EXPECT_EQ(activate(JOB_REPLACE, affected.get()), 0);
        EXPECT_EQ(s->job, old);
        EXPECT_EQ(s->job->state, JOB_RUNNING);
        // One job each for s and w: the merged one has left no entry of its own.
        EXPECT_EQ(hashmap_size(m->jobs), 2u);
        // The caller learns of the surviving job of s, not of the one that was merged away.
        EXPECT_EQ(set_size(affected.get()), 2u);
        EXPECT_TRUE(set_contains(affected.get(), old));
        EXPECT_TRUE(set_contains(affected.get(), w->job));
}

TEST_F(TransactionTest, ReloadPropagatesOnlyToActiveUnits) {
        Unit *s = unit("s.service", UNIT_ACTIVE), *up = unit("up.service", UNIT_ACTIVE);
        Unit *down = unit("down.service");
        depend(s, UNIT_PROPAGATES_RELOAD_TO, up);
        depend(s, UNIT_PROPAGATES_RELOAD_TO, down);
        // The reload follows the dependencies while the anchor is being added. down gets no job,
        // because an inactive unit has nothing to reload.
        anchor(s, JOB_RELOAD);
        EXPECT_EQ(activate(JOB_REPLACE), 0);
        EXPECT_EQ(job_type_of(s), JOB_RELOAD);
        EXPECT_EQ(job_type_of(up), JOB_RELOAD);
        EXPECT_EQ(down->job, nullptr);
}

TEST_F(TransactionTest, AddingRefusesStubsAndReusesJobs) {
        Unit *stub = vxtest::make_unit(m, "stub.service");
        tr = transaction_new(false, 1);
        // A refused unit leaves the transaction usable, and the same one is filled below.
        EXPECT_EQ(transaction_add_job_and_dependencies(tr, JOB_START, stub, nullptr, TX_LINK_MATTERS, &error), -EIO);
        EXPECT_STREQ(error.message, "Unit stub.service is not loaded properly.");
        vx_bus_error_free(&error);

        Unit *t = unit("t.target"), *s = unit("s.service");
        // Without TX_LINK_MATTERS the anchor's own link does not matter, and TX_NO_ORDERING
        // reaches the job as ignore_order.
        EXPECT_EQ(transaction_add_job_and_dependencies(tr, JOB_START, t, nullptr, TX_NO_ORDERING, &error), 0);
        Job *a = tr->anchor_job;
        EXPECT_TRUE(a->ignore_order);
        ASSERT_NE(a->object_list, nullptr);
        EXPECT_EQ(a->object_list->subject, nullptr); // the anchor's link has no subject
        EXPECT_FALSE(a->object_list->matters);
        // The second pull finds the job of the first and adds a further link, this time one that
        // matters.
        Job *s1 = pull(a, s, JOB_START), *s2 = pull(a, s, JOB_START, TX_LINK_MATTERS);
        EXPECT_EQ(s1, s2);
        EXPECT_EQ(hashmap_size(tr->jobs), 2u);
        // Walks from the anchor along the links that matter; s1 is reached thanks to its second
        // link.
        transaction_find_jobs_that_matter_to_anchor(a, 1);
        EXPECT_TRUE(s1->matters_to_anchor);
        // A unit with two jobs: aborting the transaction (in TearDown) frees both.
        pull(a, s, JOB_STOP);
        // The map entry is the head of the unit's job list, so two jobs of different types show as
        // one entry with a successor.
        auto *first = static_cast<Job *>(hashmap_get(tr->jobs, s));
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first->transaction_next, nullptr);
}

// A long ordering chain costs the order check heap, not stack: it runs on a thread with a small stack.
// Runs fn on a thread whose stack is far smaller than the manager's: a walk as deep as its input fails there.
template <class F>
void on_small_stack(F fn) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Half a megabyte: a walk that recursed once per unit would run out of it on the chains of
        // 20,000 or 100,000 used below.
        pthread_attr_setstacksize(&attr, 512 * 1024);
        pthread_t thread;
        // fn is passed by address, which holds because the thread is joined before this function
        // returns. The lambda captures nothing, so it converts to the plain function pointer that
        // pthread_create takes.
        ASSERT_EQ(pthread_create(
                          &thread, &attr,
                          [](void *p) -> void * {
                                  (*static_cast<F *>(p))();
                                  return nullptr;
                          },
                          &fn),
                  0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
}

TEST_F(TransactionTest, LongOrderingChainNeedsNoDeepStack) {
        constexpr unsigned n = 20000;
        Unit *t = unit("t.target");
        Job *a = anchor(t);
        Unit *prev = t;
        for (unsigned i = 0; i < n; i++) {
                Unit *u = unit("chain-" + std::to_string(i) + ".service");
                // After= ties each unit to the one before it, which makes the order check go n
                // levels deep.
                depend(u, UNIT_AFTER, prev);
                pull(a, u, JOB_START, TX_LINK_MATTERS);
                prev = u;
        }
        // Starts at a value other than the expected 0, so a thread that did not run cannot pass
        // for a success.
        int r = 1;
        // Leaves out debug messages, which tens of thousands of jobs would otherwise produce.
        log_set_max_level(LOG_INFO);
        // Called directly and not through activate(), so that the small stack carries the
        // activation alone; tr is freed afterwards as activate() would do.
        on_small_stack([&] { r = transaction_activate(tr, m, JOB_REPLACE, nullptr, &error); });
        EXPECT_EQ(r, 0);
        tr = transaction_free(tr);
        EXPECT_EQ(hashmap_size(m->jobs), n + 1);
}

// Deleting a job takes every job that needed it, depth-first, however long the chain of requirements.
TEST_F(TransactionTest, DeletingAJobTakesWhatNeededIt) {
        // The graph: p needs a and b, both of which need x; b also wants keep.
        Unit *x = unit("x.service"), *a = unit("a.service"), *b = unit("b.service"), *p = unit("p.service");
        Unit *keep = unit("keep.service");
        Job *jp = anchor(p);
        Job *ja = pull(jp, a, JOB_START, TX_LINK_MATTERS);
        Job *jx = pull(ja, x, JOB_START, TX_LINK_MATTERS);
        Job *jb = pull(jp, b, JOB_START, TX_LINK_MATTERS);
        pull(jb, x, JOB_START, TX_LINK_MATTERS);
        pull(jb, keep, JOB_START, 0); // b wanted keep: keep does not go with b
        // The links to x are walked newest first, so b goes before a. From b the deletion climbs
        // to p at once, before it returns to x's other link.
        std::string log = vxtest::capture_log([&] { transaction_delete_job(tr, jx, true); });
        size_t by_x = log.find("b.service: Deleting job b.service/start as dependency of job x.service/start");
        size_t p_by_b = log.find("p.service: Deleting job p.service/start as dependency of job b.service/start");
        size_t a_by_x = log.find("a.service: Deleting job a.service/start as dependency of job x.service/start");
        ASSERT_NE(by_x, std::string::npos) << log;
        ASSERT_NE(p_by_b, std::string::npos) << log;
        ASSERT_NE(a_by_x, std::string::npos) << log;
        EXPECT_TRUE(by_x < p_by_b && p_by_b < a_by_x) << log; // p goes with b, before x's next link
        EXPECT_EQ(log.find("as dependency of job a.service"), std::string::npos) << log; // p was gone by then
        EXPECT_EQ(hashmap_size(tr->jobs), 1u);
        Job *left = static_cast<Job *>(hashmap_get(tr->jobs, keep));
        ASSERT_NE(left, nullptr);
        // The link from b was released together with b's job; left in this list it would point at
        // freed memory.
        EXPECT_EQ(left->object_list, nullptr);
        // The anchor's job was deleted with the rest, so the test clears the pointer before the
        // transaction is freed.
        tr->anchor_job = nullptr;

        // A chain of 100,000 requirements, deleted from its far end.
        transaction_abort_and_free(tr);
        constexpr unsigned n = 100000;
        // by moves along the chain, so after the loop it is the last job, and its deletion has to
        // climb through all the others to the anchor.
        Job *by = anchor(unit("top.target"));
        for (unsigned i = 0; i < n; i++)
                by = pull(by, unit("req-" + std::to_string(i) + ".service"), JOB_START, TX_LINK_MATTERS);
        log_set_max_level(LOG_INFO);
        on_small_stack([&] { transaction_delete_job(tr, by, true); });
        EXPECT_TRUE(hashmap_isempty(tr->jobs));
        tr->anchor_job = nullptr;
}

TEST_F(TransactionTest, RequestsAreCheckedBeforeATransactionIsMade) {
        // Three rows pair a job type with a mode that does not allow it; the second has the right
        // type but a unit that may not be isolated.
        struct Row {
                JobType type;
                JobMode mode;
                const char *name;
                const char *message;
                int r;
        } rows[] = {
                {JOB_STOP, JOB_ISOLATE, "org.freedesktop.DBus.Error.InvalidArgs", "Isolate is only valid for start.",
                 -EINVAL},
                {JOB_START, JOB_ISOLATE, "org.freedesktop.vexmora1.NoIsolation",
                 "Operation refused, unit may not be isolated.", -EPERM},
                {JOB_START, JOB_TRIGGERING, "org.freedesktop.DBus.Error.InvalidArgs",
                 "--job-mode=triggering is only valid for stop.", -EINVAL},
                {JOB_STOP, JOB_RESTART_DEPENDENCIES, "org.freedesktop.DBus.Error.InvalidArgs",
                 "--job-mode=restart-dependencies is only valid for start.", -EINVAL},
        };
        Unit *s = unit("s.service");
        for (const Row &row : rows) {
                SCOPED_TRACE(row.message);
                uint64_t before = m->last_transaction_id;
                // Isolating a stop names the type as the problem even though s may not be isolated
                // either: the type is checked first.
                EXPECT_EQ(manager_add_job_full(m, row.type, s, row.mode, TransactionAddFlags(0), nullptr, &error,
                                               nullptr),
                          row.r);
                EXPECT_TRUE(vx_bus_error_has_name(&error, row.name));
                EXPECT_STREQ(error.message, row.message);
                // An unchanged counter shows that the refusal came before a transaction was made.
                EXPECT_EQ(m->last_transaction_id, before);
                EXPECT_EQ(s->job, nullptr);
                vx_bus_error_free(&error);
        }
}

TEST_F(TransactionTest, RequestsTakeTheirModesFlags) {
        struct Row {
                // extra is what the caller passes on top of the flags that the mode itself
                // implies.
                JobMode mode;
                TransactionAddFlags extra;
                bool ignore_order;
                bool refuse_late_merge;
        } rows[] = {
                {JOB_REPLACE, TransactionAddFlags(0), false, false},
                {JOB_IGNORE_DEPENDENCIES, TransactionAddFlags(0), true, false},
                {JOB_IGNORE_REQUIREMENTS, TransactionAddFlags(0), false, false},
                {JOB_FAIL, TX_RERUN_IF_RUNNING, false, true},
        };
        // Ignoring requirements keeps the ordering, whereas ignoring dependencies gives it up as
        // well. TX_RERUN_IF_RUNNING ends up as refuse_late_merge on the job.
        for (const Row &row : rows) {
                SCOPED_TRACE(job_mode_to_string(row.mode));
                Unit *s = unit("s.service");
                uint64_t before = m->last_transaction_id;
                Job *j = nullptr;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(manager_add_job_full(m, JOB_START, s, row.mode, row.extra, nullptr, &error, &j), 0);
                });
                EXPECT_EQ(m->last_transaction_id, before + 1);
                ASSERT_EQ(j, s->job);
                EXPECT_EQ(j->ignore_order, row.ignore_order);
                EXPECT_EQ(j->refuse_late_merge, row.refuse_late_merge);
                EXPECT_LOGGED(log, std::string("s.service: Trying to enqueue job s.service/start/") +
                                           job_mode_to_string(row.mode));
                EXPECT_LOGGED(log, "s.service: Enqueued job s.service/start as " + std::to_string(j->id));
                manager_clear_jobs_and_units(m);
        }
}

TEST_F(TransactionTest, IsolateStopsWhatTheTargetLeavesAlone) {
        Unit *t = unit("t.target"), *o = unit("o.service", UNIT_ACTIVE), *k = unit("k.service", UNIT_ACTIVE);
        Unit *idle = unit("idle.service");
        // Without this the request would be refused with -EPERM, like that of a unit which may not
        // be isolated.
        t->allow_isolate = true;
        k->ignore_on_isolate = true;
        Job *j = nullptr;
        EXPECT_EQ(manager_add_job_full(m, JOB_START, t, JOB_ISOLATE, TransactionAddFlags(0), nullptr, &error, &j), 0);
        EXPECT_EQ(job_type_of(t), JOB_START);
        // o is not part of what t pulls in, so it is stopped; k is exempt, and idle has no job
        // because it is not running.
        EXPECT_EQ(job_type_of(o), JOB_STOP);
        EXPECT_EQ(k->job, nullptr);
        EXPECT_EQ(idle->job, nullptr);
}

// The request itself stands as a nop job of the unit; only the units it propagates to get reloads, and
// with nothing to reload nothing is installed.
TEST_F(TransactionTest, PropagatedReloadReachesOnlyActiveUnits) {
        Unit *s = unit("s.service", UNIT_ACTIVE), *down = unit("down.service");
        uint64_t before = m->last_transaction_id;
        EXPECT_EQ(manager_propagate_reload(m, s, JOB_REPLACE, &error), 0);
        // The request uses up a number even though no job came of it.
        EXPECT_EQ(m->last_transaction_id, before + 1);
        // has_job looks at the nop slot too, where the request itself would sit.
        EXPECT_FALSE(has_job(s));
        EXPECT_TRUE(hashmap_isempty(m->jobs));
        depend(s, UNIT_PROPAGATES_RELOAD_TO, down);
        EXPECT_EQ(manager_propagate_reload(m, s, JOB_REPLACE, &error), 0);
        EXPECT_FALSE(has_job(s) || has_job(down));
        EXPECT_TRUE(hashmap_isempty(m->jobs));
        // Changing the answer is enough: the next request asks the unit for its state anew.
        vxtest::answers_of(down).active_state = UNIT_ACTIVE;
        EXPECT_EQ(manager_propagate_reload(m, s, JOB_REPLACE, &error), 0);
        EXPECT_EQ(job_type_of(down), JOB_RELOAD);
        EXPECT_EQ(s->job, nullptr);
        EXPECT_NE(s->nop_job, nullptr);
        // The reload of down and the nop job of s.
        EXPECT_EQ(hashmap_size(m->jobs), 2u);
}

// Activation asks the units for their state; by then the transaction's number is on the log context.
TEST_F(TransactionTest, RequestsCarryTheirNumberInTheLogContext) {
        // Static, because the handler is a lambda without captures and can reach no ordinary
        // local. The reset that follows makes a repeated run start from zero.
        static size_t contexts_seen;
        contexts_seen = 0;
        // The largest number seen is kept, however often the state is asked for.
        services.table().active_state = [](Unit *) {
                contexts_seen = std::max(contexts_seen, log_context_num_contexts());
                return UNIT_INACTIVE;
        };
        Unit *s = unit("s.service");
        size_t before = log_context_num_contexts();
        EXPECT_EQ(manager_add_job_full(m, JOB_START, s, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  0);
        // Exactly one context is pushed for the request, and it is gone again on return.
        EXPECT_EQ(contexts_seen, before + 1);
        EXPECT_EQ(log_context_num_contexts(), before);
}

TEST_F(TransactionTest, JobsAreFoundByTheirBusPath) {
        Unit *s = unit("s.service");
        Job *j = installed(s, JOB_START);
        std::string path = "/org/freedesktop/vexmora1/job/" + std::to_string(j->id);
        Job *found = nullptr;
        EXPECT_EQ(manager_get_job_from_dbus_path(m, path.c_str(), &found), 0);
        EXPECT_EQ(found, j);
        // r tells the kinds of failure apart: a wrong prefix or text that is no decimal number
        // gives -EINVAL, a number out of range gives -ERANGE, and a well-formed number without a
        // job gives -ENOENT.
        struct Row {
                std::string path;
                int r;
        } rows[] = {
                {"/org/freedesktop/vexmora1/unit/" + std::to_string(j->id), -EINVAL},
                {"/org/freedesktop/vexmora1/job/", -EINVAL},
                {"/org/freedesktop/vexmora1/job/-1", -ERANGE},
                {"/org/freedesktop/vexmora1/job/0x" + std::to_string(j->id), -EINVAL},
                {"/org/freedesktop/vexmora1/job/99999999999", -ERANGE},
                {"/org/freedesktop/vexmora1/job/" + std::to_string(j->id + 1), -ENOENT},
        };
        for (const Row &row : rows) {
                // Set to null for each row, so that the job found above cannot be mistaken for a
                // result of the failing lookup.
                found = nullptr;
                EXPECT_EQ(manager_get_job_from_dbus_path(m, row.path.c_str(), &found), row.r) << row.path;
                EXPECT_EQ(found, nullptr);
        }
        EXPECT_EQ(manager_get_unit(m, "s.service"), s);
        EXPECT_EQ(manager_get_unit(m, "t.service"), nullptr);
}

TEST_F(TransactionTest, LoadingRefusesBadPathsAndNames) {
        struct Row {
                const char *name, *path, *message;
        } rows[] = {
                {nullptr, "units/a.service", "Path units/a.service is not absolute."},
                {nullptr, "/etc/units/a.service/", "Path '/etc/units/a.service/' refers to directory, refusing."},
                {"getty@.service", nullptr, "Unit name getty@.service is missing the instance name."},
                {"plain", nullptr, "Unit name plain is not valid."},
                {"bad\nname\x01.service", nullptr, "Unit name bad\\nname\\001.service is not valid."},
                {"tab\t.service", nullptr, "Unit name tab\\t.service is not valid."},
        };
        // Names with control characters appear escaped in the messages, a newline as \n and the
        // byte 1 as \001, so that an error text stays on one line.
        for (const Row &row : rows) {
                SCOPED_TRACE(row.message);
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, row.name, row.path, &error, &u), -EINVAL);
                EXPECT_TRUE(vx_bus_error_has_name(&error, "org.freedesktop.DBus.Error.InvalidArgs"));
                EXPECT_STREQ(error.message, row.message);
                EXPECT_EQ(u, nullptr);
                // A refused name or path must not leave a half-made unit in the manager.
                EXPECT_TRUE(hashmap_isempty(m->units));
                vx_bus_error_free(&error);
        }
}

TEST_F(TransactionTest, LoadingMakesAndLoadsAUnitOnce) {
        Unit *u = nullptr;
        // With no name given, the last component of the path becomes the name, and the path itself
        // is kept as the fragment path.
        EXPECT_EQ(manager_load_unit(m, nullptr, "/etc/units/a.service", &error, &u), 0);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->id, "a.service");
        EXPECT_STREQ(u->fragment_path, "/etc/units/a.service");
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        Unit *again = nullptr;
        EXPECT_EQ(manager_load_unit(m, "a.service", nullptr, &error, &again), 0);
        EXPECT_EQ(again, u);
        // Asked for twice, loaded once: the second call finds the unit by its name.
        EXPECT_EQ(vxtest::answers_of(u).loads, 1u);
}

TEST_F(TransactionTest, UnitsAreFoundByTheirBusPath) {
        Unit *u = nullptr;
        // Bus paths escape bytes as an underscore and two hex digits; _2e is the dot.
        EXPECT_EQ(manager_load_unit_from_dbus_path(m, "/org/freedesktop/vexmora1/unit/a_2eservice", &error, &u), 0);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->id, "a.service");
        EXPECT_EQ(u->load_state, UNIT_LOADED);

        struct Row {
                const char *path;
                int r;
                const char *name, *message;
        } rows[] = {
                {"/org/freedesktop/vexmora1/unit/0123456789abcdef0123456789abcdef", -ENOENT,
                 "org.freedesktop.vexmora1.NoUnitForInvocationID",
                 "No unit with the specified invocation ID 0123456789abcdef0123456789abcdef known."},
                {"/org/freedesktop/vexmora1/unit/bad_0aname", -EINVAL, "org.freedesktop.DBus.Error.InvalidArgs",
                 "Unit name bad\\nname is neither a valid invocation ID nor unit name."},
                {"/org/freedesktop/vexmora1/job/1", -EINVAL, nullptr, nullptr},
        };
        // The last component is taken as an invocation ID when it has that form, and otherwise as
        // a unit name. _0a decodes to a newline, which the message shows escaped.
        for (const Row &row : rows) {
                SCOPED_TRACE(row.path);
                u = nullptr;
                EXPECT_EQ(manager_load_unit_from_dbus_path(m, row.path, &error, &u), row.r);
                EXPECT_EQ(u, nullptr);
                // For the path with the wrong prefix the return value alone is checked.
                if (row.name) {
                        EXPECT_TRUE(vx_bus_error_has_name(&error, row.name));
                        EXPECT_STREQ(error.message, row.message);
                }
                vx_bus_error_free(&error);
        }
        // a.service from above is still the one unit: none of the failed lookups added another.
        EXPECT_EQ(hashmap_size(m->units), 1u);
}

TEST_F(TransactionTest, RequestsByNameLoadTheUnitFirst) {
        Job *j = nullptr;
        // The unit is not known yet; asking by name loads it before the job is made.
        EXPECT_EQ(manager_add_job_by_name(m, JOB_START, "a.service", JOB_REPLACE, nullptr, &error, &j), 0);
        Unit *a = manager_get_unit(m, "a.service");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->job, j);
        int r = 0;
        // The warning variant takes no error object and puts the message in the log instead, with
        // the mode and the unit in front.
        std::string log = vxtest::capture_log(
                [&] { r = manager_add_job_by_name_and_warn(m, JOB_STOP, "a.service", JOB_ISOLATE, nullptr, nullptr); });
        EXPECT_EQ(r, -EINVAL);
        EXPECT_LOGGED(log, "Failed to enqueue isolate job for a.service: Isolate is only valid for start.");
        log = vxtest::capture_log(
                [&] { r = manager_add_job_by_name_and_warn(m, JOB_START, "plain", JOB_REPLACE, nullptr, nullptr); });
        EXPECT_EQ(r, -EINVAL);
        EXPECT_LOGGED(log, "Failed to enqueue replace job for plain: ");
}

// A name the checks accept but the unit cannot take: nothing of the new unit is left behind.
TEST_F(TransactionTest, LoadingLeavesNoUnitWhenNamingFails) {
        vxtest::ScriptedUnitType scopes{UNIT_SCOPE};
        // The cast gives both elements of the list the same type, so that it can be deduced. The
        // two rounds go through the name alone and through name and path together.
        for (const char *path : {static_cast<const char *>(nullptr), "/etc/units/a@b.scope"}) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, "a@b.scope", path, &error, &u), -EINVAL);
                EXPECT_EQ(u, nullptr);
                EXPECT_TRUE(hashmap_isempty(m->units));
                // A unit freed while still on one of these queues would be picked up by a later
                // dispatch.
                EXPECT_TRUE(m->load_queue.empty() && m->gc_unit_queue.empty() && m->dbus_unit_queue.empty());
        }
        EXPECT_TRUE(vxtest::scripted_events().empty()); // never loaded
}

// The loader's part, played by the scripted type: a unit is found when its file is in the search
// directory, else not found, remembering the directories' hash.
TEST_F(TransactionTest, NotFoundUnitLoadsOnceItsFileAppears) {
        vxtest::TempDir dir("units");
        // Done before the first load, so that the unit records the hash of this directory.
        search_only(dir);
        const std::string file = dir / "late.service";
        loads_when_present("late.service", file);

        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "late.service", nullptr, &error, &u), 0);
        EXPECT_EQ(u->load_state, UNIT_NOT_FOUND);
        EXPECT_EQ(manager_load_unit(m, "late.service", nullptr, &error, &u), 0);
        EXPECT_EQ(vxtest::answers_of(u).loads, 1u); // nothing changed on disk: not looked for again
        // The refusal needs no further search: the directory has not changed, so this request does
        // not run a load either.
        EXPECT_EQ(manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  -ENOENT);
        EXPECT_STREQ(error.message, "Unit late.service not found.");
        vx_bus_error_free(&error);
        EXPECT_EQ(vxtest::answers_of(u).loads, 1u);

        vxtest::write_file(file, "");
        // The first entry leaves the access time as it is, the second sets the modification time.
        struct timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {}};
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &later[1]), 0);
        later[1].tv_sec += 10; // a modification time the coarse clock cannot have repeated
        // The time goes on the directory and not on the file, as the directories are what the
        // manager compares.
        ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), later, 0), 0);

        Job *j = nullptr;
        // The request itself notices the change and loads the unit again; no explicit reload is
        // needed.
        EXPECT_EQ(manager_add_job_full(m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, &j), 0)
                << error.message;
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_EQ(vxtest::answers_of(u).loads, 2u);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(u->job, j);
}

// One pass of the load queue looks at the unit directories once: a file that appears while it runs is
// found by the next pass.
TEST_F(TransactionTest, APassOfTheLoadQueueLooksAtTheDirectoriesOnce) {
        vxtest::TempDir dir("units");
        search_only(dir);
        const std::string file = dir / "late.service";
        auto &answers = vxtest::scripted_answers();
        loads_when_present("late.service", file);
        Unit *late = nullptr;
        // Loaded once up front, so late starts out as not found with the current hash.
        ASSERT_EQ(manager_load_unit(m, "late.service", nullptr, &error, &late), 0);
        ASSERT_EQ(late->load_state, UNIT_NOT_FOUND);

        // Both name the missing unit; the file appears between them.
        auto names_late = [&](Unit *u) {
                Unit *again = nullptr;
                ASSERT_EQ(manager_load_unit(u->manager, "late.service", nullptr, nullptr, &again), 0);
                EXPECT_EQ(again, late);
        };
        // Names the unit, then makes its file appear and changes the directory's time, all within
        // the pass. The captured references stay valid, since the queue is dispatched inside this
        // test.
        answers["first.service"].on_load = [&](Unit *u) {
                names_late(u);
                vxtest::write_file(file, "");
                struct timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {}};
                ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &later[1]), 0);
                later[1].tv_sec += 10; // a modification time the coarse clock cannot have repeated
                ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), later, 0), 0);
        };
        answers["second.service"].on_load = names_late;
        Unit *first = nullptr, *second = nullptr;
        // Prepare returns 1 for a unit that still has to be loaded and leaves it on the queue, so
        // that one dispatch handles both.
        ASSERT_EQ(manager_load_unit_prepare(m, "first.service", nullptr, &error, &first), 1);
        ASSERT_EQ(manager_load_unit_prepare(m, "second.service", nullptr, &error, &second), 1);
        manager_dispatch_load_queue(m);
        EXPECT_EQ(second->load_state, UNIT_LOADED);
        EXPECT_EQ(late->load_state, UNIT_NOT_FOUND);
        // Neither of the two units that name it made it load again, although its file appeared
        // during the pass.
        EXPECT_EQ(vxtest::answers_of(late).loads, 1u);

        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(m, "late.service", nullptr, &error, &u), 0);
        EXPECT_EQ(u, late);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        // The load after the pass looks afresh and finds the file, which makes the second load.
        EXPECT_EQ(vxtest::answers_of(u).loads, 2u);
}

// Jobs other than stop need a loaded unit; a stop goes ahead whatever the load state.
TEST_F(TransactionTest, OnlyStopJobsAreTakenForUnitsThatDidNotLoad) {
        // r is fixed by the load state for units that are not found or masked; for the other two
        // it passes on load_error.
        struct Row {
                UnitLoadState state;
                int load_error;
                int r;
                const char *name, *message;
        } rows[] = {
                {UNIT_NOT_FOUND, 0, -ENOENT, "org.freedesktop.vexmora1.NoSuchUnit", "Unit u.service not found."},
                {UNIT_BAD_SETTING, -ENOEXEC, -ENOEXEC, "org.freedesktop.vexmora1.BadUnitSetting",
                 "Unit u.service has a bad unit file setting."},
                {UNIT_ERROR, -EACCES, -EACCES, "org.freedesktop.DBus.Error.AccessDenied",
                 "Unit u.service failed to load properly, please adjust/correct and reload service manager: "
                 "Permission denied"},
                {UNIT_MASKED, 0, -ERFKILL, "org.freedesktop.vexmora1.UnitMasked", "Unit u.service is masked."},
        };
        vxtest::TempDir dir("units");
        search_only(dir);
        for (const Row &row : rows) {
                SCOPED_TRACE(row.message);
                // Active, so that the stop at the end has something to do and stays installed.
                Unit *u = unit("u.service", UNIT_ACTIVE);
                u->load_state = row.state;
                u->load_error = row.load_error;
                // Marks the unit as already searched for in the present directories; otherwise the
                // one that is not found would be loaded again before the check.
                u->fragment_not_found_timestamp_hash = m->unit_dirs_timestamp_hash;
                for (JobType t : {JOB_START, JOB_RELOAD, JOB_RESTART}) {
                        EXPECT_EQ(manager_add_job_full(m, t, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                                       nullptr),
                                  row.r);
                        EXPECT_TRUE(vx_bus_error_has_name(&error, row.name)) << (error.name ?: "(none)");
                        EXPECT_STREQ(error.message, row.message);
                        vx_bus_error_free(&error);
                }
                EXPECT_EQ(vxtest::answers_of(u).loads, 0u); // the directories did not change
                // Goes through although the unit could not be loaded, since a running unit must
                // still be possible to stop.
                EXPECT_EQ(manager_add_job_full(m, JOB_STOP, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                               nullptr),
                          0);
                EXPECT_EQ(job_type_of(u), JOB_STOP);
                manager_clear_jobs_and_units(m);
        }
}

TEST_F(TransactionTest, StartableUnitsMustLoadCleanly) {
        auto &answers = vxtest::scripted_answers();
        answers["masked.service"].load_state = UNIT_MASKED;
        answers["gone.service"].load_state = UNIT_NOT_FOUND;
        // A type that gets half-way and fails leaves the unit in the error state.
        answers["broken.service"].on_load = [](Unit *u) { u->load_state = UNIT_LOADED; };
        // The handler first marks the unit as loaded and the load then fails, so the row below
        // checks that the error prevails over the state set half-way.
        answers["broken.service"].load_result = -EBADMSG;
        struct Row {
                const char *name, *path;
                int r;
                const char *logged;
        } rows[] = {
                {"ok.service", nullptr, 0, nullptr},
                {nullptr, "/etc/units/ok2.service", 0, nullptr},
                {"masked.service", nullptr, -ERFKILL, "Unit masked.service is masked."},
                {"gone.service", nullptr, -ENOENT, "Unit gone.service not found."},
                {"broken.service", nullptr, -EBADMSG,
                 "Unit broken.service failed to load properly, please adjust/correct and reload service manager: "
                 "Bad message"},
                {"plain", nullptr, -EINVAL, "Failed to load unit plain: Unit name plain is not valid."},
                {nullptr, "units/x.service", -EINVAL,
                 "Failed to load unit file units/x.service: Path units/x.service is not absolute."},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name ? row.name : row.path);
                Unit *u = nullptr;
                int r = 1;
                std::string log = vxtest::capture_log(
                        [&] { r = manager_load_startable_unit_or_warn(m, row.name, row.path, &u); });
                EXPECT_EQ(r, row.r);
                if (row.r == 0) {
                        ASSERT_NE(u, nullptr);
                        EXPECT_EQ(u->load_state, UNIT_LOADED);
                } else {
                        // The caller gets no unit on failure, so a masked or broken one cannot be
                        // used by mistake.
                        EXPECT_EQ(u, nullptr);
                        // The added newline makes the comparison reach to the end of the message.
                        EXPECT_LOGGED(log, std::string(row.logged) + "\n");
                }
        }
}

TEST_F(TransactionTest, ResettingFailuresReachesEveryUnitAndEndsTheCycleRecord) {
        // Static, so that the handler, a lambda without captures, can reach it; cleared at once
        // for repeated runs.
        static std::vector<std::string> resets;
        resets.clear();
        services.table().reset_failed = [](Unit *u) { resets.push_back(u->id); };
        Unit *a = unit("a.service"), *b = unit("b.service");
        // A second name makes a appear twice among the manager's units, which is why its handler
        // is expected to run twice.
        ASSERT_EQ(unit_add_name(a, "alias.service"), 0);
        for (Unit *u : {a, b}) {
                // num and begin are the counting state that has to go, interval and burst the
                // settings that have to stay.
                u->start_ratelimit = RateLimit{.interval = USEC_PER_SEC, .burst = 1, .num = 3, .begin = 7};
                u->start_limit_hit = u->debug_invocation = true;
        }
        depend(a, UNIT_AFTER, b);
        depend(b, UNIT_AFTER, a);
        // Produces one cycle record for the reset to remove.
        pull(anchor(a), b, JOB_START, TX_LINK_MATTERS);
        log_set_max_level(LOG_EMERG);
        EXPECT_EQ(activate(JOB_REPLACE), -EDEADLK);
        EXPECT_EQ(set_size(m->transactions_with_ordering_cycle), 1u);

        manager_reset_failed(m);
        // Sorted, as the order in which the units are visited is not fixed.
        std::sort(resets.begin(), resets.end());
        EXPECT_EQ(resets, (std::vector<std::string>{"a.service", "a.service", "b.service"})); // once per name
        for (Unit *u : {a, b}) {
                EXPECT_EQ(u->start_ratelimit.num, 0u);
                EXPECT_EQ(u->start_ratelimit.begin, 0u);
                EXPECT_EQ(u->start_ratelimit.burst, 1u); // the setting stays
                EXPECT_FALSE(u->start_limit_hit || u->debug_invocation);
        }
        EXPECT_EQ(m->transactions_with_ordering_cycle, nullptr);
}

TEST_F(TransactionTest, InactiveOrPendingByName) {
        Unit *on = unit("on.service", UNIT_ACTIVE), *leaving = unit("leaving.service", UNIT_ACTIVE);
        Unit *starting = unit("starting.service", UNIT_ACTIVE);
        unit("off.service");
        unit("failed.service", UNIT_FAILED);
        unit("going.service", UNIT_DEACTIVATING);
        // leaving is active but about to stop, and counts as inactive; starting has a restart
        // queued, which brings it back up, and does not.
        installed(leaving, JOB_STOP);
        installed(starting, JOB_RESTART);
        struct Row {
                const char *name;
                bool expected;
        } rows[] = {
                {"nothing.service", true}, {"off.service", true}, {"failed.service", true},    {"going.service", true},
                {"leaving.service", true}, {"on.service", false}, {"starting.service", false},
        };
        // A name the manager does not know counts as inactive, and so do failed and deactivating
        // units.
        for (const Row &row : rows)
                EXPECT_EQ(manager_unit_inactive_or_pending(m, row.name), row.expected) << row.name;
        EXPECT_FALSE(unit_inactive_or_pending(on));
}

TEST_F(TransactionTest, UnitsNeedingMountsAreFoundByPath) {
        EXPECT_STREQ(unit_mount_dependency_type_to_string(UNIT_MOUNT_WANTS), "WantsMountsFor");
        EXPECT_STREQ(unit_mount_dependency_type_to_string(UNIT_MOUNT_REQUIRES), "RequiresMountsFor");
        EXPECT_EQ(unit_mount_dependency_type_from_string("RequiresMountsFor"), UNIT_MOUNT_REQUIRES);
        // The name is matched whole, without the equals sign of the unit file.
        EXPECT_EQ(unit_mount_dependency_type_from_string("RequiresMountsFor="), _UNIT_MOUNT_DEPENDENCY_TYPE_INVALID);
        EXPECT_EQ(unit_mount_dependency_type_to_dependency_type(UNIT_MOUNT_WANTS), UNIT_WANTS);
        EXPECT_EQ(unit_mount_dependency_type_to_dependency_type(UNIT_MOUNT_REQUIRES), UNIT_REQUIRES);

        // The index as the units fill it: the root under "", every other prefix as it is.
        Unit *u = unit("u.service");
        OwnedSet root{set_new(nullptr)}, var{set_new(nullptr)};
        ASSERT_GE(set_put(root.get(), u), 0);
        ASSERT_GE(set_put(var.get(), u), 0);
        // A reference to the manager's own slot, so that the first put creates the map there and
        // not in a copy.
        Hashmap *&wants = m->units_needing_mounts_for[UNIT_MOUNT_WANTS];
        ASSERT_GE(hashmap_ensure_put(&wants, &string_hash_ops, "", root.get()), 0);
        ASSERT_GE(hashmap_ensure_put(&wants, &string_hash_ops, "/var", var.get()), 0);
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/", UNIT_MOUNT_WANTS), root.get());
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/var", UNIT_MOUNT_WANTS), var.get());
        // The lookup is for the exact path: "/var/log" is not led back to "/var".
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/var/log", UNIT_MOUNT_WANTS), nullptr);
        EXPECT_EQ(manager_get_units_needing_mounts_for(m, "/", UNIT_MOUNT_REQUIRES), nullptr);
        // The map holds plain pointers to the two sets, which are freed when the test body ends,
        // before TearDown frees the manager.
        hashmap_clear(wants); // the units' part when they go
}

// The records of a broken cycle as the journal gets them: the deleted job's fields and the request's number.
TEST_F(TransactionTest, CycleRecordsCarryTheirFields) {
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                Unit *a = unit("a.service"), *b = unit("b.service");
                depend(a, UNIT_AFTER, b);
                depend(b, UNIT_AFTER, a);
                pull(anchor(a), b, JOB_START);
                EXPECT_EQ(activate(JOB_REPLACE), 0);
                std::string id = std::to_string(m->last_transaction_id);
                std::vector<vxtest::JournalRecord> records = journal.drain();
                // Counts records by message ID, so the check for exactly one of each is unaffected
                // by other messages in the journal.
                auto with_id = [&](const char *message_id) {
                        return std::count_if(records.begin(), records.end(), [&](const vxtest::JournalRecord &r) {
                                return r.get("MESSAGE_ID") == message_id;
                        });
                };
                EXPECT_EQ(with_id("f27a3f94406a4783b946a9bc849e9452"), 1);
                EXPECT_EQ(with_id("5084367542f7472dbc6a94125d5debce"), 1);
                const std::vector<std::string> both{"a.service", "b.service"};
                // The counts above guarantee that each of the two branches below is entered once.
                for (const vxtest::JournalRecord &r : records) {
                        if (r.get("MESSAGE_ID") == "f27a3f94406a4783b946a9bc849e9452") {
                                // Priorities are syslog levels: 3 is error, for the cycle itself,
                                // and 4 is warning, for the deleted job.
                                EXPECT_EQ(r.get("PRIORITY"), "3");
                                // A journal record may carry a field several times; here there is
                                // one UNIT for each member of the cycle, and the order is left
                                // open.
                                std::vector<std::string> units = r.all("UNIT");
                                std::sort(units.begin(), units.end());
                                EXPECT_EQ(units, both);
                        }
                        if (r.get("MESSAGE_ID") == "5084367542f7472dbc6a94125d5debce") {
                                EXPECT_EQ(r.get("DELETED_UNIT"), "b.service");
                                EXPECT_EQ(r.get("DELETED_TYPE"), "start");
                                EXPECT_EQ(r.get("PRIORITY"), "4");
                                EXPECT_LOGGED(r.get("MESSAGE").value_or(""),
                                              ": Job b.service/start deleted to break ordering cycle starting with ");
                        }
                }

                // A request tags every record it logs with its number.
                records.clear();
                Unit *c = unit("c.service");
                ASSERT_EQ(manager_add_job_full(m, JOB_START, c, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                               nullptr),
                          0);
                id = std::to_string(m->last_transaction_id);
                records = journal.drain();
                // Without a record the loop below would pass without checking anything.
                ASSERT_FALSE(records.empty());
                for (const vxtest::JournalRecord &r : records)
                        EXPECT_EQ(r.get("TRANSACTION_ID"), id) << r.get("MESSAGE").value_or("");
        });
}

// The pipes idle units wait on exist from the first request that installs a job until they are released.
TEST_F(TransactionTest, IdlePipesComeWithTheFirstInstalledJob) {
        Unit *s = unit("s.service", UNIT_ACTIVE), *t = unit("t.service");
        // Four descriptors make two pipes; a negative value marks one that is not open.
        auto closed = [&] { return std::all_of(m->idle_pipe, m->idle_pipe + 4, [](int fd) { return fd < 0; }); };
        EXPECT_EQ(manager_propagate_reload(m, s, JOB_REPLACE, &error), 0); // installs nothing
        EXPECT_TRUE(closed());

        EXPECT_EQ(manager_add_job_full(m, JOB_START, t, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  0);
        int fds[4];
        // Kept to show later that a second request leaves the same pipes in place.
        std::copy(m->idle_pipe, m->idle_pipe + 4, fds);
        // Steps by two: entries i and i + 1 are the reading and the writing end of one pipe.
        for (int i = 0; i < 4; i += 2) {
                for (int fd : {fds[i], fds[i + 1]}) {
                        ASSERT_GE(fd, 0);
                        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
                }
                char c = 'x';
                // Written before it is read. As the ends are non-blocking, a mixed-up pair fails
                // the read at once and does not hang the test.
                ASSERT_EQ(write(fds[i + 1], &c, 1), 1);
                EXPECT_EQ(read(fds[i], &c, 1), 1); // [i] reads what [i+1] writes
        }
        EXPECT_EQ(manager_add_job_full(m, JOB_STOP, s, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  0);
        EXPECT_TRUE(std::equal(fds, fds + 4, m->idle_pipe));
        // Returns 0 for pipes that exist already and 1 when it makes them, as after the release
        // below.
        EXPECT_EQ(manager_allocate_idle_pipe(m), 0);

        // Called by hand as the event loop would when the third descriptor becomes readable; the
        // handler closes all four.
        manager_dispatch_idle_pipe_fd(nullptr, m->idle_pipe[2], EPOLLIN, m);
        EXPECT_TRUE(closed());
        EXPECT_EQ(manager_allocate_idle_pipe(m), 1);
        EXPECT_FALSE(closed());
}

// The jobs of unit u in the transaction, by type name, in list order.
std::vector<std::string> jobs_of(Transaction *tr, Unit *u) {
        // New jobs are put at the head of the list, so the names come newest first.
        std::vector<std::string> v;
        for (Job *j = static_cast<Job *>(hashmap_get(tr->jobs, u)); j; j = j->transaction_next)
                v.push_back(job_type_to_string(j->type));
        return v;
}

// The link from subject to the job of type t of u, or NULL.
JobDependency *link_to(Transaction *tr, Job *subject, Unit *u, JobType t) {
        // object_list holds the links in which this job is the one needed; subject is the job that
        // needs it, null for the anchor's own link.
        for (Job *j = static_cast<Job *>(hashmap_get(tr->jobs, u)); j; j = j->transaction_next)
                if (j->type == t)
                        for (JobDependency *l = j->object_list; l; l = l->object_link.next)
                                if (l->subject == subject)
                                        return l;
        return nullptr;
}

// Counts the links that keep a job in the transaction; a job without one is garbage, the anchor
// apart.
size_t n_links_to(Job *j) {
        size_t n = 0;
        for (JobDependency *l = j->object_list; l; l = l->object_link.next)
                n++;
        return n;
}

TEST_F(TransactionTest, BuildingFollowsTheDependencies) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *c = unit("c.service"), *d = unit("d.service");
        Unit *w = unit("w.service"), *x = unit("x.service"), *cb = unit("cb.service", UNIT_ACTIVE);
        depend(a, UNIT_REQUIRES, b);
        depend(a, UNIT_REQUIRES, c);
        depend(b, UNIT_REQUIRES, d);
        depend(c, UNIT_REQUIRES, d);
        depend(a, UNIT_WANTS, w);
        depend(a, UNIT_REQUISITE, x);
        depend(a, UNIT_CONFLICTS, cb);
        // The walk does everything here: one call makes the jobs of all the units that a reaches.
        Job *ja = anchor(a);
        ASSERT_NE(ja, nullptr);
        EXPECT_EQ(hashmap_size(tr->jobs), 7u);
        // Two ways to d, one job with a link from each.
        ASSERT_EQ(jobs_of(tr, d), std::vector<std::string>{"start"});
        EXPECT_EQ(n_links_to(static_cast<Job *>(hashmap_get(tr->jobs, d))), 2u);
        // Requires= and Requisite= give links that matter, Wants= one that does not. Conflicts=
        // gives a stop whose link both matters and is marked as a conflict.
        struct Row {
                Unit *u;
                JobType t;
                bool matters, conflicts;
        } rows[] = {
                {b, JOB_START, true, false},         {c, JOB_START, true, false}, {w, JOB_START, false, false},
                {x, JOB_VERIFY_ACTIVE, true, false}, {cb, JOB_STOP, true, true},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.u->id);
                JobDependency *l = link_to(tr, ja, row.u, row.t);
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l->matters, row.matters);
                EXPECT_EQ(l->conflicts, row.conflicts);
        }
        EXPECT_EQ(activate(JOB_REPLACE), 0);
        EXPECT_EQ(job_type_of(cb), JOB_STOP);
        EXPECT_EQ(job_type_of(d), JOB_START);
}

// The jobs a start pulls in are made pass by pass, each pass in the order of the unit's map of dependency
// kinds, whether the unit has a few kinds that the passes walk or more than building notes for a unit.
TEST_F(TransactionTest, PulledInJobsFollowTheOrderOfTheKindMap) {
        const UnitDependency few[] = {UNIT_REQUIRES, UNIT_WANTS, UNIT_REQUISITE, UNIT_CONFLICTS};
        const UnitDependency many[] = {UNIT_REQUIRES,
                                       UNIT_BINDS_TO,
                                       UNIT_WANTS,
                                       UNIT_UPHOLDS,
                                       UNIT_REQUISITE,
                                       UNIT_CONFLICTS,
                                       UNIT_CONFLICTED_BY,
                                       UNIT_REQUIRED_BY,
                                       UNIT_BOUND_BY,
                                       UNIT_CONSISTS_OF,
                                       UNIT_PROPAGATES_RELOAD_TO,
                                       UNIT_PROPAGATES_STOP_TO};
        // This order must be that of the passes made while building, as the expected list is put
        // together by repeating them.
        const UnitDependencyAtom passes[] = {UNIT_ATOM_START_REQUIRED, UNIT_ATOM_START_OPTIONAL,
                                             UNIT_ATOM_VERIFY_ACTIVE, UNIT_ATOM_STOP_REQUIRED, UNIT_ATOM_STOP_OPTIONAL};
        struct Row {
                const char *name;
                std::vector<UnitDependency> kinds;
        } rows[] = {{"few", {std::begin(few), std::end(few)}}, {"many", {std::begin(many), std::end(many)}}};
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Unit *a = unit(std::string(row.name) + ".target");
                std::vector<Unit *> leaves;
                for (UnitDependency d : row.kinds)
                        for (int i = 0; i < 2; i++) {
                                // Two units for each kind, so that the order within one kind is
                                // checked too.
                                leaves.push_back(unit(std::string(row.name) + "-" + unit_dependency_to_string(d) + "-" +
                                                      std::to_string(i) + ".service"));
                                depend(a, d, leaves.back());
                        }
                std::vector<std::string> expected, made;
                // The expected order is computed from the unit's real map and not written down,
                // because the order of hash map entries is not fixed. It is taken before the
                // anchor is added, so it does not depend on what building does.
                for (UnitDependencyAtom atom : passes)
                        for (auto [key, units] : hashmap_entries<const void *, Hashmap *>(a->dependencies))
                                if (unit_dependency_to_atom(unit_dependency_walk::kind_of_key(key)) & atom)
                                        for (auto [other, v] : hashmap_entries<Unit *, void *>(units))
                                                expected.push_back(other->id);
                ASSERT_NE(anchor(a), nullptr);
                std::vector<Job *> jobs;
                for (Unit *u : leaves)
                        for (Job *j = static_cast<Job *>(hashmap_get(tr->jobs, u)); j; j = j->transaction_next)
                                jobs.push_back(j);
                // Job numbers grow as jobs are made, so sorting by them recovers the order of
                // creation.
                std::sort(jobs.begin(), jobs.end(), [](Job *x, Job *y) { return x->id < y->id; });
                for (Job *j : jobs)
                        made.push_back(j->unit->id);
                // The few row gives 4 kinds * 2 units = 8 jobs. The bound keeps two empty lists
                // from comparing as equal.
                EXPECT_GE(made.size(), 8u);
                EXPECT_EQ(made, expected);
                transaction_abort_and_free(tr);
                tr = nullptr;
        }
}

// A required unit that cannot have its job fails the request, with every job of the chain deleted and
// the anchor cleared, so that nothing reads a freed job.
TEST_F(TransactionTest, FailedRequirementFailsTheWholeRequest) {
        struct Row {
                UnitLoadState state;
                int r;
                const char *name, *message;
        } rows[] = {
                {UNIT_MASKED, -ERFKILL, "org.freedesktop.vexmora1.UnitMasked", "Unit bad.service is masked."},
                // Looked for again, as the search paths changed, and still missing.
                {UNIT_NOT_FOUND, -ENOENT, "org.freedesktop.vexmora1.NoSuchUnit", "Unit bad.service not found."},
                {UNIT_STUB, -EIO, "org.freedesktop.vexmora1.LoadFailed", "Unit bad.service is not loaded properly."},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Unit *top = unit("top.target"), *mid = unit("mid.service"), *bad = unit("bad.service");
                Unit *wanted = unit("wanted.service");
                bad->load_state = row.state;
                // Used when the unit is looked for again, which the not-found row goes through
                // because search_only() has not been called.
                vxtest::answers_of(bad).load_state = UNIT_NOT_FOUND;
                depend(top, UNIT_WANTS, wanted);
                depend(top, UNIT_REQUIRES, mid);
                // top needs mid and mid needs bad, so the failure has to travel up two links;
                // wanted hangs beside that path.
                depend(mid, UNIT_BINDS_TO, bad);
                // Built by hand because anchor() expects the call to succeed.
                tr = transaction_new(false, ++m->last_transaction_id);
                int r = 0;
                std::string log = vxtest::capture_log([&] {
                        r = transaction_add_job_and_dependencies(tr, JOB_START, top, nullptr, TX_LINK_MATTERS, &error);
                });
                EXPECT_EQ(r, row.r);
                EXPECT_TRUE(vx_bus_error_has_name(&error, row.name));
                EXPECT_STREQ(error.message, row.message);
                EXPECT_LOGGED(log, std::string("mid.service: Cannot add dependency job to transaction, deleting job "
                                               "mid.service/start again: ") +
                                           row.message);
                EXPECT_LOGGED(log, "deleting job top.target/start again");
                EXPECT_EQ(tr->anchor_job, nullptr);
                EXPECT_EQ(jobs_of(tr, top), std::vector<std::string>{});
                EXPECT_EQ(jobs_of(tr, mid), std::vector<std::string>{});
                transaction_abort_and_free(tr);
                tr = nullptr;
                vx_bus_error_free(&error);
                // Freed one by one after the transaction, whose jobs refer to them. The scripted
                // answers go too, so that the next row does not inherit those of this one.
                for (Unit *u : {top, mid, bad, wanted})
                        unit_free(u);
                vxtest::scripted_answers().clear();
        }
}

TEST_F(TransactionTest, WantedUnitsThatCannotStartAreSkipped) {
        Unit *a = unit("a.service"), *masked = unit("masked.service"), *missing = unit("missing.service");
        Unit *broken = unit("broken.service"), *ok = unit("ok.service");
        masked->load_state = UNIT_MASKED;
        missing->load_state = UNIT_NOT_FOUND;
        vxtest::answers_of(missing).load_state = UNIT_NOT_FOUND; // looked for again, still missing
        broken->load_state = UNIT_BAD_SETTING;
        for (Unit *u : {masked, missing, broken, ok})
                depend(a, UNIT_WANTS, u);
        std::string log = vxtest::capture_log([&] { anchor(a); });
        // a itself and ok. The three failures cost nothing but their own jobs.
        EXPECT_EQ(hashmap_size(tr->jobs), 2u);
        EXPECT_EQ(jobs_of(tr, ok), std::vector<std::string>{"start"});
        EXPECT_LOGGED(log, "masked.service: Cannot add dependency job, ignoring: Unit masked.service is masked.");
        EXPECT_LOGGED(log, "missing.service: Cannot add dependency job, ignoring: Unit missing.service not found.");
        EXPECT_LOGGED(log, "broken.service: Cannot add dependency job, ignoring: Unit broken.service has a bad unit "
                           "file setting.");
        // The messages of ignored failures must not stay in the caller's error, as the request as
        // a whole succeeded.
        EXPECT_FALSE(vx_bus_error_is_set(&error));
}

TEST_F(TransactionTest, StopsPropagateToWhatNeedsTheUnit) {
        Unit *x = unit("x.service", UNIT_ACTIVE), *user = unit("user.service", UNIT_ACTIVE);
        Unit *forever = unit("forever.target", UNIT_ACTIVE), *gone = unit("gone.service");
        // A perpetual unit cannot be stopped. Met on the way it is passed over; asked for directly
        // it is an error, as the end of the test shows.
        forever->perpetual = true;
        gone->load_state = UNIT_NOT_FOUND;
        depend(user, UNIT_REQUIRES, x);
        depend(forever, UNIT_REQUIRES, x);
        depend(gone, UNIT_BINDS_TO, x);
        // The stop runs against the dependencies: it is the units requiring or bound to x that get
        // one.
        Job *jx = anchor(x, JOB_STOP);
        ASSERT_NE(jx, nullptr);
        EXPECT_EQ(jobs_of(tr, user), std::vector<std::string>{"stop"});
        EXPECT_EQ(jobs_of(tr, forever), std::vector<std::string>{});    // not applicable: skipped
        EXPECT_EQ(jobs_of(tr, gone), std::vector<std::string>{"stop"}); // no file, and still stopped
        EXPECT_TRUE(link_to(tr, jx, user, JOB_STOP)->matters);
        vx_bus_error_free(&error);

        // The perpetual unit itself refuses the stop.
        transaction_abort_and_free(tr);
        // A fresh transaction, so that forever becomes the anchor and no job from before is in the
        // way.
        tr = transaction_new(false, ++m->last_transaction_id);
        EXPECT_EQ(transaction_add_job_and_dependencies(tr, JOB_STOP, forever, nullptr, TX_LINK_MATTERS, &error),
                  -EBADR);
        EXPECT_TRUE(vx_bus_error_has_name(&error, "org.freedesktop.vexmora1.JobTypeNotApplicable"));
        EXPECT_STREQ(error.message, "Job type stop is not applicable for unit forever.target.");
}

TEST_F(TransactionTest, RestartsReachActiveDependentsOnly) {
        // restart-dependencies: the units that require or are bound to x, if they run.
        Unit *x = unit("x.service", UNIT_ACTIVE), *on = unit("on.service", UNIT_ACTIVE), *off = unit("off.service");
        depend(on, UNIT_REQUIRES, x);
        depend(off, UNIT_BINDS_TO, x);
        tr = transaction_new(false, ++m->last_transaction_id);
        // TX_RESTART_DEPENDENTS makes the start of x reach back to the units that need it. off is
        // bound to x but does not run, so it gets nothing.
        ASSERT_EQ(transaction_add_job_and_dependencies(tr, JOB_START, x, nullptr,
                                                       TransactionAddFlags(TX_LINK_MATTERS | TX_RESTART_DEPENDENTS),
                                                       &error),
                  0);
        EXPECT_EQ(jobs_of(tr, on), std::vector<std::string>{"restart"});
        EXPECT_EQ(jobs_of(tr, off), std::vector<std::string>{});
        transaction_abort_and_free(tr);

        // PropagatesStopTo= beside Requires=: the start is there already, so the stop becomes restart.
        Unit *a = unit("a.service", UNIT_ACTIVE), *y = unit("y.service", UNIT_ACTIVE);
        Unit *z = unit("z.service", UNIT_ACTIVE);
        depend(a, UNIT_REQUIRES, y);
        depend(a, UNIT_PROPAGATES_STOP_TO, y);
        depend(a, UNIT_PROPAGATES_STOP_TO, z);
        anchor(a, JOB_RESTART);
        // The restart comes first because newer jobs stand at the head of the list. z has no start
        // beside the stop, so its stop stays a stop.
        EXPECT_EQ(jobs_of(tr, y), (std::vector<std::string>{"restart", "start"}));
        EXPECT_EQ(jobs_of(tr, z), std::vector<std::string>{"stop"});
}

TEST_F(TransactionTest, FollowersGetTheSameJob) {
        services.table().following_set = [](Unit *u, Set **ret) {
                *ret = nullptr;
                // Other units, the followers among them, report no followers, which ends the walk
                // there.
                if (!streq(u->id, "leader.service"))
                        return 0;
                int r = set_ensure_put(ret, nullptr, manager_get_unit(u->manager, "follower.service"));
                if (r >= 0)
                        r = set_ensure_put(ret, nullptr, manager_get_unit(u->manager, "masked.service"));
                return r < 0 ? r : 0;
        };
        Unit *leader = unit("leader.service"), *follower = unit("follower.service");
        unit("masked.service")->load_state = UNIT_MASKED;
        std::string log = vxtest::capture_log([&] {
                // Assigned inside the call, so tr is set for TearDown even when the assertion
                // leaves the lambda.
                ASSERT_EQ(transaction_add_job_and_dependencies(tr = transaction_new(false, 1), JOB_START, leader,
                                                               nullptr, TX_NO_ORDERING, &error),
                          0);
        });
        Job *jf = static_cast<Job *>(hashmap_get(tr->jobs, follower));
        ASSERT_NE(jf, nullptr);
        EXPECT_TRUE(jf->ignore_order);
        // A link that does not matter: a follower that cannot have the job, such as the masked
        // one, is skipped and does not fail the leader.
        EXPECT_FALSE(link_to(tr, tr->anchor_job, follower, JOB_START)->matters);
        EXPECT_LOGGED(log, "masked.service: Cannot add dependency job, ignoring: Unit masked.service is masked.");
        EXPECT_FALSE(vx_bus_error_is_set(&error));
}

TEST_F(TransactionTest, RequestModesShapeWhatIsPulledIn) {
        vxtest::ScriptedUnitType sockets{UNIT_SOCKET, true, true}; // may trigger
        Unit *s = unit("s.service"), *need = unit("need.service");
        depend(s, UNIT_REQUIRES, need);
        ASSERT_EQ(manager_add_job_full(m, JOB_START, s, JOB_IGNORE_DEPENDENCIES, TransactionAddFlags(0), nullptr,
                                       &error, nullptr),
                  0);
        // s alone: requirements are not followed in this mode, so need gets no job.
        EXPECT_EQ(hashmap_size(m->jobs), 1u);
        ASSERT_NE(s->job, nullptr);
        EXPECT_TRUE(s->job->ignore_order);
        EXPECT_EQ(need->job, nullptr);
        manager_clear_jobs_and_units(m);

        // Isolating keeps a service whose triggering socket is kept.
        Unit *t = unit("t.target"), *kept = unit("kept.socket", UNIT_ACTIVE);
        Unit *svc = unit("svc.service", UNIT_ACTIVE), *other = unit("other.service", UNIT_ACTIVE);
        t->allow_isolate = true;
        kept->ignore_on_isolate = true;
        // The socket is exempt from isolating and triggers svc, which is what spares svc as well;
        // other has no such tie and is stopped.
        depend(kept, UNIT_TRIGGERS, svc);
        ASSERT_EQ(manager_add_job_full(m, JOB_START, t, JOB_ISOLATE, TransactionAddFlags(0), nullptr, &error, nullptr),
                  0);
        EXPECT_EQ(kept->job, nullptr);
        EXPECT_EQ(svc->job, nullptr);
        EXPECT_EQ(job_type_of(other), JOB_STOP);
        manager_clear_jobs_and_units(m); // while the socket type is still the scripted one
}

// A unit loaded during the walk adds dependencies to the unit being walked: the walk starts over, and a
// unit met again gets one more link to its job.
TEST_F(TransactionTest, WalkStartsOverWhenDependenciesChange) {
        Unit *a = unit("a.service"), *late = unit("late.service"), *added = unit("added.service");
        late->load_state = UNIT_NOT_FOUND; // loaded again during the walk, as the search paths changed
        // Adds to a's dependencies while they are being walked, so a walk that simply went on
        // would rely on a map that has changed under it.
        vxtest::answers_of(late).on_load = [&](Unit *) { depend(a, UNIT_WANTS, added); };
        depend(a, UNIT_WANTS, late);
        Job *ja = anchor(a);
        ASSERT_NE(ja, nullptr);
        EXPECT_EQ(jobs_of(tr, added), std::vector<std::string>{"start"});
        Job *jl = static_cast<Job *>(hashmap_get(tr->jobs, late));
        ASSERT_NE(jl, nullptr);
        EXPECT_EQ(n_links_to(jl), 2u);
}

// A Requires= chain as long as a large unit table: the walk keeps its place on the heap.
TEST_F(TransactionTest, LongRequirementChainNeedsNoDeepStack) {
        constexpr unsigned n = 20000;
        std::vector<Unit *> chain;
        for (unsigned i = 0; i < n; i++)
                chain.push_back(unit("link-" + std::to_string(i) + ".service"));
        // Each unit requires the next, so chain[0] pulls in the whole chain. The condition i + 1 <
        // n leaves the last unit without a requirement.
        for (unsigned i = 0; i + 1 < n; i++)
                depend(chain[i], UNIT_REQUIRES, chain[i + 1]);
        log_set_max_level(LOG_INFO);
        int r = 1;
        tr = transaction_new(false, 1);
        on_small_stack([&] {
                r = transaction_add_job_and_dependencies(tr, JOB_START, chain[0], nullptr, TX_LINK_MATTERS, &error);
        });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(hashmap_size(tr->jobs), n);

        // Its far end masked: the whole chain goes, the anchor with it.
        transaction_abort_and_free(tr);
        chain.back()->load_state = UNIT_MASKED;
        tr = transaction_new(false, 2);
        // The failure at the last unit has to undo the jobs all the way back to the anchor, again
        // on the small stack.
        on_small_stack([&] {
                r = transaction_add_job_and_dependencies(tr, JOB_START, chain[0], nullptr, TX_LINK_MATTERS, &error);
        });
        EXPECT_EQ(r, -ERFKILL);
        EXPECT_EQ(tr->anchor_job, nullptr);
        EXPECT_TRUE(hashmap_isempty(tr->jobs));
}

TEST_F(TransactionTest, GarbageCollectionKeepsTheAnchor) {
        Unit *a = unit("a.service"), *b = unit("b.service"), *loose = unit("loose.service");
        Job *ja = anchor(a);
        Job *jb = pull(ja, b, JOB_START, TX_LINK_MATTERS);
        // A job no link reaches, and the anchor's own link gone: only the loose one is collected.
        Job *jl = job_new(loose, JOB_START);
        // Put into the map by hand, which skips the making of a link.
        ASSERT_GE(hashmap_put(tr->jobs, loose, jl), 0);
        // Freeing a link takes it off the list, so the head moves on until the list is empty. The
        // anchor then has no link either and survives because it is the anchor.
        while (ja->object_list)
                job_dependency_free(ja->object_list);
        transaction_collect_garbage(tr);
        EXPECT_EQ(tr->anchor_job, ja);
        EXPECT_EQ(hashmap_get(tr->jobs, a), ja);
        EXPECT_EQ(hashmap_get(tr->jobs, b), jb);
        EXPECT_EQ(hashmap_get(tr->jobs, loose), nullptr);
}

using TransactionDeathTest = TransactionTest;

TEST_F(TransactionDeathTest, OnlyTheRerunFlagMayBeAdded) {
        Unit *s = unit("s.service");
        // The call dies in a child process, so the fixture's manager is untouched in the parent.
        // The empty pattern accepts whatever the child prints.
        EXPECT_DEATH(manager_add_job_full(m, JOB_START, s, JOB_REPLACE, TX_NO_RECURSION, nullptr, &error, nullptr), "");
}

} // namespace
