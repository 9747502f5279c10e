// Reports on one journal file (the header as text, every object to the log) and copying an entry with
// its data from one file into another.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "compress.h"
#include "format-util.h"
#include "journal-file.h"
#include "log.h"
#include "lookup3.h"
#include "memory-util.h"
#include "time-format.h"

namespace {

// Prints a journal file's header as text, walks its objects for the log, and copies single entries
// between files. The dump prints the header first, then steps from object to object by their sizes
// until it meets the tail object. The copy reads each data object from the source, appends its
// payload to the target, and finally appends an entry that refers to the new data objects. On-disk
// numbers are little-endian and are converted on reading.
const char *state_name(uint8_t s) {
        switch (s) {
        case STATE_OFFLINE:
                return "OFFLINE";
        case STATE_ONLINE:
                return "ONLINE";
        case STATE_ARCHIVED:
                return "ARCHIVED";
        default:
                return "UNKNOWN";
        }
}

// A fill level in percent; a table without items (a damaged read-only file) is 0 % full.
double fill(uint64_t n, uint64_t table_size) {
        // table_size is in bytes, so it is turned into a bucket count first: 150 objects in 600
        // buckets give 25.0. As buckets hold chains, the result can exceed 100.
        uint64_t items = table_size / sizeof(HashItem);
        return items == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(items);
}

// Does not check i; callers keep it below journal_file_entry_n_items(). The layout depends on the
// file's compact flag, so f must be the file that o came from.
uint64_t entry_item_offset(JournalFile *f, Object *o, uint64_t i) {
        // Compact items are bare 32-bit offsets, so item 3 starts at byte 12. memcpy() avoids
        // assuming any alignment.
        if (journal_file_compact(f)) {
                uint32_t v;
                memcpy(&v, o->entry.items + 4 * i, sizeof(v));
                return le32toh(v);
        }
        // A regular item holds more than its offset: the step is a whole EntryItem, but only the
        // leading 8 bytes are read.
        uint64_t v;
        memcpy(&v, o->entry.items + sizeof(EntryItem) * i, sizeof(v));
        return le64toh(v);
}

} // namespace

