// MemStream: a stdio stream writing into a growing memory buffer that is handed over at the end.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "macro.h"
#include "owned.h"

typedef struct MemStream {
        FILE *f;   // NULL when not open
        char *buf; // maintained by the C library's memory stream
        size_t sz;
} MemStream;

#ifdef __cplusplus
extern "C" {
#endif

// Opens the stream (without stdio locking) into m->f and returns it; NULL on failure.
FILE *memstream_init(MemStream *m);
// Terminates the text with a NUL, flushes and closes the stream, and hands the buffer to the
// caller with its size not counting the NUL (ret_size may be NULL). Returns 0, the flush error
// with the stream still open, or -ENOMEM when the C library left no buffer.
int memstream_finalize(MemStream *m, char **ret_buf, size_t *ret_size);
// Closes the stream if open and frees the buffer.
void memstream_done(MemStream *m);
// Finalizes the stream and logs its text as one record. Returns what logging returned, or the
// finalize error (logged at the same level).
int memstream_dump_internal(int level, int error, const char *file, int line, const char *func, MemStream *m);

#ifdef __cplusplus
}

// Releases a MemStream in the caller's frame at scope exit: MemStream m{}; MemStreamGuard g{&m};
using MemStreamGuard = Owned<MemStream, memstream_done>;
#endif

#define memstream_dump(level, m) memstream_dump_internal(level, 0, PROJECT_FILE, __LINE__, __func__, m)
