// Spawning unit processes: 1,000 runs of /bin/true through the executor, each into a scratch cgroup of
// its own and reaped, against 1,000 plain posix_spawn() of /bin/true in the same run; with
// --instructions, the manager's instructions per spawn under callgrind instead; with --executor-start,
// the executor's own instructions (the dynamic loader's included) and system calls from its exec to the
// command's, under callgrind and strace.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "callgrind-count.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "scratch-cgroup.h"
#include "short-mode.h"
#include "unit.h"

extern char **environ;

namespace {

const int N_SPAWNS = bench::work_count(1000, 20);
constexpr double MAX_RATIO = 3.0;
// The executor's start, at most: half of what it took before it was linked statically.
constexpr double MAX_START_INSTRUCTIONS = 289000, MAX_START_SYSCALLS = 79;

double now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A unit type of its own whose objects embed the execution and resource-control contexts.
struct SpawnUnit {
        Unit meta;
        ExecContext exec;
        ExecCommand command;
        CGroupContext cgroup;
};

struct Bench {
        UnitVTable vtable = {};
        const UnitVTable *saved = nullptr;
        Manager *m = nullptr;
        SpawnUnit *u = nullptr;
        double in_call_ms = 0; // inside exec_spawn(), the manager's own share

        explicit Bench(const char *executor = VX_EXECUTOR_PATH) {
                vtable.object_size = sizeof(SpawnUnit);
                vtable.exec_context_offset = offsetof(SpawnUnit, exec);
                vtable.cgroup_context_offset = offsetof(SpawnUnit, cgroup);
                vtable.has_cgroup_runtime = true;
                saved = unit_vtable[UNIT_SERVICE];
                unit_vtable[UNIT_SERVICE] = &vtable;
                setenv("VEXMORA_EXECUTOR_PATH", executor, 1);
                log_set_max_level(LOG_WARNING);
                if (manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_MINIMAL, &m) < 0)
                        abort();
                u = reinterpret_cast<SpawnUnit *>(unit_new(m, sizeof(SpawnUnit)));
                if (!u || unit_add_name(&u->meta, "bench.service") < 0)
                        abort();
                if (exec_command_set(&u->command, "/bin/true", nullptr) < 0)
                        abort();
        }
        ~Bench() {
                exec_command_done(&u->command);
                manager_free(m);
                unit_vtable[UNIT_SERVICE] = saved;
        }

        void spawn(const char *cgroup) {
                ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_APPLY_PERMISSIONS);
                p.cgroup_path = cgroup;
                PidRef pid = PIDREF_NULL;
                double t = now_ms();
                int r = exec_spawn(&u->meta, &u->command, &u->exec, &p, nullptr, &u->cgroup, &pid);
                in_call_ms += now_ms() - t;
                if (r < 0)
                        abort();
                exec_params_shallow_clear(&p);
                int status;
                if (waitpid(pid.pid, &status, 0) != pid.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        abort();
                pidref_done(&pid);
        }
};

void plain_spawn() {
        char arg0[] = "/bin/true";
        char *argv[] = {arg0, nullptr};
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
                abort();
        int status;
        if (waitpid(pid, &status, 0) != pid)
                abort();
}

// A private mount namespace with a cgroup2 mount of the machine's hierarchy for the scratch cgroup.
int in_scratch_cgroup(int (*body)()) {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
                perror("mount namespace");
                return EXIT_FAILURE;
        }
        char top[] = "/tmp/vx-bench-cg-XXXXXX";
        if (!mkdtemp(top) || mount("cgroup2", top, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
                perror("cgroup2");
                return EXIT_FAILURE;
        }
        return run_in_scratch_cgroup(top, "vx-bench-exec-spawn", body);
}

