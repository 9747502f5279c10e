// Prioq: heap order, index words kept equal to slots, ties, lookups by index word, and a randomized model check.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "death-text.h"
#include "prioq.h"

namespace {

using vxtest::assertion_failed;

struct Item {
        int key = 0;
        // Holds the item's slot while it is queued. Removal leaves the old slot number behind, so
        // whoever takes an item out must put PRIOQ_IDX_NULL back before check_queue runs.
        unsigned idx = PRIOQ_IDX_NULL;
        bool use_idx = true; // whether the item is queued with its index word
        // The test's own record, which the queue knows nothing of. It has to be switched by hand
        // together with each put and removal, because check_queue relies on it.
        bool queued = false;
};

int item_compare(const Item *a, const Item *b) {
        return cmp_int(&a->key, &b->key);
}

constexpr compare_func_t compare = typed_compare<item_compare>;

// Takes a reference because the queue keeps the returned address and goes on writing through it.
// The item must therefore stay at the same address for as long as it is queued.
unsigned *idx_of(Item &i) {
        return i.use_idx ? &i.idx : nullptr;
}

std::vector<void *> slots(const Prioq *q) {
        std::vector<void *> v;
        for (unsigned i = 0; i < prioq_size(q); i++)
                v.push_back(prioq_peek_by_index(q, i));
        return v;
}

// Heap order holds in every slot, every queued index word names its item's slot, and the items of the
// pool that are not queued still hold what their owner left in their word.
void check_queue(const Prioq *q, const std::vector<Item> &pool) {
        unsigned n = prioq_size(q);
        EXPECT_EQ(prioq_isempty(q), n == 0);
        // An index equal to the size is one past the last slot and must give null, on an empty
        // queue as well.
        EXPECT_EQ(prioq_peek_by_index(q, n), nullptr);
        for (unsigned i = 0; i < n; i++) {
                const Item *item = prioq_peek_by_index<Item>(q, i);
                ASSERT_NE(item, nullptr);
                ASSERT_TRUE(item->queued);
                if (item->use_idx) {
                        ASSERT_EQ(item->idx, i);
                }
                if (i > 0) {
                        // The parent of slot i is (i - 1) / 2, so slots 3 and 4 are both compared
                        // with slot 1. Equality passes, since ties are legal in a heap.
                        ASSERT_LE(item_compare(prioq_peek_by_index<Item>(q, (i - 1) / 2), item), 0) << "slot " << i;
                }
        }
        for (const Item &item : pool) {
                if (!item.queued) {
                        ASSERT_EQ(item.idx, PRIOQ_IDX_NULL);
                }
        }
}

// A plain reference heap, swap by swap, for comparing slot by slot: sifting up, sifting down with the
// left child before the right and strict comparisons, removal through the last item.
struct ReferenceHeap {
        std::vector<Item *> slots;

