// Hash tables: Hashmap, OrderedHashmap, Set and OrderedSet, their iteration cursor, the iterated
// cache and the typed access layer over them.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "hash-funcs.h"
#include "macro.h"

// Bucket index of an iteration that has not started yet.
#define IDX_FIRST UINT32_C(0xfffffffe)
// No bucket: the end of an iteration, no neighbour, not found.
#define IDX_NIL UINT32_C(0xffffffff)

// Cursor of an iteration, owned by the caller: the key the next step expects to return and
// the bucket that held it.
typedef struct Iterator {
        const void *next_key;
        uint32_t idx;
} Iterator;

#ifdef __cplusplus
#define ITERATOR_FIRST (Iterator{.next_key = nullptr, .idx = IDX_FIRST})
#else
#define ITERATOR_FIRST ((Iterator){.next_key = NULL, .idx = IDX_FIRST})
#endif

// The common head of every table; the workers below take tables through it.
typedef struct HashmapBase HashmapBase;
typedef struct Hashmap Hashmap;
typedef struct OrderedHashmap OrderedHashmap;
typedef struct Set Set;
// An OrderedHashmap whose values are its keys.
typedef struct OrderedSet OrderedSet;
// Key and value arrays of a table, refilled only when the table changed.
typedef struct IteratedCache IteratedCache;

