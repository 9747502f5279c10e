// A table of 100,000 rows built and printed as text and as JSON, next to column(1) laying out the same cells
// (-t for text, -J for JSON) from a tab-separated file, its process start included, in processor time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format-table.h"

// Lays out one fixed set of pseudo-random rows with the project's table code and with column(1),
// and times both as text and as JSON. The rows and the tab-separated file are function-local
// statics, made once on first use and shared by both sides. A static initialiser compares the two
// text outputs before main() and aborts on a difference, so it also makes the rows and the file
// before a timed run starts. The table side builds and prints in-process, while the peer runs as a
// child whose own user and system time is reported.
extern char **environ;

namespace {

constexpr size_t ROWS = 100000;

// The widths of pid and memory match the TABLE_UINT32 and TABLE_UINT64 cells build() passes them
// as; change both together.
struct Row {
        std::string name, state;
        uint32_t pid;
        uint64_t memory;
};

const char *const states[] = {"running", "exited", "failed", "dead", "activating"};

const std::vector<Row> &rows() {
        static const std::vector<Row> r = [] {
                std::vector<Row> v;
                v.reserve(ROWS);
                // A fixed nonzero start gives the same rows in each run. Zero would stay zero
                // under these shifts and exclusive-ors, making all rows alike but for their index.
                uint64_t x = 88172645463325252ull;
                for (size_t i = 0; i < ROWS; i++) {
                        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                        // One x feeds all four cells, so they are related: a memory of 12345678903
                        // comes with the name suffix 78903 and states[3], "dead". The pid lies
                        // between 1 and 4194304.
                        v.push_back({"unit-" + std::to_string(i) + "-" + std::to_string(x % 100000) + ".service",
                                     states[x % 5], static_cast<uint32_t>(x % 4194304 + 1), x % 100000000000});
                }
                return v;
        }();
        return r;
}

// The same cells as tab-separated text, written once to a file column(1) reads.
const std::string &tsv_path() {
        static const std::string path = [] {
                char p[] = "/tmp/bench-format-table-XXXXXX";
                int fd = mkstemp(p);
                if (fd < 0)
                        abort();
                FILE *f = fdopen(fd, "w");
                // The heading must read as the table prints its own, or same_text_as_column()
                // fails on the first line.
                fputs("NAME\tSTATE\tPID\tMEMORY\n", f);
                for (const Row &r : rows())
                        fprintf(f, "%s\t%s\t%u\t%llu\n", r.name.c_str(), r.state.c_str(), r.pid,
                                static_cast<unsigned long long>(r.memory));
                // Closing flushes the buffered rows and closes fd as well; column(1) must not open
                // the file before that.
                fclose(f);
                atexit([] { unlink(tsv_path().c_str()); });
                return std::string(p);
        }();
        return path;
}

// Returns a new table the caller must release, or null if creating it or adding a row failed; a
// half-filled table is released here.
Table *build() {
        Table *t = table_new("name", "state", "pid", "memory");
        if (!t)
                return nullptr;
        for (const Row &r : rows())
                if (table_add_many(t, TABLE_STRING, r.name.c_str(), TABLE_STRING, r.state.c_str(), TABLE_UINT32, r.pid,
                                   TABLE_UINT64, r.memory) < 0) {
                        table_unref(t);
                        return nullptr;
                }
        table_set_width(t, 0);
        return t;
}

void BM_TableText(benchmark::State &state) {
        FILE *null = fopen("/dev/null", "we");
        for (auto _ : state) {
                // Building is inside the timed loop because column(1) also has to read and split
                // its cells in each run.
                OwnedTable t{build()};
                if (!t || table_print(t.get(), null) < 0)
                        state.SkipWithError("table_print() failed");
        }
        fclose(null);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

void BM_TableJson(benchmark::State &state) {
        FILE *null = fopen("/dev/null", "we");
        for (auto _ : state) {
                OwnedTable t{build()};
                if (!t || table_print_json(t.get(), null, VX_JSON_FORMAT_NEWLINE) < 0)
                        state.SkipWithError("table_print_json() failed");
        }
        fclose(null);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

// Runs column(1) with its output on /dev/null and waits for it.
void run_column(benchmark::State &state, std::vector<std::string> args) {
        args.insert(args.begin(), "column");
        args.push_back(tsv_path());
        std::vector<char *> argv;
        // Pointers are taken only once args is complete, since a later insertion could move the
        // strings and leave argv dangling.
        for (std::string &a : args)
                argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        for (auto _ : state) {
                pid_t pid;
                int status;
                struct rusage ru;
                // wait4() reports the usage of this one child, where getrusage(RUSAGE_CHILDREN)
                // would add up those of earlier iterations.
                if (posix_spawnp(&pid, "column", &actions, nullptr, argv.data(), environ) != 0 ||
                    wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        state.SkipWithError("column failed");
                        break;
                }
                // The child's processor time: on a busy machine it holds where the wall clock does not.
                state.SetIterationTime(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
        }
        posix_spawn_file_actions_destroy(&actions);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

void BM_ColumnText(benchmark::State &state) {
        // Splitting at tabs alone and joining with one space gives the layout that
        // same_text_as_column() compares.
        run_column(state, {"-t", "-s", "\t", "-o", " "});
}

void BM_ColumnJson(benchmark::State &state) {
        run_column(state, {"-J", "-s", "\t", "-N", "name,state,pid,memory", "-n", "units"});
}

// Both sides must lay the cells out alike for the times to compare: checked once before the runs.
bool same_text_as_column() {
        Table *t = build();
        char *ours = nullptr;
        bool ok = t && table_format(t, &ours) >= 0;
        table_unref(t);
        // The shell's printf makes the tab, and the double quotes keep it from being dropped as
        // white space. The fixed locale keeps the widths independent of the caller's environment.
        std::string cmd = "LC_ALL=C.UTF-8 column -t -s \"$(printf '\\t')\" -o ' ' " + tsv_path();
        FILE *p = popen(cmd.c_str(), "re");
        std::string theirs;
        char buf[65536];
        for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
                theirs.append(buf, n);
        // The order matters: ours is compared only after table_format() succeeded, and theirs only
        // after column exited with status 0.
        ok = ok && p && pclose(p) == 0 && theirs == ours;
        free(ours);
        return ok;
}

[[maybe_unused]] const bool checked = [] {
        if (!same_text_as_column()) {
                fprintf(stderr, "The table's text differs from column -t on the same cells.\n");
                abort();
        }
        return true;
}();

// Times compare processor time: ours from the CPU column, column's as its manual time.
BENCHMARK(BM_TableText)->Unit(benchmark::kMillisecond);
// With manual time the report uses the child's processor time from SetIterationTime(), not the
// wall clock around the spawn.
BENCHMARK(BM_ColumnText)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TableJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnJson)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
