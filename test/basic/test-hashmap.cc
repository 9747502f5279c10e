// Hash tables: a model check of all four types, the storage transitions, long probe chains, insertion
// order, the iterated cache, the string helpers and the assertions.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "death-text.h"
#include "hashmap-internal.h"
#include "hashmap.h"
#include "ordered-set.h"
#include "poisoned.h"
#include "set.h"
#include "siphash24.h"
#include "strv.h"

namespace {

using vxtest::assertion_failed;

// Most tests store small integers disguised as pointers. They are compared and hashed by value and
// must not be dereferenced, so tables built on them are freed without any release function.
void *P(uintptr_t v) {
        return UINT_TO_PTR(v);
}
uintptr_t U(const void *p) {
        return reinterpret_cast<uintptr_t>(p);
}

// ---- Storage invariants, read from the layout ----

// The initial bucket of key in a table in indirect storage (the shared key of direct storage is not
// reachable from here).
unsigned initial_bucket(HashmapBase *h, const void *key) {
        // Valid only while has_indirect is set, because it reads the key and bucket count from
        // h->indirect. The hashing goes through the table's own ops, so custom hash functions in
        // the tests below are honoured.
        SipHash state;
        siphash24_init(&state, h->indirect.hash_key);
        h->hash_ops->hash(key, &state);
        // The result depends on the current bucket count, so a bucket computed before a resize
        // says nothing about the table afterwards.
        return static_cast<unsigned>(siphash24_finalize(&state) % h->indirect.n_buckets);
}

// Every DIB byte names its entry's distance from its initial bucket, free buckets are zeroed, the
// Robin Hood order holds along every run, no entry lies below the lowest-entry bound, and the links of
// an ordered table chain every entry once.
void check_layout(HashmapBase *h) {
        // Tables still in direct storage pass without any layout check, since initial_bucket()
        // cannot work for them. Small tables are covered only by the lookups and iterations of the
        // callers.
        if (!h->has_indirect)
                return;
        HashmapBuckets b(h);
        unsigned used = 0;
        for (unsigned i = 0; i < b.n; i++) {
                const uint8_t *e = reinterpret_cast<const uint8_t *>(b.at(i));
                if (b.dibs[i] == DIB_RAW_FREE) {
                        // Compares the whole entry byte by byte, so a removal or shift that leaves
                        // an old key, value or link behind in a freed bucket is caught even though
                        // no lookup would notice it.
                        ASSERT_TRUE(std::all_of(e, e + b.entry_size, [](uint8_t c) { return c == 0; })) << i;
                        continue;
                }
                used++;
                // The bound may lie below the first used bucket but not above it; an iteration
                // starting from a bound that is too high would skip entries.
                ASSERT_LE(h->indirect.idx_lowest_entry, i);
                // Adding the bucket count before subtracting keeps the unsigned distance right for
                // entries that wrapped. With 15 buckets, an entry at bucket 1 whose initial bucket
                // is 13 has (1 + 15 - 13) % 15 = 3.
                unsigned dib = (i + b.n - initial_bucket(h, b.at(i)->key)) % b.n;
                // The stored byte saturates: an entry 300 buckets from home must carry
                // DIB_RAW_OVERFLOW, while dib itself keeps the true 300 for the neighbour check
                // below.
                ASSERT_EQ(b.dibs[i], std::min<unsigned>(dib, DIB_RAW_OVERFLOW)) << "bucket " << i;
                unsigned next = b.next(i);
                // An entry may be at most one step further from home than the one before it;
                // otherwise insertion would have given it the earlier bucket. A saturated
                // neighbour is skipped because its byte does not give an exact distance to
                // compare.
                if (b.dibs[next] != DIB_RAW_FREE && b.dibs[next] < DIB_RAW_OVERFLOW) {
                        ASSERT_LE(b.dibs[next], dib + 1) << "bucket " << next;
                }
        }
        // Ties the stored entry count to the buckets really in use; _hashmap_size() alone would
        // not reveal a lost or leaked bucket.
        ASSERT_EQ(used, h->indirect.n_entries);
        if (h->type != HASHMAP_TYPE_ORDERED)
                return;
        auto *o = reinterpret_cast<OrderedHashmap *>(h);
        unsigned n = 0, prev = IDX_NIL;
        // Follows the forward links from the head while comparing each back link with the bucket
        // just left, so both directions of the list are verified in one pass.
        for (unsigned i = o->iterate_list_head; i != IDX_NIL; n++) {
                ASSERT_LT(i, b.n);
                ASSERT_NE(b.dibs[i], DIB_RAW_FREE);
                auto *e = reinterpret_cast<ordered_hashmap_entry *>(b.at(i));
                ASSERT_EQ(e->iterate_prev, prev);
                // Bounds the walk: if the links formed a cycle, n would pass the number of used
                // buckets and the test would fail instead of looping forever.
                ASSERT_LE(n, used);
                prev = i;
                i = e->iterate_next;
        }
        ASSERT_EQ(o->iterate_list_tail, prev);
        // Together with the used count, this shows that the list misses no occupied bucket.
        ASSERT_EQ(n, used);
}

// The keys in the order of _hashmap_iterate(), and in those of the range adaptors: the one of the
// table's own type and the one for any type.
std::vector<uintptr_t> keys_iterated(HashmapBase *h) {
        // Collects without assertions, as fatal gtest assertions work only in functions returning
        // void. The value output is passed as null because only the key sequence matters.
        std::vector<uintptr_t> v;
        Iterator i = ITERATOR_FIRST;
        const void *k;
        while (_hashmap_iterate(h, &i, nullptr, &k))
                v.push_back(U(k));
        return v;
}

// T selects the overload of hashmap_entries(), so the caller must name the type that matches the
// table's real kind, as ModelTable::check() does.
template <class T>
std::vector<uintptr_t> keys_walked(HashmapBase *h) {
        std::vector<uintptr_t> v;
        for (auto [key, value] : hashmap_entries<uintptr_t, void *>(reinterpret_cast<T *>(h)))
                v.push_back(key);
        return v;
}

std::vector<uintptr_t> keys_walked_any(HashmapBase *h) {
        std::vector<uintptr_t> v;
        for (auto [key, value] : HashmapEntryRange<uintptr_t, void *>(h))
                v.push_back(key);
        return v;
}

// ---- A model of any table type: a key → value map plus the insertion order ----

enum class Kind { Plain, Ordered, Set, OrderedSet };

// Pairs a real table with a plain description of what it should hold. put() changes only the
// table; the test looks at the return code and then calls model_insert() or model_erase(), so a
// wrong code or a wrong content shows up as a difference between the two.
struct ModelTable {
        Kind kind;
        HashmapBase *h = nullptr;
        std::map<uintptr_t, uintptr_t> m;
        std::list<uintptr_t> order; // insertion order, checked for the ordered kinds

        explicit ModelTable(Kind k) : kind(k) {
                // An OrderedSet is modelled as an ordered hashmap whose values repeat the keys,
                // which lets it share the hashmap calls. Only Kind::Set needs the set functions.
                switch (k) {
                case Kind::Plain:
                        h = HASHMAP_BASE(hashmap_new(nullptr));
                        break;
                case Kind::Ordered:
                case Kind::OrderedSet:
                        h = HASHMAP_BASE(ordered_hashmap_new(nullptr));
                        break;
                case Kind::Set:
                        h = HASHMAP_BASE(set_new(nullptr));
                        break;
                }
        }
        // The object owns the table and frees it in the destructor, so a copy would free it twice.
        ModelTable(const ModelTable &) = delete;
        ~ModelTable() { _hashmap_free(h, nullptr, nullptr); }

        bool is_set() const { return kind == Kind::Set || kind == Kind::OrderedSet; }
        bool ordered() const { return kind == Kind::Ordered || kind == Kind::OrderedSet; }
        // A set reports the key itself as the value. For key 5 and value 9 the model therefore
        // stores 5 for the set kinds and 9 for the map kinds.
        uintptr_t value_for(uintptr_t k, uintptr_t v) const { return is_set() ? k : v; }

        int put(uintptr_t k, uintptr_t v) {
                // A set entry has room for one pointer only, so a plain set must not go through
                // hashmap_put(), which takes a separate value.
                if (kind == Kind::Set)
                        return set_put(reinterpret_cast<Set *>(h), P(k));
                return hashmap_put(reinterpret_cast<Hashmap *>(h), P(k), P(value_for(k, v)));
        }
        // The key must not be in the model yet. The map would merely overwrite it, but the list
        // would hold it twice and the order comparison would then fail.
        void model_insert(uintptr_t k, uintptr_t v) {
                m[k] = value_for(k, v);
                order.push_back(k);
        }
        // Erasing an absent key changes nothing, which the re-keying test relies on when the new
        // key was free or equals the old one.
        void model_erase(uintptr_t k) {
                m.erase(k);
                order.remove(k);
        }

