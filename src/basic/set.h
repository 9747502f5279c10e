// Sets: the short names over the hash-table workers, and range-for over the keys.
#pragma once

#include "extract-word.h"
#include "hashmap.h"

#ifdef __cplusplus
extern "C" {
#endif

// Adds every word of v (extract_first_word() with separators and flags).
// Returns 0, or the first error.
int set_put_strsplit(Set *s, const char *v, const char *separators, ExtractFlags flags);

#ifdef __cplusplus
}

// The wrappers from here on forward to the hashmap workers and fill in the arguments that are
// fixed for a set. One pointer serves as both key and value of a set entry, so the value side of
// the workers yields the keys too.
static inline Set *set_new(const HashOps *hash_ops) {
        return _set_new(hash_ops);
}
static inline Set *set_free(Set *s) {
        return hashmap_free(s);
}
// Also releases the keys with free, unless the HashOps say otherwise.
static inline Set *set_free_free(Set *s) {
        return hashmap_free_free(s);
}
static inline void set_clear(Set *s) {
        hashmap_clear(s);
}
static inline void set_clear_free(Set *s) {
        hashmap_clear_free(s);
}
static inline unsigned set_size(const Set *s) {
        return hashmap_size(s);
}
static inline bool set_isempty(const Set *s) {
        return hashmap_isempty(s);
}
static inline unsigned set_buckets(const Set *s) {
        return hashmap_buckets(s);
}
static inline int set_reserve(Set *s, unsigned entries_add) {
        return hashmap_reserve(s, entries_add);
}
// The key output stays nullptr: the entry comes back through value, and for a set that is the key
// itself.
static inline bool set_iterate(const Set *s, Iterator *i, void **value) {
        return _hashmap_iterate(HASHMAP_BASE(s), i, value, nullptr);
}

// Takes the address of the set pointer, like the other ensure calls and the string puts below, so
// that the worker can store a newly made set there.
static inline int set_ensure_allocated(Set **s, const HashOps *hash_ops) {
        return _set_ensure_allocated(s, hash_ops);
}
static inline int set_ensure_put(Set **s, const HashOps *hash_ops, const void *key) {
        return _set_ensure_put(s, hash_ops, key);
}
static inline int set_ensure_consume(Set **s, const HashOps *hash_ops, void *key) {
        return _set_ensure_consume(s, hash_ops, key);
}
// SIZE_MAX as the length means no limit, so the whole string is taken. The three string puts pass
// the same string_hash_ops_free and can therefore fill one set in turn.
static inline int set_put_strdup(Set **s, const char *p) {
        return _set_put_strndup_full(s, &string_hash_ops_free, p, SIZE_MAX);
}
static inline int set_put_strndup(Set **s, const char *p, size_t n) {
        return _set_put_strndup_full(s, &string_hash_ops_free, p, n);
}
static inline int set_put_strdupv(Set **s, char **l) {
        return _set_put_strdupv_full(s, &string_hash_ops_free, l);
}

// The stored key equal to key, or NULL.
static inline void *set_get(const Set *s, const void *key) {
        return hashmap_get(s, key);
}
static inline bool set_contains(const Set *s, const void *key) {
        return hashmap_contains(s, key);
}
// The false leaves the entry in the set; set_steal_first() makes the same call with true to take
// it out.
static inline void *set_first(Set *s) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(s), false, nullptr);
}
static inline void *set_steal_first(Set *s) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(s), true, nullptr);
}
static inline void *set_remove(Set *s, const void *key) {
        return _hashmap_remove(HASHMAP_BASE(s), key);
}
// key is passed twice because the worker takes a key and a value, which are one pointer here. Its
// pointer result is reduced to whether it was non-null.
static inline bool set_remove_value(Set *s, void *key) {
        return _hashmap_remove_value(HASHMAP_BASE(s), key, key) != nullptr;
}
static inline int set_move(Set *s, Set *other) {
        return hashmap_move(s, other);
}
static inline int set_move_one(Set *s, Set *other, const void *key) {
        return hashmap_move_one(s, other, key);
}
static inline Set *set_copy(Set *s) {
        return hashmap_copy(s);
}
static inline char **set_get_strv(Set *s) {
        return hashmap_get_strv(s);
}
static inline int set_dump_sorted(Set *s, void ***ret, size_t *ret_n) {
        return hashmap_dump_sorted(s, ret, ret_n);
}

using OwnedSet = Owned<Set, set_free>;
using OwnedSetFree = Owned<Set, set_free_free>;

// Range-for over the keys: for (void *k : set_items(s)), or set_items<const char *>(s).
template <class K = void *>
static inline HashmapValueRange<K, HASHMAP_TYPE_SET> set_items(const Set *s) {
        return hashmap_values<K>(s);
}
#endif
