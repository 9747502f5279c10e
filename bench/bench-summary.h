#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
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
