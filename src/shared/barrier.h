// Lock-step synchronization of a parent and the child it forks, over two eventfds and a pipe.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

// Written to abort; any received count at or above it is an abort.
#define BARRIER_ABORT_VALUE INT64_MAX

// The final states of balance once either side aborted.
#define BARRIER_BOTH_ABORTED (INT64_MIN + 1)
#define BARRIER_REMOTE_ABORTED (INT64_MIN + 2)
#define BARRIER_LOCAL_ABORTED (INT64_MIN + 3)

enum {
        BARRIER_PARENT = 0,
        BARRIER_CHILD = 1,
};

// Made before the fork and inherited by both sides; each side then declares its role once.
typedef struct Barrier {
        int me;          // the eventfd this side writes
        int peer;        // the eventfd the other side writes and this side reads
        int pipe[2];     // after the roles: the parent keeps [0], the child [1]; only to notice a death
        int64_t balance; // barriers placed minus barriers received, or one of the abort states
} Barrier;

#define BARRIER_NULL                                                                                                   \
        { -EBADF, -EBADF, {-EBADF, -EBADF}, 0 }

#ifdef __cplusplus
extern "C" {
#endif

// Opens the eventfds and the pipe into a null barrier. Returns 0, or -errno with the barrier null again.
int barrier_create(Barrier *b);
// Closes what is open and makes the barrier null; NULL is ignored.
void barrier_destroy(Barrier *b);
// Declares this side's role, once, after the fork.
void barrier_set_role(Barrier *b, int role);

// The waits below block until the other side acts or dies. Each returns false once the barrier is
// aborted (an I/O failure aborts both sides), true otherwise.
bool barrier_place(Barrier *b);
// Returns true unless the other side had aborted already.
bool barrier_abort(Barrier *b);
// Waits for one more barrier of the other side.
bool barrier_wait_next(Barrier *b);
// Waits for one more barrier of the other side only while this side is ahead.
bool barrier_sync_next(Barrier *b);
// Waits until the other side has placed as many barriers as this side.
bool barrier_sync(Barrier *b);
// Waits for the other side to abort or die, consuming its barriers. Returns true unless this side aborted.
bool barrier_wait_abortion(Barrier *b);

#ifdef __cplusplus
}
#endif
