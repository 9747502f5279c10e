// A unit's mount namespace for ProtectSystem=strict, PrivateTmp= and PrivateDevices=: setup_namespace() in a
// forked child that then executes /bin/true, against bwrap building the same view (read-only /, private
// /tmp, minimal /dev) for /bin/true, in the same run and in real time. Runs as root, in a mount namespace
// of its own with private /run, /tmp and /var/tmp.
#include <errno.h>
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

#include <initializer_list>

#include "log.h"
#include "namespace.h"
#include "short-mode.h"

// Times two ways of running /bin/true in a mount namespace and turns the ratio of the totals into
// the exit status. main() first gives the process private scratch mounts and probes peer() once,
// leaving through bench::missing_peer() if either fails. It then fills a single
// NamespaceParameters that every ours() call shares, and runs N_RUNS of peer() followed by N_RUNS
// of ours(). Both go through wait_ok(), so one failed child ends the program without a verdict.
extern char **environ;

namespace {

const int N_RUNS = bench::work_count(300, 5);
constexpr double MAX_RATIO = 1.5;

double now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The recursive MS_PRIVATE has to come before the tmpfs mounts: with shared propagation they would
// also appear in the namespace this process came from.
bool private_scratch() {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                return false;
        for (const char *d : {"/run", "/tmp", "/var/tmp"})
                if (mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
                        return false;
        // The tmpfs mounts start as 0755, so the two temporary directories get their usual sticky,
        // world-writable mode here, while /run stays as mounted.
        return chmod("/tmp", 01777) == 0 && chmod("/var/tmp", 01777) == 0;
}

// A failed fork() passes -1 in and is rejected before waitpid(), where -1 would mean any child.
// Death by a signal counts as failure too.
bool wait_ok(pid_t pid) {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ours(const NamespaceParameters *p) {
        pid_t pid = fork();
        // The child leaves only by execve() or _exit(), so it never returns into main()'s loop or
        // flushes stdio buffers copied from the parent.
        if (pid == 0) {
                if (setup_namespace(p, nullptr) < 0)
                        _exit(EXIT_FAILURE);
                char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
                execve(argv[0], argv, environ);
                _exit(EXIT_FAILURE);
        }
        return wait_ok(pid);
}

bool peer() {
        const char *argv[] = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", "/tmp", "/bin/true", nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "bwrap", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
                return false;
        return wait_ok(pid);
}

} // namespace

int main() {
        log_set_max_level(LOG_WARNING);
        if (!private_scratch()) {
                fprintf(stderr, "No private mount namespace (not root?): %s\n", strerror(errno));
                return bench::missing_peer();
        }
        if (!peer()) {
                fprintf(stderr, "bwrap is missing or cannot run here.\n");
                return bench::missing_peer();
        }

        char *tmp = nullptr, *var_tmp = nullptr;
        if (setup_tmp_dirs("bench.service", &tmp, &var_tmp) < 0)
                return EXIT_FAILURE;
        char *inner_tmp = nullptr, *inner_var_tmp = nullptr;
        if (asprintf(&inner_tmp, "%s/tmp", tmp) < 0 || asprintf(&inner_var_tmp, "%s/tmp", var_tmp) < 0)
                return EXIT_FAILURE;

        // The parameters hold plain pointers to the inner path strings, which are therefore freed
        // only after the last run.
        NamespaceParameters p{};
        p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
        p.protect_system = PROTECT_SYSTEM_STRICT;
        p.private_tmp = PRIVATE_TMP_CONNECTED;
        p.tmp_dir = inner_tmp;
        p.var_tmp_dir = inner_var_tmp;
        p.private_dev = true;

        double t0 = now_ms();
        for (int i = 0; i < N_RUNS; i++)
                if (!peer())
                        return EXIT_FAILURE;
        // This one reading ends the bwrap loop and starts the other. Totals of 600 ms and 900 ms
        // would give a ratio of 1.50, which still passes.
        double t1 = now_ms();
        for (int i = 0; i < N_RUNS; i++)
                if (!ours(&p))
                        return EXIT_FAILURE;
        double t2 = now_ms();

        double bwrap = t1 - t0, setup = t2 - t1, ratio = setup / bwrap;
        printf("%d namespaces (ProtectSystem=strict, PrivateTmp=, PrivateDevices=) for /bin/true:\n", N_RUNS);
        printf("  bwrap:           %8.1f ms (%.3f ms each)\n", bwrap, bwrap / N_RUNS);
        printf("  setup_namespace: %8.1f ms (%.3f ms each)\n", setup, setup / N_RUNS);
        printf("  ratio: %.2f (at most %.1f)\n", ratio, MAX_RATIO);
        free(inner_tmp);
        free(inner_var_tmp);
        free(tmp);
        free(var_tmp);
        return bench::judged(ratio <= MAX_RATIO);
}
