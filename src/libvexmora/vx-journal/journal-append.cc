// The writer of journal files: appending objects and growing the file, data and field objects stored
// once per file, entries with their sequence numbers, and the entry-array chains that link them.
#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>

#include "alloc-util.h"
#include "compress.h"
#include "fs-util.h"
#include "journal-file.h"
#include "log.h"
#include "lookup3.h"
#include "memory-util.h"

namespace {

constexpr uint64_t FILE_SIZE_INCREASE = UINT64_C(8) * 1024 * 1024;
constexpr usec_t LAST_STAT_REFRESH_USEC = 5 * USEC_PER_SEC;
// Entries with up to this many payloads are built without a heap allocation.
constexpr size_t ENTRY_ITEMS_ON_STACK = 64;

uint64_t page_align_or_max(uint64_t l) {
        uint64_t ps = page_size();
        if (l > UINT64_MAX - (ps - 1))
                return UINT64_MAX;
        return (l + ps - 1) & ~(ps - 1);
}

uint64_t align8(uint64_t l) {
        return (l + 7) & ~UINT64_C(7);
}

uint64_t entry_array_item_size(const JournalFile *f) {
        return journal_file_compact(f) ? sizeof(uint32_t) : sizeof(uint64_t);
}

uint64_t data_payload_offset(const JournalFile *f) {
        return journal_file_compact(f) ? offsetof(DataObject, compact.payload) : offsetof(DataObject, payload);
}

Compression file_compression(const JournalFile *f) {
        uint32_t flags = le32toh(f->header->incompatible_flags);
        if (flags & HEADER_INCOMPATIBLE_COMPRESSED_XZ)
                return COMPRESSION_XZ;
        if (flags & HEADER_INCOMPATIBLE_COMPRESSED_LZ4)
                return COMPRESSION_LZ4;
        if (flags & HEADER_INCOMPATIBLE_COMPRESSED_ZSTD)
                return COMPRESSION_ZSTD;
        return COMPRESSION_NONE;
}

bool valid_realtime(uint64_t u) {
        return u > 0 && u <= VALID_REALTIME_MAX;
}

uint64_t next_seqnum(uint64_t x) {
        return x < UINT64_MAX - 1 ? x + 1 : 1;
}

// journal_file_set_online() once per journal_file_append_entry(): nothing can take the file offline
// again before the entry is written, as only this thread does that, and the entry's end looks for
// SIGBUS anyway.
int set_online_for_entry(JournalFile *f) {
        JournalPayloadCache *c = f->payload_cache;
        if (c && c->entry_online)
                return 0;
        int r = journal_file_set_online(f);
        if (r >= 0 && c && c->entry_clock != 0)
                c->entry_online = true;
        return r;
}

int grow_file(JournalFile *f, uint64_t old_size, uint64_t new_size);

// Makes [offset, offset + size) part of the arena. Every file stays below 4 GiB: the header's tail
// array hint is 32 bits wide in every layout. Inlined: the arena nearly always has the room already.
_always_inline_ int journal_file_allocate(JournalFile *f, uint64_t offset, uint64_t size) {
        uint64_t max_page = UINT64_MAX & ~(page_size() - 1);
        if (size > max_page - offset)
                return -EINVAL;
        // Within an entry the file was checked for SIGBUS when it was set online, and is again before
        // the entry is reported written.
        usec_t entry_clock = f->payload_cache ? f->payload_cache->entry_clock : 0;
        if (entry_clock == 0 && mmap_cache_fd_got_sigbus(f->cache_fd))
                return -EIO;
        uint64_t header_size = le64toh(f->header->header_size), arena_size = le64toh(f->header->arena_size);
        if (arena_size > max_page - header_size)
                return -EBADMSG;

        uint64_t old_size = header_size + arena_size;
        uint64_t new_size = std::max(page_align_or_max(offset + size), header_size);
        if (new_size <= old_size) {
                // Notice a deleted file now and then, also while no growth is needed. The coarse clock is
                // read on every object appended outside an entry; it may lag the fine one by a tick, never
                // lead it.
                usec_t t = entry_clock != 0 ? entry_clock : now(CLOCK_MONOTONIC_COARSE);
                if (t < f->last_stat_usec + LAST_STAT_REFRESH_USEC)
                        return 0;
                return journal_file_fstat(f);
        }
        return grow_file(f, old_size, new_size);
}

// journal_file_allocate() when the arena must grow from old_size to at least new_size.
int grow_file(JournalFile *f, uint64_t old_size, uint64_t new_size) {
        usec_t entry_clock = f->payload_cache ? f->payload_cache->entry_clock : 0;
        if (entry_clock != 0 && mmap_cache_fd_got_sigbus(f->cache_fd))
                return -EIO;

        uint64_t header_size = le64toh(f->header->header_size);
        if (f->metrics.max_size > 0 && new_size > f->metrics.max_size)
                return -E2BIG;
        if (new_size > JOURNAL_COMPACT_SIZE_MAX)
                return -E2BIG;
        if (new_size > f->metrics.min_size && f->metrics.keep_free > 0) {
                struct statvfs svfs;
                if (fstatvfs(f->fd, &svfs) >= 0) {
                        uint64_t available = 0;
                        if (svfs.f_bsize == 0 || svfs.f_bfree <= UINT64_MAX / svfs.f_bsize) {
                                uint64_t free_bytes = static_cast<uint64_t>(svfs.f_bfree) * svfs.f_bsize;
                                available = free_bytes > f->metrics.keep_free ? free_bytes - f->metrics.keep_free : 0;
                        }
                        if (new_size - old_size > available)
                                return -E2BIG;
                }
        }

        new_size = (new_size + FILE_SIZE_INCREASE - 1) / FILE_SIZE_INCREASE * FILE_SIZE_INCREASE;
        if (f->metrics.max_size > 0 && new_size > f->metrics.max_size)
                new_size = f->metrics.max_size;
        new_size = std::min(new_size, JOURNAL_COMPACT_SIZE_MAX & ~(page_size() - 1));

        if (int r = posix_fallocate_loop(f->fd, old_size, new_size - old_size); r < 0)
                return r;
        f->header->arena_size = htole64(new_size - header_size);
        return journal_file_fstat(f);
}

void write_item(const JournalFile *f, EntryArrayObject *a, uint64_t i, uint64_t value) {
        if (journal_file_compact(f)) {
                uint32_t v = htole32(static_cast<uint32_t>(value));
                memcpy(a->items + i * 4, &v, 4);
        } else {
                uint64_t v = htole64(value);
                memcpy(a->items + i * 8, &v, 8);
        }
}

// Whether pointers the cache returned when it had unmapped unmaps windows still map what they did.
bool pointers_held(const JournalFile *f, uint64_t unmaps) {
        return f->mmap_views && !f->mmap_views->sigbus && f->mmap_views->unmaps == unmaps;
}

uint64_t unmaps_now(const JournalFile *f) {
        return f->mmap_views ? f->mmap_views->unmaps : 0;
}

// Where a chain stands: the array a new item goes into and its index, or the capacity of the array
// to append when the chain is full (new_capacity > 0). Plain data, filled before use: an entry keeps
// one per item. The objects found on the way are kept with the cache's unmap count, for use while
// pointers_held() says they still map them.
struct ChainPosition {
        uint64_t array, index, last, new_capacity;
        Object *object; // the array at array, or NULL
        Object *data;   // the data object owning the chain, or NULL
        uint64_t unmaps;
        bool memo; // found from the chain's memo, which then still holds
};

int chain_position(JournalFile *f, uint64_t first, uint64_t count, const uint32_t *tail, const uint32_t *tidx,
                   ChainPosition *ret) {
        // A zero hint names no array: walk from the first one.
        bool hinted = tail && tidx && *tail != 0;
        uint64_t a = hinted ? le32toh(*tail) : first, total = count, i = hinted ? le32toh(*tidx) : total, n = 0;
        ChainPosition pos = {};
        while (a != 0) {
                Object *o = nullptr;
                if (int r = journal_file_move_to_object_quick(f, OBJECT_ENTRY_ARRAY, a, &o); r < 0)
                        return r;
                // Checked when found: an array holds at least one item.
                n = (le64toh(o->object.size) - offsetof(EntryArrayObject, items)) / entry_array_item_size(f);
                if (i < n) {
                        pos.array = a;
                        pos.index = i;
                        pos.object = o;
                        pos.unmaps = unmaps_now(f);
                        *ret = pos;
                        return 0;
                }
                i -= n;
                pos.last = a;
                a = le64toh(o->entry_array.next_entry_array_offset);
        }
        pos.new_capacity = std::max<uint64_t>(total > n ? (total + 1) * 2 : n * 2, 4);
        pos.unmaps = unmaps_now(f);
        *ret = pos;
        return 0;
}

// The bytes a new array at pos would take, 0 when the item fits an existing array.
uint64_t chain_space_needed(const JournalFile *f, const ChainPosition &pos) {
        return pos.new_capacity > 0
                       ? align8(offsetof(EntryArrayObject, items) + pos.new_capacity * entry_array_item_size(f))
                       : 0;
}

// link_at() for a full chain: appends a new array after the last one, holding p.
int link_new_array(JournalFile *f, const ChainPosition &pos, uint64_t *first, uint64_t *idx, uint32_t *tail,
                   uint32_t *tidx, uint64_t p) {
        uint64_t total = le64toh(*idx);
        Object *o = nullptr;
        uint64_t q = 0;
        if (int r = journal_file_append_object(
                    f, OBJECT_ENTRY_ARRAY,
                    offsetof(EntryArrayObject, items) + pos.new_capacity * entry_array_item_size(f), &o, &q);
            r < 0)
                return r;
        write_item(f, &o->entry_array, 0, p);

        if (pos.last == 0)
                *first = htole64(q);
        else {
                Object *last = nullptr;
                if (int r = journal_file_move_to_object_quick(f, OBJECT_ENTRY_ARRAY, pos.last, &last); r < 0)
                        return r;
                last->entry_array.next_entry_array_offset = htole64(q);
        }
        if (tail)
                *tail = htole32(static_cast<uint32_t>(q));
        if (JOURNAL_HEADER_CONTAINS(f->header, n_entry_arrays))
                f->header->n_entry_arrays = htole64(le64toh(f->header->n_entry_arrays) + 1);
        *idx = htole64(total + 1);
        if (tidx)
                *tidx = htole32(1);
        return 0;
}

// Puts p at pos, the chain's position as chain_position() found it, appending a new array there when
// the chain is full. Inlined: an entry links every one of its items, nearly always into an array
// with room.
_always_inline_ int link_at(JournalFile *f, const ChainPosition &pos, uint64_t *first, uint64_t *idx, uint32_t *tail,
                            uint32_t *tidx, uint64_t p) {
        if (pos.new_capacity != 0)
                return link_new_array(f, pos, first, idx, tail, tidx, p);
        uint64_t total = le64toh(*idx);
        Object *a = pointers_held(f, pos.unmaps) ? pos.object : nullptr;
        if (!a)
                if (int r = journal_file_move_to_object_quick(f, OBJECT_ENTRY_ARRAY, pos.array, &a); r < 0)
                        return r;
        write_item(f, &a->entry_array, pos.index, p);
        *idx = htole64(total + 1);
        if (tidx)
                *tidx = htole32(le32toh(*tidx) + 1);
        return 0;
}

bool header_has_tail_hints(const JournalFile *f) {
        return JOURNAL_HEADER_CONTAINS(f->header, tail_entry_array_n_entries);
}

// pos is where the data object's chain takes its next entry, as item_chain_position() found it.
int link_entry_into_data(JournalFile *f, uint64_t entry_offset, uint64_t data_offset, const ChainPosition &pos) {
        // A new array is appended for a full chain, and that may unmap the window of a data object
        // held from before: it is then looked up in its category, whose window stays.
        Object *o = pos.new_capacity == 0 && pointers_held(f, pos.unmaps) ? pos.data : nullptr;
        if (!o)
                if (int r = journal_file_move_to_object_quick(f, OBJECT_DATA, data_offset, &o); r < 0)
                        return r;
        DataObject &d = o->data;
        uint64_t n = le64toh(d.n_entries);
        if (n == UINT64_MAX)
                return -EBADMSG;
        if (n == 0) {
                d.entry_offset = htole64(entry_offset);
                d.n_entries = htole64(1);
                return 0;
        }
        // The chain holds the entries after the first one: its count is n_entries − 1.
        uint64_t count = htole64(n - 1);
        bool compact = journal_file_compact(f);
        if (int r = link_at(f, pos, &d.entry_array_offset, &count,
                            compact ? &d.compact.tail_entry_array_offset : nullptr,
                            compact ? &d.compact.tail_entry_array_n_entries : nullptr, entry_offset);
            r < 0)
                return r;
        // Growing the chain touched entry arrays and the tail only: the data object's window stays.
        d.n_entries = htole64(n + 1);
        return 0;
}

// Where the chain of the data object at offset takes its next entry; none is needed while the object
// has no entry yet.
int item_chain_position(JournalFile *f, uint64_t offset, ChainPosition *ret) {
        Object *o = nullptr;
        if (int r = journal_file_move_to_object_quick(f, OBJECT_DATA, offset, &o); r < 0)
                return r;
        uint64_t n = le64toh(o->data.n_entries), unmaps = unmaps_now(f);
        if (n == 0) {
                *ret = ChainPosition{};
                ret->data = o;
                ret->unmaps = unmaps;
                return 0;
        }
        bool compact = journal_file_compact(f);
        uint32_t tail = o->data.compact.tail_entry_array_offset, tidx = o->data.compact.tail_entry_array_n_entries;
        if (int r = chain_position(f, le64toh(o->data.entry_array_offset), n - 1, compact ? &tail : nullptr,
                                   compact ? &tidx : nullptr, ret);
            r < 0)
                return r;
        // Walking the chain may have unmapped the data object's window.
        ret->data = ret->unmaps == unmaps ? o : nullptr;
        return 0;
}

// The position in the tail array a memo holds, when the chain's tail hints still name it and the
// array still reads as it was left (type, size, links, as a lookup of an object checked before
// would find it); false sends the caller the long way. unmaps is the cache's count now.
_always_inline_ bool memo_array_position(const JournalChainMemo &m, uint64_t unmaps, uint64_t tail, uint64_t tidx,
                                         ChainPosition *ret) {
        if (m.array == 0 || tail != m.array || tidx >= m.array_items || m.unmaps != unmaps)
                return false;
        const Object *a = m.array_object;
        if (a->object.type != OBJECT_ENTRY_ARRAY || a->object.size != m.array_size ||
            !journal_object_links_valid(a, tail))
                return false;
        *ret = ChainPosition{tail, tidx, 0, 0, m.array_object, nullptr, unmaps, true};
        return true;
}

// item_chain_position() for a compact file from the memo of the data object at offset, without a
// lookup; false when the memo cannot tell.
bool memo_item_position(const JournalChainMemo &m, uint64_t unmaps, uint64_t offset, ChainPosition *ret) {
        if (m.array == 0 || m.data_offset != offset || m.unmaps != unmaps)
                return false;
        Object *d = m.data;
        if (d->object.type != OBJECT_DATA || d->object.size != m.data_size || !journal_object_links_valid(d, offset) ||
            d->data.n_entries == 0 ||
            !memo_array_position(m, unmaps, le32toh(d->data.compact.tail_entry_array_offset),
                                 le32toh(d->data.compact.tail_entry_array_n_entries), ret))
                return false;
        ret->data = d;
        return true;
}

// Remembers where a chain took the entry, while the objects found for it still map; a chain that grew
// an array is looked up the long way next time.
void remember_chain(const JournalFile *f, JournalChainMemo *m, const ChainPosition &pos, uint64_t data_offset) {
        if (pos.memo)
                return;
        if (pos.new_capacity != 0 || !pos.object || (data_offset != 0 && !pos.data) || !pointers_held(f, pos.unmaps)) {
                *m = JournalChainMemo{};
                return;
        }
        uint64_t size = le64toh(pos.object->object.size);
        *m = JournalChainMemo{pos.data,
                              data_offset,
                              pos.data ? pos.data->object.size : 0,
                              pos.array,
                              pos.object,
                              pos.object->object.size,
                              (size - offsetof(EntryArrayObject, items)) / entry_array_item_size(f),
                              pos.unmaps};
}

// The space the entry's links would need, so that a full file is found before anything is linked,
// and where each chain takes the entry: the file's in positions[0], item i's in positions[i + 1].
// slots, when given, are the payload slots of the items (NULL entries for items without one).
int space_for_links(JournalFile *f, const EntryItem *items, JournalPayloadSlot *const *slots, size_t n_items,
                    ChainPosition *positions, uint64_t *ret) {
        Header *h = f->header;
        bool hints = header_has_tail_hints(f);
        // Memos hold while the cache has unmapped nothing since they were made.
        bool memos = f->payload_cache && f->mmap_views && !f->mmap_views->sigbus;
        uint64_t unmaps = unmaps_now(f);
        if (!hints || !memos ||
            !memo_array_position(f->payload_cache->entries, unmaps, le32toh(h->tail_entry_array_offset),
                                 le32toh(h->tail_entry_array_n_entries), &positions[0]))
                if (int r = chain_position(f, le64toh(h->entry_array_offset), le64toh(h->n_entries),
                                           hints ? &h->tail_entry_array_offset : nullptr,
                                           hints ? &h->tail_entry_array_n_entries : nullptr, &positions[0]);
                    r < 0)
                        return r;
        uint64_t total = chain_space_needed(f, positions[0]);
        for (size_t i = 0; i < n_items; i++) {
                uint64_t offset = items[i].object_offset;
                if (!slots || !slots[i] || !memos || !journal_file_compact(f) ||
                    !memo_item_position(slots[i]->chain, unmaps, offset, &positions[i + 1]))
                        if (int r = item_chain_position(f, offset, &positions[i + 1]); r < 0)
                                return r;
                total += chain_space_needed(f, positions[i + 1]);
        }
        *ret = total;
        return 0;
}

// [p, p + size) where the category's window maps it now, as journal_file_move_to() would find it
// without a call: inside the file as last seen and inside the view. NULL: ask the cache.
void *viewed_range(const JournalFile *f, ObjectType type, uint64_t p, uint64_t size) {
        const MMapCacheViews *views = f->mmap_views;
        uint64_t file_size = f->last_stat.st_size;
        if (!views || views->sigbus.load(std::memory_order_relaxed) || size > file_size || p > file_size - size)
                return nullptr;
        const MMapCacheView &v = views->category[type];
        if (v.fd != f->cache_fd || p < v.offset || size > v.size || p - v.offset > v.size - size)
                return nullptr;
        return v.ptr + (p - v.offset);
}

// journal_file_tail_end_by_mmap() from the object this writer put last, while it is still the file's
// tail, still mapped where it was put and still of its type, with a size that keeps the next object
// inside the arena: nothing of it is looked up then.
_always_inline_ int tail_end(JournalFile *f, uint64_t *ret) {
        const JournalPayloadCache *c = f->payload_cache;
        if (c && c->tail_object && le64toh(f->header->tail_object_offset) == c->tail_offset &&
            pointers_held(f, c->tail_unmaps) && c->tail_object->object.type == c->tail_type) {
                uint64_t size = le64toh(c->tail_object->object.size),
                         used = le64toh(f->header->header_size) + le64toh(f->header->arena_size);
                if (size >= sizeof(ObjectHeader) && c->tail_offset <= used && align8(size) <= used - c->tail_offset) {
                        *ret = c->tail_offset + align8(size);
                        return 0;
                }
        }
        return journal_file_tail_end_by_mmap(f, ret);
}

// Starts a new object at p, the tail end, in room already allocated.
_always_inline_ int put_object(JournalFile *f, ObjectType type, uint64_t p, uint64_t size, Object **ret) {
        void *t = viewed_range(f, type, p, size);
        if (!t)
                if (int r = journal_file_move_to(f, type, false, p, size, &t); r < 0)
                        return r;
        Object *o = static_cast<Object *>(t);
        o->object = ObjectHeader{type, 0, {}, htole64(size)};
        f->header->tail_object_offset = htole64(p);
        f->header->n_objects = htole64(le64toh(f->header->n_objects) + 1);
        if (JournalPayloadCache *c = f->payload_cache) {
                c->tail_offset = p;
                c->tail_object = o;
                c->tail_unmaps = unmaps_now(f);
                c->tail_type = type;
        }
        *ret = o;
        return 0;
}

void schedule_post_change(JournalFile *f) {
        vx_event_source *timer = f->post_change_timer;
        vx_event *e = vx_event_source_get_event(timer);
        if (IN_SET(vx_event_get_state(e), VX_EVENT_EXITING, VX_EVENT_FINISHED))
                return journal_file_post_change(f);

        int enabled = 0;
        if (int r = vx_event_source_get_enabled(timer, &enabled); r < 0) {
                log_debug_errno(r, "Failed to get ftruncate timer state: %m");
                return journal_file_post_change(f);
        }
        if (enabled != VX_EVENT_OFF)
                return;
        if (int r = vx_event_source_set_time_relative(timer, f->post_change_timer_period); r < 0) {
                log_debug_errno(r, "Failed to set time for scheduling ftruncate: %m");
                return journal_file_post_change(f);
        }
        if (int r = vx_event_source_set_enabled(timer, VX_EVENT_ONESHOT); r < 0) {
                log_debug_errno(r, "Failed to enable scheduled ftruncate: %m");
                return journal_file_post_change(f);
        }
}

// The slot that remembers a payload (or a field name): its length and three of its words pick it, so
// that finding it costs far less than hashing it.
uint64_t slot_key(const void *data, size_t size) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        uint64_t a = 0, b = 0, c = 0;
        if (size >= 8) {
                memcpy(&a, p, 8);
                memcpy(&b, p + size / 2 - 4, 8);
                memcpy(&c, p + size - 8, 8);
        } else if (size >= 4) {
                // Two words that overlap, with no call for a copy of variable length.
                uint32_t lo, hi;
                memcpy(&lo, p, 4);
                memcpy(&hi, p + size - 4, 4);
                a = lo | static_cast<uint64_t>(hi) << 32;
        } else
                for (size_t i = 0; i < size; i++)
                        a = a << 8 | p[i];
        uint64_t k = (a * UINT64_C(0x9E3779B97F4A7C15)) ^ (b * UINT64_C(0xC2B2AE3D27D4EB4F)) ^
                     (c * UINT64_C(0x165667B19E3779F9)) ^ size;
        return k * UINT64_C(0xFF51AFD7ED558CCD);
}

