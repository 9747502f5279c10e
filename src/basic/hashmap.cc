// Hash table storage: open addressing with Robin Hood probing and backward-shift deletion, buckets
// inside the object while small, one power-of-two block once larger.
#include "hashmap.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>

#include "hashmap-internal.h"
#include "log.h"
#include "mempool.h"
#include "process-util.h"
#include "random-util.h"

static_assert(sizeof(Hashmap) == HASHMAP_OBJECT_SIZE);
static_assert(sizeof(Set) == HASHMAP_OBJECT_SIZE);
static_assert(sizeof(OrderedHashmap) == ORDERED_HASHMAP_OBJECT_SIZE);
static_assert(offsetof(HashmapBase, direct) == sizeof(void *));
static_assert(sizeof(indirect_storage) == sizeof(void *) + 16 + 3 * 4);
static_assert(N_DIRECT_BUCKETS(plain_hashmap_entry) >= 1 && N_DIRECT_BUCKETS(ordered_hashmap_entry) >= 1 &&
              N_DIRECT_BUCKETS(set_entry) >= 1);
static_assert(sizeof(void *) != 8 ||
              (N_DIRECT_BUCKETS(plain_hashmap_entry) == 2 && N_DIRECT_BUCKETS(ordered_hashmap_entry) == 1 &&
               N_DIRECT_BUCKETS(set_entry) == 4));

const hashmap_type_info_t hashmap_type_info[_HASHMAP_TYPE_MAX] = {
        [HASHMAP_TYPE_PLAIN] = {sizeof(Hashmap), sizeof(plain_hashmap_entry), &hashmap_pool,
                                N_DIRECT_BUCKETS(plain_hashmap_entry)},
        [HASHMAP_TYPE_ORDERED] = {sizeof(OrderedHashmap), sizeof(ordered_hashmap_entry), &ordered_hashmap_pool,
                                  N_DIRECT_BUCKETS(ordered_hashmap_entry)},
        [HASHMAP_TYPE_SET] = {sizeof(Set), sizeof(set_entry), &hashmap_pool, N_DIRECT_BUCKETS(set_entry)},
};

// The key of every table in direct storage, drawn once per process.
static uint8_t shared_hash_key[16];
// The key that the next table leaving direct storage takes; redrawn by every growth of a table
// already in indirect storage.
static uint8_t current_hash_key[16];
static bool current_hash_key_drawn;

static void shared_hash_key_initialize(void) {
        random_bytes(shared_hash_key, sizeof(shared_hash_key));
}

unsigned n_buckets(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.n_buckets : hashmap_type_info[h->type].n_direct_buckets;
}

unsigned n_entries(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.n_entries : h->n_direct_entries;
}

static void n_entries_inc(HashmapBase *h) {
        if (h->has_indirect)
                h->indirect.n_entries++;
        else
                h->n_direct_entries++;
}

static void n_entries_dec(HashmapBase *h) {
        if (h->has_indirect)
                h->indirect.n_entries--;
        else
                h->n_direct_entries--;
}

static uint8_t *storage_ptr(HashmapBase *h) {
        return h->has_indirect ? static_cast<uint8_t *>(h->indirect.storage) : h->direct.storage;
}

static const uint8_t *hash_key(const HashmapBase *h) {
        return h->has_indirect ? h->indirect.hash_key : shared_hash_key;
}

static size_t entry_size(const HashmapBase *h) {
        return hashmap_type_info[h->type].entry_size;
}

unsigned base_bucket_hash(const HashmapBase *h, const void *p) {
        SipHash state;
        siphash24_init(&state, hash_key(h));
        h->hash_ops->hash(p, &state);
        return static_cast<unsigned>(siphash24_finalize(&state) % n_buckets(h));
}

hashmap_base_entry *bucket_at(HashmapBase *h, unsigned idx) {
        void *p = storage_ptr(h) + idx * entry_size(h);
        assert_se(reinterpret_cast<uintptr_t>(p) % alignof(void *) == 0);
        return static_cast<hashmap_base_entry *>(p);
}

// A bucket of the table or a slot of the swap area.
static hashmap_base_entry *bucket_at_virtual(HashmapBase *h, swap_entries *swap, unsigned idx) {
        if (idx < IDX_PUT)
                return bucket_at(h, idx);
        if (idx < IDX_FIRST)
                return bucket_at_swap(swap, idx);
        assert_not_reached();
}

