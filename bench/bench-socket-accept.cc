// Connections per second through a socket unit with Accept=yes on an AF_UNIX path, each served by a
// per-connection service instance that writes one byte and exits; next to s6-ipcserver running the same
// handler on its own path. Clients are 4 processes connecting one after another, each reading until the
// server closes the connection. Both twice: on the machine as it is, and beside a busy loop per
// processor that the program starts itself. Everything runs in a private mount namespace with its own
// /run and a scratch cgroup in a private cgroup namespace; s6-ipcserver runs as PID 1 of its own PID
// namespace.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "async.h"
#include "bus-error.h"
#include "cgroup-util.h"
#include "cpu-load.h"
#include "log.h"
#include "manager.h"
#include "path-lookup.h"
#include "peer-supervisors.h"
#include "process-util.h"
#include "socket.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

using bench::die;
using bench::now_ms;

constexpr int N_CLIENTS = 4;
const int N_CONNECTIONS = N_CLIENTS * bench::work_count(250, 5);
constexpr double AIM_RATIO = 3.0;
constexpr const char *UNIT_DIR = "/run/bench-accept-units";
constexpr const char *OUR_PATH = "/run/bench-accept.sock";
constexpr const char *S6_PATH = "/run/bench-accept-s6.sock";

int connect_unix(const char *path) {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
                die("socket");
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
                close(fd);
                return -1;
        }
        return fd;
}

// One connection served: the handler's byte, then the end of the connection.
bool one_connection(const char *path) {
        int fd = connect_unix(path);
        if (fd < 0)
                return false;
        char buf[16];
        ssize_t n, total = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
                total += n;
        close(fd);
        return n == 0 && total == 1;
}

// Forks the clients, which hold the write end of the returned pipe until they are done; their exit
// status tells whether every connection was served.
int start_clients(const char *path, pid_t *pids) {
        int done[2];
        if (pipe2(done, O_CLOEXEC) < 0)
                die("pipe");
        for (int c = 0; c < N_CLIENTS; c++) {
                pids[c] = fork();
                if (pids[c] < 0)
                        die("fork");
                if (pids[c] == 0) {
                        sigset_t none;
                        sigemptyset(&none);
                        sigprocmask(SIG_SETMASK, &none, nullptr);
                        close(done[0]);
                        for (int i = 0; i < N_CONNECTIONS / N_CLIENTS; i++)
                                if (!one_connection(path))
                                        _exit(EXIT_FAILURE);
                        _exit(EXIT_SUCCESS);
                }
        }
        close(done[1]);
        return done[0];
}

