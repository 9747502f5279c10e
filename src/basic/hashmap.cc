// Hash table storage: open addressing with Robin Hood probing and backward-shift deletion, buckets
// inside the object while small, one power-of-two block once larger.
#include "hashmap.h"

#include <endian.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "hashmap-internal.h"
#include "log.h"
#include "mempool.h"
#include "process-util.h"
#include "random-util.h"
#include "siphash24.h"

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

uint8_t shared_hash_key[16];
// The key that the next table leaving direct storage takes; redrawn by every growth of a table
// already in indirect storage.
static uint8_t current_hash_key[16];
static bool current_hash_key_drawn;

unsigned hashmap_fail_alloc_countdown = 0;

static bool alloc_fails_on_request(void) {
        if (_likely_(hashmap_fail_alloc_countdown == 0))
                return false;
        return --hashmap_fail_alloc_countdown == 0;
}

static void shared_hash_key_initialize(void) {
        random_bytes(shared_hash_key, sizeof(shared_hash_key));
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

namespace {

_always_inline_ uint64_t hash_of_key(const HashOps *ops, const void *key, const uint8_t k[16]) {
        if (ops->hash == trivial_hash_func)
                return PointerKeys::hash(ops, key, k);
        if (ops->hash == string_hash_func && key)
                return StringKeys::hash(ops, key, k);
        return SlotKeys::hash(ops, key, k);
}

} // namespace

unsigned base_bucket_hash(const HashmapBase *h, const void *p) {
        return static_cast<unsigned>(hash_of_key(h->hash_ops, p, hash_key(h)) % n_buckets(h));
}

unsigned scan_slowly(HashmapBase *h, const void *key) {
        return base_bucket_scan(h, base_bucket_hash(h, key), key);
}

// One function per kind of key, so that the pointer lookup calls nothing and saves no registers.
template <class Keys>
_noinline_ static unsigned find_keys(HashmapBase *h, const void *key, unsigned *ret_initial) {
        return find_bucket<Keys>(h, key, ret_initial);
}

unsigned bucket_find(HashmapBase *h, const void *key, unsigned *ret_initial) {
        return with_key_kind(h, !key, [&]<class Keys>() { return find_keys<Keys>(h, key, ret_initial); });
}

static uint8_t *dib_raw_ptr(HashmapBase *h) {
        return HashmapBuckets(h).dibs;
}

static uint8_t dib_raw(unsigned dib) {
        return static_cast<uint8_t>(std::min<unsigned>(dib, DIB_RAW_OVERFLOW));
}

unsigned bucket_calculate_dib(HashmapBase *h, unsigned idx, uint8_t raw_dib) {
        if (raw_dib < DIB_RAW_OVERFLOW)
                return raw_dib;
        unsigned initial = base_bucket_hash(h, bucket_at(h, idx)->key);
        return (idx + n_buckets(h) - initial) % n_buckets(h);
}

// The first used bucket at or after idx, or n when there is none: eight DIB bytes at a time.
static unsigned next_used(const HashmapBuckets &b, unsigned idx) {
        for (; idx + 8 <= b.n; idx += 8) {
                uint64_t x;
                memcpy(&x, b.dibs + idx, sizeof(x));
                // Free bytes are all ones: a byte of ~x is zero exactly when its bucket is free.
                uint64_t y = ~le64toh(x), low7 = UINT64_C(0x7f7f7f7f7f7f7f7f);
                if (uint64_t used = (((y & low7) + low7) | y) & ~low7; used != 0)
                        return idx + static_cast<unsigned>(std::countr_zero(used)) / 8;
        }
        for (; idx < b.n; idx++)
                if (b.dibs[idx] != DIB_RAW_FREE)
                        return idx;
        return b.n;
}

unsigned skip_free_buckets(HashmapBase *h, unsigned idx) {
        HashmapBuckets b(h);
        if (idx >= b.n)
                return IDX_NIL;
        idx = next_used(b, idx);
        return idx < b.n ? idx : IDX_NIL;
}

namespace {

template <class E>
E *entry_at(const HashmapBuckets &b, unsigned idx) {
        return reinterpret_cast<E *>(b.at(idx));
}

template <class E>
const void *key_of(const E &e) {
        return reinterpret_cast<const hashmap_base_entry *>(&e)->key;
}

// Entries move between buckets and one carried entry, which stands in IDX_PUT; in an ordered table
// the links of their neighbours and the list ends follow them. Every link names where its entry is
// now, so the result is the same as moving through a swap area.
template <class E>
class Mover {
      public:
        Mover(HashmapBase *h, const HashmapBuckets &b, E *carried) : h_(h), b_(b), carried_(carried) {}

        // The entry now at `to` came from `from`.
        void moved(unsigned from, unsigned to) {
                if constexpr (std::is_same_v<E, ordered_hashmap_entry>) {
                        ordered_hashmap_entry *e = at(to);
                        if (e->iterate_next != IDX_NIL)
                                at(e->iterate_next)->iterate_prev = to;
                        if (e->iterate_prev != IDX_NIL)
                                at(e->iterate_prev)->iterate_next = to;
                        follow_ends([&](uint32_t l) { return l == from ? to : l; });
                }
        }

        // The carried entry and the one in bucket idx traded places.
        void exchanged(unsigned idx) {
                if constexpr (std::is_same_v<E, ordered_hashmap_entry>) {
                        auto swapped = [idx](uint32_t l) { return l == IDX_PUT ? idx : l == idx ? IDX_PUT : l; };
                        ordered_hashmap_entry *placed = at(idx), *evicted = carried_;
                        for (ordered_hashmap_entry *e : {placed, evicted}) {
                                e->iterate_next = swapped(e->iterate_next);
                                e->iterate_prev = swapped(e->iterate_prev);
                        }
                        // Links between the two were swapped above; other neighbours follow.
                        if (placed->iterate_next != IDX_NIL && placed->iterate_next != IDX_PUT)
                                at(placed->iterate_next)->iterate_prev = idx;
                        if (placed->iterate_prev != IDX_NIL && placed->iterate_prev != IDX_PUT)
                                at(placed->iterate_prev)->iterate_next = idx;
                        if (evicted->iterate_next != IDX_NIL && evicted->iterate_next != idx)
                                at(evicted->iterate_next)->iterate_prev = IDX_PUT;
                        if (evicted->iterate_prev != IDX_NIL && evicted->iterate_prev != idx)
                                at(evicted->iterate_prev)->iterate_next = IDX_PUT;
                        follow_ends(swapped);
                }
        }

      private:
        ordered_hashmap_entry *at(unsigned loc) {
                return loc == IDX_PUT ? carried_ : entry_at<ordered_hashmap_entry>(b_, loc);
        }

        template <class F>
        void follow_ends(F &&f) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h_);
                lh->iterate_list_head = f(lh->iterate_list_head);
                lh->iterate_list_tail = f(lh->iterate_list_tail);
        }

        HashmapBase *h_;
        const HashmapBuckets &b_;
        E *carried_;
};

