// Hash table operations: creation on demand, the insertion policies, lookup, removal, moving,
// merging, copying and the exports, over the storage primitives.
#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "fileio.h"
#include "hashmap-internal.h"
#include "hashmap.h"
#include "log.h"
#include "owned.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The lookup helpers take a mutable table although a lookup changes nothing in it; this cast lets
// the const entry points below share them.
HashmapBase *mut(const HashmapBase *h) {
        return const_cast<HashmapBase *>(h);
}

// Lookups of one kind of key each, so that the pointer lookup calls nothing.
template <class Keys>
_noinline_ void *get_keys(HashmapBase *h, const void *key) {
        hashmap_base_entry *e;
        // The null result for a missing key looks the same as a stored null value; callers that
        // must tell them apart need contains_keys, which tests the bucket index instead.
        if (find_bucket<Keys>(h, key, nullptr, &e) == IDX_NIL)
                return nullptr;
        return entry_value(h, e);
}

template <class Keys>
_noinline_ bool contains_keys(HashmapBase *h, const void *key) {
        return find_bucket<Keys>(h, key, nullptr) != IDX_NIL;
}

// Puts key → value (ignored for sets) into h: 1 added, 0 present with the same value, -EEXIST
// present with another, -ENOMEM.
int base_put(HashmapBase *h, const void *key, void *value) {
        unsigned hash;
        // Besides searching, this leaves the key's initial bucket in hash, so that the insertion
        // below need not hash again. It holds for the current bucket count only;
        // hashmap_base_put_boldly computes it anew when it has grown the table.
        unsigned idx = bucket_find(h, key, &hash);
        if (idx != IDX_NIL) {
                if (h->type == HASHMAP_TYPE_SET)
                        return 0;
                // Values are compared as pointers, not by content: an equal string at another
                // address counts as a different value and gives -EEXIST. The stored key and value
                // stay as they were in either case.
                return plain_bucket_at(h, idx)->value == value ? 0 : -EEXIST;
        }

        swap_entries swap = {};
        plain_hashmap_entry *e = &swap.e[0].p;
        e->b.key = key;
        // A set entry has no value field. The insertion copies only as much of the swap slot as
        // the table's entry type holds, so the value is simply left out here.
        if (h->type != HASHMAP_TYPE_SET)
                e->value = value;
        return hashmap_base_put_boldly(h, hash, &swap, true);
}

// Copies the entry in bucket idx of other into the IDX_PUT slot of swap.
void prepare_put_from(HashmapBase *other, unsigned idx, swap_entries *swap) {
        // Only key and value are copied, not the list links of an ordered table: those are bucket
        // numbers within other, and the insertion sets fresh ones that append the entry to the
        // target's list. The entry itself stays in other until the caller removes it.
        hashmap_base_entry *e = bucket_at(other, idx);
        plain_hashmap_entry *p = &swap->e[0].p;
        p->b.key = e->key;
        if (other->type != HASHMAP_TYPE_SET)
                p->value = reinterpret_cast<plain_hashmap_entry *>(e)->value;
}

// Releases a partial copy without touching the keys and values it shares.
void free_without_release(HashmapBase *h) {
        // Passing null defaults to _hashmap_free is not enough, because _hashmap_clear prefers the
        // free functions in hash_ops. Replacing the ops first keeps it from releasing pointers
        // that the source table still holds.
        h->hash_ops = &trivial_hash_ops;
        _hashmap_free(h, nullptr, nullptr);
}

} // namespace

// Returns 1 when it created the table, 0 when one was there already and -ENOMEM on failure, with
// *h still null. For an existing table hash_ops is ignored, so the ops given at creation stay in
// force.
int _hashmap_ensure_allocated(Hashmap **h, const HashOps *hash_ops) {
        assert_se(h);
        if (*h)
                return 0;
        Hashmap *q = _hashmap_new(hash_ops);
        if (!q)
                return -ENOMEM;
        *h = q;
        return 1;
}

int _ordered_hashmap_ensure_allocated(OrderedHashmap **h, const HashOps *hash_ops) {
        assert_se(h);
        if (*h)
                return 0;
        OrderedHashmap *q = _ordered_hashmap_new(hash_ops);
        if (!q)
                return -ENOMEM;
        *h = q;
        return 1;
}

int _set_ensure_allocated(Set **s, const HashOps *hash_ops) {
        Set **h = s;
        assert_se(h);
        if (*h)
                return 0;
        Set *q = _set_new(hash_ops);
        if (!q)
                return -ENOMEM;
        *h = q;
        return 1;
}

