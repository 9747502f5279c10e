// 100,000 start jobs on a test-run manager installed, run through a trivial unit type and finished,
// one pass each; with --instructions, the instructions per job under callgrind instead.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench-summary.h"
#include "callgrind-count.h"
#include "job.h"
#include "manager-units.h"
#include "manager.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 10000;
constexpr int N_ROUNDS = 10;
constexpr int N_JOBS = N_UNITS * N_ROUNDS;

// Loads without a file; its start answers at once and leaves the job running until it is finished. The
// unit never reads as active, which would have the run queue finish each job as already done.
const UnitVTable trivial_vtable = {
        .object_size = sizeof(Unit),
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .start = [](Unit *) { return 0; },
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

struct Bench : ManagerUnits {
        std::vector<Unit *> units;

        Bench() : ManagerUnits(&trivial_vtable, N_UNITS) {
                for (const std::string &name : names) {
                        Unit *u = unit_new(m, sizeof(Unit));
                        if (!u || unit_add_name(u, name.c_str()) < 0)
                                abort();
                        unit_add_to_load_queue(u);
                        units.push_back(u);
                }
                // Only a loaded unit starts.
                manager_dispatch_load_queue(m);
        }

        // One job per unit, as a transaction puts it in place: listed by id, installed, queued.
        void install_all() {
                for (Unit *u : units) {
                        Job *j = job_new(u, JOB_START);
                        if (!j || hashmap_ensure_put(&m->jobs, nullptr, UINT_TO_PTR(j->id), j) < 0 ||
                            job_install(j) != j)
                                abort();
                        job_add_to_run_queue(j);
                }
        }

        void run_and_finish_all() {
                manager_dispatch_run_queue(m);
                for (Unit *u : units)
                        if (!u->job || job_finish_and_invalidate(u->job, JOB_DONE, true, false) < 0)
                                abort();
        }

        void one_pass() {
                for (int r = 0; r < N_ROUNDS; r++) {
                        install_all();
                        run_and_finish_all();
                }
                if (!hashmap_isempty(m->jobs) || m->n_running_jobs != 0)
                        abort();
        }
};

void BM_InstallRunFinish(benchmark::State &state) {
        Bench b;
        for (auto _ : state)
                b.one_pass();
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_JOBS);
}
BENCHMARK(BM_InstallRunFinish)->Unit(benchmark::kMillisecond);

void count_instructions() {
        Bench b;
        b.one_pass(); // the tables and queues at their size
        callgrind_count::region("install+run+finish", "per job", N_JOBS, [&] { b.one_pass(); });
}

} // namespace

int main(int argc, char **argv) {
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        return bench::run_benchmarks(argc, argv);
}
