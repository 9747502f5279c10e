// The loop and source records, and the per-kind operations through which the loop core drives every
// kind of source. Internal to vx-event: C++ linkage, nothing here is exported.
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include "hashmap.h"
#include "list.h"
#include "log.h"
#include "prioq.h"
#include "ratelimit.h"
#include "set.h"
#include "sort-util.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

// What the epoll user data of a registered descriptor points at: every such record starts with this tag.
typedef enum WakeupType {
        WAKEUP_NONE,
        WAKEUP_EVENT_SOURCE,
        WAKEUP_CLOCK_DATA,
        WAKEUP_SIGNAL_DATA,
        WAKEUP_INOTIFY_DATA,
        _WAKEUP_TYPE_MAX,
} WakeupType;

typedef enum EventSourceType {
        SOURCE_IO,
        SOURCE_TIME_REALTIME,
        SOURCE_TIME_BOOTTIME,
        SOURCE_TIME_MONOTONIC,
        SOURCE_TIME_REALTIME_ALARM,
        SOURCE_TIME_BOOTTIME_ALARM,
        SOURCE_SIGNAL,
        SOURCE_CHILD,
        SOURCE_DEFER,
        SOURCE_POST,
        SOURCE_EXIT,
        SOURCE_WATCHDOG, // never a source: the epoll user data of the watchdog timerfd
        SOURCE_INOTIFY,
        SOURCE_MEMORY_PRESSURE,
        _SOURCE_EVENT_SOURCE_TYPE_MAX,
} EventSourceType;

static inline bool EVENT_SOURCE_IS_TIME(EventSourceType t) {
        return t >= SOURCE_TIME_REALTIME && t <= SOURCE_TIME_BOOTTIME_ALARM;
}

// The name used in log messages; NULL outside the enumeration.
const char *event_source_type_to_string(int t);

// Timer state of one clock: one timerfd, armed for what serves the most due sources.
struct ClockData {
        WakeupType wakeup;
        int fd;
        Prioq *earliest; // by the earliest time a source may fire
        Prioq *latest;   // by the latest time a source may fire
        usec_t next;     // what the timerfd is armed for; USEC_INFINITY when disarmed or fired
        bool needs_rearm;
};

// One signalfd per priority: signals of one priority are read independently of the others.
struct SignalData {
        WakeupType wakeup;
        int fd;           // -EBADF until created
        int64_t priority; // the key in the loop's signal_data map
        sigset_t sigset;
        // The source whose signal was read last and is still pending: until it is dispatched no
        // further signal of this priority is taken out of the kernel.
        vx_event_source *current;
        // Out of epoll's ready list while current is held back by its rate limit: the signals left
        // in the kernel would otherwise wake the loop without end.
        bool muted;
};

struct InotifyData;
struct InodeData;
struct PendingRun;

// How many attached sources, exit sources aside, have one priority: what may become pending, so that
// the loop knows when nothing may outrank what is due already.
struct PriorityCount {
        int64_t priority;
        unsigned n;
};

// The pending queue (event-pending.cc): runs of sources of one offline rank and priority, so that a
// source goes in and comes out without comparisons when most of them share one.
struct PendingQueue {
        PendingRun *runs; // in the queue's order (offline rank, then priority); none empty
        unsigned n_runs;
        unsigned n_sources;
        size_t n_allocated; // runs the array has room for: never fewer than n_sources
};

struct vx_event {
        unsigned n_ref;
        int epoll_fd;
        int watchdog_fd;

        PendingQueue pending;
        Prioq *prepare;

        ClockData realtime;
        ClockData boottime;
        ClockData monotonic;
        ClockData realtime_alarm;
        ClockData boottime_alarm;
        usec_t perturb;

        vx_event_source **signal_sources; // 65 entries, by signal number
        Hashmap *signal_data;             // int64 priority → SignalData
        Hashmap *children_by_pid;
        unsigned n_online_child_sources;

        Set *post_sources;
        Prioq *exit;

        Hashmap *inotify_data;               // int64 priority → InotifyData
        InodeData *inode_data_to_close_list; // inodes whose descriptor is closed at the next prepare
        InotifyData *buffered_inotify_data_list;
        vx_event_source *memory_pressure_write_list;

        uint64_t origin_id;
        uint64_t iteration;
        TripleTimestamp iteration_time; // each clock read the first time the iteration asks for it
        unsigned iteration_time_read;   // which of them: bits of IterationClock
        int state;

