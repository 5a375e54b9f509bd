// The URL opener: hands an https or mailto address to the system's default handler through GIO,
// asynchronously, and reports the launch's outcome when GIO knows it. No shell command is ever
// built from the address.
#include <gio/gio.h>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

struct Launch {
  std::move_only_function<void(Status)> done;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* error = nullptr;
  Status outcome;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    outcome = fail(error != nullptr ? error->message : "the handler could not be started");
  }
  g_clear_error(&error);
  guarded("reporting the URL opener's outcome", [&]() { launch->done(std::move(outcome)); });
}

}  // namespace

void GtkShell::open_url_externally(const Url& address, std::move_only_function<void(Status)> done) {
  auto launch = std::make_shared<Launch>(Launch{std::move(done)});
  if (!launch->done) launch->done = [](Status) {};
  std::string uri = address.str();
  bool allowed = address.scheme() == "https" || address.scheme() == "mailto";
  Status posted = post_to_ui_thread([launch, uri, allowed]() {
    if (!allowed) {
      launch->done(fail("the URL opener opens only https and mailto addresses"));
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context =
        display != nullptr ? gdk_display_get_app_launch_context(display) : nullptr;
    // GIO finds the handler, starts it and reports in `launched`; the loop runs on meanwhile.
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context != nullptr ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
        launched, new Launch{std::move(launch->done)});
    if (context != nullptr) g_object_unref(context);
  });
  if (!posted) launch->done(std::move(posted));
}

}  // namespace murlo::gtk
