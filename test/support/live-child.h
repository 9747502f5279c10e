// Another process for tests that need one: it lives until the object goes away or reap() is called.
#pragma once

#include <sys/types.h>

#include <functional>

#include "fd-util.h"

namespace vxtest {

class LiveChild {
      public:
        // Forks a child that runs setup (if given), then waits to be released; returns once setup is done.
        // Throws std::system_error.
        explicit LiveChild(const std::function<void()> &setup = {});
        ~LiveChild() { reap(); }
        LiveChild(const LiveChild &) = delete;
        LiveChild &operator=(const LiveChild &) = delete;

        pid_t pid() const { return pid_; }
        // Lets the child exit and reaps it: afterwards no process has its PID (until the kernel reuses it).
        void reap();

      private:
        pid_t pid_ = 0;
        OwnedFd release_, release_read_;
};

} // namespace vxtest
