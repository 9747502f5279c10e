// The verifier: a first pass checks every object on its own and the header's counters, and lists the
// offsets of data, entry and entry-array objects in sorted temporary files; a second pass follows the
// entry-array chain and the data hash table and checks every reference against those lists.
#include "journal-verify.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc-util.h"
#include "compress.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "terminal-util.h"
#include "time-util.h"
#include "tmpfile-util.h"

namespace {

// Exclusive upper bound for timestamps. Read as microseconds, 2^55 is roughly 1,140 years, so a
// value at or above it is taken as damage and not as a real clock reading.
constexpr uint64_t REALTIME_LIMIT = UINT64_C(1) << 55;

// Zero passes, because 0 % 8 is 0. That suits links, where 0 means "none"; a caller that needs a
// real target has to refuse 0 itself, as the entry item check does.
bool valid_offset(uint64_t p) {
        return p % 8 == 0;
}
// Zero is refused here, while valid_monotonic accepts it: a clock that counts from boot may read
// 0, but a stored wall-clock time may not.
bool valid_realtime(uint64_t u) {
        return u > 0 && u < REALTIME_LIMIT;
}
bool valid_monotonic(uint64_t u) {
        return u < REALTIME_LIMIT;
}

// The offsets of one object type, written in the first pass and searched in the second.
struct OffsetList {
        // Buffered writer over the temporary file. It owns the descriptor that cache_fd reads
        // through, so both must live equally long.
        FILE *stream = nullptr;
        // The same file registered with the journal's mmap cache. Lookups read through this
        // mapping and not through stream, so they see only what has been flushed.
        MMapFileDescriptor *cache_fd = nullptr;
        // Number of offsets written, which is also the length of the range that contains()
        // searches.
        uint64_t n = 0;

