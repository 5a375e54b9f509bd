// The updater's install step on Linux. The program is one executable with every page inside it,
// so a release is the new executable itself: it is written beside the running one, put in its
// place with one rename and started as the program, detached, in a session of its own, without
// a shell in between. Until the new program has started, the old one can be put back at once:
// any failure leaves the user with the program as it was.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/gtk/gtk_components.h"

extern char** environ;

namespace murlo::gtk {
namespace {

std::string error_text(int error) {
  return std::strerror(error);
}

// Flushes a folder's entries (a rename in it) to stable storage.
bool sync_folder(const std::filesystem::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// Writes the bytes in full to a new file of a name nobody could have prepared, beside `program`,
// with the program's permissions, and syncs it. Nothing is left behind on failure.
Result<std::filesystem::path> write_beside(const std::filesystem::path& program, mode_t mode,
                                           std::span<const std::uint8_t> bytes) {
  std::string path =
      (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write beside the program: " + error_text(errno));
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(path.c_str());
    return fail("cannot write the new program: " + error_text(error));
  }
  return std::filesystem::path(path);
}

// Starts the program detached: its own session, default signal handling, standard input from
// /dev/null, no descriptor of this process beyond standard output and error. posix_spawn runs
// the file itself, never a shell, and reports a file the system cannot run as an error.
int spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t child = 0;
  int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

std::filesystem::path running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.string().ends_with(" (deleted)")) return {};
  return path;
}

bool GtkShell::can_replace_program() const {
  if (program_path_.empty()) return false;
  struct stat program {};
  struct stat folder {};
  const std::filesystem::path parent = program_path_.parent_path();
  if (lstat(program_path_.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) return false;
  if (stat(parent.c_str(), &folder) != 0) return false;
  // Replacing is a rename in the folder: it needs the folder writable (a read-only file system
  // refuses even the superuser here), and in a sticky folder the file must be this user's.
  if (faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  if ((folder.st_mode & S_ISVTX) != 0 && program.st_uid != geteuid() && geteuid() != 0) {
    return false;
  }
  return true;
}

Status GtkShell::replace_program(std::span<const std::uint8_t> bytes,
                                 const std::vector<std::string>& args) {
  if (!is_ui_thread()) {
    auto done = run_on_ui_thread_and_wait(*this, [&]() { return replace_program(bytes, args); });
    if (!done) return std::unexpected(done.error());
    return *done;
  }
  if (!can_replace_program()) return fail("this user cannot replace the program");
  const std::filesystem::path& program = program_path_;
  const std::filesystem::path folder = program.parent_path();
  struct stat current {};
  if (stat(program.c_str(), &current) != 0) return fail("the program: " + error_text(errno));

  auto written = write_beside(program, (current.st_mode & 0777) | S_IRUSR | S_IXUSR, bytes);
  if (!written) return std::unexpected(written.error());

  // The old executable keeps a second name until the new program has started, so that it can
  // be put back in one step.
  const std::filesystem::path previous =
      folder / ("." + program.filename().string() + ".previous-" + std::to_string(getpid()));
  unlink(previous.c_str());
  if (link(program.c_str(), previous.c_str()) != 0) {
    int error = errno;
    unlink(written->c_str());
    return fail("cannot keep the old program: " + error_text(error));
  }
  if (rename(written->c_str(), program.c_str()) != 0) {
    int error = errno;
    unlink(written->c_str());
    unlink(previous.c_str());
    return fail("cannot put the new program in place: " + error_text(error));
  }
  (void)sync_folder(folder);

  // The new program must find the single-instance guard free: were it still held, the new
  // program would hand its launch to this one, which is on its way out, and no instance would
  // be left. The tray and the windows stay until the new program has started.
  release_single_instance(*this);

  if (int error = spawn_detached(program, args); error != 0) {
    std::string message = "cannot start the new program: " + error_text(error);
    if (rename(previous.c_str(), program.c_str()) != 0) {
      message += "; the old program could not be put back: " + error_text(errno);
    }
    (void)sync_folder(folder);
    if (Status guarded = reclaim_single_instance(*this); !guarded) {
      write_stderr_line("[murlo] the single-instance guard is lost: " + guarded.error().message);
    }
    return fail(message);
  }
  unlink(previous.c_str());
  (void)sync_folder(folder);
  teardown();
  return {};
}

Status GtkShell::start_installer(std::string_view, std::span<const std::uint8_t>,
                                 const std::vector<std::string>&) {
  // Installer packages are the Windows release forms; a Linux release is the new executable.
  return fail("installer packages are not run on this platform");
}

}  // namespace murlo::gtk
