// 10,000 units with 20 dependencies each (Wants= and After= on the ten units that follow): the time and,
// with --instructions, the instructions per unit_add_dependency() and per walk of one unit's
// dependencies by atom, and the heap the dependencies take per unit (mallinfo2 before and after).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "manager-units.h"
#include "manager.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// Units are created and named once per Bench, and add_all() then links them into a ring. The timed
// benchmarks, the instruction count and the heap figure each build a Bench of their own, so none
// starts with edges left by another. Walks need add_all() first, and repeated adds need
// remove_all() in between. main() either counts instructions and exits, or prints the heap figure
// and then runs the timed benchmarks.
constexpr int N_UNITS = 10000;
constexpr int N_TARGETS = 10; // each reached through two kinds
constexpr int N_DEPS = 2 * N_TARGETS;

struct Bench : ManagerUnits {
        // Kept in the order of names, so add_all() can reach a neighbour by index without a lookup
        // by name.
        std::vector<Unit *> units;

        Bench() : ManagerUnits(&trivial_unit_vtable, N_UNITS) {
                for (const std::string &n : names) {
                        Unit *u = unit_new(m, sizeof(Unit));
                        if (!u || unit_add_name(u, n.c_str()) < 0)
                                abort();
                        units.push_back(u);
                }
        }

        // Aborts unless each call returns 1, so a round that did not add every edge cannot yield a
        // figure.
        void add_all() {
                for (int i = 0; i < N_UNITS; i++)
                        for (int j = 1; j <= N_TARGETS; j++) {
                                // The index wraps at the end, so the last units have ten targets
                                // too: for i = 9995 and j = 10 it is 10005 % 10000 = 5. As j runs
                                // from 1 to 10, no unit depends on itself.
                                Unit *other = units[(i + j) % N_UNITS];
                                if (unit_add_dependency(units[i], UNIT_WANTS, other, false, UNIT_DEPENDENCY_FILE) !=
                                            1 ||
                                    unit_add_dependency(units[i], UNIT_AFTER, other, false, UNIT_DEPENDENCY_FILE) != 1)
                                        abort();
                        }
        }

        // Takes the same mask that add_all() passes, and brings the units back to their starting
        // state for the next round.
        void remove_all() {
                for (Unit *u : units)
                        unit_remove_dependencies(u, UNIT_DEPENDENCY_FILE);
        }

        // Walks every unit's dependencies by atom; the count keeps the walk from being optimized out.
        size_t walk_all(UnitDependencyAtom atom) {
                size_t n = 0;
                for (Unit *u : units)
                        unit_foreach_dependency_plain(u, atom, [&](Unit *) {
                                n++;
                                return true;
                        });
                return n;
        }
};

const UnitDependencyAtom ONE_KIND = UNIT_ATOM_START_OPTIONAL;
const auto MIXED = static_cast<UnitDependencyAtom>(UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_AFTER);

void BM_AddDependency(benchmark::State &state) {
        Bench b;
        for (auto _ : state) {
                b.add_all();
                state.PauseTiming();
                b.remove_all();
                state.ResumeTiming();
        }
        // An item is one unit_add_dependency() call: 10,000 × 20 = 200,000 per iteration.
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS * N_DEPS);
}
BENCHMARK(BM_AddDependency)->Unit(benchmark::kMillisecond);

void BM_AtomWalk(benchmark::State &state) {
        Bench b;
        b.add_all();
        UnitDependencyAtom atom = state.range(0) ? MIXED : ONE_KIND;
        for (auto _ : state)
                benchmark::DoNotOptimize(b.walk_all(atom));
        // An item here is a unit walked, not an entry visited, so both arguments report the same
        // number of items per iteration.
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS);
        state.SetLabel(state.range(0) ? "Wants+After, all kinds scanned" : "one kind");
}
BENCHMARK(BM_AtomWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void count_instructions() {
        Bench b;
        // This region must run first, since the two walks below read the dependencies it leaves in
        // b.
        callgrind_count::region("unit_add_dependency", "per call", double(N_UNITS) * N_DEPS, [&] { b.add_all(); });
        callgrind_count::region("walk, one kind (10 units)", "per unit walked", N_UNITS,
                                [&] { benchmark::DoNotOptimize(b.walk_all(ONE_KIND)); });
        callgrind_count::region("walk, two kinds (20 entries)", "per unit walked", N_UNITS,
                                [&] { benchmark::DoNotOptimize(b.walk_all(MIXED)); });
}

// The heap the dependencies of 10,000 units take, per unit, in this run.
void print_heap_per_unit() {
        Bench b;
        // Read after Bench is built, so the units and their names stay out of the difference.
        struct mallinfo2 before = mallinfo2();
        b.add_all();
        struct mallinfo2 after = mallinfo2();
        double per_unit = double(after.uordblks - before.uordblks) / N_UNITS;
        // Divides by 40 because each of the 20 dependencies is counted once at either end; 4000
        // bytes per unit would print as 100.0 per entry.
        printf("dependency heap: %.0f bytes per unit (%d dependencies, %.1f bytes per stored entry, both sides)\n",
               per_unit, N_DEPS, per_unit / (2 * N_DEPS));
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        print_heap_per_unit();
        return bench::run_benchmarks(argc, argv);
}
