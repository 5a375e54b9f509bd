// The updater's install step on Linux. The program is one executable with every page inside it,
// so a release is the new executable itself: it is written beside the running one, put in its
// place with one rename and started as the program, detached, in a session of its own, without
// a shell in between. The update is done only once the new program is up: it holds the
// single-instance guard and its event loop answers. Until then the old executable keeps a second
// name and is put back in one step if the new program ends or does not come up in time: a
// release that cannot run here never stays in place of the working program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "shell/gtk/gtk_components.h"

extern char** environ;

namespace murlo::gtk {
namespace {

// How long the new program of an update has to come up (take the guard, run its set-up and
// answer) before it counts as failed.
constexpr std::chrono::seconds NEW_PROGRAM_UP_TIMEOUT{30};
// How often the wait looks at the new program.
constexpr std::chrono::milliseconds kUpPollInterval{50};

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
int spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   pid_t& child) {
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
  int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

struct Outcome {
  enum class Kind { Up, Ended, NotUp } kind = Kind::NotUp;
  siginfo_t ended{};  // Ended: how
};

// Whether the new program has ended, without reaping it: while it is a zombie its process id
// (which is also its session's and group's) cannot name another process.
bool has_ended(pid_t child, siginfo_t& info) {
  info = {};
  int done;
  do {
    done = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (done != 0 && errno == EINTR);
  // ECHILD: someone else reaped it, so it has ended all the same.
  return (done == 0 && info.si_pid == child) || (done != 0 && errno == ECHILD);
}

// Waits until the new program is up, has ended, or the time is up. Blocks; runs on a thread of
// its own while the UI thread turns the event loop.
Outcome wait_until_up(pid_t child, const std::filesystem::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + NEW_PROGRAM_UP_TIMEOUT;
  int asked = -1;  // the connection on which the question waits for its answer
  Outcome outcome;
  for (;;) {
    if (has_ended(child, outcome.ended)) {
      outcome.kind = Outcome::Kind::Ended;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.kind = Outcome::Kind::NotUp;
      break;
    }
    if (asked < 0) asked = ask_if_up(socket, child);
    if (asked < 0) {
      std::this_thread::sleep_for(kUpPollInterval);
      continue;
    }
    pollfd answer{asked, POLLIN, 0};
    if (poll(&answer, 1, static_cast<int>(kUpPollInterval.count())) != 1) continue;
    char reply[8];
    ssize_t n = read(asked, reply, sizeof reply);
    if (n >= 2 && std::memcmp(reply, "ok", 2) == 0) {
      outcome.kind = Outcome::Kind::Up;
      break;
    }
    // Closed without an answer (a program that gave its guard up, or failed): ask again.
    close(std::exchange(asked, -1));
  }
  if (asked >= 0) close(asked);
  return outcome;
}

// Ends the new program and every process of its session (it started in one of its own, which
// the web processes it starts share), then reaps it.
void end_session(pid_t leader) {
  (void)kill(-leader, SIGKILL);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp session ...; the name may hold anything, even ")".
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    long parent = 0, group = 0, session = 0;
    if (rest >> state >> parent >> group >> session && session == leader) {
      (void)kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
  }
  while (waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string how_it_ended(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return "the new program ended with exit status " + std::to_string(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED: {
      const char* name = sigabbrev_np(info.si_status);
      return "the new program was ended by signal " + std::to_string(info.si_status) +
             (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    }
    default:
      return "the new program ended";
  }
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

  // From here until this program ends or takes back, only the new program writes the data
  // folder: the window state is saved now and then left alone.
  hold_window_state(*this);
  // Once the event loop has ended (the program quits), nothing is left to keep alive while the
  // new program starts: the windows and the tray go first, as quitting asks (the window state
  // they leave is the one just saved).
  if (gtk_main_level() == 0) teardown();
  // The new program must find the single-instance guard free: were it still held, the new
  // program would hand its launch to this one, which is on its way out, and no instance would
  // be left. The tray and the windows stay until the new program is up.
  release_single_instance(*this);

  pid_t child = 0;
  std::string failure;
  if (int error = spawn_detached(program, args, child); error != 0) {
    failure = "cannot start the new program: " + error_text(error);
  } else {
    // The wait runs on a thread of its own; the UI thread turns the event loop meanwhile.
    Outcome outcome;
    std::atomic<bool> waited{false};
    auto wait = [&, socket = single_instance_socket(*this)] {
      outcome = wait_until_up(child, socket);
      waited.store(true);
      g_main_context_wakeup(nullptr);
    };
    try {
      std::thread waiter(wait);
      while (!waited.load())
        g_main_context_iteration(nullptr, TRUE);
      waiter.join();
    } catch (const std::system_error&) {
      wait();  // no thread to be had: the wait holds the loop instead
    }
    if (outcome.kind == Outcome::Kind::Up) {
      unlink(previous.c_str());
      (void)sync_folder(folder);
      teardown();
      return {};
    }
    failure = outcome.kind == Outcome::Kind::Ended
                  ? how_it_ended(outcome.ended)
                  : "the new program did not come up in " +
                        std::to_string(NEW_PROGRAM_UP_TIMEOUT.count()) + " s";
    end_session(child);
  }

  // The old executable goes back under its name in one step, over the release.
  if (rename(previous.c_str(), program.c_str()) != 0) {
    failure += "; the old program could not be put back: " + error_text(errno);
  }
  (void)sync_folder(folder);
  if (Status guarded = reclaim_single_instance(*this); !guarded) {
    write_stderr_line("[murlo] the single-instance guard is lost: " + guarded.error().message);
  }
  resume_window_state(*this);
  return fail(failure);
}

Status GtkShell::start_installer(std::string_view, std::span<const std::uint8_t>,
                                 const std::vector<std::string>&) {
  // Installer packages are the Windows release forms; a Linux release is the new executable.
  return fail("installer packages are not run on this platform");
}

}  // namespace murlo::gtk
