#pragma once
// The real shell on Linux: GTK 3 + WebKitGTK 4.1. Nothing of GTK, GLib or WebKit shows here.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace murlo {

struct GtkShellOptions {
  // WebKit's fake microphone and camera instead of the real devices (tests only).
  bool mock_capture_devices = false;
  // Test builds only: a server certificate (PEM file) the web views accept for these hosts.
  // WebKitGTK verifies with GnuTLS and the system store, which no environment variable widens,
  // so a local HTTPS stand-in is trusted this way instead.
  std::string test_server_certificate;
  std::vector<std::string> test_server_hosts;
  // Test builds only: how long the desktop portal may take to answer a shortcut request, in
  // place of the usual 25 s.
  std::optional<std::chrono::milliseconds> portal_response_deadline;
};

// Must be called on the thread that will run the event loop (the main thread); that thread
// becomes the UI thread. `argv` must outlive the shell.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv, GtkShellOptions options = {});

}  // namespace murlo
