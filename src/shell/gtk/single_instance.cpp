// One running instance per user and identifier, without a session bus.
//
// An exclusive lock on a file in the user's private runtime folder decides which process runs;
// the kernel drops it when that process ends, however it ends, so a crash leaves nothing that
// blocks the next start. The running instance listens on a local socket beside the lock (reached
// through a shorter name when the folder's path is too long for a socket address); a second launch
// connects, makes sure the listener is the same user, hands over its arguments and working folder
// as one JSON object, waits for the acknowledgement and ends with code 0.
//
// During an update's switch the lock never comes free: the new program is started with the locked
// descriptor (its number in MURLO_INSTANCE_LOCK_FD), checks that it is the lock of this very file
// and keeps it, so the two programs hold one lock until the old one ends (or, on roll-back, ends
// the new one). Meanwhile the old program acknowledges launches and keeps them: they go on to the
// new program once it is up, or are acted on here when the switch rolls back.
//
// The same socket tells an updating program that its successor is up: it sends {"up":true},
// which shows no window, and the new program acknowledges it once its set-up has run and its
// event loop turns. Over it the old program then passes on the captures it kept during the
// switch ({"command":{"name":...,"args":{...}},"pass":"<token>"}); the answer comes back as
// {"answer":...}, {"error":"..."} or {"declined":true}. The old program asks again when no
// answer came in time; the token makes sure a command is taken once however often it is asked,
// and each asking gets the one answer.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "shell/common/local_socket.h"
#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

constexpr int kConnectTries = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(25);
constexpr int kAckWaitMs = 5000;
// How long a launch that finds the guard held tries to hand over, or to take the guard once it
// comes free, before it gives up: the holder may be an updating program that saves what its
// new program left and then ends.
constexpr auto kLaunchPatience = std::chrono::seconds(20);
constexpr auto kLockPause = std::chrono::milliseconds(100);
// A passed-on capture carries a voice note as base64: 6 MiB of audio and the JSON around it.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
constexpr const char* kInheritedLockVariable = "MURLO_INSTANCE_LOCK_FD";
constexpr int kMaxPendingPeers = 8;

using Handler = std::function<void(std::vector<std::string>, std::string)>;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// A command a previous program passed on, under its token: the answer, once there is one, and
// the connections that wait for it.
struct PassedCommand {
  std::optional<std::string> reply;
  std::vector<int> waiting;
};

struct Peer {
  InstanceGuard* guard = nullptr;
  int fd = -1;
  guint watch = 0;
  std::string received;
  bool awaits_ready = false;  // an "up" question asked before set-up had run
};

}  // namespace

struct InstanceGuard {
  int lock_fd = -1;
  int listen_fd = -1;
  guint listen_watch = 0;
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  Handler handler;
  std::vector<std::unique_ptr<Peer>> peers;
  bool ready = false;  // set-up has run and the event loop turns
  // An update's switch runs: launches are acknowledged and kept, in order.
  bool keeping_launches = false;
  std::vector<Launch> kept_launches;
  // The guard went on to an update's new program: the lock stays held here too until this
  // process ends, so that should the new program end first, no launch takes the guard while
  // this program still writes the data folder.
  bool passed_on = false;
  // Receives the commands a previous program passes on (the shell's router for them).
  GtkShell* shell = nullptr;
  // The commands passed on so far, by token.
  std::map<std::string, std::shared_ptr<PassedCommand>, std::less<>> passed;
};

void GtkShell::make_instance_guard() {
  instance_guard_.reset(new InstanceGuard());
}

namespace {
void release(InstanceGuard& g);
}  // namespace

// Ending the record gives the guard up: its watches point into it.
void EndComponent::operator()(InstanceGuard* guard) const {
  release(*guard);
  delete guard;
}

namespace {

using Guard = InstanceGuard;

bool same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return size == sizeof credentials && credentials.uid == getuid();
}