#ifdef __cplusplus
extern "C" {
#endif

// Storage and life cycle. hash_ops NULL means trivial_hash_ops. NULL when memory runs out.
Hashmap *_hashmap_new(const HashOps *hash_ops);
OrderedHashmap *_ordered_hashmap_new(const HashOps *hash_ops);
Set *_set_new(const HashOps *hash_ops);
// Clears (releasing through the table's HashOps, else the defaults) and frees the table. Returns
// NULL; NULL does nothing.
HashmapBase *_hashmap_free(HashmapBase *h, free_func_t default_free_key, free_func_t default_free_value);
// Removes every entry, releasing as _hashmap_free() does; the table returns to direct storage.
void _hashmap_clear(HashmapBase *h, free_func_t default_free_key, free_func_t default_free_value);
unsigned _hashmap_size(const HashmapBase *h) _pure_;
unsigned _hashmap_buckets(const HashmapBase *h) _pure_;
// Grows the table so that entries_add more entries fit without a resize. Returns 0 or -ENOMEM.
int _hashmap_reserve(HashmapBase *h, unsigned entries_add);
// Advances i; stores the entry's value (for sets the key) and key. At the end stores NULL in both
// and returns false. Removing the entry just returned is allowed; any other change is not.
bool _hashmap_iterate(const HashmapBase *h, Iterator *i, void **value, const void **key);

// Creation on demand: 1 created, 0 already there, -ENOMEM. (_ordered_set_ensure_allocated returns 0
// in both cases.)
int _hashmap_ensure_allocated(Hashmap **h, const HashOps *hash_ops);
int _ordered_hashmap_ensure_allocated(OrderedHashmap **h, const HashOps *hash_ops);
int _set_ensure_allocated(Set **s, const HashOps *hash_ops);
int _ordered_set_ensure_allocated(OrderedSet **s, const HashOps *hash_ops);
// The creation error, else the insertion's result.
int _hashmap_ensure_put(Hashmap **h, const HashOps *hash_ops, const void *key, void *value);
int _hashmap_ensure_replace(Hashmap **h, const HashOps *hash_ops, const void *key, void *value);
int _ordered_hashmap_ensure_put(OrderedHashmap **h, const HashOps *hash_ops, const void *key, void *value);
int _ordered_hashmap_ensure_replace(OrderedHashmap **h, const HashOps *hash_ops, const void *key, void *value);
int _set_ensure_put(Set **s, const HashOps *hash_ops, const void *key);
int _ordered_set_ensure_put(OrderedSet **s, const HashOps *hash_ops, void *key);
// _set_ensure_put(); on 0 or an error key is released (the free_key slot of hash_ops, else free).
int _set_ensure_consume(Set **s, const HashOps *hash_ops, void *key);

// Insertion into a Hashmap or an OrderedHashmap (see the overloads below). Returns 1 added, 0
// present with the same value pointer, -EEXIST present with another, -ENOMEM.
int hashmap_put(Hashmap *h, const void *key, void *value);
// As hashmap_put(), but a present entry gets key and value in place: 0.
int hashmap_replace(Hashmap *h, const void *key, void *value);
// Overwrites the value of a present key: 0, or -ENOENT.
int hashmap_update(Hashmap *h, const void *key, void *value);
// 1 added, 0 present, -ENOMEM.
int set_put(Set *s, const void *key);
// set_put(), freeing value unless it was added.
int set_consume(Set *s, void *value);
// hashmap_put(s, p, p), freeing p unless it was added.
int ordered_set_consume(OrderedSet *s, void *p);

// Strings duplicated on the way in. 1 added, 0 present, -ENOMEM; n SIZE_MAX: the whole string.
int _set_put_strndup_full(Set **s, const HashOps *hash_ops, const char *p, size_t n);
// The number of strings added, or the first error.
int _set_put_strdupv_full(Set **s, const HashOps *hash_ops, char **l);
// 1 added, 0 present with an equal value (both NULL counts), -EEXIST present with another,
// -ENOMEM.
int _hashmap_put_strdup_full(Hashmap **h, const HashOps *hash_ops, const char *k, const char *v);
// Ensures *s with string_hash_ops_free. 1 added, 0 present, -ENOMEM.
int _ordered_set_put_strdup(OrderedSet **s, const char *p);
// The number added, or the first error.
int _ordered_set_put_strdupv(OrderedSet **s, char **l);
int ordered_set_put_string_set(OrderedSet **s, Set *set);

// Lookup; a NULL table finds nothing.
void *_hashmap_get(const HashmapBase *h, const void *key);
// The value, and the stored key through ret_key (left untouched when absent).
void *hashmap_get2(Hashmap *h, const void *key, void **ret_key);
bool _hashmap_contains(const HashmapBase *h, const void *key);
// The value of the entry after key in insertion order; NULL when none.
void *ordered_hashmap_next(OrderedHashmap *h, const void *key);
// The first entry's value (for sets the key) and key; with remove it is also removed. NULL and
// NULL when empty.
void *_hashmap_first_key_and_value(HashmapBase *h, bool remove, void **ret_key);

// Removal; nothing is released.
void *_hashmap_remove(HashmapBase *h, const void *key);
// As _hashmap_remove(), with the stored key through rkey (NULL when absent).
void *hashmap_remove2(Hashmap *h, const void *key, void **rkey);
// Removes only when the stored value is the pointer value: returns value then, else NULL.
void *_hashmap_remove_value(HashmapBase *h, const void *key, void *value);
// Re-keys an entry to the end of the insertion order: 0, -ENOENT (old_key absent or h NULL),
// -EEXIST (new_key present, even when it is old_key).
int hashmap_remove_and_put(Hashmap *h, const void *old_key, const void *new_key, void *value);
int set_remove_and_put(Set *s, const void *old_key, const void *new_key);
// As hashmap_remove_and_put(), but an entry holding new_key is dropped first: 0 or -ENOENT.
int hashmap_remove_and_replace(Hashmap *h, const void *old_key, const void *new_key, void *value);

// Puts every entry of other into h; keys already in h keep h's value. 0 or -ENOMEM.
int _hashmap_merge(HashmapBase *h, HashmapBase *other);
int set_merge(Set *s, Set *other);
// Moves the entries of other whose keys h lacks. 0 or -ENOMEM (then nothing moved).
int _hashmap_move(HashmapBase *h, HashmapBase *other);
// 0, -EEXIST (key in h), -ENOENT (not in other), -ENOMEM (the entry stays in other).
int _hashmap_move_one(HashmapBase *h, HashmapBase *other, const void *key);
// A table of the same type and HashOps sharing h's keys and values. NULL when memory runs out.
HashmapBase *_hashmap_copy(HashmapBase *h);
bool set_equal(Set *a, Set *b);

// A new NULL-terminated array of the values (sets: keys) in iteration order; the strings stay the
// table's. NULL when memory runs out.
char **_hashmap_get_strv(HashmapBase *h);
// New NULL-terminated arrays of the values, respectively keys, sorted by the keys with the table's
// compare slot. An empty table stores NULL and 0. Returns 0 or -ENOMEM.
int _hashmap_dump_sorted(HashmapBase *h, void ***ret, size_t *ret_n);
int _hashmap_dump_keys_sorted(HashmapBase *h, void ***ret, size_t *ret_n);

// The table's one cache. NULL when memory runs out.
IteratedCache *_hashmap_iterated_cache_new(HashmapBase *h);
// Current arrays of keys and values (each optional) and the size. The arrays stay valid until the
// next call or iterated_cache_free(). Returns 0 or -ENOMEM.
int iterated_cache_get(IteratedCache *cache, const void ***ret_keys, const void ***ret_values, unsigned *ret_n);
IteratedCache *iterated_cache_free(IteratedCache *cache);

// Joins the strings (skipping NULL and empty ones) with separator between them, and around them
// with wrap_with_separator. An empty set stores NULL. Returns 0 or -ENOMEM.
int set_strjoin(Set *s, const char *separator, bool wrap_with_separator, char **ret);
// False when needle matches an exclude pattern; else true when there are no include patterns or it
// matches one.
bool set_fnmatch(Set *include_patterns, Set *exclude_patterns, const char *needle);
// field, then the strings separated by spaces, then a newline; nothing for an empty set. Returns 0,
// or -EIO when a write failed.
int ordered_set_print(FILE *f, const char *field, OrderedSet *s);

// Scope-exit release: free the table (releasing only what its HashOps release) and store NULL.
void hashmap_freep(Hashmap **h);
void ordered_hashmap_freep(OrderedHashmap **h);
void set_freep(Set **s);
void ordered_set_freep(OrderedSet **s);
// As above, with free as the default value (hashmap, ordered set) or key (set) release.
void hashmap_free_freep(Hashmap **h);
void ordered_set_free_freep(OrderedSet **s);
void set_free_freep(Set **s);

#ifdef __cplusplus
}

