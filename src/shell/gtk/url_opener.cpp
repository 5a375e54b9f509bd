// The URL opener. Not built yet: opening says so.
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

Status GtkShell::open_url_externally(const Url&) {
  return fail("the URL opener is not available yet");
}

}  // namespace murlo::gtk
