// The console reporter of the benchmarks that print ratios: it keeps each
// benchmark's real time per iteration (the median, with repetitions) by
// its function name.
#ifndef BDINFO_BENCH_RATIO_REPORTER_H
#define BDINFO_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bdbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.aggregate_name.empty() || run.aggregate_name == "median") {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Runs the benchmarks of the program as comparisons of a path and its floor:
// by default ten repetitions of each, interleaved, so that a change of the
// machine's load between the two does not move the ratio, with the median
// standing for each; flags given on the command line come later and win.
inline void run_compared(int argc, char **argv, RatioReporter *reporter) {
  std::vector<char *> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=10";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(reporter);
}

}  // namespace bdbench

#endif  // BDINFO_BENCH_RATIO_REPORTER_H
