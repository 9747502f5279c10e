#pragma once

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Shows the runs as usual and hands each measured one to keep(), so that a program can print its
// peers side by side after the whole run.
class SummaryReporter : public benchmark::ConsoleReporter {
      public:
        void ReportRuns(const std::vector<Run> &runs) override {
                ConsoleReporter::ReportRuns(runs);
                for (const Run &r : runs)
                        if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                                keep(r);
        }

        virtual void print_summary() const = 0;

      protected:
        virtual void keep(const Run &r) = 0;
};

// For round trips registered as "<work>/<peer>/pinned:<0|1>" with real time: microseconds per run of
// both peers, pinned and unpinned, and the second's time over the first's (above 1: the second is
// slower). name is how a peer is registered, header how the table names it.
class PinnedPairReporter : public SummaryReporter {
      public:
        PinnedPairReporter(const char *first, const char *first_header, const char *second, const char *second_header)
            : first_(first), second_(second), first_header_(first_header), second_header_(second_header) {}

        void print_summary() const override {
                std::string ratio = second_header_ + "/" + first_header_;
                printf("\n%-26s %12s %12s %15s\n", "µs per round trip", first_header_.c_str(), second_header_.c_str(),
                       ratio.c_str());
                for (const auto &[mode, by_peer] : us_) {
                        auto us = [&](const std::string &peer) {
                                auto it = by_peer.find(peer);
                                return it == by_peer.end() ? 0.0 : it->second;
                        };
                        double a = us(first_), b = us(second_);
                        printf("%-26s %12.1f %12.1f %15.2f\n", mode.c_str(), a, b, a > 0 ? b / a : 0.0);
                }
        }

      protected:
        void keep(const Run &r) override {
                std::string name = r.benchmark_name(); // <work>/<peer>/pinned:<n>/real_time
                size_t a = name.find('/'), b = name.find('/', a + 1);
                std::string peer = name.substr(a + 1, b - a - 1);
                std::string mode = name.find("pinned:1") != std::string::npos ? "pinned" : "unpinned";
                us_[mode][peer] = r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }

      private:
        std::string first_, second_, first_header_, second_header_;
        std::map<std::string, std::map<std::string, double>> us_;
};

// Takes "--units=N" out of argv, leaving the rest to the benchmark library: *units gets N, a positive
// multiple of multiple. Returns false, with a message, for another value.
inline bool take_units_option(int &argc, char **argv, int *units, int multiple = 1) {
        int n = 0;
        bool good = true;
        for (int i = 0; i < argc; i++) {
                const char *a = argv[i];
                if (strncmp(a, "--units=", 8) != 0) {
                        argv[n++] = argv[i];
                        continue;
                }
                char *end;
                long v = strtol(a + 8, &end, 10);
                if (*end != 0 || end == a + 8 || v <= 0 || v > INT_MAX || v % multiple != 0) {
                        fprintf(stderr, "Bad number of units (a positive multiple of %d): %s\n", multiple, a + 8);
                        good = false;
                } else
                        *units = static_cast<int>(v);
        }
        argc = n;
        argv[argc] = nullptr;
        return good;
}

// The main() of a program without a summary: runs what is registered.
inline int run_benchmarks(int argc, char **argv) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return EXIT_FAILURE;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return EXIT_SUCCESS;
}

// The main() of a program with a summary: runs what is registered, then prints the summary.
inline int run_with_summary(int argc, char **argv, SummaryReporter &reporter) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return EXIT_FAILURE;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_summary();
        benchmark::Shutdown();
        return EXIT_SUCCESS;
}

} // namespace bench
