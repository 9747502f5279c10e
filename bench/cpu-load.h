// A load the benchmark makes itself, so that the loaded figure means the same on any machine: one
// process per processor spinning in user space, in the caller's cgroup, as plain tasks of the default
// priority. They end with the caller (a parent-death signal) at the latest.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace bench {

class CpuLoad {
      public:
        CpuLoad() = default;
        CpuLoad(const CpuLoad &) = delete;
        CpuLoad &operator=(const CpuLoad &) = delete;
        ~CpuLoad() { stop(); }

        // n loops, or one per processor for n <= 0.
        void start(long n = 0) {
                if (n <= 0)
                        n = sysconf(_SC_NPROCESSORS_ONLN);
                pid_t parent = getpid();
                for (long i = 0; i < n; i++) {
                        pid_t pid = fork();
                        if (pid < 0)
                                break;
                        if (pid == 0) {
                                (void) prctl(PR_SET_PDEATHSIG, SIGKILL);
                                if (getppid() != parent)
                                        _exit(EXIT_SUCCESS);
                                for (;;)
                                        asm volatile("" ::: "memory");
                        }
                        pids_.push_back(pid);
                }
        }

        void stop() {
                for (pid_t pid : pids_)
                        (void) kill(pid, SIGKILL);
                for (pid_t pid : pids_)
                        (void) waitpid(pid, nullptr, 0);
                pids_.clear();
        }

        bool running() const { return !pids_.empty(); }

      private:
        std::vector<pid_t> pids_;
};

} // namespace bench
