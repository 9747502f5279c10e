// Jobs: the record and its vocabulary, installation on a unit, running, completion and time-outs.
#include "job.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "activation-details.h"
#include "alloc-util.h"
#include "async.h"
#include "list.h"
#include "log.h"
#include "macro.h"
#include "manager-bus.h"
#include "manager-internal.h"
#include "manager.h"
#include "sort-util.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "virt.h"

namespace {

// Indexed by JobType. These names are also what job_serialize() writes and job_deserialize() looks
// up, so renaming one makes the saved jobs of that type unreadable. The first five are the types
// that merge with each other.
constexpr const char *job_type_table[_JOB_TYPE_MAX] = {
        "start", "verify-active", "stop", "reload", "restart", "nop", "try-restart", "try-reload", "reload-or-start",
};
constexpr const char *job_state_table[_JOB_STATE_MAX] = {"waiting", "running"};
constexpr const char *job_mode_table[_JOB_MODE_MAX] = {
        "fail",
        "replace",
        "replace-irreversibly",
        "isolate",
        "flush",
        "ignore-dependencies",
        "ignore-requirements",
        "triggering",
        "restart-dependencies",
};
// Its order is the one that done_styles and the format tables of the status messages follow by
// position.
constexpr const char *job_result_table[_JOB_RESULT_MAX] = {
        "done",    "canceled", "timeout",     "failed",    "dependency", "skipped",
        "invalid", "assert",   "unsupported", "collected", "once",       "frozen",
};

// The merges of the unordered pairs of different merging types, at a + b·(b−1)/2 for a < b.
constexpr JobType job_merging_table[] = {
        JOB_START,
        static_cast<JobType>(-1),
        static_cast<JobType>(-1),
        JOB_RELOAD_OR_START,
        JOB_RELOAD,
        static_cast<JobType>(-1),
        JOB_RESTART,
        JOB_RESTART,
        static_cast<JobType>(-1),
        JOB_RESTART,
};
// Five merging types make 5·4/2 = 10 pairs. Adding a merging type without its row of results stops
// the build here.
static_assert(ELEMENTSOF(job_merging_table) == _JOB_TYPE_MAX_MERGING * (_JOB_TYPE_MAX_MERGING - 1) / 2);

// The units reached from u through atom, resumable across calls that finish jobs: it starts over when
// u's dependencies move, as every dependency walk does.
struct DependencyCursor {
        Unit *u;
        UnitDependencyAtom atom;
        // The position is the dependency kind together with the iterator inside that kind's table;
        // both persist between calls, which makes the walk resumable.
        int kind = 0;
        Iterator i = ITERATOR_FIRST;
        // The unit's generation that the position belongs to. Once they differ, the iterator may
        // point into a table that has changed.
        uint64_t generation;
        unsigned restarts = 0;

        DependencyCursor(Unit *unit, UnitDependencyAtom a)
            : u(unit), atom(a), generation(unit->dependency_generation) {}

