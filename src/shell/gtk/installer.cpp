// The updater's installer start. Not built yet: starting says so.
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

Status GtkShell::start_installer(std::string_view, std::span<const std::uint8_t>,
                                 const std::vector<std::string>&) {
  return fail("installing updates is not available yet");
}

}  // namespace murlo::gtk
