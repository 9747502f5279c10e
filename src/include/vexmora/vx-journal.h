/* The journal's public interface: handing structured log records to the log daemon over the native
 * protocol, stream sockets whose lines become records, and the reader of journal files. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vexmora/vx-id128.h"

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

/* The reader: one merged view of the entries of many journal files. */
typedef struct vx_journal vx_journal;

enum {
        VX_JOURNAL_LOCAL_ONLY = 1 << 0,
        VX_JOURNAL_RUNTIME_ONLY = 1 << 1,
        VX_JOURNAL_SYSTEM = 1 << 2,
        VX_JOURNAL_CURRENT_USER = 1 << 3,
        VX_JOURNAL_OS_ROOT = 1 << 4,
        VX_JOURNAL_ALL_NAMESPACES = 1 << 5,
        VX_JOURNAL_INCLUDE_DEFAULT_NAMESPACE = 1 << 6,
        VX_JOURNAL_TAKE_DIRECTORY_FD = 1 << 7,
        VX_JOURNAL_ASSUME_IMMUTABLE = 1 << 8,
};

/* Each opens a reader, stored through ret on success only. They return 0 or a negative errno:
 * -EINVAL for a flag the call does not take or a missing argument. */
/* The files of "/run/log/journal", "/var/log/journal" and "/var/log/journal/remote". */
int vx_journal_open(vx_journal **ret, int flags);
int vx_journal_open_namespace(vx_journal **ret, const char *name_space, int flags);
/* The journals below the root of the registered container machine: -EHOSTDOWN when it is not
 * registered, -ENODATA without a root, -EIO when it is not a container. */
int vx_journal_open_container(vx_journal **ret, const char *machine, int flags);
/* The files of one directory, or with VX_JOURNAL_OS_ROOT of the journal directories below it. */
int vx_journal_open_directory(vx_journal **ret, const char *path, int flags);
/* The same relative to a directory descriptor: -EBADF for a negative one, -EBADFD for one that is
 * not a directory. The caller keeps fd unless VX_JOURNAL_TAKE_DIRECTORY_FD is given and the call
 * succeeds. */
int vx_journal_open_directory_fd(vx_journal **ret, int fd, int flags);
/* Exactly the listed files (a NULL-terminated list). */
int vx_journal_open_files(vx_journal **ret, const char **paths, int flags);
/* Exactly the files behind the descriptors, which the reader owns after success only: -EBADF for
 * no descriptor or a negative one, -EISDIR and the like for one that is not a regular file. */
int vx_journal_open_files_fd(vx_journal **ret, int fds[], unsigned n_fds, int flags);
/* Releases the reader; in a forked child of its creator it does nothing. */
void vx_journal_close(vx_journal *j);
/* 1 when a file below "/run" (respectively "/var") was added, else 0. */
int vx_journal_has_runtime_files(vx_journal *j);
int vx_journal_has_persistent_files(vx_journal *j);

/* Matches narrow the reader to entries carrying "FIELD=value" payloads: matches of one field are
 * alternatives, of different fields all must hold. size 0 or SIZE_MAX: data is a string. -EINVAL
 * for an invalid match. */
int vx_journal_add_match(vx_journal *j, const void *data, size_t size);
/* Later matches form a new alternative (disjunction) or a new term that must hold too (conjunction). */
int vx_journal_add_disjunction(vx_journal *j);
int vx_journal_add_conjunction(vx_journal *j);
void vx_journal_flush_matches(vx_journal *j);

/* One entry down (newer) or up (older): 1 when the reader moved, 0 at the end, or a negative errno. */
int vx_journal_next(vx_journal *j);
int vx_journal_previous(vx_journal *j);
int vx_journal_step_one(vx_journal *j, int advanced);
/* The number of entries moved, at most skip; -ERANGE for a skip above INT_MAX. */
int vx_journal_next_skip(vx_journal *j, uint64_t skip);
int vx_journal_previous_skip(vx_journal *j, uint64_t skip);
/* A seek records the target; the next step finds the entry. */
int vx_journal_seek_head(vx_journal *j);
int vx_journal_seek_tail(vx_journal *j);
int vx_journal_seek_monotonic_usec(vx_journal *j, vx_id128_t boot_id, uint64_t usec);
int vx_journal_seek_realtime_usec(vx_journal *j, uint64_t usec);
/* -EINVAL for a cursor without a position (sequence number, boot and monotonic time, or time). */
int vx_journal_seek_cursor(vx_journal *j, const char *cursor);
/* The current entry's cursor, newly allocated; -EADDRNOTAVAIL before the first step. */
int vx_journal_get_cursor(vx_journal *j, char **ret);
/* 1 when the current entry has every field the cursor gives, else 0. */
int vx_journal_test_cursor(vx_journal *j, const char *cursor);
/* The current entry's times: -EBADMSG for times out of range; without ret_boot_id, -ESTALE for an
 * entry of another boot than the running one. */
