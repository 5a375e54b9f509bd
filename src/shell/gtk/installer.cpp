// The updater's install step on Linux. The program is one executable with every page inside it,
// so a release is the new executable itself: it is written beside the running one, put in its
// place with one rename and started as the program, detached, in a session of its own, without
// a shell in between. The update is done only once the new program is up: it holds the
// single-instance guard and its event loop answers. Until then the old executable keeps a second
// name and is put back in one step if the new program ends or does not come up in time: a
// release that cannot run here never stays in place of the working program.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "shell/common/posix_files.h"
#include "shell/gtk/gtk_components.h"

extern char** environ;

namespace murlo::gtk {
namespace {

// How long the new program of an update has to come up (take the guard, run its set-up and
// answer) before it counts as failed.
constexpr std::chrono::seconds kNewProgramUpTimeout{30};
// How often the wait looks at the new program (and at a signal that asks this one to end).
constexpr std::chrono::milliseconds kUpPollInterval{50};
// How long the question whether it is up may take to go out (the new program's queue may be full).
constexpr std::chrono::milliseconds kAskWait{1000};
// How long a command passed on to the new program waits for its answer before it is asked again,
// and how long in all the new program may run without answering before it is ended: a program
// that came up and then answers nothing for a minute is hung, and the capture is saved here.
constexpr std::chrono::milliseconds kPassedAnswerWait{15000};
constexpr std::chrono::seconds kPassOnPatience{60};
constexpr std::chrono::milliseconds kPassAgainPause{250};
// The descriptor number under which the new program finds the single-instance lock.
constexpr int kInheritedLockFd = 3;
std::string error_text(int error) {
  return std::strerror(error);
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
// /dev/null, no descriptor of this process beyond standard output and error and the locked
// single-instance guard (`lock_fd`, as descriptor kInheritedLockFd, its number in the
// environment under `lock_variable`; none when `lock_fd` is negative). posix_spawn runs the file
// itself, never a shell, and reports a file the system cannot run as an error.
int spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   int lock_fd, const char* lock_variable, pid_t& child) {
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string prefix = std::string(lock_variable) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
  }
  if (lock_fd >= 0) environment.push_back(prefix + std::to_string(kInheritedLockFd));
  std::vector<char*> envp;
  for (std::string& s : environment)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  // dup2 onto the same number would leave the descriptor closed on exec: go through another.
  int passed = -1;
  if (lock_fd >= 0) {
    passed = fcntl(lock_fd, F_DUPFD_CLOEXEC, kInheritedLockFd + 1);
    if (passed < 0) return errno;
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  for (int signal : kEndingSignals)
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, kInheritedLockFd);
  posix_spawn_file_actions_addclosefrom_np(&actions,
                                           passed >= 0 ? kInheritedLockFd + 1 : STDERR_FILENO + 1);
  int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (passed >= 0) close(passed);
  return error;
}

struct Outcome {
  enum class Kind { Up, Ended, NotUp, AskedToEnd } kind = Kind::NotUp;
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

// Waits until the new program is up, has ended, the time is up, or an ending signal was noted.
// Blocks; runs on a thread of its own while the UI thread turns the event loop.
Outcome wait_until_up(const GtkShell& shell, pid_t child, const std::filesystem::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kNewProgramUpTimeout;
  int asked = -1;  // the connection on which the question waits for its answer
  Outcome outcome;
  for (;;) {
    if (shell.noted_ending_signal() != 0) {
      outcome.kind = Outcome::Kind::AskedToEnd;
      break;
    }
    if (has_ended(child, outcome.ended)) {
      outcome.kind = Outcome::Kind::Ended;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.kind = Outcome::Kind::NotUp;
      break;
    }
    if (asked < 0) asked = ask_if_up(socket, child, kAskWait);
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
// the web processes it starts share), then reaps it. Throws nothing: a /proc it cannot read
// leaves the processes it could not see to the kill of the group.
void end_session(pid_t leader) noexcept {
  (void)kill(-leader, SIGKILL);
  DIR* proc = opendir("/proc");
  while (proc != nullptr) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[1024];
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) continue;
    line[n] = '\0';
    // pid (comm) state ppid pgrp session ...; the name may hold anything, even ")".
    const char* rest = std::strrchr(line, ')');
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (rest != nullptr &&
        std::sscanf(rest + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) == 4 &&
        session == leader) {
      (void)kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  if (proc != nullptr) closedir(proc);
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

std::string signal_name(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The switch from this program to a new executable, from the first byte written to the new
// program being up or everything being as it was. One object holds it; its steps run in order,
// and whatever way the switch is left before it is done (a failed step, an exception, an
// ending signal noted during the wait) the destructor undoes every step reached, last first.
// The ending signals are held by the program's side of the switch, around all of it.
class ProgramSwitch {
 public:
  enum class Step {
    NothingDone,
    ReleaseWritten,     // the release is in a file of its own beside the program
    OldKeptAside,       // the old executable has a second name too
    ReleaseInPlace,     // the release has the program's name
    WindowStateSaved,   // saved once; not written again until the roll-back
    ShortcutsLetGo,     // keys ungrabbed, portal session closed
    LaunchesKept,       // the guard keeps launches instead of acting on them
    NewProgramStarted,  // the release runs, holding the guard's lock too
    NewProgramUp,       // done: the guard passed on, the old executable's second name gone
  };

  ProgramSwitch(GtkShell& shell, std::filesystem::path program)
      : shell_(shell), program_(std::move(program)), folder_(program_.parent_path()) {}

  ~ProgramSwitch() {
    if (step_ != Step::NewProgramUp) roll_back();
  }

  ProgramSwitch(const ProgramSwitch&) = delete;
  ProgramSwitch& operator=(const ProgramSwitch&) = delete;

  // Runs the steps. Success: the new program is up and holds the guard; this program's windows
  // and tray are gone. A failure names the cause; the destructor then rolls back.
  Status run(std::span<const std::uint8_t> bytes, const std::vector<std::string>& args,
             WhenUp& when_up) {
    struct stat current {};
    if (stat(program_.c_str(), &current) != 0) return fail("the program: " + error_text(errno));

    auto written = write_beside(program_, (current.st_mode & 0777) | S_IRUSR | S_IXUSR, bytes);
    if (!written) return std::unexpected(written.error());
    release_ = *written;
    step_ = Step::ReleaseWritten;

    previous_ =
        folder_ / ("." + program_.filename().string() + ".previous-" + std::to_string(getpid()));
    unlink(previous_.c_str());
    if (link(program_.c_str(), previous_.c_str()) != 0) {
      return fail("cannot keep the old program: " + error_text(errno));
    }
    step_ = Step::OldKeptAside;

    if (rename(release_.c_str(), program_.c_str()) != 0) {
      return fail("cannot put the new program in place: " + error_text(errno));
    }
    step_ = Step::ReleaseInPlace;
    (void)posix_files::flush_folder(folder_);

    // Only the new program writes the data folder from here: the window state is saved now.
    stop_saving_window_state(shell_);
    step_ = Step::WindowStateSaved;
    // The keys and the portal's session are free before the new program asks for them.
    let_go_of_shortcuts(shell_);
    step_ = Step::ShortcutsLetGo;
    keep_launches(shell_);
    step_ = Step::LaunchesKept;
    // Quitting: the event loop has ended, so the windows and the tray go first (the guard stays
    // held: it passes on to the new program).
    if (gtk_main_level() == 0) shell_.teardown();

    const int lock = single_instance_lock(shell_);
    if (lock < 0) return fail("the single-instance guard is not held");
    if (int error = spawn_detached(program_, args, lock, inherited_lock_variable(), child_);
        error != 0) {
      return fail("cannot start the new program: " + error_text(error));
    }
    step_ = Step::NewProgramStarted;

    const Outcome outcome = wait();
    switch (outcome.kind) {
      case Outcome::Kind::Up:
        break;
      case Outcome::Kind::Ended:
        return fail(how_it_ended(outcome.ended));
      case Outcome::Kind::NotUp:
        return fail("the new program did not come up in " +
                    std::to_string(kNewProgramUpTimeout.count()) + " s");
      case Outcome::Kind::AskedToEnd:
        return fail("the program was asked to end (" + signal_name(shell_.noted_ending_signal()) +
                    ") while the new program started");
    }

    // The pages send what they hold (a recording under way goes out as a capture, kept with the
    // others) while the loop turns; nothing goes before they have answered or their time is up.
    if (when_up.ask && when_up.ask()) wait_for_pages(when_up);
    socket_ = single_instance_socket(shell_);
    pass_guard_on(shell_);
    unlink(previous_.c_str());
    (void)posix_files::flush_folder(folder_);
    step_ = Step::NewProgramUp;
    shell_.teardown();
    return {};
  }

  pid_t new_program() const { return child_; }
  const std::filesystem::path& new_program_socket() const { return socket_; }

 private:
  // The wait runs on a thread of its own; the UI thread turns the event loop meanwhile.
  Outcome wait() {
    Outcome outcome;
    std::atomic<bool> waited{false};
    auto wait = [&, socket = single_instance_socket(shell_)] {
      outcome = wait_until_up(shell_, child_, socket);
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
    return outcome;
  }

  // Turns the event loop until the pages' answer has come (their commands come through the
  // loop) or a timer of their patience has fired, whichever wakes it first.
  static void wait_for_pages(WhenUp& when_up) {
    bool time_up = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(when_up.patience.count()),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &time_up);
    while (!time_up && !(when_up.answered && when_up.answered()))
      g_main_context_iteration(nullptr, TRUE);
    if (!time_up) g_source_remove(timer);
  }

  // Undoes every step reached, last first. Throws nothing; what fails is said on standard error.
  void roll_back() noexcept {
    const Step reached = std::exchange(step_, Step::NothingDone);
    auto at_least = [reached](Step step) { return reached >= step; };
    if (at_least(Step::NewProgramStarted)) end_session(child_);
    if (at_least(Step::ReleaseInPlace)) {
      // The old executable goes back under its name in one step, over the release.
      if (rename(previous_.c_str(), program_.c_str()) != 0) {
        say("the old program could not be put back: " + error_text(errno));
      }
    } else if (at_least(Step::OldKeptAside)) {
      unlink(previous_.c_str());
    }
    if (at_least(Step::ReleaseWritten) && !at_least(Step::ReleaseInPlace)) {
      unlink(release_.c_str());
    }
    if (at_least(Step::ReleaseWritten)) (void)posix_files::flush_folder(folder_);
    try {
      if (at_least(Step::LaunchesKept)) {
        if (Status guarded = listen_again(shell_); !guarded) {
          say("the single-instance guard does not listen: " + guarded.error().message);
        }
      }
      if (at_least(Step::ShortcutsLetGo)) take_back_shortcuts(shell_);
      if (at_least(Step::WindowStateSaved)) save_window_state_again(shell_);
    } catch (...) {
      say("the roll-back of the update could not finish");
    }
  }

  void say(const std::string& line) noexcept {
    try {
      shell_.write_stderr_line("[murlo] " + line);
    } catch (...) {
    }
  }

  GtkShell& shell_;
  const std::filesystem::path program_;
  const std::filesystem::path folder_;
  Step step_ = Step::NothingDone;
  std::filesystem::path release_;   // the release's own name, until it is in place
  std::filesystem::path previous_;  // the old executable's second name
  pid_t child_ = 0;
  std::filesystem::path socket_;  // the new program's socket, once it is up
};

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
                                 const std::vector<std::string>& args, WhenUp when_up) {
  if (!is_ui_thread()) {
    auto done = run_on_ui_thread_and_wait(
        *this, [&]() { return replace_program(bytes, args, std::move(when_up)); });
    if (!done) return std::unexpected(done.error());
    return *done;
  }
  if (!can_replace_program()) return fail("this user cannot replace the program");
  try {
    ProgramSwitch program_switch(*this, program_path_);
    Status done = program_switch.run(bytes, args, when_up);
    if (done) {
      new_program_ = program_switch.new_program();
      new_program_socket_ = program_switch.new_program_socket();
    }
    return done;  // a failure rolls back as the switch ends, here
  } catch (const std::exception& e) {
    return fail(std::string("the switch failed: ") + e.what());
  }
}

Result<Answer> GtkShell::pass_to_new_program(std::string_view command, const Json& args) {
  if (new_program_ == 0) return fail("no new program runs");
  const std::string token = std::to_string(getpid()) + "-" + std::to_string(++passed_commands_);
  const auto give_up = std::chrono::steady_clock::now() + kPassOnPatience;
  for (;;) {
    siginfo_t ended{};
    if (has_ended(new_program_, ended)) return fail(how_it_ended(ended));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Hung: it goes, so that the data folder has one writer again, this program.
      end_session(new_program_);
      return fail("the new program did not answer in " + std::to_string(kPassOnPatience.count()) +
                  " s and was ended");
    }
    auto answer = pass_command(new_program_socket_, new_program_, command, args, token, give_up,
                               kPassedAnswerWait);
    if (answer) return answer;
    std::this_thread::sleep_for(kPassAgainPause);
  }
}

Status GtkShell::start_installer(std::string_view, std::span<const std::uint8_t>,
                                 const std::vector<std::string>&) {
  // Installer packages are the Windows release forms; a Linux release is the new executable.
  return fail("installer packages are not run on this platform");
}

}  // namespace murlo::gtk
