#pragma once
// The asynchronous run-time of the notification commands: a small pool of worker threads that run
// command bodies, and a separate pool for platform work that may block (a permission prompt can
// wait on the user for minutes).
//
// A body never waits for blocking work on its worker. It hands the work to the blocking pool with
// `run_blocking` and gives a continuation; the continuation runs on a worker once the work is
// done. So a handful of workers serve any number of commands in flight, and a slow platform call
// holds only a thread of the blocking pool.
//
// Every continuation runs exactly once. When the work throws, or never runs because the run-time
// is being destroyed, the continuation gets nullopt (the command then gives its fallback answer)
// instead of being dropped with its command.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace murlo {

class TaskRuntime {
 public:
  using Task = std::move_only_function<void()>;

  explicit TaskRuntime(std::size_t workers = 2, std::size_t blocking_threads = 8);
  // Stops both pools: tasks already running finish, tasks not started are dropped (and a dropped
  // `run_blocking` answers its continuation with nullopt).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the body on a worker; returns at once.
  void post(Task body);
  // Runs the work on the blocking pool; returns at once.
  void post_blocking(Task work);

  // Runs `work` on the blocking pool, then `then(result)` on a worker. `then` receives nullopt
  // when the work threw or was dropped before it ran.
  template <typename Work, typename Then>
  void run_blocking(Work work, Then then);

 private:
  template <typename T>
  class Completion;

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// ---- Template definitions -------------------------------------------------------------------

// Holds a continuation and calls it exactly once: with the result, or with nullopt when the last
// owner lets go without a result (the work or its hand-back was dropped).
template <typename T>
class TaskRuntime::Completion {
 public:
  explicit Completion(std::move_only_function<void(std::optional<T>)> then)
      : then_(std::move(then)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    try {
      finish(std::nullopt);
    } catch (...) {  // a destructor must not throw; the continuation's own fault is its business
    }
  }

  void finish(std::optional<T> result) {
    std::move_only_function<void(std::optional<T>)> then;
    {
      std::lock_guard hold(mutex_);
      then = std::exchange(then_, nullptr);
    }
    if (then) then(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::move_only_function<void(std::optional<T>)> then_;
};

template <typename Work, typename Then>
void TaskRuntime::run_blocking(Work work, Then then) {
  using T = std::invoke_result_t<Work&>;
  auto completion = std::make_shared<Completion<T>>(std::move(then));
  post_blocking([this, work = std::move(work), completion]() mutable {
    std::optional<T> result;
    try {
      result.emplace(work());
    } catch (...) {
      // A faulting platform operation gives the command's fallback answer, not a lost command.
    }
    post([completion = std::move(completion), result = std::move(result)]() mutable {
      completion->finish(std::move(result));
    });
  });
}

}  // namespace murlo