JournalPayloadSlot *payload_slot(JournalFile *f, const void *data, size_t size) {
        if (!f->payload_cache || size > JOURNAL_PAYLOAD_CACHE_MAX)
                return nullptr;
        static_assert(JOURNAL_PAYLOAD_CACHE_SLOTS == 512);
        return &f->payload_cache->slots[slot_key(data, size) >> 55];
}

JournalPayloadSlot *field_slot(JournalFile *f, const void *field, size_t size) {
        if (!f->payload_cache || size > JOURNAL_PAYLOAD_CACHE_MAX)
                return nullptr;
        static_assert(JOURNAL_FIELD_CACHE_SLOTS == 64);
        return &f->payload_cache->fields[slot_key(field, size) >> 58];
}

bool slot_holds(const JournalPayloadSlot *slot, const void *data, size_t size) {
        return slot && slot->offset != 0 && slot->size == size && memcmp(slot->payload, data, size) == 0;
}

void slot_set(JournalPayloadSlot *slot, const void *data, size_t size, uint64_t offset, uint64_t hash,
              uint64_t xor_hash) {
        if (!slot)
                return;
        slot->offset = offset;
        slot->hash = hash;
        slot->xor_hash = xor_hash;
        slot->size = size;
        slot->chain = JournalChainMemo{};
        memcpy(slot->payload, data, size);
}

