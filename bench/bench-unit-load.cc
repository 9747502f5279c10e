// 10,000 unit files of every type a file may hold, mostly services with keys of every block, and one drop-in each,
// loaded from a scratch unit directory by one manager through the unit-file loader: the time for all of them against
// the aim of 1 s, and the heap they take (mallinfo2 before and after, in the same run) against the bound of 8 KiB per
// unit.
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
#include "short-mode.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 10000;
constexpr size_t HEAP_PER_UNIT_MAX = 8192;
constexpr double SECONDS_MAX = 1.0;

// Of every twenty units, one of each other type that a file may hold (scopes exist only as the bus makes
// them), the rest services; a mount and its automount share a path.
constexpr const char *kTypes[20] = {"socket",  "timer",   "path",    "slice",   "mount",   "automount", "swap",
                                    "service", "service", "service", "service", "service", "service",   "service",
                                    "service", "service", "service", "service", "service", "service"};

const char *type_of(int i) {
        return kTypes[i % N_UNITS % 20];
}

std::string name_of(int i) {
        i %= N_UNITS;
        std::string type = type_of(i), group = std::to_string(i / 20);
        if (type == "slice")
                return "slice" + group + ".slice";
        if (type == "mount" || type == "automount")
                return "srv-b" + group + "." + type;
        if (type == "swap")
                return "dev-b" + group + ".swap";
        return "unit-" + std::to_string(i) + "." + type;
}

// The next service after unit i, for the units that trigger one.
std::string service_after(int i) {
        int j = i + 1;
        while (std::string(type_of(j)) != "service")
                j++;
        return name_of(j);
}

// Keys of the execution, resource-control and kill blocks.
constexpr const char *kContextKeys =
        "User=nobody\nEnvironment=A=1 B=2\nWorkingDirectory=/tmp\nNoNewPrivileges=yes\n"
        "ProtectSystem=strict\nLimitNOFILE=4096\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
        "MemoryMax=512M\nCPUQuota=50%\nTasksMax=64\nIOWeight=200\n"
        "DeviceAllow=/dev/null rw\nIPAddressDeny=any\nKillMode=mixed\nKillSignal=SIGINT\n";

std::string text_of(int i) {
        std::string type = type_of(i), group = std::to_string(i / 20);
        std::string t = "[Unit]\nDescription=Bench " + type + " " + std::to_string(i) + "\n";
        if (type == "service")
                return t + "Wants=" + name_of(i + 1) + "\nAfter=" + name_of(i + 1) + " " + name_of(i + 2) +
                       "\nRequires=" + name_of(i + 3) +
                       "\n\n[Service]\n"
                       "Type=notify\n"
                       "ExecStart=/usr/bin/sleep infinity\n"
                       "ExecReload=/bin/kill -HUP $MAINPID\n"
                       "Restart=on-failure\n"
                       "RestartSec=2s\n"
                       "TimeoutStopSec=30s\n" +
                       kContextKeys + "\n[Install]\nWantedBy=multi-user.target\n";
        if (type == "socket")
                return t + "\n[Socket]\nListenStream=/run/bench-" + std::to_string(i) +
                       ".sock\nBacklog=64\nSocketMode=0600\nService=" + service_after(i) + "\n" + kContextKeys;
        if (type == "timer")
                return t + "\n[Timer]\nOnCalendar=daily\nAccuracySec=1m\nPersistent=yes\nUnit=" + service_after(i) +
                       "\n";
        if (type == "path")
                return t + "\n[Path]\nPathExists=/run/bench-" + std::to_string(i) +
                       "\nMakeDirectory=no\nUnit=" + service_after(i) + "\n";
        if (type == "slice")
                return t + "\n[Slice]\nCPUWeight=50\nMemoryHigh=1G\nTasksMax=10%\nManagedOOMSwap=kill\n";
        if (type == "mount")
                return t + "\n[Mount]\nWhat=tmpfs\nWhere=/srv/b" + group +
                       "\nType=tmpfs\nOptions=size=1M\nTimeoutSec=10s\n" + kContextKeys;
        if (type == "automount")
                return t + "\n[Automount]\nWhere=/srv/b" + group + "\nTimeoutIdleSec=30s\n";
        return t + "\n[Swap]\nWhat=/dev/b" + group + "\nPriority=10\n" + kContextKeys;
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
                        f << text_of(i);
                        if (!f)
                                abort();
                        std::filesystem::create_directory(path + "/" + name_of(i) + ".d");
                        std::ofstream d(path + "/" + name_of(i) + ".d/10-override.conf");
                        d << "[Unit]\nDescription=Bench unit " << i << " (overridden)\n";
                        if (std::string(type_of(i)) == "service")
                                d << "\n[Service]\nTimeoutStopSec=10s\nRestart=always\n";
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
                if (!u || u->load_state != UNIT_LOADED) {
                        fprintf(stderr, "%s: not loaded\n", name_of(i).c_str());
                        abort();
                }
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
        printf("%d unit files loaded in %.3f s (aim %.1f s); heap per loaded unit: %zu bytes (bound %zu)\n", N_UNITS,
               seconds, SECONDS_MAX, per_unit, HEAP_PER_UNIT_MAX);
        return (bench::short_mode() || seconds < SECONDS_MAX) && per_unit <= HEAP_PER_UNIT_MAX ? 0 : 1;
}
