// What taking a voice murl costs over the work it cannot avoid.
//
// Goal, reported as counters of BM_VoiceRatio (the baseline is measured in the same run,
// interleaved with the measured operation so that disk drift hits both alike):
// - voice_ratio: bar_submit_voice of a 6 MiB recording (8.4 MB of Base64 text), over decoding
//   the same text into a buffer allocated beforehand plus writing 6 MiB to a new file with
//   write + fsync. Target: 1.5 or less.
// - voice_ratio_same_flushes: the same over a baseline that also waits for the disk where the
//   durable outbox has to: the attachment is flushed before the outbox that names it is saved,
//   outbox.json is written to a temporary file, flushed, renamed over and its folder flushed.
//   Where a flush costs a fixed latency rather than time per byte (busy or virtual disks), those
//   two extra waits dominate voice_ratio; this one is the cost of the command itself.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../common/durable_write.h"
#include "../common/measure.h"
#include "scratch_folder.h"

#include "app/app.h"
#include "bar/bar.h"
#include "outbox/outbox.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/base64.h"

namespace {

using murlo::bench::median;
using murlo::bench::seconds_of;
using murlo::testing::ScratchFolder;

using murlo::bench::sync_folder;
using murlo::bench::write_durably;

using murlo::App;

constexpr std::size_t kRecordingBytes = 6 * 1024 * 1024;
constexpr int kRounds = 21;

// The program's state in a data folder on the same disk as the build, removed at the end. No
// windows and no tray: what the command adds around the queue is a handful of shell calls.
struct Bench {
  ScratchFolder scratch{"bench-capture", std::filesystem::current_path()};
  std::filesystem::path roaming = scratch.path();
  murlo::HeadlessShell shell;
  std::unique_ptr<App> app;

  Bench() {
    shell.set_roaming_data_folder(roaming);
    auto config = std::make_shared<murlo::AppConfig>();
    config->identifier = "app.murlo.bench";
    app = std::make_unique<App>(shell, config);
    app->state = murlo::load_app_state(*app);
  }
  ~Bench() { shell.stop_threads(); }
  std::filesystem::path folder() const { return roaming / "app.murlo.bench"; }

  // Empties the queue and its attachments again, outside the timed part.
  void clear() {
    auto outbox = app->state->outbox.lock();
    outbox->items.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder() / "outbox-files", ignored);
  }
};

std::string recording_base64() {
  std::string recording(kRecordingBytes, '\0');
  std::mt19937_64 random(3);
  for (auto& byte : recording)
    byte = static_cast<char>(random());
  return murlo::base64::encode(recording);
}

void BM_SubmitVoice(benchmark::State& state) {
  Bench bench;
  const std::string text = recording_base64();
  for (auto _ : state) {
    if (murlo::bar_submit_voice(*bench.app, text, "audio/webm;codecs=opus") != true) std::abort();
    state.PauseTiming();
    bench.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeAndWriteBaseline(benchmark::State& state) {
  Bench bench;
  const std::string text = recording_base64();
  std::vector<std::uint8_t> buffer(murlo::base64::decoded_size_max(text.size()));
  std::filesystem::create_directories(bench.folder());
  for (auto _ : state) {
    auto size = murlo::base64::decode_into(text, buffer.data());
    if (!size) std::abort();
    write_durably(bench.folder() / "recording.bin",
                  std::string_view(reinterpret_cast<const char*>(buffer.data()), *size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
}

void BM_VoiceRatio(benchmark::State& state) {
  Bench bench;
  const std::string text = recording_base64();
  const auto baseline_dir = bench.roaming / "baseline";
  std::filesystem::create_directories(baseline_dir);
  std::vector<std::uint8_t> buffer(murlo::base64::decoded_size_max(text.size()));
  // Folders and outbox.json exist before timing starts, as they do after the first capture.
  if (murlo::bar_submit_voice(*bench.app, text, "audio/webm") != true) std::abort();
  bench.clear();

  // What outbox.json holds after one capture, for the baseline with the same flushes.
  const std::string outbox_text = [&] {
    murlo::Murl murl;
    murl.id = "d1735689600000-1";
    murl.kind = "voice";
    murl.file = "1735689600000-1.bin";
    murl.mime = "audio/webm";
    murl.created_ms = 1735689600000;
    return murlo::outbox_to_json_text({murl});
  }();

  std::vector<double> submit, baseline, same_flushes;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      bench.shell.advance(std::chrono::milliseconds(1));
      submit.push_back(seconds_of([&] {
        if (murlo::bar_submit_voice(*bench.app, text, "audio/webm;codecs=opus") != true)
          std::abort();
      }));
      const auto name = baseline_dir / ("recording-" + std::to_string(round) + ".bin");
      const auto flushed = baseline_dir / ("flushed-" + std::to_string(round) + ".bin");
      baseline.push_back(seconds_of([&] {
        auto size = murlo::base64::decode_into(text, buffer.data());
        if (!size) std::abort();
        write_durably(name, std::string_view(reinterpret_cast<const char*>(buffer.data()), *size));
      }));
      same_flushes.push_back(seconds_of([&] {
        auto size = murlo::base64::decode_into(text, buffer.data());
        if (!size) std::abort();
        write_durably(flushed,
                      std::string_view(reinterpret_cast<const char*>(buffer.data()), *size));
        write_durably(baseline_dir / "outbox.json.tmp", outbox_text);
        std::filesystem::rename(baseline_dir / "outbox.json.tmp", baseline_dir / "outbox.json");
        flush_folder(baseline_dir);
      }));
      bench.clear();
      std::filesystem::remove(name);
      std::filesystem::remove(flushed);
    }
  }
  state.counters["voice_ratio"] = median(submit) / median(baseline);
  state.counters["voice_ratio_same_flushes"] = median(submit) / median(same_flushes);
  state.counters["voice_ms"] = median(submit) * 1e3;
  state.counters["voice_same_flushes_ms"] = median(same_flushes) * 1e3;
  state.counters["voice_baseline_ms"] = median(baseline) * 1e3;
}

BENCHMARK(BM_SubmitVoice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWriteBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceRatio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
