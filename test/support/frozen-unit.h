// A unit's processes under the kernel's freezer: a child that counts while it runs, and the wait for the
// kernel's "frozen" report that the unit then reads as its event handling would.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "cgroup.h"
#include "files.h"
#include "unit.h"

namespace vxtest {

// The unit's cgroup directory in the sandbox's cgroup2 mount.
inline std::string unit_cgroup_dir(Unit *u) {
        return std::string("/sys/fs/cgroup") + unit_get_cgroup_runtime(u)->cgroup_path;
}

// Waits until the unit's cgroup.events reads "frozen <value>", then lets the unit read it.
inline void settle_frozen(Unit *u, const char *value) {
        std::string events = unit_cgroup_dir(u) + "/cgroup.events";
        std::string line = std::string("frozen ") + value;
        for (int i = 0; i < 1000 && read_file(events).find(line) == std::string::npos; i++)
                usleep(10000);
        ASSERT_NE(read_file(events).find(line), std::string::npos) << u->id;
        unit_check_cgroup_events(u);
}

// A child in a cgroup that bumps a counter in shared memory as long as it runs.
class CountingChild {
      public:
        explicit CountingChild(const std::string &cgroup_dir) {
                void *p = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED)
                        throw std::system_error(errno, std::generic_category(), "mmap");
                count_ = new (p) std::atomic<uint64_t>(0);
                pid_ = fork();
                if (pid_ < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (pid_ == 0) {
                        int fd = open((cgroup_dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
                        if (fd < 0 || write(fd, "0", 1) != 1)
                                _exit(1);
                        for (;;) {
                                count_->fetch_add(1);
                                usleep(1000);
                        }
                }
                for (int i = 0; i < 500 && count_->load() == 0; i++)
                        usleep(10000);
        }
        ~CountingChild() {
                (void) kill(pid_, SIGKILL);
                (void) waitpid(pid_, nullptr, 0);
                (void) munmap(count_, sizeof(*count_));
        }
        CountingChild(const CountingChild &) = delete;
        CountingChild &operator=(const CountingChild &) = delete;

        // Whether the count moves within a tenth of a second.
        bool counting() const {
                uint64_t before = count_->load();
                usleep(100000);
                return count_->load() != before;
        }

      private:
        pid_t pid_ = 0;
        std::atomic<uint64_t> *count_ = nullptr;
};

} // namespace vxtest
