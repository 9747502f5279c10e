// Prioq put and pop of 100000 items, next to std::priority_queue doing the same work; with
// --instructions, the instructions per put and pop under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>

#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "prioq.h"

namespace {

// Measures filling a queue completely and then emptying it, for Prioq and for the standard heap,
// either as time or as instruction counts. Both queues hold pointers into a vector of items built
// beforehand, so the vector must stay in place while a queue is in use. The timed benchmarks and
// the counting function repeat the same put and pop loops, so a change to one belongs in the other
// too.
constexpr size_t N_ITEMS = 100000;

struct Item {
        uint64_t key;
        unsigned idx;
};

// Gives 1, 0 or -1: keys 5 and 7 give 0 - 1 = -1. Subtracting the 64-bit keys would not do, as a
// difference of 2^32 becomes 0 when narrowed to int.
int item_compare(const Item *a, const Item *b) {
        return (a->key > b->key) - (a->key < b->key);
}

std::vector<Item> make_items(size_t n = N_ITEMS) {
        // The fixed seed gives every run and both queues the same keys, and a shorter vector holds
        // the first keys of a longer one.
        std::mt19937_64 rng(1);
        std::vector<Item> items(n);
        for (Item &i : items)
                i = Item{.key = rng(), .idx = PRIOQ_IDX_NULL};
        return items;
}

void BM_PrioqPutPop(benchmark::State &state) {
        std::vector<Item> items = make_items();
        for (auto _ : state) {
                // A new queue for every pass, so creating and destroying it is included in the
                // time.
                OwnedPrioq q{prioq_new(typed_compare<item_compare>)};
                for (Item &i : items)
                        if (prioq_put(q.get(), &i, &i.idx) < 0)
                                state.SkipWithError("prioq_put() failed");
                // The pop that returns null ends the loop, so the queue is drained before the pass
                // ends.
                while (Item *i = prioq_pop<Item>(q.get()))
                        benchmark::DoNotOptimize(i);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_ITEMS));
}
BENCHMARK(BM_PrioqPutPop)->Unit(benchmark::kMillisecond);

// The peer keeps no index words, so it cannot remove or re-sort an item in place.
void BM_StdPriorityQueuePutPop(benchmark::State &state) {
        std::vector<Item> items = make_items();
        // std::priority_queue keeps the greatest element on top, so the comparison is reversed to
        // bring out the smallest key first.
        auto later = [](const Item *a, const Item *b) { return a->key > b->key; };
        for (auto _ : state) {
                std::priority_queue<Item *, std::vector<Item *>, decltype(later)> q(later);
                for (Item &i : items)
                        q.push(&i);
                while (!q.empty()) {
                        // pop() returns nothing, so the item is read through top() before it is
                        // removed.
                        benchmark::DoNotOptimize(q.top());
                        q.pop();
                }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_ITEMS));
}
BENCHMARK(BM_StdPriorityQueuePutPop)->Unit(benchmark::kMillisecond);

// The same work under callgrind: instructions per item for putting all, then popping all.
void count_instructions() {
        auto later = [](const Item *a, const Item *b) { return a->key > b->key; };
        // The two sizes show how the cost per item grows with the depth of a binary heap, about 10
        // levels for 1000 items and 17 for 100000.
        for (size_t n : {size_t(1000), N_ITEMS}) {
                std::vector<Item> items = make_items(n);
                std::string column = std::to_string(n);
                // Small queues are repeated so that both sizes handle as many items: 100 rounds of
                // 1000, or 1 round of 100000.
                size_t rounds = std::max<size_t>(1, N_ITEMS / n);
                callgrind_count::region("put+pop/prioq", column, double(rounds * n), [&] {
                        for (size_t r = 0; r < rounds; r++) {
                                OwnedPrioq q{prioq_new(typed_compare<item_compare>)};
                                for (Item &i : items)
                                        if (prioq_put(q.get(), &i, &i.idx) < 0)
                                                abort();
                                while (Item *i = prioq_pop<Item>(q.get()))
                                        benchmark::DoNotOptimize(i);
                        }
                });
                callgrind_count::region("put+pop/std::priority_queue", column, double(rounds * n), [&] {
                        for (size_t r = 0; r < rounds; r++) {
                                std::priority_queue<Item *, std::vector<Item *>, decltype(later)> q(later);
                                for (Item &i : items)
                                        q.push(&i);
                                while (!q.empty()) {
                                        benchmark::DoNotOptimize(q.top());
                                        q.pop();
                                }
                        }
                });
        }
}

} // namespace

int main(int argc, char **argv) {
        // A status means that the counting mode has handled the call and its value is the exit
        // code; without one, the timed benchmarks run.
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions per item", count_instructions))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