        // Returns the next unit, or NULL at the end. After a restart it can return units it has
        // returned before, so the caller has to cope with repeats; run_finish_frames() does, as it
        // looks at the job a unit has at that moment.
        Unit *next() {
                // The number of restarts is bounded, so dependencies that keep changing cannot
                // make the walk endless.
                if (u->dependency_generation != generation && restarts < MAX_FOREACH_DEPENDENCY_RESTART) {
                        restarts++;
                        generation = u->dependency_generation;
                        kind = 0;
                        i = ITERATOR_FIRST;
                }
                // A unit without dependencies has nothing to walk: spare it asking every kind.
                if (hashmap_isempty(u->dependencies))
                        return nullptr;
                // The iterator is reset only on moving to the next kind. A return from inside the
                // loop leaves both as they are, and the next call goes on right after the unit
                // returned.
                for (; kind < _UNIT_DEPENDENCY_MAX; kind++, i = ITERATOR_FIRST) {
                        auto d = static_cast<UnitDependency>(kind);
                        // Several kinds can carry the same atom, so a unit linked by two of them
                        // may come up twice.
                        if (!(unit_dependency_to_atom(d) & atom))
                                continue;
                        Hashmap *h = unit_get_dependency_hashmap_per_type(u, d);
                        const void *key;
                        if (h && hashmap_iterate(h, &i, nullptr, &key))
                                return static_cast<Unit *>(const_cast<void *>(key));
                }
                return nullptr;
        }
};

// What a frame still does once its job is freed: fail the jobs over one given atom only (and nothing
// after), fail its dependents' jobs, fail the Requisite= starts, then the rest of the finish.
enum class FinishStep { GivenAtom, Dependents, RequisiteStarts, Tail };

// One job being finished: its steps after the job is freed, and the walk that fails other units' jobs.
struct FinishFrame {
        // By the time a frame is worked on its job has been freed, so it holds copies of the
        // values that the remaining steps need and no pointer to the job.
        Unit *u;
        JobType t;
        JobResult result;
        // False keeps the result from spreading to other units' jobs, as when job_install()
        // cancels a job to make room for another.
        bool recursive;
        FinishStep step;
        DependencyCursor cursor;
};

// Calls f(other) for each unit u is ordered against by the one kind of atom (After= or Before=), until f
// returns false. The callers change no dependencies, so the walk needs no restarts.
template <class F>
void foreach_ordered(Unit *u, UnitDependencyAtom atom, F f) {
        // An atom other than UNIT_ATOM_AFTER is taken as Before=, so callers must pass one of
        // these two. A unit without such dependencies may have no table, which ends the walk at
        // once.
        Hashmap *h = unit_get_dependency_hashmap_per_type(u, atom == UNIT_ATOM_AFTER ? UNIT_AFTER : UNIT_BEFORE);
        Iterator i = ITERATOR_FIRST;
        const void *key;
        while (h && hashmap_iterate(h, &i, nullptr, &key))
                if (!f(static_cast<Unit *>(const_cast<void *>(key))))
                        return;
}

bool unit_job_fails_with(Unit *other) {
        // Only jobs that need the other unit up are failed along with it; a stop, reload or
        // restart waiting on the same unit goes on.
        Job *j = other->job;
        return j && IN_SET(j->type, JOB_START, JOB_VERIFY_ACTIVE);
}

// A separate notice for jobs that timed out or lost a dependency, naming type and result as
// fields; it comes from finish_tail(), besides the message for the user.
void job_log_status_failure(Unit *u, JobType t, JobResult result) {
        if (!unit_log_level_test(u, LOG_NOTICE))
                return;
        Manager *m = u->manager;
        OwnedStr field{strjoin(m->unit_log_field_name, u->id)};
        log_struct(LOG_NOTICE, "JOB_TYPE=%s", job_type_to_string(t), "JOB_RESULT=%s", job_result_to_string(result),
                   LOG_MESSAGE("%s: Job %s/%s failed with result '%s'.", u->id, u->id, job_type_to_string(t),
                               job_result_to_string(result)),
                   "%s", field ? field.get() : u->id);
}

// Called when a unit's job has gone or changed type. job_held_back() looks in both directions, so
// jobs on either side may have become runnable, and job_may_gc() may now find them no longer
// needed.
void wake_ordered_jobs(Unit *u) {
        for (UnitDependencyAtom atom : {UNIT_ATOM_AFTER, UNIT_ATOM_BEFORE})
                foreach_ordered(u, atom, [](Unit *other) {
                        if (Job *k = other->job) {
                                // Queuing does not decide anything: a job still blocked by another
                                // unit is sent back by job_run_and_invalidate() and queued again
                                // when that one ends.
                                job_add_to_run_queue(k);
                                job_add_to_gc_queue(k);
                        }
                        return true;
                });
}

// The last step of a finish, after the failures have spread. The job has left its unit by now,
// which matters for the wake-up: with it still in place, job_held_back() would go on finding it as
// a blocker.
void finish_tail(FinishFrame &f) {
        // These two results can come about without any change of the unit's state, so the units to
        // start on failure are triggered from here.
        if (IN_SET(f.result, JOB_TIMEOUT, JOB_DEPENDENCY)) {
                job_log_status_failure(f.u, f.t, f.result);
                unit_start_on_termination_deps(f.u, UNIT_ATOM_ON_FAILURE);
        }
        unit_trigger_notify(f.u);
        wake_ordered_jobs(f.u);
        unit_submit_to_start_when_upheld_queue(f.u);
        unit_submit_to_stop_when_bound_queue(f.u);
        unit_submit_to_stop_when_unneeded_queue(f.u);
        manager_check_finished(f.u->manager);
}

// Finishing a job up to freeing it: false when the job lives on (a restart turned into a start).
bool finish_head(Job *j, JobResult result, bool already) {
        // Unit, manager and type are read at the start, because the job may be freed below and its
        // type may be changed.
        Unit *u = j->unit;
        Manager *m = j->manager;
        JobType t = j->type;
        assert(j->installed);
        assert(t >= 0 && t < _JOB_TYPE_MAX_IN_TRANSACTION);

        j->result = result;
        log_unit_debug(u, "Job %u %s/%s finished, result=%s", j->id, u->id, job_type_to_string(t),
                       job_result_to_string(result));
        // Nothing is announced if the unit was already in the state asked for, as no work was
        // done.
        if (!already)
                job_emit_done_message(u, j->id, t, result);

        // The stop half of a restart is over. The same job, with its id, goes on as the start
        // half, so whoever waits for it sees the end only when the unit has been started again.
        if (result == JOB_DONE && t == JOB_RESTART) {
                log_debug("Converting job %s/%s -> %s/%s", u->id, "restart", u->id, "start");
                // Back to waiting, which also takes it off the running count;
                // job_run_and_invalidate() would drop a job that is still marked as running.
                job_set_state(j, JOB_WAITING);
                j->type = JOB_START;
                job_add_to_dbus_queue(j);
                job_add_to_run_queue(j);
                job_add_to_gc_queue(j);
                // As a restart the job was ordered like a stop, as a start it is ordered the other
                // way round, so the jobs around it have to be looked at afresh.
                wake_ordered_jobs(u);
                unit_submit_to_start_when_upheld_queue(u);
                unit_submit_to_stop_when_bound_queue(u);
                unit_submit_to_stop_when_unneeded_queue(u);
                return false;
        }
        // Only these count as failures of the manager's jobs; time-outs and failed dependencies do
        // not raise the counter.
        if (IN_SET(result, JOB_FAILED, JOB_INVALID, JOB_FROZEN))
                m->n_failed_jobs++;
        // Uninstalling comes first: it still needs the job for the removal signal, and
        // job_unlink(), reached through job_free(), asserts that the job is no longer installed.
        job_uninstall(j);
        job_free(j);
        return true;
}

// Which dependents the frame's present step has to fail; 0 means none, and the step is then passed
// over. The answer depends on f.step, so it has to be asked again after each change of step.
UnitDependencyAtom propagation_atom(const FinishFrame &f) {
        if (f.step == FinishStep::Dependents && f.recursive && f.result != JOB_DONE) {
                if (IN_SET(f.t, JOB_START, JOB_VERIFY_ACTIVE))
                        return UNIT_ATOM_FAIL_WITH_START;
                if (f.t == JOB_STOP)
                        return UNIT_ATOM_FAIL_WITH_STOP;
        }
        // A start can end as done and leave the unit inactive, for instance when its condition was
        // not met. Jobs that require the unit to be active must fail then, although this job did
        // not.
        if (f.step == FinishStep::RequisiteStarts && f.recursive && f.result == JOB_DONE &&
            IN_SET(f.t, JOB_START, JOB_RELOAD) && !active_or_reloading(unit_active_state(f.u)))
                return UNIT_ATOM_FAIL_WITH_INACTIVE_START;
        return static_cast<UnitDependencyAtom>(0);
}

// Each frame finishes as the nested calls would: a dependent's job, with everything its own finish
// does, before the walk that reached it goes on. The frames above the first live on the heap, so that
// requirement chains from unit files do not decide the depth of the stack; a dependent the heap has no
// room for is finished by a nested walk instead, which keeps the order and misses nothing.
void run_finish_frames(FinishFrame first) {
        // Used as a stack: frame 0 is the parameter, and frames 1 to n are above[0] to above[n -
        // 1]. The topmost is worked on until it is through, which gives the depth-first order of
        // nested calls.
        Owned<FinishFrame, free> above;
        size_t n = 0;
        for (;;) {
                // Fetched anew on each round, because growing the array may move it. After the
                // GREEDY_REALLOC() below, f must not be used until the next round.
                FinishFrame &f = n == 0 ? first : above.get()[n - 1];
                if (f.step == FinishStep::Tail) {
                        finish_tail(f);
                        if (n == 0)
                                return;
                        n--;
                        continue;
                }
                // An atom of 0 matches no dependency, so the walk is spared and the frame goes on
                // to its next step.
                Unit *other = f.cursor.atom ? f.cursor.next() : nullptr;
                if (!other) {
                        // A frame for one given atom belongs to no finished job, so it ends with
                        // its walk and has no tail.
                        if (f.step == FinishStep::GivenAtom) {
                                if (n == 0)
                                        return;
                                n--;
                                continue;
                        }
                        // Relies on the order of the enumerators: Dependents, RequisiteStarts,
                        // Tail. Reordering them would skip or repeat steps.
                        f.step = static_cast<FinishStep>(static_cast<int>(f.step) + 1);
                        // The atom is worked out on entering the step, so the test for an inactive
                        // unit sees the state as it is after the dependents have been failed.
                        f.cursor = DependencyCursor(f.u, propagation_atom(f));
                        continue;
                }
                // Also what makes repeated units harmless: one whose job was failed earlier in the
                // walk has no job now.
                if (!unit_job_fails_with(other))
                        continue;
                // Room before the job goes: once finished, the rest of its finish lives only in its frame.
                bool room = GREEDY_REALLOC(inout(above), n + 1);
                Job *k = other->job;
                JobType kt = k->type;
                if (!finish_head(k, JOB_DEPENDENCY, false))
                        continue;
                // Built with an atom of 0 first, as propagation_atom() needs a whole frame to look
                // at. Being recursive, the child fails its own dependents in turn: if C requires B
                // and B requires A, a failed start of A ends B's start and then C's.
                FinishFrame child{other,
                                  kt,
                                  JOB_DEPENDENCY,
                                  true,
                                  FinishStep::Dependents,
                                  DependencyCursor(other, static_cast<UnitDependencyAtom>(0))};
                child.cursor.atom = propagation_atom(child);
                if (room)
                        above.get()[n++] = child;
                else
                        run_finish_frames(child);
        }
}

} // namespace