// An ordered set is stored as an ordered hashmap whose entries hold the element as both key and
// value, hence the cast below. Unlike the three functions above, this returns 0 for a new table
// too, so callers cannot learn from it whether one was created.
int _ordered_set_ensure_allocated(OrderedSet **s, const HashOps *hash_ops) {
        assert_se(s);
        if (*s)
                return 0;
        OrderedHashmap *q = _ordered_hashmap_new(hash_ops);
        if (!q)
                return -ENOMEM;
        *s = reinterpret_cast<OrderedSet *>(q);
        return 0;
}

// The result is that of hashmap_put: 1 added, 0 same pair present, -EEXIST for another value. A
// table created here stays in *h even when the insertion then fails.
int _hashmap_ensure_put(Hashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        int r = _hashmap_ensure_allocated(h, hash_ops);
        if (r < 0)
                return r;
        return hashmap_put(*h, key, value);
}

int _hashmap_ensure_replace(Hashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        int r = _hashmap_ensure_allocated(h, hash_ops);
        if (r < 0)
                return r;
        return hashmap_replace(*h, key, value);
}

int _ordered_hashmap_ensure_put(OrderedHashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        int r = _ordered_hashmap_ensure_allocated(h, hash_ops);
        if (r < 0)
                return r;
        // The cast works because hashmap_put goes through the common base, whose type field
        // selects the entry layout at run time; the entry still gets its list links.
        return hashmap_put(reinterpret_cast<Hashmap *>(*h), key, value);
}

int _ordered_hashmap_ensure_replace(OrderedHashmap **h, const HashOps *hash_ops, const void *key, void *value) {
        int r = _ordered_hashmap_ensure_allocated(h, hash_ops);
        if (r < 0)
                return r;
        return hashmap_replace(reinterpret_cast<Hashmap *>(*h), key, value);
}

int _set_ensure_put(Set **s, const HashOps *hash_ops, const void *key) {
        int r = _set_ensure_allocated(s, hash_ops);
        if (r < 0)
                return r;
        return set_put(*s, key);
}

int _ordered_set_ensure_put(OrderedSet **s, const HashOps *hash_ops, void *key) {
        int r = _ordered_set_ensure_allocated(s, hash_ops);
        if (r < 0)
                return r;
        // With the element as key and value, adding the same pointer again gives 0, while an equal
        // element at another address gives -EEXIST. _set_ensure_put returns 0 in both cases,
        // because sets do not compare values.
        return hashmap_put(reinterpret_cast<Hashmap *>(*s), key, key);
}

// Takes ownership of key whatever happens: the set holds it when the result is 1, and otherwise it
// is released here, also when the set could not be allocated. The key must therefore not be the
// very pointer the set already holds.
int _set_ensure_consume(Set **s, const HashOps *hash_ops, void *key) {
        int r = _set_ensure_put(s, hash_ops, key);
        if (r <= 0) {
                // The key is released the way the table would release it, falling back to free()
                // when the ops name no function for keys.
                if (hash_ops && hash_ops->free_key)
                        hash_ops->free_key(key);
                else
                        free(key);
        }
        return r;
}

int hashmap_put(Hashmap *h, const void *key, void *value) {
        assert_se(h);
        return base_put(&h->b, key, value);
}

// Inserts, or overwrites both key and value in place. The key pointer is replaced as well, since
// the old key may live inside the old value. Neither old pointer is released or returned, so a
// caller that owns them must fetch them first.
int hashmap_replace(Hashmap *h, const void *key, void *value) {
        assert_se(h);
        unsigned idx = bucket_find(&h->b, key);
        if (idx == IDX_NIL)
                return base_put(&h->b, key, value);
        plain_hashmap_entry *e = plain_bucket_at(&h->b, idx);
        e->b.key = key;
        e->value = value;
        // Writing into the bucket bypasses the insertion and removal primitives that normally set
        // this flag; without it an iterated cache would go on returning the old pointers.
        h->b.dirty = true;
        return 0;
}

// Changes the value only and keeps the stored key pointer, unlike hashmap_replace, and never
// inserts: a missing key gives -ENOENT.
int hashmap_update(Hashmap *h, const void *key, void *value) {
        assert_se(h);
        unsigned idx = bucket_find(&h->b, key);
        if (idx == IDX_NIL)
                return -ENOENT;
        plain_bucket_at(&h->b, idx)->value = value;
        h->b.dirty = true;
        return 0;
}