static uint8_t *dib_raw_ptr(HashmapBase *h) {
        return storage_ptr(h) + entry_size(h) * n_buckets(h);
}

void *entry_value(const HashmapBase *h, hashmap_base_entry *e) {
        if (h->type == HASHMAP_TYPE_SET)
                return const_cast<void *>(e->key);
        return reinterpret_cast<plain_hashmap_entry *>(e)->value;
}

static unsigned next_idx(HashmapBase *h, unsigned idx) {
        return idx + 1 < n_buckets(h) ? idx + 1 : 0;
}

static unsigned prev_idx(HashmapBase *h, unsigned idx) {
        return (idx > 0 ? idx : n_buckets(h)) - 1;
}

unsigned bucket_calculate_dib(HashmapBase *h, unsigned idx, uint8_t raw_dib) {
        if (raw_dib < DIB_RAW_OVERFLOW)
                return raw_dib;
        unsigned initial = base_bucket_hash(h, bucket_at(h, idx)->key);
        return (idx + n_buckets(h) - initial) % n_buckets(h);
}

static void bucket_set_dib(HashmapBase *h, unsigned idx, unsigned dib) {
        dib_raw_ptr(h)[idx] = static_cast<uint8_t>(std::min<unsigned>(dib, DIB_RAW_OVERFLOW));
}

unsigned skip_free_buckets(HashmapBase *h, unsigned idx) {
        const uint8_t *dibs = dib_raw_ptr(h);
        for (; idx < n_buckets(h); idx++)
                if (dibs[idx] != DIB_RAW_FREE)
                        return idx;
        return IDX_NIL;
}

static void bucket_mark_free(HashmapBase *h, unsigned idx) {
        memset(bucket_at(h, idx), 0, entry_size(h));
        dib_raw_ptr(h)[idx] = DIB_RAW_FREE;
}

void bucket_move_entry(HashmapBase *h, swap_entries *swap, unsigned from, unsigned to) {
        assert_se(from != to);
        hashmap_base_entry *e_from = bucket_at_virtual(h, swap, from), *e_to = bucket_at_virtual(h, swap, to);
        memcpy(e_to, e_from, entry_size(h));
        if (h->type != HASHMAP_TYPE_ORDERED)
                return;

        OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
        auto *le = reinterpret_cast<ordered_hashmap_entry *>(e_to);
        if (le->iterate_next != IDX_NIL)
                reinterpret_cast<ordered_hashmap_entry *>(bucket_at_virtual(h, swap, le->iterate_next))->iterate_prev =
                        to;
        if (le->iterate_prev != IDX_NIL)
                reinterpret_cast<ordered_hashmap_entry *>(bucket_at_virtual(h, swap, le->iterate_prev))->iterate_next =
                        to;
        if (lh->iterate_list_head == from)
                lh->iterate_list_head = to;
        if (lh->iterate_list_tail == from)
                lh->iterate_list_tail = to;
}

void reset_direct_storage(HashmapBase *h) {
        assert_se(!h->has_indirect);
        const hashmap_type_info_t *hi = &hashmap_type_info[h->type];
        memset(h->direct.storage, 0, hi->entry_size * hi->n_direct_buckets);
        memset(h->direct.storage + hi->entry_size * hi->n_direct_buckets, DIB_RAW_FREE, hi->n_direct_buckets);
}

HashmapBase *hashmap_base_new(const HashOps *hash_ops, HashmapType type) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        const hashmap_type_info_t *hi = &hashmap_type_info[type];
        bool use_pool = mempool_enabled();

        void *p = use_pool ? mempool_alloc0_tile(hi->mempool) : calloc(1, hi->head_size);
        if (!p)
                return nullptr;
        HashmapBase *h = static_cast<HashmapBase *>(p);
        h->hash_ops = hash_ops ? hash_ops : &trivial_hash_ops;
        h->type = type;
        h->from_pool = use_pool;
        if (type == HASHMAP_TYPE_ORDERED) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
                lh->iterate_list_head = lh->iterate_list_tail = IDX_NIL;
        }
        reset_direct_storage(h);
        assert_se(pthread_once(&once, shared_hash_key_initialize) == 0);
        return h;
}

Hashmap *_hashmap_new(const HashOps *hash_ops) {
        return reinterpret_cast<Hashmap *>(hashmap_base_new(hash_ops, HASHMAP_TYPE_PLAIN));
}

