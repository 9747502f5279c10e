// Starting 1,000 trivial Type=simple services pulled in by one target, end to end: from one StartUnit
// of the target over the manager's private socket (which loads the target and the 1,000 unit files and
// queues the job) until the 1,000th service has written its one byte to a shared FIFO. The program
// links only the C library. In the same run: runsvdir, s6-svscan and, where packaged, dinit over 1,000
// services running the same program, and the floor, one process forking and executing it 1,000 times.
// All of it twice: on the machine as it is, and beside a busy loop per processor that the program
// starts itself. With --scale the manager alone starts 1,000 and then 10,000 services, and the cost
// per service of the two is compared. Everything runs in a private mount namespace with its own /run
// and a scratch cgroup in a private cgroup namespace; the manager and each peer run as PID 1 of their
// own PID namespace.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "bus-error.h"
#include "cpu-load.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup-util.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "path-lookup.h"
#include "peer-supervisors.h"
#include "spawn-probe.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

using bench::die;
using bench::now_ms;

int n_services = bench::work_count(1000, 20);
constexpr double AIM_MS = 400;          // on the machine as it is
constexpr double AIM_S6_RATIO = 1.5;    // at most this times s6-svscan's time in the same round, both rounds
constexpr double AIM_SCALE_RATIO = 1.2; // the cost per service of 10,000 at most this times that of 1,000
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
        for (int i = 0; i < n_services; i++) {
                std::ofstream f(dir + "/" + service_name(i));
                f << "[Unit]\nDefaultDependencies=no\n\n[Service]\nType=simple\nExecStart=" VX_REPORT_BYTE_PATH "\n";
                if (!f)
                        die("unit file");
        }
        std::ofstream f(dir + "/" + TARGET);
        f << "[Unit]\nDefaultDependencies=no\n";
        for (int i = 0; i < n_services; i++)
                f << (i % 100 == 0 ? "\nWants=" : " ") << service_name(i);
        f << "\n";
        if (!f)
                die("target file");
}

Manager *manager;
int n_reported;
double t_call, t_reply, t_last;       // when the call went out, its reply came and the last service reported
bench::ThreadCpu cpu_start, cpu_last; // the manager's thread's CPU time at the loop's start and at the last report
bench::SpawnTimes spawns_last;        // the spawns until the last report

OwnedFd client_done; // the client thread's end: the loop gives up when its call failed
std::atomic<bool> call_failed;

int on_report(vx_event_source *, int fd, uint32_t, void *) {
        char buf[4096];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0)
                n_reported += static_cast<int>(k);
        if (n_reported >= n_services) {
                t_last = now_ms();
                bench::profile_window(false);
                cpu_last = bench::thread_cpu();
                spawns_last = bench::spawn_times;
                manager->objective = MANAGER_EXIT;
        }
        return 0;
}

// A client of its own thread, as any other on the machine would be: one StartUnit of the target over
// the private socket, which the manager's loop serves meanwhile.
void start_target() {
        Owned<vx_bus, vx_bus_flush_close_unref> bus;
        OwnedBusMessage reply;
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = bus_connect_system_vexmora(bus.put());
        if (r >= 0) {
                bench::profile_window(true);
                t_call = now_ms();
                r = vx_bus_call_method(bus.get(), "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                       "org.freedesktop.vexmora1.Manager", "StartUnit", &error, reply.put(), "ss",
                                       TARGET, "replace");
                t_reply = now_ms();
        }
        // The reply names the job that the loop goes on to run.
        const char *job = nullptr;
        if (r >= 0 && (r = vx_bus_message_read(reply.get(), "o", &job)) >= 0 &&
            !startswith(job, "/org/freedesktop/vexmora1/job/"))
                r = -EBADMSG;
        if (r < 0) {
                fprintf(stderr, "StartUnit of %s: %s\n", TARGET, bus_error_message(&error, r));
                call_failed = true;
        }
        (void) eventfd_write(client_done.get(), 1);
}

struct Times {
        double total, reply; // total negative when the run failed
        double user, system; // the manager's thread's CPU
        bench::SpawnTimes spawns;
};

