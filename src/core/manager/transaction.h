// Transactions: the requested job (the anchor) and the jobs its dependencies pull in, turned into
// installed jobs in one step that decides what matters, breaks ordering cycles, merges the jobs of each
// unit and refuses what would contradict the jobs already queued.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hashmap.h"
#include "job.h"
#include "owned.h"
#include "set.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

typedef struct Transaction {
        Hashmap *jobs; // Unit → the unit's first job; the others hang off it by transaction_next
        Job *anchor_job;
        bool irreversible;
        uint64_t id;
} Transaction;

extern "C" {

// NULL when memory runs out; id is never 0.
Transaction *transaction_new(bool irreversible, uint64_t id);
// The job map must be empty. NULL allowed; returns NULL.
Transaction *transaction_free(Transaction *tr);
// Frees the jobs still held, then the transaction. NULL allowed.
void transaction_abort_and_free(Transaction *tr);

// Takes j out of its unit's list and frees its links; with delete_dependencies the jobs that needed j go
// as well. transaction_delete_job also frees j.
void transaction_unlink_job(Transaction *tr, Job *j, bool delete_dependencies);
void transaction_delete_job(Transaction *tr, Job *j, bool delete_dependencies);

// Adds a job of type (start … nop) for unit, linked from by, or as the anchor when by is NULL: 0, or a
// negative errno with the bus error set where one applies.
int transaction_add_job_and_dependencies(Transaction *tr, JobType type, Unit *unit, Job *by, TransactionAddFlags flags,
                                         vx_bus_error *error);
// The stop jobs of an isolate request (for every unit running or with a job that the transaction leaves
// alone and that is kept neither by IgnoreOnIsolate= nor by a unit triggering it), and of a triggering
// request (for the units that trigger unit). Failures are logged and ignored: 0.
int transaction_add_isolate_jobs(Transaction *tr, Manager *m);
int transaction_add_triggering_jobs(Transaction *tr, Unit *u);
// A collapsed try-reload, with its dependencies, for every unit that unit propagates reloads to; failures
// are logged and ignored.
void transaction_add_propagate_reload_jobs(Transaction *tr, Unit *unit, Job *by, TransactionAddFlags flags);

// Marks with matters_to_anchor every job reachable from j through links that matter (generation 1).
void transaction_find_jobs_that_matter_to_anchor(Job *j, uint32_t generation);
// Deletes every job but the anchor that no job of the transaction pulled in, until none is left.
void transaction_collect_garbage(Transaction *tr);

// Installs the transaction's jobs: 0 with the transaction empty and anchor_job the job that stands for
// the request; a negative errno otherwise (-EDEADLK with the bus error for cycles, conflicts and
// contradictions; -ENOMEM when the job table cannot grow). affected_jobs, when given, receives every job
// installed or merged into.
int transaction_activate(Transaction *tr, Manager *m, JobMode mode, Set *affected_jobs, vx_bus_error *error);

} // extern "C"

// Whatever is still queued in it when its owner goes is aborted with it; an activated transaction is empty.
using OwnedTransaction = Owned<Transaction, transaction_abort_and_free>;
