// Hash tables: the storage primitives that the table operations build on, over the layout of
// hashmap-layout.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hashmap-layout.h"
#include "hashmap.h"
#include "log.h"
#include "mempool.h"
#include "siphash24.h"

struct hashmap_type_info_t {
        size_t head_size;
        size_t entry_size;
        MemPool *mempool;
        unsigned n_direct_buckets;
};
// Private to the library: not part of its interface.
extern const hashmap_type_info_t hashmap_type_info[_HASHMAP_TYPE_MAX] __attribute__((__visibility__("hidden")));

// The two scratch slots of a swap area, for insertion, resize and moves.
#define IDX_PUT UINT32_C(0xfffffffc)
#define IDX_TMP UINT32_C(0xfffffffd)

struct swap_entries {
        ordered_hashmap_entry e[2]; // the largest entry layout
};

HashmapBase *hashmap_base_new(const HashOps *hash_ops, HashmapType type);
unsigned bucket_calculate_dib(HashmapBase *h, unsigned idx, uint8_t raw_dib);
unsigned skip_free_buckets(HashmapBase *h, unsigned idx);
void reset_direct_storage(HashmapBase *h);
// Inserts the entry prepared in IDX_PUT, whose key is absent, from its initial bucket idx. Returns
// 1, or -ENOMEM when growing failed (nothing changed).
int hashmap_base_put_boldly(HashmapBase *h, unsigned idx, swap_entries *swap, bool may_resize);
void base_remove_entry(HashmapBase *h, unsigned idx);
// 1 resized, 0 no resize needed, -ENOMEM.
int resize_buckets(HashmapBase *h, unsigned entries_add);
// The next bucket of an iteration, or IDX_NIL.
unsigned hashmap_iterate_entry(HashmapBase *h, Iterator *i);

static _always_inline_ unsigned n_buckets(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.n_buckets : hashmap_direct_buckets(h->type);
}

static _always_inline_ unsigned n_entries(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.n_entries : h->n_direct_entries;
}

static _always_inline_ hashmap_base_entry *bucket_at(HashmapBase *h, unsigned idx) {
        void *p = HashmapBuckets(h).at(idx);
        assert_se(reinterpret_cast<uintptr_t>(p) % alignof(void *) == 0);
        return static_cast<hashmap_base_entry *>(p);
}

static _always_inline_ void *entry_value(const HashmapBase *h, hashmap_base_entry *e) {
        if (h->type == HASHMAP_TYPE_SET)
                return const_cast<void *>(e->key);
        return reinterpret_cast<plain_hashmap_entry *>(e)->value;
}

// Whether the compare slot of ops calls a and b the same key; identity keys are compared in place.
static _always_inline_ bool keys_equal(const HashOps *ops, const void *a, const void *b) {
        if (ops->compare == trivial_compare_func)
                return a == b;
        return ops->compare(a, b) == 0;
}

// The key of every table in direct storage, drawn once per process.
extern uint8_t shared_hash_key[16] __attribute__((__visibility__("hidden")));

// The key's initial bucket.
unsigned base_bucket_hash(const HashmapBase *h, const void *p);
// The bucket holding key, or IDX_NIL; when it is absent, the bucket an insertion places it from
// through ret_initial when given (its initial bucket; any bucket of a full direct storage, which the
// insertion grows first).
unsigned bucket_find(HashmapBase *h, const void *key, unsigned *ret_initial = nullptr);

// Lookup from the key's initial bucket idx: the key's bucket, or IDX_NIL.
static _always_inline_ unsigned base_bucket_scan(HashmapBase *h, unsigned idx, const void *key) {
        assert_se(idx < n_buckets(h));
        HashmapBuckets b(h);
        const HashOps *ops = h->hash_ops;
        for (unsigned distance = 0;; distance++) {
                uint8_t raw = b.dibs[idx];
                if (raw == DIB_RAW_FREE)
                        return IDX_NIL;
                // A stored 253 means 253 or more: only a walk that long needs the exact distance.
                unsigned dib =
                        raw < DIB_RAW_OVERFLOW || distance < DIB_RAW_OVERFLOW ? raw : bucket_calculate_dib(h, idx, raw);
                // A present key would have displaced this entry.
                if (dib < distance)
                        return IDX_NIL;
                if (dib == distance && keys_equal(ops, b.at(idx)->key, key))
                        return idx;
                idx = b.next(idx);
        }
}

static inline plain_hashmap_entry *plain_bucket_at(HashmapBase *h, unsigned idx) {
        return reinterpret_cast<plain_hashmap_entry *>(bucket_at(h, idx));
}
static inline ordered_hashmap_entry *ordered_bucket_at(OrderedHashmap *h, unsigned idx) {
        return reinterpret_cast<ordered_hashmap_entry *>(bucket_at(&h->b, idx));
}
static inline hashmap_base_entry *bucket_at_swap(swap_entries *swap, unsigned idx) {
        return &swap->e[idx - IDX_PUT].p.b;
}

static _always_inline_ const uint8_t *hash_key(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.hash_key : shared_hash_key;
}

