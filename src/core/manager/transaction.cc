// Transactions: building the anchor, and activation, which turns the built jobs into installed ones.
#include "transaction.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "hash-funcs.h"
#include "iovec-util.h"
#include "iovec-wrapper.h"
#include "list.h"
#include "log.h"
#include "manager-bus.h"
#include "macro.h"
#include "manager.h"
#include "string-util.h"
#include "terminal-util.h"
#include "unit-dependency.h"

// Ids of transactions with ordering cycles the manager remembers; past this they are only counted in
// the log.
#define MAX_TRANSACTIONS_WITH_ORDERING_CYCLE 4096u

namespace {

// The set owns its copies of the ids.
const HashOps cycle_id_hash_ops = {uint64_hash_func, uint64_compare_func, typed_free<free>, nullptr};

const char *type_name(const Job *j) {
        return job_type_to_string(j->type);
}

Job *first_job_of(Transaction *tr, Unit *u) {
        return static_cast<Job *>(hashmap_get(tr->jobs, u));
}

// Room on a walk's heap stack for need entries, doubling. GREEDY_REALLOC asks the allocator for the
// block's size on every call; the walks below push once per job.
template <class T>
bool stack_room(T **stack, size_t *cap, size_t need) {
        if (need <= *cap)
                return true;
        size_t c = std::max<size_t>({need, *cap * 2, 16});
        auto *p = static_cast<T *>(reallocarray(*stack, c, sizeof(T)));
        if (!p)
                return false;
        *stack = p;
        *cap = c;
        return true;
}

// The atoms of each kind of dependency, looked up once: the walks below ask for them at every step.
const std::array<uint64_t, _UNIT_DEPENDENCY_MAX> &kind_atoms() {
        static const std::array<uint64_t, _UNIT_DEPENDENCY_MAX> atoms = [] {
                std::array<uint64_t, _UNIT_DEPENDENCY_MAX> a{};
                for (int k = 0; k < _UNIT_DEPENDENCY_MAX; k++)
                        a[k] = unit_dependency_to_atom(static_cast<UnitDependency>(k));
                return a;
        }();
        return atoms;
}

// Whether some job of the list starting at j matters to the anchor.
bool job_matters_to_anchor(Job *j) {
        for (; j; j = j->transaction_next)
                if (j->matters_to_anchor)
                        return true;
        return false;
}

bool job_conflicts_with_installed(Job *j) {
        Job *uj = j->unit->job;
        return uj && j->type != JOB_NOP && uj->type != JOB_NOP && job_type_lookup_merge(uj->type, j->type) < 0;
}

bool job_pulled_in_by_conflict(Job *j) {
        for (JobDependency *l = j->object_list; l; l = l->object_link.next)
                if (l->conflicts)
                        return true;
        return false;
}

// Runs f on the first job of every unit until it returns true; the walk starts over after each true,
// and ends when a full walk finds nothing to do.
template <class F>
void rescan_until_quiet(Transaction *tr, F f) {
        for (bool again = true; again;) {
                again = false;
                for (Job *j : hashmap_values<Job *>(tr->jobs))
                        if (f(j)) {
                                again = true;
                                break;
                        }
        }
}

void transaction_minimize_impact(Transaction *tr) {
        rescan_until_quiet(tr, [tr](Job *first) {
                for (Job *j = first; j; j = j->transaction_next) {
                        if (j->matters_to_anchor)
                                continue;
                        UnitActiveState s = unit_active_state(j->unit);
                        bool stops_running = j->type == JOB_STOP &&
                                             IN_SET(s, UNIT_ACTIVE, UNIT_RELOADING, UNIT_ACTIVATING, UNIT_REFRESHING);
                        bool changes_existing = job_conflicts_with_installed(j);
                        if (!stops_running && !changes_existing)
                                continue;
                        const char *id = j->unit->id;
                        if (stops_running)
                                log_debug("%s: %s/%s would stop a running service.", id, id, type_name(j));
                        if (changes_existing)
                                log_debug("%s: %s/%s would change existing job.", id, id, type_name(j));
                        log_debug("%s: Deleting %s/%s to minimize impact.", id, id, type_name(j));
                        transaction_delete_job(tr, j, true);
                        return true;
                }
                return false;
        });
}

// Whether some unit had more than one job in one of the walks (so in the last one, if not): only then
// can activation's later steps change what is redundant.
bool transaction_drop_redundant(Transaction *tr) {
        bool several = false;
        rescan_until_quiet(tr, [tr, &several](Job *first) {
                several = several || first->transaction_next;
                UnitActiveState s = unit_active_state(first->unit);
                for (Job *k = first; k; k = k->transaction_next)
                        if (tr->anchor_job == k || !job_type_is_redundant(k->type, s) ||
                            job_conflicts_with_installed(k))
                                return false;
                log_unit_debug(first->unit, "Found redundant job %s/%s, dropping.", first->unit->id, type_name(first));
                transaction_delete_job(tr, first, false);
                return true;
        });
        return several;
}

// The kinds of dependency the order check follows: those carrying Before=, then those carrying After=,
// each in kind order, with the atom each stands for.
struct OrderKinds {
        static constexpr unsigned MAX = 4;
        unsigned n = 0;
        UnitDependency kind[MAX];
        UnitDependencyAtom atom[MAX];
        int8_t slot_of[_UNIT_DEPENDENCY_MAX]; // -1 for a kind the check does not follow
};

const OrderKinds &order_kinds() {
        static const OrderKinds kinds = [] {
                OrderKinds k;
                std::fill(std::begin(k.slot_of), std::end(k.slot_of), -1);
                for (UnitDependencyAtom atom : {UNIT_ATOM_BEFORE, UNIT_ATOM_AFTER})
                        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++) {
                                if (!(kind_atoms()[d] & atom))
                                        continue;
                                // One slot per kind: no kind orders both ways.
                                assert_se(k.n < OrderKinds::MAX && k.slot_of[d] < 0);
                                k.slot_of[d] = static_cast<int8_t>(k.n);
                                k.kind[k.n] = static_cast<UnitDependency>(d);
                                k.atom[k.n++] = atom;
                        }
                return k;
        }();
        return kinds;
}

// One step of the order check's walk: the job explored, the units of each followed kind its unit has
// (noted once: nothing changes dependencies during the search), and where the walk stands among them.
struct OrderFrame {
        Job *job;
        unsigned slot;
        HashmapWalk<HASHMAP_TYPE_PLAIN> units; // of the slot's kind
        Hashmap *maps[OrderKinds::MAX];
};

