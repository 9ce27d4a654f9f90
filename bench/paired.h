// A path against its floor, paired at fine grain: short rounds of a few
// calls of each, alternating (the path first in every other round, so that
// neither always runs on the caches the other left), many rounds, and the
// ratio of each round's two times. Background load that drifts over
// seconds moves both halves of a round alike; the median of the rounds'
// ratios stands for the comparison and the spread of the middle rounds
// shows how far one round may stray.
#ifndef BDINFO_BENCH_PAIRED_H
#define BDINFO_BENCH_PAIRED_H

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bdbench {

struct Paired {
  double median = 0;  // the median of the rounds' ratios, path / floor
  double low = 0;     // the 10th and 90th percentiles of the ratios
  double high = 0;
  double path_us = 0;  // the median time of one call of each, in microseconds
  double floor_us = 0;
  bool failed = false;  // a call reported a failure
};

// `path` and `floor` return false on failure. `rounds` rounds of `calls`
// calls each, after `warmup` rounds that are not counted. `between`, if
// given, runs after each timed run of calls, outside the times (to tidy up
// what the calls left).
inline Paired compare_paired(const std::function<bool()> &path, const std::function<bool()> &floor,
                             int rounds = 300, int calls = 10, int warmup = 10,
                             const std::function<bool()> &between = nullptr) {
  using Clock = std::chrono::steady_clock;
  Paired result;
  std::vector<double> ratios;
  std::vector<double> path_times;
  std::vector<double> floor_times;
  const auto time = [&](const std::function<bool()> &call) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!call()) result.failed = true;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (between && !between()) result.failed = true;
    return elapsed / calls;
  };
  for (int round = -warmup; round < rounds && !result.failed; ++round) {
    double path_time = 0;
    double floor_time = 0;
    if (round % 2 == 0) {
      path_time = time(path);
      floor_time = time(floor);
    } else {
      floor_time = time(floor);
      path_time = time(path);
    }
    if (round < 0 || floor_time <= 0) continue;
    ratios.push_back(path_time / floor_time);
    path_times.push_back(path_time);
    floor_times.push_back(floor_time);
  }
  if (ratios.empty()) {
    result.failed = true;
    return result;
  }
  const auto at = [](std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
  };
  result.median = at(ratios, 0.5);
  result.low = at(ratios, 0.1);
  result.high = at(ratios, 0.9);
  result.path_us = at(path_times, 0.5);
  result.floor_us = at(floor_times, 0.5);
  return result;
}

// One line: "<what>: <path> us / <floor> us, median ratio R (rounds 10-90%: L..H)<goal>".
inline void print_paired(const char *what, const Paired &p, const char *goal) {
  if (p.failed) {
    printf("%s: a call failed\n", what);
    return;
  }
  printf(
      "%s: %.1f us / %.1f us per call, median ratio %.3f (10th-90th percentile of rounds "
      "%.3f..%.3f)%s\n",
      what, p.path_us, p.floor_us, p.median, p.low, p.high, goal);
}

}  // namespace bdbench

#endif  // BDINFO_BENCH_PAIRED_H