        // The cache registration goes first, while the descriptor is still open; fclose then
        // closes the descriptor. Members left null by a failed open_list are possible here.
        ~OffsetList() {
                mmap_cache_fd_free(cache_fd);
                if (stream)
                        (void) fclose(stream);
        }
        // Offsets must be added in rising order, since contains() bisects the file. The first pass
        // ensures this by walking the journal from front to back. n grows only after a successful
        // write.
        int add(uint64_t p) {
                if (fwrite(&p, sizeof(p), 1, stream) != 1)
                        return -EIO;
                n++;
                return 0;
        }
        // Returns 1 when p was listed, 0 when it was not, or a negative errno from the cache. Call
        // it only after flush_list, or offsets still in the stream's buffer are missed.
        int contains(uint64_t p) const { return contains_uint64(cache_fd, n, p); }
};

// State shared by both passes. The first pass fills the three lists and moves walk_offset; the
// second pass only searches the lists. Their destructors release the temporary files on whichever
// path journal_file_verify leaves.
struct Verifier {
        JournalFile *f;
        bool show_progress;
        // Set once a bar has been drawn and not reset, so that flush_progress leaves the terminal
        // alone in a run that drew nothing.
        bool progress_shown = false;
        usec_t last_draw = 0;
        OffsetList data, entries, entry_arrays;
        // Where the first pass stands, used for the final corruption message. After that pass it
        // stays at the tail object, so a fault found in the second pass is summarised with the
        // tail's offset; the exact place is in the message logged by fault.
        uint64_t walk_offset = 0;
};

// Blanks the bar so that a log line can start on a clean row. The width must match draw_progress:
// w cells for the bar plus 5 for the percentage, which is a space, three digits and the percent
// sign.
void flush_progress(Verifier &v) {
        if (!v.progress_shown || !on_tty())
                return;
        unsigned w = columns() * 3 / 4;
        fputc('\r', stdout);
        for (unsigned i = 0; i < w + 5; i++)
                fputc(' ', stdout);
        fputc('\r', stdout);
        fflush(stdout);
}

// value runs from 0 to 0xFFFF over the whole verification. The first pass uses 0 to 0x7FFF, the
// entry-array chain 0x8000 to 0xBFFF and the data hash table 0xC000 to 0xFFFF, so the bar only
// moves forward from one phase to the next.
void draw_progress(Verifier &v, uint64_t value) {
        if (!v.show_progress || !on_tty())
                return;
        usec_t n = now(CLOCK_MONOTONIC);
        // At most one redraw per 40 ms, as this is called for each object and each bucket.
        // last_draw is 0 before the first draw, which is therefore not delayed.
        if (v.last_draw != 0 && n < v.last_draw + 40 * USEC_PER_MSEC)
                return;
        v.last_draw = n;
        v.progress_shown = true;

        bool colors = get_color_mode() != COLOR_OFF;
        unsigned w = columns() * 3 / 4;
        // Filled cells, rounded down. With 80 columns w is 60, and value 0x8000 gives 60 * 32768 /
        // 65535 = 30 cells and 50 percent.
        uint64_t k = w * value / 0xFFFF;
        // Starting and ending with a carriage return keeps the bar on one row, where the next draw
        // overwrites it.
        fputc('\r', stdout);
        if (colors)
                fputs("\33[?25l", stdout);
        fputs(colors ? "\033[0;1;32m" : "", stdout);
        for (uint64_t i = 0; i < k; i++)
                fputs("\u2588", stdout);
        fputs(colors ? "\033[0m" : "", stdout);
        for (uint64_t i = k; i < w; i++)
                fputs("\u2591", stdout);
        printf(" %3" PRIu64 "%%", 100 * value / 0xFFFF);
        fputc('\r', stdout);
        // Shows the cursor again after each draw, so an abort between two draws does not leave the
        // terminal without one.
        if (colors)
                fputs("\33[?25h", stdout);
        fflush(stdout);
}

// Maps position out of total onto base up to base + range. For base 0x8000, range 0x3FFF and 1 of
// 4 done, the result is 0x8000 + 16383 / 4 = 0x8FFF. A total of 0 or a position past the end gives
// the full value, which also avoids dividing by zero.
uint64_t scaled(uint64_t base, uint64_t range, uint64_t position, uint64_t total) {
        if (total == 0 || position >= total)
                return base + range;
        return base + position * range / total;
}

// Logs "<offset>: <message>" at error level and returns error.
__attribute__((format(printf, 4, 5))) int fault(Verifier &v, uint64_t offset, int error, const char *format, ...) {
        // The bar is wiped before logging, otherwise the message would be written over its
        // remains.
        flush_progress(v);
        // A message longer than this buffer is cut off by vsnprintf, not overrun.
        char text[LINE_MAX];
        va_list ap;
        va_start(ap, format);
        (void) vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        log_error("%06" PRIx64 ": %s", offset, text);
        // Handing the error back lets a caller log and fail in one return statement.
        return error;
}

// The hash of a data or field object's payload, decoded as the file's reader would (within its cap).
int hash_payload(Verifier &v, Object *o, uint64_t offset, uint64_t *ret) {
        JournalFile *f = v.f;
        uint8_t c = o->object.flags & _OBJECT_COMPRESSED_MASK;
        // Accepts no flag or exactly one known flag. The first pass has already reported objects
        // with several flags, so this guards the decoder against a combination it could not choose
        // a method for.
        if (!IN_SET(c, 0, OBJECT_COMPRESSED_XZ, OBJECT_COMPRESSED_LZ4, OBJECT_COMPRESSED_ZSTD))
                return -EBADMSG;
        if (o->object.type == OBJECT_FIELD) {
                // The subtraction cannot wrap, because verify_object has already refused field
                // objects whose size does not exceed the payload's offset. Fields are hashed as
                // stored, since only data objects may be compressed.
                uint64_t l = le64toh(o->object.size) - offsetof(FieldObject, payload);
                *ret = journal_file_hash_data(f, o->field.payload, l);
                return 0;
        }
        // d and l are filled in by the payload reader. For a compressed object they describe the
        // decoded bytes, so the stored hash is compared with the hash of the content and not of
        // its compressed form.
        void *d = nullptr;
        size_t l = 0;
        int r = journal_file_data_payload(f, o, offset, nullptr, 0, 0, &d, &l);
        if (r < 0) {
                const char *name = c == OBJECT_COMPRESSED_XZ     ? "XZ"
                                   : c == OBJECT_COMPRESSED_LZ4  ? "LZ4"
                                   : c == OBJECT_COMPRESSED_ZSTD ? "ZSTD"
                                                                 : "plain";
                // The %m in the format prints the text for errno and takes no argument, so the
                // result is put there first.
                errno = -r;
                return fault(v, offset, r, "%s decompression failed: %m", name);
        }
        *ret = journal_file_hash_data(f, d, l);
        return 0;
}

// Checks one object using its own bytes alone: sizes, hash, timestamps and the alignment of links.
// Whether a link leads to an object of the right type is left to the second pass, as the target
// may lie further on and not be listed yet. Returns 0 or a negative errno.
int verify_object(Verifier &v, Object *o, uint64_t offset) {
        JournalFile *f = v.f;
        uint64_t size = le64toh(o->object.size);
        bool compact = journal_file_compact(f);

        // Checked ahead of the switch so that the cases below can read their payloads as plain
        // bytes; only the data case has to deal with decoding.
        if ((o->object.flags & _OBJECT_COMPRESSED_MASK) && o->object.type != OBJECT_DATA)
                return fault(v, offset, -EBADMSG,
                             "Found compressed object of type %s that isn't of type data, which is not allowed.",
                             journal_object_type_to_string(ObjectType(o->object.type)));

        switch (o->object.type) {
        case OBJECT_DATA: {
                uint64_t entry = le64toh(o->data.entry_offset), n = le64toh(o->data.n_entries);
                if (entry == 0)
                        log_debug("%06" PRIx64 ": Unused data (entry_offset==0)", offset);
                // Both fields must be zero or both non-zero. An entry_offset of 0 with n_entries 3
                // is refused, and so is a set entry_offset with a count of 0. Data that no entry
                // uses any more is legal and only logged at debug level.
                if ((entry == 0) != (n == 0))
                        return fault(v, offset, -EBADMSG, "Bad n_entries: %" PRIu64, n);
                // In compact files the payload begins at a different offset, so the minimum size
                // depends on the format.
                size_t start = compact ? offsetof(DataObject, compact.payload) : offsetof(DataObject, payload);
                // Equality is refused too: a data object needs at least one payload byte.
                if (size <= start)
                        return fault(v, offset, -EBADMSG, "Bad object size (<= %zu): %" PRIu64, start, size);
                uint64_t h = 0;
                if (int r = hash_payload(v, o, offset, &h); r < 0)
                        return r;
                if (h != le64toh(o->data.hash))
                        return fault(v, offset, -EBADMSG, "Invalid hash (%08" PRIx64 " vs. %08" PRIx64 ")",
                                     le64toh(o->data.hash), h);
                // These links may be 0 at the end of a chain or when absent, which valid_offset
                // lets through. Only misaligned values fail here.
                uint64_t nh = le64toh(o->data.next_hash_offset), nf = le64toh(o->data.next_field_offset),
                         ea = le64toh(o->data.entry_array_offset);
                if (!valid_offset(nh) || !valid_offset(nf) || !valid_offset(entry) || !valid_offset(ea))
                        return fault(v, offset, -EBADMSG,
                                     "Invalid offset (next_hash_offset=%06" PRIx64 ", next_field_offset=%06" PRIx64
                                     ", entry_offset=%06" PRIx64 ", entry_array_offset=%06" PRIx64,
                                     nh, nf, entry, ea);
                return 0;
        }
        case OBJECT_FIELD: {
                // Has to come before the hash, whose payload length is size minus this offset and
                // would wrap around for a shorter object.
                if (size <= offsetof(FieldObject, payload))
                        return fault(v, offset, -EBADMSG, "Bad field size (<= %zu): %" PRIu64,
                                     offsetof(FieldObject, payload), size);
                uint64_t h = 0;
                if (int r = hash_payload(v, o, offset, &h); r < 0)
                        return r;
                if (h != le64toh(o->field.hash))
                        return fault(v, offset, -EBADMSG, "Invalid hash (%08" PRIx64 " vs. %08" PRIx64 ")",
                                     le64toh(o->field.hash), h);
                uint64_t nh = le64toh(o->field.next_hash_offset), hd = le64toh(o->field.head_data_offset);
                if (!valid_offset(nh) || !valid_offset(hd))
                        return fault(v, offset, -EBADMSG,
                                     "Invalid offset (next_hash_offset=%06" PRIx64 ", head_data_offset=%06" PRIx64, nh,
                                     hd);
                return 0;
        }
        case OBJECT_ENTRY: {
                // Compact files store an item as a bare 32-bit offset; the regular format uses a
                // full EntryItem.
                uint64_t item = compact ? 4 : sizeof(EntryItem);
                // The lower bound is tested first, so the unsigned subtraction in the second test
                // cannot wrap. The remainder test makes sure the body holds whole items: 12 bytes
                // of compact body are 3 items, 14 bytes are refused.
                if (size < offsetof(EntryObject, items) || (size - offsetof(EntryObject, items)) % item != 0)
                        return fault(v, offset, -EBADMSG, "Bad entry size (<= %zu): %" PRIu64,
                                     offsetof(EntryObject, items), size);
                uint64_t n = (size - offsetof(EntryObject, items)) / item;
                // An entry without items is refused, so verify_entry can count on at least one.
                if (n == 0)
                        return fault(v, offset, -EBADMSG, "Invalid number items in entry: %" PRIu64, n);
                // Sequence numbers start above 0, so 0 marks an entry that was not properly
                // written.
                if (le64toh(o->entry.seqnum) == 0)
                        return fault(v, offset, -EBADMSG, "Invalid entry seqnum: %" PRIx64, le64toh(o->entry.seqnum));
                if (!valid_realtime(le64toh(o->entry.realtime)))
                        return fault(v, offset, -EBADMSG, "Invalid entry realtime timestamp: %" PRIu64,
                                     le64toh(o->entry.realtime));
                if (!valid_monotonic(le64toh(o->entry.monotonic)))
                        return fault(v, offset, -EBADMSG, "Invalid entry monotonic timestamp: %" PRIu64,
                                     le64toh(o->entry.monotonic));
                // Items are copied out with memcpy because the array is addressed as raw bytes
                // whose stride depends on the format. The offset is the first 8 bytes of a regular
                // item.
                for (uint64_t i = 0; i < n; i++) {
                        uint64_t q;
                        if (compact) {
                                uint32_t x;
                                memcpy(&x, o->entry.items + 4 * i, sizeof(x));
                                q = le32toh(x);
                        } else {
                                memcpy(&q, o->entry.items + sizeof(EntryItem) * i, sizeof(q));
                                q = le64toh(q);
                        }
                        // Zero needs its own test, as valid_offset accepts it. Unlike a chain
                        // link, an item must name a data object.
                        if (q == 0 || !valid_offset(q))
                                return fault(v, offset, -EBADMSG,
                                             "Invalid entry item (%" PRIu64 "/%" PRIu64 ") offset: %06" PRIx64, i, n,
                                             q);
                }
                return 0;
        }
        case OBJECT_DATA_HASH_TABLE:
        case OBJECT_FIELD_HASH_TABLE: {
                const char *name = journal_object_type_to_string(ObjectType(o->object.type));
                // As above, the lower bound protects the subtraction. A bucket takes 16 bytes, a
                // 64-bit head and a 64-bit tail offset, and a table with no buckets is refused.
                if (size < offsetof(HashTableObject, items) || (size - offsetof(HashTableObject, items)) % 16 != 0 ||
                    size - offsetof(HashTableObject, items) == 0)
                        return fault(v, offset, -EBADMSG, "Invalid %s size: %" PRIu64, name, size);
                uint64_t n = (size - offsetof(HashTableObject, items)) / 16;
                for (uint64_t i = 0; i < n; i++) {
                        uint64_t head = le64toh(o->hash_table.items[i].head_hash_offset),
                                 tail = le64toh(o->hash_table.items[i].tail_hash_offset);
                        if (head != 0 && !valid_offset(head))
                                return fault(v, offset, -EBADMSG,
                                             "Invalid %s hash table item (%" PRIu64 "/%" PRIu64
                                             ") head_hash_offset: %06" PRIx64,
                                             name, i, n, head);
                        if (tail != 0 && !valid_offset(tail))
                                return fault(v, offset, -EBADMSG,
                                             "Invalid %s hash table item (%" PRIu64 "/%" PRIu64
                                             ") tail_hash_offset: %06" PRIx64,
                                             name, i, n, tail);
                        // An empty bucket has neither end; a used one has both, and they are equal
                        // when the chain holds a single object. One without the other means the
                        // bucket was only half updated.
                        if ((head == 0) != (tail == 0))
                                return fault(v, offset, -EBADMSG,
                                             "Invalid %s hash table item (%" PRIu64 "/%" PRIu64
                                             "): head_hash_offset=%06" PRIx64 " tail_hash_offset=%06" PRIx64,
                                             name, i, n, head, tail);
                }
                return 0;
        }
        case OBJECT_ENTRY_ARRAY: {
                uint64_t item = compact ? 4 : 8;
                // An object too short for its own header gets a body of 0, which the next test
                // refuses, instead of a wrapped huge size.
                uint64_t body =
                        size >= offsetof(EntryArrayObject, items) ? size - offsetof(EntryArrayObject, items) : 0;
                if (body == 0 || body % item != 0)
                        return fault(v, offset, -EBADMSG, "Invalid object entry array size: %" PRIu64, size);
                uint64_t next = le64toh(o->entry_array.next_entry_array_offset);
                // A next offset of 0 is accepted and marks the last array of a chain.
                if (!valid_offset(next))
                        return fault(v, offset, -EBADMSG,
                                     "Invalid object entry array next_entry_array_offset: %06" PRIx64, next);
                uint64_t n = body / item;
                for (uint64_t i = 0; i < n; i++) {
                        uint64_t q;
                        if (compact) {
                                uint32_t x;
                                memcpy(&x, o->entry_array.items + 4 * i, sizeof(x));
                                q = le32toh(x);
                        } else {
                                memcpy(&q, o->entry_array.items + 8 * i, sizeof(q));
                                q = le64toh(q);
                        }
                        // Zero slots are allowed here, because arrays are allocated with room to
                        // grow. The second pass reads only as many slots as there are entries, and
                        // a zero within that range fails its ordering test.
                        if (q != 0 && !valid_offset(q))
                                return fault(v, offset, -EBADMSG,
                                             "Invalid object entry array item (%" PRIu64 "/%" PRIu64 "): %06" PRIx64, i,
                                             n, q);
                }
                return 0;
        }
        case OBJECT_TAG:
                // Tags have a fixed layout, so the size must match exactly.
                if (size != sizeof(TagObject))
                        return fault(v, offset, -EBADMSG, "Invalid object tag size: %" PRIu64, size);
                if (!valid_monotonic(le64toh(o->tag.epoch)))
                        return fault(v, offset, -EBADMSG, "Invalid object tag epoch: %" PRIu64, le64toh(o->tag.epoch));
                return 0;
        // Types without a case pass unchecked; the first pass still counts them in n_objects.
        default:
                return 0;
        }
}

// Compares a hash table object found by the walk with the place and size that the header gives for
// it. count is the caller's tally for this table type and is raised only when the checks pass.
int verify_hash_table(Verifier &v, Object *o, uint64_t p, uint64_t *count, uint64_t header_offset,
                      uint64_t header_size) {
        const char *name = journal_object_type_to_string(ObjectType(o->object.type));
        if (*count > 1)
                return fault(v, p, -EBADMSG, "More than one %s: %" PRIu64, name, *count);
        // The header points at the buckets and not at the start of the object, hence the added
        // offset. A table at any position other than the recorded one fails here.
        if (header_offset != p + offsetof(HashTableObject, items))
                return fault(v, p, -EBADMSG, "Header offset for %s invalid (%" PRIu64 " != %" PRIu64 ")", name,
                             header_offset, p + offsetof(HashTableObject, items));
        // The header's size is in bytes and covers the buckets only, without the object header.
        if (header_size != le64toh(o->object.size) - offsetof(HashTableObject, items))
                return fault(v, p, -EBADMSG, "Header size for %s invalid (%" PRIu64 " != %" PRIu64 ")", name,
                             header_size, le64toh(o->object.size) - offsetof(HashTableObject, items));
        (*count)++;
        return 0;
}

// Returns 1 when the data object at p is reachable from its hash bucket, 0, or a negative errno.
int data_object_in_hash_table(Verifier &v, uint64_t hash, uint64_t p) {
        JournalFile *f = v.f;
        // The header stores the table's size in bytes, so it is divided to get the number of
        // buckets. Zero buckets means nothing can be reachable, and returning early keeps the
        // modulo below from dividing by zero.
        uint64_t n = le64toh(f->header->data_hash_table_size) / sizeof(HashItem);
        if (n == 0)
                return 0;
        // Mapped on each call, since other accesses to the file in between may have replaced the
        // window.
        if (int r = journal_file_map_data_hash_table(f); r < 0) {
                errno = -r;
                log_error_errno(r, "Failed to map data hash table: %m");
                return r;
        }
        // The hash picks the bucket: with 1000 buckets, hash 4660 belongs to bucket 660. From
        // there the chain is followed through next_hash_offset until p or the end is met.
        uint64_t q = le64toh(f->data_hash_table[hash % n].head_hash_offset);
        while (q != 0) {
                if (q == p)
                        return 1;
                Object *o = nullptr;
                if (int r = journal_file_move_to_object(f, OBJECT_DATA, q, &o); r < 0)
                        return r;
                uint64_t next = le64toh(o->data.next_hash_offset);
                // A chain that points back would be walked for ever.
                if (next != 0 && next <= q)
                        return fault(v, q, -EBADMSG, "Hash chain has a cycle");
                q = next;
        }
        return 0;
}

// The entry at p, as the item i of the file; last: the file's newest entry, whose links may be cut short.
int verify_entry(Verifier &v, Object *o, uint64_t p, bool last) {
        // Checks the references in both directions: each item must name a listed data object that
        // can be found through its hash bucket, and that data object must in turn list this entry.
        JournalFile *f = v.f;
        uint64_t n = journal_file_entry_n_items(f, o);
        // The offsets are copied to the heap first. The checks below move the file's windows,
        // after which o may no longer point at this entry.
        Owned<uint64_t, free> items{malloc_array<uint64_t>(n)};
        if (!items)
                return -ENOMEM;
        for (uint64_t i = 0; i < n; i++) {
                uint64_t q;
                if (journal_file_compact(f)) {
                        uint32_t x;
                        memcpy(&x, o->entry.items + 4 * i, sizeof(x));
                        q = le32toh(x);
                } else {
                        memcpy(&q, o->entry.items + sizeof(EntryItem) * i, sizeof(q));
                        q = le64toh(q);
                }
                items.get()[i] = q;
        }

        for (uint64_t i = 0; i < n; i++) {
                uint64_t q = items.get()[i];
                // Looking the offset up before moving there means that the bytes at q are read as
                // a data object only if the first pass saw one start at q.
                int r = v.data.contains(q);
                if (r < 0)
                        return r;
                if (r == 0)
                        return fault(v, p, -EBADMSG, "Invalid data object of entry");

                Object *d = nullptr;
                if (r = journal_file_move_to_object(f, OBJECT_DATA, q, &d); r < 0)
                        return r;
                r = data_object_in_hash_table(v, le64toh(d->data.hash), q);
                if (r < 0)
                        return r;
                if (r == 0)
                        return fault(v, q, -EBADMSG, "Data object missing from hash table");

                // The chain walk has visited other data objects, so the object at q is fetched
                // again before it is used.
                if (r = journal_file_move_to_object(f, OBJECT_DATA, q, &d); r < 0)
                        return r;
                uint64_t found = 0;
                // Searches the entries that this data object lists. Only an exact hit counts, so
                // found is compared with p as well as r with 0.
                r = journal_file_move_to_entry_by_offset_for_data(f, d, p, DIRECTION_DOWN, nullptr, &found);
                if (r < 0)
                        return r;
                // The newest entry is excused: a writer may have stopped after appending the entry
                // but before linking it from all its data objects. For an older entry a missing
                // back link is a fault.
                if ((r == 0 || found != p) && !last)
                        return fault(v, p, -EBADMSG, "Entry object not referenced by linked data object at %06" PRIx64,
                                     q);
        }
        return 0;
}

// Reads slot i of an entry array in either format, as a 64-bit offset in host byte order. The
// caller keeps i below the array's item count and makes sure that a still points into a mapped
// window.
uint64_t array_item(JournalFile *f, Object *a, uint64_t i) {
        if (journal_file_compact(f)) {
                uint32_t x;
                memcpy(&x, a->entry_array.items + 4 * i, sizeof(x));
                return le32toh(x);
        }
        uint64_t q;
        memcpy(&q, a->entry_array.items + 8 * i, sizeof(q));
        return le64toh(q);
}

// Follows the main chain of entry arrays from the header and checks each entry on the way. It
// relies on the first pass, which has matched n_entries with the entries really present and has
// filled and flushed the lists.
int verify_entry_array(Verifier &v) {
        JournalFile *f = v.f;
        uint64_t n = le64toh(f->header->n_entries), a = le64toh(f->header->entry_array_offset), done = 0, last = 0;
        while (done < n) {
                draw_progress(v, scaled(0x8000, 0x3FFF, done, n));
                // The chain ended while entries are still due. The message is logged at offset 0
                // as there is no array to point at.
                if (a == 0)
                        return fault(v, 0, -EBADMSG, "Array chain too short at %" PRIu64 " of %" PRIu64, done, n);
                int r = v.entry_arrays.contains(a);
                if (r < 0)
                        return r;
                if (r == 0)
                        return fault(v, a, -EBADMSG, "Invalid array %" PRIu64 " of %" PRIu64, done, n);
                Object *o = nullptr;
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &o); r < 0)
                        return r;
                uint64_t next = le64toh(o->entry_array.next_entry_array_offset);
                // Arrays are only appended, so a later one must lie at a higher offset. Requiring
                // this also makes the loop end on a damaged file, since a cycle has to jump back
                // somewhere.
                if (next != 0 && next <= a)
                        return fault(v, a, -EBADMSG,
                                     "Array chain has cycle at %" PRIu64 " of %" PRIu64
                                     " (jumps back from to %06" PRIx64 ")",
                                     done, n, next);
                // The last array may have unused slots, so the loop below stops at whichever comes
                // first, the array's capacity or the file's entry count.
                uint64_t m = journal_file_entry_array_n_items(f, o);
                for (uint64_t i = 0; i < m && done < n; i++) {
                        uint64_t p = array_item(f, o, i);
                        // last starts at 0 and is kept from one array to the next, so offsets must
                        // rise strictly along the whole chain. Duplicates and empty slots within
                        // the used range fail here too.
                        if (p <= last)
                                return fault(v, a, -EBADMSG, "Entry array not sorted at %" PRIu64 " of %" PRIu64, done,
                                             n);
                        last = p;
                        if (r = v.entries.contains(p); r < 0)
                                return r;
                        if (r == 0)
                                return fault(v, p, -EBADMSG, "Invalid array entry at %" PRIu64 " of %" PRIu64, done, n);
                        Object *e = nullptr;
                        if (r = journal_file_move_to_object(f, OBJECT_ENTRY, p, &e); r < 0)
                                return r;
                        // The last argument is true only for the final entry of the chain: with n
                        // = 5 that is the call made while done is 4.
                        if (r = verify_entry(v, e, p, done + 1 == n); r < 0)
                                return r;
                        done++;
                        // Following the links may have moved the array's window.
                        if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &o); r < 0)
                                return r;
                }
                // next was read before the inner loop, so it does not depend on where the window
                // is now.
                a = next;
        }
        return 0;
}