void order_frame_init(OrderFrame *f, Job *j) {
        const OrderKinds &ok = order_kinds();
        f->job = j;
        f->slot = 0;
        f->units = HashmapWalk<HASHMAP_TYPE_PLAIN>();
        std::fill(std::begin(f->maps), std::end(f->maps), nullptr);
        // One walk of the unit's few kinds costs less than a lookup of each followed one.
        for (auto [key, units] : hashmap_entries<const void *, Hashmap *>(j->unit->dependencies))
                if (int s = ok.slot_of[unit_dependency_walk::kind_of_key(key)]; s >= 0)
                        f->maps[s] = units;
        if (f->maps[0])
                f->units = HashmapWalk<HASHMAP_TYPE_PLAIN>(HASHMAP_BASE(f->maps[0]));
}

// The next unit that f's job's unit is ordered against, moving the frame along; NULL when done.
Unit *order_frame_next(OrderFrame *f, UnitDependencyAtom *ret_atom) {
        const OrderKinds &ok = order_kinds();
        while (f->units.done()) {
                if (++f->slot >= ok.n)
                        return nullptr;
                if (f->maps[f->slot])
                        f->units = HashmapWalk<HASHMAP_TYPE_PLAIN>(HASHMAP_BASE(f->maps[f->slot]));
        }
        auto *u = static_cast<Unit *>(const_cast<void *>(f->units.key()));
        f->units.next();
        *ret_atom = ok.atom[f->slot];
        return u;
}

// Logs a structured record followed by the unit fields (one "UNIT=" field per unit of the cycle, so that
// the journal files the record under each).
void log_record_with_units(int level, IovecWrapper *record, const IovecWrapper *units) {
        if (iovw_append(record, units) < 0) {
                log_oom();
                return;
        }
        (void) log_struct_iovec_errno(level, 0, record->iovec, record->count);
}

int transaction_report_cycle(Transaction *tr, Job *j, Job *from, uint32_t generation, OrderFrame *stack, size_t n,
                             vx_bus_error *error) {
        Manager *m = j->unit->manager;
        OwnedStr text{strdup("Found ordering cycle")};
        OwnedIovecWrapperFree units{iovw_new()};
        if (!text || !units)
                return log_oom();

        Job *delete_job = nullptr;
        unsigned n_pairs = 0;
        for (Job *k = from; k;) {
                const char *sep = n_pairs == 0 ? " on " : n_pairs == 1 ? "; has dependency on " : ", ";
                if (!strextend(inout(text), sep, k->unit->id, "/", type_name(k)) ||
                    iovw_put_string_field(units.get(), m->unit_log_field_name, k->unit->id) < 0)
                        return log_oom();
                n_pairs++;
                if (!delete_job && first_job_of(tr, k->unit) && !job_matters_to_anchor(k))
                        delete_job = k;
                if (k == j)
                        break;
                if (k->generation != generation || !k->marker || k->marker == k)
                        break;
                k = k->marker;
        }

        {
                OwnedIovecWrapperFree found{iovw_new()};
                if (!found || iovw_put_stringf(found.get(), "MESSAGE=%s: %s", j->unit->id, text.get()) < 0 ||
                    iovw_put_string_field(found.get(), "MESSAGE_ID=", "f27a3f94406a4783b946a9bc849e9452") < 0)
                        return log_oom();
                log_record_with_units(LOG_ERR, found.get(), units.get());
        }

        if (set_size(m->transactions_with_ordering_cycle) < MAX_TRANSACTIONS_WITH_ORDERING_CYCLE) {
                auto *id = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
                int r = id ? 0 : -ENOMEM;
                if (id) {
                        *id = tr->id;
                        r = set_ensure_consume(&m->transactions_with_ordering_cycle, &cycle_id_hash_ops, id);
                }
                if (r < 0)
                        log_oom();
        } else
                log_warning("Too many transactions with ordering cycle, suppressing record.");

        // Markers are scratch of a running search: none survives it.
        for (size_t i = 0; i < n; i++)
                stack[i].job->marker = nullptr;

        if (delete_job) {
                Unit *du = delete_job->unit;
                OwnedIovecWrapperFree deleted{iovw_new()};
                if (!deleted ||
                    iovw_put_stringf(deleted.get(),
                                     "MESSAGE=%s: Job %s/%s deleted to break ordering cycle starting with %s/%s",
                                     j->unit->id, du->id, type_name(delete_job), j->unit->id, type_name(j)) < 0 ||
                    iovw_put_string_field(deleted.get(), "MESSAGE_ID=", "5084367542f7472dbc6a94125d5debce") < 0 ||
                    iovw_put_string_field(deleted.get(), "DELETED_UNIT=", du->id) < 0 ||
                    iovw_put_string_field(deleted.get(), "DELETED_TYPE=", type_name(delete_job)) < 0)
                        log_oom();
                else
                        log_record_with_units(LOG_WARNING, deleted.get(), units.get());
                OwnedStr combined;
                unit_status_printf(du, STATUS_TYPE_NOTICE,
                                   log_get_show_color() ? ANSI_HIGHLIGHT_RED " SKIP " ANSI_NORMAL : " SKIP ",
                                   "Ordering cycle found, skipping %s", unit_status_string(du, combined.put()));
                // Every job of the unit goes, so the walk never meets the unit again.
                while (Job *k = first_job_of(tr, du))
                        transaction_delete_job(tr, k, true);
                return -EAGAIN;
        }

        OwnedIovecWrapperFree unable{iovw_new()};
        if (!unable ||
            iovw_put_stringf(unable.get(), "MESSAGE=%s: Unable to break cycle starting with %s/%s", j->unit->id,
                             j->unit->id, type_name(j)) < 0 ||
            iovw_put_string_field(unable.get(), "MESSAGE_ID=", "b3112ddad19045538c76685ba5918a80") < 0)
                log_oom();
        else
                log_record_with_units(LOG_ERR, unable.get(), units.get());
        return vx_bus_error_set(error, BUS_ERROR_TRANSACTION_ORDER_IS_CYCLIC,
                                "Transaction order is cyclic. See system logs for details.");
}