// Works on read-only and damaged files too, as it only reads the mapped header and the file's
// status. Output goes to standard output, unlike the object list of journal_file_dump().
void journal_file_print_header(JournalFile *f) {
        assert_se(f);
        assert_se(f->header);
        const Header *h = f->header;
        // Each string needs its own buffer, because all of them are in use at once in the single
        // printf() below.
        char a[VX_ID128_STRING_MAX], b[VX_ID128_STRING_MAX], c[VX_ID128_STRING_MAX], d[VX_ID128_STRING_MAX];
        char x[FORMAT_TIMESTAMP_MAX], y[FORMAT_TIMESTAMP_MAX], z[FORMAT_TIMESPAN_MAX];
        uint32_t compat = le32toh(h->compatible_flags), incompat = le32toh(h->incompatible_flags);

        // The formatters return null for a value they cannot format; the output then shows " ---
        // ", followed by the raw value in hexadecimal.
        const char *head_rt = format_timestamp_style(x, sizeof(x), le64toh(h->head_entry_realtime), TIMESTAMP_PRETTY);
        const char *tail_rt = format_timestamp_style(y, sizeof(y), le64toh(h->tail_entry_realtime), TIMESTAMP_PRETTY);
        const char *tail_mono = format_timespan(z, sizeof(z), le64toh(h->tail_entry_monotonic), USEC_PER_MSEC);

        printf("File path: %s\n"
               "File ID: %s\n"
               "Machine ID: %s\n"
               "Boot ID: %s\n"
               "Sequential number ID: %s\n"
               "State: %s\n"
               "Compatible flags:%s%s%s%s\n"
               "Incompatible flags:%s%s%s%s%s%s\n"
               "Header size: %" PRIu64 "\n"
               "Arena size: %" PRIu64 "\n"
               "Data hash table size: %" PRIu64 "\n"
               "Field hash table size: %" PRIu64 "\n"
               "Rotate suggested: %s\n"
               "Head sequential number: %" PRIu64 " (%" PRIx64 ")\n"
               "Tail sequential number: %" PRIu64 " (%" PRIx64 ")\n"
               "Head realtime timestamp: %s (%" PRIx64 ")\n"
               "Tail realtime timestamp: %s (%" PRIx64 ")\n"
               "Tail monotonic timestamp: %s (%" PRIx64 ")\n"
               "Objects: %" PRIu64 "\n"
               "Entry objects: %" PRIu64 "\n",
               f->path, vx_id128_to_string(h->file_id, a), vx_id128_to_string(h->machine_id, b),
               vx_id128_to_string(h->tail_entry_boot_id, c), vx_id128_to_string(h->seqnum_id, d), state_name(h->state),
               compat & HEADER_COMPATIBLE_SEALED ? " SEALED" : "",
               compat & HEADER_COMPATIBLE_SEALED_CONTINUOUS ? " SEALED_CONTINUOUS" : "",
               compat & HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID ? " TAIL_ENTRY_BOOT_ID" : "",
               compat & ~HEADER_COMPATIBLE_ANY ? " ???" : "",
               incompat & HEADER_INCOMPATIBLE_COMPRESSED_XZ ? " COMPRESSED-XZ" : "",
               incompat & HEADER_INCOMPATIBLE_COMPRESSED_LZ4 ? " COMPRESSED-LZ4" : "",
               incompat & HEADER_INCOMPATIBLE_COMPRESSED_ZSTD ? " COMPRESSED-ZSTD" : "",
               incompat & HEADER_INCOMPATIBLE_KEYED_HASH ? " KEYED-HASH" : "",
               incompat & HEADER_INCOMPATIBLE_COMPACT ? " COMPACT" : "",
               incompat & ~HEADER_INCOMPATIBLE_ANY ? " ???" : "", le64toh(h->header_size), le64toh(h->arena_size),
               le64toh(h->data_hash_table_size) / sizeof(HashItem),
               le64toh(h->field_hash_table_size) / sizeof(HashItem),
               journal_file_rotate_suggested(f, 0, LOG_DEBUG) ? "yes" : "no", le64toh(h->head_entry_seqnum),
               le64toh(h->head_entry_seqnum), le64toh(h->tail_entry_seqnum), le64toh(h->tail_entry_seqnum),
               head_rt ?: " --- ", le64toh(h->head_entry_realtime), tail_rt ?: " --- ", le64toh(h->tail_entry_realtime),
               tail_mono ?: " --- ", le64toh(h->tail_entry_monotonic), le64toh(h->n_objects), le64toh(h->n_entries));

        // Files with a shorter header lack the later fields, and reading them anyway would print
        // bytes that belong to whatever follows the header. Each such field is therefore tested by
        // itself.
        if (JOURNAL_HEADER_CONTAINS(h, n_data))
                printf("Data objects: %" PRIu64 "\n"
                       "Data hash table fill: %.1f%%\n",
                       le64toh(h->n_data), fill(le64toh(h->n_data), le64toh(h->data_hash_table_size)));
        if (JOURNAL_HEADER_CONTAINS(h, n_fields))
                printf("Field objects: %" PRIu64 "\n"
                       "Field hash table fill: %.1f%%\n",
                       le64toh(h->n_fields), fill(le64toh(h->n_fields), le64toh(h->field_hash_table_size)));
        if (JOURNAL_HEADER_CONTAINS(h, n_tags))
                printf("Tag objects: %" PRIu64 "\n", le64toh(h->n_tags));
        if (JOURNAL_HEADER_CONTAINS(h, n_entry_arrays))
                printf("Entry array objects: %" PRIu64 "\n", le64toh(h->n_entry_arrays));
        if (JOURNAL_HEADER_CONTAINS(h, field_hash_chain_depth))
                printf("Deepest field hash chain: %" PRIu64 "\n", le64toh(h->field_hash_chain_depth));
        if (JOURNAL_HEADER_CONTAINS(h, data_hash_chain_depth))
                printf("Deepest data hash chain: %" PRIu64 "\n", le64toh(h->data_hash_chain_depth));

        struct stat st;
        // st_blocks counts units of 512 bytes whatever the file system's block size, so 16 blocks
        // are 8 KiB. This is the space really allocated, which can differ from the file's length.
        // If fstat() fails the line is left out.
        if (fstat(f->fd, &st) >= 0) {
                char buf[FORMAT_BYTES_MAX];
                printf("Disk usage: %s\n",
                       format_bytes_full(buf, sizeof(buf), static_cast<uint64_t>(st.st_blocks) * 512,
                                         FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B));
        }
}