// Returns 1 when added and 0 when an equal key is present; the set then keeps the pointer it had
// and the caller still owns key.
int set_put(Set *s, const void *key) {
        assert_se(s);
        return base_put(&s->b, key, nullptr);
}

// value must come from malloc() and must not be the pointer already stored in the set: a result of
// 0 or less frees it here.
int set_consume(Set *s, void *value) {
        assert_se(value);
        int r = set_put(s, value);
        if (r <= 0)
                free(value);
        return r;
}

int ordered_set_consume(OrderedSet *s, void *p) {
        // A duplicate string in a new allocation gives -EEXIST rather than 0, as the values differ
        // by address. The copy is freed in that case too.
        int r = hashmap_put(reinterpret_cast<Hashmap *>(s), p, p);
        if (r <= 0)
                free(p);
        return r;
}

int _set_put_strndup_full(Set **s, const HashOps *hash_ops, const char *p, size_t n) {
        int r = _set_ensure_allocated(s, hash_ops);
        if (r < 0)
                return r;

        char *c;
        // SIZE_MAX stands for the whole string. Then p is NUL-terminated and can be looked up as
        // it is, which saves a copy for duplicates. With a real length p may go on past the
        // element, so the copy comes first and set_consume frees it if it proves a duplicate.
        if (n == SIZE_MAX) {
                if (_hashmap_contains(&(*s)->b, p))
                        return 0;
                c = strdup(p);
        } else
                c = strndup(p, n);
        if (!c)
                return -ENOMEM;
        return set_consume(*s, c);
}

int _set_put_strdupv_full(Set **s, const HashOps *hash_ops, char **l) {
        int n = 0;
        for (char *i : strv_range(l)) {
                int r = _set_put_strndup_full(s, hash_ops, i, SIZE_MAX);
                if (r < 0)
                        return r;
                // Only new elements add to the count: with string hash ops and an empty set, the
                // list "a", "b", "a" gives 1 + 1 + 0 = 2. After a failure the elements added so
                // far stay in the set.
                n += r;
        }
        return n;
}

int _hashmap_put_strdup_full(Hashmap **h, const HashOps *hash_ops, const char *k, const char *v) {
        int r = _hashmap_ensure_allocated(h, hash_ops);
        if (r < 0)
                return r;

        // Both copies belong to these holders until the insertion succeeds, so that each early
        // return below frees them.
        OwnedStr kdup{strdup(k)}, vdup;
        if (!kdup)
                return -ENOMEM;
        if (v) {
                vdup.reset(strdup(v));
                if (!vdup)
                        return -ENOMEM;
        }

        r = hashmap_put(*h, kdup.get(), vdup.get());
        // hashmap_put compares addresses and vdup is a fresh allocation, so an existing non-null
        // value gives -EEXIST even when its text is the same. The comparison by content here turns
        // that case into 0; with "x" stored, putting "x" again gives 0 and "y" gives -EEXIST.
        if (r == -EEXIST) {
                const char *old = static_cast<const char *>(_hashmap_get(&(*h)->b, k));
                return (!old && !v) || (old && v && streq(old, v)) ? 0 : -EEXIST;
        }
        if (r <= 0) // 0: present with a NULL value, as v
                return r;
        // The table now holds both strings; giving them up keeps the holders from freeing them on
        // return.
        TAKE_PTR(kdup);
        TAKE_PTR(vdup);
        return 1;
}

int set_put_strsplit(Set *s, const char *v, const char *separators, ExtractFlags flags) {
        assert_se(s);
        assert_se(v);
        for (;;) {
                char *word;
                int r = extract_first_word(&v, &word, separators, flags);
                // A result of 0 means the input is used up and becomes the function's own success
                // value, so callers do not learn how many words were new. Words stored before an
                // error stay in the set.
                if (r <= 0)
                        return r;
                // Ownership of word passes on here, which frees it when it is a duplicate or
                // cannot be stored; no path in this loop needs to free it.
                r = set_consume(s, word);
                if (r < 0)
                        return r;
        }
}

int _ordered_set_put_strdup(OrderedSet **s, const char *p) {
        assert_se(s);
        assert_se(p);
        int r = _ordered_set_ensure_allocated(s, &string_hash_ops_free);
        if (r < 0)
                return r;
        // Without this check a duplicate would reach ordered_set_consume as a new allocation and
        // come back as -EEXIST. Here it gives 0, which the counting callers below rely on.
        if (_hashmap_contains(&(*s)->m.b, p))
                return 0;
        char *c = strdup(p);
        if (!c)
                return -ENOMEM;
        return ordered_set_consume(*s, c);
}