// A depth-first search from j along the jobs that must wait for it. The path lives on the heap, so a
// long ordering chain costs memory, not the manager's stack.
int transaction_verify_order_one(Transaction *tr, Job *j, Job *from, uint32_t generation, vx_bus_error *error) {
        if (j->generation == generation)
                return j->marker ? transaction_report_cycle(tr, j, from, generation, nullptr, 0, error) : 0;

        Owned<OrderFrame, free> stack;
        size_t n = 0, cap = 0;
        auto push = [&](Job *k, Job *by) -> bool {
                if (!stack_room(inout(stack), &cap, n + 1))
                        return false;
                k->marker = by ? by : k;
                k->generation = generation;
                order_frame_init(&stack.get()[n++], k);
                return true;
        };
        auto unwind = [&](int r) {
                for (size_t i = 0; i < n; i++)
                        stack.get()[i].job->marker = nullptr;
                return r;
        };

        if (!push(j, from))
                return unwind(log_oom());
        while (n > 0) {
                OrderFrame *f = &stack.get()[n - 1];
                UnitDependencyAtom atom;
                Unit *u = order_frame_next(f, &atom);
                if (!u) {
                        f->job->marker = nullptr;
                        n--;
                        continue;
                }
                // Exploring u's job reads its dependencies first: let that miss overlap the lookup.
                __builtin_prefetch(&u->dependencies);
                Job *o = first_job_of(tr, u);
                if (!o)
                        o = u->job;
                if (!o || job_compare(f->job, o, atom) >= 0)
                        continue;
                if (o->generation == generation) {
                        if (!o->marker)
                                continue;
                        return transaction_report_cycle(tr, o, f->job, generation, stack.get(), n, error);
                }
                if (!push(o, f->job))
                        return unwind(log_oom());
        }
        return 0;
}

// Deletes one job of a unit whose jobs conflict: -EAGAIN when it did, else the bus error.
int delete_one_unmergeable_job(Transaction *tr, Job *first) {
        for (Job *j = first; j; j = j->transaction_next)
                for (Job *k = j->transaction_next; k; k = k->transaction_next) {
                        if (job_type_lookup_merge(j->type, k->type) >= 0)
                                continue;
                        Job *d;
                        if (j->matters_to_anchor && k->matters_to_anchor)
                                return 0;
                        if (j->matters_to_anchor)
                                d = k;
                        else if (k->matters_to_anchor)
                                d = j;
                        else {
                                for (Job *x : std::array{j, k})
                                        log_unit_debug(x->unit, "Looking at job %s/%s conflicted_by=%s", x->unit->id,
                                                       type_name(x),
                                                       x->type == JOB_STOP && job_pulled_in_by_conflict(x) ? "yes"
                                                                                                           : "no");
                                if (j->type == JOB_STOP)
                                        d = job_pulled_in_by_conflict(j) ? k : j;
                                else if (k->type == JOB_STOP)
                                        d = job_pulled_in_by_conflict(k) ? j : k;
                                else
                                        d = j;
                        }
                        log_unit_debug(d->unit, "Fixing conflicting jobs %s/%s,%s/%s by deleting job %s/%s",
                                       j->unit->id, type_name(j), k->unit->id, type_name(k), d->unit->id, type_name(d));
                        transaction_delete_job(tr, d, true);
                        return -EAGAIN;
                }
        return 0;
}

int transaction_ensure_mergeable(Transaction *tr, bool matters, vx_bus_error *error) {
        for (Job *first : hashmap_values<Job *>(tr->jobs)) {
                if (job_matters_to_anchor(first) != matters)
                        continue;
                JobType t = first->type;
                for (Job *k = first->transaction_next; k; k = k->transaction_next) {
                        if (job_type_merge_and_collapse(&t, k->type, first->unit) >= 0)
                                continue;
                        int r = delete_one_unmergeable_job(tr, first);
                        if (r < 0)
                                return r;
                        return vx_bus_error_setf(
                                error, BUS_ERROR_TRANSACTION_JOBS_CONFLICTING,
                                "Transaction contains conflicting jobs '%s' and '%s' for %s. Probably contradicting "
                                "requirement dependencies configured.",
                                job_type_to_string(t), type_name(k), k->unit->id);
                }
        }
        return 0;
}

void transaction_merge_and_delete_job(Transaction *tr, Job *j, Job *other, JobType t) {
        assert(j->unit == other->unit);
        assert(!j->installed);

        j->type = t;
        j->state = JOB_WAITING;
        j->irreversible = j->irreversible || other->irreversible;
        j->matters_to_anchor = j->matters_to_anchor || other->matters_to_anchor;

        // other's links move to the front of j's lists, in their order.
        for (JobDependency *l = other->subject_list; l; l = l->subject_link.next)
                l->subject = j;
        list_join<&JobDependency::subject_link>(&other->subject_list, &j->subject_list);
        j->subject_list = TAKE_PTR(other->subject_list);
        for (JobDependency *l = other->object_list; l; l = l->object_link.next)
                l->object = j;
        list_join<&JobDependency::object_link>(&other->object_list, &j->object_list);
        j->object_list = TAKE_PTR(other->object_list);
        transaction_delete_job(tr, other, true);
}

void transaction_merge_jobs(Transaction *tr) {
        // Merging replaces no map entry but the one of the unit at hand, which the walk tolerates.
        for (Job *first : hashmap_values<Job *>(tr->jobs)) {
                JobType t = first->type;
                for (Job *k = first->transaction_next; k; k = k->transaction_next)
                        assert_se(job_type_merge_and_collapse(&t, k->type, first->unit) >= 0);

                Job *keep = first;
                for (Job *k = first; k; k = k->transaction_next)
                        if (k == tr->anchor_job) {
                                keep = k;
                                break;
                        }
                // Deleting a job of the list leaves the jobs after it linked.
                for (Job *k = first, *next; k; k = next) {
                        next = k->transaction_next;
                        if (k != keep)
                                transaction_merge_and_delete_job(tr, keep, k, t);
                }
                keep->type = t;
                assert(!keep->transaction_next && !keep->transaction_prev);
        }
}

