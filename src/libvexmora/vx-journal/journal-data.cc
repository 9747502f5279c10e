// Reading the current entry's payloads, the distinct values of one field and the field names across
// all files, the time span and disk usage of the file set, and the header reports.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "alloc-util.h"
#include "catalog.h"
#include "journal-def.h"
#include "journal-reader.h"
#include "log.h"
#include "string-util.h"

namespace {

// The field hash table's bucket size.
constexpr uint64_t HASH_ITEM_SIZE = sizeof(HashItem);
// Header size from which n_fields is there to read.
constexpr uint64_t HEADER_SIZE_WITH_N_FIELDS = 224;

// Narrower than journal_field_valid() in one way and wider in another: "7UP" passes here and fails
// there, and no length limit applies, but a name with two leading underscores is refused.
bool field_is_valid(const char *p) {
        if (isempty(p) || (p[0] == '_' && p[1] == '_'))
                return false;
        for (; *p; p++)
                if (!(*p >= 'A' && *p <= 'Z') && !(*p >= '0' && *p <= '9') && *p != '_')
                        return false;
        return true;
}

// The enumerate_available functions go on to the next item on these three errors; other negative
// results end their loop and reach the caller.
bool unavailable_field(int r) {
        return r == -ENOBUFS || r == -E2BIG || r == -EPROTONOSUPPORT;
}

// The reader stands on an entry when current_file is set and its current_offset is not 0.
// *ret_file is left unset on failure, so check the result before using it.
int current_entry(vx_journal *j, JournalFile **ret_file, Object **ret) {
        JournalFile *f = j->current_file;
        if (!f || f->current_offset == 0)
                return -EADDRNOTAVAIL;
        int r = journal_file_move_to_object(f, OBJECT_ENTRY, f->current_offset, ret);
        if (r < 0)
                return r;
        *ret_file = f;
        return 0;
}

// Compact files store bare 4-byte offsets, regular ones 16-byte EntryItem records with the offset
// first, so item 3 starts at byte 12 or byte 48 of items. No bound is checked: i must be below
// journal_file_entry_n_items().
uint64_t item_offset(JournalFile *f, Object *o, uint64_t i) {
        if (journal_file_compact(f)) {
                uint32_t v;
                // items is a plain byte array, so memcpy() avoids an integer read through a
                // pointer that may be misaligned.
                memcpy(&v, o->entry.items + 4 * i, sizeof(v));
                return le32toh(v);
        }
        uint64_t v;
        memcpy(&v, o->entry.items + sizeof(EntryItem) * i, sizeof(v));
        return le64toh(v);
}

// A null f starts the walk; after that f->path is the key from which the map finds the successor.
// This order decides which file counts as earlier in seen_in_earlier_file().
JournalFile *next_file(vx_journal *j, JournalFile *f) {
        if (!f)
                return static_cast<JournalFile *>(ordered_hashmap_first(j->files));
        return static_cast<JournalFile *>(ordered_hashmap_next(j->files, f->path));
}

// Files that surely hold no field objects need no duplicate lookup.
bool has_no_fields(JournalFile *f) {
        // n_fields fills bytes 216 to 223, so a header must span at least 224 bytes before the
        // count can be read. A shorter header gives false and the file is searched as usual.
        return le64toh(f->header->header_size) >= HEADER_SIZE_WITH_N_FIELDS && le64toh(f->header->n_fields) == 0;
}

// Catalog texts name fields as @FIELD@: the entry's value, or the name when it has none.
char *lookup_field(const char *field, void *userdata) {
        vx_journal *j = static_cast<vx_journal *>(userdata);
        const void *data;
        size_t size;
        size_t d = strlen(field);
        int r = vx_journal_get_data(j, field, &data, &size);
        // The payload reads FIELD=value, so the value starts at d + 1. For PID and the payload
        // PID=42, d is 3, size is 6, and 2 bytes are copied from position 4. A failed read, a
        // payload above 4096 bytes or one with no room for the equals sign gives the name back.
        if (r < 0 || size > 4096 || size < d + 1)
                return strdup(field);
        return strndup(static_cast<const char *>(data) + d + 1, size - d - 1);
}

// Whether a file the reader walks before f already holds the object find(of, by_hash) looks for, by_hash
// telling that both files hash alike so the hash f gave may be reused: 1, 0, or the first error.
template <class Find>
int seen_in_earlier_file(vx_journal *j, JournalFile *f, Find find) {
        // Stopping at f gives each value one owner, the first file that holds it. If files A and C
        // share a value, A's turn finds nothing before it and reports the value, while C's turn
        // meets it in A and gets 1.
        for (JournalFile *of = next_file(j, nullptr); of && of != f; of = next_file(j, of)) {
                if (has_no_fields(of))
                        continue;
                // If either file uses keyed hashing, the hash stored in f can't be relied on to
                // match in the other, so find() has to look up by content.
                int r = find(of, !journal_file_keyed_hash(of) && !journal_file_keyed_hash(f));
                if (r != 0)
                        return r < 0 ? r : 1;
        }
        return 0;
}

} // namespace

