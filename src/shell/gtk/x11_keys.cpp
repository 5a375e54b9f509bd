// X11 key grabs on the root window. This file alone sees Xlib (its macros clash with the shell's
// names); shortcuts.cpp keeps the table of what is registered.
#include "shell/gtk/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace murlo::gtk {
namespace {

struct Named {
  std::string_view code;
  KeySym keysym;
};

// The named keys of the accelerator grammar, by their UI Events code values. Letters, digits,
// F1-F24 and Numpad0-9 are computed below.
constexpr std::array kKeys = {
    Named{"Backquote", XK_grave},
    Named{"Backslash", XK_backslash},
    Named{"BracketLeft", XK_bracketleft},
    Named{"BracketRight", XK_bracketright},
    Named{"Comma", XK_comma},
    Named{"Equal", XK_equal},
    Named{"Minus", XK_minus},
    Named{"Period", XK_period},
    Named{"Quote", XK_apostrophe},
    Named{"Semicolon", XK_semicolon},
    Named{"Slash", XK_slash},
    Named{"Backspace", XK_BackSpace},
    Named{"CapsLock", XK_Caps_Lock},
    Named{"Enter", XK_Return},
    Named{"Space", XK_space},
    Named{"Tab", XK_Tab},
    Named{"Delete", XK_Delete},
    Named{"End", XK_End},
    Named{"Home", XK_Home},
    Named{"Insert", XK_Insert},
    Named{"PageDown", XK_Page_Down},
    Named{"PageUp", XK_Page_Up},
    Named{"ArrowDown", XK_Down},
    Named{"ArrowLeft", XK_Left},
    Named{"ArrowRight", XK_Right},
    Named{"ArrowUp", XK_Up},
    Named{"Escape", XK_Escape},
    Named{"NumLock", XK_Num_Lock},
    Named{"NumpadAdd", XK_KP_Add},
    Named{"NumpadDecimal", XK_KP_Decimal},
    Named{"NumpadDivide", XK_KP_Divide},
    Named{"NumpadEnter", XK_KP_Enter},
    Named{"NumpadEqual", XK_KP_Equal},
    Named{"NumpadMultiply", XK_KP_Multiply},
    Named{"NumpadSubtract", XK_KP_Subtract},
    Named{"PrintScreen", XK_Print},
    Named{"ScrollLock", XK_Scroll_Lock},
    Named{"Pause", XK_Pause},
    Named{"AudioVolumeDown", XF86XK_AudioLowerVolume},
    Named{"AudioVolumeMute", XF86XK_AudioMute},
    Named{"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    Named{"MediaPlayPause", XF86XK_AudioPlay},
    Named{"MediaPlay", XF86XK_AudioPlay},
    Named{"MediaPause", XF86XK_AudioPause},
    Named{"MediaStop", XF86XK_AudioStop},
    Named{"MediaTrackNext", XF86XK_AudioNext},
    Named{"MediaTrackPrevious", XF86XK_AudioPrev},
};

bool digits(std::string_view text, unsigned& value) {
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

KeySym keysym_for(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + static_cast<KeySym>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<KeySym>(code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<KeySym>(code[6] - '0');
  }
  unsigned n = 0;
  if (code.starts_with("F") && digits(code.substr(1), n) && n >= 1 && n <= 24) {
    return XK_F1 + static_cast<KeySym>(n - 1);
  }
  for (const Named& named : kKeys) {
    if (named.code == code) return named.keysym;
  }
  return NoSymbol;
}

unsigned num_lock_mask(Display* display) {
  unsigned mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  return mask != 0 ? mask : Mod2Mask;
}

constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// While a grabbed key is down the keyboard belongs to the grab. X tells the focused window that
// it lost the focus to the grab (mode "grab") when the grab starts, and gives the focus back
// (mode "ungrab") to whichever window holds it when the grab ends; GDK follows the focus by these
// two and passes over the moves made while the grab lasts.
//
// A shortcut pressed over the bar must not look like the user leaving it: the bar would hide
// before the press is handled, and the press would then show it again instead of closing it. So
// the notices of the grab's start stop here. The notice of its end passes: it is how GDK learns
// that the bar which the press showed and focused holds the focus, and so reports the bar's loss
// of it when the user leaves it.
bool grab_start_notice(const X11KeyWatch& watch, XEvent* event) {
  if (event->type == FocusIn || event->type == FocusOut) return event->xfocus.mode == NotifyGrab;
  if (event->type != GenericEvent || event->xcookie.extension != watch.xi_opcode ||
      event->xcookie.data == nullptr) {
    return false;
  }
  if (event->xcookie.evtype != XI_FocusIn && event->xcookie.evtype != XI_FocusOut) return false;
  int mode = static_cast<XIFocusOutEvent*>(event->xcookie.data)->mode;
  return mode == XINotifyGrab || mode == XINotifyPassiveGrab;
}

GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
  const auto& watch = *static_cast<const X11KeyWatch*>(data);
  auto* event = static_cast<XEvent*>(raw);
  if (grab_start_notice(watch, event)) return GDK_FILTER_REMOVE;
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // Grabbed keys arrive on the root window; keys typed into our own windows go to GTK.
  if (event->xkey.window != event->xkey.root) return GDK_FILTER_CONTINUE;
  if (watch.callback) {
    watch.callback(event->xkey.keycode, event->xkey.state & kShortcutModifiers,
                   event->type == KeyPress);
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace

GrabOutcome x11_grab(GdkDisplay* display, std::string_view code, bool alt, bool control, bool shift,
                     bool super, X11Grab& grab) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return GrabOutcome::NotX11;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  KeySym keysym = keysym_for(code);
  if (keysym == NoSymbol) return GrabOutcome::NoKeyCode;
  KeyCode keycode = XKeysymToKeycode(xdisplay, keysym);
  if (keycode == 0) return GrabOutcome::NoKeyCode;
  unsigned modifiers = (alt ? Mod1Mask : 0) | (control ? ControlMask : 0) |
                       (shift ? ShiftMask : 0) | (super ? Mod4Mask : 0);
  Window root = DefaultRootWindow(xdisplay);
  const unsigned num = num_lock_mask(xdisplay);
  const std::array<unsigned, 4> variants = {0, LockMask, num, LockMask | num};

  // The X server answers a grab another client holds with BadAccess, asynchronously: trap the
  // errors and sync before deciding.
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : variants) {
    XGrabKey(xdisplay, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : variants)
      XUngrabKey(xdisplay, keycode, modifiers | extra, root);
    gdk_x11_display_error_trap_pop_ignored(display);
    return GrabOutcome::Taken;
  }
  grab = X11Grab{keycode, modifiers};
  return GrabOutcome::Grabbed;
}

void x11_ungrab(GdkDisplay* display, const X11Grab& grab) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(xdisplay);
  const unsigned num = num_lock_mask(xdisplay);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : {0u, static_cast<unsigned>(LockMask), num, LockMask | num}) {
    XUngrabKey(xdisplay, grab.keycode, grab.modifiers | extra, root);
  }
  XFlush(xdisplay);
  gdk_x11_display_error_trap_pop_ignored(display);
}

std::optional<std::string> x11_keysym_name(std::string_view code) {
  KeySym keysym = keysym_for(code);
  const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

X11KeyWatch::~X11KeyWatch() {
  if (installed) gdk_window_remove_filter(nullptr, filter, this);
}

void x11_watch_keys(GdkDisplay* display, X11KeyWatch& watch) {
  if (watch.installed || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  // Held keys then repeat as presses without releases in between, so one physical press is one
  // press; the release re-arms the shortcut.
  Bool supported = False;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XkbSetDetectableAutoRepeat(xdisplay, True, &supported);
  int first_event = 0, first_error = 0;
  if (!XQueryExtension(xdisplay, "XInputExtension", &watch.xi_opcode, &first_event, &first_error)) {
    watch.xi_opcode = -1;
  }
  gdk_window_add_filter(nullptr, filter, &watch);
  watch.installed = true;
}

}  // namespace murlo::gtk