// The kinds of keys that lookups hash and compare in place, with the results of their HashOps
// slots: pointer values, strings, and every other kind through the slots.
struct PointerKeys {
        _always_inline_ static uint64_t hash(const HashOps *, const void *key, const uint8_t k[16]) {
                // trivial_hash_func() feeds the bytes of the pointer value.
                if constexpr (sizeof(key) == sizeof(uint64_t))
                        return siphash24_inline::hash_word(reinterpret_cast<uintptr_t>(key), k);
                else
                        return siphash24_inline::hash(&key, sizeof(key), k);
        }
        _always_inline_ static bool equal(const HashOps *, const void *a, const void *b) { return a == b; }
        static constexpr bool cheap_equal = true;
};

struct StringKeys {
        _always_inline_ static uint64_t hash(const HashOps *, const void *key, const uint8_t k[16]) {
                return siphash24_inline::hash(key, strlen(static_cast<const char *>(key)) + 1, k);
        }
        _always_inline_ static bool equal(const HashOps *, const void *a, const void *b) {
                return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
        }
        static constexpr bool cheap_equal = true;
};

struct SlotKeys {
        _always_inline_ static uint64_t hash(const HashOps *ops, const void *key, const uint8_t k[16]) {
                hash_func_t f = ops->hash;
                if (f == uint64_hash_func)
                        return siphash24_inline::hash_word(*static_cast<const uint64_t *>(key), k);
                SipHash state;
                siphash24_inline::init(&state, k);
                f(key, &state);
                return siphash24_inline::finalize(&state);
        }
        _always_inline_ static bool equal(const HashOps *ops, const void *a, const void *b) {
                return ops->compare(a, b) == 0;
        }
        // A compare slot may cost more than the hash (paths are compared by their components).
        static constexpr bool cheap_equal = false;
};

// Calls f.template operator()<Keys>() with the kind of key of the table's HashOps. A NULL key goes to
// the slots, whose string hash function asserts; keys already in a table are never NULL strings.
template <class F>
static _always_inline_ decltype(auto) with_key_kind(const HashmapBase *h, bool null_key, F &&f) {
        const HashOps *ops = h->hash_ops;
        if (ops->hash == trivial_hash_func && ops->compare == trivial_compare_func)
                return f.template operator()<PointerKeys>();
        if (ops->hash == string_hash_func && ops->compare == typed_compare<strcmp> && !null_key)
                return f.template operator()<StringKeys>();
        return f.template operator()<SlotKeys>();
}

// base_bucket_scan() from the key's initial bucket, out of line.
unsigned scan_slowly(HashmapBase *h, const void *key);

// The bucket holding key, or IDX_NIL; ret_initial as for bucket_find() and the entry through
// ret_entry when given. A stored 253 below the probe distance may stand for a longer distance, which
// only the hash of the entry tells: such a walk starts over in scan_slowly(). (A key found is the key
// wherever it is found, so the stored 253 may be compared as it is.)
template <class Keys>
static _always_inline_ unsigned find_bucket(HashmapBase *h, const void *key, unsigned *ret_initial,
                                            hashmap_base_entry **ret_entry = nullptr) {
        const HashOps *ops = h->hash_ops;
        HashmapBuckets b(h);
        if constexpr (Keys::cheap_equal)
                if (!h->has_indirect) {
                        // A few entries at most: comparing them all finds a key for less than its hash
                        // costs, which only an insertion's place needs, and not even that when the
                        // insertion must grow the table first (it places from the new key's hash).
                        for (unsigned idx = 0; idx < b.n; idx++)
                                if (b.dibs[idx] != DIB_RAW_FREE && Keys::equal(ops, b.at(idx)->key, key)) {
                                        if (ret_entry)
                                                *ret_entry = b.at(idx);
                                        return idx;
                                }
                        if (ret_initial)
                                *ret_initial = h->n_direct_entries >= b.n
                                                       ? 0
                                                       : static_cast<unsigned>(Keys::hash(ops, key, hash_key(h)) % b.n);
                        return IDX_NIL;
                }
        uint64_t hash = Keys::hash(ops, key, hash_key(h));
        unsigned initial = static_cast<unsigned>(hash % b.n), idx = initial;
        if (ret_initial)
                *ret_initial = initial;
        for (unsigned distance = 0;; distance++) {
                uint8_t raw = b.dibs[idx];
                if (raw == DIB_RAW_FREE)
                        return IDX_NIL;
                if (raw < distance) {
                        // A present key would have displaced this entry.
                        if (_likely_(raw != DIB_RAW_OVERFLOW))
                                return IDX_NIL;
                        idx = scan_slowly(h, key);
                        if (ret_entry && idx != IDX_NIL)
                                *ret_entry = b.at(idx);
                        return idx;
                }
                if (raw == distance && Keys::equal(ops, b.at(idx)->key, key)) {
                        if (ret_entry)
                                *ret_entry = b.at(idx);
                        return idx;
                }
                idx = b.next(idx);
        }
}
