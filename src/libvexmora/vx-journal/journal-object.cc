// Access to the objects of an open journal file: mapping, validation, reading without a mapping,
// payload decoding and the lookups through the data and field hash tables.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "compress.h"
#include "journal-file.h"
#include "log.h"

namespace {

// Gives the size of a type's fixed part, the least an object of that type may have.
// Variable-length types end it at their payload or items, a tag has one exact size, and a data
// object's payload starts elsewhere in a compact file, so the answer depends on the file as well
// as the type.
uint64_t header_minimum(const JournalFile *f, uint8_t type) {
        switch (type) {
        case OBJECT_DATA:
                return journal_file_compact(f) ? offsetof(DataObject, compact.payload) : offsetof(DataObject, payload);
        case OBJECT_FIELD:
                return offsetof(FieldObject, payload);
        case OBJECT_ENTRY:
                return offsetof(EntryObject, items);
        case OBJECT_DATA_HASH_TABLE:
        case OBJECT_FIELD_HASH_TABLE:
                return offsetof(HashTableObject, items);
        case OBJECT_ENTRY_ARRAY:
                return offsetof(EntryArrayObject, items);
        case OBJECT_TAG:
                return sizeof(TagObject);
        // With 0 any size passes the minimum test, so the type range has to be checked before this
        // value means anything, as check_object_header() does.
        default:
                return 0;
        }
}

// Falls back to a fixed word so that the log calls never hand a null pointer to %s.
const char *type_name(uint8_t type) {
        const char *s = journal_object_type_to_string(static_cast<ObjectType>(type));
        return s ? s : "unknown";
}

// Picks the mmap cache category by using the object type's number directly, so the two enums must
// keep matching values. OBJECT_UNUSED, which callers pass for "any type", goes to the catch-all
// category; an object reached that way may therefore sit at another address than through its own
// type's category.
MMapCacheCategory type_category(uint8_t type) {
        return type > OBJECT_UNUSED && type < _OBJECT_TYPE_MAX ? static_cast<MMapCacheCategory>(type)
                                                               : MMAP_CACHE_CATEGORY_ANY;
}

// Zero counts as unset and is refused. The monotonic clock is tested apart in check_object(), as 0
// is allowed there.
bool valid_realtime(uint64_t u) {
        return u > 0 && u <= VALID_REALTIME_MAX;
}

uint64_t data_payload_offset(const JournalFile *f) {
        return header_minimum(f, OBJECT_DATA);
}

// Compact files store an entry item as a bare 32-bit value, others as a full EntryItem. Item
// counts and size checks must both go through this, or they disagree about the same object.
uint64_t entry_item_size(const JournalFile *f) {
        return journal_file_compact(f) ? sizeof(uint32_t) : sizeof(EntryItem);
}

uint64_t entry_array_item_size(const JournalFile *f) {
        return journal_file_compact(f) ? sizeof(uint32_t) : sizeof(uint64_t);
}

// Looks at nothing beyond the ObjectHeader, so it can run when only that much is mapped or read.
// It has to pass before the size is used for mapping and before check_object() reads the fields
// that belong to the type.
int check_object_header(const JournalFile *f, const Object *o, ObjectType type, uint64_t offset) {
        uint64_t size = le64toh(o->object.size);
        // A size of 0 is told apart from one that is merely too short, so that the log shows space
        // where no object was written.
        if (size == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Attempt to move to uninitialized object: %lu",
                                       offset);
        if (size < sizeof(ObjectHeader))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to move to overly short object with size %lu: %lu", size, offset);
        // Must come before the minimum is looked up below: header_minimum() answers 0 for a type
        // it does not know.
        if (o->object.type <= OBJECT_UNUSED || o->object.type >= _OBJECT_TYPE_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to move to object with invalid type (%u): %lu", o->object.type, offset);
        // OBJECT_UNUSED as the expected type accepts whatever is found; any other value must match
        // exactly.
        if (type > OBJECT_UNUSED && o->object.type != type)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Found %s object while expecting %s object: %lu",
                                       type_name(o->object.type), type_name(type), offset);
        // Uses the type found in the object, not the expected one, which may be OBJECT_UNUSED.
        uint64_t minimum = header_minimum(f, o->object.type);
        if (size < minimum)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Size of %s object (%lu) is smaller than the minimum object size (%lu): %lu",
                                       type_name(o->object.type), size, minimum, offset);
        return 0;
}