#include <stdlib.h>

#include <type_traits>

#include "owned.h"

template <class T>
concept HashTable = std::is_same_v<T, Hashmap> || std::is_same_v<T, OrderedHashmap> || std::is_same_v<T, Set> ||
        std::is_same_v<T, OrderedSet>;
// Tables whose entries carry a value of their own.
template <class T>
concept MapTable = std::is_same_v<T, Hashmap> || std::is_same_v<T, OrderedHashmap>;

// Every table begins with its HashmapBase head.
template <HashTable T>
static inline HashmapBase *HASHMAP_BASE(T *h) {
        return reinterpret_cast<HashmapBase *>(h);
}
template <HashTable T>
static inline const HashmapBase *HASHMAP_BASE(const T *h) {
        return reinterpret_cast<const HashmapBase *>(h);
}
// The plain-map view of a map table: the insertion workers take a Hashmap.
template <MapTable T>
static inline Hashmap *PLAIN_HASHMAP(T *h) {
        return reinterpret_cast<Hashmap *>(h);
}

// Life cycle, for every table type.
static inline Hashmap *hashmap_new(const HashOps *hash_ops) {
        return _hashmap_new(hash_ops);
}
static inline OrderedHashmap *ordered_hashmap_new(const HashOps *hash_ops) {
        return _ordered_hashmap_new(hash_ops);
}
template <HashTable T>
static inline T *hashmap_free(T *h) {
        _hashmap_free(HASHMAP_BASE(h), nullptr, nullptr);
        return nullptr;
}
// Also releases the values with free (sets: the keys), unless the HashOps say otherwise.
template <HashTable T>
static inline T *hashmap_free_free(T *h) {
        if constexpr (std::is_same_v<T, Set>)
                _hashmap_free(HASHMAP_BASE(h), free, nullptr);
        else
                _hashmap_free(HASHMAP_BASE(h), nullptr, free);
        return nullptr;
}
// Releases keys and values with free, unless the HashOps say otherwise.
template <MapTable T>
static inline T *hashmap_free_free_free(T *h) {
        _hashmap_free(HASHMAP_BASE(h), free, free);
        return nullptr;
}
static inline OrderedHashmap *ordered_hashmap_free(OrderedHashmap *h) {
        return hashmap_free(h);
}
static inline OrderedHashmap *ordered_hashmap_free_free(OrderedHashmap *h) {
        return hashmap_free_free(h);
}
static inline OrderedHashmap *ordered_hashmap_free_free_free(OrderedHashmap *h) {
        return hashmap_free_free_free(h);
}
template <HashTable T>
static inline void hashmap_clear(T *h) {
        _hashmap_clear(HASHMAP_BASE(h), nullptr, nullptr);
}
template <HashTable T>
static inline void hashmap_clear_free(T *h) {
        if constexpr (std::is_same_v<T, Set>)
                _hashmap_clear(HASHMAP_BASE(h), free, nullptr);
        else
                _hashmap_clear(HASHMAP_BASE(h), nullptr, free);
}
static inline void ordered_hashmap_clear(OrderedHashmap *h) {
        hashmap_clear(h);
}
template <HashTable T>
static inline unsigned hashmap_size(const T *h) {
        return _hashmap_size(HASHMAP_BASE(h));
}
template <HashTable T>
static inline bool hashmap_isempty(const T *h) {
        return hashmap_size(h) == 0;
}
template <HashTable T>
static inline unsigned hashmap_buckets(const T *h) {
        return _hashmap_buckets(HASHMAP_BASE(h));
}
template <HashTable T>
static inline int hashmap_reserve(T *h, unsigned entries_add) {
        return _hashmap_reserve(HASHMAP_BASE(h), entries_add);
}
static inline unsigned ordered_hashmap_size(const OrderedHashmap *h) {
        return hashmap_size(h);
}
static inline bool ordered_hashmap_isempty(const OrderedHashmap *h) {
        return hashmap_isempty(h);
}
template <MapTable T>
static inline bool hashmap_iterate(T *h, Iterator *i, void **value, const void **key) {
        return _hashmap_iterate(HASHMAP_BASE(h), i, value, key);
}