        // Compares size, content, order, range adaptors, storage layout and lookups with the
        // model. It returns early on a fatal failure, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        void check() const {
                ASSERT_EQ(_hashmap_size(h), m.size());
                std::vector<uintptr_t> seen;
                Iterator i = ITERATOR_FIRST;
                void *v;
                const void *k;
                while (_hashmap_iterate(h, &i, &v, &k)) {
                        // The key must be known before its value is compared: at() throws for a
                        // missing key, and this assertion reports the stray key instead.
                        ASSERT_TRUE(m.contains(U(k))) << U(k);
                        ASSERT_EQ(U(v), m.at(U(k)));
                        seen.push_back(U(k));
                }
                // Only the ordered kinds promise a sequence; for the others the visiting order
                // depends on the hash and is merely required to agree between the walkers.
                if (ordered()) {
                        ASSERT_EQ(seen, std::vector<uintptr_t>(order.begin(), order.end()));
                }
                // The range adaptors walk in the same order.
                ASSERT_EQ(keys_walked_any(h), seen);
                if (kind == Kind::Set) {
                        ASSERT_EQ(keys_walked<Set>(h), seen);
                } else if (ordered()) {
                        ASSERT_EQ(keys_walked<OrderedHashmap>(h), seen);
                } else {
                        ASSERT_EQ(keys_walked<Hashmap>(h), seen);
                }
                ASSERT_NO_FATAL_FAILURE(check_layout(h));
                std::sort(seen.begin(), seen.end());
                ASSERT_EQ(seen.size(), m.size()) << "an entry was visited twice";
                // Iteration scans storage, whereas a lookup has to probe from the initial bucket.
                // An entry in a wrong bucket could be seen above and still be unreachable here.
                for (auto [key, value] : m) {
                        ASSERT_EQ(U(_hashmap_get(h, P(key))), value);
                        // Needed beside the value check because a set holding key 0 returns a null
                        // pointer for it, the same as for an absent key.
                        ASSERT_TRUE(_hashmap_contains(h, P(key)));
                }
                // Robin Hood invariant: the load never exceeds the bucket count.
                ASSERT_LE(_hashmap_size(h), _hashmap_buckets(h));
        }
};

class ModelTest : public ::testing::TestWithParam<std::tuple<Kind, unsigned>> {};

// Applies 4000 random operations to a table and its model, predicting each return code from the
// model's state before the call. The seed fixes the sequence of operations, so the same choices
// are replayed on a rerun.
TEST_P(ModelTest, RandomOperations) {
        auto [kind, seed] = GetParam();
        std::mt19937 rng(seed);
        ModelTable t(kind);
        // Key 0 (a NULL key pointer) is a valid key of trivial_hash_ops.
        auto key = [&] { return uintptr_t(rng() % 200); };

        for (unsigned step = 0; step < 4000; step++) {
                // Keys come from only 200 numbers, so hits and misses are both frequent. Values
                // run from 1 to 1000 and avoid 0, which would look like a missing entry when a map
                // returns it.
                uintptr_t k = key(), v = rng() % 1000 + 1;
                // Taken before the operation, since the model is changed further down and the
                // expected result depends on the earlier state.
                bool present = t.m.contains(k);
                // Put has three of the nine cases, which keeps the table filled against the
                // operations that remove entries.
                switch (rng() % 9) {
                case 0:
                case 1:
                case 2: { // put
                        int r = t.put(k, v);
                        // A new key gives 1 and the same pair again gives 0. A known key with
                        // another value gives -EEXIST and leaves the stored value alone, so the
                        // model stays unchanged in both of the last two cases.
                        if (!present) {
                                ASSERT_EQ(r, 1);
                                t.model_insert(k, v);
                        } else if (t.is_set() || t.m[k] == v)
                                ASSERT_EQ(r, 0);
                        else
                                ASSERT_EQ(r, -EEXIST);
                        break;
                }
                case 3: { // remove
                        void *r = _hashmap_remove(t.h, P(k));
                        // The model is indexed only when the key is present; operator[] on a
                        // missing key would insert it and spoil the model.
                        ASSERT_EQ(U(r), present ? t.m[k] : 0);
                        if (present)
                                t.model_erase(k);
                        break;
                }
                case 4: { // replace, keeping the place in insertion order
                        if (t.is_set())
                                break;
                        int r = hashmap_replace(reinterpret_cast<Hashmap *>(t.h), P(k), P(v));
                        ASSERT_EQ(r, present ? 0 : 1);
                        // Only the map is written for a known key. The order list stays untouched,
                        // which is how the kept place is checked.
                        if (present)
                                t.m[k] = v;
                        else
                                t.model_insert(k, v);
                        break;
                }
                case 5: { // update
                        if (t.is_set())
                                break;
                        int r = hashmap_update(reinterpret_cast<Hashmap *>(t.h), P(k), P(v));
                        // Update never adds an entry: an absent key gives -ENOENT and the model is
                        // left as it is.
                        ASSERT_EQ(r, present ? 0 : -ENOENT);
                        if (present)
                                t.m[k] = v;
                        break;
                }
                case 6: { // re-key to the end of the insertion order
                        uintptr_t nk = key();
                        int r = t.kind == Kind::Set ? set_remove_and_put(reinterpret_cast<Set *>(t.h), P(k), P(nk))
                                                    : hashmap_remove_and_put(reinterpret_cast<Hashmap *>(t.h), P(k),
                                                                             P(nk), P(t.value_for(nk, v)));
                        // The absent old key is tested first because -ENOENT wins even when the
                        // new key is taken. If both keys are equal, the model contains the new
                        // one, so -EEXIST is expected rather than a move to the end.
                        if (!present)
                                ASSERT_EQ(r, -ENOENT);
                        else if (t.m.contains(nk))
                                ASSERT_EQ(r, -EEXIST);
                        else {
                                ASSERT_EQ(r, 0);
                                t.model_erase(k);
                                t.model_insert(nk, v);
                        }
                        break;
                }
                case 7: { // re-key, dropping an entry that holds the new key
                        if (t.is_set())
                                break;
                        uintptr_t nk = key();
                        int r = hashmap_remove_and_replace(reinterpret_cast<Hashmap *>(t.h), P(k), P(nk), P(v));
                        if (!present) {
                                ASSERT_EQ(r, -ENOENT);
                                break;
                        }
                        ASSERT_EQ(r, 0);
                        // Both keys leave the model before the new one is appended, so the entry
                        // ends up last in the order. The second erase does nothing if nk was free
                        // or equals k.
                        t.model_erase(k);
                        t.model_erase(nk);
                        t.model_insert(nk, v);
                        break;
                }
                case 8: { // steal the first entry
                        // Stealing runs in a quarter of its cases, about one step in 36, so that
                        // it adds variety without draining the table.
                        if (rng() % 4)
                                break;
                        void *rk;
                        void *r = _hashmap_first_key_and_value(t.h, true, &rk);
                        // On an empty table both the value and the key output must be null. The
                        // value alone would be ambiguous for a set, where key 0 is also returned
                        // as null.
                        if (t.m.empty()) {
                                ASSERT_EQ(r, nullptr);
                                ASSERT_EQ(rk, nullptr);
                                break;
                        }
                        ASSERT_TRUE(t.m.contains(U(rk)));
                        ASSERT_EQ(U(r), t.m[U(rk)]);
                        // The first entry is the oldest one only in ordered tables; elsewhere any
                        // key present in the model is acceptable.
                        if (t.ordered()) {
                                ASSERT_EQ(U(rk), t.order.front());
                        }
                        t.model_erase(U(rk));
                        break;
                }
                }
                // A full check is costly, so it runs at step 0 and at every 97th step after it.
                // The direct assertions on return codes cover the steps between.
                if (step % 97 == 0) {
                        ASSERT_NO_FATAL_FAILURE(t.check());
                }
        }
        ASSERT_NO_FATAL_FAILURE(t.check());

        // Removing each entry just returned visits every entry once and empties the table.
        std::set<uintptr_t> visited;
        Iterator i = ITERATOR_FIRST;
        const void *k;
        while (_hashmap_iterate(t.h, &i, nullptr, &k)) {
                ASSERT_TRUE(visited.insert(U(k)).second);
                // The model is deliberately not updated here: it serves as the fixed record of
                // what the loop must return, for the values now and for the count afterwards.
                ASSERT_EQ(U(_hashmap_remove(t.h, k)), t.m.at(U(k)));
        }
        ASSERT_EQ(visited.size(), t.m.size());
        ASSERT_EQ(_hashmap_size(t.h), 0u);
}