uint32_t manager_next_job_id(Manager *m) {
        bool wrapped = false;
        for (;;) {
                // The counter is advanced before the id is tested, so an id that is in use is not
                // tried again on the next round.
                uint32_t id = m->current_job_id;
                if (id == UINT32_MAX) {
                        // Every id in use would loop for ever.
                        assert_se(!wrapped);
                        wrapped = true;
                        // Restarts at 1, not 0, because job_install_deserialized() reads an id of
                        // 0 as none given.
                        m->current_job_id = 1;
                } else
                        m->current_job_id = id + 1;
                // After a wrap, or with jobs read back under their old ids, a number may still
                // belong to a live job and is passed over.
                if (!hashmap_contains(m->jobs, job_key(id)))
                        return id;
        }
}

DEFINE_STRING_TABLE_LOOKUP(job_type, JobType, job_type_table)
DEFINE_STRING_TABLE_LOOKUP(job_state, JobState, job_state_table)
DEFINE_STRING_TABLE_LOOKUP(job_mode, JobMode, job_mode_table)
DEFINE_STRING_TABLE_LOOKUP(job_result, JobResult, job_result_table)

Job *manager_get_job(Manager *m, uint32_t id) {
        assert(m);
        return static_cast<Job *>(hashmap_get(m->jobs, job_key(id)));
}

// A blank job bound to its unit, without id or type, to be filled by job_deserialize() or
// job_new(). The memory is zeroed, so counts, flags and pointers start empty.
Job *job_new_raw(Unit *unit) {
        assert(unit);
        auto *j = static_cast<Job *>(calloc(1, sizeof(Job)));
        if (!j)
                return nullptr;
        j->manager = unit->manager;
        j->unit = unit;
        // Zero would be a valid type, the start job, so the field is set to invalid explicitly.
        j->type = _JOB_TYPE_INVALID;
        return j;
}

Job *job_new(Unit *unit, JobType type) {
        assert(type >= 0 && type < _JOB_TYPE_MAX);
        Job *j = job_new_raw(unit);
        if (!j)
                return nullptr;
        // Takes the number but does not enter the job in m->jobs; until someone does,
        // manager_get_job() will not find it.
        j->id = manager_next_job_id(j->manager);
        j->type = type;
        return j;
}

// Takes the job out of the queues and drops its timer. It must be uninstalled, in no transaction
// list and without dependency links by then, since those would keep pointing at it.
void job_unlink(Job *j) {
        assert(j);
        assert(!j->installed);
        assert(!j->transaction_prev && !j->transaction_next);
        assert(!j->subject_list && !j->object_list);
        Manager *m = j->manager;
        // Each flag says whether the queue holds the job; freeing it while one is still set would
        // leave the queue with a dangling pointer.
        if (j->in_run_queue) {
                prioq_remove(m->run_queue, j, &j->run_queue_idx);
                j->in_run_queue = false;
        }
        if (j->in_dbus_queue) {
                m->dbus_job_queue.remove(j);
                j->in_dbus_queue = false;
        }
        if (j->in_gc_queue) {
                m->gc_job_queue.remove(j);
                j->in_gc_queue = false;
        }
        // Has to go before the memory does: the timer carries the job as its user data.
        j->timer_event_source = vx_event_source_disable_unref(j->timer_event_source);
}

// Accepts NULL. The caller deals with the unit's slot and the job table first, through
// job_uninstall() if the job was installed.
void job_free(Job *j) {
        if (!j)
                return;
        job_unlink(j);
        vx_bus_track_unref(j->bus_track);
        strv_free(j->deserialized_clients);
        activation_details_unref(j->activation_details);
        free(j);
}

