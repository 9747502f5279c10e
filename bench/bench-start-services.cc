// Starting 1,000 trivial Type=simple services pulled in by one target, end to end: from one StartUnit
// of the target over the manager's private socket (which loads the target and the 1,000 unit files and
// queues the job) until the 1,000th service has written its one byte to a shared FIFO. The program
// links only the C library. In the same run: runsvdir, s6-svscan and, where packaged, dinit over 1,000
// services running the same program, and the floor, one process forking and executing it 1,000 times.
// Everything runs in a private mount namespace with its own /run and a scratch cgroup in a private
// cgroup namespace; the manager and each peer run as PID 1 of their own PID namespace.
#include <stdio.h>
#include <stdlib.h>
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
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup-util.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "path-lookup.h"
#include "peer-supervisors.h"
#include "string-util.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

using bench::die;
using bench::now_ms;

const int N_SERVICES = bench::work_count(1000, 20);
constexpr double AIM_MS = 400;
constexpr double AIM_S6_RATIO = 1.5; // at most this times s6-svscan's time in the same run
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
double t_call, t_reply, t_last;       // when the call went out, its reply came and the last service reported
bench::ThreadCpu cpu_start, cpu_last; // the manager's thread's CPU time at the loop's start and at the last report

OwnedFd client_done; // the client thread's end: the loop gives up when its call failed
std::atomic<bool> call_failed;

int on_report(vx_event_source *, int fd, uint32_t, void *) {
        char buf[4096];
        ssize_t k;
        while ((k = read(fd, buf, sizeof buf)) > 0)
                n_reported += static_cast<int>(k);
        if (n_reported >= N_SERVICES) {
                t_last = now_ms();
                bench::profile_window(false);
                cpu_last = bench::thread_cpu();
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

        // The thread inherits the manager's blocked signals, so that SIGCHLD stays the loop's.
        manager->objective = MANAGER_OK;
        cpu_start = bench::thread_cpu();
        std::thread client(start_target);
        int r = manager_loop(manager);
        client.join();
        Times t = {t_last - t_call, t_reply - t_call, cpu_last.user - cpu_start.user,
                   cpu_last.system - cpu_start.system};
        if (r < 0 || call_failed || n_reported != N_SERVICES) {
                fprintf(stderr, "%d of %d services reported\n", n_reported, N_SERVICES);
                t.total = -1;
        }
        // A byte proves the program ran, not that the manager took the service to running.
        for (int i = 0; i < N_SERVICES && t.total >= 0; i++) {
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
        auto *shared = new (p) Times{-1, -1, -1, -1};
        if (unshare(CLONE_NEWPID) < 0)
                die("unshare");
        pid_t pid = fork();
        if (pid < 0)
                die("fork");
        if (pid == 0) {
                *shared = run_manager();
                _exit(EXIT_SUCCESS);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != EXIT_SUCCESS)
                shared->total = -1;
        Times t = *shared;
        (void) munmap(p, sizeof(Times));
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

        // The peers first: the manager's run leaves this process in the manager's PID namespace.
        double floor = run_fork_exec(N_SERVICES);
        double runit = bench::run_runsvdir(VX_REPORT_BYTE_PATH, N_SERVICES);
        double s6 = bench::run_s6_svscan(VX_REPORT_BYTE_PATH, N_SERVICES);
        const char *dinit = bench::find_dinit();
        double dinit_ms = dinit ? bench::run_dinit(dinit, VX_REPORT_BYTE_PATH, N_SERVICES) : -1;
        Times vexmora = run_vexmora();

        printf("%d Type=simple services through one target, until each has written its byte to a FIFO\n", N_SERVICES);
        print_row("vexmora (StartUnit over the private socket):", vexmora.total, -1);
        printf("    of which the call's reply (loading, job queued): %8.1f ms\n", vexmora.reply);
        printf("    the manager's thread's CPU until the last report: %8.1f ms (user %.1f, kernel %.1f)\n",
               vexmora.user + vexmora.system, vexmora.user, vexmora.system);
        print_row("runsvdir:", runit, vexmora.total);
        print_row("s6-svscan -c 2000:", s6, vexmora.total);
        if (dinit)
                print_row("dinit --container:", dinit_ms, vexmora.total);
        else
                printf("  %-44s   not packaged on this system\n", "dinit:");
        print_row("fork+exec floor:", floor, vexmora.total);
        double load_avg[3] = {0, 0, 0};
        (void) getloadavg(load_avg, 3);
        printf("  aim: at most %.0f ms and %.1f times s6-svscan's; load average %.2f %.2f %.2f on %ld CPUs\n", AIM_MS,
               AIM_S6_RATIO, load_avg[0], load_avg[1], load_avg[2], sysconf(_SC_NPROCESSORS_ONLN));
        if (vexmora.total < 0 || runit < 0 || s6 < 0 || floor < 0 || (dinit && dinit_ms < 0))
                return EXIT_FAILURE;
        int status = bench::judged(vexmora.total <= AIM_MS && vexmora.total <= AIM_S6_RATIO * s6);
        fflush(stdout);
        return status;
}

} // namespace

int main() {
        if (int r = bench::check_peers_present(); r != 0)
                return r;
        return bench::in_sandbox("vx-bench-start-services", timed_run);
}