// Whether entry p is a known entry in the main chain; faults at fault_offset.
int entry_in_main_array(Verifier &v, uint64_t p, uint64_t fault_offset) {
        int r = v.entries.contains(p);
        if (r < 0)
                return r;
        if (r == 0)
                return fault(v, fault_offset, -EBADMSG, "Data object references invalid entry at %06" PRIx64, p);
        // Being a listed object is not enough: the entry must also be found through the main
        // chain, or readers that go through the file in order would miss it.
        uint64_t found = 0;
        r = journal_file_move_to_entry_by_offset(v.f, p, DIRECTION_DOWN, nullptr, &found);
        if (r < 0)
                return r;
        if (r == 0 || found != p)
                return fault(v, p, -EBADMSG, "Entry object doesn't exist in the main entry array");
        return 0;
}

// Checks the entries that one data object lists. The first is stored in the object itself and the
// others in its own chain of arrays, so n_entries = 4 means one direct offset and three array
// slots. The values needed are read from o at the start, before any window moves.
int verify_data(Verifier &v, Object *o, uint64_t p) {
        JournalFile *f = v.f;
        uint64_t n = le64toh(o->data.n_entries), a = le64toh(o->data.entry_array_offset),
                 first = le64toh(o->data.entry_offset);
        // With fewer than two entries the direct offset is enough, so an array would contradict
        // the count.
        if (a != 0 && n < 2)
                return fault(v, p, -EBADMSG,
                             "Entry array present (entry_array_offset=%06" PRIx64 ", but n_entries=%" PRIu64 ")", a, n);
        // Unused data has nothing to follow; the first pass has made sure that its entry_offset is
        // 0 as well.
        if (n == 0)
                return 0;
        if (int r = entry_in_main_array(v, first, p); r < 0)
                return r;

        // Counting starts at 1 for the direct entry, and the first array slot must lie beyond it.
        uint64_t done = 1, last = first;
        while (done < n) {
                if (a == 0)
                        return fault(v, p, -EBADMSG, "Array chain too short");
                int r = v.entry_arrays.contains(a);
                if (r < 0)
                        return r;
                if (r == 0)
                        return fault(v, p, -EBADMSG, "Invalid array offset %06" PRIx64, a);
                Object *ao = nullptr;
                if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &ao); r < 0)
                        return r;
                // Read now, because ao may be stale once the entries below have been looked up.
                uint64_t next = le64toh(ao->entry_array.next_entry_array_offset);
                // The same forward-only rule as in the main chain, again to make sure the walk
                // ends.
                if (next != 0 && next <= a)
                        return fault(v, p, -EBADMSG,
                                     "Array chain has cycle (jumps back from %06" PRIx64 " to %06" PRIx64 ")", a, next);
                uint64_t m = journal_file_entry_array_n_items(f, ao);
                for (uint64_t i = 0; i < m && done < n; i++) {
                        uint64_t q = array_item(f, ao, i);
                        if (q <= last)
                                return fault(v, p, -EBADMSG,
                                             "Data object's entry array not sorted (%" PRIu64 " <= %" PRIu64 ")", q,
                                             last);
                        last = q;
                        if (r = entry_in_main_array(v, q, p); r < 0)
                                return r;
                        done++;
                        // The lookup in the main chain moves to other entry arrays, so this one is
                        // fetched again before its next slot is read.
                        if (r = journal_file_move_to_object(f, OBJECT_ENTRY_ARRAY, a, &ao); r < 0)
                                return r;
                }
                a = next;
        }
        return 0;
}

