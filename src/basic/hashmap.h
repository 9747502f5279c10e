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

// For tests of the callers' out-of-memory paths: when set to n > 0, the n-th table allocation from
// now on (a new table or a growth) fails as if memory ran out, and the countdown stops at 0 (off).
extern unsigned hashmap_fail_alloc_countdown;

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

#include <endian.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "hashmap-layout.h"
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

// The table type that a range walks, where the table's C++ type tells it; -1 for any type.
template <class T>
inline constexpr int hashmap_type_of = -1;
template <>
inline constexpr int hashmap_type_of<Hashmap> = HASHMAP_TYPE_PLAIN;
template <>
inline constexpr int hashmap_type_of<OrderedHashmap> = HASHMAP_TYPE_ORDERED;
template <>
inline constexpr int hashmap_type_of<Set> = HASHMAP_TYPE_SET;
template <>
inline constexpr int hashmap_type_of<OrderedSet> = HASHMAP_TYPE_ORDERED;

// The walk behind the ranges, in the order of _hashmap_iterate() and with its tolerance of removing the
// entry just returned, but inline, in registers: a Hashmap or Set is walked eight DIB bytes at a time,
// an OrderedHashmap along its links. A table that needs the hash to tell an entry's distance (a probe
// chain past the DIB byte's range at the start of the array) is walked through _hashmap_iterate().
// Type is the table type that the caller's pointer names (hashmap_type_of), so that entry sizes are
// constants; a table of another type behind it is walked through _hashmap_iterate().
template <int Type = -1>
class HashmapWalk {
      public:
        HashmapWalk() noexcept = default;
        _always_inline_ explicit HashmapWalk(const HashmapBase *h) noexcept { begin(const_cast<HashmapBase *>(h)); }

        bool done() const noexcept { return kind_ == Kind::done; }
        const void *key() const noexcept { return key_; }
        void *value() const noexcept { return value_; }

        _always_inline_ void next() noexcept {
                if (_likely_(kind_ == Kind::buckets)) {
                        if (_unlikely_(reinterpret_cast<const hashmap_base_entry *>(entry_)->key != key_)) {
                                // The entry just returned was removed: what followed it in its run moved
                                // back a bucket, into the one it held.
                                group_dib_ = dibs_ + index();
                                group_entry_ = entry_;
                                mask_ = used_in_group(group_dib_);
                        }
                        advance();
                } else
                        next_other();
        }

      private:
        // Buckets: the first pass visits the entries that did not wrap past the end of the array, in
        // bucket order; the wrapped ones, a run at the start of the array, come in a second pass.
        enum class Kind : uint8_t { done, buckets, wrapped, ordered, library };

        static constexpr bool may_be_ordered = Type < 0 || Type == HASHMAP_TYPE_ORDERED;
        static constexpr bool may_be_buckets = Type != HASHMAP_TYPE_ORDERED;

        // Entries of Hashmap and Set are two pointers and one pointer.
        static_assert(sizeof(plain_hashmap_entry) == 2 * sizeof(void *) && sizeof(set_entry) == sizeof(void *));
        static constexpr unsigned shift_of(unsigned type) {
                return (sizeof(void *) == 8 ? 3 : 2) + (type == HASHMAP_TYPE_SET ? 0 : 1);
        }
        static constexpr unsigned value_offset_of(unsigned type) {
                return type == HASHMAP_TYPE_SET ? 0 : offsetof(plain_hashmap_entry, value);
        }
        unsigned shift() const noexcept {
                if constexpr (Type >= 0)
                        return shift_of(Type);
                else
                        return shift_;
        }
        unsigned value_offset() const noexcept {
                if constexpr (Type >= 0)
                        return value_offset_of(Type);
                else
                        return value_offset_;
        }

        _always_inline_ void begin(HashmapBase *h) noexcept {
                h_ = h;
                if (!h)
                        return;
                if (Type >= 0 && h->type != Type) {
                        // A table reached through a pointer of another table type.
                        kind_ = Kind::library;
                        step_library();
                        return;
                }
                if (may_be_ordered && (!may_be_buckets || h->type == HASHMAP_TYPE_ORDERED)) {
                        kind_ = Kind::ordered;
                        step_ordered();
                        return;
                }
                if constexpr (may_be_buckets)
                        begin_buckets(h);
        }

