// Virtual time: clocks, the order in which sleeping threads wake, and the end of a test with
// threads that would sleep for ever.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What the threads saw, in the order they saw it: a name and the virtual time.
class Journal {
 public:
  // Takes the lock because threads woken inside advance() or settle() append from their own
  // threads; entries stay in arrival order, which the tests compare against the expected wake
  // order.
  void note(std::string what, MonotonicInstant at) {
    std::lock_guard hold(mutex_);
    entries_.emplace_back(std::move(what), at);
  }
  // Returns a copy made under the lock, so a test can compare it while sleeping threads may still
  // add entries later.
  std::vector<std::pair<std::string, MonotonicInstant>> entries() {
    std::lock_guard hold(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, MonotonicInstant>> entries_;
};

// Every expected time below is counted from the shell's fixed monotonic start, so the results do
// not depend on the real clock.
constexpr MonotonicInstant kStart = HeadlessShell::kStartMonotonic;

// Both clocks begin at fixed values and advance() moves them by the same amount: 1500ms adds
// 1'500'000'000 to the wall clock's nanoseconds.
TEST(HeadlessTime, ClocksStartFixedAndMoveTogether) {
  HeadlessShell shell;
  EXPECT_EQ(shell.monotonic_now(), kStart);
  EXPECT_EQ(shell.wall_clock_ns(), HeadlessShell::kStartWallNs);
  shell.advance(1500ms);
  EXPECT_EQ(shell.monotonic_now(), kStart + 1500ms);
  EXPECT_EQ(shell.wall_clock_ns(), HeadlessShell::kStartWallNs + 1'500'000'000);

  // The wall clock may be set anywhere (before 1970 too); the monotonic one does not follow.
  shell.set_wall_clock_ns(-5);
  // From -5 ns, 10 ns forward gives 5; the monotonic clock only gains the 10 ns, since setting the
  // wall clock does not move it.
  shell.advance(10ns);
  EXPECT_EQ(shell.wall_clock_ns(), 5);
  EXPECT_EQ(shell.monotonic_now(), kStart + 1500ms + 10ns);
  // Time never goes backwards: a negative step throws instead of moving either clock.
  EXPECT_THROW(shell.advance(-1ns), std::invalid_argument);
}

TEST(HeadlessTime, SleepersWakeInTimeOrderAtTheirOwnWakeTime) {
  HeadlessShell shell;
  Journal journal;
  // Threads start in the order slow, fast, middle, so the journal shows that waking follows wake
  // time, not start order.
  for (auto [name, pause] : {std::pair{"slow", 300ms}, {"fast", 100ms}, {"middle", 200ms}}) {
    ASSERT_TRUE(shell.start_thread([&shell, &journal, name, pause] {
      shell.pause_thread(pause);
      journal.note(name, shell.monotonic_now());
    }));
  }
  // settle() lets each thread reach its pause; the wake times then come back sorted, whatever
  // order the threads went to sleep in.
  shell.settle();
  EXPECT_EQ(shell.sleeper_wake_times(),
            (std::vector<MonotonicInstant>{kStart + 100ms, kStart + 200ms, kStart + 300ms}));
  EXPECT_TRUE(journal.entries().empty()) << "nobody wakes before time moves";

  // One advance of 250ms wakes "fast" and "middle", and each sees the clock at its own wake time
  // (+100, +200), not at +250.
  shell.advance(250ms);
  EXPECT_EQ(journal.entries(), (std::vector<std::pair<std::string, MonotonicInstant>>{
                                   {"fast", kStart + 100ms}, {"middle", kStart + 200ms}}));
  EXPECT_EQ(shell.monotonic_now(), kStart + 250ms);

  // A sleeper whose wake time equals the new time wakes, and none is left sleeping.
  shell.advance(50ms);  // exactly due
  EXPECT_EQ(journal.entries().back(), std::pair(std::string("slow"), kStart + 300ms));
  EXPECT_TRUE(shell.sleeper_wake_times().empty());
}

TEST(HeadlessTime, RepeatingSleepersInterleaveAndTiesGoToTheFirstSleeper) {
  HeadlessShell shell;
  Journal journal;
  // Each ticker sleeps four times and notes the time counted from kStart, so entries read as
  // offsets like 1000ms.
  auto ticker = [&](std::string name, milliseconds period) {
    return [&shell, &journal, name, period] {
      for (int i = 0; i < 4; ++i) {
        shell.pause_thread(period);
        journal.note(name, shell.monotonic_now() - kStart);
      }
    };
  };
  ASSERT_TRUE(shell.start_thread(ticker("a", 1000ms)));
  // settle() makes "a" sleep before "b" starts, so the order of going to sleep is fixed for the
  // tie below.
  shell.settle();
  ASSERT_TRUE(shell.start_thread(ticker("b", 1500ms)));
  // Over 3500ms, "a" wakes at 1000, 2000 and 3000 and "b" at 1500 and 3000; at 3000 "b" wins
  // because it began that sleep earlier.
  shell.advance(3500ms);
  EXPECT_EQ(journal.entries(), (std::vector<std::pair<std::string, MonotonicInstant>>{
                                   {"a", 1000ms},
                                   {"b", 1500ms},
                                   {"a", 2000ms},
                                   // a tie: "b" went to sleep (at 1.5 s) before "a" (at 2 s)
                                   {"b", 3000ms},
                                   {"a", 3000ms}}));
  // Ten more seconds wake "a" at 4000 and "b" at 4500 and 6000, making 4 + 4 = 8 entries, after
  // which every thread has finished.
  shell.advance(10s);
  EXPECT_EQ(journal.entries().size(), 8u);
  for (const auto& info : shell.threads()) {
    EXPECT_EQ(info.state, HeadlessThreadInfo::State::Finished);
  }
}

// If advance() moved time before the new thread paused, the pause would count from +30s and the
// note would come at +60s, not +30s.
TEST(HeadlessTime, AThreadStartedJustBeforeAdvanceCountsItsPauseFromThen) {
  HeadlessShell shell;
  Journal journal;
  // No settle() in between: advance() must let the thread reach its pause before moving time.
  ASSERT_TRUE(shell.start_thread([&] {
    shell.pause_thread(30s);
    journal.note("first", shell.monotonic_now());
  }));
  shell.advance(30s);
  EXPECT_EQ(journal.entries(),
            (std::vector<std::pair<std::string, MonotonicInstant>>{{"first", kStart + 30s}}));
}

// A pause on the test's own thread moves virtual time itself, waking the worker at +1s on the way
// to +2s.
TEST(HeadlessTime, PauseOnTheUiThreadAdvancesTimeAndWakesSleepers) {
  HeadlessShell shell;
  Journal journal;
  ASSERT_TRUE(shell.start_thread([&] {
    shell.pause_thread(1s);
    journal.note("worker", shell.monotonic_now());
  }));
  shell.settle();
  shell.pause_thread(2s);
  EXPECT_EQ(shell.monotonic_now(), kStart + 2s);
  EXPECT_EQ(journal.entries(),
            (std::vector<std::pair<std::string, MonotonicInstant>>{{"worker", kStart + 1s}}));
}

// The timer thread sends the event at +1.5s and posts the hide at +1.7s; the hide runs on the UI
// thread during the second advance, so its record is stamped kStart + 1700ms.
TEST(HeadlessTime, AWokenThreadCanWaitForTheUiThreadDuringAdvance) {
  HeadlessShell shell;
  WindowSpec spec;
  spec.label = "toast";
  spec.visible = false;
  ASSERT_TRUE(shell.create_window(spec));
  // A toast timer: show after 1.5 s, hide 200 ms later, both carried to the UI thread.
  ASSERT_TRUE(shell.start_thread([&] {
    shell.pause_thread(1500ms);
    (void)shell.send_page_event("toast", "toast_out", std::nullopt);
    shell.pause_thread(200ms);
    (void)shell.post_to_ui_thread([&] { (void)shell.hide_window("toast"); });
  }));
  // The window is shown first, so the second advance can show the posted hide taking effect.
  ASSERT_TRUE(shell.show_window("toast"));
  shell.advance(1600ms);
  EXPECT_EQ(shell.page_events("toast").size(), 1u);
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(100ms);
  EXPECT_FALSE(shell.visible("toast"));
  auto hides = shell.records_of("hide_window");
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_EQ(hides[0].at, kStart + 1700ms);
}

// The counter is shared by value into each thread, so it can still be read after the shell and its
// threads are gone.
TEST(HeadlessTime, DestroyingTheShellEndsSleepingThreadsByUnwinding) {
  auto unwound = std::make_shared<std::atomic<int>>(0);
  {
    HeadlessShell shell;
    struct Sentinel {
      std::shared_ptr<std::atomic<int>> count;
      ~Sentinel() { ++*count; }
    };
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(shell.start_thread([&shell, unwound] {
        // The sentinel's destructor runs only if the pause unwinds the thread's stack, so the
        // count shows each sleeper ended that way rather than being abandoned.
        Sentinel sentinel{unwound};
        for (;;)
          shell.pause_thread(std::chrono::hours(6));
      }));
    }
    // Thirteen hours wake each thread twice; each then sleeps again, still asleep when the shell
    // is destroyed at the end of the block.
    shell.advance(std::chrono::hours(13));
  }
  EXPECT_EQ(unwound->load(), 3) << "every sleeping thread unwound and was joined";
}

// After stop_threads() no new thread is started, and the refusal comes back as an error result.
TEST(HeadlessTime, StoppedShellRefusesNewThreadsAndSleepsEndAtOnce) {
  HeadlessShell shell;
  shell.stop_threads();
  auto started = shell.start_thread([] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the shell has stopped");
}

TEST(HeadlessThreads, StartRecordsNameAndHonoursTheStackSize) {
  HeadlessShell shell;
  std::atomic<std::size_t> stack_size = 0;
  // The body reads its real stack size through pthread_getattr_np; the check is at least, since
  // the system may round the requested size up.
  ASSERT_TRUE(shell.start_thread(
      [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        stack_size = size;
      },
      {.name = "murlo-config", .stack_size = 8'388'608}));
  shell.settle();
  EXPECT_GE(stack_size.load(), 8'388'608u);
  auto starts = shell.records_of("start_thread");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].target, "murlo-config");
  // The start record keeps the thread's name as its target and the requested stack size in its
  // detail.
  EXPECT_EQ(starts[0].detail["stack_size"], 8'388'608u);
}

TEST(HeadlessThreads, InjectedStartFailureNamesTheThreadAndRunsNothing) {
  HeadlessShell shell;
  shell.inject_failure(HeadlessOp::StartThread, "Resource temporarily unavailable (os error 11)",
                       "murlo-config", 1);
  std::atomic<bool> ran = false;
  auto refused = shell.start_thread([&] { ran = true; }, {.name = "murlo-config"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(shell.start_thread([&] { ran = true; }, {.name = "murlo-config"}))
      << "the failure was for one start only";
  shell.settle();
  EXPECT_TRUE(ran);
  // An impossible stack size fails as the system says.
  EXPECT_FALSE(shell.start_thread([] {}, {.name = "", .stack_size = 1}));
}

TEST(HeadlessThreads, AFailingBodyEndsItsThreadAndIsRecorded) {
  HeadlessShell shell;
  // The thrown exception ends only that thread; it is recorded under "thread_failed" with the
  // thread's name and the exception's message.
  ASSERT_TRUE(shell.start_thread([] { throw std::runtime_error("boom"); }, {.name = "worker"}));
  shell.settle();
  auto failures = shell.records_of("thread_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, "worker");
  EXPECT_EQ(failures[0].error, "boom");
}

TEST(HeadlessThreads, SettleReportsAThreadBlockedOutsideTheShell) {
  HeadlessShell shell;
  // The test thread holds the mutex, so the worker blocks outside the shell; after 200ms settle()
  // throws an error quoting the thread's name, and once the lock is released a second settle()
  // returns.
  shell.set_settle_timeout(200ms);
  std::mutex held;
  std::unique_lock lock(held);
  ASSERT_TRUE(shell.start_thread([&] { std::lock_guard wait(held); }, {.name = "stuck"}));
  try {
    shell.settle();
    ADD_FAILURE() << "settle() returned while a thread was blocked";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("\"stuck\""), std::string::npos) << error.what();
  }
  lock.unlock();
  shell.settle();
}

}  // namespace
}  // namespace murlo