// Scans the current entry's items in order and returns the first payload of the field, so a field
// that occurs twice yields its first value. It does not touch current_field and so can be mixed
// with vx_journal_enumerate_data().
int vx_journal_get_data(vx_journal *j, const char *field, const void **data, size_t *size) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(field, -EINVAL);
        assert_return(data, -EINVAL);
        assert_return(size, -EINVAL);
        assert_return(field_is_valid(field), -EINVAL);

        JournalFile *f;
        Object *o;
        int r = current_entry(j, &f, &o);
        if (r < 0)
                return r;

        size_t field_length = strlen(field);
        uint64_t n = journal_file_entry_n_items(f, o);
        for (uint64_t i = 0; i < n; i++) {
                uint64_t p = item_offset(f, o, i);
                void *d = nullptr;
                size_t l = 0;
                r = journal_file_data_payload(f, nullptr, p, field, field_length, j->data_threshold, &d, &l);
                // A 0 says that this item carries another field.
                if (r == 0)
                        continue;
                // A bad data object costs just that item. If it held the sole match, the scan ends
                // in -ENOENT as though the entry lacked the field.
                if (r == -EADDRNOTAVAIL || r == -EBADMSG) {
                        log_debug_errno(r, "Entry item %" PRIu64 " data object is bad, skipping over it: %m", i);
                        continue;
                }
                if (r < 0)
                        return r;
                *data = d;
                *size = l;
                return 0;
        }
        return -ENOENT;
}

// Hands out one payload per call, with j->current_field as the cursor: 1 with data, 0 once the
// cursor reaches the item count. vx_journal_restart_data() rewinds it.
int vx_journal_enumerate_data(vx_journal *j, const void **data, size_t *size) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(data, -EINVAL);
        assert_return(size, -EINVAL);

        JournalFile *f;
        Object *o;
        int r = current_entry(j, &f, &o);
        if (r < 0)
                return r;

        uint64_t n = journal_file_entry_n_items(f, o);
        // The cursor lives in the reader, so the loop resumes where the last call stopped. With 5
        // items and current_field at 3, items 3 and 4 are left, and at 5 the result is 0.
        for (; j->current_field < n; j->current_field++) {
                uint64_t p = item_offset(f, o, j->current_field);
                void *d = nullptr;
                size_t l = 0;
                r = journal_file_data_payload(f, nullptr, p, nullptr, 0, j->data_threshold, &d, &l);
                if (r == -EADDRNOTAVAIL || r == -EBADMSG) {
                        log_debug_errno(r, "Entry item %" PRIu64 " data object is bad, skipping over it: %m",
                                        j->current_field);
                        // The payload read may have moved the entry's window.
                        if (int k = journal_file_move_to_object(f, OBJECT_ENTRY, f->current_offset, &o); k < 0)
                                return k;
                        continue;
                }
                // current_field is not advanced here, so a repeated call meets the same item.
                // vx_journal_enumerate_available_data() counts on that and does its own step.
                if (r < 0)
                        return r;
                *data = d;
                *size = l;
                // Step past the item before returning, or the next call would hand it out again.
                j->current_field++;
                return 1;
        }
        return 0;
}