// Checks the fields particular to each type. Requires check_object_header() to have passed, since
// that guarantees the size covers the fixed part read here. It looks only at fixed fields and the
// size, never at payload or items, so it also works on the truncated copy in
// journal_file_read_object_header().
int check_object(const JournalFile *f, const Object *o, uint64_t offset) {
        uint64_t size = le64toh(o->object.size);
        switch (o->object.type) {
        case OBJECT_DATA: {
                const DataObject &d = o->data;
                // Both or neither must be zero: a data object with entries needs a first entry,
                // and one without must not point to any. Zero is the same in either byte order, so
                // no conversion is needed.
                if ((d.entry_offset == 0) != (d.n_entries == 0))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Bad data n_entries: %lu: %lu",
                                               le64toh(d.n_entries), offset);
                // The header check already refused anything smaller than the fixed part; this also
                // refuses a size equal to it, which would be an empty payload.
                if (size <= data_payload_offset(f))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Bad data size (<= %zu): %lu: %lu",
                                               static_cast<size_t>(data_payload_offset(f)), size, offset);
                uint64_t nh = le64toh(d.next_hash_offset), nf = le64toh(d.next_field_offset),
                         eo = le64toh(d.entry_offset), ea = le64toh(d.entry_array_offset);
                // One test covers four offsets, because a low bit set in any of them survives the
                // OR. For example 0x40, 0x48, 0 and 0x1004 combine to 0x104c, which leaves 4
                // modulo 8 and is refused. Zero, meaning no link, passes.
                if ((nh | nf | eo | ea) % 8 != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid offset, next_hash_offset=%06lx, next_field_offset=%06lx, "
                                               "entry_offset=%06lx, entry_array_offset=%06lx: %lu",
                                               nh, nf, eo, ea, offset);
                return 0;
        }
        case OBJECT_FIELD: {
                if (size <= offsetof(FieldObject, payload))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Bad field size (<= %zu): %lu: %lu",
                                               offsetof(FieldObject, payload), size, offset);
                uint64_t nh = le64toh(o->field.next_hash_offset), hd = le64toh(o->field.head_data_offset);
                if ((nh | hd) % 8 != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid offset, next_hash_offset=%06lx, head_data_offset=%06lx: %lu",
                                               nh, hd, offset);
                return 0;
        }
        case OBJECT_ENTRY: {
                const EntryObject &e = o->entry;
                uint64_t items = offsetof(EntryObject, items);
                // The first comparison keeps the unsigned subtraction from wrapping around. In a
                // compact file 12 bytes of items make three, while 14 bytes leave a remainder of 2
                // and are refused.
                if (size < items || (size - items) % entry_item_size(f) != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Bad entry size (<= %zu): %lu: %lu",
                                               static_cast<size_t>(items), size, offset);
                // An entry consisting of the fixed part alone passes the remainder test above, so
                // it needs its own refusal.
                if ((size - items) / entry_item_size(f) == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid number items in entry: %lu: %lu",
                                               (size - items) / entry_item_size(f), offset);
                if (e.seqnum == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid entry seqnum: %lx: %lu",
                                               le64toh(e.seqnum), offset);
                if (!valid_realtime(le64toh(e.realtime)))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid entry realtime timestamp: %lu: %lu",
                                               le64toh(e.realtime), offset);
                if (le64toh(e.monotonic) > VALID_REALTIME_MAX)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid entry monotonic timestamp: %lu: %lu",
                                               le64toh(e.monotonic), offset);
                if (vx_id128_is_null(e.boot_id))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid object entry with an empty boot ID: %lu", offset);
                return 0;
        }
        case OBJECT_DATA_HASH_TABLE:
        case OBJECT_FIELD_HASH_TABLE:
                // At least one bucket is required. The remainder is taken of the whole size, fixed
                // part included, which is right only while the items' offset is itself a multiple
                // of sizeof(HashItem).
                if (size < offsetof(HashTableObject, items) + sizeof(HashItem) || size % sizeof(HashItem) != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid %s hash table size: %lu: %lu",
                                               type_name(o->object.type), size, offset);
                return 0;
        case OBJECT_ENTRY_ARRAY: {
                uint64_t items = offsetof(EntryArrayObject, items), item = entry_array_item_size(f);
                // The item width matters: 20 bytes of items are five slots in a compact file, but
                // are refused in a regular one, where 20 % 8 leaves 4.
                if (size < items + item || (size - items) % item != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid object entry array size: %lu: %lu",
                                               size, offset);
                uint64_t next = le64toh(o->entry_array.next_entry_array_offset);
                // The next array must lie further on in the file. Since each step moves forward, a
                // walk along the chain must end; an array at 8192 pointing to 8192 or 4096 is
                // refused. Zero ends the chain.
                if (next % 8 != 0 || (next != 0 && next <= offset))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid object entry array next_entry_array_offset: %lu: %lu", next,
                                               offset);
                return 0;
        }
        case OBJECT_TAG:
                if (size != sizeof(TagObject))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid object tag size: %lu: %lu", size,
                                               offset);
                if (le64toh(o->tag.epoch) >= (UINT64_C(1) << 55))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Invalid object tag epoch: %lu: %lu",
                                               le64toh(o->tag.epoch), offset);
                return 0;
        default:
                return -EBADMSG;
        }
}

