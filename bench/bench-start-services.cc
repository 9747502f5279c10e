// Starting 1,000 trivial Type=simple services pulled in by one target, end to end: from loading the
// target (which loads the 1,000 unit files) and queueing its start job until the 1,000th service has
// written its one byte to a shared FIFO. The program links only the C library. In the same run:
// runsvdir and s6-svscan over 1,000 service directories running the same program, and the floor, one
// process forking and executing it 1,000 times. Everything runs in a private mount namespace with its
// own /run and a scratch cgroup in a private cgroup namespace; each peer runs as PID 1 of its own PID
// namespace.
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bus-error.h"
#include "cgroup-util.h"
#include "log.h"
#include "manager.h"
#include "path-lookup.h"
#include "peer-supervisors.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

using bench::die;
using bench::now_ms;

constexpr int N_SERVICES = 1000;
constexpr double AIM_MS = 400;
constexpr const char *UNIT_DIR = "/run/bench-units";
constexpr const char *TARGET = "bench-services.target";

std::string service_name(int i) {
        return "b" + std::to_string(i) + ".service";
}

// The services and the target that wants them, without the default dependencies, which would pull in
// the machine's boot targets.
void write_unit_files() {
        if (mkdir(UNIT_DIR, 0755) < 0)
                die("mkdir");
        std::string dir = UNIT_DIR;
        for (int i = 0; i < N_SERVICES; i++) {
                std::ofstream f(dir + "/" + service_name(i));
                f << "[Unit]\nDefaultDependencies=no\n\n[Service]\nType=simple\nExecStart=" VX_REPORT_BYTE_PATH "\n";
                if (!f)
                        die("unit file");
        }
        std::ofstream f(dir + "/" + TARGET);
        f << "[Unit]\nDefaultDependencies=no\n";
        for (int i = 0; i < N_SERVICES; i++)
                f << (i % 100 == 0 ? "\nWants=" : " ") << service_name(i);
        f << "\n";
        if (!f)
                die("target file");
}

Manager *manager;
int n_reported;
double load_ms;

int on_report(vx_event_source *, int fd, uint32_t, void *) {
        char buf[4096];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0)
                n_reported += static_cast<int>(k);
        if (n_reported >= N_SERVICES)
                manager->objective = MANAGER_EXIT;
        return 0;
}

// The manager's run: a negative value when a step failed or not every service reported.
double run_vexmora() {
        write_unit_files();
        setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1);
        setenv("VEXMORA_UNIT_PATH", UNIT_DIR, 1);
        cg_unified_cached(true);

        // A test run keeps the console and the machine's unit directories alone; signals, cgroups, the
        // executor and the SIGCHLD source are the real ones.
        if (manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_GENERATORS, &manager) < 0)
                die("manager_new");
        if (lookup_paths_init(&manager->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) <
            0)
                die("lookup_paths_init");
        manager_enumerate_perpetual(manager);

        // Every service inherits the manager's environment, which names the FIFO.
        std::string fifo = "/run/bench-services.fifo";
        std::string assignment = std::string(bench::REPORT_FIFO_VARIABLE) + "=" + fifo;
        char *env[] = {assignment.data(), nullptr};
        if (manager_transient_environment_add(manager, env) < 0)
                die("manager_transient_environment_add");
        int fd = bench::open_report_fifo(fifo);
        OwnedEventSource report;
        if (vx_event_add_io(manager->event_loop, report.put(), fd, EPOLLIN, on_report, nullptr) < 0)
                die("vx_event_add_io");

        // Gives up after 60 s rather than waiting for services that never come.
        OwnedEventSource deadline;
        if (vx_event_add_time_relative(
                    manager->event_loop, deadline.put(), CLOCK_MONOTONIC, 60 * USEC_PER_SEC, 0,
                    [](vx_event_source *, uint64_t, void *) {
                            manager->objective = MANAGER_EXIT;
                            return 0;
                    },
                    nullptr) < 0)
                die("vx_event_add_time_relative");

        manager->objective = MANAGER_OK;
        double t0 = now_ms();
        Unit *target = nullptr;
        ScopedBusError error;
        if (manager_load_unit(manager, TARGET, nullptr, &error, &target) < 0 || target->load_state != UNIT_LOADED)
                die("manager_load_unit");
        load_ms = now_ms() - t0;
        if (int e = manager_add_job_full(manager, JOB_START, target, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                         &error, nullptr);
            e < 0) {
                fprintf(stderr, "start of %s: %s\n", TARGET, bus_error_message(&error, e));
                return -1;
        }
        int r = manager_loop(manager);
        double t = now_ms() - t0;
        if (r < 0 || n_reported != N_SERVICES) {
                fprintf(stderr, "%d of %d services reported\n", n_reported, N_SERVICES);
                t = -1;
        }
        // A byte proves the program ran, not that the manager took the service to running.
        for (int i = 0; i < N_SERVICES && t >= 0; i++) {
                Unit *u = manager_get_unit(manager, service_name(i).c_str());
                if (!u || unit_active_state(u) != UNIT_ACTIVE || !streq(unit_sub_state_to_string(u), "running")) {
                        fprintf(stderr, "%s is %s (%s)\n", service_name(i).c_str(),
                                u ? unit_active_state_to_string(unit_active_state(u)) : "missing",
                                u ? unit_sub_state_to_string(u) : "-");
                        t = -1;
                }
        }

        // The services never end by themselves: kill them, and let the manager collect them.
        kill_cgroup("/sys/fs/cgroup/system.slice");
        (void) vx_event_run(manager->event_loop, 100000);
        deadline.reset();
        report.reset();
        close(fd);
        manager = manager_free(manager);
        return t;
}