// Walks each bucket's chain and checks its data objects, so reachable data is covered even when
// its back links are at fault. The table must be mapped before the loop and is mapped again after
// each bucket.
int verify_data_hash_table(Verifier &v) {
        JournalFile *f = v.f;
        uint64_t n = le64toh(f->header->data_hash_table_size) / sizeof(HashItem);
        if (n == 0)
                return 0;
        if (int r = journal_file_map_data_hash_table(f); r < 0) {
                errno = -r;
                log_error_errno(r, "Failed to map data hash table: %m");
                return r;
        }
        for (uint64_t i = 0; i < n; i++) {
                draw_progress(v, scaled(0xC000, 0x3FFF, i, n));
                // last follows the chain to its final object and stays 0 for an empty bucket,
                // ready for the comparison with the tail pointer.
                uint64_t p = le64toh(f->data_hash_table[i].head_hash_offset), last = 0;
                while (p != 0) {
                        int r = v.data.contains(p);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return fault(v, p, -EBADMSG,
                                             "Invalid data object at hash entry %" PRIu64 " of %" PRIu64, i, n);
                        Object *o = nullptr;
                        if (r = journal_file_move_to_object(f, OBJECT_DATA, p, &o); r < 0)
                                return r;
                        // Saved before verify_data runs, which moves the window that o points
                        // into.
                        uint64_t next = le64toh(o->data.next_hash_offset);
                        if (next != 0 && next <= p)
                                return fault(v, p, -EBADMSG,
                                             "Hash chain has a cycle in hash entry %" PRIu64 " of %" PRIu64, i, n);
                        // An object in the wrong bucket would never be found by a lookup, which
                        // goes straight to hash % n.
                        if (le64toh(o->data.hash) % n != i)
                                return fault(v, p, -EBADMSG,
                                             "Hash value mismatch in hash entry %" PRIu64 " of %" PRIu64, i, n);
                        if (r = verify_data(v, o, p); r < 0)
                                return r;
                        last = p;
                        p = next;
                }
                // The table may have been remapped while following the links.
                if (int r = journal_file_map_data_hash_table(f); r < 0)
                        return r;
                // The tail must be the last object reached from the head. For an empty bucket this
                // requires a tail of 0.
                if (last != le64toh(f->data_hash_table[i].tail_hash_offset))
                        return fault(v, 0, -EBADMSG,
                                     "Tail hash pointer mismatch in hash table (%" PRIu64 " != %" PRIu64 ")", last,
                                     le64toh(f->data_hash_table[i].tail_hash_offset));
        }
        return 0;
}

