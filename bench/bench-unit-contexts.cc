// 10,000 units whose objects embed an execution context, one command and a resource-control context,
// made and loaded in one manager: the time per unit, and the heap they take (mallinfo2 before and
// after, in the same run) against the bound of 8 KiB per unit.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench-summary.h"
#include "cgroup-context.h"
#include "exec-context.h"
#include "manager-units.h"
#include "manager.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 10000;
constexpr size_t HEAP_PER_UNIT_MAX = 8192;

struct ContextUnit {
        Unit meta;
        ExecContext exec;
        ExecCommand command;
        CGroupContext cgroup;
};

const UnitVTable context_vtable = {
        .object_size = sizeof(ContextUnit),
        .exec_context_offset = offsetof(ContextUnit, exec),
        .cgroup_context_offset = offsetof(ContextUnit, cgroup),
        .has_cgroup_runtime = true,
        // The contexts are set up by the first name and released by unit_free().
        .init = nullptr,
        .done = [](Unit *u) { exec_command_done(&reinterpret_cast<ContextUnit *>(u)->command); },
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

struct Bench : ManagerUnits {
        Bench() : ManagerUnits(&context_vtable, N_UNITS) {}

        // Every unit named, given its command line and loaded.
        void make_and_load() {
                for (const std::string &n : names) {
                        Unit *u = unit_new(m, sizeof(ContextUnit));
                        if (!u || unit_add_name(u, n.c_str()) < 0)
                                abort();
                        auto *cu = reinterpret_cast<ContextUnit *>(u);
                        if (exec_command_set(&cu->command, "/usr/bin/sleep", "infinity", nullptr) < 0)
                                abort();
                        unit_add_to_load_queue(u);
                }
                // The queue loads the slice the first units are put in too.
                manager_dispatch_load_queue(m);
                for (const std::string &n : names)
                        if (Unit *u = manager_get_unit(m, n.c_str()); !u || u->load_state != UNIT_LOADED)
                                abort();
        }

        void free_units() {
                for (const std::string &n : names)
                        unit_free(manager_get_unit(m, n.c_str()));
        }
};

size_t heap_in_use() {
        return mallinfo2().uordblks;
}

void BM_MakeLoadUnitsWithContexts(benchmark::State &state) {
        Bench b;
        size_t per_unit = 0;
        for (auto _ : state) {
                size_t before = heap_in_use();
                b.make_and_load();
                size_t after = heap_in_use();
                per_unit = (after - before) / N_UNITS;
                state.PauseTiming();
                b.free_units();
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS);
        state.counters["heap_bytes_per_unit"] = static_cast<double>(per_unit);
}
BENCHMARK(BM_MakeLoadUnitsWithContexts)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
        int r = bench::run_benchmarks(argc, argv);
        if (r != 0)
                return r;

        // One more run outside the timing, for the bound.
        Bench b;
        size_t before = heap_in_use();
        b.make_and_load();
        size_t per_unit = (heap_in_use() - before) / N_UNITS;
        printf("heap per unit with execution and resource-control contexts: %zu bytes (bound %zu)\n", per_unit,
               HEAP_PER_UNIT_MAX);
        return per_unit <= HEAP_PER_UNIT_MAX ? 0 : 1;
}