// Places the carried entry from bucket idx on. Returns true when it had to take out an entry
// awaiting rehash, which is then the carried one.
template <class E>
bool put_robin_hood(HashmapBase *h, const HashmapBuckets &b, unsigned idx, E *carried) {
        Mover<E> mover(h, b, carried);
        unsigned distance = 0;

        for (;;) {
                uint8_t raw = b.dibs[idx];
                if (raw == DIB_RAW_FREE || raw == DIB_RAW_REHASH)
                        break;
                // A stored 253 means 253 or more: only a walk that long needs the exact distance.
                unsigned dib = raw < DIB_RAW_OVERFLOW || distance <= DIB_RAW_OVERFLOW
                                       ? raw
                                       : bucket_calculate_dib(h, idx, raw);
                if (dib < distance) {
                        // The carried entry takes the bucket; the one it evicts goes on in its place.
                        b.dibs[idx] = dib_raw(distance);
                        std::swap(*carried, *entry_at<E>(b, idx));
                        mover.exchanged(idx);
                        distance = dib;
                }
                idx = b.next(idx);
                distance++;
        }

        bool rehash_pending = b.dibs[idx] == DIB_RAW_REHASH;
        if (rehash_pending) {
                std::swap(*carried, *entry_at<E>(b, idx));
                mover.exchanged(idx);
        } else {
                *entry_at<E>(b, idx) = *carried;
                mover.moved(IDX_PUT, idx);
        }
        b.dibs[idx] = dib_raw(distance);
        if (h->has_indirect && idx < h->indirect.idx_lowest_entry)
                h->indirect.idx_lowest_entry = idx;
        return rehash_pending;
}

// Rehashes the entries of the old buckets, marked DIB_RAW_REHASH, into the grown block. Returns how
// many it placed.
template <class E, class Keys>
unsigned rehash_buckets(HashmapBase *h, unsigned old_n_buckets) {
        HashmapBuckets b(h);
        const HashOps *ops = h->hash_ops;
        const uint8_t *k = h->indirect.hash_key;
        auto initial_bucket = [&](const void *key) { return static_cast<unsigned>(Keys::hash(ops, key, k) % b.n); };
        unsigned n_rehashed = 0;
        for (unsigned idx = 0; idx < old_n_buckets; idx++) {
                if (b.dibs[idx] != DIB_RAW_REHASH)
                        continue;
                unsigned optimal = initial_bucket(b.at(idx)->key);
                if (optimal == idx) {
                        b.dibs[idx] = 0;
                        n_rehashed++;
                        continue;
                }
                b.dibs[idx] = DIB_RAW_FREE;
                E carried = *entry_at<E>(b, idx);
                Mover<E>(h, b, &carried).moved(idx, IDX_PUT);
                *entry_at<E>(b, idx) = E{};
                for (;;) {
                        n_rehashed++;
                        if (!put_robin_hood(h, b, optimal, &carried))
                                break;
                        optimal = initial_bucket(key_of(carried));
                }
        }
        return n_rehashed;
}

template <class E>
void put_entry(HashmapBase *h, unsigned idx, const E &e) {
        HashmapBuckets b(h);
        E carried = e;
        bool rehash_pending = put_robin_hood(h, b, idx, &carried);
        assert_message_se(!rehash_pending, "hashmap_put_robin_hood(h, idx, swap) == false");
}