// journal_file_append_data() with the payload's hash already known.
int append_data_with_hash(JournalFile *f, const void *data, uint64_t size, uint64_t hash, Object **ret_object,
                          uint64_t *ret_offset) {
        Object *o = nullptr;
        uint64_t p = 0;
        int r = journal_file_find_data_object_with_hash(f, data, size, hash, &o, &p);
        if (r < 0)
                return r;
        if (r > 0) {
                if (ret_object)
                        *ret_object = o;
                if (ret_offset)
                        *ret_offset = p;
                return 0;
        }

        const void *eq = memchr(data, '=', size);
        if (!eq)
                return -EINVAL;

        uint64_t start = data_payload_offset(f);
        if (r = journal_file_append_object(f, OBJECT_DATA, start + size, &o, &p); r < 0)
                return r;
        o->data.hash = htole64(hash);
        uint8_t *payload = reinterpret_cast<uint8_t *>(o) + start;

        Compression c = file_compression(f);
        bool stored = false;
        if (c != COMPRESSION_NONE && size >= f->compress_threshold_bytes) {
                size_t csize = 0;
                int k = c == COMPRESSION_XZ    ? compress_blob_xz(data, size, payload, size - 1, &csize)
                        : c == COMPRESSION_LZ4 ? compress_blob_lz4(data, size, payload, size - 1, &csize)
                                               : compress_blob_zstd(data, size, payload, size - 1, &csize);
                if (k >= 0 && csize < size) {
                        log_debug("Compressed data object %lu -> %zu using %s", size, csize, compression_to_string(c));
                        o->object.flags |= c == COMPRESSION_XZ    ? OBJECT_COMPRESSED_XZ
                                           : c == COMPRESSION_LZ4 ? OBJECT_COMPRESSED_LZ4
                                                                  : OBJECT_COMPRESSED_ZSTD;
                        o->object.size = htole64(start + csize);
                        // The next object's padding must read as zeros.
                        memset(payload + csize, 0, size - csize);
                        stored = true;
                } else
                        log_debug_errno(k < 0 ? k : -ENOBUFS, "Failed to compress data object using %s, ignoring: %m",
                                        compression_to_string(c));
        }
        if (!stored)
                memcpy(payload, data, size);

        // Whole before it is linked, so that it is checked here, where it is mapped for sure, and the
        // moves after the link find it checked.
        o->data.next_hash_offset = o->data.next_field_offset = 0;
        o->data.entry_offset = o->data.entry_array_offset = o->data.n_entries = 0;
        journal_file_remember_new_object(f, o, p);
        if (r = journal_file_link_data(f, o, p, hash); r < 0)
                return r;
        if (r = journal_file_move_to_object_quick(f, OBJECT_DATA, p, &o); r < 0)
                return r;

        // A field name the writer remembers was found valid when it was stored.
        size_t name_len = static_cast<const uint8_t *>(eq) - static_cast<const uint8_t *>(data);
        JournalPayloadSlot *fs = field_slot(f, data, name_len);
        bool known = slot_holds(fs, data, name_len);
        if (!known && (name_len == 0 || !journal_field_valid(static_cast<const char *>(data), name_len, true)))
                return -EBADMSG;

        Object *fo = nullptr;
        uint64_t fp = 0;
        if (known) {
                fp = fs->offset;
                if (r = journal_file_move_to_object_quick(f, OBJECT_FIELD, fp, &fo); r < 0)
                        return r;
        } else {
                if (r = journal_file_append_field(f, data, name_len, &fo, &fp); r < 0)
                        return r;
                slot_set(fs, data, name_len, fp, 0, 0);
        }
        // The field's head and the data's link are in different categories: both pointers stay valid. A
        // field appended may have looked up the file's tail, which can be a data object.
        if (!known)
                if (r = journal_file_move_to_object_quick(f, OBJECT_DATA, p, &o); r < 0)
                        return r;
        o->data.next_field_offset = fo->field.head_data_offset;
        fo->field.head_data_offset = htole64(p);

        if (ret_object)
                *ret_object = o;
        if (ret_offset)
                *ret_offset = p;
        return 0;
}

} // namespace

