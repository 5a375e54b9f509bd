#pragma once
// The file operations both shells perform on the real file system. Failures are values whose
// text names the operation, the path and the system's reason ("... (os error N)").
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace murlo::posix_files {

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);
// Flushes the folder's entries to stable storage (fsync of the folder).
Status flush_folder(const std::filesystem::path& path);
// The folder flush that follows a rename: flush_folder, or a stand-in that fails it on purpose.
using FolderFlush = std::function<Status(const std::filesystem::path& folder)>;
// A file renamed into place. Its folder is flushed next, so that the new name survives a power
// loss, and some file systems refuse that flush. The rename alone has already made the new file
// the one every reader and the next start find, so a refused flush does not undo the write: it
// comes back here, for the shell to tell on standard error (counted_as_stored).
struct Replaced {
  std::optional<Error> folder_not_flushed;
};
// Writes the file whole: a new temporary file beside it (`<name>.tmp`, made with
// O_CREAT|O_EXCL|O_NOFOLLOW, so never through a symbolic link planted there; one left by a crash
// is removed first), readable by this user only, written, flushed, renamed over the file, and the
// folder flushed. A reader, a crash or a power loss sees the old file or the new one, whole.
// Fails, leaving the old file, when the temporary file cannot be made, written or flushed, or
// the rename fails.
Result<Replaced> store_file(const std::filesystem::path& path, std::string_view bytes,
                            const FolderFlush& flush = flush_folder);
// Creates a new file (an existing name, a symbolic link included, is an error), readable by this
// user only, and writes every byte to stable storage (fsync) before it answers success. A file
// it could not finish is removed.
Status store_file_durably(const std::filesystem::path& path, std::string_view bytes);
// The folder and every missing parent, each made readable by this user only (0700); an
// existing folder is success. Each folder it creates is flushed into its parent before it
// answers; as with a rename, a refused flush is no failure once the folders are there: it comes
// back in Replaced.
Result<Replaced> create_folders(const std::filesystem::path& path,
                                const FolderFlush& flush = flush_folder);
// Renames `from` over `to` in one step (a reader sees the old or the new file, never a mix),
// then flushes the folder holding `to` so the new name survives a crash. Fails only when the
// rename does.
Result<Replaced> replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              const FolderFlush& flush = flush_folder);
// A file moved aside by move_aside: its new name, and the folder flush that failed, if one did.
struct MovedAside {
  std::filesystem::path kept;
  std::optional<Error> folder_not_flushed;
};
// Gives the file at `path` a new name beside it, `<path><mark>`, or `<path><mark>-2`, `-3` and
// so on while an entry has that name, and never replaces another entry: a rename that refuses a
// taken name (RENAME_NOREPLACE); where that fails (NFS, CIFS, eCryptfs and many FUSE mounts
// refuse the flag), a second name made with link(), then the first removed; where that fails too
// (no hard links, or a server's rule against them), a copy made new (O_EXCL), flushed with its
// folder, then the first name removed. A removal that fails is looked at again: a first name
// that is gone after all leaves the file kept; one that still holds the file has the new name
// removed again, and the next way is tried; where that cannot be told, both names stay, and a
// later way that finds the first name gone answers the name that holds the file. Then flushes
// the folder. Answers none when there is nothing at `path`; fails when the last way fails, and
// then the file is still at `path`, with at most extra names of it (or copies) beside it.
Result<std::optional<MovedAside>> move_aside(const std::filesystem::path& path,
                                             std::string_view mark,
                                             const FolderFlush& flush = flush_folder);
// A shell's answer for store_file and replace_file: the failure as it is, and success once the
// file is in place; a folder that was not flushed is one line, given to `tell` (the shell's
// standard error), that names the file and the reason, never what the file holds.
// `done` says what was done to `file` ("saved", "made").
Status counted_as_stored(const std::filesystem::path& file, Result<Replaced> replaced,
                         const std::function<void(std::string_view line)>& tell,
                         std::string_view done = "saved");
// A shell's answer for move_aside, told as counted_as_stored tells: the new name once the rename
// is done ("kept"), a folder that was not flushed being one line.
Result<std::optional<std::filesystem::path>> counted_as_kept(
    Result<std::optional<MovedAside>> moved,
    const std::function<void(std::string_view line)>& tell);
// Removes one file (not a folder); a missing file is an error.
Status remove_file(const std::filesystem::path& path);
// Takes every permission of the group and of other users away from the entry at `path` and,
// for a folder, from everything inside it, except that a folder named `not_entered` is
// narrowed itself but not entered. Symbolic links are neither changed nor followed; a missing
// entry is success. Narrows what an earlier version left open; it never widens anything.
Status narrow_to_owner(const std::filesystem::path& path, std::string_view not_entered = {});

}  // namespace murlo::posix_files
