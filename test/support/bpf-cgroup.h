// For tests of programs attached to a sandbox's cgroups: bpftool's view of the kernel, and what a process in
// such a cgroup is let do.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "fdset.h"
#include "manager.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "serialize.h"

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

// The unit's cgroup runtime as a reload writes it, in a rewound file; its descriptors go into fds.
inline OwnedFile serialized_cgroup_runtime(Unit *u, FDSet *fds) {
        FILE *raw = nullptr;
        EXPECT_EQ(open_serialization_file("bpf-cgroup-test", &raw), 0);
        OwnedFile f{raw};
        if (!f)
                return f;
        EXPECT_EQ(cgroup_runtime_serialize(u, f.get(), fds), 0);
        EXPECT_EQ(fflush(f.get()), 0);
        rewind(f.get());
        return f;
}

// The "key=value" lines of a state stream up to its end or its first empty line.
inline std::vector<std::pair<std::string, std::string>> state_lines(FILE *f) {
        std::vector<std::pair<std::string, std::string>> lines;
        for (;;) {
                OwnedStr line;
                if (deserialize_read_line(f, line.put()) <= 0)
                        break;
                std::string l = line.get();
                size_t eq = l.find('=');
                EXPECT_NE(eq, std::string::npos) << l;
                lines.emplace_back(l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1));
        }
        return lines;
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
                        vxtest::exit_child(2);
                for (const char *item : items) {
                        int e = attempt(item);
                        if (write(pipefd[1], &e, sizeof e) != sizeof e)
                                vxtest::exit_child(3);
                }
                vxtest::exit_child(0);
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

// A re-execution of the test program with the runtime's state: the stream and its descriptors alone cross an
// exec into the probe test the filter names, which starts only once this instance has let go of everything.
constexpr char kHandOverStreamEnv[] = "VX_TEST_HANDOVER_STREAM";
constexpr char kHandOverSyncEnv[] = "VX_TEST_HANDOVER_SYNC";
// Left by the probe in the sandbox's /tmp, since a filter that selects nothing passes as well.
constexpr char kHandOverRan[] = "/tmp/handover-probe-ran";

// Forks, executes /proc/self/exe with --gtest_filter=filter in the child and waits for it; the caller's stream
// and set are closed here. True when the probe ran and passed.
inline bool exec_probe_with_state(OwnedFile &stream, OwnedFDSet &fds, const std::string &filter) {
        int sync[2];
        if (pipe2(sync, O_CLOEXEC) < 0)
                return false;
        std::string arg = "--gtest_filter=" + filter;
        pid_t pid = fork();
        if (pid < 0)
                return false;
        if (pid == 0) {
                int f = fileno(stream.get());
                if (fdset_put(fds.get(), f) < 0 || fdset_put(fds.get(), sync[0]) < 0 ||
                    fdset_cloexec(fds.get(), false) < 0 || fdset_close_others(fds.get()) < 0)
                        _exit(126);
                setenv(kHandOverStreamEnv, std::to_string(f).c_str(), 1);
                setenv(kHandOverSyncEnv, std::to_string(sync[0]).c_str(), 1);
                execl("/proc/self/exe", "probe", arg.c_str(), static_cast<char *>(nullptr));
                _exit(127);
        }
        stream.reset();
        fds.reset();
        close(sync[0]);
        close(sync[1]); // the probe goes on once it reads the end of this pipe
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe ended with status " << status;
        EXPECT_EQ(access(kHandOverRan, F_OK), 0) << "the probe did not run";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && access(kHandOverRan, F_OK) == 0;
}

// In the probe: waits until the earlier instance is gone and takes the stream and the inherited descriptors.
// False when this process was not executed by exec_probe_with_state().
inline bool receive_state(OwnedFile *stream, OwnedFDSet *fds) {
        const char *stream_env = getenv(kHandOverStreamEnv), *sync_env = getenv(kHandOverSyncEnv);
        if (!stream_env || !sync_env)
                return false;
        int sync = atoi(sync_env);
        char c;
        EXPECT_EQ(read(sync, &c, 1), 0);
        close(sync);
        int f = atoi(stream_env);
        FDSet *raw = nullptr;
        EXPECT_EQ(fdset_new_fill(/* filter_cloexec= */ -1, &raw), 0);
        fds->reset(raw);
        (void) fdset_remove(raw, f);
        stream->reset(fdopen(f, "re"));
        EXPECT_TRUE(*stream);
        EXPECT_EQ(close(open(kHandOverRan, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        return true;
}

} // namespace vxtest
