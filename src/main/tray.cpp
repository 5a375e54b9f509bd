// The tray menu's handler and its waiting line.
#include "main/tray.h"

#include <string>

#include "bar/bar.h"
#include "main/core.h"
#include "state/app_state.h"
#include "update/pending_update.h"

namespace murlo {

// Ids are matched exactly, and an unknown id does nothing. Quit falls back to teardown and a
// direct exit when request_exit returns false. Update restarts only when the install reports
// success.
void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    if (!app.shell.request_exit(0)) {
      app.shell.teardown();
      app.shell.exit_process(0);
    }
  } else if (id == "voice") {
    toggle_voice(app);
  } else if (id == "update") {
    if (install_pending_update(app)) app.shell.restart();
  } else if (id == "new_murl") {
    show_bar(app);
  } else if (id == "screenshot") {
    start_screenshot(app);
  }
}

namespace {

// The search resumes after the inserted text, so that text is never scanned again; "{{count}} of
// {{count}}" with "3" gives "3 of 3".
std::string replace_all(std::string text, std::string_view pattern, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), with);
    at += with.size();
  }
  return text;
}

}  // namespace

void refresh_tray_waiting(App& app) {
  // The local copy keeps the tray items alive for the whole call.
  std::shared_ptr<TrayItems> tray = app.tray;
  if (!tray) return;

  std::size_t count = 0;
  {
    // The lock is held only long enough to count; a poisoned outbox leaves the count at 0.
    auto outbox = app.state->outbox.lock();
    if (!outbox.poisoned()) count = outbox->items.size();
  }

  std::string label = replace_all(ui_text(current_ui(*app.state), "tray_waiting"), "{{count}}",
                                  std::to_string(count));
  (void)app.shell.relabel_menu_entry(tray->waiting, label);

  auto shown = tray->waiting_shown.lock();
  if (shown.poisoned()) return;
  // The flag follows the shell's result: it changes only when the insertion at the top or the
  // removal succeeds, so a failed attempt is retried on the next refresh.
  if (count > 0 && !*shown) {
    *shown = app.shell.menu_insert(tray->menu, tray->waiting, 0).has_value();
  } else if (count == 0 && *shown) {
    if (app.shell.menu_remove(tray->menu, tray->waiting)) *shown = false;
  }
}

}  // namespace murlo