int _ordered_set_put_strdupv(OrderedSet **s, char **l) {
        int n = 0;
        for (char *i : strv_range(l)) {
                int r = _ordered_set_put_strdup(s, i);
                if (r < 0)
                        return r;
                n += r;
        }
        return n;
}

int ordered_set_put_string_set(OrderedSet **s, Set *set) {
        int n = 0;
        // The strings are copied, so set keeps its own. The new elements are appended in the
        // iteration order of set, which is bucket order and not sorted.
        for (void *p : hashmap_values(set)) {
                int r = _ordered_set_put_strdup(s, static_cast<const char *>(p));
                if (r < 0)
                        return r;
                n += r;
        }
        return n;
}

void *_hashmap_get(const HashmapBase *h, const void *key) {
        if (!h)
                return nullptr;
        return with_key_kind(h, !key, [&]<class Keys>() { return get_keys<Keys>(mut(h), key); });
}

// *ret_key receives the pointer stored in the table, which may differ from an equal key passed in.
// For a missing key it is left untouched, whereas hashmap_remove2 sets it to null.
void *hashmap_get2(Hashmap *h, const void *key, void **ret_key) {
        if (!h)
                return nullptr;
        unsigned idx = bucket_find(&h->b, key);
        if (idx == IDX_NIL)
                return nullptr;
        plain_hashmap_entry *e = plain_bucket_at(&h->b, idx);
        if (ret_key)
                *ret_key = const_cast<void *>(e->b.key);
        return e->value;
}

bool _hashmap_contains(const HashmapBase *h, const void *key) {
        return h && with_key_kind(h, !key, [&]<class Keys>() { return contains_keys<Keys>(mut(h), key); });
}

// Gives the value inserted after that of key, by following the link to the next bucket. Null means
// an absent key, the last entry or a stored null value.
void *ordered_hashmap_next(OrderedHashmap *h, const void *key) {
        if (!h)
                return nullptr;
        unsigned idx = bucket_find(&h->b, key);
        if (idx == IDX_NIL)
                return nullptr;
        ordered_hashmap_entry *e = ordered_bucket_at(h, idx);
        if (e->iterate_next == IDX_NIL)
                return nullptr;
        return ordered_bucket_at(h, e->iterate_next)->p.value;
}

void *_hashmap_first_key_and_value(HashmapBase *h, bool remove, void **ret_key) {
        Iterator i = ITERATOR_FIRST;
        // A null table needs no check of its own: the iteration reports IDX_NIL for it as for an
        // empty one.
        unsigned idx = hashmap_iterate_entry(h, &i);
        if (idx == IDX_NIL) {
                if (ret_key)
                        *ret_key = nullptr;
                return nullptr;
        }
        hashmap_base_entry *e = bucket_at(h, idx);
        // Both pointers are read before the removal, which clears the bucket or shifts the next
        // entry into it.
        void *key = const_cast<void *>(e->key), *data = entry_value(h, e);
        if (remove)
                base_remove_entry(h, idx);
        if (ret_key)
                *ret_key = key;
        return data;
}

void *_hashmap_remove(HashmapBase *h, const void *key) {
        if (!h)
                return nullptr;
        unsigned idx = bucket_find(h, key);
        if (idx == IDX_NIL)
                return nullptr;
        void *data = entry_value(h, bucket_at(h, idx));
        base_remove_entry(h, idx);
        return data;
}

void *hashmap_remove2(Hashmap *h, const void *key, void **rkey) {
        unsigned idx = h ? bucket_find(&h->b, key) : IDX_NIL;
        if (idx == IDX_NIL) {
                if (rkey)
                        *rkey = nullptr;
                return nullptr;
        }
        plain_hashmap_entry *e = plain_bucket_at(&h->b, idx);
        void *data = e->value;
        if (rkey)
                *rkey = const_cast<void *>(e->b.key);
        base_remove_entry(&h->b, idx);
        return data;
}

// Removes the entry only if key still maps to exactly this pointer, so a caller can drop its own
// entry without touching one that has replaced it. A null value gives null whether or not an entry
// was removed.
void *_hashmap_remove_value(HashmapBase *h, const void *key, void *value) {
        if (!h)
                return nullptr;
        unsigned idx = bucket_find(h, key);
        if (idx == IDX_NIL || entry_value(h, bucket_at(h, idx)) != value)
                return nullptr;
        base_remove_entry(h, idx);
        return value;
}

