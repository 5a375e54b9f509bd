// Xlib defines macros (Status, Bool, ...) that clash with the contract's names, so the X11 calls
// live in this file alone and never see the shell's headers.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace murlo::gtk {

guint32 x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(window);
}

bool x11_send_delete_request(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(window);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(window));
  XSendEvent(xdisplay, GDK_WINDOW_XID(window), False, NoEventMask, &event);
  XFlush(xdisplay);
  return true;
}

void x11_set_theme_variant(GdkWindow* window, const char* variant) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  gdk_x11_window_set_theme_variant(window, const_cast<char*>(variant));
}

}  // namespace murlo::gtk
