// Ordered sets: the short names over the hash-table workers; iteration follows insertion order.
#pragma once

#include "hashmap.h"

#ifdef __cplusplus
// Gives OrderedSet typed inline functions over the shared hash-table workers; no function here has
// logic or state of its own beyond casting and forwarding. An entry goes in as both key and value,
// so a lookup by an equal entry yields the stored pointer. The functions that take OrderedSet **
// hand the worker the address of the caller's pointer, while the others work on the set itself.
// The Owned aliases decide whether the entries are released together with the set.
static inline OrderedSet *ordered_set_new(const HashOps *hash_ops) {
        return reinterpret_cast<OrderedSet *>(_ordered_hashmap_new(hash_ops));
}
static inline OrderedSet *ordered_set_free(OrderedSet *s) {
        return hashmap_free(s);
}
// Also releases the entries with free, unless the HashOps release them already.
static inline OrderedSet *ordered_set_free_free(OrderedSet *s) {
        // Only one of the two slots gets free: key and value are the same pointer, so filling both
        // would free an entry twice.
        _hashmap_free(HASHMAP_BASE(s), nullptr, free);
        return nullptr;
}
static inline void ordered_set_clear(OrderedSet *s) {
        hashmap_clear(s);
}
static inline unsigned ordered_set_size(const OrderedSet *s) {
        return hashmap_size(s);
}
static inline bool ordered_set_isempty(const OrderedSet *s) {
        return hashmap_isempty(s);
}
static inline bool ordered_set_iterate(const OrderedSet *s, Iterator *i, void **value) {
        // The key output is left out, as it would equal the value.
        return _hashmap_iterate(HASHMAP_BASE(s), i, value, nullptr);
}

static inline int ordered_set_ensure_allocated(OrderedSet **s, const HashOps *hash_ops) {
        return _ordered_set_ensure_allocated(s, hash_ops);
}
static inline int ordered_set_ensure_put(OrderedSet **s, const HashOps *hash_ops, void *p) {
        return _ordered_set_ensure_put(s, hash_ops, p);
}
static inline int ordered_set_put(OrderedSet *s, void *p) {
        return hashmap_put(reinterpret_cast<Hashmap *>(s), p, p);
}
static inline int ordered_set_put_strdup(OrderedSet **s, const char *p) {
        return _ordered_set_put_strdup(s, p);
}
static inline int ordered_set_put_strdupv(OrderedSet **s, char **l) {
        return _ordered_set_put_strdupv(s, l);
}

static inline void *ordered_set_get(const OrderedSet *s, const void *p) {
        return hashmap_get(s, p);
}
static inline bool ordered_set_contains(const OrderedSet *s, const void *p) {
        return hashmap_contains(s, p);
}
static inline void *ordered_set_first(OrderedSet *s) {
        return _hashmap_first_key_and_value(HASHMAP_BASE(s), false, nullptr);
}
static inline void *ordered_set_steal_first(OrderedSet *s) {
        // Differs from ordered_set_first() only in the flag, which also takes the returned entry
        // out of the set.
        return _hashmap_first_key_and_value(HASHMAP_BASE(s), true, nullptr);
}
static inline void *ordered_set_remove(OrderedSet *s, const void *p) {
        return _hashmap_remove(HASHMAP_BASE(s), p);
}
static inline char **ordered_set_get_strv(OrderedSet *s) {
        return hashmap_get_strv(s);
}

using OwnedOrderedSet = Owned<OrderedSet, ordered_set_free>;
using OwnedOrderedSetFree = Owned<OrderedSet, ordered_set_free_free>;

// Range-for over the entries in insertion order.
template <class K = void *>
static inline HashmapValueRange<K, HASHMAP_TYPE_ORDERED> ordered_set_items(const OrderedSet *s) {
        return hashmap_values<K>(s);
}
#endif