bool clients_succeeded(const pid_t *pids) {
        bool ok = true;
        for (int c = 0; c < N_CLIENTS; c++) {
                int status = 0;
                if (waitpid(pids[c], &status, 0) != pids[c] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        ok = false;
        }
        return ok;
}

double run_s6() {
        pid_t server = bench::start_pid_namespace(
                [](void *) {
                        execl("/usr/bin/s6-ipcserver", "s6-ipcserver", S6_PATH, VX_ACCEPT_HANDLER_PATH,
                              static_cast<char *>(nullptr));
                },
                nullptr);
        // Ready once it accepts.
        for (int i = 0;; i++) {
                int fd = connect_unix(S6_PATH);
                if (fd >= 0) {
                        close(fd);
                        break;
                }
                if (i > 5000)
                        die("s6-ipcserver never listened");
                usleep(1000);
        }
        pid_t pids[N_CLIENTS];
        double t0 = now_ms();
        int done = start_clients(S6_PATH, pids);
        char c;
        while (read(done, &c, 1) > 0) {
        }
        double t = now_ms() - t0;
        close(done);
        bool ok = clients_succeeded(pids);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return ok ? t : -1;
}

Manager *manager;
bench::ThreadCpu manager_cpu; // the manager's thread's CPU over the connections

void write_unit_files() {
        if (mkdir(UNIT_DIR, 0755) < 0)
                die("mkdir");
        std::string dir = UNIT_DIR;
        // Neither limit applies to the peer: the trigger and poll limits are off.
        std::ofstream s(dir + "/bench-accept.socket");
        s << "[Unit]\nDefaultDependencies=no\n\n[Socket]\nListenStream=" << OUR_PATH
          << "\nAccept=yes\nTriggerLimitIntervalSec=0\nPollLimitIntervalSec=0\n";
        std::ofstream t(dir + "/bench-accept@.service");
        t << "[Unit]\nDefaultDependencies=no\n\n[Service]\nExecStart=" VX_ACCEPT_HANDLER_PATH "\n";
        if (!s || !t)
                die("unit files");
}

// The manager's run: a negative value when a step failed or a connection went unserved.
double run_vexmora() {
        write_unit_files();
        setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1);
        setenv("VEXMORA_UNIT_PATH", UNIT_DIR, 1);
        cg_unified_cached(true);
        // The manager runs as PID 1, which reaps whatever is orphaned: here a subreaper, so that what it
        // starts to close descriptors is what a reaper makes. It starts its closer while it is small, as
        // the manager of a machine does.
        if (make_reaper_process(true) < 0)
                die("make_reaper_process");
        if (asynchronous_close_start() < 0)
                die("asynchronous_close_start");
        if (manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_GENERATORS, &manager) < 0)
                die("manager_new");
        if (lookup_paths_init(&manager->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) <
            0)
                die("lookup_paths_init");
        manager_enumerate_perpetual(manager);

        Unit *u = nullptr;
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        if (manager_load_unit(manager, "bench-accept.socket", nullptr, &error, &u) < 0 || u->load_state != UNIT_LOADED)
                die("manager_load_unit");
        if (int e = manager_add_job_full(manager, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                         nullptr);
            e < 0) {
                fprintf(stderr, "start of %s: %s\n", u->id, bus_error_message(&error, e));
                return -1;
        }
        for (double t = now_ms(); SOCKET(u)->state != SOCKET_LISTENING;) {
                if (now_ms() - t > 10000 || vx_event_run(manager->event_loop, 100000) < 0) {
                        fprintf(stderr, "the socket did not get to listening\n");
                        return -1;
                }
        }

        pid_t pids[N_CLIENTS];
        manager->objective = MANAGER_OK;
        bench::profile_window(true);
        bench::ThreadCpu cpu0 = bench::thread_cpu();
        double t0 = now_ms();
        int done = start_clients(OUR_PATH, pids);
        OwnedEventSource ended;
        if (vx_event_add_io(
                    manager->event_loop, ended.put(), done, EPOLLIN,
                    [](vx_event_source *, int fd, uint32_t, void *) {
                            char c;
                            if (read(fd, &c, 1) <= 0)
                                    manager->objective = MANAGER_EXIT;
                            return 0;
                    },
                    nullptr) < 0)
                die("vx_event_add_io");
        OwnedEventSource deadline;
        if (vx_event_add_time_relative(
                    manager->event_loop, deadline.put(), CLOCK_MONOTONIC, 60 * USEC_PER_SEC, 0,
                    [](vx_event_source *, uint64_t, void *) {
                            fprintf(stderr, "deadline passed\n");
                            manager->objective = MANAGER_EXIT;
                            return 0;
                    },
                    nullptr) < 0)
                die("vx_event_add_time_relative");
        int r = manager_loop(manager);
        double t = now_ms() - t0;
        bench::ThreadCpu cpu1 = bench::thread_cpu();
        bench::profile_window(false);
        manager_cpu = {cpu1.user - cpu0.user, cpu1.system - cpu0.system};
        ended.reset();
        deadline.reset();
        close(done);
        // The manager reaps every child of this process, the clients too: their status is gone, so a
        // failed client shows as unserved connections.
        (void) pids;
        unsigned accepted = SOCKET(u)->n_accepted;
        if (r < 0 || accepted != static_cast<unsigned>(N_CONNECTIONS)) {
                fprintf(stderr, "%u of %d connections accepted\n", accepted, N_CONNECTIONS);
                t = -1;
        }
        kill_cgroup("/sys/fs/cgroup/system.slice");
        (void) vx_event_run(manager->event_loop, 100000);
        manager = manager_free(manager);
        return t;
}