// Creates one temporary list and registers it with the journal's own mmap cache. On failure the
// members already set are left for the OffsetList destructor, and the message has been logged.
int open_list(Verifier &v, OffsetList &l, const char *dir, const char *what) {
        int fd = open_tmpfile_unlinkable(dir, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
                errno = -fd;
                return log_error_errno(fd, "Failed to create %s file: %m", what);
        }
        // Holds the descriptor through the early returns below; it is released only once the
        // stream has taken it over, so it is closed exactly once.
        OwnedFd owned{fd};
        int r = mmap_cache_add_fd(mmap_cache_fd_cache(v.f->cache_fd), fd, PROT_READ | PROT_WRITE, &l.cache_fd);
        if (r < 0) {
                errno = -r;
                return log_error_errno(r, "Failed to cache %s file: %m", what);
        }
        l.stream = fdopen(fd, "w+");
        if (!l.stream) {
                // The registration is dropped here because the descriptor is closed on return.
                // Storing the result keeps the destructor from meeting the old pointer.
                l.cache_fd = mmap_cache_fd_free(l.cache_fd);
                return log_error_errno(errno, "Failed to open %s file stream: %m", what);
        }
        (void) owned.release();
        return 0;
}

// Moves buffered offsets into the file. Without this a lookup through the mapping would miss the
// last ones and report sound objects as invalid.
int flush_list(OffsetList &l, const char *what) {
        if (fflush(l.stream) != 0)
                return log_error_errno(errno, "Failed to flush %s file stream: %m", what);
        return 0;
}

