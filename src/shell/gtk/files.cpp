// Files: the POSIX operations both shells share.
#include "shell/common/posix_files.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

Result<std::string> GtkShell::read_file(const std::filesystem::path& path) {
  return posix_files::read_file(path);
}
// Passes write_stderr_line as the tell, so a folder flush refused after the rename becomes one
// standard-error line and the store still counts as success; only a failure up to and including
// the rename returns an error.
Status GtkShell::store_file(const std::filesystem::path& path, std::string_view bytes) {
  return posix_files::counted_as_stored(path, posix_files::store_file(path, bytes),
                                        [this](std::string_view line) { write_stderr_line(line); });
}
// Not counted: posix_files::store_file_durably answers failure itself and removes a file it could
// not finish.
Status GtkShell::store_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  return posix_files::store_file_durably(path, bytes);
}
// "made" is the verb in the told line, since a refused flush of a new folder is reported like one
// after a rename.
Status GtkShell::create_folders(const std::filesystem::path& path) {
  return posix_files::counted_as_stored(
      path, posix_files::create_folders(path),
      [this](std::string_view line) { write_stderr_line(line); }, "made");
}
// The told line names `to`, where the file now is, not `from`.
Status GtkShell::replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return posix_files::counted_as_stored(to, posix_files::replace_file(from, to),
                                        [this](std::string_view line) { write_stderr_line(line); });
}
Status GtkShell::remove_file(const std::filesystem::path& path) {
  return posix_files::remove_file(path);
}
// Answers none when nothing is at `path`, otherwise the new name; a refused folder flush is told
// on standard error, not returned.
Result<std::optional<std::filesystem::path>> GtkShell::move_file_aside(
    const std::filesystem::path& path, std::string_view mark) {
  return posix_files::counted_as_kept(posix_files::move_aside(path, mark),
                                      [this](std::string_view line) { write_stderr_line(line); });
}
// A refused flush here is returned as a failure, unlike the flush inside store_file.
Status GtkShell::flush_folder(const std::filesystem::path& path) {
  return posix_files::flush_folder(path);
}

}  // namespace murlo::gtk