// Takes the entry in bucket idx out and puts new_key → value in without growth: the removal made
// room, so this cannot fail.
static void reput_entry(HashmapBase *h, unsigned idx, const void *new_key, void *value) {
        // The initial bucket depends on the key and the bucket count alone. Neither the removal
        // nor the insertion without growth changes that count, so the number stays valid. In an
        // ordered table the new entry goes to the end of the list and does not inherit the old
        // position.
        unsigned hash = base_bucket_hash(h, new_key);
        base_remove_entry(h, idx);
        swap_entries swap = {};
        swap.e[0].p.b.key = new_key;
        swap.e[0].p.value = value;
        assert_se(hashmap_base_put_boldly(h, hash, &swap, false) == 1);
}

int hashmap_remove_and_put(Hashmap *h, const void *old_key, const void *new_key, void *value) {
        if (!h)
                return -ENOENT;
        unsigned idx = bucket_find(&h->b, old_key);
        if (idx == IDX_NIL)
                return -ENOENT;
        // Both keys are checked before anything changes, so each error leaves the table as it was.
        // A new_key equal to old_key finds the old entry and gives -EEXIST.
        if (bucket_find(&h->b, new_key) != IDX_NIL)
                return -EEXIST;
        reput_entry(&h->b, idx, new_key, value);
        return 0;
}

int set_remove_and_put(Set *s, const void *old_key, const void *new_key) {
        if (!s)
                return -ENOENT;
        unsigned idx = bucket_find(&s->b, old_key);
        if (idx == IDX_NIL)
                return -ENOENT;
        if (bucket_find(&s->b, new_key) != IDX_NIL)
                return -EEXIST;
        reput_entry(&s->b, idx, new_key, nullptr);
        return 0;
}

// Unlike hashmap_remove_and_put, an entry under new_key gives way. The pointers of the entries
// taken out are not released. If both keys are equal, idx_new is idx_old and just that one entry
// is renewed.
int hashmap_remove_and_replace(Hashmap *h, const void *old_key, const void *new_key, void *value) {
        if (!h)
                return -ENOENT;
        unsigned idx_old = bucket_find(&h->b, old_key);
        if (idx_old == IDX_NIL)
                return -ENOENT;
        unsigned idx_new = bucket_find(&h->b, new_key);
        if (idx_new != IDX_NIL && idx_new != idx_old) {
                // For example, with new_key in bucket 5 and old_key displaced into bucket 6, this
                // removal shifts old_key to bucket 5, and the old index would name the wrong
                // bucket.
                base_remove_entry(&h->b, idx_new);
                // The backward shift may have moved the old entry one bucket back.
                idx_old = bucket_find(&h->b, old_key);
                assert_se(idx_old != IDX_NIL);
        }
        reput_entry(&h->b, idx_old, new_key, value);
        return 0;
}

int _hashmap_merge(HashmapBase *h, HashmapBase *other) {
        assert_se(h);
        for (auto [key, value] : HashmapEntryRange<const void *, void *>(other)) {
                int r = base_put(h, key, value);
                // For a key in both tables h keeps its own value. Other errors stop the merge, and
                // entries already copied stay in h. other is not changed, so both tables then
                // share the pointers.
                if (r < 0 && r != -EEXIST)
                        return r;
        }
        return 0;
}

int set_merge(Set *s, Set *other) {
        for (void *key : hashmap_values(other)) {
                int r = set_put(s, key);
                if (r < 0)
                        return r;
        }
        return 0;
}

int _hashmap_move(HashmapBase *h, HashmapBase *other) {
        assert_se(h);
        if (!other)
                return 0;
        assert_se(other->type == h->type);

        // Growing for all of other first makes every move below infallible.
        int r = resize_buckets(h, n_entries(other));
        // Duplicates are counted too, so the reservation may exceed the need. With 3 entries in h
        // and 5 in other, room is made for 8, which takes at least 8 + 8/4 = 10 buckets. On
        // failure neither table has lost an entry.
        if (r < 0)
                return r;

        Iterator i = ITERATOR_FIRST;
        for (unsigned idx; (idx = hashmap_iterate_entry(other, &i)) != IDX_NIL;) {
                const void *key = bucket_at(other, idx)->key;
                unsigned hash;
                // Entries whose key h already has stay in other; after a successful move, what is
                // left in other is exactly these duplicates.
                if (bucket_find(h, key, &hash) != IDX_NIL)
                        continue;
                swap_entries swap = {};
                prepare_put_from(other, idx, &swap);
                // The iterator tolerates the removal of the entry it returned last, so the loop
                // can go on. The entry must be copied to swap before this, as its bucket is
                // overwritten.
                base_remove_entry(other, idx);
                assert_se(hashmap_base_put_boldly(h, hash, &swap, false) == 1);
        }
        return 0;
}

