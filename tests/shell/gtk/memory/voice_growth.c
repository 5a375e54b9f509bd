/* What a voice recording leaves behind in a web process, without the program: a bare WebKitGTK
   window records from WebKit's mock microphone again and again, the way the capture bar does
   (MediaRecorder, the tracks stopped, the recording read back as a data URL), with or without the
   level meter the bar draws (an AudioContext fed by the stream, read through an analyser, closed
   after each recording). The page sets its title to "start" before the first recording and to
   "done" after the last; this program prints each title on a line of its own.
     murlo_voice_growth recorder|meter COUNT MILLISECONDS */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><title>loading</title><body><script>\n"
    "'use strict';\n"
    "const params = new URLSearchParams(location.search);\n"
    "const meter = params.get('variant') === 'meter';\n"
    "const count = Number(params.get('count'));\n"
    "const length = Number(params.get('ms'));\n"
    "const sleep = (ms) => new Promise((done) => setTimeout(done, ms));\n"
    "async function record() {\n"
    "  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });\n"
    "  const recorder = new MediaRecorder(stream);\n"
    "  const chunks = [];\n"
    "  recorder.addEventListener('dataavailable', (e) => chunks.push(e.data));\n"
    "  const stopped = new Promise((done) => recorder.addEventListener('stop', done));\n"
    "  recorder.start();\n"
    "  let audio = null;\n"
    "  let frame = 0;\n"
    "  if (meter) {\n"
    "    audio = new AudioContext();\n"
    "    const analyser = audio.createAnalyser();\n"
    "    analyser.fftSize = 128;\n"
    "    audio.createMediaStreamSource(stream).connect(analyser);\n"
    "    const magnitudes = new Uint8Array(analyser.frequencyBinCount);\n"
    "    const read = () => { analyser.getByteFrequencyData(magnitudes); frame = "
    "requestAnimationFrame(read); };\n"
    "    frame = requestAnimationFrame(read);\n"
    "  }\n"
    "  await sleep(length);\n"
    "  cancelAnimationFrame(frame);\n"
    "  recorder.stop();\n"
    "  await stopped;\n"
    "  stream.getTracks().forEach((track) => track.stop());\n"
    "  if (audio) await audio.close();\n"
    "  await new Promise((done) => {\n"
    "    const reader = new FileReader();\n"
    "    reader.onloadend = done;\n"
    "    reader.readAsDataURL(new Blob(chunks, { type: recorder.mimeType }));\n"
    "  });\n"
    "}\n"
    "(async () => {\n"
    "  await record();\n" /* the first one sets up what every later one shares */
    "  await sleep(3000);\n"
    "  document.title = 'start';\n"
    "  await sleep(4000);\n"
    "  for (let i = 0; i < count; i++) await record();\n"
    "  document.title = 'done';\n"
    "})().catch((e) => { document.title = 'failed: ' + e; });\n"
    "</script></body>";

static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                              gpointer data) {
  (void)view;
  (void)data;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

static void on_title(GObject* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  printf("%s\n", webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)));
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "recorder") != 0 && strcmp(argv[1], "meter") != 0)) {
    fprintf(stderr, "usage: %s recorder|meter COUNT MILLISECONDS\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 72);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), NULL);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  /* An https address makes the page a secure context, which the microphone needs. */
  char* address = g_strdup_printf("https://localhost/?variant=%s&count=%d&ms=%d", argv[1],
                                  atoi(argv[2]), atoi(argv[3]));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, address);
  g_free(address);
  gtk_main();
  return 0;
}
