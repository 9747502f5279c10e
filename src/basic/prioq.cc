// Prioq: a binary min-heap of caller items that keeps each item's slot in its owner's index word.
#include "prioq.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <utility>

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
};

namespace {

void swap(Prioq *q, unsigned j, unsigned k) {
        assert_se(j < q->n_items);
        assert_se(k < q->n_items);
        assert_se(!q->items[j].idx || *(q->items[j].idx) == j);
        assert_se(!q->items[k].idx || *(q->items[k].idx) == k);

        std::swap(q->items[j], q->items[k]);
        if (q->items[j].idx)
                *q->items[j].idx = j;
        if (q->items[k].idx)
                *q->items[k].idx = k;
}

int compare_slots(const Prioq *q, unsigned a, unsigned b) {
        return q->compare_func(q->items[a].data, q->items[b].data);
}

// Only strict improvements move an item, so equal keys never swap.
unsigned shuffle_up(Prioq *q, unsigned idx) {
        assert_se(idx < q->n_items);

        while (idx > 0) {
                unsigned parent = (idx - 1) / 2;
                if (compare_slots(q, parent, idx) <= 0)
                        break;
                swap(q, parent, idx);
                idx = parent;
        }
        return idx;
}

unsigned shuffle_down(Prioq *q, unsigned idx) {
        for (;;) {
                // Computed wide: past UINT_MAX / 2 the children's slots would wrap around.
                uint64_t left = uint64_t{idx} * 2 + 1, right = left + 1;
                if (left >= q->n_items)
                        return idx;

                unsigned smallest = idx;
                if (compare_slots(q, left, smallest) < 0)
                        smallest = left;
                if (right < q->n_items && compare_slots(q, right, smallest) < 0)
                        smallest = right;
                if (smallest == idx)
                        return idx;

                swap(q, idx, smallest);
                idx = smallest;
        }
}

void remove_item(Prioq *q, unsigned i) {
        unsigned last = q->n_items - 1;
        if (i == last) {
                q->n_items--;
                return;
        }

        q->items[i] = q->items[last];
        if (q->items[i].idx)
                *q->items[i].idx = i;
        q->n_items--;

        shuffle_up(q, shuffle_down(q, i));
}

// The slot holding data, or PRIOQ_IDX_NULL.
unsigned find_item(const Prioq *q, const void *data, const unsigned *idx) {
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
        return new (std::nothrow) Prioq{.compare_func = compare_func, .n_items = 0, .items = nullptr};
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
        if (!GREEDY_REALLOC(&q->items, std::max<size_t>(size_t{q->n_items} + 1, 16)))
                return -ENOMEM;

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
        shuffle_up(q, shuffle_down(q, i));
}

unsigned prioq_size(const Prioq *q) {
        return q ? q->n_items : 0;
}

bool prioq_isempty(const Prioq *q) {
        return prioq_size(q) == 0;
}
