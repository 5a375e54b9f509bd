#pragma once
// Small tools the benchmarks share: timing one piece of work, the median of repeated rounds, and
// a fresh folder for a benchmark's files.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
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

// Creates and answers a folder "murlo-bench-<name>-<random>" under `base`; the caller removes it.
inline std::filesystem::path make_scratch_folder(std::string_view name,
                                                 const std::filesystem::path& base) {
  std::random_device random;
  auto folder = base / ("murlo-bench-" + std::string(name) + "-" + std::to_string(random()) +
                        std::to_string(random()));
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace murlo::bench
