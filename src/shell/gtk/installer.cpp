// The updater's installer start: the verified installer is written to a folder only this user
// can enter and started detached, in a session of its own, without a shell in between.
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

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> write_installer(std::string_view file_name,
                                              std::span<const std::uint8_t> bytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) +
                        "/murlo-update-XXXXXX";
  // mkdtemp makes the folder 0700 under a name nobody could have prepared.
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a folder for the installer: " + std::string(std::strerror(errno)));
  }
  std::filesystem::path path = std::filesystem::path(pattern) / std::string(file_name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail("cannot write the installer: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool ok = written == bytes.size() && fchmod(fd, 0700) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    return fail("cannot write the installer");
  }
  return path;
}

}  // namespace

Status GtkShell::start_installer(std::string_view file_name, std::span<const std::uint8_t> bytes,
                                 const std::vector<std::string>& args) {
  if (!plain_file_name(file_name)) return fail("the installer's name is not a plain file name");
  // Written before the teardown: a disk that refuses the file leaves the program as it was.
  auto path = write_installer(file_name, bytes);
  if (!path) return std::unexpected(path.error());

  teardown();

  std::vector<std::string> strings;
  strings.push_back(path->string());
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
  // Its own session: the installer outlives this process and is no part of its terminal.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t child = 0;
  // posix_spawn, not a shell and not GLib's spawn: neither may run the bytes as a script.
  int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    unlink(path->c_str());
    return fail("cannot start the installer: " + std::string(std::strerror(error)));
  }
  return {};
}

}  // namespace murlo::gtk
