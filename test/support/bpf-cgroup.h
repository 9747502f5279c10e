// For tests of programs attached to a sandbox's cgroups: bpftool's view of the kernel, and what a process in
// such a cgroup is let do.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"

namespace vxtest {

// bpftool's output for args, its errors included.
inline std::string bpftool(const std::string &args) {
        return run_command("bpftool " + args + " 2>&1");
}

inline void skip_without_bpf() {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        if (system("command -v bpftool >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "bpftool missing (Debian package bpftool)";
}

// A loaded unit of a minimal test-run manager (made in *m on first use) whose cgroup "/<name>" exists in the
// sandbox's tree; NULL, with a test failure, on error.
inline ContextUnit *add_unit_in_own_cgroup(Manager **m, const char *name) {
        if (!*m &&
            manager_new(RUNTIME_SCOPE_SYSTEM,
                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), m) < 0) {
                ADD_FAILURE() << "manager_new";
                return nullptr;
        }
        ContextUnit *cu = add_context_unit(*m, name);
        if (!cu)
                return nullptr;
        std::string path = std::string("/") + name;
        EXPECT_GE(unit_set_cgroup_path(&cu->meta, path.c_str()), 0);
        (void) mkdir(("/sys/fs/cgroup" + path).c_str(), 0755);
        return cu;
}

// The errno of attempt on each item (0 for success), in order, from a child that first joins the cgroup whose
// cgroup.procs is procs.
inline std::vector<int> errnos_in_cgroup(const std::string &procs, const std::vector<const char *> &items,
                                         const std::function<int(const char *)> &attempt) {
        int pipefd[2];
        EXPECT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
                OwnedFd joined{open(procs.c_str(), O_WRONLY | O_CLOEXEC)};
                if (!joined || write(joined.get(), "0", 1) != 1)
                        _exit(2);
                for (const char *item : items) {
                        int e = attempt(item);
                        if (write(pipefd[1], &e, sizeof e) != sizeof e)
                                _exit(3);
                }
                _exit(0);
        }
        close(pipefd[1]);
        std::vector<int> errs;
        int e;
        while (read(pipefd[0], &e, sizeof e) == sizeof e)
                errs.push_back(e);
        close(pipefd[0]);
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return errs;
}

} // namespace vxtest