int timed_run() {
        cg_unified_cached(true);
        Bench b;
        std::vector<std::string> paths(N_SPAWNS);
        for (int i = 0; i < N_SPAWNS; i++) {
                paths[i] = "/u" + std::to_string(i);
                if (cg_create(VEXMORA_CGROUP_CONTROLLER, paths[i].c_str()) < 0)
                        abort();
        }

        double t0 = now_ms();
        for (int i = 0; i < N_SPAWNS; i++)
                plain_spawn();
        double t1 = now_ms();
        for (int i = 0; i < N_SPAWNS; i++)
                b.spawn(paths[i].c_str());
        double t2 = now_ms();

        double plain = t1 - t0, executor = t2 - t1, ratio = executor / plain;
        printf("%d spawns of /bin/true, each reaped\n", N_SPAWNS);
        printf("  posix_spawn:                             %8.1f ms (%6.1f us each)\n", plain, plain * 1e3 / N_SPAWNS);
        printf("  exec_spawn through the executor, cgroup: %8.1f ms (%6.1f us each)\n", executor,
               executor * 1e3 / N_SPAWNS);
        printf("  of which inside exec_spawn():            %8.1f ms (%6.1f us each)\n", b.in_call_ms,
               b.in_call_ms * 1e3 / N_SPAWNS);
        printf("  ratio: %.2f (at most %.1f)\n", ratio, MAX_RATIO);
        fflush(stdout);
        return bench::judged(ratio <= MAX_RATIO);
}

void count_instructions() {
        // No cgroup under callgrind: the manager's side of the spawn is the same without one.
        Bench b;
        b.spawn(nullptr);
        callgrind_count::region("exec_spawn", "per spawn", 100, [&] {
                for (int i = 0; i < 100; i++)
                        b.spawn(nullptr);
        });
}

std::string read_text(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One spawn of /bin/true whose executor runs under tool; the tool's output goes to out.
void spawn_under(const std::string &tool) {
        setenv("VX_EXECUTOR_REAL", VX_EXECUTOR_PATH, 1);
        setenv("VX_TOOL", tool.c_str(), 1);
        Bench b(VX_EXECUTOR_UNDER_TOOL_PATH);
        b.spawn(nullptr);
}

// The executor from its own exec to the command's: instructions under callgrind, system calls under
// strace (those of the command itself not counted).
int count_executor_start() {
        char dir[] = "/tmp/vx-bench-executor-start-XXXXXX";
        if (!mkdtemp(dir)) {
                perror("mkdtemp");
                return EXIT_FAILURE;
        }
        std::string cg = std::string(dir) + "/callgrind.out", st = std::string(dir) + "/strace.out";
        // Callgrind writes nothing at an exec: the count is dumped as the executor calls it.
        spawn_under("valgrind --tool=callgrind --dump-before=execve --callgrind-out-file=" + cg);
        spawn_under("strace -qq -o " + st);
        double instructions = -1;
        std::istringstream cgs(read_text(cg + ".1"));
        for (std::string line; std::getline(cgs, line);)
                if (line.starts_with("summary: ") || line.starts_with("totals: "))
                        instructions = std::stod(line.substr(line.find(' ') + 1));
        // The first line is the executor's own exec, the next exec is the command's.
        int calls = -1;
        std::istringstream sts(read_text(st));
        for (std::string line; std::getline(sts, line);) {
                if (line.find("execve(") != std::string::npos && calls >= 0) {
                        calls++;
                        break;
                }
                if (line.find("execve(") != std::string::npos)
                        calls = 0;
                else if (calls >= 0 && !line.starts_with("+++") && !line.starts_with("---"))
                        calls++;
        }
        (void) unlink(cg.c_str());
        (void) unlink((cg + ".1").c_str());
        (void) unlink(st.c_str());
        (void) rmdir(dir);
        printf("The executor, from its exec to the command's (/bin/true):\n");
        printf("  instructions (callgrind, the dynamic loader's included): %10.0f (at most %.0f)\n", instructions,
               MAX_START_INSTRUCTIONS);
        printf("  system calls (strace):                                   %10d (at most %.0f)\n", calls,
               MAX_START_SYSCALLS);
        fflush(stdout);
        if (instructions < 0 || calls < 0)
                return EXIT_FAILURE;
        return bench::judged(instructions <= MAX_START_INSTRUCTIONS && calls <= MAX_START_SYSCALLS);
}

} // namespace

int main(int argc, char **argv) {
        if (argc == 2 && strcmp(argv[1], "--executor-start") == 0) {
                for (const char *tool : {"valgrind", "strace"})
                        if (system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) != 0) {
                                fprintf(stderr, "%s is missing\n", tool);
                                return bench::missing_peer();
                        }
                return count_executor_start();
        }
        if (std::optional<int> status =
                    callgrind_count::instructions_mode(argc, argv, "instructions", count_instructions))
                return *status;
        if (geteuid() != 0) {
                fprintf(stderr, "needs root for a scratch cgroup\n");
                return bench::missing_peer();
        }
        return in_scratch_cgroup(timed_run);
}