// The floor: one process forking and executing the program n times, as PID 1 of its own PID namespace.
double run_fork_exec(int n) {
        return bench::time_reports(
                "/run/bench-floor.fifo", n,
                [](void *arg) {
                        return bench::start_pid_namespace(
                                [](void *q) {
                                        int count = *static_cast<int *>(q);
                                        for (int i = 0; i < count; i++) {
                                                pid_t pid = fork();
                                                if (pid < 0)
                                                        _exit(EXIT_FAILURE);
                                                if (pid == 0) {
                                                        execl(VX_REPORT_BYTE_PATH, VX_REPORT_BYTE_PATH,
                                                              static_cast<char *>(nullptr));
                                                        _exit(127);
                                                }
                                        }
                                        for (;;)
                                                pause();
                                },
                                arg);
                },
                &n);
}

const char *find_dinit() {
        for (const char *path : {"/usr/sbin/dinit", "/sbin/dinit", "/usr/bin/dinit"})
                if (access(path, X_OK) == 0)
                        return path;
        return nullptr;
}

void print_row(const char *what, double ms, double vexmora) {
        if (ms < 0)
                printf("  %-44s   failed\n", what);
        else if (vexmora > 0)
                printf("  %-44s %8.1f ms   vexmora/this %.2f\n", what, ms, vexmora / ms);
        else
                printf("  %-44s %8.1f ms\n", what, ms);
}

int timed_run() {
        bench::raise_nofile_limit();
        log_set_max_level(LOG_WARNING);

        // The peers first: the manager blocks SIGCHLD and reaps every child of this process.
        double floor = run_fork_exec(N_SERVICES);
        double runit = bench::run_runsvdir(VX_REPORT_BYTE_PATH, N_SERVICES);
        double s6 = bench::run_s6_svscan(VX_REPORT_BYTE_PATH, N_SERVICES);
        double vexmora = run_vexmora();

        double load = load_ms;
        printf("%d Type=simple services through one target, until each has written its byte to a FIFO\n", N_SERVICES);
        print_row("vexmora (target start job, unit files):", vexmora, -1);
        printf("    of which loading the target and the services: %8.1f ms\n", load);
        print_row("runsvdir:", runit, vexmora);
        print_row("s6-svscan -c 2000:", s6, vexmora);
        if (const char *dinit = find_dinit())
                printf("  %-44s   found at %s, not run: the benchmark has no dinit service files yet\n",
                       "dinit:", dinit);
        else
                printf("  %-44s   not packaged on this system\n", "dinit:");
        print_row("fork+exec floor:", floor, vexmora);
        double load_avg[3] = {0, 0, 0};
        (void) getloadavg(load_avg, 3);
        printf("  aim: at most %.0f ms; load average %.2f %.2f %.2f on %ld CPUs\n", AIM_MS, load_avg[0], load_avg[1],
               load_avg[2], sysconf(_SC_NPROCESSORS_ONLN));
        fflush(stdout);
        if (vexmora < 0 || runit < 0 || s6 < 0 || floor < 0)
                return EXIT_FAILURE;
        return vexmora <= AIM_MS ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

int main() {
        if (int r = bench::check_peers_present(); r != 0)
                return r;
        return bench::in_sandbox("vx-bench-start-services", timed_run);
}