extern "C" {

int link_entry_into_array(JournalFile *f, uint64_t *first, uint64_t *idx, uint32_t *tail, uint32_t *tidx, uint64_t p) {
        ChainPosition pos;
        if (int r = chain_position(f, le64toh(*first), le64toh(*idx), tail, tidx, &pos); r < 0)
                return r;
        return link_at(f, pos, first, idx, tail, tidx, p);
}

int entry_item_cmp(const EntryItem *a, const EntryItem *b) {
        return a->object_offset < b->object_offset ? -1 : a->object_offset > b->object_offset ? 1 : 0;
}

int journal_file_append_object(JournalFile *f, ObjectType type, uint64_t size, Object **ret_object,
                               uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(type > OBJECT_UNUSED && type < _OBJECT_TYPE_MAX);
        assert_se(size >= sizeof(ObjectHeader));

        if (int r = set_online_for_entry(f); r < 0)
                return r;
        uint64_t p = 0;
        if (int r = tail_end(f, &p); r < 0)
                return r;
        if (int r = journal_file_allocate(f, p, size); r < 0)
                return r;
        Object *o = nullptr;
        if (int r = put_object(f, type, p, size, &o); r < 0)
                return r;
        if (ret_object)
                *ret_object = o;
        if (ret_offset)
                *ret_offset = p;
        return 0;
}

int journal_file_link_data(JournalFile *f, Object *o, uint64_t offset, uint64_t hash) {
        assert_se(f);
        assert_se(o);
        if (o->object.type != OBJECT_DATA)
                return -EINVAL;
        uint64_t m = le64toh(f->header->data_hash_table_size) / sizeof(HashItem);
        if (m == 0)
                return -EBADMSG;
        o->data.next_hash_offset = o->data.next_field_offset = 0;
        o->data.entry_offset = o->data.entry_array_offset = o->data.n_entries = 0;

        if (int r = journal_file_map_data_hash_table(f); r < 0)
                return r;
        HashItem &b = f->data_hash_table[hash % m];
        uint64_t tail = le64toh(b.tail_hash_offset);
        if (tail == 0)
                b.head_hash_offset = htole64(offset);
        else {
                Object *t = nullptr;
                if (int r = journal_file_move_to_object_quick(f, OBJECT_DATA, tail, &t); r < 0)
                        return r;
                t->data.next_hash_offset = htole64(offset);
        }
        b.tail_hash_offset = htole64(offset);
        if (JOURNAL_HEADER_CONTAINS(f->header, n_data))
                f->header->n_data = htole64(le64toh(f->header->n_data) + 1);
        return 0;
}

int journal_file_link_field(JournalFile *f, Object *o, uint64_t offset, uint64_t hash) {
        assert_se(f);
        assert_se(o);
        if (o->object.type != OBJECT_FIELD)
                return -EINVAL;
        uint64_t m = le64toh(f->header->field_hash_table_size) / sizeof(HashItem);
        if (m == 0)
                return -EBADMSG;
        o->field.next_hash_offset = o->field.head_data_offset = 0;

        if (int r = journal_file_map_field_hash_table(f); r < 0)
                return r;
        HashItem &b = f->field_hash_table[hash % m];
        uint64_t tail = le64toh(b.tail_hash_offset);
        if (tail == 0)
                b.head_hash_offset = htole64(offset);
        else {
                Object *t = nullptr;
                if (int r = journal_file_move_to_object_quick(f, OBJECT_FIELD, tail, &t); r < 0)
                        return r;
                t->field.next_hash_offset = htole64(offset);
        }
        b.tail_hash_offset = htole64(offset);
        if (JOURNAL_HEADER_CONTAINS(f->header, n_fields))
                f->header->n_fields = htole64(le64toh(f->header->n_fields) + 1);
        return 0;
}

int journal_file_append_field(JournalFile *f, const void *field, uint64_t size, Object **ret_object,
                              uint64_t *ret_offset) {
        assert_se(f);
        assert_se(field && size > 0);
        uint64_t hash = journal_file_hash_data(f, field, size);
        Object *o = nullptr;
        uint64_t p = 0;
        int r = journal_file_find_field_object_with_hash(f, field, size, hash, &o, &p);
        if (r < 0)
                return r;
        if (r == 0) {
                if (r = journal_file_append_object(f, OBJECT_FIELD, offsetof(FieldObject, payload) + size, &o, &p);
                    r < 0)
                        return r;
                o->field.hash = htole64(hash);
                memcpy(o->field.payload, field, size);
                if (r = journal_file_link_field(f, o, p, hash); r < 0)
                        return r;
                if (r = journal_file_move_to_object_quick(f, OBJECT_FIELD, p, &o); r < 0)
                        return r;
        }
        if (ret_object)
                *ret_object = o;
        if (ret_offset)
                *ret_offset = p;
        return 0;
}

int journal_file_append_data(JournalFile *f, const void *data, uint64_t size, Object **ret_object,
                             uint64_t *ret_offset) {
        assert_se(f);
        if (!data || size == 0)
                return -EINVAL;
        return append_data_with_hash(f, data, size, journal_file_hash_data(f, data, size), ret_object, ret_offset);
}

} // extern "C"