// A damaged object ends the walk with an error message, since without a usable size the next
// object cannot be found. Whatever was listed before it stays in the log.
void journal_file_dump(JournalFile *f) {
        assert_se(f);
        assert_se(f->header);
        journal_file_print_header(f);

        // The first object directly follows the header. The tail is read once, so objects appended
        // during the walk are not listed.
        uint64_t p = le64toh(f->header->header_size), tail = le64toh(f->header->tail_object_offset);
        while (p != 0) {
                Object *o = nullptr;
                // OBJECT_UNUSED asks for an object of any type; the real type is examined
                // afterwards.
                if (journal_file_move_to_object(f, OBJECT_UNUSED, p, &o) < 0) {
                        log_error("File corrupt");
                        return;
                }
                const char *type = journal_object_type_to_string(ObjectType(o->object.type));
                // An unknown type is only reported, not treated as corruption: its size is still
                // usable for the next step.
                if (o->object.type >= _OBJECT_TYPE_MAX)
                        log_info("Type: unknown (%i)", o->object.type);
                else if (o->object.type == OBJECT_ENTRY)
                        log_info("Type: %s seqnum=%" PRIu64 " monotonic=%" PRIu64 " realtime=%" PRIu64 "\n", type,
                                 le64toh(o->entry.seqnum), le64toh(o->entry.monotonic), le64toh(o->entry.realtime));
                else if (o->object.type == OBJECT_TAG)
                        log_info("Type: %s seqnum=%" PRIu64 " epoch=%" PRIu64 "\n", type, le64toh(o->tag.seqnum),
                                 le64toh(o->tag.epoch));
                else
                        log_info("Type: %s \n", type);

                // Stays invalid for uncompressed objects, which then get no "Flags" line.
                Compression c = _COMPRESSION_INVALID;
                switch (o->object.flags & _OBJECT_COMPRESSED_MASK) {
                case OBJECT_COMPRESSED_XZ:
                        c = COMPRESSION_XZ;
                        break;
                case OBJECT_COMPRESSED_LZ4:
                        c = COMPRESSION_LZ4;
                        break;
                case OBJECT_COMPRESSED_ZSTD:
                        c = COMPRESSION_ZSTD;
                        break;
                default:
                        break;
                }
                if (c != _COMPRESSION_INVALID)
                        log_info("Flags: %s\n", compression_to_string(c));

                // Tested after printing, so that the tail object is listed too.
                if (p == tail)
                        return;
                uint64_t sz = le64toh(o->object.size);
                // Validation refuses size 0, but a walk must never stand still or wrap.
                if (sz == 0 || sz > UINT64_MAX - 7 || (sz + 7) / 8 * 8 > UINT64_MAX - p) {
                        log_error("File corrupt");
                        return;
                }
                // Objects start at multiples of 8, so the size is rounded up: 69 advances by 72,
                // while 72 stays 72. The first two tests above keep sz + 7 from wrapping, the
                // third keeps p from doing so.
                p += (sz + 7) / 8 * 8;
        }
}

