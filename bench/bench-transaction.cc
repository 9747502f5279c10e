// Activation of a transaction of 10,000 start jobs whose units carry some 20,000 ordering links (a chain of
// After= and a fan of After= on the first unit): the order check, merging and installation; with
// --instructions, the instructions per job under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bus-error.h"
#include "bench-summary.h"
#include "callgrind-count.h"
#include "job.h"
#include "manager-units.h"
#include "manager.h"
#include "transaction.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 10000;

const UnitVTable inactive_vtable = {
        .object_size = sizeof(Unit),
        .start = [](Unit *) { return 0; },
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

struct Bench : ManagerUnits {
        std::vector<Unit *> units;
        Transaction *tr = nullptr;

        Bench() : ManagerUnits(&inactive_vtable, N_UNITS) {
                for (const std::string &name : names) {
                        Unit *u = unit_new(m, sizeof(Unit));
                        if (!u || unit_add_name(u, name.c_str()) < 0)
                                abort();
                        u->load_state = UNIT_LOADED;
                        units.push_back(u);
                }
                // 9,999 links of the chain and 9,998 more of the fan (its first is also a chain link).
                for (int i = 1; i < N_UNITS; i++)
                        if (unit_add_dependency(units[i], UNIT_AFTER, units[i - 1], false, UNIT_DEPENDENCY_FILE) < 0 ||
                            unit_add_dependency(units[i], UNIT_AFTER, units[0], false, UNIT_DEPENDENCY_FILE) < 0)
                                abort();
        }

        // What building leaves: the anchor on the first unit, every other start job pulled in by it.
        void build() {
                ScopedBusError error;
                tr = transaction_new(false, ++m->last_transaction_id);
                if (!tr ||
                    transaction_add_job_and_dependencies(tr, JOB_START, units[0], nullptr, TX_LINK_MATTERS, &error) < 0)
                        abort();
                for (int i = 1; i < N_UNITS; i++)
                        if (transaction_add_job_and_dependencies(tr, JOB_START, units[i], tr->anchor_job,
                                                                 TX_LINK_MATTERS, &error) < 0)
                                abort();
        }

        void activate() {
                ScopedBusError error;
                if (transaction_activate(tr, m, JOB_REPLACE, nullptr, &error) < 0)
                        abort();
                tr = transaction_free(tr);
        }

        void uninstall() {
                for (Unit *u : units)
                        if (!u->job || job_finish_and_invalidate(u->job, JOB_CANCELED, false, false) < 0)
                                abort();
                if (!hashmap_isempty(m->jobs))
                        abort();
        }
};

void BM_ActivateTransaction(benchmark::State &state) {
        Bench b;
        for (auto _ : state) {
                state.PauseTiming();
                b.build();
                state.ResumeTiming();
                b.activate();
                state.PauseTiming();
                b.uninstall();
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS);
}
BENCHMARK(BM_ActivateTransaction)->Unit(benchmark::kMillisecond);

void count_instructions() {
        Bench b;
        b.build();
        b.activate();
        b.uninstall();
        b.build();
        callgrind_count::region("transaction_activate", "per job", N_UNITS, [&] { b.activate(); });
        b.uninstall();
}

} // namespace

int main(int argc, char **argv) {
        log_set_max_level(LOG_WARNING);
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
