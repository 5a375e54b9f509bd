/*
 * Test hooks that reach into the GTK shell directly. Each hook that takes a Shell casts it to
 * gtk::GtkShell and fails if it is another shell, and most then look up the window by label.
 * Waiting is done by pump_until, which turns the default main context itself, so run_in_page and
 * tell_failed_load must be called on the UI thread while no other loop is turning it. pass_command
 * only forwards to gtk::pass_command.
 */
#include "shell/gtk/gtk_shell_testing.h"

#include <memory>
#include <optional>

#include "shell/gtk/gtk_components.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk_testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Once time is up, done is asked one last time so that a result which arrived on the final
    // turn still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 10 ms so the deadline is kept while nothing happens.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // A fired tick has already removed itself. If the loop woke for some other source, the tick is
    // still pending, and destroying it keeps one stale timer from piling up per turn.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) {
      g_source_destroy(source);
    }
  }
  return true;
}

Result<std::string> run_in_page(Shell& shell, std::string_view label, std::string body,
                                std::chrono::milliseconds timeout) {
  auto* gtk_shell = dynamic_cast<gtk::GtkShell*>(&shell);
  if (gtk_shell == nullptr) return fail("not the GTK shell");
  // The callback holds its own reference to this slot, so an answer that arrives after a timeout
  // still writes to live memory.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  gtk_shell->run_async_in_page(label, std::move(body), [result](Result<std::string> answer) {
    *result = std::move(answer);
  });
  if (!pump_until([&]() { return result->has_value(); }, timeout)) {
    return fail("the page did not answer in time");
  }
  // pump_until returned true, so the optional holds a value here.
  return **result;
}

Status request_close(Shell& shell, std::string_view label) {
  auto* gtk_shell = dynamic_cast<gtk::GtkShell*>(&shell);
  if (gtk_shell == nullptr) return fail("not the GTK shell");
  gtk::ShellWindow* window = gtk_shell->find(label);
  if (window == nullptr) return fail("there is no window " + std::string(label));
  if (!gtk::x11_send_delete_request(gtk_widget_get_window(window->window.get()))) {
    return fail("the window is not shown on X11");
  }
  return {};
}

Status end_web_process(Shell& shell, std::string_view label) {
  auto* gtk_shell = dynamic_cast<gtk::GtkShell*>(&shell);
  if (gtk_shell == nullptr) return fail("not the GTK shell");
  gtk::ShellWindow* window = gtk_shell->find(label);
  if (window == nullptr) return fail("there is no window " + std::string(label));
  webkit_web_view_terminate_web_process(window->view.get());
  return {};
}

Result<Answer> pass_command(const std::filesystem::path& socket, pid_t pid, std::string_view name,
                            const Json& args, std::string_view token,
                            std::chrono::steady_clock::time_point give_up,
                            std::chrono::milliseconds answer_wait) {
  return gtk::pass_command(socket, pid, name, args, token, give_up, answer_wait);
}

Result<bool> tell_failed_load(Shell& shell, std::string_view label, const std::string& address,
                              LoadEnding ending) {
  auto* gtk_shell = dynamic_cast<gtk::GtkShell*>(&shell);
  if (gtk_shell == nullptr) return fail("not the GTK shell");
  gtk::ShellWindow* window = gtk_shell->find(label);
  if (window == nullptr) return fail("there is no window " + std::string(label));
  GError* error = nullptr;
  switch (ending) {
    case LoadEnding::Replaced:
      error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED,
                                  "Load request cancelled");
      break;
    case LoadEnding::CancelledUnder:
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
      break;
    case LoadEnding::CertificateRefused:
      error = g_error_new_literal(G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE,
                                  "Unacceptable TLS certificate");
      break;
    case LoadEnding::ConnectionRefused:
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Connection refused");
      break;
  }
  // Connected after the shell's handler, this one runs only when the shell let the failure
  // through to WebKit's own handling.
  bool let_through = false;
  gulong probe = g_signal_connect(
      window->view.get(), "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // Returning FALSE lets the emission carry on to any later handler and to WebKit's default
        // one, as a real failure would.
        return FALSE;
      }),
      &let_through);
  // The accumulated return value of the handlers lands here but is not read: the answer comes from
  // whether the probe ran.
  gboolean handled = FALSE;
  g_signal_emit_by_name(window->view.get(), "load-failed", WEBKIT_LOAD_STARTED, address.c_str(),
                        error, &handled);
  // Disconnect before returning, since the probe writes through a pointer to the local
  // let_through.
  g_signal_handler_disconnect(window->view.get(), probe);
  g_error_free(error);
  // The shell reports on a later turn of the loop, from an idle callback: one queued now, at the
  // same priority, runs after it.
  auto turned = std::make_shared<bool>(false);
  // The flag lives on the heap behind its own shared_ptr, so the idle callback can still run
  // safely after a timeout has returned from this frame. The destroy notify frees that pointer.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        **static_cast<std::shared_ptr<bool>*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<bool>(turned),
      [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
  if (!pump_until([&]() { return *turned; }, std::chrono::seconds(10))) {
    return fail("the event loop did not turn within 10 s");
  }
  // True when the probe never ran, meaning the shell's handler stopped the emission before
  // WebKit's own handling.
  return !let_through;
}

}  // namespace murlo::gtk_testing
