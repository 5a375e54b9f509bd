// System-wide shortcuts. The one place that picks how they reach the program: under a Wayland
// session through the desktop portal (portal_shortcuts.cpp), where an X key grab would reach the
// program only while one of its own XWayland windows has the keyboard; elsewhere, and where the
// portal has no GlobalShortcuts, as X key grabs on the root window.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gtk_components.h"
#include "shell/gtk/portal_shortcuts.h"
#include "shell/gtk/x11_keys.h"

namespace murlo::gtk {
namespace {

constexpr int kTakeBackTries = 20;
constexpr gulong kTakeBackPauseUs = 50'000;

struct Registered {
  Shortcut shortcut;
  X11Grab grab;
  bool down = false;  // pressed and not yet released: repeats of a held key are not presses
};

}  // namespace

struct Shortcuts {
  GtkShell* shell = nullptr;
  std::vector<Registered> registered;
  X11KeyWatch keys;
  // Made when the first set is bound under a Wayland session.
  std::unique_ptr<PortalShortcuts> portal;
  // The activation token of the last portal press, for the window that press brings up.
  std::string activation_token;
  std::chrono::steady_clock::time_point token_time;
  // An update's switch runs: the keys are ungrabbed (the table is kept for taking them back).
  bool let_go = false;
  bool portal_let_go = false;
};

void EndComponent::operator()(Shortcuts* shortcuts) const {
  delete shortcuts;
}

namespace {

void report(Shortcuts& shortcuts, const Shortcut& shortcut, ShortcutEventKind kind) {
  guarded("the shortcut handler", [&]() {
    auto handler = shortcuts.shell->description().on_global_shortcut;
    if (handler) handler(shortcut, kind);
  });
}

void on_key(Shortcuts& shortcuts, unsigned keycode, unsigned modifiers, bool pressed) {
  // The handler may register or unregister shortcuts: act on copies.
  std::vector<Shortcut> events;
  for (Registered& r : shortcuts.registered) {
    if (r.grab.keycode != keycode) continue;
    if (pressed) {
      if (r.grab.modifiers != modifiers || r.down) continue;
      r.down = true;
      events.push_back(r.shortcut);
    } else if (r.down) {
      // The modifiers may already be up when the key is released.
      r.down = false;
      events.push_back(r.shortcut);
    }
  }
  for (const Shortcut& shortcut : events) {
    report(shortcuts, shortcut, pressed ? ShortcutEventKind::Pressed : ShortcutEventKind::Released);
  }
}

}  // namespace

void GtkShell::make_shortcuts() {
  shortcuts_.reset(new Shortcuts());
  Shortcuts* self = shortcuts_.get();
  self->shell = this;
  self->keys.callback = [self](unsigned keycode, unsigned modifiers, bool pressed) {
    on_key(*self, keycode, modifiers, pressed);
  };
}

std::optional<std::string> take_activation_token(GtkShell& shell) {
  Shortcuts& s = shell.shortcuts();
  std::string token = std::exchange(s.activation_token, std::string());
  // A press that brought no window up leaves its token to no later one.
  if (token.empty() || std::chrono::steady_clock::now() - s.token_time > std::chrono::seconds(2)) {
    return std::nullopt;
  }
  return token;
}

void GtkShell::bind_shortcuts(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict) {
  (void)on_ui([&]() -> Status {
    if (!portal_shortcuts_wanted()) {
      Shell::bind_shortcuts(std::move(requests), std::move(verdict));
      return {};
    }
    Shortcuts& s = shortcuts();
    if (!s.portal) {
      Shortcuts* self = &s;
      s.portal = std::make_unique<PortalShortcuts>(PortalShortcutsSetup{
          .portal = &desktop_portal(),
          .response_deadline =
              options().portal_response_deadline.value_or(PortalShortcutsSetup{}.response_deadline),
          .handler = [self](const Shortcut& shortcut,
                            ShortcutEventKind kind) { report(*self, shortcut, kind); },
          .fallback =
              [this](std::vector<ShortcutRequest> asked, ShortcutVerdict answer) {
                Shell::bind_shortcuts(std::move(asked), std::move(answer));
              },
          .on_activation_token =
              [self](std::string token) {
                self->activation_token = std::move(token);
                self->token_time = std::chrono::steady_clock::now();
              },
      });
    }
    s.portal->bind(std::move(requests), std::move(verdict));
    return {};
  });
}

Status GtkShell::register_shortcut(const Shortcut& shortcut) {
  return on_ui([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    x11_watch_keys(display, shortcuts().keys);
    X11Grab grab;
    switch (x11_grab(display, shortcut.code, shortcut.alt, shortcut.control, shortcut.shift,
                     shortcut.super, grab)) {
      case GrabOutcome::Grabbed:
        break;
      case GrabOutcome::NoKeyCode:
        return fail("the key " + shortcut.code + " has no key code on this keyboard");
      case GrabOutcome::Taken:
        return fail("another program holds this shortcut");
      case GrabOutcome::NotX11:
        return fail("system-wide shortcuts need an X11 display (XWayland under Wayland)");
    }
    auto& list = shortcuts().registered;
    auto same_grab = [&](const Registered& r) {
      return r.grab.keycode == grab.keycode && r.grab.modifiers == grab.modifiers;
    };
    // Two names can stand for one X key (MediaPlay and MediaPlayPause are both XF86AudioPlay).
    // The grab is the one the first shortcut already holds, so nothing is undone: the key stays
    // the first one's, and the second is refused as a key another holder has.
    if (std::ranges::any_of(
            list, [&](const Registered& r) { return same_grab(r) && !(r.shortcut == shortcut); })) {
      return fail("another shortcut of this program holds this key");
    }
    // Grabbing a combination twice keeps one grab; keep one entry for it.
    std::erase_if(list, same_grab);
    list.push_back(Registered{shortcut, grab, false});
    return {};
  });
}

void let_go_of_shortcuts(GtkShell& shell) {
  Shortcuts& s = shell.shortcuts();
  if (s.let_go) return;
  s.let_go = true;
  GdkDisplay* display = gdk_display_get_default();
  for (Registered& r : s.registered) {
    x11_ungrab(display, r.grab);
    r.down = false;
  }
  // The X server has the ungrabs before the new program asks for the same keys.
  if (display != nullptr) gdk_display_sync(display);
  if (s.portal) {
    auto closed = std::make_shared<bool>(false);
    if (s.portal->close_session_for_now([closed] { *closed = true; })) {
      s.portal_let_go = true;
      // The portal has closed the session before the new program binds the same ids; a portal
      // that does not answer is not waited for long.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!*closed && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
      }
    }
  }
}

