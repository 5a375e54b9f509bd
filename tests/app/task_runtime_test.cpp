/*
 * Tests TaskRuntime: post hands a body to a worker and returns at once, and run_blocking runs a
 * function on another thread, then hands its result, or nothing if it threw, to a continuation
 * back on a worker. Each test builds the runtime with a first argument of 1, and the tests treat
 * that as a single worker, so any result that needs a second worker would hang or fail. Gate holds
 * a task until the test opens it, so ordering is checked with promises and futures instead of
 * sleeps.
 */
#include "app/task_runtime.h"

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace murlo {
namespace {

using std::chrono::seconds;

// A door a task waits at until the test opens it.
struct Gate {
  std::promise<void> opened;
  // Initialised from `opened`, which must be declared before it; the shared future lets several
  // tasks wait at one gate. open may be called only once, as a promise's value is set once.
  std::shared_future<void> waited = opened.get_future().share();
  void open() { opened.set_value(); }
  void pass() const { waited.wait(); }
};

TEST(TaskRuntime, PostReturnsBeforeTheBodyRunsOnAWorker) {
  TaskRuntime tasks(1, 1);
  Gate gate;
  std::promise<std::thread::id> ran;
  tasks.post([&] {
    gate.pass();
    ran.set_value(std::this_thread::get_id());
  });
  auto ran_on = ran.get_future();
  // A zero wait that times out shows post returned while the body was still held at the gate.
  EXPECT_EQ(ran_on.wait_for(seconds(0)), std::future_status::timeout);
  gate.open();
  // A different thread id shows the body ran on a worker, not on the caller's thread.
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
}

TEST(TaskRuntime, BlockingWorkRunsOffTheWorkerAndItsContinuationComesBackToIt) {
  TaskRuntime tasks(1, 2);
  std::promise<std::thread::id> worker;
  std::promise<std::thread::id> blocking;
  std::promise<std::pair<std::thread::id, std::optional<int>>> continued;
  tasks.post([&] {
    worker.set_value(std::this_thread::get_id());
    // run_blocking is called from inside a worker body, the case whose thread hand-offs are
    // checked below.
    tasks.run_blocking(
        [&] {
          blocking.set_value(std::this_thread::get_id());
          return 42;
        },
        [&](std::optional<int> result) {
          continued.set_value({std::this_thread::get_id(), result});
        });
  });
  const auto worker_id = worker.get_future().get();
  const auto blocking_id = blocking.get_future().get();
  const auto [continuation_id, result] = continued.get_future().get();
  EXPECT_NE(blocking_id, worker_id);
  EXPECT_EQ(continuation_id, worker_id);  // the only worker
  EXPECT_EQ(result, 42);
}

// While blocking work waits, the single worker keeps serving other bodies.
TEST(TaskRuntime, WaitingForBlockingWorkDoesNotHoldTheWorker) {
  // Both blocked functions wait at the same gate; with the single worker, the third posted body
  // can only run if waiting on blocking work leaves the worker free.
  TaskRuntime tasks(1, 3);
  Gate gate;
  std::promise<int> first;
  std::promise<int> second;
  std::promise<void> meanwhile;
  auto start_blocked = [&](std::promise<int>& done, int value) {
    tasks.post([&, value] {
      tasks.run_blocking(
          [&, value] {
            gate.pass();
            return value;
          },
          [&](std::optional<int> result) { done.set_value(result.value_or(-1)); });
    });
  };
  start_blocked(first, 1);
  start_blocked(second, 2);
  tasks.post([&] { meanwhile.set_value(); });
  meanwhile.get_future().get();  // would never come if the worker were held
  auto first_result = first.get_future();
  // The first result must still be pending while the gate is shut.
  EXPECT_EQ(first_result.wait_for(seconds(0)), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(first_result.get(), 1);
  EXPECT_EQ(second.get_future().get(), 2);
}

TEST(TaskRuntime, AFaultInBlockingWorkReachesTheContinuationAsNothing) {
  TaskRuntime tasks(1, 1);
  std::promise<std::optional<int>> continued;
  int calls = 0;
  // Here run_blocking is called from the test thread directly rather than from a worker body.
  tasks.run_blocking([]() -> int { throw std::runtime_error("facility failed"); },
                     [&](std::optional<int> result) {
                       ++calls;
                       continued.set_value(result);
                     });
  EXPECT_EQ(continued.get_future().get(), std::nullopt);
  // The pool survives the fault.
  std::promise<void> after;
  tasks.post([&] { after.set_value(); });
  after.get_future().get();
  // Read only after `after` is ready; the count shows the continuation ran exactly once.
  EXPECT_EQ(calls, 1);
}

TEST(TaskRuntime, AFaultingBodyDoesNotEndItsWorker) {
  TaskRuntime tasks(1, 1);
  tasks.post([] { throw std::runtime_error("body failed"); });
  std::promise<void> after;
  tasks.post([&] { after.set_value(); });
  // The 30-second bound turns a worker lost to the fault into a test failure instead of a hang.
  EXPECT_EQ(after.get_future().wait_for(seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace murlo