// Creation on demand.
static inline int hashmap_ensure_allocated(Hashmap **h, const HashOps *hash_ops) {
        return _hashmap_ensure_allocated(h, hash_ops);
}
static inline int hashmap_ensure_allocated(OrderedHashmap **h, const HashOps *hash_ops) {
        return _ordered_hashmap_ensure_allocated(h, hash_ops);
}
static inline int ordered_hashmap_ensure_allocated(OrderedHashmap **h, const HashOps *hash_ops) {
        return _ordered_hashmap_ensure_allocated(h, hash_ops);
}
static inline int hashmap_ensure_put(Hashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        return _hashmap_ensure_put(h, hash_ops, key, value);
}
static inline int hashmap_ensure_put(OrderedHashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        return _ordered_hashmap_ensure_put(h, hash_ops, key, value);
}
static inline int ordered_hashmap_ensure_put(OrderedHashmap **h, const HashOps *hash_ops, const void *key,
                                             void *value) {
        return _ordered_hashmap_ensure_put(h, hash_ops, key, value);
}
static inline int hashmap_ensure_replace(Hashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        return _hashmap_ensure_replace(h, hash_ops, key, value);
}
static inline int ordered_hashmap_ensure_replace(OrderedHashmap **h, const HashOps *hash_ops, const void *key,
                                                 void *value) {
        return _ordered_hashmap_ensure_replace(h, hash_ops, key, value);
}

// Insertion, replacement and update into an OrderedHashmap.
static inline int hashmap_put(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_put(PLAIN_HASHMAP(h), key, value);
}
static inline int ordered_hashmap_put(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_put(PLAIN_HASHMAP(h), key, value);
}
static inline int hashmap_replace(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_replace(PLAIN_HASHMAP(h), key, value);
}
static inline int ordered_hashmap_replace(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_replace(PLAIN_HASHMAP(h), key, value);
}
static inline int hashmap_update(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_update(PLAIN_HASHMAP(h), key, value);
}
static inline int ordered_hashmap_update(OrderedHashmap *h, const void *key, void *value) {
        return hashmap_update(PLAIN_HASHMAP(h), key, value);
}
static inline int hashmap_put_strdup(Hashmap **h, const char *k, const char *v) {
        return _hashmap_put_strdup_full(h, &string_hash_ops_free_free, k, v);
}