int vx_journal_get_realtime_usec(vx_journal *j, uint64_t *ret);
int vx_journal_get_monotonic_usec(vx_journal *j, uint64_t *ret, vx_id128_t *ret_boot_id);
int vx_journal_get_seqnum(vx_journal *j, uint64_t *ret_seqnum, vx_id128_t *ret_seqnum_id);

/* The current entry's payloads ("FIELD=value", not NUL-terminated), valid until the next data call. */
int vx_journal_get_data(vx_journal *j, const char *field, const void **data, size_t *size);
int vx_journal_enumerate_data(vx_journal *j, const void **data, size_t *size);
/* As vx_journal_enumerate_data(), skipping payloads too large or compressed in an unknown way. */
int vx_journal_enumerate_available_data(vx_journal *j, const void **data, size_t *size);
void vx_journal_restart_data(vx_journal *j);
/* Field names returned by vx_journal_enumerate_fields() are cut to this many bytes; 0: no limit. */
int vx_journal_set_data_threshold(vx_journal *j, size_t sz);
int vx_journal_get_data_threshold(vx_journal *j, size_t *sz);

/* Every distinct payload of one field across all files, each once. */
int vx_journal_query_unique(vx_journal *j, const char *field);
int vx_journal_enumerate_unique(vx_journal *j, const void **data, size_t *size);
int vx_journal_enumerate_available_unique(vx_journal *j, const void **data, size_t *size);
void vx_journal_restart_unique(vx_journal *j);
/* Every distinct field name across all files, owned by the reader until the next call. */
int vx_journal_enumerate_fields(vx_journal *j, const char **field);
void vx_journal_restart_fields(vx_journal *j);

int vx_journal_get_cutoff_realtime_usec(vx_journal *j, uint64_t *from, uint64_t *to);
int vx_journal_get_cutoff_monotonic_usec(vx_journal *j, vx_id128_t boot_id, uint64_t *from, uint64_t *to);
/* Bytes of disk space the open files take. */
int vx_journal_get_usage(vx_journal *j, uint64_t *ret);

/* The catalog text of the current entry's MESSAGE_ID with the entry's fields filled in, and the text
 * of one message ID as it is stored. Newly allocated. */
int vx_journal_get_catalog(vx_journal *j, char **ret);
int vx_journal_get_catalog_for_message_id(vx_id128_t id, char **ret);

/* What vx_journal_process() and vx_journal_wait() saw. */
enum {
        VX_JOURNAL_NOP = 0,
        VX_JOURNAL_APPEND = 1,    /* events, the file set unchanged */
        VX_JOURNAL_INVALIDATE = 2 /* files or directories were added or removed */
};

/* Following the journal as it grows; all refuse a reader opened with VX_JOURNAL_ASSUME_IMMUTABLE
 * with -EUNATCH. The descriptor to poll: -EMEDIUMTYPE for a reader of descriptors. */
int vx_journal_get_fd(vx_journal *j);
int vx_journal_get_events(vx_journal *j);
/* 1 and an absolute CLOCK_MONOTONIC time to wake up at, or 0 and UINT64_MAX. */
int vx_journal_get_timeout(vx_journal *j, uint64_t *timeout_usec);
/* 1 when no file of the reader lies on a network file system. */
int vx_journal_reliable_fd(vx_journal *j);
int vx_journal_process(vx_journal *j);
/* Waits up to timeout_usec (UINT64_MAX: without limit), then processes. */
int vx_journal_wait(vx_journal *j, uint64_t timeout_usec);

#ifdef __cplusplus
}
#endif
