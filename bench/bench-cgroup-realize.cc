// Realizing 1,000 units' cgroups (create, enable the controllers, write every attribute) on a whole
// machine, run in the qemu guest: the time per unit against a shell loop that makes the same
// directories and writes the same attribute files in the same run, at most 2x; the instructions
// per unit where the guest counts them.
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-setup.h"
#include "cgroup.h"
#include "manager.h"
#include "short-mode.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// Times the cgroup realization of many units against a shell child doing comparable work, both
// below one scratch cgroup named after the process. The main function first builds the scratch
// tree and moves itself into a leaf of it, then swaps in a minimal unit vtable and creates a root
// slice with its services. The two timed parts run one after the other, never together. Only after
// units, vtable and scratch tree are dealt with is the ratio of the two times judged.
const int N_UNITS = bench::work_count(1000, 20);
constexpr double RATIO_MAX = 2.0;

// The Unit has to come first: the allocation is handled as a Unit pointer, and the vtable gives
// the place of the cgroup context as an offset from the same start.
struct BenchUnit {
        Unit meta;
        CGroupContext cgroup;
};

const UnitVTable bench_vtable = {
        .object_size = sizeof(BenchUnit),
        .cgroup_context_offset = offsetof(BenchUnit, cgroup),
        .has_cgroup_runtime = true,
        .active_state = [](Unit *) { return UNIT_ACTIVE; },
};

// Seconds on the monotonic clock, so a change of the system time cannot distort a difference.
double now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns 0 or a negative errno. Without O_CREAT, a missing attribute file is an error.
int write_file(const std::string &path, const char *text) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        // The errno is taken before close(), which could overwrite it.
        int r = write(fd, text, strlen(text)) < 0 ? -errno : 0;
        close(fd);
        return r;
}

// Instructions of this process from here on, where the machine counts them; -1 otherwise.
int open_instruction_counter() {
        struct perf_event_attr a = {};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        // Only user-space instructions count; the work of the kernel on the cgroup files shows in
        // the time but not in this number.
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        // Selects the calling thread on any CPU, with no group. The disabled flag stays zero, so
        // counting starts with this call.
        return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
}

// The files the realization of one unit writes, as a shell loop writes them.
const char *const shell_loop =
        "cd \"$1\" && i=0; while [ $i -lt $2 ]; do d=s$i.service; mkdir $d; "
        "echo 0 > $d/cpu.idle; echo 50 > $d/cpu.weight; echo 'max 100000' > $d/cpu.max; "
        "echo 'default 50' > $d/io.weight; "
        "echo 0 > $d/memory.min; echo 0 > $d/memory.low; echo max > $d/memory.high; echo 536870912 > $d/memory.max; "
        "echo max > $d/memory.swap.max; echo max > $d/memory.zswap.max; echo 0 > $d/memory.oom.group; "
        "echo 100 > $d/pids.max; i=$((i+1)); done";

} // namespace

