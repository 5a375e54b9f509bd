// Set-up: everything the program keeps for its whole life, created once when the event loop is
// ready.
#include <memory>

#include "main/setup.h"

#include "app/task_runtime.h"
#include "bar/bar.h"
#include "main/tray_choices.h"
#include "main_window/main_window.h"
#include "outbox/delivery.h"
#include "page_restart/page_restart.h"
#include "shortcuts/shortcuts.h"
#include "state/app_state.h"
#include "tray/tray.h"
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

}  // namespace

Status setup_app(App& app) {
  Shell& shell = app.shell;

  if (!app.tasks) app.tasks = std::make_shared<TaskRuntime>();
  app.state = load_app_state(app);

  if (Status created = shell.create_window(main_window_spec(app)); !created) return created;
  show_main_window(app);
  // Its web process gone, `main` goes back to the boot page, which opens the web application
  // again; until the web application is ready again, nothing is offered to it.
  watch_page(app, "main", "index.html", [&app] { forget_main_page(app); });

  WindowSpec bar = floating_window_spec(app, "bar", "bar.html");
  bar.shadow = true;
  bar.microphone = true;  // voice murls are recorded in the bar, and nowhere else
  if (Status created = shell.create_window(bar); !created) return created;
  apply_theme(app, "bar", current_ui(*app.state));
  (void)shell.add_window_event_handler(
      "bar", [&app](std::string_view, WindowEvent& event) { on_bar_window_event(app, event); });
  // A bar without its page is an empty box that takes the focus: it goes until its page is
  // back. The new page asks for its texts itself; the theme is the window's and is set again.
  watch_page(app, "bar", "bar.html", [&app] {
    forget_bar_page(app);
    hide_bar_window(app);
    apply_theme(app, "bar", current_ui(*app.state));
  });

  WindowSpec toast = floating_window_spec(app, "toast", "toast.html");
  toast.shadow = false;
  toast.focused = false;
  toast.focusable = false;
  toast.page_focus = false;
  if (Status created = shell.create_window(toast); !created) return created;
  (void)shell.set_click_through("toast", true);
  // The toast's page gets everything it shows with each toast.
  watch_page(app, "toast", "toast.html", {});

  if (Status tray = build_tray(app, [&app](std::string_view id) { on_tray_menu_event(app, id); });
      !tray) {
    return tray;
  }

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
