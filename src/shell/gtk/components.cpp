// Starting and stopping the desktop components, and the private folder they share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/common/posix_files.h"
#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

// A folder is private when it is a real folder (no symbolic link), this user's, and closed to
// everyone else: nobody else can plant or read the guard's socket or the tray icon there.
Status check_private(const std::filesystem::path& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    return fail(folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
  if (info.st_uid != getuid()) return fail(folder.string() + " belongs to another user");
  if ((info.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
  return {};
}

}  // namespace

Result<std::filesystem::path> private_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path folder(runtime);
    if (check_private(folder)) return folder;
  }
  const std::filesystem::path folder = cache_home() / "murlo-runtime";
  if (auto made = posix_files::create_folders(folder); !made) {
    return std::unexpected(made.error());
  }
  if (Status ok = check_private(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

Status start_components(GtkShell& shell, const AppDescription& description,
                        const AppConfig& config) {
  // The order of the description: single instance first, so a second launch ends before
  // anything else starts. A description without a second-instance handler (a test program
  // built on the shell) has no single-instance component.
  if (description.on_second_instance) {
    if (Status claimed =
            claim_single_instance(shell, config.identifier, description.on_second_instance);
        !claimed) {
      // Without its guard the program could run twice over one data folder: it ends, saying
      // which place failed and why.
      shell.write_stderr_line("[murlo] the single-instance guard cannot start: " +
                              claimed.error().message);
      return claimed;
    }
  }
  // The other components read their settings from the description the shell keeps.
  return {};
}

void stop_components(GtkShell& shell) {
  save_window_state(shell);
  remove_tray(shell);
  release_single_instance(shell);
}

}  // namespace murlo::gtk
