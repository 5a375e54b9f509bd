// The desktop portal's one connection point. Calls go to the unique name of the portal that
// holds org.freedesktop.portal.Desktop now, never to the well-known name: a call then reaches the
// portal whose registry heard the identifier, or fails; a portal that took the name meanwhile
// never sees a call before its own Register.
#include "shell/gtk/portal.h"

#include <array>
#include <deque>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {
namespace {

constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
// The registry answers at once where there is one; until it does, every other call waits.
constexpr int kRegisterTimeoutMs = 5000;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct VariantTypeFree {
  void operator()(GVariantType* type) const { g_variant_type_free(type); }
};

struct Call {
  std::string path;
  const char* interface;  // string literals of the callers
  const char* method;
  std::unique_ptr<GVariant, VariantUnref> parameters;
  std::unique_ptr<GVariantType, VariantTypeFree> reply_type;
  int timeout_ms;
  PortalAnswer answer;
};

// What the watch last heard of the name.
enum class Holder { NotHeard, Held, Free };

}  // namespace

struct DesktopPortal::State : std::enable_shared_from_this<State> {
  ~State() {
    if (bus != nullptr) g_object_unref(bus);
  }
  std::string app_id;
  GDBusConnection* bus = nullptr;  // owned
  guint name_watch = 0;
  bool ended = false;
  Holder holder = Holder::NotHeard;
  std::string owner;  // the unique name of the portal that holds the name
  // The portal whose registry has answered (or failed to), and the one it is asked of now.
  std::string registered_with;
  std::string registering_with;
  bool refusal_reported = false;
  std::deque<Call> waiting;
  std::map<std::size_t, PortalPresenceHandler> watchers;
  std::size_t next_watcher = 1;
};

namespace {

using State = DesktopPortal::State;

// An answer on its way: it keeps the state until it comes.
struct InFlight {
  std::shared_ptr<State> state;
  PortalAnswer answer;
};

void answer_call(PortalAnswer& answer, GVariant* reply, const GError* error) {
  if (!answer) return;
  guarded("the desktop portal's answer", [&] { answer(reply, error); });
}

void send(State& s, Call call) {
  g_dbus_connection_call(
      s.bus, s.owner.c_str(), call.path.c_str(), call.interface, call.method, call.parameters.get(),
      call.reply_type.get(), G_DBUS_CALL_FLAGS_NONE, call.timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<InFlight> flight(static_cast<InFlight*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!flight->state->ended) answer_call(flight->answer, reply, error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
      },
      new InFlight{s.shared_from_this(), std::move(call.answer)});
}

// Fails the call from the main loop, as its answer would come.
void fail_soon(State& s, Call call, GQuark domain, int code, const char* message) {
  struct Failure {
    std::shared_ptr<State> state;
    PortalAnswer answer;
    GError* error;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& failure = *static_cast<Failure*>(data);
        if (!failure.state->ended) answer_call(failure.answer, nullptr, failure.error);
        return G_SOURCE_REMOVE;
      },
      new Failure{s.shared_from_this(), std::move(call.answer),
                  g_error_new_literal(domain, code, message)},
      [](gpointer data) {
        auto* failure = static_cast<Failure*>(data);
        g_error_free(failure->error);
        delete failure;
      });
}

void fail_waiting(State& s) {
  auto waiting = std::exchange(s.waiting, {});
  for (Call& call : waiting)
    fail_soon(s, std::move(call), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
              "the desktop portal left the bus");
}

void send_waiting(State& s) {
  auto waiting = std::exchange(s.waiting, {});
  for (Call& call : waiting)
    send(s, std::move(call));
}

// Errors that say there is no registry to tell (a portal from before it, as Debian 12's), or no
// portal any more: the program goes on as it would without one. Anything else is a refusal.
bool registry_absent(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return true;  // no answer in time, or no bus
  static constexpr std::array<std::string_view, 7> kAbsent = {
      "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoReply",
      "org.freedesktop.DBus.Error.Disconnected",
  };
  gchar* name = g_dbus_error_get_remote_error(error);
  bool absent = false;
  for (std::string_view known : kAbsent)
    absent = absent || (name != nullptr && known == name);
  g_free(name);
  return absent;
}

void on_registered(State& s, const std::string& portal, const GError* error) {
  // An answer from a portal that has left since: the one holding the name now is asked anew.
  if (portal != s.registering_with) return;
  s.registering_with.clear();
  if (portal != s.owner) return;
  s.registered_with = portal;
  if (error != nullptr && !registry_absent(error) && !s.refusal_reported) {
    // The portal then knows the program by its desktop entry alone, as portals without the
    // registry do: the calls still go out. Said once, not at every restart of the portal.
    s.refusal_reported = true;
    GError* copy = g_error_copy(error);
    gchar* name = g_dbus_error_get_remote_error(copy);
    g_dbus_error_strip_remote_error(copy);
    g_printerr("[murlo] the desktop portal did not register %s: %s (%s)\n", s.app_id.c_str(),
               copy->message, name != nullptr ? name : "no error name");
    g_free(name);
    g_error_free(copy);
  }
  send_waiting(s);
}