int main() {
        std::string scratch = "/vx-bench-" + std::to_string(getpid());
        std::string dir = "/sys/fs/cgroup" + scratch;
        // The order follows a cgroup v2 rule: a cgroup below the root cannot hold processes and
        // also pass controllers such as memory to its children. The process therefore moves into
        // the leaf init.scope (writing 0 means the writer itself). The scratch cgroup must have
        // the controllers enabled before its child "shell" can pass them on. The chain stops at
        // the first step that fails.
        if (mkdir(dir.c_str(), 0755) < 0 || write_file(dir + "/cgroup.subtree_control", "+cpu +io +memory +pids") < 0 ||
            mkdir((dir + "/init.scope").c_str(), 0755) < 0 || write_file(dir + "/init.scope/cgroup.procs", "0") < 0 ||
            mkdir((dir + "/shell").c_str(), 0755) < 0 ||
            write_file(dir + "/shell/cgroup.subtree_control", "+cpu +io +memory +pids") < 0) {
                fprintf(stderr, "cannot set up the scratch cgroup %s: %m\n", dir.c_str());
                return 1;
        }

        // The table is global, so the entries are kept for restoring. Both types are replaced
        // because the root is a slice and the others are services.
        const UnitVTable *saved[2] = {unit_vtable[UNIT_SERVICE], unit_vtable[UNIT_SLICE]};
        unit_vtable[UNIT_SERVICE] = unit_vtable[UNIT_SLICE] = &bench_vtable;
        Manager *m = nullptr;
        if (int r = manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m); r < 0) {
                fprintf(stderr, "manager_new: %s\n", strerror(-r));
                return 1;
        }
        // Keeps messages below error level out of the timed loop.
        log_set_max_level(LOG_ERR);

        std::vector<Unit *> units;
        Unit *root = unit_new(m, sizeof(BenchUnit));
        if (!root || unit_add_name(root, "-.slice") < 0)
                return 1;
        // No unit file is read here, so the load state is set by hand.
        root->load_state = UNIT_LOADED;
        for (int i = 0; i < N_UNITS; i++) {
                Unit *u = unit_new(m, sizeof(BenchUnit));
                std::string name = "u" + std::to_string(i) + ".service";
                if (!u || unit_add_name(u, name.c_str()) < 0 ||
                    unit_add_dependency(u, UNIT_IN_SLICE, root, true, UNIT_DEPENDENCY_FILE) < 0)
                        return 1;
                u->load_state = UNIT_LOADED;
                CGroupContext *c = unit_get_cgroup_context(u);
                // These settings correspond to values in the shell loop: weights of 50, 512 << 20
                // = 536870912 for memory.max and 100 for pids.max.
                c->cpu_weight = 50;
                c->io_weight = 50;
                c->memory_max = 512ULL << 20;
                c->tasks_max = CGroupTasksMax{100, 0};
                units.push_back(u);
        }

        int counter = open_instruction_counter();
        long long instructions = 0;
        double start = now();
        for (Unit *u : units)
                if (int r = unit_realize_cgroup(u); r < 0) {
                        fprintf(stderr, "realizing %s: %s\n", u->id, strerror(-r));
                        return 1;
                }
        double ours = now() - start;
        // Read before the fork. A short or failed read turns into -1 and is reported as not
        // counted.
        if (counter >= 0 && read(counter, &instructions, sizeof instructions) != sizeof instructions)
                instructions = -1;

        // This time includes the fork, the start of the shell and the wait for its end, a fixed
        // cost that weighs more when there are few units.
        start = now();
        pid_t pid = fork();
        if (pid == 0) {
                std::string n = std::to_string(N_UNITS), where = dir + "/shell";
                // The "sh" after the script becomes $0, so the directory arrives as $1 and the
                // count as $2.
                execl("/bin/sh", "sh", "-c", shell_loop, "sh", where.c_str(), n.c_str(), nullptr);
                // Reached only if the exec fails; _exit() ends the child without running the exit
                // handlers and stdio flushes inherited from the parent.
                _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        double shell = now() - start;

        manager_free(m);
        // Put back after manager_free(), because until then units with the layout of BenchUnit
        // exist.
        unit_vtable[UNIT_SERVICE] = saved[0];
        unit_vtable[UNIT_SLICE] = saved[1];
        (void) write_file("/sys/fs/cgroup/cgroup.procs", "0");
        (void) cg_trim(VEXMORA_CGROUP_CONTROLLER, scratch.c_str(), true);

        // Looked at after the clean-up, so a failed loop does not skip it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "the shell loop failed\n");
                return 1;
        }
        // With 1,000 units, 0.030 s against 0.020 s gives 30 and 20 us per unit and a ratio of
        // 1.5, within the limit; exactly 2.0 still passes.
        double ratio = ours / shell;
        printf("realize: %.1f us per unit; shell mkdir and writes: %.1f us per unit; ratio %.2f (at most %.1f)\n",
               ours * 1e6 / N_UNITS, shell * 1e6 / N_UNITS, ratio, RATIO_MAX);
        if (counter >= 0 && instructions > 0)
                printf("instructions per unit: %lld\n", instructions / N_UNITS);
        else
                printf("instructions per unit: not counted (no hardware counter in this machine)\n");
        return bench::judged(ratio <= RATIO_MAX);
}
