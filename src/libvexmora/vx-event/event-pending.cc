// The pending queue: pending sources in runs of one offline rank and priority, the runs in the
// queue's order and each run in the order its sources became pending.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "event-source.h"

namespace {

// Negative when the run keyed (rank, priority) comes out before r.
int run_compare(unsigned rank, int64_t priority, const PendingRun &r) {
        if (rank != r.rank)
                return rank < r.rank ? -1 : 1;
        return CMP(priority, r.priority);
}

// The slot of the run of (rank, priority), or where it would go; *found tells which.
size_t run_find(const PendingQueue &q, unsigned rank, int64_t priority, bool *found) {
        // Most loops have one run or dispatch from the first.
        if (q.n_runs > 0 && q.runs[0].rank == rank && q.runs[0].priority == priority) {
                *found = true;
                return 0;
        }
        size_t lo = 0, hi = q.n_runs;
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                int c = run_compare(rank, priority, q.runs[mid]);
                if (c == 0) {
                        *found = true;
                        return mid;
                }
                if (c < 0)
                        hi = mid;
                else
                        lo = mid + 1;
        }
        *found = false;
        return lo;
}

// The run of s's current key, made when there is none: pending_queue_put() left room for it.
PendingRun &run_of(PendingQueue &q, const vx_event_source *s) {
        unsigned rank = event_source_offline_rank(s);
        bool found;
        size_t i = run_find(q, rank, s->priority, &found);
        if (!found) {
                assert_se(q.n_runs < q.n_allocated);
                memmove(q.runs + i + 1, q.runs + i, (q.n_runs - i) * sizeof(PendingRun));
                q.runs[i] = PendingRun{.priority = s->priority, .rank = rank, .sources = {}};
                q.n_runs++;
        }
        return q.runs[i];
}

// Puts s into the run of its key, behind every source that became pending before it.
void join_run(PendingQueue &q, vx_event_source *s) {
        auto &l = run_of(q, s).sources;
        s->pending_rank = event_source_offline_rank(s);
        s->pending_priority = s->priority;
        // A new mark is the newest; a source that changed runs may be older than some of its new run.
        if (!l.tail || l.tail->pending_iteration <= s->pending_iteration) {
                l.append(s);
                return;
        }
        if (s->pending_iteration <= l.head->pending_iteration) {
                l.prepend(s);
                return;
        }
        vx_event_source *at = l.tail;
        while (at->pending_iteration > s->pending_iteration)
                at = at->pending_link.prev;
        l.insert_after(at, s);
}

void leave_run(PendingQueue &q, vx_event_source *s) {
        bool found;
        size_t i = run_find(q, s->pending_rank, s->pending_priority, &found);
        assert_se(found);
        auto &l = q.runs[i].sources;
        l.remove(s);
        if (l.empty()) {
                memmove(q.runs + i, q.runs + i + 1, (q.n_runs - i - 1) * sizeof(PendingRun));
                q.n_runs--;
        }
}

} // namespace

int pending_queue_put_slow(vx_event *e, vx_event_source *s) {
        PendingQueue &q = e->pending;
        // Room for a run per source: moving a source to a run of its own then never allocates.
        if (q.n_allocated <= q.n_sources) {
                if (!GREEDY_REALLOC(&q.runs, q.n_sources + 1))
                        return -ENOMEM;
                q.n_allocated = malloc_usable_size(q.runs) / sizeof(PendingRun);
        }
        join_run(q, s);
        q.n_sources++;
        return 0;
}

void pending_queue_remove_slow(vx_event *e, vx_event_source *s) {
        PendingQueue &q = e->pending;
        leave_run(q, s);
        q.n_sources--;
}

void pending_queue_reshuffle(vx_event *e, vx_event_source *s) {
        PendingQueue &q = e->pending;
        if (s->pending_rank == event_source_offline_rank(s) && s->pending_priority == s->priority)
                return;
        leave_run(q, s);
        join_run(q, s);
}

void pending_queue_free(vx_event *e) {
        free_and_clear(e->pending.runs);
        e->pending = PendingQueue{};
}