int vx_journal_enumerate_available_data(vx_journal *j, const void **data, size_t *size) {
        for (;;) {
                int r = vx_journal_enumerate_data(j, data, size);
                if (r >= 0 || !unavailable_field(r))
                        return r;
                // The failed call left the cursor on the unavailable item; without this step the
                // loop would try it forever.
                j->current_field++;
        }
}

void vx_journal_restart_data(vx_journal *j) {
        if (!j || journal_origin_changed(j))
                return;
        j->current_field = 0;
}

int vx_journal_set_data_threshold(vx_journal *j, size_t sz) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        // The limit goes along with each later payload read. It also caps the names from
        // vx_journal_enumerate_fields(), where 0 means no cap.
        j->data_threshold = sz;
        return 0;
}

int vx_journal_get_data_threshold(vx_journal *j, size_t *sz) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(sz, -EINVAL);
        *sz = j->data_threshold;
        return 0;
}

// Selects the field for vx_journal_enumerate_unique() and puts its walk back to the first file.
// The reader keeps its own copy of the name, so the caller's string need not outlive the call.
int vx_journal_query_unique(vx_journal *j, const char *field) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(field && field_is_valid(field), -EINVAL);

        // Copying before the free() keeps the previous query and its position intact on -ENOMEM.
        char *copy = strdup(field);
        if (!copy)
                return -ENOMEM;
        free(j->unique_field);
        j->unique_field = copy;
        j->unique_file = nullptr;
        j->unique_offset = 0;
        j->unique_file_lost = false;
        return 0;
}

// Walks the files in next_file() order and, in each, the list of data objects that hangs off the
// field object. unique_file and unique_offset keep the place between calls: offset 0 means the
// file's list has yet to be entered, another value is the object last visited. Without an earlier
// vx_journal_query_unique() the result is -EINVAL.
int vx_journal_enumerate_unique(vx_journal *j, const void **data, size_t *size) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(data, -EINVAL);
        assert_return(size, -EINVAL);
        assert_return(j->unique_field, -EINVAL);

        size_t k = strlen(j->unique_field);
        if (!j->unique_file) {
                // With unique_file_lost set, the walk reports its end. Starting over at the first
                // file would repeat values already given.
                if (j->unique_file_lost)
                        return 0;
                j->unique_file = next_file(j, nullptr);
                if (!j->unique_file)
                        return 0;
                j->unique_offset = 0;
        }

        for (;;) {
                JournalFile *f = j->unique_file;
                Object *o;
                int r;
                if (j->unique_offset == 0) {
                        uint64_t p = 0;
                        // When the field is not found, p stays 0 and the file is passed over below
                        // like one whose list has ended.
                        r = journal_file_find_field_object(f, j->unique_field, k, &o, nullptr);
                        if (r < 0)
                                return r;
                        if (r > 0)
                                p = le64toh(o->field.head_data_offset);
                        j->unique_offset = p;
                } else {
                        // Just the offset survives between calls, so the last object is fetched
                        // again to follow its link. Offsets run downwards, for example 900, 700,
                        // 400, then 0 for the end.
                        r = journal_file_move_to_object(f, OBJECT_DATA, j->unique_offset, &o);
                        if (r < 0)
                                return r;
                        uint64_t p = le64toh(o->data.next_field_offset);
                        // The writer puts each new value at the head: a list that does not go
                        // down would never end.
                        if (p != 0 && p >= j->unique_offset)
                                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "%s:offset %06" PRIx64 ": field list does not descend", f->path,
                                                       j->unique_offset);
                        // Stored before the new object is read: a payload error further down
                        // leaves the position on that object, and the next call follows its link
                        // instead of repeating it.
                        j->unique_offset = p;
                }

                if (j->unique_offset == 0) {
                        JournalFile *n = next_file(j, f);
                        if (!n)
                                return 0;
                        j->unique_file = n;
                        continue;
                }

                r = journal_file_move_to_object(f, OBJECT_DATA, j->unique_offset, &o);
                if (r < 0)
                        return r;
                // The lookups in other files run before d is returned, and d may point into this
                // object's mapping, so the mapping has to stay in place.
                r = journal_file_pin_object(f, o);
                if (r < 0)
                        return r;
                uint64_t hash = le64toh(o->data.hash);
                void *d = nullptr;
                size_t l = 0;
                r = journal_file_data_payload(f, o, j->unique_offset, nullptr, 0, j->data_threshold, &d, &l);
                if (r < 0)
                        return r;
                // The payload needs at least the name and the equals sign: for PRIORITY, k is 8
                // and 9 bytes are required. This has to come first to keep memcmp() and the access
                // to byte k within bounds.
                if (l < k + 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "%s:offset %06" PRIx64 ": object has size %zu, expected at least %zu",
                                               f->path, j->unique_offset, l, k + 1);
                // An object of another field on this list means a damaged file, so the call fails
                // instead of passing it off as a value.
                if (memcmp(d, j->unique_field, k) != 0 || static_cast<const char *>(d)[k] != '=')
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "%s:offset %06" PRIx64 ": object does not start with \"%s=\"", f->path,
                                               j->unique_offset, j->unique_field);

                r = seen_in_earlier_file(j, f, [&](JournalFile *of, bool by_hash) {
                        return by_hash ? journal_file_find_data_object_with_hash(of, d, l, hash, nullptr, nullptr)
                                       : journal_file_find_data_object(of, d, l, nullptr, nullptr);
                });
                if (r < 0)
                        return r;
                // An earlier file holds this value. unique_offset still names this object, so the
                // next round moves on along the list.
                if (r > 0)
                        continue;

                *data = d;
                *size = l;
                return 1;
        }
}