// Lookup, for every table type (sets give the stored key).
template <HashTable T>
static inline void *hashmap_get(const T *h, const void *key) {
        return _hashmap_get(HASHMAP_BASE(h), key);
}
template <HashTable T>
static inline bool hashmap_contains(const T *h, const void *key) {
        return _hashmap_contains(HASHMAP_BASE(h), key);
}
static inline void *ordered_hashmap_get(const OrderedHashmap *h, const void *key) {
        return hashmap_get(h, key);
}
static inline void *hashmap_get2(OrderedHashmap *h, const void *key, void **ret_key) {
        return hashmap_get2(PLAIN_HASHMAP(h), key, ret_key);
}
static inline void *ordered_hashmap_get2(OrderedHashmap *h, const void *key, void **ret_key) {
        return hashmap_get2(PLAIN_HASHMAP(h), key, ret_key);
}
static inline bool ordered_hashmap_contains(const OrderedHashmap *h, const void *key) {
        return hashmap_contains(h, key);
}
template <MapTable T>
static inline void *hashmap_first(T *h) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(h), false, nullptr);
}
template <MapTable T>
static inline void *hashmap_first_key(T *h) {
        void *k = nullptr;
        _hashmap_first_key_and_value(HASHMAP_BASE(h), false, &k);
        return k;
}
template <MapTable T>
static inline void *hashmap_steal_first(T *h) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(h), true, nullptr);
}
template <MapTable T>
static inline void *hashmap_steal_first_key(T *h) {
        void *k = nullptr;
        _hashmap_first_key_and_value(HASHMAP_BASE(h), true, &k);
        return k;
}
template <MapTable T>
static inline void *hashmap_first_key_and_value(T *h, void **ret_key) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(h), false, ret_key);
}
template <MapTable T>
static inline void *hashmap_steal_first_key_and_value(T *h, void **ret_key) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(h), true, ret_key);
}
static inline void *ordered_hashmap_first(OrderedHashmap *h) {
        return hashmap_first(h);
}
static inline void *ordered_hashmap_steal_first(OrderedHashmap *h) {
        return hashmap_steal_first(h);
}

// Removal.
template <MapTable T>
static inline void *hashmap_remove(T *h, const void *key) {
        return _hashmap_remove(HASHMAP_BASE(h), key);
}
template <MapTable T>
static inline void *hashmap_remove_value(T *h, const void *key, void *value) {
        return _hashmap_remove_value(HASHMAP_BASE(h), key, value);
}
static inline void *ordered_hashmap_remove(OrderedHashmap *h, const void *key) {
        return hashmap_remove(h, key);
}
static inline void *hashmap_remove2(OrderedHashmap *h, const void *key, void **rkey) {
        return hashmap_remove2(PLAIN_HASHMAP(h), key, rkey);
}
static inline void *ordered_hashmap_remove2(OrderedHashmap *h, const void *key, void **rkey) {
        return hashmap_remove2(PLAIN_HASHMAP(h), key, rkey);
}
static inline int hashmap_remove_and_put(OrderedHashmap *h, const void *old_key, const void *new_key, void *value) {
        return hashmap_remove_and_put(PLAIN_HASHMAP(h), old_key, new_key, value);
}
static inline int ordered_hashmap_remove_and_put(OrderedHashmap *h, const void *old_key, const void *new_key,
                                                 void *value) {
        return hashmap_remove_and_put(PLAIN_HASHMAP(h), old_key, new_key, value);
}
static inline int hashmap_remove_and_replace(OrderedHashmap *h, const void *old_key, const void *new_key, void *value) {
        return hashmap_remove_and_replace(PLAIN_HASHMAP(h), old_key, new_key, value);
}

// Moving and combining, between tables of one type.
template <MapTable T>
static inline int hashmap_merge(T *h, T *other) {
        return _hashmap_merge(HASHMAP_BASE(h), HASHMAP_BASE(other));
}
template <HashTable T>
static inline int hashmap_move(T *h, T *other) {
        return _hashmap_move(HASHMAP_BASE(h), HASHMAP_BASE(other));
}
template <HashTable T>
static inline int hashmap_move_one(T *h, T *other, const void *key) {
        return _hashmap_move_one(HASHMAP_BASE(h), HASHMAP_BASE(other), key);
}
template <HashTable T>
static inline T *hashmap_copy(T *h) {
        return reinterpret_cast<T *>(_hashmap_copy(HASHMAP_BASE(h)));
}