// The manager's run, as PID 1 of its own PID namespace with a /proc of that namespace: only there
// does the system manager open its private socket.
Times run_manager() {
        if (unshare(CLONE_NEWNS) < 0 || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                die("proc");
        // A PID 1 reaches for the kernel log and the console: it gets neither of the machine's.
        for (const char *path : {"/dev/kmsg", "/dev/console"})
                if (access(path, F_OK) == 0 && mount("/dev/null", path, nullptr, MS_BIND, nullptr) < 0)
                        die("mount /dev/null");
        log_set_target(LOG_TARGET_CONSOLE);
        write_unit_files();
        setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1);
        setenv("VEXMORA_UNIT_PATH", UNIT_DIR, 1);
        cg_unified_cached(true);

        // A test run keeps the console and the machine's unit directories alone; signals, cgroups, the
        // executor, the SIGCHLD source and the private socket are the real ones.
        if (manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_GENERATORS, &manager) < 0)
                die("manager_new");
        if (lookup_paths_init(&manager->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) <
            0)
                die("lookup_paths_init");
        manager_enumerate_perpetual(manager);
        if (bus_init_private(manager) < 0 || manager->private_listen_fd < 0)
                die("bus_init_private");

        // Every service inherits the manager's environment, which names the FIFO.
        std::string fifo = "/run/bench-services.fifo";
        std::string assignment = std::string(bench::REPORT_FIFO_VARIABLE) + "=" + fifo;
        char *env[] = {assignment.data(), nullptr};
        if (manager_transient_environment_add(manager, env) < 0)
                die("manager_transient_environment_add");
        OwnedFd fd{bench::open_report_fifo(fifo)};
        OwnedEventSource report;
        if (vx_event_add_io(manager->event_loop, report.put(), fd.get(), EPOLLIN, on_report, nullptr) < 0)
                die("vx_event_add_io");
        client_done.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        OwnedEventSource done;
        if (client_done.get() < 0 || vx_event_add_io(
                                             manager->event_loop, done.put(), client_done.get(), EPOLLIN,
                                             [](vx_event_source *s, int, uint32_t, void *) {
                                                     if (call_failed)
                                                             manager->objective = MANAGER_EXIT;
                                                     return vx_event_source_set_enabled(s, VX_EVENT_OFF);
                                             },
                                             nullptr) < 0)
                die("eventfd");

        // Gives up rather than waiting for services that never come: a minute, and more for many.
        OwnedEventSource deadline;
        if (vx_event_add_time_relative(
                    manager->event_loop, deadline.put(), CLOCK_MONOTONIC,
                    (60 + static_cast<uint64_t>(n_services) / 100) * USEC_PER_SEC, 0,
                    [](vx_event_source *, uint64_t, void *) {
                            fprintf(stderr, "deadline passed\n");
                            manager->objective = MANAGER_EXIT;
                            return 0;
                    },
                    nullptr) < 0)
                die("vx_event_add_time_relative");

        // The thread inherits the manager's blocked signals, so that SIGCHLD stays the loop's.
        manager->objective = MANAGER_OK;
        cpu_start = bench::thread_cpu();
        bench::spawn_times = {};
        std::thread client(start_target);
        int r = manager_loop(manager);
        client.join();
        Times t = {t_last - t_call, t_reply - t_call, cpu_last.user - cpu_start.user,
                   cpu_last.system - cpu_start.system, spawns_last};
        if (r < 0 || call_failed || n_reported != n_services) {
                fprintf(stderr, "%d of %d services reported\n", n_reported, n_services);
                t.total = -1;
        }
        // A byte proves the program ran, not that the manager took the service to running.
        for (int i = 0; i < n_services && t.total >= 0; i++) {
                Unit *u = manager_get_unit(manager, service_name(i).c_str());
                if (!u || unit_active_state(u) != UNIT_ACTIVE || !streq(unit_sub_state_to_string(u), "running")) {
                        fprintf(stderr, "%s is %s (%s)\n", service_name(i).c_str(),
                                u ? unit_active_state_to_string(unit_active_state(u)) : "missing",
                                u ? unit_sub_state_to_string(u) : "-");
                        t.total = -1;
                }
        }

        // The services never end by themselves: kill them, and let the manager collect them.
        kill_cgroup("/sys/fs/cgroup/system.slice");
        (void) vx_event_run(manager->event_loop, 100000);
        deadline.reset();
        done.reset();
        report.reset();
        manager = manager_free(manager);
        return t;
}