// No step is needed here, unlike in vx_journal_enumerate_available_data(): unique_offset is stored
// before the payload is read, so a repeated call moves past the unavailable value.
int vx_journal_enumerate_available_unique(vx_journal *j, const void **data, size_t *size) {
        for (;;) {
                int r = vx_journal_enumerate_unique(j, data, size);
                if (r >= 0 || !unavailable_field(r))
                        return r;
        }
}

// Rewinds the walk but keeps unique_field, so the same field can be listed again without another
// query.
void vx_journal_restart_unique(vx_journal *j) {
        if (!j || journal_origin_changed(j))
                return;
        j->unique_file = nullptr;
        j->unique_offset = 0;
        j->unique_file_lost = false;
}

// Walks each file's field hash table bucket by bucket and each bucket's chain object by object.
// fields_file, fields_hash_table_index and fields_offset keep the place between calls; offset 0
// means the next non-empty bucket is to be found, from the index on. The returned string lies in
// fields_buffer, which the next call may move or overwrite.
int vx_journal_enumerate_fields(vx_journal *j, const char **field) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(field, -EINVAL);

        if (!j->fields_file) {
                if (j->fields_file_lost)
                        return 0;
                j->fields_file = next_file(j, nullptr);
                if (!j->fields_file)
                        return 0;
                j->fields_hash_table_index = 0;
                j->fields_offset = 0;
        }

        for (;;) {
                JournalFile *f = j->fields_file;
                int r;
                if (j->fields_offset == 0) {
                        r = journal_file_map_field_hash_table(f);
                        if (r < 0)
                                return r;
                        // The header gives the table's size in bytes: 16368 bytes are 1023
                        // buckets.
                        uint64_t m = le64toh(f->header->field_hash_table_size) / HASH_ITEM_SIZE;
                        bool found = false;
                        for (; j->fields_hash_table_index < m; j->fields_hash_table_index++) {
                                j->fields_offset =
                                        le64toh(f->field_hash_table[j->fields_hash_table_index].head_hash_offset);
                                // The index stays on this bucket, because its whole chain is
                                // walked before the search goes on.
                                if (j->fields_offset != 0) {
                                        found = true;
                                        break;
                                }
                        }
                        if (!found) {
                                JournalFile *n = next_file(j, f);
                                // fields_file stays on the last file with the index at the table's
                                // end, so a further call carries on from there and does not start
                                // over.
                                if (!n) {
                                        *field = nullptr;
                                        return 0;
                                }
                                j->fields_file = n;
                                j->fields_hash_table_index = 0;
                                j->fields_offset = 0;
                                continue;
                        }
                } else {
                        Object *o;
                        r = journal_file_move_to_object(f, OBJECT_FIELD, j->fields_offset, &o);
                        if (r < 0)
                                return r;
                        uint64_t p = le64toh(o->field.next_hash_offset);
                        // The writer appends to a chain: one that does not go up would never end.
                        if (p != 0 && p <= j->fields_offset)
                                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "%s:offset %06" PRIx64 ": hash chain does not ascend", f->path,
                                                       j->fields_offset);
                        j->fields_offset = p;
                        // End of the chain: offset 0 sends the loop back to the bucket search.
                        // Without the increment it would enter the same bucket again and never
                        // finish.
                        if (p == 0) {
                                j->fields_hash_table_index++;
                                continue;
                        }
                }

                Object *o;
                r = journal_file_move_to_object(f, OBJECT_UNUSED, j->fields_offset, &o);
                if (r < 0)
                        return r;
                if (o->object.type != OBJECT_FIELD)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "%s:offset %06" PRIx64 ": object has type %i, expected %i", f->path,
                                               j->fields_offset, o->object.type, OBJECT_FIELD);

                // object.size includes the 40 bytes ahead of the payload, so a size of 48 gives an
                // 8-byte name.
                size_t sz = le64toh(o->object.size) - offsetof(FieldObject, payload);
                uint64_t hash = le64toh(o->field.hash);
                const void *name = o->field.payload;

                // Lookups in other files may remap: keep the name while they run.
                r = journal_file_pin_object(f, o);
                if (r < 0)
                        return r;

                r = seen_in_earlier_file(j, f, [&](JournalFile *of, bool by_hash) {
                        return by_hash ? journal_file_find_field_object_with_hash(of, name, sz, hash, nullptr, nullptr)
                                       : journal_file_find_field_object(of, name, sz, nullptr, nullptr);
                });
                if (r < 0)
                        return r;
                // fields_offset still names this object, so the next round follows its
                // next_hash_offset.
                if (r > 0)
                        continue;

                // A NUL inside the name would cut short the C string built below.
                if (memchr(name, 0, sz))
                        return -EBADMSG;
                // The cut comes after the duplicate lookup, which needs the whole name. Shortened
                // names can therefore repeat: with a limit of 4, MESSAGE and MESSAGE_ID both come
                // out as MESS.
                if (j->data_threshold > 0 && sz > j->data_threshold)
                        sz = j->data_threshold;

                // If realloc() fails, the old block stays valid and fields_buffer still owns it.
                char *b = static_cast<char *>(realloc(j->fields_buffer, sz + 1));
                if (!b)
                        return -ENOMEM;
                j->fields_buffer = b;
                memcpy(b, name, sz);
                b[sz] = 0;
                // Checked on the copy because field_is_valid() reads up to a closing NUL. An empty
                // name fails here too.
                if (!field_is_valid(b))
                        return -EBADMSG;

                *field = b;
                return 1;
        }
}