int transaction_is_destructive(Transaction *tr, JobMode mode, vx_bus_error *error) {
        for (Job *j : hashmap_values<Job *>(tr->jobs)) {
                assert(!j->transaction_next && !j->transaction_prev);
                Job *uj = j->unit->job;
                if (!uj)
                        continue;
                if (mode != JOB_FAIL && !uj->irreversible)
                        continue;
                if (j->type == JOB_NOP || uj->type == JOB_NOP || job_type_lookup_merge(uj->type, j->type) >= 0)
                        continue;
                Job *a = tr->anchor_job;
                return vx_bus_error_setf(error, BUS_ERROR_TRANSACTION_IS_DESTRUCTIVE,
                                         "Transaction for %s/%s is destructive (%s has '%s' job queued, but '%s' is "
                                         "included in transaction).",
                                         a->unit->id, type_name(a), j->unit->id, job_type_to_string(uj->type),
                                         type_name(j));
        }
        return 0;
}

int transaction_apply(Transaction *tr, Manager *m, JobMode mode, Set *affected_jobs) {
        if (IN_SET(mode, JOB_ISOLATE, JOB_FLUSH)) {
                // A cancellation takes the job out of the table, so the walk goes by a snapshot of ids.
                unsigned n = hashmap_size(m->jobs), k = 0;
                Owned<uint32_t, free> ids{malloc_array<uint32_t>(n)};
                if (!ids)
                        return -ENOMEM;
                for (Job *j : hashmap_values<Job *>(m->jobs))
                        ids.get()[k++] = j->id;
                for (unsigned i = 0; i < k; i++) {
                        Job *j = manager_get_job(m, ids.get()[i]);
                        if (!j || first_job_of(tr, j->unit) || j->unit->ignore_on_isolate)
                                continue;
                        job_finish_and_invalidate(j, JOB_CANCELED, false, false);
                }
        }

        // Room for all at once, instead of growing the table step by step while it fills.
        int r = hashmap_ensure_allocated(&m->jobs, nullptr);
        if (r >= 0)
                r = hashmap_reserve(m->jobs, hashmap_size(tr->jobs));
        if (r < 0)
                return r;
        for (Job *j : hashmap_values<Job *>(tr->jobs)) {
                r = hashmap_put(m->jobs, UINT_TO_PTR(j->id), j);
                if (r < 0) {
                        for (Job *k : hashmap_values<Job *>(tr->jobs))
                                hashmap_remove_value(m->jobs, UINT_TO_PTR(k->id), k);
                        return r;
                }
        }

        // Every unit has one job now, so taking a job out of the transaction is freeing its links; the map
        // is emptied in one step after the walk instead of entry by entry. Installing waits on memory for
        // each job and its unit, so the walk fetches a few jobs ahead, and the next job's unit.
        constexpr unsigned AHEAD = 4;
        Job *ring[AHEAD];
        unsigned head = 0, queued = 0;
        HashmapWalk<HASHMAP_TYPE_PLAIN> walk(HASHMAP_BASE(tr->jobs));
        auto refill = [&] {
                for (; queued < AHEAD && !walk.done(); queued++, walk.next()) {
                        auto *k = static_cast<Job *>(walk.value());
                        __builtin_prefetch(k);
                        ring[(head + queued) % AHEAD] = k;
                }
        };
        for (refill(); queued > 0; refill()) {
                Job *j = ring[head];
                head = (head + 1) % AHEAD;
                if (--queued > 0)
                        __builtin_prefetch(&ring[head]->unit->job);
                assert(!j->transaction_next && !j->transaction_prev);
                while (j->subject_list)
                        job_dependency_free(j->subject_list);
                while (j->object_list)
                        job_dependency_free(j->object_list);
                Job *installed = job_install(j);
                if (installed != j) {
                        if (tr->anchor_job == j)
                                tr->anchor_job = installed;
                        hashmap_remove_value(m->jobs, UINT_TO_PTR(j->id), j);
                        job_free(j);
                        j = installed;
                }
                job_add_to_run_queue(j);
                job_add_to_dbus_queue(j);
                job_start_timer(j, false);
                job_shutdown_magic(j);
                if (affected_jobs)
                        (void) set_put(affected_jobs, j);
        }
        hashmap_clear(tr->jobs);
        return 0;
}

} // namespace

Transaction *transaction_new(bool irreversible, uint64_t id) {
        assert_se(id != 0);
        OwnedTransaction tr{static_cast<Transaction *>(calloc(1, sizeof(Transaction)))};
        if (!tr)
                return nullptr;
        tr->jobs = hashmap_new(&trivial_hash_ops);
        if (!tr->jobs)
                return nullptr;
        tr->irreversible = irreversible;
        tr->id = id;
        return tr.release();
}

Transaction *transaction_free(Transaction *tr) {
        if (!tr)
                return nullptr;
        assert_se(hashmap_isempty(tr->jobs));
        hashmap_free(tr->jobs);
        free(tr);
        return nullptr;
}

void transaction_abort_and_free(Transaction *tr) {
        if (!tr)
                return;
        // A unit's jobs go first to last, its entry with the last: the walk tolerates that removal, and
        // never starts over from the start of the buckets.
        for (Job *first : hashmap_values<Job *>(tr->jobs)) {
                Unit *u = first->unit;
                while (Job *j = first_job_of(tr, u))
                        transaction_delete_job(tr, j, false);
        }
        transaction_free(tr);
}

namespace {

// Takes j out of its unit's list and frees the links in which j is the subject.
void unlink_from_unit_and_objects(Transaction *tr, Job *j) {
        if (j->transaction_prev)
                j->transaction_prev->transaction_next = j->transaction_next;
        else if (j->transaction_next)
                assert_se(hashmap_replace(tr->jobs, j->unit, j->transaction_next) >= 0);
        else
                hashmap_remove_value(tr->jobs, j->unit, j);
        if (j->transaction_next)
                j->transaction_next->transaction_prev = j->transaction_prev;
        j->transaction_next = j->transaction_prev = nullptr;

        while (j->subject_list)
                job_dependency_free(j->subject_list);
}

} // namespace