        bool exit_requested : 1;
        bool need_process_child : 1;
        bool watchdog : 1;
        bool profiling : 1;
        bool has_time_queues : 1; // some clock has its queues (they stay until the loop is freed)
        bool waited : 1;          // an iteration began: iteration_time is that iteration's

        int exit_code;
        pid_t tid;
        vx_event **default_event_ptr;

        usec_t watchdog_last;
        usec_t watchdog_period;

        unsigned n_sources;
        unsigned n_ratelimited;    // sources suspended by their rate limit
        PriorityCount *priorities; // by priority, none at 0
        unsigned n_priorities;
        size_t n_priorities_allocated;
        struct epoll_event *event_queue;
        size_t event_queue_allocated; // records the buffer holds: the allocator's usable size

        vx_event_source *sources; // newest first

        vx_event_source *sigint_event_source;
        vx_event_source *sigterm_event_source;

        usec_t last_run_usec;
        usec_t last_log_usec;
        unsigned delays[64];
};

struct IoSourceData {
        vx_event_io_handler_t callback;
        int fd;
        uint32_t events;
        uint32_t revents;
        bool registered : 1;
        bool owned : 1;
        bool quiet : 1; // registered edge-triggered while level-triggered was asked for (event-io.cc)
};

// Defer and post sources.
struct GenericSourceData {
        vx_event_handler_t callback;
};

struct SignalSourceData {
        vx_event_signal_handler_t callback;
        struct signalfd_siginfo siginfo;
        int sig;
        bool unblock : 1; // the source blocked sig itself and unblocks it when released
};

struct ChildSourceData {
        vx_event_child_handler_t callback;
        siginfo_t siginfo;
        pid_t pid;
        int options;
        int pidfd;              // -EBADF without
        bool registered : 1;    // the pidfd is in epoll
        bool pidfd_owned : 1;   // closed on release
        bool process_owned : 1; // killed and reaped on release
        bool exited : 1;        // a termination was seen
        bool waited : 1;        // reaped
};

struct ExitSourceData {
        vx_event_handler_t callback;
        unsigned prioq_index;
};

// The five time kinds.
struct TimeSourceData {
        vx_event_time_handler_t callback;
        usec_t next;     // when it fires, on its kind's clock
        usec_t accuracy; // how much later it may fire; never 0
};

struct InotifySourceData {
        vx_event_inotify_handler_t callback;
        uint32_t mask;
        InodeData *inode_data; // NULL once disconnected
        vx_event_source *inode_next, *inode_prev;
};

struct MemoryPressureSourceData {
        int fd; // -EBADF before it is opened
        vx_event_handler_t callback;
        void *write_buffer; // trigger still to be written to fd
        size_t write_buffer_size;
        uint32_t events; // what signals pressure: EPOLLPRI for PSI files, EPOLLIN otherwise
        uint32_t revents;
        vx_event_source *write_list_next, *write_list_prev;
        bool registered : 1;
        bool locked : 1; // the trigger may no longer be changed
        bool in_write_list : 1;
};

struct vx_event_source {
        WakeupType wakeup;
        unsigned n_ref;
        vx_event *event;
        void *userdata;
        vx_event_handler_t prepare;
        char *description;
        EventSourceType type;

        signed int enabled : 3;
        bool pending : 1;
        bool dispatching : 1;
        bool floating : 1;
        bool exit_on_failure : 1;
        bool ratelimited : 1;

        int64_t priority;
        unsigned pending_rank; // the key of its pending run, as it was when it went in
        unsigned prepare_index;
        uint64_t pending_iteration;
        uint64_t prepare_iteration;
        int64_t pending_priority;
        ListLink<vx_event_source> pending_link;

        vx_event_destroy_t destroy_callback;
        vx_event_handler_t ratelimit_expire_callback;

        vx_event_source *sources_next;
        vx_event_source *sources_prev;

        RateLimit rate_limit;
        unsigned earliest_index;
        unsigned latest_index;

        // The kind's own fields.
        union {
                IoSourceData io;
                GenericSourceData defer;
                GenericSourceData post;
                ExitSourceData exit;
                SignalSourceData signal;
                ChildSourceData child;
                TimeSourceData time;
                InotifySourceData inotify;
                MemoryPressureSourceData memory_pressure;
        };
};

// One run of the pending queue: its sources in the order they became pending.
struct PendingRun {
        int64_t priority;
        unsigned rank;
        ListQueue<vx_event_source, &vx_event_source::pending_link> sources;
};

// What differs between kinds. The core calls an operation only when it is set; a kind sets what
// it needs and leaves the rest NULL.
struct EventSourceOps {
        // Whether a source of the kind may be suspended by a rate limit (and so sit in the
        // CLOCK_MONOTONIC time queues).
        bool can_rate_limit;

        // The source goes online with `enabled`: register kernel objects. An error leaves the source
        // as it was.
        int (*online)(vx_event_source *s, int enabled, bool was_online);
        // The source went offline (its new state is stored): undo what online() registered.
        void (*offline)(vx_event_source *s, bool was_online);
        // Re-sort the source in the kind's own queues after its enabled state or priority changed.
        void (*reshuffle)(vx_event_source *s);
        // Move the kernel side to another priority and store it; NULL: only the value is stored.
        int (*set_priority)(vx_event_source *s, int64_t priority);
        // The pending flag changed.
        void (*pending_changed)(vx_event_source *s);
        // Before the callback: negative an error (-EIO is handled as a failing callback), positive
        // ends the dispatch without callback.
        int (*initiate_dispatch)(vx_event_source *s);
        // Call the callback with the kind's arguments.
        int (*dispatch)(vx_event_source *s);
        // An epoll record carrying the source's own address. Returns 1 when the source became pending.
        int (*process_wakeup)(vx_event_source *s, uint32_t revents);
        // Such a record left unprocessed (above the poll's threshold, or behind an error).
        void (*wakeup_dropped)(vx_event_source *s);
        // Leave the loop's kind-specific structures; then release what the source owns.
        void (*disconnect)(vx_event_source *s);
        void (*free)(vx_event_source *s);
        // For time kinds: the earliest and latest time the source may fire while not rate-limited.
        usec_t (*time_next)(const vx_event_source *s);
        usec_t (*time_latest)(const vx_event_source *s);

        // Loop-level work of the kind, once per iteration whatever the number of its sources.
        // Prepare, before the clocks are armed (memory pressure writes its triggers) and after
        // (inotify closes the descriptors of inodes no longer watched).
        int (*loop_prepare_early)(vx_event *e);
        void (*loop_prepare_late)(vx_event *e);
        // An epoll record of the kind's loop-level data (signal and inotify data); news (a source
        // newly pending at a priority not above *min_priority) lowers *min_priority and gives 1.
        int (*loop_wakeup)(vx_event *e, void *data, uint32_t revents, int64_t threshold, int64_t *min_priority);
        // Polling outside epoll (children): the same result as loop_wakeup.
        int (*loop_poll)(vx_event *e, int64_t threshold, int64_t *min_priority);
        // After the poll phase (the watchdog keep-alive; buffered inotify events).
        int (*loop_after_poll)(vx_event *e);
        // The loop is freed: release the kind's loop-level data.
        void (*loop_free)(vx_event *e);
};

// The operations of each kind, defined in the kind's own file; in a namespace so that they stay
// internal (names at global scope would be exported).
namespace event_kind {
extern const EventSourceOps io_ops;
extern const EventSourceOps defer_ops;
extern const EventSourceOps post_ops;
extern const EventSourceOps exit_ops;
extern const EventSourceOps signal_ops;
extern const EventSourceOps child_ops;
extern const EventSourceOps time_ops;
extern const EventSourceOps inotify_ops;
extern const EventSourceOps memory_pressure_ops;
// Not a kind of source: the loop-level work of the watchdog keep-alive.
extern const EventSourceOps watchdog_ops;
// By kind; NULL for a kind this build has no sources of.
extern const EventSourceOps *const table[_SOURCE_EVENT_SOURCE_TYPE_MAX];
} // namespace event_kind

static inline const EventSourceOps *event_source_ops(EventSourceType t) {
        return event_kind::table[t];
}

// The iteration's clocks, as bits of iteration_time_read.
enum IterationClock : unsigned {
        ITERATION_REALTIME = 1u << 0,
        ITERATION_MONOTONIC = 1u << 1,
        ITERATION_BOOTTIME = 1u << 2,
};
// The iteration's time on CLOCK_REALTIME, CLOCK_MONOTONIC or CLOCK_BOOTTIME (an alarm clock reads
// its base clock): read once an iteration, when first asked for, so that one that looks at no clock
// reads none.
usec_t event_iteration_time(vx_event *e, clockid_t clock);

// The best priority of the loop's sources other than exit sources; INT64_MAX without any.
static inline int64_t event_best_priority(const vx_event *e) {
        return e->n_priorities > 0 ? e->priorities[0].priority : INT64_MAX;
}

// Delay profiling: counting the gap since the previous wait, and the end of this one.
void event_profile_before_run(vx_event *e);
void event_profile_after_wait(vx_event *e);

// Releases everything of a loop whose last reference is gone.
void event_free(vx_event *e);

// The loop's own reference for the duration of work that may run callbacks, so that a callback
// dropping the caller's last reference does not free the loop under it. Taken after the checks of
// the call that takes it.
class EventRef {
      public:
        explicit EventRef(vx_event *e) noexcept : e_(e) { e_->n_ref++; }
        ~EventRef() {
                if (--e_->n_ref == 0)
                        event_free(e_);
        }
        EventRef(const EventRef &) = delete;
        EventRef &operator=(const EventRef &) = delete;

      private:
        vx_event *e_;
};

// The loop of the calling thread's default slot when e is the pointer value 1, else e; NULL when the
// thread has no default loop.
vx_event *event_resolve(vx_event *e);
// True when e is used in a process forked from the one that created it.
bool event_origin_changed(const vx_event *e);
// Stops (b) or resumes epoll's reports of fd, registered with ptr as its data; *muted keeps the state.
int event_fd_set_muted(vx_event *e, int fd, void *ptr, bool *muted, bool b);

static inline const char *event_source_description_or_na(const vx_event_source *s) {
        return s->description ?: "n/a";
}
static inline bool event_source_is_online(const vx_event_source *s) {
        return s->enabled != VX_EVENT_OFF && !s->ratelimited;
}
static inline bool event_source_is_offline(const vx_event_source *s) {
        return s->enabled == VX_EVENT_OFF || s->ratelimited;
}
static inline bool event_source_can_rate_limit(const vx_event_source *s) {
        const EventSourceOps *ops = event_source_ops(s->type);
        return ops && ops->can_rate_limit;
}

// A new source of type on e: floating exactly when the caller keeps no pointer to it. NULL when
// memory runs out.
vx_event_source *source_new(vx_event *e, bool floating, EventSourceType type);
// Detaches the source from its loop (a non-floating source drops its loop reference); then frees it.
void source_disconnect(vx_event_source *s);
void source_free(vx_event_source *s);
// Marks the source pending or clears the mark. Returns 1 when it changed, 0 when it was so already.
int source_set_pending(vx_event_source *s, bool b);
// Runs the source's callback, with the arguments of its kind, and all that goes around it.
int source_dispatch(vx_event_source *s);
// The same for the prepare callback.
int source_prepare(vx_event_source *s);
// After a callback of s on e returned r: a failure is logged as "<what> <description> … returned
// error" and disables the source or ends the loop; a source the callback dropped is freed now.
void source_after_callback(vx_event *e, vx_event_source *s, int r, const char *what);

int event_source_online(vx_event_source *s, int enabled, bool ratelimited);
int event_source_offline(vx_event_source *s, int enabled, bool ratelimited);
// Enabled sources before those off, then those not suspended by a rate limit before those that are.
static inline unsigned event_source_offline_rank(const vx_event_source *s) {
        return static_cast<unsigned>(s->enabled == VX_EVENT_OFF) << 1 | static_cast<unsigned>(s->ratelimited);
}
// The pending queue's order: by offline rank, then priority, then the source pending longest first
// (event-pending.cc); within one iteration the order is the queue's.
// Puts s in, newly marked and keyed by its fields now. Returns 0, or -ENOMEM with the queue unchanged.
static inline int pending_queue_put(vx_event *e, vx_event_source *s);
static inline void pending_queue_remove(vx_event *e, vx_event_source *s);
int pending_queue_put_slow(vx_event *e, vx_event_source *s);
void pending_queue_remove_slow(vx_event *e, vx_event_source *s);
// Moves s to its place after its rank or priority changed; never allocates.
void pending_queue_reshuffle(vx_event *e, vx_event_source *s);
void pending_queue_free(vx_event *e);
// The first pending source, if it may be dispatched now (enabled and not rate-limited).
static inline vx_event_source *pending_queue_first_online(const vx_event *e);
// The orders of the prepare and exit queues.
int prepare_prioq_compare(const vx_event_source *x, const vx_event_source *y);
int exit_prioq_compare(const vx_event_source *x, const vx_event_source *y);
// Re-sorts the source in the pending and prepare queues after a key changed.
void event_source_pp_prioq_reshuffle(vx_event_source *s);

// Rate limiting; run_callback: call the expiry callback (when the window ended by itself).
int event_source_enter_ratelimited(vx_event_source *s);
int event_source_leave_ratelimit(vx_event_source *s, bool run_callback);