template <class E>
void remove_entry(HashmapBase *h, unsigned idx) {
        HashmapBuckets b(h);
        uint8_t *dibs = b.dibs;
        assert_se(dibs[idx] != DIB_RAW_FREE);

        // The stop bucket may be idx itself (DIB 0) when direct storage is full; anything else
        // coming back to idx would mean every entry could move closer to home.
        unsigned left = idx, right = b.next(left);
        for (;; right = b.next(right)) {
                if (dibs[right] == 0 || dibs[right] == DIB_RAW_FREE)
                        break;
                assert_se(left != right);
        }

        if constexpr (std::is_same_v<E, ordered_hashmap_entry>) {
                OrderedHashmap *lh = reinterpret_cast<OrderedHashmap *>(h);
                ordered_hashmap_entry *le = entry_at<E>(b, idx);
                if (le->iterate_next != IDX_NIL)
                        entry_at<E>(b, le->iterate_next)->iterate_prev = le->iterate_prev;
                else
                        lh->iterate_list_tail = le->iterate_prev;
                if (le->iterate_prev != IDX_NIL)
                        entry_at<E>(b, le->iterate_prev)->iterate_next = le->iterate_next;
                else
                        lh->iterate_list_head = le->iterate_next;
        }

        Mover<E> mover(h, b, nullptr);
        unsigned prev = left;
        for (unsigned i = b.next(left); i != right; prev = i, i = b.next(i)) {
                unsigned dib = dibs[i] < DIB_RAW_OVERFLOW ? dibs[i] : bucket_calculate_dib(h, i, dibs[i]);
                assert_se(dib != 0);
                *entry_at<E>(b, prev) = *entry_at<E>(b, i);
                mover.moved(i, prev);
                dibs[prev] = dib_raw(dib - 1);
        }
        *entry_at<E>(b, prev) = E{};
        dibs[prev] = DIB_RAW_FREE;
}

// Calls f with a null pointer of the table's entry type.
template <class F>
decltype(auto) with_entry_type(const HashmapBase *h, F &&f) {
        switch (h->type) {
        case HASHMAP_TYPE_PLAIN:
                return f(static_cast<plain_hashmap_entry *>(nullptr));
        case HASHMAP_TYPE_ORDERED:
                return f(static_cast<ordered_hashmap_entry *>(nullptr));
        default:
                return f(static_cast<set_entry *>(nullptr));
        }
}

} // namespace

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

        if (alloc_fails_on_request())
                return nullptr;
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
        if (alloc_fails_on_request())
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

        unsigned n_rehashed = with_entry_type(h, [&]<class E>(E *) {
                return with_key_kind(h, false, [&]<class Keys>() { return rehash_buckets<E, Keys>(h, old_n_buckets); });
        });
        assert_se(n_rehashed == n_entries(h));
        return 1;
}

// Whether one more entry fits without a resize: what resize_buckets(h, 1) finds first, without its
// call on every insertion.
static _always_inline_ bool room_for_one(const HashmapBase *h) {
        if (!h->has_indirect)
                return h->n_direct_entries < hashmap_direct_buckets(h->type);
        unsigned n = h->indirect.n_entries + 1;
        return n < UINT32_MAX / 2 && h->indirect.n_buckets >= n + n / 4;
}

int hashmap_base_put_boldly(HashmapBase *h, unsigned idx, swap_entries *swap, bool may_resize) {
        if (may_resize && !room_for_one(h)) {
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

        with_entry_type(
                h, [&]<class E>(E *) { put_entry<E>(h, idx, *reinterpret_cast<E *>(bucket_at_swap(swap, IDX_PUT))); });
        n_entries_inc(h);
        h->dirty = true;
        return 1;
}

void base_remove_entry(HashmapBase *h, unsigned idx) {
        with_entry_type(h, [&]<class E>(E *) { remove_entry<E>(h, idx); });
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
                        idx = HashmapBuckets(&h->b).prev(idx);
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
        uint8_t raw = dib_raw_ptr(h)[idx];
        // 253 stands for 253 or more, beyond any bucket below it.
        if (raw < DIB_RAW_OVERFLOW || idx < DIB_RAW_OVERFLOW)
                return raw > idx;
        return bucket_calculate_dib(h, idx, raw) > idx;
}

// Positions of a bucket-order iteration: p < n is bucket p, holding an entry that did not wrap;
// p >= n is bucket p - n of the wrapped run, visited last. A backward shift that carries a wrapped
// entry from bucket 0 to the last bucket thus hands it to the first pass before the second pass
// saw it, and never shows an entry twice. Returns the position at or after p, or IDX_NIL.
static unsigned next_position(HashmapBase *h, unsigned p) {
        HashmapBuckets b(h);
        if (p < b.n)
                for (; (p = next_used(b, p)) < b.n; p++)
                        if (!bucket_wrapped(h, p))
                                return p;
        unsigned idx = p - b.n;
        if (idx < b.n && b.dibs[idx] != DIB_RAW_FREE && bucket_wrapped(h, idx))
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
