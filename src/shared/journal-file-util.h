// What a writer of journal files does beyond appending: taking files offline on a worker thread,
// punching unused space out of archived files, closing now or later, rotating, and opening so that a
// damaged file is set aside and replaced.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hashmap.h"
#include "journal-file.h"

// Unused ranges smaller than this are not punched out of archived files.
#define JOURNAL_FILE_HOLE_MIN (512 * UINT64_C(1024))

extern "C" {

// Called by the offline routine at the top of each turn of its loop with the state it is about to
// act on; tests park the worker here. NULL outside tests.
extern void (*journal_file_offline_hook)(JournalFile *f, int32_t state);

// True while an offline transition is in progress.
bool journal_file_is_offlining(JournalFile *f);
// Files of this system are never sealed: only checks its argument.
void journal_file_write_final_tag(JournalFile *f);
// Starts taking f offline (archived when its archive flag is set); with wait it completes on this
// thread. Returns 0, -EPERM when read-only, -EINVAL without descriptor or header, the join error of an
// earlier worker, or the error of starting the thread.
int journal_file_set_offline(JournalFile *f, bool wait);
// The offline routine itself, on whichever thread runs it.
void journal_file_set_offline_internal(JournalFile *f);

// Punches the unused tail of the chain at first (n_used items) when it reaches JOURNAL_FILE_HOLE_MIN.
// Returns 0, -EBADMSG when the chain holds fewer items, -EOPNOTSUPP without hole punching, or -errno.
int journal_file_entry_array_punch_hole(JournalFile *f, uint64_t first, uint64_t n_used);
// The entry arrays of the whole file: the global chain, then each data object's chain.
void journal_file_punch_holes(JournalFile *f);
// The space past the tail object.
void journal_file_end_punch_hole(JournalFile *f);

// Flushes a pending change notification, takes f offline and closes it. Returns NULL.
JournalFile *journal_file_offline_close(JournalFile *f);
// Adds f to the deferred close set and starts taking it offline; without a set, or when adding fails,
// closes it now. Returns NULL.
JournalFile *journal_file_initiate_close(JournalFile *f, Set *deferred_closes);

// Archives *f and replaces it with a new file at the old path, continuing its sequence numbers. After
// a failed open *f is NULL and the old file was still handed to closing.
int journal_file_rotate(JournalFile **f, MMapCache *mmap_cache, JournalFileFlags file_flags,
                        uint64_t compress_threshold_bytes, Set *deferred_closes);
// journal_file_open() of fname that sets a damaged file aside (".journal~") and creates a fresh one
// continuing its sequence, for writable, creating opens of ".journal" names.
int journal_file_open_reliably(const char *fname, int open_flags, JournalFileFlags file_flags, mode_t mode,
                               uint64_t compress_threshold_bytes, JournalMetrics *metrics, MMapCache *mmap_cache,
                               JournalFile **ret);

} // extern "C"