void transaction_unlink_job(Transaction *tr, Job *j, bool delete_dependencies) {
        assert(tr);
        assert(j);

        unlink_from_unit_and_objects(tr, j);
        if (!delete_dependencies) {
                while (j->object_list)
                        job_dependency_free(j->object_list);
                return;
        }

        // The jobs that needed j go depth-first, each with everything that needed it before the next link of
        // its parent, on a heap stack: a long chain of requirements costs memory, not the manager's stack. A
        // job on the stack is the subject of no link any more, so it cannot be reached twice.
        Job **stack = nullptr;
        size_t n = 0, cap = 0;
        Job *top = j;
        for (;;) {
                JobDependency *l = top->object_list;
                if (!l) {
                        if (top != j)
                                job_free(top);
                        if (n == 0)
                                break;
                        top = stack[--n];
                        continue;
                }
                Job *other = l->matters ? l->subject : nullptr;
                job_dependency_free(l);
                if (!other)
                        continue;
                log_unit_debug(other->unit, "Deleting job %s/%s as dependency of job %s/%s", other->unit->id,
                               type_name(other), top->unit->id, type_name(top));
                if (!stack_room(&stack, &cap, n + 1)) {
                        // Without room, this branch is finished the deep way: the same jobs go, in the same order.
                        log_oom();
                        transaction_delete_job(tr, other, true);
                        continue;
                }
                stack[n++] = top;
                unlink_from_unit_and_objects(tr, other);
                top = other;
        }
        free(stack);
}

void transaction_delete_job(Transaction *tr, Job *j, bool delete_dependencies) {
        transaction_unlink_job(tr, j, delete_dependencies);
        job_free(j);
}

