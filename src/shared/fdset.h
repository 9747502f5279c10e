// Descriptor sets: the open descriptors that travel with serialized state, owned by the set.
#pragma once

#include <stdbool.h>
#include <stddef.h>

// A set of descriptors; members belong to the set and are closed with it.
typedef struct FDSet FDSet;
typedef struct Iterator Iterator;

#ifdef __cplusplus
extern "C" {
#endif

// A new empty set, or NULL when memory runs out.
FDSet *fdset_new(void);
// A new set holding fds[0..n_fds), which then belong to it. Returns 0, -ENOMEM or the error of
// fdset_put(); on failure nothing is closed and the caller keeps the descriptors.
int fdset_new_array(FDSet **ret, const int fds[], size_t n_fds);
// A new set of the process's open descriptors above 2. filter_cloexec < 0: all; 0: those without
// close-on-exec; > 0: those with it. Unless filter_cloexec > 0, close-on-exec is set on the members.
// Returns 0, -ENOSYS without /proc, or -errno.
int fdset_new_fill(int filter_cloexec, FDSet **ret);
// A new set of the descriptors passed by socket activation (empty when none are meant for us).
// With unset the activation variables are removed from the environment. Returns 0, -ENOMEM, or
// the error of fdset_put().
int fdset_new_listen_fds(FDSet **ret, bool unset);

// Adds fd, which then belongs to the set. Returns 1 added, 0 already present, -ENOMEM, -EINVAL
// for INT_MAX.
int fdset_put(FDSet *s, int fd);
// fdset_put(), closing fd when that fails.
int fdset_consume(FDSet *s, int fd);
// Adds a close-on-exec copy of fd numbered 3 or above; fd stays the caller's. Returns the copy, or
// -errno / the error of fdset_put().
int fdset_put_dup(FDSet *s, int fd);
bool fdset_contains(FDSet *s, int fd);
// Takes fd out without closing it and hands it to the caller. Returns fd or -ENOENT.
int fdset_remove(FDSet *s, int fd);
// Takes some member out and hands it to the caller. Returns it or -ENOENT when the set is empty.
int fdset_steal_first(FDSet *s);
// The next member after *i, or -ENOENT at the end.
int fdset_iterate(FDSet *s, Iterator *i);
unsigned fdset_size(FDSet *s);
bool fdset_isempty(FDSet *s);

// Sets or clears close-on-exec on every member. Returns 0 or the first failure.
int fdset_cloexec(FDSet *s, bool b);
// A new array of the members (NULL for an empty set). Returns their number or -ENOMEM.
int fdset_to_array(FDSet *s, int **ret);
// Closes every descriptor of the process above 2 that is not a member. Returns 0 or -errno.
int fdset_close_others(FDSet *s);

// Closes every member (with async, all in one child that doesn't block the caller); the set stays, empty.
void fdset_close(FDSet *s, bool async);
// Closes every member and frees the set. NULL does nothing. Returns NULL.
FDSet *fdset_free(FDSet *s);
FDSet *fdset_free_async(FDSet *s);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedFDSet = Owned<FDSet, fdset_free>;
#endif