namespace {

// journal_file_append_entry_internal(), with the payload slots of the items when the caller has them
// (slots[i] NULL or holding another payload: none for item i), whose chain memos spare the lookups
// of the chains' tails. increasing: the items are known to be in strictly increasing order.
int append_entry_linked(JournalFile *f, const DualTimestamp *ts, const vx_id128_t *boot_id,
                        const vx_id128_t *machine_id, uint64_t xor_hash, const EntryItem items[],
                        JournalPayloadSlot *const *slots, size_t n_items, bool increasing, uint64_t *seqnum,
                        vx_id128_t *seqnum_id, Object **ret_object, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(ts);
        assert_se(boot_id);
        assert_se(items || n_items == 0);
        Header *h = f->header;

        if (n_items == 0)
                return -EINVAL;
        if (f->strict_order) {
                if (ts->realtime < le64toh(h->tail_entry_realtime))
                        return log_debug_errno(
                                SYNTHETIC_ERRNO(EREMCHG),
                                "Realtime timestamp %lu smaller than previous realtime timestamp %lu, refusing entry.",
                                ts->realtime, le64toh(h->tail_entry_realtime));
                if (vx_id128_equal(*boot_id, h->tail_entry_boot_id) && ts->monotonic < le64toh(h->tail_entry_monotonic))
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTNAM),
                                               "Monotonic timestamp %lu smaller than previous monotonic timestamp %lu "
                                               "while having the same boot ID, refusing entry.",
                                               ts->monotonic, le64toh(h->tail_entry_monotonic));
        }

        if (seqnum_id) {
                if (vx_id128_is_null(*seqnum_id))
                        *seqnum_id = h->seqnum_id;
                else if (!vx_id128_equal(*seqnum_id, h->seqnum_id)) {
                        if (h->n_entries != 0)
                                return log_debug_errno(SYNTHETIC_ERRNO(EILSEQ),
                                                       "Sequence number IDs don't match, refusing entry.");
                        h->seqnum_id = *seqnum_id;
                }
        }

        uint64_t item_size = journal_file_compact(f) ? sizeof(uint32_t) : sizeof(EntryItem);
        uint64_t entry_size = offsetof(EntryObject, items) + n_items * item_size;

        // A full file must be found before the entry becomes reachable, or a retry in the next file
        // would store it twice.
        if (int r = set_online_for_entry(f); r < 0)
                return r;
        ChainPosition on_stack[ENTRY_ITEMS_ON_STACK + 1];
        Owned<ChainPosition, free> on_heap;
        ChainPosition *positions = on_stack;
        if (n_items > ENTRY_ITEMS_ON_STACK) {
                on_heap.reset(malloc_array<ChainPosition>(n_items + 1));
                if (!on_heap)
                        return -ENOMEM;
                positions = on_heap.get();
        }
        uint64_t links = 0, tail = 0;
        if (int r = space_for_links(f, items, slots, n_items, positions, &links); r < 0)
                return r;
        if (int r = tail_end(f, &tail); r < 0)
                return r;
        if (int r = journal_file_allocate(f, tail, align8(entry_size) + links); r < 0)
                return r;

        if (machine_id && vx_id128_is_null(h->machine_id))
                h->machine_id = *machine_id;

        // The room made above starts at the tail end: the entry goes there.
        Object *o = nullptr;
        uint64_t p = tail;
        if (int r = put_object(f, OBJECT_ENTRY, p, entry_size, &o); r < 0)
                return r;

        uint64_t s = next_seqnum(le64toh(h->tail_entry_seqnum));
        if (seqnum) {
                s = std::max(next_seqnum(*seqnum), s);
                *seqnum = s;
        }
        h->tail_entry_seqnum = htole64(s);
        if (h->head_entry_seqnum == 0)
                h->head_entry_seqnum = htole64(s);

        EntryObject &e = o->entry;
        e.seqnum = htole64(s);
        e.realtime = htole64(ts->realtime);
        e.monotonic = htole64(ts->monotonic);
        e.xor_hash = htole64(xor_hash);
        e.boot_id = *boot_id;
        h->tail_entry_boot_id = *boot_id;
        for (size_t i = 0; i < n_items; i++)
                if (journal_file_compact(f)) {
                        uint32_t v = htole32(static_cast<uint32_t>(items[i].object_offset));
                        memcpy(e.items + i * 4, &v, 4);
                } else {
                        EntryItem v = {htole64(items[i].object_offset), htole64(items[i].hash)};
                        memcpy(e.items + i * 16, &v, 16);
                }

        journal_file_remember_new_object(f, o, p);

        // Readers that follow the chain must find the entry complete.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        bool hints = header_has_tail_hints(f);
        if (int r = link_at(f, positions[0], &h->entry_array_offset, &h->n_entries,
                            hints ? &h->tail_entry_array_offset : nullptr,
                            hints ? &h->tail_entry_array_n_entries : nullptr, p);
            r < 0)
                return r;
        if (f->payload_cache)
                remember_chain(f, &f->payload_cache->entries, positions[0], 0);
        if (h->head_entry_realtime == 0)
                h->head_entry_realtime = htole64(ts->realtime);
        h->tail_entry_realtime = htole64(ts->realtime);
        h->tail_entry_monotonic = htole64(ts->monotonic);
        if (JOURNAL_HEADER_CONTAINS(h, tail_entry_offset))
                h->tail_entry_offset = htole64(p);

        // A data object named twice grows its chain twice: its second position is found after the first
        // link.
        bool distinct = true;
        for (size_t i = 1; !increasing && i < n_items && distinct; i++)
                distinct = items[i].object_offset > items[i - 1].object_offset;
        int full = 0;
        for (size_t i = 0; i < n_items; i++) {
                if (!distinct)
                        if (int r = item_chain_position(f, items[i].object_offset, &positions[i + 1]); r < 0)
                                return r;
                int r = link_entry_into_data(f, p, items[i].object_offset, positions[i + 1]);
                if (r == -E2BIG)
                        full = r;
                else if (r < 0)
                        return r;
                else if (distinct && slots && slots[i] && slots[i]->offset == items[i].object_offset)
                        remember_chain(f, &slots[i]->chain, positions[i + 1], items[i].object_offset);
        }
        if (full < 0)
                return full;

        if (ret_object || ret_offset) {
                if (int r = journal_file_move_to_object_quick(f, OBJECT_ENTRY, p, &o); r < 0)
                        return r;
                if (ret_object)
                        *ret_object = o;
                if (ret_offset)
                        *ret_offset = p;
        }
        return 0;
}