// Turns the compression bits of the object flags into an algorithm; other flag bits are masked
// away. A combination that is none of the listed values, such as two algorithms at once, is
// invalid, and journal_file_data_payload() then answers -EPROTONOSUPPORT.
Compression object_compression(uint8_t flags) {
        switch (flags & _OBJECT_COMPRESSED_MASK) {
        case 0:
                return COMPRESSION_NONE;
        case OBJECT_COMPRESSED_XZ:
                return COMPRESSION_XZ;
        case OBJECT_COMPRESSED_LZ4:
                return COMPRESSION_LZ4;
        case OBJECT_COMPRESSED_ZSTD:
                return COMPRESSION_ZSTD;
        default:
                return _COMPRESSION_INVALID;
        }
}

// The walk shared by both tables. Returns 1 with the match, 0, or a negative errno.
template <class Matches>
int find_in_hash_table(JournalFile *f, ObjectType type, HashItem *table, uint64_t table_size, uint64_t hash,
                       uint64_t *depth_field, Matches matches, Object **ret_object, uint64_t *ret_offset) {
        uint64_t m = table_size / sizeof(HashItem);
        // A table smaller than one bucket would otherwise lead to a division by zero in the modulo
        // below.
        if (m == 0)
                return -EBADMSG;
        // The bucket is the hash modulo the bucket count: with 10 buckets, hash 1237 starts at
        // bucket 7. An empty bucket holds 0, and the loop is then skipped.
        uint64_t p = le64toh(table[hash % m].head_hash_offset), depth = 0;
        while (p != 0) {
                Object *o = nullptr;
                if (int r = journal_file_move_to_object_quick(f, type, p, &o); r < 0)
                        return r;
                // Both object kinds keep hash and next_hash_offset at the same place.
                if (le64toh(o->data.hash) == hash) {
                        // Different contents can share a hash, so the callback compares the
                        // contents. Its 0 sends the walk on to the next object, and a negative
                        // value ends the lookup.
                        int r = matches(o, p);
                        if (r < 0)
                                return r;
                        // The outputs are written only here; on 0 or an error the caller's
                        // variables keep their old values.
                        if (r > 0) {
                                if (ret_object)
                                        *ret_object = o;
                                if (ret_offset)
                                        *ret_offset = p;
                                return 1;
                        }
                }
                uint64_t q = le64toh(o->data.next_hash_offset);
                if (q == 0)
                        return 0;
                // Offsets must grow strictly along a chain, which bounds the walk even in a
                // damaged file. With 4096 -> 8192 -> 4096 the last step finds 4096 <= 8192 and
                // stops, where otherwise it would circle forever.
                if (q <= p)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Detected hash item loop in %s, refusing.",
                                               f->path);
                // Counts links followed, not objects seen: walking a chain of three to its end
                // gives 2.
                depth++;
                // The header keeps the largest depth met so far, in little-endian form, so the
                // stored value is converted before comparing. With 1 stored, that chain of three
                // leaves it alone at the first link and raises it to 2 at the second. Files not
                // open for writing are never changed.
                if (journal_file_writable(f) && depth_field && le64toh(*depth_field) < depth)
                        *depth_field = htole64(depth);
                p = q;
        }
        return 0;
}