namespace {

// Steps of building that add one job, without what it pulls in. *ret_expand tells whether the job is
// new and must pull in its dependencies.
int add_one_job(Transaction *tr, JobType type, Unit *unit, Job *by, TransactionAddFlags flags, vx_bus_error *error,
                Job **ret, bool *ret_expand) {
        assert_se(tr);
        assert_se(unit);
        assert_se(type >= 0 && type < _JOB_TYPE_MAX_IN_TRANSACTION);

        *ret = nullptr;
        *ret_expand = false;

        if (MANAGER_IS_RELOADING(unit->manager))
                (void) unit_coldplug(unit);

        if (!IN_SET(unit->load_state, UNIT_LOADED, UNIT_NOT_FOUND, UNIT_BAD_SETTING, UNIT_ERROR, UNIT_MASKED))
                return vx_bus_error_setf(error, BUS_ERROR_LOAD_FAILED, "Unit %s is not loaded properly.", unit->id);

        // Stop jobs go ahead for units that are missing, masked or broken.
        if (type != JOB_STOP) {
                int r = bus_unit_validate_load_state(unit, error);
                if (r < 0 && manager_unit_cache_should_retry_load(unit)) {
                        // Its file may have appeared since it was looked for.
                        vx_bus_error_free(error);
                        unit->load_state = UNIT_STUB;
                        if (unit_load(unit) < 0 || unit->load_state == UNIT_STUB)
                                unit->load_state = UNIT_NOT_FOUND;
                        r = bus_unit_validate_load_state(unit, error);
                }
                if (r < 0)
                        return r;
        }

        if (!unit_job_is_applicable(unit, type))
                return vx_bus_error_setf(error, BUS_ERROR_JOB_TYPE_NOT_APPLICABLE,
                                         "Job type %s is not applicable for unit %s.", job_type_to_string(type),
                                         unit->id);

        Job *first = first_job_of(tr, unit), *j = nullptr;
        for (Job *k = first; k; k = k->transaction_next) {
                assert_se(k->unit == unit);
                if (k->type == type) {
                        j = k;
                        break;
                }
        }
        bool is_new = !j;
        if (is_new) {
                OwnedJob fresh{job_new(unit, type)};
                if (!fresh)
                        return -ENOMEM;
                fresh->irreversible = tr->irreversible;
                fresh->transaction_next = first;
                // The lookup above told whether the unit has an entry: one more search, not two.
                if ((first ? hashmap_update(tr->jobs, unit, fresh.get()) : hashmap_put(tr->jobs, unit, fresh.get())) <
                    0) {
                        fresh->transaction_next = nullptr;
                        return -ENOMEM;
                }
                j = fresh.release();
                if (first)
                        first->transaction_prev = j;
        }
        if (flags & TX_NO_ORDERING)
                j->ignore_order = true;

        if (!by) {
                assert_se(!tr->anchor_job);
                tr->anchor_job = j;
                if (flags & TX_RERUN_IF_RUNNING)
                        j->refuse_late_merge = true;
        }
        if (!job_dependency_new(by, j, flags & TX_LINK_MATTERS, flags & TX_LINK_CONFLICTS))
                return -ENOMEM;

        *ret = j;
        *ret_expand = is_new && !(flags & TX_NO_RECURSION) && type != JOB_NOP;
        return 0;
}

// What a job pulls in, pass by pass, in this order.
enum class Pass : uint8_t {
        followers,
        start_required,
        start_optional,
        verify_active,
        stop_required,
        stop_optional,
        follow_stop,
        follow_stop_graceful,
        propagate_reload,
        done,
};

constexpr UnitDependencyAtom pass_atom(Pass p) {
        switch (p) {
        case Pass::start_required:
                return UNIT_ATOM_START_REQUIRED;
        case Pass::start_optional:
                return UNIT_ATOM_START_OPTIONAL;
        case Pass::verify_active:
                return UNIT_ATOM_VERIFY_ACTIVE;
        case Pass::stop_required:
                return UNIT_ATOM_STOP_REQUIRED;
        case Pass::stop_optional:
                return UNIT_ATOM_STOP_OPTIONAL;
        case Pass::follow_stop:
                return UNIT_ATOM_FOLLOW_STOP;
        case Pass::follow_stop_graceful:
                return UNIT_ATOM_FOLLOW_STOP_GRACEFUL;
        case Pass::propagate_reload:
                return UNIT_ATOM_PROPAGATES_RELOAD_TO;
        default:
                return UnitDependencyAtom(0);
        }
}

// One job whose dependencies are being pulled in, and where its walk stands. The frames live on the
// heap: a Requires= chain as long as the unit table is costs memory, not the manager's stack.
struct AddFrame {
        Job *job;
        TransactionAddFlags flags;
        Pass pass;
        bool walking;          // the pass's walk has begun
        bool anchor;           // the job is the request's own
        Unit *other;           // the unit of the call under way
        Set *followers;        // owned
        Iterator outer, inner; // the kind map of the unit, then the units of one kind
        Hashmap *units;        // the units of the current kind, NULL between kinds
        uint64_t generation;
        unsigned restarts;
        // The kinds that some pass walks, in the order of the unit's kind map as of atoms_generation, six
        // bits each; past MAX_NOTED_KINDS of them, the passes walk the map itself.
        uint8_t n_kinds;
        uint8_t kind_idx; // the next of them for the pass
        uint64_t kinds;
        uint64_t atoms; // of every kind the unit has, as of atoms_generation
        uint64_t atoms_generation;
};

constexpr unsigned MAX_NOTED_KINDS = 10;
static_assert(_UNIT_DEPENDENCY_MAX <= 64 && MAX_NOTED_KINDS * 6 <= 64);

constexpr uint64_t any_pass_atom() {
        uint64_t a = 0;
        for (uint8_t p = 0; p < static_cast<uint8_t>(Pass::done); p++)
                a |= pass_atom(static_cast<Pass>(p));
        return a;
}

// Every atom of the kinds the unit has dependencies of: a pass whose atom is not among them finds no
// unit, and is skipped without walking the unit's dependencies.
void frame_note_atoms(AddFrame &f) {
        Unit *u = f.job->unit;
        const std::array<uint64_t, _UNIT_DEPENDENCY_MAX> &atoms = kind_atoms();
        f.atoms = 0;
        f.atoms_generation = u->dependency_generation;
        f.kinds = 0;
        f.n_kinds = 0;
        for (auto [key, units] : hashmap_entries<const void *, Hashmap *>(u->dependencies)) {
                unsigned kind = unit_dependency_walk::kind_of_key(key);
                f.atoms |= atoms[kind];
                if (!(atoms[kind] & any_pass_atom()))
                        continue;
                if (f.n_kinds < MAX_NOTED_KINDS)
                        f.kinds |= uint64_t{kind} << (6 * f.n_kinds);
                if (f.n_kinds <= MAX_NOTED_KINDS)
                        f.n_kinds++;
        }
}

bool pass_finds_nothing(AddFrame &f, Pass p) {
        if (p == Pass::followers)
                return false;
        if (f.atoms_generation != f.job->unit->dependency_generation)
                frame_note_atoms(f);
        return !(f.atoms & pass_atom(p));
}

bool pass_applies(const AddFrame &f, Pass p) {
        JobType t = f.job->type;
        bool stop_side = IN_SET(t, JOB_STOP, JOB_RESTART) || (t == JOB_START && (f.flags & TX_RESTART_DEPENDENTS));
        switch (p) {
        case Pass::followers:
                return true;
        case Pass::start_required:
        case Pass::start_optional:
        case Pass::verify_active:
        case Pass::stop_required:
        case Pass::stop_optional:
                return IN_SET(t, JOB_START, JOB_RESTART);
        case Pass::follow_stop:
                return stop_side;
        case Pass::follow_stop_graceful:
                return stop_side && (f.anchor || (f.flags & TX_STOP_PROPAGATION_PASS));
        case Pass::propagate_reload:
                return t == JOB_RELOAD;
        default:
                return false;
        }
}

// The next unit of the frame's pass, or NULL when the pass is done. The walk starts over when the unit's
// dependencies changed under it (a job pulled in may load units and add dependencies).
Unit *frame_next_unit(AddFrame &f) {
        Unit *u = f.job->unit;
        if (f.pass == Pass::followers) {
                void *v;
                return f.followers && set_iterate(f.followers, &f.outer, &v) ? static_cast<Unit *>(v) : nullptr;
        }
        UnitDependencyAtom atom = pass_atom(f.pass);
        if (u->dependency_generation != f.generation && f.restarts < MAX_FOREACH_DEPENDENCY_RESTART) {
                f.restarts++;
                f.generation = u->dependency_generation;
                f.outer = f.inner = ITERATOR_FIRST;
                f.units = nullptr;
                f.kind_idx = 0;
                frame_note_atoms(f);
        }
        for (;;) {
                const void *key;
                if (f.units && hashmap_iterate(f.units, &f.inner, nullptr, &key))
                        return static_cast<Unit *>(const_cast<void *>(key));
                f.units = nullptr;
                if (f.n_kinds <= MAX_NOTED_KINDS) {
                        // The noted kinds stand for the walk of the kind map, without its steps.
                        if (f.kind_idx >= f.n_kinds)
                                return nullptr;
                        auto kind = static_cast<UnitDependency>((f.kinds >> (6 * f.kind_idx++)) & 63);
                        if (kind_atoms()[kind] & atom) {
                                f.units = unit_get_dependency_hashmap_per_type(u, kind);
                                f.inner = ITERATOR_FIRST;
                        }
                        continue;
                }
                void *value;
                const void *kind;
                if (!hashmap_iterate(u->dependencies, &f.outer, &value, &kind))
                        return nullptr;
                if (kind_atoms()[unit_dependency_walk::kind_of_key(kind)] & atom) {
                        f.units = static_cast<Hashmap *>(value);
                        f.inner = ITERATOR_FIRST;
                }
        }
}

void frame_begin_pass(AddFrame &f) {
        f.walking = true;
        f.outer = f.inner = ITERATOR_FIRST;
        f.units = nullptr;
        f.kind_idx = 0;
        f.generation = f.job->unit->dependency_generation;
        f.restarts = 0;
}

// The job the frame's pass asks of other, with its flags; false when other is skipped.
bool frame_job_for(const AddFrame &f, Transaction *tr, Unit *other, JobType *ret_type, TransactionAddFlags *ret_flags) {
        unsigned inherited = f.flags & TX_NO_ORDERING;
        switch (f.pass) {
        case Pass::followers:
                *ret_type = f.job->type;
                *ret_flags = TransactionAddFlags(inherited);
                return true;
        case Pass::start_required:
                *ret_type = JOB_START;
                *ret_flags = TransactionAddFlags(TX_LINK_MATTERS | inherited);
                return true;
        case Pass::start_optional:
                *ret_type = JOB_START;
                *ret_flags = TransactionAddFlags(inherited);
                return true;
        case Pass::verify_active:
                *ret_type = JOB_VERIFY_ACTIVE;
                *ret_flags = TransactionAddFlags(TX_LINK_MATTERS | inherited);
                return true;
        case Pass::stop_required:
                *ret_type = JOB_STOP;
                *ret_flags = TransactionAddFlags(TX_LINK_MATTERS | TX_LINK_CONFLICTS | inherited);
                return true;
        case Pass::stop_optional:
                *ret_type = JOB_STOP;
                *ret_flags = TransactionAddFlags(inherited);
                return true;
        case Pass::follow_stop:
                *ret_type = job_type_collapse(f.job->type == JOB_STOP ? JOB_STOP : JOB_TRY_RESTART, other);
                *ret_flags = TransactionAddFlags(TX_LINK_MATTERS | inherited);
                return *ret_type != JOB_NOP;
        case Pass::follow_stop_graceful: {
                bool has_start = false;
                for (Job *k = first_job_of(tr, other); k; k = k->transaction_next) {
                        if (IN_SET(k->type, JOB_STOP, JOB_RESTART))
                                return false;
                        has_start = has_start || k->type == JOB_START;
                }
                *ret_type = has_start ? JOB_RESTART : JOB_STOP;
                *ret_flags = TransactionAddFlags(TX_LINK_MATTERS | TX_STOP_PROPAGATION_PASS | inherited);
                return true;
        }
        case Pass::propagate_reload:
                *ret_type = job_type_collapse(JOB_TRY_RELOAD, other);
                *ret_flags = TransactionAddFlags(inherited);
                return *ret_type != JOB_NOP;
        default:
                return false;
        }
}

// What the frame does with the result r of adding a job for f.other: 0 to go on, or the error that ends
// the frame (*ret_delete: the frame's job goes with it).
int frame_take_result(AddFrame &f, int r, vx_bus_error *error, bool *ret_delete) {
        *ret_delete = false;
        if (r >= 0)
                return 0;
        switch (f.pass) {
        case Pass::followers:
                log_unit_full(f.other, r == -ERFKILL ? LOG_INFO : LOG_WARNING,
                              "Cannot add dependency job, ignoring: %s", bus_error_message(error, r));
                break;
        case Pass::start_required:
        case Pass::verify_active:
        case Pass::stop_required:
                if (r != -EBADR) {
                        log_unit_debug(f.job->unit,
                                       "Cannot add dependency job to transaction, deleting job %s/%s again: %s",
                                       f.job->unit->id, type_name(f.job), bus_error_message(error, r));
                        *ret_delete = true;
                        return r;
                }
                break;
        case Pass::start_optional:
                log_unit_full(f.other, IN_SET(r, -EBADR, -ENOENT, -ERFKILL) ? LOG_DEBUG : LOG_WARNING,
                              "Cannot add dependency job, ignoring: %s", bus_error_message(error, r));
                break;
        case Pass::stop_optional:
                log_unit_warning(f.other, "Cannot add dependency job, ignoring: %s", bus_error_message(error, r));
                break;
        case Pass::follow_stop:
        case Pass::follow_stop_graceful:
                if (r != -EBADR)
                        return r;
                break;
        case Pass::propagate_reload:
                log_unit_warning(f.other, "Cannot add dependency reload job, ignoring: %s",
                                 bus_error_message(error, r));
                break;
        default:
                break;
        }
        vx_bus_error_free(error);
        return 0;
}

int push_frame(AddFrame **stack, size_t *n, size_t *cap, Job *j, TransactionAddFlags flags, bool anchor) {
        if (!stack_room(stack, cap, *n + 1))
                return -ENOMEM;
        AddFrame *f = &(*stack)[(*n)++];
        *f = AddFrame{.job = j, .flags = flags, .pass = Pass::followers, .walking = false, .anchor = anchor};
        frame_note_atoms(*f);
        int r = unit_following_set(j->unit, &f->followers);
        if (r < 0) {
                (*n)--;
                return r;
        }
        return 0;
}

// Pulls in what j needs, depth first in the order of the passes, as nested calls would.
int expand_job(Transaction *tr, Job *j, TransactionAddFlags flags, bool anchor, vx_bus_error *error) {
        AddFrame *stack = nullptr;
        size_t n = 0, cap = 0;
        int r = push_frame(&stack, &n, &cap, j, flags, anchor);
        while (r >= 0 && n > 0) {
                AddFrame &f = stack[n - 1];
                if (f.pass == Pass::done) {
                        set_free(f.followers);
                        n--;
                        continue;
                }
                if (!f.walking) {
                        if (!pass_applies(f, f.pass) || pass_finds_nothing(f, f.pass)) {
                                f.pass = static_cast<Pass>(static_cast<uint8_t>(f.pass) + 1);
                                continue;
                        }
                        frame_begin_pass(f);
                }
                Unit *other = frame_next_unit(f);
                if (!other) {
                        f.walking = false;
                        f.pass = static_cast<Pass>(static_cast<uint8_t>(f.pass) + 1);
                        continue;
                }
                JobType nt;
                TransactionAddFlags nf;
                if (!frame_job_for(f, tr, other, &nt, &nf))
                        continue;
                f.other = other;
                Job *nj;
                bool expand;
                r = add_one_job(tr, nt, other, f.job, nf, error, &nj, &expand);
                if (r >= 0 && expand) {
                        // The result of this call is known when the new frame is done.
                        r = push_frame(&stack, &n, &cap, nj, nf, false);
                        continue;
                }
                // Hand the result down the stack until a frame goes on with it.
                while (n > 0) {
                        AddFrame &g = stack[n - 1];
                        bool del;
                        r = frame_take_result(g, r, error, &del);
                        if (r >= 0)
                                break;
                        if (del) {
                                // Nothing may read the deleted job through the anchor.
                                if (tr->anchor_job == g.job)
                                        tr->anchor_job = nullptr;
                                transaction_delete_job(tr, g.job, false);
                        }
                        set_free(g.followers);
                        n--;
                }
        }
        for (size_t i = 0; i < n; i++)
                set_free(stack[i].followers);
        free(stack);
        return r;
}

} // namespace

