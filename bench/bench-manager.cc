// 10,000 units of a trivial type through the manager's load, collection and clean-up queues in one
// pass of each; with --instructions, the instructions per unit under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "manager-units.h"
#include "manager.h"
#include "unit.h"

namespace {

// Drives a batch of units through three manager queues and checks that each handles the whole
// batch. make_units() fills the load queue and one_pass() empties the queues in turn, so the two
// must alternate. The benchmark and the instruction count share both steps and measure only the
// second.
constexpr int N_UNITS = 10000;

struct Bench : ManagerUnits {
        Bench() : ManagerUnits(&trivial_unit_vtable, N_UNITS) {}

        void make_units() {
                for (const std::string &n : names) {
                        Unit *u = unit_new(m, sizeof(Unit));
                        if (!u || unit_add_name(u, n.c_str()) < 0)
                                abort();
                        unit_add_to_load_queue(u);
                }
        }

        // Every unit loaded, found collectable and freed.
        void one_pass() {
                // The order matters and || keeps it: load, then collection, then clean-up. Any
                // count other than 10000 aborts, so a partial pass is never reported.
                if (manager_dispatch_load_queue(m) != N_UNITS || manager_dispatch_gc_unit_queue(m) != N_UNITS ||
                    manager_dispatch_cleanup_queue(m) != N_UNITS)
                        abort();
        }
};

void BM_LoadCollectFree(benchmark::State &state) {
        Bench b;
        for (auto _ : state) {
                // one_pass() uses up the units, so each iteration needs a new batch, made with the
                // clock stopped.
                state.PauseTiming();
                b.make_units();
                state.ResumeTiming();
                b.one_pass();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS);
}
BENCHMARK(BM_LoadCollectFree)->Unit(benchmark::kMillisecond);

void count_instructions() {
        Bench b;
        b.make_units();
        // The units already exist here, so the region holds the pass alone.
        callgrind_count::region("load+gc+cleanup", "per unit", N_UNITS, [&] { b.one_pass(); });
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