// Links two jobs of a transaction. The link sits on both jobs' lists, so either can find it, and
// job_dependency_free() takes it off both. Returns NULL without touching a list if there is no
// memory.
JobDependency *job_dependency_new(Job *subject, Job *object, bool matters, bool conflicts) {
        assert(object);
        auto *l = static_cast<JobDependency *>(calloc(1, sizeof(JobDependency)));
        if (!l)
                return nullptr;
        l->subject = subject;
        l->object = object;
        l->matters = matters;
        l->conflicts = conflicts;
        // A link may have no subject, a request from outside any job; it then hangs on the
        // object's list alone.
        if (subject)
                list_prepend<&JobDependency::subject_link>(&subject->subject_list, l);
        list_prepend<&JobDependency::object_link>(&object->object_list, l);
        return l;
}

void job_dependency_free(JobDependency *l) {
        if (!l)
                return;
        if (l->subject)
                list_remove<&JobDependency::subject_link>(&l->subject->subject_list, l);
        list_remove<&JobDependency::object_link>(&l->object->object_list, l);
        free(l);
}

// The type that does the work of both, or a negative value if they conflict. Types outside the
// merging range, nop among them, trip the assertions, so callers have to sort them out first.
JobType job_type_lookup_merge(JobType a, JobType b) {
        assert_se(a >= 0 && a < _JOB_TYPE_MAX_MERGING);
        assert_se(b >= 0 && b < _JOB_TYPE_MAX_MERGING);
        if (a == b)
                return a;
        // The table holds each pair once, with the smaller type first; the result does not depend
        // on the order of the arguments.
        if (a > b)
                std::swap(a, b);
        // Start (0) with reload (3) is at 0 + 3·2/2 = 3, reload-or-start; reload (3) with restart
        // (4) is at 3 + 4·3/2 = 9, restart.
        return job_merging_table[a + b * (b - 1) / 2];
}

// Turns the types that depend on the unit's state into one that can be run, going by the state at
// this moment. Types that need no such choice come back unchanged.
JobType job_type_collapse(JobType t, Unit *u) {
        UnitActiveState s;
        switch (t) {
        case JOB_TRY_RESTART:
                s = unit_active_state(u);
                // A unit still activating counts as up for try-restart, while for try-reload it
                // does not and the result is a nop.
                return active_or_reloading(s) || s == UNIT_ACTIVATING ? JOB_RESTART : JOB_NOP;
        case JOB_TRY_RELOAD:
                return active_or_reloading(unit_active_state(u)) ? JOB_RELOAD : JOB_NOP;
        case JOB_RELOAD_OR_START:
                return active_or_reloading(unit_active_state(u)) ? JOB_RELOAD : JOB_START;
        default:
                return t;
        }
}

int job_type_merge_and_collapse(JobType *a, JobType b, Unit *u) {
        // The merge can yield reload-or-start, which is no type an installed job may have, so it
        // is collapsed at once. On a conflict *a keeps its old value.
        JobType t = job_type_lookup_merge(*a, b);
        if (t < 0)
                return -EEXIST;
        *a = job_type_collapse(t, u);
        return 0;
}

// Whether a unit in state b already has what a job of type a would bring about.
bool job_type_is_redundant(JobType a, UnitActiveState b) {
        switch (a) {
        case JOB_START:
        case JOB_VERIFY_ACTIVE:
                return active_or_reloading(b);
        case JOB_STOP:
                return inactive_or_failed(b);
        // Reload and restart do something even to a unit in the right state, so they are never
        // redundant.
        case JOB_RELOAD:
        case JOB_RESTART:
                return false;
        case JOB_NOP:
                return true;
        default:
                assert_se(!"unexpected job type");
                return false;
        }
}

const char *job_type_to_access_method(JobType t) {
        assert_se(t >= 0 && t < _JOB_TYPE_MAX);
        if (IN_SET(t, JOB_START, JOB_RESTART, JOB_TRY_RESTART))
                return "start";
        if (t == JOB_STOP)
                return "stop";
        return "reload";
}

// Below 0 means that a goes first, above 0 that a has to wait for b, and 0 that they do not
// constrain each other. assume_dep tells how a's unit is ordered against b's.
int job_compare(Job *a, Job *b, UnitDependencyAtom assume_dep) {
        assert_se(a->type < _JOB_TYPE_MAX_IN_TRANSACTION);
        assert_se(b->type < _JOB_TYPE_MAX_IN_TRANSACTION);
        assert_se(IN_SET(assume_dep, UNIT_ATOM_AFTER, UNIT_ATOM_BEFORE));
        if (a->type == JOB_NOP || b->type == JOB_NOP)
                return 0;
        if (a->ignore_order || b->ignore_order)
                return 0;
        // "a after b" is "b before a" with the sign turned, so only the Before= case has to be
        // spelled out below.
        if (assume_dep == UNIT_ATOM_AFTER)
                return -job_compare(b, a, UNIT_ATOM_BEFORE);
        // With a before b, b's stop or restart goes first and a waits, whatever a does; otherwise
        // a goes first. For two starts the result is -1, for two stops 1, so units stop in the
        // reverse of their starting order.
        return IN_SET(b->type, JOB_STOP, JOB_RESTART) ? 1 : -1;
}

int job_compare_id(Job *const *a, Job *const *b) {
        return CMP((*a)->id, (*b)->id);
}

// Sorts by id and drops duplicates, which arise when a unit is reached through both orderings.
// Returns the new length; entries past it are leftovers.
size_t sort_job_list(Job **list, size_t n) {
        if (n <= 1)
                return n;
        qsort(list, n, sizeof(Job *), typed_compare<job_compare_id>);
        // k counts the entries kept. Ids 7, 3, 7 sort to 3, 7, 7; the second 7 equals the last one
        // kept and is skipped, so k ends at 2.
        size_t k = 1;
        for (size_t i = 1; i < n; i++)
                if (list[i] != list[k - 1])
                        list[k++] = list[i];
        return k;
}

char *job_dbus_path(Job *j) {
        assert(j);
        // Every job signal and reply names its job: formatted by hand, a tenth of a printf's work.
        static constexpr char prefix[] = "/org/freedesktop/vexmora1/job/";
        char digits[DECIMAL_STR_MAX(uint32_t)], *d = digits + sizeof digits;
        // The digits are written from the end of the buffer backwards: 407 gives '7', '0', '4',
        // and d then points at "407". The loop runs at least once, so an id of 0 still yields a
        // digit.
        uint32_t id = j->id;
        do
                *--d = static_cast<char>('0' + id % 10);
        while (id /= 10);
        size_t n = digits + sizeof digits - d;
        // sizeof prefix counts its NUL, which leaves the one byte needed for the terminator after
        // the digits. The caller owns the string.
        auto *p = static_cast<char *>(malloc(sizeof prefix + n));
        if (!p)
                return nullptr;
        memcpy(p, prefix, sizeof prefix - 1);
        memcpy(p + sizeof prefix - 1, d, n);
        p[sizeof prefix - 1 + n] = 0;
        return p;
}

