// What the durable outbox costs over the plain file work it cannot avoid.
//
// Goals, reported as counters of BM_Ratio (the baselines are measured in the same run,
// interleaved with the measured operation so that disk drift hits both alike):
// - save_ratio: save_outbox of 50 text murls of 5,000 characters, over writing the same bytes
//   with one write + fsync + rename. Target: 1.2 or less.
// - recording_ratio: push_murl_with_file of a 6 MiB recording (attachment and outbox.json),
//   over writing 6 MiB to a new file with write + fsync. Target: 1.2 or less.
//
// The durable store has more points where it waits for the disk than those baselines: the
// folder is flushed after the rename (so a finished save survives a power loss), and a
// recording is flushed before the outbox that names it is saved. Where a flush costs a fixed
// latency rather than time per byte (virtual disks), those waits dominate both ratios. So the
// run also reports the ratios against baselines that wait at the same points with raw system
// calls (*_same_flushes): the cost of the store itself over the disk work it has to wait for.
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
#include "outbox/outbox.h"
#include "shell/headless/headless_shell.h"

namespace {

using murlo::bench::median;
using murlo::bench::seconds_of;
using murlo::testing::ScratchFolder;

using murlo::bench::sync_folder;
using murlo::bench::write_durably;

using murlo::App;
using murlo::Murl;
using murlo::Outbox;

constexpr std::size_t kMurls = 50;
constexpr std::size_t kTextChars = 5'000;
constexpr std::size_t kRecordingBytes = 6 * 1024 * 1024;
constexpr int kRounds = 18;

// A data folder on the same disk as the build, removed at the end.
struct Bench {
  ScratchFolder scratch{"bench-outbox", std::filesystem::current_path()};
  std::filesystem::path roaming = scratch.path();
  murlo::HeadlessShell shell;
  std::unique_ptr<App> app;
  Outbox outbox;

  Bench() {
    shell.set_roaming_data_folder(roaming);
    auto config = std::make_shared<murlo::AppConfig>();
    config->identifier = "app.murlo.bench";
    app = std::make_unique<App>(shell, config);
    outbox = murlo::load_outbox(*app);
  }
  std::filesystem::path folder() const { return roaming / "app.murlo.bench"; }
};

std::vector<Murl> text_murls() {
  std::mt19937 random(7);
  std::vector<Murl> items(kMurls);
  for (std::size_t i = 0; i < kMurls; ++i) {
    Murl& murl = items[i];
    murl.id = "d1735689600000-" + std::to_string(i + 1);
    murl.created_ms = 1735689600000;
    // Words with some quotes, line ends and non-ASCII letters: what typed murls hold.
    for (std::size_t c = 0; murl.text.size() < kTextChars; ++c) {
      const auto pick = random() % 40;
      murl.text += pick == 0 ? '"' : pick == 1 ? '\n' : pick < 8 ? ' ' : char('a' + pick % 26);
    }
  }
  return items;
}

void BM_SaveOutbox(benchmark::State& state) {
  Bench bench;
  bench.outbox.items = text_murls();
  for (auto _ : state)
    murlo::save_outbox(*bench.app, bench.outbox);
}

void BM_OutboxText(benchmark::State& state) {
  const auto items = text_murls();
  for (auto _ : state)
    benchmark::DoNotOptimize(murlo::outbox_to_json_text(items));
}

void BM_SaveBaseline(benchmark::State& state) {
  Bench bench;
  std::filesystem::create_directories(bench.folder());
  const std::string text = murlo::outbox_to_json_text(text_murls());
  for (auto _ : state) {
    write_durably(bench.folder() / "outbox.json.tmp", text);
    std::filesystem::rename(bench.folder() / "outbox.json.tmp", bench.folder() / "outbox.json");
  }
}

void BM_Ratio(benchmark::State& state) {
  Bench bench;
  bench.outbox.items = text_murls();
  const std::string text = murlo::outbox_to_json_text(bench.outbox.items);
  const auto baseline_dir = bench.roaming / "baseline";
  std::filesystem::create_directories(baseline_dir);
  murlo::save_outbox(*bench.app, bench.outbox);  // folders exist before timing starts

  std::string recording(kRecordingBytes, '\0');
  std::mt19937_64 random(3);
  for (auto& byte : recording)
    byte = static_cast<char>(random());
  const std::span<const std::uint8_t> recording_view(
      reinterpret_cast<const std::uint8_t*>(recording.data()), recording.size());

  const std::string one_murl_text = murlo::outbox_to_json_text({bench.outbox.items.front()});
  std::vector<double> save, save_base, save_same, push, push_base, push_same;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A recording into a queue of one text murl, as a fresh capture would find it.
      Outbox one;
      one.file = bench.outbox.file;
      one.items.push_back(bench.outbox.items.front());
      one.seq = static_cast<std::uint64_t>(round);
      bench.shell.advance(std::chrono::milliseconds(1));
      const auto name = baseline_dir / ("recording-" + std::to_string(round) + ".bin");

      const std::function<void()> steps[] = {
          [&] {
            save.push_back(seconds_of([&] { murlo::save_outbox(*bench.app, bench.outbox); }));
          },
          [&] {
            save_base.push_back(seconds_of([&] {
              write_durably(baseline_dir / "outbox.json.tmp", text);
              std::filesystem::rename(baseline_dir / "outbox.json.tmp",
                                      baseline_dir / "outbox.json");
            }));
          },
          [&] {
            save_same.push_back(seconds_of([&] {
              write_durably(baseline_dir / "outbox.json.tmp", text);
              std::filesystem::rename(baseline_dir / "outbox.json.tmp",
                                      baseline_dir / "outbox.json");
              sync_folder(baseline_dir);
            }));
          },
          [&] {
            push.push_back(seconds_of([&] {
              auto pushed = murlo::push_murl_with_file(*bench.app, one, "voice", recording_view,
                                                       "audio/webm");
              if (!pushed || !*pushed) std::abort();
            }));
            std::filesystem::remove(bench.folder() / "outbox-files" / *one.items.back().file);
          },
          [&] {
            push_base.push_back(seconds_of([&] { write_durably(name, recording); }));
            std::filesystem::remove(name);
          },
          [&] {
            push_same.push_back(seconds_of([&] {
              write_durably(name, recording);
              write_durably(baseline_dir / "outbox.json.tmp", one_murl_text);
              std::filesystem::rename(baseline_dir / "outbox.json.tmp",
                                      baseline_dir / "outbox.json");
              sync_folder(baseline_dir);
            }));
            std::filesystem::remove(name);
          },
      };
      // Each step starts a round in turn, and whatever a step leaves for the disk (removed
      // recordings) is flushed before the next one is timed.
      for (std::size_t k = 0; k < std::size(steps); ++k) {
        steps[(k + static_cast<std::size_t>(round)) % std::size(steps)]();
        ::sync();
      }
    }
  }
  state.counters["save_ratio"] = median(save) / median(save_base);
  state.counters["recording_ratio"] = median(push) / median(push_base);
  state.counters["save_ratio_same_flushes"] = median(save) / median(save_same);
  state.counters["recording_ratio_same_flushes"] = median(push) / median(push_same);
  state.counters["save_ms"] = median(save) * 1e3;
  state.counters["save_baseline_ms"] = median(save_base) * 1e3;
  state.counters["recording_ms"] = median(push) * 1e3;
  state.counters["recording_baseline_ms"] = median(push_base) * 1e3;
}

BENCHMARK(BM_SaveOutbox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
