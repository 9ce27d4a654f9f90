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

}  // namespace bdbench

#endif  // BDINFO_BENCH_RATIO_REPORTER_H
