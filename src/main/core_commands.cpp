// The commands through which the pages of the main window drive the desktop side.
#include <utility>

#include "main/core_commands.h"
#include "main_window/main_window.h"
#include "notify/notify.h"
#include "outbox/delivery.h"
#include "state/app_state.h"
#include "tray/tray.h"
#include "update/pending_update.h"

namespace murlo {
namespace {

// The label of the capture bar window.
constexpr std::string_view kBar = "bar";

// Writes ui.json whole: a crash while it is written leaves the old settings or the new ones.
void write_ui_json(App& app, const Ui& ui) {
  // Without a path, nothing is written and the settings live only in memory.
  auto path = ui_json_path(app);
  if (!path) return;
  (void)app.shell.create_folders(path->parent_path());
  (void)app.shell.store_file(*path, ui_to_json_text(ui));
}

}  // namespace

// was_signed_in is read before the new value is stored, so the sign-in transition below compares
// old with new.
void set_ui_command(App& app, const Ui& given) {
  AppState& state = *app.state;
  const bool was_signed_in = current_ui(state).signedIn;
  Ui ui = sanitize_ui(given);

  bool changed = true;
  {
    auto stored = state.ui.lock();
    // On a poisoned lock, the stored value is left alone but `changed` stays true, so ui.json is
    // still written.
    if (!stored.poisoned()) {
      if (*stored == ui) {
        changed = false;
      } else {
        *stored = ui;
      }
    }
  }
  if (changed) write_ui_json(app, ui);

  // The tray is refreshed on every call, even when the settings are unchanged.
  relabel_tray(app, ui);
  refresh_tray_waiting(app);

  // The bar is themed and told only when its window exists; it receives resolved_ui of the
  // settings.
  if (app.shell.window_exists(kBar)) {
    apply_theme(app, kBar, ui);
    (void)app.shell.send_page_event(kBar, "ui", ui_to_json_text(resolved_ui(ui)));
  }

  // The outbox is released only when signed-out becomes signed-in.
  if (!was_signed_in && ui.signedIn) release_outbox(app);
}

void web_ready(App& app) {
  // page_ready is set before the outbox and any pending response are delivered.
  app.state->page_ready.exchange(true, std::memory_order_seq_cst);
  release_outbox(app);
  deliver_pending_response(app);
}

Json boot_state(App& app) {
  Json answer = Json::object();
  answer["ui"] = ui_to_json_value(current_ui(*app.state));
  answer["url"] = web_app_url(app);
  return answer;
}

Json desktop_info(App& app) {
  Json answer = Json::object();
  answer["platform"] = app.shell.platform_name();
  if (auto version = pending_update_version(app)) {
    answer["updateReady"] = *version;
  } else {
    // updateReady is always present: a version text or null.
    answer["updateReady"] = nullptr;
  }
  answer["version"] = app.config->version.str();
  return answer;
}

void open_external(App& app, std::string_view text, std::move_only_function<void(bool)> answer) {
  auto url = Url::parse(text);
  // Only https and mailto addresses are handed to the system; anything else answers false at once.
  if (!url || (url->scheme() != "https" && url->scheme() != "mailto")) {
    answer(false);
    return;
  }
  app.shell.open_url_externally(
      *url, [answer = std::move(answer)](Status opened) mutable { answer(opened.has_value()); });
}

bool get_autostart(App& app) {
  auto enabled = app.shell.login_start_enabled();
  // A failure to read the setting counts as off.
  return enabled && *enabled;
}

bool set_autostart(App& app, bool enabled) {
  Status changed = enabled ? app.shell.turn_on_login_start() : app.shell.turn_off_login_start();
  if (!changed) {
    app.shell.write_stderr_line("[murlo] start at login was not turned " +
                                std::string(enabled ? "on" : "off") + ": " +
                                changed.error().message);
    return false;
  }
  // Success also requires that the setting, read back, matches the requested state.
  return get_autostart(app) == enabled;
}

}  // namespace murlo
