// The desktop portal's GlobalShortcuts client. One bind at a time: each set of shortcuts gets a
// session of its own (CreateSession, then BindShortcuts), the previous session is closed, and a
// set asked for while another is on its way waits for that one's answer. The portal answers a call
// with a request object whose Response signal carries the outcome; every Response is awaited
// with a deadline, so a portal that never answers leaves the shortcuts refused, not pending.
// Every call goes through the shell's DesktopPortal, which tells the host registry who is asking
// first. A portal that leaves takes its sessions along; when one takes the name again, the last
// set is bound again in a new session.
#include "shell/gtk/portal_shortcuts.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>

#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/portal.h"
#include "shell/gtk/x11_keys.h"

namespace murlo::gtk {
namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// A method call's reply (the request handle) comes at once; the Response may wait for the user
// (a desktop can ask before it binds), so it gets longer (PortalShortcutsSetup).
constexpr int kCallTimeoutMs = 5000;

struct Job {
  std::vector<ShortcutRequest> requests;
  ShortcutVerdict verdict;
};

enum class Availability { Unknown, Offered, Absent };

}  // namespace

struct PortalShortcuts::Client : std::enable_shared_from_this<Client> {
  PortalShortcutsSetup setup;
  // The owner has ended: answers still on their way are dropped.
  bool ended = false;
  GDBusConnection* bus = nullptr;  // the portal's; not owned
  Availability availability = Availability::Unknown;
  std::deque<Job> queue;
  bool working = false;  // a job is on its way to the portal
  // The set last asked for, bound again when a portal comes back.
  std::optional<Job> last;
  // The set the portal last answered for: its session, requests and verdict.
  std::string session;
  std::vector<ShortcutRequest> live;
  ShortcutVerdict live_verdict;
  // The Response awaited now, and the number of the call that asked for it: a call's reply
  // that comes after a later call was made finds another number and is dropped.
  std::uint64_t awaited = 0;
  std::string request_path;
  guint response_subscription = 0;
  guint response_timeout = 0;
  std::function<void(guint32 code, GVariant* results)> on_response;
  guint shortcut_signals = 0;
  std::size_t presence = 0;
  unsigned token_counter = 0;
};

namespace {

using Client = PortalShortcuts::Client;

void next_job(Client& c);

// GLib calls these functions from its C frames: nothing may unwind into them.
template <typename F>
void guard(const char* what, F&& f) {
  (void)guarded(
      what,
      [&] {
        f();
        return 0;
      },
      0);
}

std::string new_token(Client& c) {
  // Unique and not guessable, as the portal asks of request and session tokens.
  return "murlo_" + std::to_string(++c.token_counter) + "_" + std::to_string(g_random_int());
}

// The path the portal gives the request made with this token: its documented form, so the
// Response can be subscribed to before the call (no race with a fast answer).
std::string request_path_for(Client& c, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(c.bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

void stop_waiting(Client& c) {
  if (c.response_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(c.bus, c.response_subscription);
    c.response_subscription = 0;
  }
  if (c.response_timeout != 0) {
    g_source_remove(c.response_timeout);
    c.response_timeout = 0;
  }
  c.request_path.clear();
}

void deliver_response(Client& c, guint32 code, GVariant* results) {
  auto done = std::move(c.on_response);
  c.on_response = nullptr;
  stop_waiting(c);
  if (done) done(code, results);
}

void on_response_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer data) {
  auto& c = *static_cast<Client*>(data);
  guard("the portal's answer", [&] {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    deliver_response(c, code, results);
    g_variant_unref(results);
  });
}

void watch_response(Client& c, const std::string& path) {
  if (c.response_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(c.bus, c.response_subscription);
  }
  c.request_path = path;
  c.response_subscription = g_dbus_connection_signal_subscribe(
      c.bus, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response_signal, &c, nullptr);
}

// Calls a portal method that answers through a request object, and hands the Response (or a
// refusal: code 2, no results) to `done`.
void call_with_response(Client& c, const char* interface, const char* method, GVariant* parameters,
                        const std::string& token, std::function<void(guint32, GVariant*)> done) {
  stop_waiting(c);
  const std::uint64_t number = ++c.awaited;
  c.on_response = std::move(done);
  watch_response(c, request_path_for(c, token));
  c.response_timeout = g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(c.setup.response_deadline.count(), 0)),
      [](gpointer data) -> gboolean {
        auto& waiting = *static_cast<Client*>(data);
        waiting.response_timeout = 0;
        guard("the portal's deadline", [&] { deliver_response(waiting, 2, nullptr); });
        return G_SOURCE_REMOVE;
      },
      &c);
  // The answer keeps the client until it comes; the timeout and the subscription end with it.
  c.setup.portal->call(kPortalPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
                       kCallTimeoutMs,
                       [held = c.shared_from_this(), number](GVariant* reply, const GError*) {
                         Client& caller = *held;
                         if (caller.ended || number != caller.awaited || !caller.on_response)
                           return;
                         if (reply == nullptr) return deliver_response(caller, 2, nullptr);
                         const char* handle = nullptr;
                         g_variant_get(reply, "(&o)", &handle);
                         // Older portals choose the path themselves: follow the one they name.
                         if (!caller.request_path.empty() && caller.request_path != handle) {
                           watch_response(caller, handle);
                         }
                       });
}