// One round, s6-ipcserver's then the manager's, on the machine as it is or beside the program's own
// load.
struct Round {
        double load_avg;    // the machine's, over the minute before the round
        double vexmora, s6; // negative: failed
        bench::ThreadCpu manager_cpu;
};

Round run_round(bool loaded) {
        return bench::run_forked_round(
                Round{0, -1, -1, {0, 0}}, loaded,
                [](Round &r) {
                        // The peer first: the manager blocks SIGCHLD and reaps every child of this process.
                        r.s6 = run_s6();
                        r.vexmora = run_vexmora();
                        r.manager_cpu = manager_cpu;
                },
                [](Round &r) { r.vexmora = -1; });
}

int timed_run() {
        bench::raise_nofile_limit();
        log_set_max_level(LOG_WARNING);

        Round rounds[2] = {run_round(false), run_round(true)};
        printf("%d connections on an AF_UNIX path from %d sequential clients, one handler process each\n",
               N_CONNECTIONS, N_CLIENTS);
        printf("  %-46s %12s %12s\n", "", "as it is", "+ busy loops");
        printf("  %-46s %12.1f %12.1f\n", "load average over the minute before", rounds[0].load_avg,
               rounds[1].load_avg);
        printf("  %-46s %12d %12ld\n", "busy loops the benchmark runs beside", 0,
               bench::short_mode() ? 1L : sysconf(_SC_NPROCESSORS_ONLN));
        auto row = [&](const char *what, auto value, int decimals) {
                printf("  %-46s", what);
                for (const Round &r : rounds) {
                        double v = value(r);
                        v < 0 ? printf(" %12s", "failed") : printf(" %12.*f", decimals, v);
                }
                printf("\n");
        };
        row(
                "vexmora (Accept=yes, a service per connection), ms", [](const Round &r) { return r.vexmora; }, 1);
        row(
                "  connections/s",
                [](const Round &r) { return r.vexmora < 0 ? -1 : N_CONNECTIONS * 1000.0 / r.vexmora; }, 0);
        row(
                "  the manager's thread's CPU, ms",
                [](const Round &r) { return r.vexmora < 0 ? -1 : r.manager_cpu.user + r.manager_cpu.system; }, 1);
        row(
                "    of which in the kernel", [](const Round &r) { return r.vexmora < 0 ? -1 : r.manager_cpu.system; },
                1);
        row(
                "s6-ipcserver, ms", [](const Round &r) { return r.s6; }, 1);
        row(
                "  connections/s", [](const Round &r) { return r.s6 < 0 ? -1 : N_CONNECTIONS * 1000.0 / r.s6; }, 0);
        row(
                "vexmora/s6-ipcserver (time)",
                [](const Round &r) { return r.vexmora < 0 || r.s6 <= 0 ? -1 : r.vexmora / r.s6; }, 2);
        printf("  aim: at most %.1f times s6-ipcserver's time in both rounds\n", AIM_RATIO);
        bool met = true;
        for (const Round &r : rounds) {
                if (r.vexmora < 0 || r.s6 < 0)
                        return EXIT_FAILURE;
                met = met && r.vexmora / r.s6 <= AIM_RATIO;
        }
        return bench::judged(met);
}

} // namespace

int main() {
        if (geteuid() != 0) {
                fprintf(stderr, "needs root for the namespaces and a scratch cgroup\n");
                return bench::missing_peer();
        }
        if (access("/usr/bin/s6-ipcserver", X_OK) < 0) {
                fprintf(stderr, "/usr/bin/s6-ipcserver is missing (the s6 package)\n");
                return bench::missing_peer();
        }
        return bench::in_sandbox("vx-bench-socket-accept", timed_run);
}
