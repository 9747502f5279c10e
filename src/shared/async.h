// Work handed to short-lived child processes so that the caller never blocks on it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Closes fd in a child that shares our descriptor table, so that a slow last close doesn't block
// us; closes it directly when no child can be made. A negative fd is ignored; errno is kept.
// Always returns -EBADF, for storing back into the descriptor variable.
int asynchronous_close(int fd);
// Body of the closing children: closes the descriptor passed as the pointer value. Returns 0.
int close_func(void *p);

#ifdef __cplusplus
}
#endif