OrderedHashmap *_ordered_hashmap_new(const HashOps *hash_ops) {
        return reinterpret_cast<OrderedHashmap *>(hashmap_base_new(hash_ops, HASHMAP_TYPE_ORDERED));
}

Set *_set_new(const HashOps *hash_ops) {
        return reinterpret_cast<Set *>(hashmap_base_new(hash_ops, HASHMAP_TYPE_SET));
}

unsigned _hashmap_size(const HashmapBase *h) {
        return h ? n_entries(h) : 0;
}

unsigned _hashmap_buckets(const HashmapBase *h) {
        return h ? n_buckets(h) : 0;
}

unsigned base_bucket_scan(HashmapBase *h, unsigned idx, const void *key) {
        assert_se(idx < n_buckets(h));
        const uint8_t *dibs = dib_raw_ptr(h);
        for (unsigned distance = 0;; distance++) {
                if (dibs[idx] == DIB_RAW_FREE)
                        return IDX_NIL;
                unsigned dib = bucket_calculate_dib(h, idx, dibs[idx]);
                // A present key would have displaced this entry.
                if (dib < distance)
                        return IDX_NIL;
                if (dib == distance && h->hash_ops->compare(bucket_at(h, idx)->key, key) == 0)
                        return idx;
                idx = next_idx(h, idx);
        }
}

// Places the entry in IDX_PUT from bucket idx on. Reports true when it had to take out an entry
// awaiting rehash, which then waits in IDX_PUT.
static bool hashmap_put_robin_hood(HashmapBase *h, unsigned idx, swap_entries *swap) {
        uint8_t *dibs = dib_raw_ptr(h);
        unsigned distance = 0;

        while (dibs[idx] != DIB_RAW_FREE && dibs[idx] != DIB_RAW_REHASH) {
                unsigned dib = bucket_calculate_dib(h, idx, dibs[idx]);
                if (dib < distance) {
                        bucket_set_dib(h, idx, distance);
                        bucket_move_entry(h, swap, idx, IDX_TMP);
                        bucket_move_entry(h, swap, IDX_PUT, idx);
                        bucket_move_entry(h, swap, IDX_TMP, IDX_PUT);
                        distance = dib;
                }
                idx = next_idx(h, idx);
                distance++;
        }

        bool rehash_pending = dibs[idx] == DIB_RAW_REHASH;
        if (rehash_pending)
                bucket_move_entry(h, swap, idx, IDX_TMP);
        bucket_move_entry(h, swap, IDX_PUT, idx);
        bucket_set_dib(h, idx, distance);
        if (h->has_indirect && idx < h->indirect.idx_lowest_entry)
                h->indirect.idx_lowest_entry = idx;
        if (!rehash_pending)
                return false;
        bucket_move_entry(h, swap, IDX_TMP, IDX_PUT);
        return true;
}