// fields_buffer is kept, so a name returned earlier stays readable until the enumeration is used
// again.
void vx_journal_restart_fields(vx_journal *j) {
        if (!j || journal_origin_changed(j))
                return;
        j->fields_file = nullptr;
        j->fields_offset = 0;
        j->fields_hash_table_index = 0;
        j->fields_file_lost = false;
}

// Gives the span of all files together: those covering 100 to 200 and 150 to 300 yield 100 and
// 300. One output may be null, not both. If no file has a span, the result is 0 and the outputs
// are set to 0.
int vx_journal_get_cutoff_realtime_usec(vx_journal *j, uint64_t *from, uint64_t *to) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(from || to, -EINVAL);
        assert_return(from != to, -EINVAL);

        uint64_t fmin = 0, tmax = 0;
        bool first = true;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                usec_t fr, t;
                int r = journal_file_get_cutoff_realtime_usec(f, &fr, &t);
                if (r == -ENOENT || r == 0)
                        continue;
                if (r < 0)
                        return r;
                // The first span replaces the starting zeros; std::min() against 0 would hold fmin
                // at 0 for good.
                if (first) {
                        fmin = fr;
                        tmax = t;
                        first = false;
                } else {
                        fmin = std::min(fr, fmin);
                        tmax = std::max(t, tmax);
                }
        }
        if (from)
                *from = fmin;
        if (to)
                *to = tmax;
        return first ? 0 : 1;
}