// journal_file_move_to(), also telling how many bytes from *ret on are mapped.
int move_to_extent(JournalFile *f, ObjectType type, bool keep_always, uint64_t offset, uint64_t size, void **ret,
                   size_t *ret_extent) {
        assert_se(f);
        assert_se(ret);
        if (size == 0)
                return -EINVAL;
        // Makes sure that offset + size in the tests below cannot wrap around. An offset near
        // UINT64_MAX would otherwise yield a small sum that seems to lie inside the file.
        if (size > UINT64_MAX - offset)
                return -EBADMSG;
        if (offset + size > static_cast<uint64_t>(f->last_stat.st_size)) {
                // Another process may have appended since the last look.
                if (int r = journal_file_fstat(f); r < 0)
                        return r;
                if (offset + size > static_cast<uint64_t>(f->last_stat.st_size))
                        return -EADDRNOTAVAIL;
        }
        // Matters where size_t is narrower than 64 bits: the length of a mapping must fit into it.
        if (size > SIZE_MAX)
                return -EADDRNOTAVAIL;
        return mmap_cache_fd_get_extent(f->cache_fd, type_category(type), keep_always, offset, size, &f->last_stat, ret,
                                        ret_extent);
}

} // namespace

extern "C" {

// Maps a plain byte range and checks it against the file size only. Whether an object lies there,
// and whether it is sound, is not looked at; callers after an object use
// journal_file_move_to_object().
int journal_file_move_to(JournalFile *f, ObjectType type, bool keep_always, uint64_t offset, uint64_t size,
                         void **ret) {
        size_t extent;
        return move_to_extent(f, type, keep_always, offset, size, ret, &extent);
}

} // extern "C"

namespace {

// The whole way to an object, with every check; move_to_object() below takes it for objects not met
// before and for anything amiss. header is the object's first bytes when already mapped, with the
// extent of their window.
_noinline_ int move_to_object_checked(JournalFile *f, ObjectType type, uint64_t offset, void *header, size_t extent,
                                      Object **ret) {
        if (offset % 8 != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to move to %s object at non-64-bit boundary: %lu", type_name(type),
                                       offset);
        if (offset < le64toh(f->header->header_size))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to move to %s object located in file header: %lu", type_name(type),
                                       offset);

        // A header mapped by the caller is used as it is, with the caller's extent; otherwise both
        // come from the lookup below.
        void *p = header;
        if (!p)
                if (int r = move_to_extent(f, type, false, offset, sizeof(ObjectHeader), &p, &extent); r < 0)
                        return r;
        Object *o = static_cast<Object *>(p);
        // The size read next decides how much is mapped, so it has to be checked first.
        if (int r = check_object_header(f, o, type, offset); r < 0)
                return r;

        // Most objects lie within the window that holds their header: no second lookup then.
        uint64_t size = le64toh(o->object.size);
        // With 4000 bytes left in the window, an object of 5200 is mapped again at its full size.
        // An object reaching past the last known end of the file also goes that way, because only
        // there is the file size read anew. The subtraction cannot wrap: the header at offset
        // already lies within that size.
        if (size > extent || size > static_cast<uint64_t>(f->last_stat.st_size) - offset)
                if (int r = journal_file_move_to(f, type, false, offset, size, &p); r < 0)
                        return r;
        // Read the header again from a new mapping: the object must be checked as it is mapped now.
        if (p != o || le64toh(o->object.size) != size) {
                o = static_cast<Object *>(p);
                if (int r = check_object_header(f, o, type, offset); r < 0)
                        return r;
        }
        if (int r = check_object(f, o, offset); r < 0)
                return r;
        // Stored only after every check has passed, because the quick path in
        // journal_file_move_to_object() skips those checks for an object that matches its slot.
        // The address is kept too, so the same object at another mapping does not match.
        journal_file_checked_slot(f, offset) = JournalCheckedObject{offset, o, le64toh(o->object.size), o->object.type};
        if (ret)
                *ret = o;
        return 0;
}

} // namespace

