/* The journal's public interface: handing structured log records to the log daemon over the native
 * protocol, and stream sockets whose lines become records. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each call sends one record of NAME=value fields to "/run/vexmora/journal/socket"; a record too big
 * for a datagram goes as a sealed memory file. All return 0 (also when no daemon listens) or a
 * negative errno: -EINVAL for a malformed field (shorter than 2 bytes, no "=", an empty name, a line
 * break in the name) or argument. They leave errno as it was. */
int vx_journal_sendv(const struct iovec *iov, int n);
/* One field per printf format, each followed by its arguments; the list ends with NULL. */
int vx_journal_send(const char *format, ...) __attribute__((format(printf, 1, 0), sentinel));
/* MESSAGE= and PRIORITY=; -ENOBUFS for a text of 1 MiB - 8 bytes or more. */
int vx_journal_printv(int priority, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
int vx_journal_print(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* PRIORITY=3, MESSAGE= message ": " the text of errno, ERRNO=. */
int vx_journal_perror(const char *message);

/* The same with the caller's "CODE_FILE=…" and "CODE_LINE=…" fields and CODE_FUNC=func. */
int vx_journal_sendv_with_location(const char *file, const char *line, const char *func, const struct iovec *iov,
                                   int n);
int vx_journal_send_with_location(const char *file, const char *line, const char *func, const char *format, ...)
        __attribute__((format(printf, 4, 0), sentinel));
int vx_journal_printv_with_location(int priority, const char *file, const char *line, const char *func,
                                    const char *format, va_list ap) __attribute__((format(printf, 5, 0)));
int vx_journal_print_with_location(int priority, const char *file, const char *line, const char *func,
                                   const char *format, ...) __attribute__((format(printf, 5, 6)));
int vx_journal_perror_with_location(const char *file, const char *line, const char *func, const char *message);

/* A stream socket to the log daemon (of the namespace, when given), its header written: every line
 * written to it becomes a record with the identifier and priority (0..7). Returns the descriptor,
 * owned by the caller, or a negative errno: -EINVAL for a bad priority, namespace or identifier (one
 * holding a line break). */
int vx_journal_stream_fd_with_namespace(const char *name_space, const char *identifier, int priority, int level_prefix);
int vx_journal_stream_fd(const char *identifier, int priority, int level_prefix);

#ifdef __cplusplus
}
#endif