void job_add_to_dbus_queue(Job *j) {
        assert(j);
        assert_se(j->installed);
        // Queued once however often the job changes before the queue is handled. Until then the
        // flag also keeps job_may_gc() from giving the job up.
        if (j->in_dbus_queue)
                return;
        j->manager->dbus_job_queue.prepend(j);
        j->in_dbus_queue = true;
}

// The one place where an installed job's state changes, since the manager's running count moves
// with it. Setting the present state again does nothing, so the count cannot move twice.
void job_set_state(Job *j, JobState state) {
        assert(j);
        assert_se(state >= 0 && state < _JOB_STATE_MAX);
        if (j->state == state)
                return;
        j->state = state;
        // A job that is not installed is not counted; it is when job_install_deserialized() puts
        // it in place.
        if (!j->installed)
                return;
        Manager *m = j->manager;
        if (state == JOB_RUNNING) {
                m->n_running_jobs++;
                return;
        }
        assert(m->n_running_jobs > 0);
        m->n_running_jobs--;
        // With the last running job gone there is no progress left to show, so its event source is
        // dropped.
        if (m->n_running_jobs == 0)
                m->jobs_in_progress_source = vx_event_source_disable_unref(m->jobs_in_progress_source);
}

void job_set_activation_details(Job *j, ActivationDetails *info) {
        // The first details win.
        if (!j || j->activation_details || !info)
                return;
        // The job takes a reference of its own, which job_free() gives back.
        j->activation_details = activation_details_ref(info);
}

void job_dump(Job *j, FILE *f, const char *prefix) {
        assert(j);
        assert(f);
        const char *p = prefix ? prefix : "";
        fprintf(f, "%s-> Job %" PRIu32 ":\n%s\tAction: %s -> %s\n%s\tState: %s\n%s\tIrreversible: %s\n%s\tMay GC: %s\n",
                p, j->id, p, j->unit->id, job_type_to_string(j->type), p, job_state_to_string(j->state), p,
                yes_no(j->irreversible), p, yes_no(job_may_gc(j)));
}

// Folds other's type, details and flags into the job already on the unit. other is neither
// installed nor freed here and stays with the caller.
void job_merge_into_installed(Job *j, Job *other) {
        assert(j->installed);
        assert(j->unit == other->unit);
        if (j->type != JOB_NOP) {
                // A conflict cannot be met here: job_install() has cancelled a conflicting job
                // before it gets this far.
                assert_se(job_type_merge_and_collapse(&j->type, other->type, j->unit) == 0);
                if (!j->activation_details) {
                        // The reference moves instead of being doubled; clearing other's pointer
                        // keeps its job_free() from dropping it.
                        j->activation_details = other->activation_details;
                        other->activation_details = nullptr;
                }
        } else
                assert(other->type == JOB_NOP);
        // A flag set on either job holds for the merged one.
        j->irreversible = j->irreversible || other->irreversible;
        j->ignore_order = j->ignore_order || other->ignore_order;
}

// Puts j on its unit and returns the job that is now installed. If that is not j, then j was
// merged and remains the caller's to free.
Job *job_install(Job *j) {
        assert(j);
        assert(!j->installed);
        assert(j->type >= 0 && j->type < _JOB_TYPE_MAX_IN_TRANSACTION);
        assert(j->state == JOB_WAITING);
        Unit *u = j->unit;
        Job **slot = j->type == JOB_NOP ? &u->nop_job : &u->job;
        Job *uj = *slot;

        // Two jobs that cannot be merged, such as a start and a stop: the newer one wins. The old
        // one is finished without recursion, so its dependents' jobs are not failed, and it has
        // been freed when the call returns.
        if (uj && j->type != JOB_NOP && uj->type != JOB_NOP && job_type_lookup_merge(uj->type, j->type) < 0) {
                job_finish_and_invalidate(uj, JOB_CANCELED, false, false);
                uj = nullptr;
        }
        if (uj) {
                // A waiting job can take on anything. A running one takes j only if that adds no
                // work, as a verify-active does to a start. A reload never joins a running job
                // this way, since the unit may have read its configuration already.
                bool late_ok = uj->state == JOB_WAITING ||
                               (!j->refuse_late_merge && j->type != JOB_RELOAD &&
                                (j->type == JOB_NOP || job_type_lookup_merge(uj->type, j->type) == uj->type));
                // The test above has to come before this, because the merge may change uj->type.
                job_merge_into_installed(uj, j);
                if (late_ok) {
                        log_unit_debug(u, "Merged %s/%s into installed job %s/%s as %" PRIu32, u->id,
                                       job_type_to_string(j->type), u->id, job_type_to_string(uj->type), uj->id);
                        return uj;
                }
                assert(uj->installed && uj->state == JOB_RUNNING);
                log_debug("Merged into running job, re-running: %s/%s as %" PRIu32, u->id, job_type_to_string(uj->type),
                          uj->id);
                // The running job now has more to do than it began with, so it goes back to
                // waiting to be run once more under its merged type.
                job_set_state(uj, JOB_WAITING);
                return uj;
        }

        *slot = j;
        j->installed = true;
        // Counts installations: merged jobs are not included, and job_uninstall() does not lower
        // it.
        j->manager->n_installed_jobs++;
        log_debug("Installed new job %s/%s as %" PRIu32, u->id, job_type_to_string(j->type), j->id);
        job_add_to_gc_queue(j);
        job_add_to_dbus_queue(j);
        unit_add_to_dbus_queue(u);
        return j;
}