GVariant* options_with_token(const std::string& token, const char* session_token = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (session_token != nullptr) {
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token));
  }
  return g_variant_builder_end(&options);
}

void close_session(Client& c, PortalAnswer closed = nullptr) {
  if (c.session.empty()) return;
  c.setup.portal->call(c.session, kSessionInterface, "Close", nullptr, nullptr, kCallTimeoutMs,
                       std::move(closed));
  c.session.clear();
}

// The session a CreateSession Response names: the portal documents a string, and some portals
// send an object path; anything else, or a string that is no object path, names none.
std::optional<std::string> session_from(GVariant* results) {
  GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> session;
  if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) {
    const char* text = g_variant_get_string(handle, nullptr);
    if (g_variant_is_object_path(text)) session = text;
  }
  g_variant_unref(handle);
  return session;
}

// Which requests the portal bound to the trigger asked for, from its list of shortcuts
// (a(sa{sv}): id, then description and trigger_description).
std::vector<bool> accepted_from(const std::vector<ShortcutRequest>& requests, GVariant* shortcuts) {
  std::vector<bool> accepted(requests.size(), false);
  if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) {
    return accepted;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const char* described = nullptr;
    if (!g_variant_lookup(properties, "trigger_description", "&s", &described)) described = "";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].id != id) continue;
      auto asked = portal_trigger(requests[i].shortcut);
      accepted[i] = asked && same_portal_trigger(described, *asked);
    }
    g_variant_unref(properties);
  }
  return accepted;
}

void finish_job(Client& c, Job& job, const std::vector<bool>& accepted) {
  c.working = false;
  if (job.verdict) job.verdict(accepted);
  next_job(c);
}

void refuse_job(Client& c, Job job) {
  close_session(c);
  c.live.clear();
  c.live_verdict = nullptr;
  finish_job(c, job, std::vector<bool>(job.requests.size(), false));
}

void bind_in_session(Client& c, Job job) {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutRequest& request : job.requests) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(request.description.c_str()));
    if (auto trigger = portal_trigger(request.shortcut)) {
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                            g_variant_new_string(trigger->c_str()));
    }
    g_variant_builder_add(&shortcuts, "(s@a{sv})", request.id.c_str(),
                          g_variant_builder_end(&properties));
  }
  const std::string token = new_token(c);
  GVariant* parameters =
      g_variant_new("(o@a(sa{sv})s@a{sv})", c.session.c_str(), g_variant_builder_end(&shortcuts),
                    "", options_with_token(token));
  auto shared = std::make_shared<Job>(std::move(job));
  // The answer is handed over only while the client lives (see call_with_response).
  call_with_response(c, kShortcutsInterface, "BindShortcuts", parameters, token,
                     [&c, shared](guint32 code, GVariant* results) {
                       if (code != 0 || results == nullptr) {
                         return refuse_job(c, std::move(*shared));
                       }
                       GVariant* bound = g_variant_lookup_value(results, "shortcuts",
                                                                G_VARIANT_TYPE("a(sa{sv})"));
                       std::vector<bool> accepted = accepted_from(shared->requests, bound);
                       if (bound != nullptr) g_variant_unref(bound);
                       c.live = shared->requests;
                       c.live_verdict = shared->verdict;
                       finish_job(c, *shared, accepted);
                     });
}

