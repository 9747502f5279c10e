// One rescan of a mount table of 1,000 tmpfs entries into the mount units, next to findmnt --json
// reading the same table (its process start included): time per rescan, and user-space instructions
// per entry where the machine counts them, and with --instructions under callgrind. Runs as root, in a
// mount namespace of its own.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libmount.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "libmount-util.h"
#include "log.h"
#include "manager.h"
#include "mount.h"

// Compares a rescan inside this process with a findmnt child reading the same mounts. main() makes
// the mounts in a private namespace, counts the entries, creates the manager and does a first
// rescan; the benchmarks and the closing table then reuse that state through the globals manager
// and entries. With --instructions, count_instructions() instead starts this program again under
// valgrind, and the same function takes its other branch there.
extern char **environ;

namespace {

constexpr int MOUNTS = 1000;
// A global because rescan() is passed as a plain bool (*)() to nanoseconds() and instructions(),
// which leaves no room for an argument. new_manager() must set it before the first rescan.
Manager *manager = nullptr;
int entries = 0; // of the whole table, the namespace's own mounts included

bool make_table() {
        // A new mount namespace keeps the propagation of the old one, so where / is shared the
        // mounts below would also appear outside. Making the whole tree private first prevents
        // that.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                return false;
        static char base[] = "/tmp/bench-mount-table-XXXXXX";
        // The base is a tmpfs itself, so the thousand mount points are directories in memory and
        // not on the disk under /tmp.
        if (!mkdtemp(base) || mount("tmpfs", base, "tmpfs", 0, "mode=0755") < 0)
                return false;
        for (int i = 0; i < MOUNTS; i++) {
                std::string p = std::string(base) + "/" + std::to_string(i);
                if (mkdir(p.c_str(), 0755) < 0 || mount("tmpfs", p.c_str(), "tmpfs", 0, "size=64k") < 0)
                        return false;
        }
        return true;
}

bool count_entries() {
        OwnedMntTable table;
        OwnedMntIter iter;
        if (libmount_parse(nullptr, nullptr, table.put(), iter.put()) < 0)
                return false;
        // At least 1001 after make_table(): the base, the 1000 mounts on it, and what the
        // namespace started with. Per-entry figures divide by this number and not by MOUNTS.
        entries = mnt_table_get_nents(table.get());
        return true;
}

bool run_findmnt() {
        const char *argv[] = {"findmnt", "--json", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The JSON goes to /dev/null, so findmnt still has to format and write it but no terminal
        // slows it down.
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int status;
        // posix_spawnp() returns an error number and not -1, hence the comparison with 0. If it
        // fails, && stops before pid and status are read.
        bool ok = posix_spawnp(&pid, "findmnt", &fa, nullptr, const_cast<char **>(argv), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        posix_spawn_file_actions_destroy(&fa);
        return ok;
}

bool new_manager() {
        int r = manager_new(RUNTIME_SCOPE_SYSTEM,
                            ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR), &manager);
        if (r < 0)
                fprintf(stderr, "manager_new: %s\n", strerror(-r));
        return r >= 0;
}

bool rescan() {
        return mount_load_proc_self_mountinfo(manager, /* set_flags= */ false) == 0;
}

// Instructions that a command counted under callgrind, from its totals; -1 when that fails.
double callgrind_totals(const std::string &args) {
        char out[] = "/tmp/bench-mount-table-callgrind-XXXXXX";
        // mkstemp() only reserves a unique name; the descriptor is closed because callgrind opens
        // the file by its path.
        int fd = mkstemp(out);
        if (fd < 0)
                return -1;
        close(fd);
        std::string cmd = std::string("valgrind --tool=callgrind --callgrind-out-file=") + out +
                          " --log-file=/dev/null " + args + " >/dev/null";
        double n = -1;
        if (system(cmd.c_str()) == 0) {
                std::ifstream in(out);
                // For "totals: 12345" the space is at index 7, so stod() reads from index 8 and
                // gives 12345. If several lines match, the last one counts.
                for (std::string line; std::getline(in, line);)
                        if (line.starts_with("totals: ") || line.starts_with("summary: "))
                                n = std::stod(line.substr(line.find(' ') + 1));
        }
        unlink(out);
        return n;
}

// The --instructions mode: the table is made once here; the runs under callgrind, a rescan by this
// program and findmnt --json, read it in the namespace they inherit.
int count_instructions(const char *self) {
        // True only in the copy started under valgrind. That copy must not call make_table(): it
        // inherits the parent's namespace, and the mounts are already there.
        if (RUNNING_ON_VALGRIND) {
                // The first rescan is done before collection starts, so that the counted one finds
                // its units already made.
                if (!count_entries() || !new_manager() || !rescan())
                        return EXIT_FAILURE;
                // Collection is off at the start because the parent passes --collect-atstart=no,
                // so this toggle turns it on and the next turns it off, with one rescan between
                // them.
                CALLGRIND_TOGGLE_COLLECT;
                bool ok = rescan();
                CALLGRIND_TOGGLE_COLLECT;
                manager_free(manager);
                return ok ? EXIT_SUCCESS : EXIT_FAILURE;
        }
        if (!make_table() || !count_entries()) {
                fprintf(stderr, "cannot make the mount table in a private namespace (not root?): %m\n");
                return EXIT_FAILURE;
        }
        fprintf(stderr, "Counting instructions under callgrind...\n");
        double ours = callgrind_totals(std::string("--collect-atstart=no ") + self + " --instructions");
        // Has no --collect-atstart=no, so findmnt is counted from its first instruction, start-up
        // included.
        double peer = callgrind_totals("findmnt --json");
        // ours is the divisor of the ratio, so 0 is refused along with the -1 of a failed run.
        if (ours <= 0 || peer < 0)
                return EXIT_FAILURE;
        printf("%-34s %14s %14s %8s\n", "instructions per entry", "rescan", "findmnt --json", "ratio");
        // The ratio is findmnt over rescan: 2,000,000 for the rescan and 5,000,000 for findmnt
        // print 2.50, and a value above 1 favours the rescan.
        printf("%-34s %14.0f %14.0f %8.2f\n", (std::to_string(entries) + " entries").c_str(), ours / entries,
               peer / entries, peer / ours);
        return EXIT_SUCCESS;
}

// User-space instructions of this process and the children it starts while the counter runs; -1 where
// the machine does not count them.
long long instructions(bool (*work)()) {
        struct perf_event_attr a = {};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        // Without this the findmnt child would not be counted, only the spawning and waiting
        // around it.
        a.inherit = 1;
        // The counter starts stopped, so that setting it up is not counted; the ioctl() calls
        // around work() start and stop it.
        a.disabled = 1;
        // Arguments 0 and -1 mean this process on whichever CPU it runs; the next -1 means no
        // event group.
        int fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
        if (fd < 0)
                return -1;
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        bool ok = work();
        ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        long long n = -1;
        // With no read_format set, a read yields a single 64-bit count, which n holds exactly.
        if (!ok || read(fd, &n, sizeof n) != sizeof n)
                n = -1;
        close(fd);
        return n;
}

// Real time of one run of work, the median of a few.
double nanoseconds(bool (*work)()) {
        std::vector<double> runs;
        for (int i = 0; i < 9; i++) {
                auto start = std::chrono::steady_clock::now();
                if (!work())
                        return -1;
                runs.push_back(
                        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        // With nine runs this is index 4 of the sorted times, so a few slow outliers do not move
        // the result.
        return runs[runs.size() / 2];
}

void BM_rescan(benchmark::State &state) {
        for (auto _ : state)
                if (!rescan()) {
                        state.SkipWithError("the rescan failed");
                        return;
                }
        state.counters["entries"] = entries;
}
BENCHMARK(BM_rescan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_findmnt_json(benchmark::State &state) {
        for (auto _ : state)
                if (!run_findmnt()) {
                        state.SkipWithError("findmnt --json failed");
                        return;
                }
        state.counters["entries"] = entries;
}
// Real time, since findmnt works in a process of its own and this thread mostly waits for it.
BENCHMARK(BM_findmnt_json)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
        log_set_max_level(LOG_ERR);
        // Tested before make_table(), because count_instructions() decides for itself whether to
        // make the mounts.
        if (argc == 2 && std::string_view(argv[1]) == "--instructions")
                return count_instructions(argv[0]);
        if (!make_table() || !count_entries()) {
                fprintf(stderr, "cannot make the mount table in a private namespace (not root?): %m\n");
                return 1;
        }
        // The first read makes the units; a rescan updates them, as every table change does.
        if (!new_manager() || !rescan())
                return 1;

        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();

        std::string row = std::to_string(entries) + " entries";
        printf("\n%-34s %14s %14s %8s\n", "per entry", "rescan", "findmnt --json", "ratio");
        // Measured again here, apart from the benchmark library, to get plain numbers for the
        // ratio.
        double ours_ns = nanoseconds(rescan), peer_ns = nanoseconds(run_findmnt);
        printf("%-34s %14.0f %14.0f %8.2f\n", ("ns, " + row).c_str(), ours_ns / entries, peer_ns / entries,
               peer_ns / ours_ns);
        long long ours = instructions(rescan), peer = instructions(run_findmnt);
        if (ours < 0 || peer < 0)
                printf("%-34s %14s %14s %8s\n", "instructions (the machine counts none)", "-", "-", "-");
        else
                printf("%-34s %14.0f %14.0f %8.2f\n", ("instructions, " + row).c_str(), double(ours) / entries,
                       double(peer) / entries, double(peer) / double(ours));
        // Comes last because both nanoseconds() and instructions() still rescan with this manager.
        manager_free(manager);
        return 0;
}
