// The web application's cookies: those with an expiry are kept on disk, in WebKit's SQLite
// form, beside the rest of what the web view keeps; session cookies end with the program. The
// store is private to the user. A store that cannot be used leaves the cookies in memory.
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/common/posix_files.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {
namespace {

constexpr const char* kCookieFile = "cookies.sqlite";

std::string os_reason(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Why WebKit could not keep cookies in the store at `path`, or nothing when it can. A missing
// store is made here, empty (which SQLite reads as an empty database) and private: SQLite would
// make it readable by everyone, and gives its journal the database file's mode.
std::optional<std::string> check_cookie_store(const std::filesystem::path& path) {
  int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made >= 0) {
    ::close(made);
  } else if (errno != EEXIST) {
    return os_reason(errno);
  } else if (Status narrowed = posix_files::narrow_to_owner(path); !narrowed) {
    return narrowed.error().message;
  }
  // WebKit's network process opens the store with SQLite; when it cannot read or write it, it
  // keeps the cookies in memory and logs a warning at every cookie that changes, and the
  // program hears nothing. So SQLite is asked here first, once.
  sqlite3* opened = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (code != SQLITE_OK) return db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code);
  if (sqlite3_db_readonly(db.get(), "main") == 1) return "the file is read-only";
  // The program being replaced by an update may be writing a cookie just now.
  sqlite3_busy_timeout(db.get(), 2000);
  std::string verdict;
  char* error = nullptr;
  code = sqlite3_exec(
      db.get(), "PRAGMA quick_check(1)",
      [](void* into, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(into) = values[0];
        return 0;
      },
      &verdict, &error);
  std::string message = error != nullptr ? error : sqlite3_errstr(code);
  sqlite3_free(error);
  // A store in use by another process is not a broken one.
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return std::nullopt;
  if (code != SQLITE_OK) return message;
  if (verdict != "ok") return "the database is damaged: " + verdict;
  return std::nullopt;
}

}  // namespace

void GtkShell::keep_cookies(const std::filesystem::path& folder) {
  // The folder is made private with the rest of the data folder, just before this.
  std::filesystem::path path = folder / kCookieFile;
  if (std::optional<std::string> refused = check_cookie_store(path)) {
    write_stderr_line("[murlo] cannot open the cookie store " + path.string() + ": " + *refused +
                      "; cookies are kept in memory until the program ends");
    return;
  }
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context_.get());
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               path.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

}  // namespace murlo::gtk