// Identifiers are reverse-domain names; anything that could leave the folder is refused.
bool plain_name(const std::string& identifier) {
  if (identifier.empty() || identifier == "." || identifier == "..") return false;
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The guard's socket: `<identifier>.instance.sock` beside the lock, as every earlier version
// named it, wherever that can be reached (the two programs of an update must name one socket,
// and an earlier version could only run where this path fit a socket address). An identifier
// too long for that gets a shorter name: its start and a digest of the whole, so identifiers that
// share a long start stay apart. The digest (64-bit FNV-1a) must never change, for the same
// reason.
std::filesystem::path socket_path_in(const std::filesystem::path& folder,
                                     const std::string& identifier) {
  constexpr std::string_view kSuffix = ".instance.sock";
  std::filesystem::path path = folder / (identifier + std::string(kSuffix));
  if (local_socket::reachable(path)) return path;
  std::uint64_t digest = 0xcbf29ce484222325;
  for (unsigned char c : identifier) {
    digest = (digest ^ c) * 0x100000001b3;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  const std::size_t kept = local_socket::kMaxNameInLongFolder - kSuffix.size() - 1 - 16;
  return folder / (identifier.substr(0, kept) + "-" + hex + std::string(kSuffix));
}

void drop_peer(Peer* peer) {
  Guard& g = *peer->guard;
  if (peer->watch != 0) g_source_remove(peer->watch);
  if (peer->fd >= 0) close(peer->fd);
  std::erase_if(g.peers, [&](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

// Whether the message is an updating program's question: is the new instance up?
bool is_up_question(const Json& value) {
  auto it = value.find("up");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

void acknowledge(int fd) {
  static constexpr char kAck[] = "ok\n";
  (void)!send(fd, kAck, sizeof kAck - 1, MSG_NOSIGNAL);
}

void deliver(Guard& g, const Json& value) {
  if (!value.is_object()) return;
  Launch launch;
  std::vector<std::string>& args = launch.args;
  if (auto it = value.find("args"); it != value.end() && it->is_array()) {
    for (const Json& arg : *it) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  if (auto it = value.find("cwd"); it != value.end() && it->is_string()) {
    launch.cwd = it->get<std::string>();
  }
  if (g.keeping_launches) {
    g.kept_launches.push_back(std::move(launch));
    return;
  }
  if (g.handler) g.handler(std::move(launch.args), std::move(launch.cwd));
}

// A command the previous program of an update passes on: {"command":{"name":..,"args":{..}}}.
bool is_passed_command(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("command");
  return it != value.end() && it->is_object() && it->contains("name") && (*it)["name"].is_string();
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll (0 once it has passed).
int left_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or `deadline` passes; a signal meanwhile does not end
// the wait. Answers whether it is ready.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int n = poll(&ready, 1, left_until(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || Clock::now() >= deadline) return false;
  }
}

// Connects to the guard's socket and sends `message`, by `deadline`, when the one listening there
// is this user's and, unless `pid` is 0, the process `pid` (the credentials of a listening
// socket are those of the process that listens): the connection, its writing side shut, or why
// not. Never blocks past the deadline, however full the listener's queue or however little it
// reads.
Result<int> send_to_listener(const std::filesystem::path& socket_path, pid_t pid,
                             const std::string& message, Clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("no socket: ") + std::strerror(errno));
  ucred listener{};
  socklen_t size = sizeof listener;
  if (!local_socket::connect_to(fd, socket_path) ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || size != sizeof listener ||
      listener.uid != getuid() || (pid != 0 && listener.pid != pid)) {
    close(fd);
    return fail("the new program does not listen");
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EPIPE;
    if (error == EINTR) continue;
    const bool full = error == EAGAIN || error == EWOULDBLOCK;
    if (full && wait_for(fd, POLLOUT, deadline)) continue;
    close(fd);
    return fail(full ? "the new program took in nothing more in time"
                     : "the new program closed the connection");
  }
  if (shutdown(fd, SHUT_WR) != 0) {
    close(fd);
    return fail("the new program closed the connection");
  }
  return fd;
}

std::string reply_text(const std::optional<Answer>& answer) {
  Json out = Json::object();
  if (!answer) {
    out["declined"] = true;
  } else if (const Json* value = std::get_if<Json>(&*answer)) {
    out["answer"] = *value;
  } else if (const JsonText* text = std::get_if<JsonText>(&*answer)) {
    out["answer"] = Json::parse(text->text, nullptr, false);
  } else {
    out["error"] = std::get<CommandError>(*answer).message;
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Hands the command to the program's handler for passed-on commands; the answer goes back on
// `fd` (which this takes) whenever it comes. A command asked for again under a token already
// taken is not taken twice: the connection gets the first one's answer, now or when it comes.
void run_passed_command(Guard& g, const Json& message, int fd) {
  std::string token;
  if (auto it = message.find("pass"); it != message.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  if (!token.empty()) {
    if (auto known = g.passed.find(token); known != g.passed.end()) {
      PassedCommand& passed = *known->second;
      if (!passed.reply) {
        passed.waiting.push_back(fd);
        return;
      }
      (void)send_all(fd, *passed.reply);
      close(fd);
      return;
    }
  }
  auto passed = std::make_shared<PassedCommand>();
  passed->waiting.push_back(fd);
  if (!token.empty()) g.passed.emplace(token, passed);
  auto reply = [passed](std::optional<Answer> answer) {
    passed->reply = reply_text(answer);
    for (int waiting : std::exchange(passed->waiting, {})) {
      (void)send_all(waiting, *passed->reply);
      close(waiting);
    }
  };
  const Json& command = message["command"];
  Json args = command.contains("args") ? command["args"] : Json::object();
  const auto& handler = g.shell != nullptr ? g.shell->description().on_passed_command : nullptr;
  if (!g.ready || !handler) return reply(std::nullopt);
  handler(command["name"].get<std::string>(), std::move(args), std::move(reply));
}

gboolean on_peer_readable(gint fd, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  // Answers whether to keep watching; a message that is done, too long or unreadable ends it.
  bool keep = guarded(
      "handling a second launch",
      [&]() {
        char buffer[4096];
        for (;;) {
          ssize_t n = read(fd, buffer, sizeof buffer);
          if (n > 0) {
            peer->received.append(buffer, static_cast<std::size_t>(n));
            if (peer->received.size() > kMaxMessageBytes) return false;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
          if (n < 0 && errno == EINTR) continue;
          if (n == 0) {
            Json message = Json::parse(peer->received, nullptr, false);
            Guard& g = *peer->guard;
            peer->watch = 0;
            if (is_up_question(message) && !g.ready) {
              // Answered once set-up has run (single_instance_ready).
              peer->awaits_ready = true;
              peer = nullptr;
              return false;
            }
            if (is_passed_command(message)) {
              // Answered once the command is: the answer stands for the acknowledgement.
              const int answer_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
              drop_peer(peer);
              peer = nullptr;
              if (answer_fd >= 0) run_passed_command(g, message, answer_fd);
              return false;
            }
            // The whole message is in: acknowledge first, so the launcher can end, then act.
            acknowledge(fd);
            drop_peer(peer);
            peer = nullptr;
            if (!is_up_question(message)) deliver(g, message);
          }
          return false;
        }
      },
      false);
  if (keep) return G_SOURCE_CONTINUE;
  if (peer != nullptr) {
    peer->watch = 0;
    drop_peer(peer);
  }
  return G_SOURCE_REMOVE;
}

gboolean accept_peers(Guard& g, gint fd) {
  for (;;) {
    int peer_fd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer_fd < 0) {
      if (errno == EINTR) continue;
      return G_SOURCE_CONTINUE;
    }
    if (!same_user(peer_fd) || g.peers.size() >= kMaxPendingPeers) {
      close(peer_fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->guard = &g;
    peer->fd = peer_fd;
    peer->watch = g_unix_fd_add(peer_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_peer_readable, peer.get());
    g.peers.push_back(std::move(peer));
  }
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto& g = *static_cast<Guard*>(data);
  return guarded(
      "accepting a second launch", [&g, fd]() { return accept_peers(g, fd); }, G_SOURCE_CONTINUE);
}

Status become_primary(Guard& g, const std::filesystem::path& socket_path) {
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  unlink(socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return fail(std::string("cannot create the instance socket: ") + std::strerror(errno));
  if (Status bound = local_socket::bind_to(fd, socket_path); !bound) {
    close(fd);
    return fail("cannot listen on " + bound.error().message);
  }
  if (listen(fd, 16) != 0) {
    std::string error = std::strerror(errno);
    close(fd);
    return fail("cannot listen on " + socket_path.string() + ": " + error);
  }
  g.listen_fd = fd;
  g.socket_path = socket_path;
  g.listen_watch = g_unix_fd_add(fd, G_IO_IN, on_connection, &g);
  return {};
}

std::string working_folder() {
  std::string cwd;
  if (char* here = getcwd(nullptr, 0); here != nullptr) {
    cwd = here;
    std::free(here);
  }
  return cwd;
}

// Hands a launch over to the running instance. Answers whether it was taken. A connection
// closed without an acknowledgement (an instance that stopped listening as an update passed
// the guard on) is tried again: the socket then names the instance that holds the guard.
bool hand_over(const std::filesystem::path& socket_path, const Launch& launch) {
  Json message = Json::object();
  message["args"] = launch.args;
  message["cwd"] = launch.cwd;
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAckWaitMs);
    auto sent = send_to_listener(socket_path, 0, text, deadline);
    if (!sent && Clock::now() >= deadline) return false;  // it takes in nothing
    if (!sent) continue;  // the running instance may not be listening yet
    const int fd = *sent;
    const bool ready = wait_for(fd, POLLIN, deadline);
    char ack[8];
    ssize_t n = -1;
    while (ready && (n = read(fd, ack, sizeof ack)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n > 0) return true;
    if (!ready) return false;  // the instance does not answer: nothing more to try
  }
  return false;
}

// Opens the lock file and tries to lock it. Answers the locked descriptor, -1 when another
// process holds the lock, or a failure.
Result<int> try_lock(const std::filesystem::path& lock_path) {
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) {
      return fail("cannot lock " + lock_path.string() + ": " + std::strerror(error));
    }
    return -1;
  }
  return fd;
}

void release(Guard& g) {
  while (!g.peers.empty())
    drop_peer(g.peers.back().get());
  if (g.listen_watch != 0) g_source_remove(std::exchange(g.listen_watch, 0));
  if (g.listen_fd >= 0) {
    close(std::exchange(g.listen_fd, -1));
    unlink(g.socket_path.c_str());
  }
  // The lock file stays: removing it could let two processes lock different files of one name.
  // Passed on, the descriptor stays open: the process's end lets go of it.
  if (g.lock_fd >= 0 && !g.passed_on) close(std::exchange(g.lock_fd, -1));
}

}  // namespace

namespace {

// The locked descriptor an updating program handed down, when it is one: it names this very lock
// file, and locking it again succeeds because the lock is already its own. Anything else
// (no variable, a stale number, another file) is no inheritance; a descriptor of the lock file
// that is not locked is closed. The variable is removed, so nothing this program starts sees it.
int inherited_lock(const std::filesystem::path& lock_path) {
  const char* text = std::getenv(kInheritedLockVariable);
  if (text == nullptr) return -1;
  const std::string number = text;
  unsetenv(kInheritedLockVariable);
  if (number.empty() || number.size() > 6 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const int fd = std::stoi(number);
  struct stat given {};
  struct stat named {};
  if (fd <= STDERR_FILENO || fstat(fd, &given) != 0 || lstat(lock_path.c_str(), &named) != 0 ||
      !S_ISREG(given.st_mode) || given.st_dev != named.st_dev || given.st_ino != named.st_ino) {
    return -1;
  }
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

Status claim_single_instance(GtkShell& shell, const std::string& identifier, Handler handler) {
  Guard& g = shell.instance_guard();
  g.shell = &shell;
  if (g.lock_fd >= 0) {
    g.handler = std::move(handler);
    return {};
  }
  if (!plain_name(identifier)) return fail("the identifier cannot name a file: " + identifier);
  auto folder = private_runtime_folder();
  if (!folder) return fail("no private folder: " + folder.error().message);
  std::filesystem::path lock_path = *folder / (identifier + ".instance.lock");
  std::filesystem::path socket_path = socket_path_in(*folder, identifier);

  Result<int> fd = inherited_lock(lock_path);
  if (*fd < 0) fd = try_lock(lock_path);
  if (!fd) return std::unexpected(fd.error());
  // Another instance runs: hand over and end before any window exists. One that takes nothing
  // may be about to end (an updating program whose new program ended): the guard is tried again
  // until it comes free, and then this launch runs as the program.
  const auto give_up = std::chrono::steady_clock::now() + kLaunchPatience;
  const Launch launch{shell.current_args(), working_folder()};
  while (*fd < 0) {
    if (hand_over(socket_path, launch)) {
      shell.exit_process(0);
      return fail("the process did not end");
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      shell.write_stderr_line("[murlo] Murlo runs already but took no launch in " +
                              std::to_string(kLaunchPatience.count()) + " s; this one ends");
      shell.exit_process(1);
      return fail("the process did not end");
    }
    std::this_thread::sleep_for(kLockPause);
    fd = try_lock(lock_path);
    if (!fd) return std::unexpected(fd.error());
  }
  g.lock_fd = *fd;
  g.lock_path = lock_path;
  g.handler = std::move(handler);
  if (Status listening = become_primary(g, socket_path); !listening) {
    release(g);
    return listening;
  }
  return {};
}

void single_instance_ready(GtkShell& shell) {
  Guard& g = shell.instance_guard();
  g.ready = true;
  std::vector<Peer*> waiting;
  for (const auto& peer : g.peers) {
    if (peer->awaits_ready) waiting.push_back(peer.get());
  }
  for (Peer* peer : waiting) {
    acknowledge(peer->fd);
    drop_peer(peer);
  }
}

void release_single_instance(GtkShell& shell) {
  Guard& g = shell.instance_guard();
  // An update's switch holds the guard until it passes it on or rolls back: a teardown meanwhile
  // (quitting with an update pending) leaves it held, so it is never free.
  if (g.keeping_launches) return;
  release(g);
}

std::filesystem::path single_instance_socket(GtkShell& shell) {
  return shell.instance_guard().socket_path;
}

int single_instance_lock(GtkShell& shell) {
  return shell.instance_guard().lock_fd;
}

const char* inherited_lock_variable() {
  return kInheritedLockVariable;
}

void keep_launches(GtkShell& shell) {
  shell.instance_guard().keeping_launches = true;
}

Status listen_again(GtkShell& shell) {
  Guard& g = shell.instance_guard();
  std::vector<Launch> kept = std::exchange(g.kept_launches, {});
  g.keeping_launches = false;
  Status listening = [&]() -> Status {
    if (g.lock_fd < 0) return fail("the instance guard is not held");
    // The new program may have taken the socket's name: listen under it afresh. The lock was
    // held throughout, so nobody else can have.
    if (g.listen_watch != 0) g_source_remove(std::exchange(g.listen_watch, 0));
    if (g.listen_fd >= 0) close(std::exchange(g.listen_fd, -1));
    const std::filesystem::path socket_path = g.socket_path;
    return become_primary(g, socket_path);
  }();
  for (Launch& launch : kept) {
    if (g.handler) g.handler(std::move(launch.args), std::move(launch.cwd));
  }
  return listening;
}

void pass_guard_on(GtkShell& shell) {
  Guard& g = shell.instance_guard();
  const std::filesystem::path socket_path = g.socket_path;
  // The socket's name is the new program's now: this one stops listening without removing it,
  // and what was half read goes, so its launcher tries again and reaches the new program.
  while (!g.peers.empty())
    drop_peer(g.peers.back().get());
  if (g.listen_watch != 0) g_source_remove(std::exchange(g.listen_watch, 0));
  if (g.listen_fd >= 0) close(std::exchange(g.listen_fd, -1));
  g.socket_path.clear();
  // The new program holds the same lock; this descriptor keeps it too, until the process ends.
  g.passed_on = true;
  g.keeping_launches = false;
  for (const Launch& launch : std::exchange(g.kept_launches, {}))
    (void)hand_over(socket_path, launch);
}

int ask_if_up(const std::filesystem::path& socket_path, pid_t pid, std::chrono::milliseconds wait) {
  // Only the program this one started may answer.
  auto asked = send_to_listener(socket_path, pid, R"({"up":true})", Clock::now() + wait);
  return asked ? *asked : -1;
}

Result<Answer> pass_command(const std::filesystem::path& socket_path, pid_t pid,
                            std::string_view name, const Json& args, std::string_view token,
                            Clock::time_point give_up, std::chrono::milliseconds answer_wait) {
  Json message = Json::object();
  message["command"] = {{"name", std::string(name)}, {"args", args}};
  message["pass"] = std::string(token);
  auto connection = send_to_listener(
      socket_path, pid, message.dump(-1, ' ', false, Json::error_handler_t::replace), give_up);
  if (!connection) return std::unexpected(connection.error());
  const int fd = *connection;
  std::string received;
  const auto deadline = std::min(give_up, Clock::now() + answer_wait);
  bool whole = false;
  while (wait_for(fd, POLLIN, deadline)) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    whole = n == 0;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > kMaxMessageBytes) break;
  }
  close(fd);
  const Json reply = whole ? Json::parse(received, nullptr, false) : Json();
  if (!reply.is_object()) {
    return fail(whole ? "the new program closed without an answer"
                      : "the new program gave no answer in time");
  }
  if (auto it = reply.find("answer"); it != reply.end()) return Answer{*it};
  if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
    return Answer{CommandError{it->get<std::string>()}};
  }
  return Answer{CommandError{"the new program declined the command"}};
}

}  // namespace murlo::gtk