void start_session(Client& c, Job job) {
  const std::string token = new_token(c);
  const std::string session_token = new_token(c);
  auto shared = std::make_shared<Job>(std::move(job));
  call_with_response(c, kShortcutsInterface, "CreateSession",
                     g_variant_new("(@a{sv})", options_with_token(token, session_token.c_str())),
                     token, [&c, shared](guint32 code, GVariant* results) {
                       auto session =
                           code == 0 && results != nullptr ? session_from(results) : std::nullopt;
                       if (!session) return refuse_job(c, std::move(*shared));
                       c.session = *session;
                       bind_in_session(c, std::move(*shared));
                     });
}

void run_job(Client& c, Job job) {
  // A set replaces the one before it: its session goes, and with it the portal's bindings.
  close_session(c);
  c.live.clear();
  c.live_verdict = nullptr;
  if (c.availability == Availability::Absent) {
    c.working = false;
    if (c.setup.fallback) {
      c.setup.fallback(std::move(job.requests), std::move(job.verdict));
    } else if (job.verdict) {
      job.verdict(std::vector<bool>(job.requests.size(), false));
    }
    return next_job(c);
  }
  if (job.requests.empty()) return finish_job(c, job, {});
  start_session(c, std::move(job));
}

// Learns once for each portal whether it offers GlobalShortcuts (its version property).
void with_availability(Client& c, std::function<void()> then) {
  if (c.availability != Availability::Unknown) return then();
  c.setup.portal->call(
      kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), kCallTimeoutMs,
      [held = c.shared_from_this(), then = std::move(then)](GVariant* reply, const GError*) {
        if (held->ended) return;
        held->availability = reply != nullptr ? Availability::Offered : Availability::Absent;
        then();
      });
}

void next_job(Client& c) {
  if (c.working || c.queue.empty()) return;
  c.working = true;
  with_availability(c, [&c] {
    Job job = std::move(c.queue.front());
    c.queue.pop_front();
    run_job(c, std::move(job));
  });
}

void on_shortcut_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant* parameters, gpointer data) {
  auto& c = *static_cast<Client*>(data);
  guard("a portal shortcut signal", [&] {
    const std::string name = signal;
    if (name == "ShortcutsChanged") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      const char* session = nullptr;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      if (c.session == session && c.live_verdict) {
        c.live_verdict(accepted_from(c.live, shortcuts));
      }
      g_variant_unref(shortcuts);
      return;
    }
    if (name != "Activated" && name != "Deactivated") return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    std::optional<Shortcut> pressed;
    if (c.session == session) {
      for (const ShortcutRequest& request : c.live) {
        if (request.id == id) pressed = request.shortcut;
      }
    }
    const char* token = nullptr;
    if (pressed && name == "Activated" &&
        g_variant_lookup(options, "activation_token", "&s", &token) && token[0] != '\0' &&
        c.setup.on_activation_token) {
      c.setup.on_activation_token(token);
    }
    g_variant_unref(options);
    if (pressed && c.setup.handler) {
      c.setup.handler(
          *pressed, name == "Activated" ? ShortcutEventKind::Pressed : ShortcutEventKind::Released);
    }
  });
}

// The portal went away: its sessions went with it, so nothing is bound any more. The answer on
// its way fails now rather than at its deadline.
void portal_vanished(Client& c) {
  c.session.clear();
  if (c.on_response) deliver_response(c, 2, nullptr);
  auto verdict = std::move(c.live_verdict);
  auto live = std::move(c.live);
  c.live_verdict = nullptr;
  c.live.clear();
  if (verdict) verdict(std::vector<bool>(live.size(), false));
}

// A portal took the name: restarted, or another in place of the one that left. If the shortcuts
// went through the portal, the last set is bound again with this one, which may differ in what
// it offers. Shortcuts on X key grabs stay there.
void portal_appeared(Client& c) {
  if (c.availability != Availability::Offered) return;
  c.availability = Availability::Unknown;
  // A set on its way meets the new portal by itself.
  if (c.working || !c.queue.empty() || !c.session.empty()) return;
  if (!c.last || c.last->requests.empty()) return;
  c.queue.push_back(*c.last);
  next_job(c);
}

