// 100 loop device attachments and detachments shared by 8 processes, with loop_device_make_by_path_at() and
// loop_device_unref(), next to the same with "losetup -f --show" and "losetup -d", their process starts
// included. Runs as root; every device is made from a scratch image and detached again.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop-util.h"

namespace {

// Times batches of attach and detach pairs spread over forked children. run() checks that loop
// devices can be used, then hands each iteration to in_processes(), which forks, gives each child
// its own image and share of the work, and waits for them all. The two benchmarks differ only in
// the round function they pass. A failure travels from that function through the child's exit
// status to SkipWithError().
constexpr int kProcesses = 8, kAttachments = 100;

// One 1 MiB image per process, made once; "" when that fails.
const std::vector<std::string> &images() {
        // Filled on the first call, which run() makes before its timed loop; the children then
        // inherit the finished list. A failure is kept as an empty list and not tried again.
        static std::vector<std::string> list = [] {
                std::vector<std::string> l;
                // Static, so that the captureless lambda below can name it; mkdtemp() writes the
                // final name into it.
                static char dir[] = "/tmp/bench-loop-util-XXXXXX";
                if (!mkdtemp(dir))
                        return l;
                for (int i = 0; i < kProcesses; i++) {
                        std::string p = std::string(dir) + "/" + std::to_string(i) + ".img";
                        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                        if (fd < 0 || ftruncate(fd, 1 << 20) < 0)
                                return std::vector<std::string>{};
                        close(fd);
                        l.push_back(p);
                }
                atexit([] {
                        for (const std::string &p : images())
                                unlink(p.c_str());
                        rmdir(dir);
                });
                return l;
        }();
        return list;
}

// Runs round(image, n) in each of kProcesses children, kAttachments in all. False when a child failed.
template <class F>
bool in_processes(F round) {
        std::vector<pid_t> pids;
        for (int p = 0; p < kProcesses; p++) {
                // Spreads the remainder over the first children: 100 / 8 is 12 with 4 left, so
                // children 0 to 3 do 13 and the other four do 12.
                int n = kAttachments / kProcesses + (p < kAttachments % kProcesses);
                pid_t pid = fork();
                // _exit() keeps a child from running the exit handler it inherited from images().
                if (pid == 0)
                        _exit(round(images()[p], n) ? 0 : 1);
                pids.push_back(pid);
        }
        bool ok = true;
        for (pid_t pid : pids) {
                int status;
                // ok stands last so that waitpid() still runs for the remaining children after one
                // has failed.
                ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        }
        return ok;
}

template <class F>
void run(benchmark::State &state, F round) {
        if (images().empty() || access("/dev/loop-control", W_OK) < 0) {
                state.SkipWithError("no loop devices (not root?)");
                return;
        }
        for (auto _ : state)
                if (!in_processes(round)) {
                        state.SkipWithError("an attachment failed");
                        return;
                }
        state.SetItemsProcessed(state.iterations() * kAttachments);
}

void BM_LoopDeviceMake(benchmark::State &state) {
        run(state, [](const std::string &image, int n) {
                for (int i = 0; i < n; i++) {
                        LoopDevice *d = nullptr;
                        if (loop_device_make_by_path_at(AT_FDCWD, image.c_str(), O_RDWR, 0, 0, LOCK_UN, &d) < 0)
                                return false;
                        loop_device_unref(d);
                }
                return true;
        });
}
// Real time, because the work happens in children, whose CPU time is not in the parent's own.
BENCHMARK(BM_LoopDeviceMake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Losetup(benchmark::State &state) {
        run(state, [](const std::string &image, int n) {
                for (int i = 0; i < n; i++) {
                        // popen() and system() go through a shell, so its start is part of the
                        // measured time too.
                        FILE *f = popen(("losetup -f --show '" + image + "'").c_str(), "r");
                        if (!f)
                                return false;
                        char node[64] = "";
                        // Kept in a variable so that pclose() runs, and reaps the command, even
                        // when no line was read.
                        bool got = fgets(node, sizeof(node), f) != nullptr;
                        if (pclose(f) != 0 || !got)
                                return false;
                        // strcspn() returns the index of the newline, or of the terminator if
                        // there is none, so the write stays inside node.
                        node[strcspn(node, "\n")] = 0;
                        if (system(("losetup -d " + std::string(node)).c_str()) != 0)
                                return false;
                }
                return true;
        });
}
BENCHMARK(BM_Losetup)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
