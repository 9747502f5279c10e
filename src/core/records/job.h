// Jobs: one requested state change of one unit. Their vocabulary and name tables, the merge and
// collapse rules, the record with its queue links, installation on a unit, running through the unit's
// operations, completion with its propagation to other units' jobs, and the time-outs.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "list.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-event.h"

typedef struct JobDependency JobDependency;
typedef struct ActivationDetails ActivationDetails;

typedef enum JobType {
        JOB_START,
        JOB_VERIFY_ACTIVE,
        JOB_STOP,
        JOB_RELOAD,
        JOB_RESTART,
        _JOB_TYPE_MAX_MERGING,
        JOB_NOP = _JOB_TYPE_MAX_MERGING,
        _JOB_TYPE_MAX_IN_TRANSACTION,
        JOB_TRY_RESTART = _JOB_TYPE_MAX_IN_TRANSACTION,
        JOB_TRY_RELOAD,
        JOB_RELOAD_OR_START,
        _JOB_TYPE_MAX,
        _JOB_TYPE_INVALID = -22,
} JobType;

typedef enum JobState {
        JOB_WAITING,
        JOB_RUNNING,
        _JOB_STATE_MAX,
        _JOB_STATE_INVALID = -22,
} JobState;

// How a job joins a transaction (manager_add_job_full() and the transaction's own walks).
typedef enum TransactionAddFlags : unsigned {
        TX_LINK_MATTERS = 1 << 0,
        TX_LINK_CONFLICTS = 1 << 1,
        TX_NO_RECURSION = 1 << 2,
        TX_NO_ORDERING = 1 << 3,
        TX_RESTART_DEPENDENTS = 1 << 4,
        TX_STOP_PROPAGATION_PASS = 1 << 5,
        TX_RERUN_IF_RUNNING = 1 << 6,
} TransactionAddFlags;

typedef enum JobMode {
        JOB_FAIL,
        JOB_REPLACE,
        JOB_REPLACE_IRREVERSIBLY,
        JOB_ISOLATE,
        JOB_FLUSH,
        JOB_IGNORE_DEPENDENCIES,
        JOB_IGNORE_REQUIREMENTS,
        JOB_TRIGGERING,
        JOB_RESTART_DEPENDENCIES,
        _JOB_MODE_MAX,
        _JOB_MODE_INVALID = -22,
} JobMode;

typedef enum JobResult {
        JOB_DONE,
        JOB_CANCELED,
        JOB_TIMEOUT,
        JOB_FAILED,
        JOB_DEPENDENCY,
        JOB_SKIPPED,
        JOB_INVALID,
        JOB_ASSERT,
        JOB_UNSUPPORTED,
        JOB_COLLECTED,
        JOB_ONCE,
        JOB_FROZEN,
        _JOB_RESULT_MAX,
        _JOB_RESULT_INVALID = -22,
} JobResult;

// The job id is the handle that survives a call into a unit: the job itself may be gone afterwards.
enum class JobId : uint32_t {};

struct Job {
        Manager *manager;
        Unit *unit;

        Job *transaction_next;
        Job *transaction_prev;
        ListLink<Job> dbus_queue;
        ListLink<Job> gc_queue;

        JobDependency *subject_list;
        JobDependency *object_list;

        Job *marker;
        uint32_t generation;

        uint32_t id;
        JobType type;
        JobState state;
        JobResult result;
        unsigned run_queue_idx;
        // The unit's run-queue keys as the job joined the queue (compare_job_priority()): its type, its CPU
        // weight, its Nice= value and the first sixteen bytes of its name in byte order.
        uint64_t run_queue_weight;
        uint64_t run_queue_name_prefix[2];
        int run_queue_nice;
        UnitType run_queue_type;

        vx_event_source *timer_event_source;
        usec_t begin_usec;
        usec_t begin_running_usec;

        vx_bus_track *bus_track;
        char **deserialized_clients;
        ActivationDetails *activation_details;

        bool installed : 1;
        bool in_run_queue : 1;
        bool matters_to_anchor : 1;
        bool refuse_late_merge : 1;
        bool ignore_order : 1;
        bool irreversible : 1;
        bool in_dbus_queue : 1;
        bool sent_dbus_new_signal : 1;
        bool ref_by_private_bus : 1;
        bool in_gc_queue : 1;
};

struct JobDependency {
        Job *subject;
        Job *object;
        ListLink<JobDependency> subject_link;
        ListLink<JobDependency> object_link;
        bool matters : 1;
        bool conflicts : 1;
};

extern "C" {

const char *job_type_to_string(JobType t) _const_;
JobType job_type_from_string(const char *s) _pure_;
const char *job_state_to_string(JobState s) _const_;
JobState job_state_from_string(const char *s) _pure_;
const char *job_mode_to_string(JobMode m) _const_;
JobMode job_mode_from_string(const char *s) _pure_;
const char *job_result_to_string(JobResult r) _const_;
JobResult job_result_from_string(const char *s) _pure_;

// NULL when memory runs out. job_new draws a fresh id; neither installs the job or lists it by id.
Job *job_new_raw(Unit *unit);
Job *job_new(Unit *unit, JobType type);
void job_unlink(Job *j);
void job_free(Job *j);

JobDependency *job_dependency_new(Job *subject, Job *object, bool matters, bool conflicts);
void job_dependency_free(JobDependency *l);

// -1 when the two conflict.
JobType job_type_lookup_merge(JobType a, JobType b) _pure_;
JobType job_type_collapse(JobType t, Unit *u);
// 0 with the collapsed merge in *a, or -EEXIST (and *a unchanged) when they conflict.
int job_type_merge_and_collapse(JobType *a, JobType b, Unit *u);
bool job_type_is_redundant(JobType a, UnitActiveState b) _pure_;
const char *job_type_to_access_method(JobType t);

// Positive when a must wait for b, negative when b must wait for a, 0 when neither waits.
int job_compare(Job *a, Job *b, UnitDependencyAtom assume_dep);
int job_compare_id(Job *const *a, Job *const *b);
size_t sort_job_list(Job **list, size_t n);

char *job_dbus_path(Job *j);
void job_add_to_dbus_queue(Job *j);
void job_set_state(Job *j, JobState state);
void job_set_activation_details(Job *j, ActivationDetails *info);
void job_dump(Job *j, FILE *f, const char *prefix);

// The installed job afterwards: j, or the unit's job j was merged into (j is then the caller's to free).
Job *job_install(Job *j);
void job_merge_into_installed(Job *j, Job *other);
void job_uninstall(Job *j);
void job_add_to_run_queue(Job *j);
// The job may be gone when these return.
int job_run_and_invalidate(Job *j);
int job_finish_and_invalidate(Job *j, JobResult result, bool recursive, bool already);
// Finishes the start and verify-active jobs of the units u reaches through atom with result dependency,
// and theirs in turn.
void job_fail_dependencies(Unit *u, UnitDependencyAtom atom);
// The record and the console line of a job that begins (start, stop for restarts too, reload) and of
// one that ended, both written as the unit's log level and the result's texts say.
void job_emit_start_message(Unit *u, uint32_t job_id, JobType t);
void job_emit_done_message(Unit *u, uint32_t job_id, JobType t, JobResult result);

// 0, or the event loop's error.
int job_start_timer(Job *j, bool job_running);
// 1 with the earliest time-out, 0 (and 0) when there is none, or the error of reading a time.
int job_get_timeout(Job *j, usec_t *ret);
bool job_may_gc(Job *j);
void job_add_to_gc_queue(Job *j);
// The count with a new array, sorted by id without duplicates; -ENOMEM.
int job_get_before(Job *j, Job ***ret);
int job_get_after(Job *j, Job ***ret);
void job_shutdown_magic(Job *j);

// The time-out of a job: it finishes with result timeout.
int job_dispatch_timer(vx_event_source *s, uint64_t usec, void *userdata);

// A job inside its unit's section of the serialized state: its keys and the closing empty line.
int job_serialize(Job *j, FILE *f);
// Reads the keys up to the empty line ending the job (or the end of the stream); bad values are logged
// and skipped. 0, the read error, or -ENOMEM.
int job_deserialize(Job *j, FILE *f);
// Installs a read job on its unit as it was, without merging: 0; -EINVAL for a type that no transaction
// makes, -EEXIST when the slot is taken or the id is in use, or the table's error.
int job_install_deserialized(Job *j);
// Puts a deserialized job back on its queues, tracks its clients and arms its time-out again: 0, or the
// event loop's error of adding the timer (the job then has none).
int job_coldplug(Job *j);

// A fresh job id: the next after the last, skipping those in use.
uint32_t manager_next_job_id(Manager *m);

// The manager's job by id, or NULL.
Job *manager_get_job(Manager *m, uint32_t id);
// The run queue's order: the units' priority.
int compare_job_priority(const void *a, const void *b);

} // extern "C"

using OwnedJob = Owned<Job, job_free>;

static inline JobId job_id(const Job *j) {
        return JobId{j->id};
}

// The job that had id, looked up again after a call that may have freed it.
static inline Job *job_lookup(Manager *m, JobId id) {
        return manager_get_job(m, static_cast<uint32_t>(id));
}
