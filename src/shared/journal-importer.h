// Reads the journal export stream, from a descriptor or from data pushed into it, one entry at a time.
// The entry's fields point into the receive buffer and stay valid until journal_importer_drop_iovw().
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "iovec-wrapper.h"
#include "journal-file.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"

// DATA_SIZE_MAX of journal files bounds a text line still without its newline and the declared
// length of a binary value.
// The whole receive buffer.
#define ENTRY_SIZE_MAX (UINT64_C(770) * 1024 * 1024)
// The least free space before a read.
#define LINE_CHUNK 8192U

typedef enum ImporterState {
        IMPORTER_STATE_LINE = 0,
        IMPORTER_STATE_DATA_START = 1,
        IMPORTER_STATE_DATA = 2,
        IMPORTER_STATE_DATA_FINISH = 3,
        IMPORTER_STATE_EOF = 4,
} ImporterState;

typedef struct JournalImporter {
        int fd;
        // Data arrives through journal_importer_push_data(); fd is neither read nor closed.
        bool passive_fd;
        char *name;

        char *buf;
        size_t offset;
        size_t scanned;
        size_t filled;
        size_t field_len;
        size_t data_size;

        IovecWrapper iovw;

        ImporterState state;
        DualTimestamp ts;
        vx_id128_t boot_id;
} JournalImporter;

extern "C" {

// Closes fd unless passive or negative; frees name, buffer and field list.
void journal_importer_cleanup(JournalImporter *imp);
// One step: 1 when an entry is complete, 0 to be called again (also at the end), -EAGAIN when a
// passive importer needs data, -ENOBUFS when the entry would outgrow ENTRY_SIZE_MAX, other -errno.
int journal_importer_process_data(JournalImporter *imp);
// Appends data for a passive importer. Returns 0, -ENOBUFS beyond ENTRY_SIZE_MAX, or -ENOMEM.
int journal_importer_push_data(JournalImporter *imp, const char *data, size_t size);
// Forgets the finished entry's fields, compacts the buffer and shrinks it when mostly empty.
void journal_importer_drop_iovw(JournalImporter *imp);
bool journal_importer_eof(const JournalImporter *imp);

} // extern "C"
