// The URL opener: hands an https or mailto address to the system's default handler through GIO,
// asynchronously. No shell command is ever built from the address.
#include <gio/gio.h>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

void launched(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // The outcome is nobody's to act on: the caller has its answer already.
  g_app_info_launch_default_for_uri_finish(result, &error);
  g_clear_error(&error);
}

}  // namespace

Status GtkShell::open_url_externally(const Url& address) {
  if (address.scheme() != "https" && address.scheme() != "mailto") {
    return fail("the URL opener opens only https and mailto addresses");
  }
  return on_ui([&]() -> Status {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme(address.scheme().c_str());
    if (handler == nullptr) return fail("no program opens " + address.scheme() + " addresses");
    g_object_unref(handler);
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context =
        display != nullptr ? gdk_display_get_app_launch_context(display) : nullptr;
    g_app_info_launch_default_for_uri_async(
        address.str().c_str(), context != nullptr ? G_APP_LAUNCH_CONTEXT(context) : nullptr,
        nullptr, launched, nullptr);
    if (context != nullptr) g_object_unref(context);
    return {};
  });
}

}  // namespace murlo::gtk
