// The confirmation toast: a phrase (or the "saved" text) shown where the bar was, faded and
// hidden unless a newer toast takes the window over.
#include "toast/toast.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include "bar/bar.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace murlo {
namespace {

// Labels of the toast window and the bar window as the shell knows them.
constexpr std::string_view kToast = "toast";
constexpr std::string_view kBar = "bar";

// Used only when the settings give no phrases; a non-empty ui.phrases replaces this whole list.
constexpr std::array<std::string_view, 20> TOAST_PHRASES = {
    "Got it, boss.",
    "I'll keep it for you.",
    "Safe with me.",
    "Tucked under my wing.",
    "Noted. Carry on.",
    "Consider it remembered.",
    "One less thing in your head.",
    "Leave it with me.",
    "Caught it.",
    "Filed. You may forget it now.",
    "Mine now. I'll sort it.",
    "Heard you the first time.",
    "On it. Back to work, you.",
    "Stashed in the nest.",
    "Your brain can let go.",
    "Sorted before you blink.",
    "Got it. Don't mention it.",
    "Added to the pile. A tidy pile.",
    "Yours truly has it.",
    "Done. That was easy.",
};

// Bumped by each show_toast. A timer fades and hides the window only while its number is still the
// latest, so a newer toast keeps the window.
std::atomic<std::uint64_t> toast_generation{0};
// Starts above any possible index, so the first choice is never shifted.
std::atomic<std::uint64_t> last_phrase_index{std::numeric_limits<std::uint64_t>::max()};

// The index comes from the microseconds within the current second of the wall clock. At
// 1,234,567,890 ns that is 234,567 µs, and with 20 phrases 234,567 % 20 = 7. If 7 was the last
// index it becomes 8, and a repeat of 19 wraps to 0. With fewer than two phrases the index stays
// 0, and a negative clock counts as 0.
std::string choose_phrase(App& app, const Ui& ui) {
  const std::uint64_t n = ui.phrases.empty() ? TOAST_PHRASES.size() : ui.phrases.size();
  std::uint64_t i = 0;
  if (n >= 2) {
    const std::int64_t wall_ns = app.shell.wall_clock_ns();
    const std::uint64_t micros =
        wall_ns < 0 ? 0 : static_cast<std::uint64_t>(wall_ns % 1'000'000'000) / 1000;
    i = micros % n;
    const std::uint64_t last = last_phrase_index.load();
    if (i == last) i = last + 1 == n ? 0 : last + 1;
  }
  last_phrase_index.exchange(i);
  return ui.phrases.empty() ? std::string(TOAST_PHRASES[i]) : ui.phrases[i];
}

// The toast goes on the bar's corner when AtBar is asked for and the bar has a known corner.
// Otherwise it goes at the bar's place on the monitor under the cursor. With no such monitor it
// keeps its position.
void place_toast(App& app, ToastPlacement placement) {
  Shell& shell = app.shell;
  if (placement == ToastPlacement::AtBar && shell.window_exists(kBar)) {
    if (auto corner = shell.window_corner_position(kBar)) {
      (void)shell.set_window_position(kToast, *corner);
      return;
    }
  }
  if (auto monitor = monitor_under_cursor(app)) {
    (void)shell.set_window_position(kToast, bar_position_on(*monitor));
  }
}

// Posted to the UI thread. The window is placed and given its payload before it is shown.
void show_toast_window(App& app, ToastPlacement placement, const std::string& payload) {
  Shell& shell = app.shell;
  if (!shell.window_exists(kToast)) return;
  place_toast(app, placement);
  (void)shell.send_page_event(kToast, "toast", payload);
  (void)shell.show_window(kToast);
}

void hide_toast_window(App& app) {
  if (!app.shell.window_exists(kToast)) return;
  (void)app.shell.hide_window(kToast);
}

// Runs on its own thread. It holds, sends toast_out, waits out the fade and then posts the hide to
// the UI thread. After each wait it quits if a newer toast has taken the number.
void run_toast_timer(App& app, std::uint64_t number) {
  Shell& shell = app.shell;
  shell.pause_thread(std::chrono::milliseconds(TOAST_HOLD_MS));
  if (toast_generation.load() != number) return;
  if (shell.window_exists(kToast)) (void)shell.send_page_event(kToast, "toast_out", std::nullopt);
  shell.pause_thread(std::chrono::milliseconds(TOAST_FADE_MS));
  if (toast_generation.load() != number) return;
  (void)shell.post_to_ui_thread([&app] { hide_toast_window(app); });
}

}  // namespace

// The payload uses a phrase only once the page is ready and the user is signed in; otherwise it
// uses the localised "saved" text. morph is true for AtBar. The replace error handler keeps
// invalid UTF-8 in the text from failing the dump.
void show_toast(App& app, ToastPlacement placement) {
  const Ui ui = current_ui(*app.state);
  const bool phrase = app.state->page_ready.load() && ui.signedIn;
  Json payload = Json::object();
  payload["morph"] = placement == ToastPlacement::AtBar;
  payload["rtl"] = ui.rtl;
  payload["text"] = phrase ? choose_phrase(app, ui) : ui_text(ui, "toast_saved");
  payload["theme"] = ui.theme ? Json(*ui.theme) : Json(nullptr);
  const std::uint64_t number = toast_generation.fetch_add(1) + 1;
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)app.shell.post_to_ui_thread(
      [&app, placement, text = std::move(text)] { show_toast_window(app, placement, text); });
  // Without its timer nothing would ever take the toast down again, and an always-on-top
  // window would stay over the user's work; it goes at once instead.
  if (!app.shell.start_thread([&app, number] { run_toast_timer(app, number); })) {
    (void)app.shell.post_to_ui_thread([&app] { hide_toast_window(app); });
  }
}

}  // namespace murlo