// The reverse of installing. The job stays allocated, and the caller frees it.
void job_uninstall(Job *j) {
        assert(j->installed);
        Unit *u = j->unit;
        Manager *m = j->manager;
        // Done while the job still counts as installed, so that a running job is taken off the
        // running count.
        job_set_state(j, JOB_WAITING);
        Job **slot = j->type == JOB_NOP ? &u->nop_job : &u->job;
        assert(*slot == j);
        // Sent while the job is still in its slot and in the table. A reload only takes jobs down
        // to bring them back, so clients are told nothing.
        if (!MANAGER_IS_RELOADING(m))
                bus_job_send_removed_signal(j);
        *slot = nullptr;
        unit_add_to_gc_queue(u);
        unit_add_to_dbus_queue(u);
        // Removes the entry only if it is this job, so another job under the same id would stay.
        hashmap_remove_value(m->jobs, job_key(j->id), j);
        j->installed = false;
}

namespace {

// The first sixteen bytes of a name as two numbers that order as the name's bytes do; a shorter name
// ends in zero bytes, which order before every other, as its end does. Names of a numbered series
// ("unit-1234.service") mostly differ within them.
void name_prefix(const char *name, uint64_t ret[2]) {
        for (int w = 0; w < 2; w++) {
                uint64_t v = 0;
                for (int i = 0; i < 8; i++) {
                        // The first byte ends up in the highest position, so comparing the numbers
                        // compares the bytes from left to right. "ab" gives 0x6162000000000000 and
                        // then 0. At the NUL the pointer stays put and yields zeros for the rest.
                        v = v << 8 | static_cast<uint8_t>(*name);
                        if (*name)
                                name++;
                }
                ret[w] = v;
        }
}

} // namespace

// unit_compare_priority() on keys taken as each job joined the queue: a removal from a queue of n jobs
// compares 2 log n times, and the keys themselves are too dear to look up each time.
int compare_job_priority(const void *a, const void *b) {
        // The smaller job runs first: that is the higher unit type number, then the larger weight,
        // then the lower nice value, then the name.
        const Job *x = static_cast<const Job *>(a), *y = static_cast<const Job *>(b);
        if (x->run_queue_type != y->run_queue_type)
                return x->run_queue_type > y->run_queue_type ? -1 : 1;
        if (x->run_queue_weight != y->run_queue_weight)
                return x->run_queue_weight > y->run_queue_weight ? -1 : 1;
        if (x->run_queue_nice != y->run_queue_nice)
                return x->run_queue_nice < y->run_queue_nice ? -1 : 1;
        for (int w = 0; w < 2; w++)
                if (x->run_queue_name_prefix[w] != y->run_queue_name_prefix[w])
                        return x->run_queue_name_prefix[w] < y->run_queue_name_prefix[w] ? -1 : 1;
        // Names that agree in their first sixteen bytes need the full comparison; without it,
        // distinct units could compare as equal.
        return strcmp(x->unit->id, y->unit->id);
}

// Safe to call for a job that may not be runnable, as that is checked when it is taken out. A job
// already queued keeps its place.
void job_add_to_run_queue(Job *j) {
        assert(j->installed);
        if (j->in_run_queue)
                return;
        Manager *m = j->manager;
        // The keys have to be in the job before it enters the queue, since compare_job_priority()
        // reads them, and must not change while it is there: that would break the queue's order.
        unit_priority_keys(j->unit, &j->run_queue_weight, &j->run_queue_nice);
        j->run_queue_type = j->unit->type;
        name_prefix(j->unit->id, j->run_queue_name_prefix);
        int r = prioq_ensure_put(&m->run_queue, compare_job_priority, j, &j->run_queue_idx);
        if (r < 0)
                log_warning_errno(r, "Failed put job in run queue, ignoring: %m");
        else
                j->in_run_queue = true;
        manager_trigger_run_queue(m);
}

namespace {

// Whether another unit's job must finish first; logs which one.
bool job_held_back(Job *j) {
        // These two ask for no ordering at all, so the dependencies need not be walked.
        if (j->ignore_order || j->type == JOB_NOP)
                return false;
        struct Order {
                UnitDependencyAtom atom;
                const char *text;
        };
        // Both directions are needed: a start waits for the units it comes after, but a job also
        // waits for a stop among the units that it comes before.
        for (Order o : {Order{UNIT_ATOM_AFTER, "starting"}, Order{UNIT_ATOM_BEFORE, "stopping"}}) {
                Unit *blocker = nullptr;
                foreach_ordered(j->unit, o.atom, [&](Unit *other) {
                        if (other->job && job_compare(j, other->job, o.atom) > 0)
                                blocker = other;
                        // The first blocker is enough, so the walk ends with it.
                        return !blocker;
                });
                if (blocker) {
                        log_unit_debug(j->unit, "%s held back, waiting for: %s", o.text, blocker->id);
                        return true;
                }
        }
        return false;
}

struct ResultMapping {
        int error;
        JobResult result;
        // Passed on to finish_head(), where it suppresses the message: the unit was already as
        // asked.
        bool already;
};

// What a unit's operation means by these errors. They are verdicts about the unit rather than
// failed calls; an error not listed here becomes JOB_FAILED.
constexpr ResultMapping result_table[] = {
        {EALREADY, JOB_DONE, true},
        {ECOMM, JOB_DONE, false},
        {ENOEXEC, JOB_INVALID, false},
        {EPROTO, JOB_ASSERT, false},
        {EOPNOTSUPP, JOB_UNSUPPORTED, false},
        {ENOLINK, JOB_DEPENDENCY, false},
        {ESTALE, JOB_ONCE, false},
        {EDEADLK, JOB_FROZEN, false},
};

} // namespace