// Merges like the realtime variant but for one boot, since monotonic times of different boots
// can't be compared. With no match it returns 0 and sets the outputs to UINT64_MAX, not to 0.
int vx_journal_get_cutoff_monotonic_usec(vx_journal *j, vx_id128_t boot_id, uint64_t *from, uint64_t *to) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        // This test also refuses two null pointers, as they are equal.
        assert_return(from != to, -EINVAL);

        uint64_t fmin = UINT64_MAX, tmax = UINT64_MAX;
        bool found = false;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                usec_t fr, t;
                int r = journal_file_get_cutoff_monotonic_usec(f, boot_id, &fr, &t);
                if (r == -ENOENT || r == 0)
                        continue;
                if (r < 0)
                        return r;
                if (!found) {
                        fmin = fr;
                        tmax = t;
                        found = true;
                } else {
                        fmin = std::min(fr, fmin);
                        tmax = std::max(t, tmax);
                }
        }
        if (from)
                *from = fmin;
        if (to)
                *to = tmax;
        return found;
}

// Sums the space allocated on disk, not the file lengths, so a sparse file can count for less than
// its size. *ret is written only after every file was counted.
int vx_journal_get_usage(vx_journal *j, uint64_t *ret) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(ret, -EINVAL);

        uint64_t sum = 0;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                struct stat st;
                if (fstat(f->fd, &st) < 0)
                        return -errno;
                uint64_t blocks = static_cast<uint64_t>(st.st_blocks);
                // st_blocks is in units of 512 bytes on Linux, so 16 blocks are 8192 bytes.
                // Testing before the multiplication keeps the product from wrapping.
                if (blocks > UINT64_MAX / 512)
                        return -EOVERFLOW;
                uint64_t b = blocks * 512;
                // Written as a subtraction so that the test itself can't overflow.
                if (sum > UINT64_MAX - b)
                        return -EOVERFLOW;
                sum += b;
        }
        *ret = sum;
        return 0;
}

void journal_print_header(vx_journal *j) {
        bool newline = false;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                // Puts a blank line between two reports, with none before the first.
                if (newline)
                        putchar('\n');
                else
                        newline = true;
                journal_file_print_header(f);
        }
}

// Reads MESSAGE_ID from the current entry, fetches the catalog text for it and fills its @FIELD@
// marks from the same entry. *ret is set on success alone.
int vx_journal_get_catalog(vx_journal *j, char **ret) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(ret, -EINVAL);

        const void *data;
        size_t size;
        int r = vx_journal_get_data(j, "MESSAGE_ID", &data, &size);
        if (r < 0)
                return r;
        // The payload's end is known by size alone, so the part after the 11 bytes of
        // "MESSAGE_ID=" is copied to get a terminated string for vx_id128_from_string().
        OwnedStr value{strndup(static_cast<const char *>(data) + strlen("MESSAGE_ID="), size - strlen("MESSAGE_ID="))};
        if (!value)
                return -ENOMEM;
        vx_id128_t id;
        r = vx_id128_from_string(value.get(), &id);
        if (r < 0)
                return r;

        // secure_getenv() gives null in a set-user-ID program, so the default database is used
        // there whatever the environment holds.
        const char *database = secure_getenv("VEXMORA_CATALOG") ?: CATALOG_DATABASE;
        OwnedStr text;
        r = catalog_get(database, id, text.put());
        if (r < 0)
                return r;
        char *t = replace_var(text.get(), lookup_field, j);
        if (!t)
                return -ENOMEM;
        *ret = t;
        return 0;
}

// There is no entry to take values from, so no replace_var() pass runs here. VEXMORA_CATALOG is
// not consulted either.
int vx_journal_get_catalog_for_message_id(vx_id128_t id, char **ret) {
        assert_return(ret, -EINVAL);
        return catalog_get(CATALOG_DATABASE, id, ret);
}