// A Register on its way, and the portal it was sent to.
struct Asked {
  std::shared_ptr<State> state;
  std::string portal;
};

void register_with(State& s) {
  const std::string portal = s.owner;
  s.registering_with = portal;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      s.bus, portal.c_str(), kPortalPath, kRegistryInterface, "Register",
      g_variant_new("(s@a{sv})", s.app_id.c_str(), g_variant_builder_end(&options)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        if (!asked->state->ended) {
          guarded("the desktop portal's registry",
                  [&] { on_registered(*asked->state, asked->portal, error); });
        }
        if (error != nullptr) g_error_free(error);
      },
      new Asked{s.shared_from_this(), portal});
}

// Sends what waits, once the portal that holds the name has heard the identifier.
void go_on(State& s) {
  if (s.waiting.empty() || s.holder != Holder::Held) return;
  if (s.registered_with == s.owner) return send_waiting(s);
  if (s.registering_with == s.owner) return;  // its answer sends them
  if (s.app_id.empty()) {
    s.registered_with = s.owner;
    return send_waiting(s);
  }
  register_with(s);
}

void tell(State& s, PortalPresence presence) {
  // A handler may watch or unwatch: call copies.
  std::vector<PortalPresenceHandler> handlers;
  for (auto& [id, handler] : s.watchers)
    handlers.push_back(handler);
  for (auto& handler : handlers) {
    if (s.ended) return;
    guarded("the desktop portal's presence", [&] { handler(presence); });
  }
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = *static_cast<State*>(data);
  guarded("the desktop portal's departure", [&] {
    const bool was_held = s.holder == Holder::Held;
    s.holder = Holder::Free;
    s.owner.clear();
    fail_waiting(s);
    if (was_held) tell(s, PortalPresence::Vanished);
  });
}

void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (s.holder == Holder::Held && s.owner == owner) return;
  // Another portal in place of the one before, without a gap between them.
  if (s.holder == Holder::Held) on_vanished(bus, name, data);
  guarded("the desktop portal's arrival", [&] {
    s.holder = Holder::Held;
    s.owner = owner;
    go_on(s);
    tell(s, PortalPresence::Appeared);
  });
}

}  // namespace

DesktopPortal::DesktopPortal(std::string app_id) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.app_id = std::move(app_id);
  // GIO's shared session connection, already open for the tray and the single-instance guard.
  GError* error = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (s.bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    s.holder = Holder::Free;
    return;
  }
  // A desktop's portal may only be activatable: the watch starts it, as a first call would.
  s.name_watch =
      g_bus_watch_name_on_connection(s.bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                     on_appeared, on_vanished, &s, nullptr);
}

DesktopPortal::~DesktopPortal() {
  State& s = *state_;
  s.ended = true;
  if (s.name_watch != 0) g_bus_unwatch_name(s.name_watch);
  s.name_watch = 0;
  // What the callers handed over may point into them: none of it is called again.
  s.waiting.clear();
  s.watchers.clear();
}

GDBusConnection* DesktopPortal::bus() const {
  return state_->bus;
}

bool DesktopPortal::present() const {
  return state_->holder == Holder::Held;
}

void DesktopPortal::call(const std::string& path, const char* interface, const char* method,
                         GVariant* parameters, const GVariantType* reply_type, int timeout_ms,
                         PortalAnswer answer) {
  State& s = *state_;
  Call call{path,
            interface,
            method,
            std::unique_ptr<GVariant, VariantUnref>(
                parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr),
            std::unique_ptr<GVariantType, VariantTypeFree>(
                reply_type != nullptr ? g_variant_type_copy(reply_type) : nullptr),
            timeout_ms,
            std::move(answer)};
  if (s.ended) return;
  if (s.holder == Holder::Free) {
    return fail_soon(s, std::move(call), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                     "no desktop portal on the session bus");
  }
  // Until the watch has heard who holds the name, and until that portal's registry answered.
  s.waiting.push_back(std::move(call));
  go_on(s);
}

std::size_t DesktopPortal::watch(PortalPresenceHandler handler) {
  std::size_t id = state_->next_watcher++;
  state_->watchers.emplace(id, std::move(handler));
  return id;
}

void DesktopPortal::unwatch(std::size_t id) {
  state_->watchers.erase(id);
}

void EndComponent::operator()(DesktopPortal* portal) const {
  delete portal;
}

DesktopPortal& GtkShell::desktop_portal() {
  if (!portal_) {
    portal_.reset(new DesktopPortal(config() != nullptr ? config()->identifier : std::string()));
  }
  return *portal_;
}

}  // namespace murlo::gtk
