// Shifting a tree of 50,000 entries into a container's UID range with path_patch_uid(), next to
// chown -hR on the same tree (its process start included), in real time. Runs as root, on a tmpfs in a
// mount namespace of its own.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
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

#include "uid-shift.h"

extern char **environ;

namespace {

constexpr int DIRS = 100, FILES_PER_DIR = 499; // with the directories: 50,000 entries

// The tree on a private tmpfs, made once; nullptr when the kernel refuses.
const char *tree() {
        static const char *dir = []() -> const char * {
                if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                        return nullptr;
                static char p[] = "/tmp/bench-uid-shift-XXXXXX";
                if (!mkdtemp(p))
                        return nullptr;
                atexit([] { rmdir(p); });
                if (mount("tmpfs", p, "tmpfs", 0, "mode=0755,nr_inodes=0") < 0)
                        return nullptr;
                for (int d = 0; d < DIRS; d++) {
                        std::string dp = std::string(p) + "/" + std::to_string(d);
                        if (mkdir(dp.c_str(), 0755) < 0)
                                return nullptr;
                        for (int f = 0; f < FILES_PER_DIR; f++) {
                                int fd = open((dp + "/" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                                              0644);
                                if (fd < 0)
                                        return nullptr;
                                close(fd);
                        }
                }
                return p;
        }();
        return dir;
}

// Each iteration moves the whole tree into the other of two ranges.
template <class F>
void shift_tree(benchmark::State &state, F shift) {
        const char *dir = tree();
        if (!dir) {
                state.SkipWithError("no private tmpfs tree (not root?)");
                return;
        }
        uid_t next = 0x10000;
        for (auto _ : state) {
                if (!shift(dir, next)) {
                        state.SkipWithError("shifting failed");
                        return;
                }
                next = next == 0x10000 ? 0x20000 : 0x10000;
        }
        state.counters["entries"] = DIRS * (FILES_PER_DIR + 1);
}

void BM_path_patch_uid(benchmark::State &state) {
        shift_tree(state, [](const char *dir, uid_t shift) { return path_patch_uid(dir, shift, 0x10000) == 1; });
}
BENCHMARK(BM_path_patch_uid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_chown_hR(benchmark::State &state) {
        shift_tree(state, [](const char *dir, uid_t shift) {
                std::string ids = std::to_string(shift) + ":" + std::to_string(shift);
                const char *argv[] = {"chown", "-hR", ids.c_str(), dir, nullptr};
                pid_t pid;
                int status;
                return posix_spawnp(&pid, "chown", nullptr, nullptr, const_cast<char **>(argv), environ) == 0 &&
                       waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        });
}
BENCHMARK(BM_chown_hR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace
