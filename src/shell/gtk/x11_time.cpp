// Xlib defines macros (Status, Bool, ...) that clash with the contract's names, so the X11 calls
// live in this file alone and never see the shell's headers.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace murlo::gtk {

guint32 x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(window);
}

}  // namespace murlo::gtk
