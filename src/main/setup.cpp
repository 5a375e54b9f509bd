// Set-up: everything the program keeps for its whole life, created once when the event loop is
// ready.
#include <memory>

#include "bar/bar.h"
#include "main/core.h"
#include "main/task_runtime.h"
#include "main/tray.h"
#include "outbox/delivery.h"
#include "shortcuts/shortcuts.h"
#include "state/app_state.h"
#include "update/pending_update.h"

namespace murlo {
namespace {

WindowSpec main_window_spec(App& app) {
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = app.config->product_name;
  spec.width = 1280;
  spec.height = 820;
  spec.min_width = 420;
  spec.min_height = 600;
  // The web application is a remote site: it must not share a web process with the embedded
  // pages and their commands.
  spec.own_web_process = true;
  spec.on_navigation = [&app](const Url& address) { return allow_main_navigation(app, address); };
  spec.on_new_window = [&app](const Url& address) { on_main_new_window(app, address); };
  spec.on_page_load = [&app](const Url& address, PageLoadEvent event) {
    on_main_page_load(app, address, event);
  };
  return spec;
}

// The bar and the toast share their frame: hidden, fixed size, undecorated, transparent, above
// everything and out of the taskbar.
WindowSpec floating_window_spec(App& app, std::string label, std::string page) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.page = std::move(page);
  spec.title = app.config->product_name;
  spec.width = BAR_WIDTH;
  spec.height = BAR_MIN_HEIGHT;
  spec.visible = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  return spec;
}

Status build_tray(App& app) {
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
  tray.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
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

}  // namespace

Status setup_app(App& app) {
  Shell& shell = app.shell;

  if (!app.tasks) app.tasks = std::make_shared<TaskRuntime>();
  app.state = load_app_state(app);

  if (Status created = shell.create_window(main_window_spec(app)); !created) return created;
  show_main_window(app);

  WindowSpec bar = floating_window_spec(app, "bar", "bar.html");
  bar.shadow = true;
  bar.microphone = true;  // voice murls are recorded in the bar, and nowhere else
  if (Status created = shell.create_window(bar); !created) return created;
  apply_theme(app, "bar", current_ui(*app.state));
  (void)shell.add_window_event_handler(
      "bar", [&app](std::string_view, WindowEvent& event) { on_bar_window_event(app, event); });

  WindowSpec toast = floating_window_spec(app, "toast", "toast.html");
  toast.shadow = false;
  toast.focused = false;
  toast.focusable = false;
  toast.page_focus = false;
  if (Status created = shell.create_window(toast); !created) return created;
  (void)shell.set_click_through("toast", true);

  if (Status tray = build_tray(app); !tray) return tray;

  app.shortcuts = load_shortcut_state(app);
  register_shortcuts(app);

  app.pending_update = std::make_shared<PendingUpdateState>();

  if (Status started = shell.start_thread([&app] { run_update_thread(app); }); !started) {
    return started;
  }
  if (Status started = shell.start_thread([&app] { run_delivery_ticker(app); }); !started) {
    return started;
  }
  return {};
}

}  // namespace murlo
