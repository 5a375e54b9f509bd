// What the tray menu's choices do.
#include "main/tray_choices.h"

#include "bar/bar.h"
#include "main_window/main_window.h"
#include "update/pending_update.h"

namespace murlo {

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
    // An update that installs ends the process; one that does not leaves it running as it was.
    (void)install_pending_update(app);
  } else if (id == "new_murl") {
    show_bar(app);
  } else if (id == "screenshot") {
    start_screenshot(app);
  }
}

}  // namespace murlo
