// State serialization: key=value lines for handing state to the next manager or the executor, with the
// descriptors that travel in an FDSet and the nameless file that carries the stream.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "macro.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"

typedef struct FDSet FDSet;
typedef struct ImagePolicy ImagePolicy;
typedef struct PidRef PidRef;
typedef struct RateLimit RateLimit;
typedef struct Set Set;

#ifdef __cplusplus
extern "C" {
#endif

// Writers: each returns 1 when it wrote a line, 0 when the value is unset and nothing was written,
// or a negative error. Nothing is written for a refused item; errors of the stream itself show when
// it is flushed. A plain value holding a line break ("\n" or "\r") would split into lines the reader
// takes for keys of their own: such values are refused with -EINVAL, as are lines longer than
// LONG_LINE_MAX (key, "=", value and "\n").
int serialize_item(FILE *f, const char *key, const char *value);
int serialize_item_format(FILE *f, const char *key, const char *format, ...) _printf_(3, 4);
// The value with control bytes, bytes above 0x7e, backslashes and spaces as \xNN.
int serialize_item_escaped(FILE *f, const char *key, const char *value);
// One escaped line per element. Returns the first error, after writing the remaining elements.
int serialize_strv(FILE *f, const char *key, char *const *l);
// One plain line per element, in the set's order. Returns the first error, and stops there.
int serialize_string_set(FILE *f, const char *key, const Set *s);
// USEC_INFINITY writes nothing.
int serialize_usec(FILE *f, const char *key, usec_t usec);
// Nothing when neither part is set (0 or USEC_INFINITY).
int serialize_dual_timestamp(FILE *f, const char *key, const DualTimestamp *t);
int serialize_ratelimit(FILE *f, const char *key, const RateLimit *rl);
// The null id writes nothing.
int serialize_id128(FILE *f, const char *key, vx_id128_t id);
// Lowercase hex / Base64 of the l bytes at p; -EINVAL for NULL with l > 0; l 0 writes nothing.
int serialize_item_hexmem(FILE *f, const char *key, const void *p, size_t l);
int serialize_item_base64mem(FILE *f, const char *key, const void *p, size_t l);
// The policy's full text form; NULL writes nothing.
int serialize_image_policy(FILE *f, const char *key, const ImagePolicy *p);
// A copy of fd goes into fds and its number into the line; a negative fd writes nothing.
int serialize_fd(FILE *f, FDSet *fds, const char *key, int fd);
// Copies of the n descriptors, their numbers on one line; -EBADF for a negative one. Copies made
// before a failure stay in fds.
int serialize_fd_many(FILE *f, FDSet *fds, const char *key, const int fd_array[], size_t n_fd_array);
// With a pidfd, "@<copy>:<pid>" and then "<pid>" under the same key; without, "<pid>" alone.
int serialize_pidref(FILE *f, FDSet *fds, const char *key, const PidRef *pidref);

// The next line with surrounding white space removed, for the caller to free. Returns 1 with the
// line; 0 with NULL at an empty (or blank) line or the end of the stream, which end a section;
// -ENOBUFS for a line of LONG_LINE_MAX characters or more, or the read error (logged).
int deserialize_read_line(FILE *f, char **ret);

// Takes the descriptor numbered by value out of fds and hands it to the caller. Returns it, the
// parse error, or -ENOENT when it isn't in fds.
int deserialize_fd(FDSet *fds, const char *value);
// Takes exactly n descriptors, listed by value separated by spaces, out of fds into ret[0..n).
// Returns 0, -EINVAL for more or fewer, -ENOMEM, or the error of one of them; on failure those
// already taken out are closed and ret is untouched.
int deserialize_fd_many(FDSet *fds, const char *value, size_t n, int *ret);
// A process reference from "@<fd>:<pid>", "@<fd>" or "<pid>". A pidfd that refers to another
// process than the pid next to it is closed and -ESRCH returned. Returns 0, -EINVAL for a
// malformed value, or the errors of the parts; *ret is untouched on failure.
int deserialize_pidref(FDSet *fds, const char *value, PidRef *ret);
// Returns 0 or the parse error.
int deserialize_usec(const char *value, usec_t *ret);
// Two unsigned decimal numbers separated by white space, nothing after them. Returns 0 or -EINVAL.
int deserialize_dual_timestamp(const char *value, DualTimestamp *ret);
// Restores the window start, and the count when interval and burst are unchanged; a malformed
// value is logged under name and ignored.
void deserialize_ratelimit(RateLimit *rl, const char *name, const char *value);
// Appends the unescaped value to *l. Returns 0, -EINVAL for a bad escape, or -ENOMEM.
int deserialize_strv(const char *value, char ***l);
// Sets the unescaped assignment in *list, replacing one of the same name. Returns 0 or the error
// (logged).
int deserialize_environment(const char *value, char ***list);

// A read-write descriptor of a new nameless file: a memfd named ident, else an unlinked file in
// /run/vexmora (PID 1) or /tmp. Returns it, or -errno of the fallback.
int open_serialization_fd(const char *ident);
// The same as a "w+" stream. Returns 0 or -errno.
int open_serialization_file(const char *ident, FILE **ret);

#ifdef __cplusplus
}
#endif