// Runs the job at its turn. The job may be finished and freed before this returns, so the caller
// must not use j afterwards. -EAGAIN means that it is waiting again and has to be queued by some
// later event.
int job_run_and_invalidate(Job *j) {
        assert(j->installed);
        assert(j->type < _JOB_TYPE_MAX_IN_TRANSACTION);
        assert(j->in_run_queue);
        Manager *m = j->manager;
        Unit *u = j->unit;

        prioq_remove(m->run_queue, j, &j->run_queue_idx);
        // Taken off first, so that anything below can put the job back in the queue.
        j->in_run_queue = false;
        // A job can be queued, by a neighbour's end for instance, while it is already running; it
        // is not begun a second time.
        if (j->state != JOB_WAITING)
                return 0;
        if (job_held_back(j))
                return -EAGAIN;

        (void) job_start_timer(j, true);
        // Set before the operation is called, which may finish the job on the spot and has to find
        // it running.
        job_set_state(j, JOB_RUNNING);
        job_add_to_dbus_queue(j);

        int r;
        bool wait_only = false;
        JobType t = j->type;
        // Kept because j itself may be gone after the unit's operation.
        JobId id = job_id(j);
        switch (t) {
        case JOB_VERIFY_ACTIVE: {
                UnitActiveState s = unit_active_state(u);
                if (active_or_reloading(s))
                        return job_finish_and_invalidate(j, JOB_DONE, true, true);
                // Neither up nor failed yet: the job waits until the unit has settled.
                if (s == UNIT_ACTIVATING) {
                        job_set_state(j, JOB_WAITING);
                        return -EAGAIN;
                }
                return job_finish_and_invalidate(j, JOB_SKIPPED, true, false);
        }
        case JOB_NOP:
                return job_finish_and_invalidate(j, JOB_DONE, true, true);
        case JOB_START:
                r = unit_start(u, j->activation_details);
                // The unit type has no such operation. The job then stays running and ends when
                // the unit reaches the state by itself. A reload gets no such leave and is skipped
                // further down.
                wait_only = r == -EBADR;
                break;
        case JOB_STOP:
        case JOB_RESTART:
                // A restart begins as a stop; finish_head() turns it into the start once that is
                // done.
                r = unit_stop(u);
                wait_only = r == -EBADR;
                break;
        case JOB_RELOAD:
                r = unit_reload(u);
                break;
        default:
                assert_se(!"unexpected job type");
                return -EINVAL;
        }

        // The unit's operation may have finished and freed the job. Mostly it is still the unit's job,
        // which the live ids tell apart from a new one at the same address.
        j = u->job && job_id(u->job) == id ? u->job : job_lookup(m, id);
        // Already finished by the operation itself, so there is no job left to announce or to
        // finish.
        if (!j)
                return wait_only ? 0 : r;
        if (r > 0 || wait_only)
                job_emit_start_message(u, static_cast<uint32_t>(id), t == JOB_RESTART ? JOB_STOP : t);
        if (wait_only)
                return 0;
        // Success means that the operation is under way or has been accepted, not that it is
        // complete; the job stays running until someone finishes it.
        if (r >= 0)
                return r;
        if (r == -EAGAIN) {
                // The unit could not act yet. Back to waiting, which also corrects the running
                // count.
                job_set_state(j, JOB_WAITING);
                return -EAGAIN;
        }
        if (r == -EBADR && t == JOB_RELOAD)
                return job_finish_and_invalidate(j, JOB_SKIPPED, true, false);
        for (const ResultMapping &e : result_table)
                if (r == -e.error)
                        return job_finish_and_invalidate(j, e.result, true, e.already);
        return job_finish_and_invalidate(j, JOB_FAILED, true, false);
}

// Fails the start and verify-active jobs of the units reached through one atom, without finishing
// a job of u. The failed jobs do spread the failure further, each with its own full finish.
void job_fail_dependencies(Unit *u, UnitDependencyAtom atom) {
        assert(u);
        run_finish_frames(
                {u, _JOB_TYPE_INVALID, JOB_DEPENDENCY, true, FinishStep::GivenAtom, DependencyCursor(u, atom)});
}

// Ends a job with the given result and, if recursive, fails the jobs that depended on it. j is
// freed unless a finished restart went on as a start. The return value is 0 in both cases.
int job_finish_and_invalidate(Job *j, JobResult result, bool recursive, bool already) {
        Unit *u = j->unit;
        JobType t = j->type;
        if (!finish_head(j, result, already))
                return 0;

        FinishFrame top{u,
                        t,
                        result,
                        recursive,
                        FinishStep::Dependents,
                        DependencyCursor(u, static_cast<UnitDependencyAtom>(0))};
        // Most jobs end without failing others. If neither spreading step has an atom, the tail is
        // run directly and no dependency is walked.
        if (!propagation_atom(top)) {
                top.step = FinishStep::RequisiteStarts;
                if (!propagation_atom(top)) {
                        finish_tail(top);
                        return 0;
                }
                // Only the later step may have work. The frame still begins at Dependents, whose
                // atom of 0 makes run_finish_frames() move on by itself.
                top.step = FinishStep::Dependents;
        }

        top.cursor.atom = propagation_atom(top);
        run_finish_frames(top);
        return 0;
}

int job_dispatch_timer(vx_event_source *s, uint64_t, void *userdata) {
        auto *j = static_cast<Job *>(userdata);
        assert_se(s == j->timer_event_source);
        // The job is gone after finishing: keep what the emergency action needs.
        Unit *u = j->unit;
        log_unit_warning(u, "Job %s/%s timed out.", u->id, job_type_to_string(j->type));
        // This frees the job and, with it, the timer being handled, so neither j nor s may be used
        // from here on.
        job_finish_and_invalidate(j, JOB_TIMEOUT, true, false);
        emergency_action(u->manager, u->job_timeout_action, EMERGENCY_ACTION_IS_WATCHDOG | EMERGENCY_ACTION_WARN,
                         u->job_timeout_reboot_arg, -1, "job timed out");
        return 0;
}

// Keeps one timer for two limits: the wait since the job began, and the run since it was started.
// The stamps are set even if the limit is infinite, so that they can be saved and used by
// job_coldplug().
int job_start_timer(Job *j, bool job_running) {
        assert(j);
        Manager *m = j->manager;
        Unit *u = j->unit;
        usec_t timeout;
        if (job_running) {
                j->begin_running_usec = now(CLOCK_MONOTONIC);
                if (u->job_running_timeout == USEC_INFINITY)
                        return 0;
                timeout = usec_add(j->begin_running_usec, u->job_running_timeout);
                if (j->timer_event_source) {
                        // A running time-out never extends the wait time-out.
                        uint64_t old;
                        if (int r = vx_event_source_get_time(j->timer_event_source, &old); r < 0)
                                return r;
                        // With the wait ending at 100 s and the run at 70 s, the timer is moved to
                        // 70 s; with the run ending at 130 s it stays at 100 s.
                        if (old <= timeout)
                                return 0;
                        return vx_event_source_set_time(j->timer_event_source, timeout);
                }
        } else {
                // The wait is timed once: a second call neither restarts the clock nor changes the
                // stamp.
                if (j->timer_event_source)
                        return 0;
                j->begin_usec = now(CLOCK_MONOTONIC);
                if (u->job_timeout == USEC_INFINITY)
                        return 0;
                timeout = usec_add(j->begin_usec, u->job_timeout);
        }
        int r = vx_event_add_time(m->event_loop, &j->timer_event_source, CLOCK_MONOTONIC, timeout, 0,
                                  job_dispatch_timer, j);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(j->timer_event_source, "job-start");
        return 0;
}