int _hashmap_move_one(HashmapBase *h, HashmapBase *other, const void *key) {
        assert_se(h);
        unsigned hash;
        // The target is checked first: a key present in h gives -EEXIST even when other is null or
        // lacks it.
        if (bucket_find(h, key, &hash) != IDX_NIL)
                return -EEXIST;
        if (!other)
                return -ENOENT;
        assert_se(other->type == h->type);
        unsigned idx = bucket_find(other, key);
        if (idx == IDX_NIL)
                return -ENOENT;

        swap_entries swap = {};
        prepare_put_from(other, idx, &swap);
        // Insertion comes before removal because growing h can fail; the entry is then still in
        // other and nothing is lost.
        int r = hashmap_base_put_boldly(h, hash, &swap, true);
        if (r < 0)
                return r;
        base_remove_entry(other, idx);
        return 0;
}

HashmapBase *_hashmap_copy(HashmapBase *h) {
        assert_se(h);
        HashmapBase *copy = hashmap_base_new(h->hash_ops, static_cast<HashmapType>(h->type));
        if (!copy)
                return nullptr;
        // The copy is shallow: it has the same key and value pointers and the same hash_ops,
        // including any free functions. Callers must settle which table releases them.
        int r = h->type == HASHMAP_TYPE_SET ? set_merge(reinterpret_cast<Set *>(copy), reinterpret_cast<Set *>(h))
                                            : _hashmap_merge(copy, h);
        if (r < 0) {
                free_without_release(copy);
                return nullptr;
        }
        return copy;
}

bool set_equal(Set *a, Set *b) {
        if (a == b)
                return true;
        // Null and empty sets count as equal. Past the next check both sizes are equal and not
        // zero, so neither pointer is null when hash_ops is read below.
        if (_hashmap_size(HASHMAP_BASE(a)) == 0 && _hashmap_size(HASHMAP_BASE(b)) == 0)
                return true;
        if (_hashmap_size(HASHMAP_BASE(a)) != _hashmap_size(HASHMAP_BASE(b)))
                return false;
        for (void *p : hashmap_values(a))
                if (!_hashmap_contains(HASHMAP_BASE(b), p))
                        return false;
        // Under one notion of equality the elements of a match distinct elements of b, so equal
        // sizes leave none over. Under different ones they may not: two copies of "x" compared by
        // pointer are both found in a string set of "x" and "y", yet "y" is not in a.
        if (a->b.hash_ops == b->b.hash_ops)
                return true;
        // Different notions of equality: containment must hold both ways.
        for (void *p : hashmap_values(b))
                if (!_hashmap_contains(HASHMAP_BASE(a), p))
                        return false;
        return true;
}

char **_hashmap_get_strv(HashmapBase *h) {
        unsigned n = _hashmap_size(h);
        // A null or empty table still gives an array, holding just the terminator; a null result
        // means out of memory. The caller frees the array but not the strings, which stay with the
        // table. Widening n first keeps the + 1 from wrapping.
        char **sv = static_cast<char **>(malloc((size_t{n} + 1) * sizeof(char *)));
        if (!sv)
                return nullptr;
        size_t k = 0;
        for (void *v : HashmapValueRange<void *>(h))
                sv[k++] = static_cast<char *>(v);
        sv[k] = nullptr;
        return sv;
}

static int hashmap_entry_compare(const void *a, const void *b, void *userdata) {
        // qsort_r passes pointers to array slots, each holding a bucket address, so two steps lead
        // to the key. The table's own comparison function arrives through userdata.
        compare_func_t compare = reinterpret_cast<compare_func_t>(userdata);
        return compare((*static_cast<hashmap_base_entry *const *>(a))->key,
                       (*static_cast<hashmap_base_entry *const *>(b))->key);
}