int resize_buckets(HashmapBase *h, unsigned entries_add) {
        const hashmap_type_info_t *hi = &hashmap_type_info[h->type];
        const size_t es = hi->entry_size;
        unsigned old_n_buckets = n_buckets(h);

        if (n_entries(h) > UINT32_MAX - entries_add)
                return -ENOMEM;
        unsigned new_n_entries = n_entries(h) + entries_add;
        // Direct storage may be filled completely.
        if (!h->has_indirect && new_n_entries <= hi->n_direct_buckets)
                return 0;
        if (new_n_entries > UINT32_MAX - new_n_entries / 4)
                return -ENOMEM;
        unsigned new_n_buckets = new_n_entries + new_n_entries / 4; // load factor at most 80 %
        if (uint64_t{new_n_buckets} * (es + 1) > UINT32_MAX)
                return -ENOMEM;
        if (old_n_buckets >= new_n_buckets)
                return 0;

        uint64_t block = std::bit_ceil(std::max<uint64_t>(uint64_t{new_n_buckets} * (es + 1), 78));
        if (block > SIZE_MAX)
                return -ENOMEM;
        void *old_storage = h->has_indirect ? h->indirect.storage : nullptr;
        uint8_t *new_storage = static_cast<uint8_t *>(realloc(old_storage, block));
        if (!new_storage)
                return -ENOMEM;

        if (!h->has_indirect) {
                // The direct area overlaps the indirect record: copy it out before filling the record.
                memcpy(new_storage, h->direct.storage, old_n_buckets * (es + 1));
                unsigned n = h->n_direct_entries;
                h->indirect.n_entries = n;
                h->indirect.idx_lowest_entry = 0;
                h->n_direct_entries = 0;
        }

        if (h->has_indirect || !current_hash_key_drawn) {
                random_bytes(current_hash_key, sizeof(current_hash_key));
                current_hash_key_drawn = true;
        }
        memcpy(h->indirect.hash_key, current_hash_key, sizeof(current_hash_key));

        h->has_indirect = true;
        h->indirect.storage = new_storage;
        unsigned new_n = static_cast<unsigned>(block / (es + 1));
        h->indirect.n_buckets = new_n;

        // The block at least doubled, so the new DIB bytes lie wholly behind the old ones.
        const uint8_t *old_dibs = new_storage + es * old_n_buckets;
        uint8_t *new_dibs = new_storage + es * new_n;
        for (unsigned idx = 0; idx < old_n_buckets; idx++) {
                assert_se(old_dibs[idx] != DIB_RAW_REHASH);
                new_dibs[idx] = old_dibs[idx] == DIB_RAW_FREE ? DIB_RAW_FREE : DIB_RAW_REHASH;
        }
        memset(new_storage + es * old_n_buckets, 0, es * (new_n - old_n_buckets));
        memset(new_dibs + old_n_buckets, DIB_RAW_FREE, new_n - old_n_buckets);

        swap_entries swap;
        unsigned n_rehashed = 0;
        for (unsigned idx = 0; idx < old_n_buckets; idx++) {
                if (new_dibs[idx] != DIB_RAW_REHASH)
                        continue;
                unsigned optimal = base_bucket_hash(h, bucket_at(h, idx)->key);
                if (optimal == idx) {
                        new_dibs[idx] = 0;
                        n_rehashed++;
                        continue;
                }
                new_dibs[idx] = DIB_RAW_FREE;
                bucket_move_entry(h, &swap, idx, IDX_PUT);
                memset(bucket_at(h, idx), 0, es);
                do {
                        optimal = base_bucket_hash(h, bucket_at_swap(&swap, IDX_PUT)->key);
                        n_rehashed++;
                } while (hashmap_put_robin_hood(h, optimal, &swap));
        }
        assert_se(n_rehashed == n_entries(h));
        return 1;
}

int hashmap_base_put_boldly(HashmapBase *h, unsigned idx, swap_entries *swap, bool may_resize) {
        if (may_resize) {
                int r = resize_buckets(h, 1);
                if (r < 0)
                        return r;
                if (r > 0)
                        idx = base_bucket_hash(h, bucket_at_swap(swap, IDX_PUT)->key);
        }
        assert_se(n_entries(h) < n_buckets(h));

        if (h->type == HASHMAP_TYPE_ORDERED) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
                auto *new_entry = reinterpret_cast<ordered_hashmap_entry *>(bucket_at_swap(swap, IDX_PUT));
                new_entry->iterate_next = IDX_NIL;
                new_entry->iterate_prev = lh->iterate_list_tail;
                // Linked to IDX_PUT, the moves of the placement carry the links to the final bucket.
                if (lh->iterate_list_tail != IDX_NIL) {
                        ordered_hashmap_entry *old_tail = ordered_bucket_at(lh, lh->iterate_list_tail);
                        assert_se(old_tail->iterate_next == IDX_NIL);
                        old_tail->iterate_next = IDX_PUT;
                }
                lh->iterate_list_tail = IDX_PUT;
                if (lh->iterate_list_head == IDX_NIL)
                        lh->iterate_list_head = IDX_PUT;
        }

        assert_se(hashmap_put_robin_hood(h, idx, swap) == false);
        n_entries_inc(h);
        h->dirty = true;
        return 1;
}

void base_remove_entry(HashmapBase *h, unsigned idx) {
        uint8_t *dibs = dib_raw_ptr(h);
        assert_se(dibs[idx] != DIB_RAW_FREE);

        // The stop bucket may be idx itself (DIB 0) when direct storage is full; anything else
        // coming back to idx would mean every entry could move closer to home.
        unsigned left = idx, right = next_idx(h, left);
        for (;; right = next_idx(h, right)) {
                if (dibs[right] == 0 || dibs[right] == DIB_RAW_FREE)
                        break;
                assert_se(left != right);
        }

        if (h->type == HASHMAP_TYPE_ORDERED) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
                ordered_hashmap_entry *le = ordered_bucket_at(lh, idx);
                if (le->iterate_next != IDX_NIL)
                        ordered_bucket_at(lh, le->iterate_next)->iterate_prev = le->iterate_prev;
                else
                        lh->iterate_list_tail = le->iterate_prev;
                if (le->iterate_prev != IDX_NIL)
                        ordered_bucket_at(lh, le->iterate_prev)->iterate_next = le->iterate_next;
                else
                        lh->iterate_list_head = le->iterate_next;
        }

        unsigned prev = left;
        for (unsigned i = next_idx(h, left); i != right; prev = i, i = next_idx(h, i)) {
                unsigned dib = bucket_calculate_dib(h, i, dibs[i]);
                assert_se(dib != 0);
                bucket_move_entry(h, nullptr, i, prev);
                bucket_set_dib(h, prev, dib - 1);
        }
        bucket_mark_free(h, prev);
        n_entries_dec(h);
        h->dirty = true;
}