        _always_inline_ void begin_buckets(HashmapBase *h) noexcept {
                HashmapBuckets b(h);
                if constexpr (Type < 0) {
                        shift_ = shift_of(h->type);
                        value_offset_ = value_offset_of(h->type);
                }
                entries_ = b.entries;
                dibs_ = b.dibs;
                dib_end_ = b.dibs + b.n;

                // Removals only ever shorten the wrapped run, and never make an entry past it wrap.
                unsigned n = b.n;
                for (wrap_end_ = 0; wrap_end_ < n && dibs_[wrap_end_] != DIB_RAW_FREE; wrap_end_++)
                        if (dibs_[wrap_end_] >= DIB_RAW_OVERFLOW) {
                                if (wrap_end_ >= DIB_RAW_OVERFLOW) {
                                        kind_ = Kind::library;
                                        step_library();
                                        return;
                                }
                        } else if (dibs_[wrap_end_] <= wrap_end_)
                                break;

                unsigned start = h->has_indirect ? h->indirect.idx_lowest_entry : 0;
                unsigned first = start > wrap_end_ ? start : wrap_end_;
                kind_ = Kind::buckets;
                if (start < n && first < n) {
                        group_dib_ = dibs_ + first;
                        group_entry_ = entries_ + (size_t{first} << shift());
                        mask_ = used_in_group(group_dib_);
                } else {
                        group_dib_ = dib_end_;
                        mask_ = 0;
                }
                advance();
                // As _hashmap_iterate(), raise the lower bound of the used buckets to the first one.
                if (h->has_indirect)
                        h->indirect.idx_lowest_entry = start < wrap_end_        ? start
                                                       : kind_ == Kind::buckets ? index()
                                                                                : IDX_NIL;
        }

        _always_inline_ void next_other() noexcept {
                if (may_be_buckets && kind_ == Kind::wrapped) {
                        unsigned idx = index();
                        step_wrapped(reinterpret_cast<const hashmap_base_entry *>(entry_)->key == key_ ? idx + 1 : idx);
                } else if (may_be_ordered && kind_ == Kind::ordered)
                        step_ordered();
                else if (kind_ == Kind::library)
                        step_library();
        }

        // The bucket of the entry last returned by the bucket walk.
        unsigned index() const noexcept { return static_cast<unsigned>((entry_ - entries_) >> shift()); }

        // Bit k is set for each used bucket among the eight from g on (g below dib_end_): free bytes are
        // all ones, so a byte of their complement is zero exactly for a free bucket, and a multiplication
        // gathers the top bits of the bytes.
        _always_inline_ uint64_t used_in_eight(const uint8_t *g) const noexcept {
                uint64_t x;
                if (_likely_(dib_end_ - g >= 8)) {
                        memcpy(&x, g, sizeof(x));
                        x = le64toh(x);
                } else if (dib_end_ - dibs_ >= 8) {
                        // The last eight bytes, moved down past the ones already seen.
                        unsigned left = static_cast<unsigned>(dib_end_ - g);
                        memcpy(&x, dib_end_ - 8, sizeof(x));
                        x = (le64toh(x) >> (8 * (8 - left))) | (UINT64_MAX << (8 * left));
                } else {
                        x = UINT64_MAX;
                        for (unsigned i = 0; g + i < dib_end_; i++)
                                x = (x & ~(uint64_t{0xff} << (8 * i))) | (uint64_t{g[i]} << (8 * i));
                }
                uint64_t y = ~x, low7 = UINT64_C(0x7f7f7f7f7f7f7f7f);
                uint64_t top = (((y & low7) + low7) | y) & ~low7;
                return ((top >> 7) * UINT64_C(0x0102040810204080)) >> 56;
        }

        // Bit k is set for each used bucket among the 64 from g on: one group, so that the walk's branches
        // follow the number of groups rather than that of the entries.
        _always_inline_ uint64_t used_in_group(const uint8_t *g) const noexcept {
                uint64_t mask = 0;
                for (unsigned i = 0; i < 64 && g + i < dib_end_; i += 8)
                        mask |= used_in_eight(g + i) << i;
                return mask;
        }

        _always_inline_ void set_current(const uint8_t *entry) noexcept {
                entry_ = entry;
                key_ = reinterpret_cast<const hashmap_base_entry *>(entry)->key;
                value_ = *reinterpret_cast<void *const *>(entry + value_offset());
        }

        _always_inline_ void advance() noexcept {
                while (mask_ == 0) {
                        if (dib_end_ - group_dib_ <= 64) {
                                if (wrap_end_ == 0)
                                        finish();
                                else {
                                        kind_ = Kind::wrapped;
                                        step_wrapped(0);
                                }
                                return;
                        }
                        group_dib_ += 64;
                        group_entry_ += size_t{64} << shift();
                        mask_ = used_in_group(group_dib_);
                }
                size_t k = static_cast<unsigned>(__builtin_ctzll(mask_));
                mask_ &= mask_ - 1;
                set_current(group_entry_ + (k << shift()));
        }

        _always_inline_ void finish() noexcept {
                kind_ = Kind::done;
                key_ = value_ = nullptr;
        }

