#pragma once
// Hooks for the GTK shell's own tests and measurements. The program never uses them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace murlo::gtk_testing {

// Turns the UI thread's event loop until `done` answers true or the time is up; answers `done()`.
// UI thread only, outside Shell::run.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs the body of an async JavaScript function in the page's own world of the window and
// answers its result as JSON text. UI thread only; the loop turns while it waits.
Result<std::string> run_in_page(Shell& shell, std::string_view label, std::string body,
                                std::chrono::milliseconds timeout);

// Sends the window the close request a window manager sends for its close button or Alt+F4.
// Fails when the window does not exist or is not shown on X11.
Status request_close(Shell& shell, std::string_view label);

// Ends the web process that runs the window's page, as WebKit's own API does.
Status end_web_process(Shell& shell, std::string_view label);

// Passes a command on to the process `pid` listening on the socket, as an updating program passes
// a capture to its new program: sent by `give_up`, its answer awaited `answer_wait` more.
Result<Answer> pass_command(const std::filesystem::path& socket, pid_t pid, std::string_view name,
                            const Json& args, std::string_view token,
                            std::chrono::steady_clock::time_point give_up,
                            std::chrono::milliseconds answer_wait);

// Ways a top-level load ends without a page, each with the error WebKit gives for it.
enum class LoadEnding {
  Replaced,            // WebKit gave it up for a newer load (WEBKIT_NETWORK_ERROR_CANCELLED)
  CancelledUnder,      // the network layer gave it up (G_IO_ERROR_CANCELLED)
  CertificateRefused,  // a certificate that is not trusted (G_TLS_ERROR_BAD_CERTIFICATE)
  ConnectionRefused,   // nothing listens there (G_IO_ERROR_CONNECTION_REFUSED)
};

// The window's view tells of a failed load of `address` with the error of `ending`, as WebKit
// does, and the loop turns until whatever the shell reports for it has reached the program.
// Answers whether the shell took the failure over, so that WebKit's own handling (its page
// about the error) never saw it.
Result<bool> tell_failed_load(Shell& shell, std::string_view label, const std::string& address,
                              LoadEnding ending);

}  // namespace murlo::gtk_testing