// Walks the objects in file order from the end of the header to the tail object, checking each one
// and recording the offsets that the second pass needs. The counts gathered on the way are
// compared with the header at the end, and the lists are flushed last.
int first_pass(Verifier &v) {
        JournalFile *f = v.f;
        Header *h = f->header;
        uint64_t n_objects = 0, n_entries = 0, n_data = 0, n_fields = 0, n_data_hash_tables = 0,
                 n_field_hash_tables = 0, n_entry_arrays = 0, n_tags = 0;
        bool found_main_entry_array = false, entry_seen = false;
        uint64_t entry_seqnum = 0, entry_monotonic = 0, entry_realtime = 0;
        vx_id128_t entry_boot_id = {};
        // A tail of 0 means the file holds no objects. The walk is skipped, and the comparisons
        // below then require the header's counters to be 0.
        uint64_t tail = le64toh(h->tail_object_offset);

        uint64_t p = le64toh(h->header_size);
        while (tail != 0) {
                v.walk_offset = p;
                draw_progress(v, scaled(0, 0x7FFF, p, tail));

                Object *o = nullptr;
                if (int r = journal_file_move_to_object(f, OBJECT_UNUSED, p, &o); r < 0) {
                        // Set for the %m in the message that follows.
                        errno = -r;
                        return fault(v, p, r, "Invalid object: %m");
                }
                // The walk stepped over the tail offset, so that offset is not the start of an
                // object. The message names the header field, which is the value at fault.
                if (p > tail)
                        return fault(v, offsetof(Header, tail_object_offset), -EBADMSG,
                                     "Invalid tail object pointer (%" PRIu64 " > %" PRIu64 ")", p, tail);
                // Before the object checks, whose payload decoding would refuse it less precisely.
                uint8_t c = o->object.flags & _OBJECT_COMPRESSED_MASK;
                // c & (c - 1) clears the lowest set bit, so anything left means at least two
                // flags: 4 gives 4 & 3 = 0, while 6 gives 6 & 5 = 4.
                if (c & (c - 1))
                        return fault(v, p, -EINVAL, "Object has multiple compression flags set (flags: 0x%x)",
                                     o->object.flags);
                // verify_object has often logged the detail already; this second message ties it
                // to the walk and also covers errors that were returned silently.
                if (int r = verify_object(v, o, p); r < 0) {
                        errno = -r;
                        return fault(v, p, r, "Invalid object contents: %m");
                }

                // A reader decides from the header's flags whether it can open the file, so an
                // object must not use a compression that the header does not announce.
                uint32_t incompat = le32toh(h->incompatible_flags);
                if ((c & OBJECT_COMPRESSED_XZ) && !(incompat & HEADER_INCOMPATIBLE_COMPRESSED_XZ))
                        return fault(v, p, -EBADMSG, "XZ compressed object in file without XZ compression");
                if ((c & OBJECT_COMPRESSED_LZ4) && !(incompat & HEADER_INCOMPATIBLE_COMPRESSED_LZ4))
                        return fault(v, p, -EBADMSG, "LZ4 compressed object in file without LZ4 compression");
                if ((c & OBJECT_COMPRESSED_ZSTD) && !(incompat & HEADER_INCOMPATIBLE_COMPRESSED_ZSTD))
                        return fault(v, p, -EBADMSG, "ZSTD compressed object in file without ZSTD compression");

                switch (o->object.type) {
                case OBJECT_DATA:
                        if (int r = v.data.add(p); r < 0)
                                return r;
                        n_data++;
                        break;
                case OBJECT_FIELD:
                        n_fields++;
                        break;
                case OBJECT_ENTRY: {
                        if (int r = v.entries.add(p); r < 0)
                                return r;
                        uint64_t seqnum = le64toh(o->entry.seqnum), realtime = le64toh(o->entry.realtime),
                                 monotonic = le64toh(o->entry.monotonic);
                        // The first entry in file order must match the head fields of the header;
                        // each later one is compared with its predecessor.
                        if (!entry_seen) {
                                if (seqnum != le64toh(h->head_entry_seqnum))
                                        return fault(v, p, -EBADMSG,
                                                     "Head entry sequence number incorrect (%" PRIu64 " != %" PRIu64
                                                     ")",
                                                     seqnum, le64toh(h->head_entry_seqnum));
                                if (realtime != le64toh(h->head_entry_realtime))
                                        return fault(v, p, -EBADMSG,
                                                     "Head entry realtime timestamp incorrect (%" PRIu64 " != %" PRIu64
                                                     ")",
                                                     realtime, le64toh(h->head_entry_realtime));
                        } else {
                                // Sequence numbers must rise strictly, but gaps are fine: 7 may be
                                // followed by 9, not by 7.
                                if (entry_seqnum >= seqnum)
                                        return fault(v, p, -EBADMSG,
                                                     "Entry sequence number out of synchronization (%" PRIu64
                                                     " >= %" PRIu64 ")",
                                                     entry_seqnum, seqnum);
                                // Monotonic clocks restart at boot, so they are compared only
                                // between neighbours of the same boot, and equal values are
                                // allowed. Realtime is not compared at all, as the wall clock can
                                // be set back.
                                if (vx_id128_equal(entry_boot_id, o->entry.boot_id) && entry_monotonic > monotonic)
                                        return fault(v, p, -EBADMSG,
                                                     "Entry timestamp out of synchronization (%" PRIu64 " > %" PRIu64
                                                     ")",
                                                     entry_monotonic, monotonic);
                        }
                        entry_seqnum = seqnum;
                        entry_realtime = realtime;
                        entry_monotonic = monotonic;
                        entry_boot_id = o->entry.boot_id;
                        entry_seen = true;
                        n_entries++;
                        break;
                }
                case OBJECT_DATA_HASH_TABLE:
                        if (int r = verify_hash_table(v, o, p, &n_data_hash_tables, le64toh(h->data_hash_table_offset),
                                                      le64toh(h->data_hash_table_size));
                            r < 0)
                                return r;
                        break;
                case OBJECT_FIELD_HASH_TABLE:
                        if (int r = verify_hash_table(v, o, p, &n_field_hash_tables,
                                                      le64toh(h->field_hash_table_offset),
                                                      le64toh(h->field_hash_table_size));
                            r < 0)
                                return r;
                        break;
                case OBJECT_ENTRY_ARRAY:
                        if (int r = v.entry_arrays.add(p); r < 0)
                                return r;
                        // The header names the first array of the main chain. Meeting it during
                        // the walk proves that the offset is the start of an entry array.
                        if (p == le64toh(h->entry_array_offset)) {
                                if (found_main_entry_array)
                                        return fault(v, p, -EBADMSG, "More than one main entry array");
                                found_main_entry_array = true;
                        }
                        n_entry_arrays++;
                        break;
                case OBJECT_TAG:
                        // Sealed files were turned away in journal_file_verify, so a tag has no
                        // place in a file that gets this far.
                        return fault(v, p, -EBADMSG, "Tag object in file without sealing");
                default:
                        break;
                }

                n_objects++;
                // The tail is the last object; leaving here keeps the walk from reading the space
                // behind it.
                if (p == tail)
                        break;
                uint64_t sz = le64toh(o->object.size);
                if ((sz + 7) / 8 * 8 > UINT64_MAX - p)
                        return fault(v, p, -EBADMSG, "Invalid object: %s", "size overflows");
                // Objects start on 8-byte boundaries, so the size is rounded up: an object of 61
                // bytes moves p on by 64.
                p += (sz + 7) / 8 * 8;
        }
        v.walk_offset = tail;

        if (n_objects != le64toh(h->n_objects))
                return fault(v, offsetof(Header, n_objects), -EBADMSG,
                             "Object number mismatch (%" PRIu64 " != %" PRIu64 ")", n_objects, le64toh(h->n_objects));
        if (n_entries != le64toh(h->n_entries))
                return fault(v, offsetof(Header, n_entries), -EBADMSG,
                             "Entry number mismatch (%" PRIu64 " != %" PRIu64 ")", n_entries, le64toh(h->n_entries));
        // Headers can be shorter than the current structure. A counter is compared only if the
        // header is long enough to contain it.
        if (JOURNAL_HEADER_CONTAINS(h, n_data) && n_data != le64toh(h->n_data))
                return fault(v, offsetof(Header, n_data), -EBADMSG, "Data number mismatch (%" PRIu64 " != %" PRIu64 ")",
                             n_data, le64toh(h->n_data));
        if (JOURNAL_HEADER_CONTAINS(h, n_fields) && n_fields != le64toh(h->n_fields))
                return fault(v, offsetof(Header, n_fields), -EBADMSG,
                             "Field number mismatch (%" PRIu64 " != %" PRIu64 ")", n_fields, le64toh(h->n_fields));
        if (JOURNAL_HEADER_CONTAINS(h, n_tags) && n_tags != le64toh(h->n_tags))
                return fault(v, offsetof(Header, n_tags), -EBADMSG, "Tag number mismatch (%" PRIu64 " != %" PRIu64 ")",
                             n_tags, le64toh(h->n_tags));
        if (JOURNAL_HEADER_CONTAINS(h, n_entry_arrays) && n_entry_arrays != le64toh(h->n_entry_arrays))
                return fault(v, offsetof(Header, n_entry_arrays), -EBADMSG,
                             "Entry array number mismatch (%" PRIu64 " != %" PRIu64 ")", n_entry_arrays,
                             le64toh(h->n_entry_arrays));
        // Tested without byte swapping, since zero is the same in either byte order.
        if (h->entry_array_offset != 0 && !found_main_entry_array)
                return fault(v, 0, -EBADMSG, "Missing main entry array");
        // A file without entries has no last entry to compare with the header's tail fields.
        if (entry_seen) {
                if (entry_seqnum != le64toh(h->tail_entry_seqnum))
                        return fault(v, offsetof(Header, tail_entry_seqnum), -EBADMSG,
                                     "Tail entry sequence number incorrect (%" PRIu64 " != %" PRIu64 ")", entry_seqnum,
                                     le64toh(h->tail_entry_seqnum));
                // The header's tail_entry_monotonic is compared only when the flag says that its
                // boot ID belongs to the tail entry and that ID matches the last entry's boot.
                // Otherwise the two readings may come from different clocks.
                if (vx_id128_equal(entry_boot_id, h->tail_entry_boot_id) &&
                    (le32toh(h->compatible_flags) & HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID) &&
                    entry_monotonic != le64toh(h->tail_entry_monotonic))
                        return fault(v, 0, -EBADMSG, "Invalid tail monotonic timestamp (%" PRIu64 " != %" PRIu64 ")",
                                     entry_monotonic, le64toh(h->tail_entry_monotonic));
                if (entry_realtime != le64toh(h->tail_entry_realtime))
                        return fault(v, 0, -EBADMSG, "Invalid tail realtime timestamp (%" PRIu64 " != %" PRIu64 ")",
                                     entry_realtime, le64toh(h->tail_entry_realtime));
        }

        if (int r = flush_list(v.data, "data"); r < 0)
                return r;
        if (int r = flush_list(v.entries, "entry"); r < 0)
                return r;
        return flush_list(v.entry_arrays, "entry array");
}