extern "C" {

// Tries the cheap way first: find the header in a window already mapped, then compare it with the
// slot for this offset. On any mismatch move_to_object_checked() does the work, so the result is
// the same either way and only the cost differs. *ret is left alone on failure.
int journal_file_move_to_object(JournalFile *f, ObjectType type, uint64_t offset, Object **ret) {
        assert_se(f);
        assert_se(f->header);
        // An object checked before, found at the same address with the same type and size, is checked
        // again only in its links. Whatever else is met takes the whole way, which also tells what is
        // wrong.
        uint64_t file_size = f->last_stat.st_size;
        // The file size is compared with the header size before the subtraction, which would wrap
        // for a very short file. An offset past the known end is not an error yet: the checked way
        // reads the file size again first.
        if (offset % 8 == 0 && offset >= le64toh(f->header->header_size) && file_size >= sizeof(ObjectHeader) &&
            offset <= file_size - sizeof(ObjectHeader)) {
                void *p = nullptr;
                size_t extent = 0;
                MMapCacheCategory category = type_category(type);
                const MMapCacheViews *views = f->mmap_views;
                // Written with differences instead of sums so that nothing can overflow. For a
                // window at 8192 of 4096 bytes, an offset of 12288 gives a difference of 4096,
                // more than 4096 less the header, and is not covered.
                auto covers = [&](const MMapCacheView &v) {
                        return v.fd == f->cache_fd && offset >= v.offset && v.size >= sizeof(ObjectHeader) &&
                               offset - v.offset <= v.size - sizeof(ObjectHeader);
                };
                // A reader going back and forth between two parts of the file, as between the payloads
                // met again and the new ones, finds the other part in the category's second window.
                const MMapCacheView *v = !views || views->sigbus             ? nullptr
                                         : covers(views->category[category]) ? &views->category[category]
                                         : covers(views->second[category])   ? &views->second[category]
                                                                             : nullptr;
                if (v) {
                        // In a window at 8192 of 4096 bytes, the object at 8200 is found 8 bytes
                        // in, with an extent of 4088.
                        p = v->ptr + (offset - v->offset);
                        extent = v->size - (offset - v->offset);
                } else if (int r = mmap_cache_fd_get_extent(f->cache_fd, category, false, offset, sizeof(ObjectHeader),
                                                            &f->last_stat, &p, &extent);
                           r < 0)
                        return r;
                const Object *o = static_cast<Object *>(p);
                const JournalCheckedObject &c = journal_file_checked_slot(f, offset);
                // A slot can belong to another offset, hence the first comparison. The address
                // ties the earlier check to this very mapping, and type and size are compared with
                // what the header says now. The two limits on c.size make sure that the whole
                // object, not just its header, lies in the window and in the file.
                if (c.offset == offset && c.object == o && c.type == o->object.type &&
                    (type == OBJECT_UNUSED || type == c.type) && c.size == le64toh(o->object.size) &&
                    c.size <= extent && c.size <= file_size - offset && journal_object_links_valid(o, offset)) {
                        if (ret)
                                *ret = static_cast<Object *>(p);
                        return 0;
                }
                // Hands over the mapped header, which saves the checked way its first lookup.
                return move_to_object_checked(f, type, offset, p, extent, ret);
        }
        return move_to_object_checked(f, type, offset, nullptr, 0, ret);
}

// Enters an object just built in the mapping into its slot, so that the next move to it can take
// the quick path. o must be its mapped address, since that is what later calls compare. An object
// that fails the checks is simply not remembered, and the caller is not told; the next move to it
// gets the full checks.
void journal_file_remember_new_object(JournalFile *f, Object *o, uint64_t offset) {
        assert_se(f);
        assert_se(o);
        ObjectType type = static_cast<ObjectType>(o->object.type);
        if (check_object_header(f, o, type, offset) < 0 || check_object(f, o, offset) < 0)
                return;
        journal_file_checked_slot(f, offset) = JournalCheckedObject{offset, o, le64toh(o->object.size), type};
}

// Checks an object through pread(), without touching the mmap cache. The caller gets the fixed
// part and whatever else fits into an Object, so payload or items in *ret may be cut off although
// object.size gives the full length. Nothing goes into the slots, as there is no mapped address to
// remember.
int journal_file_read_object_header(JournalFile *f, ObjectType type, uint64_t offset, Object *ret) {
        assert_se(f);
        assert_se(f->header);
        if (offset % 8 != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to read %s object at non-64-bit boundary: %lu", type_name(type),
                                       offset);
        if (offset < le64toh(f->header->header_size))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Attempt to read %s object located in file header: %lu", type_name(type),
                                       offset);

        // The largest fixed part of any object is a compact data object's (72 bytes); the buffer is a whole
        // Object, so that it may be read as one.
        alignas(Object) uint8_t buf[sizeof(Object)] = {};
        static_assert(sizeof(Object) >= 72);
        // Asks for a whole Object, whatever the type. Near the end of the file fewer bytes come
        // back, which is normal for a small last object, so the length is judged in two steps:
        // first against the header, then against the type's fixed part.
        ssize_t n = pread(f->fd, buf, sizeof(buf), static_cast<off_t>(offset));
        if (n < 0)
                return log_debug_errno(errno, "Failed to read journal %s object at offset: %lu", type_name(type),
                                       offset);
        if (static_cast<size_t>(n) < sizeof(ObjectHeader))
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to read short %s object at offset: %lu",
                                       type_name(type), offset);
        Object *o = reinterpret_cast<Object *>(buf);
        if (int r = check_object_header(f, o, type, offset); r < 0)
                return r;
        // Has to come before check_object(): the buffer starts out zeroed, and fields that were
        // not read would otherwise be judged as zeros from the file.
        if (static_cast<uint64_t>(n) < header_minimum(f, o->object.type))
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Short read while reading %s object: %lu",
                                       type_name(o->object.type), offset);
        if (int r = check_object(f, o, offset); r < 0)
                return r;
        // Copied only after all checks, so a failed call leaves *ret as it was.
        if (ret)
                memcpy(static_cast<void *>(ret), buf, sizeof(buf));
        return 0;
}