// Runs the manager in a child that is PID 1 of a new PID namespace; its times come back through
// shared memory.
Times run_vexmora() {
        void *p = mmap(nullptr, sizeof(Times), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                die("mmap");
        auto *shared = new (p) Times{-1, -1, -1, -1, {}};
        if (unshare(CLONE_NEWPID) < 0)
                die("unshare");
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
                die("fork");
        if (pid == 0) {
                *shared = run_manager();
                fflush(stdout);
                _exit(EXIT_SUCCESS);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != EXIT_SUCCESS)
                shared->total = -1;
        Times t = *shared;
        (void) munmap(p, sizeof(Times));
        remove_cgroup_tree("/sys/fs/cgroup/system.slice");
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

// One round: the peers and the manager, on the machine as it is or beside the program's own load.
struct Round {
        bool loaded;
        double load_avg;                // the machine's, over the minute before the round
        double floor, runit, s6, dinit; // negative: failed, or not run
        Times vexmora;
};

// Every round starts from empty directories and makes its own PID namespaces.
Round run_round(bool loaded, bool peers) {
        return bench::run_forked_round(
                Round{loaded, 0, -1, -1, -1, -1, {-1, -1, -1, -1, {}}}, loaded,
                [peers](Round &r) {
                        // The peers first: the manager's run leaves this process in the manager's PID namespace.
                        if (peers) {
                                r.floor = run_fork_exec(n_services);
                                r.runit = bench::run_runsvdir(VX_REPORT_BYTE_PATH, n_services);
                                r.s6 = bench::run_s6_svscan(VX_REPORT_BYTE_PATH, n_services);
                                if (const char *dinit = bench::find_dinit())
                                        r.dinit = bench::run_dinit(dinit, VX_REPORT_BYTE_PATH, n_services);
                        }
                        r.vexmora = run_vexmora();
                },
                [](Round &r) { r.vexmora.total = -1; });
}

// One row of the rounds' table: a negative value prints as failed.
template <typename F>
void print_row(const char *what, const Round *rounds, size_t n, int decimals, F value) {
        printf("  %-46s", what);
        for (size_t i = 0; i < n; i++) {
                double v = value(rounds[i]);
                if (v < 0)
                        printf(" %12s", "failed");
                else
                        printf(" %12.*f", decimals, v);
        }
        printf("\n");
}

void print_spawns(const Round *rounds, size_t n) {
        auto cpu = [](const Round &r) { return r.vexmora.total < 0 ? -1 : r.vexmora.user + r.vexmora.system; };
        print_row("  the manager's thread's CPU until the last report", rounds, n, 1, cpu);
        print_row("    of which in the kernel", rounds, n, 1,
                  [](const Round &r) { return r.vexmora.total < 0 ? -1 : r.vexmora.system; });
        auto per_spawn = [&](const char *what, double bench::SpawnTimes::*field) {
                print_row(what, rounds, n, 1,
                          [&](const Round &r) { return r.vexmora.spawns.per_spawn_us(r.vexmora.spawns.*field); });
        };
        per_spawn("  per spawn (us): in the spawn call", &bench::SpawnTimes::wall_ms);
        per_spawn("    on a processor", &bench::SpawnTimes::run_ms);
        per_spawn("    waiting for a processor", &bench::SpawnTimes::queued_ms);
        print_row("    off the processor, asleep (state D)", rounds, n, 1,
                  [](const Round &r) { return r.vexmora.spawns.per_spawn_us(r.vexmora.spawns.asleep_ms()); });
}

int compare_with_peers() {
        Round rounds[2] = {run_round(false, true), run_round(true, true)};
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);

        printf("%d Type=simple services through one target, until each has written its byte to a FIFO\n", n_services);
        printf("  %-46s %12s %12s\n", "ms", "as it is", "+ busy loops");
        printf("  %-46s %12.1f %12.1f\n", "load average over the minute before", rounds[0].load_avg,
               rounds[1].load_avg);
        printf("  %-46s %12d %12ld\n", "busy loops the benchmark runs beside", 0, bench::short_mode() ? 1L : cpus);
        print_row("vexmora (StartUnit over the private socket)", rounds, 2, 1,
                  [](const Round &r) { return r.vexmora.total; });
        print_row("  of which the call's reply (loading, job queued)", rounds, 2, 1,
                  [](const Round &r) { return r.vexmora.total < 0 ? -1 : r.vexmora.reply; });
        print_spawns(rounds, 2);
        print_row("runsvdir", rounds, 2, 1, [](const Round &r) { return r.runit; });
        print_row("s6-svscan", rounds, 2, 1, [](const Round &r) { return r.s6; });
        if (bench::find_dinit())
                print_row("dinit --container", rounds, 2, 1, [](const Round &r) { return r.dinit; });
        else
                printf("  %-46s   not packaged on this system\n", "dinit");
        print_row("fork+exec floor", rounds, 2, 1, [](const Round &r) { return r.floor; });
        auto ratio = [](double vexmora, double peer) { return vexmora < 0 || peer <= 0 ? -1 : vexmora / peer; };
        print_row("vexmora/runsvdir", rounds, 2, 2, [&](const Round &r) { return ratio(r.vexmora.total, r.runit); });
        print_row("vexmora/s6-svscan", rounds, 2, 2, [&](const Round &r) { return ratio(r.vexmora.total, r.s6); });
        print_row("vexmora/floor", rounds, 2, 2, [&](const Round &r) { return ratio(r.vexmora.total, r.floor); });
        printf("  aim: at most %.0f ms as it is, and at most %.1f times s6-svscan's time in both rounds\n", AIM_MS,
               AIM_S6_RATIO);

        bool ok = true, met = true;
        for (const Round &r : rounds) {
                if (r.vexmora.total < 0 || r.runit < 0 || r.s6 < 0 || r.floor < 0 ||
                    (bench::find_dinit() && r.dinit < 0))
                        ok = false;
                else if (r.vexmora.total > AIM_S6_RATIO * r.s6)
                        met = false;
        }
        if (!ok)
                return EXIT_FAILURE;
        return bench::judged(met && rounds[0].vexmora.total <= AIM_MS);
}

// The manager alone at 1,000 and at 10,000 services (or as many as the descriptor limit allows): what a
// service costs must not grow with how many run.
int compare_scale() {
        int sizes[2] = {bench::work_count(1000, 20), bench::work_count(10000, 200)};
        // Two pidfds a running service, and some to spare: the descriptor limit may allow fewer.
        rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
            2 * static_cast<rlim_t>(sizes[1]) + 1000 > rl.rlim_cur) {
                sizes[1] = static_cast<int>((rl.rlim_cur - 1000) / 2);
                printf("The descriptor limit of %lu, which cannot be raised here, allows %d services\n",
                       static_cast<unsigned long>(rl.rlim_cur), sizes[1]);
        }
        Times t[2];
        double load[2];
        for (int i = 0; i < 2; i++) {
                n_services = sizes[i];
                Round r = run_round(false, false);
                t[i] = r.vexmora;
                load[i] = r.load_avg;
        }
        printf("Type=simple services through one target, the manager alone\n");
        printf("  %-46s %12s %12s\n", "services", std::to_string(sizes[0]).c_str(), std::to_string(sizes[1]).c_str());
        printf("  %-46s %12.1f %12.1f\n", "load average over the minute before", load[0], load[1]);
        auto row = [&](const char *what, auto value) {
                printf("  %-46s", what);
                for (int i = 0; i < 2; i++)
                        t[i].total < 0 ? printf(" %12s", "failed") : printf(" %12.1f", value(t[i], sizes[i]));
                printf("\n");
        };
        row("ms until the last report", [](const Times &x, int) { return x.total; });
        row("us per service", [](const Times &x, int n) { return x.total * 1e3 / n; });
        row("the manager's thread's CPU per service (us)",
            [](const Times &x, int n) { return (x.user + x.system) * 1e3 / n; });
        row("  of which in the kernel (us)", [](const Times &x, int n) { return x.system * 1e3 / n; });
        row("per spawn, in the spawn call (us)",
            [](const Times &x, int) { return x.spawns.per_spawn_us(x.spawns.wall_ms); });
        if (t[0].total < 0 || t[1].total < 0)
                return EXIT_FAILURE;
        double ratio = (t[1].total / sizes[1]) / (t[0].total / sizes[0]);
        printf("  cost per service of %d over that of %d: %.2f, aim at most %.1f\n", sizes[1], sizes[0], ratio,
               AIM_SCALE_RATIO);
        return bench::judged(ratio <= AIM_SCALE_RATIO);
}

bool scale_mode;

int timed_run() {
        bench::raise_nofile_limit();
        log_set_max_level(LOG_WARNING);
        return scale_mode ? compare_scale() : compare_with_peers();
}

} // namespace

int main(int argc, char **argv) {
        for (int i = 1; i < argc; i++) {
                if (strcmp(argv[i], "--scale") == 0)
                        scale_mode = true;
                else if (strncmp(argv[i], "--services=", 11) == 0 && atoi(argv[i] + 11) > 0)
                        n_services = atoi(argv[i] + 11);
                else {
                        fprintf(stderr, "usage: %s [--services=N | --scale]\n", argv[0]);
                        return EXIT_FAILURE;
                }
        }
        if (int r = bench::check_peers_present(); r != 0)
                return r;
        return bench::in_sandbox("vx-bench-start-services", timed_run, scale_mode ? 1800 : 600);
}
