// 10,000 service unit files with a few dependencies and one drop-in each, loaded from a scratch unit directory by one
// manager through the unit-file loader: the time for all of them against the aim of 1 s, and the heap
// they take (mallinfo2 before and after, in the same run) against the bound of 8 KiB per unit.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench-summary.h"
#include "log.h"
#include "manager.h"
#include "path-lookup.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 10000;
constexpr size_t HEAP_PER_UNIT_MAX = 8192;
constexpr double SECONDS_MAX = 1.0;

std::string name_of(int i) {
        return "unit-" + std::to_string(i % N_UNITS) + ".service";
}

// The unit files, written once for the whole run and removed at its end.
struct UnitDirectory {
        std::string path;

        UnitDirectory() {
                char t[] = "/tmp/vx-bench-unit-load-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                path = t;
                for (int i = 0; i < N_UNITS; i++) {
                        std::ofstream f(path + "/" + name_of(i));
                        f << "[Unit]\n"
                             "Description=Bench service "
                          << i << "\nWants=" << name_of(i + 1) << "\nAfter=" << name_of(i + 1) << " " << name_of(i + 2)
                          << "\nRequires=" << name_of(i + 3)
                          << "\n\n[Service]\n"
                             "Type=notify\n"
                             "ExecStart=/usr/bin/sleep infinity\n"
                             "ExecReload=/bin/kill -HUP $MAINPID\n"
                             "Restart=on-failure\n"
                             "RestartSec=2s\n"
                             "TimeoutStopSec=30s\n"
                             "\n[Install]\n"
                             "WantedBy=multi-user.target\n";
                        if (!f)
                                abort();
                        std::filesystem::create_directory(path + "/" + name_of(i) + ".d");
                        std::ofstream d(path + "/" + name_of(i) + ".d/10-override.conf");
                        d << "[Unit]\nDescription=Bench service " << i
                          << " (overridden)\n\n[Service]\nTimeoutStopSec=10s\nRestart=always\n";
                        if (!d)
                                abort();
                }
        }
        ~UnitDirectory() { std::filesystem::remove_all(path); }
};

UnitDirectory &units() {
        static UnitDirectory d;
        return d;
}

Manager *new_manager() {
        Manager *m = nullptr;
        if (manager_new(RUNTIME_SCOPE_SYSTEM,
                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m) < 0)
                abort();
        if (setenv("VEXMORA_UNIT_PATH", units().path.c_str(), 1) < 0 ||
            lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) < 0)
                abort();
        return m;
}

// Queues every unit and loads the queue; the units their dependencies name come along.
void load_all(Manager *m) {
        for (int i = 0; i < N_UNITS; i++) {
                Unit *u = nullptr;
                if (manager_load_unit_prepare(m, name_of(i).c_str(), nullptr, nullptr, &u) < 0)
                        abort();
        }
        manager_dispatch_load_queue(m);
        for (int i = 0; i < N_UNITS; i++) {
                Unit *u = manager_get_unit(m, name_of(i).c_str());
                if (!u || u->load_state != UNIT_LOADED)
                        abort();
        }
}

size_t heap_in_use() {
        return mallinfo2().uordblks;
}

double now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_LoadServiceUnitFiles(benchmark::State &state) {
        units();
        for (auto _ : state) {
                state.PauseTiming();
                Manager *m = new_manager();
                state.ResumeTiming();
                load_all(m);
                state.PauseTiming();
                manager_free(m);
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * N_UNITS);
}
BENCHMARK(BM_LoadServiceUnitFiles)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
        log_set_max_level(LOG_WARNING);
        int r = bench::run_benchmarks(argc, argv);
        if (r != 0)
                return r;

        // One more run outside the benchmark loop, for the two aims.
        Manager *m = new_manager();
        size_t before = heap_in_use();
        double start = now();
        load_all(m);
        double seconds = now() - start;
        size_t per_unit = (heap_in_use() - before) / N_UNITS;
        manager_free(m);
        printf("%d service unit files loaded in %.3f s (aim %.1f s); heap per loaded unit: %zu bytes (bound %zu)\n",
               N_UNITS, seconds, SECONDS_MAX, per_unit, HEAP_PER_UNIT_MAX);
        return seconds < SECONDS_MAX && per_unit <= HEAP_PER_UNIT_MAX ? 0 : 1;
}
