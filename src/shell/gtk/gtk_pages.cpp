// Pages: the embedded pages' scheme, the web views, the page interface and its access check,
// the navigation / new-window / page-load hooks, page events and the microphone permission.
#include <cstdlib>
#include <exception>

#include "shell/common/access.h"
#include "shell/common/assets.h"
#include "shell/common/page_interface.h"
#include "shell/gtk/gtk_components.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {
namespace {

// The script world of the bridge. Only scripts of the shell run in it, so the page cannot reach
// the native message handler that lives there.
constexpr const char* kBridgeWorld = "murlo-bridge";
constexpr const char* kHandlerName = "murloShell";

// The bridge: carries the page interface's calls to native code together with the address of the
// document that made them (read from this world's own, unforgeable `location`), and the answers
// back. Injected into the top frame only.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.murloShell;
  if (!channel) return;
  const doc = document;
  doc.addEventListener('murlo-shell:call', (e) => {
    const call = e.detail;
    if (typeof call !== 'string') return;
    channel.postMessage(JSON.stringify({ href: location.href, call })).then((reply) => {
      if (typeof reply !== 'string') return;
      doc.dispatchEvent(new CustomEvent('murlo-shell:reply', { detail: reply }));
    }, () => {});
  });
})();
)JS";

bool is_web_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob" || scheme == kLocalScheme;
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_local_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  guarded(
      "serving an embedded page",
      [&]() {
        auto address = Url::parse(webkit_uri_scheme_request_get_uri(request));
        if (!address || address->host() != std::string(kLocalHost) || shell->config() == nullptr) {
          finish_with_error(request, "not an embedded page");
          return 0;
        }
        auto asset = serve_asset(shell->config()->assets, address->path());
        if (!asset) {
          finish_with_error(request, "not an embedded page");
          return 0;
        }
        auto size = static_cast<gint64>(asset->bytes.size());
        auto* moved = new std::string(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            moved->data(), moved->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            moved);
        auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
            webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
        // Scripts that fetch an asset read its type from the headers, as they would over http.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
        return 0;
      },
      0);
}

// A page's answer waiting for the program. WebKit's objects may only be touched on the UI
// thread, so whatever thread drops the last reference, the release happens there.
class PendingReply {
 public:
  PendingReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context]() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (shell_.is_ui_thread() || !shell_.post_to_ui_thread(release)) release();
  }

  // UI thread only. The first settlement wins.
  void settle(const std::string& detail) {
    if (settled_) return;
    settled_ = true;
    JSCValue* value = jsc_value_new_string(context_, detail.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  GtkShell& shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

std::string answer_text(const Answer& answer, bool& ok) {
  if (const auto* json = std::get_if<Json>(&answer)) {
    ok = true;
    return json->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (const auto* text = std::get_if<JsonText>(&answer)) {
    ok = true;
    return text->text;
  }
  ok = false;
  return std::get<CommandError>(answer).message;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a page call",
      [&]() {
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        std::string message = text != nullptr ? text : "";
        g_free(text);
        window->shell->page_call(*window, message, reply, jsc_value_get_context(value));
        return TRUE;
      },
      FALSE);
}

// A new-window request acts only when a click or a key of the user caused it, as browsers
// block pop-ups: a timer, a frame of an advertisement or a sandboxed frame opens nothing.
bool requested_by_user(WebKitNavigationAction* action) {
  return action != nullptr && webkit_navigation_action_is_user_gesture(action) != FALSE;
}

// Hands a new-window request the user made to the program, which decides what it means.
void hand_new_window_request(ShellWindow& window, WebKitNavigationAction* action) {
  if (!requested_by_user(action)) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  auto address = Url::parse(uri != nullptr ? uri : "");
  if (address && window.on_new_window) window.on_new_window(*address);
}

// Tells the program on the next turn of the loop: what it does about it (loading another page)
// must not run inside WebKit's own signal, whose default handler would then overrule it.
void report_later(ShellWindow& window, std::function<void(ShellWindow&)> report) {
  struct Later {
    GtkShell* shell;
    std::string label;
    std::function<void(ShellWindow&)> report;
  };
  auto* pending = new Later{window.shell, window.label, std::move(report)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        guarded(
            "a page report",
            [&]() {
              if (ShellWindow* found = later->shell->find(later->label)) later->report(*found);
              return 0;
            },
            0);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Later*>(data); });
}

void report_failed_load(ShellWindow& window, const char* uri) {
  auto address = Url::parse(uri != nullptr ? uri : "");
  if (!address || !window.on_page_load) return;
  report_later(window, [address = *address](ShellWindow& found) {
    if (found.on_page_load) found.on_page_load(address, PageLoadEvent::Failed);
  });
}

// A gateway's error (its back end down or restarting) ends the top-level load unseen, and is
// reported as a failed load.
gboolean decide_response(ShellWindow& window, WebKitPolicyDecision* decision) {
  if (!window.on_page_load) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
    return FALSE;
  }
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (status != 502 && status != 503 && status != 504) return FALSE;
  webkit_policy_decision_ignore(decision);
  report_failed_load(window, webkit_uri_response_get_uri(response));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a navigation policy",
      [&]() -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(*window, decision);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        auto address = Url::parse(uri != nullptr ? uri : "");
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // The shell never opens a window for a page; the program decides what the request means.
          webkit_policy_decision_ignore(decision);
          hand_new_window_request(*window, action);
          return TRUE;
        }
        // Other schemes would hand the view to some outside program; they never navigate it.
        if (!address || !is_web_scheme(address->scheme()) ||
            (window->on_navigation && !window->on_navigation(*address))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
      },
      FALSE);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a page-load report",
      [&]() {
        const char* uri = webkit_web_view_get_uri(view);
        auto address = Url::parse(uri != nullptr ? uri : "");
        switch (event) {
          case WEBKIT_LOAD_STARTED:
            window->tls_refused = false;
            if (address && window->on_page_load)
              window->on_page_load(*address, PageLoadEvent::Started);
            break;
          case WEBKIT_LOAD_COMMITTED:
            window->committed.reset();
            if (address) window->committed = *address;
            break;
          case WEBKIT_LOAD_FINISHED:
            if (address && window->on_page_load)
              window->on_page_load(*address, PageLoadEvent::Finished);
            break;
          default:
            break;
        }
        return 0;
      },
      0);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a failed load",
      [&]() -> gboolean {
        if (error == nullptr || window->tls_refused || error->domain == G_TLS_ERROR) return FALSE;
        // A load given up for another one, a download, a response the policy turned down: the
        // page did not fail, something else replaced it. WebKit gives up a load it replaces or is
        // told to stop with WEBKIT_NETWORK_ERROR_CANCELLED, and keeps the page it showed.
        // G_IO_ERROR_CANCELLED is another thing: the network layer gave the request up under
        // WebKit, with no newer load in its place (seen, on a busy machine, for a host whose
        // certificate is not trusted, with no TLS signal before it). It is reported as failed
        // below: left to WebKit, the window would show a page that only says "Operation was
        // cancelled", and the program would never learn of it.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
            error->domain == WEBKIT_PLUGIN_ERROR) {
          return FALSE;
        }
        if (!window->on_page_load) return FALSE;
        report_failed_load(*window, failing_uri);
        // The program says what the window shows instead of WebKit's error text.
        return TRUE;
      },
      FALSE);
}

gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar*, GTlsCertificate*,
                                        GTlsCertificateFlags, gpointer data) {
  static_cast<ShellWindow*>(data)->tls_refused = true;
  return FALSE;  // refused, as WebKit does by default
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended on request";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a web process that ended",
      [&]() {
        // The page the window committed is gone: nothing calls from it any more.
        window->committed.reset();
        std::string why = termination_reason(reason);
        report_later(*window, [why = std::move(why)](ShellWindow& found) {
          WindowEvent event;
          event.kind = WindowEventKind::PageEnded;
          event.reason = why;
          found.shell->report_window_event(found, event);
        });
        return 0;
      },
      0);
}

// Scripts' window.open() asks here directly rather than through a policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a new-window request",
      [&]() {
        hand_new_window_request(*window, action);
        return 0;
      },
      0);
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a permission request",
      [&]() -> gboolean {
        // The microphone belongs to the embedded page of a window that asked for it, and to
        // nothing else.
        bool may_record =
            window->microphone && window->committed && is_local_page(*window->committed);
        bool allow = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
          auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
          allow = may_record && webkit_user_media_permission_is_for_audio_device(media) &&
                  !webkit_user_media_permission_is_for_video_device(media) &&
                  !webkit_user_media_permission_is_for_display_device(media);
        } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
          allow = may_record;
        }
        if (allow) {
          webkit_permission_request_allow(request);
        } else {
          webkit_permission_request_deny(request);
        }
        return TRUE;
      },
      FALSE);
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void GtkShell::choose_page_painting() {
  // WebKit paints pages with the GPU by default, and each web process then holds on to the
  // graphics memory of every size it painted at; a tight memory limit made it return only a
  // third of it. The toast changes size as it morphs and the bar as it switches modes, so every
  // showing left more behind: under a compositing window manager the process those two share
  // grew by about 200 MiB over 40 captures and `main`'s by some 45 MiB, and each held 15-25 MiB
  // more at rest than when painted by the CPU. Pages painted by the CPU are still composited
  // with GL, so see-through windows stay clean. The web processes inherit this from this
  // process and read it as they start; a value the user set is left alone.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

Status GtkShell::prepare_web_context() {
  auto folders = web_folders(*this);
  if (!folders) return std::unexpected(folders.error());
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                      "base-cache-directory", folders->cache.c_str(), nullptr));
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!web_context_) return fail("cannot create the web context");
  keep_cookies(folders->data);
  std::string scheme(kLocalScheme);
  // Before any view exists: the embedded pages are a secure context (microphone, clipboard) and
  // may fetch their own assets.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), serve_local_scheme,
                                         this, nullptr);
  if (!options_.test_server_certificate.empty()) {
    GError* error = nullptr;
    auto certificate = GObjectPtr<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(options_.test_server_certificate.c_str(), &error));
    if (!certificate) {
      std::string message = error != nullptr ? error->message : "unreadable";
      g_clear_error(&error);
      return fail("the test server certificate: " + message);
    }
    for (const std::string& host : options_.test_server_hosts) {
      webkit_web_context_allow_tls_certificate_for_host(web_context_.get(), certificate.get(),
                                                        host.c_str());
    }
  }
  return {};
}