        // Strictly less, so equal keys never count as out of order and neither sift swaps them.
        bool below(unsigned a, unsigned b) const { return item_compare(slots[a], slots[b]) < 0; }
        unsigned up(unsigned i) {
                while (i > 0 && below(i, (i - 1) / 2)) {
                        std::swap(slots[i], slots[(i - 1) / 2]);
                        i = (i - 1) / 2;
                }
                return i;
        }
        unsigned down(unsigned i) {
                for (;;) {
                        // The children of slot 3 are slots 7 and 8. The right child is compared
                        // with the smaller of the item and the left child, so it wins only by
                        // being strictly smaller than both.
                        unsigned smallest = i, l = 2 * i + 1, r = l + 1;
                        if (l < slots.size() && below(l, smallest))
                                smallest = l;
                        if (r < slots.size() && below(r, smallest))
                                smallest = r;
                        if (smallest == i)
                                return i;
                        std::swap(slots[i], slots[smallest]);
                        i = smallest;
                }
        }
        void put(Item *item) {
                slots.push_back(item);
                up(slots.size() - 1);
        }
        void remove_at(unsigned i) {
                // When i is the last slot this assigns the item to itself, and after the pop i
                // equals the size, so no sifting follows.
                slots[i] = slots.back();
                slots.pop_back();
                // The item moved in comes from the end of the heap, perhaps from another branch,
                // so it may be too large or too small for this slot. If it sinks, its new parent
                // is strictly smaller and up() stops at once. If it stays, up() may still raise
                // it.
                if (i < slots.size())
                        up(down(i));
        }
        // Returns slots.size() when the item is absent, which is no valid slot for remove_at(), so
        // callers look up queued items only.
        unsigned find(const Item *item) const {
                return static_cast<unsigned>(std::find(slots.begin(), slots.end(), item) - slots.begin());
        }
        // The iterator pair converts each Item pointer to void pointer, giving the same type as
        // slots() so that the two vectors compare directly.
        std::vector<void *> as_slots() const { return {slots.begin(), slots.end()}; }
};

TEST(Prioq, PopsInKeyOrder) {
        OwnedPrioq q{prioq_new(compare)};
        ASSERT_TRUE(q);
        std::array<Item, 3> items{Item{.key = 3}, Item{.key = 1}, Item{.key = 2}};
        for (Item &i : items)
                ASSERT_EQ(prioq_put(q.get(), &i, &i.idx), 0);
        EXPECT_EQ(prioq_size(q.get()), 3u);
        EXPECT_EQ(prioq_peek<Item>(q.get()), &items[1]);

        EXPECT_EQ(prioq_pop<Item>(q.get()), &items[1]);
        EXPECT_EQ(prioq_pop<Item>(q.get()), &items[2]);
        EXPECT_EQ(prioq_pop<Item>(q.get()), &items[0]);
        EXPECT_EQ(prioq_pop(q.get()), nullptr);
        EXPECT_TRUE(prioq_isempty(q.get()));
        EXPECT_EQ(prioq_peek(q.get()), nullptr);
}

TEST(Prioq, NullQueue) {
        Item item;
        EXPECT_EQ(prioq_size(nullptr), 0u);
        EXPECT_TRUE(prioq_isempty(nullptr));
        EXPECT_EQ(prioq_peek_by_index(nullptr, 0), nullptr);
        EXPECT_EQ(prioq_pop(nullptr), nullptr);
        // Removing from a null queue counts as finding nothing, hence 0 and not an error.
        EXPECT_EQ(prioq_remove(nullptr, &item, &item.idx), 0);
        EXPECT_EQ(prioq_remove(nullptr, &item, nullptr), 0);
        EXPECT_EQ(prioq_free(nullptr), nullptr);
}

TEST(Prioq, EnsureCreatesOnce) {
        Prioq *q = nullptr;
        Item a{.key = 2}, b{.key = 1};

        ASSERT_EQ(prioq_ensure_put(&q, compare, &a, &a.idx), 0);
        ASSERT_NE(q, nullptr);
        // Kept to show that later ensure calls reuse the existing queue instead of replacing it.
        Prioq *first = q;
        EXPECT_EQ(a.idx, 0u);

        EXPECT_EQ(prioq_ensure_allocated(&q, compare), 0);
        EXPECT_EQ(q, first);
        ASSERT_EQ(prioq_ensure_put(&q, compare, &b, &b.idx), 0);
        EXPECT_EQ(q, first);
        EXPECT_EQ(prioq_size(q), 2u);
        // Key 1 rises above key 2, so this one put writes both words: b gets slot 0 and a is moved
        // from 0 to 1.
        EXPECT_EQ(b.idx, 0u);
        EXPECT_EQ(a.idx, 1u);

        EXPECT_EQ(prioq_free(q), nullptr);
}

// Equal keys never swap: each item stays in the slot it was put into, and a replacement that ties with
// both children stays where it landed.
TEST(Prioq, TiesNeverMove) {
        OwnedPrioq q{prioq_new(compare)};
        std::vector<Item> items(8, Item{.key = 4});
        for (Item &i : items) {
                i.queued = true;
                ASSERT_EQ(prioq_put(q.get(), &i, &i.idx), 0);
        }
        for (unsigned k = 0; k < items.size(); k++)
                EXPECT_EQ(items[k].idx, k);

        // The key is unchanged and ties with the parent in slot 0 and the children in slots 3 and
        // 4, so there is no reason to move in either direction.
        prioq_reshuffle(q.get(), &items[1], &items[1].idx);
        EXPECT_EQ(slots(q.get())[1], &items[1]);

        ASSERT_EQ(prioq_pop<Item>(q.get()), &items[0]);
        items[0].queued = false;
        items[0].idx = PRIOQ_IDX_NULL;
        // The pop moves the last item, number 7, into the empty root. It ties with the items in
        // slots 1 and 2 and so stays there, leaving slots 1 to 6 untouched.
        EXPECT_EQ(items[7].idx, 0u);
        for (unsigned k = 1; k < 7; k++)
                EXPECT_EQ(items[k].idx, k);
        check_queue(q.get(), items);
}

// Sifting down picks the left child over an equal right child.
TEST(Prioq, LeftChildWinsATie) {
        OwnedPrioq q{prioq_new(compare)};
        std::array<Item, 3> items{Item{.key = 1}, Item{.key = 1}, Item{.key = 1}};
        for (Item &i : items)
                ASSERT_EQ(prioq_put(q.get(), &i, &i.idx), 0);

        // Key 5 at the root now sits above two children with key 1. Only the left one is swapped
        // up, and the right one keeps slot 2.
        items[0].key = 5;
        prioq_reshuffle(q.get(), &items[0], &items[0].idx);
        EXPECT_EQ(slots(q.get()), (std::vector<void *>{&items[1], &items[0], &items[2]}));
        EXPECT_EQ(items[1].idx, 0u);
        EXPECT_EQ(items[0].idx, 1u);
        EXPECT_EQ(items[2].idx, 2u);
}

class PrioqFilled : public ::testing::Test {
      protected:
        void SetUp() override {
                q.reset(prioq_new(compare));
                ASSERT_TRUE(q);
                // Keys put in an order that leaves a heap of several levels with interior slots.
                for (int k : {50, 40, 30, 20, 10, 45, 35, 25, 15, 5, 42, 38})
                        pool.push_back(Item{.key = k, .queued = true});
                // Queueing starts only once the pool is complete. A push_back that reallocates
                // would move the items and leave the queue with stale item and index word
                // addresses. The keys end up as 5, 10, 35, 20, 15, 38, 40, 50, 25, 30, 42, 45 from
                // slot 0 on.
                for (Item &i : pool)
                        ASSERT_EQ(prioq_put(q.get(), &i, &i.idx), 0);
                check_queue(q.get(), pool);
        }