void take_back_shortcuts(GtkShell& shell) {
  Shortcuts& s = shell.shortcuts();
  if (!s.let_go) return;
  s.let_go = false;
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Registered> kept = std::exchange(s.registered, {});
  for (Registered& r : kept) {
    const Shortcut& k = r.shortcut;
    X11Grab grab;
    // A new program that grabbed the keys before it was ended holds them until the X server has
    // seen its connection close: a grab refused as taken is tried again for a little while.
    GrabOutcome outcome = GrabOutcome::Taken;
    for (int attempt = 0; attempt < kTakeBackTries && outcome == GrabOutcome::Taken; ++attempt) {
      if (attempt > 0) g_usleep(kTakeBackPauseUs);
      outcome = x11_grab(display, k.code, k.alt, k.control, k.shift, k.super, grab);
    }
    if (outcome == GrabOutcome::Grabbed) {
      s.registered.push_back(Registered{k, grab, false});
    } else {
      shell.write_stderr_line("[murlo] could not register the shortcut " + k.code +
                              " again after the update did not install");
    }
  }
  if (std::exchange(s.portal_let_go, false) && s.portal) s.portal->bind_last_set_again();
}

void GtkShell::unregister_all_shortcuts() {
  (void)on_ui([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    Shortcuts& s = shortcuts();
    for (const Registered& r : s.registered)
      x11_ungrab(display, r.grab);
    s.registered.clear();
    return {};
  });
}

}  // namespace murlo::gtk
