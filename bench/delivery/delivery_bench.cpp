// What offering a murl to the web application costs, and what an idle delivery tick costs.
//
// Goals, reported as counters of BM_Ratio (baselines measured in the same run, interleaved):
// - offer_ratio: flush_outbox_head offering a 6,291,456-byte voice murl (read the attachment,
//   build the page-bridge script with its data URL, hand it over), over reading the same file
//   and Base64-encoding it into a preallocated buffer. Target: 1.5 or less.
// - offer_big_allocations: allocations of 1 MiB or more during one offer. Target: 2 (the
//   file's bytes and one script-sized buffer); offer_script_sized_allocations counts those at
//   least as large as the script (target: 1).
// - idle_tick_ratio: flush_outbox_head with an empty outbox (the web application ready, window
//   main open), over one mutex lock plus one reading of the program's clock. Target: 1 or less.
//   The counters *_per_idle_tick count what the tick asked the shell for (window lookups are
//   calls to the UI thread on the real shell).
//
// The program runs on the headless shell behind a thin pass-through shell that (1) keeps only
// the last page script instead of the headless shell's log of every script (each offer's script
// is 8 MiB; logging it would dominate the measurement and keep every one in memory), (2) reads
// files with the same POSIX file operations the real shell uses, without the headless log
// entry, and (3) counts the calls a tick makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "scratch_folder.h"

#include "app/app.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "outbox/delivery.h"
#include "outbox/outbox.h"
#include "shell/common/posix_files.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/base64.h"

// ---- Counting large allocations ---------------------------------------------------------------