int _hashmap_reserve(HashmapBase *h, unsigned entries_add) {
        assert_se(h);
        int r = resize_buckets(h, entries_add);
        return r < 0 ? r : 0;
}

static unsigned iterate_in_insertion_order(OrderedHashmap *h, Iterator *i) {
        unsigned idx;
        ordered_hashmap_entry *e;

        if (i->idx == IDX_NIL)
                return IDX_NIL;
        if (i->idx == IDX_FIRST) {
                idx = h->iterate_list_head;
                if (idx == IDX_NIL) {
                        i->idx = IDX_NIL;
                        return IDX_NIL;
                }
                e = ordered_bucket_at(h, idx);
        } else {
                idx = i->idx;
                e = ordered_bucket_at(h, idx);
                // Removal of the entry last returned shifts the expected one back by a bucket at most.
                if (dib_raw_ptr(&h->b)[idx] == DIB_RAW_FREE || e->p.b.key != i->next_key) {
                        idx = prev_idx(&h->b, idx);
                        e = ordered_bucket_at(h, idx);
                }
                assert_se(e->p.b.key == i->next_key);
        }

        i->idx = e->iterate_next;
        if (e->iterate_next != IDX_NIL)
                i->next_key = ordered_bucket_at(h, e->iterate_next)->p.b.key;
        return idx;
}

// Whether the entry in a used bucket wrapped past the end of the array from its initial bucket.
// Such entries form a run at the start of the array.
static bool bucket_wrapped(HashmapBase *h, unsigned idx) {
        return bucket_calculate_dib(h, idx, dib_raw_ptr(h)[idx]) > idx;
}

// Positions of a bucket-order iteration: p < n is bucket p, holding an entry that did not wrap;
// p >= n is bucket p - n of the wrapped run, visited last. A backward shift that carries a wrapped
// entry from bucket 0 to the last bucket thus hands it to the first pass before the second pass
// saw it, and never shows an entry twice. Returns the position at or after p, or IDX_NIL.
static unsigned next_position(HashmapBase *h, unsigned p) {
        unsigned n = n_buckets(h);
        const uint8_t *dibs = dib_raw_ptr(h);
        for (; p < n; p++)
                if (dibs[p] != DIB_RAW_FREE && !bucket_wrapped(h, p))
                        return p;
        unsigned b = p - n;
        if (b < n && dibs[b] != DIB_RAW_FREE && bucket_wrapped(h, b))
                return p;
        return IDX_NIL;
}

static unsigned iterate_in_internal_order(HashmapBase *h, Iterator *i) {
        unsigned n = n_buckets(h), pos, idx;

        if (i->idx == IDX_NIL)
                return IDX_NIL;
        if (i->idx == IDX_FIRST) {
                unsigned lowest = 0;
                if (h->has_indirect) {
                        lowest = skip_free_buckets(h, h->indirect.idx_lowest_entry);
                        h->indirect.idx_lowest_entry = lowest;
                }
                pos = next_position(h, std::min(lowest, n));
                if (pos == IDX_NIL) {
                        i->idx = IDX_NIL;
                        return IDX_NIL;
                }
                idx = pos % n;
        } else {
                assert_se(i->idx > 0);
                pos = i->idx;
                idx = pos % n;
                hashmap_base_entry *e = bucket_at(h, idx);
                // Removal of the entry last returned shifts the expected one back by a bucket at most.
                if (dib_raw_ptr(h)[idx] == DIB_RAW_FREE || e->key != i->next_key) {
                        pos--;
                        idx = pos % n;
                        e = bucket_at(h, idx);
                }
                assert_se(e->key == i->next_key);
        }

        i->idx = next_position(h, pos + 1);
        if (i->idx != IDX_NIL)
                i->next_key = bucket_at(h, i->idx % n)->key;
        return idx;
}

