#include "shell/common/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace murlo::posix_files {

namespace {

std::unexpected<Error> os_failure(std::string_view what, const std::filesystem::path& path,
                                  int code) {
  return fail(std::string(what) + " " + path.string() + ": " +
              std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// Closes on every path; close() is called exactly once even when it reports EINTR, since
// retrying it on Linux could close a descriptor another thread has just been given.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error, for writes whose last failure may surface at close.
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure("cannot write", path, errno);
    }
    if (written == 0) return os_failure("cannot write", path, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Every file the program writes holds the user's own data: nobody else may read it.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

// A new file, never through a symbolic link: the descriptor, or -1 with errno set.
int create_new(const std::filesystem::path& path) {
  return open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFile);
}

// Writes and flushes the new file `path` open on `fd`; the name is removed again when any step
// fails, so no half-written file stays behind.
Status finish_new(Descriptor& fd, const std::filesystem::path& path, std::string_view bytes) {
  Status done = write_all(fd.get(), bytes, path);
  if (done && ::fsync(fd.get()) != 0) done = os_failure("cannot flush", path, errno);
  if (int error = fd.close_now(); done && error != 0) {
    done = os_failure("cannot close", path, error);
  }
  if (!done) (void)::unlink(path.c_str());
  return done;
}

Status store_new(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor fd(create_new(path));
  if (fd.get() < 0) return os_failure("cannot create", path, errno);
  return finish_new(fd, path, bytes);
}

// Reads what is left of `fd` onto `content`: 0, or the errno of the read that failed.
int read_all(int fd, std::string& content) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // One byte more, so the read that meets the end needs no bigger buffer.
    content.reserve(static_cast<std::size_t>(info.st_size) + 1);
  }
  // Reads straight into the string: a recording of several MiB is read once and not copied.
  for (;;) {
    const std::size_t size = content.size();
    if (content.capacity() == size) content.reserve(size * 2 + 64 * 1024);
    ssize_t got = 0;
    int error = 0;
    content.resize_and_overwrite(content.capacity(), [&](char* data, std::size_t room) {
      got = ::read(fd, data + size, room - size);
      if (got < 0) {
        error = errno;
        return size;
      }
      return size + static_cast<std::size_t>(got);
    });
    if (got < 0) {
      if (error == EINTR) continue;
      return error;
    }
    if (got == 0) return 0;
  }
}

// The folder that holds `path` ("." for a bare name).
std::filesystem::path parent_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Descriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return os_failure("cannot open", path, errno);
  std::string content;
  if (int error = read_all(fd.get(), content); error != 0) {
    return os_failure("cannot read", path, error);
  }
  return content;
}

Result<Replaced> store_file(const std::filesystem::path& path, std::string_view bytes,
                            const FolderFlush& flush) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  int created = create_new(temporary);
  if (created < 0 && errno == EEXIST) {
    // Left by a crash, or planted: the name goes (a symbolic link itself, never what it points
    // to; a folder there stays and the write fails), then the file is made new.
    if (::unlink(temporary.c_str()) == 0) {
      created = create_new(temporary);
    } else {
      errno = EEXIST;
    }
  }
  Descriptor fd(created);
  if (fd.get() < 0) return os_failure("cannot create", temporary, errno);
  if (auto stored = finish_new(fd, temporary, bytes); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto replaced = replace_file(temporary, path, flush);
  if (!replaced) (void)::unlink(temporary.c_str());
  return replaced;
}

Status store_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  return store_new(path, bytes);
}

Result<Replaced> create_folders(const std::filesystem::path& path, const FolderFlush& flush) {
  // The folders on the way that are missing now, deepest first: each one made here is a new
  // entry of its parent, which must reach stable storage like any other new name.
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    if (std::filesystem::exists(at, error) || error) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
      return os_failure("cannot create folder", *made, errno);
    }
  }
  // The last part may exist as something else.
  if (!std::filesystem::is_directory(path, error))
    return os_failure("cannot create folder", path, ENOTDIR);
  Replaced made_here;
  for (const std::filesystem::path& made : missing) {
    if (auto flushed = flush(parent_folder(made)); !flushed && !made_here.folder_not_flushed) {
      made_here.folder_not_flushed = std::move(flushed.error());
    }
  }
  return made_here;
}

