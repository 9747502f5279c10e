// Activation of a transaction of 10,000 start jobs whose units carry some 20,000 ordering links (a chain of
// After= and a fan of After= on the first unit): the order check, merging and installation. And the
// building of a transaction from one start request over a graph of 10,000 units in layers joined by
// Requires=, Wants= and After=, beside a Requires= chain 10,000 deep, alone and with its activation.
// With --instructions, the instructions per job under callgrind instead.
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

// Activates what was built in replace mode and frees the transaction.
void activate_transaction(Manager *m, Transaction *&tr) {
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (transaction_activate(tr, m, JOB_REPLACE, nullptr, &error) < 0)
                abort();
        tr = transaction_free(tr);
}

// Cancels the installed jobs of the units, which must leave the manager without any; with every_unit,
// each unit must have had one.
void cancel_jobs(Manager *m, const std::vector<Unit *> &units, bool every_unit) {
        for (Unit *u : units) {
                if (!u->job) {
                        if (every_unit)
                                abort();
                        continue;
                }
                if (job_finish_and_invalidate(u->job, JOB_CANCELED, false, false) < 0)
                        abort();
        }
        if (!hashmap_isempty(m->jobs))
                abort();
}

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
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                tr = transaction_new(false, ++m->last_transaction_id);
                if (!tr ||
                    transaction_add_job_and_dependencies(tr, JOB_START, units[0], nullptr, TX_LINK_MATTERS, &error) < 0)
                        abort();
                for (int i = 1; i < N_UNITS; i++)
                        if (transaction_add_job_and_dependencies(tr, JOB_START, units[i], tr->anchor_job,
                                                                 TX_LINK_MATTERS, &error) < 0)
                                abort();
        }

        void activate() { activate_transaction(m, tr); }

        void uninstall() { cancel_jobs(m, units, true); }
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

constexpr int LAYER = 100;

// The root target wants the chain's head and requires the first layer; unit i of each further layer is
// required by unit i and wanted by unit i+1 of the layer before, and ordered after both.
struct BuildBench : ManagerUnits {
        std::vector<Unit *> units;
        Transaction *tr = nullptr;
        Unit *root = nullptr;

        BuildBench() : ManagerUnits(&inactive_vtable, 2 * N_UNITS + 1) {
                for (const std::string &name : names) {
                        Unit *u = unit_new(m, sizeof(Unit));
                        if (!u || unit_add_name(u, name.c_str()) < 0)
                                abort();
                        u->load_state = UNIT_LOADED;
                        units.push_back(u);
                }
                root = units.back();
                auto dep = [](Unit *a, UnitDependency d, Unit *b) {
                        if (unit_add_dependency(a, d, b, false, UNIT_DEPENDENCY_FILE) < 0)
                                abort();
                };
                for (int i = 0; i < N_UNITS; i++) {
                        Unit *u = units[i];
                        if (i < LAYER) {
                                dep(root, UNIT_REQUIRES, u);
                                continue;
                        }
                        Unit *req = units[i - LAYER], *want = units[i - LAYER + (i + 1) % LAYER - i % LAYER];
                        dep(req, UNIT_REQUIRES, u);
                        dep(want, UNIT_WANTS, u);
                        dep(u, UNIT_AFTER, req);
                        dep(u, UNIT_AFTER, want);
                }
                Unit *prev = root;
                for (int i = N_UNITS; i < 2 * N_UNITS; i++) {
                        dep(prev, i == N_UNITS ? UNIT_WANTS : UNIT_REQUIRES, units[i]);
                        dep(prev, UNIT_AFTER, units[i]);
                        prev = units[i];
                }
        }

        void build() {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                tr = transaction_new(false, ++m->last_transaction_id);
                if (!tr ||
                    transaction_add_job_and_dependencies(tr, JOB_START, root, nullptr, TX_LINK_MATTERS, &error) < 0 ||
                    hashmap_size(tr->jobs) != units.size())
                        abort();
        }

        void drop() {
                transaction_abort_and_free(tr);
                tr = nullptr;
        }

        void activate() { activate_transaction(m, tr); }

        void uninstall() { cancel_jobs(m, units, false); }
};

void BM_BuildTransaction(benchmark::State &state) {
        BuildBench b;
        for (auto _ : state) {
                b.build();
                state.PauseTiming();
                b.drop();
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.units.size()));
}
BENCHMARK(BM_BuildTransaction)->Unit(benchmark::kMillisecond);

void BM_BuildAndActivateTransaction(benchmark::State &state) {
        BuildBench b;
        for (auto _ : state) {
                b.build();
                b.activate();
                state.PauseTiming();
                b.uninstall();
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.units.size()));
}
BENCHMARK(BM_BuildAndActivateTransaction)->Unit(benchmark::kMillisecond);

void count_instructions() {
        Bench b;
        b.build();
        b.activate();
        b.uninstall();
        b.build();
        callgrind_count::region("transaction_activate", "per job", N_UNITS, [&] { b.activate(); });
        b.uninstall();
}

void count_build_instructions() {
        BuildBench b;
        b.build();
        b.drop();
        callgrind_count::region("transaction_add_job_and_dependencies", "per job", static_cast<double>(b.units.size()),
                                [&] { b.build(); });
        b.drop();
        b.build();
        callgrind_count::region("transaction_activate of that build", "per job", static_cast<double>(b.units.size()),
                                [&] { b.activate(); });
        b.uninstall();
}

} // namespace

int main(int argc, char **argv) {
        log_set_max_level(LOG_WARNING);
        if (std::optional<int> status = callgrind_count::instructions_mode(argc, argv, "instructions", [] {
                    count_instructions();
                    count_build_instructions();
            }))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
