// Messages of the system's daemons to their supervisor: descriptors kept in its store, and reloads.
#pragma once

#include <stdarg.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands fd to the supervisor's descriptor store under name. Returns 1 when sent, 0 without a
// supervisor, -ENOMEM, or the errors of sending.
int notify_push_fd(int fd, const char *name);
int notify_push_fdf(int fd, const char *format, ...) _printf_(2, 3);
// Removes the stored descriptors named name. Returns 0 (also without a supervisor), or the error of
// sending, which is logged as a warning.
int notify_remove_fd_warn(const char *name);
int notify_remove_fd_warnf(const char *format, ...) _printf_(1, 2);
// Removes fd from the store when a name is given, then closes it. Returns -EBADF.
int close_and_notify_warn(int fd, const char *name);
// Tells the supervisor that a reload began now, with status as its status text when given. Returns 0,
// or the error of sending.
int notify_reloading_full(const char *status);

#ifdef __cplusplus
}
#endif
