// Where the manager's thread spends the time of its spawns. libvexmora-core calls posix_spawn_wrapper_full()
// through its procedure linkage table, so the definition here, in the benchmark program, takes those
// calls and hands them on to the library's. Per call it reads the thread's processor time and its wait
// on the run queue (/proc/thread-self/schedstat, brought up to date at every switch): what is neither is
// time off the processor, asleep in the kernel, which in a spawn is the wait until the child has
// executed the executor.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "pidref.h"
#include "process-util.h"

namespace bench {

struct SpawnTimes {
        int n = 0;
        double wall_ms = 0, run_ms = 0, queued_ms = 0; // inside the spawns: in all, on a processor, waiting for one
        double asleep_ms() const { return wall_ms - run_ms - queued_ms; }
        double per_spawn_us(double ms) const { return n > 0 ? ms * 1e3 / n : 0; }
};

inline SpawnTimes spawn_times;

namespace spawn_probe {

// The thread's processor time and run-queue wait so far, in ns; false when the kernel does not tell.
// The run time in schedstat lags until the next tick; the thread's clock does not.
inline bool schedstat(unsigned long long *run, unsigned long long *queued) {
        thread_local int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        char buf[128];
        ssize_t k = fd >= 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
        unsigned long long stale_run = 0;
        if (k <= 0)
                return false;
        buf[k] = 0;
        timespec ts;
        if (sscanf(buf, "%llu %llu", &stale_run, queued) != 2 || clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) < 0)
                return false;
        *run = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
        return true;
}

inline double mono_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace spawn_probe

} // namespace bench

extern "C" int posix_spawn_wrapper_full(const char *path, char *const *argv, char *const *envp, const char *cgroup,
                                        int keep_below, bool boost, PidRef *ret_pidref) {
        using Spawn = decltype(&posix_spawn_wrapper_full);
        static Spawn real =
                reinterpret_cast<Spawn>(dlvsym(RTLD_NEXT, "posix_spawn_wrapper_full", "LIBVEXMORA_SHARED_1"));
        if (!real) {
                fprintf(stderr, "the library's posix_spawn_wrapper_full is not found\n");
                abort();
        }
        unsigned long long run0 = 0, queued0 = 0, run1 = 0, queued1 = 0;
        double t0 = bench::spawn_probe::mono_ms();
        bool known = bench::spawn_probe::schedstat(&run0, &queued0);
        int r = real(path, argv, envp, cgroup, keep_below, boost, ret_pidref);
        known = known && bench::spawn_probe::schedstat(&run1, &queued1);
        double t1 = bench::spawn_probe::mono_ms();
        if (known) {
                bench::SpawnTimes &s = bench::spawn_times;
                s.n++;
                s.wall_ms += t1 - t0;
                s.run_ms += static_cast<double>(run1 - run0) / 1e6;
                s.queued_ms += static_cast<double>(queued1 - queued0) / 1e6;
        }
        return r;
}
