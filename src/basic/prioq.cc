// Prioq: a binary min-heap of caller items that keeps each item's slot in its owner's index word.
#include "prioq.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <new>

#include "alloc-util.h"
#include "log.h"

struct PrioqItem {
        void *data;
        unsigned *idx;
};

struct Prioq {
        compare_func_t compare_func;
        unsigned n_items;
        PrioqItem *items;
        // What the allocator made usable of items, as greedy_realloc() measures it: a put needs no call.
        size_t n_allocated;
};

namespace {

// An owner that wrote over its index word is caught when its item is next moved: the checks of a swap
// of slots j and k.
#define CHECK_WORD_J(items, j)                                                                                         \
        assert_message_se(!(items)[j].idx || *(items)[j].idx == (j), "!q->items[j].idx || *(q->items[j].idx) == j")
#define CHECK_WORD_K(items, k)                                                                                         \
        assert_message_se(!(items)[k].idx || *(items)[k].idx == (k), "!q->items[k].idx || *(q->items[k].idx) == k")

inline void place(PrioqItem *items, unsigned slot, const PrioqItem &item) {
        items[slot] = item;
        if (item.idx)
                *item.idx = slot;
}

// Sifting moves the item through a hole: each item it passes moves once and gets its new slot in its
// word, and the item itself is written once where it stops. The end state is that of swapping it along
// the way, with the checks a swap makes of both words. Only strict improvements move an item, so equal
// keys never swap. The array and the compare function are held in locals: compare functions do not
// touch the queue. Inlined into each caller: the event loop's pending queue sifts on every dispatch,
// mostly by a level or none, where a call of its own would cost as much as the sifting.
_always_inline_ unsigned shuffle_up(Prioq *q, unsigned idx) {
        assert_se(idx < q->n_items);

        PrioqItem *items = q->items;
        compare_func_t compare = q->compare_func;
        const unsigned start = idx;
        const PrioqItem item = items[idx];
        while (idx > 0) {
                unsigned parent = (idx - 1) / 2;
                if (compare(items[parent].data, item.data) <= 0)
                        break;
                CHECK_WORD_J(items, parent);
                if (idx == start)
                        CHECK_WORD_K(items, idx);
                place(items, idx, items[parent]);
                idx = parent;
        }
        if (idx != start)
                place(items, idx, item);
        return idx;
}

// The slot of idx's left child, computed wide: past UINT_MAX / 2 the children's slots would wrap
// around. Below the n items, the next level's slots are fetched while this one is compared: large
// queues are read from memory.
_always_inline_ uint64_t first_child(const PrioqItem *items, unsigned idx, unsigned n) {
        uint64_t left = uint64_t{idx} * 2 + 1;
        if (left >= n)
                return left;
        uintptr_t grandchildren = reinterpret_cast<uintptr_t>(items) + (2 * left + 1) * sizeof(PrioqItem);
        __builtin_prefetch(reinterpret_cast<const void *>(grandchildren));
        __builtin_prefetch(reinterpret_cast<const void *>(grandchildren + 3 * sizeof(PrioqItem)));
        return left;
}

_always_inline_ unsigned shuffle_down(Prioq *q, unsigned idx) {
        PrioqItem *items = q->items;
        compare_func_t compare = q->compare_func;
        const unsigned start = idx, n = q->n_items;
        const PrioqItem item = items[idx];
        for (;;) {
                uint64_t left = first_child(items, idx, n);
                if (left >= n)
                        break;

                unsigned smallest = idx;
                const void *choice = item.data;
                if (compare(items[left].data, choice) < 0) {
                        smallest = static_cast<unsigned>(left);
                        choice = items[left].data;
                }
                if (left + 1 < n && compare(items[left + 1].data, choice) < 0)
                        smallest = static_cast<unsigned>(left + 1);
                if (smallest == idx)
                        break;

                if (idx == start)
                        CHECK_WORD_J(items, idx);
                CHECK_WORD_K(items, smallest);
                place(items, idx, items[smallest]);
                idx = smallest;
        }
        if (idx != start)
                place(items, idx, item);
        return idx;
}

// The hole that i leaves sinks to a leaf along the smaller children, one comparison a level, and the
// last item fills it from there upwards: the last item mostly belongs near the leaves, which sifting it
// down from i reaches comparing twice a level.
_always_inline_ void remove_item(Prioq *q, unsigned i) {
        unsigned last = q->n_items - 1;
        q->n_items = last;
        if (i == last)
                return;

        PrioqItem *items = q->items;
        compare_func_t compare = q->compare_func;
        CHECK_WORD_K(items, last);
        const PrioqItem moved = items[last];
        unsigned hole = i;
        for (;;) {
                uint64_t left = first_child(items, hole, last);
                if (left >= last)
                        break;

                auto child = static_cast<unsigned>(left);
                if (left + 1 < last && compare(items[left + 1].data, items[left].data) < 0)
                        child++;
                CHECK_WORD_K(items, child);
                place(items, hole, items[child]);
                hole = child;
        }
        // Back up the path past every item that does not compare below the moved one: where sifting it
        // down from i would have stopped, ties included. From i on, it rises as a put does.
        while (hole > i) {
                unsigned parent = (hole - 1) / 2;
                if (compare(items[parent].data, moved.data) < 0)
                        break;
                place(items, hole, items[parent]);
                hole = parent;
        }
        place(items, hole, moved);
        if (hole == i && i > 0)
                shuffle_up(q, i);
}

// The slot holding data, or PRIOQ_IDX_NULL.
_always_inline_ unsigned find_item(const Prioq *q, const void *data, const unsigned *idx) {
        if (idx) {
                if (*idx < q->n_items && q->items[*idx].data == data)
                        return *idx;
                return PRIOQ_IDX_NULL;
        }

        for (unsigned i = 0; i < q->n_items; i++)
                if (q->items[i].data == data)
                        return i;
        return PRIOQ_IDX_NULL;
}

} // namespace

