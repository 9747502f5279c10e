// Unmounting a tree of 1,000 tmpfs mounts with umount_recursive_full(), next to umount -R on the same
// tree, its process start included, in real time: most of it is the kernel retiring each mount. Runs as
// root, in a mount namespace of its own.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mount-util.h"

extern char **environ;

namespace {

constexpr int MOUNTS = 1000;

// A private mount namespace and a scratch directory, made once; false when the kernel refuses.
const char *scratch() {
        static const char *dir = []() -> const char * {
                if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                        return nullptr;
                static char p[] = "/tmp/bench-mount-util-XXXXXX";
                if (!mkdtemp(p))
                        return nullptr;
                atexit([] { rmdir(p); });
                return p;
        }();
        return dir;
}

// The tree: a tmpfs with MOUNTS tmpfs mounts on directories in it.
bool mount_tree(const std::string &base) {
        if (mkdir(base.c_str(), 0755) < 0 && errno != EEXIST)
                return false;
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") < 0)
                return false;
        for (int i = 0; i < MOUNTS; i++) {
                std::string p = base + "/" + std::to_string(i);
                if (mkdir(p.c_str(), 0755) < 0 || mount("tmpfs", p.c_str(), "tmpfs", 0, "size=64k") < 0)
                        return false;
        }
        return true;
}

template <class F>
void unmount_tree(benchmark::State &state, F unmount) {
        const char *dir = scratch();
        if (!dir) {
                state.SkipWithError("no private mount namespace (not root?)");
                return;
        }
        std::string base = std::string(dir) + "/base";
        for (auto _ : state) {
                state.PauseTiming();
                if (!mount_tree(base)) {
                        state.SkipWithError(strerror(errno));
                        return;
                }
                state.ResumeTiming();
                if (!unmount(base)) {
                        state.SkipWithError("unmounting failed");
                        return;
                }
        }
        rmdir(base.c_str());
        state.counters["mounts"] = MOUNTS + 1;
}

void BM_umount_recursive_full(benchmark::State &state) {
        unmount_tree(state, [](const std::string &base) {
                return umount_recursive_full(base.c_str(), 0, nullptr) == MOUNTS + 1;
        });
}
BENCHMARK(BM_umount_recursive_full)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_umount_R(benchmark::State &state) {
        unmount_tree(state, [](const std::string &base) {
                const char *argv[] = {"umount", "-R", base.c_str(), nullptr};
                pid_t pid;
                int status;
                return posix_spawnp(&pid, "umount", nullptr, nullptr, const_cast<char **>(argv), environ) == 0 &&
                       waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        });
}
BENCHMARK(BM_umount_R)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
