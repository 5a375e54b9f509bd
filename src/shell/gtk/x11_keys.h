#pragma once
// X11 key grabs for the system-wide shortcuts. Xlib's macros (Status, Bool, ...) clash with the
// shell's names, so this header shows only GDK and standard types.
#include <gdk/gdk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murlo::gtk {

// One grab: a key code and the modifier mask it was grabbed with (without the lock variants).
struct X11Grab {
  unsigned keycode = 0;
  unsigned modifiers = 0;
};

enum class GrabOutcome { Grabbed, NoKeyCode, Taken, NotX11 };

// Grabs the key named by its UI Events code value ("KeyV", "Space", "F5", ...) with these
// modifiers on the root window, together with its CapsLock and NumLock variants. Another client
// holding any of them makes it Taken, and nothing stays grabbed.
GrabOutcome x11_grab(GdkDisplay* display, std::string_view code, bool alt, bool control, bool shift,
                     bool super, X11Grab& grab);
void x11_ungrab(GdkDisplay* display, const X11Grab& grab);

// The X keysym name of a key named by its UI Events code value ("space" for "Space"): the key
// names of the desktop portal's triggers.
std::optional<std::string> x11_keysym_name(std::string_view code);

// Key presses and releases of grabbed keys, with the lock modifiers taken out of the mask, for
// `callback`. Runs on the UI thread, from GDK's event processing. The watch starts with the first
// x11_watch_keys and lasts as long as the record: ending it takes its event filter away.
struct X11KeyWatch {
  std::function<void(unsigned keycode, unsigned modifiers, bool pressed)> callback;
  bool installed = false;
  int xi_opcode = -1;  // the X Input extension's major opcode (-1: none)

  X11KeyWatch() = default;
  X11KeyWatch(const X11KeyWatch&) = delete;
  X11KeyWatch& operator=(const X11KeyWatch&) = delete;
  ~X11KeyWatch();
};
void x11_watch_keys(GdkDisplay* display, X11KeyWatch& watch);

}  // namespace murlo::gtk
