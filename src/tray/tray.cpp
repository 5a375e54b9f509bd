// The tray menu: building it, its labels and its waiting line.
#include "tray/tray.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "state/app_state.h"

namespace murlo {

namespace {

// Resumes after each inserted text, so a replacement is never scanned again. For example,
// "{{count}} waiting" with "3" gives "3 waiting".
std::string replace_all(std::string text, std::string_view pattern, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), with);
    at += with.size();
  }
  return text;
}

}  // namespace

// Keeps its own reference to app.tray for the whole call. A poisoned outbox lock counts as zero
// murls. The label is updated even while the line is hidden, so it is already right when inserted
// at the top. The flag follows whether the insert or the removal succeeded, and it stays locked
// throughout, so two callers cannot both insert.
void refresh_tray_waiting(App& app) {
  std::shared_ptr<TrayItems> tray = app.tray;
  if (!tray) return;

  std::size_t count = 0;
  {
    auto outbox = app.state->outbox.lock();
    if (!outbox.poisoned()) count = outbox->items.size();
  }

  std::string label = replace_all(ui_text(current_ui(*app.state), "tray_waiting"), "{{count}}",
                                  std::to_string(count));
  (void)app.shell.relabel_menu_entry(tray->waiting, label);

  auto shown = tray->waiting_shown.lock();
  if (shown.poisoned()) return;
  if (count > 0 && !*shown) {
    *shown = app.shell.menu_insert(tray->menu, tray->waiting, 0).has_value();
  } else if (count == 0 && *shown) {
    if (app.shell.menu_remove(tray->menu, tray->waiting)) *shown = false;
  }
}

Status build_tray(App& app, std::function<void(std::string_view id)> on_choice) {
  Shell& shell = app.shell;
  const Ui ui = current_ui(*app.state);
  auto item = [&](std::string_view id, std::string_view key) {
    return shell.create_menu_item(id, ui_text(ui, key), true);
  };

  auto waiting = shell.create_menu_item("waiting", "", false);
  if (!waiting) return std::unexpected(waiting.error());
  auto new_murl = item("new_murl", "tray_new");
  if (!new_murl) return std::unexpected(new_murl.error());
  auto voice = item("voice", "tray_voice");
  if (!voice) return std::unexpected(voice.error());
  auto screenshot = item("screenshot", "tray_screenshot");
  if (!screenshot) return std::unexpected(screenshot.error());
  auto open = item("open", "tray_open");
  if (!open) return std::unexpected(open.error());
  auto update = item("update", "tray_update");
  if (!update) return std::unexpected(update.error());
  auto quit = item("quit", "tray_quit");
  if (!quit) return std::unexpected(quit.error());

  auto menu = shell.create_menu({*new_murl, *voice, *screenshot, *open, *quit});
  if (!menu) return std::unexpected(menu.error());

  TraySpec tray;
  tray.id = "murlo";
  tray.menu = *menu;
  tray.tooltip = app.config->product_name;
  tray.icon = app.config->default_window_icon;
  tray.on_menu_event = std::move(on_choice);
  if (Status created = shell.create_tray(std::move(tray)); !created) return created;

  auto items = std::make_shared<TrayItems>();
  items->menu = *menu;
  items->waiting = *waiting;
  items->new_murl = *new_murl;
  items->voice = *voice;
  items->screenshot = *screenshot;
  items->open = *open;
  items->update = *update;
  items->quit = *quit;
  app.tray = std::move(items);
  refresh_tray_waiting(app);
  return {};
}

// The waiting line is left out, since its label carries the count and comes from
// refresh_tray_waiting.
void relabel_tray(App& app, const Ui& ui) {
  std::shared_ptr<TrayItems> tray = app.tray;
  if (!tray) return;
  const std::array<std::pair<MenuItemHandle, std::string_view>, 6> labels = {{
      {tray->new_murl, "tray_new"},
      {tray->voice, "tray_voice"},
      {tray->screenshot, "tray_screenshot"},
      {tray->open, "tray_open"},
      {tray->update, "tray_update"},
      {tray->quit, "tray_quit"},
  }};
  for (const auto& [item, key] : labels)
    (void)app.shell.relabel_menu_entry(item, ui_text(ui, key));
}

}  // namespace murlo
