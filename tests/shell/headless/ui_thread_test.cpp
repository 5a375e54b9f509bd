// The UI thread: posting, pumping, carried operations and waiting for the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

TEST(HeadlessUiThread, PostRunsAtOnceOnTheUiThreadAndQueuesFromOthers) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.is_ui_thread());
  int ran = 0;
  ASSERT_TRUE(shell.post_to_ui_thread([&] { ++ran; }));
  EXPECT_EQ(ran, 1) << "on the UI thread the closure has run when post returns";

  std::atomic<bool> ran_on_ui = false;
  std::thread other([&] {
    EXPECT_FALSE(shell.is_ui_thread());
    ASSERT_TRUE(shell.post_to_ui_thread([&] {
      ++ran;
      ran_on_ui = shell.is_ui_thread();
    }));
  });
  other.join();
  EXPECT_EQ(ran, 1) << "a closure from another thread waits for the pump";
  EXPECT_EQ(shell.pump(), 1u);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(ran_on_ui);
  EXPECT_EQ(shell.pump(), 0u);
}

TEST(HeadlessUiThread, PumpRunsClosuresInOrderIncludingThoseTheyPost) {
  HeadlessShell shell;
  std::vector<int> order;
  std::thread other([&] {
    (void)shell.post_to_ui_thread([&] { order.push_back(1); });
    (void)shell.post_to_ui_thread([&] {
      order.push_back(2);
      // Posted on the UI thread: runs at once, inside this closure.
      (void)shell.post_to_ui_thread([&] { order.push_back(3); });
      order.push_back(4);
    });
  });
  other.join();
  EXPECT_EQ(shell.pump(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(HeadlessUiThread, RunOnUiThreadAndWaitFromAWorkerCompletesWhenTheTestPumps) {
  HeadlessShell shell;
  std::atomic<int> answer = 0;
  std::atomic<bool> on_ui = false;
  ASSERT_TRUE(shell.start_thread([&] {
    auto result = run_on_ui_thread_and_wait(shell, [&] {
      on_ui = shell.is_ui_thread();
      return 42;
    });
    answer = result.value_or(-1);
  }));
  shell.settle();  // pumps until the worker has its answer and has ended
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(on_ui);
  // On the UI thread itself the work runs directly.
  EXPECT_EQ(run_on_ui_thread_and_wait(shell, [] { return 7; }).value_or(0), 7);
}

TEST(HeadlessUiThread, RunOnUiThreadAndWaitAnswersAnExceptionAsAnError) {
  // No exception crosses the contract: the waiting thread gets an error value with its text,
  // whether the work ran on the UI thread for another thread or directly on it.
  HeadlessShell shell;
  std::atomic<bool> done = false;
  Result<int> from_worker = 0;
  Status void_from_worker;
  ASSERT_TRUE(shell.start_thread([&] {
    from_worker =
        run_on_ui_thread_and_wait(shell, []() -> int { throw std::runtime_error("no window"); });
    void_from_worker = run_on_ui_thread_and_wait(shell, [] { throw 42; });
    done = true;
  }));
  shell.settle();
  ASSERT_TRUE(done);
  ASSERT_FALSE(from_worker);
  EXPECT_EQ(from_worker.error().message, "the work on the UI thread failed: no window");
  ASSERT_FALSE(void_from_worker);
  EXPECT_EQ(void_from_worker.error().message, "the work on the UI thread failed");

  auto direct = run_on_ui_thread_and_wait(
      shell, []() -> Status { throw std::runtime_error("on the UI thread"); });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "the work on the UI thread failed: on the UI thread");
}

TEST(HeadlessUiThread, OperationsFromOtherThreadsAreCarriedToTheUiThread) {
  HeadlessShell shell;
  WindowSpec spec;
  spec.label = "bar";
  spec.visible = false;
  ASSERT_TRUE(shell.create_window(spec));
  std::atomic<bool> done = false;
  Result<bool> visible = false;
  std::thread other([&] {
    (void)shell.show_window("bar");
    visible = shell.is_window_visible("bar");
    done = true;
  });
  // The worker waits until the test pumps.
  while (!done) {
    shell.pump();
    std::this_thread::yield();
  }
  other.join();
  ASSERT_TRUE(visible.has_value());
  EXPECT_TRUE(*visible);
  EXPECT_TRUE(shell.visible("bar"));
}

TEST(HeadlessUiThread, PostingFromAnotherThreadFailsOnceTheShellHasStopped) {
  HeadlessShell shell;
  shell.stop_threads();
  std::thread other([&] {
    auto posted = shell.post_to_ui_thread([] {});
    EXPECT_FALSE(posted);
    auto shown = shell.show_window("main");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "the shell has stopped");
  });
  other.join();
}

TEST(HeadlessUiThread, ControlSurfaceRefusesOtherThreads) {
  HeadlessShell shell;
  std::thread other([&] {
    EXPECT_THROW(shell.pump(), std::logic_error);
    EXPECT_THROW(shell.advance(std::chrono::seconds(1)), std::logic_error);
  });
  other.join();
}

}  // namespace
}  // namespace murlo