Result<GObjectPtr<WebKitWebView>> GtkShell::make_web_view(ShellWindow& window,
                                                          const WindowSpec& spec) {
  window.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = window.content.get();
  window.signals.emplace_back(
      content, g_signal_connect(content, "script-message-with-reply-received::murloShell",
                                G_CALLBACK(on_script_message), &window));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              kBridgeWorld)) {
    return fail("cannot register the page interface");
  }
  add_script(content, kBridgeScript, kBridgeWorld);
  add_script(content, page_interface_script(), nullptr);
  add_script(content, link_click_script(), nullptr);

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (!spec.own_web_process && !window.transparent) {
    // The embedded pages are one small card each, hidden most of the time. Composited (with
    // GL), the process they share grew by megabytes with every showing of the bar and the toast
    // and kept it: about 170 MiB more after 40 captures. Painted without compositing it grows
    // by a few MiB at most and is some 30 MiB smaller at rest. A window with a web process of its
    // own (remote pages) keeps the default.
    // A page on a see-through window (under a compositing manager) must stay composited:
    // painted without, each update is laid over the previous frame's pixels, so the toast's
    // morph left every earlier width behind it and never showed as a pill.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // As in a browser, a script opens a window only from a click or a key: WebKit refuses the
  // others itself, and the new-window handlers check the gesture again. None ever opens a window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (spec.microphone) {
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    if (options_.mock_capture_devices) {
      webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);
    }
    // The bar starts a recording as it is shown, before the window manager hands it the focus.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(feature), "GetUserMediaRequiresFocus") == 0) {
        webkit_settings_set_feature_enabled(settings.get(), feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
  }

  // Views related to one another share one web process, so the windows do not cost one each.
  // A window with a process of its own stays out: it spends its life on remote pages, and WebKit
  // never moves a related view to a process of its own, so sharing would put the remote pages in
  // the same process as the capture bar's page and its commands.
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : windows_) {
    if (other->view && !other->own_web_process && !spec.own_web_process) {
      related = other->view.get();
      break;
    }
  }
  GtkWidget* widget = related != nullptr
                          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, "settings",
                                                    settings.get(), nullptr))
                          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                    web_context_.get(), "user-content-manager",
                                                    content, "settings", settings.get(), nullptr));
  auto view = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(widget));
  if (!view) return fail("cannot create the web view");
  if (spec.transparent && window.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view.get(), &clear);
  }
  if (!spec.page_focus) gtk_widget_set_can_focus(widget, FALSE);

  auto connect = [&](const char* signal, GCallback callback) {
    window.signals.emplace_back(widget, g_signal_connect(widget, signal, callback, &window));
  };
  connect("decide-policy", G_CALLBACK(on_decide_policy));
  connect("load-changed", G_CALLBACK(on_load_changed));
  connect("create", G_CALLBACK(on_create));
  connect("permission-request", G_CALLBACK(on_permission_request));
  // A page whose process ended, or whose top-level load failed, is reported to the program.
  connect("web-process-terminated", G_CALLBACK(on_web_process_terminated));
  connect("load-failed", G_CALLBACK(on_load_failed));
  connect("load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors));
  return view;
}

