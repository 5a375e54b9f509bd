// Pages that come back by themselves after their process ended.
#include "page_restart/page_restart.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "support/guarded.h"

namespace murlo {
namespace {

// Shared between the UI-thread handler and the reload threads through the Guarded lock.
struct PageRestarts {
  // Capped at 64 by on_page_ended.
  std::uint32_t endings = 0;               // in a row
  // Set to when the pending reload is due (now plus its delay), so the settled time counts from
  // then.
  std::optional<MonotonicInstant> loaded;  // when the page was last loaded again
  // Bumped by every ending; a waiting reload runs only while this still equals the value it
  // captured.
  std::uint64_t generation = 0;            // of the pending reload
};

struct WatchedPage {
  std::string label;
  std::string page;
  std::function<void()> forget;
  Guarded<PageRestarts> restarts;
};

// Does nothing once the window is gone. A failed load costs one line on standard error and is not
// retried.
void load_again(App& app, const WatchedPage& watched) {
  if (!app.shell.window_exists(watched.label)) return;
  auto address =
      Url::parse(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/" + watched.page);
  if (!address) return;
  if (Status loaded = app.shell.load_url(watched.label, *address); !loaded) {
    app.shell.write_stderr_line("[murlo] could not load the page of window " + watched.label +
                                " again: " + loaded.error().message);
  }
}

void on_page_ended(App& app, const std::shared_ptr<WatchedPage>& watched, std::string_view reason) {
  Shell& shell = app.shell;
  const MonotonicInstant now = shell.monotonic_now();
  std::int64_t delay = 0;
  std::uint64_t generation = 0;
  {
    auto restarts = watched->restarts.lock();
    // A page that ran PAGE_SETTLED_MS since its last reload starts a new streak. Example: after
    // three endings, a page that then ran 60 s and ends again gets endings 1 and delay 0.
    if (restarts->loaded && now - *restarts->loaded >= std::chrono::milliseconds(PAGE_SETTLED_MS))
      restarts->endings = 0;
    // The cap keeps the counter from overflowing; page_reload_delay already bounds the delay.
    restarts->endings = std::min(restarts->endings + 1, std::uint32_t{64});
    delay = page_reload_delay(restarts->endings);
    restarts->loaded = now + std::chrono::milliseconds(delay);
    generation = ++restarts->generation;
  }
  shell.write_stderr_line(
      "[murlo] the page of window " + watched->label + " ended (" +
      std::string(reason.empty() ? "no reason given" : reason) + "); loading it again " +
      (delay == 0 ? std::string("now") : "in " + std::to_string(delay) + " ms"));
  // Runs on the thread that delivered the ending, before any reload is started or scheduled.
  if (watched->forget) watched->forget();
  if (delay == 0) {
    load_again(app, *watched);
    return;
  }
  // Holding `watched` keeps the WatchedPage alive while the thread sleeps; `app` is captured by
  // reference and must outlive it. The reload itself is posted back to the UI thread.
  auto later = [&app, watched, delay, generation] {
    app.shell.pause_thread(std::chrono::milliseconds(delay));
    (void)app.shell.post_to_ui_thread([&app, watched, generation] {
      // Only the newest ending's reload runs.
      if (watched->restarts.lock()->generation != generation) return;
      load_again(app, *watched);
    });
  };
  // Without a thread to wait on, the page is loaded at once rather than never.
  if (!shell.start_thread(later, {.name = "page reload"})) load_again(app, *watched);
}

}  // namespace

// Example: endings 1 gives 0, 2 gives 1000, 3 gives 2000, 4 gives 4000, 6 gives 16000, and 7 would
// give 32000 but is cut to 30000. The shift cap of 16 keeps the left shift small for large counts.
std::int64_t page_reload_delay(std::uint32_t endings) {
  if (endings <= 1) return 0;
  const std::uint32_t shift = std::min<std::uint32_t>(endings - 2, 16);
  return std::min(PAGE_RELOAD_STEP_MS << shift, PAGE_RELOAD_MAX_MS);
}

void watch_page(App& app, std::string label, std::string page, std::function<void()> forget) {
  // The handler's closure holds this shared_ptr, which keeps the watch alive for as long as the
  // handler is registered.
  auto watched = std::make_shared<WatchedPage>();
  watched->label = std::move(label);
  watched->page = std::move(page);
  watched->forget = std::move(forget);
  const std::string target = watched->label;
  (void)app.shell.add_window_event_handler(target,
                                           [&app, watched](std::string_view, WindowEvent& event) {
                                             // Every other window event is ignored.
                                             if (event.kind == WindowEventKind::PageEnded)
                                               on_page_ended(app, watched, event.reason);
                                           });
}

}  // namespace murlo
