// Runs a function in a forked child that first joins a cgroup directory: what a unit's process would see.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sandbox.h"

namespace vxtest {

// The child's exit status: fn's result (0..255), or 255 when it could not join the cgroup or died.
inline int run_in_cgroup(const std::string &cgroup_dir, const std::function<int()> &fn) {
        pid_t pid = fork();
        if (pid < 0)
                return 255;
        if (pid == 0) {
                int fd = open((cgroup_dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, "0", 1) != 1)
                        vxtest::exit_child(255);
                close(fd);
                vxtest::exit_child(fn() & 0xff);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return 255;
        return WEXITSTATUS(status);
}

} // namespace vxtest
