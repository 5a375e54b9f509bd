// The main window's navigation, new-window and page-load policies, closing to the tray and the
// second launch.
#include "main_window/main_window.h"

#include <array>
#include <string>
#include <string_view>

#include "state/app_state.h"

namespace murlo {
namespace {

constexpr std::string_view kMain = "main";
// The boot page in its offline state: it shows it at once and tries again after a pause.
constexpr std::string_view kBootOffline = "murlo://localhost/index.html?offline";

// An address is the program's own when it is one of the embedded pages, the web application
// over https (any port, path, query or fragment), or exactly "about:blank".
bool is_own_page(App& app, const Url& address) {
  if (address.str() == "about:blank") return true;
  if (!address.host()) return false;
  const std::string& scheme = address.scheme();
  if (scheme == kLocalScheme) return *address.host() == kLocalHost;
  if (scheme == "https") return address.host() == app.config->web_origin.host();
  return false;
}

}  // namespace

std::string web_app_url(App& app) {
  std::string origin = app.config->web_origin.origin();
  while (!origin.empty() && origin.back() == '/')
    origin.pop_back();
  return origin + "/";
}

bool is_external_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  return url->scheme() == "https" || url->scheme() == "mailto";
}

bool allow_main_navigation(App& /*app*/, const Url& address) {
  static constexpr std::array<std::string_view, 6> kAllowed = {"http", "https", "blob",
                                                               "data", "about", kLocalScheme};
  for (std::string_view scheme : kAllowed) {
    if (address.scheme() == scheme) return true;
  }
  return false;
}

namespace {

// Hands an external address to the system's default handler. Only an address that parsed as
// https or mailto goes out, and only in its parsed serialisation.
void open_if_external(App& app, const Url& address) {
  if (address.scheme() != "https" && address.scheme() != "mailto") return;
  app.shell.open_url_externally(address, [](Status) {});
}

}  // namespace

void on_main_new_window(App& app, const Url& address) {
  open_if_external(app, address);
  // The shell never opens the window: denying it is the only answer.
}

void forget_main_page(App& app) {
  AppState& state = *app.state;
  state.page_ready.store(false, std::memory_order_seq_cst);
  auto outbox = state.outbox.lock();
  if (!outbox.poisoned()) {
    for (Murl& murl : outbox->items)
      murl.last_sent.reset();
  }
}

void on_main_page_load(App& app, const Url& address, PageLoadEvent event) {
  if (is_own_page(app, address)) {
    if (event == PageLoadEvent::Started) forget_main_page(app);
    // The web application could not be reached, or its gateway answered for it: the boot page
    // says so and tries again, instead of the web engine's error text or the gateway's page.
    if (event == PageLoadEvent::Failed && address.scheme() == "https") {
      if (auto offline = Url::parse(kBootOffline)) (void)app.shell.load_url(kMain, *offline);
    }
    return;
  }
  if (event == PageLoadEvent::Failed) return;
  open_if_external(app, address);
  if (auto root = Url::parse(web_app_url(app))) {
    (void)app.shell.load_url(kMain, *root);
  }
}

void on_window_event(App& app, std::string_view label, WindowEvent& event) {
  if (label != kMain || event.kind != WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)app.shell.hide_window(kMain);
}

void show_main_window(App& app) {
  if (!app.shell.window_exists(kMain)) return;
  (void)app.shell.unminimize_window(kMain);
  (void)app.shell.show_window(kMain);
  (void)app.shell.focus_window(kMain);
}

void on_second_instance(App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_main_window(app);
}

}  // namespace murlo