// The bucket addresses in iteration order, sorted by key, NULL-terminated.
static int _hashmap_dump_entries_sorted(HashmapBase *h, void ***ret, size_t *ret_n) {
        size_t n = _hashmap_size(h);
        if (n == 0) {
                *ret = nullptr;
                if (ret_n)
                        *ret_n = 0;
                return 0;
        }

        // The array points into the table's buckets and is usable only until the table changes;
        // dump_sorted replaces the addresses before handing it out.
        void **entries = static_cast<void **>(malloc((n + 1) * sizeof(void *)));
        if (!entries)
                return -ENOMEM;
        n = 0;
        Iterator i = ITERATOR_FIRST;
        for (unsigned idx; (idx = hashmap_iterate_entry(h, &i)) != IDX_NIL;)
                entries[n++] = bucket_at(h, idx);
        assert_se(n == _hashmap_size(h));
        entries[n] = nullptr;
        if (n >= 2)
                qsort_r(entries, n, sizeof(void *), hashmap_entry_compare,
                        reinterpret_cast<void *>(h->hash_ops->compare));
        *ret = entries;
        if (ret_n)
                *ret_n = n;
        return 0;
}

static int dump_sorted(HashmapBase *h, bool keys, void ***ret, size_t *ret_n) {
        assert_se(ret);
        void **entries;
        size_t n;
        int r = _hashmap_dump_entries_sorted(h, &entries, &n);
        if (r < 0)
                return r;
        for (size_t k = 0; k < n; k++) {
                auto *e = static_cast<hashmap_base_entry *>(entries[k]);
                // Each slot is read before it is overwritten, so one array serves for both steps.
                // Values thus come out in the order of their keys: "b" → 1 and "a" → 2 give 2, 1.
                // The terminator behind them stays.
                entries[k] = keys ? const_cast<void *>(e->key) : entry_value(h, e);
        }
        *ret = entries;
        if (ret_n)
                *ret_n = n;
        return 0;
}

int _hashmap_dump_sorted(HashmapBase *h, void ***ret, size_t *ret_n) {
        return dump_sorted(h, false, ret, ret_n);
}

int _hashmap_dump_keys_sorted(HashmapBase *h, void ***ret, size_t *ret_n) {
        return dump_sorted(h, true, ret, ret_n);
}

// Keeps the keys and values of a table as plain arrays between calls. The arrays belong to the
// cache, the pointers in them to the table's users. A wanted flag tells that the latest call asked
// for that array; one that is not wanted may be out of date.
struct IteratedCache {
        HashmapBase *hashmap; // not owned
        const void **keys;
        bool keys_wanted;
        const void **values;
        bool values_wanted;
};

IteratedCache *_hashmap_iterated_cache_new(HashmapBase *h) {
        assert_se(h);
        // One cache per table: iterated_cache_get clears the table's single dirty flag, so a
        // second cache would miss changes that the first has already taken note of.
        assert_se(!h->cached);
        IteratedCache *cache = static_cast<IteratedCache *>(calloc(1, sizeof(IteratedCache)));
        if (!cache)
                return nullptr;
        cache->hashmap = h;
        h->cached = true;
        return cache;
}

// Grows one array of the cache for a call that asks for it; a newly wanted array needs filling.
static int cache_want(const void ***array, bool *wanted, unsigned n, bool *refill) {
        // An empty table needs no array, so a null result counts as a failure only when n is above
        // 0.
        if (!GREEDY_REALLOC(array, n) && n > 0)
                return -ENOMEM;
        if (!*wanted)
                *refill = true;
        *wanted = true;
        return 0;
}

int iterated_cache_get(IteratedCache *cache, const void ***ret_keys, const void ***ret_values, unsigned *ret_n) {
        assert_se(cache);
        HashmapBase *h = cache->hashmap;
        unsigned n = _hashmap_size(h);
        bool refill_keys = false, refill_values = false;

        if (ret_keys) {
                int r = cache_want(&cache->keys, &cache->keys_wanted, n, &refill_keys);
                if (r < 0)
                        return r;
        } else
                cache->keys_wanted = false;
        if (ret_values) {
                int r = cache_want(&cache->values, &cache->values_wanted, n, &refill_values);
                if (r < 0)
                        return r;
        } else
                cache->values_wanted = false;

        // Only wanted arrays are refilled, though the flag is cleared for both. An array skipped
        // now is therefore refilled when it is next asked for, even if the table has not changed
        // since. Example: a first call for keys clears the flag; a second for both reuses the keys
        // and fills the values.
        if (h->dirty) {
                h->dirty = false;
                refill_keys = cache->keys_wanted;
                refill_values = cache->values_wanted;
        }

        if (refill_keys || refill_values) {
                size_t k = 0;
                Iterator i = ITERATOR_FIRST;
                for (unsigned idx; (idx = hashmap_iterate_entry(h, &i)) != IDX_NIL; k++) {
                        hashmap_base_entry *e = bucket_at(h, idx);
                        if (refill_keys)
                                cache->keys[k] = e->key;
                        if (refill_values)
                                cache->values[k] = entry_value(h, e);
                }
        }

        // The arrays remain the cache's property, and a later call may move or overwrite them.
        // They have no terminator, so callers need *ret_n.
        if (ret_keys)
                *ret_keys = cache->keys;
        if (ret_values)
                *ret_values = cache->values;
        if (ret_n)
                *ret_n = n;
        return 0;
}