// The timer machinery of each clock (event-time.cc).
ClockData *event_get_clock_data(vx_event *e, EventSourceType t);
// The wake-up time for a source due within [a, b]: the latest instant there that falls on the
// loop's per-boot offset within a minute, else ten seconds, a second or a quarter second; failing
// all, b. Exported so that tests can check the choice for given offsets.
extern "C" usec_t sleep_between(vx_event *e, usec_t a, usec_t b);
int setup_clock_data(vx_event *e, ClockData *d, clockid_t clock);
int event_source_time_prioq_put(vx_event_source *s, ClockData *d);
void event_source_time_prioq_remove(vx_event_source *s, ClockData *d);
// Re-sorts the source in the time queues it sits in, if any.
void event_source_time_prioq_reshuffle(vx_event_source *s);
int event_arm_timers(vx_event *e);
// Arms the timerfd for t on its clock (USEC_INFINITY disarms it). Returns 0 or -errno.
int timerfd_set_absolute(int fd, usec_t t);
// Whether any clock has queues at all, and whether any clock's queues changed since it was armed: the
// common loop has no timers, and pays one test for them.
static inline bool event_has_timers(const vx_event *e) {
        return e->has_time_queues;
}
static inline bool event_timers_need_arming(const vx_event *e) {
        return event_has_timers(e) && (e->realtime.needs_rearm || e->boottime.needs_rearm || e->monotonic.needs_rearm ||
                                       e->realtime_alarm.needs_rearm || e->boottime_alarm.needs_rearm);
}
int flush_timer(vx_event *e, ClockData *d, uint32_t events);
// Marks due sources pending and ends due rate limits, clock by clock against the iteration's time.
// Returns 1 when a rate-limit expiry callback ran, 0, or the first error.
int event_process_timers(vx_event *e);
void event_free_clock_data(ClockData *d);

// Signal data shared by signal and child sources (event-signal.cc).
// Makes the signalfd of the priority that sig is read at (that of its signal source, else 0) read
// sig too, creating it when needed. Returns 0, -ECHILD in a forked child, or -errno.
int event_make_signal_data(vx_event *e, int sig);
// Stops reading sig at any priority where nothing needs it any longer: neither an online signal
// source for it nor, for SIGCHLD, an online child source. priority: the releasing source's, or NULL.
void event_gc_signal_data(vx_event *e, const int64_t *priority, int sig);

// Inotify sources (event-inotify.cc): a source watching the inode of fd, which is handed over (and
// then closed on every path) or duplicated; the public calls built on it end here.
extern "C" int event_add_inotify_fd_internal(vx_event *e, vx_event_source **ret, int fd, bool donate, uint32_t mask,
                                             vx_event_inotify_handler_t callback, void *userdata);

// The epoll wait in microseconds, with epoll_pwait2 where the kernel has it.
int epoll_wait_usec(int fd, struct epoll_event *events, int maxevents, usec_t timeout);

// The common cases inline: a new mark joins the first run at its tail, a dispatch takes that run's
// head; the rest, and every change of runs, in event-pending.cc.
static inline int pending_queue_put(vx_event *e, vx_event_source *s) {
        PendingQueue &q = e->pending;
        unsigned rank = event_source_offline_rank(s);
        if (q.n_allocated <= q.n_sources)
                return pending_queue_put_slow(e, s);
        if (q.n_runs == 0) {
                q.runs[0] = PendingRun{.priority = s->priority, .rank = rank, .sources = {}};
                q.n_runs = 1;
        } else if (q.runs[0].priority != s->priority || q.runs[0].rank != rank)
                return pending_queue_put_slow(e, s);
        s->pending_rank = rank;
        s->pending_priority = s->priority;
        q.runs[0].sources.append(s);
        q.n_sources++;
        return 0;
}

static inline void pending_queue_remove(vx_event *e, vx_event_source *s) {
        PendingQueue &q = e->pending;
        if (q.n_runs == 0 || q.runs[0].sources.head != s || (!s->pending_link.next && q.n_runs > 1))
                return pending_queue_remove_slow(e, s);
        q.runs[0].sources.pop();
        q.n_sources--;
        if (q.runs[0].sources.empty())
                q.n_runs = 0;
}

static inline vx_event_source *pending_queue_first_online(const vx_event *e) {
        const PendingQueue &q = e->pending;
        return q.n_runs > 0 && q.runs[0].rank == 0 ? q.runs[0].sources.head : nullptr;
}

// The first checks of every public call that takes a loop: a loop at all, and the default loop for 1.
#define assert_return_event(e)                                                                                         \
        do {                                                                                                           \
                assert_return(e, -EINVAL);                                                                             \
                assert_return(e = event_resolve(e), -ENOPKG);                                                          \
        } while (false)