        // The second pass goes on while the buckets hold wrapped entries (all below 253).
        _always_inline_ void step_wrapped(unsigned idx) noexcept {
                if (idx >= wrap_end_ || dibs_[idx] == DIB_RAW_FREE ||
                    (dibs_[idx] < DIB_RAW_OVERFLOW && dibs_[idx] <= idx))
                        return finish();
                set_current(entries_ + (size_t{idx} << shift()));
        }

        // Insertion order along the links, with the iterator of _hashmap_iterate(), which takes the
        // steps whose checks fail and the last one.
        _always_inline_ void step_ordered() noexcept {
                HashmapBuckets b(h_);
                unsigned idx = i_.idx;
                if (idx == IDX_FIRST)
                        idx = reinterpret_cast<OrderedHashmap *>(h_)->iterate_list_head;
                else if (idx != IDX_NIL && (b.dibs[idx] == DIB_RAW_FREE || b.at(idx)->key != i_.next_key))
                        idx = b.prev(idx);
                if (idx == IDX_NIL || (i_.idx != IDX_FIRST && b.at(idx)->key != i_.next_key))
                        return step_library();
                auto *e = reinterpret_cast<const ordered_hashmap_entry *>(b.at(idx));
                key_ = e->p.b.key;
                value_ = e->p.value;
                i_.idx = e->iterate_next;
                if (e->iterate_next != IDX_NIL)
                        i_.next_key = b.at(e->iterate_next)->key;
        }

        _always_inline_ void step_library() noexcept {
                // Through copies, so that the walk itself never leaves registers.
                Iterator i = i_;
                const void *k;
                void *v;
                bool more = _hashmap_iterate(h_, &i, &v, &k);
                i_ = i;
                key_ = k;
                value_ = v;
                if (!more)
                        kind_ = Kind::done;
        }

        HashmapBase *h_ = nullptr;
        const uint8_t *entry_ = nullptr; // the entry last returned
        const void *key_ = nullptr;
        void *value_ = nullptr;
        uint64_t mask_ = 0; // used buckets of the group not visited yet
        const uint8_t *group_dib_ = nullptr, *group_entry_ = nullptr;
        const uint8_t *entries_ = nullptr, *dibs_ = nullptr, *dib_end_ = nullptr;
        unsigned shift_ = 0, value_offset_ = 0; // for any table type
        unsigned wrap_end_ = 0;                 // the wrapped run ends before this bucket
        Kind kind_ = Kind::done;
        Iterator i_ = ITERATOR_FIRST;
};

// A range over the walk that hands out what Read makes of each step: the entries, or the values.
template <class Read, int Type>
class HashmapRange {
      public:
        explicit HashmapRange(const HashmapBase *h) noexcept : h_(h) {}

        class iterator {
              public:
                using value_type = typename Read::value_type;
                using difference_type = ptrdiff_t;
                iterator() noexcept = default;
                _always_inline_ explicit iterator(const HashmapBase *h) noexcept : w_(h) {}
                _always_inline_ value_type operator*() const noexcept { return Read::read(w_); }
                _always_inline_ iterator &operator++() noexcept {
                        w_.next();
                        return *this;
                }
                _always_inline_ void operator++(int) noexcept { w_.next(); }
                _always_inline_ bool operator==(RangeEnd) const noexcept { return w_.done(); }

              private:
                HashmapWalk<Type> w_;
        };

        _always_inline_ iterator begin() const noexcept { return iterator(h_); }
        RangeEnd end() const noexcept { return {}; }

      private:
        const HashmapBase *h_;
};

template <class K, class V>
struct HashmapEntryRead {
        using value_type = HashmapEntry<K, V>;
        template <class Walk>
        _always_inline_ static value_type read(const Walk &w) noexcept {
                return {hashmap_cast_ptr<K>(const_cast<void *>(w.key())), hashmap_cast_ptr<V>(w.value())};
        }
};

template <class V>
struct HashmapValueRead {
        using value_type = V;
        template <class Walk>
        _always_inline_ static value_type read(const Walk &w) noexcept {
                return hashmap_cast_ptr<V>(w.value());
        }
};

template <class K, class V, int Type = -1>
using HashmapEntryRange = HashmapRange<HashmapEntryRead<K, V>, Type>;

template <class K = const void *, class V = void *, HashTable T>
static inline HashmapEntryRange<K, V, hashmap_type_of<T>> hashmap_entries(const T *h) {
        return HashmapEntryRange<K, V, hashmap_type_of<T>>(HASHMAP_BASE(h));
}

// Range-for over the values of a map (the keys of a set): for (Unit *u : hashmap_values<Unit *>(h)).
template <class V, int Type = -1>
using HashmapValueRange = HashmapRange<HashmapValueRead<V>, Type>;

template <class V = void *, HashTable T>
static inline HashmapValueRange<V, hashmap_type_of<T>> hashmap_values(const T *h) {
        return HashmapValueRange<V, hashmap_type_of<T>>(HASHMAP_BASE(h));
}
#endif
