// Deleting old archived journal files of one directory until it fits limits on use, files and age.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "time-util.h"
#include "vexmora/vx-id128.h"

typedef struct vacuum_info {
        uint64_t usage;
        char *filename;
        uint64_t realtime;
        vx_id128_t seqnum_id;
        uint64_t seqnum;
        bool have_seqnum;
} vacuum_info;

extern "C" {

// Deletes empty archived and set-aside files, then the oldest of them until the directory holds at most
// max_use bytes and n_max_files files and nothing older than max_retention_usec (0: no limit; all 0:
// nothing is done). Active files are counted, never deleted. *oldest_usec, when given, is lowered to
// the age of the oldest file kept. Returns 0, or -errno of the directory, or -ENOMEM.
int journal_directory_vacuum(const char *directory, uint64_t max_use, uint64_t n_max_files, usec_t max_retention_usec,
                             usec_t *oldest_usec, bool verbose);

// The order of deletion, oldest first: one sequence-number space's files by sequence number, the rest
// by time. A total order; list is reordered in place. Returns 0 or -ENOMEM.
int vacuum_info_sort(vacuum_info *list, size_t n);
vacuum_info *vacuum_info_array_free(vacuum_info *list, size_t n);
// The pairwise rule: sequence number within one space, else time, then id or name.
int vacuum_info_compare(const vacuum_info *a, const vacuum_info *b);

} // extern "C"