// Runs the steps in the order they depend on each other: open the lists, check the header's flags,
// fill the lists, then follow the references. The main chain is checked before the hash table,
// because verify_data looks its entries up in that chain.
int verify(Verifier &v) {
        JournalFile *f = v.f;
        const char *dir = nullptr;
        if (int r = var_tmp_dir(&dir); r < 0) {
                errno = -r;
                return log_error_errno(r, "Failed to determine temporary directory: %m");
        }
        if (int r = open_list(v, v.data, dir, "data"); r < 0)
                return r;
        if (int r = open_list(v, v.entries, dir, "entry"); r < 0)
                return r;
        if (int r = open_list(v, v.entry_arrays, dir, "entry array"); r < 0)
                return r;

        // A compatible flag other than this one stands for a feature that these checks do not
        // cover, so the file is refused and not reported as good.
        if (le32toh(f->header->compatible_flags) & ~HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Cannot verify file with unknown extensions.");
        // Reports the exact byte: the offset in the message is the field's position plus i.
        for (size_t i = 0; i < sizeof(f->header->reserved); i++)
                if (f->header->reserved[i] != 0)
                        return fault(v, offsetof(Header, reserved) + i, -EBADMSG, "Reserved field is non-zero");

        if (int r = first_pass(v); r < 0)
                return r;
        if (int r = verify_entry_array(v); r < 0)
                return r;
        return verify_data_hash_table(v);
}

} // namespace