namespace {

using murlo::bench::median;
using murlo::bench::seconds_of;
using murlo::testing::ScratchFolder;

constexpr std::size_t kBigAllocation = 1024 * 1024;
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_big_count{0};
std::atomic<std::size_t> g_at_least{0};  // allocations >= g_threshold
std::atomic<std::size_t> g_threshold{~std::size_t{0}};

void note_allocation(std::size_t size) {
  if (size < kBigAllocation || !g_counting.load(std::memory_order_relaxed)) return;
  g_big_count.fetch_add(1, std::memory_order_relaxed);
  if (size >= g_threshold.load(std::memory_order_relaxed))
    g_at_least.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  note_allocation(size);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation(size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace {

using murlo::App;
using murlo::HeadlessShell;
using murlo::Result;
using murlo::Status;

constexpr std::size_t kVoiceBytes = 6'291'456;

// Passes everything to the headless shell except what the top of the file says.
class BenchShell final : public murlo::Shell {
 public:
  explicit BenchShell(HeadlessShell& inner) : h_(inner) {}

  std::string last_script;
  std::size_t scripts = 0;
  std::size_t window_lookups = 0;
  std::size_t clock_readings = 0;

  // Frees the last script (its buffer, not only its text), as the page does once it ran it.
  void drop_script() { std::string().swap(last_script); }

  Status run_script_in_page(std::string_view label, std::string script) override {
    if (!h_.window_exists(label)) return murlo::fail("no window");
    last_script = std::move(script);
    ++scripts;
    return {};
  }
  Result<std::string> read_file(const std::filesystem::path& path) override {
    return murlo::posix_files::read_file(path);
  }
  bool window_exists(std::string_view label) override {
    ++window_lookups;
    return h_.window_exists(label);
  }
  murlo::MonotonicInstant monotonic_now() override {
    ++clock_readings;
    return h_.monotonic_now();
  }

  Status build(murlo::AppDescription d, std::shared_ptr<const murlo::AppConfig> c) override {
    return h_.build(std::move(d), std::move(c));
  }
  void run(std::function<void(murlo::RunEvent)> f) override { h_.run(std::move(f)); }
  Status request_exit(int code) override { return h_.request_exit(code); }
  void teardown() override { h_.teardown(); }
  void exit_process(int code) override { h_.exit_process(code); }
  void restart() override { h_.restart(); }
  std::string platform_name() const override { return h_.platform_name(); }
  std::string platform_arch() const override { return h_.platform_arch(); }
  Result<std::filesystem::path> roaming_data_folder() const override {
    return h_.roaming_data_folder();
  }
  bool is_ui_thread() const override { return h_.is_ui_thread(); }
  Status post_to_ui_thread(std::function<void()> closure) override {
    return h_.post_to_ui_thread(std::move(closure));
  }
  Status create_window(const murlo::WindowSpec& spec) override { return h_.create_window(spec); }
  Status add_window_event_handler(std::string_view l, murlo::WindowEventHandler f) override {
    return h_.add_window_event_handler(l, std::move(f));
  }
  Status show_window(std::string_view l) override { return h_.show_window(l); }
  Status hide_window(std::string_view l) override { return h_.hide_window(l); }
  Status focus_window(std::string_view l) override { return h_.focus_window(l); }
  Status unminimize_window(std::string_view l) override { return h_.unminimize_window(l); }
  Result<bool> is_window_visible(std::string_view l) override { return h_.is_window_visible(l); }
  Status set_window_position(std::string_view l, murlo::PhysicalPosition p) override {
    return h_.set_window_position(l, p);
  }
  Result<murlo::PhysicalPosition> window_corner_position(std::string_view l) override {
    return h_.window_corner_position(l);
  }
  Status set_window_size(std::string_view l, double w, double height) override {
    return h_.set_window_size(l, w, height);
  }
  Status set_window_theme(std::string_view l, murlo::WindowTheme t) override {
    return h_.set_window_theme(l, t);
  }
  Status set_click_through(std::string_view l, bool ignore) override {
    return h_.set_click_through(l, ignore);
  }
  Result<murlo::PhysicalPoint> pointer_location() override { return h_.pointer_location(); }
  Result<std::optional<murlo::Monitor>> display_at_point(double x, double y) override {
    return h_.display_at_point(x, y);
  }
  Result<std::optional<murlo::Monitor>> primary_display() override { return h_.primary_display(); }
  Status send_page_event(std::string_view l, std::string_view e,
                         std::optional<std::string> payload) override {
    return h_.send_page_event(l, e, std::move(payload));
  }
  Status load_url(std::string_view l, const murlo::Url& u) override { return h_.load_url(l, u); }
  Result<murlo::MenuItemHandle> create_menu_item(std::string_view id, std::string_view text,
                                                 bool enabled) override {
    return h_.create_menu_item(id, text, enabled);
  }
  Result<murlo::MenuHandle> create_menu(const std::vector<murlo::MenuItemHandle>& i) override {
    return h_.create_menu(i);
  }
  Status create_tray(murlo::TraySpec spec) override { return h_.create_tray(std::move(spec)); }
  Status relabel_menu_entry(murlo::MenuItemHandle i, std::string_view t) override {
    return h_.relabel_menu_entry(i, t);
  }
  Status menu_insert(murlo::MenuHandle m, murlo::MenuItemHandle i, std::size_t p) override {
    return h_.menu_insert(m, i, p);
  }
  Status menu_append(murlo::MenuHandle m, murlo::MenuItemHandle i) override {
    return h_.menu_append(m, i);
  }
  Status menu_remove(murlo::MenuHandle m, murlo::MenuItemHandle i) override {
    return h_.menu_remove(m, i);
  }
  Status register_shortcut(const murlo::Shortcut& s) override { return h_.register_shortcut(s); }
  void unregister_all_shortcuts() override { h_.unregister_all_shortcuts(); }
  Result<bool> login_start_enabled() override { return h_.login_start_enabled(); }
  Status turn_on_login_start() override { return h_.turn_on_login_start(); }
  Status turn_off_login_start() override { return h_.turn_off_login_start(); }
  void open_url_externally(const murlo::Url& u,
                           std::move_only_function<void(Status)> done) override {
    h_.open_url_externally(u, std::move(done));
  }
  Result<murlo::HttpResponse> http_get(const murlo::HttpRequest& r) override {
    return h_.http_get(r);
  }
  Status start_installer(std::string_view f, std::span<const std::uint8_t> b,
                         const std::vector<std::string>& a) override {
    return h_.start_installer(f, b, a);
  }
  bool can_replace_program() const override { return h_.can_replace_program(); }
  Status replace_program(std::span<const std::uint8_t> b, const std::vector<std::string>& a,
                         murlo::WhenUp when_up) override {
    return h_.replace_program(b, a, std::move(when_up));
  }
  Result<murlo::Answer> pass_to_new_program(std::string_view c, const murlo::Json& a) override {
    return h_.pass_to_new_program(c, a);
  }
  std::vector<std::string> current_args() const override { return h_.current_args(); }
  Status store_file(const std::filesystem::path& p, std::string_view b) override {
    return h_.store_file(p, b);
  }
  Status store_file_durably(const std::filesystem::path& p, std::string_view b) override {
    return h_.store_file_durably(p, b);
  }
  Status create_folders(const std::filesystem::path& p) override { return h_.create_folders(p); }
  Status replace_file(const std::filesystem::path& f, const std::filesystem::path& t) override {
    return h_.replace_file(f, t);
  }
  Status remove_file(const std::filesystem::path& p) override { return h_.remove_file(p); }
  Result<std::optional<std::filesystem::path>> move_file_aside(const std::filesystem::path& p,
                                                               std::string_view m) override {
    return h_.move_file_aside(p, m);
  }
  Status flush_folder(const std::filesystem::path& p) override { return h_.flush_folder(p); }
  Status start_thread(std::function<void()> body, murlo::ThreadOptions o) override {
    return h_.start_thread(std::move(body), std::move(o));
  }
  void pause_thread(std::chrono::nanoseconds d) override { h_.pause_thread(d); }
  std::int64_t wall_clock_ns() override { return h_.wall_clock_ns(); }
  void write_stderr_line(std::string_view line) override { h_.write_stderr_line(line); }
  void hold_ending_signals() override { h_.hold_ending_signals(); }
  int noted_ending_signal() const override { return h_.noted_ending_signal(); }
  int release_ending_signals() override { return h_.release_ending_signals(); }

 private:
  HeadlessShell& h_;
};

// The program with window main open and the web application ready: `voice` holds one voice
// murl with a 6,291,456-byte attachment in its data folder, `idle` an empty outbox.
struct Program {
  ScratchFolder scratch{"bench-delivery", std::filesystem::temp_directory_path()};
  std::filesystem::path roaming = scratch.path();
  std::unique_ptr<App> voice;
  std::unique_ptr<App> idle;
  std::filesystem::path attachment;
  std::size_t script_size = 0;
  HeadlessShell headless;  // declared after the Apps: destroyed before them, as in the tests
  BenchShell shell{headless};

  Program() {
    headless.set_roaming_data_folder(roaming);
    auto built = murlo::build_app_context(murlo::embedded_assets());
    if (!built) throw std::runtime_error(built.error().message);
    auto config = std::make_shared<murlo::AppConfig>(std::move(*built));

    murlo::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    if (!shell.create_window(main)) std::abort();

    voice = std::make_unique<App>(shell, config);
    voice->state = murlo::load_app_state(*voice);
    std::vector<std::uint8_t> recording(kVoiceBytes);
    std::mt19937_64 bits(5);
    for (auto& byte : recording)
      byte = static_cast<std::uint8_t>(bits());
    {
      auto outbox = voice->state->outbox.lock();
      if (!outbox->items.empty()) std::abort();
      auto pushed = murlo::push_murl_with_file(*voice, *outbox, "voice", recording, "audio/webm");
      if (!pushed || !*pushed) std::abort();
      attachment = *murlo::outbox_files_dir(*outbox) / *outbox->items.front().file;
    }
    voice->state->page_ready = true;

    idle = std::make_unique<App>(shell, config);
    idle->state = std::make_shared<murlo::AppState>();
    idle->state->page_ready = true;

    // The first offer, checked: the whole data URL of the file's bytes, once.
    offer();
    const std::string encoded = murlo::base64::encode(recording);
    if (shell.last_script.find(";base64," + encoded + "\",\"id\":") == std::string::npos)
      std::abort();
    script_size = shell.last_script.size();
    shell.drop_script();
    // The first offers of a process fault in the memory that the allocator keeps afterwards;
    // only the offers after them show what delivery costs.
    for (int i = 0; i < 3; ++i) {
      reset_mark();
      offer();
      shell.drop_script();
    }
  }
  ~Program() { headless.stop_threads(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The murl is ready to go again (as a page load in main would leave it).
  void reset_mark() {
    auto outbox = voice->state->outbox.lock();
    outbox->items.front().last_sent.reset();
  }

  void offer() {
    const std::size_t before = shell.scripts;
    murlo::flush_outbox_head(*voice);
    if (shell.scripts != before + 1) std::abort();
  }
};

Program& program() {
  static Program instance;
  return instance;
}

// Reads the whole file into a buffer sized from its length, as any reader of a file does.
std::string read_whole(const std::filesystem::path& path) {
  auto bytes = murlo::posix_files::read_file(path);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

void encode_file_into(const std::filesystem::path& path, std::vector<char>& out) {
  const std::string bytes = read_whole(path);
  murlo::base64::encode_into(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out.data());
}

void BM_OfferVoice(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    state.PauseTiming();
    p.reset_mark();
    p.shell.drop_script();  // the page has taken the last one
    state.ResumeTiming();
    p.offer();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVoiceBytes));
}

void BM_ReadAndEncode(benchmark::State& state) {
  Program& p = program();
  std::vector<char> out(murlo::base64::encoded_size(kVoiceBytes));
  for (int i = 0; i < 3; ++i)  // as the offers are, see Program
    encode_file_into(p.attachment, out);
  for (auto _ : state) {
    encode_file_into(p.attachment, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVoiceBytes));
}

void BM_IdleTick(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state)
    murlo::flush_outbox_head(*p.idle);
}

void BM_LockAndClock(benchmark::State& state) {
  Program& p = program();
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard hold(mutex);
    benchmark::DoNotOptimize(p.headless.monotonic_now());
  }
}

void BM_Ratio(benchmark::State& state) {
  Program& p = program();
  std::vector<char> out(murlo::base64::encoded_size(kVoiceBytes));
  std::mutex mutex;
  constexpr int kRounds = 15;
  constexpr int kTicks = 20'000;
  std::vector<double> offer, baseline, tick, lock_clock;
  std::size_t big = 0, script_sized = 0;
  std::size_t lookups = 0, readings = 0;

  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto timed_offer = [&] {
        p.reset_mark();
        p.shell.drop_script();
        g_threshold = p.script_size;
        g_big_count = 0;
        g_at_least = 0;
        g_counting = true;
        offer.push_back(seconds_of([&] { p.offer(); }));
        g_counting = false;
        big = std::max(big, g_big_count.load());
        script_sized = std::max(script_sized, g_at_least.load());
      };
      const auto timed_baseline = [&] {
        baseline.push_back(seconds_of([&] { encode_file_into(p.attachment, out); }));
        benchmark::DoNotOptimize(out.data());
      };
      if (round % 2 == 0) {
        timed_offer();
        timed_baseline();
      } else {
        timed_baseline();
        timed_offer();
      }

      const std::size_t lookups_before = p.shell.window_lookups;
      const std::size_t readings_before = p.shell.clock_readings;
      tick.push_back(seconds_of([&] {
                       for (int i = 0; i < kTicks; ++i)
                         murlo::flush_outbox_head(*p.idle);
                     }) /
                     kTicks);
      lookups = p.shell.window_lookups - lookups_before;
      readings = p.shell.clock_readings - readings_before;
      lock_clock.push_back(seconds_of([&] {
                             for (int i = 0; i < kTicks; ++i) {
                               std::lock_guard hold(mutex);
                               benchmark::DoNotOptimize(p.headless.monotonic_now());
                             }
                           }) /
                           kTicks);
    }
  }
  state.counters["offer_ratio"] = median(offer) / median(baseline);
  state.counters["offer_ms"] = median(offer) * 1e3;
  state.counters["read_encode_ms"] = median(baseline) * 1e3;
  state.counters["offer_big_allocations"] = static_cast<double>(big);
  state.counters["offer_script_sized_allocations"] = static_cast<double>(script_sized);
  state.counters["idle_tick_ratio"] = median(tick) / median(lock_clock);
  state.counters["idle_tick_ns"] = median(tick) * 1e9;
  state.counters["lock_clock_ns"] = median(lock_clock) * 1e9;
  state.counters["window_lookups_per_idle_tick"] = static_cast<double>(lookups) / kTicks;
  state.counters["clock_readings_per_idle_tick"] = static_cast<double>(readings) / kTicks;
}

BENCHMARK(BM_OfferVoice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTick)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LockAndClock)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
