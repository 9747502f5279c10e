// Unit files of every type a file may hold, mostly services with keys of every block, and one drop-in each,
// loaded from a scratch unit directory by one manager through the unit-file loader: the time for 10,000 of
// them (--units=N: N) against the aim of half a second, the time for a tenth as many against the aim of
// growing no faster than the count, and the heap they take (mallinfo2 before and after, in the same run)
// against the bound of 8 KiB per unit. Each is judged on the median of several runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench-summary.h"
#include "deadline.h"
#include "log.h"
#include "manager.h"
#include "path-lookup.h"
#include "short-mode.h"
#include "unit.h"

namespace {

int n_units = 10000;
constexpr size_t HEAP_PER_UNIT_MAX = 8192;
constexpr double SECONDS_MAX = 0.5;
// The time of ten times the units over the time of the units, at most.
constexpr double SCALE_MAX = 10.5;
constexpr int RUNS = 5;

// Of every twenty units, one of each other type that a file may hold (scopes exist only as the bus makes
// them), the rest services; a mount and its automount share a path.
constexpr const char *kTypes[20] = {"socket",  "timer",   "path",    "slice",   "mount",   "automount", "swap",
                                    "service", "service", "service", "service", "service", "service",   "service",
                                    "service", "service", "service", "service", "service", "service"};

// The names and texts of a tree of n units, whose dependencies stay inside it.
struct Tree {
        int n;

        const char *type_of(int i) const { return kTypes[i % n % 20]; }

