// Starting 1,000 services: 1,000 start jobs, each spawning a small program through the executor that
// reports READY=1 on the notification socket, timed from the requests until every one has reported;
// against runsvdir and s6-svscan starting the same program from 1,000 service directories (reporting
// through a FIFO) in the same run. Everything runs in a private mount namespace with its own /run, a
// scratch cgroup in a private cgroup namespace, and each peer supervisor as PID 1 of its own PID
// namespace, so that killing it takes its whole tree.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bus-error.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "scratch-cgroup.h"
#include "strv.h"
#include "unit.h"

namespace {

constexpr int N_UNITS = 1000;
constexpr double AIM_MS = 400;

double now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

[[noreturn]] void die(const char *what) {
        fprintf(stderr, "%s: %s\n", what, strerror(errno));
        exit(EXIT_FAILURE);
}

// Waits until n bytes came through the FIFO; false after 60 s.
bool read_reports(int fd, int n) {
        char buf[4096];
        double deadline = now_ms() + 60000;
        while (n > 0) {
                pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                if (poll(&p, 1, 1000) < 0 && errno != EINTR)
                        die("poll");
                ssize_t k = read(fd, buf, sizeof buf);
                if (k > 0)
                        n -= static_cast<int>(k);
                else if (k < 0 && errno != EAGAIN && errno != EINTR)
                        die("read");
                if (now_ms() > deadline)
                        return false;
        }
        return true;
}

// One peer supervisor over 1,000 service directories whose run file is the program itself: the time
// from its start until every service has reported, or a negative value when it never got there.
double run_peer(const char *supervisor, const char *option, const char *value, const std::string &dir) {
        if (mkdir(dir.c_str(), 0755) < 0)
                die("mkdir");
        for (int i = 0; i < N_UNITS; i++) {
                std::string s = dir + "/s" + std::to_string(i);
                if (mkdir(s.c_str(), 0755) < 0 || symlink(VX_NOTIFY_READY_PATH, (s + "/run").c_str()) < 0)
                        die("service directory");
        }
        std::string fifo = dir + ".fifo";
        if (mkfifo(fifo.c_str(), 0600) < 0)
                die("mkfifo");
        // Read and write: the FIFO never reads as ended while services come and go.
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
                die("open fifo");
        setenv("VX_REPORT_FIFO", fifo.c_str(), 1);

        double t0 = now_ms();
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD | CLONE_NEWPID, nullptr, nullptr, nullptr, nullptr));
        if (pid < 0)
                die("clone");
        if (pid == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                if (option)
                        execl(supervisor, supervisor, option, value, dir.c_str(), static_cast<char *>(nullptr));
                else
                        execl(supervisor, supervisor, dir.c_str(), static_cast<char *>(nullptr));
                _exit(127);
        }
        bool ok = read_reports(fd, N_UNITS);
        double t = now_ms() - t0;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        unsetenv("VX_REPORT_FIFO");
        close(fd);
        return ok ? t : -1;
}

// A unit type of the benchmark's own: its start spawns the command through the executor, READY=1 ends
// the start job.
struct ReadyUnit {
        Unit meta;
        ExecContext exec;
        ExecCommand command;
        CGroupContext cgroup;
        UnitActiveState state;
        char cgroup_path[32];
};

int n_ready, n_exited, n_failed;
double in_spawn_ms; // inside exec_spawn(), which runs once per start on the manager's thread
Manager *manager;

UnitVTable ready_vtable() {
        UnitVTable v = {};
        v.object_size = sizeof(ReadyUnit);
        v.exec_context_offset = offsetof(ReadyUnit, exec);
        v.cgroup_context_offset = offsetof(ReadyUnit, cgroup);
        v.has_cgroup_runtime = true;
        // The contexts are set up by the first name and released by unit_free().
        v.done = [](Unit *u) { exec_command_done(&reinterpret_cast<ReadyUnit *>(u)->command); };
        v.start = [](Unit *u) -> int {
                auto *r = reinterpret_cast<ReadyUnit *>(u);
                ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_APPLY_PERMISSIONS);
                p.cgroup_path = r->cgroup_path;
                p.notify_socket = u->manager->notify_socket;
                PidRef pid = PIDREF_NULL;
                double t = now_ms();
                int e = exec_spawn(u, &r->command, &r->exec, &p, nullptr, &r->cgroup, &pid);
                in_spawn_ms += now_ms() - t;
                exec_params_shallow_clear(&p);
                if (e < 0)
                        return e;
                e = unit_watch_pidref(u, &pid, true);
                pidref_done(&pid);
                r->state = UNIT_ACTIVATING;
                return e;
        };
        v.active_state = [](Unit *u) { return reinterpret_cast<ReadyUnit *>(u)->state; };
        v.sub_state_to_string = [](Unit *) -> const char * { return "bench"; };
        v.may_gc = [](Unit *) { return false; };
        v.notify_message = [](Unit *u, PidRef *, const struct ucred *, char *const *tags, FDSet *) {
                if (!strv_contains(tags, "READY=1") || !u->job)
                        return;
                reinterpret_cast<ReadyUnit *>(u)->state = UNIT_ACTIVE;
                job_finish_and_invalidate(u->job, JOB_DONE, true, false);
                if (++n_ready == N_UNITS)
                        manager->objective = MANAGER_EXIT;
        };
        v.sigchld_event = [](Unit *u, pid_t, int code, int status) {
                reinterpret_cast<ReadyUnit *>(u)->state = UNIT_INACTIVE;
                if (code != CLD_EXITED || status != 0)
                        n_failed++;
                n_exited++;
        };
        return v;
}

