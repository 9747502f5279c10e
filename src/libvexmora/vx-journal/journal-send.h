// The native protocol client's shared datagram socket, and the stream header in full.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The lines of a stream's header. The public calls leave the unit empty and ask for no forwarding; the
// executor names the unit a service's output belongs to and where the receiver is to pass it on.
typedef struct JournalStreamHeader {
        const char *identifier; // line 1, may be NULL
        const char *unit;       // line 2, may be NULL
        int priority;           // line 3, 0 to 7
        bool level_prefix;      // line 4
        bool forward_to_syslog; // lines 5 to 7
        bool forward_to_kmsg;
        bool forward_to_console;
} JournalStreamHeader;

// The process's datagram socket to the log daemon, made on first use and kept by the library (never
// close it). Returns it or -errno.
int journal_fd(void);
// Sets or clears O_NONBLOCK on it. Returns 1 when changed, 0 when it already was so, or -errno.
int journal_fd_nonblock(bool nonblock);
// Closes the socket, but only under Valgrind and on the main thread, so that leak checks end clean.
void close_journal_fd(void);
// A stream to "/run/vexmora/journal/stdout" (or the namespace's "/run/vexmora/journal.<ns>/stdout")
// that has been sent the header. Returns the descriptor, -EINVAL for a priority outside 0 to 7, an
// invalid namespace or a text with a line break, or the error of connecting or writing.
int journal_stream_fd_full(const char *name_space, const JournalStreamHeader *h);

// The fields of a format list ending in NULL, after `extra` zeroed entries; each field is a malloc'd
// string with its trailing blanks cut off (the caller frees entries from `extra` on, and the array).
// Returns 0, -ENOMEM, or -EINVAL for a format of 128 conversions or more.
int fill_iovec_sprintf(const char *format, va_list ap, size_t extra, struct iovec **ret_iov, size_t *ret_n);
// Fills iov[skip..skip + 2] with PRIORITY=3, MESSAGE= message ": " the text of errno, and ERRNO=, and
// sends iov[0..skip + 2]. Keeps errno.
int fill_iovec_perror_and_send(const char *message, size_t skip, struct iovec *iov);

#ifdef __cplusplus
}
#endif
