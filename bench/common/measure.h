#pragma once
// Small tools the benchmarks share: timing one piece of work and the median of repeated rounds
// (a fresh folder for a benchmark's files is the tests' ScratchFolder).
#include <algorithm>
#include <chrono>
#include <vector>

namespace murlo::bench {

template <typename Work>
double seconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace murlo::bench