// The time at which the job or its unit's own operation will give up, whichever comes first.
// Returns 1 with the time in *ret, 0 with *ret set to 0 if there is no limit, or a negative error
// with *ret untouched.
int job_get_timeout(Job *j, usec_t *ret) {
        assert(j);
        assert(ret);
        usec_t x = USEC_INFINITY, y = USEC_INFINITY;
        int (*get)(Unit *, usec_t *) = UNIT_VTABLE(j->unit)->get_timeout;
        if (j->timer_event_source) {
                uint64_t t;
                if (int r = vx_event_source_get_time(j->timer_event_source, &t); r < 0)
                        return r;
                x = t;
        }
        if (get)
                if (int r = get(j->unit, &y); r < 0)
                        return r;
        if (!j->timer_event_source && !get) {
                *ret = 0;
                return 0;
        }
        usec_t t = x < y ? x : y;
        // A unit type may have a time-out function and still report no limit, so infinity has to
        // be checked after the comparison too.
        if (t == USEC_INFINITY) {
                *ret = 0;
                return 0;
        }
        *ret = t;
        return 1;
}

// Whether nobody needs the job any more: no client follows it, no change is waiting to be sent,
// and no other job is ordered behind it. Only unit types that set gc_jobs allow this at all.
bool job_may_gc(Job *j) {
        assert(j);
        Unit *u = j->unit;
        if (!UNIT_VTABLE(u)->gc_jobs)
                return false;
        if (j->in_dbus_queue)
                return false;
        if (j->bus_track && vx_bus_track_count(j->bus_track) > 0)
                return false;
        if (j->ref_by_private_bus) {
                // The reference is held for the private connections as a whole, not for one of
                // them. When the last is gone it is cleared here, as a side effect of asking.
                if (!ordered_set_isempty(j->manager->private_bus_connections))
                        return false;
                j->ref_by_private_bus = false;
        }
        if (j->type == JOB_NOP)
                return false;
        // A job that another job waits for stays.
        bool blocks = false;
        for (UnitDependencyAtom atom : {UNIT_ATOM_BEFORE, UNIT_ATOM_AFTER})
                foreach_ordered(u, atom, [&](Unit *other) {
                        // Below 0 means that this job goes first, so the other one is waiting for
                        // it. A job that ignores ordering compares as 0 and does not hold this
                        // one.
                        blocks = other->job && job_compare(j, other->job, atom) < 0;
                        return !blocks;
                });
        return !blocks;
}

void job_add_to_gc_queue(Job *j) {
        assert(j);
        // Only jobs that could be dropped now are queued; one that becomes unneeded later has to
        // be offered again, as wake_ordered_jobs() does for the neighbours of a finished job.
        if (j->in_gc_queue || !job_may_gc(j))
                return;
        j->manager->gc_job_queue.prepend(j);
        j->in_gc_queue = true;
}

namespace {

// One direction to walk, and the sign of job_compare() that lets a job into the list.
struct OrderPass {
        UnitDependencyAtom atom;
        bool want_positive;
};

// Gathers the jobs of ordered units that compare with the wanted sign, sorted by id and without
// duplicates. Returns their number and hands the array to the caller, who frees it; on lack of
// memory *ret is left alone.
int job_collect_ordered(Job *j, const OrderPass (&passes)[2], bool skip_ignore_order, Job ***ret) {
        Owned<Job *, free> list;
        size_t n = 0;
        bool oom = false;
        for (const OrderPass &p : passes)
                foreach_ordered(j->unit, p.atom, [&](Unit *other) {
                        Job *k = other->job;
                        if (!k || (skip_ignore_order && k->ignore_order))
                                return true;
                        int c = job_compare(j, k, p.atom);
                        // A result of 0 is refused for either sign, as such jobs do not wait for
                        // each other.
                        if (p.want_positive ? c <= 0 : c >= 0)
                                return true;
                        if (!GREEDY_REALLOC(inout(list), n + 1)) {
                                oom = true;
                                // Stops only the current walk; the flag is what turns the outcome
                                // into -ENOMEM after both passes.
                                return false;
                        }
                        list.get()[n++] = k;
                        return true;
                });
        if (oom)
                return -ENOMEM;
        n = sort_job_list(list.get(), n);
        *ret = list.release();
        return static_cast<int>(n);
}

} // namespace

// The jobs that have to finish before j can run, by the same test as job_held_back(). A job that
// ignores ordering waits for none and gets an empty list.
int job_get_before(Job *j, Job ***ret) {
        assert(j);
        assert(ret);
        if (j->ignore_order) {
                *ret = nullptr;
                return 0;
        }
        return job_collect_ordered(j, {{UNIT_ATOM_AFTER, true}, {UNIT_ATOM_BEFORE, true}}, false, ret);
}

// The jobs that wait for j: the same walk with the opposite sign, so it lists k exactly when k's
// own list from job_get_before() holds j.
int job_get_after(Job *j, Job ***ret) {
        assert(j);
        assert(ret);
        return job_collect_ordered(j, {{UNIT_ATOM_BEFORE, false}, {UNIT_ATOM_AFTER, false}}, true, ret);
}

void job_shutdown_magic(Job *j) {
        assert(j);
        // Acts on the start of the shutdown target alone; other jobs pass through untouched.
        if (j->type != JOB_START || !streq(j->unit->id, SPECIAL_SHUTDOWN_TARGET))
                return;
        Manager *m = j->manager;
        // Taken for user managers as well; what follows is for the system manager.
        dual_timestamp_now(&m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START]);
        if (!MANAGER_IS_SYSTEM(m))
                return;
        m->console_output_suppressed = false;
        // The start-up units' cgroups are invalidated here once cgroup realization exists.
        if (detect_container() > 0)
                return;
        (void) asynchronous_sync(nullptr);
}
