// The capture bar: summoning and dismissing it, where it goes, and the bar page's commands.
#include "bar/bar.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "outbox/delivery.h"
#include "outbox/outbox.h"
#include "state/app_state.h"
#include "support/base64.h"
#include "support/unicode.h"
#include "toast/toast.h"
#include "tray/tray.h"

namespace murlo {
namespace {

constexpr std::string_view kBar = "bar";

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

PhysicalPosition bar_position_on(const Monitor& monitor) {
  const double left = monitor.x + (monitor.width - BAR_WIDTH * monitor.scale) * 0.5;
  const double top = monitor.y + BAR_TOP_RATIO * monitor.height;
  return {saturate(left), saturate(top)};
}

std::optional<Monitor> monitor_under_cursor(App& app) {
  Shell& shell = app.shell;
  if (auto cursor = shell.pointer_location()) {
    if (auto monitor = shell.display_at_point(cursor->x, cursor->y); monitor && *monitor) {
      return **monitor;
    }
  }
  if (auto primary = shell.primary_display(); primary && *primary) return **primary;
  return std::nullopt;
}

void show_bar_window(App& app) {
  Shell& shell = app.shell;
  if (!shell.window_exists(kBar)) return;
  if (auto monitor = monitor_under_cursor(app)) {
    (void)shell.set_window_position(kBar, bar_position_on(*monitor));
  }
  (void)shell.send_page_event(kBar, "shown", std::nullopt);
  (void)shell.show_window(kBar);
  (void)shell.focus_window(kBar);
}

void hide_bar_window(App& app) {
  if (!app.shell.window_exists(kBar)) return;
  (void)app.shell.hide_window(kBar);
}

void show_bar(App& app) {
  (void)app.shell.post_to_ui_thread([&app] { show_bar_window(app); });
}

void hide_bar(App& app) {
  (void)app.shell.post_to_ui_thread([&app] { hide_bar_window(app); });
}

bool is_bar_visible(App& app) {
  if (!app.shell.window_exists(kBar)) return false;
  auto visible = app.shell.is_window_visible(kBar);
  return visible && *visible;
}

void on_bar_window_event(App& app, const WindowEvent& event) {
  if (event.kind == WindowEventKind::Focused && !event.focused) hide_bar(app);
}

void bar_resize(App& app, double height) {
  const double clamped =
      std::isfinite(height) ? std::clamp(height, BAR_MIN_HEIGHT, BAR_MAX_HEIGHT) : BAR_MIN_HEIGHT;
  if (!app.shell.window_exists(kBar)) return;
  (void)app.shell.set_window_size(kBar, BAR_WIDTH, clamped);
}

Json bar_state(App& app) {
  Json answer = Json::object();
  answer["platform"] = app.shell.platform_name();
  answer["ui"] = ui_to_json_value(resolved_ui(current_ui(*app.state)));
  // What was handed back before the page listened comes with its texts, so that the page says
  // it in them.
  if (!app.state->for_bar_page.empty()) {
    answer["returned"] = Json(std::exchange(app.state->for_bar_page, {}));
  }
  return answer;
}

namespace {

// What both capture commands do once a murl is queued: the toast takes the bar's place, the bar
// goes, the tray counts it and the web application gets the head at once when it is ready.
void after_capture(App& app) {
  show_toast(app, ToastPlacement::AtBar);
  hide_bar(app);
  refresh_tray_waiting(app);
  flush_outbox_head(app);
}

}  // namespace

namespace {

// A capture that could not be kept: one line on standard error, and the error the page gets.
std::unexpected<Error> capture_failed(App& app, std::string_view what, const Error& cause) {
  std::string message = std::string(what) + " was not saved: " + cause.message;
  app.shell.write_stderr_line("[murlo] " + message);
  return fail(std::move(message));
}

// What both capture commands make of a push: true once queued (the toast, the bar and the rest
// follow), false for a full outbox, the cause of any other failure.
Result<bool> finish_capture(App& app, std::string_view what, const Pushed& pushed) {
  if (!pushed) return capture_failed(app, what, pushed.error());
  if (!*pushed) return false;
  after_capture(app);
  return true;
}

}  // namespace

Result<bool> bar_submit(App& app, std::string_view text) {
  const std::string_view kept = unicode::truncate_scalars(text, MAX_MURL_CHARS);
  Pushed pushed;
  {
    auto outbox = app.state->outbox.lock();
    if (outbox.poisoned()) return capture_failed(app, "the murl", Error{"the outbox is unusable"});
    pushed = push_murl(app, *outbox, "text", std::string(kept), std::nullopt, std::nullopt);
  }
  return finish_capture(app, "the murl", pushed);
}

Result<bool> bar_submit_voice(App& app, std::string_view base64, std::string_view mime) {
  constexpr std::string_view kWhat = "the voice note";
  // A text this long cannot decode to an accepted size (padding takes at most two bytes off),
  // so it is refused before anything is allocated for it.
  const std::size_t capacity = base64::decoded_size_max(base64.size());
  if (capacity > MAX_VOICE_BYTES + 2) {
    return capture_failed(app, kWhat, Error{"the recording is larger than 6 MiB"});
  }
  // The decoder writes every byte it reports, so the buffer is not cleared first.
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  auto decoded = base64::decode_into(base64, bytes.get());
  if (!decoded) return capture_failed(app, kWhat, Error{"the recording is not Base64"});
  if (*decoded == 0) return capture_failed(app, kWhat, Error{"the recording is empty"});
  if (*decoded > MAX_VOICE_BYTES) {
    return capture_failed(app, kWhat, Error{"the recording is larger than 6 MiB"});
  }
  Pushed pushed;
  {
    auto outbox = app.state->outbox.lock();
    if (outbox.poisoned()) return capture_failed(app, kWhat, Error{"the outbox is unusable"});
    pushed = push_murl_with_file(app, *outbox, "voice", std::span(bytes.get(), *decoded),
                                 normalize_mime(mime));
  }
  return finish_capture(app, kWhat, pushed);
}

std::string normalize_mime(std::string_view mime) {
  static constexpr std::string_view kKept[] = {"audio/webm",  "audio/mp4", "audio/m4a", "audio/aac",
                                               "audio/x-m4a", "image/png", "image/jpeg"};
  const std::string_view essence = unicode::trim(mime.substr(0, mime.find(';')));
  for (std::string_view kept : kKept) {
    if (essence == kept) return std::string(kept);
  }
  return "application/octet-stream";
}

void toggle_voice(App& app) {
  Shell& shell = app.shell;
  if (!shell.window_exists(kBar)) return;
  if (is_bar_visible(app)) {
    (void)shell.send_page_event(kBar, "voice_toggle", std::nullopt);
    return;
  }
  (void)shell.send_page_event(kBar, "voice_start", std::nullopt);
  show_bar(app);
}

namespace {

// Answers whether the bar was asked. Asked even when hidden: a bar that lost the focus (to the new
// program's window) a moment ago may still be sending the recording that this ended.
bool send_bar_recording(App& app) {
  if (!app.state || !app.state->bar_page_listens) return false;
  if (!app.shell.send_page_event(kBar, "voice_stop", std::nullopt)) return false;
  app.bar_recording_awaited = true;
  return true;
}

}  // namespace

WhenUp ask_bar_for_recording(App& app) {
  return WhenUp{.ask = [&app] { return send_bar_recording(app); },
                .answered = [&app] { return !app.bar_recording_awaited; },
                .patience = BAR_RECORDING_PATIENCE};
}

void bar_recording_answered(App& app) {
  app.bar_recording_awaited = false;
}

void stop_awaiting_bar_recording(App& app) {
  if (!std::exchange(app.bar_recording_awaited, false)) return;
  app.shell.write_stderr_line("[murlo] the bar did not answer in " +
                              std::to_string(BAR_RECORDING_PATIENCE.count()) +
                              " s when asked for its recording: a recording under way is not "
                              "passed on to the new program");
}

void bar_page_listens(App& app, bool handed_back) {
  if (!app.state) return;
  app.state->bar_page_listens = true;
  if (handed_back) show_bar(app);
}

void forget_bar_page(App& app) {
  if (app.state) app.state->bar_page_listens = false;
}

void hand_back_to_bar(App& app, std::optional<std::string> words, std::string_view reason) {
  if (!app.state || !app.shell.window_exists(kBar)) return;
  Json payload = Json::object();
  payload["reason"] = reason;
  if (words) payload["text"] = std::move(*words);
  // Words come back into the field; a voice note cannot, so the bar only says why.
  std::string event = words ? "returned" : "problem";
  if (!app.state->bar_page_listens) {
    app.state->for_bar_page.push_back(std::move(payload));
    return;
  }
  (void)app.shell.send_page_event(kBar, event,
                                  payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  show_bar(app);
}

namespace {

void poll_cursor(App& app, const std::shared_ptr<std::atomic<bool>>& stop) {
  while (!stop->load()) {
    (void)app.shell.pointer_location();
    app.shell.pause_thread(std::chrono::milliseconds(CURSOR_POLL_MS));
  }
}

// The screenshot action has nothing to capture on this platform: the worker starts its cursor
// poller and stops it at once.
void run_screenshot_worker(App& app) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = app.shell.start_thread([&app, stop, finished] {
    // Set however the poller ends, so that the worker never waits for a thread that is gone.
    struct Finish {
      std::atomic<bool>& flag;
      ~Finish() { flag.store(true); }
    } finish{*finished};
    poll_cursor(app, stop);
  });
  stop->exchange(true);
  if (!started) return;
  // Joined through the shell's own pause rather than a bare blocking wait: a shell that keeps
  // virtual time then sees this thread asleep, not busy, while the poller finishes its pause.
  while (!finished->load())
    app.shell.pause_thread(std::chrono::milliseconds(1));
}

}  // namespace

void start_screenshot(App& app) {
  hide_bar(app);
  (void)app.shell.start_thread([&app] { run_screenshot_worker(app); });
}

}  // namespace murlo
