// The talk between an updating program and its new program over the guard's socket, against
// listeners in this process that behave as a new program may: answer, answer nothing, stop
// reading, or stop taking connections. Every exchange ends by its deadline, and the ending
// signals the switch holds neither break nor stretch it. No display is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scratch_folder.h"
#include "shell/common/local_socket.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_shell_testing.h"

namespace murlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket in a scratch folder, served by a thread of this process (so the listener's
// credentials name this process) until the listener goes.
class Listener {
 public:
  enum class Kind {
    Answers,         // reads the whole message, then answers {"answer":true}
    AnswersNothing,  // reads the whole message, keeps the connection and answers nothing
    NeverReads,      // takes the connection and never reads
  };

  Listener(const std::filesystem::path& path, Kind kind, int backlog = 16)
      : path_(path), kind_(kind) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !local_socket::bind_to(fd_, path_) || listen(fd_, backlog) != 0) {
      throw std::runtime_error("cannot listen");
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    server_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    (void)!write(stop_[1], "x", 1);
    server_.join();
    for (int fd : kept_)
      close(fd);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // How many messages were read in full so far.
  int messages() const { return messages_.load(); }
  // Stops taking connections: they wait in the queue, until it is full.
  void stop_accepting() { accepting_.store(false); }

 private:
  void serve() {
    for (;;) {
      pollfd watch[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      const int n = poll(watch, accepting_.load() ? 2 : 1, 50);
      if (n < 0 && errno == EINTR) continue;
      if (watch[0].revents != 0) return;
      if (n <= 0 || !accepting_.load() || watch[1].revents == 0) continue;
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      kept_.push_back(peer);
      if (kind_ == Kind::NeverReads) continue;
      std::string message;
      char buffer[65536];
      ssize_t got;
      while ((got = read(peer, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        message.append(buffer, static_cast<std::size_t>(got));
      }
      if (!Json::parse(message, nullptr, false).is_object()) continue;
      messages_.fetch_add(1);
      if (kind_ == Kind::Answers) {
        (void)!write(peer, R"({"answer":true})", 15);
        kept_.pop_back();
        close(peer);
      }
    }
  }

  std::filesystem::path path_;
  Kind kind_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> kept_;
  std::atomic<int> messages_{0};
  std::atomic<bool> accepting_{true};
  std::thread server_;
};

// A capture as big as a voice note of some seconds, far more than a socket's buffer holds.
Json capture_of(std::size_t bytes) {
  return Json{{"base64", std::string(bytes, 'A')}, {"mime", "audio/webm"}};
}

// Runs pass_command on a thread of its own and waits for it, at most `limit` past its own
// deadline: a call still blocked by then is a hang, which the test reports rather than waits out.
struct Passed {
  std::optional<Result<Answer>> result;  // empty: still blocked
  std::chrono::milliseconds took{};
};
Passed pass_with_limit(const std::filesystem::path& socket, const Json& args,
                       Clock::time_point give_up, std::chrono::milliseconds answer_wait,
                       std::chrono::seconds limit = 30s) {
  const auto start = Clock::now();
  auto done = std::make_shared<std::promise<Result<Answer>>>();
  auto future = done->get_future();
  std::thread([=] {
    done->set_value(gtk_testing::pass_command(socket, getpid(), "bar_submit_voice", args, "t-1",
                                              give_up, answer_wait));
  }).detach();
  Passed passed;
  if (future.wait_until(give_up + limit) == std::future_status::ready) {
    passed.result = future.get();
    passed.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  return passed;
}

TEST(PassCommand, EndsByItsDeadlineWhateverTheNewProgramDoes) {
  struct Case {
    const char* what;
    Listener::Kind kind;
    std::size_t bytes;
    bool stops_accepting;
    const char* failure;  // nullptr: answered
  };
  const Case cases[] = {
      {"a small capture, answered", Listener::Kind::Answers, 100, false, nullptr},
      {"1 MB, read in full and answered", Listener::Kind::Answers, 1 << 20, false, nullptr},
      {"1 MB to a program that never reads", Listener::Kind::NeverReads, 1 << 20, false,
       "the new program took in nothing more in time"},
      {"read in full, no answer", Listener::Kind::AnswersNothing, 1 << 20, false,
       "the new program gave no answer in time"},
      {"a program whose queue of connections is full", Listener::Kind::Answers, 100, true,
       "the new program does not listen"},
  };
  testing::ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto socket_path = folder.path() / "guard.sock";
    std::filesystem::remove(socket_path);
    Listener listener(socket_path, c.kind, c.stops_accepting ? 0 : 16);
    std::vector<int> queued;
    if (c.stops_accepting) {
      // One connection fills a queue of none; the next one would wait for room.
      listener.stop_accepting();
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_TRUE(local_socket::connect_to(fd, socket_path));
      queued.push_back(fd);
    }
    const auto give_up = Clock::now() + 3s;
    const Passed passed = pass_with_limit(socket_path, capture_of(c.bytes), give_up, 1500ms);
    for (int fd : queued)
      close(fd);
    ASSERT_TRUE(passed.result.has_value()) << "still blocked 30 s past its deadline";
    if (c.failure == nullptr) {
      ASSERT_TRUE(*passed.result) << passed.result->error().message;
      EXPECT_EQ(std::get<Json>(**passed.result), Json(true));
      EXPECT_EQ(listener.messages(), 1);
    } else {
      ASSERT_FALSE(*passed.result);
      EXPECT_EQ(passed.result->error().message, c.failure);
    }
  }
}

// A signal that the switch holds comes again and again while a command is passed on: the
// exchange neither fails early nor runs past its deadline because of it, and the signal is kept.
TEST(PassCommand, HeldEndingSignalsNeitherBreakNorStretchIt) {
  int argc = 1;
  char name[] = "murlo_gtk_handover_tests";
  char* argv[] = {name, nullptr};
  auto shell = make_gtk_shell(argc, argv);
  testing::ScratchFolder folder;
  const auto socket_path = folder.path() / "guard.sock";

  struct Case {
    const char* what;
    Listener::Kind kind;
    bool answered;
  };
  for (const Case& c : {Case{"answered", Listener::Kind::Answers, true},
                        Case{"never read", Listener::Kind::NeverReads, false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(socket_path);
    Listener listener(socket_path, c.kind);
    shell->hold_ending_signals();
    std::atomic<bool> done{false};
    const pthread_t self = pthread_self();
    // The signals go to the thread that passes the command on, where they interrupt its calls.
    std::thread storm;
    const auto give_up = Clock::now() + 2s;
    const auto start = Clock::now();
    Result<Answer> result = fail("not run");
    {
      storm = std::thread([&] {
        while (!done.load()) {
          pthread_kill(self, SIGTERM);
          std::this_thread::sleep_for(1ms);
        }
      });
      result = gtk_testing::pass_command(socket_path, getpid(), "bar_submit_voice",
                                         capture_of(1 << 20), "t-2", give_up, 1500ms);
      done.store(true);
      storm.join();
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(shell->release_ending_signals(), SIGTERM);
    if (c.answered) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(listener.messages(), 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "the new program took in nothing more in time");
      // It waited for its deadline, not for a signal to cut it short.
      EXPECT_GE(took, 1900ms);
    }
  }
}

}  // namespace
}  // namespace murlo
