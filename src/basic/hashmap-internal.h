// Hash tables: the storage layout and the storage primitives that the table operations build on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hashmap.h"
#include "mempool.h"

// Every entry begins with its key; a Set entry is nothing more.
struct hashmap_base_entry {
        const void *key;
};
struct plain_hashmap_entry {
        hashmap_base_entry b;
        void *value;
};
// Entries linked in insertion order by bucket index.
struct ordered_hashmap_entry {
        plain_hashmap_entry p;
        uint32_t iterate_next;
        uint32_t iterate_prev;
};
struct set_entry {
        hashmap_base_entry b;
};

typedef enum HashmapType {
        HASHMAP_TYPE_PLAIN,
        HASHMAP_TYPE_ORDERED,
        HASHMAP_TYPE_SET,
        _HASHMAP_TYPE_MAX,
} HashmapType;

// The bucket block's record. Packed so that the direct buckets (what fits in this record) and
// the bit fields behind it leave no hole: the objects are 48 and 56 bytes on 64-bit.
struct __attribute__((__packed__)) indirect_storage {
        void *storage;        // n_buckets entries, then n_buckets DIB bytes
        uint8_t hash_key[16]; // the table's own SipHash key
        uint32_t n_entries;
        uint32_t n_buckets;
        uint32_t idx_lowest_entry; // no used bucket lies below
};

struct direct_storage {
        uint8_t storage[sizeof(indirect_storage)];
};

// Direct buckets: entries with one DIB byte each, in the space of the indirect record.
#define N_DIRECT_BUCKETS(entry_t) (sizeof(direct_storage) / (sizeof(entry_t) + 1))

struct HashmapBase {
        const HashOps *hash_ops; // never NULL
        union {
                indirect_storage indirect;
                direct_storage direct;
        };
        uint8_t type : 2;
        uint8_t has_indirect : 1;
        uint8_t n_direct_entries : 3;
        uint8_t from_pool : 1;
        uint8_t dirty : 1; // set by every change; cleared only by the iterated cache
        uint8_t cached : 1;
};

struct Hashmap {
        HashmapBase b;
};
struct Set {
        HashmapBase b;
};
struct OrderedHashmap {
        HashmapBase b;
        uint32_t iterate_list_head;
        uint32_t iterate_list_tail;
};
struct OrderedSet {
        OrderedHashmap m;
};

struct hashmap_type_info_t {
        size_t head_size;
        size_t entry_size;
        MemPool *mempool;
        unsigned n_direct_buckets;
};
// Private to the library: not part of its interface.
extern const hashmap_type_info_t hashmap_type_info[_HASHMAP_TYPE_MAX] __attribute__((__visibility__("hidden")));

// DIB bytes: the distance of an entry from its initial bucket, or one of these.
#define DIB_RAW_OVERFLOW ((uint8_t) 253U) // 253 or more: recomputed from the hash
#define DIB_RAW_REHASH ((uint8_t) 254U)   // awaits rehash during a resize
#define DIB_RAW_FREE ((uint8_t) 255U)

// The two scratch slots of a swap area, for insertion, resize and moves.
#define IDX_PUT UINT32_C(0xfffffffc)
#define IDX_TMP UINT32_C(0xfffffffd)

struct swap_entries {
        ordered_hashmap_entry e[2]; // the largest entry layout
};

HashmapBase *hashmap_base_new(const HashOps *hash_ops, HashmapType type);
unsigned n_buckets(const HashmapBase *h) _pure_;
unsigned n_entries(const HashmapBase *h) _pure_;
unsigned base_bucket_hash(const HashmapBase *h, const void *p);
unsigned base_bucket_scan(HashmapBase *h, unsigned idx, const void *key);
hashmap_base_entry *bucket_at(HashmapBase *h, unsigned idx);
void *entry_value(const HashmapBase *h, hashmap_base_entry *e);
unsigned bucket_calculate_dib(HashmapBase *h, unsigned idx, uint8_t raw_dib);
unsigned skip_free_buckets(HashmapBase *h, unsigned idx);
void bucket_move_entry(HashmapBase *h, swap_entries *swap, unsigned from, unsigned to);
void reset_direct_storage(HashmapBase *h);
// Inserts the entry prepared in IDX_PUT, whose key is absent, from its initial bucket idx. Returns
// 1, or -ENOMEM when growing failed (nothing changed).
int hashmap_base_put_boldly(HashmapBase *h, unsigned idx, swap_entries *swap, bool may_resize);
void base_remove_entry(HashmapBase *h, unsigned idx);
// 1 resized, 0 no resize needed, -ENOMEM.
int resize_buckets(HashmapBase *h, unsigned entries_add);
// The next bucket of an iteration, or IDX_NIL.
unsigned hashmap_iterate_entry(HashmapBase *h, Iterator *i);

static inline plain_hashmap_entry *plain_bucket_at(HashmapBase *h, unsigned idx) {
        return reinterpret_cast<plain_hashmap_entry *>(bucket_at(h, idx));
}
static inline ordered_hashmap_entry *ordered_bucket_at(OrderedHashmap *h, unsigned idx) {
        return reinterpret_cast<ordered_hashmap_entry *>(bucket_at(&h->b, idx));
}
static inline hashmap_base_entry *bucket_at_swap(swap_entries *swap, unsigned idx) {
        return &swap->e[idx - IDX_PUT].p.b;
}