// Bisects n offsets stored in host byte order. They must be in ascending order. Returns 1 if value
// is present, 0 if not, or a negative errno. In the list 8, 16, 24, a search for 24 probes index
// 1, moves lo to 2 and finds it there. With n = 0 the cache is not touched.
int contains_uint64(MMapFileDescriptor *cache_fd, uint64_t n, uint64_t value) {
        uint64_t lo = 0, hi = n;
        while (lo < hi) {
                uint64_t mid = lo + (hi - lo) / 2;
                void *p = nullptr;
                // Maps just the 8 bytes of this probe; the pointer is used at once, before another
                // cache call can replace the window.
                if (int r = mmap_cache_fd_get(cache_fd, MMAP_CACHE_CATEGORY_ANY, false, mid * sizeof(uint64_t),
                                              sizeof(uint64_t), nullptr, &p);
                    r < 0)
                        return r;
                uint64_t x;
                memcpy(&x, p, sizeof(x));
                if (x == value)
                        return 1;
                if (value < x)
                        hi = mid;
                else
                        lo = mid + 1;
        }
        return 0;
}

// Returns 0 or a negative errno. The output times are written only on success, and last_validated
// is not set at all, since nothing is checked against a seal.
int journal_file_verify(JournalFile *f, const char *key, usec_t *first_contained, usec_t *last_validated,
                        usec_t *last_contained, bool show_progress) {
        assert_se(f);
        assert_se(f->header);
        (void) last_validated;

        // Keys and sealed files are turned away before the Verifier exists, so these refusals do
        // not log a corruption message.
        if (key)
                return -EOPNOTSUPP;
        if (le32toh(f->header->compatible_flags) & HEADER_COMPATIBLE_SEALED)
                return -ENOKEY;

        Verifier v{f, show_progress};
        int r = verify(v);
        // Clears the bar on success as well as on failure, so that later output starts on an empty
        // row.
        flush_progress(v);
        if (r < 0) {
                // Size from the file's last stat, guarded against 0 in the percentage. Stopping at
                // offset 2048 of 8192 bytes reports 25%.
                uint64_t size = static_cast<uint64_t>(f->last_stat.st_size);
                log_error("File corruption detected at %s:%" PRIu64 " (of %" PRIu64 " bytes, %" PRIu64 "%%).", f->path,
                          v.walk_offset, size, size > 0 ? 100 * v.walk_offset / size : 0);
                return r;
        }
        // Taken from the header, which the first pass has matched with the first and last entry.
        // If the file has no entries, these are simply the values the header holds.
        if (first_contained)
                *first_contained = le64toh(f->header->head_entry_realtime);
        if (last_contained)
                *last_contained = le64toh(f->header->tail_entry_realtime);
        return 0;
}