        std::string name_of(int i) const {
                i %= n;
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
        std::string service_after(int i) const {
                int j = i + 1;
                while (std::string(type_of(j)) != "service")
                        j++;
                return name_of(j);
        }

        std::string text_of(int i) const;
};

// Keys of the execution, resource-control and kill blocks.
constexpr const char *kContextKeys =
        "User=nobody\nEnvironment=A=1 B=2\nWorkingDirectory=/tmp\nNoNewPrivileges=yes\n"
        "ProtectSystem=strict\nLimitNOFILE=4096\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
        "MemoryMax=512M\nCPUQuota=50%\nTasksMax=64\nIOWeight=200\n"
        "DeviceAllow=/dev/null rw\nIPAddressDeny=any\nKillMode=mixed\nKillSignal=SIGINT\n";

std::string Tree::text_of(int i) const {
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

// The unit files of a tree, written once for the whole run and removed at its end.
struct UnitDirectory {
        Tree tree;
        std::string path;

        explicit UnitDirectory(int n) : tree{n} {
                char t[] = "/tmp/vx-bench-unit-load-XXXXXX";
                if (!mkdtemp(t))
                        abort();
                path = t;
                for (int i = 0; i < n; i++) {
                        std::ofstream f(path + "/" + tree.name_of(i));
                        f << tree.text_of(i);
                        if (!f)
                                abort();
                        std::filesystem::create_directory(path + "/" + tree.name_of(i) + ".d");
                        std::ofstream d(path + "/" + tree.name_of(i) + ".d/10-override.conf");
                        d << "[Unit]\nDescription=Bench unit " << i << " (overridden)\n";
                        if (std::string(tree.type_of(i)) == "service")
                                d << "\n[Service]\nTimeoutStopSec=10s\nRestart=always\n";
                        if (!d)
                                abort();
                }
        }
        ~UnitDirectory() { std::filesystem::remove_all(path); }
};

// The tree of n units, made on first use.
UnitDirectory &units(int n) {
        static std::vector<std::unique_ptr<UnitDirectory>> made;
        for (auto &d : made)
                if (d->tree.n == n)
                        return *d;
        made.push_back(std::make_unique<UnitDirectory>(n));
        return *made.back();
}

Manager *new_manager(const UnitDirectory &d) {
        Manager *m = nullptr;
        if (manager_new(RUNTIME_SCOPE_SYSTEM,
                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &m) < 0)
                abort();
        if (setenv("VEXMORA_UNIT_PATH", d.path.c_str(), 1) < 0 ||
            lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) < 0)
                abort();
        return m;
}

// Queues every unit and loads the queue; the units their dependencies name come along.
void load_all(Manager *m, const Tree &t) {
        for (int i = 0; i < t.n; i++) {
                Unit *u = nullptr;
                if (manager_load_unit_prepare(m, t.name_of(i).c_str(), nullptr, nullptr, &u) < 0)
                        abort();
        }
        manager_dispatch_load_queue(m);
        for (int i = 0; i < t.n; i++) {
                Unit *u = manager_get_unit(m, t.name_of(i).c_str());
                if (!u || u->load_state != UNIT_LOADED) {
                        fprintf(stderr, "%s: not loaded\n", t.name_of(i).c_str());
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

// The processor time of the process so far, in user and in kernel mode.
std::pair<double, double> cpu_times() {
        struct rusage ru;
        if (getrusage(RUSAGE_SELF, &ru) < 0)
                abort();
        auto seconds = [](const struct timeval &tv) {
                return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

void BM_LoadServiceUnitFiles(benchmark::State &state) {
        UnitDirectory &d = units(n_units);
        for (auto _ : state) {
                state.PauseTiming();
                Manager *m = new_manager(d);
                state.ResumeTiming();
                load_all(m, d.tree);
                state.PauseTiming();
                manager_free(m);
                state.ResumeTiming();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n_units);
}
BENCHMARK(BM_LoadServiceUnitFiles)->Unit(benchmark::kMillisecond);

// One load of a tree outside the benchmark loop.
struct Run {
        double seconds, user, system;
        size_t heap_per_unit;
};

Run measured_load(UnitDirectory &d) {
        Manager *m = new_manager(d);
        size_t before = heap_in_use();
        auto [user_before, system_before] = cpu_times();
        double start = now();
        load_all(m, d.tree);
        double seconds = now() - start;
        auto [user_after, system_after] = cpu_times();
        Run r = {seconds, user_after - user_before, system_after - system_before, (heap_in_use() - before) / d.tree.n};
        manager_free(m);
        return r;
}

// The run of median time.
Run median(std::vector<Run> runs) {
        std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
        return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
        // A tenth of them still holds whole groups of twenty.
        if (!bench::take_units_option(argc, argv, &n_units, 200))
                return EXIT_FAILURE;
        if (bench::short_mode())
                n_units = 1000;

        bench::set_deadline(900);
        log_set_max_level(LOG_WARNING);
        if (int r = bench::run_benchmarks(argc, argv); r != 0)
                return r;

        // Interleaved, so that both sizes meet the same machine.
        UnitDirectory &large = units(n_units), &small = units(n_units / 10);
        std::vector<Run> large_runs, small_runs;
        for (int i = 0; i < bench::work_count(RUNS, 1); i++) {
                small_runs.push_back(measured_load(small));
                large_runs.push_back(measured_load(large));
        }
        for (size_t i = 0; i < large_runs.size(); i++)
                printf("run %zu: %d units in %.3f s (%.3f s user, %.3f s system), %d in %.3f s\n", i + 1, n_units,
                       large_runs[i].seconds, large_runs[i].user, large_runs[i].system, n_units / 10,
                       small_runs[i].seconds);
        Run l = median(large_runs), s = median(small_runs);
        double scale = l.seconds / s.seconds;
        printf("median: %d unit files loaded in %.3f s (aim %.1f s for 10000); %d in %.3f s, %.2f times as long for "
               "ten times the units (aim at most %.1f); heap per loaded unit: %zu bytes (bound %zu)\n",
               n_units, l.seconds, SECONDS_MAX, n_units / 10, s.seconds, scale, SCALE_MAX, l.heap_per_unit,
               HEAP_PER_UNIT_MAX);
        if (l.heap_per_unit > HEAP_PER_UNIT_MAX)
                return EXIT_FAILURE;
        // The time aim is for 10,000 units; other counts judge only how the time grows.
        bool time_met = n_units != 10000 || l.seconds < SECONDS_MAX;
        return bench::judged(time_met && scale <= SCALE_MAX);
}