void GtkShell::page_call(ShellWindow& window, std::string_view message,
                         WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(*this, reply, context);
  Json envelope = Json::parse(message, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("href") || !envelope["href"].is_string() ||
      !envelope.contains("call") || !envelope["call"].is_string()) {
    pending->settle("null");
    return;
  }
  auto call = parse_page_call(envelope["call"].get<std::string>());
  if (!call) {
    pending->settle("null");
    return;
  }
  // The document that called must be the one the view committed last: a document that is
  // leaving, or one a redirect is replacing, speaks with its own origin and gets no command.
  auto page = Url::parse(envelope["href"].get<std::string>());
  if (!page || !window.committed || page->origin() != window.committed->origin()) {
    pending->settle(page_reply_rejected(call->id, refusal(call->command)));
    return;
  }
  auto admitted = check_access(config_->grants, call->command, window.label, *window.committed);
  if (const auto* refused = std::get_if<AccessRefused>(&admitted)) {
    pending->settle(page_reply_rejected(call->id, refused->message));
    return;
  }

  const std::uint64_t id = call->id;
  const std::string& name = call->command;
  if (name == "listen" || name == "unlisten" || name == "emit" || name == "emit_to") {
    const Json& args = call->args;
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
      return args[key].get<std::string>();
    };
    auto payload = [&]() -> std::optional<std::string> {
      if (!args.is_object() || !args.contains("payload") || args["payload"].is_null()) {
        return std::nullopt;
      }
      return args["payload"].dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    auto event = text("event");
    if (!event) {
      pending->settle(
          page_reply_rejected(id, "invalid args for command " + name + ": missing event"));
      return;
    }
    if (name == "listen") {
      pending->settle(page_reply_resolved(id, std::to_string(window.next_listener_id++)));
    } else if (name == "unlisten") {
      pending->settle(page_reply_resolved(id, "null"));
    } else if (name == "emit") {
      std::vector<ShellWindow*> targets;
      for (auto& [label, other] : windows_)
        targets.push_back(other.get());
      for (ShellWindow* target : targets)
        (void)deliver_page_event(*target, *event, payload());
      pending->settle(page_reply_resolved(id, "null"));
    } else {
      auto target = text("target");
      ShellWindow* to = target ? find(*target) : nullptr;
      if (to != nullptr) (void)deliver_page_event(*to, *event, payload());
      pending->settle(page_reply_resolved(id, "null"));
    }
    return;
  }

  auto responder = [this, pending, id, name](std::optional<Answer> answer) {
    std::string detail;
    if (!answer) {
      detail = page_reply_rejected(id, "Command " + name + " not found");
    } else {
      bool ok = false;
      std::string text = answer_text(*answer, ok);
      detail = ok ? page_reply_resolved(id, text) : page_reply_rejected(id, text);
    }
    auto settle = [pending, detail = std::move(detail)]() { pending->settle(detail); };
    if (!post_to_ui_thread(settle)) return;
  };
  Command command =
      call->bytes_payload
          ? Command::with_bytes_payload(name, window.label, window.committed->str(), responder)
          : Command(name, window.label, window.committed->str(),
                    call->args.is_null() ? Json::object() : std::move(call->args), responder);
  if (!description_.router) return;  // the dropped command declines itself
  description_.router(std::move(command));
}

Status GtkShell::deliver_page_event(ShellWindow& window, std::string_view event,
                                    const std::optional<std::string>& payload_json) {
  // Events are for the embedded pages only; the web application in `main` is reached otherwise.
  if (!window.committed || !is_local_page(*window.committed)) {
    return fail("the page of window " + window.label + " is not an embedded page");
  }
  if (payload_json && !Json::accept(*payload_json)) return fail("the payload is not JSON");
  std::string detail = page_event_detail(event, payload_json);
  // Checked again inside the page, in case a navigation committed since the check above.
  std::string script =
      "(() => { if (!location.href.startsWith(" +
      Json(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/").dump() +
      ")) return false; document.dispatchEvent(new CustomEvent(" +
      Json(std::string(kPageEvent)).dump() +
      ", { detail: " + Json(detail).dump(-1, ' ', false, Json::error_handler_t::replace) +
      " })); return true; })()";
  webkit_web_view_evaluate_javascript(window.view.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status GtkShell::send_page_event(std::string_view label, std::string_view event,
                                 std::optional<std::string> payload_json) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return fail("there is no window " + std::string(label));
    return deliver_page_event(*window, event, payload_json);
  });
}

Status GtkShell::run_script_in_page(std::string_view label, std::string script) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return fail("there is no window " + std::string(label));
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Status GtkShell::load_url(std::string_view label, const Url& address) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return fail("there is no window " + std::string(label));
    webkit_web_view_load_uri(window->view.get(), address.str().c_str());
    return {};
  });
}

void GtkShell::run_async_in_page(std::string_view label, std::string body,
                                 std::function<void(Result<std::string>)> done) {
  ShellWindow* window = find(label);
  if (window == nullptr) {
    done(fail("there is no window " + std::string(label)));
    return;
  }
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      window->view.get(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> finish(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "no result";
          g_clear_error(&error);
          (*finish)(fail(message));
          return;
        }
        gchar* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*finish)(text);
      },
      callback);
}

}  // namespace murlo::gtk