// The range to pin comes from the object's own header, so o must be a mapped object whose size has
// already been checked.
int journal_file_pin_object(JournalFile *f, Object *o) {
        assert_se(f);
        assert_se(o);
        return mmap_cache_fd_pin(f->cache_fd, type_category(o->object.type), o, le64toh(o->object.size));
}

// Finds where the next object would go: the tail object's end, rounded up to 8 bytes. A tail at
// 4096 with size 100 gives 107 / 8 * 8 = 104, hence 4200.
int journal_file_tail_end_by_mmap(JournalFile *f, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(ret_offset);
        uint64_t p = le64toh(f->header->tail_object_offset);
        // Without a tail object the file holds none yet, and the first one would follow the header
        // directly.
        if (p == 0) {
                *ret_offset = le64toh(f->header->header_size);
                return 0;
        }
        // The tail is mostly an object just written and checked: found so in its own category's window.
        const JournalCheckedObject &c = journal_file_checked_slot(f, p);
        // The type comes from the slot, as the header names only the tail's offset. If the slot
        // belongs to another offset, or the object is no longer found there, the usual move below
        // takes over.
        Object *o = c.offset == p ? journal_file_checked_object_at(f, static_cast<ObjectType>(c.type), p) : nullptr;
        if (!o)
                if (int r = journal_file_move_to_object(f, OBJECT_UNUSED, p, &o); r < 0)
                        return r;
        uint64_t sz = le64toh(o->object.size);
        // The first test keeps sz + 7 from wrapping, the second keeps the rounded size from
        // carrying the sum past the 64-bit range.
        if (sz > UINT64_MAX - 7 || (sz + 7) / 8 * 8 > UINT64_MAX - p)
                return -EBADMSG;
        *ret_offset = p + (sz + 7) / 8 * 8;
        return 0;
}

// Same result and rounding as journal_file_tail_end_by_mmap(), but read with pread(), so no
// mapping is made or looked up for the tail.
int journal_file_tail_end_by_pread(JournalFile *f, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(ret_offset);
        uint64_t p = le64toh(f->header->tail_object_offset);
        if (p == 0) {
                *ret_offset = le64toh(f->header->header_size);
                return 0;
        }
        Object o;
        if (int r = journal_file_read_object_header(f, OBJECT_UNUSED, p, &o); r < 0)
                return r;
        uint64_t sz = le64toh(o.object.size);
        if (sz > UINT64_MAX - 7 || (sz + 7) / 8 * 8 > UINT64_MAX - p)
                return -EBADMSG;
        *ret_offset = p + (sz + 7) / 8 * 8;
        return 0;
}

namespace {

// Maps one of the two hash tables once; later calls find it mapped.
int map_hash_table(JournalFile *f, ObjectType type, uint64_t offset, uint64_t size, HashItem **table) {
        // The pointer doubles as the "already mapped" mark, so it must be null until the first
        // successful call; offset and size are ignored afterwards.
        if (*table)
                return 0;
        void *t = nullptr;
        // keep_always is set because the pointer stays in the JournalFile for all later lookups,
        // unlike those to objects. The range must be the bucket array itself, without an object
        // header, as find_in_hash_table() indexes it from its first byte.
        if (int r = journal_file_move_to(f, type, true, offset, size, &t); r < 0)
                return r;
        *table = static_cast<HashItem *>(t);
        return 0;
}

} // namespace

