// Prioq: a binary min-heap of caller items that keeps each item's slot in its owner's index word.
#pragma once

#include <limits.h>
#include <stdbool.h>

#include "macro.h"
#include "sort-util.h"

// What an owner keeps in its index word while its item is not queued. The queue never writes it:
// owners reset the word themselves after a pop or remove.
#define PRIOQ_IDX_NULL UINT_MAX

typedef struct Prioq Prioq;

#ifdef __cplusplus
extern "C" {
#endif

// An empty queue ordered by compare_func (negative: a comes out first); NULL when memory runs out.
Prioq *prioq_new(compare_func_t compare_func);
// Frees the queue, not the items' data. NULL allowed; returns NULL.
Prioq *prioq_free(Prioq *q);
// Creates the queue when *q is NULL. Returns 0, or -ENOMEM.
int prioq_ensure_allocated(Prioq **q, compare_func_t compare_func);

// Queues data; with idx, *idx holds the item's slot for as long as it is queued. Returns 0, or -ENOMEM
// with the queue unchanged.
int prioq_put(Prioq *q, void *data, unsigned *idx);
// prioq_ensure_allocated(), then prioq_put(). Returns 0 or the first error.
int prioq_ensure_put(Prioq **q, compare_func_t compare_func, void *data, unsigned *idx);

// Removes the top item and returns its data; NULL for a NULL or empty queue.
void *prioq_pop(Prioq *q);
// The data in slot idx (0 is the top; the rest are in heap order, not sorted); NULL when out of range.
void *prioq_peek_by_index(const Prioq *q, unsigned idx) _pure_;

// Removes the item holding data: with idx, only slot *idx is looked at; without, all slots are searched.
// Returns 1 when removed, 0 when not found (also for a NULL queue).
int prioq_remove(Prioq *q, const void *data, const unsigned *idx);
// Restores the order after the item's key changed; finds it as prioq_remove() does, and does nothing when
// it is not queued.
void prioq_reshuffle(Prioq *q, const void *data, const unsigned *idx);

unsigned prioq_size(const Prioq *q) _pure_;
bool prioq_isempty(const Prioq *q) _pure_;

#ifdef __cplusplus
}

#include "owned.h"

using OwnedPrioq = Owned<Prioq, prioq_free>;

// Typed access to queued items: prioq_peek<Timer>(q), prioq_pop<Timer>(q).
template <class T = void>
static inline T *prioq_peek(const Prioq *q) {
        return static_cast<T *>(prioq_peek_by_index(q, 0));
}
template <class T>
static inline T *prioq_peek_by_index(const Prioq *q, unsigned idx) {
        return static_cast<T *>(prioq_peek_by_index(q, idx));
}
template <class T>
static inline T *prioq_pop(Prioq *q) {
        return static_cast<T *>(prioq_pop(q));
}
#endif
