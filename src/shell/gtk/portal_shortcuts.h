#pragma once
// System-wide shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), the
// way a Wayland session offers them: key grabs reach the program there only while one of its own
// XWayland windows has the keyboard. Everything runs on the UI thread and nothing waits: the
// portal's answers arrive as D-Bus signals on the UI thread's main loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace murlo::gtk {

// Under a Wayland session (WAYLAND_DISPLAY set) shortcuts go through the portal, if it offers
// GlobalShortcuts; elsewhere, and where it does not, through X key grabs.
bool portal_shortcuts_wanted();

class DesktopPortal;

struct PortalShortcutsSetup {
  // Every call goes through it (it tells the host registry the program's identifier first).
  // It outlives the client.
  DesktopPortal* portal = nullptr;
  // How long the portal may take to answer a request (it may ask the user first).
  std::chrono::milliseconds response_deadline = std::chrono::seconds(25);
  ShortcutHandler handler;
  // Registers shortcuts the other way (X key grabs), for a session whose portal turns out to
  // have no GlobalShortcuts.
  std::function<void(std::vector<ShortcutRequest>, ShortcutVerdict)> fallback;
  // The activation token that came with a press, for the window the press brings up.
  std::function<void(std::string token)> on_activation_token;
};

// The program's shortcuts at the portal. Ending it closes its session and stops listening: an
// answer still on its way then finds it gone quiet and does nothing.
class PortalShortcuts {
 public:
  explicit PortalShortcuts(PortalShortcutsSetup setup);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Replaces the portal's shortcuts with these (none: the session is closed). The verdict comes
  // when the portal answers, again when the desktop changes the bindings, and as all refused
  // when the portal refuses, does not answer in time or goes away. A portal that comes back
  // (restarted, or another in its place) gets the last set again, and the verdict comes again.
  void bind(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict);
  // Closes the session that holds the bindings, for another program of the same identifier to
  // bind them (an update's new program); `closed` runs once the portal has answered the Close.
  // False, and nothing runs, when no session is open.
  bool close_session_for_now(std::function<void()> closed);
  // Binds the last set again, in a new session, after close_session_for_now.
  void bind_last_set_again();

  struct Client;

 private:
  // Shared with the D-Bus calls on their way, which keep it until they answer.
  std::shared_ptr<Client> client_;
};

// The portal's trigger for a shortcut ("ALT+SHIFT+space"), from the XDG shortcuts syntax:
// modifiers CTRL, ALT, SHIFT, LOGO and the key's keysym name. Absent when the key has none.
std::optional<std::string> portal_trigger(const Shortcut& shortcut);
// Whether a trigger description the portal reports names the same keys as `trigger`. A
// description that cannot be read as a trigger is taken at its word.
bool same_portal_trigger(std::string_view described, std::string_view trigger);

}  // namespace murlo::gtk