Status flush_folder(const std::filesystem::path& path) {
  Descriptor dir(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return os_failure("cannot open folder", path, errno);
  if (::fsync(dir.get()) != 0) return os_failure("cannot flush folder", path, errno);
  return {};
}

Result<Replaced> replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              const FolderFlush& flush) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return os_failure("cannot rename " + from.string() + " to", to, errno);
  }
  Replaced replaced;
  if (auto flushed = flush(parent_folder(to)); !flushed) {
    replaced.folder_not_flushed = std::move(flushed.error());
  }
  return replaced;
}

namespace {

// One way of keeping a file aside that did not work: the system's reason (errno, or -1 once the
// reason is only in the text) and what the failure says. `kept_stays`: the new name holds the file
// all the same, beside a first name whose removal could not be told.
struct AsideFailure {
  int code;
  Error error;
  bool kept_stays = false;
};
using AsideAttempt = std::optional<AsideFailure>;  // none: done

AsideFailure aside_failure(std::string_view what, const std::filesystem::path& path, int code) {
  return {code, os_failure(what, path, code).error()};
}

// The ways to give a file a new name that never replaces another entry, in the order they are
// tried: a rename that refuses a taken name in one step; a second name (link() refuses a taken
// name on every file system), then the first name goes; a copy made new (O_EXCL), flushed with
// its folder, then the first name goes. Since none replaces an entry, the next one is tried
// whenever one fails but for a taken name or a missing file: NFS, CIFS, eCryptfs and many FUSE
// mounts refuse the rename's flag, file systems without hard links refuse link() (EPERM,
// EOPNOTSUPP), and some servers refuse it by a rule of their own (EACCES).
enum class AsideWay { Rename, Link, Copy };

// The first name goes once `kept` holds the file. A removal can fail after it was done (a soft
// NFS mount or CIFS whose reply came too late answers EIO), so a failed one is looked at again
// before anything is undone. A first name that is gone leaves the file kept. One that is still
// there, and in the link way (`kept_is_same_file`) still the file `kept` names, has `kept`
// removed again. Where that cannot be told, both names stay: an extra name loses nothing.
AsideAttempt remove_first_name(const std::filesystem::path& path, const std::filesystem::path& kept,
                               bool kept_is_same_file) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  AsideFailure failed = aside_failure("cannot remove", path, errno);
  failed.code = -1;
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return std::nullopt;
    failed.kept_stays = true;
    return failed;
  }
  if (kept_is_same_file) {
    struct stat second {};
    if (::lstat(kept.c_str(), &second) != 0 || second.st_dev != first.st_dev ||
        second.st_ino != first.st_ino) {
      failed.kept_stays = true;
      return failed;
    }
  }
  (void)::unlink(kept.c_str());
  return failed;
}

