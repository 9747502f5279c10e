// Hash tables: the fixed layout of the table objects, their entries and bucket blocks, shared by the
// storage code and the inline iteration of hashmap.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hash-funcs.h"
#include "macro.h"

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

// DIB bytes: the distance of an entry from its initial bucket, or one of these.
#define DIB_RAW_OVERFLOW (static_cast<uint8_t>(253U)) // 253 or more: recomputed from the hash
#define DIB_RAW_REHASH (static_cast<uint8_t>(254U))   // awaits rehash during a resize
#define DIB_RAW_FREE (static_cast<uint8_t>(255U))

#ifdef __cplusplus
// By table type, one byte each of a constant rather than branches or a table in memory.
constexpr size_t hashmap_entry_size(unsigned type) {
        constexpr uint32_t sizes =
                sizeof(plain_hashmap_entry) | sizeof(ordered_hashmap_entry) << 8 | sizeof(set_entry) << 16;
        return (sizes >> (8 * (type & 3))) & 0xff;
}

constexpr unsigned hashmap_direct_buckets(unsigned type) {
        constexpr uint32_t counts = N_DIRECT_BUCKETS(plain_hashmap_entry) |
                                    N_DIRECT_BUCKETS(ordered_hashmap_entry) << 8 | N_DIRECT_BUCKETS(set_entry) << 16;
        return (counts >> (8 * (type & 3))) & 0xff;
}

static_assert(hashmap_entry_size(HASHMAP_TYPE_ORDERED) == sizeof(ordered_hashmap_entry) &&
              hashmap_direct_buckets(HASHMAP_TYPE_SET) == N_DIRECT_BUCKETS(set_entry));

// Where a table's buckets are, whichever storage it uses: the entries back to back, then one DIB
// byte each.
struct HashmapBuckets {
        uint8_t *entries;
        uint8_t *dibs;
        unsigned n;
        unsigned entry_size;

        _always_inline_ explicit HashmapBuckets(const HashmapBase *h) noexcept {
                HashmapBase *m = const_cast<HashmapBase *>(h);
                entry_size = static_cast<unsigned>(hashmap_entry_size(h->type));
                if (h->has_indirect) {
                        entries = static_cast<uint8_t *>(m->indirect.storage);
                        n = h->indirect.n_buckets;
                } else {
                        entries = m->direct.storage;
                        n = hashmap_direct_buckets(h->type);
                }
                dibs = entries + size_t{entry_size} * n;
        }

        hashmap_base_entry *at(unsigned idx) const noexcept {
                return reinterpret_cast<hashmap_base_entry *>(entries + size_t{idx} * entry_size);
        }
        unsigned next(unsigned idx) const noexcept { return idx + 1 < n ? idx + 1 : 0; }
        unsigned prev(unsigned idx) const noexcept { return (idx > 0 ? idx : n) - 1; }
};
#endif
