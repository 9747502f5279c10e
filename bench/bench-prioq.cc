// Prioq put and pop of 100000 items, next to std::priority_queue doing the same work.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <queue>
#include <random>
#include <vector>

#include "prioq.h"

namespace {

constexpr size_t N_ITEMS = 100000;

struct Item {
        uint64_t key;
        unsigned idx;
};

int item_compare(const Item *a, const Item *b) {
        return (a->key > b->key) - (a->key < b->key);
}

std::vector<Item> make_items() {
        std::mt19937_64 rng(1);
        std::vector<Item> items(N_ITEMS);
        for (Item &i : items)
                i = Item{.key = rng(), .idx = PRIOQ_IDX_NULL};
        return items;
}

void BM_PrioqPutPop(benchmark::State &state) {
        std::vector<Item> items = make_items();
        for (auto _ : state) {
                OwnedPrioq q{prioq_new(typed_compare<item_compare>)};
                for (Item &i : items)
                        if (prioq_put(q.get(), &i, &i.idx) < 0)
                                state.SkipWithError("prioq_put() failed");
                while (Item *i = prioq_pop<Item>(q.get()))
                        benchmark::DoNotOptimize(i);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_ITEMS));
}
BENCHMARK(BM_PrioqPutPop)->Unit(benchmark::kMillisecond);

// The peer keeps no index words, so it cannot remove or re-sort an item in place.
void BM_StdPriorityQueuePutPop(benchmark::State &state) {
        std::vector<Item> items = make_items();
        auto later = [](const Item *a, const Item *b) { return a->key > b->key; };
        for (auto _ : state) {
                std::priority_queue<Item *, std::vector<Item *>, decltype(later)> q(later);
                for (Item &i : items)
                        q.push(&i);
                while (!q.empty()) {
                        benchmark::DoNotOptimize(q.top());
                        q.pop();
                }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_ITEMS));
}
BENCHMARK(BM_StdPriorityQueuePutPop)->Unit(benchmark::kMillisecond);

} // namespace