double run_vexmora() {
        static UnitVTable vtable = ready_vtable();
        const UnitVTable *saved = unit_vtable[UNIT_SERVICE];
        unit_vtable[UNIT_SERVICE] = &vtable;
        setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1);
        cg_unified_cached(true);

        // A test run keeps the console and the units directory alone; signals, cgroups and the SIGCHLD
        // source are the real ones, and the notification socket is set up as outside a test run.
        constexpr auto flags = MANAGER_TEST_RUN_GENERATORS;
        if (manager_new(RUNTIME_SCOPE_SYSTEM, flags, &manager) < 0)
                die("manager_new");
        manager->test_run = ManagerTestRunFlags(0);
        if (manager_setup_notify(manager) < 0)
                die("manager_setup_notify");
        manager->test_run = flags;

        ReadyUnit *units[N_UNITS];
        for (int i = 0; i < N_UNITS; i++) {
                std::string name = "r" + std::to_string(i) + ".service";
                auto *u = reinterpret_cast<ReadyUnit *>(unit_new(manager, sizeof(ReadyUnit)));
                if (!u || unit_add_name(&u->meta, name.c_str()) < 0)
                        die("unit");
                u->meta.load_state = UNIT_LOADED;
                snprintf(u->cgroup_path, sizeof u->cgroup_path, "/u%d", i);
                if (cg_create(VEXMORA_CGROUP_CONTROLLER, u->cgroup_path) < 0 ||
                    exec_command_set(&u->command, VX_NOTIFY_READY_PATH, "READY=1", nullptr) < 0)
                        die("unit set-up");
                units[i] = u;
        }

        manager->objective = MANAGER_OK;
        double t0 = now_ms();
        for (ReadyUnit *u : units) {
                ScopedBusError error;
                if (manager_add_job_full(manager, JOB_START, &u->meta, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                         &error, nullptr) < 0)
                        die("manager_add_job_full");
        }
        int r = manager_loop(manager);
        double t = now_ms() - t0;
        if (r < 0 || n_ready != N_UNITS)
                t = -1;

        // Collect the rest of the exits before the units go.
        double deadline = now_ms() + 30000;
        while (n_exited < N_UNITS && now_ms() < deadline)
                (void) vx_event_run(manager->event_loop, 100000);
        if (n_exited < N_UNITS || n_failed > 0) {
                fprintf(stderr, "%d of %d exited, %d failed\n", n_exited, N_UNITS, n_failed);
                t = -1;
        }
        manager = manager_free(manager);
        unit_vtable[UNIT_SERVICE] = saved;
        return t;
}

int timed_run() {
        // The runs hold a descriptor per watched process and socket.
        rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
                rl.rlim_cur = rl.rlim_max;
                (void) setrlimit(RLIMIT_NOFILE, &rl);
        }
        log_set_max_level(LOG_WARNING);

        // The peers first: the manager blocks SIGCHLD and reaps every child of this process.
        double runit = run_peer("/usr/bin/runsvdir", nullptr, nullptr, "/run/bench-runit");
        // s6-svscan supervises at most 500 services unless told more.
        double s6 = run_peer("/usr/bin/s6-svscan", "-c", "2000", "/run/bench-s6");
        double vexmora = run_vexmora();

        printf("%d services started, each reporting once it runs\n", N_UNITS);
        printf("  start jobs through the executor (READY=1): %8.1f ms\n", vexmora);
        printf("    of which inside exec_spawn():            %8.1f ms\n", in_spawn_ms);
        printf("  runsvdir (FIFO):                           %8.1f ms\n", runit);
        printf("  s6-svscan (FIFO):                          %8.1f ms\n", s6);
        if (vexmora > 0 && runit > 0 && s6 > 0)
                printf("  ratio to runsvdir %.2f, to s6-svscan %.2f; aim: at most %.0f ms and ahead of both\n",
                       vexmora / runit, vexmora / s6, AIM_MS);
        fflush(stdout);
        if (vexmora < 0 || runit < 0 || s6 < 0)
                return EXIT_FAILURE;
        return vexmora <= AIM_MS && vexmora < runit && vexmora < s6 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// A private mount namespace with its own /run, and a scratch cgroup of the machine's hierarchy seen
// through a private cgroup namespace on a private /sys/fs/cgroup, removed afterwards.
int in_sandbox(int (*body)()) {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
                die("mount namespace");
        const char *top = "/run/cg";
        if (mkdir(top, 0755) < 0 || mount("cgroup2", top, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                die("cgroup2");
        return run_in_scratch_cgroup(top, "vx-bench-start-jobs", N_UNITS, body);
}

} // namespace

int main() {
        if (geteuid() != 0) {
                fprintf(stderr, "needs root for the namespaces and a scratch cgroup\n");
                return 77;
        }
        for (const char *peer : {"/usr/bin/runsvdir", "/usr/bin/s6-svscan"})
                if (access(peer, X_OK) < 0) {
                        fprintf(stderr, "%s is missing (the runit and s6 packages)\n", peer);
                        return 77;
                }
        return in_sandbox(timed_run);
}