// A file whose header gives the table size 0 gets -EINVAL here, from the mapping; the lookup tests
// for that beforehand and reports "not found" instead.
int journal_file_map_data_hash_table(JournalFile *f) {
        assert_se(f);
        assert_se(f->header);
        return map_hash_table(f, OBJECT_DATA_HASH_TABLE, le64toh(f->header->data_hash_table_offset),
                              le64toh(f->header->data_hash_table_size), &f->data_hash_table);
}

int journal_file_map_field_hash_table(JournalFile *f) {
        assert_se(f);
        assert_se(f->header);
        return map_hash_table(f, OBJECT_FIELD_HASH_TABLE, le64toh(f->header->field_hash_table_offset),
                              le64toh(f->header->field_hash_table_size), &f->field_hash_table);
}

// Works from the size alone. An object of another type, or one too short for the subtraction,
// counts as having no items, so callers cannot tell that case from an error by the result.
uint64_t journal_file_entry_n_items(JournalFile *f, Object *o) {
        assert_se(f);
        assert_se(o);
        uint64_t sz = le64toh(o->object.size);
        if (o->object.type != OBJECT_ENTRY || sz < offsetof(EntryObject, items))
                return 0;
        return (sz - offsetof(EntryObject, items)) / entry_item_size(f);
}

// Counts the slots the array has room for; whether they are filled is not looked at.
uint64_t journal_file_entry_array_n_items(JournalFile *f, Object *o) {
        assert_se(f);
        assert_se(o);
        uint64_t sz = le64toh(o->object.size);
        if (o->object.type != OBJECT_ENTRY_ARRAY || sz < offsetof(EntryArrayObject, items))
                return 0;
        return (sz - offsetof(EntryArrayObject, items)) / entry_array_item_size(f);
}

// Takes no JournalFile, unlike the two above, as a HashItem is the same in compact and regular
// files.
uint64_t journal_file_hash_table_n_items(Object *o) {
        assert_se(o);
        uint64_t sz = le64toh(o->object.size);
        if (!IN_SET(o->object.type, OBJECT_DATA_HASH_TABLE, OBJECT_FIELD_HASH_TABLE) ||
            sz < offsetof(HashTableObject, items))
                return 0;
        return (sz - offsetof(HashTableObject, items)) / sizeof(HashItem);
}

// Returns 1 with the payload, 0 if a field was asked for and the payload is not of that field, or
// a negative errno. An uncompressed payload is returned in place, pointing into the object; a
// compressed one lands in f->compress_buffer, which the next decompression on this file reuses.
// Callers must be done with the data, or have copied it, by then.
int journal_file_data_payload(JournalFile *f, Object *o, uint64_t offset, const char *field, size_t field_length,
                              size_t data_threshold, void **ret_data, size_t *ret_size) {
        assert_se(f);
        assert_se(!field == (field_length == 0));
        (void) data_threshold; // the whole payload is always returned

        // With an object given, offset serves only the log message; without one, the object is
        // looked up there.
        if (!o)
                if (int r = journal_file_move_to_object_quick(f, OBJECT_DATA, offset, &o); r < 0)
                        return r;

        uint64_t size = le64toh(o->object.size), start = data_payload_offset(f);
        if (size < start)
                return -EBADMSG;
        uint64_t length = size - start;
        uint8_t *payload = journal_file_compact(f) ? o->data.compact.payload : o->data.payload;

        Compression c = object_compression(o->object.flags);
        if (c < 0)
                return -EPROTONOSUPPORT;

        // A field that does not match is a normal outcome, so the outputs are cleared and not left
        // with stale values.
        auto no_match = [&] {
                if (ret_data)
                        *ret_data = nullptr;
                if (ret_size)
                        *ret_size = 0;
                return 0;
        };

        if (c == COMPRESSION_NONE) {
                // The length test comes first and keeps both following reads inside the payload.
                // For the field PRIORITY, 8 bytes, "PRIORITY=6" matches, while "PRIORITY_X=6"
                // passes the memcmp() and fails at byte 8, where '_' stands instead of '='.
                if (field && (length < field_length + 1 || memcmp(payload, field, field_length) != 0 ||
                              payload[field_length] != '='))
                        return no_match();
                if (ret_data)
                        *ret_data = payload;
                if (ret_size)
                        *ret_size = length;
                return 1;
        }

        // Only the beginning is needed to compare the field name, so payloads of other fields are
        // turned down before the full decompression.
        if (field) {
                int r = decompress_startswith(c, payload, length, &f->compress_buffer, field, field_length, '=');
                if (r < 0)
                        return log_debug_errno(r, "Cannot decompress %s object of length %lu: %m",
                                               compression_to_string(c), length);
                if (r == 0)
                        return no_match();
        }

        // One more byte than allowed tells an oversized payload from one of exactly the limit.
        size_t n = 0;
        int r = decompress_blob(c, payload, length, &f->compress_buffer, &n, DATA_SIZE_MAX + 1);
        if (r == -EFBIG || (r >= 0 && n > DATA_SIZE_MAX))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOBUFS),
                                       "Data object at %lu decompresses to more than %lu bytes, refusing.", offset,
                                       DATA_SIZE_MAX);
        if (r < 0)
                return r;
        if (ret_data)
                *ret_data = f->compress_buffer;
        if (ret_size)
                *ret_size = n;
        return 1;
}