bool ensure_bus(Client& c) {
  if (c.bus != nullptr) return true;
  if (c.setup.portal == nullptr || c.setup.portal->bus() == nullptr) return false;
  c.bus = c.setup.portal->bus();
  c.shortcut_signals = g_dbus_connection_signal_subscribe(
      c.bus, kPortalName, kShortcutsInterface, nullptr, kPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_shortcut_signal, &c, nullptr);
  c.presence = c.setup.portal->watch([&c](PortalPresence presence) {
    if (presence == PortalPresence::Vanished) return portal_vanished(c);
    portal_appeared(c);
  });
  return true;
}

}  // namespace

bool portal_shortcuts_wanted() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && wayland[0] != '\0';
}

PortalShortcuts::PortalShortcuts(PortalShortcutsSetup setup) : client_(std::make_shared<Client>()) {
  client_->setup = std::move(setup);
}

PortalShortcuts::~PortalShortcuts() {
  Client& c = *client_;
  if (c.bus != nullptr) {
    close_session(c);
    stop_waiting(c);
    if (c.shortcut_signals != 0) g_dbus_connection_signal_unsubscribe(c.bus, c.shortcut_signals);
    if (c.presence != 0) c.setup.portal->unwatch(c.presence);
  }
  c.ended = true;
  c.shortcut_signals = 0;
  c.presence = 0;
  // What the owner handed over may point into it: none of it is called again.
  c.on_response = nullptr;
  c.queue.clear();
  c.last.reset();
  c.live_verdict = nullptr;
  c.setup = {};
}

void PortalShortcuts::bind(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict) {
  Client& c = *client_;
  if (!ensure_bus(c)) {
    c.availability = Availability::Absent;
  }
  c.last = Job{requests, verdict};
  c.queue.push_back(Job{std::move(requests), std::move(verdict)});
  next_job(c);
}

bool PortalShortcuts::close_session_for_now(std::function<void()> closed) {
  Client& c = *client_;
  if (c.session.empty()) return false;
  c.live.clear();
  c.live_verdict = nullptr;
  close_session(c, [closed = std::move(closed)](GVariant*, const GError*) {
    if (closed) closed();
  });
  return true;
}

void PortalShortcuts::bind_last_set_again() {
  Client& c = *client_;
  if (!c.last || c.last->requests.empty()) return;
  c.queue.push_back(*c.last);
  next_job(c);
}

std::optional<std::string> portal_trigger(const Shortcut& shortcut) {
  auto key = x11_keysym_name(shortcut.code);
  if (!key) return std::nullopt;
  std::string trigger;
  if (shortcut.control) trigger += "CTRL+";
  if (shortcut.alt) trigger += "ALT+";
  if (shortcut.shift) trigger += "SHIFT+";
  if (shortcut.super) trigger += "LOGO+";
  return trigger + *key;
}

namespace {

struct Keys {
  bool control = false, alt = false, shift = false, super = false;
  std::string key;  // lower case
  friend bool operator==(const Keys&, const Keys&) = default;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Reads "CTRL+ALT+a", "Ctrl+Alt+A" or GTK's "<Control><Alt>a"; absent when it is neither.
std::optional<Keys> read_trigger(std::string_view text) {
  std::string plain;
  for (char ch : text) {
    if (ch == '<') continue;
    plain += ch == '>' ? '+' : ch;
  }
  Keys keys;
  std::size_t start = 0;
  bool have_key = false;
  while (start <= plain.size()) {
    std::size_t plus = plain.find('+', start);
    // A "+" at the very end is the key itself ("CTRL++").
    if (plus == plain.size() - 1 && plus == start) plus = std::string::npos;
    std::string piece =
        lower(plain.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (piece.empty()) return std::nullopt;
    if (have_key) return std::nullopt;
    if (piece == "ctrl" || piece == "control" || piece == "primary") {
      keys.control = true;
    } else if (piece == "alt" || piece == "mod1") {
      keys.alt = true;
    } else if (piece == "shift") {
      keys.shift = true;
    } else if (piece == "logo" || piece == "super" || piece == "meta" || piece == "mod4") {
      keys.super = true;
    } else {
      keys.key = piece;
      have_key = true;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return keys;
}

}  // namespace

bool same_portal_trigger(std::string_view described, std::string_view trigger) {
  if (described.empty()) return false;  // listed, but bound to nothing
  auto have = read_trigger(described);
  if (!have) return true;
  return have == read_trigger(trigger);
}

}  // namespace murlo::gtk