// Offsets and hashes of the source mean nothing in the target, so every payload is appended there
// anew and the item list rebuilt from the results. Returns 0 without writing an entry when the
// source entry has no items or none of them is readable.
int journal_file_copy_entry(JournalFile *from, JournalFile *to, Object *o, uint64_t p, uint64_t *seqnum,
                            vx_id128_t *seqnum_id) {
        assert_se(from);
        assert_se(to);
        assert_se(o);
        assert_se(p > 0);

        if (!journal_file_writable(to))
                return -EPERM;

        // Timestamps and boot ID are copied now, because o may no longer point at the entry once
        // other objects have been accessed.
        DualTimestamp ts = {le64toh(o->entry.realtime), le64toh(o->entry.monotonic)};
        vx_id128_t boot_id = o->entry.boot_id;
        uint64_t n = journal_file_entry_n_items(from, o);
        if (n == 0)
                return 0;

        // The item list lives on the heap: an entry may have very many.
        Owned<EntryItem, free> items{malloc_array<EntryItem>(n)};
        if (!items)
                return -ENOMEM;
        // Offsets first: reading data objects may move the window the entry lies in.
        for (uint64_t i = 0; i < n; i++)
                items.get()[i].object_offset = entry_item_offset(from, o, i);

        // Payloads are copied out before the target is written: both files may share one cache.
        OwnedStr buffer;
        // buffer_size only grows, so one buffer serves all payloads; m counts the items that were
        // kept.
        size_t buffer_size = 0, m = 0;
        uint64_t xor_hash = 0;
        for (uint64_t i = 0; i < n; i++) {
                void *data = nullptr;
                size_t l = 0;
                int r = journal_file_data_payload(from, nullptr, items.get()[i].object_offset, nullptr, 0, 0, &data,
                                                  &l);
                // A damaged data object costs only its own field, and the rest of the entry is
                // still copied. Other errors end the copy; data objects appended by then stay in
                // the target, but no entry is written for them.
                if (IN_SET(r, -EADDRNOTAVAIL, -EBADMSG)) {
                        errno = -r;
                        log_debug_errno(r, "Entry item %" PRIu64 " data object is bad, skipping over it: %m", i);
                        continue;
                }
                if (r < 0)
                        return r;
                // No valid field has an empty payload. Unlike the damage above, this gives up on
                // the whole entry.
                if (l == 0)
                        return -EBADMSG;
                if (l > buffer_size) {
                        // On failure the old block is still valid and stays owned by buffer. On
                        // success realloc() has already dealt with it, so ownership is released
                        // before the new pointer is stored; a plain reset() would free it twice.
                        char *q = static_cast<char *>(realloc(buffer.get(), l));
                        if (!q)
                                return -ENOMEM;
                        (void) buffer.release();
                        buffer.reset(q);
                        buffer_size = l;
                }
                memcpy(buffer.get(), data, l);

                Object *u = nullptr;
                uint64_t h = 0;
                if (r = journal_file_append_data(to, buffer.get(), l, &u, &h); r < 0)
                        return r;
                uint64_t hash = le64toh(u->data.hash);
                // Keyed hashes depend on the file, so their combination would differ for the same
                // entry in two files. The unkeyed hash of the payload keeps xor_hash comparable;
                // without keyed hashes the stored one serves directly.
                xor_hash ^= journal_file_keyed_hash(to) ? lookup3_hash64(buffer.get(), l) : hash;
                // The array is reused in place. m never exceeds i, and slot i has been read by
                // now, so no pending source offset is overwritten: with four items and the second
                // one bad, slots 0 to 2 end up filled.
                items.get()[m++] = {h, hash};
        }
        if (m == 0)
                return 0;

        // The entry keeps its original timestamps, boot ID and the source's machine ID.
        int r = journal_file_append_entry_internal(to, &ts, &boot_id, &from->header->machine_id, xor_hash, items.get(),
                                                   m, seqnum, seqnum_id, nullptr, nullptr);
        // Writes to the mapping can fault without the append noticing, so even an apparent success
        // turns into -EIO here.
        if (mmap_cache_fd_got_sigbus(to->cache_fd))
                return -EIO;
        return r;
}