// Looks for a data object with exactly this payload. hash must be what journal_file_hash_data()
// gives for the file, or the wrong bucket is searched and the object is missed. data must not
// point into f->compress_buffer, because comparing with a compressed object overwrites that
// buffer.
int journal_file_find_data_object_with_hash(JournalFile *f, const void *data, uint64_t size, uint64_t hash,
                                            Object **ret_object, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(data || size == 0);
        // No table means nothing to find; going on would make the mapping fail with -EINVAL.
        if (f->header->data_hash_table_size == 0)
                return 0;
        if (int r = journal_file_map_data_hash_table(f); r < 0)
                return r;
        // A header too short to hold the depth field yields a null pointer, and the walk then
        // records no depth.
        uint64_t *depth =
                JOURNAL_HEADER_CONTAINS(f->header, data_hash_chain_depth) ? &f->header->data_hash_chain_depth : nullptr;
        return find_in_hash_table(
                f, OBJECT_DATA, f->data_hash_table, le64toh(f->header->data_hash_table_size), hash, depth,
                [&](Object *o, uint64_t p) {
                        void *d = nullptr;
                        size_t l = 0;
                        // Compares the payload in decompressed form, so an object is found whether
                        // it was stored compressed or not. A payload that cannot be decoded ends
                        // the lookup with its error and is not taken for a mismatch.
                        int r = journal_file_data_payload(f, o, p, nullptr, 0, 0, &d, &l);
                        if (r < 0)
                                return r;
                        return l == size && memcmp(d, data, l) == 0 ? 1 : 0;
                },
                ret_object, ret_offset);
}

// Computes the hash itself; callers that already have it save that by using the function above.
int journal_file_find_data_object(JournalFile *f, const void *data, uint64_t size, Object **ret_object,
                                  uint64_t *ret_offset) {
        return journal_file_find_data_object_with_hash(f, data, size, journal_file_hash_data(f, data, size), ret_object,
                                                       ret_offset);
}

// Works like the data lookup, but on the field table, and takes the bare field name without '='.
// An empty name is a programming error here and trips the assertion.
int journal_file_find_field_object_with_hash(JournalFile *f, const void *field, uint64_t size, uint64_t hash,
                                             Object **ret_object, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(field);
        assert_se(size > 0);
        if (f->header->field_hash_table_size == 0)
                return 0;
        if (int r = journal_file_map_field_hash_table(f); r < 0)
                return r;
        uint64_t *depth = JOURNAL_HEADER_CONTAINS(f->header, field_hash_chain_depth)
                                  ? &f->header->field_hash_chain_depth
                                  : nullptr;
        return find_in_hash_table(
                f, OBJECT_FIELD, f->field_hash_table, le64toh(f->header->field_hash_table_size), hash, depth,
                [&](Object *o, uint64_t) {
                        // Field names are compared as stored, with no decompression. The object's
                        // size includes the fixed part, so for MESSAGE it must be exactly 7 bytes
                        // more than that; this also keeps memcmp() within the object.
                        return le64toh(o->object.size) == offsetof(FieldObject, payload) + size &&
                                               memcmp(o->field.payload, field, size) == 0
                                       ? 1
                                       : 0;
                },
                ret_object, ret_offset);
}

int journal_file_find_field_object(JournalFile *f, const void *field, uint64_t size, Object **ret_object,
                                   uint64_t *ret_offset) {
        return journal_file_find_field_object_with_hash(f, field, size, journal_file_hash_data(f, field, size),
                                                        ret_object, ret_offset);
}

} // extern "C"
