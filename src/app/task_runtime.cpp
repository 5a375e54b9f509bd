#include "app/task_runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace murlo {

namespace {

// An exception that escapes a handler would end the pool's thread and the process with it. The
// bodies answer their commands on every path; a fault that still gets here drops its task (a
// dropped command is declined by its destructor) and the thread goes on serving.
template <typename F>
auto guarded(F task) {
  return [task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
  };
}

}  // namespace

struct TaskRuntime::Pools {
  Pools(std::size_t worker_threads, std::size_t blocking_threads)
      : workers(worker_threads), blocking(blocking_threads) {}
  asio::thread_pool workers;
  // Destroyed first (members go in reverse order): a blocking task dropped there hands its
  // continuation nullopt directly, without needing the workers.
  asio::thread_pool blocking;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(workers == 0 ? 1 : workers,
                                     blocking_threads == 0 ? 1 : blocking_threads)) {}

TaskRuntime::~TaskRuntime() {
  // Stop both before joining either: a running task of one pool may still post to the other, and
  // such a late post is then dropped rather than run on a pool that is going away.
  pools_->blocking.stop();
  pools_->workers.stop();
  pools_->blocking.join();
  pools_->workers.join();
}

void TaskRuntime::post(Task body) {
  asio::post(pools_->workers, guarded(std::move(body)));
}

void TaskRuntime::post_blocking(Task work) {
  asio::post(pools_->blocking, guarded(std::move(work)));
}

}  // namespace murlo
