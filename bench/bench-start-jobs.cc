// Starting 1,000 services: 1,000 start jobs, each spawning a small program through the executor that
// reports READY=1 on the notification socket and stays up, timed from the requests until every one has
// reported;
// against runsvdir and s6-svscan starting the same program from 1,000 service directories (reporting
// through a FIFO) in the same run. Everything runs in a private mount namespace with its own /run, a
// scratch cgroup in a private cgroup namespace, and each peer supervisor as PID 1 of its own PID
// namespace, so that killing it takes its whole tree.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus-error.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "log.h"
#include "manager.h"
#include "peer-supervisors.h"
#include "spawn-probe.h"
#include "pidref.h"
#include "strv.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

using bench::die;
using bench::now_ms;

const int N_UNITS = bench::work_count(1000, 20);
constexpr double AIM_MS = 400;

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
bool stopping;      // the programs are being killed: their deaths are no failures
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
                if (!stopping && (code != CLD_EXITED || status != 0))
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

        std::vector<ReadyUnit *> units(N_UNITS);
        for (int i = 0; i < N_UNITS; i++) {
                std::string name = "r" + std::to_string(i) + ".service";
                auto *u = reinterpret_cast<ReadyUnit *>(unit_new(manager, sizeof(ReadyUnit)));
                if (!u || unit_add_name(&u->meta, name.c_str()) < 0)
                        die("unit");
                u->meta.load_state = UNIT_LOADED;
                // Zeroed, the state would read as active, and the start job would be done at once.
                u->state = UNIT_INACTIVE;
                snprintf(u->cgroup_path, sizeof u->cgroup_path, "/u%d", i);
                if (cg_create(VEXMORA_CGROUP_CONTROLLER, u->cgroup_path) < 0 ||
                    exec_command_set(&u->command, VX_NOTIFY_READY_PATH, "--stay", nullptr) < 0)
                        die("unit set-up");
                units[i] = u;
        }

        manager->objective = MANAGER_OK;
        double t0 = now_ms();
        for (ReadyUnit *u : units) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                if (manager_add_job_full(manager, JOB_START, &u->meta, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                         &error, nullptr) < 0)
                        die("manager_add_job_full");
        }
        // A READY=1 that never comes must not hang the run: it gives up after a minute, and more for many.
        OwnedEventSource give_up;
        if (vx_event_add_time_relative(
                    manager->event_loop, give_up.put(), CLOCK_MONOTONIC,
                    (60 + static_cast<uint64_t>(N_UNITS) / 100) * USEC_PER_SEC, 0,
                    [](vx_event_source *, uint64_t, void *) {
                            fprintf(stderr, "deadline passed: %d of %d reported READY=1\n", n_ready, N_UNITS);
                            manager->objective = MANAGER_EXIT;
                            return 0;
                    },
                    nullptr) < 0)
                die("vx_event_add_time_relative");
        int r = manager_loop(manager);
        double t = now_ms() - t0;
        give_up.reset();
        if (r < 0 || n_ready != N_UNITS)
                t = -1;

        // The programs stay up once ready, as services do: a program that reported and ended at once
        // could be reaped before its report is read, which then names no unit. They are killed now,
        // and their exits collected before the units go.
        stopping = true;
        for (ReadyUnit *u : units)
                kill_cgroup(std::string("/sys/fs/cgroup") + u->cgroup_path);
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
        bench::raise_nofile_limit();
        log_set_max_level(LOG_WARNING);

        // The peers first: the manager blocks SIGCHLD and reaps every child of this process.
        double runit = bench::run_runsvdir(VX_NOTIFY_READY_PATH, N_UNITS);
        double s6 = bench::run_s6_svscan(VX_NOTIFY_READY_PATH, N_UNITS);
        double vexmora = run_vexmora();

        printf("%d services started, each reporting once it runs\n", N_UNITS);
        printf("  start jobs through the executor (READY=1): %8.1f ms\n", vexmora);
        printf("    of which inside exec_spawn():            %8.1f ms\n", in_spawn_ms);
        const bench::SpawnTimes &st = bench::spawn_times;
        printf("    per spawn (us): in the spawn call %.1f, on a processor %.1f, waiting for one %.1f, asleep %.1f\n",
               st.per_spawn_us(st.wall_ms), st.per_spawn_us(st.run_ms), st.per_spawn_us(st.queued_ms),
               st.per_spawn_us(st.asleep_ms()));
        printf("  runsvdir (FIFO):                           %8.1f ms\n", runit);
        printf("  s6-svscan (FIFO):                          %8.1f ms\n", s6);
        if (vexmora > 0 && runit > 0 && s6 > 0)
                printf("  ratio to runsvdir %.2f, to s6-svscan %.2f; aim: at most %.0f ms and ahead of both\n",
                       vexmora / runit, vexmora / s6, AIM_MS);
        if (vexmora < 0 || runit < 0 || s6 < 0)
                return EXIT_FAILURE;
        int status = bench::judged(vexmora <= AIM_MS && vexmora < runit && vexmora < s6);
        fflush(stdout);
        return status;
}

} // namespace

int main() {
        if (int r = bench::check_peers_present(); r != 0)
                return r;
        return bench::in_sandbox("vx-bench-start-jobs", timed_run);
}