int transaction_add_job_and_dependencies(Transaction *tr, JobType type, Unit *unit, Job *by, TransactionAddFlags flags,
                                         vx_bus_error *error) {
        Job *j;
        bool expand;
        int r = add_one_job(tr, type, unit, by, flags, error, &j, &expand);
        if (r < 0 || !expand)
                return r;
        return expand_job(tr, j, flags, !by, error);
}

void transaction_add_propagate_reload_jobs(Transaction *tr, Unit *unit, Job *by, TransactionAddFlags flags) {
        assert(tr);
        assert(unit);
        unit_foreach_dependency_restarting(unit, UNIT_ATOM_PROPAGATES_RELOAD_TO, [&](Unit *other) {
                JobType nt = job_type_collapse(JOB_TRY_RELOAD, other);
                if (nt == JOB_NOP)
                        return true;
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = transaction_add_job_and_dependencies(tr, nt, other, by, flags, &e);
                if (r < 0)
                        log_unit_warning(other, "Cannot add dependency reload job, ignoring: %s",
                                         bus_error_message(&e, r));
                return true;
        });
}

void transaction_find_jobs_that_matter_to_anchor(Job *j, uint32_t generation) {
        assert(j);
        // Depth-first in list order, on a heap stack of the links still to follow.
        JobDependency **stack = nullptr;
        size_t n = 0, cap = 0;
        j->generation = generation;
        j->matters_to_anchor = true;
        JobDependency *next = j->subject_list;
        for (;;) {
                while (next && (!next->matters || next->object->generation == generation))
                        next = next->subject_link.next;
                if (!next) {
                        if (n == 0)
                                break;
                        next = stack[--n];
                        continue;
                }
                Job *o = next->object;
                o->generation = generation;
                o->matters_to_anchor = true;
                if (!stack_room(&stack, &cap, n + 1)) {
                        // Without room, finish this branch before its siblings: the same jobs get marked.
                        log_oom();
                        free(stack);
                        transaction_find_jobs_that_matter_to_anchor(o, generation);
                        return transaction_find_jobs_that_matter_to_anchor(j, generation);
                }
                stack[n++] = next->subject_link.next;
                next = o->subject_list;
        }
        free(stack);
}

