// What a page call costs on its way through the access check and the router, over building the
// same answer directly.
//
// The call is `bar_state` from window "bar" on "murlo://localhost/bar.html", with the program's
// own configuration (grants table, assets). The answer is the text the page receives.
//
// Goal, reported as counters of BM_Ratio (all measured in the same run, interleaved):
// - routing_ratio: check_access + a Command + route_command + the answer serialised to text,
//   as a real shell does it for each page call, over bar_state(app) serialised to text.
//   Target: 1.5 or less.
// - headless_shell_ratio (for information): the same call through HeadlessShell::call_command
//   + wait. The headless shell also logs every call for the tests (a record with the page, the
//   name and the arguments) and settles a shared reply slot, which is its own bookkeeping, not
//   routing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../common/measure.h"
#include "scratch_folder.h"

#include "app/app.h"
#include "bar/bar.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "main/router.h"
#include "shell/common/access.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace {

using murlo::bench::median;
using murlo::testing::ScratchFolder;

using murlo::Answer;
using murlo::App;
using murlo::Json;

constexpr std::string_view kCommand = "bar_state";
constexpr std::string_view kWindow = "bar";
constexpr std::string_view kPage = "murlo://localhost/bar.html";

std::string text_of(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The program on the headless shell with its own configuration, its state loaded from an empty
// data folder (the default UI settings: the answer is as small as it gets, which is the hardest
// case for the ratio), and the router installed as start-up installs it.
struct Program {
  ScratchFolder scratch{"bench-router", std::filesystem::temp_directory_path()};
  std::filesystem::path roaming = scratch.path();
  std::unique_ptr<App> app;
  murlo::HeadlessShell shell;  // declared last: destroyed first
  murlo::Url page;

  Program() : page(*murlo::Url::parse(kPage)) {
    shell.set_roaming_data_folder(roaming);
    auto config = murlo::build_app_context(murlo::embedded_assets());
    if (!config) throw std::runtime_error(config.error().message);
    app = std::make_unique<App>(shell, std::make_shared<murlo::AppConfig>(std::move(*config)));
    app->state = murlo::load_app_state(*app);

    murlo::AppDescription description;
    App& a = *app;
    description.router = [&a](murlo::Command command) {
      return murlo::route_command(a, std::move(command));
    };
    if (!shell.build(std::move(description), app->config)) std::abort();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string direct() { return text_of(murlo::bar_state(*app)); }

  // What a real shell does with a page call once it knows the window and the page's committed
  // address: the access check, then a Command whose responder turns the answer into text.
  std::string routed() {
    auto admitted = murlo::check_access(app->config->grants, kCommand, kWindow, page);
    if (std::holds_alternative<murlo::AccessRefused>(admitted)) std::abort();
    std::optional<std::string> reply;
    murlo::Command command(std::string(kCommand), std::string(kWindow), page.str(), Json::object(),
                           [&reply](std::optional<Answer> answer) {
                             if (!answer) std::abort();
                             if (auto* value = std::get_if<Json>(&*answer)) {
                               reply = text_of(*value);
                             } else if (auto* text = std::get_if<murlo::JsonText>(&*answer)) {
                               reply = std::move(text->text);
                             } else {
                               std::abort();
                             }
                           });
    if (!murlo::route_command(*app, std::move(command)) || !reply) std::abort();
    return std::move(*reply);
  }

  std::string through_headless_shell() {
    auto pending = shell.call_command(kWindow, kPage, kCommand);
    const murlo::CommandReply& reply = pending.wait();
    if (!reply.ok) std::abort();
    return reply.text;
  }
};

Program& program() {
  static Program instance;
  return instance;
}

void BM_BarStateDirect(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state)
    benchmark::DoNotOptimize(p.direct());
}

void BM_BarStateRouted(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state)
    benchmark::DoNotOptimize(p.routed());
}

// The access check alone, for finding where the time goes.
void BM_AccessCheck(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    benchmark::DoNotOptimize(murlo::check_access(p.app->config->grants, kCommand, kWindow, p.page));
  }
}

template <typename Work>
double seconds_per_call(Work&& work, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    benchmark::DoNotOptimize(work());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_Ratio(benchmark::State& state) {
  Program& p = program();
  // The same text either way, or the comparison means nothing.
  if (p.routed() != p.direct() || p.through_headless_shell() != p.direct()) std::abort();

  constexpr int kRounds = 21;
  constexpr int kCalls = 400;
  std::vector<double> direct, routed, headless;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Each kind starts a round in turn, so warm-up and drift hit all of them alike.
      for (int k = 0; k < 3; ++k) {
        switch ((k + round) % 3) {
          case 0:
            direct.push_back(seconds_per_call([&] { return p.direct(); }, kCalls));
            break;
          case 1:
            routed.push_back(seconds_per_call([&] { return p.routed(); }, kCalls));
            break;
          default:
            headless.push_back(
                seconds_per_call([&] { return p.through_headless_shell(); }, kCalls));
            break;
        }
      }
    }
  }
  state.counters["routing_ratio"] = median(routed) / median(direct);
  state.counters["headless_shell_ratio"] = median(headless) / median(direct);
  state.counters["direct_us"] = median(direct) * 1e6;
  state.counters["routed_us"] = median(routed) * 1e6;
  state.counters["headless_us"] = median(headless) * 1e6;
}

BENCHMARK(BM_BarStateDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarStateRouted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccessCheck)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
