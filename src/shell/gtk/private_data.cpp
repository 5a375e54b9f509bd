// The user's data at rest: the data folder and the folders WebKit keeps the web application's
// storage and cache in are this user's alone (folders 0700, files 0600). Folders are made so
// when missing; what an earlier version left open to others is narrowed at every start.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/common/posix_files.h"
#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

constexpr std::string_view kWebFolder = "webview";

void tell_failure(GtkShell& shell, const Status& status) {
  if (!status)
    shell.write_stderr_line("[murlo] the data folder is not private: " + status.error().message);
}

}  // namespace

std::filesystem::path cache_home() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  // No usable HOME: the account's own home folder, never a shared one.
  const passwd* account = getpwuid(getuid());
  const char* own = account != nullptr ? account->pw_dir : nullptr;
  return std::filesystem::path(own != nullptr && own[0] == '/' ? own : "/nonexistent") / ".cache";
}

Result<WebFolders> web_folders(GtkShell& shell) {
  if (shell.config() == nullptr) return fail("no configuration");
  auto roaming = shell.roaming_data_folder();
  if (!roaming) return std::unexpected(roaming.error());
  const std::string& identifier = shell.config()->identifier;
  return WebFolders{*roaming / identifier / kWebFolder, cache_home() / identifier / kWebFolder};
}

void make_data_private(GtkShell& shell) {
  auto folders = web_folders(shell);
  if (!folders) return;
  // WebKit's own files are left as WebKit makes them: they sit in folders only this user can
  // enter, and the cache may hold thousands of them.
  for (const std::filesystem::path& web : {folders->data, folders->cache}) {
    auto created = posix_files::create_folders(web);
    Status made = created ? Status{} : std::unexpected(created.error());
    if (made) made = posix_files::narrow_to_owner(web.parent_path(), kWebFolder);
    tell_failure(shell, made);
  }
}

}  // namespace murlo::gtk
