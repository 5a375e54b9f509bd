// The GTK shell as the executable's shell, with the options a test build reads from the
// environment.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "config/build_values.h"
#include "main/platform_shell.h"
#include "shell/gtk/gtk_shell.h"
#include "support/url.h"

namespace {

// Test builds (those given a test certificate authority; a release build refuses one) let the
// end-to-end tests choose WebKit's fake capture devices, a certificate the web views accept
// for the web application's host, and a shorter wait for the desktop portal's answers. A build
// without a test CA reads no environment at all.
murlo::GtkShellOptions shell_options() {
  murlo::GtkShellOptions options;
  if (std::string_view(murlo::build::kTestCaFile).empty()) return options;
  const char* mock = std::getenv("MURLO_TEST_MOCK_CAPTURE");
  options.mock_capture_devices = mock != nullptr && std::string_view(mock) == "1";
  const char* certificate = std::getenv("MURLO_TEST_SERVER_CERT");
  auto origin = murlo::Url::parse(murlo::build::kWebOrigin);
  if (certificate != nullptr && certificate[0] == '/' && origin && origin->host()) {
    options.test_server_certificate = certificate;
    options.test_server_hosts = {*origin->host()};
  }
  if (const char* deadline = std::getenv("MURLO_TEST_PORTAL_DEADLINE_MS")) {
    char* end = nullptr;
    long ms = std::strtol(deadline, &end, 10);
    if (end != deadline && *end == '\0' && ms > 0) {
      options.portal_response_deadline = std::chrono::milliseconds(ms);
    }
  }
  return options;
}

}  // namespace

namespace murlo {

std::unique_ptr<Shell> make_platform_shell(int argc, char** argv) {
  return make_gtk_shell(argc, argv, shell_options());
}

}  // namespace murlo
