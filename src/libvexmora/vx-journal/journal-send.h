// The native protocol client's shared datagram socket.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The process's datagram socket to the log daemon, made on first use and kept by the library (never
// close it). Returns it or -errno.
int journal_fd(void);
// Sets or clears O_NONBLOCK on it. Returns 1 when changed, 0 when it already was so, or -errno.
int journal_fd_nonblock(bool nonblock);
// Closes the socket, but only under Valgrind and on the main thread, so that leak checks end clean.
void close_journal_fd(void);

#ifdef __cplusplus
}
#endif
