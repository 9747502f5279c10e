// Checking one journal file for structural consistency.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "journal-file.h"

extern "C" {

// Walks every object, then the entry-array chain and the data hash table; the first fault is logged
// with its offset. Returns 0 with the head and tail realtime of the file in the outputs (each may be
// NULL; last_validated is never written), -EOPNOTSUPP for a key or unknown compatible flags, -ENOKEY for
// a sealed file, -EBADMSG for a structural fault, -EINVAL for an object with several compression flags,
// or the error of a failing read.
int journal_file_verify(JournalFile *f, const char *key, usec_t *first_contained, usec_t *last_validated,
                        usec_t *last_contained, bool show_progress);

// Whether value is in the sorted list of n 8-byte values behind cache_fd. Returns 1, 0, or the error of
// reading the list.
int contains_uint64(MMapFileDescriptor *cache_fd, uint64_t n, uint64_t value);

} // extern "C"