        Item *at(unsigned slot) { return prioq_peek_by_index<Item>(q.get(), slot); }

        OwnedPrioq q;
        std::vector<Item> pool;
};

TEST_F(PrioqFilled, RemoveThroughIndexWordKeepsOtherWords) {
        // An interior slot, so that the moved last item has to go down or up.
        for (unsigned slot : {1u, 0u, 4u}) {
                // Looked up afresh each round, as the previous removal has rearranged the slots.
                // The victims have keys 10, 5 and 30 in turn.
                Item *victim = at(slot);
                ASSERT_EQ(prioq_remove(q.get(), victim, &victim->idx), 1);
                // The removed item's word is left as it was, for its owner to reset.
                EXPECT_EQ(victim->idx, slot);
                victim->queued = false;
                victim->idx = PRIOQ_IDX_NULL;
                check_queue(q.get(), pool);
        }
        EXPECT_EQ(prioq_size(q.get()), pool.size() - 3);

        // The last slot is dropped without moving anything.
        std::vector<void *> before = slots(q.get());
        Item *last = at(prioq_size(q.get()) - 1);
        // With no index word the item has to be found by searching. Its queued flag stays set, so
        // check_queue could not be used after this point.
        ASSERT_EQ(prioq_remove(q.get(), last, nullptr), 1);
        before.pop_back();
        EXPECT_EQ(slots(q.get()), before);
}

TEST_F(PrioqFilled, RemoveFindsNothingThroughAWrongWord) {
        std::vector<void *> before = slots(q.get());
        Item *item = at(3);
        // The item sits in slot 3. The words tried are the null marker, a valid slot that holds
        // another item, the first index past the end, and a value far out of range.
        unsigned words[] = {PRIOQ_IDX_NULL, 2, prioq_size(q.get()), PRIOQ_IDX_NULL - 1};
        for (unsigned w : words) {
                // A word that does not lead to the item means not found. There is no fallback to a
                // search, even though the item is queued.
                EXPECT_EQ(prioq_remove(q.get(), item, &w), 0) << w;
                prioq_reshuffle(q.get(), item, &w);
                EXPECT_EQ(slots(q.get()), before);
        }

        // Key 0 is below every queued key, so a stranger wrongly taken in would show up at the
        // root.
        Item stranger{.key = 0};
        EXPECT_EQ(prioq_remove(q.get(), &stranger, nullptr), 0);
        EXPECT_EQ(prioq_remove(q.get(), &stranger, &stranger.idx), 0);
        prioq_reshuffle(q.get(), &stranger, nullptr);
        EXPECT_EQ(slots(q.get()), before);
        check_queue(q.get(), pool);
}

TEST_F(PrioqFilled, ReshuffleMovesAChangedKey) {
        Item *item = at(prioq_size(q.get()) - 1);
        // Smaller than every other key, so the item climbs from the last slot to the root.
        item->key = -1;
        prioq_reshuffle(q.get(), item, &item->idx);
        EXPECT_EQ(item->idx, 0u);
        EXPECT_EQ(at(0), item);
        check_queue(q.get(), pool);

        // Without an index word the item is searched for.
        item->key = 100;
        prioq_reshuffle(q.get(), item, nullptr);
        // The word is kept up to date although the call was given none, because the queue still
        // holds the address passed at put time.
        EXPECT_NE(item->idx, 0u);
        // A slot is a leaf when its first child would lie past the end. With 12 items that holds
        // for slots 6 to 11: slot 6 gives 13, while slot 5 gives 11.
        EXPECT_GE(2 * item->idx + 1, prioq_size(q.get())); // a leaf
        check_queue(q.get(), pool);
}

TEST(PrioqDeathTest, Assertions) {
        Item a{.key = 5}, b{.key = 1};
        // EXPECT_DEATH runs its statement in a child process, so the items and queues of this test
        // are unchanged afterwards.
        EXPECT_DEATH(prioq_put(nullptr, &a, &a.idx), assertion_failed("q"));
        EXPECT_DEATH(prioq_ensure_allocated(nullptr, compare), assertion_failed("q"));
        EXPECT_DEATH(prioq_ensure_put(nullptr, compare, &a, &a.idx), assertion_failed("q"));
        EXPECT_DEATH(prioq_reshuffle(nullptr, &a, &a.idx), assertion_failed("q"));

        // An owner that scribbles over its index word is caught at the next swap.
        OwnedPrioq q{prioq_new(compare)};
        ASSERT_EQ(prioq_put(q.get(), &a, &a.idx), 0);
        a.idx = 7;
        // Item b enters at slot 1 and, with key 1 against 5, must swap with a in slot 0. The word
        // of a says 7 instead of 0, which trips the check.
        EXPECT_DEATH(prioq_put(q.get(), &b, &b.idx), assertion_failed("!q->items[j].idx || *(q->items[j].idx) == j"));

        // Likewise for an item that a pop moves up.
        Item top{.key = 1}, second{.key = 5}, last{.key = 6};
        OwnedPrioq q2{prioq_new(compare)};
        for (Item *i : {&top, &second, &last})
                ASSERT_EQ(prioq_put(q2.get(), i, &i->idx), 0);
        // The keys 1, 5, 6 go in without swaps. The pop then moves key 6 to the root, where key 5
        // has to rise from slot 1 past it, and its word says 9.
        second.idx = 9;
        EXPECT_DEATH(prioq_pop(q2.get()), assertion_failed("!q->items[k].idx || *(q->items[k].idx) == k"));
}

// Random puts, pops, removals and key changes against a multiset of keys, on a pool of items of which
// some are queued without an index word.
class PrioqModel : public ::testing::TestWithParam<unsigned> {};

// Two models run beside the queue. The multiset predicts the size and the smallest key, while the
// reference heap predicts the exact slot of each item, ties included. Both heaps point at the same
// Item objects, so a key change is seen by both at once.
TEST_P(PrioqModel, AgreesWithMultiset) {
        std::mt19937 rng(GetParam());
        // Yields 0 to n - 1, as the distribution includes both bounds. n must be at least 1, since
        // 0 - 1 wraps around to the largest unsigned value.
        auto random = [&rng](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };

        // Sized once and never grown, so item addresses stay valid for the queue and the reference
        // heap.
        std::vector<Item> pool(300);
        for (Item &i : pool)
                i.use_idx = random(4) != 0;
        std::multiset<int> model;
        ReferenceHeap reference;
        OwnedPrioq q{prioq_new(compare)};
        ASSERT_TRUE(q);

        auto forget = [&](Item &i) {
                // Erasing through find() drops a single entry. Erasing by key would drop every
                // item that shares it. The item must still carry the key it was inserted with.
                model.erase(model.find(i.key));
                i.queued = false;
                i.idx = PRIOQ_IDX_NULL;
        };

        for (unsigned step = 0; step < 6000; step++) {
                Item &item = pool[random(pool.size())];
                // Few distinct keys, so that ties are common.
                int key = static_cast<int>(random(40)) - 20;
                // Out of ten values, 0 to 3 put, 4 and 5 pop, 6 and 7 remove, 8 and 9 change a
                // key. Puts are skipped when the item is already queued.
                unsigned op = random(10);
                std::vector<void *> before = slots(q.get());
                SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);

                if (op < 4) {
                        if (item.queued)
                                continue;
                        item.key = key;
                        ASSERT_EQ(prioq_put(q.get(), &item, idx_of(item)), 0);
                        item.queued = true;
                        model.insert(key);
                        reference.put(&item);
                } else if (op < 6) {
                        // Popped before the model is consulted, so that popping an empty queue is
                        // exercised too.
                        Item *top = prioq_pop<Item>(q.get());
                        if (model.empty()) {
                                ASSERT_EQ(top, nullptr);
                                continue;
                        }
                        ASSERT_NE(top, nullptr);
                        ASSERT_TRUE(top->queued);
                        reference.remove_at(0);
                        ASSERT_EQ(top->key, *model.begin());
                        if (top->use_idx) {
                                ASSERT_EQ(top->idx, 0u);
                        }
                        forget(*top);
                } else if (op < 8) {
                        // Saved to show that removal does not write to the removed item's word.
                        // forget() resets it only after that comparison.
                        unsigned old = item.idx;
                        ASSERT_EQ(prioq_remove(q.get(), &item, idx_of(item)), item.queued ? 1 : 0);
                        if (!item.queued) {
                                ASSERT_EQ(slots(q.get()), before);
                                continue;
                        }
                        ASSERT_EQ(item.idx, old);
                        reference.remove_at(reference.find(&item));
                        forget(item);
                } else {
                        if (!item.queued) {
                                prioq_reshuffle(q.get(), &item, idx_of(item));
                                ASSERT_EQ(slots(q.get()), before);
                                continue;
                        }
                        // The old key has to leave the model before it is overwritten, or find()
                        // would look for the new one.
                        model.erase(model.find(item.key));
                        item.key = key;
                        model.insert(key);
                        prioq_reshuffle(q.get(), &item, idx_of(item));
                        unsigned i = reference.find(&item);
                        // Until this call the reference heap still has the item in its old slot
                        // with the new key. At most one of the two sifts moves it.
                        reference.up(reference.down(i));
                }

                // Every slot is where the swap-by-swap heap has it.
                ASSERT_EQ(slots(q.get()), reference.as_slots());

                ASSERT_EQ(prioq_size(q.get()), model.size());
                if (!model.empty()) {
                        ASSERT_EQ(prioq_peek<Item>(q.get())->key, *model.begin());
                }
                // A fatal assertion inside check_queue only returns from that helper. The wrapper
                // turns it into a return from the test, so later steps do not run on a broken
                // queue.
                ASSERT_NO_FATAL_FAILURE(check_queue(q.get(), pool));
        }

        // Draining yields the model's keys in order.
        std::vector<int> drained, expected(model.begin(), model.end());
        // The null returned by an empty queue ends the loop.
        while (Item *i = prioq_pop<Item>(q.get())) {
                drained.push_back(i->key);
                i->queued = false;
                i->idx = PRIOQ_IDX_NULL;
        }
        EXPECT_EQ(drained, expected);
        // The queue is empty by now, so this mainly confirms that each item in the pool has its
        // word back at PRIOQ_IDX_NULL.
        check_queue(q.get(), pool);
}

// Each seed becomes a test of its own, so a failure names the seed that reproduces its sequence.
INSTANTIATE_TEST_SUITE_P(Seeds, PrioqModel, ::testing::Values(1u, 2u, 3u, 42u, 4096u));

} // namespace
