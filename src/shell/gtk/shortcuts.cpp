// System-wide shortcuts. Not built yet: registering says so.
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

Status GtkShell::register_shortcut(const Shortcut&) {
  return fail("system-wide shortcuts are not available yet");
}
void GtkShell::unregister_all_shortcuts() {}

}  // namespace murlo::gtk