// Sets the writer's entry clock for the time of one journal_file_append_entry().
class EntryClock {
      public:
        EntryClock(JournalPayloadCache *c, usec_t t) : c_(c) {
                if (c_) {
                        c_->entry_clock = t;
                        c_->entry_online = false;
                }
        }
        ~EntryClock() {
                if (c_) {
                        c_->entry_clock = 0;
                        c_->entry_online = false;
                }
        }
        EntryClock(const EntryClock &) = delete;
        EntryClock &operator=(const EntryClock &) = delete;

      private:
        JournalPayloadCache *c_;
};

} // namespace

extern "C" {

int journal_file_append_entry_internal(JournalFile *f, const DualTimestamp *ts, const vx_id128_t *boot_id,
                                       const vx_id128_t *machine_id, uint64_t xor_hash, const EntryItem items[],
                                       size_t n_items, uint64_t *seqnum, vx_id128_t *seqnum_id, Object **ret_object,
                                       uint64_t *ret_offset) {
        return append_entry_linked(f, ts, boot_id, machine_id, xor_hash, items, nullptr, n_items, false, seqnum,
                                   seqnum_id, ret_object, ret_offset);
}

int journal_file_append_entry(JournalFile *f, const DualTimestamp *ts, const vx_id128_t *boot_id,
                              const struct iovec iovec[], size_t n_iovec, uint64_t *seqnum, vx_id128_t *seqnum_id,
                              Object **ret_object, uint64_t *ret_offset) {
        assert_se(f);
        assert_se(f->header);
        assert_se(iovec && n_iovec > 0);

        DualTimestamp now_ts;
        if (ts) {
                if (!valid_realtime(ts->realtime))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid realtime timestamp %lu, refusing entry.", ts->realtime);
                if (ts->monotonic > VALID_REALTIME_MAX)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Invalid monotonic timestamp %lu, refusing entry.", ts->monotonic);
        } else
                ts = dual_timestamp_now(&now_ts);

        vx_id128_t boot;
        if (boot_id) {
                if (vx_id128_is_null(*boot_id))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Empty boot ID, refusing entry.");
                boot = *boot_id;
        } else if (int r = vx_id128_get_boot(&boot); r < 0)
                return r;

        vx_id128_t machine;
        bool have_machine = true;
        if (int r = vx_id128_get_machine(&machine); IN_SET(r, -ENOMEDIUM, -ENOPKG, -ENOENT))
                have_machine = false;
        else if (r < 0)
                return r;

        EntryItem on_stack[ENTRY_ITEMS_ON_STACK];
        uint64_t xor_on_stack[ENTRY_ITEMS_ON_STACK];
        JournalPayloadSlot *slots_on_stack[ENTRY_ITEMS_ON_STACK];
        Owned<EntryItem, free> on_heap;
        Owned<uint64_t, free> xor_on_heap;
        Owned<JournalPayloadSlot *, free> slots_on_heap;
        EntryItem *items = on_stack;
        uint64_t *xor_parts = xor_on_stack;
        JournalPayloadSlot **slots = slots_on_stack;
        if (n_iovec > ENTRY_ITEMS_ON_STACK) {
                on_heap.reset(malloc_array<EntryItem>(n_iovec));
                xor_on_heap.reset(malloc_array<uint64_t>(n_iovec));
                slots_on_heap.reset(malloc_array<JournalPayloadSlot *>(n_iovec));
                if (!on_heap || !xor_on_heap || !slots_on_heap)
                        return -ENOMEM;
                items = on_heap.get();
                xor_parts = xor_on_heap.get();
                slots = slots_on_heap.get();
        }

        if (!f->payload_cache_tried) {
                f->payload_cache_tried = true;
                f->payload_cache = static_cast<JournalPayloadCache *>(calloc(1, sizeof(JournalPayloadCache)));
                // What the small table remembers is forgotten: it is only ever a shortcut.
                f->writer_checked_objects = static_cast<JournalCheckedObject *>(
                        calloc(JOURNAL_WRITER_CHECKED_OBJECTS, sizeof(JournalCheckedObject)));
        }
        // The time just read for the entry serves its objects too.
        EntryClock clock{f->payload_cache, ts == &now_ts ? now_ts.monotonic : now(CLOCK_MONOTONIC_COARSE)};

        // Payloads this file stored or found before are taken from the writer's memory. All others are
        // hashed first and their buckets fetched ahead: a new payload's bucket is a cache miss in a large
        // table, overlapped so with the hashing of the others.
        uint64_t xor_hash = 0;
        const HashItem *table = journal_file_map_data_hash_table(f) >= 0 ? f->data_hash_table : nullptr;
        uint64_t m = le64toh(f->header->data_hash_table_size) / sizeof(HashItem);
        for (size_t i = 0; i < n_iovec; i++) {
                const void *d = iovec[i].iov_base;
                size_t l = iovec[i].iov_len;
                if (!d || l == 0)
                        break;
                JournalPayloadSlot *slot = slots[i] = payload_slot(f, d, l);
                if (slot_holds(slot, d, l)) {
                        items[i] = EntryItem{slot->offset, slot->hash};
                        xor_hash ^= slot->xor_hash;
                        continue;
                }
                uint64_t h = journal_file_hash_data(f, d, l);
                if (table && m > 0)
                        __builtin_prefetch(&table[h % m]);
                xor_parts[i] = journal_file_keyed_hash(f) ? lookup3_hash64(d, l) : h;
                xor_hash ^= xor_parts[i];
                items[i] = EntryItem{0, h};
        }
        for (size_t i = 0; i < n_iovec; i++) {
                const void *d = iovec[i].iov_base;
                size_t l = iovec[i].iov_len;
                if (!d || l == 0)
                        return -EINVAL;
                if (items[i].object_offset != 0)
                        continue;
                if (int r = append_data_with_hash(f, d, l, items[i].hash, nullptr, &items[i].object_offset); r < 0)
                        return r;
                slot_set(slots[i], d, l, items[i].object_offset, items[i].hash, xor_parts[i]);
        }

        // Sorted with their slots by insertion: an entry has a few items, and qsort()'s indirect calls
        // cost more than the sort itself. A slot may have been taken over by a later payload: the memo
        // checks the offset it holds. Many items are sorted alone, without memos.
        if (n_iovec > ENTRY_ITEMS_ON_STACK) {
                std::sort(items, items + n_iovec,
                          [](const EntryItem &a, const EntryItem &b) { return a.object_offset < b.object_offset; });
                slots = nullptr;
        }
        for (size_t i = 1; slots && i < n_iovec; i++) {
                EntryItem item = items[i];
                JournalPayloadSlot *slot = slots[i];
                size_t k = i;
                for (; k > 0 && items[k - 1].object_offset > item.object_offset; k--) {
                        items[k] = items[k - 1];
                        slots[k] = slots[k - 1];
                }
                items[k] = item;
                slots[k] = slot;
        }
        // A payload given twice is one item; nothing moves before the first repeat.
        size_t n = 1;
        while (n < n_iovec && items[n].object_offset != items[n - 1].object_offset)
                n++;
        for (size_t i = n; i < n_iovec; i++)
                if (items[i].object_offset != items[n - 1].object_offset) {
                        if (slots)
                                slots[n] = slots[i];
                        items[n++] = items[i];
                }

        int r = append_entry_linked(f, ts, &boot, have_machine ? &machine : nullptr, xor_hash, items, slots, n, true,
                                    seqnum, seqnum_id, ret_object, ret_offset);
        if (mmap_cache_fd_got_sigbus(f->cache_fd))
                r = -EIO;

        if (f->post_change_timer)
                schedule_post_change(f);
        else
                journal_file_post_change(f);
        return r;
}

} // extern "C"