// Frees the arrays but not the keys and values they point to. The null result lets callers clear
// their pointer in the same statement.
IteratedCache *iterated_cache_free(IteratedCache *cache) {
        if (!cache)
                return nullptr;
        free(cache->keys);
        free(cache->values);
        free(cache);
        return nullptr;
}

int set_strjoin(Set *s, const char *separator, bool wrap_with_separator, char **ret) {
        assert_se(ret);
        // An empty set gives null, while a set holding nothing but empty strings gives an
        // allocated empty string.
        if (_hashmap_size(HASHMAP_BASE(s)) == 0) {
                *ret = nullptr;
                return 0;
        }

        size_t sep_len = separator ? strlen(separator) : 0;
        bool wrap = wrap_with_separator && sep_len > 0;
        // Measure first, then fill: iteration order does not change in between.
        size_t len = 0, n = 0;
        for (void *v : hashmap_values(s))
                if (!isempty(static_cast<const char *>(v))) {
                        len += strlen(static_cast<const char *>(v));
                        n++;
                }
        // For "a" and "bc" with ", " between them, len is 3 + 2 * 1 = 5; wrapping adds one
        // separator at each end, 3 + 2 * (1 + 2) = 9. The test for n keeps n - 1 from wrapping
        // around at zero.
        if (n > 0)
                len += sep_len * (n - 1 + (wrap ? 2 : 0));

        char *str = static_cast<char *>(malloc(len + 1));
        if (!str)
                return -ENOMEM;
        char *p = str;
        bool first = true;
        for (void *v : hashmap_values(s)) {
                const char *e = static_cast<const char *>(v);
                // This must skip the same elements as the measuring loop, since stpcpy checks no
                // bounds and the buffer fits exactly.
                if (isempty(e))
                        continue;
                if (sep_len > 0 && (!first || wrap))
                        p = stpcpy(p, separator);
                p = stpcpy(p, e);
                first = false;
        }
        if (wrap && n > 0)
                p = stpcpy(p, separator);
        *p = 0;
        *ret = str;
        return 0;
}

static bool set_fnmatch_one(Set *patterns, const char *needle) {
        // With flags 0 an asterisk also matches slashes and leading dots. An error from fnmatch()
        // is not zero and so counts as no match.
        for (void *p : hashmap_values(patterns))
                if (fnmatch(static_cast<const char *>(p), needle, 0) == 0)
                        return true;
        return false;
}

bool set_fnmatch(Set *include_patterns, Set *exclude_patterns, const char *needle) {
        assert_se(needle);
        // Exclusion wins over inclusion. With no include patterns, everything not excluded
        // matches; otherwise at least one include pattern has to match.
        if (set_fnmatch_one(exclude_patterns, needle))
                return false;
        if (_hashmap_size(HASHMAP_BASE(include_patterns)) == 0)
                return true;
        return set_fnmatch_one(include_patterns, needle);
}

int ordered_set_print(FILE *f, const char *field, OrderedSet *s) {
        assert_se(f);
        assert_se(field);
        // An empty or null set prints nothing at all, not even the field name or a newline.
        if (_hashmap_size(HASHMAP_BASE(s)) == 0)
                return 0;

        if (fputs(field, f) == EOF)
                return -EIO;
        // Carries over from one element to the next whether a separator is due; it starts as false
        // so that the first element follows field directly. A write error ends the output midway,
        // leaving a partial line.
        bool space = false;
        for (void *p : hashmap_values(s)) {
                int r = fputs_with_separator(f, static_cast<const char *>(p), nullptr, &space);
                if (r < 0)
                        return r;
        }
        if (fputc('\n', f) == EOF)
                return -EIO;
        return 0;
}
