// Base64 against libsodium's codec and against memcpy, on a recording-sized buffer.
//
// Goal: encoding and decoding each at least 10 times as fast as libsodium. The ratios are
// reported by the `Ratio` benchmarks as counters (speed_vs_sodium_encode, ...), measured in
// the same run as the baselines.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/base64_detail.h"

namespace {

using murlo::base64::decoded_size_max;
using murlo::base64::encoded_size;

constexpr std::size_t kBytes = 6 * 1024 * 1024;  // the largest recording the bar accepts

struct Data {
  std::vector<std::uint8_t> bytes;
  std::string text;
  Data() : bytes(kBytes) {
    std::mt19937_64 random(1);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    text = murlo::base64::encode(bytes);
  }
};

const Data& data() {
  static const Data instance;
  return instance;
}

void ours_encode(std::vector<char>& out) {
  murlo::base64::encode_into(data().bytes, out.data());
}
void sodium_encode(std::vector<char>& out) {
  sodium_bin2base64(out.data(), out.size(), data().bytes.data(), data().bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
}
void ours_decode(std::vector<std::uint8_t>& out) {
  auto size = murlo::base64::decode_into(data().text, out.data());
  if (!size) std::abort();
}
void sodium_decode(std::vector<std::uint8_t>& out) {
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), data().text.data(), data().text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    std::abort();
  }
}

std::vector<char> text_buffer() {
  return std::vector<char>(encoded_size(kBytes) + 1);
}
std::vector<std::uint8_t> byte_buffer() {
  return std::vector<std::uint8_t>(decoded_size_max(data().text.size()) + 3);
}

void BM_EncodeOurs(benchmark::State& state) {
  auto out = text_buffer();
  for (auto _ : state) {
    ours_encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
void BM_EncodeSodium(benchmark::State& state) {
  auto out = text_buffer();
  for (auto _ : state) {
    sodium_encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
void BM_DecodeOurs(benchmark::State& state) {
  auto out = byte_buffer();
  for (auto _ : state) {
    ours_decode(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
void BM_DecodeSodium(benchmark::State& state) {
  auto out = byte_buffer();
  for (auto _ : state) {
    sodium_decode(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// The portable table path alone, as used where the processor has no vector path.
void BM_EncodeOursTable(benchmark::State& state) {
  auto out = text_buffer();
  for (auto _ : state) {
    murlo::base64::detail::encode_scalar(data().bytes.data(), kBytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
void BM_DecodeOursTable(benchmark::State& state) {
  auto out = byte_buffer();
  for (auto _ : state) {
    if (!murlo::base64::detail::decode_scalar(data().text, out.data())) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> out(kBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), data().bytes.data(), kBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Best time of a few runs of `work`, in seconds.
double best_seconds(const std::function<void()>& work, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// Measures ours, libsodium and memcpy in the same process, one after the other, and reports
// how many times faster ours is (speed_vs_sodium_*: the goal is 10 or more) and how close to
// memcpy it comes (memcpy_time_share_*: memcpy's time over ours).
void BM_Ratio(benchmark::State& state) {
  auto text = text_buffer();
  auto bytes = byte_buffer();
  std::vector<std::uint8_t> copy(kBytes);
  double encode_ours = 0, encode_sodium = 0, decode_ours = 0, decode_sodium = 0, memcpy_time = 0;
  for (auto _ : state) {
    encode_ours = best_seconds([&] { ours_encode(text); }, 5);
    encode_sodium = best_seconds([&] { sodium_encode(text); }, 2);
    decode_ours = best_seconds([&] { ours_decode(bytes); }, 5);
    decode_sodium = best_seconds([&] { sodium_decode(bytes); }, 2);
    memcpy_time = best_seconds(
        [&] {
          std::memcpy(copy.data(), data().bytes.data(), kBytes);
          benchmark::ClobberMemory();
        },
        5);
  }
  state.counters["speed_vs_sodium_encode"] = encode_sodium / encode_ours;
  state.counters["speed_vs_sodium_decode"] = decode_sodium / decode_ours;
  state.counters["memcpy_time_share_encode"] = memcpy_time / encode_ours;
  state.counters["memcpy_time_share_decode"] = memcpy_time / decode_ours;
  state.counters["encode_GBps"] = kBytes / encode_ours / 1e9;
  state.counters["decode_GBps"] = kBytes / decode_ours / 1e9;
}

BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeSodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeSodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOursTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOursTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  data();  // build the input outside the timed loops
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
