#pragma once
// The XDG desktop portal (org.freedesktop.portal.Desktop on the session bus) as the shell meets
// it. Every method call the shell makes to the portal goes through here, so the portal's host
// registry hears the program's identifier before anything else, as it requires: once for each
// portal that takes the name (a restarted portal is a new one), and before that portal's first
// call. Calls asked for meanwhile wait, in order, and go out once the registry has answered.
// Everything runs on the UI thread and nothing blocks: answers arrive through the main loop.
#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace murlo::gtk {

// A portal method call's outcome: its reply, or the error (exactly one is set). Both belong to
// the caller of the handler and last as long as the call.
using PortalAnswer = std::function<void(GVariant* reply, const GError* error)>;

enum class PortalPresence {
  Appeared,  // a portal took the name: the first one, or a new one after another left
  Vanished,  // the portal left the bus, and with it every session and request it held
};
using PortalPresenceHandler = std::function<void(PortalPresence)>;

class DesktopPortal {
 public:
  // `app_id` is told to the host registry (nothing is told when it is empty).
  explicit DesktopPortal(std::string app_id);
  ~DesktopPortal();
  DesktopPortal(const DesktopPortal&) = delete;
  DesktopPortal& operator=(const DesktopPortal&) = delete;

  // The session bus, for signal subscriptions; null when there is none (every call then fails).
  GDBusConnection* bus() const;
  // Whether a portal holds the name, as last heard.
  bool present() const;

  // Calls `method` of `interface` on the portal's object `path`. `parameters` may be floating
  // (it is taken). The answer comes later, on the UI thread, never from within this call; a
  // call made while no portal holds the name fails with NameHasNoOwner. Once the component has
  // ended, no answer comes.
  void call(const std::string& path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* reply_type, int timeout_ms,
            PortalAnswer answer);

  // Tells `handler` whenever a portal appears or vanishes, until `unwatch`.
  std::size_t watch(PortalPresenceHandler handler);
  void unwatch(std::size_t id);

  struct State;

 private:
  // Shared with the calls on their way, which keep it until they answer.
  std::shared_ptr<State> state_;
};

}  // namespace murlo::gtk