Prioq *prioq_new(compare_func_t compare_func) {
        return new (std::nothrow) Prioq{.compare_func = compare_func, .n_items = 0, .items = nullptr, .n_allocated = 0};
}

Prioq *prioq_free(Prioq *q) {
        if (!q)
                return nullptr;
        free(q->items);
        delete q;
        return nullptr;
}

int prioq_ensure_allocated(Prioq **q, compare_func_t compare_func) {
        assert_se(q);

        if (*q)
                return 0;
        *q = prioq_new(compare_func);
        return *q ? 0 : -ENOMEM;
}

int prioq_put(Prioq *q, void *data, unsigned *idx) {
        assert_se(q);

        // A further item would take the slot number PRIOQ_IDX_NULL and wrap the count.
        if (q->n_items == PRIOQ_IDX_NULL)
                return -ENOMEM;
        // The capacity test of greedy_realloc(), made here so that the common put calls nothing else.
        size_t need = std::max<size_t>(size_t{q->n_items} + 1, 16);
        if (q->n_allocated < need) {
                if (!GREEDY_REALLOC(&q->items, need))
                        return -ENOMEM;
                q->n_allocated = malloc_usable_size(q->items) / sizeof(PrioqItem);
        }

        unsigned k = q->n_items++;
        q->items[k] = PrioqItem{.data = data, .idx = idx};
        if (idx)
                *idx = k;

        shuffle_up(q, k);
        return 0;
}

int prioq_ensure_put(Prioq **q, compare_func_t compare_func, void *data, unsigned *idx) {
        if (int r = prioq_ensure_allocated(q, compare_func); r < 0)
                return r;
        return prioq_put(*q, data, idx);
}

void *prioq_pop(Prioq *q) {
        if (!q || q->n_items == 0)
                return nullptr;

        void *data = q->items[0].data;
        remove_item(q, 0);
        return data;
}

void *prioq_peek_by_index(const Prioq *q, unsigned idx) {
        if (!q || idx >= q->n_items)
                return nullptr;
        return q->items[idx].data;
}

int prioq_remove(Prioq *q, const void *data, const unsigned *idx) {
        if (!q)
                return 0;

        unsigned i = find_item(q, data, idx);
        if (i == PRIOQ_IDX_NULL)
                return 0;
        remove_item(q, i);
        return 1;
}

void prioq_reshuffle(Prioq *q, const void *data, const unsigned *idx) {
        assert_se(q);

        unsigned i = find_item(q, data, idx);
        if (i == PRIOQ_IDX_NULL)
                return;
        if (shuffle_down(q, i) == i)
                shuffle_up(q, i);
}

unsigned prioq_size(const Prioq *q) {
        return q ? q->n_items : 0;
}

bool prioq_isempty(const Prioq *q) {
        return prioq_size(q) == 0;
}
