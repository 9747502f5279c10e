// Instruction counts per operation: a benchmark program runs itself again under callgrind, counts
// each marked region on its own and prints the counts as a table.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <valgrind/callgrind.h>

#include "short-mode.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace callgrind_count {

// Whether this is the run under callgrind, which should mark its regions.
inline bool counting() {
        return RUNNING_ON_VALGRIND;
}

// Counts the instructions that body executes, reported in the row and column given as per
// operation, for ops operations. Outside callgrind body just runs.
template <class F>
void region(const std::string &row, const std::string &column, double ops, F &&body) {
        CALLGRIND_TOGGLE_COLLECT;
        body();
        CALLGRIND_TOGGLE_COLLECT;
        // The label carries what the parent needs: "row|column|ops".
        std::string label = row + "|" + column + "|" + std::to_string(ops);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
}

// Runs body uncounted inside a region (in_region), or just runs it outside one.
template <class F>
void uncounted(bool in_region, F &&body) {
        if (in_region)
                CALLGRIND_TOGGLE_COLLECT;
        body();
        if (in_region)
                CALLGRIND_TOGGLE_COLLECT;
}

struct Cell {
        std::string row, column;
        double per_op;
};

inline std::vector<Cell> parse_dumps(const std::filesystem::path &file) {
        std::vector<Cell> cells;
        std::ifstream in(file);
        const std::string trigger = "desc: Trigger: Client Request: ";
        std::string line, label;
        while (std::getline(in, line)) {
                if (line.starts_with(trigger))
                        label = line.substr(trigger.size());
                else if (line.starts_with("totals: ") && !label.empty()) {
                        size_t a = label.find('|'), b = label.rfind('|');
                        double ops = std::stod(label.substr(b + 1));
                        cells.push_back(
                                {label.substr(0, a), label.substr(a + 1, b - a - 1), std::stod(line.substr(8)) / ops});
                        label.clear();
                }
        }
        return cells;
}

// Rows in the order measured, columns in the order first seen.
inline void print_table(const char *title, const std::vector<Cell> &cells) {
        std::vector<std::string> rows, columns;
        auto add = [](std::vector<std::string> &v, const std::string &s) {
                for (const std::string &x : v)
                        if (x == s)
                                return;
                v.push_back(s);
        };
        for (const Cell &c : cells) {
                add(rows, c.row);
                add(columns, c.column);
        }
        printf("%-32s", title);
        for (const std::string &c : columns)
                printf(" %12s", c.c_str());
        printf("\n");
        for (const std::string &r : rows) {
                printf("%-32s", r.c_str());
                for (const std::string &c : columns) {
                        const Cell *found = nullptr;
                        for (const Cell &x : cells)
                                if (x.row == r && x.column == c)
                                        found = &x;
                        found ? printf(" %12.1f", found->per_op) : printf(" %12s", "-");
                }
                printf("\n");
        }
}

// Whether a program's counts meet its aims; it prints what it judged.
using Judge = std::function<bool(const std::vector<Cell> &cells)>;

// The count of a cell, or 0 when the table has none.
inline double cell(const std::vector<Cell> &cells, const std::string &row, const std::string &column) {
        for (const Cell &c : cells)
                if (c.row == row && c.column == column)
                        return c.per_op;
        return 0;
}

// Runs the program again under callgrind with args, then prints the table and, with a judge, fails when
// the counts miss the aims. Returns the exit status.
inline int run(const char *self, const std::vector<std::string> &args, const char *title, const Judge &judge = {}) {
        char dir_template[] = "/tmp/callgrind-count.XXXXXX";
        if (!mkdtemp(dir_template)) {
                perror("mkdtemp");
                return EXIT_FAILURE;
        }
        std::filesystem::path dir = dir_template, out = dir / "callgrind.out";
        std::string out_arg = "--callgrind-out-file=" + out.string();
        std::vector<std::string> cmd = {"valgrind",
                                        "--tool=callgrind",
                                        "--collect-atstart=no",
                                        "--dump-instr=no",
                                        "--combine-dumps=yes",
                                        out_arg,
                                        "--log-file=" + (dir / "log").string(),
                                        self};
        cmd.insert(cmd.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : cmd)
                argv.push_back(s.data());
        argv.push_back(nullptr);

        fprintf(stderr, "Counting instructions under callgrind (a few minutes)...\n");
        pid_t pid = fork();
        if (pid < 0) {
                perror("fork");
                return EXIT_FAILURE;
        }
        if (pid == 0) {
                execvp(argv[0], argv.data());
                perror("valgrind");
                _exit(127);
        }
        int status;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "The run under callgrind failed; its log is in %s\n", dir.c_str());
                return EXIT_FAILURE;
        }
        std::vector<Cell> cells = parse_dumps(out);
        print_table(title, cells);
        std::filesystem::remove_all(dir);
        return !judge || judge(cells) ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The "--instructions" mode of a benchmark's main(): when argv asks for it, runs the program again
// under callgrind (which then calls count to mark its regions) and gives the exit status; otherwise
// nothing, and main() goes on to the timed benchmarks. The short mode runs count once without
// callgrind, where the regions only run.
template <class F>
std::optional<int> instructions_mode(int argc, char **argv, const char *title, F &&count, const Judge &judge = {}) {
        if (argc != 2 || std::string_view(argv[1]) != "--instructions")
                return std::nullopt;
        if (!counting() && !bench::short_mode())
                return run(argv[0], {"--instructions"}, title, judge);
        count();
        return EXIT_SUCCESS;
}

} // namespace callgrind_count