void transaction_collect_garbage(Transaction *tr) {
        assert(tr);
        rescan_until_quiet(tr, [tr](Job *first) {
                for (Job *j = first; j; j = j->transaction_next) {
                        if (tr->anchor_job == j || j->object_list)
                                continue;
                        log_unit_debug(j->unit, "Garbage collecting job %s/%s", j->unit->id, type_name(j));
                        transaction_delete_job(tr, j, true);
                        return true;
                }
                return false;
        });
}

int transaction_activate(Transaction *tr, Manager *m, JobMode mode, Set *affected_jobs, vx_bus_error *error) {
        assert(tr);
        assert(m);
        assert(tr->anchor_job);

        for (Job *j : hashmap_values<Job *>(m->jobs))
                j->generation = 0;

        transaction_find_jobs_that_matter_to_anchor(tr->anchor_job, 1);

        if (mode == JOB_FAIL)
                transaction_minimize_impact(tr);

        bool several_at_drop = transaction_drop_redundant(tr);

        int r;
        bool several = false; // some unit has more than one job, as of the last pass of the order check
        for (uint32_t generation = 2;; generation++) {
                if (mode != JOB_ISOLATE)
                        transaction_collect_garbage(tr);
                r = 0;
                several = false;
                for (Job *j : hashmap_values<Job *>(tr->jobs)) {
                        several = several || j->transaction_next;
                        r = transaction_verify_order_one(tr, j, nullptr, generation, error);
                        if (r < 0)
                                break;
                }
                if (r != -EAGAIN)
                        break;
        }
        if (r < 0)
                return log_warning_errno(r,
                                         "Requested transaction contains an unfixable cyclic ordering dependency: %s",
                                         bus_error_message(error, r));

        // A pass of the order check that returns 0 deletes nothing, so with one job per unit there is
        // nothing to refuse or merge, and the three walks over every job are left out.
        while (several) {
                r = transaction_ensure_mergeable(tr, true, error);
                if (r >= 0)
                        r = transaction_ensure_mergeable(tr, false, error);
                if (r != -EAGAIN)
                        break;
                if (mode != JOB_ISOLATE)
                        transaction_collect_garbage(tr);
        }
        if (r < 0)
                return log_warning_errno(r, "Requested transaction contains unmergeable jobs: %s",
                                         bus_error_message(error, r));
        if (several)
                transaction_merge_jobs(tr);

        // With one job per unit when redundant jobs were dropped, the steps since deleted only units' sole
        // jobs and merged nothing: the jobs left, their types, units and the anchor are as they were then,
        // and none of them was redundant.
        if (several_at_drop)
                transaction_drop_redundant(tr);

        r = transaction_is_destructive(tr, mode, error);
        if (r < 0)
                return log_notice_errno(r, "Requested transaction contradicts existing jobs: %s",
                                        bus_error_message(error, r));

        r = transaction_apply(tr, m, mode, affected_jobs);
        if (r < 0)
                return log_warning_errno(r, "Failed to apply transaction: %m");

        assert(hashmap_isempty(tr->jobs));
        // Idle units wait on the pipes while jobs are installed.
        if (!hashmap_isempty(m->jobs))
                (void) manager_allocate_idle_pipe(m);
        return 0;
}

namespace {

bool unit_inactive_without_job(Unit *u) {
        return inactive_or_failed(unit_active_state(u)) && !u->job;
}

bool shall_stop_on_isolate(Transaction *tr, Unit *u) {
        return !u->ignore_on_isolate && !first_job_of(tr, u);
}

} // namespace

int transaction_add_isolate_jobs(Transaction *tr, Manager *m) {
        assert(tr);
        assert(m);
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                if (!streq(name, u->id) || unit_inactive_without_job(u) || !shall_stop_on_isolate(tr, u))
                        continue;
                // A unit stays with the socket, path or timer that is kept and triggers it.
                bool kept_by_trigger = false;
                unit_foreach_dependency_plain(u, UNIT_ATOM_TRIGGERED_BY, [&](Unit *trigger) {
                        kept_by_trigger = !shall_stop_on_isolate(tr, trigger);
                        return !kept_by_trigger;
                });
                if (kept_by_trigger)
                        continue;
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = transaction_add_job_and_dependencies(tr, JOB_STOP, u, tr->anchor_job, TX_LINK_MATTERS, &e);
                if (r < 0)
                        log_unit_warning(u, "Cannot add isolate job, ignoring: %s", bus_error_message(&e, r));
        }
        return 0;
}

int transaction_add_triggering_jobs(Transaction *tr, Unit *u) {
        assert(tr);
        assert(u);
        unit_foreach_dependency_restarting(u, UNIT_ATOM_TRIGGERED_BY, [&](Unit *trigger) {
                if (unit_inactive_without_job(trigger) || first_job_of(tr, trigger))
                        return true;
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = transaction_add_job_and_dependencies(tr, JOB_STOP, trigger, tr->anchor_job, TX_LINK_MATTERS,
                                                             &e);
                if (r < 0)
                        log_unit_warning(u, "Cannot add triggered by job, ignoring: %s", bus_error_message(&e, r));
                return true;
        });
        return 0;
}