// Exports.
template <HashTable T>
static inline char **hashmap_get_strv(T *h) {
        return _hashmap_get_strv(HASHMAP_BASE(h));
}
template <HashTable T>
static inline int hashmap_dump_sorted(T *h, void ***ret, size_t *ret_n) {
        return _hashmap_dump_sorted(HASHMAP_BASE(h), ret, ret_n);
}
template <HashTable T>
static inline int hashmap_dump_keys_sorted(T *h, void ***ret, size_t *ret_n) {
        return _hashmap_dump_keys_sorted(HASHMAP_BASE(h), ret, ret_n);
}
template <HashTable T>
static inline IteratedCache *hashmap_iterated_cache_new(T *h) {
        return _hashmap_iterated_cache_new(HASHMAP_BASE(h));
}

// Owners that release through the matching free function.
using OwnedHashmap = Owned<Hashmap, hashmap_free<Hashmap>>;
using OwnedHashmapFree = Owned<Hashmap, hashmap_free_free<Hashmap>>;
using OwnedHashmapFreeFree = Owned<Hashmap, hashmap_free_free_free<Hashmap>>;
using OwnedOrderedHashmap = Owned<OrderedHashmap, hashmap_free<OrderedHashmap>>;
using OwnedOrderedHashmapFree = Owned<OrderedHashmap, hashmap_free_free<OrderedHashmap>>;
using OwnedIteratedCache = Owned<IteratedCache, iterated_cache_free>;

// Range-for over the entries: for (auto [key, value] : hashmap_entries(h)). K and V are the
// pointer types to hand out. The entry just returned may be removed inside the loop; nothing else
// may change the table during it.
// Pointer types pass as they are; integer types take the pointer's value (keys made with UINT_TO_PTR).
template <class T>
static inline T hashmap_cast_ptr(void *p) noexcept {
        if constexpr (std::is_pointer_v<T>)
                return static_cast<T>(p);
        else
                return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

template <class K, class V>
struct HashmapEntry {
        K key;
        V value;
};

template <class K, class V>
class HashmapEntryRange {
      public:
        explicit HashmapEntryRange(const HashmapBase *h) noexcept : h_(h) {}

        class iterator {
              public:
                using value_type = HashmapEntry<K, V>;
                using difference_type = ptrdiff_t;
                iterator() noexcept = default;
                explicit iterator(const HashmapBase *h) noexcept : h_(h) { advance(); }
                value_type operator*() const noexcept { return cur_; }
                iterator &operator++() noexcept {
                        advance();
                        return *this;
                }
                void operator++(int) noexcept { advance(); }
                bool operator==(RangeEnd) const noexcept { return done_; }

              private:
                void advance() noexcept {
                        void *v;
                        const void *k;
                        done_ = !_hashmap_iterate(h_, &i_, &v, &k);
                        cur_ = {hashmap_cast_ptr<K>(const_cast<void *>(k)), hashmap_cast_ptr<V>(v)};
                }
                const HashmapBase *h_ = nullptr;
                Iterator i_ = ITERATOR_FIRST;
                value_type cur_{};
                bool done_ = true;
        };

        iterator begin() const noexcept { return iterator(h_); }
        RangeEnd end() const noexcept { return {}; }

      private:
        const HashmapBase *h_;
};

template <class K = const void *, class V = void *, HashTable T>
static inline HashmapEntryRange<K, V> hashmap_entries(const T *h) {
        return HashmapEntryRange<K, V>(HASHMAP_BASE(h));
}

// Range-for over the values of a map (the keys of a set): for (Unit *u : hashmap_values<Unit *>(h)).
template <class V>
class HashmapValueRange {
      public:
        explicit HashmapValueRange(const HashmapBase *h) noexcept : r_(h) {}

        class iterator {
              public:
                using value_type = V;
                using difference_type = ptrdiff_t;
                iterator() noexcept = default;
                explicit iterator(typename HashmapEntryRange<const void *, V>::iterator it) noexcept : it_(it) {}
                V operator*() const noexcept { return (*it_).value; }
                iterator &operator++() noexcept {
                        ++it_;
                        return *this;
                }
                void operator++(int) noexcept { ++it_; }
                bool operator==(RangeEnd s) const noexcept { return it_ == s; }

              private:
                typename HashmapEntryRange<const void *, V>::iterator it_;
        };

        iterator begin() const noexcept { return iterator(r_.begin()); }
        RangeEnd end() const noexcept { return {}; }

      private:
        HashmapEntryRange<const void *, V> r_;
};

template <class V = void *, HashTable T>
static inline HashmapValueRange<V> hashmap_values(const T *h) {
        return HashmapValueRange<V>(HASHMAP_BASE(h));
}
#endif