AsideAttempt keep_aside(AsideWay way, const std::filesystem::path& path,
                        const std::filesystem::path& kept, std::optional<std::string>& content,
                        const FolderFlush& flush, std::optional<Error>& folder_not_flushed) {
  switch (way) {
    case AsideWay::Rename:
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
        return aside_failure("cannot rename " + path.string() + " to", kept, errno);
      }
      return std::nullopt;
    case AsideWay::Link:
      if (::link(path.c_str(), kept.c_str()) != 0) {
        return aside_failure("cannot link " + path.string() + " as", kept, errno);
      }
      return remove_first_name(path, kept, true);
    case AsideWay::Copy: {
      if (!content) {
        Descriptor source(open_retrying(path.c_str(), O_RDONLY));
        if (source.get() < 0) return aside_failure("cannot open", path, errno);
        std::string read;
        if (int error = read_all(source.get(), read); error != 0) {
          return aside_failure("cannot read", path, error);
        }
        content = std::move(read);
      }
      Descriptor copy(create_new(kept));
      if (copy.get() < 0) return aside_failure("cannot create", kept, errno);
      if (auto stored = finish_new(copy, kept, *content); !stored) {
        return AsideFailure{-1, std::move(stored.error())};
      }
      // The copy's name reaches stable storage before the first name goes: a file system that
      // does not keep folder changes in order could otherwise keep the removal and not the copy.
      if (auto flushed = flush(parent_folder(kept)); !flushed && !folder_not_flushed) {
        folder_not_flushed = std::move(flushed.error());
      }
      return remove_first_name(path, kept, false);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<MovedAside>> move_aside(const std::filesystem::path& path,
                                             std::string_view mark, const FolderFlush& flush) {
  MovedAside moved;
  AsideWay way = AsideWay::Rename;
  std::optional<std::string> content;  // read once, should a copy be made
  // A new name that holds the file beside a first name that was not seen to go: should a later
  // way find the first name gone, the file is kept under it.
  std::optional<std::filesystem::path> held;
  for (unsigned number = 1;;) {
    moved.kept = path;
    moved.kept += mark;
    if (number > 1) moved.kept += "-" + std::to_string(number);
    AsideAttempt failed =
        keep_aside(way, path, moved.kept, content, flush, moved.folder_not_flushed);
    if (!failed) break;
    if (failed->kept_stays && !held) held = moved.kept;
    if (failed->code == EEXIST) {
      ++number;
    } else if (failed->code == ENOENT) {
      if (!held) return std::nullopt;
      moved.kept = *held;
      break;
    } else if (way == AsideWay::Rename) {
      way = AsideWay::Link;
    } else if (way == AsideWay::Link) {
      way = AsideWay::Copy;
    } else {
      return std::unexpected(std::move(failed->error));
    }
  }
  if (auto flushed = flush(parent_folder(moved.kept)); !flushed && !moved.folder_not_flushed) {
    moved.folder_not_flushed = std::move(flushed.error());
  }
  return moved;
}

Status counted_as_stored(const std::filesystem::path& file, Result<Replaced> replaced,
                         const std::function<void(std::string_view line)>& tell,
                         std::string_view done) {
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (replaced->folder_not_flushed) {
    tell("[murlo] " + std::string(done) + " " + file.string() +
         ", but a power loss may still undo it: " + replaced->folder_not_flushed->message);
  }
  return {};
}

Result<std::optional<std::filesystem::path>> counted_as_kept(
    Result<std::optional<MovedAside>> moved,
    const std::function<void(std::string_view line)>& tell) {
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return std::nullopt;
  (void)counted_as_stored((*moved)->kept, Replaced{std::move((*moved)->folder_not_flushed)}, tell,
                          "kept");
  return std::move((*moved)->kept);
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_failure("cannot remove", path, errno);
  return {};
}

namespace {

// One entry: its group and other bits go. A symbolic link is left alone (chmod would follow it).
Status narrow_entry(const std::filesystem::path& path, bool& is_folder) {
  struct stat info {};
  is_folder = false;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return os_failure("cannot look at", path, errno);
  }
  if (S_ISLNK(info.st_mode)) return {};
  is_folder = S_ISDIR(info.st_mode);
  const mode_t mode = info.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  if (::chmod(path.c_str(), mode & ~static_cast<mode_t>(077)) != 0) {
    return os_failure("cannot narrow the permissions of", path, errno);
  }
  return {};
}

}  // namespace

Status narrow_to_owner(const std::filesystem::path& path, std::string_view not_entered) {
  bool is_folder = false;
  if (auto narrowed = narrow_entry(path, is_folder); !narrowed || !is_folder) return narrowed;
  std::error_code error;
  std::filesystem::recursive_directory_iterator entries(path, error);
  if (error) return os_failure("cannot list", path, error.value());
  Status first_failure;
  for (auto end = std::filesystem::recursive_directory_iterator(); entries != end;
       entries.increment(error)) {
    if (error) return os_failure("cannot list", path, error.value());
    const std::filesystem::path& entry = entries->path();
    bool entry_is_folder = false;
    if (auto narrowed = narrow_entry(entry, entry_is_folder); !narrowed && first_failure) {
      first_failure = narrowed;
    }
    if (entry_is_folder && !not_entered.empty() && entry.filename() == not_entered) {
      entries.disable_recursion_pending();
    }
  }
  return first_failure;
}

}  // namespace murlo::posix_files
