/* The baseline of the memory and CPU measurements: the smallest WebKitGTK program with one
   window and one page. Without arguments it shows a small page of its own; given an address it
   shows that page instead (trusting the test server's certificate that MURLO_TEST_SERVER_CERT
   names, as the test build of the program does), with a page interface that answers every call
   with null, so a page that talks to the program runs on as it does in the program's window.
   Prints "ready" once the page has loaded, then idles. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("ready\n");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* certificate_file = getenv("MURLO_TEST_SERVER_CERT");
  if (argc > 1 && certificate_file != NULL && certificate_file[0] != '\0') {
    GError* error = NULL;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file, &error);
    if (certificate == NULL) {
      fprintf(stderr, "%s: %s\n", certificate_file, error->message);
      return 2;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
    g_object_unref(certificate);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Murlo baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  if (argc > 1) {
    WebKitUserScript* script = webkit_user_script_new(
        "window.__murloShell = { invoke: () => Promise.resolve(null),"
        " listen: () => Promise.resolve(() => {}) };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL,
        NULL);
    webkit_user_content_manager_add_script(
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  if (argc > 1) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>Murlo</title><p>Murlo</p>", "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