// Four kinds and three seeds give twelve runs, each with its own table and random sequence.
INSTANTIATE_TEST_SUITE_P(AllTypes, ModelTest,
                         ::testing::Combine(::testing::Values(Kind::Plain, Kind::Ordered, Kind::Set, Kind::OrderedSet),
                                            ::testing::Values(1u, 2u, 3u)));

// Merge, move and copy against the model, for the map and the set types.
class CombineTest : public ::testing::TestWithParam<std::tuple<Kind, unsigned>> {};

// Builds two overlapping tables, then checks copy, merge, move and single move in turn. Each stage
// starts from the contents the previous one left, so the models must be brought up to date before
// going on.
TEST_P(CombineTest, MergeMoveCopy) {
        auto [kind, seed] = GetParam();
        std::mt19937 rng(seed);
        ModelTable a(kind), b(kind);
        // Sixty draws from 100 keys leave a mix of shared and separate keys. In the map kinds the
        // value shows its origin: key 5 holds 1005 in a and 2005 in b.
        for (unsigned n = 0; n < 60; n++) {
                uintptr_t k = rng() % 100 + 1;
                if (a.put(k, k + 1000) == 1)
                        a.model_insert(k, k + 1000);
                k = rng() % 100 + 1;
                if (b.put(k, k + 2000) == 1)
                        b.model_insert(k, k + 2000);
        }

        // Copy shares the pointers and keeps the order.
        HashmapBase *c = _hashmap_copy(a.h);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(_hashmap_size(c), a.m.size());
        for (auto [key, value] : hashmap_entries<uintptr_t, uintptr_t>(reinterpret_cast<Hashmap *>(c)))
                ASSERT_EQ(value, a.m.at(key));

        // Merge: keys already in c keep c's value; b is unchanged.
        int r = kind == Kind::Set ? set_merge(reinterpret_cast<Set *>(c), reinterpret_cast<Set *>(b.h))
                                  : _hashmap_merge(c, b.h);
        ASSERT_EQ(r, 0);
        // std::map::insert() skips keys that are already there, which is the rule expected of the
        // merge. With key 5 in both tables, the value 1005 from a stays and 2005 is ignored.
        std::map<uintptr_t, uintptr_t> merged = a.m;
        merged.insert(b.m.begin(), b.m.end());
        ASSERT_EQ(_hashmap_size(c), merged.size());
        for (auto [key, value] : merged)
                ASSERT_EQ(U(_hashmap_get(c, P(key))), value);
        ASSERT_NO_FATAL_FAILURE(b.check());
        // Frees only the copied table. The entries are plain numbers, so no release functions are
        // passed.
        _hashmap_free(c, nullptr, nullptr);

        // Move leaves in b exactly the entries whose keys a had.
        ASSERT_EQ(_hashmap_move(a.h, b.h), 0);
        std::map<uintptr_t, uintptr_t> left;
        // Predicts the move in b's order, so keys new to a are appended to its model in that
        // sequence. Each key occurs once in b.order, so adding to a inside the loop cannot affect
        // the test of a later key.
        for (uintptr_t key : b.order) // other's iteration order
                if (a.m.contains(key))
                        left[key] = b.m[key];
                else
                        a.model_insert(key, b.m[key]);
        // Replaced only after the loop, which still reads the old values of b.
        b.m = left;
        // remove_if() keeps the relative order of the remaining keys, matching entries that stay
        // in place when others are moved out.
        b.order.remove_if([&](uintptr_t key) { return !left.contains(key); });
        ASSERT_NO_FATAL_FAILURE(a.check());
        ASSERT_NO_FATAL_FAILURE(b.check());

        // Move one.
        uintptr_t absent = 500;
        ASSERT_EQ(b.put(absent, 7), 1);
        b.model_insert(absent, 7);
        ASSERT_EQ(_hashmap_move_one(a.h, b.h, P(absent)), 0);
        b.model_erase(absent);
        a.model_insert(absent, 7);
        // By now b no longer holds the key, yet the answer is -EEXIST: a key already in the target
        // takes precedence over one missing from the source.
        ASSERT_EQ(_hashmap_move_one(a.h, b.h, P(absent)), -EEXIST);
        ASSERT_EQ(_hashmap_move_one(a.h, b.h, P(501)), -ENOENT);
        // A null source acts like an empty table: moving one key reports it as missing, while
        // moving everything succeeds with 0.
        ASSERT_EQ(_hashmap_move_one(a.h, nullptr, P(501)), -ENOENT);
        ASSERT_EQ(_hashmap_move(a.h, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(a.check());
        ASSERT_NO_FATAL_FAILURE(b.check());
}

// Four kinds with two seeds each make eight runs.
INSTANTIATE_TEST_SUITE_P(AllTypes, CombineTest,
                         ::testing::Combine(::testing::Values(Kind::Plain, Kind::Ordered, Kind::Set, Kind::OrderedSet),
                                            ::testing::Values(7u, 8u)));

// ---- Storage ----

struct Transition {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table below capture
        // nothing.
        HashmapBase *(*make)();
        std::vector<unsigned> buckets; // bucket count after 0, 1, 2, … entries
};

// Fills each table one entry at a time and compares the bucket count at every size, which pins
// down both the capacity of direct storage and the moment it is left.
TEST(HashmapStorage, BucketCountsFollowTheLayout) {
        // On 64-bit an entry plus its DIB byte takes 9 bytes in a Set, 17 in a Hashmap and 25 in
        // an OrderedHashmap. The first indirect sizes are therefore 14 * 9 = 126, 7 * 17 = 119 and
        // 5 * 25 = 125 bytes, each within 128; the Hashmap's next step is 15 * 17 = 255, within
        // 256.
        const Transition cases[] = {
                {"Set", [] { return HASHMAP_BASE(set_new(nullptr)); }, {4, 4, 4, 4, 4, 14}},
                {"Hashmap", [] { return HASHMAP_BASE(hashmap_new(nullptr)); }, {2, 2, 2, 7, 7, 7, 7, 15}},
                {"OrderedHashmap", [] { return HASHMAP_BASE(ordered_hashmap_new(nullptr)); }, {1, 1, 5}},
        };
        for (const Transition &c : cases) {
                SCOPED_TRACE(c.name);
                HashmapBase *h = c.make();
                for (size_t n = 0; n < c.buckets.size(); n++) {
                        // The first pass checks the empty table. After that n serves as both the
                        // key and the entry count, so each insertion is of a new key.
                        if (n > 0) {
                                int r = h->type == HASHMAP_TYPE_SET
                                                ? set_put(reinterpret_cast<Set *>(h), P(n))
                                                : hashmap_put(reinterpret_cast<Hashmap *>(h), P(n), P(n));
                                ASSERT_EQ(r, 1);
                        }
                        EXPECT_EQ(_hashmap_buckets(h), c.buckets[n]) << n << " entries";
                        // Works as a test for the storage mode because no indirect size listed
                        // above equals the bucket count of direct storage for the same type.
                        EXPECT_EQ(bool(h->has_indirect), c.buckets[n] != c.buckets[0]) << n << " entries";
                }
                // Clearing frees the block and returns to direct storage.
                _hashmap_clear(h, nullptr, nullptr);
                EXPECT_FALSE(h->has_indirect);
                EXPECT_EQ(_hashmap_size(h), 0u);
                EXPECT_EQ(_hashmap_buckets(h), c.buckets[0]);
                _hashmap_free(h, nullptr, nullptr);
        }
}

// The layout fixes the object and entry sizes; the bucket counts above follow from them.
static_assert(sizeof(void *) != 8 || (sizeof(Hashmap) == 48 && sizeof(OrderedHashmap) == 56));
// The set adds nothing to the common object size, so changing that size also changes how many
// entries fit into the object itself.
static_assert(sizeof(Set) == HASHMAP_OBJECT_SIZE);
static_assert(sizeof(plain_hashmap_entry) == 2 * sizeof(void *));
// The extra 8 bytes are the two list links, iterate_next and iterate_prev, which check_layout()
// follows.
static_assert(sizeof(ordered_hashmap_entry) == 2 * sizeof(void *) + 8);
// There is no value slot in a set entry, which is why lookups in a set hand back the key as the
// value.
static_assert(sizeof(set_entry) == sizeof(void *));

// Reading, removing, clearing and freeing must accept a null table and treat it as empty.
// Insertion does not; see the death tests at the end.
TEST(HashmapStorage, NullTable) {
        EXPECT_EQ(_hashmap_size(nullptr), 0u);
        EXPECT_EQ(_hashmap_buckets(nullptr), 0u);
        Iterator i = ITERATOR_FIRST;
        // The outputs start with non-null markers, so the checks after the call prove that
        // iteration resets them and does not just leave them alone.
        void *v = P(1);
        const void *k = P(1);
        EXPECT_FALSE(_hashmap_iterate(nullptr, &i, &v, &k));
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(_hashmap_get(nullptr, P(1)), nullptr);
        EXPECT_FALSE(_hashmap_contains(nullptr, P(1)));
        EXPECT_EQ(_hashmap_remove(nullptr, P(1)), nullptr);
        // Re-keying a null table reports the old key as missing, as it would for an empty table.
        EXPECT_EQ(hashmap_remove_and_put(static_cast<Hashmap *>(nullptr), P(1), P(2), nullptr), -ENOENT);
        EXPECT_EQ(hashmap_remove_and_replace(static_cast<Hashmap *>(nullptr), P(1), P(2), nullptr), -ENOENT);
        void *rk = P(9);
        EXPECT_EQ(_hashmap_first_key_and_value(nullptr, true, &rk), nullptr);
        EXPECT_EQ(rk, nullptr);
        EXPECT_EQ(_hashmap_free(nullptr, free, free), nullptr);
        _hashmap_clear(nullptr, free, free);
}

// Reserving room in advance must spare every later resize, and a reservation that cannot be met
// must leave the table usable and unchanged.
TEST(HashmapStorage, ReserveGrowsOnce) {
        OwnedHashmap h{hashmap_new(nullptr)};
        ASSERT_EQ(hashmap_reserve(h.get(), 100), 0);
        unsigned b = hashmap_buckets(h.get());
        // 125 is the 100 requested entries plus a quarter, so free buckets remain to end probe
        // chains when all entries are in.
        EXPECT_GE(b, 125u);
        for (uintptr_t k = 1; k <= 100; k++)
                ASSERT_EQ(hashmap_put(h.get(), P(k), P(k)), 1);
        EXPECT_EQ(hashmap_buckets(h.get()), b);
        // The request is too large to satisfy. The checks after it matter as much as the error
        // code: neither the buckets nor the entries may have been touched.
        EXPECT_EQ(hashmap_reserve(h.get(), UINT32_MAX), -ENOMEM);
        EXPECT_EQ(hashmap_buckets(h.get()), b);
        EXPECT_EQ(hashmap_size(h.get()), 100u);
}

// Every key feeds the same bytes: all entries share one initial bucket.
void constant_hash(const void *, SipHash *state) {
        static const uint8_t zero = 0;
        // Ignoring the key makes every lookup depend on the comparison function, since the hash no
        // longer tells entries apart.
        siphash24_compress(&zero, 1, state);
}
// Only the hash is degenerate. Equality still distinguishes keys by pointer, so the table must
// keep them as separate entries.
const HashOps colliding_ops = {constant_hash, trivial_compare_func, nullptr, nullptr};

// Returns the largest raw distance byte in the table. The table must be in indirect storage,
// because the address is computed from h->indirect.
unsigned max_raw_dib(HashmapBase *h) {
        // Indexed by h->type, so the sizes must stay in the numeric order of the table types:
        // plain, ordered, set.
        const size_t entry_size[] = {sizeof(plain_hashmap_entry), sizeof(ordered_hashmap_entry), sizeof(set_entry)};
        // The DIB bytes follow directly after the entry array. For a set with 100 buckets of 8
        // bytes they begin at offset 800.
        const uint8_t *dibs = static_cast<uint8_t *>(h->indirect.storage) + entry_size[h->type] * h->indirect.n_buckets;
        unsigned m = 0;
        for (unsigned i = 0; i < h->indirect.n_buckets; i++)
                if (dibs[i] != DIB_RAW_FREE)
                        m = std::max<unsigned>(m, dibs[i]);
        return m;
}

// Puts 600 entries into one probe chain for each table type, so that most distances no longer fit
// into a byte, then checks lookup, duplicate insertion and removal.
TEST(HashmapStorage, LongProbeChainsStayCorrect) {
        for (HashmapBase *h :
             {HASHMAP_BASE(hashmap_new(&colliding_ops)), HASHMAP_BASE(ordered_hashmap_new(&colliding_ops)),
              HASHMAP_BASE(set_new(&colliding_ops))}) {
                SCOPED_TRACE(int(h->type));
                auto put = [&](uintptr_t k) {
                        return h->type == HASHMAP_TYPE_SET ? set_put(reinterpret_cast<Set *>(h), P(k))
                                                           : hashmap_put(reinterpret_cast<Hashmap *>(h), P(k), P(k));
                };
                // A single chain of 600 entries reaches a distance of 599, well beyond the largest
                // one that a DIB byte can store exactly.
                const uintptr_t n = 600;
                for (uintptr_t k = 1; k <= n; k++)
                        ASSERT_EQ(put(k), 1);
                // Distances beyond 252 are stored as 253 and recomputed from the hash.
                EXPECT_EQ(max_raw_dib(h), DIB_RAW_OVERFLOW);
                for (uintptr_t k = 1; k <= n; k++)
                        ASSERT_EQ(U(_hashmap_get(h, P(k))), k);
                // Failed lookups must come to an end too, although the whole chain shares the
                // initial bucket of the missing key.
                for (uintptr_t k = n + 1; k <= n + 20; k++)
                        ASSERT_FALSE(_hashmap_contains(h, P(k)));
                // Key 300 is already stored with the same value, so 0 is expected from the map
                // types as well as from the set.
                ASSERT_EQ(put(n / 2), 0);
                // Each removal closes its gap by shifting later entries back. Half of the chain
                // goes this way, so many distances cross the saturation limit downwards and have
                // to be stored exactly again.
                for (uintptr_t k = 1; k <= n; k += 2)
                        ASSERT_EQ(U(_hashmap_remove(h, P(k))), k);
                for (uintptr_t k = 1; k <= n; k++)
                        ASSERT_EQ(_hashmap_contains(h, P(k)), k % 2 == 0) << k;
                // Shifting moves entries between buckets, so the links have to be corrected each
                // time. The surviving keys must still come out as 2, 4, 6 and so on.
                if (h->type == HASHMAP_TYPE_ORDERED) {
                        uintptr_t expect = 2;
                        for (auto [key, value] :
                             hashmap_entries<uintptr_t, uintptr_t>(reinterpret_cast<OrderedHashmap *>(h))) {
                                ASSERT_EQ(key, expect);
                                expect += 2;
                        }
                }
                _hashmap_free(h, nullptr, nullptr);
        }
}

TEST(HashmapStorage, InsertionOrderSurvivesGrowth) {
        OwnedOrderedHashmap h{ordered_hashmap_new(&string_hash_ops)};
        std::vector<std::string> keys;
        // 7919 has no factor in common with 1000, so the 300 remainders are distinct and every put
        // adds an entry. They are also out of numeric order: 0, 919, 838 and so on.
        for (int i = 0; i < 300; i++)
                keys.push_back("key-" + std::to_string((i * 7919) % 1000));
        // All strings are created before the first put. The table keeps pointers into them, and a
        // growing vector may move its strings together with the characters of short ones.
        for (const auto &k : keys)
                ASSERT_EQ(ordered_hashmap_put(h.get(), k.c_str(), const_cast<char *>(k.c_str())), 1);
        size_t n = 0;
        for (auto [key, value] : hashmap_entries<const char *, char *>(h.get())) {
                ASSERT_STREQ(key, keys[n].c_str());
                // Compares the pointers, not the text: the table must return the very pointer
                // stored as both key and value.
                ASSERT_EQ(key, value);
                n++;
        }
        EXPECT_EQ(n, keys.size());
        EXPECT_EQ(ordered_hashmap_next(h.get(), keys[0].c_str()), keys[1].c_str());
        // Null stands for the end of the table as well as for an unknown key, so callers cannot
        // tell the two apart from the result alone.
        EXPECT_EQ(ordered_hashmap_next(h.get(), keys.back().c_str()), nullptr);
        EXPECT_EQ(ordered_hashmap_next(h.get(), "absent"), nullptr);
        EXPECT_EQ(ordered_hashmap_next(nullptr, "absent"), nullptr);
}

// Returns the whole sequence, so one comparison covers both which keys are present and where they
// stand.
std::vector<uintptr_t> ordered_keys(OrderedHashmap *h) {
        std::vector<uintptr_t> v;
        for (auto [key, value] : hashmap_entries<uintptr_t, void *>(h))
                v.push_back(key);
        return v;
}

// Follows a four-entry table through the re-keying calls and compares the full key order after
// each successful one.
TEST(HashmapOperations, ReplaceKeepsPlaceRemoveAndPutMovesToEnd) {
        OwnedOrderedHashmap h{ordered_hashmap_new(nullptr)};
        for (uintptr_t k = 1; k <= 4; k++)
                ASSERT_EQ(ordered_hashmap_put(h.get(), P(k), P(k)), 1);
        ASSERT_EQ(ordered_hashmap_replace(h.get(), P(2), P(20)), 0);
        EXPECT_EQ(ordered_keys(h.get()), (std::vector<uintptr_t>{1, 2, 3, 4}));
        EXPECT_EQ(ordered_hashmap_get(h.get(), P(2)), P(20));
        // Key 2 is given up and key 5 is appended, so 1, 2, 3, 4 becomes 1, 3, 4, 5.
        ASSERT_EQ(ordered_hashmap_remove_and_put(h.get(), P(2), P(5), P(50)), 0);
        EXPECT_EQ(ordered_keys(h.get()), (std::vector<uintptr_t>{1, 3, 4, 5}));
        // Re-keying to the same key is refused here because the key counts as taken, whereas
        // remove-and-replace accepts it further down.
        EXPECT_EQ(ordered_hashmap_remove_and_put(h.get(), P(3), P(3), P(3)), -EEXIST);
        EXPECT_EQ(ordered_hashmap_remove_and_put(h.get(), P(9), P(10), P(3)), -ENOENT);
        // The entry that already held key 4 is dropped along with key 1, and the new one goes to
        // the end: 1, 3, 4, 5 becomes 3, 5, 4.
        ASSERT_EQ(hashmap_remove_and_replace(h.get(), P(1), P(4), P(40)), 0);
        EXPECT_EQ(ordered_keys(h.get()), (std::vector<uintptr_t>{3, 5, 4}));
        EXPECT_EQ(ordered_hashmap_get(h.get(), P(4)), P(40));
        // With equal keys the entry is not lost; it receives the new value and moves to the end.
        ASSERT_EQ(hashmap_remove_and_replace(h.get(), P(3), P(3), P(30)), 0);
        EXPECT_EQ(ordered_keys(h.get()), (std::vector<uintptr_t>{5, 4, 3}));
        EXPECT_EQ(ordered_hashmap_get(h.get(), P(3)), P(30));
}

TEST(HashmapOperations, PutPolicies) {
        OwnedHashmap h;
        // a and a2 hold equal text at different addresses, which separates lookup by content from
        // the identity of the stored pointers.
        char a[] = "a", a2[] = "a", other[] = "x";
        ASSERT_EQ(hashmap_ensure_put(h.put(), &string_hash_ops, a, other), 1);
        EXPECT_EQ(hashmap_put(h.get(), a2, other), 0);
        // Values are compared as pointers. The key matches by content but the value differs from
        // the stored one, so the put is refused and the old value stays.
        EXPECT_EQ(hashmap_put(h.get(), a2, a), -EEXIST);
        EXPECT_EQ(hashmap_get(h.get(), "a"), other);
        vxtest::Poisoned<void *> found;
        EXPECT_EQ(hashmap_get2(h.get(), "a", found.put()), other);
        // The key handed back is the first array, so the later puts with the equal a2 did not
        // replace the stored key pointer.
        EXPECT_EQ(found.take(), a);
        EXPECT_EQ(hashmap_get2(h.get(), "b", found.put()), nullptr);
        EXPECT_TRUE(found.untouched()); // when absent
        void *k;
        EXPECT_EQ(hashmap_update(h.get(), "b", a), -ENOENT);
        // Removal by value needs the stored pointer to match. The first attempt passes another
        // value and must leave the entry in place for the second.
        EXPECT_EQ(hashmap_remove_value(h.get(), "a", a), nullptr);
        EXPECT_EQ(hashmap_remove_value(h.get(), "a", other), other);
        // Unlike hashmap_get2(), which leaves its output alone for a missing key, this call sets
        // it to null.
        EXPECT_EQ(hashmap_remove2(h.get(), "a", &k), nullptr);
        EXPECT_EQ(k, nullptr);

        // A second pointer to the owned table, needed because the call takes its address. Nothing
        // new is allocated and h remains the owner, so raw is not freed.
        Hashmap *raw = h.get();
        ASSERT_EQ(hashmap_ensure_allocated(&raw, nullptr), 0);
        Set *s = nullptr;
        ASSERT_EQ(set_ensure_allocated(&s, nullptr), 1);
        set_free(s);
        OrderedSet *os = nullptr;
        ASSERT_EQ(ordered_set_ensure_allocated(&os, nullptr), 0); // created, yet 0
        ASSERT_NE(os, nullptr);
        ordered_set_free(os);
}

TEST(HashmapOperations, StringHelpers) {
        OwnedSet s;
        ASSERT_EQ(set_put_strdup(inout(s), "one"), 1);
        ASSERT_EQ(set_put_strdup(inout(s), "one"), 0);
        // Only the first three characters are copied, so the stored string is "two", not
        // "twofold".
        ASSERT_EQ(set_put_strndup(inout(s), "twofold", 3), 1);
        ASSERT_EQ(set_put_strndup(inout(s), "twofold", 3), 0); // the duplicate copy is freed
        EXPECT_TRUE(set_contains(s.get(), "two"));
        char *strv[] = {const_cast<char *>("one"), const_cast<char *>("three"), const_cast<char *>("four"), nullptr};
        // The count covers new strings only: "one" is already present, so "three" and "four" give
        // 2.
        EXPECT_EQ(set_put_strdupv(inout(s), strv), 2);
        EXPECT_EQ(set_put_strdupv(inout(s), nullptr), 0);
        // The set takes over the heap string even though "four" is already there, so the caller
        // must neither use nor free it afterwards.
        EXPECT_EQ(set_consume(s.get(), strdup("four")), 0);
        // The double space encloses an empty field, which EXTRACT_EMPTY_FIELDS keeps. Four strings
        // are added: "five", "six", the empty one and "seven".
        EXPECT_EQ(set_put_strsplit(s.get(), "five six  seven", " ", EXTRACT_EMPTY_FIELDS), 0);
        EXPECT_TRUE(set_contains(s.get(), ""));
        EXPECT_TRUE(set_contains(s.get(), "seven"));
        // Four strings from the calls above plus the four split fields.
        EXPECT_EQ(set_size(s.get()), 8u);

        OwnedHashmap h;
        ASSERT_EQ(hashmap_put_strdup(inout(h), "k", "v"), 1);
        EXPECT_EQ(hashmap_put_strdup(inout(h), "k", "v"), 0);
        EXPECT_EQ(hashmap_put_strdup(inout(h), "k", "w"), -EEXIST);
        // Null is a valid value and is distinct from any string: storing null again gives 0, while
        // a string under the same key gives -EEXIST.
        EXPECT_EQ(hashmap_put_strdup(inout(h), "n", nullptr), 1);
        EXPECT_EQ(hashmap_put_strdup(inout(h), "n", nullptr), 0);
        EXPECT_EQ(hashmap_put_strdup(inout(h), "n", "x"), -EEXIST);
        EXPECT_EQ(hashmap_size(h.get()), 2u);
        h.reset();

        OwnedOrderedSet os;
        char *sv[] = {const_cast<char *>("b"), const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
        // The second "b" is a duplicate, so 2 is returned and "b" keeps its first place, as the
        // printed line shows.
        EXPECT_EQ(ordered_set_put_strdupv(inout(os), sv), 2);
        EXPECT_EQ(ordered_set_put_strdup(inout(os), "c"), 1);
        char *buf = nullptr;
        size_t sz = 0;
        FILE *f = open_memstream(&buf, &sz);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ordered_set_print(f, "Field=", os.get()), 0);
        EXPECT_EQ(ordered_set_print(f, "Empty=", nullptr), 0);
        // The stream must be closed before buf is read; until a flush or close the buffer pointer
        // and its content are not settled. The buffer then belongs to the test, which frees it.
        fclose(f);
        // A null set prints nothing at all, not even its field name, so "Empty=" does not appear.
        EXPECT_STREQ(buf, "Field=b a c\n");
        free(buf);
}

TEST(HashmapOperations, SetStrjoin) {
        // The cases show that wrapping puts the separator at both ends, that empty items add
        // neither text nor a separator, and that a null separator joins with nothing. A set of
        // just the empty string gives an empty result even when wrapped.
        struct Case {
                std::vector<const char *> items;
                const char *sep;
                bool wrap;
                std::set<std::string> expect; // any iteration order is fine
        } cases[] = {
                {{"a", "b"}, ":", false, {"a:b", "b:a"}},
                {{"a", "b"}, ":", true, {":a:b:", ":b:a:"}},
                {{"a", "b"}, "", true, {"ab", "ba"}},
                {{"a", "", "b"}, ",", false, {"a,b", "b,a"}},
                {{"a"}, nullptr, true, {"a"}},
                {{""}, ":", true, {""}},
        };
        for (const Case &c : cases) {
                OwnedSet s{set_new(&string_hash_ops)};
                for (const char *i : c.items)
                        ASSERT_EQ(set_put(s.get(), i), 1);
                char *r = nullptr;
                ASSERT_EQ(set_strjoin(s.get(), c.sep, c.wrap, &r), 0);
                ASSERT_NE(r, nullptr);
                EXPECT_TRUE(c.expect.contains(r)) << r;
                // Each join returns a newly allocated string that the caller has to free.
                free(r);
        }
        // Starts as a non-null marker, so the check shows that a null set writes null to the
        // output while still returning success.
        char *r = reinterpret_cast<char *>(P(1));
        EXPECT_EQ(set_strjoin(nullptr, ":", true, &r), 0);
        EXPECT_EQ(r, nullptr);
}

// Covers pattern matching with include and exclude sets, then comparison of sets whose ideas of
// equality differ.
TEST(HashmapOperations, SetFnmatchAndEqual) {
        OwnedSet inc{set_new(&string_hash_ops)}, exc{set_new(&string_hash_ops)};
        // Without any include pattern every name is accepted, unless an exclude pattern matches
        // it.
        EXPECT_TRUE(set_fnmatch(nullptr, nullptr, "x"));
        ASSERT_EQ(set_put(exc.get(), "*.tmp"), 1);
        EXPECT_TRUE(set_fnmatch(inc.get(), exc.get(), "a.txt"));
        EXPECT_FALSE(set_fnmatch(inc.get(), exc.get(), "a.tmp"));
        ASSERT_EQ(set_put(inc.get(), "a*"), 1);
        EXPECT_TRUE(set_fnmatch(inc.get(), exc.get(), "a.txt"));
        // No exclude pattern matches this name. It fails because an include set with entries
        // demands a match.
        EXPECT_FALSE(set_fnmatch(inc.get(), exc.get(), "b.txt"));

        // Equality under different HashOps is checked both ways.
        char x1[] = "x", x2[] = "x";
        OwnedSet a{set_new(&string_hash_ops)}, b{set_new(nullptr)};
        // A set without entries counts as equal to a null one.
        EXPECT_TRUE(set_equal(a.get(), nullptr));
        ASSERT_EQ(set_put(a.get(), x1), 1);
        ASSERT_EQ(set_put(b.get(), x2), 1);
        EXPECT_TRUE(set_equal(a.get(), a.get()));
        EXPECT_FALSE(set_equal(a.get(), b.get())); // b compares pointers: x1 is not in b
        EXPECT_FALSE(set_equal(b.get(), a.get()));
        // Set b knows its key by address, so the removal has to pass x2 itself; x1 with the same
        // text would not find it.
        ASSERT_EQ(set_remove(b.get(), x2), x2);
        ASSERT_EQ(set_put(b.get(), x1), 1);
        // Now both sets hold the same pointer, so each finds the other's key: a by content and b
        // by address.
        EXPECT_TRUE(set_equal(a.get(), b.get()));
}

// Checks the array forms of a table's contents: sorted by key, null-terminated, and defined for a
// null table.
TEST(HashmapOperations, DumpsAndStrv) {
        OwnedHashmap h{hashmap_new(&string_hash_ops)};
        // Inserted out of order, so a sorted result cannot come from the order of insertion.
        const char *keys[] = {"d", "b", "a", "c"};
        for (const char *k : keys)
                ASSERT_EQ(hashmap_put(h.get(), k, const_cast<char *>(k)), 1);
        void **l;
        size_t n;
        ASSERT_EQ(hashmap_dump_keys_sorted(h.get(), &l, &n), 0);
        ASSERT_EQ(n, 4u);
        for (size_t i = 0; i < n; i++)
                EXPECT_STREQ(static_cast<char *>(l[i]), std::string(1, char('a' + i)).c_str());
        // The array has one slot more than the count, holding a null terminator. Callers may
        // therefore pass no count at all, as the next dump does.
        EXPECT_EQ(l[4], nullptr);
        // Only the array is allocated; its elements are the pointers from the table and stay
        // untouched.
        free(l);
        ASSERT_EQ(hashmap_dump_sorted(h.get(), &l, nullptr), 0);
        EXPECT_STREQ(static_cast<char *>(l[0]), "a");
        free(l);
        l = reinterpret_cast<void **>(P(1));
        n = 9;
        ASSERT_EQ(_hashmap_dump_sorted(nullptr, &l, &n), 0);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(n, 0u);

        char **sv = hashmap_get_strv(h.get());
        ASSERT_NE(sv, nullptr);
        EXPECT_EQ(strv_length(sv), 4u);
        // Plain free() and not a release of each string: the strings still belong to the table's
        // user, here as literals.
        free(sv);
        // A null table gives an allocated empty list, so callers can loop over it without a
        // special case; a null result would mean failure.
        sv = _hashmap_get_strv(nullptr);
        ASSERT_NE(sv, nullptr);
        EXPECT_EQ(sv[0], nullptr);
        free(sv);
}

// Tells a refill from a reuse by writing a marker into the cached array: if it is still there
// after the next call, the array was not filled again.
TEST(HashmapOperations, IteratedCacheRefills) {
        OwnedHashmap h{hashmap_new(nullptr)};
        for (uintptr_t k = 1; k <= 5; k++)
                ASSERT_EQ(hashmap_put(h.get(), P(k), P(k + 100)), 1);
        // Declared after h, so the cache is destroyed before the table it was created from.
        OwnedIteratedCache c{hashmap_iterated_cache_new(h.get())};
        ASSERT_NE(c, nullptr);

        const void **keys, **values;
        unsigned n;
        ASSERT_EQ(iterated_cache_get(c.get(), &keys, nullptr, &n), 0);
        ASSERT_EQ(n, 5u);
        // A copy, because the pointers returned refer to arrays that the cache rewrites and that
        // this test marks below.
        std::vector<const void *> first(keys, keys + n);

        // Unchanged table: the same arrays, not refilled (the marker survives).
        keys[0] = P(999);
        ASSERT_EQ(iterated_cache_get(c.get(), &keys, nullptr, &n), 0);
        EXPECT_EQ(keys[0], P(999));

        // Values only, then keys again: keys are wanted anew and so refilled.
        ASSERT_EQ(iterated_cache_get(c.get(), nullptr, &values, &n), 0);
        // Values are filled in the same sequence as the keys, so index i belongs to the same entry
        // in both arrays: key 3 pairs with 103.
        for (unsigned i = 0; i < n; i++)
                EXPECT_EQ(U(values[i]), U(first[i]) + 100);
        ASSERT_EQ(iterated_cache_get(c.get(), &keys, nullptr, &n), 0);
        // Equality with the first copy also shows that the marker is gone, and so that the keys
        // were written anew.
        EXPECT_EQ(std::vector<const void *>(keys, keys + n), first);

        // A change refills every wanted array.
        keys[0] = P(999);
        ASSERT_EQ(hashmap_put(h.get(), P(6), P(106)), 1);
        ASSERT_EQ(iterated_cache_get(c.get(), &keys, &values, &n), 0);
        ASSERT_EQ(n, 6u);
        // A set is used because a new entry may change the order of a plain table; only the
        // contents and the pairing of keys and values are fixed.
        std::set<uintptr_t> ks;
        for (unsigned i = 0; i < n; i++) {
                ks.insert(U(keys[i]));
                EXPECT_EQ(U(values[i]), U(keys[i]) + 100);
        }
        EXPECT_EQ(ks, (std::set<uintptr_t>{1, 2, 3, 4, 5, 6}));

        // Clearing empties it.
        hashmap_clear(h.get());
        ASSERT_EQ(iterated_cache_get(c.get(), &keys, &values, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(iterated_cache_free(nullptr), nullptr);
}

// ---- Release rules ----

int n_released;
// Frees and counts. The counter is shared between tests, so each test has to reset it before it
// relies on the total.
void count_release(void *p) {
        n_released++;
        free(p);
}

TEST(HashmapRelease, ClearReleasesThroughOpsOrDefaults) {
        // The table keeps a pointer to its ops, so this object has to live until the table has
        // been freed.
        const HashOps counting_key_ops = {string_hash_func, reinterpret_cast<compare_func_t>(strcmp), count_release,
                                          nullptr};
        n_released = 0;
        Hashmap *h = hashmap_new(&counting_key_ops);
        for (int i = 0; i < 10; i++)
                ASSERT_EQ(hashmap_put(h, strdup(std::to_string(i).c_str()), strdup("v")), 1);
        hashmap_free_freep(&h); // keys through the ops, values through free
        EXPECT_EQ(h, nullptr);
        // Ten and not twenty: only the keys have a release function in the ops, so the values
        // bypass the counter.
        EXPECT_EQ(n_released, 10);

        Set *s = set_new(&string_hash_ops);
        // The string passes to the set, which frees it in the next call although string_hash_ops
        // itself is not expected to do so.
        ASSERT_EQ(set_consume(s, strdup("a")), 1);
        set_free_freep(&s);
        EXPECT_EQ(s, nullptr);

        // An ordered set whose ops release the keys, freed with the value default: one release each.
        OrderedSet *os = nullptr;
        ASSERT_EQ(ordered_set_put_strdup(&os, "x"), 1);
        ASSERT_EQ(ordered_set_put_strdup(&os, "y"), 1);
        ordered_set_free_freep(&os);
        EXPECT_EQ(os, nullptr);

        // A set whose ops name both slots holds each pointer once and releases it once.
        const HashOps both = {string_hash_func, reinterpret_cast<compare_func_t>(strcmp), count_release, count_release};
        n_released = 0;
        OwnedSet b{set_new(&both)};
        ASSERT_EQ(set_put(b.get(), strdup("q")), 1);
        b.reset();
        // The same pointer serves as key and value in a set, so running both release functions
        // would free it twice.
        EXPECT_EQ(n_released, 1);

        // A copy shares pointers; a failed copy must never release them, a successful one is
        // freed without releasing here.
        OwnedHashmapFreeFree m{hashmap_new(&string_hash_ops_free_free)};
        ASSERT_EQ(hashmap_put(m.get(), strdup("k"), strdup("v")), 1);
        Hashmap *copy = hashmap_copy(m.get());
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(static_cast<char *>(hashmap_get(copy, "k")), "v");
        // The copy's ops release too: empty it before freeing so that m alone releases.
        while (hashmap_steal_first(copy))
                ;
        // The stealing loop ended with an empty copy, so nothing is released here, and the shared
        // strings are freed once when m goes out of scope.
        hashmap_free(copy);
}

// Ownership passes to the set whatever the outcome: a rejected duplicate is released at once
// through the ops and a stored string when the set is freed.
TEST(HashmapRelease, EnsureConsumeFreesRejected) {
        n_released = 0;
        const HashOps ops = {string_hash_func, reinterpret_cast<compare_func_t>(strcmp), count_release, nullptr};
        Set *s = nullptr;
        ASSERT_EQ(set_ensure_consume(&s, &ops, strdup("a")), 1);
        ASSERT_EQ(set_ensure_consume(&s, &ops, strdup("a")), 0);
        EXPECT_EQ(n_released, 1);
        // The stored "a" is released now, which brings the total to 2 for the two strings that
        // were passed in.
        set_free(s);
        EXPECT_EQ(n_released, 2);
}

// ---- Range adaptors ----

TEST(HashmapRange, RemovingTheCurrentEntry) {
        OwnedSet s{set_new(nullptr)};
        for (uintptr_t k = 1; k <= 50; k++)
                ASSERT_EQ(set_put(s.get(), P(k)), 1);
        std::set<uintptr_t> seen;
        for (void *k : set_items(s.get())) {
                ASSERT_TRUE(seen.insert(U(k)).second);
                // Removing the entry just returned is allowed during a walk. The shift may bring
                // the next entry into the current bucket, which the range must visit and not step
                // over.
                ASSERT_EQ(set_remove(s.get(), k), k);
        }
        EXPECT_EQ(seen.size(), 50u);
        EXPECT_TRUE(set_isempty(s.get()));

        OwnedHashmap h{hashmap_new(nullptr)};
        size_t n = 0;
        for (auto [key, value] : hashmap_entries(h.get())) {
                (void) key;
                (void) value;
                n++;
        }
        // Neither an empty nor a null table may enter the loop body, so the counter stays at 0
        // through both loops.
        EXPECT_EQ(n, 0u);
        for (auto [key, value] : hashmap_entries(static_cast<Hashmap *>(nullptr))) {
                (void) key;
                (void) value;
                n++;
        }
        EXPECT_EQ(n, 0u);
}

// The three ways to walk a table: the iterator of _hashmap_iterate(), the range of the table's own
// type and the range for any type. Each calls visit with every key returned.
enum class Walker { Iterator, TypedRange, AnyRange };

// Runs visit once for each key and lets it remove that key. The key is copied into an integer
// first, so it stays usable after the entry is gone.
template <class F>
void walk(Walker w, Kind kind, HashmapBase *h, F &&visit) {
        switch (w) {
        case Walker::Iterator: {
                Iterator i = ITERATOR_FIRST;
                const void *k;
                while (_hashmap_iterate(h, &i, nullptr, &k))
                        visit(U(k));
                break;
        }
        case Walker::TypedRange:
                // The cast must fit the real type of the table. Callers pass Plain, Ordered or
                // Set, and the last branch is meant for Plain.
                if (kind == Kind::Set)
                        for (void *k : set_items(reinterpret_cast<Set *>(h)))
                                visit(U(k));
                else if (kind == Kind::Ordered)
                        for (auto [key, value] : hashmap_entries<uintptr_t>(reinterpret_cast<OrderedHashmap *>(h)))
                                visit(key);
                else
                        for (auto [key, value] : hashmap_entries<uintptr_t>(reinterpret_cast<Hashmap *>(h)))
                                visit(key);
                break;
        case Walker::AnyRange:
                for (auto [key, value] : HashmapEntryRange<uintptr_t, void *>(h))
                        visit(key);
                break;
        }
}

// Removing some of the entries just returned: every entry is still visited exactly once, also
// when a backward shift carries an entry that wrapped past the end of the array back over it.
TEST(HashmapRange, SelectiveRemovalVisitsEachOnce) {
        for (Walker w : {Walker::Iterator, Walker::TypedRange, Walker::AnyRange})
                for (Kind kind : {Kind::Plain, Kind::Ordered, Kind::Set}) {
                        // Adding the round to all eleven keys changes where they fall, so the
                        // rounds try many different bucket patterns, including runs that wrap.
                        for (uintptr_t round = 0; round < 1000; round++) {
                                ModelTable t(kind);
                                for (uintptr_t k = 1; k <= 11; k++) {
                                        ASSERT_EQ(t.put(k * 7919 + round, 1), 1);
                                        t.model_insert(k * 7919 + round, 1);
                                }
                                std::map<uintptr_t, int> seen;
                                walk(w, kind, t.h, [&](uintptr_t k) {
                                        // A fatal assertion in this lambda leaves only the lambda,
                                        // not the walk, so the walk still runs to its end after a
                                        // failure.
                                        ASSERT_EQ(++seen[k], 1) << "round " << round;
                                        // Parity selects about half of the entries. In round 0 the
                                        // keys are k * 7919, odd for odd k, so six are removed and
                                        // five stay; in round 1 it is the other way round.
                                        if (k % 2) {
                                                _hashmap_remove(t.h, P(k));
                                                t.model_erase(k);
                                        }
                                });
                                // The count confirms that none was missed; the assertion in the
                                // visitor has already excluded second visits.
                                ASSERT_EQ(seen.size(), 11u);
                                ASSERT_NO_FATAL_FAILURE(t.check());
                        }
                }
}

// A table whose array opens with a run of entries that wrapped past its end: keys whose initial
// buckets are the last two and the first, in a table sized once so that its key stays.
void fill_wrapping(ModelTable &t, std::mt19937 &rng) {
        // Room for more entries than will be added. It also moves the table to indirect storage,
        // which initial_bucket() needs, and keeps later insertions from resizing.
        ASSERT_EQ(_hashmap_reserve(t.h, 24), 0);
        unsigned n = _hashmap_buckets(t.h);
        // Five keys want the last two buckets, so three of them wrap into buckets 0 to 2. They
        // push the keys meant for buckets 0 and 1 further along, giving one run across the end of
        // the array.
        unsigned want[] = {n - 1, n - 1, n - 1, n - 2, n - 2, 0, 0, 1};
        for (unsigned initial : want)
                for (uintptr_t k = rng() % 100000 + 1;; k++)
                        if (!t.m.contains(k) && initial_bucket(t.h, P(k)) == initial) {
                                // Keys are drawn at random until one hashes to the wanted bucket.
                                // Keys already in the model are passed over, so each put must add
                                // an entry.
                                ASSERT_EQ(t.put(k, k + 1), 1);
                                t.model_insert(k, k + 1);
                                break;
                        }
        // Fills up to 18 entries with keys that may land anywhere; duplicates return 0 and are
        // drawn again.
        while (t.m.size() < 18) {
                uintptr_t k = rng() % 100000 + 1;
                if (t.put(k, k + 1) == 1)
                        t.model_insert(k, k + 1);
        }
        // A resize would have made all the chosen initial buckets meaningless.
        ASSERT_EQ(_hashmap_buckets(t.h), n);
        HashmapBuckets b(t.h);
        // A distance of 0 here would mean an entry at home in bucket 0, and the case this function
        // is meant to build would not exist.
        ASSERT_GT(b.dibs[0], 0) << "bucket 0 holds an entry that wrapped";
}

TEST(HashmapRange, RemovalAroundWrappedRuns) {
        for (Walker w : {Walker::Iterator, Walker::TypedRange, Walker::AnyRange})
                for (Kind kind : {Kind::Plain, Kind::Ordered, Kind::Set})
                        for (unsigned round = 0; round < 300; round++) {
                                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " round " << round);
                                std::mt19937 rng(round);
                                ModelTable t(kind);
                                ASSERT_NO_FATAL_FAILURE(fill_wrapping(t, rng));
                                ASSERT_NO_FATAL_FAILURE(t.check());
                                // Remove none, all, or a random share of the entries as they come.
                                unsigned share = round % 3 == 0 ? 0 : round % 3 == 1 ? 4 : rng() % 4;
                                std::map<uintptr_t, int> seen;
                                walk(w, kind, t.h, [&](uintptr_t k) {
                                        ASSERT_EQ(++seen[k], 1);
                                        // A share of 0 removes nothing and 4 removes everything,
                                        // because the draw is between 0 and 3. A share of 2
                                        // removes about half.
                                        if (rng() % 4 < share) {
                                                ASSERT_EQ(U(_hashmap_remove(t.h, P(k))), t.value_for(k, k + 1));
                                                t.model_erase(k);
                                        }
                                });
                                // All entries must be seen however many were removed on the way,
                                // as 18 is the number fill_wrapping() leaves.
                                ASSERT_EQ(seen.size(), 18u);
                                ASSERT_NO_FATAL_FAILURE(t.check());
                        }
}

// A probe chain that wraps and runs on past bucket 253, where DIB bytes no longer tell distances: the
// ranges hand such a table to _hashmap_iterate().
uint32_t chain_feed;
void chain_hash(const void *, SipHash *state) {
        // The feed and not the key decides the hash, so changing it while the table has entries
        // would make them unreachable. It is set before the first insertion and then left alone.
        siphash24_compress(&chain_feed, sizeof(chain_feed), state);
}
const HashOps chain_ops = {chain_hash, trivial_compare_func, nullptr, nullptr};

TEST(HashmapRange, LongWrappedChains) {
        // The plain iterator is left out because it supplies the reference order that both ranges
        // are compared with.
        for (Walker w : {Walker::TypedRange, Walker::AnyRange}) {
                OwnedSet s{set_new(&chain_ops)};
                HashmapBase *h = HASHMAP_BASE(s.get());
                // More than the 600 entries to come, so the table is not resized and the bucket
                // found by the search below stays valid.
                ASSERT_EQ(_hashmap_reserve(h, 700), 0);
                unsigned n = _hashmap_buckets(h);
                // Tries feeds until every key starts in the last bucket. The key passed is
                // irrelevant to chain_hash(), so null will do. The chain then fills the last
                // bucket and continues from bucket 0.
                for (chain_feed = 0; initial_bucket(h, nullptr) != n - 1; chain_feed++)
                        ;
                for (uintptr_t k = 1; k <= 600; k++)
                        ASSERT_EQ(set_put(s.get(), P(k)), 1);
                ASSERT_EQ(_hashmap_buckets(h), n);
                // Recorded before anything is removed; the later walk must return the same
                // sequence in spite of its removals.
                std::vector<uintptr_t> order = keys_iterated(h);
                ASSERT_EQ(order.size(), 600u);
                std::vector<uintptr_t> walked;
                walk(w, Kind::Set, h, [&](uintptr_t k) {
                        walked.push_back(k);
                        if (k % 3 == 0) {
                                ASSERT_EQ(set_remove(s.get(), P(k)), P(k));
                        }
                });
                EXPECT_EQ(walked, order);
                // Every third key from 1 to 600 is removed, 200 in all.
                EXPECT_EQ(set_size(s.get()), 400u);
        }
}

// Direct storage may be full; removing the entry in its initial bucket then shifts all others.
TEST(HashmapStorage, RemovalFromFullDirectStorage) {
        // Each round removes a different one of the four colliding entries, covering the one at
        // home as well as those one to three buckets away.
        for (unsigned first = 1; first <= 4; first++) {
                OwnedSet s{set_new(&colliding_ops)};
                for (uintptr_t k = 1; k <= 4; k++)
                        ASSERT_EQ(set_put(s.get(), P(k)), 1);
                // Confirms the premise: four entries fill the direct storage completely, so no
                // free bucket exists to stop a probe or a shift.
                ASSERT_FALSE(HASHMAP_BASE(s.get())->has_indirect);
                ASSERT_EQ(set_remove(s.get(), P(first)), P(first));
                // The three remaining keys must still be found after the shift, and the lookup of
                // the removed key must end without a match.
                for (uintptr_t k = 1; k <= 4; k++)
                        EXPECT_EQ(set_contains(s.get(), P(k)), k != first);
                // The freed bucket has to be usable again, so putting the key back must not push
                // the table into indirect storage.
                ASSERT_EQ(set_put(s.get(), P(first)), 1);
                EXPECT_FALSE(HASHMAP_BASE(s.get())->has_indirect);
        }
}

// ---- Assertions ----

TEST(HashmapDeathTest, Assertions) {
        // Each statement runs in a child process that is expected to abort, and the text of the
        // failed condition shows which assertion fired.
        EXPECT_DEATH(hashmap_put(static_cast<Hashmap *>(nullptr), P(1), P(1)), assertion_failed("h"));
        EXPECT_DEATH(set_put(nullptr, P(1)), assertion_failed("s"));
        // Both arguments are null, so the message also fixes the order of the checks: the value
        // comes before the set.
        EXPECT_DEATH(set_consume(nullptr, nullptr), assertion_failed("value"));
        EXPECT_DEATH(_hashmap_reserve(nullptr, 1), assertion_failed("h"));
        EXPECT_DEATH(_hashmap_ensure_allocated(nullptr, nullptr), assertion_failed("h"));
        // Entries of different types differ in size and links, so moving is allowed only between
        // tables of the same type.
        EXPECT_DEATH(
                {
                        Hashmap *h = hashmap_new(nullptr);
                        OrderedHashmap *o = ordered_hashmap_new(nullptr);
                        _hashmap_move(HASHMAP_BASE(h), HASHMAP_BASE(o));
                },
                assertion_failed("other->type == h->type"));
        // Freeing the cache does not clear the table's mark, so a second cache for the same table
        // is refused even when the first is gone.
        EXPECT_DEATH(
                {
                        Hashmap *h = hashmap_new(nullptr);
                        iterated_cache_free(hashmap_iterated_cache_new(h));
                        hashmap_iterated_cache_new(h);
                },
                assertion_failed("!h->cached"));
        EXPECT_DEATH(set_fnmatch(nullptr, nullptr, nullptr), assertion_failed("needle"));
        // The stream is required even though a null set would print nothing.
        EXPECT_DEATH(ordered_set_print(nullptr, "x", nullptr), assertion_failed("f"));
}

} // namespace