unsigned hashmap_iterate_entry(HashmapBase *h, Iterator *i) {
        assert_se(i);
        if (!h) {
                i->idx = IDX_NIL;
                return IDX_NIL;
        }
        if (h->type == HASHMAP_TYPE_ORDERED)
                return iterate_in_insertion_order(reinterpret_cast<OrderedHashmap *>(h), i);
        return iterate_in_internal_order(h, i);
}

bool _hashmap_iterate(const HashmapBase *h, Iterator *i, void **value, const void **key) {
        // Iteration only raises the lowest-entry bound, a hint that never changes what is stored.
        HashmapBase *m = const_cast<HashmapBase *>(h);
        unsigned idx = hashmap_iterate_entry(m, i);
        if (idx == IDX_NIL) {
                if (value)
                        *value = nullptr;
                if (key)
                        *key = nullptr;
                return false;
        }
        hashmap_base_entry *e = bucket_at(m, idx);
        if (value)
                *value = entry_value(m, e);
        if (key)
                *key = e->key;
        return true;
}

void _hashmap_clear(HashmapBase *h, free_func_t default_free_key, free_func_t default_free_value) {
        if (!h)
                return;

        free_func_t free_key = h->hash_ops->free_key ? h->hash_ops->free_key : default_free_key;
        free_func_t free_value = h->hash_ops->free_value ? h->hash_ops->free_value : default_free_value;
        if (free_key || free_value) {
                // Each entry leaves the table before it is released, so release functions never see
                // a table holding a dangling pointer.
                for (;;) {
                        Iterator i = ITERATOR_FIRST;
                        unsigned idx = hashmap_iterate_entry(h, &i);
                        if (idx == IDX_NIL)
                                break;
                        hashmap_base_entry *e = bucket_at(h, idx);
                        void *k = const_cast<void *>(e->key), *v = entry_value(h, e);
                        base_remove_entry(h, idx);
                        if (free_key)
                                free_key(k);
                        // Sets, and ordered sets, hold the key as the value: release it once.
                        if (free_value && !(free_key && v == k))
                                free_value(v);
                }
        }

        if (h->has_indirect) {
                free(h->indirect.storage);
                h->has_indirect = false;
        }
        h->n_direct_entries = 0;
        reset_direct_storage(h);
        if (h->type == HASHMAP_TYPE_ORDERED) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
                lh->iterate_list_head = lh->iterate_list_tail = IDX_NIL;
        }
        h->dirty = true;
}

HashmapBase *_hashmap_free(HashmapBase *h, free_func_t default_free_key, free_func_t default_free_value) {
        if (!h)
                return nullptr;
        _hashmap_clear(h, default_free_key, default_free_value);
        if (h->from_pool) {
                // Pools serve the main thread only.
                assert_se(is_main_thread());
                mempool_free_tile(hashmap_type_info[h->type].mempool, h);
        } else
                free(h);
        return nullptr;
}

void hashmap_freep(Hashmap **h) {
        if (*h)
                *h = reinterpret_cast<Hashmap *>(_hashmap_free(HASHMAP_BASE(*h), nullptr, nullptr));
}

void ordered_hashmap_freep(OrderedHashmap **h) {
        if (*h)
                *h = reinterpret_cast<OrderedHashmap *>(_hashmap_free(HASHMAP_BASE(*h), nullptr, nullptr));
}

void set_freep(Set **s) {
        if (*s)
                *s = reinterpret_cast<Set *>(_hashmap_free(HASHMAP_BASE(*s), nullptr, nullptr));
}

void ordered_set_freep(OrderedSet **s) {
        if (*s)
                *s = reinterpret_cast<OrderedSet *>(_hashmap_free(HASHMAP_BASE(*s), nullptr, nullptr));
}

void hashmap_free_freep(Hashmap **h) {
        if (*h)
                *h = reinterpret_cast<Hashmap *>(_hashmap_free(HASHMAP_BASE(*h), nullptr, free));
}

void ordered_set_free_freep(OrderedSet **s) {
        if (*s)
                *s = reinterpret_cast<OrderedSet *>(_hashmap_free(HASHMAP_BASE(*s), nullptr, free));
}

void set_free_freep(Set **s) {
        if (*s)
                *s = reinterpret_cast<Set *>(_hashmap_free(HASHMAP_BASE(*s), free, nullptr));
}
