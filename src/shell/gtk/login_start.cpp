// Start at login. Not built yet: every operation says so.
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

namespace {
Status not_yet() {
  return fail("start at login is not available yet");
}
}  // namespace

Result<bool> GtkShell::login_start_enabled() {
  return std::unexpected(not_yet().error());
}
Status GtkShell::turn_on_login_start() {
  return not_yet();
}
Status GtkShell::turn_off_login_start() {
  return not_yet();
}

}  // namespace murlo::gtk
